// The application context: everything the program packages at build time and
// hands to the window shell before the event loop starts. Immutable once built.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/acl.hpp"
#include "runtime/result.hpp"
#include "runtime/semver.hpp"
#include "runtime/updater/limits.hpp"

namespace rt {

struct Icon {
    int width = 0;
    int height = 0;
    std::string_view rgba;  // 8-bit RGBA, rows top to bottom
};

// One local page, stored as a complete Brotli stream under its absolute path.
struct PackedPage {
    std::string_view path;
    std::string_view compressed;
};

struct SecurityConfig {
    std::optional<std::string> content_security_policy;  // none: pages are served without one
    bool freeze_prototype = false;
    bool global_api = true;         // every page gets the bridge's page-side API object
    bool local_file_access = false; // pages cannot load files from disk by path
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string extra_ca_file;  // empty in production builds
    std::uint64_t max_archive_bytes = 1ull << 30;  // largest release archive downloaded
    updater::TransferLimits limits;                 // how long the check and the download may take
    bool allow_insecure_transport = false;
};

// Bounds of the bulk bytes a page request may carry (see bridge.hpp).
struct BridgeConfig {
    std::uint64_t max_bulk_bytes = 4ull << 30;  // the longest length a request may announce
    // A transfer that receives no bytes for this long ends, and its sink with it.
    std::chrono::milliseconds bulk_idle_limit{30000};
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    SecurityConfig security;
    UpdaterConfig updater;
    BridgeConfig bridge;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
};

struct Context {
    Config config;
    PackageInfo package;
    std::span<const PackedPage> pages;
    Icon icon;  // the window icon
    Icon logo;  // the About dialog's logo where no installed icon is as large
    Acl acl;

    // The local page for a requested path: one trailing "/" dropped, percent-decoded,
    // then the path, path + ".html", path + "/index.html", and "/index.html" itself.
    // Returns the decompressed HTML, or an error when a stored page does not decode.
    Result<std::string> page(std::string_view request_path) const;
};

// Decode one complete Brotli stream.
Result<std::string> brotli_decode(std::string_view compressed);

}  // namespace rt
