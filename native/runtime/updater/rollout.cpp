#include "runtime/updater/rollout.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>

#include "runtime/updater/state_file.hpp"

namespace rt::updater {
namespace {

// "0".."99", optionally followed by one newline.
std::optional<int> parse_bucket(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty() || text.size() > 2) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    if (text.size() == 2 && text[0] == '0') return std::nullopt;
    return std::stoi(text);
}

int draw_bucket() {
    // libsodium's generator is seeded by the system and free of modulo bias.
    if (sodium_init() < 0) return 0;
    return static_cast<int>(randombytes_uniform(100));
}

void keep_bucket(const std::filesystem::path& folder, int bucket) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return;
    const std::filesystem::path file = folder / kBucketFileName;
    // A fresh name of our own (mkstemp creates it, refusing anything already there),
    // renamed over whatever stood at the file's name: a reader sees the old file or
    // the whole new one.
    std::string temporary = (folder / (std::string(".") + kBucketFileName + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return;
    const std::string text = std::to_string(bucket) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !written) {
        std::filesystem::remove(temporary, ec);
        return;
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec) std::filesystem::remove(temporary, ec);
}

}  // namespace

int installation_bucket(const std::filesystem::path& state_folder) {
    if (state_folder.empty()) return draw_bucket();
    // Three bytes are enough for any valid content; the bound only keeps a planted
    // large file out of memory.
    if (auto text = read_state_file_or_nothing(state_folder / kBucketFileName, 64))
        if (auto bucket = parse_bucket(*text)) return *bucket;
    const int bucket = draw_bucket();
    keep_bucket(state_folder, bucket);
    return bucket;
}

bool rollout_admits(std::optional<int> rollout, Asked asked, const std::function<int()>& bucket) {
    const int percent = rollout.value_or(100);
    if (percent <= 0) return false;
    if (percent >= 100 || asked == Asked::ByUser) return true;
    return bucket() < percent;
}

}  // namespace rt::updater
