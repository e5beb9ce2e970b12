#include "src/windows.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app_config.hpp"
#include "src/context_menu.hpp"
#include "src/downloads.hpp"
#include "src/download_links.hpp"
#include "src/external_links.hpp"
#include "src/init_script.hpp"
#include "src/menus.hpp"
#include "src/report.hpp"
#include "src/start_url.hpp"

namespace zelvora {

namespace {

constexpr std::chrono::milliseconds kRevealTimeout = std::chrono::seconds(20);
// A content process that ends again this soon after a reload is not given another.
constexpr auto kCrashWindow = std::chrono::seconds(30);
// All three local pages are white: painted before the first frame, the window shows
// the page's own colour rather than the toolkit's grey.
constexpr const char* kPageBackground = "#ffffff";

rt::WindowSpec splash_window() {
    rt::WindowSpec spec;
    spec.label = kSplashWindow;
    spec.url = "splash.html";
    spec.title = config::kProductName;
    spec.width = 360;
    spec.height = 240;
    spec.resizable = false;
    spec.minimizable = false;
    spec.maximizable = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.centered = true;
    spec.background = kPageBackground;
    spec.on_web_process_ended = [](rt::App&, const rt::WebView& view, rt::WebProcessEnd reason) {
        report_failure("网页进程异常结束，重新加载页面：", std::string(rt::describe(reason)));
        if (auto reloaded = view.reload(); !reloaded) report_failure("重新加载页面失败：", reloaded.error());
    };
    return spec;
}

bool is_remote(std::string_view address) {
    auto parsed = rt::url::parse(address);
    return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

// What the main window's loads have come to, for the stall checks.
struct MainLoads {
    std::uint64_t generation = 0;  // one per load event; a stall check sees if it moved on
    bool committed_once = false;   // a remote document has arrived at least once
    bool awaiting_response = false;  // a load has started and nothing has come back yet
    // The window's first load has neither brought a document nor given way to the
    // offline page: the probe's verdict still counts.
    bool first_load_open = true;
};
MainLoads& main_loads() {
    static MainLoads loads;
    return loads;
}

// The offline page in place of `failed_url`: it takes no history entry of its own.
void show_offline_page(const rt::WebView& view, const std::string& failed_url) {
    MainLoads& loads = main_loads();
    loads.first_load_open = false;
    ++loads.generation;
    if (auto shown = view.show_in_place_of(kOfflinePage, failed_url); !shown)
        report_failure("显示离线页面失败：", shown.error());
}

// The load under way in the window has had no response: it fails like a refused
// connection.
void give_up_stalled_load(rt::App& app, const std::string& label) {
    if (!main_loads().awaiting_response || !app.window(label)) return;
    const rt::WebView stalled(app, label);
    auto address = stalled.url();
    if (address && is_remote(*address)) show_offline_page(stalled, *address);
}

// The probe found the start address unreachable: unless the first load has already
// brought a document (the host answered the engine after all) or given way to the
// offline page, the offline page stands in for the start address.
void give_up_first_load(rt::App& app, const std::string& start_url) {
    if (!main_loads().first_load_open || !app.window(kMainWindow)) return;
    show_offline_page(rt::WebView(app, kMainWindow), start_url);
}

// Each main-frame load of a remote page that has had no response when the stall
// limit passes fails like a refused connection. A load whose document is arriving
// (committed) is never cut; a redirect is a response and starts the wait anew.
void watch_main_load(rt::App& app, const rt::WebView& view, rt::LoadEvent event) {
    MainLoads& loads = main_loads();
    const std::uint64_t generation = ++loads.generation;
    loads.awaiting_response = event == rt::LoadEvent::Started || event == rt::LoadEvent::Redirected;
    if (event == rt::LoadEvent::Committed) {
        loads.first_load_open = false;
        auto address = view.url();
        if (address && is_remote(*address)) loads.committed_once = true;
    }
    if (event != rt::LoadEvent::Started && event != rt::LoadEvent::Redirected) return;
    // The address is read when the limit passes: a page's own navigation shows its
    // new address a moment after its load starts.
    auto check = [generation, label = view.label()](rt::App& shell) {
        if (main_loads().generation == generation) give_up_stalled_load(shell, label);
    };
    if (auto armed = app.post_after(load_stall_limit(), check); !armed)
        report_failure("页面加载超时检查失败：", armed.error());
}

// The first abnormal end of the content process reloads the page; another within
// kCrashWindow of it gives up on the page and shows the offline page, whose retry
// goes to the start address.
auto web_process_recovery() {
    auto last_crash = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [last_crash](rt::App&, const rt::WebView& view, rt::WebProcessEnd reason) {
        const auto now = std::chrono::steady_clock::now();
        const bool again = *last_crash && now - **last_crash < kCrashWindow;
        *last_crash = now;
        const std::string why(rt::describe(reason));
        if (again) {
            report_failure("网页进程再次异常结束，显示离线页面：", why);
            auto address = view.url();
            show_offline_page(view, address ? *address : std::string());
            return;
        }
        report_failure("网页进程异常结束，重新加载页面：", why);
        if (auto reloaded = view.reload(); !reloaded) report_failure("重新加载页面失败：", reloaded.error());
    };
}

rt::WindowSpec main_window(std::string start_url, std::string script) {
    rt::WindowSpec spec;
    spec.label = kMainWindow;
    spec.url = std::move(start_url);
    // On macOS the menu bar names the application and the main window carries no
    // title; elsewhere window lists, task bars and screen readers name the window
    // by its title.
#ifdef __APPLE__
    spec.title = "";
#else
    spec.title = config::kProductName;
#endif
    spec.width = 1440;
    spec.height = 960;
    spec.min_size = {1120, 760};
    spec.centered = true;
    spec.visible = false;
    spec.focused = false;
    spec.user_agent = config::kUserAgent;
    spec.init_script = std::move(script);
    spec.background = kPageBackground;
    spec.on_page_load = [](rt::App& app, const rt::WebView& view, rt::LoadEvent event) {
        watch_main_load(app, view, event);
        if (event == rt::LoadEvent::Finished) reveal_main_window(app);
    };
    // A remote page that cannot be reached shows the offline page instead of the
    // engine's error text. A load replaced by a newer navigation is no failure.
    spec.on_load_failed = [](rt::App&, const rt::WebView& view, const rt::LoadFailure& failure) {
        MainLoads& loads = main_loads();
        ++loads.generation;
        loads.awaiting_response = false;
        // Nothing replaces the first load while it is open (the window is hidden and
        // holds no document; the shell's own replacements close it first): when it
        // ends cancelled, the network stack gave up on the host. WebKitGTK does so
        // after some seconds with a host that drops connections, sooner than a probe
        // that tries several of its addresses.
        const bool given_up = failure.kind == rt::LoadFailure::Kind::Cancelled && loads.first_load_open;
        if ((failure.kind != rt::LoadFailure::Kind::Network && !given_up) || !is_remote(failure.url)) return false;
        show_offline_page(view, failure.url);
        return true;
    };
    spec.on_navigation = judge_navigation;
    spec.on_download = accept_download;
    spec.on_web_process_ended = web_process_recovery();
    // The keyboard's context menu (Menu key, Shift+F10) is the page's native menu too.
    spec.on_context_menu = [](rt::App& app, const rt::Window& window, const rt::ContextMenuRequest& request) {
        if (auto shown = show_web_context_menu(app, window, request.editable, request.at); !shown)
            report_failure("", shown.error());
    };
    // The mouse's side buttons go back and forward; so do Alt+Left/Right, a Linux
    // habit (on macOS Option+arrows move by word in text, and the menu's own ⌘[ and
    // ⌘] are the habit there).
    spec.bindings = {
        {"", 8, kMenuBack},
        {"", 9, kMenuForward},
    };
#ifndef __APPLE__
    spec.bindings.push_back({"Alt+Left", 0, kMenuBack});
    spec.bindings.push_back({"Alt+Right", 0, kMenuForward});
    // F5 reloads as in every browser here, through the same cache-aware reload as
    // the menu's item.
    spec.bindings.push_back({"F5", 0, kMenuReload});
#endif
    spec.zoom_keys = true;
    spec.remember_as = "main";
    return spec;
}

RevealTimer& reveal_timer() {
    static RevealTimer timer;
    return timer;
}

// At the reveal time the main window is shown; a first load still waiting for its
// response then gives up at once (counted from the window's creation, not from the
// moment the engine started it), so the window never stays blank.
void start_reveal_timer(rt::App& app) {
    auto reveal = [](rt::App& shell) {
        reveal_main_window(shell);
        if (!main_loads().committed_once) give_up_stalled_load(shell, kMainWindow);
    };
    if (reveal_timer()) {
        reveal_timer()(app, [&app, reveal] {
            if (auto posted = app.post(reveal); !posted)
                report_failure("启动加载超时后显示主窗口失败：", posted.error());
        });
        return;
    }
    if (auto posted = app.post_after(reveal_timeout(), reveal); !posted)
        report_failure("启动加载超时后显示主窗口失败：", posted.error());
}

// Test builds only: one of the shell's waits set otherwise (a number of
// milliseconds in the variable), so that tests need not wait, or can keep it out of
// the way of what they watch.
std::chrono::milliseconds test_setting(const char* variable, std::chrono::milliseconds value) {
    if constexpr (config::kTestSettings) {
        if (const char* text = std::getenv(variable)) {
            char* end = nullptr;
            const long long ms = std::strtoll(text, &end, 10);
            if (end && *end == '\0' && end != text && ms > 0) return std::chrono::milliseconds(ms);
        }
    }
    return value;
}

}  // namespace

std::chrono::milliseconds load_stall_limit() {
    return test_setting("ZELVORA_TEST_LOAD_STALL_MS", std::chrono::seconds(20));
}

std::chrono::milliseconds reveal_timeout() { return test_setting("ZELVORA_TEST_REVEAL_MS", kRevealTimeout); }

rt::Status setup(rt::App& app) {
    auto start = resolve_start_url_with_boot_marker();
    if (!start) return std::move(start).take_error();
    const std::string start_url = start->href();
    // The probe runs beside the start-up from its beginning, off the main thread. It
    // only decides anything when it finds the host unreachable while the main
    // window's first load still waits for an answer (a host that drops connections,
    // for which the engine would wait far longer); a load that cannot reach the host
    // shows the offline page by itself. (Where the system resolver keeps answers for
    // every process, as on macOS, its lookup also leaves the answer waiting for the
    // engine's.) The task it posts runs after this hook, once the main window exists.
    auto probed = app.worker().run([&app, start = std::move(*start)](const std::atomic<bool>&) {
        if (is_remote_start_url_reachable(start)) return;
        // Once the loop has ended there is nothing left to show.
        (void)app.post([start_url = start.href()](rt::App& shell) { give_up_first_load(shell, start_url); });
    });
    if (!probed) return std::move(probed).take_error();
    // The loading window comes first, so that something is on screen from the start.
    if (auto splash = app.create_window(splash_window()); !splash) return std::move(splash).take_error();
    // Downloads that a killed run left unfinished are removed before any new one starts.
    remove_stale_download_parts(app);
    prepare_download_links(app);
    // The main window opens at once behind it, hidden, on the start address: the
    // engine's processes start and its request goes out while the probe runs, so a
    // slow network is waited for once, not twice in a row.
    if (auto main = app.create_window(main_window(start_url, build_initialization_script(start_url))); !main)
        return std::move(main).take_error();
    start_reveal_timer(app);
    return {};
}

void use_reveal_timer(RevealTimer timer) { reveal_timer() = std::move(timer); }

void reveal_main_window(rt::App& app) {
    if (auto main = app.window(kMainWindow)) {
        bool visible = false;
        if (auto v = main->is_visible(); v)
            visible = *v;
        else
            report_failure("读取主窗口显示状态失败：", v.error());
        if (visible) return;
        if (auto shown = main->show(); !shown) report_failure("显示主窗口失败：", shown.error());
        if (auto focused = main->focus(); !focused) report_failure("聚焦主窗口失败：", focused.error());
    }
    if (auto splash = app.window(kSplashWindow))
        if (auto closed = splash->close(); !closed) report_failure("关闭启动加载窗口失败：", closed.error());
}

}  // namespace zelvora
