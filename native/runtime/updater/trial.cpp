#include "runtime/updater/trial.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "runtime/updater/install.hpp"
#include "runtime/updater/platform.hpp"

namespace rt::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kWaiting = "waiting";
constexpr std::string_view kStarted = "started";  // the same length: written over "waiting" in place
constexpr std::size_t kMaxMarker = 256;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

struct Marker {
    std::string state;
    std::uint64_t device = 0, inode = 0;
};

// "<state> <device> <inode>\n", nothing else.
std::optional<Marker> parse_marker(const std::string& text) {
    std::istringstream in(text);
    Marker m;
    std::string rest;
    if (!(in >> m.state >> m.device >> m.inode) || (m.state != kWaiting && m.state != kStarted)) return std::nullopt;
    if (in >> rest) return std::nullopt;
    return m;
}

// The bundle folder's real place: the parent resolved, the name kept.
std::optional<fs::path> real_place(const fs::path& bundle) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(bundle, ec);
    if (ec) return std::nullopt;
    const fs::path parent = fs::canonical(absolute.parent_path(), ec);
    if (ec) return std::nullopt;
    return parent / absolute.filename();
}

// Why the marker holding `text` cannot stand for a trial of `target` (which
// exists), or nothing when it can; `marker` gets what it says.
std::optional<std::string> why_void(const fs::path& target, const std::string& text, Marker& marker) {
    const auto parsed = parse_marker(text);
    if (!parsed) return "it does not hold a trial's state";
    marker = *parsed;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != marker.device ||
        static_cast<std::uint64_t>(st.st_ino) != marker.inode)
        return "the bundle in place is not the one it names";
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(kept_bundle_path(target), ec))) return "no previous bundle is kept";
    return std::nullopt;
}

// Removes the marker at `path` when it is still the file `fd` has open (a newer
// installation may have put its own there).
void remove_marker_if_ours(const fs::path& path, int fd) {
    struct stat open_st {}, named_st {};
    if (::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &named_st) == 0 && open_st.st_dev == named_st.st_dev &&
        open_st.st_ino == named_st.st_ino)
        ::unlink(path.c_str());
}

// Puts `kept` back at `target`; `failed` gets the folder that now holds the bundle
// that was on trial. In one step where the file system can; else in two renames
// through a temporary folder, the first undone when the second fails (a kill
// between them leaves the kept bundle for the recovery to put back).
std::error_code swap_back(const fs::path& kept, const fs::path& target, fs::path& failed_at) {
    failed_at = kept;
    std::error_code err = exchange_paths(kept, target);
    if (!err || (err != std::errc::function_not_supported && err != std::errc::invalid_argument &&
                 err != std::errc::not_supported))
        return err;
    std::string aside = (target.parent_path() / ("." + target.filename().string() + ".old-XXXXXX")).string();
    if (!::mkdtemp(aside.data())) return std::error_code(errno, std::generic_category());
    const fs::path failed = fs::path(aside) / "current_app";
    if (auto e = rename_path(target, failed)) {
        std::error_code ignored;
        fs::remove(aside, ignored);
        return e;
    }
    if (auto e = rename_path(kept, target)) {
        (void)rename_path(failed, target);
        std::error_code ignored;
        fs::remove(aside, ignored);
        return e;
    }
    failed_at = aside;
    return {};
}

}  // namespace

fs::path kept_bundle_path(const fs::path& bundle) {
    return bundle.parent_path() / ("." + bundle.filename().string() + ".previous");
}

fs::path trial_marker_path(const fs::path& bundle) {
    return bundle.parent_path() / ("." + bundle.filename().string() + ".trial");
}

