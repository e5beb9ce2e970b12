// Command: the native context menu of the web view, built anew for each request.
#pragma once

#include <functional>
#include <string>

#include "runtime/app.hpp"

namespace zelvora {

// The entries for an editable (14) or a non-editable (9) target.
rt::Result<rt::menu::Menu> build_context_menu(rt::App& app, bool editable);
// At the pointer, or at `at` in the window's web view (a menu asked for by keyboard).
rt::Status show_web_context_menu(rt::App& app, const rt::Window& window, bool editable,
                                 std::optional<rt::ViewPoint> at = std::nullopt);

// The same, asked for by a page: shown from the main thread once no other request
// has come for a frame. A request made while another still waits replaces it (the
// one it replaces is answered as done, since a menu does open), so a flood of
// requests builds one menu. `done` gets the outcome, on the main thread.
void request_web_context_menu(rt::App& app, std::string window_label, bool editable,
                              std::function<void(rt::Status)> done);

}  // namespace zelvora
