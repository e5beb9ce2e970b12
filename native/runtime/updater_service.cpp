#include "runtime/updater_service.hpp"

namespace rt {

namespace {
updater::Settings settings_of(const App& app) {
    const auto& config = app.context().config;
    updater::Settings s;
    s.endpoints = config.updater.endpoints;
    s.pubkey = config.updater.pubkey;
    s.extra_ca_file = config.updater.extra_ca_file;
    s.current_version = config.version;
    s.user_agent = config.product_name + "/" + config.version;
    return s;
}
}  // namespace

Status UpdaterService::init(App& app) {
    auto updater = updater::Updater::create(settings_of(app));
    if (!updater) return std::move(updater).take_error();
    return {};
}

Result<updater::Updater> UpdaterService::create(App& app) const { return updater::Updater::create(settings_of(app)); }

}  // namespace rt
