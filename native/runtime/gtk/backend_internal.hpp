// Shared between the GTK backend's files: the backend class and its window record.
// GTK, GDK, GIO and WebKit types stay inside this folder. Everything is addressed
// by window label; each window holds one web view. The class is declared here and
// its members are defined by concern: app_loop.cpp, windows.cpp, web_view.cpp,
// bridge.cpp, menus.cpp, services.cpp, find_bar.cpp and printing.cpp.
#pragma once

#include "runtime/backend.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rt::gtk {

inline constexpr const char* kChannel = "qva";     // script message handler
inline constexpr const char* kShellWorld = "qva";  // the shell's own script world
// The menus' actions live in a group of this name on each window. GApplication puts
// its own action map on the session bus, where any process may activate what is in
// it; a window's inserted group is never exported.
inline constexpr const char* kActionGroup = "shell";

// A drag from another application over a web view (drops.cpp): what it carries,
// once read, and where it is.
struct FileDrag {
    struct Item {
        bool file = false;  // a local file; else a link
        std::string name;   // file: its name as shown (UTF-8)
        std::string type;   // file: its media type, empty when unknown
        std::string where;  // file: its path; link: its address
        std::int64_t modified = 0;  // file: milliseconds since the epoch
    };
    GdkDrop* drop = nullptr;  // referenced
    bool listed = false;      // `items` has been read
    std::vector<Item> items;
    bool pointed = false;  // `x`, `y` hold the last point (CSS pixels of the view)
    double x = 0, y = 0;
    bool dropped = false;  // dropped before its items were read: delivered once they are
    explicit FileDrag(GdkDrop* d) : drop(GDK_DROP(g_object_ref(d))) {}
    FileDrag(const FileDrag&) = delete;
    FileDrag& operator=(const FileDrag&) = delete;
    // A drop that was never delivered ends as refused.
    ~FileDrag() {
        if (!drop) return;
        if (dropped) gdk_drop_finish(drop, GdkDragAction(0));
        g_object_unref(drop);
    }
};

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
    // Where the window's geometry is kept between runs (empty: not kept), and the
    // frame position it was given or last seen at while not maximised.
    std::filesystem::path state_file;
    std::optional<std::pair<int, int>> position;
    bool maximize_at_start = false;
    // Centred at map before the window manager told the size of its frame: centred
    // again when it does.
    bool awaiting_frame = false;
    // A local page standing in for an address that failed: the engine reports the
    // failed address as the view's own, but the document shown is the local page.
    std::string stand_in;          // its address while it is shown
    std::string stand_in_pending;  // asked for; shown once its load starts
    // A main-frame load that has not committed yet: its address (the engine keeps
    // reporting the shown document's until a page-initiated load commits).
    std::string allowed;      // the last navigation the policy let through
    std::string provisional;  // the load under way, from its start to its commit or end
    // The find bar above the view (find_bar.cpp), in windows that show the menu bar;
    // its widgets belong to the window.
    struct FindBar {
        GtkSearchBar* bar = nullptr;
        GtkEditable* entry = nullptr;
        GtkLabel* status = nullptr;
        bool counting = false;  // a new search's count is awaited
    } find;
    std::unique_ptr<FileDrag> drag;  // a drag from another application over the view
    // The address of the document the view shows.
    std::string page_address() const {
        if (!stand_in.empty()) return stand_in;
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri ? uri : "";
    }

    Win() = default;
    Win(const Win&) = delete;
    Win& operator=(const Win&) = delete;
    ~Win() {
        drag.reset();
        if (view) {
            g_signal_handlers_disconnect_by_data(view, this);
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_find_controller(view), this);
        }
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

// An accelerator in GTK's notation ("<Control>q"); empty when GTK has no such key.
std::string gtk_accel(const menu::Accelerator& a);

class GtkBackend final : public Backend {
public:
    // app_loop.cpp
    Status init(const Context& context, BackendHooks hooks, PageScripts scripts) override;
    int run() override;
    void quit(int status) override;
    Status post(std::function<void()> task) override;
    Status post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    bool on_main_thread() const override;
    ~GtkBackend() override;

