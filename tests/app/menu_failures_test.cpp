// Failure paths of the menus that the GTK backend cannot produce on demand: the menu
// service refusing an entry, the web view refusing a script, a navigation, a reload
// or the clearing, its address being unreadable, the URL opener failing. A recording
// backend stands in for GTK here; everything else is the shell's real code.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "menu_test_support.hpp"
#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "src/context_menu.hpp"
#include "src/menus.hpp"

namespace {

using menutest::ScopedEnv;

// Records every request in order; each kind of request can be told to fail.
class RecordingBackend final : public rt::Backend {
public:
    struct Script {
        std::vector<std::string> windows{"main"};
        std::string address = "https://www.zelvora.example/app/course?id=7";
        int fail_menu_at = 0;  // the n-th menu entry creation fails (1-based); 0: none
        std::string fail_eval, fail_navigate, fail_reload, fail_clear, fail_url, fail_popup, fail_open;
        std::string fail_clear_end;  // the clearing is accepted, then ends with this failure
        bool hold = false;  // posted tasks and the clearing's end wait for release()
    };
    explicit RecordingBackend(Script* script, std::vector<std::string>* calls) : s_(script), calls_(calls) {}

    rt::Status init(const rt::Context&, rt::BackendHooks, rt::PageScripts) override { return {}; }
    rt::Status set_menu_bar(const rt::menu::Menu&) override { return {}; }
    int run() override { return 0; }
    void quit(int) override {}
    rt::Status post(std::function<void()> task) override {
        if (s_->hold)
            held_.push_back(std::move(task));
        else
            task();
        return {};
    }
    rt::Status post_after(std::chrono::milliseconds, std::function<void()> task) override {
        held_.push_back(std::move(task));
        return {};
    }
    bool on_main_thread() const override { return true; }
    rt::Status create_window(const rt::WindowSpec&) override { return rt::error("not here"); }
    bool has_window(std::string_view label) const override {
        for (const auto& w : s_->windows)
            if (w == label) return true;
        return false;
    }
    rt::Result<bool> is_visible(std::string_view) override { return true; }
    rt::Status show(std::string_view) override { return {}; }
    rt::Status focus(std::string_view) override { return {}; }
    rt::Status close(std::string_view) override { return {}; }

    rt::Status eval(std::string_view label, std::string_view script) override {
        return record("eval " + std::string(label) + " " + std::string(script), s_->fail_eval);
    }
    rt::Status reload(std::string_view label) override { return record("reload " + std::string(label), s_->fail_reload); }
    rt::Status navigate(std::string_view label, std::string_view url) override {
        return record("navigate " + std::string(label) + " " + std::string(url), s_->fail_navigate);
    }
    rt::Status show_in_place_of(std::string_view label, std::string_view path, std::string_view failed) override {
        return record("show " + std::string(label) + " " + std::string(path) + " for " + std::string(failed),
                      s_->fail_navigate);
    }
    rt::Result<std::string> url(std::string_view label) override {
        calls_->push_back("url " + std::string(label));
        if (!s_->fail_url.empty()) return rt::error(s_->fail_url);
        return s_->address;
    }
    rt::Status clear_browsing_data(std::string_view label, std::function<void(rt::Status)> done) override {
        if (auto accepted = record("clear " + std::string(label), s_->fail_clear); !accepted) return accepted;
        auto end = [this, done = std::move(done)] {
            done(s_->fail_clear_end.empty() ? rt::Status{} : rt::error(s_->fail_clear_end));
        };
        if (s_->hold)
            held_.push_back(std::move(end));
        else
            end();
        return {};
    }
    rt::Status menu_service_ready() override {
        ++menu_requests;
        if (s_->fail_menu_at == menu_requests) return rt::error("menu service refused entry " + std::to_string(menu_requests));
        return {};
    }
    rt::Status popup_menu(std::string_view label, const rt::menu::Menu& menu, std::optional<rt::ViewPoint>) override {
        return record("popup " + std::string(label) + " " + std::to_string(menu.entries.size()), s_->fail_popup);
    }
    rt::Status open_url(std::string_view url) override { return record("open " + std::string(url), s_->fail_open); }
    rt::Status notify(std::string_view title, std::string_view body) override {
        return record("notify " + std::string(title) + " " + std::string(body), "");
    }
    rt::Result<std::filesystem::path> downloads_dir() override { return std::filesystem::path("/nonexistent"); }

