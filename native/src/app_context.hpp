// The packaged application context: configuration, local pages, window icon and
// permission tables, all compiled in.
#pragma once

#include "runtime/context.hpp"
#include "runtime/result.hpp"

namespace zelvora {

rt::Result<rt::Context> build_app_context();

}  // namespace zelvora
