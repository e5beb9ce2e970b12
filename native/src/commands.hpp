// The command dispatcher: routes a page request to one of the shell's five
// commands, extracting and checking its arguments first.
#pragma once

#include "runtime/app.hpp"
#include "runtime/bridge.hpp"

namespace zelvora {

bool dispatch_command(rt::App& app, rt::InvokeRequest& request);

}  // namespace zelvora
