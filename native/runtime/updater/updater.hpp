// The in-app updater service: asks a signed release endpoint over HTTPS whether a
// newer release exists, downloads it, verifies its minisign signature and installs
// the bundle in place of the running one. No GTK or WebKit here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace rt::updater {

struct Settings {
    std::vector<std::string> endpoints;  // URL templates with {{placeholders}}; https only
    std::string pubkey;                  // Base64 of a minisign public-key file
    std::string current_version;         // the running version, a semantic version
    std::string user_agent;              // product token and version
    std::string extra_ca_file;           // test builds only: a CA trusted besides the system's
    // Where the running bundle lives; empty means "find it from the running program".
    std::filesystem::path bundle_override;
};

struct Offer {
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// length of this chunk, total announced by the server (Content-Length) if any
using ChunkObserver = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;
using FinishObserver = std::function<void()>;

class Updater {
public:
    // Fails for settings the service cannot use (no endpoint, an endpoint that is
    // not https, a version that does not parse, a key that does not decode).
    static Result<Updater> create(Settings settings);

    // No offer (nullopt) or one offer newer than the running version.
    Result<std::optional<Offer>> check() const;

    // Download, verify, install. Nothing is installed unless the signature verifies.
    Status download_and_install(const Offer& offer, const ChunkObserver& on_chunk,
                                const FinishObserver& on_finish) const;

    // The program file inside the installed bundle, to start again after an install.
    std::filesystem::path installed_program() const;

private:
    explicit Updater(Settings s) : settings_(std::move(s)) {}
    Settings settings_;
};

}  // namespace rt::updater
