// Permission tables: which page may call which command. Checked by the window
// shell for every page request before the application's dispatcher runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace rt {
namespace url { class Pattern; }

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;  // command names
    std::vector<std::string> deny;
    std::optional<std::string> description;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

// A grant: windows and web views by label pattern, packaged pages and/or remote
// addresses (URL Pattern constructor strings), and the permissions it grants.
struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::vector<std::string> remote_urls;
    std::vector<std::string> permissions;  // permission or permission-set identifiers
};

struct Manifest {
    std::vector<Permission> permissions;
    std::vector<PermissionSet> sets;
};

// Where a request comes from: a packaged local page, or a page at a full address.
struct CallerOrigin {
    bool local = false;
    std::string url;  // the page's current address when remote
};

struct ResolvedEntry {
    std::string command;
    std::string window_pattern;
    std::vector<std::string> webview_patterns;
    bool local = false;                           // matches packaged local pages
    std::shared_ptr<const url::Pattern> remote;   // matches remote addresses
    std::string remote_text;
};

class Acl {
public:
    // Resolve the grants against the manifest. A label or address pattern that
    // does not parse, or a grant naming an unknown permission, is an error.
    static Result<Acl> build(const Manifest& manifest, const std::vector<Capability>& capabilities);
    // Parse the JSON forms kept in native/capabilities/.
    static Result<Manifest> parse_manifest(std::string_view json);
    static Result<Capability> parse_capability(std::string_view json);

    // The allowed entries that match; empty means refused.
    std::vector<ResolvedEntry> check(std::string_view command, std::string_view window_label,
                                     std::string_view webview_label, const CallerOrigin& origin) const;

    const std::vector<ResolvedEntry>& allowed() const { return allowed_; }

    Acl() = default;
    Acl(Acl&& other) noexcept : allowed_(std::move(other.allowed_)), denied_(std::move(other.denied_)) {}
    Acl& operator=(Acl&& other) noexcept {
        allowed_ = std::move(other.allowed_);
        denied_ = std::move(other.denied_);
        return *this;
    }

private:
    std::vector<ResolvedEntry> allowed_;
    std::vector<ResolvedEntry> denied_;
    mutable std::mutex mutex_;
};

// Window and web-view label patterns: "*" matches any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace rt
