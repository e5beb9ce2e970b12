#include "src/start_url.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app_config.hpp"
#include "src/text.hpp"

namespace zelvora {

std::string resolve_start_url() {
    if (const char* value = std::getenv(kStartUrlVariable)) {
        std::string_view text(value);
        if (text::is_valid_utf8(text) && !text::trim_white_space(text).empty()) return std::string(text);
    }
    return config::kDefaultStartUrl;
}

std::string now_millis_string() {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return "0";
    return std::to_string(duration_cast<milliseconds>(since_epoch).count());
}

rt::Result<rt::url::Url> resolve_start_url_with_boot_marker() {
    auto parsed = rt::url::parse(resolve_start_url());
    if (!parsed) return rt::error("invalid url: " + parsed.error());
    rt::url::Url url = std::move(*parsed);
    const std::string pair = "desktop_boot=" + now_millis_string();
    const auto& query = url.query();
    url.set_search(query && !query->empty() ? *query + "&" + pair : pair);
    return url;
}

namespace {

constexpr int kConnectTimeoutMs = 3000;

bool connects_within_timeout(const addrinfo* ai) {
#ifdef SOCK_NONBLOCK
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return false;
#else
    // macOS has no socket type flags: the same two settings, one call each.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
    bool ok = false;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do ready = ::poll(&p, 1, kConnectTimeoutMs);
        while (ready < 0 && errno == EINTR);
        if (ready == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool is_remote_start_url_reachable(const rt::url::Url& url) {
    if (url.scheme() != "http" && url.scheme() != "https") return true;
    if (!url.has_host()) return false;
    std::string host = url.hostname();
    // An IPv6 literal is serialised in brackets; the resolver wants it bare.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return false;
    const auto port = url.port_or_default();
    if (!port) return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &found) != 0) return false;
    bool reachable = false;
    for (const addrinfo* ai = found; ai && !reachable; ai = ai->ai_next) reachable = connects_within_timeout(ai);
    ::freeaddrinfo(found);
    return reachable;
}

std::string resolve_initial_webview_url(const rt::url::Url& start) {
    return is_remote_start_url_reachable(start) ? start.href() : kOfflinePage;
}

void retry_start_url(rt::App& app, std::string window_label, std::function<void(rt::Status)> answer) {
    auto start = resolve_start_url_with_boot_marker();
    if (!start) return answer(rt::error("无效应用入口地址：" + start.error()));
    // The probe can take seconds; the event loop (and the offline page) keeps running.
    auto probing = app.worker().run([&app, label = std::move(window_label), target = std::move(*start),
                                     answer](const std::atomic<bool>&) {
        const bool reachable = is_remote_start_url_reachable(target);
        // When the loop has ended there is no page left to answer.
        (void)app.post([label, target, reachable, answer](rt::App& loop_app) {
            if (!reachable) return answer(rt::error("网络连接不可用"));
            if (auto navigated = rt::Window(loop_app, label).webview().navigate(target.href()); !navigated)
                return answer(rt::error("重新加载失败：" + navigated.error()));
            answer({});
        });
    });
    if (!probing) answer(rt::error("网络连接不可用"));
}

}  // namespace zelvora
