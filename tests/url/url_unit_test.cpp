// Focused checks beyond the conformance suites: the shell's fixed error texts,
// the form-urlencoded list operations, the setters, ill-formed UTF-8, and
// matching that stays linear on hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/url/url.hpp"
#include "runtime/url/urlpattern.hpp"

namespace {

namespace url = rt::url;

TEST(UrlErrors, FixedTexts) {
    struct Case {
        const char* input;
        const char* error;
    } cases[] = {
        {"/app", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"http://", "empty host"},
        {"https://:443/", "empty host"},
        {"https:///?q", "empty host"},
    };
    for (const auto& c : cases) {
        auto r = url::parse(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error(), c.error) << c.input;
    }
}

TEST(UrlErrors, OtherFailuresCarryADescription) {
    for (const char* input : {"http://a:99999/", "http://[::1", "http://a b/", "http://1.2.3.4.5/"}) {
        auto r = url::parse(input);
        ASSERT_FALSE(r.ok()) << input;
        EXPECT_FALSE(r.error().empty()) << input;
    }
}

TEST(UrlInvalidUtf8, ReplacedNotRejected) {
    struct Case {
        std::string input;
        std::string href;
    } cases[] = {
        {"https://example.com/a\xFF" "b", "https://example.com/a%EF%BF%BDb"},
        {"https://example.com/?q=\xC3", "https://example.com/?q=%EF%BF%BD"},
        {"https://example.com/#\xED\xA0\x80", "https://example.com/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {std::string("https://example.com/\0x", 22), "https://example.com/%00x"},
    };
    for (const auto& c : cases) {
        auto r = url::parse(c.input);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->href(), c.href);
    }
    // Ill-formed UTF-8 in a host decodes to U+FFFD, which IDNA rejects.
    EXPECT_FALSE(url::parse("https://exa\xFFmple.com/").ok());
}

// Hosts as UTS #46 with the URL Standard's options sees them: hyphen, STD3
// and DNS length rules off, Bidi and joiner rules on, non-transitional, and
// the forbidden domain code points checked after percent-decoding.
TEST(UrlHosts, DomainToAsciiOptions) {
    struct Case {
        std::string input;
        const char* href;  // nullptr: failure
    } cases[] = {
        {"http://good.com%00\xC3\xBC/", nullptr},            // NUL after percent-decoding
        {"http://good.com%25/", nullptr},                    // "%" after percent-decoding
        {"http://a\xEF\xBC\x8F" "b/", nullptr},               // full-width solidus maps to "/"
        {"http://\xD7\x90" "a/", nullptr},                    // CheckBidi: RTL label with an L character
        {"http://a\xE2\x80\x8D" "b/", nullptr},               // CheckJoiners: ZWJ without a virama
        {"http://\xC3\xBC-/", "http://xn----dha/"},           // CheckHyphens off
        {"http://\xC3\xBC=/", "http://xn--=-dha/"},           // UseSTD3ASCIIRules off
        {"http://\xC3\x9F\xE2\x98\x95/", "http://xn--zca661q/"},  // non-transitional: ß stays
        {"http://xn---3ya/", nullptr},  // a leading "-" is no delimiter to Punycode: "-" is no digit
        {"http://xn--/", nullptr},                           // empty A-label
        {"http://xn--ls8h/", "http://xn--ls8h/"},           // emoji A-label
        {"http://xn--zca.xn--ZCA/", "http://xn--zca.xn--zca/"},  // A-labels are lower-cased before decoding
        {"http://xn--a.com/", nullptr},                      // Punycode decoding to ASCII only
        {"http://xn--xn--ab-uyc/", nullptr},                 // decodes to a label beginning "xn--"
        {"http://xn--\xEF\xB8\x8Fxn--ab-uyc/", nullptr},     // the same once U+FE0F is mapped away
        {"http://ab--\xC3\xBC/", "http://xn--ab---3ra/"},     // "--" elsewhere is fine (CheckHyphens off)
        {"http://EXAMPLE.com./", "http://example.com./"},    // ASCII fast path
        {"http://a..b/", "http://a..b/"},                    // empty labels (VerifyDnsLength off)
        {"http://\xEF\xBC\xA1\xE3\x80\x82" "b/", "http://a.b/"},  // full-width letter and ideographic stop
        {"http://\xEF\xBC\x90x7f.1/", "http://127.0.0.1/"},  // full-width digits reach the IPv4 parser
    };
    for (const auto& c : cases) {
        auto r = url::parse(c.input);
        if (!c.href) {
            EXPECT_FALSE(r.ok()) << c.input << " gave " << (r.ok() ? r->href() : "");
        } else {
            ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
            EXPECT_EQ(r->href(), c.href) << c.input;
        }
    }
    // The host parser on its own (URL Pattern canonicalises hostnames with it)
    // meets bytes that no URL parse has cleaned: ill-formed UTF-8 is U+FFFD,
    // which UTS #46 disallows.
    EXPECT_FALSE(url::parse_host("a\xFF" "b", true).ok());
    EXPECT_FALSE(url::parse_host("\xC3", true).ok());
    auto host = url::parse_host("B\xC3\xBC" "cher.example", true);
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_EQ(host.value(), "xn--bcher-kva.example");
    // A label longer than DNS's 63 characters: length limits do not apply.
    std::string long_label;
    for (int i = 0; i < 58; ++i) long_label += "\xC3\xA9";
    auto r = url::parse("http://" + long_label + "/");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->hostname(), "xn--9ca" + std::string(57, 'a'));
}

