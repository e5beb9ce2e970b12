/*
 * Collects a download in an unnamed file and later maps it for reading. create opens the
 * descriptor, append hashes and writes each chunk while size_ counts what reached the file, and
 * MappedArchive::map takes that count as the mapping's length. The descriptor has one owner at a
 * time, with -1 for none, and the mapping likewise, with a null pointer.
 */
#include "runtime/updater/archive_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

namespace rt::updater {
namespace {

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// O_TMPFILE first; a file system without it gets a hidden name that is unlinked
// before a single byte is written.
int open_unnamed(const std::filesystem::path& folder) {
#ifdef O_TMPFILE  // Linux
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors mean O_TMPFILE is not supported here; an older kernel reports EISDIR
    // because it sees only a folder opened for writing. Others, such as EACCES, go to the caller,
    // who reads errno.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#else
    int fd = -1;
#endif
    std::string pattern = (folder / ".zelvora-update-XXXXXX").string();
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0 && unlink(pattern.c_str()) != 0) {
        // close may overwrite errno, which create still turns into its message.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

Result<ArchiveFile> ArchiveFile::create(const std::filesystem::path& folder) {
    const int fd = open_unnamed(folder);
    if (fd < 0) return error("cannot create the download file in " + folder.string() + ": " + errno_text());
    return ArchiveFile(fd);
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), hash_(other.hash_) {}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        hash_ = other.hash_;
    }
    return *this;
}

ArchiveFile::~ArchiveFile() {
    if (fd_ >= 0) close(fd_);
}

Status ArchiveFile::append(std::string_view bytes) {
    hash_.update(bytes);
    // write may take only part: of 10 bytes with 4 written, 6 remain for the next round and size_
    // has grown by 4.
    while (!bytes.empty()) {
        const ssize_t n = write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return error("cannot write the download file: " + (n < 0 ? errno_text() : "nothing written"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<MappedArchive> MappedArchive::map(const ArchiveFile& file) {
    // mmap refuses a length of zero, so an empty file becomes a null view, which the destructor
    // does not unmap.
    if (file.size() == 0) return MappedArchive(nullptr, 0);
    if (file.size() > SIZE_MAX) return error("the download file is too large to map");
    const auto size = static_cast<std::size_t>(file.size());
    void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd(), 0);
    if (data == MAP_FAILED) return error("cannot map the download file: " + errno_text());
    // One pass from start to end.
    madvise(data, size, MADV_SEQUENTIAL);
    return MappedArchive(data, size);
}

MappedArchive::MappedArchive(MappedArchive&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedArchive::~MappedArchive() {
    if (data_) munmap(data_, size_);
}

}  // namespace rt::updater
