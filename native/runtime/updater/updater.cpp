/*
 * Turns settings into an updater that asks for an offer, fetches its archive, checks it and hands
 * it to the installer. Creation works out the platform, version, key, bundle and program name
 * once, and later calls read them from a state that copies of the updater share. A check walks the
 * endpoints until one gives a final answer; an accepted offer then goes through download,
 * verification and installation, and a failure ends the sequence. Check and download take the same
 * mutex because they use one HTTP session. Verification needs the complete archive and may finish
 * its running hash, so it follows the transfer.
 */
#include "runtime/updater/updater.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "runtime/semver.hpp"
#include "runtime/updater/http.hpp"
#include "runtime/updater/install.hpp"
#include "runtime/updater/minisign.hpp"
#include "runtime/updater/platform.hpp"
#include "runtime/updater/release.hpp"

namespace rt::updater {

// Reached through a pointer to const, so the const methods and all copies of an Updater work on
// the same values. The mutex and the session are mutable because a transfer has to change them;
// the rest stays as create left it.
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

// The first unusable setting ends creation with its error. A bundle that cannot be found is not
// such a case: the state keeps the error in its place, so checks still work and install reports
// it.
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
    // If the running program cannot be determined, the path stays empty. The bundle then keeps its
    // initial error unless an override is set, and the program name is empty unless the settings
    // give one.
    if (auto running = running_program()) program = *running;
    if (!settings.bundle_override.empty())
        state->bundle = settings.bundle_override;
    else if (!program.empty())
        state->bundle = bundle_of_program(program);
    state->program_name = !settings.program_name.empty() ? settings.program_name
                                                         : program.filename().string();
    return Updater(std::move(settings), std::move(state));
}

// A transport failure or a status outside 200 to 299 moves on to the next endpoint. A 204, an
// unusable document or a release that is not to be offered ends the check, so later endpoints are
// fallbacks and not further sources of releases.
Result<std::optional<Offer>> Updater::check(Asked asked) const {
    const State& s = *state_;
    std::optional<std::string> transport_failure;
    for (const auto& endpoint : settings_.endpoints) {
        const std::string url = fill_endpoint(endpoint, settings_.current_version, s.platform);
        std::string body;
        bool too_large = false;
        // Held until this endpoint's iteration ends and taken again for the next, so a waiting
        // download can get in between two attempts.
        std::lock_guard lock(s.transfer);
        auto reply = s.session->get(url, "application/json",
                               [&](std::string_view chunk, std::optional<std::uint64_t>) {
                                   // Tested before appending, so the body never exceeds the limit
                                   // of 4194304 bytes: with 4194300 bytes collected, a chunk of 4
                                   // is taken and a chunk of 5 stops the transfer.
                                   if (body.size() + chunk.size() > kMaxReleaseDocument) {
                                       too_large = true;
                                       return false;
                                   }
                                   body.append(chunk);
                                   return true;
                               },
                               http::Limits{settings_.limits.document_time, 0, {}, {}, settings_.cancel});
        if (!reply) {
            // Kept in case no endpoint answers usefully. If the first cannot be reached and the
            // second replies 404, the first one's failure is reported and not the general message.
            transport_failure = reply.error();
            continue;
        }
        // Must come before the range test, which 204 would pass, leaving an empty body to be
        // parsed as a release.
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
        // The bucket is passed as a function, so it is looked up only if the rollout decision
        // calls for it.
        if (!rollout_admits(entry->rollout, asked, [&] { return installation_bucket(settings_.state_folder); }))
            return std::optional<Offer>{};
        return std::optional<Offer>(Offer{settings_.current_version, release->version_text,
                                          release->notes, release->pub_date, entry->url,
                                          entry->signature});
    }
    if (transport_failure) return error(*transport_failure);
    return error("Could not fetch a valid release JSON from the remote");
}

Status check_signed_version(const minisign::Signature& signature, const std::string& offered) {
    constexpr std::string_view kToken = "version:";
    const std::string_view comment = signature.trusted_comment;
    auto want = parse_release_version(offered);
    if (!want) return error("the offered version \"" + offered + "\" cannot be used: " + want.error());
    bool named = false;
    std::size_t at = 0;
    // With "file:a version:1.2.0" (20 characters), the first token ends at 6 and is skipped. The
    // second starts at 7, finds no separator and ends at 20; the position becomes 21 and the loop
    // stops. Two separators in a row give an empty token, which is skipped too.
    while (at < comment.size()) {
        const std::size_t end = std::min(comment.find_first_of(" \t", at), comment.size());
        const std::string_view token = comment.substr(at, end - at);
        at = end + 1;
        if (token.substr(0, kToken.size()) != kToken) continue;
        const std::string_view signed_version = token.substr(kToken.size());
        auto got = parse_release_version(signed_version);
        // Build metadata never orders versions, so it names no other release:
        // "1.0.9+b.7" vouches for 1.0.9, as the document's 1.0.9 counts as
        // 1.0.9+b.7 when versions are compared.
        if (!got || compare(*got, *want) != 0)
            return error("the signature is for version \"" + std::string(signed_version) +
                         "\", not for the offered version " + offered);
        // The loop goes on after a match, so a later token naming another version still fails the
        // signature.
        named = true;
    }
    if (!named)
        return error("the signature's trusted comment names no release version (version:<v>), so it "
                     "cannot vouch for version " + offered);
    return {};
}

