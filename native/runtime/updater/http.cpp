/*
 * Runs one GET at a time through a libcurl handle that a Session keeps for reuse. Session::get
 * places a Transfer on its stack and hands it to two callbacks: on_write passes 2xx body bytes to
 * the sink, on_progress watches cancellation, rate and deadline. Either can end the transfer by
 * its return value and leaves the reason in the Transfer, which get reads after curl_easy_perform
 * to tell a reply from an error. The remaining functions build a CA bundle and check URLs without
 * sending anything.
 */
#include "runtime/updater/http.hpp"
#include "runtime/updater/platform.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

namespace rt::updater::http {
namespace {

// libcurl's global set-up runs once per process and its outcome is kept: after a failure each
// later call returns false without trying again.
bool curl_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

using Clock = std::chrono::steady_clock;

// State of one request, shared by get and the callbacks, which libcurl runs on the calling thread
// inside curl_easy_perform, so it needs no lock.
struct Transfer {
    CURL* handle = nullptr;
    const BodySink* sink = nullptr;
    const Limits* limits = nullptr;
    long status = 0;
    bool stopped = false;
    bool refused_status = false;
    // Rate watch: the body bytes seen when the current window began.
    Clock::time_point start = Clock::now();
    Clock::time_point window_start = start;
    curl_off_t window_bytes = 0;
    // The limit that ended the transfer, as the error's text.
    std::string exceeded;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// Returning 0 for a non-empty piece makes libcurl fail with CURLE_WRITE_ERROR; the two flags let
// get recognise that as a deliberate stop.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->status == 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (!is_success(t->status)) {
        // The body of a failed request is of no use; stop reading it.
        t->refused_status = true;
        return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    if (!(*t->sink)(std::string_view(data, n), total)) {
        t->stopped = true;
        return 0;
    }
    return n;
}

std::string duration_text(std::chrono::milliseconds d);

// The update's connections are created close-on-exec: libcurl's own sockets are
// not, and every process the shell starts meanwhile (the web view's processes are
// started from the main thread while an update runs) would keep the connection
// open after the updater has closed it, for as long as that process lives.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
#ifdef SOCK_CLOEXEC
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
    // macOS has no socket type flags: the flag is set right after; a process
    // started in between is the one window left.
    const int fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

// libcurl calls this at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t now_down, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const Limits& l = *t->limits;
    if (l.cancel && l.cancel->load()) {
        t->exceeded = "the application is ending";
        return 1;
    }
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->start);
    if (l.min_rate > 0 && l.rate_window.count() > 0 && now - t->window_start >= l.rate_window) {
        const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->window_start);
        const auto got = static_cast<std::uint64_t>(now_down - t->window_bytes);
        // Compares without division: bytes times 1000 against rate times milliseconds. With
        // min_rate 1000 and a window of 10000 ms, 9000 bytes give 9,000,000 < 10,000,000 and end
        // the transfer; 10000 bytes pass.
        if (got * 1000 < l.min_rate * static_cast<std::uint64_t>(window.count())) {
            t->exceeded = "less than " + std::to_string(l.min_rate) + " bytes per second arrived over " +
                          duration_text(l.rate_window);
            return 1;
        }
        // A passed window starts the next one from here, so bytes that came early cannot make up
        // for a later stall.
        t->window_start = now;
        t->window_bytes = now_down;
    }
    if (l.deadline) {
        curl_off_t length = -1;
        curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> total;
        if (length >= 0) total = static_cast<std::uint64_t>(length);
        // Asked on each call, because the size is unknown until the response headers arrive; the
        // allowance may then change, but it is still measured from the request's start.
        const auto allowed = l.deadline(total);
        if (allowed.count() > 0 && elapsed >= allowed) {
            t->exceeded = "the transfer did not end within " + duration_text(allowed) + ", the time allowed for " +
                          (total ? std::to_string(*total) + " bytes" : std::string("an archive of unknown size"));
            return 1;
        }
    }
    return 0;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream s;
    if (ok) s << in.rdbuf();
    return s.str();
}

}  // namespace

