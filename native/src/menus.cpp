#include "src/menus.hpp"

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "app_config.hpp"
#include "runtime/updater_service.hpp"
#include "runtime/url/url.hpp"
#include "src/report.hpp"
#include "src/start_url.hpp"
#include "src/windows.hpp"

namespace zelvora {

namespace {

using rt::menu::Entry;
using rt::menu::Standard;
using Maker = std::function<rt::Result<Entry>()>;

// Creates entries in order and stops at the first one the menu service refuses;
// whatever was made before is released with the vector.
rt::Result<std::vector<Entry>> make_entries(std::initializer_list<Maker> makers) {
    std::vector<Entry> entries;
    entries.reserve(makers.size());
    for (const auto& make : makers) {
        auto entry = make();
        if (!entry) return std::move(entry).take_error();
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// An entry that already exists (the Close Window item stands in two submenus).
Maker existing(const Entry& entry) {
    return [entry]() -> rt::Result<Entry> { return entry; };
}

rt::menu::AboutMetadata about_metadata() {
    rt::menu::AboutMetadata about;
    about.name = config::kProductName;
    about.version = config::kVersion;
    about.copyright = config::kCopyright;
    about.website = config::kWebsiteUrl;
    if (auto site = rt::url::parse(config::kWebsiteUrl)) about.website_label = site->hostname();
    return about;
}

// The path (and query) inside the web application to come back to after the
// cache reset: the current page when it belongs to the web application on the
// start address's origin, the application's root otherwise.
std::string return_path(const rt::url::Url& start, const std::optional<std::string>& current_text) {
    const std::string fallback = "/app";
    if (!current_text) return fallback;
    auto current = rt::url::parse(*current_text);
    if (!current) return fallback;
    if (current->scheme() != "http" && current->scheme() != "https") return fallback;
    if (current->scheme() != start.scheme()) return fallback;
    if (current->hostname() != start.hostname()) return fallback;
    if (current->port_or_default() != start.port_or_default()) return fallback;
    std::string path = current->pathname();
    if (!path.starts_with("/app")) return fallback;
    if (const auto& query = current->query()) path += "?" + *query;
    return path;
}

}  // namespace

rt::Result<rt::menu::Menu> build_app_menu(rt::App& app) {
    const std::string product = config::kProductName;
    auto standard = [&app](Standard kind, std::string label) -> Maker {
        return [&app, kind, label = std::move(label)] { return app.standard_item(kind, label); };
    };
    auto separator = [&app]() -> Maker { return [&app] { return app.separator(); }; };
    auto custom = [&app](const char* id, const char* label, const char* accelerator) -> Maker {
        return [&app, id, label, accelerator] {
            return app.custom_item(id, label, accelerator ? std::optional<std::string>(accelerator) : std::nullopt);
        };
    };

    auto application = make_entries({
        [&] { return app.standard_item(Standard::About, "关于" + product, about_metadata()); },
        separator(),
        standard(Standard::Services, "服务"),
        separator(),
        standard(Standard::Hide, "隐藏" + product),
        standard(Standard::HideOthers, "隐藏其他"),
        standard(Standard::ShowAll, "显示全部"),
        separator(),
        standard(Standard::Quit, "退出" + product),
    });
    if (!application) return std::move(application).take_error();
    auto application_menu = app.submenu(product, std::move(*application));
    if (!application_menu) return std::move(application_menu).take_error();

    auto close_window = app.standard_item(Standard::CloseWindow, "关闭窗口");
    if (!close_window) return std::move(close_window).take_error();
    auto file_menu = app.submenu("文件", {*close_window});
    if (!file_menu) return std::move(file_menu).take_error();

    auto edit = make_entries({
        standard(Standard::Undo, "撤销"),
        standard(Standard::Redo, "重做"),
        separator(),
        standard(Standard::Cut, "剪切"),
        standard(Standard::Copy, "复制"),
        standard(Standard::Paste, "粘贴"),
        standard(Standard::SelectAll, "全选"),
    });
    if (!edit) return std::move(edit).take_error();
    auto edit_menu = app.submenu("编辑", std::move(*edit));
    if (!edit_menu) return std::move(edit_menu).take_error();

    auto view = make_entries({
        custom(kMenuBack, "返回", "CmdOrCtrl+["),
        custom(kMenuForward, "前进", "CmdOrCtrl+]"),
        custom(kMenuReload, "重新加载", "CmdOrCtrl+R"),
        custom(kMenuClearCacheReload, "清理缓存并重新加载", "CmdOrCtrl+Shift+R"),
        separator(),
        standard(Standard::ToggleFullScreen, "切换全屏"),
    });
    if (!view) return std::move(view).take_error();
    auto view_menu = app.submenu("显示", std::move(*view));
    if (!view_menu) return std::move(view_menu).take_error();

    auto window = make_entries({
        standard(Standard::Minimize, "最小化"),
        standard(Standard::Zoom, "缩放"),
        separator(),
        existing(*close_window),
    });
    if (!window) return std::move(window).take_error();
    auto window_menu = app.submenu("窗口", std::move(*window), std::string(rt::menu::kWindowMenuId));
    if (!window_menu) return std::move(window_menu).take_error();

    auto help = make_entries({
        custom(kMenuCheckUpdate, "检查更新", "CmdOrCtrl+Shift+U"),
        custom(kMenuWebsite, "访问官网", nullptr),
    });
    if (!help) return std::move(help).take_error();
    auto help_menu = app.submenu("帮助", std::move(*help), std::string(rt::menu::kHelpMenuId));
    if (!help_menu) return std::move(help_menu).take_error();

    rt::menu::Menu bar;
    bar.entries = {*application_menu, *file_menu, *edit_menu, *view_menu, *window_menu, *help_menu};
    bar.label = "菜单栏";
    return bar;
}

rt::Status navigate_to_app_cache_reset(const rt::Window& main) {
    const std::string start_text = resolve_start_url();
    // An address that cannot be read counts as absent; its error goes nowhere.
    std::optional<std::string> current;
    if (auto address = main.webview().url()) current = std::move(*address);

    auto start = rt::url::parse(start_text);
    if (!start) return rt::error("无效应用入口地址：" + start.error());

    // Resolving a path-absolute reference keeps scheme, user information, host and
    // port, and drops the start address's own path, query and fragment.
    const rt::url::form::Pairs pairs{{"redirect", return_path(*start, current)},
                                     {"desktop_reset", now_millis_string()}};
    auto target = rt::url::parse("/app/cache-reset?" + rt::url::form::serialize(pairs), &*start);
    if (!target) return rt::error("无效应用入口地址：" + target.error());

    if (auto sent = main.webview().navigate(target->href()); !sent)
        return rt::error("进入应用缓存刷新页失败：" + sent.error());
    return {};
}

void handle_menu_action(rt::App& app, std::string_view id) {
    if (id == kMenuWebsite) {
        const rt::UrlOpener* opener = app.service<rt::UrlOpener>();
        if (!opener) {
            report_failure("打开官网失败：", "the URL opener service is not registered");
            return;
        }
        if (auto opened = opener->open(app, config::kWebsiteUrl); !opened) report_failure("打开官网失败：", opened.error());
        return;
    }

    const bool known = id == kMenuBack || id == kMenuForward || id == kMenuReload || id == kMenuClearCacheReload ||
                       id == kMenuCheckUpdate;
    if (!known) return;
    // Every other action works on the main window, whichever window has the focus;
    // without it there is nothing to act on.
    auto main = app.window(kMainWindow);
    if (!main) return;
    const rt::WebView view = main->webview();

    if (id == kMenuBack) {
        if (auto done = view.eval("window.history.back();"); !done) report_failure("执行返回失败：", done.error());
    } else if (id == kMenuForward) {
        if (auto done = view.eval("window.history.forward();"); !done) report_failure("执行前进失败：", done.error());
    } else if (id == kMenuReload) {
        if (auto done = navigate_to_app_cache_reset(*main); !done) {
            report_failure("执行缓存感知重新加载失败：", done.error());
            if (auto reloaded = view.reload(); !reloaded) report_failure("执行重新加载失败：", reloaded.error());
        }
    } else if (id == kMenuClearCacheReload) {
        // The cache-reset page is requested once the clearing has ended, so the page
        // that loads finds none of the old data; a failed clearing still reloads.
        const auto reload = [](rt::App& a) {
            auto window = a.window(kMainWindow);
            if (!window) return;
            if (auto done = navigate_to_app_cache_reset(*window); !done)
                report_failure("清理缓存后重新加载失败：", done.error());
        };
        auto cleared = view.clear_browsing_data([&app, reload](rt::Status outcome) {
            if (!outcome) report_failure("清理 WebView 浏览数据失败：", outcome.error());
            reload(app);
        });
        if (!cleared) {
            report_failure("清理 WebView 浏览数据失败：", cleared.error());
            reload(app);
        }
    } else if (id == kMenuCheckUpdate) {
        // The page runs the check; the shell remembers that the user asked for it.
        if (auto* updates = app.service<rt::UpdaterService>()) updates->note_user_request();
        constexpr const char* kScript =
            "window.dispatchEvent(new CustomEvent('qva-native-check-update', { detail: { manual: true } }));";
        if (auto done = view.eval(kScript); !done) report_failure("触发检查更新失败：", done.error());
    }
}

}  // namespace zelvora