// Ill-formed UTF-8 is replaced before tabs and newlines are dropped, so the
// bytes around a tab never join into one code point.
TEST(UrlInvalidUtf8, ReplacedBeforeTabRemoval) {
    auto r = url::parse("http://h/\xC3\t\x80");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->href(), "http://h/%EF%BF%BD%EF%BF%BD");
    auto u = url::parse("http://h/");
    ASSERT_TRUE(u.ok());
    u.value().set_search("\xC3\n\x80");
    EXPECT_EQ(u->search(), "?%EF%BF%BD%EF%BF%BD");
    u.value().set_hash("\xC3\r\x80");
    EXPECT_EQ(u->hash(), "#%EF%BF%BD%EF%BF%BD");
}

TEST(UrlAccessors, PortsAndComponents) {
    auto u = url::parse("HTTPS://user:pw@Example.COM:8443/a/./b/../c?x=1#frag");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->explicit_port(), 8443);
    EXPECT_EQ(u->port_or_default(), 8443);
    EXPECT_EQ(u->pathname(), "/a/c");
    EXPECT_EQ(u->query(), "x=1");
    EXPECT_EQ(u->fragment(), "frag");
    EXPECT_EQ(u->origin(), "https://example.com:8443");
    auto d = url::parse("wss://example.com:443/");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->explicit_port(), std::nullopt);
    EXPECT_EQ(d->port_or_default(), 443);
    EXPECT_EQ(url::default_port("ftp"), 21);
    EXPECT_EQ(url::default_port("file"), std::nullopt);
    EXPECT_EQ(url::default_port("mailto"), std::nullopt);
}

TEST(UrlSetters, SearchAndHash) {
    auto u = url::parse("https://example.com/app?old=1#top");
    ASSERT_TRUE(u.ok());
    u->set_search("?a b=<c>&d='e'");
    EXPECT_EQ(u->search(), "?a%20b=%3Cc%3E&d=%27e%27");
    u->set_hash("#x y");
    EXPECT_EQ(u->href(), "https://example.com/app?a%20b=%3Cc%3E&d=%27e%27#x%20y");
    u->set_search("");
    u->set_hash("");
    EXPECT_EQ(u->query(), std::nullopt);
    EXPECT_EQ(u->fragment(), std::nullopt);
    EXPECT_EQ(u->href(), "https://example.com/app");
    // A lone "?" leaves an empty query, which serialises but has an empty search.
    u->set_search("?");
    EXPECT_EQ(u->query(), "");
    EXPECT_EQ(u->search(), "");
    EXPECT_EQ(u->href(), "https://example.com/app?");
}

