// The set-up hook that opens the loading window and the hidden main window, and
// the reveal that shows the main window once its first page has loaded.
#pragma once

#include "runtime/app.hpp"

namespace zelvora {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kSplashWindow = "splash";

rt::Status setup(rt::App& app);
void reveal_main_window(rt::App& app);

}  // namespace zelvora
