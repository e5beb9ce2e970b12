// The Cocoa backend's private header: the backend class and its window record, the
// Objective-C classes its files share, and the helpers more than one file uses.
// AppKit and WebKit types stay inside this folder. The backend's members are
// defined one concern per file, with the same names as the GTK backend's files:
// app_loop.mm, windows.mm, web_view.mm, bridge.mm, menus.mm, services.mm,
// find_bar.mm and printing.mm, and the page's dialogs in dialogs.mm.
#pragma once

#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/backend.hpp"
#include "runtime/menu.hpp"

namespace rt {
class CocoaBackend;
}

// A borderless window cannot become key by default; the loading window must be
// focusable like any other.
@interface ZVWindow : NSWindow
@end

// The web view of a window. The engine's own context menu never opens (the page's
// scripts handle right clicks): a request no script took goes to the window's handler.
// It keeps the addresses of the last drop on it, so that the engine's load of a file
// or link dropped outside a drop zone is known for what it is (web_view.mm).
@interface ZVWebView : WKWebView
- (void)attachBackend:(rt::CocoaBackend*)backend label:(const std::string&)label;
// Whether `address` is one the last drop carried; the drop is forgotten either way.
- (BOOL)takeDroppedAddress:(NSURL*)address;
@end

// Per-window delegate: the window closing (windows.mm), page loads and failed loads
// and the content process ending (web_view.mm), script messages (bridge.mm).
@interface ZVWindowDelegate : NSObject <NSWindowDelegate> {
    rt::CocoaBackend* _backend;
    std::string _label;
}
- (instancetype)initWithBackend:(rt::CocoaBackend*)backend label:(const std::string&)label;
@end

@interface ZVWindowDelegate (Navigation) <WKNavigationDelegate, WKDownloadDelegate>
@end

@interface ZVWindowDelegate (Messages) <WKScriptMessageHandlerWithReply>
@end

// The page's file chooser and its alert, confirm and prompt, as sheets (dialogs.mm).
@interface ZVWindowDelegate (Dialogs) <WKUIDelegate>
@end

// Serves the packaged pages under the local origin.
@interface ZVLocalPages : NSObject <WKURLSchemeHandler>
- (instancetype)initWithBackend:(rt::CocoaBackend*)backend;
@end

// Follows the bytes a download has written (its progress) and hands the count to
// the backend on the main thread (services.mm).
API_AVAILABLE(macos(11.3))
@interface ZVDownloadProgress : NSObject
- (instancetype)initWithBackend:(rt::CocoaBackend*)backend download:(WKDownload*)download;
- (void)stop;
@end

// Receives the bytes of ticketed page requests, posted on the bulk scheme.
@interface ZVBulkBodies : NSObject <WKURLSchemeHandler>
- (instancetype)initWithBackend:(rt::CocoaBackend*)backend;
@end

// The find bar above a window's web view (find_bar.mm): a search field, the
// match count, previous and next, and 完成 to hide it.
@interface ZVFindBar : NSView <NSSearchFieldDelegate>
- (instancetype)initWithFrame:(NSRect)frame webView:(WKWebView*)webView world:(WKContentWorld*)world;
- (void)open;  // shown, with the keyboard in its field
- (void)pageLoaded;
@end

@interface ZVAppDelegate : NSObject <NSApplicationDelegate>
- (instancetype)initWithBackend:(rt::CocoaBackend*)backend;
@end

namespace rt::cocoa {

// Where menu items report: custom items by identifier, Quit through the backend's
// own exit path (so that a restart request is honoured).
struct MenuSink {
    std::function<void(const std::string& id)> custom;
    std::function<void()> quit;
};

// Builds an NSMenu from the portable model. Menu-bar items carry their shortcuts
// (Command-key equivalents); pop-up items, standard ones included, carry none. The About item's metadata is
// kept for the About panel. The submenus marked as the Window and Help menus are
// handed to NSApp when `menubar` is set.
NSMenu* build_menu(NSString* title, const std::vector<menu::Entry>& entries, bool menubar, const MenuSink* sink);

// The key equivalent of an accelerator's key: a character as typed without Shift,
// or the character AppKit uses for a named key; empty when there is none.
NSString* key_equivalent(const std::string& key);
NSEventModifierFlags modifiers_of(const menu::Accelerator& acc);

NSString* ns(std::string_view text);
std::string utf8(NSString* text);

inline std::string missing(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

// Addresses as the web view and the system take them (web_view.mm).
std::string absolute(std::string_view address);
NSURL* ns_url(std::string_view address);

}  // namespace rt::cocoa

namespace rt {

// AppKit + WKWebView backend: the macOS counterpart of the GTK backend. Everything
// is addressed by window label; each window holds one web view. Written for ARC.
class CocoaBackend final : public Backend {
public:
    // app_loop.mm
    Status init(const Context& context, BackendHooks hooks, PageScripts scripts) override;
    int run() override;
    void quit(int status) override;
    Status post(std::function<void()> task) override;
    Status post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    bool on_main_thread() const override;
    ~CocoaBackend() override;

