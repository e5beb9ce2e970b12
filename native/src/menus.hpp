// The application menu bar and the actions behind its custom items.
#pragma once

#include <string_view>

#include "runtime/app.hpp"

namespace zelvora {

inline constexpr const char* kMenuBack = "menu.view.back";
inline constexpr const char* kMenuForward = "menu.view.forward";
inline constexpr const char* kMenuReload = "menu.view.reload";
inline constexpr const char* kMenuClearCacheReload = "menu.view.clear-cache-reload";
inline constexpr const char* kMenuCheckUpdate = "menu.help.check-update";
inline constexpr const char* kMenuWebsite = "menu.help.website";

rt::Result<rt::menu::Menu> build_app_menu(rt::App& app);
void handle_menu_action(rt::App& app, std::string_view id);
// Sends the main web view to the web application's cache-reset page.
rt::Status navigate_to_app_cache_reset(const rt::Window& main);

}  // namespace zelvora