    int menu_requests = 0;

    // Runs what waits, in order (and what that adds); how many ran.
    std::size_t release() {
        std::size_t ran = 0;
        while (!held_.empty()) {
            auto task = std::move(held_.front());
            held_.erase(held_.begin());
            task();
            ++ran;
        }
        return ran;
    }

private:
    std::vector<std::function<void()>> held_;
    rt::Status record(std::string call, const std::string& failure) {
        calls_->push_back(std::move(call));
        if (!failure.empty()) return rt::error(failure);
        return {};
    }
    Script* s_;
    std::vector<std::string>* calls_;
};

// An application on the recording backend, assembled like the shell's.
struct Harness {
    RecordingBackend::Script script;
    std::vector<std::string> calls;
    RecordingBackend* backend = nullptr;
    std::unique_ptr<rt::App> app;

    explicit Harness(bool with_menu_bar = false) {
        auto owned = std::make_unique<RecordingBackend>(&script, &calls);
        backend = owned.get();
        rt::Builder builder;
        builder.service(std::make_unique<rt::UrlOpener>(true));
        if (with_menu_bar) builder.menu(zelvora::build_app_menu);
        auto context = rt::Context{};
        auto built = builder.build(std::move(context), std::move(owned));
        if (!built) throw std::runtime_error(built.error());
        app = std::move(*built);
    }

    std::string click(const char* id) {
        testing::internal::CaptureStderr();
        zelvora::handle_menu_action(*app, id);
        return testing::internal::GetCapturedStderr();
    }

    // The calls that act (reading the address is not acting).
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("url ", 0) != 0) out.push_back(c);
        return out;
    }
};

// The target of the one navigation made, with its time stamp replaced by "T".
std::string navigated(const Harness& h) {
    for (const auto& c : h.calls)
        if (c.rfind("navigate main ", 0) == 0) {
            std::string url = c.substr(14);
            const auto at = url.find("desktop_reset=");
            if (at != std::string::npos) url = url.substr(0, at) + "desktop_reset=T";
            return url;
        }
    return "<none>";
}

// ---- menu creation ------------------------------------------------------------------

TEST(MenuCreationFailure, MenuBarStopsAtTheFirstRefusalAndReturnsItsError) {
    Harness counting;
    auto bar = zelvora::build_app_menu(*counting.app);
    ASSERT_TRUE(bar) << bar.error();
    const int total = counting.backend->menu_requests;
    // 22 items (Close Window made once), 6 separators and 6 submenus.
    ASSERT_EQ(total, 34);
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        Harness h;
        h.script.fail_menu_at = n;
        auto failed = zelvora::build_app_menu(*h.app);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "menu service refused entry " + std::to_string(n));
        EXPECT_EQ(h.backend->menu_requests, n) << "creation went on after the refusal";
    }
}

TEST(MenuCreationFailure, TheShellDoesNotStartWithoutItsMenuBar) {
    RecordingBackend::Script script;
    script.fail_menu_at = 5;
    std::vector<std::string> calls;
    rt::Builder builder;
    builder.menu(zelvora::build_app_menu);
    auto built = builder.build(rt::Context{}, std::make_unique<RecordingBackend>(&script, &calls));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "menu service refused entry 5");
}

TEST(MenuCreationFailure, ContextMenuShowsNothingWhenAnEntryIsRefused) {
    for (bool editable : {false, true}) {
        const int entries = editable ? 14 : 9;
        for (int n = 1; n <= entries; ++n) {
            SCOPED_TRACE(std::string(editable ? "editable " : "plain ") + std::to_string(n));
            Harness h;
            h.script.fail_menu_at = n;
            auto shown = zelvora::show_web_context_menu(*h.app, *h.app->window("main"), editable);
            ASSERT_FALSE(shown);
            EXPECT_EQ(shown.error(), "创建右键菜单失败：menu service refused entry " + std::to_string(n));
            EXPECT_EQ(h.backend->menu_requests, n);
            EXPECT_TRUE(h.calls.empty()) << "a menu was popped up";
        }
        Harness ok;
        ASSERT_TRUE(zelvora::show_web_context_menu(*ok.app, *ok.app->window("main"), editable));
        EXPECT_EQ(ok.calls, std::vector<std::string>{"popup main " + std::to_string(entries)});
    }
}

