// The start-up script of the main web view: publishes the start address and the
// shell bridge object, and routes right clicks to the native context menu.
#pragma once

#include <string>
#include <string_view>

namespace zelvora {

// A double-quoted script string literal for `text`.
std::string js_string_literal(std::string_view text);
// "dev" for dev/local/development (any case, trimmed), "prod" for everything else.
std::string normalize_release_channel(std::string_view channel);
// The lower-case name of the running operating system for the bridge object.
std::string native_platform_name();
std::string build_initialization_script(std::string_view start_url);

}  // namespace zelvora
