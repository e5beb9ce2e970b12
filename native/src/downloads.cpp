#include "src/downloads.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "runtime/files.hpp"
#include "src/text.hpp"

namespace zelvora {

namespace {

namespace fs = std::filesystem;

// The longest name a file system entry may have, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
// Room kept for "-" and a decimal number of up to 20 digits.
constexpr std::size_t kSuffixRoom = 21;
// An extension longer than this is taken as part of the stem: a name must keep room
// for a stem of its own.
constexpr std::size_t kMaxExtensionBytes = kMaxNameBytes - kSuffixRoom - 32;

// Characters that cannot stand in a file name on one system or another, and the
// bidirectional controls, which make a name read otherwise than it is stored
// ("invoice\u202Etxt.exe" shows as "invoiceexe.txt").
bool is_reserved(char32_t c) {
    switch (c) {
        case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
        case U'\u061C': case U'\u200E': case U'\u200F':
            return true;
        default:
            return (c >= U'\u202A' && c <= U'\u202E') || (c >= U'\u2066' && c <= U'\u2069');
    }
}

std::atomic<PendingFiles> g_pending{PendingFiles::Unnamed};

// Part files are named ".zelvora-" and eight hex digits, ".part". They wait in a
// folder of the user's cache, or, when that is on another file system than the
// Downloads folder (a part is renamed into place), in a hidden folder inside it.
constexpr std::string_view kPartPrefix = ".zelvora-";
constexpr std::string_view kPartSuffix = ".part";
constexpr const char* kCachePartsFolder = "zelvora-download-parts";
constexpr const char* kHiddenPartsFolder = ".zelvora-parts";

bool is_part_name(std::string_view name) {
    if (name.size() != kPartPrefix.size() + 8 + kPartSuffix.size() || name.substr(0, kPartPrefix.size()) != kPartPrefix ||
        name.substr(name.size() - kPartSuffix.size()) != kPartSuffix)
        return false;
    for (char c : name.substr(kPartPrefix.size(), 8))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The cache's folder for parts of downloads into `dir`, when it is on the same file
// system as `dir`.
std::optional<fs::path> cache_parts_for(const fs::path& dir) {
    const auto cache = rt::user_cache_folder();
    if (!cache) return std::nullopt;
    fs::path parts = *cache / kCachePartsFolder;
    std::error_code ec;
    fs::create_directories(parts, ec);
    struct stat in_cache, target;
    if (ec || ::stat(parts.c_str(), &in_cache) != 0 || ::stat(dir.c_str(), &target) != 0 ||
        in_cache.st_dev != target.st_dev)
        return std::nullopt;
    return parts;
}

// Removes the part files in `folder` that no live download holds: each holds a lock
// on its part file for as long as it is written.
void remove_unlocked_parts(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_part_name(it->path().filename().native())) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(it->path().c_str());
        ::close(fd);
    }
}

rt::Error write_failure(int error_number) {
    return rt::error("写入下载文件失败：" + std::generic_category().message(error_number));
}

// Writes the whole buffer at `offset`, going on after short writes and interrupted
// calls. Returns 0 or the errno of the failed write.
int write_all_at(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;  // no progress and no error: do not spin
        data += written;
        offset += static_cast<std::uint64_t>(written);
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// The longest start of `s` of at most `limit` bytes that ends between two characters.
std::string_view cut_at_character(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        text::next_code_point(s, pos);
        if (pos > limit) break;
        end = pos;
    }
    return s.substr(0, end);
}

// Candidate n: stem, "-n" from 1 on, extension; the stem is shortened so that the
// whole name fits the file system's limit.
std::string candidate_name(std::string_view stem, std::string_view extension, std::uint64_t n) {
    const std::string suffix = n > 0 ? "-" + std::to_string(n) : std::string();
    std::string name(cut_at_character(stem, kMaxNameBytes - suffix.size() - extension.size()));
    name += suffix;
    name += extension;
    return name;
}

#ifdef O_TMPFILE  // Linux: unnamed files
// Gives the complete, unnamed file `fd` the first free candidate name in `dir`.
// linkat never replaces an entry, so a name taken meanwhile moves on to the next
// number. Returns the path, or the errno of the failure.
std::variant<fs::path, int> link_unnamed(int fd, const fs::path& dir, std::string_view stem,
                                         std::string_view extension) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (std::uint64_t n = 0;; ++n) {
        fs::path path = dir / candidate_name(stem, extension, n);
        int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
        // Without /proc, linking the descriptor itself needs a capability; try that.
        if (rc != 0 && errno == ENOENT) rc = ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
        if (rc == 0) return path;
        if (errno != EEXIST) return errno;
    }
}
#endif

