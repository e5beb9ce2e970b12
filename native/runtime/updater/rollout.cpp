#include "runtime/updater/rollout.hpp"

#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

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
    const std::filesystem::path temporary =
        folder / (std::string(".") + kBucketFileName + "." + std::to_string(::getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bucket << '\n';
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, ec);
            return;
        }
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec) std::filesystem::remove(temporary, ec);
}

}  // namespace

int installation_bucket(const std::filesystem::path& state_folder) {
    if (state_folder.empty()) return draw_bucket();
    const std::filesystem::path file = state_folder / kBucketFileName;
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            // Three bytes are enough for any valid content; more means it is not one.
            std::string text(4, '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<std::size_t>(in.gcount()));
            if (auto bucket = parse_bucket(text)) return *bucket;
        }
    }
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
