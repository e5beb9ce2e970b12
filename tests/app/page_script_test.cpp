// The start-up script and the bridge in a real WebKit page: the shell bridge object
// with an earlier page value merged in, the editable-target rule, cancelled and early
// right clicks. The page is served from a loopback server on a granted origin; the
// requests that reach the dispatcher are what the test reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_test_support.hpp"
#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "src/app_context.hpp"
#include "src/init_script.hpp"
#include "src/start_url.hpp"
#include "src/windows.hpp"

namespace fs = std::filesystem;

namespace {

constexpr auto kGuard = std::chrono::seconds(90);  // hang guard, not a measurement

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<script>
  // A right click before the document has loaded: the web view's own menu, no request.
  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('early').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  });
  window.addEventListener('load', () => setTimeout(async () => {
    await window.__QVA_IPC__.invoke('open_external_url', { url: JSON.stringify({
      bridge: window.QVA_APP_SHELL_BRIDGE, start: window.QVA_APP_SHELL_START_URL }) });
    for (const el of document.querySelectorAll('[data-probe]'))
      el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  }, 50));
</script></head><body>
<textarea id="early"></textarea>
<input data-probe type="text"><input data-probe type="email"><input data-probe type="number">
<input data-probe type="password"><input data-probe type="search"><input data-probe type="tel">
<input data-probe type="url"><input data-probe><textarea data-probe></textarea>
<div contenteditable><span data-probe>inside editable</span></div>
<div contenteditable="" data-probe>empty attribute</div>
<div contenteditable="plaintext-only" data-probe>plaintext</div>
<div role="textbox"><b data-probe>in textbox</b></div>
<math-field data-probe></math-field>
<input data-probe type="checkbox"><input data-probe type="date"><button data-probe>b</button>
<p data-probe>plain</p><img data-probe alt="i">
<div contenteditable="false" data-probe>not editable</div>
<p id="handled" data-probe oncontextmenu="event.preventDefault()">page handles it</p>
<svg data-probe width="4" height="4"></svg>
</body></html>)HTML";

// editable as the start-up script should judge each [data-probe] element, in order;
// the page-handled element sends nothing.
const std::vector<bool> kExpected = {true,  true,  true,  true,  true,  true,  true, true, true,
                                     true,  true,  true,  true,  true,  false, false, false,
                                     false, false, false, false};


struct Recorded {
    std::vector<std::pair<std::string, nlohmann::json>> requests;
};

