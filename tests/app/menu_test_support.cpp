#include "menu_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "src/app_context.hpp"
#include "src/menus.hpp"

namespace menutest {

namespace fs = std::filesystem;

// ---- loopback HTTP server ----------------------------------------------------------

struct LoopbackServer::State {
    std::string address;
    int listener = -1;
    std::uint16_t port = 0;
    Handler handler;
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::atomic<int> open_connections{0};
    std::atomic<bool> stopping{false};
    std::thread acceptor;
};

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void serve_connection(std::shared_ptr<LoopbackServer::State> state, int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
        // One request per connection: read its head (the web view sends no body here).
        size_t end;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                --state->open_connections;
                return;
            }
            data.append(buffer, size_t(n));
        }
        std::istringstream head(data.substr(0, end));
        data.erase(0, end + 4);
        Request request;
        std::string line;
        std::getline(head, line);
        std::istringstream first(line);
        first >> request.method >> request.target;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "host") request.host = value;
            if (name == "cookie") request.cookie = value;
        }
        Response response = state->handler ? state->handler(request) : Response{};
        if (response.body.empty() && !state->handler) response.body = html_page(request.target);
        {
            std::lock_guard lock(state->mutex);
            state->requests.push_back(request);
        }
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " OK\r\n";
        out += "Content-Type: " + response.content_type + "\r\n";
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        out += "Cache-Control: no-store\r\n";
        for (const auto& h : response.headers) out += h + "\r\n";
        out += "Connection: keep-alive\r\n\r\n";
        out += response.body;
        size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
    }
}

}  // namespace

LoopbackServer::LoopbackServer(std::string address, std::uint16_t port, Handler handler)
    : state_(std::make_shared<State>()) {
    state_->address = address;
    state_->handler = std::move(handler);
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(state_->listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    ::listen(state_->listener, 64);
    socklen_t len = sizeof addr;
    ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
    state_->port = ntohs(addr.sin_port);
    state_->acceptor = std::thread([state = state_] {
        for (;;) {
            const int fd = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (state->stopping) return;
                continue;
            }
            ++state->open_connections;
            std::thread(serve_connection, state, fd).detach();
        }
    });
}

LoopbackServer::~LoopbackServer() {
    state_->stopping = true;
    ::shutdown(state_->listener, SHUT_RDWR);
    ::close(state_->listener);
    state_->acceptor.join();
    // Connection threads hold the state; they end when the web view drops them.
}

std::uint16_t LoopbackServer::port() const { return state_->port; }

std::string LoopbackServer::url(const std::string& path) const {
    return "http://" + state_->address + ":" + std::to_string(state_->port) + path;
}

std::vector<Request> LoopbackServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

size_t LoopbackServer::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

std::vector<Request> LoopbackServer::requests_for(const std::string& path) const {
    std::vector<Request> out;
    for (auto& r : requests())
        if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
}

std::string html_page(const std::string& title, const std::string& script) {
    std::string out = "<!doctype html><html><head><meta charset=utf-8><title>";
    for (char c : title) out += (c == '<' || c == '&') ? '_' : c;
    out += "</title></head><body><p>page</p>";
    if (!script.empty()) out += "<script>" + script + "</script>";
    out += "</body></html>";
    return out;
}

// ---- main loop ------------------------------------------------------------------------

void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool pump_until(const std::function<bool()>& done) {
    constexpr auto kHangGuard = std::chrono::seconds(90);
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "waited in vain for the main loop to get there";
            return false;
        }
        // Another thread (the server) may be what we wait for: do not block in poll.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

// ---- the shell's application ------------------------------------------------------------

namespace {
std::map<std::string, int>& load_counts() {
    static std::map<std::string, int> counts;
    return counts;
}
// The address each window had when its last load finished.
std::map<std::string, std::string>& last_finished() {
    static std::map<std::string, std::string> urls;
    return urls;
}
}  // namespace

rt::App& real_app() {
    static rt::App* app = [] {
        auto context = zelvora::build_app_context();
        if (!context) throw std::runtime_error("context: " + context.error());
        rt::Builder builder;
        builder.service(std::make_unique<rt::UrlOpener>(true))
            .menu(zelvora::build_app_menu)
            .on_menu_event([](rt::App& a, const std::string& id) { zelvora::handle_menu_action(a, id); });
        auto built = builder.build(std::move(*context), rt::make_default_backend());
        if (!built) throw std::runtime_error("build: " + built.error());
        // Lives until the process ends: GTK is not torn down between tests.
        return built->release();
    }();
    return *app;
}

