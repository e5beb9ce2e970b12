// The packaged application context: configuration, local pages, window icon and
// permission tables, all compiled in.
#pragma once

#include <optional>

#include "runtime/context.hpp"
#include "runtime/result.hpp"

namespace zelvora {

// Builds with tests lower the bulk cap to ZELVORA_TEST_MAX_BULK_BYTES when it is set
// (never raise it), so that tests reach it without gigabytes of data.
rt::Result<rt::Context> build_app_context();

// Test builds only: the positive whole number in environment variable `variable`;
// nothing when it is unset or not such a number, and always nothing in other builds.
std::optional<unsigned long long> test_setting(const char* variable);

}  // namespace zelvora
