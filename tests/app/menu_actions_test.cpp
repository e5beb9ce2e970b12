// Menu actions and the context menu against the real GTK backend: a real WebKit
// main window on pages of loopback servers, menu identifiers delivered the way the
// backend delivers them, and what the web view then asks the servers for.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "menu_test_support.hpp"
#include "src/context_menu.hpp"
#include "src/menus.hpp"

namespace {

using namespace menutest;

std::uint64_t now_ms() {
    using namespace std::chrono;
    return std::uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && (s == "0" || s[0] != '0');
}

// Pages that report the shell's update event back to their server.
LoopbackServer::Handler reporting_pages() {
    return [](const Request& request) {
        Response response;
        response.body = html_page(
            request.target,
            "addEventListener('qva-native-check-update', function (e) {"
            "  fetch('/report?manual=' + e.detail.manual + '&type=' + typeof e.detail.manual);"
            "});");
        if (request.target.rfind("/app/cookie", 0) == 0) response.headers.push_back("Set-Cookie: sid=1; Path=/");
        return response;
    };
}

class MenuActions : public ::testing::Test {
protected:
    void SetUp() override { close_all_windows(); }
    void TearDown() override { close_all_windows(); }

    // Delivers `id` as a menu click would and returns what was written to stderr.
    static std::string click(const char* id) {
        testing::internal::CaptureStderr();
        zelvora::handle_menu_action(real_app(), id);
        return testing::internal::GetCapturedStderr();
    }

