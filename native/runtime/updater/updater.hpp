// The in-app updater service: asks a signed release endpoint over HTTPS whether a
// newer release exists, downloads it, verifies its minisign signature and installs
// the bundle in place of the running one. No GTK or WebKit here.
//
// On Linux the endpoint sees target "linux", the machine's processor word
// ("x86_64", "aarch64", ...) and bundle type "app"; the bundle layout and the
// installation are described in install.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/updater/archive_file.hpp"
#include "runtime/updater/limits.hpp"
#include "runtime/updater/rollout.hpp"

namespace rt::updater {

namespace minisign {
struct Signature;
}

// A release document larger than this is not a release document.
inline constexpr std::size_t kMaxReleaseDocument = 4 * 1024 * 1024;

struct Settings {
    std::vector<std::string> endpoints;  // URL templates with {{placeholders}}; https only
    std::string pubkey;                  // Base64 of a minisign public-key file
    std::string current_version;         // the running version, a semantic version
    std::string user_agent;              // product token and version
    std::string extra_ca_file;           // test builds only: a CA trusted besides the system's
    // Where this installation keeps its rollout bucket (rollout.hpp); empty: a
    // bucket drawn anew for every check.
    std::filesystem::path state_folder;
    // Where the running bundle lives; empty means "find it from the running program".
    std::filesystem::path bundle_override;
    // The program's file name inside <bundle>/bin; empty means the running program's.
    std::string program_name;
    // A release archive larger than this is refused while it arrives.
    std::uint64_t max_archive_bytes = 1ull << 30;
    // Time limits of the check and the download, so that a hung or trickling
    // server cannot hold the one-update-at-a-time slot until the application restarts.
    TransferLimits limits;
    // When set, a check or download in progress ends (within about a second) once
    // this becomes true, and nothing is installed after it: the application is
    // ending and waits for the thread that runs the update.
    const std::atomic<bool>* cancel = nullptr;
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

// The release version a signature vouches for: every `version:<v>` token of its
// trusted comment (tokens are separated by spaces or tabs) must name a version of
// the same precedence as `offered` (leading "v" characters and build metadata
// ignored, as the versions are compared everywhere else), and there must be one.
// Without it an older, properly signed archive could be offered under a newer
// version.
Status check_signed_version(const minisign::Signature& signature, const std::string& offered);

class Updater {
public:
    // Fails for settings the service cannot use (no endpoint, an endpoint that is
    // not https, a version that does not parse, a key that does not decode, an
    // extra CA file that cannot be read).
    static Result<Updater> create(Settings settings);

    // No offer (nullopt) or one offer newer than the running version whose rollout
    // admits this installation (rollout.hpp): a check the user asked for is offered
    // every release whose rollout is above 0. The release document must arrive whole
    // within the limits' document time.
    Result<std::optional<Offer>> check(Asked asked = Asked::Automatically) const;

    // Download, verify, install. Nothing is installed unless the signature verifies
    // and vouches for the offered version. The observers run on the calling thread
    // during the transfer and must not call back into this updater.
    Status download_and_install(const Offer& offer, const ChunkObserver& on_chunk,
                                const FinishObserver& on_finish) const;

    // The steps of download_and_install, for callers that need them apart.
    // download: the archive streamed into an unnamed file beside the bundle (in the
    // temporary folder when there is no bundle), hashed as it arrives, observed
    // chunk by chunk; the finish observer is called once after the last chunk of a
    // successful transfer. A body longer than announced or than the maximum archive
    // size fails, and so does a transfer slower than the limits allow.
    Result<ArchiveFile> download(const Offer& offer, const ChunkObserver& on_chunk,
                                 const FinishObserver& on_finish) const;
    // The signature over the archive with the configured key, and the release
    // version its trusted comment carries (`version:<v>`) against the offer's.
    // Ends the archive file's hashing: call it once.
    Status verify(const Offer& offer, ArchiveFile& archive) const;
    Status install(const ArchiveFile& archive) const;

    // Finishes an installation of this bundle that was killed half-way (install.hpp):
    // what it did, one line each. For the application's start.
    std::vector<std::string> recover_interrupted_install() const;

    // The program file inside the installed bundle, to start again after an install.
    std::filesystem::path installed_program() const;

private:
    struct State;
    explicit Updater(Settings s, std::shared_ptr<const State> state)
        : settings_(std::move(s)), state_(std::move(state)) {}
    Settings settings_;
    std::shared_ptr<const State> state_;
};

}  // namespace rt::updater
