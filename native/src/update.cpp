#include "src/update.hpp"

#include <functional>
#include <memory>

#include "runtime/updater_service.hpp"

namespace zelvora {

namespace {
constexpr const char* kInitFailed = "初始化自动更新失败：";
constexpr const char* kCheckFailed = "检查自动更新失败：";
constexpr const char* kInstallFailed = "下载或安装自动更新失败：";

nlohmann::ordered_json or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json or_null(const std::optional<std::uint64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const NativeUpdaterResult& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = r.status;
    out["current_version"] = r.current_version;
    out["version"] = or_null(r.version);
    out["downloaded_bytes"] = r.downloaded_bytes;
    out["content_length"] = or_null(r.content_length);
    return out;
}

rt::Result<NativeUpdaterResult> check_and_install_update(rt::App& app, std::filesystem::path* installed_program,
                                                         rt::updater::Asked asked, const std::atomic<bool>* cancel) {
    auto* service = app.service<rt::UpdaterService>();
    if (!service) return rt::error(std::string(kInitFailed) + "the updater service is not registered");
    auto updater = service->create(app, cancel);
    if (!updater) return rt::error(kInitFailed + updater.error());
    auto offer = updater->check(asked);
    if (!offer) return rt::error(kCheckFailed + offer.error());
    if (!*offer) return NativeUpdaterResult{"no_update", app.context().config.version, std::nullopt, 0, std::nullopt};

    // The counters belong to this run alone; the observer runs on this thread.
    NativeUpdaterResult result{"installed", (*offer)->current_version, (*offer)->version, 0, std::nullopt};
    auto on_chunk = [&result](std::uint64_t length, std::optional<std::uint64_t> total) {
        result.downloaded_bytes += length;
        result.content_length = total;  // the latest announcement, also when there is none
    };
    if (auto installed = updater->download_and_install(**offer, on_chunk, [] {}); !installed)
        return rt::error(kInstallFailed + installed.error());
    if (installed_program) *installed_program = updater->installed_program();
    return result;
}

namespace {
// What a run hands back to the main thread.
struct Outcome {
    rt::Result<NativeUpdaterResult> result;
    std::filesystem::path program;
};
}  // namespace

void start_check_and_install_update(rt::App& app, rt::Responder responder) {
    auto* service = app.service<rt::UpdaterService>();
    if (service && !service->begin_update()) {
        responder.reject(std::string(kCheckFailed) + "an update is already in progress");
        return;
    }
    auto reply = std::make_shared<rt::Responder>(std::move(responder));
    // A check the menu asked the page for (menus.cpp) is the user's own.
    const rt::updater::Asked asked = service ? service->take_user_request() : rt::updater::Asked::Automatically;
    // The application outlives the worker's jobs (it stops the worker first).
    std::function<Outcome(const std::atomic<bool>&)> run = [&app, asked](const std::atomic<bool>& stopping) {
        std::filesystem::path program;
        auto result = check_and_install_update(app, &program, asked, &stopping);
        return Outcome{std::move(result), std::move(program)};
    };
    std::function<void(Outcome)> done = [&app, service, reply](Outcome out) {
        const bool installed = out.result && out.result->status == "installed";
        // An installed update keeps the slot: the application is about to restart.
        if (service && !installed) service->end_update();
        if (!out.result) {
            reply->reject(out.result.error());
            return;
        }
        if (!installed) {
            reply->resolve_json(to_json(*out.result).dump());
            return;
        }
        // The restart is requested first, then the answer leaves; the loop ends
        // after this task and the application starts the installed program.
        app.request_restart(out.program);
        reply->resolve_json(to_json(*out.result).dump());
    };
    if (auto started = app.worker().run(std::move(run), std::move(done)); !started) {
        if (service) service->end_update();
        reply->reject(std::string(kCheckFailed) + started.error());
    }
}

}  // namespace zelvora
