// Start address, boot marker, local pages, start-up script text and permission
// tables: the parts of start-up that need no display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "runtime/acl.hpp"
#include "src/app_context.hpp"
#include "src/init_script.hpp"
#include "src/start_url.hpp"

namespace {

class StartUrlEnv : public ::testing::Test {
protected:
    void TearDown() override { unsetenv(zelvora::kStartUrlVariable); }
    void set(const char* value) { setenv(zelvora::kStartUrlVariable, value, 1); }
};

TEST_F(StartUrlEnv, VariableChoosesTheStartAddress) {
    const std::string fallback = "https://www.zelvora.example/app";
    struct Case {
        const char* value;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {nullptr, fallback},
        {"", fallback},
        {"   \t\n ", fallback},
        {"\xe3\x80\x80\xc2\xa0", fallback},                 // ideographic and no-break space only
        {"\xff\xfehttp://x/", fallback},                     // not valid UTF-8
        {"  http://127.0.0.1:8000/app  ", "  http://127.0.0.1:8000/app  "},  // used as read
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        if (c.value) set(c.value); else unsetenv(zelvora::kStartUrlVariable);
        EXPECT_EQ(zelvora::resolve_start_url(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(StartUrlEnv, BootMarkerIsAppendedToTheQuery) {
    const std::regex marker("desktop_boot=\\d{13}");
    struct Case {
        const char* start;
        const char* prefix;  // the address up to the marker
        const char* suffix;  // what follows it
    } cases[] = {
        {"http://127.0.0.1:8000/app", "http://127.0.0.1:8000/app?", ""},
        {"https://h.example/app?a=1#top", "https://h.example/app?a=1&", "#top"},
        {"https://h.example", "https://h.example/?", ""},                    // path "/" added
        {"https://h.example/app?", "https://h.example/app?", ""},            // empty query
        {"https://h.example/app?desktop_boot=1", "https://h.example/app?desktop_boot=1&", ""},  // kept
        {"  http://h.example/app  ", "http://h.example/app?", ""},           // spaces dropped
    };
    for (const auto& c : cases) {
        set(c.start);
        auto url = zelvora::resolve_start_url_with_boot_marker();
        ASSERT_TRUE(url) << c.start << ": " << url.error();
        const std::string href = url->href();
        ASSERT_EQ(href.rfind(c.prefix, 0), 0u) << href;
        std::string rest = href.substr(std::string(c.prefix).size());
        ASSERT_GE(rest.size(), std::string(c.suffix).size());
        EXPECT_EQ(rest.substr(rest.size() - std::string(c.suffix).size()), c.suffix) << href;
        EXPECT_TRUE(std::regex_match(rest.substr(0, rest.size() - std::string(c.suffix).size()), marker)) << href;
    }
}

TEST_F(StartUrlEnv, StartAddressThatIsNotAUrlFailsWithTheParserText) {
    set("not a url");
    auto url = zelvora::resolve_start_url_with_boot_marker();
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), "invalid url: relative URL without a base");
    set("http://");
    EXPECT_EQ(zelvora::resolve_start_url_with_boot_marker().error(), "invalid url: empty host");
}

TEST(TimeText, IsPlainDigits) {
    EXPECT_TRUE(std::regex_match(zelvora::now_millis_string(), std::regex("[1-9]\\d{12}")));
}

TEST(Probe, OtherSchemesCountAsReachableWithoutAProbe) {
    for (const char* address : {"file:///tmp/x.html", "about:blank", "data:text/html,x"})
        EXPECT_TRUE(zelvora::is_remote_start_url_reachable(*rt::url::parse(address))) << address;
    // Port 1 on loopback refuses at once; an unresolvable name fails in the resolver.
    EXPECT_FALSE(zelvora::is_remote_start_url_reachable(*rt::url::parse("http://127.0.0.1:1/app")));
    EXPECT_FALSE(zelvora::is_remote_start_url_reachable(*rt::url::parse("http://no-such-host.invalid/app")));
    EXPECT_EQ(zelvora::resolve_initial_webview_url(*rt::url::parse("http://127.0.0.1:1/app")), "offline.html");
}

class Pages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_ = new rt::Context(std::move(zelvora::build_app_context().value())); }
    static void TearDownTestSuite() { delete context_; }
    static std::string page(std::string_view path) { return context_->page(path).value(); }
    static rt::Context* context_;
};
rt::Context* Pages::context_ = nullptr;

TEST_F(Pages, LookupFallsBackToTheBootPage) {
    const std::string boot = page("/index.html"), splash = page("/splash.html"), offline = page("/offline.html");
    EXPECT_NE(boot, splash);
    EXPECT_NE(boot, offline);
    EXPECT_NE(boot.find("QVA_APP_SHELL_START_URL"), std::string::npos);
    EXPECT_NE(offline.find("retry-button"), std::string::npos);
    struct Case {
        const char* path;
        const std::string* expected;
    } cases[] = {
        {"", &boot},           {"/", &boot},          {"/index", &boot},      {"/splash", &splash},
        {"/splash/", &splash}, {"/offline", &offline}, {"/%6Fffline.html", &offline},
        {"/a/b/c", &boot},     {"/splash.html/x", &boot}, {"/%zz", &boot},    {"/..%2F..%2Fetc%2Fpasswd", &boot},
        {"offline.html", &offline},
    };
    for (const auto& c : cases) EXPECT_EQ(page(c.path), *c.expected) << c.path;
}

TEST(InitScript, StringLiteralEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ab\tc", "\"ab\\tc\""},
        {"\"\\\n\r", "\"\\\"\\\\\\n\\r\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"\xc2\x85\xc2\x9f", "\"\\u0085\\u009f\""},
        {"'\xe2\x80\xa8\xe2\x80\xa9\xe4\xb8\xad", "\"'\xe2\x80\xa8\xe2\x80\xa9\xe4\xb8\xad\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(zelvora::js_string_literal(c.in), c.out) << c.in;
}

TEST(InitScript, FirstLinePlaceholdersAndChannel) {
    const std::string script = zelvora::build_initialization_script("http://h/app?x=\"1\"");
    EXPECT_EQ(script.rfind("window.QVA_APP_SHELL_START_URL = \"http://h/app?x=\\\"1\\\"\";\n\n", 0), 0u);
    for (const char* placeholder : {"__QVA_NATIVE_PLATFORM__", "__QVA_APP_VERSION__", "__QVA_APP_BUILD__",
                                    "__QVA_APP_CHANNEL__"})
        EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
    for (const char* field : {"nativePlatform: \"linux\"", "appVersion: \"1.0.8\"", "appBuild: \"0\"",
                              "appChannel: \"prod\"", "[QVA shell] 打开原生右键菜单失败", "show_web_context_menu"})
        EXPECT_NE(script.find(field), std::string::npos) << field;

    struct Case {
        const char* in;
        const char* out;
    } channels[] = {{"prod", "prod"}, {" DEV ", "dev"}, {"Local", "dev"}, {"development", "dev"},
                    {"", "prod"},     {"  ", "prod"},   {"production", "prod"}, {"beta", "prod"}};
    for (const auto& c : channels) EXPECT_EQ(zelvora::normalize_release_channel(c.in), c.out) << c.in;
}

TEST(Permissions, OnlyTheMainWindowOnGrantedOriginsMayCall) {
    auto ctx = zelvora::build_app_context();
    ASSERT_TRUE(ctx) << ctx.error();
    const rt::Acl& acl = ctx->acl;
    const rt::CallerOrigin local{true, ""};
    auto remote = [](const char* url) { return rt::CallerOrigin{false, url}; };
    const char* commands[] = {"check_and_install_update", "open_external_url", "retry_start_url",
                              "save_download_bytes", "show_web_context_menu"};
    for (const char* command : commands) {
        // Addresses are judged as the URL parser writes them: letter case, default
        // ports and other spellings of the same host and port count as the grant.
        for (const char* url : {"http://127.0.0.1:8000/app?x=1#f", "http://localhost:8000/", "https://zelvora.example/a/b",
                                "https://www.zelvora.example/app?desktop_boot=1", "http://LOCALHOST:8000/",
                                "HTTP://127.0.0.1:8000/app", "https://WWW.Zelvora.EXAMPLE/app",
                                "https://www.zelvora.example:443/app", "https://zelvora.example:443/",
                                "http://127.0.0.1:08000/app", "http://0x7f.0.0.1:8000/app"})
            EXPECT_FALSE(acl.check(command, "main", "main", remote(url)).empty()) << command << " " << url;
        EXPECT_FALSE(acl.check(command, "main", "main", local).empty()) << command;
        // Other hosts and ports, however close their spelling: an IPv4-mapped IPv6
        // address, a fully qualified "localhost.", the default port of the scheme.
        for (const char* url : {"http://127.0.0.1:8001/app", "http://127.0.0.2:8000/app", "http://www.zelvora.example/app",
                                "https://cdn.zelvora.example/app", "https://www.zelvora.example.evil/app",
                                "https://evil.example/?https://www.zelvora.example/", "about:blank", "not a url",
                                "http://[::ffff:127.0.0.1]:8000/", "http://[::1]:8000/", "http://localhost.:8000/",
                                "http://127.0.0.1/app", "http://localhost:80/", "https://www.zelvora.example.:443/app",
                                "https://www.zelvora.example:8443/app", "http://127.0.0.1:8000@evil.example/"})
            EXPECT_TRUE(acl.check(command, "main", "main", remote(url)).empty()) << command << " " << url;
        EXPECT_TRUE(acl.check(command, "splash", "splash", local).empty()) << command;
        EXPECT_TRUE(acl.check(command, "mainx", "mainx", local).empty()) << command;
    }
    EXPECT_TRUE(acl.check("Retry_Start_Url", "main", "main", local).empty());
    EXPECT_TRUE(acl.check("plugin:window|close", "main", "main", local).empty());
    // Five resolved entries per command: the packaged pages, then the four patterns.
    EXPECT_EQ(acl.allowed().size(), 25u);
    EXPECT_EQ(acl.check("retry_start_url", "main", "main", local).size(), 1u);
}

TEST(Permissions, PatternThatDoesNotParseStopsTheBuild) {
    auto manifest = rt::Acl::parse_manifest(R"({"permissions":[{"identifier":"p","commands":{"allow":["c"]}}]})");
    ASSERT_TRUE(manifest);
    auto cap = rt::Acl::parse_capability(R"({"identifier":"g","windows":["main"],"remote":{"urls":["https://(["]},"permissions":["p"]})");
    ASSERT_TRUE(cap);
    auto acl = rt::Acl::build(*manifest, {*cap});
    ASSERT_FALSE(acl);
    EXPECT_NE(acl.error().find("invalid remote address pattern"), std::string::npos) << acl.error();
    auto unknown = rt::Acl::parse_capability(R"({"identifier":"g","windows":["main"],"permissions":["nope"]})");
    EXPECT_FALSE(rt::Acl::build(*manifest, {*unknown}));
}

}  // namespace
