// Release documents, platform keys and endpoint templates (no network).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "runtime/updater/platform.hpp"
#include "runtime/updater/release.hpp"

namespace {

using namespace rt::updater;

TEST(ReleaseDocument, ParsesFormOneAndFormTwo) {
    auto one = parse_release(R"({"version":"vv1.0.9","notes":"n","pub_date":"2024-05-01T10:00:00Z",
                                 "url":"https://h/a.tar.gz","signature":"c2ln"})");
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(one->version_text, "1.0.9");
    EXPECT_EQ(one->version.patch, 9u);
    EXPECT_EQ(one->notes, "n");
    EXPECT_EQ(one->pub_date, "2024-05-01T10:00:00Z");
    ASSERT_TRUE(one->single.has_value());
    EXPECT_EQ(one->single->url, "https://h/a.tar.gz");
    EXPECT_EQ(one->single->signature, "c2ln");
    EXPECT_TRUE(one->platforms.empty());

    auto two = parse_release(R"({"version":"1.1.0-beta.1","platforms":{
        "linux-x86_64":{"url":"https://h/x","signature":"s1"},
        "darwin-aarch64-app":{"url":"https://h/d","signature":"s2"}}})");
    ASSERT_TRUE(two.ok()) << two.error();
    EXPECT_FALSE(two->single.has_value());
    EXPECT_FALSE(two->notes.has_value());
    EXPECT_FALSE(two->pub_date.has_value());
    ASSERT_EQ(two->platforms.size(), 2u);
    EXPECT_EQ(two->platforms.at("darwin-aarch64-app").signature, "s2");
}

