// The application menu bar: the model build_app_menu makes, and the menu bar the
// GTK backend really installs from it (read back from the GtkApplication).
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app_config.hpp"
#include "menu_test_support.hpp"
#include "src/menus.hpp"

namespace {

using namespace menutest;
using rt::menu::Entry;

// ---- the model ------------------------------------------------------------------------

std::string standard_name(rt::menu::Standard kind) {
    using S = rt::menu::Standard;
    switch (kind) {
        case S::About: return "About";
        case S::Services: return "Services";
        case S::Hide: return "Hide";
        case S::HideOthers: return "HideOthers";
        case S::ShowAll: return "ShowAll";
        case S::Quit: return "Quit";
        case S::CloseWindow: return "CloseWindow";
        case S::Undo: return "Undo";
        case S::Redo: return "Redo";
        case S::Cut: return "Cut";
        case S::Copy: return "Copy";
        case S::Paste: return "Paste";
        case S::SelectAll: return "SelectAll";
        case S::Minimize: return "Minimize";
        case S::Zoom: return "Zoom";
        case S::ToggleFullScreen: return "ToggleFullScreen";
    }
    return "?";
}

// One line per entry: kind, then what the model says about it.
std::string describe(const Entry& entry) {
    return std::visit(
        [](const auto& item) -> std::string {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, rt::menu::Separator>) {
                return "---";
            } else if constexpr (std::is_same_v<T, rt::menu::StandardItem>) {
                return standard_name(item.kind) + " " + item.label + (item.about ? " +about" : "");
            } else if constexpr (std::is_same_v<T, rt::menu::CustomItem>) {
                return item.id + " " + item.label + " [" + item.accelerator.value_or("-") + "]" +
                       (item.enabled ? "" : " disabled");
            } else {
                return "submenu " + item.title;
            }
        },
        *entry);
}

struct ExpectedSubmenu {
    std::string title;
    std::optional<std::string> id;
    std::vector<std::string> entries;
};

const std::vector<ExpectedSubmenu>& expected_model() {
    static const std::vector<ExpectedSubmenu> expected{
        {"Zelvora",
         std::nullopt,
         {"About 关于Zelvora +about", "---", "Services 服务", "---", "Hide 隐藏Zelvora", "HideOthers 隐藏其他",
          "ShowAll 显示全部", "---", "Quit 退出Zelvora"}},
        {"文件", std::nullopt, {"CloseWindow 关闭窗口"}},
        {"编辑", std::nullopt, {"Undo 撤销", "Redo 重做", "---", "Cut 剪切", "Copy 复制", "Paste 粘贴", "SelectAll 全选"}},
        {"显示",
         std::nullopt,
         {"menu.view.back 返回 [CmdOrCtrl+[]", "menu.view.forward 前进 [CmdOrCtrl+]]",
          "menu.view.reload 重新加载 [CmdOrCtrl+R]", "menu.view.clear-cache-reload 清理缓存并重新加载 [CmdOrCtrl+Shift+R]",
          "---", "ToggleFullScreen 切换全屏"}},
        {"窗口", rt::menu::kWindowMenuId, {"Minimize 最小化", "Zoom 缩放", "---", "CloseWindow 关闭窗口"}},
        {"帮助",
         rt::menu::kHelpMenuId,
         {"menu.help.check-update 检查更新 [CmdOrCtrl+Shift+U]", "menu.help.website 访问官网 [-]"}},
    };
    return expected;
}

const rt::menu::Submenu& as_submenu(const Entry& e) { return std::get<rt::menu::Submenu>(*e); }

TEST(MenuBarModel, SixSubmenusWithTheirEntriesInOrder) {
    auto bar = zelvora::build_app_menu(real_app());
    ASSERT_TRUE(bar) << bar.error();
    const auto& expected = expected_model();
    ASSERT_EQ(bar->entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        ASSERT_TRUE(std::holds_alternative<rt::menu::Submenu>(*bar->entries[i]));
        const auto& sub = as_submenu(bar->entries[i]);
        EXPECT_EQ(sub.title, expected[i].title);
        EXPECT_EQ(sub.id, expected[i].id);
        EXPECT_TRUE(sub.enabled);
        std::vector<std::string> got;
        for (const auto& e : sub.entries) got.push_back(describe(e));
        EXPECT_EQ(got, expected[i].entries);
    }
}

