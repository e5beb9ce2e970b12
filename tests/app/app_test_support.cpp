#include "app_test_support.hpp"

#include <sched.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "runtime/ipc_message.hpp"
#include "src/app_context.hpp"
#include "src/commands.hpp"

namespace apptest {

namespace fs = std::filesystem;

namespace {
fs::path g_root;
bool g_can_mount = false;

void remove_root() {
    std::error_code ec;
    if (!g_root.empty()) fs::remove_all(g_root, ec);
}
}  // namespace

const fs::path& root() { return g_root; }
fs::path home() { return g_root / "home"; }
fs::path config_home() { return g_root / "config"; }
fs::path data_home() { return g_root / "data"; }
bool can_mount() { return g_can_mount; }

void prepare_environment() {
    std::string templ = (fs::temp_directory_path() / "zelvora-app-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    g_root = templ;
    std::atexit(remove_root);
    for (const auto& dir : {home(), config_home(), data_home(), g_root / "cache"}) fs::create_directories(dir);
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
    setenv("XDG_DATA_HOME", data_home().c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
    // Failed writes are tested on small tmpfs mounts. They are made in a mount
    // namespace of this process alone, so nothing outlives it; that works only while
    // the process is single-threaded and privileged.
    g_can_mount = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::unique_ptr<rt::App> build_real_app(const std::function<void(rt::Context&)>& adjust) {
    auto context = zelvora::build_app_context();
    if (!context) {
        ADD_FAILURE() << "building the packaged context failed: " << context.error();
        return nullptr;
    }
    if (adjust) adjust(*context);
    rt::Builder builder;
    builder.service(std::make_unique<rt::UrlOpener>(true)).invoke_handler(zelvora::dispatch_command);
    auto app = builder.build(std::move(*context), rt::make_default_backend());
    if (!app) {
        ADD_FAILURE() << "building the application failed: " << app.error();
        return nullptr;
    }
    return std::move(*app);
}

Answer invoke(rt::App& app, std::string_view message_json) {
    Answer answer;
    auto message = rt::parse_ipc_message(message_json);
    if (!message) {
        ADD_FAILURE() << "bad test message: " << message.error();
        return answer;
    }
    std::string reply;
    int replies = 0;
    {
        rt::InvokeRequest request{std::move(message->command),
                                  std::move(message->args),
                                  std::move(message->raw_body),
                                  "main",
                                  "main",
                                  {},
                                  rt::Responder(&app, [&](std::string text) {
                                      reply = std::move(text);
                                      ++replies;
                                  })};
        answer.handled = zelvora::dispatch_command(app, request);
    }
    // Synchronous commands answer on this (the main) thread before returning.
    EXPECT_EQ(replies, 1) << "a request must be answered exactly once";
    if (replies != 1) return answer;
    auto parsed = nlohmann::json::parse(reply);
    answer.ok = parsed.contains("ok");
    answer.value = answer.ok ? parsed["ok"] : parsed["err"];
    return answer;
}

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

fs::path fresh_folder(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder " + pattern);
    return pattern;
}

FolderServer::FolderServer(std::string_view name, std::string_view text) {
    dir_ = fresh_folder("zelvora-pages");
    write_file(dir_ / name, text);
    pid_ = fork();
    if (pid_ == 0) {
        if (!freopen("/dev/null", "w", stderr)) _exit(127);
        // Pages that are never stored: the web view's disk cache outlives the test,
        // and a page of the same address from another test (or an older build) must
        // not stand in for this one.
        static const char* kServer = R"PY(
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()
http.server.ThreadingHTTPServer(("127.0.0.1", 8000),
                                functools.partial(Handler, directory=sys.argv[1])).serve_forever()
)PY";
        execlp("python3", "python3", "-c", kServer, dir_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

FolderServer::~FolderServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

}  // namespace apptest
