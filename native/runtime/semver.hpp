// Semantic versions (https://semver.org, 2.0.0): strict parsing and a total order.
//
// Order: major, minor and patch numerically; a version with a pre-release sorts
// before the same version without one, pre-release identifiers compare one by one
// (numeric ones numerically and before alphanumeric ones, alphanumeric ones in
// ASCII order, a shorter list first when all shared identifiers are equal). Build
// metadata never orders: 1.0.8+rebuild is neither newer nor older than 1.0.8, so
// a re-tagged build of the running version is not offered as an update.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace rt {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers, empty for a release
    std::vector<std::string> build;  // dot-separated build metadata identifiers

    std::string to_string() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no leading zeros in numbers,
// no empty identifiers, no surrounding spaces, no "v" prefix.
Result<Version> parse_version(std::string_view text);

// Negative, zero or positive as a has lower, the same or higher precedence than b.
// Build metadata is not looked at.
int compare(const Version& a, const Version& b);

// The same version, build metadata included.
bool identical(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }

}  // namespace rt
