// The start address of the remote web application, its boot marker and the
// reachability probe that decides between it and the local offline page.
#pragma once

#include <functional>
#include <string>

#include "runtime/app.hpp"
#include "runtime/result.hpp"
#include "runtime/url/url.hpp"

namespace zelvora {

inline constexpr const char* kStartUrlVariable = "QVA_VIMBEL_DESKTOP_URL";
inline constexpr const char* kOfflinePage = "offline.html";

// The variable's value as read when it is set, valid UTF-8 and not blank after
// trimming white space; the built-in default otherwise.
std::string resolve_start_url();
// Milliseconds since the Unix epoch as plain decimal digits ("0" before 1970).
std::string now_millis_string();
// The start address with a `desktop_boot` pair appended to its query; fails with
// "invalid url: " and the parser's description.
rt::Result<rt::url::Url> resolve_start_url_with_boot_marker();
// TCP reachability of an http(s) address (3 s per resolved address, nothing sent);
// any other scheme counts as reachable.
bool is_remote_start_url_reachable(const rt::url::Url& url);
// The start address when reachable, the local offline page path otherwise.
std::string resolve_initial_webview_url(const rt::url::Url& start);

// Command: probe the start address again and send the calling window there, with a
// new boot marker. The probe runs off the main thread; `answer` gets the outcome on the main thread (the
// error text, or success once the navigation was requested).
void retry_start_url(rt::App& app, std::string window_label, std::function<void(rt::Status)> answer);

}  // namespace zelvora
