#include "runtime/menu.hpp"

#include <algorithm>
#include <cctype>

namespace rt::menu {

namespace {
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}
}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text, bool macos) {
    Accelerator acc;
    std::vector<std::string_view> parts;
    // Split at "+", where a "+" right after a separator is the key itself ("Ctrl++").
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (text[i] == '+' && i > start)) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.empty() || parts.back().empty()) return std::nullopt;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string m = lower(parts[i]);
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" || m == "commandorctrl")
            (macos ? acc.super : acc.control) = true;
        else if (m == "ctrl" || m == "control")
            acc.control = true;
        else if (m == "shift")
            acc.shift = true;
        else if (m == "alt" || m == "option")
            acc.alt = true;
        else if (m == "cmd" || m == "command" || m == "super" || m == "meta")
            acc.super = true;
        else
            return std::nullopt;
    }
    acc.key = std::string(parts.back());
    return acc;
}

}  // namespace rt::menu
