// The release document an update endpoint answers with, parsed strictly.
//
// Form one offers one archive for every platform:
//   {"version": "1.0.9", "notes": "...", "pub_date": "2024-05-01T10:00:00Z",
//    "url": "https://.../Zelvora.app.tar.gz", "signature": "<Base64 of a .minisig file>"}
// Form two offers one archive per platform key:
//   {"version": "1.0.9", "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}
// Either form may carry "rollout": a whole number from 0 to 100, the percentage of
// installations offered the release; a platform entry's own rollout wins over the
// document's. Absent means 100.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/semver.hpp"

namespace rt::updater {

struct PlatformEntry {
    std::string url;
    std::string signature;
    std::optional<int> rollout;  // 0..100; the entry's own, or the document's
};

struct Release {
    std::string version_text;  // the document's version without its leading "v" characters
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<int> rollout;                   // the document's own, 0..100
    std::optional<PlatformEntry> single;          // form one
    std::map<std::string, PlatformEntry> platforms;  // form two
};

// A release's version as documents and signatures write it: leading "v" characters
// are ignored, so "v1.0.9" and "1.0.9" are the same version.
std::string without_v(std::string_view version);
Result<Version> parse_release_version(std::string_view version);

// Parses a release document. Required fields missing, wrong types, a version that
// is not a semantic version or a `pub_date` that is not an RFC 3339 date-time are
// errors.
Result<Release> parse_release(std::string_view json_text);

// The entry to use: form one's own, or the first of `keys` found in `platforms`;
// without a rollout of its own it takes the document's.
Result<PlatformEntry> choose_platform(const Release& release, const std::vector<std::string>& keys);

// True for an RFC 3339 date-time ("2024-05-01T10:00:00Z", "2024-05-01t10:00:00.25+02:00"):
// fields in range, the day valid for its month and year, seconds up to 60 (leap second).
bool is_rfc3339_date_time(std::string_view text);

}  // namespace rt::updater