    // The same for an action that reports the outcome of work it started (the
    // clearing of website data) only once that work has ended: standard error up to
    // the first line written.
    static std::string click_until_a_line(const char* id) {
        char path[] = "/tmp/zelvora-menu-stderr-XXXXXX";
        const int file = mkstemp(path);
        std::fflush(stderr);
        const int saved = dup(2);
        dup2(file, 2);
        zelvora::handle_menu_action(real_app(), id);
        const auto written = [&] {
            std::fflush(stderr);
            std::ifstream in(path);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        pump_until([&] { return written().find('\n') != std::string::npos; });
        std::string out = written();
        dup2(saved, 2);
        close(saved);
        close(file);
        unlink(path);
        return out;
    }

    // Waits for the next cache-reset request on `server` after `seen` of them.
    static Request next_cache_reset(const LoopbackServer& server, size_t seen) {
        pump_until([&] { return server.requests_for("/app/cache-reset").size() > seen; });
        return server.requests_for("/app/cache-reset")[seen];
    }

    LoopbackServer app_{"127.0.0.1", 0, reporting_pages()};
};

// ---- cache-aware reload: the return path ------------------------------------------------

struct ResetCase {
    const char* name;
    std::string start;     // QVA_VIMBEL_DESKTOP_URL
    std::string current;   // where the main web view is when the item is chosen
    std::string redirect;  // the return path the cache-reset request must carry
    std::string encoded;   // ... as it must appear in the query ("" : not checked)
};

TEST_F(MenuActions, CacheResetAddressCarriesTheReturnPath) {
    LoopbackServer other_host("127.0.0.2");
    LoopbackServer other_port("127.0.0.1");
    // The default port written on the start address only; the page's own address has none.
    LoopbackServer port80("127.0.0.3", 80);
    const std::string a = app_.url("");

    const std::vector<ResetCase> cases{
        {"same origin, path and query; fragment dropped", a + "/app", a + "/app/course?id=7#top", "/app/course?id=7",
         "%2Fapp%2Fcourse%3Fid%3D7"},
        {"empty query keeps its question mark", a + "/app", a + "/app/course?", "/app/course?", "%2Fapp%2Fcourse%3F"},
        {"path only", a + "/app", a + "/app/list", "/app/list", "%2Fapp%2Flist"},
        {"spaces and non-ASCII are form-encoded", a + "/app", a + "/app/s?q=a%20b%E4%B8%AD", "/app/s?q=a%20b%E4%B8%AD",
         "%2Fapp%2Fs%3Fq%3Da%2520b%25E4%25B8%25AD"},
        {"a plain prefix: /application qualifies", a + "/app", a + "/application/x", "/application/x", ""},
        {"path outside the web application", a + "/app", a + "/other/app?x=1", "/app", "%2Fapp"},
        {"root path", a + "/app", a + "/", "/app", "%2Fapp"},
        {"another host", a + "/app", other_host.url("/app/course?id=7"), "/app", "%2Fapp"},
        {"another port on the same host", a + "/app", other_port.url("/app/course"), "/app", "%2Fapp"},
        {"a local page of the shell", a + "/app", "app://localhost/offline.html", "/app", "%2Fapp"},
        {"the start address's own path, query and fragment never appear", a + "/app/start?lang=zh#top",
         a + "/app/course?id=7", "/app/course?id=7", ""},
        {"nested: reloading the cache-reset page itself", a + "/app",
         a + "/app/cache-reset?redirect=%2Fapp%2Fx&desktop_reset=1", "/app/cache-reset?redirect=%2Fapp%2Fx&desktop_reset=1",
         "%2Fapp%2Fcache-reset%3Fredirect%3D%252Fapp%252Fx%26desktop_reset%3D1"},
        {"explicit default port on the start address only", "http://127.0.0.3:80/app", "http://127.0.0.3/app/course",
         "/app/course", "%2Fapp%2Fcourse"},
        {"start address with surrounding white space", "  " + a + "/app  ", a + "/app/course", "/app/course", ""},
    };

    open_window("main", app_.url("/app"));
    for (const char* action : {zelvora::kMenuReload, zelvora::kMenuClearCacheReload}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(action) + ": " + c.name);
            ScopedEnv env("QVA_VIMBEL_DESKTOP_URL", c.start);
            load_and_wait("main", c.current);
            // The cache-reset request goes to the start address's server.
            const bool on_port80 = c.start.find("127.0.0.3") != std::string::npos;
            const LoopbackServer& target_server = on_port80 ? port80 : app_;
            const size_t seen = target_server.requests_for("/app/cache-reset").size();

            const std::uint64_t before = now_ms();
            EXPECT_EQ(click(action), "");
            std::uint64_t after = now_ms();
            const Request request = next_cache_reset(target_server, seen);
            // Clearing the cache navigates once the clearing has ended, after the click.
            if (action == zelvora::kMenuClearCacheReload) after = now_ms();

            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.host, on_port80 ? "127.0.0.3" : "127.0.0.1:" + std::to_string(app_.port()));
            const auto pairs = query_pairs(request.target);
            ASSERT_EQ(pairs.size(), 2u) << request.target;
            EXPECT_EQ(pairs[0].first, "redirect");
            EXPECT_EQ(pairs[0].second, c.redirect);
            if (!c.encoded.empty()) {
                EXPECT_EQ(raw_query_value(request.target, "redirect"), c.encoded);
            }
            EXPECT_EQ(pairs[1].first, "desktop_reset");
            ASSERT_TRUE(all_digits(pairs[1].second)) << pairs[1].second;
            const std::uint64_t stamp = std::stoull(pairs[1].second);
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
            // The web view went exactly there: no fragment, nothing else.
            const std::string base = on_port80 ? "http://127.0.0.3" : a;
            settle("main");
            EXPECT_EQ(current_url("main"), base + request.target);
        }
    }
}

TEST_F(MenuActions, BadStartAddressFallsBackToPlainReloadOnlyForReload) {
    struct BadStart {
        std::string value;
        std::string parser_error;
    };
    const std::vector<BadStart> bad{{"not a url", "relative URL without a base"}, {"http://", "empty host"}};
    open_window("main", app_.url("/app/course?id=7"));
    for (const auto& b : bad) {
        SCOPED_TRACE(b.value);
        ScopedEnv env("QVA_VIMBEL_DESKTOP_URL", b.value);
        const size_t page_loads = app_.requests_for("/app/course").size();
        EXPECT_EQ(click(zelvora::kMenuReload), "执行缓存感知重新加载失败：无效应用入口地址：" + b.parser_error + "\n");
        // The plain reload asks for the same page again.
        pump_until([&] { return app_.requests_for("/app/course").size() > page_loads; });
        EXPECT_EQ(app_.requests_for("/app/course").back().target, "/app/course?id=7");

        EXPECT_EQ(click_until_a_line(zelvora::kMenuClearCacheReload),
                  "清理缓存后重新加载失败：无效应用入口地址：" + b.parser_error + "\n");
    }
    EXPECT_TRUE(app_.requests_for("/app/cache-reset").empty());
}