TEST(Form, SerializeAndParse) {
    url::form::Pairs pairs = {{"redirect", "/app?x=1&y=2"}, {"a b", "c+d"}, {"\xE4\xB8\xAD", "*-._~!"}};
    const std::string s = url::form::serialize(pairs);
    EXPECT_EQ(s, "redirect=%2Fapp%3Fx%3D1%26y%3D2&a+b=c%2Bd&%E4%B8%AD=*-._%7E%21");
    EXPECT_EQ(url::form::parse(s), pairs);
    EXPECT_EQ(url::form::parse("&&a&=b&c=d=e&%zz=%41"),
              (url::form::Pairs{{"a", ""}, {"", "b"}, {"c", "d=e"}, {"%zz", "A"}}));
    EXPECT_EQ(url::form::parse("x=%FF"), (url::form::Pairs{{"x", "\xEF\xBF\xBD"}}));
}

TEST(Form, ListOperations) {
    struct Case {
        const char* name;
        url::form::Pairs before;
        void (*op)(url::form::Pairs&);
        url::form::Pairs after;
    } cases[] = {
        {"set replaces the first and removes later ones",
         {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"a", "5"}},
         [](url::form::Pairs& p) { url::form::set(p, "a", "x"); },
         {{"a", "x"}, {"b", "2"}, {"c", "4"}}},
        {"set appends when absent",
         {{"a", "1"}},
         [](url::form::Pairs& p) { url::form::set(p, "desktop_boot", "42"); },
         {{"a", "1"}, {"desktop_boot", "42"}}},
        {"append keeps duplicates",
         {{"a", "1"}},
         [](url::form::Pairs& p) { url::form::append(p, "a", "2"); },
         {{"a", "1"}, {"a", "2"}}},
        {"remove drops every pair with the name",
         {{"a", "1"}, {"b", "2"}, {"a", "3"}},
         [](url::form::Pairs& p) { url::form::remove(p, "a"); },
         {{"b", "2"}}},
    };
    for (auto& c : cases) {
        url::form::Pairs p = c.before;
        c.op(p);
        EXPECT_EQ(p, c.after) << c.name;
    }
}

TEST(Pattern, PermissionStyleMatching) {
    auto p = url::Pattern::parse("https://*.zelvora.example/app/*");
    ASSERT_TRUE(p.ok()) << p.error();
    struct Case {
        const char* url;
        bool match;
    } cases[] = {
        {"https://www.zelvora.example/app/x?q=1#h", true},
        {"https://www.zelvora.example:443/app/", true},
        {"https://www.zelvora.example:8443/app/", false},
        {"http://www.zelvora.example/app/", false},
        {"https://evil.example/app/?www.zelvora.example", false},
        {"https://www.zelvora.example.evil.example/app/", false},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.url);
        ASSERT_TRUE(u.ok()) << c.url;
        EXPECT_EQ(p->test(u.value()), c.match) << c.url;
    }
    EXPECT_FALSE(url::Pattern::parse("/app/*").ok());
    EXPECT_FALSE(url::Pattern::parse("https://a/(x(?=y))").ok());
}

// A pattern that backtracking engines take exponential time on; RE2 answers
// in linear time, and neither the pattern nor a long input nests recursion.
TEST(Pattern, HostileInputIsMatchedWithoutBlowUp) {
    auto p = url::Pattern::from_init({.pathname = "/(a*)*b"});
    ASSERT_TRUE(p.ok()) << p.error();
    std::string path = "/" + std::string(100000, 'a');
    auto r = p->exec(url::PatternInit{.pathname = path});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    auto deep = url::Pattern::from_init({.pathname = "/:a(x)?" + std::string(2000, 'y')});
    EXPECT_TRUE(deep.ok());
}

}  // namespace
