// HTTPS GET over libcurl for the updater: certificate and host-name verification
// always on, no proxy (not even one from the environment), https only (also for
// redirects), and no headers besides Accept and User-Agent. Each request carries
// its own time limits (Limits): a time for the whole request, a floor for the
// average rate, and a deadline that may depend on the size the server announces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace rt::updater::http {

struct Client {
    std::string user_agent;
    // PEM certificates to trust; empty means libcurl's own (the system's) bundle.
    std::string ca_bundle;
};

// Zero means no limit for each of them.
struct Limits {
    // The whole request, from connecting to the body's last byte.
    std::chrono::milliseconds whole{0};
    // The body must average at least `min_rate` bytes per second over every
    // `rate_window` from the request's start.
    std::uint64_t min_rate = 0;
    std::chrono::milliseconds rate_window{0};
    // The time the whole request may take for a body of the announced size
    // (nullopt while no size is known, or when the server announces none).
    std::function<std::chrono::milliseconds(std::optional<std::uint64_t> total)> deadline;
    // When set, the request ends (within about a second) once this becomes true:
    // the application is ending and waits for the thread that sends it.
    const std::atomic<bool>* cancel = nullptr;
};

// Called for every piece of a 2xx body with the total the server announced
// (Content-Length), if any. Returning false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)>;

struct Reply {
    long status = 0;
    bool stopped = false;  // the sink asked to stop
};

// A sequence of requests sharing one libcurl handle, so that a download from the
// host that answered the check reuses its TLS connection. One request at a time.
class Session {
public:
    explicit Session(Client client);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends one GET. A reply with a status outside 200-299 is returned without its
    // body being passed on. Transport failures (name resolution, connection, TLS,
    // a broken transfer) and a limit that is exceeded are errors.
    Result<Reply> get(const std::string& url, std::string_view accept, const BodySink& sink,
                      const Limits& limits = {});

private:
    Client client_;
    void* handle_ = nullptr;  // CURL*
};

// The system's CA bundle followed by the certificates of `extra_ca_file`, for a
// client that must trust one more CA without losing the system's. Fails when the
// file cannot be read or holds no PEM certificate.
Result<std::string> ca_bundle_with(const std::string& extra_ca_file);

// The path of the CA bundle libcurl uses by default.
std::string system_ca_bundle_path();

// True when `url` parses as an absolute https URL with a host.
bool is_https_url(const std::string& url);

}  // namespace rt::updater::http
