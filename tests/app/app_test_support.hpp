// Support for tests of the application's commands against the real GTK backend:
// a private home and XDG folders for the whole test process, a real rt::App built
// from the packaged context, and page requests run through the command dispatcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/app.hpp"

namespace apptest {

// The folder that holds the process's home (`root()/home`), XDG configuration
// (`root()/config`) and XDG data (`root()/data`). Made before anything reads the
// environment and removed at exit.
const std::filesystem::path& root();
std::filesystem::path home();
std::filesystem::path config_home();
std::filesystem::path data_home();

// Sets HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME to fresh folders.
// Call first thing in main(): GLib reads these once per process.
void prepare_environment();

// True when this process may mount file systems privately (see test main).
bool can_mount();

// The packaged context and the default (GTK) backend, with the URL opener service
// registered as the shell registers it.
// `adjust` changes the context before the application is built from it.
std::unique_ptr<rt::App> build_real_app(const std::function<void(rt::Context&)>& adjust = {});

// A page request as the bridge hands it over, answered through the dispatcher.
struct Answer {
    bool handled = false;
    bool ok = false;
    nlohmann::json value;  // the result, or the error text as a JSON string
    std::string error() const { return value.is_string() && !ok ? value.get<std::string>() : std::string(); }
};
Answer invoke(rt::App& app, std::string_view message_json);

// A new, empty folder in the temporary folder whose name starts with `prefix`.
// (Tests run side by side in process namespaces of their own, where process ids
// repeat: a name made from one is not theirs alone.)
std::filesystem::path fresh_folder(std::string_view prefix);

// A loopback web server (python3's http.server on 127.0.0.1:8000) for one page
// named `name`, in a folder of its own that goes with it. Nothing it serves may be
// cached.
class FolderServer {
public:
    FolderServer(std::string_view name, std::string_view text);
    ~FolderServer();
    FolderServer(const FolderServer&) = delete;
    FolderServer& operator=(const FolderServer&) = delete;

private:
    std::filesystem::path dir_;
    int pid_ = -1;
};

// Writes `text` to `path`, making its parent folders.
void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);

}  // namespace apptest
