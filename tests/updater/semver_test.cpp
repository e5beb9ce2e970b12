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

// Each version sorts strictly before the next one.
TEST(SemverCompare, FollowsPrecedenceIncludingPreReleaseAndBuild) {
    const char* chain[] = {
        "0.9.99",        "1.0.0-0",       "1.0.0-2",          "1.0.0-10",       "1.0.0-alpha",
        "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",    "1.0.0-beta.2",   "1.0.0-beta.11",
        "1.0.0-rc.1",    "1.0.0",         "1.0.0+1",          "1.0.0+2",        "1.0.0+10",
        "1.0.0+a",       "1.0.0+a.b",     "1.0.7",            "1.0.8-beta",     "1.0.8",
        "1.0.9",         "1.0.10",        "1.1.0",            "2.0.0",
    };
    const std::size_t n = std::size(chain);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            auto a = parse_version(chain[i]);
            auto b = parse_version(chain[j]);
            ASSERT_TRUE(a.ok() && b.ok());
            const int expected = i < j ? -1 : (i > j ? 1 : 0);
            const int got = compare(*a, *b);
            EXPECT_EQ((got > 0) - (got < 0), expected) << chain[i] << " vs " << chain[j];
        }
    }
}

TEST(SemverCompare, BuildMetadataWithLeadingZerosIsNotEqual) {
    auto a = parse_version("1.0.0+01");
    auto b = parse_version("1.0.0+1");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(compare(*a, *b), 0);
    EXPECT_EQ(compare(*a, *b), -compare(*b, *a));
}

}  // namespace