TEST_F(MenuActions, ClearCacheEmptiesTheWebViewDataAndGoesToTheResetPage) {
    ScopedEnv env("QVA_VIMBEL_DESKTOP_URL", app_.url("/app"));
    open_window("main", app_.url("/app/cookie"));
    load_and_wait("main", app_.url("/app/with-cookie"));
    ASSERT_EQ(app_.requests_for("/app/with-cookie").back().cookie, "sid=1");

    EXPECT_EQ(click(zelvora::kMenuClearCacheReload), "");
    const Request reset = next_cache_reset(app_, 0);
    EXPECT_EQ(query_pairs(reset.target).at(0).second, "/app/with-cookie");
    // The reset page is asked for once the clearing has ended: without the cookie.
    EXPECT_EQ(reset.cookie, "");
    // The clearing is not awaited by the action; once it has run, the cookie is gone.
    // (A load racing the clearing may fail without reaching the server; try again.)
    int attempt = 0;
    pump_until([&] {
        load_and_wait("main", app_.url("/app/after?n=" + std::to_string(++attempt)));
        const auto after = app_.requests_for("/app/after");
        return !after.empty() && after.back().cookie.empty();
    });
}

TEST_F(MenuActions, ViewItemsActOnTheMainWindowWhicheverHasTheFocus) {
    LoopbackServer splash_server("127.0.0.2");
    open_window("main", app_.url("/app/listen-a"));
    load_and_wait("main", app_.url("/app/listen-b"));
    open_window("splash", splash_server.url("/splash"), true);
    ASSERT_TRUE(real_app().window("splash")->focus());
    pump();

    EXPECT_EQ(click(zelvora::kMenuBack), "");
    pump_until([&] { return current_url("main") == app_.url("/app/listen-a"); });
    EXPECT_EQ(click(zelvora::kMenuForward), "");
    pump_until([&] { return current_url("main") == app_.url("/app/listen-b"); });

    // The update check is the page's own: the shell only dispatches its event.
    EXPECT_EQ(click(zelvora::kMenuCheckUpdate), "");
    pump_until([&] { return !app_.requests_for("/report").empty(); });
    EXPECT_EQ(app_.requests_for("/report").back().target, "/report?manual=true&type=boolean");

    EXPECT_EQ(current_url("splash"), splash_server.url("/splash"));
    EXPECT_EQ(splash_server.count(), 1u);
    EXPECT_TRUE(app_.requests_for("/app/cache-reset").empty());
}

TEST_F(MenuActions, WithoutTheMainWindowOnlyTheWebsiteItemActs) {
    LoopbackServer splash_server("127.0.0.2");
    ScopedEnv env("QVA_VIMBEL_DESKTOP_URL", app_.url("/app"));
    open_window("splash", splash_server.url("/splash"));
    ASSERT_FALSE(real_app().window("main"));
    for (const char* id : {zelvora::kMenuBack, zelvora::kMenuForward, zelvora::kMenuReload,
                           zelvora::kMenuClearCacheReload, zelvora::kMenuCheckUpdate}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(click(id), "");
    }
    const size_t opened = opened_urls().size();
    EXPECT_EQ(click(zelvora::kMenuWebsite), "");
    // The stand-in default browser records the address it was started with.
    pump_until([&] { return opened_urls().size() > opened; });
    EXPECT_EQ(opened_urls().back(), zelvora::config::kWebsiteUrl);
    EXPECT_EQ(opened_urls().back(), "https://www." + std::string(zelvora::config::kMakerDomain) + "/");

    pump();
    EXPECT_EQ(splash_server.count(), 1u);
    EXPECT_EQ(current_url("splash"), splash_server.url("/splash"));
    EXPECT_TRUE(app_.requests().empty());
}

