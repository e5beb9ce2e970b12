// What the shell asks of the desktop outside its windows: opening an address with
// the user's default handler, and where downloads go.
#include "runtime/gtk/backend_internal.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace rt::gtk {

Status GtkBackend::open_url(std::string_view address) {
    GError* err = nullptr;
    const std::string text(address);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err)) {
        std::string message = err ? err->message : "no handler could be started";
        g_clear_error(&err);
        return error(message);
    }
    return {};
}

Result<std::filesystem::path> GtkBackend::downloads_dir() {
    const char* home = std::getenv("HOME");
    std::string home_dir = home ? home : "";
    if (home_dir.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
    }
    if (home_dir.empty()) return error("unknown path");
    // The XDG download folder, read afresh each time (the user may change it).
    g_reload_user_special_dirs_cache();
    const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (xdg && *xdg && std::string_view(xdg) != home_dir) return std::filesystem::path(xdg);
    return std::filesystem::path(home_dir) / "Downloads";
}

}  // namespace rt::gtk

namespace rt::gtk {

// A desktop notification in the application's name; the desktop shows it through
// its notification service (the session bus), which an application without an
// identity on the bus cannot reach.
Status GtkBackend::notify(std::string_view title, std::string_view body) {
    if (!app_ || !g_application_get_application_id(G_APPLICATION(app_)) ||
        !g_application_get_dbus_connection(G_APPLICATION(app_)))
        return error("no desktop notification service (no session bus)");
    GNotification* note = g_notification_new(std::string(title).c_str());
    g_notification_set_body(note, std::string(body).c_str());
    g_application_send_notification(G_APPLICATION(app_), nullptr, note);
    g_object_unref(note);
    return {};
}

namespace {

// What a download accepted by its window's handler carries until it ends.
struct Pending {
    std::function<void(Status)> done;
    std::function<Status(std::uint64_t)> progress;
    std::string failure;  // set by "failed", which comes before "finished"
    bool failed = false;
    bool stopped = false;  // the handler's progress stopped it: `failure` holds why
};

}  // namespace

void GtkBackend::watch_downloads() {
    g_signal_connect(session_, "download-started", G_CALLBACK(on_download_started), this);
}

// Every download the engine starts (a navigation it cannot show, a link's download
// attribute) is offered to the handler of the window whose web view started it, once
// the response has named the file; a download no window takes is cancelled.
void GtkBackend::on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer self) {
    g_signal_connect(
        download, "decide-destination",
        G_CALLBACK((+[](WebKitDownload* d, const char* suggested, gpointer data) -> gboolean {
            auto* backend = static_cast<GtkBackend*>(data);
            WebKitWebView* view = webkit_download_get_web_view(d);
            Win* w = nullptr;
            for (auto& [label, win] : backend->windows_)
                if (win->view == view) w = win.get();
            if (!w || !backend->hooks_.download) {
                webkit_download_cancel(d);
                return TRUE;
            }
            DownloadRequest request;
            const char* address = webkit_uri_request_get_uri(webkit_download_get_request(d));
            request.url = address ? address : "";
            request.page_url = w->page_address();
            if (suggested && *suggested) request.suggested_name = suggested;
            if (WebKitURIResponse* response = webkit_download_get_response(d))
                if (const guint64 length = webkit_uri_response_get_content_length(response); length > 0)
                    request.size = length;
            auto target = backend->hooks_.download(w->label, request);
            if (!target) {
                webkit_download_cancel(d);
                return TRUE;
            }
            auto* pending = new Pending{std::move(target->done), std::move(target->progress), {}, false, false};
            g_object_set_data_full(G_OBJECT(d), "zelvora-pending", pending,
                                   +[](gpointer p) { delete static_cast<Pending*>(p); });
            // Each piece the engine has written is counted as it arrives, so that a
            // body without a length (or longer than it said) is stopped where the
            // handler's limits say, not when the server chooses to end it.
            g_signal_connect(d, "received-data", G_CALLBACK(+[](WebKitDownload* dl, guint64, gpointer) {
                                 auto* p = static_cast<Pending*>(g_object_get_data(G_OBJECT(dl), "zelvora-pending"));
                                 if (!p || !p->progress || p->stopped) return;
                                 auto going = p->progress(webkit_download_get_received_data_length(dl));
                                 if (going) return;
                                 p->stopped = p->failed = true;
                                 p->failure = going.error();
                                 webkit_download_cancel(dl);
                             }),
                             nullptr);
            g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload* dl, GError* err, gpointer) {
                                 auto* p = static_cast<Pending*>(g_object_get_data(G_OBJECT(dl), "zelvora-pending"));
                                 if (!p || p->stopped) return;  // cancelled by us: our reason stands
                                 p->failed = true;
                                 p->failure = err ? err->message : "the download failed";
                             }),
                             nullptr);
            g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload* dl, gpointer) {
                                 auto* p = static_cast<Pending*>(g_object_get_data(G_OBJECT(dl), "zelvora-pending"));
                                 if (!p || !p->done) return;
                                 auto done = std::move(p->done);
                                 p->done = nullptr;
                                 if (p->failed)
                                     done(error(p->failure));
                                 else
                                     done({});
                             }),
                             nullptr);
            webkit_download_set_allow_overwrite(d, FALSE);
            webkit_download_set_destination(d, target->path.c_str());
            return TRUE;
        })),
        self);
}

}  // namespace rt::gtk
