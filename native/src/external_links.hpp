// Command: hand a link to the operating system's default handler; and the main
// window's navigations to schemes the web view cannot show, which go the same way.
#pragma once

#include <string_view>

#include "runtime/app.hpp"

namespace zelvora {

rt::Status open_external_url(rt::App& app, std::string_view url);

// Whether a main-frame navigation loads in the web view. Web addresses and the
// shell's own pages load; a link of a scheme the system handles for the shell
// (mailto:, tel:) goes to the system's handler exactly as open_external_url sends
// it, for pages that may call open_external_url, and the page stays; anything else
// is refused and the page stays. Each refusal is one line on standard error. What
// was dropped on the view never loads (the page stays, nothing is said).
rt::NavigationVerdict judge_navigation(rt::App& app, const rt::WebView& view, const rt::NavigationRequest& request);

}  // namespace zelvora
