#include "runtime/updater_service.hpp"

#include <algorithm>
#include <cstdio>

#include "runtime/updater/platform.hpp"

namespace rt {

Result<updater::Settings> UpdaterService::settings_of(const App& app) const {
    const auto& config = app.context().config;
    // Every endpoint must be https; a section asking for anything else is not one
    // this service accepts.
    if (config.updater.allow_insecure_transport)
        return error("insecure transport is not supported: every update endpoint must use https");
    updater::Settings s;
    s.endpoints = config.updater.endpoints;
    s.pubkey = config.updater.pubkey;
    s.extra_ca_file = config.updater.extra_ca_file;
    s.max_archive_bytes = config.updater.max_archive_bytes;
    s.limits = config.updater.limits;
    s.current_version = config.version;
    s.user_agent = config.product_name + "/" + config.version;
    // Without a home folder there is no stable bucket: each check draws its own.
    if (auto folder = updater::state_folder(config.identifier)) s.state_folder = *folder;
    s.bundle_override = bundle_;
    s.program_name = program_name_;
    return s;
}

Status UpdaterService::init(App& app) {
    auto updater = create(app);
    if (!updater) return std::move(updater).take_error();
    // An update killed half-way (the machine went down during the swap) is finished
    // before anything else: the old bundle back if it is missing, leftovers removed.
    for (const auto& line : updater->recover_interrupted_install())
        std::fprintf(stderr, "updater: %s\n", line.c_str());
    return {};
}

void UpdaterService::ready(App& app) {
    if (!trial_.active()) return;
    trial_.pass();
    // Removing a whole bundle takes as long as the release is large: off the main
    // thread. Should the application end first, the next start's recovery does it.
    (void)app.worker().run([bundle = trial_.bundle()](const std::atomic<bool>&) {
        updater::remove_passed_bundle(bundle);
    });
}

Result<updater::Updater> UpdaterService::create(App& app, const std::atomic<bool>* cancel) const {
    auto settings = settings_of(app);
    if (!settings) return std::move(settings).take_error();
    settings->cancel = cancel;
    return updater::Updater::create(std::move(*settings));
}

void UpdaterService::note_user_request() {
    // Never 0, which means "none pending".
    user_request_ = std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
}

updater::Asked UpdaterService::take_user_request() {
    const std::int64_t noted = user_request_.exchange(0);
    if (noted == 0) return updater::Asked::Automatically;
    const auto age = std::chrono::steady_clock::now() -
                     std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(noted));
    return age <= kUserRequestWindow ? updater::Asked::ByUser : updater::Asked::Automatically;
}

}  // namespace rt
