#include "runtime/updater/state_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <utility>

namespace rt::updater {

StateFile::~StateFile() { close(); }

StateFile::StateFile(StateFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), content_(std::move(other.content_)) {}

StateFile& StateFile::operator=(StateFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        content_ = std::move(other.content_);
    }
    return *this;
}

void StateFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Reads `fd` to its end, up to one byte beyond `max_bytes` (which shows a file
// larger than the bound, also one that grew after it was measured).
Result<std::string> read_bounded(int fd, std::size_t max_bytes, const std::filesystem::path& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return error("cannot read " + file.string() + ": " + errno_text());
    if (!S_ISREG(st.st_mode)) return error(file.string() + " is not a regular file");
    const std::string too_large = file.string() + " holds more than " + std::to_string(max_bytes) + " bytes";
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return error(too_large);
    std::string content(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error("cannot read " + file.string() + ": " + errno_text());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return error(too_large);
    content.resize(got);
    return content;
}

}  // namespace

Result<std::optional<StateFile>> open_state_file(const std::filesystem::path& file, std::size_t max_bytes,
                                                 bool writable) {
    const int fd = ::open(file.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<StateFile>{};
        // O_NOFOLLOW meets a link as ELOOP (EMLINK on some BSDs).
        if (errno == ELOOP || errno == EMLINK) return error(file.string() + " is a symbolic link, not a file");
        return error("cannot open " + file.string() + ": " + errno_text());
    }
    auto content = read_bounded(fd, max_bytes, file);
    if (!content) {
        ::close(fd);
        return std::move(content).take_error();
    }
    return std::optional<StateFile>(StateFile(fd, std::move(*content)));
}

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& file, std::size_t max_bytes) {
    auto opened = open_state_file(file, max_bytes);
    if (!opened) return std::move(opened).take_error();
    if (!*opened) return std::optional<std::string>{};
    return std::optional<std::string>((*opened)->content());
}

std::optional<std::string> read_state_file_or_nothing(const std::filesystem::path& file, std::size_t max_bytes) {
    auto content = read_state_file(file, max_bytes);
    if (content) return *content;
    std::fprintf(stderr, "updater: %s; treated as absent\n", content.error().c_str());
    return std::nullopt;
}

}  // namespace rt::updater
