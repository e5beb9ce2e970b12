#include "runtime/updater/release.hpp"

#include <nlohmann/json.hpp>

namespace rt::updater {
namespace {

using nlohmann::json;

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

std::string field_not_set(std::string_view field) {
    return "the `" + std::string(field) + "` field was not set on the updater response";
}

// A required string field; "not set" covers absence and null.
Result<std::string> required_string(const json& obj, const char* field) {
    auto it = obj.find(field);
    if (it == obj.end() || it->is_null()) return error(field_not_set(field));
    if (!it->is_string())
        return error("invalid value for `" + std::string(field) + "`: expected a string");
    return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json& obj, const char* field) {
    auto it = obj.find(field);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return error("invalid value for `" + std::string(field) + "`: expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

// An optional percentage: a whole JSON number from 0 to 100 ("50", 50.0 and true are not).
Result<std::optional<int>> optional_rollout(const json& obj, const std::string& where) {
    auto it = obj.find("rollout");
    if (it == obj.end() || it->is_null()) return std::optional<int>{};
    const bool whole = it->is_number_integer();
    const long long value = whole ? it->get<long long>() : -1;
    if (!whole || value < 0 || value > 100)
        return error("invalid value for `rollout`: expected a whole number from 0 to 100, found " + it->dump() +
                     (where.empty() ? "" : " for the platform `" + where + "`"));
    return std::optional<int>(static_cast<int>(value));
}

Result<PlatformEntry> entry_of(const json& obj, const std::string& where) {
    if (!obj.is_object()) return error("invalid value for `platforms`: the entry `" + where + "` is not an object");
    auto url = required_string(obj, "url");
    if (!url) return error(url.error() + (where.empty() ? "" : " for the platform `" + where + "`"));
    auto sig = required_string(obj, "signature");
    if (!sig) return error(sig.error() + (where.empty() ? "" : " for the platform `" + where + "`"));
    auto rollout = optional_rollout(obj, where);
    if (!rollout) return std::move(rollout).take_error();
    return PlatformEntry{std::move(*url), std::move(*sig), *rollout};
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
    // full-date "T" partial-time time-offset
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return false;
    std::size_t pos = 19;
    if (s[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return false;
    }
    if (pos >= s.size()) return false;
    if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
    if (s[pos] != '+' && s[pos] != '-') return false;
    int off_hour, off_minute;
    return s.size() == pos + 6 && digits(s, pos + 1, 2, off_hour) && s[pos + 3] == ':' &&
           digits(s, pos + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

std::string without_v(std::string_view version) {
    while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    return std::string(version);
}

Result<Version> parse_release_version(std::string_view version) { return parse_version(without_v(version)); }

Result<Release> parse_release(std::string_view json_text) {
    json doc;
    try {
        doc = json::parse(json_text);
    } catch (const json::exception& e) {
        return error(std::string("the updater response is not valid JSON: ") + e.what());
    }
    if (!doc.is_object()) return error("the updater response is not a JSON object");

    Release release;
    auto version = required_string(doc, "version");
    if (!version) return std::move(version).take_error();
    auto parsed = parse_release_version(*version);
    if (!parsed) return error("invalid value for `version`: " + parsed.error());
    release.version_text = without_v(*version);
    release.version = std::move(*parsed);

    auto notes = optional_string(doc, "notes");
    if (!notes) return std::move(notes).take_error();
    release.notes = std::move(*notes);

    auto it = doc.find("pub_date");
    if (it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return error("invalid value for `pub_date`: expected a string");
        const auto& date = it->get_ref<const std::string&>();
        if (!is_rfc3339_date_time(date))
            return error("invalid value for `pub_date`: \"" + date + "\" is not an RFC 3339 date-time");
        release.pub_date = date;
    }

    auto rollout = optional_rollout(doc, "");
    if (!rollout) return std::move(rollout).take_error();
    release.rollout = *rollout;

    auto platforms = doc.find("platforms");
    if (platforms != doc.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return error("invalid value for `platforms`: expected an object");
        for (const auto& [key, value] : platforms->items()) {
            auto entry = entry_of(value, key);
            if (!entry) return std::move(entry).take_error();
            release.platforms.emplace(key, std::move(*entry));
        }
    } else {
        auto entry = entry_of(doc, "");
        if (!entry) return std::move(entry).take_error();
        release.single = std::move(*entry);
    }
    return release;
}

Result<PlatformEntry> choose_platform(const Release& release, const std::vector<std::string>& keys) {
    if (release.single) return *release.single;
    for (const auto& key : keys)
        if (auto it = release.platforms.find(key); it != release.platforms.end()) {
            PlatformEntry entry = it->second;
            if (!entry.rollout) entry.rollout = release.rollout;
            return entry;
        }
    std::string tried;
    for (const auto& key : keys) tried += (tried.empty() ? "`" : ", `") + key + "`";
    return error("none of the platform keys " + tried +
                 " was found in the response's `platforms` object");
}

}  // namespace rt::updater
