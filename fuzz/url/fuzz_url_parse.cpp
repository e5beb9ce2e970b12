// Fuzzes rt::url::parse with arbitrary bytes. Properties: no crash or sanitizer
// report; a parsed URL's href parses again to the same href; relative parsing
// against a fixed base holds the same; the form codec round-trips; the input as
// a special host (IDNA through ICU included) gives ASCII without forbidden
// domain code points, which parses to itself again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/url/url.hpp"

namespace {

void check(bool ok, const char* what, std::string_view input) {
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

void round_trip(const rt::url::Url& u, std::string_view input) {
    const std::string href = u.href();
    auto again = rt::url::parse(href);
    check(again.ok(), "href of a parsed URL parses again", input);
    check(again->href() == href, "parse(href(u)) serialises to href(u)", input);
    // Every getter is total.
    (void)u.origin();
    (void)u.host();
    (void)u.search();
    (void)u.hash();
}

void host_properties(std::string_view input) {
    auto host = rt::url::parse_host(input, true);
    if (!host.ok()) {
        check(!host.error().empty(), "a host failure carries a description", input);
        return;
    }
    const std::string& h = host.value();
    check(!h.empty(), "a parsed special host is not empty", input);
    if (h.front() != '[') {
        for (char ch : h) {
            const unsigned char c = static_cast<unsigned char>(ch);
            check(c > 0x20 && c < 0x7F && std::string_view("#%/:<>?@[\\]^|").find(ch) == std::string_view::npos,
                  "a parsed domain is ASCII without forbidden domain code points", input);
        }
    }
    auto again = rt::url::parse_host(h, true);
    check(again.ok() && again.value() == h, "a parsed host parses to itself", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto u = rt::url::parse(input);
    if (u.ok()) round_trip(u.value(), input);
    else check(!u.error().empty(), "a failure carries a description", input);

    static const auto base = rt::url::parse("https://user:pw@www.zelvora.example:8443/app/a/b?x=1#f");
    auto rel = rt::url::parse(input, &base.value());
    if (rel.ok()) {
        round_trip(rel.value(), input);
        rt::url::Url copy = rel.value();
        copy.set_search(input);
        copy.set_hash(input);
        round_trip(copy, input);
    }

    host_properties(input);

    auto pairs = rt::url::form::parse(input);
    const std::string encoded = rt::url::form::serialize(pairs);
    check(rt::url::form::parse(encoded) == pairs, "form parse(serialize(pairs)) == pairs", input);
    return 0;
}