// The same for a part file: renamed into `dir` under the first free candidate name.
std::variant<fs::path, int> link_hidden(const fs::path& hidden, const fs::path& dir, std::string_view stem,
                                        std::string_view extension) {
    for (std::uint64_t n = 0;; ++n) {
        fs::path path = dir / candidate_name(stem, extension, n);
        // Renaming without replacing; file systems that cannot do that get a link.
        int failure = rt::rename_without_replacing(hidden, path);
        if (failure == 0) return path;
        if (failure == EINVAL) {
            if (::link(hidden.c_str(), path.c_str()) == 0) {
                ::unlink(hidden.c_str());
                return path;
            }
            failure = errno;
        }
        if (failure != EEXIST) {
            ::unlink(hidden.c_str());
            return failure;
        }
    }
}

}  // namespace

void use_pending_files(PendingFiles way) { g_pending = way; }

void remove_stale_download_parts(rt::App& app) {
    if (const auto cache = rt::user_cache_folder()) remove_unlocked_parts(*cache / kCachePartsFolder);
    auto located = app.downloads_dir();
    if (!located) return;
    remove_unlocked_parts(*located / kHiddenPartsFolder);
    ::rmdir((*located / kHiddenPartsFolder).c_str());  // only when empty
    // Earlier versions kept their parts beside the downloads.
    remove_unlocked_parts(*located);
}

std::string clean_download_name(const std::optional<std::string>& name) {
    const std::string_view given = name ? std::string_view(*name) : std::string_view(kDefaultDownloadName);

    // Trim, then replace reserved and control characters one for one. Bytes that are
    // not valid UTF-8 are kept as they are; the answered path is made valid later.
    const std::string_view trimmed = text::trim_white_space(given);
    std::string replaced;
    replaced.reserve(trimmed.size());
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const std::size_t start = pos;
        bool valid = true;
        const char32_t c = text::next_code_point(trimmed, pos, &valid);
        if (valid && (is_reserved(c) || text::is_control(c)))
            replaced += '_';
        else
            replaced.append(trimmed, start, pos - start);
    }

    // Every run of white space becomes one plain space.
    std::string collapsed;
    collapsed.reserve(replaced.size());
    bool in_space = false;
    for (std::size_t pos = 0; pos < replaced.size();) {
        const std::size_t start = pos;
        bool valid = true;
        const char32_t c = text::next_code_point(replaced, pos, &valid);
        if (valid && text::is_white_space(c)) {
            in_space = true;
            continue;
        }
        if (in_space && !collapsed.empty()) collapsed += ' ';
        in_space = false;
        collapsed.append(replaced, start, pos - start);
    }

    // Trim white space, then dots, at both ends. Dropping dots can uncover white
    // space (". a ."), so both are trimmed until neither changes anything: the name
    // never starts or ends in a dot or a space, and a name of dots and spaces alone
    // falls back to the default.
    std::string_view cleaned = collapsed;
    for (std::size_t before = cleaned.size() + 1; cleaned.size() != before;) {
        before = cleaned.size();
        cleaned = text::trim_white_space(cleaned);
        while (!cleaned.empty() && cleaned.front() == '.') cleaned.remove_prefix(1);
        while (!cleaned.empty() && cleaned.back() == '.') cleaned.remove_suffix(1);
    }
    if (cleaned.empty()) return kDefaultDownloadName;
    return std::string(cleaned);
}