std::string system_ca_bundle_path() {
    if (const char* file = system_ca_file()) return file;
    curl_ready();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // The age tells which fields the loaded library's struct has; cainfo must not be read from an
    // older one.
    if (info && info->age >= CURLVERSION_SEVENTH && info->cainfo) return info->cainfo;
    return "/etc/ssl/certs/ca-certificates.crt";
}

Result<std::string> ca_bundle_with(const std::string& extra_ca_file) {
    bool ok = false;
    std::string extra = read_file(extra_ca_file, ok);
    if (!ok) return error("cannot read the extra CA file \"" + extra_ca_file + "\"");
    if (extra.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return error("the extra CA file \"" + extra_ca_file + "\" holds no PEM certificate");
    // A system without a CA bundle still trusts the extra CA.
    std::string bundle = read_file(system_ca_bundle_path(), ok);
    // PEM markers must stand on lines of their own: without this, a bundle lacking a final newline
    // would run its last line into the extra file's first.
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    bundle += extra;
    return bundle;
}

bool is_https_url(const std::string& url) {
    if (!curl_ready()) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // With no flags set, a URL without a scheme is refused instead of being given a guessed one.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    // The order matters: scheme is still null if the first call fails, and the && chain then stops
    // before it is read.
    bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              std::string_view(scheme) == "https" && host && *host;
    curl_free(scheme);
    curl_free(host);
    return ok;
}

Session::Session(Client client) : client_(std::move(client)) {}

Session::~Session() {
    // This body runs before client_ is destroyed, so the handle goes first, while the CA bytes it
    // may point to still exist.
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<Reply> Session::get(const std::string& url, std::string_view accept, const BodySink& sink,
                           const Limits& limits) {
    if (limits.cancel && limits.cancel->load()) return error("request to " + url + " failed: the application is ending");
    if (!curl_ready()) return error("libcurl could not be initialised");
    if (!handle_) handle_ = curl_easy_init();
    if (!handle_) return error("libcurl could not create a transfer");
    CURL* h = static_cast<CURL*>(handle_);
    const Client& client = client_;

    Transfer t;
    t.handle = h;
    t.sink = &sink;
    t.limits = &limits;
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string accept_header = "Accept: " + std::string(accept);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);

    // The handle keeps its options between requests, so those that depend on this call are set
    // anew each time.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (!client.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // An empty proxy string switches off proxies, including those named by the
    // environment (https_proxy, all_proxy).
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_blob ca{};
    if (!client.ca_bundle.empty()) {
        // Not copied: libcurl keeps pointing at client_'s string, which outlives the handle. The
        // const_cast is needed because the blob's field is a plain void pointer.
        ca.data = const_cast<char*>(client.ca_bundle.data());
        ca.len = client.ca_bundle.size();
        ca.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    } else if (const char* file = system_ca_file()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    // Keeps libcurl from using signals, which are process-wide and do not suit a request sent from
    // a thread beside others.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Zero means no time limit to libcurl too, matching Limits.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole.count()));
    // on_progress is called only while this is 0; libcurl's default is 1.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    // on_write never ran if the reply had no body, as with a 204, so the status is fetched here.
    if (t.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    // The handle outlives this call; forget what lives on this stack frame.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // Comes before the error checks: a refused status or a stop asked for by the sink is a Reply
    // to the caller, although libcurl reports a failure.
    if (rc == CURLE_WRITE_ERROR && (t.refused_status || t.stopped))
        return Reply{t.status, t.stopped};
    if (!t.exceeded.empty()) return error("request to " + url + " failed: " + t.exceeded);
    if (rc == CURLE_OPERATION_TIMEDOUT && limits.whole.count() > 0)
        return error("request to " + url + " failed: the answer did not arrive whole within " +
                     duration_text(limits.whole));
    if (rc != CURLE_OK) {
        std::string text = "request to " + url + " failed: " + curl_easy_strerror(rc);
        if (errbuf[0]) text += std::string(" (") + errbuf + ")";
        return error(std::move(text));
    }
    return Reply{t.status, false};
}

}  // namespace rt::updater::http
