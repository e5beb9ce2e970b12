/*
 * Turns JSON manifests and capabilities into flat tables of allowed and denied entries, then
 * decides from them whether a caller may use a command. The two parse functions read the texts,
 * build expands each capability against the manifest, and check scans the resulting tables. A
 * matching denial beats every allowance, whichever capability either came from. When one of their
 * checks fails, parsing and building return an error rather than a partial result.
 */
#include "runtime/acl.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "runtime/url/urlpattern.hpp"

namespace rt {

// Pattern `a*bc` on label `abbc`: the star first takes nothing and `b` matches, then `c` meets the
// second `b` and fails. The loop returns to just after the star, which now takes one `b`, and `bc`
// matches the rest. Only the latest star needs remembering, since lengthening an earlier one
// cannot help.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Glob with "*" only, matched greedily with one back-track point: linear time.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Anything left in the pattern besides stars means the label ended too soon. An empty pattern
    // therefore matches only an empty label.
    return p == pattern.size();
}

namespace {

using json = nlohmann::json;

// An absent key counts as an empty list, while a value of the wrong type is an error that starts
// with `where`, so the message tells which item is at fault.
Result<std::vector<std::string>> string_list(const json& doc, const char* key, const std::string& where) {
    std::vector<std::string> out;
    auto it = doc.find(key);
    if (it == doc.end()) return out;
    if (!it->is_array()) return error(where + ": `" + key + "` must be a list of texts");
    for (const auto& v : *it) {
        if (!v.is_string()) return error(where + ": `" + key + "` must be a list of texts");
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The false argument turns off exceptions, so malformed text comes back as a discarded value.
// Requiring an object matters to the callers, because json::value() throws on anything else.
Result<json> parse_json(std::string_view text, const char* what) {
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return error(std::string(what) + " is not a JSON object");
    return doc;
}

}  // namespace

Result<Manifest> Acl::parse_manifest(std::string_view text) {
    auto doc = parse_json(text, "permission manifest");
    if (!doc) return std::move(doc).take_error();
    Manifest manifest;
    for (const auto& p : doc->value("permissions", json::array())) {
        if (!p.is_object() || !p.contains("identifier") || !p["identifier"].is_string())
            return error("permission manifest: every permission needs an identifier");
        Permission perm;
        perm.identifier = p["identifier"].get<std::string>();
        const std::string where = "permission `" + perm.identifier + "`";
        if (p.contains("description") && p["description"].is_string())
            perm.description = p["description"].get<std::string>();
        const json commands = p.value("commands", json::object());
        auto allow = string_list(commands, "allow", where);
        auto deny = string_list(commands, "deny", where);
        if (!allow) return std::move(allow).take_error();
        if (!deny) return std::move(deny).take_error();
        perm.allow = std::move(*allow);
        perm.deny = std::move(*deny);
        manifest.permissions.push_back(std::move(perm));
    }
    for (const auto& s : doc->value("sets", json::array())) {
        if (!s.is_object() || !s.contains("identifier") || !s["identifier"].is_string())
            return error("permission manifest: every permission set needs an identifier");
        PermissionSet set;
        set.identifier = s["identifier"].get<std::string>();
        set.description = s.value("description", "");
        auto members = string_list(s, "permissions", "permission set `" + set.identifier + "`");
        if (!members) return std::move(members).take_error();
        set.permissions = std::move(*members);
        manifest.sets.push_back(std::move(set));
    }
    return manifest;
}

Result<Capability> Acl::parse_capability(std::string_view text) {
    auto doc = parse_json(text, "capability");
    if (!doc) return std::move(doc).take_error();
    Capability cap;
    if (!doc->contains("identifier") || !(*doc)["identifier"].is_string())
        return error("capability: an identifier is required");
    cap.identifier = (*doc)["identifier"].get<std::string>();
    const std::string where = "capability `" + cap.identifier + "`";
    cap.description = doc->value("description", "");
    // Leaving out `local` grants the packaged pages too. A capability meant for remote pages alone
    // has to say `"local": false`.
    cap.local = doc->value("local", true);
    auto windows = string_list(*doc, "windows", where);
    auto webviews = string_list(*doc, "webviews", where);
    auto perms = string_list(*doc, "permissions", where);
    if (!windows) return std::move(windows).take_error();
    if (!webviews) return std::move(webviews).take_error();
    if (!perms) return std::move(perms).take_error();
    cap.windows = std::move(*windows);
    cap.webviews = std::move(*webviews);
    cap.permissions = std::move(*perms);
    if (auto remote = doc->find("remote"); remote != doc->end()) {
        auto urls = string_list(*remote, "urls", where);
        if (!urls) return std::move(urls).take_error();
        cap.remote_urls = std::move(*urls);
    }
    return cap;
}

Result<Acl> Acl::build(const Manifest& manifest, const std::vector<Capability>& capabilities) {
    Acl acl;
    for (const auto& cap : capabilities) {
        // Expand permission sets into permissions, keeping the order and dropping repeats.
        std::vector<const Permission*> perms;
        std::set<std::string> seen;
        // Collects pointers into manifest.permissions, which stay valid for the length of build;
        // the entries made from them hold copies, so the finished Acl does not depend on the
        // manifest.
        auto add = [&](const std::string& id) -> Status {
            for (const auto& p : manifest.permissions)
                if (p.identifier == id) {
                    if (seen.insert(id).second) perms.push_back(&p);
                    return {};
                }
            return error("capability `" + cap.identifier + "` names the unknown permission `" + id + "`");
        };
        for (const auto& id : cap.permissions) {
            // A set is looked up before a permission, so a shared identifier means the set.
            // Members go straight to add, which knows only permissions: sets do not nest.
            auto set = std::find_if(manifest.sets.begin(), manifest.sets.end(),
                                    [&](const PermissionSet& s) { return s.identifier == id; });
            if (set != manifest.sets.end()) {
                for (const auto& member : set->permissions)
                    if (auto st = add(member); !st) return std::move(st).take_error();
            } else if (auto st = add(id); !st) {
                return std::move(st).take_error();
            }
        }
        // Origins: the packaged pages, then each remote pattern in order.
        struct Origin {
            bool local;
            std::shared_ptr<const url::Pattern> pattern;
            std::string text;
        };
        std::vector<Origin> origins;
        if (cap.local) origins.push_back({true, nullptr, {}});
        for (const auto& text : cap.remote_urls) {
            auto pattern = url::Pattern::parse(text);
            if (!pattern)
                return error("capability `" + cap.identifier + "`: invalid remote address pattern `" + text +
                             "`: " + pattern.error());
            // The compiled pattern is shared by all entries made from this origin, so it is parsed
            // only once.
            origins.push_back({false, std::make_shared<const url::Pattern>(std::move(*pattern)), text});
        }
        for (const auto& w : cap.windows)
            if (w.empty()) return error("capability `" + cap.identifier + "`: empty window pattern");
        // Writes one entry per combination: 3 commands, 2 origins and 2 windows give 12. An empty
        // list among these gives none, so a capability without window patterns grants nothing.
        auto emit = [&](const std::vector<std::string>& commands, std::vector<ResolvedEntry>& into) {
            for (const auto& command : commands)
                for (const auto& origin : origins)
                    for (const auto& window : cap.windows)
                        into.push_back({command, window, cap.webviews, origin.local, origin.pattern, origin.text});
        };
        for (const Permission* p : perms) {
            emit(p->allow, acl.allowed_);
            emit(p->deny, acl.denied_);
        }
    }
    return acl;
}

std::vector<ResolvedEntry> Acl::check(std::string_view command, std::string_view window_label,
                                      std::string_view webview_label, const CallerOrigin& origin) const {
    std::lock_guard lock(mutex_);
    // The caller's address is parsed once for all entries. If that fails, `address` stays empty,
    // no remote entry can match, and the caller is refused.
    std::optional<url::Url> address;
    if (!origin.local) {
        auto parsed = url::parse(origin.url);
        if (parsed) address = std::move(*parsed);
    }
    auto matches = [&](const ResolvedEntry& e) {
        if (e.command != command) return false;
        bool origin_ok = origin.local ? e.local : (!e.local && e.remote && address && e.remote->test(*address));
        if (!origin_ok) return false;
        // Either label is enough: a matching window pattern covers the window whatever the web
        // view is called, and the web-view patterns are tried only after that.
        if (label_matches(e.window_pattern, window_label)) return true;
        return std::any_of(e.webview_patterns.begin(), e.webview_patterns.end(),
                           [&](const std::string& p) { return label_matches(p, webview_label); });
    };
    // Denials must be scanned first, because one match overrides all allowed entries. A denial
    // reaches only the origins and labels of the capability that brought it in.
    for (const auto& e : denied_)
        if (matches(e)) return {};
    std::vector<ResolvedEntry> kept;
    for (const auto& e : allowed_)
        if (matches(e)) kept.push_back(e);
    return kept;
}

}  // namespace rt