    // windows.cpp
    Status create_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) const override;
    Result<bool> is_visible(std::string_view label) override;
    Status show(std::string_view label) override;
    Status focus(std::string_view label) override;
    Status close(std::string_view label) override;

    // web_view.cpp
    Status eval(std::string_view label, std::string_view script) override;
    Status reload(std::string_view label) override;
    Status navigate(std::string_view label, std::string_view address) override;
    Status show_in_place_of(std::string_view label, std::string_view local_path, std::string_view failed_url) override;
    Result<std::string> url(std::string_view label) override;
    Status clear_browsing_data(std::string_view label, std::function<void(Status)> done) override;

    // menus.cpp
    Status set_menu_bar(const menu::Menu& bar) override;
    Status menu_service_ready() override;
    Status popup_menu(std::string_view label, const menu::Menu& menu, std::optional<ViewPoint> at_point) override;

    // services.cpp
    Status open_url(std::string_view address) override;
    Result<std::filesystem::path> downloads_dir() override;
    Status notify(std::string_view title, std::string_view body) override;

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
    GSimpleActionGroup* actions_ = nullptr;  // the menus' actions (kActionGroup), on every window
    // Printing (printing.cpp): the print dialog is open; what the user chose last.
    bool printing_ = false;
    GtkPrintSettings* print_settings_ = nullptr;
    GtkPageSetup* page_setup_ = nullptr;
    bool started_ = false;
    bool activated_ = false;
    bool xevents_watched_ = false;  // on_xevent connected to the display
    int exit_status_ = 0;
    menu::AboutMetadata about_;
    std::string menubar_label_;  // the menu bar's name for screen readers
    static inline GtkBackend* current_ = nullptr;

    static std::string missing(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

    Win* find(std::string_view label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    // app_loop.cpp
    void startup();
    void name_for_screen_readers();
    void activate();

    // windows.cpp
    static void paint_background(GtkWidget* view, const std::string& colour);
    static void on_destroy(GtkWidget*, gpointer data);
    static void on_realize(GtkWidget* widget, gpointer data);
    static void on_map(GtkWidget* widget, gpointer data);
    static gboolean on_xevent(GdkDisplay* display, gpointer xevent, gpointer data);  // X11 only
    void restore_geometry(Win* w);
    static void remember_geometry(Win* w);
    void remember_all_geometry();

    // web_view.cpp
    static std::string absolute(std::string_view address);
    void add_web_view(Win* win, const WindowSpec& spec);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* err, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                                    gpointer data);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    void add_input_bindings(Win* w);

    // drops.cpp
    struct DroppedFile {
        std::string path;
        std::string type;
        const WebKitWebView* view;  // the only view that may fetch it
    };
    // Files of drops being delivered, by "<token>/<index>", each fetched once.
    std::map<std::string, DroppedFile, std::less<>> dropped_files_;
    void add_drop_target(Win* w);
    static void begin_drag(Win* w, GdkDrop* drop);
    static void on_drag_listed(GObject* drop, GAsyncResult* result, gpointer data);
    void deliver_drop(Win* w);
    void serve_dropped_file(WebKitURISchemeRequest* request);

    // services.cpp
    void watch_downloads();
    static void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer self);

    // bridge.cpp
    struct BulkRead;
    void register_schemes();
    static void receive_bulk(WebKitURISchemeRequest* request, gpointer self);
    static void read_bulk(BulkRead* read);
    static void serve_local_page(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data);

    // find_bar.cpp
    void add_find_bar(Win* w);
    void show_find_bar(Win* w);

    // printing.cpp
    void print_page(Win* w);
    // The page's own print requests (window.print()), judged before any dialog.
    static void take_page_prints(Win* w);

    // menus.cpp
    Win* active_win();
    GtkWidget* menu_of(Win* w);
    void name_menu_bar(Win* w);
    GMenu* build_menu(const std::vector<menu::Entry>& entries, bool menubar);
    GtkWindow* active_window();
    WebKitWebView* active_view();
    void install_actions();
    void show_about();
    static void request_keyboard_menu(Win* w);
    void deliver_context_menu(const std::string& label, const ContextMenuRequest& request);
};

// Scheme answers (bridge.cpp): a request ended with an error text, and a response
// that pages of every origin may read (CORS).
void finish_with_error(WebKitURISchemeRequest* request, const char* text,
                       GIOErrorEnum code = G_IO_ERROR_INVALID_ARGUMENT);
void allow_any_origin(WebKitURISchemeResponse* response);

}  // namespace rt::gtk