TEST(PageScript, BridgeObjectAndContextMenuRequestsInARealPage) {
    apptest::FolderServer server("page.html", kPage);
    Recorded seen;
    const std::string start = "http://127.0.0.1:8000/page.html?desktop_boot=1700000000000";
    std::atomic<bool> done{false};

    rt::Builder builder;
    builder.invoke_handler([&](rt::App& app, rt::InvokeRequest& request) {
        seen.requests.emplace_back(request.command, request.args);
        request.responder.resolve(nullptr);
        if (seen.requests.size() == 1 + kExpected.size()) app.quit(0);
        return true;
    });
    builder.setup([&](rt::App& app) -> rt::Status {
        rt::WindowSpec spec;
        spec.label = "main";
        // The page had a bridge object of its own before the shell's script ran.
        spec.init_script = "window.QVA_APP_SHELL_BRIDGE = { mine: 1, appVersion: 'old', "
                           "capabilities: { own: true, nativeUpdater: false } };\n" +
                           zelvora::build_initialization_script(start);
        // The server may still be starting: load once it answers.
        for (int i = 0; i < 100 && ::system("python3 -c \"import urllib.request as u; u.urlopen('http://127.0.0.1:8000/page.html')\" 2>/dev/null") != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        spec.url = start;
        return app.create_window(std::move(spec)).ok() ? rt::Status{} : rt::error("window");
    });
    auto app = builder.build(std::move(zelvora::build_app_context().value()), rt::make_default_backend());
    ASSERT_TRUE(app) << app.error();
    rt::App* raw = app->get();
    std::thread([raw, &done] {
        auto until = std::chrono::steady_clock::now() + kGuard;
        while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) (void)raw->post([](rt::App& a) { a.quit(1); });
    }).detach();
    const int status = raw->backend().run();
    done = true;
    ASSERT_EQ(status, 0) << "the page sent " << seen.requests.size() << " requests";

    ASSERT_EQ(seen.requests.front().first, "open_external_url");
    auto page = nlohmann::json::parse(seen.requests.front().second["url"].get<std::string>());
    EXPECT_EQ(page["start"], start);
    const auto& bridge = page["bridge"];
    EXPECT_EQ(bridge["mine"], 1);
    EXPECT_EQ(bridge["appVersion"], "1.0.8");
    EXPECT_EQ(bridge["appBuild"], "0");
    EXPECT_EQ(bridge["appChannel"], "prod");
    EXPECT_EQ(bridge["nativePlatform"], "linux");
    EXPECT_EQ(bridge["platform"], "webkit");
    EXPECT_EQ(bridge["isNativeShell"], true);
    EXPECT_EQ(bridge["capabilities"],
              nlohmann::json({{"own", true}, {"openExternalUrl", true}, {"downloadFile", true}, {"deepLink", true},
                              {"nativeUpdater", true}, {"nativeContextMenu", true}}));

    std::vector<bool> editable;
    for (size_t i = 1; i < seen.requests.size(); ++i) {
        EXPECT_EQ(seen.requests[i].first, "show_web_context_menu");
        editable.push_back(seen.requests[i].second["editable"].get<bool>());
    }
    EXPECT_EQ(editable, kExpected);
}

// --- the shell's own windows ---------------------------------------------------------

// The first script of the page records, synchronously, what the page finds before
// any script of its own has run, and sends it at once; a picture the server holds
// back keeps the page from finishing its load (and the loading window open) until
// the loading window has been looked at.
const char* kEarlyPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><script>
(() => {
  const ipc = window.__QVA_IPC__;
  const bridge = window.QVA_APP_SHELL_BRIDGE;
  const start = window.QVA_APP_SHELL_START_URL;
  const seen = { ipc: typeof ipc, invoke: typeof (ipc && ipc.invoke), start: start === undefined ? null : start,
                 bridge: bridge === undefined ? null : bridge, parsing: document.readyState };
  if (ipc) ipc.invoke('open_external_url', { url: 'first ' + JSON.stringify(seen) });
})();
addEventListener('load', () => window.__QVA_IPC__.invoke('open_external_url', { url: 'loaded' }));
</script></head><body><p>app</p><img src="/held"></body></html>)HTML";

