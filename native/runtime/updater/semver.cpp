#include "runtime/semver.hpp"

#include <algorithm>
#include <charconv>

namespace rt {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

Result<std::uint64_t> parse_number(std::string_view part, std::string_view what,
                                   std::string_view text) {
    if (!all_digits(part))
        return error("invalid version \"" + std::string(text) + "\": the " + std::string(what) +
                     " number is not a decimal number");
    if (part.size() > 1 && part[0] == '0')
        return error("invalid version \"" + std::string(text) + "\": the " + std::string(what) +
                     " number has a leading zero");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size())
        return error("invalid version \"" + std::string(text) + "\": the " + std::string(what) +
                     " number is too large");
    return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view part, bool pre_release,
                                                   std::string_view text) {
    const std::string what = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = part.find('.', start);
        std::string_view ident = part.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (ident.empty())
            return error("invalid version \"" + std::string(text) + "\": empty " + what +
                         " identifier");
        if (!std::all_of(ident.begin(), ident.end(), is_ident_char))
            return error("invalid version \"" + std::string(text) + "\": the " + what +
                         " identifier \"" + std::string(ident) +
                         "\" holds a character other than [0-9A-Za-z-]");
        if (pre_release && all_digits(ident) && ident.size() > 1 && ident[0] == '0')
            return error("invalid version \"" + std::string(text) +
                         "\": the numeric pre-release identifier \"" + std::string(ident) +
                         "\" has a leading zero");
        out.emplace_back(ident);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Numeric identifiers compare by value and sort before alphanumeric ones.
int compare_identifier(const std::string& a, const std::string& b) {
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // Pre-release numbers have no leading zeros: the longer text is the larger number.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        int c = a.compare(b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (an != bn) return an ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (int c = compare_identifier(a[i], b[i])) return c;
    return compare_numbers(a.size(), b.size());
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '.';
        out += p;
    }
    return out;
}

}  // namespace

std::string Version::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + join(pre);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

Result<Version> parse_version(std::string_view text) {
    if (text.empty()) return error("invalid version \"\": empty text");
    std::string_view core = text;
    std::string_view pre, build;
    bool has_pre = false, has_build = false;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if (i < 2) {
            if (dot == std::string_view::npos)
                return error("invalid version \"" + std::string(text) +
                             "\": expected MAJOR.MINOR.PATCH");
            parts[i] = core.substr(0, dot);
            core = core.substr(dot + 1);
        } else {
            if (dot != std::string_view::npos)
                return error("invalid version \"" + std::string(text) +
                             "\": expected MAJOR.MINOR.PATCH");
            parts[i] = core;
        }
    }
    Version v;
    static constexpr std::string_view names[3] = {"major", "minor", "patch"};
    std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto n = parse_number(parts[i], names[i], text);
        if (!n) return std::move(n).take_error();
        *fields[i] = *n;
    }
    if (has_pre) {
        auto ids = parse_identifiers(pre, true, text);
        if (!ids) return std::move(ids).take_error();
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build, false, text);
        if (!ids) return std::move(ids).take_error();
        v.build = std::move(*ids);
    }
    return v;
}

int compare(const Version& a, const Version& b) {
    if (int c = compare_numbers(a.major, b.major)) return c;
    if (int c = compare_numbers(a.minor, b.minor)) return c;
    if (int c = compare_numbers(a.patch, b.patch)) return c;
    // A release sorts after its own pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    return compare_lists(a.pre, b.pre);
}

bool identical(const Version& a, const Version& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre &&
           a.build == b.build;
}

}  // namespace rt
