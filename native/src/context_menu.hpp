// Command: the native context menu of the web view, built anew for each request.
#pragma once

#include "runtime/app.hpp"

namespace zelvora {

// The entries for an editable (14) or a non-editable (9) target.
rt::Result<rt::menu::Menu> build_context_menu(rt::App& app, bool editable);
// At the pointer, or at `at` in the window's web view (a menu asked for by keyboard).
rt::Status show_web_context_menu(rt::App& app, const rt::Window& window, bool editable,
                                 std::optional<rt::ViewPoint> at = std::nullopt);

}  // namespace zelvora