// Pages' requests that arrive before the first is carried out leave only the last:
// the ones it replaced are answered at once, and one menu is built and shown, the
// last one's. A request after that is a pop-up of its own.
TEST(MenuCreationFailure, PageRequestsThatWaitTogetherBuildOneMenu) {
    Harness h;
    h.script.hold = true;
    std::vector<std::string> answers;
    const auto ask = [&](bool editable) {
        const std::size_t n = answers.size();
        answers.push_back("none");
        zelvora::request_web_context_menu(*h.app, "main", editable, [&answers, n](rt::Status shown) {
            answers[n] = shown ? "shown" : shown.error();
        });
    };
    for (int i = 0; i < 500; ++i) ask(i % 2 == 0);
    ask(true);
    EXPECT_EQ(h.backend->menu_requests, 0) << "a menu was built while a request waited";
    EXPECT_EQ(answers.back(), "none");
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "shown"), 500);
    h.backend->release();
    EXPECT_EQ(h.calls, std::vector<std::string>{"popup main 14"});
    EXPECT_EQ(h.backend->menu_requests, 14);
    EXPECT_EQ(answers.back(), "shown");

    h.script.fail_popup = "no pointer";
    ask(false);
    h.backend->release();
    EXPECT_EQ(h.calls, (std::vector<std::string>{"popup main 14", "popup main 9"}));
    EXPECT_EQ(answers.back(), "弹出右键菜单失败：no pointer");
}

TEST(MenuCreationFailure, PopUpRefusalIsWrapped) {
    Harness h;
    h.script.fail_popup = "no pointer";
    auto shown = zelvora::show_web_context_menu(*h.app, *h.app->window("main"), true);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "弹出右键菜单失败：no pointer");
}

// ---- menu actions -------------------------------------------------------------------

struct ActionCase {
    const char* name;
    const char* id;
    void (*arrange)(RecordingBackend::Script&);
    std::string stderr_text;
    std::vector<std::string> actions;  // "navigate" lines with their time stamp as "T"
};

const std::string kReset =
    "navigate main https://www.zelvora.example/app/cache-reset?redirect=%2Fapp%2Fcourse%3Fid%3D7&desktop_reset=T";
const std::string kResetToRoot = "navigate main https://www.zelvora.example/app/cache-reset?redirect=%2Fapp&desktop_reset=T";
const std::string kBack = "eval main window.history.back();";
const std::string kForward = "eval main window.history.forward();";
const std::string kUpdate =
    "eval main window.dispatchEvent(new CustomEvent('qva-native-check-update', { detail: { manual: true } }));";

