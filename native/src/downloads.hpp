// Command: save a file the user downloads into the Downloads folder under a
// cleaned, non-colliding name.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app.hpp"

namespace zelvora {

inline constexpr const char* kDefaultDownloadName = "zelvora-download";

// The name-cleaning steps: trim, replace the nine reserved characters, control
// characters and bidirectional controls by "_", collapse inner white space, trim
// dots, default when empty. Names longer than a file system allows are shortened
// when the file is named.
std::string clean_download_name(const std::optional<std::string>& name);

// How a download waits for its name.
enum class PendingFiles {
    // An unnamed file in the Downloads folder, where the system has them (Linux);
    // otherwise as HiddenName.
    Unnamed,
    // A part file under a name of its own, kept out of the Downloads folder (in the
    // user's cache folder when it is on the same file system, else in a hidden
    // folder inside the Downloads folder) and renamed into place when complete.
    // The only way on macOS.
    HiddenName,
};
// Chooses the way for the files created from now on (Unnamed unless changed); tests
// run both ways on one system.
void use_pending_files(PendingFiles way);

// Removes the part files that an earlier run left behind when it was killed
// part-way through a download, and the hidden folder that held them. Parts a live
// download is writing are kept (each holds a lock on its file). Called at start.
void remove_stale_download_parts(rt::App& app);

// A new file in the Downloads folder, written at any offsets and named (the cleaned
// name, made unique) only by finish(): no partial file ever appears under any name
// in the Downloads folder, and a file dropped unfinished leaves nothing behind.
class DownloadFile {
public:
    // `announced` is the length the content will have, when it is yet to arrive: more
    // than the folder's file system has free is refused before any file is made.
    static rt::Result<DownloadFile> create(rt::App& app, const std::optional<std::string>& filename,
                                           std::optional<std::uint64_t> announced = std::nullopt);
    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&&) = delete;
    ~DownloadFile();

    rt::Status write(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
    // Names the complete file; answers its full path. The file is done with either way.
    rt::Result<std::string> finish();
    // Instead of the bytes written here, takes `complete`, a finished file written
    // elsewhere, moved under the name finish() would give (never replacing an entry):
    // its full path, or the failure (the file at `complete` is gone then). Nothing when
    // it lies on another file system (or one that cannot rename without replacing):
    // its bytes are then to be copied in by copy_in() and named by finish().
    std::optional<rt::Result<std::string>> move_into_place(const std::filesystem::path& complete);
    // Copies the bytes of the file at `complete` into this one, then removes it. It
    // takes as long as the file is long: a job for the application's worker, which
    // gives up when `stopping` turns true.
    rt::Status copy_in(const std::filesystem::path& complete, const std::atomic<bool>& stopping);

private:
    DownloadFile() = default;
    int fd_ = -1;
    std::filesystem::path dir_;
    std::filesystem::path hidden_;  // the file's temporary name, if it has one
    std::filesystem::path parts_;   // the hidden folder inside the Downloads folder that holds it, if it does
    std::string name_;              // the cleaned name it gets
};

// The failure's text when `needed` bytes must fit where `available` are free.
std::string no_space_text(std::uint64_t needed, std::uint64_t available);

// Answers the full path of the new file, which never appears under any name before
// it is complete.
rt::Result<std::string> save_download_bytes(rt::App& app, const std::vector<std::uint8_t>& bytes,
                                            const std::optional<std::string>& filename);

}  // namespace zelvora
