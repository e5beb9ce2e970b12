#include "src/download_links.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app_config.hpp"
#include "runtime/files.hpp"
#include "src/downloads.hpp"
#include "src/report.hpp"

namespace zelvora {

namespace {

namespace fs = std::filesystem;

// This run's folder for downloads in progress. It holds a lock for as long as the
// program runs; folders of earlier runs whose lock is free (the run ended, killed
// part-way perhaps) are removed when this one is made.
rt::Result<fs::path> run_folder() {
    static fs::path made;
    if (!made.empty()) return made;
    // Downloads wait in the user's cache folder until they are complete: on the same
    // file system as the Downloads folder in the usual home, out of the user's
    // sight, and never a partial file among the user's downloads.
    auto cache = rt::user_cache_folder();
    if (!cache) return std::move(cache).take_error();
    const fs::path base = *cache / config::kIdentifier / "downloads";
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return rt::error(ec.message());
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        const int fd = ::open((entry.path() / "lock").c_str(), O_RDONLY | O_CLOEXEC);
        const bool stale = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        if (stale) fs::remove_all(entry.path(), ignored);
    }
    std::string pattern = (base / "run-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return rt::error(std::generic_category().message(errno));
    const fs::path folder = pattern;
    const int lock = ::open((folder / "lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int failure = errno;
        fs::remove_all(folder, ec);
        return rt::error(std::generic_category().message(failure));
    }
    made = folder;  // the lock stays held until the process ends
    return made;
}

// Bytes free for this user on the file system of `path`.
std::uintmax_t free_space(const fs::path& path) {
    struct statvfs info{};
    if (::statvfs(path.c_str(), &info) != 0) return UINTMAX_MAX;
    return std::uintmax_t(info.f_bavail) * info.f_frsize;
}

}  // namespace

rt::Result<rt::DownloadTarget> accept_download(rt::App& app, const rt::Window& window,
                                               const rt::DownloadRequest& request) {
    auto refuse = [](const std::string& text) -> rt::Result<rt::DownloadTarget> {
        report_failure("下载失败：", text);
        return rt::error(text);
    };
    if (!app.page_may_call("save_download_bytes", window.label(), request.page_url))
        return refuse(rt::not_allowed_text("save_download_bytes"));
    // The folder, its errors and the name are those of save_download_bytes.
    auto file = DownloadFile::create(app, request.suggested_name);
    if (!file) return refuse(file.error());
    auto folder = run_folder();
    if (!folder) return refuse("写入下载文件失败：" + folder.error());
    auto downloads = app.downloads_dir();
    if (request.size && downloads &&
        (*request.size > free_space(*folder) || *request.size > free_space(*downloads)))
        return refuse("写入下载文件失败：" + std::generic_category().message(ENOSPC));

    static unsigned long long count = 0;
    const fs::path part = *folder / std::to_string(++count);
    auto held = std::make_shared<DownloadFile>(std::move(*file));
    rt::DownloadTarget target;
    target.path = part.string();
    target.done = [&app, held, part](rt::Status ended) {
        std::error_code ignored;
        if (!ended) {
            fs::remove(part, ignored);
            report_failure("下载失败：", ended.error());
            return;
        }
        auto named = held->finish_with(part);
        if (!named) {
            report_failure("下载失败：", named.error());
            return;
        }
        const std::string name = fs::path(*named).filename().string();
        if (auto told = app.notify("下载完成", name); !told) report_failure("显示下载通知失败：", told.error());
    };
    return target;
}

}  // namespace zelvora