// Serves kEarlyPage; /held answers once the loading window has reported what its page
// found (/splash-report?<JSON>, written to splash.json).
const char* kEarlyServer = R"PY(
import http.server, os, sys, threading, urllib.parse
folder = sys.argv[1]
reported = threading.Event()
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, form, *args):
        with open(os.path.join(folder, "log"), "a") as f:
            f.write((form % args) + "\n")
    def answer(self, body, kind="text/html"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/page.html":
            with open(os.path.join(folder, "page.html"), "rb") as f:
                self.answer(f.read())
        elif path == "/splash-report":
            with open(os.path.join(folder, "splash.json.part"), "w") as f:
                f.write(urllib.parse.unquote(query))
            os.rename(os.path.join(folder, "splash.json.part"), os.path.join(folder, "splash.json"))
            reported.set()
            self.answer(b"<p>seen</p>")
        elif path == "/held":
            reported.wait(120)
            self.answer(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;", "image/gif")
        else:
            self.send_error(404)
http.server.ThreadingHTTPServer(("127.0.0.1", 8000), Handler).serve_forever()
)PY";

// kEarlyServer on 127.0.0.1:8000, and the start address set to its page.
struct EarlyServer {
    const fs::path dir = apptest::fresh_folder("zelvora-early");
    const std::string start = "http://127.0.0.1:8000/page.html";
    pid_t pid = -1;
    EarlyServer() {
        fs::create_directories(dir);
        std::ofstream(dir / "page.html") << kEarlyPage;
        std::ofstream(dir / "server.py") << kEarlyServer;
        pid = fork();
        if (pid == 0) {
            execlp("python3", "python3", (dir / "server.py").c_str(), dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 300 && ::system("python3 -c \"import urllib.request as u; u.urlopen('http://127.0.0.1:8000/page.html')\" 2>/dev/null") != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        setenv(zelvora::kStartUrlVariable, start.c_str(), 1);
    }
    ~EarlyServer() {
        unsetenv(zelvora::kStartUrlVariable);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
    }
    std::string read(const char* name) const {
        std::ifstream in(dir / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string splash_report() const { return read("splash.json"); }
    std::string log() const { return read("log"); }
};

// Quits the loop with 1 unless it has ended within the hang guard; `tick` runs on
// this thread every 100 ms meanwhile.
class HangGuard {
public:
    HangGuard(rt::App& app, std::function<void()> tick = {})
        : thread_([this, &app, tick = std::move(tick)] {
              auto until = std::chrono::steady_clock::now() + kGuard;
              while (!done_ && std::chrono::steady_clock::now() < until) {
                  if (tick) tick();
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
              if (!done_) (void)app.post([](rt::App& a) { a.quit(1); });
          }) {}
    ~HangGuard() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The real set-up of the shell (its loading window and its main window with the
// start-up script) on the start address: every page-world script and every bridge
// field is there before the page's first script runs, and the bridge already carries
// its requests; the loading window's page has the bridge's API but none of the
// start-up script's fields.
TEST(PageScript, ShellWindowsHaveTheirScriptsBeforeThePageRuns) {
    EarlyServer server;
    const std::string& start = server.start;
    std::mutex lock;
    std::vector<std::string> requests;
    rt::Builder builder;
    builder.invoke_handler([&](rt::App& app, rt::InvokeRequest& request) {
        std::string url = request.args.value("url", std::string());
        request.responder.resolve(nullptr);
        {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(url);
        }
        if (url == "loaded") app.quit(0);
        return true;
    });
    builder.setup(zelvora::setup);
    // The page's load reveals the main window; the timer would outlive the test.
    zelvora::use_reveal_timer([](rt::App&, std::function<void()>) {});
    const std::unique_ptr<void, void (*)(void*)> reset(&server, [](void*) { zelvora::use_reveal_timer({}); });
    auto app = builder.build(std::move(zelvora::build_app_context().value()), rt::make_default_backend());
    ASSERT_TRUE(app) << app.error();
    rt::App* raw = app->get();
    // Asks the loading window's page, once it has loaded, to send what it finds to the
    // report address; asked again until the server has the report. (Only once the
    // main page has been asked for: scripts run in a web view before its first page
    // has loaded can hold that load up.)
    const std::string probe =
        "if (location.protocol === 'app:' && document.readyState === 'complete') "
        "fetch('http://127.0.0.1:8000/splash-report?' + encodeURIComponent(JSON.stringify({ ipc: typeof "
        "window.__QVA_IPC__, start: typeof window.QVA_APP_SHELL_START_URL, bridge: typeof "
        "window.QVA_APP_SHELL_BRIDGE, page: location.pathname })), { mode: 'no-cors' }).catch(() => {});";
    int status = 1;
    {
        HangGuard guard(*raw, [raw, &server, &probe] {
            const bool main_page_asked = server.log().find("desktop_boot") != std::string::npos;
            if (main_page_asked && server.splash_report().empty())
                (void)raw->post([&probe](rt::App& a) {
                    if (auto splash = a.window(zelvora::kSplashWindow)) (void)splash->webview().eval(probe);
                });
        });
        status = raw->backend().run();
    }
    ASSERT_EQ(status, 0) << "the page never finished loading; the server saw:\n" << server.log();

    ASSERT_FALSE(requests.empty());
    ASSERT_EQ(requests.front().rfind("first ", 0), 0u) << "the page's first script found no bridge: "
                                                        << requests.front();
    EXPECT_EQ(requests, (std::vector<std::string>{requests.front(), "loaded"}));
    const auto seen = nlohmann::json::parse(requests.front().substr(6));
    EXPECT_EQ(seen["ipc"], "object");
    EXPECT_EQ(seen["invoke"], "function");
    EXPECT_EQ(seen["parsing"], "loading");
    ASSERT_TRUE(seen["start"].is_string()) << seen;
    EXPECT_EQ(seen["start"].get<std::string>().rfind(start + "?desktop_boot=", 0), 0u) << seen["start"];
    const auto& bridge = seen["bridge"];
    EXPECT_EQ(bridge["isNativeShell"], true) << seen;
    EXPECT_EQ(bridge["platform"], "webkit");
    EXPECT_EQ(bridge["nativePlatform"], "linux");
    EXPECT_EQ(bridge["appVersion"], "1.0.8");
    EXPECT_EQ(bridge["capabilities"]["downloadFile"], true);

    EXPECT_EQ(nlohmann::json::parse(server.splash_report(), nullptr, false),
              nlohmann::json({{"ipc", "object"}, {"start", "undefined"}, {"bridge", "undefined"},
                              {"page", "/splash.html"}}));
}

// A main page that never finishes loading: the main window stays hidden behind the
// loading window until the reveal timer fires, and is shown, with the loading window
// closed, when it does.
TEST(PageScript, TheRevealTimerShowsAMainWindowWhosePageNeverLoads) {
    EarlyServer server;  // nobody asks the loading window, so the page's picture never comes
    std::function<void()> fire;
    zelvora::use_reveal_timer([&fire](rt::App&, std::function<void()> timer) { fire = std::move(timer); });
    const std::unique_ptr<void, void (*)(void*)> reset(&server, [](void*) { zelvora::use_reveal_timer({}); });
    const auto shown = [](rt::App& app, const char* label) {
        auto window = app.window(label);
        if (!window) return false;
        auto visible = window->is_visible();
        return visible && *visible;
    };
    std::atomic<int> stage{0};  // 1: the page runs, the timer has fired; 2: the main window is shown
    bool main_before = true, splash_before = false;
    rt::Builder builder;
    builder.invoke_handler([&](rt::App& app, rt::InvokeRequest& request) {
        request.responder.resolve(nullptr);
        if (stage == 0 && fire) {
            main_before = shown(app, zelvora::kMainWindow);
            splash_before = shown(app, zelvora::kSplashWindow);
            stage = 1;
            fire();
        }
        return true;
    });
    builder.setup(zelvora::setup);
    auto app = builder.build(std::move(zelvora::build_app_context().value()), rt::make_default_backend());
    ASSERT_TRUE(app) << app.error();
    rt::App* raw = app->get();
    int status = 1;
    {
        HangGuard guard(*raw, [raw, &stage, &shown] {
            if (stage == 1)
                (void)raw->post([&stage, &shown](rt::App& a) {
                    if (stage == 1 && shown(a, zelvora::kMainWindow) && !a.window(zelvora::kSplashWindow)) {
                        stage = 2;
                        a.quit(0);
                    }
                });
        });
        status = raw->backend().run();
    }
    ASSERT_EQ(status, 0) << "stage " << stage;
    EXPECT_FALSE(main_before) << "the main window showed before its page loaded or the timer fired";
    EXPECT_TRUE(splash_before) << "the loading window was not shown while the page loaded";
}

}  // namespace
