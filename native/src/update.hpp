// Command: check for a release, download, verify and install it, then restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app.hpp"
#include "runtime/updater/rollout.hpp"

namespace zelvora {

// The answer to check_and_install_update.
struct NativeUpdaterResult {
    std::string status;  // "no_update" or "installed"
    std::string current_version;
    std::optional<std::string> version;  // null with "no_update"
    std::uint64_t downloaded_bytes = 0;  // sum of the received chunk lengths
    std::optional<std::uint64_t> content_length;  // as last announced; null when none
};

// Keys in declaration order; absent values are null.
nlohmann::ordered_json to_json(const NativeUpdaterResult& result);

// The page's command: runs on the application's worker and answers through the
// responder, on the main thread, when the update has ended. After an installation
// the restart is requested first, then the answer leaves. A call while an update of
// this application runs is refused (the text is in update.cpp). An application
// that ends during the update stops it (nothing is installed after that) and
// answers nothing.
void start_check_and_install_update(rt::App& app, rt::Responder responder);

// The update itself, on the calling thread: create, check, download and install.
// `asked` says whether the user asked for this check (staged rollouts: a user's
// check is offered every release that is rolled out at all). Failures carry one of three prefixes: "初始化自动更新失败：", "检查自动更新失败：",
// "下载或安装自动更新失败：". After an installation `installed_program`, when given,
// names the program to start again. The transfers end when `cancel` (when given)
// becomes true.
rt::Result<NativeUpdaterResult> check_and_install_update(
    rt::App& app, std::filesystem::path* installed_program = nullptr,
    rt::updater::Asked asked = rt::updater::Asked::Automatically, const std::atomic<bool>* cancel = nullptr);

}  // namespace zelvora