Status write_trial_marker(const fs::path& bundle, const fs::path& incoming) {
    struct stat st {};
    if (::lstat(incoming.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return error("cannot mark the new bundle for its trial: " + incoming.string() + " is not a folder");
    const fs::path marker = trial_marker_path(bundle);
    std::error_code ec;
    fs::remove(marker, ec);
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return error("cannot write " + marker.string() + ": " + errno_text(errno));
    const std::string text = std::string(kWaiting) + " " + std::to_string(static_cast<std::uint64_t>(st.st_dev)) +
                             " " + std::to_string(static_cast<std::uint64_t>(st.st_ino)) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int e = errno;
    if (::close(fd) != 0 || !written) {
        fs::remove(marker, ec);
        return error("cannot write " + marker.string() + ": " + errno_text(e));
    }
    return {};
}

void Trial::pass() {
    if (!active()) return;
    remove_marker_if_ours(trial_marker_path(bundle_), marker_.fd());
    marker_.close();
}

std::optional<std::string> void_trial_marker(const fs::path& bundle) {
    const fs::path marker_path = trial_marker_path(bundle);
    auto opened = open_state_file(marker_path, kMaxMarker);
    std::optional<std::string> why;
    Marker marker;
    if (!opened) why = opened.error();
    else if (!*opened) return std::nullopt;
    else why = why_void(bundle, (*opened)->content(), marker);
    if (!why) return std::nullopt;
    std::error_code ec;
    fs::remove(marker_path, ec);
    return "removed the trial marker " + marker_path.string() + ": " + *why;
}

void remove_passed_bundle(const fs::path& bundle) {
    const auto target = real_place(bundle);
    if (!target) return;
    BundleFolderLock lock(target->parent_path(), /*wait=*/false);
    std::error_code ec;
    if (!lock.held() || fs::exists(fs::symlink_status(trial_marker_path(*target), ec))) return;
    fs::remove_all(kept_bundle_path(*target), ec);
}

StartVerdict judge_start(const fs::path& bundle, std::string_view program_name) {
    StartVerdict verdict;
    const auto place = real_place(bundle);
    if (!place) return verdict;
    const fs::path& target = *place;
    const fs::path marker_path = trial_marker_path(target);
    const fs::path kept = kept_bundle_path(target);
    BundleFolderLock lock(target.parent_path(), /*wait=*/false);
    if (!lock.held()) return verdict;  // an installation is running there

    const auto void_marker = [&](const std::string& why) {
        std::error_code ec;
        fs::remove(marker_path, ec);
        verdict.lines.push_back("removed the trial marker " + marker_path.string() + ": " + why);
    };
    auto opened = open_state_file(marker_path, kMaxMarker, /*writable=*/true);
    if (!opened) {
        void_marker(opened.error());
        return verdict;
    }
    if (!*opened) return verdict;
    StateFile file = std::move(**opened);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return verdict;  // the recovery puts the kept bundle back
    Marker marker;
    if (auto why = why_void(target, file.content(), marker)) {
        void_marker(*why);
        return verdict;
    }
    // Held by the process that runs the trial, for as long as it runs.
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return verdict;

    if (marker.state == kWaiting) {
        if (::pwrite(file.fd(), kStarted.data(), kStarted.size(), 0) != static_cast<ssize_t>(kStarted.size())) {
            void_marker("it cannot be written: " + errno_text(errno));
            return verdict;
        }
        verdict.trial = Trial(std::move(file), target);
        return verdict;
    }

    // Started before, and its process is gone without having reached its loop.
    fs::path failed;
    if (auto err = swap_back(kept, target, failed)) {
        verdict.lines.push_back("the updated version at " + target.string() +
                                " ended before it started up, and the previous version could not be put back: " +
                                err.message());
        return verdict;
    }
    remove_marker_if_ours(marker_path, file.fd());
    // Nothing runs the failed bundle any more, and nothing will: it goes now, so
    // that this line is all a start after a failed trial has to say.
    std::error_code ignored;
    fs::remove_all(failed, ignored);
    verdict.lines.push_back("the updated version at " + target.string() +
                            " ended before it started up; the previous version is back in its place");
    verdict.start_instead = target / program_folder() / std::string(program_name);
    return verdict;
}

Trial start_of_running_program() {
    auto program = running_program();
    if (!program) return {};
    auto bundle = bundle_of_program(*program);
    if (!bundle) return {};
    StartVerdict verdict = judge_start(*bundle, program->filename().string());
    for (const auto& line : verdict.lines) std::fprintf(stderr, "updater: %s\n", line.c_str());
    if (!verdict.start_instead) return std::move(verdict.trial);
    std::fflush(nullptr);
    const std::string path = verdict.start_instead->string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    std::fprintf(stderr, "updater: starting the previous version %s failed: %s\n", path.c_str(),
                 errno_text(errno).c_str());
    std::exit(1);
}

}  // namespace rt::updater
