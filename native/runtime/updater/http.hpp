// HTTPS GET over libcurl for the updater: certificate and host-name verification
// always on, no proxy (not even one from the environment), https only (also for
// redirects), and no headers besides Accept and User-Agent. There is no time-out
// for a whole request, which may be a long download; there is a stall limit: a
// request that receives no byte for that long fails.
#pragma once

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
    // A request that receives no byte of its answer for this long fails; zero: no limit.
    std::chrono::milliseconds stall_limit{0};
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
    // a broken transfer) are errors.
    Result<Reply> get(const std::string& url, std::string_view accept, const BodySink& sink);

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