    // windows.mm
    Status create_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) const override;
    Result<bool> is_visible(std::string_view label) override;
    Status show(std::string_view label) override;
    Status focus(std::string_view label) override;
    Status close(std::string_view label) override;

    // web_view.mm
    Status eval(std::string_view label, std::string_view script) override;
    Status reload(std::string_view label) override;
    Status navigate(std::string_view label, std::string_view address) override;
    Status show_in_place_of(std::string_view label, std::string_view local_path, std::string_view failed_url) override;
    Result<std::string> url(std::string_view label) override;
    Status clear_browsing_data(std::string_view label, std::function<void(Status)> done) override;

    // menus.mm
    Status set_menu_bar(const menu::Menu& bar) override;
    Status menu_service_ready() override;
    Status popup_menu(std::string_view label, const menu::Menu& model, std::optional<ViewPoint> at) override;

    // services.mm
    Status open_url(std::string_view address) override;
    Result<std::filesystem::path> downloads_dir() override;
    Status relaunch(const std::filesystem::path& program) override;
    Status notify(std::string_view title, std::string_view body) override;

    // --- called by the Objective-C delegates --------------------------------------

    // app_loop.mm
    void ready();
    void quit_requested();

    // web_view.mm
    void page_load(const std::string& label, LoadEvent event);
    void document_committed(const std::string& label);
    void load_failed(const std::string& label, WKWebView* view, NSError* failure);
    void web_process_ended(const std::string& label);
    void engine_context_menu(std::string label);
    NavigationVerdict navigation(const std::string& label, WKWebView* view, WKNavigationAction* action);

    // services.mm: downloads of a window's web view
    // Where the download goes (nil: refused, cancel it).
    NSURL* download_destination(const std::string& label, WKDownload* download, NSURLResponse* response,
                                NSString* suggested) API_AVAILABLE(macos(11.3));
    void download_ended(WKDownload* download, NSError* failure) API_AVAILABLE(macos(11.3));  // failure nil: complete
    // The bytes written so far; the handler's limits may stop the download here.
    void download_progress(WKDownload* download, std::uint64_t written) API_AVAILABLE(macos(11.3));

    // bridge.mm
    Result<std::string> local_page(std::string_view path);
    std::string label_of(WKWebView* view) const;
    void bulk(BulkPart part);
    void script_message(const std::string& label, WKScriptMessage* message, void (^reply)(id, NSString*));

    // windows.mm
    void window_closed(const std::string& label);
    bool close_requested(const std::string& label);
    void remember_all_geometry();
    void reopen();

    // dialogs.mm: the window a page dialog is shown on, nil when it is not on screen
    NSWindow* dialog_window(WKWebView* view) const;

    // find_bar.mm and printing.mm: the window in use (the key window)
    void find_in_page();
    void print_page();

private:
    struct Win {
        std::string label;
        WindowSpec spec;
        ZVWindow* window = nil;
        ZVWebView* view = nil;
        ZVWindowDelegate* delegate = nil;  // NSWindow and WKWebView hold their delegates weakly
        id monitor = nil;                  // the event monitor of the window's input bindings
        ZVFindBar* find_bar = nil;         // windows with a title bar (find_bar.mm)
        bool hidden_by_user = false;       // closed by the user: hidden until the Dock icon is clicked
    };
    void remember_zoom(Win* w);

    BackendHooks hooks_;
    PageScripts scripts_;
    std::string product_name_;
    cocoa::MenuSink sink_;
    ZVAppDelegate* app_delegate_ = nil;  // NSApp holds its delegate weakly
    ZVLocalPages* pages_ = nil;
    ZVBulkBodies* bulk_ = nil;
    WKContentWorld* shell_world_ = nil;
    std::map<std::string, std::unique_ptr<Win>, std::less<>> windows_;
    // Downloads under way, by their WKDownload: what hears how they end, what is told
    // their progress, and why the backend stopped one (what `done` then hears).
    struct Download {
        std::function<void(Status)> done;
        std::function<Status(std::uint64_t)> progress;
        id watch = nil;  // its ZVDownloadProgress
        std::optional<std::string> stopped;
    };
    std::map<const void*, Download> downloads_;
    struct Popup {
        std::string label;
        NSMenu* menu = nil;
        std::optional<ViewPoint> at;
    };
    NSMenu* open_menu_ = nil;             // the pop-up being tracked
    std::optional<Popup> waiting_popup_;  // asked for while another was open
    std::atomic<bool> accepting_{false};
    bool started_ = false;
    int exit_status_ = 0;

    Win* find(std::string_view label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    void show_popups(Popup next);  // menus.mm
    Win* key_win();                // menus.mm: the record of the key window
    void add_find_bar(Win* w);     // find_bar.mm

    // web_view.mm
    ZVWebView* make_web_view(const WindowSpec& spec, ZVWindowDelegate* delegate, NSRect frame);
    id add_input_bindings(ZVWindow* window, ZVWebView* view, const WindowSpec& spec);
};

}  // namespace rt
