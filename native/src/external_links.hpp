// Command: hand a link to the operating system's default handler.
#pragma once

#include <string_view>

#include "runtime/app.hpp"

namespace zelvora {

rt::Status open_external_url(rt::App& app, std::string_view url);

}  // namespace zelvora
