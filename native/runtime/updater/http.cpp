#include "runtime/updater/http.hpp"
#include "runtime/updater/platform.hpp"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

namespace rt::updater::http {
namespace {

bool curl_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

using Clock = std::chrono::steady_clock;

struct Transfer {
    CURL* handle = nullptr;
    const BodySink* sink = nullptr;
    long status = 0;
    bool stopped = false;
    bool refused_status = false;
    // Stall watch: body bytes seen so far, and when anything (a header line or body
    // bytes) last arrived.
    std::chrono::milliseconds stall_limit{0};
    curl_off_t seen = 0;
    Clock::time_point last_progress = Clock::now();
    bool stalled = false;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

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

size_t on_header(char*, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_progress = Clock::now();
    return size * count;
}

// libcurl calls this at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t now_down, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (now_down != t->seen) {
        t->seen = now_down;
        t->last_progress = now;
        return 0;
    }
    if (t->stall_limit.count() > 0 && now - t->last_progress >= t->stall_limit) {
        t->stalled = true;
        return 1;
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
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    bundle += extra;
    return bundle;
}

bool is_https_url(const std::string& url) {
    if (!curl_ready()) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              std::string_view(scheme) == "https" && host && *host;
    curl_free(scheme);
    curl_free(host);
    return ok;
}

Session::Session(Client client) : client_(std::move(client)) {}

Session::~Session() {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<Reply> Session::get(const std::string& url, std::string_view accept, const BodySink& sink) {
    if (!curl_ready()) return error("libcurl could not be initialised");
    if (!handle_) handle_ = curl_easy_init();
    if (!handle_) return error("libcurl could not create a transfer");
    CURL* h = static_cast<CURL*>(handle_);
    const Client& client = client_;

    Transfer t;
    t.handle = h;
    t.sink = &sink;
    t.stall_limit = client.stall_limit;
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string accept_header = "Accept: " + std::string(accept);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);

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
        ca.data = const_cast<char*>(client.ca_bundle.data());
        ca.len = client.ca_bundle.size();
        ca.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    } else if (const char* file = system_ca_file()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    if (t.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    // The handle outlives this call; forget what lives on this stack frame.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc == CURLE_WRITE_ERROR && (t.refused_status || t.stopped))
        return Reply{t.status, t.stopped};
    if (t.stalled)
        return error("request to " + url + " failed: no data was received for " + duration_text(t.stall_limit));
    if (rc != CURLE_OK) {
        std::string text = "request to " + url + " failed: " + curl_easy_strerror(rc);
        if (errbuf[0]) text += std::string(" (") + errbuf + ")";
        return error(std::move(text));
    }
    return Reply{t.status, false};
}

}  // namespace rt::updater::http