TEST(MenuActionFailure, EachFailureWritesItsOneLineAndGoesOnAsDescribed) {
    using S = RecordingBackend::Script;
    const std::vector<ActionCase> cases{
        {"back refused", zelvora::kMenuBack, [](S& s) { s.fail_eval = "E"; }, "执行返回失败：E\n", {kBack}},
        {"forward refused", zelvora::kMenuForward, [](S& s) { s.fail_eval = "E"; }, "执行前进失败：E\n", {kForward}},
        {"update event refused", zelvora::kMenuCheckUpdate, [](S& s) { s.fail_eval = "E"; }, "触发检查更新失败：E\n",
         {kUpdate}},
        {"reload: navigation refused, plain reload", zelvora::kMenuReload, [](S& s) { s.fail_navigate = "N"; },
         "执行缓存感知重新加载失败：进入应用缓存刷新页失败：N\n", {kReset, "reload main"}},
        {"reload: navigation and plain reload refused", zelvora::kMenuReload,
         [](S& s) {
             s.fail_navigate = "N";
             s.fail_reload = "R";
         },
         "执行缓存感知重新加载失败：进入应用缓存刷新页失败：N\n执行重新加载失败：R\n", {kReset, "reload main"}},
        {"clear: clearing refused, reset page still requested", zelvora::kMenuClearCacheReload,
         [](S& s) { s.fail_clear = "C"; }, "清理 WebView 浏览数据失败：C\n", {"clear main", kReset}},
        {"clear: navigation refused, no plain reload", zelvora::kMenuClearCacheReload,
         [](S& s) { s.fail_navigate = "N"; }, "清理缓存后重新加载失败：进入应用缓存刷新页失败：N\n", {"clear main", kReset}},
        {"clear: clearing fails as it ends, reset page still requested", zelvora::kMenuClearCacheReload,
         [](S& s) { s.fail_clear_end = "E"; }, "清理 WebView 浏览数据失败：E\n", {"clear main", kReset}},
        {"clear: both refused", zelvora::kMenuClearCacheReload,
         [](S& s) {
             s.fail_clear = "C";
             s.fail_navigate = "N";
         },
         "清理 WebView 浏览数据失败：C\n清理缓存后重新加载失败：进入应用缓存刷新页失败：N\n", {"clear main", kReset}},
        {"unreadable address counts as absent", zelvora::kMenuReload, [](S& s) { s.fail_url = "no address"; }, "",
         {kResetToRoot}},
        {"explicit default port on the page's address only", zelvora::kMenuReload,
         [](S& s) { s.address = "https://www.zelvora.example:443/app/course?id=7#x"; }, "", {kReset}},
        {"website opener refused", zelvora::kMenuWebsite, [](S& s) { s.fail_open = "no browser"; },
         "打开官网失败：no browser\n", {"open " + std::string(zelvora::config::kWebsiteUrl)}},
        {"successful back", zelvora::kMenuBack, [](S&) {}, "", {kBack}},
        {"successful clear", zelvora::kMenuClearCacheReload, [](S&) {}, "", {"clear main", kReset}},
    };
    ScopedEnv env("QVA_VIMBEL_DESKTOP_URL", "https://www.zelvora.example/app");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.arrange(h.script);
        EXPECT_EQ(h.click(c.id), c.stderr_text);
        std::vector<std::string> actions = h.actions();
        for (auto& a : actions)
            if (a.rfind("navigate main ", 0) == 0) a = "navigate main " + navigated(h);
        EXPECT_EQ(actions, c.actions);
    }
}

// The reset page is asked for only once the clearing has ended: a page loaded
// before that could still read the data being cleared.
TEST(MenuActionFailure, ClearCacheReloadsOnlyOnceTheClearingHasEnded) {
    ScopedEnv env("QVA_VIMBEL_DESKTOP_URL", "https://www.zelvora.example/app");
    Harness h;
    h.script.hold = true;
    EXPECT_EQ(h.click(zelvora::kMenuClearCacheReload), "");
    EXPECT_EQ(h.actions(), std::vector<std::string>{"clear main"});
    EXPECT_EQ(h.backend->release(), 1u);
    EXPECT_EQ(navigated(h), kReset.substr(14));

    // The main window closed meanwhile: the end of the clearing finds nothing to load.
    Harness gone;
    gone.script.hold = true;
    EXPECT_EQ(gone.click(zelvora::kMenuClearCacheReload), "");
    gone.script.windows.clear();
    EXPECT_EQ(gone.backend->release(), 1u);
    EXPECT_EQ(gone.actions(), std::vector<std::string>{"clear main"});
}

TEST(MenuActionFailure, BadStartAddressReloadsPlainlyOnlyForReload) {
    ScopedEnv env("QVA_VIMBEL_DESKTOP_URL", "not a url");
    Harness reload;
    EXPECT_EQ(reload.click(zelvora::kMenuReload), "执行缓存感知重新加载失败：无效应用入口地址：relative URL without a base\n");
    EXPECT_EQ(reload.actions(), std::vector<std::string>{"reload main"});

    Harness clear;
    EXPECT_EQ(clear.click(zelvora::kMenuClearCacheReload),
              "清理缓存后重新加载失败：无效应用入口地址：relative URL without a base\n");
    EXPECT_EQ(clear.actions(), std::vector<std::string>{"clear main"});
}

TEST(MenuActionFailure, StartAddressUserInformationIsKept) {
    ScopedEnv env("QVA_VIMBEL_DESKTOP_URL", "https://ann:pw@www.zelvora.example:8443/app?x=1#f");
    Harness h;
    h.script.address = "https://www.zelvora.example:8443/app/a b?q=1";
    EXPECT_EQ(h.click(zelvora::kMenuReload), "");
    EXPECT_EQ(navigated(h),
              "https://ann:pw@www.zelvora.example:8443/app/cache-reset?redirect=%2Fapp%2Fa%2520b%3Fq%3D1&desktop_reset=T");
}

}  // namespace
