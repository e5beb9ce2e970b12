#include "src/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "src/text.hpp"

namespace zelvora {

namespace {

namespace fs = std::filesystem;

// Characters that cannot stand in a file name on one system or another.
bool is_reserved(char32_t c) {
    switch (c) {
        case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
            return true;
        default:
            return false;
    }
}

std::string system_error_text(int error_number) { return std::generic_category().message(error_number); }

// Writes the whole buffer, going on after short writes and interrupted calls.
// Returns 0 or the errno of the failed write.
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;  // no progress and no error: do not spin
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

std::string candidate_name(std::string_view stem, std::string_view extension, std::uint64_t n) {
    std::string name(stem);
    if (n > 0) name += "-" + std::to_string(n);
    name += extension;
    return name;
}

}  // namespace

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

rt::Result<std::string> save_download_bytes(rt::App& app, const std::vector<std::uint8_t>& bytes,
                                            const std::optional<std::string>& filename) {
    auto located = app.downloads_dir();
    if (!located) return rt::error("无法定位下载目录：" + located.error());
    const fs::path& dir = *located;

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return rt::error("创建下载目录失败：" + ec.message());

    const std::string name = clean_download_name(filename);
    const std::size_t dot = name.rfind('.');
    const std::string_view stem = std::string_view(name).substr(0, dot);
    const std::string_view extension = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);

    // The first name nothing answers to (a folder or a link to one counts as taken).
    // The file is then created only if the name is still free, so an entry that
    // appeared since the check (or a dangling link) is never written through; the
    // next number is tried instead.
    fs::path path;
    int fd = -1;
    for (std::uint64_t n = 0;; ++n) {
        path = dir / candidate_name(stem, extension, n);
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) continue;
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) break;
        if (errno == EEXIST) continue;
        return rt::error("写入下载文件失败：" + system_error_text(errno));
    }

    int failure = write_all(fd, bytes.data(), bytes.size());
    // A failed close can report a write that did not reach the disk.
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0) {
        // Never leave a truncated file under a name that looks complete.
        ::unlink(path.c_str());
        return rt::error("写入下载文件失败：" + system_error_text(failure));
    }
    return text::to_valid_utf8(path.native());
}

}  // namespace zelvora
