// GTK 4 + WebKitGTK 6.0 backend: the only place where GTK, GDK, GIO and WebKit
// headers appear. Everything is addressed by window label; each window holds one
// web view.
#include "runtime/backend.hpp"
#include "runtime/url/url.hpp"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macro would shadow rt::Status below.
#undef Status

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

namespace rt {
namespace {

constexpr const char* kChannel = "qva";       // script message handler
constexpr const char* kShellWorld = "qva";    // the shell's own script world

struct Win {
    class GtkBackend* backend = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    // Strong references: the view and its content manager outlive the window for a
    // moment when it is destroyed, and their handlers must be cut off first.
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // The window's pop-up menu, made at its first use and shown again with each new
    // menu: every new pop-up would be a surface of its own with its own renderer,
    // which the toolkit and the GL driver do not give back in full when it goes.
    GtkWidget* menu = nullptr;
    WindowSpec spec;  // as created, the size fitted to the work area
    bool theme_icon = false;  // the icon theme has the application's icon
    bool placed = false;      // centred once mapped; later maps keep the user's placement

    Win() = default;
    Win(const Win&) = delete;
    Win& operator=(const Win&) = delete;
    ~Win() {
        if (view) g_signal_handlers_disconnect_by_data(view, this);
        if (content) {
            g_signal_handlers_disconnect_by_data(content, this);
            g_object_unref(content);
        }
        if (menu) {
            // The menu's own item may be closing this window: the menu leaves the view,
            // and the view goes, once that item's action has returned.
            struct Parting {
                GtkWidget* menu;
                WebKitWebView* view;
            };
            g_idle_add_once(+[](gpointer data) {
                                auto* parting = static_cast<Parting*>(data);
                                if (gtk_widget_get_parent(parting->menu)) gtk_widget_unparent(parting->menu);
                                g_object_unref(parting->menu);
                                if (parting->view) g_object_unref(parting->view);
                                delete parting;
                            },
                            new Parting{menu, view});
        } else if (view) {
            g_object_unref(view);
        }
    }
};

std::string gtk_accel(const menu::Accelerator& a) {
    std::string out;
    if (a.control) out += "<Control>";
    if (a.shift) out += "<Shift>";
    if (a.alt) out += "<Alt>";
    if (a.super) out += "<Super>";
    guint keyval = 0;
    gunichar ch = 0;
    if (g_utf8_strlen(a.key.c_str(), -1) == 1) ch = g_utf8_get_char(a.key.c_str());
    if (ch) keyval = gdk_unicode_to_keyval(g_unichar_tolower(ch));
    else keyval = gdk_keyval_from_name(a.key.c_str());
    const char* name = keyval ? gdk_keyval_name(keyval) : nullptr;
    if (!name) return {};
    out += name;
    guint key = 0;
    GdkModifierType mods{};
    if (!gtk_accelerator_parse(out.c_str(), &key, &mods) || key == 0) return {};
    return out;
}

const char* standard_action(menu::Standard kind) {
    using S = menu::Standard;
    switch (kind) {
        case S::About: return "app.std-about";
        case S::Hide: return "app.std-hide";
        case S::Quit: return "app.std-quit";
        case S::CloseWindow: return "app.std-close";
        case S::Undo: return "app.std-undo";
        case S::Redo: return "app.std-redo";
        case S::Cut: return "app.std-cut";
        case S::Copy: return "app.std-copy";
        case S::Paste: return "app.std-paste";
        case S::SelectAll: return "app.std-select-all";
        case S::Minimize: return "app.std-minimize";
        case S::Zoom: return "app.std-zoom";
        case S::ToggleFullScreen: return "app.std-fullscreen";
        // macOS-only commands: nothing on this platform acts like them.
        case S::Services:
        case S::HideOthers:
        case S::ShowAll: return nullptr;
    }
    return nullptr;
}

// Shortcuts the platform gives standard items. Editing keys are only shown: the
// web view handles them itself, so binding them again would act twice.
struct StandardShortcut {
    const char* accel;
    bool bind;
};
StandardShortcut standard_shortcut(menu::Standard kind) {
    using S = menu::Standard;
    switch (kind) {
        case S::Quit: return {"<Control>q", true};
        case S::CloseWindow: return {"<Control>w", true};
        case S::ToggleFullScreen: return {"F11", true};
        case S::Undo: return {"<Control>z", false};
        case S::Redo: return {"<Control><Shift>z", false};
        case S::Cut: return {"<Control>x", false};
        case S::Copy: return {"<Control>c", false};
        case S::Paste: return {"<Control>v", false};
        case S::SelectAll: return {"<Control>a", false};
        default: return {nullptr, false};
    }
}

class GtkBackend final : public Backend {
public:
    Status init(const Context& context, BackendHooks hooks, PageScripts scripts) override {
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

    Status set_menu_bar(const menu::Menu& bar) override {
        GMenu* model = g_menu_new();
        for (const auto& entry : bar.entries)
            if (const auto* sub = std::get_if<menu::Submenu>(entry.get())) {
                GMenu* child = build_menu(sub->entries, true);
                g_menu_append_submenu(model, sub->title.c_str(), G_MENU_MODEL(child));
                g_object_unref(child);
            }
        gtk_application_set_menubar(app_, G_MENU_MODEL(model));
        g_object_unref(model);
        return {};
    }

    int run() override {
        accepting_ = true;
        // The application was registered in init(); run() now only activates it and
        // spins the loop. Arguments are never passed on: the shell reads none.
        g_application_run(G_APPLICATION(app_), 0, nullptr);
        accepting_ = false;
        return exit_status_;
    }

    void quit(int status) override {
        exit_status_ = status;
        if (app_) g_application_quit(G_APPLICATION(app_));
    }

    Status post(std::function<void()> task) override {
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

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    Status create_window(const WindowSpec& spec) override {
        if (!started_) return error("the windowing system is not running");
        auto win = std::make_unique<Win>();
        win->backend = this;
        win->label = spec.label;
        win->spec = spec;

        if (spec.fit_work_area) fit_to_work_area(win->spec);
        GtkWidget* window = gtk_application_window_new(app_);
        win->window = GTK_WINDOW(window);
        gtk_window_set_title(win->window, spec.title.c_str());
        gtk_window_set_default_size(win->window, int(win->spec.width), int(win->spec.height));
        gtk_window_set_resizable(win->window, spec.resizable);
        gtk_window_set_decorated(win->window, spec.decorations);
        gtk_window_set_deletable(win->window, spec.closable);
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), spec.decorations);
        // An installed application finds its icon in the icon theme under its
        // identifier; otherwise the built-in default icon is set when it is realised.
        const std::string& icon_name = context_->config.identifier;
        win->theme_icon = !icon_name.empty() &&
                          gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gtk_widget_get_display(window)),
                                                  icon_name.c_str());
        if (win->theme_icon) gtk_window_set_icon_name(win->window, icon_name.c_str());

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        for (const auto& source : scripts_.main_world) add_script(content, source, nullptr);
        if (spec.init_script) add_script(content, *spec.init_script, nullptr);
        add_script(content, scripts_.isolated_world, kShellWorld);
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                         G_CALLBACK(on_script_message), win.get());
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, kShellWorld);

        WebKitSettings* settings = webkit_settings_new();
        if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
        webkit_settings_set_allow_file_access_from_file_urls(settings, context_->config.security.local_file_access);

        // Views share one web process: a second process would cost start-up time and
        // a hundred MiB or more for a window that only shows a local page.
        WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
        GtkWidget* view =
            related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                              content, "settings", settings, nullptr))
                    : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "network-session",
                                              session_, "user-content-manager", content, "settings", settings,
                                              nullptr));
        win->content = content;  // keeps the reference made above
        g_object_unref(settings);
        win->view = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
        if (win->spec.min_size)
            gtk_widget_set_size_request(view, int(win->spec.min_size->first), int(win->spec.min_size->second));
        if (spec.background) paint_background(view, *spec.background);
        gtk_window_set_child(win->window, view);
        if (!spec.focused) gtk_widget_set_focusable(view, spec.focused);
        add_input_bindings(win.get());

        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), win.get());
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), win.get());
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), win.get());
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), win.get());
        // Pages get no new windows of their own: links leave through the URL opener.
        g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                             return nullptr;
                         }),
                         nullptr);
        g_signal_connect(window, "realize", G_CALLBACK(on_realize), win.get());
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), win.get());

        Win* raw = win.get();
        windows_[spec.label] = std::move(win);
        webkit_web_view_load_uri(raw->view, absolute(spec.url).c_str());
        if (spec.visible) {
            if (spec.focused)
                gtk_window_present(raw->window);
            else
                gtk_widget_set_visible(window, TRUE);
        }
        return {};
    }

    bool has_window(std::string_view label) const override { return windows_.find(label) != windows_.end(); }

    Result<bool> is_visible(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        return bool(gtk_widget_get_visible(GTK_WIDGET(w->window)));
    }

    Status show(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        gtk_widget_set_visible(GTK_WIDGET(w->window), TRUE);
        return {};
    }

    Status focus(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        gtk_widget_set_focusable(GTK_WIDGET(w->view), TRUE);
        gtk_window_present(w->window);
        gtk_widget_grab_focus(GTK_WIDGET(w->view));
        return {};
    }

    Status close(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        gtk_window_destroy(w->window);
        return {};
    }

    Status eval(std::string_view label, std::string_view script) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        webkit_web_view_evaluate_javascript(w->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return {};
    }

    Status reload(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        webkit_web_view_reload(w->view);
        return {};
    }

    Status navigate(std::string_view label, std::string_view address) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        webkit_web_view_load_uri(w->view, absolute(address).c_str());
        return {};
    }

    Result<std::string> url(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        const char* uri = webkit_web_view_get_uri(w->view);
        if (!uri || !*uri) return error("the web view has no address yet");
        return std::string(uri);
    }

    Status clear_browsing_data(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        WebKitNetworkSession* session = webkit_web_view_get_network_session(w->view);
        WebKitWebsiteDataManager* data = webkit_network_session_get_website_data_manager(session);
        webkit_website_data_manager_clear(
            data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer) {
                GError* err = nullptr;
                if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &err)) {
                    std::fprintf(stderr, "clearing website data failed: %s\n", err ? err->message : "unknown error");
                    g_clear_error(&err);
                }
            },
            nullptr);
        return {};
    }

    Status menu_service_ready() override {
        if (!on_main_thread()) return error("menus can only be made on the main thread");
        if (!started_) return error("the windowing system is not running");
        return {};
    }

    Status popup_menu(std::string_view label, const menu::Menu& menu, std::optional<ViewPoint> at_point) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        // One pop-up at a time: requests that arrive together leave only the last.
        if (open_menu_) gtk_popover_popdown(GTK_POPOVER(open_menu_));
        GtkWidget* popover = menu_of(w);
        GMenu* model = build_menu(menu.entries, false);
        gtk_popover_menu_set_menu_model(GTK_POPOVER_MENU(popover), G_MENU_MODEL(model));
        g_object_unref(model);
        GdkRectangle at{0, 0, 1, 1};
        if (at_point) {
            at.x = int(at_point->x);
            at.y = int(at_point->y);
        } else {
            pointer_in(w, &at.x, &at.y);
        }
        gtk_popover_set_pointing_to(GTK_POPOVER(popover), &at);
        open_menu_ = popover;
        gtk_popover_popup(GTK_POPOVER(popover));
        return {};
    }

    Status open_url(std::string_view address) override {
        GError* err = nullptr;
        const std::string text(address);
        if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err)) {
            std::string message = err ? err->message : "no handler could be started";
            g_clear_error(&err);
            return error(message);
        }
        return {};
    }

    Result<std::filesystem::path> downloads_dir() override {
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

    ~GtkBackend() override {
        windows_.clear();
        if (app_) g_object_unref(app_);
    }

private:
    const Context* context_ = nullptr;
    BackendHooks hooks_;
    PageScripts scripts_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    WebKitNetworkSession* session_ = nullptr;
    std::map<std::string, std::unique_ptr<Win>, std::less<>> windows_;
    std::thread::id main_thread_;
    std::atomic<bool> accepting_{false};
    GtkWidget* open_menu_ = nullptr;  // the window pop-up that is open, if any
    bool started_ = false;
    bool activated_ = false;
    int exit_status_ = 0;

    static bool session_bus_available() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return false;
        g_object_unref(bus);
        return true;
    }

    static std::string missing(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

    Win* find(std::string_view label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    static std::string absolute(std::string_view address) {
        if (url::parse(address)) return std::string(address);
        return local_page_url(address);
    }

    static void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                     nullptr)
                  : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    void startup() {
        started_ = true;
        web_context_ = webkit_web_context_get_default();
        session_ = webkit_network_session_get_default();
        webkit_web_context_register_uri_scheme(web_context_, std::string(kLocalScheme).c_str(), serve_local_page,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kLocalScheme).c_str());
        // The bulk scheme takes request bodies from any page's origin (the ticket,
        // not the origin, decides), also from https pages.
        const std::string bulk(kBulkScheme);
        webkit_web_context_register_uri_scheme(web_context_, bulk.c_str(), receive_bulk, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, bulk.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bulk.c_str());
        install_actions();
        // A dialog's first focusable text (the About dialog's name) would open
        // selected; nothing in the shell is meant to open with a selection.
        g_object_set(gtk_settings_get_default(), "gtk-label-select-on-focus", FALSE, nullptr);
    }

    void activate() {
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

    static void finish_with_error(WebKitURISchemeRequest* request, const char* text,
                                  GIOErrorEnum code = G_IO_ERROR_INVALID_ARGUMENT) {
        GError* err = g_error_new_literal(G_IO_ERROR, code, text);
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
    }

    // Answers a scheme request with `body`; `any_origin` lets pages of every origin
    // read it (CORS).
    static void finish_with_body(WebKitURISchemeRequest* request, std::string body, const char* content_type,
                                 bool any_origin = false) {
        auto* text = new std::string(std::move(body));
        GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                                   +[](gpointer p) { delete static_cast<std::string*>(p); }, text);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(response, content_type);
        if (any_origin) {
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
            webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        }
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // One piece of bulk bytes, handed to the runtime part by part as it is read.
    struct BulkRead {
        static constexpr std::size_t kPart = std::size_t{256} << 10;
        GtkBackend* backend;
        std::shared_ptr<WebKitURISchemeRequest> request;
        GInputStream* stream;
        BulkPart next;  // who posted it and where the next part starts
        std::unique_ptr<std::uint8_t[]> buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPart);
        ~BulkRead() { g_object_unref(stream); }
    };

    // POST <scheme>://localhost/<ticket>/<piece>, from a window's web view.
    static void receive_bulk(WebKitURISchemeRequest* request, gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        Win* w = nullptr;
        for (auto& [label, win] : backend->windows_)
            if (win->view == view) w = win.get();
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
        if (!body) body = g_memory_input_stream_new();  // an empty body is no body to WebKit
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::string_view rest = path ? path : "";
        const std::size_t slash = rest.find('/', 1);
        std::uint64_t piece = 0;
        if (!w || !method || std::strcmp(method, "POST") != 0 || slash == std::string_view::npos ||
            std::from_chars(rest.data() + slash + 1, rest.data() + rest.size(), piece).ptr !=
                rest.data() + rest.size()) {
            g_object_unref(body);
            finish_with_error(request, "bulk bytes are posted to /<ticket>/<piece>");
            return;
        }
        auto* read = new BulkRead{backend,
                                  std::shared_ptr<WebKitURISchemeRequest>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                                          g_object_unref),
                                  body,
                                  {}};
        read->next.webview_label = w->label;
        const char* uri = webkit_web_view_get_uri(view);
        read->next.page_url = uri ? uri : "";
        read->next.ticket = std::string(rest.substr(1, slash - 1));
        read->next.piece = piece;
        read_bulk(read);
    }

    static void read_bulk(BulkRead* read) {
        g_input_stream_read_async(
            read->stream, read->buffer.get(), BulkRead::kPart, G_PRIORITY_DEFAULT, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* state = static_cast<BulkRead*>(data);
                const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
                // A body that cannot be read to its end ends short: the runtime refuses
                // the piece, and the transfer with it.
                BulkPart part = state->next;
                part.data = state->buffer.get();
                part.size = n > 0 ? std::size_t(n) : 0;
                part.last = n <= 0;
                part.send = [request = state->request](std::string answer) {
                    finish_with_body(request.get(), std::move(answer), "application/json", true);
                };
                if (state->backend->hooks_.bulk(std::move(part)) && n > 0) {
                    state->next.at += std::uint64_t(n);
                    read_bulk(state);
                    return;
                }
                delete state;
            },
            read);
    }

    static void serve_local_page(WebKitURISchemeRequest* request, gpointer self) {
        auto* backend = static_cast<GtkBackend*>(self);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto page = backend->hooks_.local_page(path ? path : "/");
        if (!page)
            finish_with_error(request, page.error().c_str(), G_IO_ERROR_NOT_FOUND);
        else
            finish_with_body(request, std::move(*page), "text/html; charset=utf-8");
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* w = static_cast<Win*>(data);
        IpcCall call;
        call.window_label = w->label;
        call.webview_label = w->label;
        const char* uri = webkit_web_view_get_uri(w->view);
        call.page_url = uri ? uri : "";
        if (jsc_value_is_string(value)) {
            // The whole text, NUL bytes included: read as a C string it would end at
            // the first NUL and hide whatever follows from the strict reader.
            GBytes* bytes = jsc_value_to_string_as_bytes(value);
            gsize size = 0;
            const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            call.body_size = size;
            call.body_data = std::shared_ptr<const char>(text, [bytes](const char*) { g_bytes_unref(bytes); });
        }
        JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        webkit_script_message_reply_ref(reply);
        call.send = [reply, js](std::string answer) {
            // The string copies the bytes; they stay ours to release.
            GBytes* bytes = g_bytes_new(answer.data(), answer.size());
            JSCValue* result = jsc_value_new_string_from_bytes(js, bytes);
            g_bytes_unref(bytes);
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        w->backend->hooks_.ipc(std::move(call));
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<Win*>(data);
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
        if (w->backend->hooks_.page_load)
            w->backend->hooks_.page_load(w->label, event == WEBKIT_LOAD_FINISHED ? LoadEvent::Finished
                                                                                  : LoadEvent::Started);
    }

    // Network: the address could not be fetched (refused, reset, unresolvable, TLS).
    // Cancelled: replaced by a newer navigation or stopped. Policy and download
    // hand-overs are neither.
    static LoadFailure::Kind failure_kind(const GError* err) {
        if (!err) return LoadFailure::Kind::Other;
        if ((err->domain == WEBKIT_NETWORK_ERROR && err->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return LoadFailure::Kind::Cancelled;
        if (err->domain == WEBKIT_NETWORK_ERROR)
            return err->code == WEBKIT_NETWORK_ERROR_FAILED || err->code == WEBKIT_NETWORK_ERROR_TRANSPORT
                       ? LoadFailure::Kind::Network
                       : LoadFailure::Kind::Other;
        const std::string_view domain = g_quark_to_string(err->domain);
        for (std::string_view network : {"g-io-error", "g-resolver-error", "g-tls-error", "soup-"})
            if (domain.rfind(network, 0) == 0) return LoadFailure::Kind::Network;
        return LoadFailure::Kind::Other;
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* err, gpointer data) {
        auto* w = static_cast<Win*>(data);
        if (!w->backend->hooks_.load_failed) return FALSE;
        LoadFailure failure{failure_kind(err), uri ? uri : "", err ? err->message : ""};
        return w->backend->hooks_.load_failed(w->label, failure);
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* w = static_cast<Win*>(data);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !w->backend->hooks_.web_process_ended) return;
        w->backend->hooks_.web_process_ended(w->label, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                            ? WebProcessEnd::MemoryLimit
                                                            : WebProcessEnd::Crashed);
    }

    // Where a menu asked for by keyboard opens: below the caret or the selection,
    // else below the focused element, else the view's top-left corner; and whether
    // the focused element edits text.
    static constexpr const char* kFocusScript = R"JS((() => {
  const box = (r) => r && (r.width || r.height) ? r : null;
  const f = document.activeElement;
  const focused = f && f !== document.body && f !== document.documentElement ? f : null;
  // A caret is a collapsed range without a box of its own: measure the character
  // at it, else the element that holds it.
  const caret = (range) => {
    const r = box(range.getBoundingClientRect());
    const n = range.startContainer;
    if (r) return r;
    if (n.nodeType === Node.TEXT_NODE && n.length) {
      const at = Math.min(range.startOffset, n.length - 1), one = document.createRange();
      one.setStart(n, at);
      one.setEnd(n, at + 1);
      const c = box(one.getBoundingClientRect());
      if (c) return c;
    }
    const holder = n.nodeType === Node.ELEMENT_NODE ? n : n.parentElement;
    return holder && holder !== document.body && holder !== document.documentElement
      ? box(holder.getBoundingClientRect()) : null;
  };
  const s = getSelection();
  let r = s && s.rangeCount ? caret(s.getRangeAt(0)) : null;
  if (!r && focused) r = box(focused.getBoundingClientRect());
  const types = ['email', 'number', 'password', 'search', 'tel', 'text', 'url'];
  let editable = false;
  for (let n = focused; n && !editable; n = n.parentElement)
    editable = n.localName === 'textarea' || n.localName === 'math-field' ||
      n.getAttribute('role') === 'textbox' ||
      (n.hasAttribute('contenteditable') && n.getAttribute('contenteditable') !== 'false') ||
      (n.localName === 'input' && types.includes(n.type));
  return { x: r ? r.left : 0, y: r ? r.bottom : 0, editable };
})())JS";

    // The keyboard's context menu (Menu key, Shift+F10): the page is asked where its
    // focus is, then the window's handler opens the menu there.
    static void request_keyboard_menu(Win* w) {
        struct Pending {
            GtkBackend* backend;
            std::string label;
        };
        webkit_web_view_evaluate_javascript(
            w->view, kFocusScript, -1, kShellWorld, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer pending_data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(pending_data));
                auto* web = WEBKIT_WEB_VIEW(source);
                // A page that cannot answer (no document yet) gets the menu at the corner.
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(web, result, nullptr);
                ContextMenuRequest request;
                request.at = ViewPoint{};
                if (value && jsc_value_is_object(value)) {
                    auto property = [&](const char* name) {
                        JSCValue* v = jsc_value_object_get_property(value, name);
                        const double d = jsc_value_is_number(v) ? jsc_value_to_double(v) : jsc_value_to_boolean(v);
                        g_object_unref(v);
                        return d;
                    };
                    const double zoom = webkit_web_view_get_zoom_level(web);
                    request.at = ViewPoint{property("x") * zoom, property("y") * zoom};
                    request.editable = property("editable") != 0;
                }
                if (value) g_object_unref(value);
                pending->backend->deliver_context_menu(pending->label, request);
            },
            new Pending{w->backend, w->label});
    }

    // The engine's own menu never opens: a request no page script took (a frame
    // without the shell's scripts, the engine's own keyboard path) goes to the
    // window's handler instead.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                                    gpointer data) {
        auto* w = static_cast<Win*>(data);
        GdkEvent* event = webkit_context_menu_get_event(menu);
        const bool by_pointer = event && (gdk_event_get_event_type(event) == GDK_BUTTON_PRESS ||
                                          gdk_event_get_event_type(event) == GDK_BUTTON_RELEASE ||
                                          gdk_event_get_event_type(event) == GDK_TOUCH_BEGIN);
        if (!by_pointer) {
            request_keyboard_menu(w);
            return TRUE;
        }
        ContextMenuRequest request;
        request.editable = webkit_hit_test_result_context_is_editable(hit);
        w->backend->deliver_context_menu(w->label, request);
        return TRUE;
    }

    void deliver_context_menu(const std::string& label, const ContextMenuRequest& request) {
        if (find(label) && hooks_.context_menu) hooks_.context_menu(label, request);
    }

    // Until its first frame arrives the web view draws nothing, and the toolkit's
    // window colour (a grey) shows through: paint the page's own colour behind it.
    static void paint_background(GtkWidget* view, const std::string& colour) {
        GdkRGBA rgba;
        if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);
        GtkCssProvider* css = gtk_css_provider_new();
        gchar* text = gdk_rgba_to_string(&rgba);
        const std::string rule = std::string("* { background-color: ") + text + "; }";
        g_free(text);
        gtk_css_provider_load_from_data(css, rule.c_str(), -1);
        gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }

    // Extra inputs of a window: key combinations and mouse side buttons that act like
    // custom menu items, and the zoom keys. They are seen before the page sees them.
    void add_input_bindings(Win* w) {
        struct Bound {
            GtkBackend* backend;
            std::string id;
        };
        auto deliver = [](GtkWidget*, GVariant*, gpointer data) -> gboolean {
            auto* bound = static_cast<Bound*>(data);
            if (bound->backend->hooks_.menu_event) bound->backend->hooks_.menu_event(bound->id);
            return TRUE;
        };
        auto free_bound = +[](gpointer data) { delete static_cast<Bound*>(data); };
        GtkEventController* keys = gtk_shortcut_controller_new();
        gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
        for (const auto& binding : w->spec.bindings) {
            if (binding.mouse_button > 0) {
                GtkGesture* click = gtk_gesture_click_new();
                gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), guint(binding.mouse_button));
                gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
                g_signal_connect_data(click, "pressed", G_CALLBACK(+[](GtkGestureClick* g, int, double, double,
                                                                       gpointer data) {
                                          gtk_gesture_set_state(GTK_GESTURE(g), GTK_EVENT_SEQUENCE_CLAIMED);
                                          auto* bound = static_cast<Bound*>(data);
                                          if (bound->backend->hooks_.menu_event)
                                              bound->backend->hooks_.menu_event(bound->id);
                                      }),
                                      new Bound{this, binding.menu_id},
                                      +[](gpointer data, GClosure*) { delete static_cast<Bound*>(data); },
                                      GConnectFlags(0));
                gtk_widget_add_controller(GTK_WIDGET(w->window), GTK_EVENT_CONTROLLER(click));
                continue;
            }
            auto parsed = menu::parse_accelerator(binding.accelerator, false);
            std::string accel = parsed ? gtk_accel(*parsed) : std::string();
            GtkShortcutTrigger* trigger = accel.empty() ? nullptr : gtk_shortcut_trigger_parse_string(accel.c_str());
            if (!trigger) continue;
            GtkShortcutAction* action = gtk_callback_action_new(deliver, new Bound{this, binding.menu_id}, free_bound);
            gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys), gtk_shortcut_new(trigger, action));
        }
        if (w->spec.on_context_menu) {
            GtkShortcutAction* action = gtk_callback_action_new(
                +[](GtkWidget*, GVariant*, gpointer win) -> gboolean {
                    request_keyboard_menu(static_cast<Win*>(win));
                    return TRUE;
                },
                w, nullptr);
            gtk_shortcut_controller_add_shortcut(
                GTK_SHORTCUT_CONTROLLER(keys), gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Shift>F10|Menu"), action));
        }
        if (w->spec.zoom_keys) {
            struct Zoom {
                const char* triggers;
                int step;  // -1 out, 0 reset, +1 in
            };
            for (Zoom z : {Zoom{"<Control>equal|<Control>plus|<Control>KP_Add", 1},
                           Zoom{"<Control>minus|<Control>KP_Subtract", -1}, Zoom{"<Control>0|<Control>KP_0", 0}}) {
                GtkShortcutAction* action = gtk_callback_action_new(
                    +[](GtkWidget* window, GVariant*, gpointer step) -> gboolean {
                        GtkWidget* view = gtk_window_get_child(GTK_WINDOW(window));
                        if (!WEBKIT_IS_WEB_VIEW(view)) return FALSE;
                        auto* web = WEBKIT_WEB_VIEW(view);
                        webkit_web_view_set_zoom_level(web, next_zoom(webkit_web_view_get_zoom_level(web),
                                                                      GPOINTER_TO_INT(step)));
                        return TRUE;
                    },
                    GINT_TO_POINTER(z.step), nullptr);
                gtk_shortcut_controller_add_shortcut(
                    GTK_SHORTCUT_CONTROLLER(keys), gtk_shortcut_new(gtk_shortcut_trigger_parse_string(z.triggers), action));
            }
        }
        gtk_widget_add_controller(GTK_WIDGET(w->window), keys);
    }

    // The zoom steps browsers use.
    static double next_zoom(double current, int step) {
        static constexpr double kSteps[] = {0.3, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
        if (step == 0) return 1.0;
        if (step > 0) {
            for (double z : kSteps)
                if (z > current + 0.001) return z;
            return kSteps[std::size(kSteps) - 1];
        }
        for (auto it = std::rbegin(kSteps); it != std::rend(kSteps); ++it)
            if (*it < current - 0.001) return *it;
        return kSteps[0];
    }

    // The work area (the monitor less panels and docks) of the monitor that shows new
    // windows, in logical pixels.
    static bool work_area(GdkRectangle* area) {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return false;
        auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(gdk_display_get_monitors(display), 0));
        if (!monitor) return false;
        if (GDK_IS_X11_MONITOR(monitor))
            gdk_x11_monitor_get_workarea(monitor, area);
        else
            gdk_monitor_get_geometry(monitor, area);
        g_object_unref(monitor);
        return area->width > 0 && area->height > 0;
    }

    // Room kept for the window manager's frame (title bar, borders) around a decorated
    // window before the real frame is known, and for the menu bar inside it.
    static constexpr int kFrameAllowanceX = 16, kFrameAllowanceY = 48, kMenuBarAllowance = 32;

    // Sizes the window to what the work area can hold: the asked-for size and minimum
    // where they fit, the work area's size where they do not.
    static void fit_to_work_area(WindowSpec& spec) {
        GdkRectangle area;
        if (!work_area(&area)) return;
        const double room_w = area.width - (spec.decorations ? kFrameAllowanceX : 0);
        const double room_h = area.height - (spec.decorations ? kFrameAllowanceY : 0);
        spec.width = std::min(spec.width, room_w);
        spec.height = std::min(spec.height, room_h);
        if (spec.min_size) {
            // The minimum applies to the web view, below the menu bar.
            const double bar = spec.decorations ? kMenuBarAllowance : 0;
            spec.min_size->first = std::min(spec.min_size->first, spec.width);
            spec.min_size->second = std::min(spec.min_size->second, spec.height - bar);
        }
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Win*>(data);
        GtkBackend* backend = w->backend;
        // Erasing the record cuts the web view off: it still reports the load it
        // cancels (closing a window mid-load) after its window is gone.
        if (backend->open_menu_ == w->menu) backend->open_menu_ = nullptr;
        auto it = backend->windows_.find(w->label);
        if (it != backend->windows_.end() && it->second.get() == w) backend->windows_.erase(it);
    }

    // X11: keep-above, centring and the window icon have no GTK 4 API. On Wayland the
    // compositor places and stacks windows and takes icons from the desktop entry,
    // so these requests are left out there.
    static void on_realize(GtkWidget* widget, gpointer data) {
        auto* w = static_cast<Win*>(data);
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
        GdkDisplay* display = gtk_widget_get_display(widget);
        if (!surface || !GDK_IS_X11_DISPLAY(display)) return;
        Display* x = gdk_x11_display_get_xdisplay(display);
        ::Window xid = gdk_x11_surface_get_xid(surface);
        const Icon& icon = w->backend->context_->icon;
        if (!w->theme_icon && icon.width > 0 && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
            std::vector<unsigned long> data32{static_cast<unsigned long>(icon.width),
                                              static_cast<unsigned long>(icon.height)};
            for (size_t i = 0; i < icon.rgba.size(); i += 4) {
                auto c = [&](size_t k) { return static_cast<unsigned long>(static_cast<unsigned char>(icon.rgba[i + k])); };
                data32.push_back((c(3) << 24) | (c(0) << 16) | (c(1) << 8) | c(2));
            }
            XChangeProperty(x, xid, XInternAtom(x, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(data32.data()), int(data32.size()));
        }
        if (w->spec.always_on_top) {
            Atom above = XInternAtom(x, "_NET_WM_STATE_ABOVE", False);
            XChangeProperty(x, xid, XInternAtom(x, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&above), 1);
        }
        if (w->spec.centered) {
            if (w->spec.decorations) {
                // Ask the window manager for its frame now, so that it is known at map.
                XEvent request{};
                request.xclient.type = ClientMessage;
                request.xclient.window = xid;
                request.xclient.message_type = XInternAtom(x, "_NET_REQUEST_FRAME_EXTENTS", False);
                request.xclient.format = 32;
                XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
                           &request);
                XFlush(x);
            }
            centre(w, x, xid, surface);
            // The window manager's frame is known once the window is mapped: centre
            // the whole frame then, within the work area.
            g_signal_connect(widget, "map", G_CALLBACK(+[](GtkWidget* wd, gpointer win) {
                                 auto* mapped = static_cast<Win*>(win);
                                 if (mapped->placed) return;
                                 mapped->placed = true;
                                 GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(wd));
                                 centre(mapped, gdk_x11_display_get_xdisplay(gtk_widget_get_display(wd)),
                                        gdk_x11_surface_get_xid(s), s);
                             }),
                             w);
        }
    }

    // The frame the window manager put around a window (left, right, top, bottom),
    // when it has said so.
    static bool frame_extents(Display* x, ::Window xid, long out[4]) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool ok = XGetWindowProperty(x, xid, XInternAtom(x, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
                        data && format == 32 && count == 4;
        if (ok)
            for (int i = 0; i < 4; ++i) out[i] = reinterpret_cast<long*>(data)[i];
        if (data) XFree(data);
        return ok;
    }

    // Places the window, frame included, in the middle of the work area. The position
    // asked for is that of the frame's top-left corner (north-west gravity).
    static void centre(Win* w, Display* x, ::Window xid, GdkSurface* surface) {
        GdkRectangle area;
        if (!work_area(&area)) return;
        const int scale = gdk_surface_get_scale_factor(surface);
        long frame[4] = {0, 0, 0, 0};
        GdkDisplay* display = gdk_surface_get_display(surface);
        const bool framed = w->spec.decorations &&
                            gdk_x11_screen_supports_net_wm_hint(gdk_x11_display_get_screen(display),
                                                                "_NET_FRAME_EXTENTS");
        if (!frame_extents(x, xid, frame) && framed) {
            frame[0] = frame[1] = kFrameAllowanceX / 2;
            frame[2] = kFrameAllowanceY - kFrameAllowanceX / 2;
            frame[3] = kFrameAllowanceX / 2;
        }
        int width = int(w->spec.width) * scale, height = int(w->spec.height) * scale;
        if (gdk_surface_get_width(surface) > 1) {
            width = gdk_surface_get_width(surface) * scale;
            height = gdk_surface_get_height(surface) * scale;
        }
        const int outer_w = width + int(frame[0] + frame[1]), outer_h = height + int(frame[2] + frame[3]);
        const int px = std::max(area.x * scale, area.x * scale + (area.width * scale - outer_w) / 2);
        const int py = std::max(area.y * scale, area.y * scale + (area.height * scale - outer_h) / 2);
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(x, xid, &hints, &supplied);
        hints.flags |= USPosition | PPosition | PWinGravity;
        hints.win_gravity = NorthWestGravity;
        hints.x = px;
        hints.y = py;
        XSetWMNormalHints(x, xid, &hints);
        XMoveWindow(x, xid, px, py);
    }

    // The pointer's position in the web view's coordinates.
    static void pointer_in(Win* w, int* x, int* y) {
        GtkNative* native = GTK_NATIVE(w->window);
        GdkSurface* surface = gtk_native_get_surface(native);
        if (!surface) return;
        GdkSeat* seat = gdk_display_get_default_seat(gdk_surface_get_display(surface));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        double sx = 0, sy = 0;
        if (!pointer || !gdk_surface_get_device_position(surface, pointer, &sx, &sy, nullptr)) return;
        double tx = 0, ty = 0;
        gtk_native_get_surface_transform(native, &tx, &ty);
        graphene_point_t in = GRAPHENE_POINT_INIT(float(sx - tx), float(sy - ty)), out;
        if (gtk_widget_compute_point(GTK_WIDGET(w->window), GTK_WIDGET(w->view), &in, &out)) {
            *x = int(out.x);
            *y = int(out.y);
        }
    }

    // The window's pop-up menu, made once and kept with the window (see Win::menu).
    GtkWidget* menu_of(Win* w) {
        if (w->menu) return w->menu;
        GtkWidget* popover = GTK_WIDGET(g_object_ref_sink(gtk_popover_menu_new_from_model(nullptr)));
        gtk_widget_set_parent(popover, GTK_WIDGET(w->view));
        gtk_popover_set_has_arrow(GTK_POPOVER(popover), FALSE);
        gtk_widget_set_halign(popover, GTK_ALIGN_START);
        gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
        g_signal_connect(popover, "closed", G_CALLBACK(+[](GtkPopover* self, gpointer data) {
                             auto* b = static_cast<GtkBackend*>(data);
                             if (b->open_menu_ == GTK_WIDGET(self)) b->open_menu_ = nullptr;
                         }),
                         this);
        w->menu = popover;
        return popover;
    }

    GMenu* build_menu(const std::vector<menu::Entry>& entries, bool menubar) {
        GMenu* out = g_menu_new();
        GMenu* section = g_menu_new();
        auto flush = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
                g_menu_append_section(out, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const auto& entry : entries) {
            std::visit(
                [&](const auto& item) {
                    using T = std::decay_t<decltype(item)>;
                    if constexpr (std::is_same_v<T, menu::Separator>) {
                        flush();
                    } else if constexpr (std::is_same_v<T, menu::StandardItem>) {
                        const char* action = standard_action(item.kind);
                        if (!action) return;
                        if (item.about) about_ = *item.about;
                        GMenuItem* mi = g_menu_item_new(item.label.c_str(), action);
                        if (auto sc = standard_shortcut(item.kind); sc.accel && !sc.bind)
                            g_menu_item_set_attribute(mi, "accel", "s", sc.accel);
                        g_menu_append_item(section, mi);
                        g_object_unref(mi);
                    } else if constexpr (std::is_same_v<T, menu::CustomItem>) {
                        // Menu-bar items carry their shortcut; pop-up items use another
                        // action name so that no shortcut is shown for them.
                        const char* action = menubar ? "app.menu-item" : "app.popup-item";
                        GMenuItem* mi = g_menu_item_new(item.label.c_str(), nullptr);
                        g_menu_item_set_action_and_target_value(mi, action, g_variant_new_string(item.id.c_str()));
                        g_menu_append_item(section, mi);
                        g_object_unref(mi);
                        if (menubar && item.accelerator) {
                            auto parsed = menu::parse_accelerator(*item.accelerator, false);
                            std::string accel = parsed ? gtk_accel(*parsed) : std::string();
                            if (!accel.empty()) {
                                gchar* detailed = g_action_print_detailed_name(action, g_variant_new_string(item.id.c_str()));
                                const char* accels[] = {accel.c_str(), nullptr};
                                gtk_application_set_accels_for_action(app_, detailed, accels);
                                g_free(detailed);
                            }
                        }
                    } else if constexpr (std::is_same_v<T, menu::Submenu>) {
                        GMenu* child = build_menu(item.entries, menubar);
                        g_menu_append_submenu(section, item.title.c_str(), G_MENU_MODEL(child));
                        g_object_unref(child);
                    }
                },
                *entry);
        }
        flush();
        g_object_unref(section);
        return out;
    }

    GtkWindow* active_window() { return gtk_application_get_active_window(app_); }

    WebKitWebView* active_view() {
        GtkWindow* window = active_window();
        for (auto& [label, w] : windows_)
            if (w->window == window) return w->view;
        return nullptr;
    }

    void install_actions() {
        auto add = [this](const char* name, const GVariantType* param, GCallback cb) {
            GSimpleAction* action = g_simple_action_new(name, param);
            g_signal_connect(action, "activate", cb, this);
            g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
            g_object_unref(action);
        };
        auto custom = G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer self) {
            auto* b = static_cast<GtkBackend*>(self);
            if (b->hooks_.menu_event) b->hooks_.menu_event(g_variant_get_string(target, nullptr));
        });
        add("menu-item", G_VARIANT_TYPE_STRING, custom);
        add("popup-item", G_VARIANT_TYPE_STRING, custom);

        auto editing = [](const char* command) {
            return [command](GtkBackend* b) {
                if (WebKitWebView* view = b->active_view()) webkit_web_view_execute_editing_command(view, command);
            };
        };
        struct Std {
            const char* name;
            std::function<void(GtkBackend*)> run;
        };
        static std::vector<Std> table;
        table = {
            {"std-about", [](GtkBackend* b) { b->show_about(); }},
            {"std-hide", [](GtkBackend* b) {
                 for (auto& [label, w] : b->windows_) gtk_window_minimize(w->window);
             }},
            {"std-quit", [](GtkBackend* b) { b->quit(0); }},
            {"std-close", [](GtkBackend* b) {
                 if (GtkWindow* win = b->active_window()) gtk_window_close(win);
             }},
            {"std-undo", editing(WEBKIT_EDITING_COMMAND_UNDO)},
            {"std-redo", editing(WEBKIT_EDITING_COMMAND_REDO)},
            {"std-cut", editing(WEBKIT_EDITING_COMMAND_CUT)},
            {"std-copy", editing(WEBKIT_EDITING_COMMAND_COPY)},
            {"std-paste", editing(WEBKIT_EDITING_COMMAND_PASTE)},
            {"std-select-all", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL)},
            {"std-minimize", [](GtkBackend* b) {
                 if (GtkWindow* win = b->active_window()) gtk_window_minimize(win);
             }},
            {"std-zoom", [](GtkBackend* b) {
                 GtkWindow* win = b->active_window();
                 if (!win) return;
                 if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
                 else gtk_window_maximize(win);
             }},
            {"std-fullscreen", [](GtkBackend* b) {
                 GtkWindow* win = b->active_window();
                 if (!win) return;
                 if (gtk_window_is_fullscreen(win)) gtk_window_unfullscreen(win);
                 else gtk_window_fullscreen(win);
             }},
        };
        for (auto& entry : table) {
            GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
            g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                                 auto* e = static_cast<Std*>(data);
                                 e->run(current_);
                             }),
                             &entry);
            g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
            g_object_unref(action);
        }
        current_ = this;
        const char* quit[] = {"<Control>q", nullptr};
        const char* close[] = {"<Control>w", nullptr};
        const char* full[] = {"F11", nullptr};
        gtk_application_set_accels_for_action(app_, "app.std-quit", quit);
        gtk_application_set_accels_for_action(app_, "app.std-close", close);
        gtk_application_set_accels_for_action(app_, "app.std-fullscreen", full);
    }

    void show_about() {
        GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
        if (about_.name) gtk_about_dialog_set_program_name(dialog, about_.name->c_str());
        if (about_.version) gtk_about_dialog_set_version(dialog, about_.version->c_str());
        if (about_.copyright) gtk_about_dialog_set_copyright(dialog, about_.copyright->c_str());
        if (about_.website) gtk_about_dialog_set_website(dialog, about_.website->c_str());
        if (about_.website_label) gtk_about_dialog_set_website_label(dialog, about_.website_label->c_str());
        // The application icon is the dialog's logo.
        const Icon& icon = context_->icon;
        if (icon.width > 0 && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
            GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
            GdkTexture* logo =
                gdk_memory_texture_new(icon.width, icon.height, GDK_MEMORY_R8G8B8A8, pixels, gsize(icon.width) * 4);
            gtk_about_dialog_set_logo(dialog, GDK_PAINTABLE(logo));
            g_object_unref(logo);
            g_bytes_unref(pixels);
        }
        if (GtkWindow* parent = active_window()) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
        gtk_window_set_hide_on_close(GTK_WINDOW(dialog), FALSE);
        gtk_window_present(GTK_WINDOW(dialog));
    }

    menu::AboutMetadata about_;
    static inline GtkBackend* current_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace rt
