// The application and its event loop: start-up of GTK and WebKit, the one running
// instance per session and its activation, tasks posted from any thread, and quit.
#include "runtime/gtk/backend_internal.hpp"

#include <gdk/x11/gdkx.h>
// Xlib's macro would shadow rt::Status.
#undef Status

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace rt {
namespace gtk {
namespace {

bool session_bus_available() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    g_object_unref(bus);
    return true;
}

}  // namespace

Status GtkBackend::init(const Context& context, BackendHooks hooks, PageScripts scripts) {
    context_ = &context;
    hooks_ = std::move(hooks);
    scripts_ = std::move(scripts);
    main_thread_ = std::this_thread::get_id();
    std::string id = context.config.identifier;
    if (!g_application_id_is_valid(id.c_str())) id.clear();
    // An application with an identifier exports itself on the session bus, and
    // GTK's accessibility layer hangs its objects below that export. With no bus
    // to be had both run half-registered and crash later: go without them.
    // The same holds for WebKit, whose sandbox fails hard when the bus address
    // names a socket that is not there: tell both that there is no bus.
    if (!session_bus_available()) {
        id.clear();
        g_setenv("GTK_A11Y", "none", FALSE);
        g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    }
    // The program name becomes the X11 window class (and the Wayland app id):
    // the identifier, so that docks match windows to the desktop entry.
    if (g_application_id_is_valid(context.config.identifier.c_str()))
        g_set_prgname(context.config.identifier.c_str());
    if (!gtk_init_check()) return error("failed to start the windowing system: cannot open the display");
    // With a session bus the identifier is the bus name and one instance runs per
    // session; without one every launch runs on its own.
    app_ = gtk_application_new(id.empty() ? nullptr : id.c_str(),
                               id.empty() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
    g_set_application_name(context.config.product_name.c_str());
    // Registration brings GTK up (the "startup" signal), so that menus and windows
    // can be made while the application is built.
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<GtkBackend*>(self)->startup();
                     }),
                     this);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<GtkBackend*>(self)->activate();
                     }),
                     this);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
        std::string text = err ? err->message : "registration failed";
        g_clear_error(&err);
        return error("failed to start the windowing system: " + text);
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
        // Another launch of the shell runs: it presents its window, this one ends.
        g_application_activate(G_APPLICATION(app_));
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_)))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        std::exit(0);
    }
    if (!started_) return error("failed to start the windowing system: no display");
    return {};
}

int GtkBackend::run() {
    accepting_ = true;
    // The application was registered in init(); run() now only activates it and
    // spins the loop. Arguments are never passed on: the shell reads none.
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    accepting_ = false;
    return exit_status_;
}

void GtkBackend::quit(int status) {
    exit_status_ = status;
    // Quitting closes no window through the window manager: keep their geometry now.
    remember_all_geometry();
    if (app_) g_application_quit(G_APPLICATION(app_));
}

Status GtkBackend::post(std::function<void()> task) {
    if (!accepting_) return error("the event loop no longer accepts tasks");
    auto* boxed = new std::function<void()>(std::move(task));
    // Always queued: g_main_context_invoke would run the task inline when called on
    // the main thread, while callers rely on it running later.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
}

Status GtkBackend::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (!on_main_thread()) return error("delayed tasks are posted on the main thread");
    auto* boxed = new std::function<void()>(std::move(task));
    const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
}

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

GtkBackend::~GtkBackend() {
    windows_.clear();
    g_clear_object(&print_settings_);
    g_clear_object(&page_setup_);
    if (xevents_watched_)
        if (GdkDisplay* display = gdk_display_get_default()) g_signal_handlers_disconnect_by_data(display, this);
    if (actions_) g_object_unref(actions_);
    if (app_) g_object_unref(app_);
}

namespace {

// Text fields are spell-checked in the user's languages (from the locale, "C" and
// "POSIX" left out), English and Chinese always among them. A language without an
// installed dictionary is passed over by the engine.
void enable_spell_checking(WebKitWebContext* context) {
    std::vector<std::string> languages;
    auto add = [&](std::string code) {
        if (code.empty() || std::find(languages.begin(), languages.end(), code) != languages.end()) return;
        languages.push_back(std::move(code));
    };
    for (const char* const* name = g_get_language_names(); name && *name; ++name) {
        std::string code = *name;
        // "zh_CN.UTF-8@variant" -> "zh_CN": the dictionary names carry neither part.
        code = code.substr(0, code.find_first_of(".@"));
        if (code == "C" || code == "POSIX") continue;
        add(code);
    }
    add("en_US");
    add("zh_CN");
    std::vector<const char*> list;
    for (const auto& code : languages) list.push_back(code.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    webkit_web_context_set_spell_checking_languages(context, list.data());
}

}  // namespace

// Screen readers name an application by its program name (the toolkit's
// accessibility root reads it whenever asked), which so far was the identifier:
// from here on it is the product's name. What was taken from the identifier stays:
// the engine's data and cache folders were fixed when its session was made, and
// the X11 window class keeps the identifier as its class part, which docks match
// with the desktop entry (StartupWMClass).
void GtkBackend::name_for_screen_readers() {
    const std::string& product = context_->config.product_name;
    if (product.empty() || !g_application_id_is_valid(context_->config.identifier.c_str())) return;
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display))
        gdk_x11_display_set_program_class(display, context_->config.identifier.c_str());
    g_set_prgname(product.c_str());
}

void GtkBackend::startup() {
    started_ = true;
    web_context_ = webkit_web_context_get_default();
    session_ = webkit_network_session_get_default();
    name_for_screen_readers();
    register_schemes();
    watch_downloads();
    install_actions();
    enable_spell_checking(web_context_);
    // A dialog's first focusable text (the About dialog's name) would open
    // selected; nothing in the shell is meant to open with a selection.
    g_object_set(gtk_settings_get_default(), "gtk-label-select-on-focus", FALSE, nullptr);
}

void GtkBackend::activate() {
    // Activation happens once; a second one (another launch) presents the window
    // the user used last.
    if (activated_) {
        if (GtkWindow* window = gtk_application_get_active_window(app_)) gtk_window_present(window);
        return;
    }
    activated_ = true;
    g_application_hold(G_APPLICATION(app_));  // released below once windows exist
    if (hooks_.ready) hooks_.ready();
    g_application_release(G_APPLICATION(app_));
}

}  // namespace gtk

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<gtk::GtkBackend>(); }

}  // namespace rt