TEST_F(MenuActions, OtherIdentifiersAreIgnored) {
    ScopedEnv env("QVA_VIMBEL_DESKTOP_URL", app_.url("/app"));
    open_window("main", app_.url("/app/listen-a"));
    load_and_wait("main", app_.url("/app/listen-b"));
    const size_t opened = opened_urls().size();
    for (const char* id : {"", "menu.view.BACK", "menu.view.back ", "menu.view", "app.std-copy", "std-quit",
                           "menu.help.website2", "menu.view.reload\n"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(click(id), "");
    }
    pump();
    EXPECT_EQ(current_url("main"), app_.url("/app/listen-b"));
    EXPECT_TRUE(app_.requests_for("/app/cache-reset").empty());
    EXPECT_TRUE(app_.requests_for("/report").empty());
    EXPECT_EQ(opened_urls().size(), opened);
    EXPECT_TRUE(real_app().window("main"));
}

// ---- the context menu ------------------------------------------------------------------

// The pop-up menus shown over a window's web view (a closed one may stay there,
// hidden, to be shown again).
std::vector<GtkPopoverMenu*> popovers_of(const std::string& label) {
    std::vector<GtkPopoverMenu*> out;
    GtkWidget* view = GTK_WIDGET(webview_of(label));
    for (GtkWidget* c = view ? gtk_widget_get_first_child(view) : nullptr; c; c = gtk_widget_get_next_sibling(c))
        if (GTK_IS_POPOVER_MENU(c) && gtk_widget_get_visible(c)) out.push_back(GTK_POPOVER_MENU(c));
    return out;
}

// The popped-up menu as rows "label | action('target') | shortcut", sections
// separated by "---".
std::vector<std::string> rows_of(GMenuModel* model) {
    std::vector<std::string> out;
    for (int s = 0; s < g_menu_model_get_n_items(model); ++s) {
        GMenuModel* section = g_menu_model_get_item_link(model, s, G_MENU_LINK_SECTION);
        if (!section) {
            out.push_back("<not a section>");
            continue;
        }
        if (s > 0) out.push_back("---");
        for (int i = 0; i < g_menu_model_get_n_items(section); ++i) {
            gchar *label = nullptr, *action = nullptr, *accel = nullptr;
            g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
            g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
            GVariant* target = g_menu_model_get_item_attribute_value(section, i, G_MENU_ATTRIBUTE_TARGET, nullptr);
            std::string shortcut;
            if (g_menu_model_get_item_attribute(section, i, "accel", "s", &accel)) {
                shortcut = accel;
                g_free(accel);
            } else {
                gchar* detailed = g_action_print_detailed_name(action ? action : "", target);
                gchar** accels = gtk_application_get_accels_for_action(gtk_app(), detailed);
                if (accels && accels[0]) shortcut = accels[0];
                g_strfreev(accels);
                g_free(detailed);
            }
            std::string row = std::string(label ? label : "") + " | " + (action ? action : "");
            if (target) row += "('" + std::string(g_variant_get_string(target, nullptr)) + "')";
            row += " | " + (shortcut.empty() ? std::string("-") : shortcut);
            out.push_back(row);
            if (target) g_variant_unref(target);
            g_free(label);
            g_free(action);
        }
        g_object_unref(section);
    }
    return out;
}

size_t entry_count(const std::vector<std::string>& rows) { return rows.size(); }

void dismiss(const std::string& label) {
    for (GtkPopoverMenu* p : popovers_of(label)) gtk_popover_popdown(GTK_POPOVER(p));
    pump_until([&] { return popovers_of(label).empty(); });
}

GtkWidget* find_item_button(GtkWidget* root, const std::string& text) {
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        if (std::string(G_OBJECT_TYPE_NAME(c)) == "GtkModelButton") {
            gchar* label = nullptr;
            g_object_get(c, "text", &label, nullptr);
            const bool match = label && text == label;
            g_free(label);
            if (match) return c;
        }
        if (GtkWidget* found = find_item_button(c, text)) return found;
    }
    return nullptr;
}

