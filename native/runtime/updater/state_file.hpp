// The small files the updater keeps between runs (the rollout bucket, the marker
// of a new bundle on trial, a package manager's mark in the bundle), read without
// ever waiting on them. Anyone who may write the folder may put a FIFO, a device, a
// link or a huge file under such a name; opening a FIFO for reading waits for a
// writer that never comes, which would hold the update slot for good. So a state
// file is opened without blocking and without following a link, taken only when it
// is a regular file, and read only up to a bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace rt::updater {

// An open state file and what it held when it was opened.
class StateFile {
public:
    StateFile() = default;
    StateFile(int fd, std::string content) : fd_(fd), content_(std::move(content)) {}
    ~StateFile();
    StateFile(StateFile&& other) noexcept;
    StateFile& operator=(StateFile&& other) noexcept;
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    int fd() const { return fd_; }
    const std::string& content() const { return content_; }
    void close();

private:
    int fd_ = -1;
    std::string content_;
};

// Opens `file` (read-only, or for reading and writing) and reads it whole. Nothing
// (nullopt) when there is no such file; an error naming what stands there instead
// when it is not a regular file of at most `max_bytes` or cannot be read.
Result<std::optional<StateFile>> open_state_file(const std::filesystem::path& file, std::size_t max_bytes,
                                                 bool writable = false);

// The content of `file`, with the same rules.
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& file, std::size_t max_bytes);

// read_state_file for a caller that treats a bad file as absent: prints one line
// for a bad one ("updater: <file> is not a regular file; treated as absent").
std::optional<std::string> read_state_file_or_nothing(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace rt::updater