GtkApplication* gtk_app() {
    real_app();
    return GTK_APPLICATION(g_application_get_default());
}

int finished_loads(const std::string& label) { return load_counts()[label]; }

rt::Window open_window(const std::string& label, const std::string& url, bool focused) {
    rt::App& app = real_app();
    rt::WindowSpec spec;
    spec.label = label;
    spec.title = label;
    spec.url = url;
    spec.width = 800;
    spec.height = 600;
    spec.focused = focused;
    spec.on_page_load = [](rt::App&, const rt::WebView& view, rt::LoadEvent event) {
        if (event != rt::LoadEvent::Finished) return;
        ++load_counts()[view.label()];
        auto address = view.url();
        last_finished()[view.label()] = address ? *address : std::string();
    };
    load_counts()[label] = 0;
    auto window = app.create_window(spec);
    if (!window) throw std::runtime_error("window: " + window.error());
    pump_until([&] { return finished_loads(label) > 0; });
    return *window;
}

void close_all_windows() {
    rt::App& app = real_app();
    for (const char* label : {"main", "splash", "other"})
        if (auto w = app.window(label)) (void)w->close();
    pump();
}

namespace {
// The web view inside a window's content (below the find bar in windows that have one).
WebKitWebView* web_view_in(GtkWidget* widget) {
    if (!widget) return nullptr;
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c))
        if (WebKitWebView* view = web_view_in(c)) return view;
    return nullptr;
}
}  // namespace

WebKitWebView* webview_of(const std::string& label) {
    GList* toplevels = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* l = toplevels; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        const char* title = gtk_window_get_title(w);
        if (title && label == title)
            if (WebKitWebView* view = web_view_in(gtk_window_get_child(w))) found = view;
    }
    g_list_free(toplevels);
    return found;
}

void load_and_wait(const std::string& label, const std::string& url) {
    rt::App& app = real_app();
    auto window = app.window(label);
    if (!window) throw std::runtime_error("no window " + label);
    // A load still in flight would end (cancelled) under the new address: let it end first.
    settle(label);
    const int before = finished_loads(label);
    if (auto sent = window->webview().navigate(url); !sent) throw std::runtime_error(sent.error());
    pump_until([&] { return finished_loads(label) > before && last_finished()[label] == url; });
    settle(label);
}

void settle(const std::string& label) {
    pump_until([&] {
        WebKitWebView* view = webview_of(label);
        return !view || !webkit_web_view_is_loading(view);
    });
}

std::string current_url(const std::string& label) {
    auto window = real_app().window(label);
    if (!window) return {};
    auto url = window->webview().url();
    return url ? *url : std::string();
}

// ---- environment ------------------------------------------------------------------------

namespace {
fs::path& root_dir() {
    static fs::path root;
    return root;
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
}  // namespace

void prepare_environment() {
    char pattern[] = "/tmp/zelvora-menu-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    root_dir() = made;
    const fs::path root = root_dir();
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("GTK_A11Y", "none", 1);
    // No session bus: without this GLib starts one through X11 autolaunch, and
    // services that nobody provides there make callers wait for D-Bus time-outs.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    fs::create_directories(root / "home");
    // The stand-in browser: the default handler for http and https links.
    const fs::path script = root / "browser.sh";
    write(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root / "opened.txt").string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    write(root / "data/applications/zelvora-test-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write(root / "config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/http=zelvora-test-browser.desktop\n"
          "x-scheme-handler/https=zelvora-test-browser.desktop\n");
}

fs::path opened_urls_file() { return root_dir() / "opened.txt"; }

std::vector<std::string> opened_urls() {
    std::vector<std::string> out;
    std::ifstream in(opened_urls_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::string form_decode(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') {
            out += ' ';
        } else if (value[i] == '%' && i + 2 < value.size()) {
            out += char(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string query = target.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(start, amp - start);
        const auto eq = pair.find('=');
        out.emplace_back(form_decode(pair.substr(0, eq)), eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1)));
        start = amp + 1;
    }
    return out;
}

std::string raw_query_value(const std::string& target, const std::string& name) {
    const auto q = target.find('?');
    if (q == std::string::npos) return {};
    const std::string query = target.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(start, amp - start);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        start = amp + 1;
    }
    return {};
}

}  // namespace menutest

int main(int argc, char** argv) {
    menutest::prepare_environment();
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // WebKit's helper processes and threads still run: leave without tearing GTK
    // and WebKit down under them.
    std::error_code ec;
    std::filesystem::remove_all(menutest::opened_urls_file().parent_path(), ec);
    std::fflush(nullptr);
    std::_Exit(status);
}