TEST(MenuBarModel, AboutCarriesTheProductMetadata) {
    auto bar = zelvora::build_app_menu(real_app());
    ASSERT_TRUE(bar) << bar.error();
    const auto& about = std::get<rt::menu::StandardItem>(*as_submenu(bar->entries[0]).entries[0]);
    ASSERT_TRUE(about.about);
    const std::string domain = zelvora::config::kMakerDomain;
    EXPECT_EQ(about.about->name, "Zelvora");
    EXPECT_EQ(about.about->version, "1.0.8");
    EXPECT_EQ(about.about->copyright, zelvora::config::kCopyright);
    ASSERT_TRUE(about.about->copyright);
    EXPECT_NE(about.about->copyright->find("Zelvora"), std::string::npos);
    EXPECT_EQ(about.about->website, "https://www." + domain + "/");
    EXPECT_EQ(about.about->website_label, "www." + domain);
}

// ---- the menu bar GTK shows -------------------------------------------------------------

std::string canonical_accel(const std::string& accel) {
    if (accel.empty()) return "";
    guint key = 0;
    GdkModifierType mods{};
    if (!gtk_accelerator_parse(accel.c_str(), &key, &mods)) return "unparsable:" + accel;
    gchar* name = gtk_accelerator_name(key, mods);
    std::string out = name;
    g_free(name);
    return out;
}

struct ShownItem {
    std::string label;
    std::string action;  // "shell.menu-item"
    std::string target;  // custom item identifier, "" for none
    std::string accel;   // canonical; "" for none
};

// The shortcut GTK shows beside an item: its "accel" attribute, or else the
// application's first accelerator for the item's action and target.
std::string shown_accel(GMenuModel* model, int i, const std::string& action, GVariant* target) {
    gchar* attr = nullptr;
    if (g_menu_model_get_item_attribute(model, i, "accel", "s", &attr)) {
        std::string out = canonical_accel(attr);
        g_free(attr);
        return out;
    }
    gchar* detailed = g_action_print_detailed_name(action.c_str(), target);
    gchar** accels = gtk_application_get_accels_for_action(gtk_app(), detailed);
    g_free(detailed);
    std::string out = accels && accels[0] ? canonical_accel(accels[0]) : "";
    g_strfreev(accels);
    return out;
}

// A submenu as GTK holds it: sections become separator lines ("---").
std::vector<ShownItem> read_submenu(GMenuModel* submenu) {
    std::vector<ShownItem> out;
    const int sections = g_menu_model_get_n_items(submenu);
    for (int s = 0; s < sections; ++s) {
        GMenuModel* section = g_menu_model_get_item_link(submenu, s, G_MENU_LINK_SECTION);
        if (!section) {
            out.push_back({"<not a section>", "", "", ""});
            continue;
        }
        if (s > 0) out.push_back({"---", "", "", ""});
        for (int i = 0; i < g_menu_model_get_n_items(section); ++i) {
            ShownItem item;
            gchar* label = nullptr;
            if (g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
                item.label = label;
                g_free(label);
            }
            gchar* action = nullptr;
            if (g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_ACTION, "s", &action)) {
                item.action = action;
                g_free(action);
            }
            GVariant* target = g_menu_model_get_item_attribute_value(section, i, G_MENU_ATTRIBUTE_TARGET, nullptr);
            if (target && g_variant_is_of_type(target, G_VARIANT_TYPE_STRING))
                item.target = g_variant_get_string(target, nullptr);
            item.accel = shown_accel(section, i, item.action, target);
            if (target) g_variant_unref(target);
            out.push_back(item);
        }
        g_object_unref(section);
    }
    return out;
}

std::string row(const ShownItem& item) {
    if (item.label == "---") return "---";
    return item.label + " | " + item.action + (item.target.empty() ? "" : "('" + item.target + "')") + " | " +
           (item.accel.empty() ? "-" : item.accel);
}

