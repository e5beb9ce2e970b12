#include "src/download_links.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app_config.hpp"
#include "runtime/files.hpp"
#include "src/downloads.hpp"
#include "src/report.hpp"

namespace zelvora {

namespace {

namespace fs = std::filesystem;

// Room kept free on a file system that a download fills while its bytes arrive:
// the engine writes ahead of what it has reported, and the free space is looked at
// only every kSpaceCheckStep bytes.
constexpr std::uint64_t kFreeSpaceMargin = 32ull << 20;
constexpr std::uint64_t kSpaceCheckStep = 1ull << 20;

// Where every run keeps its downloads in progress: the user's cache folder, on the
// same file system as the Downloads folder in the usual home, out of the user's
// sight, and never a partial file among the user's downloads.
rt::Result<fs::path> runs_folder() {
    auto cache = rt::user_cache_folder();
    if (!cache) return std::move(cache).take_error();
    return *cache / config::kIdentifier / "downloads";
}

// This run's folder for downloads in progress. It holds a lock for as long as the
// program runs, which tells later runs that it is in use.
rt::Result<fs::path> run_folder() {
    static fs::path made;
    if (!made.empty()) return made;
    auto base = runs_folder();
    if (!base) return base;
    std::error_code ec;
    fs::create_directories(*base, ec);
    if (ec) return rt::error(ec.message());
    std::string pattern = (*base / "run-XXXXXX").string();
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

// Removes the folders of runs that have ended (their lock is free), killed ones
// included, with whatever the engine had written into them.
void remove_ended_runs(const fs::path& base, const std::atomic<bool>& stopping) {
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end && !stopping; it.increment(ec)) {
        const int fd = ::open((it->path() / "lock").c_str(), O_RDONLY | O_CLOEXEC);
        const bool ended = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        if (ended) fs::remove_all(it->path(), ignored);
    }
}

// Bytes free for this user on the file system of `path`; nothing when it cannot be
// told (nothing is refused then: the write itself fails when the space runs out).
std::optional<std::uint64_t> free_space(const fs::path& path) {
    struct statvfs info{};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return std::uint64_t(info.f_bavail) * info.f_frsize;
}

bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

std::string too_long_text(std::uint64_t length, const char* how, std::uint64_t limit) {
    return "bulk bytes too long: " + std::to_string(length) + " bytes " + how + ", at most " + std::to_string(limit) +
           " allowed";
}

// The limits a download is held to while its bytes arrive: the longest bytes a page
// may send, and the free space of the file systems that must hold them (the run
// folder's, where they arrive, and the Downloads folder's, where they are copied
// when it is another). A download whose length was announced must fit that length;
// one without must leave the margin free after what it has written.
class DownloadLimits {
public:
    DownloadLimits(fs::path folder, fs::path downloads, std::uint64_t limit, std::optional<std::uint64_t> announced)
        : folder_(std::move(folder)),
          downloads_(std::move(downloads)),
          copied_(!same_file_system(folder_, downloads_)),
          limit_(limit),
          announced_(announced) {}

    rt::Status operator()(std::uint64_t written) {
        if (written > limit_) return rt::error(too_long_text(written, "received", limit_));
        if (written < next_check_) return {};
        next_check_ = written + kSpaceCheckStep;
        const std::uint64_t needed =
            announced_ && written <= *announced_ ? *announced_ : written + kFreeSpaceMargin;
        // The run folder's file system holds what has been written already.
        if (const auto free = free_space(folder_); free && needed > written + *free)
            return rt::error(no_space_text(needed, written + *free));
        if (copied_)
            if (const auto free = free_space(downloads_); free && needed > *free)
                return rt::error(no_space_text(needed, *free));
        return {};
    }

private:
    fs::path folder_, downloads_;
    bool copied_;
    std::uint64_t limit_;
    std::optional<std::uint64_t> announced_;
    std::uint64_t next_check_ = 0;
};

// Tells the user of a download that stands under its name, or reports why it does not.
void announce(rt::App& app, const rt::Result<std::string>& named) {
    if (!named) {
        report_failure("下载失败：", named.error());
        return;
    }
    const std::string name = fs::path(*named).filename().string();
    if (auto told = app.notify("下载完成", name); !told) report_failure("显示下载通知失败：", told.error());
}

}  // namespace

void prepare_download_links(rt::App& app) {
    (void)run_folder();  // a failure here is met again, and reported, by the first download
    auto base = runs_folder();
    if (!base) return;
    // This run's folder exists and is locked before the worker looks: it is kept.
    auto swept = app.worker().run(
        [base = std::move(*base)](const std::atomic<bool>& stopping) { remove_ended_runs(base, stopping); });
    if (!swept) report_failure("清理未完成的下载失败：", swept.error());
}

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
    if (!downloads) return refuse("无法定位下载目录：" + downloads.error());
    const std::uint64_t limit = app.context().config.bridge.max_bulk_bytes;
    if (request.size && *request.size > limit) return refuse(too_long_text(*request.size, "announced", limit));
    DownloadLimits limits(*folder, *downloads, limit, request.size);
    // An announced length that cannot fit is refused before anything is written.
    if (request.size)
        if (auto fits = limits(0); !fits) return refuse(fits.error());

    static unsigned long long count = 0;
    const fs::path part = *folder / std::to_string(++count);
    auto held = std::make_shared<DownloadFile>(std::move(*file));
    rt::DownloadTarget target;
    target.path = part.string();
    target.progress = std::move(limits);
    target.done = [&app, held, part](rt::Status ended) {
        if (!ended) {
            std::error_code ignored;
            fs::remove(part, ignored);
            report_failure("下载失败：", ended.error());
            return;
        }
        if (auto moved = held->move_into_place(part)) {
            announce(app, *moved);
            return;
        }
        // On another file system than the Downloads folder the bytes are copied,
        // which takes as long as the file is long: on the worker, never on the main
        // thread. The copy is named only once complete, as always.
        auto copying = app.worker().run<rt::Status>(
            [held, part](const std::atomic<bool>& stopping) { return held->copy_in(part, stopping); },
            [&app, held](rt::Status copied) {
                if (!copied) {
                    report_failure("下载失败：", copied.error());
                    return;
                }
                announce(app, held->finish());
            });
        if (!copying) {
            std::error_code ignored;
            fs::remove(part, ignored);
            report_failure("下载失败：", copying.error());
        }
    };
    return target;
}

}  // namespace zelvora