TEST(ReleaseDocument, RefusesInvalidDocumentsWithTheirErrorText) {
    struct Case {
        const char* json;
        const char* error;  // exact text, or a prefix when it ends in ": "
    };
    const Case cases[] = {
        {R"({"version":"1.0.9","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.9","url":"https://h/a"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"1.0.9","url":null,"signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"url":"https://h/a","signature":"s"})", "the `version` field was not set on the updater response"},
        {R"({"version":"1.0.9","url":"https://h/a","signature":"s","pub_date":"2024-05-01"})",
         "invalid value for `pub_date`: "},
        {R"({"version":"1.0.9","url":"https://h/a","signature":"s","pub_date":"yesterday"})",
         "invalid value for `pub_date`: "},
        {R"({"version":"1.0.9","url":"https://h/a","signature":"s","pub_date":20240501})",
         "invalid value for `pub_date`: "},
        {R"({"version":"1.0","url":"https://h/a","signature":"s"})", "invalid value for `version`: "},
        {R"({"version":"v","url":"https://h/a","signature":"s"})", "invalid value for `version`: "},
        {R"({"version":109,"url":"https://h/a","signature":"s"})", "invalid value for `version`: "},
        {R"({"version":"1.0.9","url":"https://h/a","signature":"s","notes":5})", "invalid value for `notes`: "},
        {R"({"version":"1.0.9","platforms":[]})", "invalid value for `platforms`: "},
        {R"({"version":"1.0.9","platforms":{"linux-x86_64":"https://h/a"}})", "invalid value for `platforms`: "},
        {R"({"version":"1.0.9","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
         "the `signature` field was not set on the updater response for the platform `linux-x86_64`"},
        {R"(["1.0.9"])", "the updater response is not a JSON object"},
        {R"({"version":"1.0.9",)", "the updater response is not valid JSON: "},
        {"", "the updater response is not valid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = parse_release(c.json);
        ASSERT_FALSE(r.ok());
        const std::string expected = c.error;
        if (expected.size() >= 2 && expected.compare(expected.size() - 2, 2, ": ") == 0) {
            EXPECT_EQ(r.error().substr(0, expected.size()), expected) << r.error();
            EXPECT_GT(r.error().size(), expected.size()) << "the cause is missing";
        } else {
            EXPECT_EQ(r.error(), expected);
        }
    }
}

// The rollout of the chosen entry: its own, else the document's, else none (100).
TEST(ReleaseDocument, RolloutOfTheChosenEntry) {
    const std::vector<std::string> keys = {"linux-x86_64-app", "linux-x86_64"};
    struct Case {
        const char* json;
        std::optional<int> rollout;
    };
    const Case cases[] = {
        {R"({"version":"1.0.9","url":"https://h/a","signature":"s"})", std::nullopt},
        {R"({"version":"1.0.9","url":"https://h/a","signature":"s","rollout":null})", std::nullopt},
        {R"({"version":"1.0.9","url":"https://h/a","signature":"s","rollout":0})", 0},
        {R"({"version":"1.0.9","url":"https://h/a","signature":"s","rollout":100})", 100},
        {R"({"version":"1.0.9","rollout":25,"platforms":{"linux-x86_64-app":{"url":"u","signature":"s"}}})", 25},
        {R"({"version":"1.0.9","rollout":25,"platforms":{"linux-x86_64-app":{"url":"u","signature":"s","rollout":80}}})",
         80},
        {R"({"version":"1.0.9","rollout":25,"platforms":{"linux-x86_64-app":{"url":"u","signature":"s","rollout":0}}})",
         0},
        {R"({"version":"1.0.9","platforms":{"linux-x86_64":{"url":"u","signature":"s","rollout":5},
             "darwin-aarch64":{"url":"d","signature":"s","rollout":90}}})", 5},
        {R"({"version":"1.0.9","platforms":{"linux-x86_64":{"url":"u","signature":"s"},
             "darwin-aarch64":{"url":"d","signature":"s","rollout":90}}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto release = parse_release(c.json);
        ASSERT_TRUE(release.ok()) << release.error();
        auto entry = choose_platform(*release, keys);
        ASSERT_TRUE(entry.ok()) << entry.error();
        EXPECT_EQ(entry->rollout, c.rollout);
    }
}

TEST(ReleaseDocument, RefusesRolloutsThatAreNotWholePercentages) {
    const std::string expected = "invalid value for `rollout`: expected a whole number from 0 to 100, found ";
    struct Case {
        const char* rollout;
        const char* where;  // the platform named in the error, or "" for the document
    };
    const Case cases[] = {{"-1", ""},  {"101", ""},  {"50.5", ""},       {"50.0", ""},  {"\"50\"", ""},
                          {"true", ""}, {"[50]", ""}, {"1e2", ""},        {"4294967346", ""},
                          {"-1", "linux-x86_64"},    {"\"all\"", "linux-x86_64"}};
    for (const auto& c : cases) {
        const std::string value = c.rollout;
        const std::string where = c.where;
        const std::string json =
            where.empty()
                ? R"({"version":"1.0.9","url":"https://h/a","signature":"s","rollout":)" + value + "}"
                : R"({"version":"1.0.9","platforms":{")" + where + R"(":{"url":"u","signature":"s","rollout":)" +
                      value + "}}}";
        SCOPED_TRACE(json);
        auto r = parse_release(json);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().substr(0, expected.size()), expected) << r.error();
        if (!where.empty()) EXPECT_NE(r.error().find("for the platform `" + where + "`"), std::string::npos) << r.error();
        else EXPECT_EQ(r.error().find("platform"), std::string::npos) << r.error();
    }
}

TEST(ReleaseDocument, Rfc3339DateTimes) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", true},       {"2024-05-01t10:00:00z", true},
        {"2024-05-01T10:00:00.123456Z", true}, {"2024-05-01T10:00:00+02:00", true},
        {"2024-05-01T23:59:60-11:30", true},   {"2024-02-29T00:00:00Z", true},
        {"2000-02-29T00:00:00Z", true},        {"1900-02-29T00:00:00Z", false},
        {"2023-02-29T00:00:00Z", false},       {"2024-04-31T00:00:00Z", false},
        {"2024-13-01T00:00:00Z", false},       {"2024-00-01T00:00:00Z", false},
        {"2024-05-00T00:00:00Z", false},       {"2024-05-01T24:00:00Z", false},
        {"2024-05-01T10:60:00Z", false},       {"2024-05-01T10:00:61Z", false},
        {"2024-05-01 10:00:00Z", false},       {"2024-05-01T10:00:00", false},
        {"2024-05-01T10:00:00.Z", false},      {"2024-05-01T10:00:00+0200", false},
        {"2024-05-01T10:00:00+24:00", false},  {"2024-05-01T10:00Z", false},
        {"24-05-01T10:00:00Z", false},         {"2024-05-01T10:00:00Z ", false},
        {"2024-5-01T10:00:00Z", false},        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_rfc3339_date_time(c.text), c.valid) << c.text;
}

TEST(PlatformChoice, KindKeyFirstThenTargetArchThenNotFound) {
    const PlatformWords linux{"linux", "x86_64", "app"};
    const auto keys = platform_keys(linux);
    ASSERT_EQ(keys, (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
    EXPECT_EQ(platform_keys({"linux", "aarch64", ""}), std::vector<std::string>{"linux-aarch64"});

    struct Case {
        const char* platforms;
        const char* chosen_url;  // nullptr: not found
    };
    const Case cases[] = {
        {R"({"linux-x86_64":{"url":"plain","signature":"s"},"linux-x86_64-app":{"url":"kind","signature":"s"}})", "kind"},
        {R"({"linux-x86_64":{"url":"plain","signature":"s"}})", "plain"},
        {R"({"linux-x86_64-app":{"url":"kind","signature":"s"}})", "kind"},
        {R"({"linux-aarch64":{"url":"arm","signature":"s"},"darwin-x86_64":{"url":"mac","signature":"s"}})", nullptr},
        {R"({})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platforms);
        auto release = parse_release(std::string(R"({"version":"1.0.9","platforms":)") + c.platforms + "}");
        ASSERT_TRUE(release.ok()) << release.error();
        auto entry = choose_platform(*release, keys);
        if (c.chosen_url) {
            ASSERT_TRUE(entry.ok()) << entry.error();
            EXPECT_EQ(entry->url, c.chosen_url);
        } else {
            ASSERT_FALSE(entry.ok());
            EXPECT_EQ(entry.error(),
                      "none of the platform keys `linux-x86_64-app`, `linux-x86_64` was found in the "
                      "response's `platforms` object");
        }
    }
}

TEST(PlatformWords, ArchitectureWordsAndRunningMachine) {
    struct Case {
        const char* machine;
        const char* word;
    };
    const Case cases[] = {{"x86_64", "x86_64"}, {"amd64", "x86_64"}, {"aarch64", "aarch64"},
                          {"arm64", "aarch64"}, {"armv7l", "armv7"}, {"i686", "i686"},
                          {"riscv64", "riscv64"}};
    for (const auto& c : cases) EXPECT_EQ(arch_word(c.machine), c.word) << c.machine;
    const auto running = running_platform();
    EXPECT_EQ(running.target, "linux");
    EXPECT_EQ(running.bundle_type, "app");
    EXPECT_FALSE(running.arch.empty());
}

// The state folder follows the XDG base directories on Linux (macOS: Application Support).
TEST(PlatformWords, StateFolder) {
#ifndef __APPLE__
    const char* old_home = std::getenv("HOME");
    const char* old_state = std::getenv("XDG_STATE_HOME");
    const std::string saved_home = old_home ? old_home : "", saved_state = old_state ? old_state : "";
    struct Case {
        const char* home;
        const char* state;  // nullptr: unset
        const char* identifier;
        const char* folder;  // nullptr: an error
    } cases[] = {
        {"/home/u", nullptr, "example.zelvora.desktop", "/home/u/.local/state/example.zelvora.desktop"},
        {"/home/u", "/var/state", "example.zelvora.desktop", "/var/state/example.zelvora.desktop"},
        {"/home/u", "relative/state", "id", "/home/u/.local/state/id"},
        {"/home/u", "", "id", "/home/u/.local/state/id"},
        {"/home/u", nullptr, "", nullptr},
        {"/home/u", nullptr, "..", nullptr},
        {"/home/u", nullptr, "a/b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state ? c.state : "(unset)") + " " + c.identifier);
        setenv("HOME", c.home, 1);
        if (c.state) setenv("XDG_STATE_HOME", c.state, 1); else unsetenv("XDG_STATE_HOME");
        auto folder = state_folder(c.identifier);
        if (c.folder) {
            ASSERT_TRUE(folder.ok()) << folder.error();
            EXPECT_EQ(folder->string(), c.folder);
        } else {
            EXPECT_FALSE(folder.ok());
        }
    }
    if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
    if (old_state) setenv("XDG_STATE_HOME", saved_state.c_str(), 1); else unsetenv("XDG_STATE_HOME");
#endif
}

// macOS runs a quarantined application opened from its download folder from a
// random read-only copy; only that location counts, not a name that resembles it.
TEST(PlatformWords, TranslocatedBundlesAreRecognisedByTheirLocation) {
    EXPECT_TRUE(is_translocated("/private/var/folders/xy/abc/T/AppTranslocation/1A2B-3C4D/d/Zelvora.app"));
    EXPECT_TRUE(is_translocated("/var/folders/xy/abc/T/AppTranslocation/1A2B/d/Zelvora.app"));
    EXPECT_FALSE(is_translocated("/Applications/Zelvora.app"));
    EXPECT_FALSE(is_translocated("/Users/me/Downloads/Zelvora.app"));
    EXPECT_FALSE(is_translocated("/Users/me/AppTranslocationNotes/Zelvora.app"));
    EXPECT_FALSE(is_translocated("/Users/me/AppTranslocation.app/Zelvora.app"));
}

TEST(EndpointTemplate, FillsPlainAndPercentEncodedPlaceholders) {
    const PlatformWords w{"linux", "x86_64", "app"};
    struct Case {
        const char* endpoint;
        const char* version;
        const char* filled;
    };
    const Case cases[] = {
        {"https://h/app/api/native/updater/{{target}}/{{arch}}/{{current_version}}?channel=prod&bundle_type={{bundle_type}}",
         "1.0.8", "https://h/app/api/native/updater/linux/x86_64/1.0.8?channel=prod&bundle_type=app"},
        {"https://h/app/api/native/updater/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"
         "?channel=prod&bundle_type=%7B%7Bbundle_type%7D%7D",
         "1.0.8", "https://h/app/api/native/updater/linux/x86_64/1.0.8?channel=prod&bundle_type=app"},
        {"https://h/%7b%7btarget%7d%7d/{{target}}", "1.0.8", "https://h/linux/linux"},
        {"https://h/{{current_version}}", "1.0.8-rc.1+b", "https://h/1.0.8-rc.1%2Bb"},
        {"https://h/{{unknown}}/{{target}", "1.0.8", "https://h/{{unknown}}/{{target}"},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_endpoint(c.endpoint, c.version, w), c.filled) << c.endpoint;
}

}  // namespace
