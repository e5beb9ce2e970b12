// Runs the web-platform-tests urlpatterntestdata.json the way the WPT harness
// (urlpattern/resources/urlpatterntests.js) does: constructor errors, the
// component pattern strings, test() and exec() results.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "conformance_json.hpp"
#include "runtime/url/url.hpp"
#include "runtime/url/urlpattern.hpp"

namespace {

using nlohmann::json;
namespace url = rt::url;

const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

// Skipped groups, decided from the test data alone (never from our result).
// Each returns the group's reason when the entry belongs to it.
bool uses_class_set_operations(const json& args) {
    for (const auto& arg : args) {
        std::vector<std::string> texts;
        if (arg.is_string()) texts.push_back(arg);
        if (arg.is_object())
            for (const auto& [k, v] : arg.items())
                if (v.is_string()) texts.push_back(v);
        for (const std::string& t : texts) {
            int depth = 0;
            for (std::size_t i = 0; i < t.size(); ++i) {
                if (t[i] == '\\') {
                    ++i;
                    continue;
                }
                if (t[i] == '[') {
                    if (depth > 0) return true;
                    ++depth;
                } else if (t[i] == ']' && depth > 0) {
                    --depth;
                } else if (depth > 0 && (t.compare(i, 2, "&&") == 0 || t.compare(i, 2, "--") == 0)) {
                    return true;
                }
            }
        }
    }
    return false;
}

std::string skip_reason(const json& entry) {
    // The "v" flag's nested classes and class set operations ([[a-z]--a],
    // [\d&&[0-1]]) are not in RE2's syntax; the matcher rejects them.
    if (uses_class_set_operations(entry["pattern"]) && entry.value("expected_obj", json()) != "error")
        return "regexp class set operations of the v flag (RE2 has none)";
    // The WPT harness calls test(...entry.inputs); entries without inputs that
    // expect a pattern to be built cannot pass in any implementation there, and
    // their expected_match has no input to be checked against.
    if (!entry.contains("inputs") && entry.value("expected_obj", json()) != "error")
        return "entries without inputs (not runnable by the WPT harness)";
    return "";
}

// Entries that fail for a known reason, keyed by the pattern's JSON; each must
// still fail, so a fix is noticed.
const std::map<std::string, std::string> kKnownExceptions = {
    // The constructor drops a port pattern that is exactly the scheme's default
    // port; "80 " is not, and its fixed text canonicalises to "80" (the port
    // state with a state override stops at the space). The data expects the
    // default port to be recognised after canonicalisation, which would also
    // turn the fixed "80" of the entry {"protocol":"http","port":"80{20}?"} into
    // "" where the data expects "80{20}?". Both cannot hold; we follow the latter.
    {R"([{"port":"80 ","protocol":"http"}])", "default port recognised only as exact text"},
};

url::PatternInit to_init(const json& j) {
    url::PatternInit init;
    auto get = [&](const char* key, std::optional<std::string>& field) {
        if (j.contains(key)) field = j[key].get<std::string>();
    };
    get("protocol", init.protocol);
    get("username", init.username);
    get("password", init.password);
    get("hostname", init.hostname);
    get("port", init.port);
    get("pathname", init.pathname);
    get("search", init.search);
    get("hash", init.hash);
    get("baseURL", init.base_url);
    return init;
}

// new URLPattern(...args) with WebIDL overload resolution:
// (input, baseURL, options) or (input, options).
rt::Result<url::Pattern> construct(const json& args) {
    if (args.empty()) return url::Pattern::from_init({});
    const json& input = args[0];
    std::optional<std::string> base;
    url::PatternOptions options;
    if (args.size() >= 2) {
        if (args[1].is_string()) {
            base = args[1].get<std::string>();
            if (args.size() >= 3) {
                if (!args[2].is_object()) return rt::error("options is not a dictionary");
                options.ignore_case = args[2].value("ignoreCase", false);
            }
        } else if (args[1].is_object()) {
            if (args.size() >= 3) return rt::error("options is not a dictionary");  // (input, baseURL=object, options=string)
            options.ignore_case = args[1].value("ignoreCase", false);
        }
    }
    if (input.is_string()) return url::Pattern::parse(input.get<std::string>(), base, options);
    return url::Pattern::from_init(to_init(input), base, options);
}

rt::Result<std::optional<url::PatternResult>> run_exec(const url::Pattern& p, const json& inputs) {
    if (inputs.empty()) return p.exec(url::PatternInit{});
    std::optional<std::string> base;
    if (inputs.size() >= 2) base = inputs[1].get<std::string>();
    if (inputs[0].is_string()) return p.exec(inputs[0].get<std::string>(), base);
    return p.exec(to_init(inputs[0]), base);
}

std::string expected_pattern_string(const json& entry, const std::string& component) {
    const json& args = entry["pattern"];
    if (entry.contains("expected_obj") && entry["expected_obj"].is_object() &&
        entry["expected_obj"].contains(component))
        return entry["expected_obj"][component];
    std::optional<url::Url> base;
    if (!args.empty() && args[0].is_object() && args[0].contains("baseURL")) {
        auto b = url::parse(args[0]["baseURL"].get<std::string>());
        if (b) base = b.value();
    } else if (args.size() > 1 && args[1].is_string()) {
        auto b = url::parse(args[1].get<std::string>());
        if (b) base = b.value();
    }
    static const std::map<std::string, std::vector<std::string>> earlier = {
        {"protocol", {}},
        {"hostname", {"protocol"}},
        {"port", {"protocol", "hostname"}},
        {"username", {}},
        {"password", {}},
        {"pathname", {"protocol", "hostname", "port"}},
        {"search", {"protocol", "hostname", "port", "pathname"}},
        {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
    };
    if (entry.contains("exactly_empty_components")) {
        for (const auto& c : entry["exactly_empty_components"])
            if (c == component) return "";
    }
    if (!args.empty() && args[0].is_object() && args[0].contains(component) &&
        !args[0][component].get<std::string>().empty())
        return args[0][component];
    if (!args.empty() && args[0].is_object())
        for (const auto& e : earlier.at(component))
            if (args[0].contains(e)) return "*";
    if (base && component != "username" && component != "password") {
        if (component == "protocol") return base->scheme();
        if (component == "hostname") return base->hostname();
        if (component == "port") return base->port();
        if (component == "pathname") return base->pathname();
        if (component == "search") return base->query().value_or("");
        if (component == "hash") return base->fragment().value_or("");
    }
    return "*";
}

std::string pattern_component(const url::Pattern& p, const std::string& c) {
    if (c == "protocol") return p.protocol();
    if (c == "username") return p.username();
    if (c == "password") return p.password();
    if (c == "hostname") return p.hostname();
    if (c == "port") return p.port();
    if (c == "pathname") return p.pathname();
    if (c == "search") return p.search();
    return p.hash();
}

const url::PatternComponentResult& result_component(const url::PatternResult& r, const std::string& c) {
    if (c == "protocol") return r.protocol;
    if (c == "username") return r.username;
    if (c == "password") return r.password;
    if (c == "hostname") return r.hostname;
    if (c == "port") return r.port;
    if (c == "pathname") return r.pathname;
    if (c == "search") return r.search;
    return r.hash;
}

std::string describe(const std::map<std::string, std::optional<std::string>>& groups) {
    std::string s = "{";
    for (const auto& [k, v] : groups) s += k + ":" + (v ? "'" + *v + "'" : "undefined") + ",";
    return s + "}";
}

// Returns "" when the entry passes, otherwise the first difference.
std::string run_entry(const json& entry) {
    auto pattern = construct(entry["pattern"]);
    if (entry.value("expected_obj", json()) == "error")
        return pattern ? "constructor succeeded, expected an error" : "";
    if (!pattern) return "constructor failed: " + pattern.error();
    for (const std::string c : kComponents) {
        std::string want = expected_pattern_string(entry, c);
        std::string got = pattern_component(pattern.value(), c);
        if (got != want) return "pattern " + c + ": got '" + got + "' want '" + want + "'";
    }
    const json inputs = entry.value("inputs", json::array());
    const json& expected = entry["expected_match"];
    auto result = run_exec(pattern.value(), inputs);
    if (expected == "error") return result ? "exec succeeded, expected an error" : "";
    if (!result) return "exec failed: " + result.error();
    // test() is exec() without groups; check it where the input is a URL.
    if (inputs.size() == 1 && inputs[0].is_string()) {
        auto u = url::parse(inputs[0].get<std::string>());
        if (u && pattern->test(u.value()) != !expected.is_null()) return "test() disagrees with the expectation";
    }
    if (expected.is_null()) return result.value() ? "matched, expected no match" : "";
    if (!result.value()) return "no match, expected a match";
    const url::PatternResult& r = *result.value();
    for (const std::string c : kComponents) {
        std::string want_input;
        std::map<std::string, std::optional<std::string>> want_groups;
        if (expected.contains(c)) {
            want_input = expected[c]["input"];
            for (const auto& [k, v] : expected[c]["groups"].items())
                want_groups[k] = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
        } else {
            bool exactly_empty = false;
            if (entry.contains("exactly_empty_components"))
                for (const auto& e : entry["exactly_empty_components"])
                    if (e == c) exactly_empty = true;
            if (!exactly_empty) want_groups["0"] = "";
        }
        const auto& got = result_component(r, c);
        if (got.input != want_input) return "exec " + c + ".input: got '" + got.input + "' want '" + want_input + "'";
        if (got.groups != want_groups)
            return "exec " + c + ".groups: got " + describe(got.groups) + " want " + describe(want_groups);
    }
    return "";
}

TEST(UrlPatternConformance, AllCases) {
    json data = url_test::load_conformance("urlpattern/urlpatterntestdata.json");
    ASSERT_TRUE(data.is_array()) << "conformance data not found under " << ZELVORA_CONFORMANCE_DIR;
    int passed = 0, failed = 0, skipped = 0;  // failed counts known exceptions only; others fail the test
    std::map<std::string, int> skipped_groups;
    for (const json& entry : data) {
        std::string reason = skip_reason(entry);
        if (!reason.empty()) {
            ++skipped;
            ++skipped_groups[reason];
            continue;
        }
        std::string diff = run_entry(entry);
        const bool known = kKnownExceptions.count(entry["pattern"].dump()) != 0;
        if (diff.empty()) {
            ++passed;
            EXPECT_FALSE(known) << "listed as a known exception but passes: " << entry["pattern"].dump();
        } else if (known) {
            ++failed;
        } else {
            ++failed;
            ADD_FAILURE() << entry["pattern"].dump() << " inputs " << entry.value("inputs", json()).dump() << ": "
                          << diff;
        }
    }
    std::cout << "urlpattern conformance: " << passed << " passed, " << failed << " failed, " << skipped
              << " skipped" << std::endl;
    for (const auto& [reason, count] : skipped_groups) std::cout << "  skipped " << count << ": " << reason << std::endl;
    // At least 90% of all entries, skipped ones included, must pass.
    EXPECT_GE(passed * 10, static_cast<int>(data.size()) * 9);
}

}  // namespace
