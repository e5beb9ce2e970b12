// The set-up hook that opens the loading window and the hidden main window, and
// the reveal that shows the main window once its first page has loaded.
#pragma once

#include <chrono>
#include <functional>

#include "runtime/app.hpp"

namespace zelvora {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kSplashWindow = "splash";

rt::Status setup(rt::App& app);
void reveal_main_window(rt::App& app);

// Started once the main window is open: reveals it through `fire` if its first page
// has not done so first. The shell's own waits 20 seconds on a thread of its own;
// tests put in one that fires when they choose. Empty: the shell's own.
using RevealTimer = std::function<void(rt::App& app, std::function<void()> fire)>;
void use_reveal_timer(RevealTimer timer);

// How long a main-frame load of a remote page may wait for its first response
// before it fails like a refused connection (20 s; builds with tests read
// ZELVORA_TEST_LOAD_STALL_MS).
std::chrono::milliseconds load_stall_limit();
// How long the shell's own reveal timer waits (20 s; builds with tests read
// ZELVORA_TEST_REVEAL_MS).
std::chrono::milliseconds reveal_timeout();

}  // namespace zelvora
