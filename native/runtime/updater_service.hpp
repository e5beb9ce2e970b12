// The in-app updater as a service of the window shell: its settings come from the
// packaged configuration and are checked when the application is built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/app.hpp"
#include "runtime/updater/trial.hpp"
#include "runtime/updater/updater.hpp"

namespace rt {

class UpdaterService : public Service {
public:
    // Installs over the bundle the running program sits in (<Name>.app/bin/<program>).
    UpdaterService() = default;
    // Installs over `bundle` instead, whose program is bin/<program_name> (the
    // running program's file name when empty). For tests and tools that update an
    // installation other than their own.
    explicit UpdaterService(std::filesystem::path bundle, std::string program_name = {})
        : bundle_(std::move(bundle)), program_name_(std::move(program_name)) {}
    // The running program is a newly installed bundle on its trial
    // (updater::start_of_running_program, at the program's start): the trial passes
    // once the event loop runs.
    explicit UpdaterService(updater::Trial trial) : trial_(std::move(trial)) {}

    std::string_view name() const override { return "updater"; }
    // Fails the application start for settings the updater cannot use (an endpoint
    // that is not https, a key that does not decode, insecure transport asked for).
    Status init(App& app) override;
    // The trial, if any, has passed: the bundle kept for it is removed on the
    // application's worker.
    void ready(App& app) override;
    // A fresh updater from the packaged settings; its transfers end when `cancel`
    // (when given) becomes true.
    Result<updater::Updater> create(App& app, const std::atomic<bool>* cancel = nullptr) const;

    // One update of this application at a time, so that two installations never
    // run over each other: begin_update() is false while another update holds the
    // slot. An update that installed keeps it until the application restarts.
    bool begin_update() { return !updating_.exchange(true); }
    void end_update() { updating_ = false; }

    // The user asked for a check (the menu's 检查更新). The menu only asks the page,
    // which then calls the update command; that call counts as asked for by the user
    // when it comes within kUserRequestWindow of the menu choice. Any thread.
    static constexpr std::chrono::seconds kUserRequestWindow{120};
    void note_user_request();
    // Whether a user's request is pending, and forgets it: one request, one check.
    updater::Asked take_user_request();

private:
    Result<updater::Settings> settings_of(const App& app) const;
    std::filesystem::path bundle_;
    std::string program_name_;
    updater::Trial trial_;
    std::atomic<bool> updating_{false};
    // steady_clock ticks of the last menu request; 0: none pending.
    std::atomic<std::int64_t> user_request_{0};
};

}  // namespace rt
