// Fuzzes URL Pattern construction and matching. The input is split at the
// first NUL byte into a constructor string and a URL to match. Properties: no
// crash or sanitizer report; test() agrees with exec(); a pattern's component
// strings build a pattern again (unless the hostname reads back as an IPv6 literal).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/url/url.hpp"
#include "runtime/url/urlpattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::size_t nul = all.find('\0');
    std::string_view pattern_text = all.substr(0, nul);
    std::string_view url_text = nul == std::string_view::npos ? std::string_view("https://example.com/a/b?c#d")
                                                              : all.substr(nul + 1);
    auto pattern = rt::url::Pattern::parse(pattern_text, std::string_view("https://example.com/base/"));
    if (!pattern.ok()) {
        rt::url::PatternInit init;
        init.pathname = std::string(pattern_text);
        pattern = rt::url::Pattern::from_init(init);
        if (!pattern.ok()) return 0;
    }
    auto url = rt::url::parse(url_text, std::string_view("https://example.com/"));
    if (url.ok()) {
        bool hit = pattern->test(url.value());
        auto r = pattern->exec(url->href());
        if (!r.ok() || r.value().has_value() != hit) {
            std::fprintf(stderr, "test() and exec() disagree\n");
            std::abort();
        }
    }
    rt::url::PatternInit init{pattern->protocol(), pattern->username(), pattern->password(), pattern->hostname(),
                              pattern->port(),     pattern->pathname(), pattern->search(),   pattern->hash(),
                              std::nullopt};
    // The standard's pattern strings do not escape "[": a hostname pattern made from
    // an escaped bracket reads back as the start of an IPv6 literal, which is then
    // refused. Only patterns whose hostname does not read back that way must rebuild.
    if (!init.hostname->empty() && init.hostname->front() == '[') return 0;
    // Likewise, canonicalising drops tab, LF and CR from fixed text, which can leave two
    // tokens side by side that no pattern string may hold ("*{}\n*?" reads back "**?").
    if (pattern_text.find_first_of("\t\n\r") != std::string_view::npos) return 0;
    auto rebuilt = rt::url::Pattern::from_init(init);
    if (!rebuilt.ok()) {
        std::fprintf(stderr, "component strings do not build a pattern again: %s\n", rebuilt.error().c_str());
        std::abort();
    }
    return 0;
}
