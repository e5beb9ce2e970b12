#include "src/windows.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_config.hpp"
#include "src/init_script.hpp"
#include "src/report.hpp"
#include "src/start_url.hpp"

namespace zelvora {

namespace {

constexpr auto kRevealTimeout = std::chrono::seconds(20);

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
    return spec;
}

rt::WindowSpec main_window(std::string first_url, std::string script) {
    rt::WindowSpec spec;
    spec.label = kMainWindow;
    spec.url = std::move(first_url);
    spec.title = "";
    spec.width = 1440;
    spec.height = 960;
    spec.min_size = {1120, 760};
    spec.centered = true;
    spec.visible = false;
    spec.focused = false;
    spec.user_agent = config::kUserAgent;
    spec.init_script = std::move(script);
    spec.on_page_load = [](rt::App& app, const rt::WebView&, rt::LoadEvent event) {
        if (event == rt::LoadEvent::Finished) reveal_main_window(app);
    };
    return spec;
}

}  // namespace

rt::Status setup(rt::App& app) {
    auto start = resolve_start_url_with_boot_marker();
    if (!start) return std::move(start).take_error();
    std::string first_url = resolve_initial_webview_url(*start);
    std::string script = build_initialization_script(start->href());

    if (auto splash = app.create_window(splash_window()); !splash) return std::move(splash).take_error();
    if (auto main = app.create_window(main_window(std::move(first_url), std::move(script))); !main)
        return std::move(main).take_error();

    try {
        std::thread([&app] {
            std::this_thread::sleep_for(kRevealTimeout);
            if (auto posted = app.post(reveal_main_window); !posted)
                report_failure("启动加载超时后显示主窗口失败：", posted.error());
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "fatal: unable to start the reveal timer thread: %s\n", e.what());
        std::abort();
    }
    return {};
}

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
