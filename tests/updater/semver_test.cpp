#include "runtime/semver.hpp"

#include <gtest/gtest.h>

namespace {

using rt::compare;
using rt::parse_version;

TEST(SemverParse, AcceptsVersionsWithPreReleaseAndBuild) {
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        std::vector<std::string> pre, build;
    };
    const Case cases[] = {
        {"1.0.8", 1, 0, 8, {}, {}},
        {"0.0.0", 0, 0, 0, {}, {}},
        {"10.20.30", 10, 20, 30, {}, {}},
        {"1.0.8-beta", 1, 0, 8, {"beta"}, {}},
        {"1.0.8-rc.1", 1, 0, 8, {"rc", "1"}, {}},
        {"1.0.8-x-y.0", 1, 0, 8, {"x-y", "0"}, {}},
        {"1.0.8+build.007", 1, 0, 8, {}, {"build", "007"}},
        {"1.0.8-alpha+exp.sha.5114f85", 1, 0, 8, {"alpha"}, {"exp", "sha", "5114f85"}},
        {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_version(c.text);
        ASSERT_TRUE(v.ok()) << v.error();
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
        EXPECT_EQ(v->pre, c.pre);
        EXPECT_EQ(v->build, c.build);
        EXPECT_EQ(v->to_string(), c.text);
    }
}

TEST(SemverParse, RefusesMalformedVersions) {
    const char* cases[] = {
        "",          "1",          "1.0",          "1.0.8.1",      "v1.0.8",     " 1.0.8",
        "1.0.8 ",    "01.0.8",     "1.00.8",       "1.0.08",       "1.0.8-",     "1.0.8+",
        "1.0.8-a..b", "1.0.8-01",  "1.0.8-beta!",  "1.0.8+b_1",    "1..8",       "a.b.c",
        "1.-1.0",    "18446744073709551616.0.0",   "1.0.8-beta+",  "+1.0.8",     "1.0.8-+b",
    };
    for (const char* text : cases) {
        auto v = parse_version(text);
        EXPECT_FALSE(v.ok()) << "accepted \"" << text << "\"";
        if (!v.ok()) {
            EXPECT_NE(v.error().find("invalid version"), std::string::npos) << v.error();
        }
    }
}

// Each group sorts strictly before the next one; the versions inside a group have
// the same precedence (they differ in build metadata only, which never orders).
TEST(SemverCompare, FollowsPrecedenceAndIgnoresBuildMetadata) {
    const std::vector<std::vector<const char*>> chain = {
        {"0.9.99"},        {"1.0.0-0"},          {"1.0.0-2"},         {"1.0.0-10"},
        {"1.0.0-alpha", "1.0.0-alpha+build.1"},  {"1.0.0-alpha.1"},   {"1.0.0-alpha.beta"},
        {"1.0.0-beta"},    {"1.0.0-beta.2"},     {"1.0.0-beta.11"},   {"1.0.0-rc.1"},
        {"1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a.b", "1.0.0+01"},
        {"1.0.7"},         {"1.0.8-beta"},       {"1.0.8", "1.0.8+rebuild", "1.0.8+exp.sha.5114f85"},
        {"1.0.9"},         {"1.0.10"},           {"1.1.0"},           {"2.0.0"},
    };
    std::vector<std::pair<std::size_t, const char*>> all;  // group, text
    for (std::size_t g = 0; g < chain.size(); ++g)
        for (const char* text : chain[g]) all.emplace_back(g, text);
    for (const auto& [gi, ti] : all) {
        for (const auto& [gj, tj] : all) {
            auto a = parse_version(ti);
            auto b = parse_version(tj);
            ASSERT_TRUE(a.ok() && b.ok()) << ti << " " << tj;
            const int expected = gi < gj ? -1 : (gi > gj ? 1 : 0);
            const int got = compare(*a, *b);
            EXPECT_EQ((got > 0) - (got < 0), expected) << ti << " vs " << tj;
            EXPECT_EQ(rt::identical(*a, *b), std::string_view(ti) == tj) << ti << " vs " << tj;
        }
    }
}

}  // namespace
