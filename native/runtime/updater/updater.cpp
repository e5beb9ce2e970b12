#include "runtime/updater/updater.hpp"

#include <sys/mman.h>

#include <mutex>
#include <utility>

#include "runtime/semver.hpp"
#include "runtime/updater/http.hpp"
#include "runtime/updater/install.hpp"
#include "runtime/updater/minisign.hpp"
#include "runtime/updater/platform.hpp"
#include "runtime/updater/release.hpp"

namespace rt::updater {

// A release document larger than this is not a release document.
constexpr std::size_t kMaxReleaseDocument = 4 * 1024 * 1024;
// Memory reserved up front for an archive whose size the server announced.
constexpr std::uint64_t kMaxReserve = 1ull << 30;

struct Updater::State {
    Version current;
    minisign::PublicKey key;
    PlatformWords platform;
    // One transfer at a time through one handle (connection reuse between the
    // check and the download).
    mutable std::mutex transfer;
    mutable std::unique_ptr<http::Session> session;
    // Found once, at creation: after an installation /proc/self/exe names the
    // moved-away old program, not the installed one.
    Result<std::filesystem::path> bundle = error(std::string(kNoBundleError));
    std::string program_name;
};

Result<Updater> Updater::create(Settings settings) {
    if (settings.endpoints.empty()) return error("no update endpoint is configured");
    auto state = std::make_shared<State>();
    state->platform = running_platform();
    for (const auto& endpoint : settings.endpoints) {
        // Judge the address the template becomes, placeholders filled in.
        if (!http::is_https_url(fill_endpoint(endpoint, settings.current_version, state->platform)))
            return error("the update endpoint \"" + endpoint + "\" is not an https URL");
    }
    auto version = parse_version(settings.current_version);
    if (!version) return error("the current version cannot be used: " + version.error());
    state->current = std::move(*version);
    auto key = minisign::decode_public_key(settings.pubkey);
    if (!key) return std::move(key).take_error();
    state->key = *key;
    http::Client client;
    client.user_agent = settings.user_agent;
    if (!settings.extra_ca_file.empty()) {
        auto bundle = http::ca_bundle_with(settings.extra_ca_file);
        if (!bundle) return std::move(bundle).take_error();
        client.ca_bundle = std::move(*bundle);
    }
    state->session = std::make_unique<http::Session>(std::move(client));
    std::filesystem::path program;
    if (auto running = running_program()) program = *running;
    if (!settings.bundle_override.empty())
        state->bundle = settings.bundle_override;
    else if (!program.empty())
        state->bundle = bundle_of_program(program);
    state->program_name = !settings.program_name.empty() ? settings.program_name
                                                         : program.filename().string();
    return Updater(std::move(settings), std::move(state));
}

Result<std::optional<Offer>> Updater::check() const {
    const State& s = *state_;
    std::optional<std::string> transport_failure;
    for (const auto& endpoint : settings_.endpoints) {
        const std::string url = fill_endpoint(endpoint, settings_.current_version, s.platform);
        std::string body;
        bool too_large = false;
        std::lock_guard lock(s.transfer);
        auto reply = s.session->get(url, "application/json",
                               [&](std::string_view chunk, std::optional<std::uint64_t>) {
                                   if (body.size() + chunk.size() > kMaxReleaseDocument) {
                                       too_large = true;
                                       return false;
                                   }
                                   body.append(chunk);
                                   return true;
                               });
        if (!reply) {
            transport_failure = reply.error();
            continue;
        }
        if (reply->status == 204) return std::optional<Offer>{};
        if (reply->status < 200 || reply->status > 299) continue;
        if (too_large) return error("the updater response is larger than 4 MiB");

        auto release = parse_release(body);
        if (!release) return std::move(release).take_error();
        // The platform entry is chosen before the versions are compared: a
        // document without an entry for this platform is an error either way.
        auto entry = choose_platform(*release, platform_keys(s.platform));
        if (!entry) return std::move(entry).take_error();
        if (compare(release->version, s.current) <= 0) return std::optional<Offer>{};
        return std::optional<Offer>(Offer{settings_.current_version, release->version_text,
                                          release->notes, release->pub_date, entry->url,
                                          entry->signature});
    }
    if (transport_failure) return error(*transport_failure);
    return error("Could not fetch a valid release JSON from the remote");
}

namespace {

// Large archives: ask for transparent huge pages before the buffer is first
// touched, which saves most of the page faults of filling it.
void prefer_huge_pages(std::string& buffer) {
    constexpr std::uintptr_t huge = 2u << 20;
    if (buffer.capacity() < 4 * huge) return;
    auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t end = begin + buffer.capacity();
    begin = (begin + huge - 1) & ~(huge - 1);
#ifdef MADV_HUGEPAGE  // Linux only
    if (end > begin) madvise(reinterpret_cast<void*>(begin), (end - begin) & ~(huge - 1), MADV_HUGEPAGE);
#endif
}

}  // namespace

Result<std::string> Updater::fetch(const Offer& offer, const ChunkObserver& on_chunk,
                                   const FinishObserver& on_finish, minisign::Blake2b512* hash) const {
    if (!http::is_https_url(offer.url))
        return error("the release archive address \"" + offer.url + "\" is not an https URL");
    std::string archive;
    bool reserved = false;
    std::lock_guard lock(state_->transfer);
    auto reply = state_->session->get(offer.url, "application/octet-stream",
                                      [&](std::string_view chunk, std::optional<std::uint64_t> total) {
                                          if (!reserved && total) {
                                              archive.reserve(static_cast<std::size_t>(std::min(*total, kMaxReserve)));
                                              prefer_huge_pages(archive);
                                              reserved = true;
                                          }
                                          archive.append(chunk);
                                          // Hashing each chunk while it is in the cache is cheaper
                                          // than a second pass over the whole archive.
                                          if (hash) hash->update(chunk);
                                          if (on_chunk) on_chunk(chunk.size(), total);
                                          return true;
                                      });
    if (!reply) return std::move(reply).take_error();
    if (reply->status < 200 || reply->status > 299)
        return error("Download request failed with status: " + std::to_string(reply->status));
    if (on_finish) on_finish();
    return archive;
}

Result<std::string> Updater::download(const Offer& offer, const ChunkObserver& on_chunk,
                                      const FinishObserver& on_finish) const {
    return fetch(offer, on_chunk, on_finish, nullptr);
}

Status Updater::verify(const Offer& offer, std::string_view archive) const {
    auto signature = minisign::decode_signature(offer.signature);
    if (!signature) return std::move(signature).take_error();
    return minisign::verify(state_->key, *signature, archive);
}

Result<std::string> Updater::download_verified(const Offer& offer, const ChunkObserver& on_chunk,
                                               const FinishObserver& on_finish) const {
    minisign::Blake2b512 hash;
    auto archive = fetch(offer, on_chunk, on_finish, &hash);
    if (!archive) return archive;
    auto signature = minisign::decode_signature(offer.signature);
    if (!signature) return std::move(signature).take_error();
    // The prehashed form signs the BLAKE2b-512 hash, computed during the download;
    // the older form signs the archive itself.
    auto verified = signature->prehashed ? minisign::verify_prehashed(state_->key, *signature, hash.finish())
                                         : minisign::verify(state_->key, *signature, *archive);
    if (!verified) return std::move(verified).take_error();
    return archive;
}

Status Updater::install(std::string_view archive) const {
    if (!state_->bundle) return error(state_->bundle.error());
    return install_bundle(archive, *state_->bundle, state_->program_name);
}

Status Updater::download_and_install(const Offer& offer, const ChunkObserver& on_chunk,
                                     const FinishObserver& on_finish) const {
    auto archive = download_verified(offer, on_chunk, on_finish);
    if (!archive) return std::move(archive).take_error();
    return install(*archive);
}

std::filesystem::path Updater::installed_program() const {
    if (!state_->bundle) return {};
    return *state_->bundle / program_folder() / state_->program_name;
}

}  // namespace rt::updater
