// Runs every case of the web-platform-tests urltestdata.json through the parser
// and compares each getter.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "conformance_json.hpp"
#include "runtime/url/url.hpp"

namespace {

using nlohmann::json;
namespace url = rt::url;

// Every case must pass, IDNA cases included (UTS #46 through ICU, see
// domain_to_ascii in url.cpp).

// Returns "" when the case passes, otherwise what differed.
std::string run_case(const json& c) {
    const std::string input = c["input"];
    rt::Result<url::Url> parsed = rt::error("unset");
    if (c["base"].is_null()) {
        parsed = url::parse(input);
    } else {
        auto base = url::parse(c["base"].get<std::string>());
        // A bad base fails the whole case: its error moves into parsed, so the check for an
        // expected failure below treats both alike.
        if (!base) parsed = std::move(base).take_error();
        else parsed = url::parse(input, &base.value());
    }
    // A case marked as a failure ends here and passes only if nothing parsed; no getter is
    // compared.
    if (c.value("failure", false)) {
        return parsed ? "expected failure, got " + parsed->href() : "";
    }
    if (!parsed) return "unexpected failure: " + parsed.error();
    const url::Url& u = parsed.value();
    std::string diff;
    auto check = [&](const char* name, const std::string& got) {
        // Getters the case has no key for are skipped. Mismatches add up in diff, so one run
        // reports all of them.
        if (!c.contains(name)) return;
        const std::string want = c[name];
        if (got != want) diff += std::string(name) + ": got '" + got + "' want '" + want + "'; ";
    };
    check("href", u.href());
    check("origin", u.origin());
    check("protocol", u.protocol());
    check("username", u.username());
    check("password", u.password());
    check("host", u.host());
    check("hostname", u.hostname());
    check("port", u.port());
    check("pathname", u.pathname());
    check("search", u.search());
    check("hash", u.hash());
    // query() comes without the leading "?", and an absent query is parsed as the empty string.
    if (c.contains("searchParams"))
        check("searchParams", url::form::serialize(url::form::parse(u.query().value_or(""))));
    // Serialising and parsing again must give the same URL.
    auto again = url::parse(u.href());
    // A case whose getters all match still fails if its href does not parse back, without a base,
    // to itself.
    if (!again) diff += "reparse failed: " + again.error() + "; ";
    else if (again->href() != u.href()) diff += "reparse changed href to " + again->href() + "; ";
    return diff;
}

TEST(UrlConformance, AllCases) {
    json data = url_test::load_conformance("url/urltestdata.json");
    // load_conformance returns a null json when the file cannot be opened, which stops the test
    // here.
    ASSERT_TRUE(data.is_array()) << "conformance data not found under " << ZELVORA_CONFORMANCE_DIR;
    int passed = 0, failed = 0;
    for (const json& c : data) {
        if (!c.is_object()) continue;  // comment strings
        std::string diff = run_case(c);
        if (diff.empty()) {
            ++passed;
        } else {
            ++failed;
            // ADD_FAILURE is not fatal, so the loop goes on and reports the later cases too.
            ADD_FAILURE() << "input '" << c["input"].get<std::string>() << "' base " << c["base"].dump() << ": "
                          << diff;
        }
    }
    std::cout << "url conformance: " << passed << " passed, " << failed << " failed" << std::endl;
    // Data without a single object would otherwise pass with both counts at zero.
    EXPECT_GT(passed, 0);
}

}  // namespace
