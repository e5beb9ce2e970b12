#include "src/context_menu.hpp"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/menus.hpp"

namespace zelvora {

namespace {

using rt::menu::Standard;

// One line of the context menu. Custom items reuse the menu bar's identifiers and
// labels but never its shortcuts.
struct Line {
    enum Kind { kStandard, kSeparator, kCustom } kind;
    Standard standard = Standard::Copy;
    const char* label = nullptr;
    const char* id = nullptr;
};

constexpr Line std_line(Standard kind, const char* label) { return {Line::kStandard, kind, label, nullptr}; }
constexpr Line separator_line() { return {Line::kSeparator}; }
constexpr Line custom_line(const char* id, const char* label) { return {Line::kCustom, Standard::Copy, label, id}; }

const std::vector<Line>& navigation_lines() {
    static const std::vector<Line> lines{
        separator_line(),
        custom_line(kMenuBack, "返回"),
        custom_line(kMenuForward, "前进"),
        custom_line(kMenuReload, "重新加载"),
        custom_line(kMenuClearCacheReload, "清理缓存并重新加载"),
        separator_line(),
        custom_line(kMenuCheckUpdate, "检查更新"),
    };
    return lines;
}

std::vector<Line> lines_for(bool editable) {
    std::vector<Line> lines;
    if (editable) {
        lines = {
            std_line(Standard::Undo, "撤销"),
            std_line(Standard::Redo, "重做"),
            separator_line(),
            std_line(Standard::Cut, "剪切"),
            std_line(Standard::Copy, "复制"),
            std_line(Standard::Paste, "粘贴"),
            std_line(Standard::SelectAll, "全选"),
        };
    } else {
        lines = {
            std_line(Standard::Copy, "复制"),
            std_line(Standard::SelectAll, "全选"),
        };
    }
    const auto& tail = navigation_lines();
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
}

rt::Result<rt::menu::Entry> make(rt::App& app, const Line& line) {
    switch (line.kind) {
        case Line::kStandard: return app.standard_item(line.standard, line.label);
        case Line::kSeparator: return app.separator();
        case Line::kCustom: return app.custom_item(line.id, line.label, std::nullopt);
    }
    return rt::error("unknown context menu entry");
}

}  // namespace

rt::Result<rt::menu::Menu> build_context_menu(rt::App& app, bool editable) {
    rt::menu::Menu menu;
    menu.label = "右键菜单";
    for (const Line& line : lines_for(editable)) {
        auto entry = make(app, line);
        // Entries made so far go with `menu`: nothing half-built is shown.
        if (!entry) return std::move(entry).take_error();
        menu.entries.push_back(std::move(*entry));
    }
    return menu;
}

rt::Status show_web_context_menu(rt::App& app, const rt::Window& window, bool editable,
                                 std::optional<rt::ViewPoint> at) {
    auto menu = build_context_menu(app, editable);
    if (!menu) return rt::error("创建右键菜单失败：" + menu.error());
    if (auto shown = app.popup_menu(window, *menu, at); !shown) return rt::error("弹出右键菜单失败：" + shown.error());
    return {};
}

namespace {

// A page's request is shown once no other has come for this long (one frame at
// 60 Hz: no menu could be seen sooner). Requests that come meanwhile replace it, so
// a page that floods the shell with them gets one menu when the flood ends.
constexpr std::chrono::milliseconds kQuietBeforeShowing{16};

// A page's request that waits to be shown, per application (main thread only).
struct WaitingMenu {
    std::string window_label;
    bool editable = false;
    std::function<void(rt::Status)> done;
    std::chrono::steady_clock::time_point asked;
};
std::map<const rt::App*, WaitingMenu>& waiting_menus() {
    static std::map<const rt::App*, WaitingMenu> waiting;
    return waiting;
}

// Shows the waiting request once it has waited long enough; looks again later when
// a newer one replaced it meanwhile.
void show_when_quiet(rt::App& app, std::chrono::steady_clock::duration wait) {
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(wait);
    auto posted = app.post_after(delay, [](rt::App& shown) {
        auto it = waiting_menus().find(&shown);
        if (it == waiting_menus().end()) return;
        const auto quiet = std::chrono::steady_clock::now() - it->second.asked;
        if (quiet < kQuietBeforeShowing) {
            show_when_quiet(shown, kQuietBeforeShowing - quiet);
            return;
        }
        WaitingMenu next = std::move(it->second);
        waiting_menus().erase(it);
        next.done(show_web_context_menu(shown, rt::Window(shown, next.window_label), next.editable));
    });
    if (!posted) {
        auto it = waiting_menus().find(&app);
        WaitingMenu failed = std::move(it->second);
        waiting_menus().erase(it);
        failed.done(rt::error("弹出右键菜单失败：" + posted.error()));
    }
}

}  // namespace

void request_web_context_menu(rt::App& app, std::string window_label, bool editable,
                              std::function<void(rt::Status)> done) {
    auto& waiting = waiting_menus();
    const auto now = std::chrono::steady_clock::now();
    if (auto it = waiting.find(&app); it != waiting.end()) {
        std::function<void(rt::Status)> replaced = std::move(it->second.done);
        it->second = WaitingMenu{std::move(window_label), editable, std::move(done), now};
        replaced({});
        return;
    }
    waiting[&app] = WaitingMenu{std::move(window_label), editable, std::move(done), now};
    show_when_quiet(app, kQuietBeforeShowing);
}

}  // namespace zelvora