std::vector<std::pair<std::string, std::vector<std::string>>> read_menubar() {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    GMenuModel* bar = gtk_application_get_menubar(gtk_app());
    if (!bar) return out;
    for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
        gchar* title = nullptr;
        g_menu_model_get_item_attribute(bar, i, G_MENU_ATTRIBUTE_LABEL, "s", &title);
        GMenuModel* sub = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
        std::vector<std::string> rows;
        if (sub) {
            for (const auto& item : read_submenu(sub)) rows.push_back(row(item));
            g_object_unref(sub);
        }
        out.emplace_back(title ? title : "<no title>", rows);
        g_free(title);
    }
    return out;
}

std::string expect_accel(const char* accel) { return canonical_accel(accel); }

TEST(MenuBarShown, SubmenusLabelsActionsAndShortcuts) {
    real_app();
    const std::string q = expect_accel("<Control>q"), w = expect_accel("<Control>w");
    // Services, Hide Others and Show All have no counterpart on Linux and are not
    // shown; the separators around Services fold into one.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
        {"Zelvora",
         {"关于Zelvora | shell.std-about | -", "---", "隐藏Zelvora | shell.std-hide | -", "---",
          "退出Zelvora | shell.std-quit | " + q}},
        {"文件", {"关闭窗口 | shell.std-close | " + w}},
        {"编辑",
         {"撤销 | shell.std-undo | " + expect_accel("<Control>z"), "重做 | shell.std-redo | " + expect_accel("<Control><Shift>z"),
          "---", "剪切 | shell.std-cut | " + expect_accel("<Control>x"), "复制 | shell.std-copy | " + expect_accel("<Control>c"),
          "粘贴 | shell.std-paste | " + expect_accel("<Control>v"),
          "全选 | shell.std-select-all | " + expect_accel("<Control>a")}},
        {"显示",
         {"返回 | shell.menu-item('menu.view.back') | " + expect_accel("<Control>bracketleft"),
          "前进 | shell.menu-item('menu.view.forward') | " + expect_accel("<Control>bracketright"),
          "重新加载 | shell.menu-item('menu.view.reload') | " + expect_accel("<Control>r"),
          "清理缓存并重新加载 | shell.menu-item('menu.view.clear-cache-reload') | " + expect_accel("<Control><Shift>r"),
          "---", "切换全屏 | shell.std-fullscreen | " + expect_accel("F11")}},
        {"窗口", {"最小化 | shell.std-minimize | -", "缩放 | shell.std-zoom | -", "---", "关闭窗口 | shell.std-close | " + w}},
        {"帮助",
         {"检查更新 | shell.menu-item('menu.help.check-update') | " + expect_accel("<Control><Shift>u"),
          "访问官网 | shell.menu-item('menu.help.website') | -"}},
    };
    EXPECT_EQ(read_menubar(), expected);
}

// Every item's action reaches a window's widgets enabled, with a parameter that
// fits its target: a button bound to it as the item is stays sensitive, as GTK
// leaves a bound widget only when its action is found and enabled.
bool bound_widget_sensitive(GtkWidget* inside, const std::string& name, GVariant* target) {
    GtkWidget* probe = gtk_button_new();
    g_object_ref_sink(probe);
    gtk_actionable_set_action_name(GTK_ACTIONABLE(probe), name.c_str());
    if (target) gtk_actionable_set_action_target_value(GTK_ACTIONABLE(probe), target);
    gtk_widget_set_parent(probe, inside);
    const bool sensitive = gtk_widget_get_sensitive(probe);
    gtk_widget_unparent(probe);
    g_object_unref(probe);
    return sensitive;
}

void expect_every_item_enabled(GtkWidget* inside) {
    // The probe tells: a name the window does not know leaves it insensitive.
    ASSERT_FALSE(bound_widget_sensitive(inside, "shell.no-such-action", nullptr));
    GMenuModel* bar = gtk_application_get_menubar(gtk_app());
    ASSERT_NE(bar, nullptr);
    int items = 0;
    for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
        GMenuModel* sub = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
        ASSERT_NE(sub, nullptr);
        for (int s = 0; s < g_menu_model_get_n_items(sub); ++s) {
            GMenuModel* section = g_menu_model_get_item_link(sub, s, G_MENU_LINK_SECTION);
            ASSERT_NE(section, nullptr);
            for (int k = 0; k < g_menu_model_get_n_items(section); ++k) {
                gchar* action = nullptr;
                ASSERT_TRUE(g_menu_model_get_item_attribute(section, k, G_MENU_ATTRIBUTE_ACTION, "s", &action));
                std::string name = action;
                g_free(action);
                GVariant* target = g_menu_model_get_item_attribute_value(section, k, G_MENU_ATTRIBUTE_TARGET, nullptr);
                EXPECT_TRUE(bound_widget_sensitive(inside, name, target)) << name;
                if (target) g_variant_unref(target);
                ++items;
            }
            g_object_unref(section);
        }
        g_object_unref(sub);
    }
    EXPECT_EQ(items, 20);  // 3 + 1 + 6 + 5 + 3 + 2
}

