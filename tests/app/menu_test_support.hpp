// Real parts for the menu tests: a loopback HTTP server that records what the web
// view asks for, the GLib main loop driven by hand, the shell's rt::App on the GTK
// backend, and a stand-in default browser registered through the XDG folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/app.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkApplication GtkApplication;

namespace menutest {

// ---- loopback HTTP server ----------------------------------------------------------

struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string host;    // the Host header
    std::string cookie;  // the Cookie header, "" when none
};

struct Response {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::string> headers;  // extra "Name: value" lines
    std::string body;
};

class LoopbackServer {
public:
    using Handler = std::function<Response(const Request&)>;
    // Listens on `address` (a 127.x.y.z address) and `port` (0: any free port).
    explicit LoopbackServer(std::string address = "127.0.0.1", std::uint16_t port = 0, Handler handler = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    // "http://<address>:<port>" followed by `path`.
    std::string url(const std::string& path) const;
    std::vector<Request> requests() const;
    size_t count() const;
    // Requests whose path (the target up to "?") equals `path`.
    std::vector<Request> requests_for(const std::string& path) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A plain page; `script` runs in it.
std::string html_page(const std::string& title, const std::string& script = {});

// ---- main loop ------------------------------------------------------------------------

// Dispatches what is pending without blocking.
void pump();
// Runs the main loop until `done` holds; false, with a test failure, when it does not
// within a hang guard (not a measurement: it only keeps a broken test from hanging).
bool pump_until(const std::function<bool()>& done);

// ---- the shell's application on the real backend ------------------------------------

// The process's one application: packaged context, GTK backend, URL opener, the
// shell's menu bar and menu-event handler. Built on first use.
rt::App& real_app();
GtkApplication* gtk_app();

// Load events per window label, recorded for every window made with open_window.
int finished_loads(const std::string& label);
// Opens a window on `url`, waits until its first load has finished.
rt::Window open_window(const std::string& label, const std::string& url, bool focused = true);
void close_all_windows();
// The WebKit view of a window, found through the toplevels by window title (= label).
WebKitWebView* webview_of(const std::string& label);
// Navigates and waits until the load of `url` has finished.
void load_and_wait(const std::string& label, const std::string& url);
std::string current_url(const std::string& label);
// Waits until the window's web view has no load in flight.
void settle(const std::string& label);

// ---- environment ------------------------------------------------------------------------

// Fresh HOME and XDG folders for the process, and a stand-in default browser for
// http and https that writes each address it is given to opened_urls_file().
// Must run before GLib reads the environment: first thing in main().
void prepare_environment();
std::filesystem::path opened_urls_file();
std::vector<std::string> opened_urls();

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Percent-decoding of one form-urlencoded value ("+" is a space).
std::string form_decode(const std::string& value);
// The pairs of a query, in order, values decoded.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target);
// The raw (still encoded) value of `name` in the target's query.
std::string raw_query_value(const std::string& target, const std::string& name);

}  // namespace menutest