Result<ArchiveFile> Updater::download(const Offer& offer, const ChunkObserver& on_chunk,
                                      const FinishObserver& on_finish) const {
    if (!http::is_https_url(offer.url))
        return error("the release archive address \"" + offer.url + "\" is not an https URL");
    // Beside the bundle, on the file system the new bundle is unpacked to; in the
    // temporary folder when the user may not write there (macOS then installs with
    // administrator rights, install.hpp).
    std::error_code ec;
    // Made absolute first, because a relative bundle path of one component has an empty parent.
    std::filesystem::path folder =
        state_->bundle ? std::filesystem::absolute(*state_->bundle, ec).parent_path()
                       : std::filesystem::temp_directory_path(ec);
    if (can_ask_for_administrator() && ::access(folder.c_str(), W_OK) != 0)
        folder = std::filesystem::temp_directory_path(ec);
    auto file = ArchiveFile::create(folder);
    if (!file) return file;
    const std::uint64_t max = settings_.max_archive_bytes;
    const TransferLimits& limits = settings_.limits;
    http::Limits transfer_limits{{}, limits.min_rate, limits.rate_window,
                                 [&limits, max](std::optional<std::uint64_t> total) {
                                     // The announced size sets the time allowed, but capped at the
                                     // maximum: with a maximum of 1 GiB, an announced 5 GiB gets
                                     // no more time than 1 GiB. Without an announcement the
                                     // maximum itself is used.
                                     return limits.archive_time(std::min(total.value_or(max), max));
                                 },
                                 settings_.cancel};
    // Carries the reason out of the chunk callback, which can only return false to stop the
    // transfer.
    std::optional<std::string> refused;
    std::lock_guard lock(state_->transfer);
    auto reply = state_->session->get(offer.url, "application/octet-stream",
                                      [&](std::string_view chunk, std::optional<std::uint64_t> total) {
                                          const std::uint64_t after = file->size() + chunk.size();
                                          // The announced total is judged as well as the bytes
                                          // received, so an oversized archive is refused at its
                                          // first chunk. The tests run before append, and a
                                          // refused chunk is neither written nor reported to the
                                          // observer.
                                          if ((total && *total > max) || after > max)
                                              refused = "the update archive is larger than the maximum of " +
                                                        std::to_string(max) + " bytes";
                                          else if (total && after > *total)
                                              refused = "the server sent more than the announced " +
                                                        std::to_string(*total) + " bytes";
                                          else if (auto written = file->append(chunk); !written)
                                              refused = written.error();
                                          if (refused) return false;
                                          if (on_chunk) on_chunk(chunk.size(), total);
                                          return true;
                                      },
                                      transfer_limits);
    if (!reply) return std::move(reply).take_error();
    if (refused) return error(*refused);
    if (reply->status < 200 || reply->status > 299)
        return error("Download request failed with status: " + std::to_string(reply->status));
    // Runs with the transfer mutex still held, like the chunk observer; a check or download
    // started from either would wait on its own thread's lock.
    if (on_finish) on_finish();
    return file;
}

Status Updater::verify(const Offer& offer, ArchiveFile& archive) const {
    auto signature = minisign::decode_signature(offer.signature);
    if (!signature) return std::move(signature).take_error();
    // The prehashed form signs the BLAKE2b-512 hash taken while the archive
    // arrived; the older form signs the archive itself, read from the file.
    Status verified;
    if (signature->prehashed) {
        verified = minisign::verify_prehashed(state_->key, *signature, archive.finish_hash());
    } else {
        auto mapped = MappedArchive::map(archive);
        if (!mapped) return std::move(mapped).take_error();
        verified = minisign::verify(state_->key, *signature, mapped->bytes());
    }
    // The version in the trusted comment is read only after the signature has verified, since
    // until then the comment proves nothing.
    if (!verified) return verified;
    return check_signed_version(*signature, offer.version);
}

// Does not look at the signature itself: callers that run the steps apart must have had verify
// succeed on this archive.
Status Updater::install(const ArchiveFile& archive) const {
    if (!state_->bundle) return error(state_->bundle.error());
    return install_bundle(archive.fd(), *state_->bundle, state_->program_name);
}

Status Updater::download_and_install(const Offer& offer, const ChunkObserver& on_chunk,
                                     const FinishObserver& on_finish) const {
    // Asked before the transfer, so a bundle that cannot be replaced costs no download.
    if (state_->bundle)
        if (auto replaceable = check_replaceable(*state_->bundle); !replaceable) return replaceable;
    auto archive = download(offer, on_chunk, on_finish);
    if (!archive) return std::move(archive).take_error();
    if (auto verified = verify(offer, *archive); !verified) return verified;
    // The transfer watches this flag itself; this test catches a cancel that arrives after the
    // last chunk or during verification. Past this point the flag is not read here again.
    if (settings_.cancel && settings_.cancel->load()) return error("the application is ending");
    return install(*archive);
}

std::vector<std::string> Updater::recover_interrupted_install() const {
    if (!state_->bundle) return {};
    // The namespace has to be written out, because the member of the same name hides the free
    // function.
    return updater::recover_interrupted_install(*state_->bundle);
}

// Built from the bundle path stored at creation, so after an installation it leads to the new
// program. Empty when there is no bundle.
std::filesystem::path Updater::installed_program() const {
    if (!state_->bundle) return {};
    return *state_->bundle / program_folder() / state_->program_name;
}

}  // namespace rt::updater