// The menus' actions are the windows' own: every window's menu bar finds them all,
// and the application's action map, which the session bus shows to every process,
// holds none of them.
TEST(MenuBarShown, EveryWindowFindsEveryEntryEnabledAndTheApplicationNone) {
    LoopbackServer server;
    open_window("main", server.url("/app"));
    open_window("second", server.url("/app"), false);
    for (const char* label : {"main", "second"}) {
        SCOPED_TRACE(label);
        GtkWidget* window = gtk_widget_get_ancestor(GTK_WIDGET(webview_of(label)), GTK_TYPE_APPLICATION_WINDOW);
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(window)));
        expect_every_item_enabled(GTK_WIDGET(webview_of(label)));
    }
    gchar** exported = g_action_group_list_actions(G_ACTION_GROUP(gtk_app()));
    EXPECT_EQ(g_strv_length(exported), 0u) << exported[0];
    g_strfreev(exported);
    close_all_windows();
}

GtkAboutDialog* find_about_dialog() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkAboutDialog* found = nullptr;
    for (GList* l = toplevels; l; l = l->next)
        if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_ABOUT_DIALOG(l->data);
    g_list_free(toplevels);
    return found;
}

TEST(MenuBarShown, AboutShowsNameVersionCopyrightAndWebsite) {
    LoopbackServer server;
    open_window("main", server.url("/app"));
    ASSERT_EQ(find_about_dialog(), nullptr);
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(webview_of("main")), "shell.std-about", nullptr));
    GtkAboutDialog* about = nullptr;
    pump_until([&] { return (about = find_about_dialog()) != nullptr; });
    const std::string domain = zelvora::config::kMakerDomain;
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Zelvora");
    EXPECT_STREQ(gtk_about_dialog_get_version(about), "1.0.8");
    EXPECT_STREQ(gtk_about_dialog_get_copyright(about), zelvora::config::kCopyright);
    EXPECT_EQ(std::string(gtk_about_dialog_get_website(about)), "https://www." + domain + "/");
    EXPECT_EQ(std::string(gtk_about_dialog_get_website_label(about)), "www." + domain);
    // Nothing of the program's own beyond that: no comments, credits or licence.
    EXPECT_EQ(gtk_about_dialog_get_comments(about), nullptr);
    EXPECT_EQ(gtk_about_dialog_get_authors(about), nullptr);
    EXPECT_EQ(gtk_about_dialog_get_artists(about), nullptr);
    EXPECT_EQ(gtk_about_dialog_get_documenters(about), nullptr);
    EXPECT_EQ(gtk_about_dialog_get_license(about), nullptr);
    // The application icon is the logo, at 128 px or more: never a small icon scaled up.
    GdkPaintable* logo = gtk_about_dialog_get_logo(about);
    ASSERT_NE(logo, nullptr);
    EXPECT_GE(gdk_paintable_get_intrinsic_width(logo), 128);
    if (const char* shot = std::getenv("ZELVORA_MENU_SCREENSHOT_ABOUT")) {
        pump();
        if (std::system(("import -window root " + std::string(shot)).c_str()) != 0) ADD_FAILURE() << "no screenshot " << shot;
    }
    gtk_window_destroy(GTK_WINDOW(about));
    close_all_windows();
}

TEST(MenuBarShown, CloseWindowClosesTheActiveWindow) {
    LoopbackServer server;
    open_window("main", server.url("/app"));
    ASSERT_TRUE(real_app().window("main"));
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(webview_of("main")), "shell.std-close", nullptr));
    pump_until([] { return !real_app().window("main"); });
    EXPECT_FALSE(real_app().window("main"));
}

}  // namespace