TEST_F(MenuActions, ContextMenuEntriesForEditableAndOtherTargets) {
    const std::vector<std::string> navigation{
        "---",
        "返回 | shell.popup-item('menu.view.back') | -",
        "前进 | shell.popup-item('menu.view.forward') | -",
        "重新加载 | shell.popup-item('menu.view.reload') | -",
        "清理缓存并重新加载 | shell.popup-item('menu.view.clear-cache-reload') | -",
        "---",
        "检查更新 | shell.popup-item('menu.help.check-update') | -",
    };
    std::vector<std::string> plain{"复制 | shell.std-copy | <Control>c", "全选 | shell.std-select-all | <Control>a"};
    plain.insert(plain.end(), navigation.begin(), navigation.end());
    std::vector<std::string> editable{"撤销 | shell.std-undo | <Control>z",     "重做 | shell.std-redo | <Control><Shift>z",
                                      "---",
                                      "剪切 | shell.std-cut | <Control>x",      "复制 | shell.std-copy | <Control>c",
                                      "粘贴 | shell.std-paste | <Control>v",    "全选 | shell.std-select-all | <Control>a"};
    editable.insert(editable.end(), navigation.begin(), navigation.end());
    struct Case {
        bool editable;
        std::vector<std::string> rows;
        size_t entries;
    };
    const std::vector<Case> cases{{false, plain, 9}, {true, editable, 14}};

    auto main = open_window("main", app_.url("/app"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.editable ? "editable" : "not editable");
        ASSERT_TRUE(popovers_of("main").empty());
        auto shown = zelvora::show_web_context_menu(real_app(), main, c.editable);
        ASSERT_TRUE(shown) << shown.error();
        auto popovers = popovers_of("main");
        ASSERT_EQ(popovers.size(), 1u);
        GtkPopoverMenu* popover = popovers[0];
        pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(popover)); });
        const auto rows = rows_of(gtk_popover_menu_get_menu_model(popover));
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(entry_count(rows), c.entries);
        if (const char* dir = std::getenv("ZELVORA_MENU_SCREENSHOT_DIR")) {
            pump();
            const std::string shot = std::string(dir) + (c.editable ? "/context-editable.png" : "/context-plain.png");
            if (std::system(("import -window root " + shot).c_str()) != 0) ADD_FAILURE() << "no screenshot " << shot;
        }
        dismiss("main");
    }
}

TEST_F(MenuActions, EachRightClickBuildsItsOwnMenu) {
    auto first = zelvora::build_context_menu(real_app(), false);
    auto second = zelvora::build_context_menu(real_app(), false);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->entries.size(), 9u);
    ASSERT_EQ(second->entries.size(), 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_NE(first->entries[i].get(), second->entries[i].get()) << i;
    for (const auto& e : first->entries)
        if (const auto* item = std::get_if<rt::menu::CustomItem>(e.get())) {
            EXPECT_FALSE(item->accelerator) << item->id;
            EXPECT_TRUE(item->enabled) << item->id;
            EXPECT_NE(item->id, zelvora::kMenuWebsite);
        }

    // Each right click shows a menu model of its own; the one before is closed (one
    // pop-up at a time).
    auto main = open_window("main", app_.url("/app"));
    ASSERT_TRUE(zelvora::show_web_context_menu(real_app(), main, true));
    auto popovers = popovers_of("main");
    ASSERT_EQ(popovers.size(), 1u);
    GMenuModel* first_model = G_MENU_MODEL(g_object_ref(gtk_popover_menu_get_menu_model(popovers[0])));
    ASSERT_TRUE(zelvora::show_web_context_menu(real_app(), main, true));
    popovers = popovers_of("main");
    ASSERT_EQ(popovers.size(), 1u);
    EXPECT_NE(gtk_popover_menu_get_menu_model(popovers[0]), first_model);
    EXPECT_EQ(rows_of(gtk_popover_menu_get_menu_model(popovers[0])), rows_of(first_model));
    g_object_unref(first_model);
    dismiss("main");
}

TEST_F(MenuActions, ChoosingBackInTheContextMenuGoesBack) {
    LoopbackServer splash_server("127.0.0.2");
    auto main = open_window("main", app_.url("/app/listen-a"));
    load_and_wait("main", app_.url("/app/listen-b"));
    auto splash = open_window("splash", splash_server.url("/splash"));
    // The menu pops up over the window that asked for it; its items act on `main`.
    ASSERT_TRUE(zelvora::show_web_context_menu(real_app(), splash, false));
    auto popovers = popovers_of("splash");
    ASSERT_EQ(popovers.size(), 1u);
    pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(popovers[0])); });
    GtkWidget* back = find_item_button(GTK_WIDGET(popovers[0]), "返回");
    ASSERT_NE(back, nullptr);
    testing::internal::CaptureStderr();
    gtk_widget_activate(back);
    pump_until([&] { return current_url("main") == app_.url("/app/listen-a"); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(current_url("splash"), splash_server.url("/splash"));
    pump_until([&] { return popovers_of("splash").empty(); });
}

TEST_F(MenuActions, ContextMenuOverAClosedWindowReportsThePopUpFailure) {
    auto main = open_window("main", app_.url("/app"));
    ASSERT_TRUE(main.close());
    pump();
    auto shown = zelvora::show_web_context_menu(real_app(), main, false);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "弹出右键菜单失败：window `main` not found");
}

}  // namespace
