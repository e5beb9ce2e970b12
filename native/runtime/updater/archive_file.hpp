// A downloaded release archive, kept on disk while it arrives and never in memory
// as a whole. The file has no name: it is opened with O_TMPFILE in the folder that
// will receive the new bundle (or, where the file system lacks O_TMPFILE, created
// under a hidden name that is removed at once), so that nothing of a download is
// left behind however the updater ends, even when the process is killed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/updater/minisign.hpp"

namespace rt::updater {

class ArchiveFile {
public:
    // An empty archive file in `folder`.
    static Result<ArchiveFile> create(const std::filesystem::path& folder);

    ArchiveFile(ArchiveFile&& other) noexcept;
    ArchiveFile& operator=(ArchiveFile&& other) noexcept;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile();

    // Writes `bytes` at the end and adds them to the running BLAKE2b-512 hash.
    Status append(std::string_view bytes);

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // The BLAKE2b-512 hash of everything appended (what a prehashed minisign
    // signature covers). Ends the hashing: call it once, after the last append.
    std::array<unsigned char, 64> finish_hash() { return hash_.finish(); }

private:
    explicit ArchiveFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
    minisign::Blake2b512 hash_;
};

// The whole content of an archive file, mapped read-only, for the one check that
// needs the bytes themselves (the older, non-prehashed signature).
class MappedArchive {
public:
    static Result<MappedArchive> map(const ArchiveFile& file);
    MappedArchive(MappedArchive&& other) noexcept;
    MappedArchive(const MappedArchive&) = delete;
    MappedArchive& operator=(const MappedArchive&) = delete;
    MappedArchive& operator=(MappedArchive&&) = delete;
    ~MappedArchive();
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    MappedArchive(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace rt::updater
