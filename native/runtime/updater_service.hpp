// The in-app updater as a service of the window shell: its settings come from the
// packaged configuration and are checked when the application is built.
#pragma once

#include "runtime/app.hpp"
#include "runtime/updater/updater.hpp"

namespace rt {

class UpdaterService : public Service {
public:
    std::string_view name() const override { return "updater"; }
    // Fails the application start for settings the updater cannot use (an endpoint
    // that is not https, for example).
    Status init(App& app) override;
    // A fresh updater from the packaged settings.
    Result<updater::Updater> create(App& app) const;
};

}  // namespace rt
