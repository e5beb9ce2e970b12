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
#include <thread>

#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "src/app_context.hpp"
#include "src/init_script.hpp"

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

struct Server {
    pid_t pid = -1;
    fs::path dir;
    Server() {
        dir = fs::temp_directory_path() / ("zelvora-page-" + std::to_string(getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "page.html") << kPage;
        pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stderr);
            execlp("python3", "python3", "-m", "http.server", "8000", "--bind", "127.0.0.1", "--directory",
                   dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Server() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
    }
};

struct Recorded {
    std::vector<std::pair<std::string, nlohmann::json>> requests;
};

TEST(PageScript, BridgeObjectAndContextMenuRequestsInARealPage) {
    Server server;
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

}  // namespace
