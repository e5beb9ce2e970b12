#include "src/update.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include "runtime/updater_service.hpp"

namespace zelvora {

namespace {
// One update at a time: a second request while one runs is refused, so that two
// installations never run over each other.
std::atomic<bool> g_update_running{false};
}  // namespace

nlohmann::ordered_json to_json(const NativeUpdaterResult& r) {
    nlohmann::ordered_json out;
    out["status"] = r.status;
    out["current_version"] = r.current_version;
    out["version"] = r.version ? nlohmann::ordered_json(*r.version) : nlohmann::ordered_json(nullptr);
    out["downloaded_bytes"] = r.downloaded_bytes;
    out["content_length"] =
        r.content_length ? nlohmann::ordered_json(*r.content_length) : nlohmann::ordered_json(nullptr);
    return out;
}

rt::Result<NativeUpdaterResult> check_and_install_update(rt::App& app, std::filesystem::path* installed_program) {
    auto* service = app.service<rt::UpdaterService>();
    if (!service) return rt::error("初始化自动更新失败：the updater service is not registered");
    auto updater = service->create(app);
    if (!updater) return rt::error("初始化自动更新失败：" + updater.error());
    auto offer = updater->check();
    if (!offer) return rt::error("检查自动更新失败：" + offer.error());
    if (!*offer) return NativeUpdaterResult{"no_update", app.context().config.version, std::nullopt, 0, std::nullopt};

    NativeUpdaterResult result{"installed", (*offer)->current_version, (*offer)->version, 0, std::nullopt};
    auto on_chunk = [&result](std::uint64_t length, std::optional<std::uint64_t> total) {
        result.downloaded_bytes += length;
        result.content_length = total;
    };
    if (auto installed = updater->download_and_install(**offer, on_chunk, [] {}); !installed)
        return rt::error("下载或安装自动更新失败：" + installed.error());
    if (installed_program) *installed_program = updater->installed_program();
    return result;
}

void start_check_and_install_update(rt::App& app, rt::Responder responder) {
    if (g_update_running.exchange(true)) {
        responder.reject("检查自动更新失败：an update is already in progress");
        return;
    }
    std::thread([&app, responder = std::move(responder)]() mutable {
        std::filesystem::path program;
        auto result = check_and_install_update(app, &program);
        if (!result) {
            g_update_running = false;
            responder.reject(result.error());
            return;
        }
        const bool installed = result->status == "installed";
        if (!installed) g_update_running = false;
        auto answer = to_json(*result).dump();
        // The restart is requested first, then the answer leaves; both on the main thread.
        auto reply = std::make_shared<rt::Responder>(std::move(responder));
        auto posted = app.post([installed, program, answer = std::move(answer), reply](rt::App& a) mutable {
            if (installed) a.request_restart(program);
            reply->resolve_json(std::move(answer));
        });
        (void)posted;  // the loop is gone: nobody is left to answer
    }).detach();
}

}  // namespace zelvora
