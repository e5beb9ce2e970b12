// Reads one JSON case per line from stdin and writes our parser's answer to
// each as one JSON line, for differential.js to compare with the reference
// implementations. Cases:
//   {"url": input, "base": base-or-null}  -> the getters, or {"failure": true}
//   {"form": query}                       -> parsed pairs and their serialisation
//   {"pattern": string, "base": base-or-null, "inputs": [url, ...]}
//                                         -> component strings and exec() per input
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/url/url.hpp"
#include "runtime/url/urlpattern.hpp"

namespace {

using nlohmann::json;
namespace url = rt::url;

// The "base" key must be present even without a base: operator[] on a const json may not be used
// with a missing key, so such a case spells out null.
json url_case(const json& c) {
    rt::Result<url::Url> parsed = rt::error("unset");
    if (c["base"].is_null()) {
        parsed = url::parse(c["url"].get<std::string>());
    } else {
        auto base = url::parse(c["base"].get<std::string>());
        // A base that fails to parse gives the same answer as a bad url, and the url itself is
        // then not tried.
        if (!base) return {{"failure", true}};
        parsed = url::parse(c["url"].get<std::string>(), &base.value());
    }
    if (!parsed) return {{"failure", true}};
    const url::Url& u = parsed.value();
    return {{"href", u.href()},         {"origin", u.origin()},     {"protocol", u.protocol()},
            {"username", u.username()}, {"password", u.password()}, {"host", u.host()},
            {"hostname", u.hostname()}, {"port", u.port()},         {"pathname", u.pathname()},
            {"search", u.search()},     {"hash", u.hash()}};
}

json form_case(const json& c) {
    const auto pairs = url::form::parse(c["form"].get<std::string>());
    // Starting from an array makes an empty list print as [] and not null. Pairs go in as
    // two-element arrays, so order and repeated names survive: a=1&a=2 gives
    // [["a","1"],["a","2"]].
    json list = json::array();
    for (const auto& [name, value] : pairs) list.push_back({name, value});
    return {{"pairs", list}, {"serialized", url::form::serialize(pairs)}};
}

json component(const url::PatternComponentResult& r) {
    json groups = json::object();
    // A group without a value becomes null, which keeps it apart from one that matched the empty
    // string.
    for (const auto& [name, value] : r.groups) groups[name] = value ? json(*value) : json();
    return {{"input", r.input}, {"groups", groups}};
}

json pattern_case(const json& c) {
    std::optional<std::string> base;
    if (c.contains("base") && !c["base"].is_null()) base = c["base"].get<std::string>();
    auto pattern = url::Pattern::parse(c["pattern"].get<std::string>(), base);
    if (!pattern) return {{"error", true}};
    const url::Pattern& p = pattern.value();
    json out = {{"protocol", p.protocol()}, {"username", p.username()}, {"password", p.password()},
                {"hostname", p.hostname()}, {"port", p.port()},         {"pathname", p.pathname()},
                {"search", p.search()},     {"hash", p.hash()}};
    json matches = json::array();
    for (const auto& input : c["inputs"]) {
        // The outer result says whether exec() failed, the inner optional whether the input
        // matched. Each branch pushes one entry, so matches[i] belongs to inputs[i]: "error", null
        // or an object.
        auto r = p.exec(input.get<std::string>());
        if (!r) {
            matches.push_back("error");
        } else if (!r.value()) {
            matches.push_back(nullptr);
        } else {
            const url::PatternResult& m = *r.value();
            matches.push_back({{"protocol", component(m.protocol)}, {"username", component(m.username)},
                               {"password", component(m.password)}, {"hostname", component(m.hostname)},
                               {"port", component(m.port)},         {"pathname", component(m.pathname)},
                               {"search", component(m.search)},     {"hash", component(m.hash)}});
        }
    }
    out["matches"] = matches;
    return out;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        const json c = json::parse(line);
        // The first key found decides, "url" before "form"; a line with neither is taken as a
        // pattern case.
        json out = c.contains("url") ? url_case(c) : c.contains("form") ? form_case(c) : pattern_case(c);
        // By default dump() throws on invalid UTF-8; the replace handler writes U+FFFD instead.
        // Indent -1 keeps each answer on one line.
        std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
    return 0;
}