rt::Result<DownloadFile> DownloadFile::create(rt::App& app, const std::optional<std::string>& filename,
                                              std::optional<std::uint64_t> announced) {
    auto located = app.downloads_dir();
    if (!located) return rt::error("无法定位下载目录：" + located.error());
    DownloadFile file;
    file.dir_ = std::move(*located);

    std::error_code ec;
    fs::create_directories(file.dir_, ec);
    if (!ec && !fs::is_directory(file.dir_, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return rt::error("创建下载目录失败：" + ec.message());
    file.name_ = clean_download_name(filename);

    // Content yet to come that cannot fit is refused before anything is written: a
    // page cannot make the shell hold open a file for bytes that will never fit.
    struct statvfs space {};
    if (announced && ::statvfs(file.dir_.c_str(), &space) == 0) {
        const std::uint64_t available = std::uint64_t{space.f_bavail} * space.f_frsize;
        if (*announced > available) return rt::error(no_space_text(*announced, available));
    }

    // The content goes into an unnamed file in the target folder, which gets its
    // name only once complete: no partial file ever appears under any name, even
    // when the process is killed part-way.
#ifdef O_TMPFILE
    if (g_pending == PendingFiles::Unnamed) {
        file.fd_ = ::open(file.dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (file.fd_ >= 0) return file;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return write_failure(errno);
    }
#endif
    // Without unnamed files (macOS, some file systems) the content waits in a part
    // file away from the folder's listing, locked while it is written, and removed
    // whatever happens; a kill leaves it for the next start to remove.
    fs::path parts;
    if (auto in_cache = cache_parts_for(file.dir_)) {
        parts = std::move(*in_cache);
    } else {
        parts = file.dir_ / kHiddenPartsFolder;
        if (::mkdir(parts.c_str(), 0700) != 0 && errno != EEXIST) return write_failure(errno);
        file.parts_ = parts;
    }
    remove_unlocked_parts(parts);
    std::random_device random;
    for (;;) {
        char hidden_name[64];
        std::snprintf(hidden_name, sizeof hidden_name, "%.*s%08x%.*s", int(kPartPrefix.size()), kPartPrefix.data(),
                      static_cast<unsigned>(random()), int(kPartSuffix.size()), kPartSuffix.data());
        file.hidden_ = parts / hidden_name;
        do {
            file.fd_ = ::open(file.hidden_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        } while (file.fd_ < 0 && errno == EINTR);
        if (file.fd_ >= 0) {
            if (::flock(file.fd_, LOCK_EX | LOCK_NB) == 0) return file;
            return write_failure(errno);  // the destructor removes the part
        }
        if (errno != EEXIST) {
            file.hidden_.clear();
            return write_failure(errno);
        }
    }
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_(std::move(other.dir_)),
      hidden_(std::exchange(other.hidden_, {})),
      parts_(std::exchange(other.parts_, {})),
      name_(std::move(other.name_)) {}

DownloadFile::~DownloadFile() {
    // The part goes while its lock is held, so no cleaner takes it for stale.
    if (!hidden_.empty()) ::unlink(hidden_.c_str());
    if (fd_ >= 0) ::close(fd_);
    if (!parts_.empty()) ::rmdir(parts_.c_str());  // only when no other download uses it
}

rt::Status DownloadFile::write(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    if (const int failure = write_all_at(fd_, offset, data, size); failure != 0) return write_failure(failure);
    return {};
}

rt::Result<std::string> DownloadFile::finish() {
    std::size_t dot = name_.rfind('.');
    if (dot != std::string::npos && name_.size() - dot > kMaxExtensionBytes) dot = std::string::npos;
    const std::string_view stem = std::string_view(name_).substr(0, dot);
    const std::string_view extension = dot == std::string::npos ? std::string_view() : std::string_view(name_).substr(dot);

    const int fd = std::exchange(fd_, -1);
    std::variant<fs::path, int> named = 0;
    if (hidden_.empty()) {
#ifdef O_TMPFILE
        named = link_unnamed(fd, dir_, stem, extension);
        // The name, once given, refers to the complete content: a close failure now
        // is reported, and the named file removed.
        if (::close(fd) != 0 && errno != EINTR && std::holds_alternative<fs::path>(named)) {
            const int closing = errno;
            ::unlink(std::get<fs::path>(named).c_str());
            named = closing;
        }
#endif
    } else {
        // Named while still locked; a close failure (a write that did not reach the
        // disk) is reported, and the named file removed, as above.
        named = link_hidden(hidden_, dir_, stem, extension);
        if (std::holds_alternative<fs::path>(named)) hidden_.clear();  // it has its name now
        if (::close(fd) != 0 && errno != EINTR && std::holds_alternative<fs::path>(named)) {
            const int closing = errno;
            ::unlink(std::get<fs::path>(named).c_str());
            named = closing;
        }
    }
    if (const int* failure = std::get_if<int>(&named)) return write_failure(*failure);
    return text::to_valid_utf8(std::get<fs::path>(named).native());
}

std::optional<rt::Result<std::string>> DownloadFile::move_into_place(const fs::path& complete) {
    std::size_t dot = name_.rfind('.');
    if (dot != std::string::npos && name_.size() - dot > kMaxExtensionBytes) dot = std::string::npos;
    const std::string_view stem = std::string_view(name_).substr(0, dot);
    const std::string_view extension = dot == std::string::npos ? std::string_view() : std::string_view(name_).substr(dot);
    int failure = 0;
    for (std::uint64_t n = 0;; ++n) {
        const fs::path path = dir_ / candidate_name(stem, extension, n);
        failure = rt::rename_without_replacing(complete, path);
        if (failure == 0) return text::to_valid_utf8(path.native());
        if (failure != EEXIST) break;
    }
    // Another file system (or one that cannot rename without replacing): the bytes
    // are to be copied into this file, which is then named as always.
    if (failure == EXDEV || failure == EINVAL) return std::nullopt;
    ::unlink(complete.c_str());
    return write_failure(failure);
}

rt::Status DownloadFile::copy_in(const fs::path& complete, const std::atomic<bool>& stopping) {
    const int in = ::open(complete.c_str(), O_RDONLY | O_CLOEXEC);
    int failure = in < 0 ? errno : 0;
    std::vector<std::uint8_t> buffer(failure == 0 ? std::size_t{1} << 20 : 0);
    for (std::uint64_t at = 0; failure == 0;) {
        if (stopping) {
            failure = ECANCELED;
            break;
        }
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failure = errno;
        if (got <= 0) break;
        failure = write_all_at(fd_, at, buffer.data(), std::size_t(got));
        at += std::uint64_t(got);
    }
    if (in >= 0) ::close(in);
    ::unlink(complete.c_str());
    if (failure != 0) return write_failure(failure);
    return {};
}

std::string no_space_text(std::uint64_t needed, std::uint64_t available) {
    return "下载目录空间不足：需要 " + std::to_string(needed) + " 字节，可用 " + std::to_string(available) + " 字节";
}

rt::Result<std::string> save_download_bytes(rt::App& app, const std::vector<std::uint8_t>& bytes,
                                            const std::optional<std::string>& filename) {
    auto file = DownloadFile::create(app, filename);
    if (!file) return std::move(file).take_error();
    if (auto written = file->write(0, bytes.data(), bytes.size()); !written) return std::move(written).take_error();
    return file->finish();
}

}  // namespace zelvora
