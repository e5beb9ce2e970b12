// Command: check for a release, download, verify and install it, then restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app.hpp"

namespace zelvora {

struct NativeUpdaterResult {
    std::string status;  // "no_update" or "installed"
    std::string current_version;
    std::optional<std::string> version;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> content_length;
};

// Keys in declaration order.
nlohmann::ordered_json to_json(const NativeUpdaterResult& result);

// Runs on a task of its own; the answer goes back through the responder.
void start_check_and_install_update(rt::App& app, rt::Responder responder);
// On success after an install, `installed_program` names the program to start again.
rt::Result<NativeUpdaterResult> check_and_install_update(rt::App& app,
                                                         std::filesystem::path* installed_program = nullptr);

}  // namespace zelvora
