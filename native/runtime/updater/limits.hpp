// How long the updater's transfers may take. A server that answers slowly, or a
// byte at a time, must not hold the one update slot for longer than these allow.
#pragma once

#include <chrono>
#include <cstdint>

namespace rt::updater {

struct TransferLimits {
    // The release document arrives whole (connection, answer and body) within this.
    std::chrono::milliseconds document_time = std::chrono::seconds(60);
    // The archive keeps an average of at least `min_rate` bytes per second over
    // every `rate_window` (counted from the request), so a trickle fails in one window.
    std::uint64_t min_rate = 1024;
    std::chrono::milliseconds rate_window = std::chrono::seconds(60);
    // The whole archive arrives within `archive_time_base` plus its size at
    // `archive_time_rate` bytes per second (the size the server announced, else the
    // maximum archive size): a server above the floor cannot take days either.
    std::chrono::milliseconds archive_time_base = std::chrono::minutes(10);
    std::uint64_t archive_time_rate = 32 * 1024;

    // The time allowed for an archive of `bytes`.
    std::chrono::milliseconds archive_time(std::uint64_t bytes) const {
        if (archive_time_rate == 0) return archive_time_base;
        const std::uint64_t ms = bytes / archive_time_rate * 1000 + bytes % archive_time_rate * 1000 / archive_time_rate;
        return archive_time_base + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
    }
};

}  // namespace rt::updater
