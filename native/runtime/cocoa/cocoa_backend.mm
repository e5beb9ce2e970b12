// AppKit + WKWebView backend: the macOS counterpart of the GTK backend. Everything
// is addressed by window label; each window holds one web view. Written for ARC.
#include "runtime/backend.hpp"
#include "runtime/cocoa/cocoa_internal.h"
#include "runtime/url/url.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <optional>

namespace rt {
class CocoaBackend;
}

using rt::cocoa::ns;
using rt::cocoa::utf8;

static NSString* const kChannel = @"qva";  // script message handler of the shell's world

// A borderless window cannot become key by default; the loading window must be
// focusable like any other.
@interface ZVWindow : NSWindow
@end

@implementation ZVWindow
- (BOOL)canBecomeKeyWindow {
    return YES;
}
@end

// The web view of a window. The engine's own context menu never opens (the page's
// scripts handle right clicks): a request no script took goes to the window's handler.
@interface ZVWebView : WKWebView
- (void)attachBackend:(rt::CocoaBackend*)backend label:(const std::string&)label;
@end

// Per-window delegate: page loads and failed loads, the content process ending,
// script messages and the window closing.
@interface ZVWindowDelegate : NSObject <NSWindowDelegate, WKNavigationDelegate, WKScriptMessageHandlerWithReply>
- (instancetype)initWithBackend:(rt::CocoaBackend*)backend label:(const std::string&)label;
@end

// Serves the packaged pages under the local origin.
@interface ZVLocalPages : NSObject <WKURLSchemeHandler>
- (instancetype)initWithBackend:(rt::CocoaBackend*)backend;
@end

// Receives the bytes of ticketed page requests, posted on the bulk scheme.
@interface ZVBulkBodies : NSObject <WKURLSchemeHandler>
- (instancetype)initWithBackend:(rt::CocoaBackend*)backend;
@end

@interface ZVAppDelegate : NSObject <NSApplicationDelegate>
- (instancetype)initWithBackend:(rt::CocoaBackend*)backend;
@end

namespace rt {
namespace {

struct Win {
    std::string label;
    WindowSpec spec;
    ZVWindow* window = nil;
    ZVWebView* view = nil;
    ZVWindowDelegate* delegate = nil;  // NSWindow and WKWebView hold their delegates weakly
    id monitor = nil;                  // the event monitor of the window's input bindings
};

std::string missing(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

std::string absolute(std::string_view address) {
    if (url::parse(address)) return std::string(address);
    return local_page_url(address);
}

// NSURL follows an older URL grammar than the WHATWG parser: when it refuses the
// text, it gets the parser's serialisation of the same address.
NSURL* ns_url(std::string_view address) {
    if (NSURL* u = [NSURL URLWithString:ns(address)]) return u;
    if (auto parsed = url::parse(address)) return [NSURL URLWithString:ns(parsed->href())];
    return nil;
}

NSImage* image_of(const Icon& icon) {
    if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
        return nil;
    NSBitmapImageRep* rep = [[NSBitmapImageRep alloc] initWithBitmapDataPlanes:nullptr
                                                                    pixelsWide:icon.width
                                                                    pixelsHigh:icon.height
                                                                 bitsPerSample:8
                                                               samplesPerPixel:4
                                                                      hasAlpha:YES
                                                                      isPlanar:NO
                                                                colorSpaceName:NSDeviceRGBColorSpace
                                                                  bitmapFormat:NSBitmapFormatAlphaNonpremultiplied
                                                                   bytesPerRow:icon.width * 4
                                                                  bitsPerPixel:32];
    if (!rep) return nil;
    std::memcpy(rep.bitmapData, icon.rgba.data(), icon.rgba.size());
    NSImage* image = [[NSImage alloc] initWithSize:NSMakeSize(icon.width, icon.height)];
    [image addRepresentation:rep];
    return image;
}

// "#rgb", "#rrggbb" or "#rrggbbaa"; nil for anything else.
NSColor* colour_of(const std::string& text) {
    if (text.empty() || text[0] != '#') return nil;
    std::string hex = text.substr(1);
    if (hex.size() == 3) hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    if (hex.size() == 6) hex += "ff";
    if (hex.size() != 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return nil;
    const unsigned long v = std::stoul(hex, nullptr, 16);
    auto part = [v](int shift) { return CGFloat((v >> shift) & 0xff) / 255.0; };
    return [NSColor colorWithSRGBRed:part(24) green:part(16) blue:part(8) alpha:part(0)];
}

// Network: the address could not be fetched (refused, reset, unresolvable, timed out,
// TLS). Cancelled: replaced by a newer navigation or stopped. Policy and download
// hand-overs (WebKit's own error domain) are neither.
LoadFailure::Kind failure_kind(NSError* failure) {
    if (![failure.domain isEqualToString:NSURLErrorDomain]) return LoadFailure::Kind::Other;
    switch (failure.code) {
        case NSURLErrorCancelled: return LoadFailure::Kind::Cancelled;
        case NSURLErrorTimedOut:
        case NSURLErrorCannotFindHost:
        case NSURLErrorCannotConnectToHost:
        case NSURLErrorNetworkConnectionLost:
        case NSURLErrorDNSLookupFailed:
        case NSURLErrorNotConnectedToInternet:
        case NSURLErrorBadServerResponse:
        case NSURLErrorSecureConnectionFailed:
        case NSURLErrorServerCertificateHasBadDate:
        case NSURLErrorServerCertificateUntrusted:
        case NSURLErrorServerCertificateHasUnknownRoot:
        case NSURLErrorServerCertificateNotYetValid:
        case NSURLErrorClientCertificateRejected:
        case NSURLErrorCannotLoadFromNetwork: return LoadFailure::Kind::Network;
        default: return LoadFailure::Kind::Other;
    }
}

// An input binding as AppKit reports it: a key equivalent with its modifiers, or
// the number NSEvent gives a mouse button.
struct Bound {
    NSString* key;  // ARC starts it at nil
    NSEventModifierFlags modifiers = 0;
    NSInteger button = -1;
    std::string id;
};

// Mouse buttons are numbered as X11 numbers them (8 and 9 the side buttons); AppKit
// counts from 0 without the four scroll "buttons". The left and right buttons are
// not bound: they stay the page's.
std::optional<NSInteger> appkit_button(int button) {
    if (button == 2) return 2;
    if (button >= 8) return button - 5;
    return std::nullopt;
}

std::vector<Bound> bound_inputs(const std::vector<InputBinding>& bindings) {
    std::vector<Bound> out;
    for (const auto& binding : bindings) {
        Bound b;
        b.id = binding.menu_id;
        if (binding.mouse_button > 0) {
            auto button = appkit_button(binding.mouse_button);
            if (!button) continue;
            b.button = *button;
        } else {
            auto acc = menu::parse_accelerator(binding.accelerator, true);
            if (!acc) continue;
            b.key = cocoa::key_equivalent(acc->key);
            if (b.key.length == 0) continue;
            b.modifiers = cocoa::modifiers_of(*acc);
        }
        out.push_back(std::move(b));
    }
    return out;
}

bool matches(const Bound& b, NSEvent* event) {
    if (b.button >= 0)
        return (event.type == NSEventTypeOtherMouseDown || event.type == NSEventTypeOtherMouseUp) &&
               event.buttonNumber == b.button;
    if (event.type != NSEventTypeKeyDown) return false;
    const NSEventModifierFlags held = event.modifierFlags & (NSEventModifierFlagCommand | NSEventModifierFlagControl |
                                                             NSEventModifierFlagOption | NSEventModifierFlagShift);
    return held == b.modifiers && [event.charactersIgnoringModifiers.lowercaseString isEqualToString:b.key];
}

// Command with = (or +), - and 0 zoom the page in, out and back, in Safari's steps.
std::optional<int> zoom_key(NSEvent* event) {
    if (event.type != NSEventTypeKeyDown) return std::nullopt;
    const NSEventModifierFlags held =
        event.modifierFlags & (NSEventModifierFlagCommand | NSEventModifierFlagControl | NSEventModifierFlagOption);
    if (held != NSEventModifierFlagCommand) return std::nullopt;
    NSString* key = event.charactersIgnoringModifiers;
    if ([key isEqualToString:@"="] || [key isEqualToString:@"+"]) return 1;
    if ([key isEqualToString:@"-"]) return -1;
    if ([key isEqualToString:@"0"]) return 0;
    return std::nullopt;
}

CGFloat next_zoom(CGFloat current, int step) {
    static constexpr CGFloat kSteps[] = {0.5, 0.63, 0.75, 0.85, 1.0, 1.15, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
    if (step == 0) return 1.0;
    const auto* first = std::begin(kSteps);
    const auto* last = std::end(kSteps);
    if (step > 0) {
        const auto* up = std::upper_bound(first, last, current + 0.001);
        return up == last ? *(last - 1) : *up;
    }
    const auto* down = std::lower_bound(first, last, current - 0.001);
    return down == first ? *first : *(down - 1);
}

// The window's size fitted to the visible part of the main screen (less the menu
// bar and the Dock), frame included; the minimum size no larger than the size.
void fit_to_work_area(WindowSpec& spec, NSWindowStyleMask style) {
    NSScreen* screen = [NSScreen mainScreen];
    if (!screen) return;
    const NSRect area = screen.visibleFrame;
    const NSRect frame = [NSWindow frameRectForContentRect:NSMakeRect(0, 0, 100, 100) styleMask:style];
    const double room_w = NSWidth(area) - (NSWidth(frame) - 100);
    const double room_h = NSHeight(area) - (NSHeight(frame) - 100);
    if (room_w <= 0 || room_h <= 0) return;
    spec.width = std::min(spec.width, room_w);
    spec.height = std::min(spec.height, room_h);
    if (spec.min_size) {
        spec.min_size->first = std::min(spec.min_size->first, spec.width);
        spec.min_size->second = std::min(spec.min_size->second, spec.height);
    }
}

NSWindowStyleMask style_of(const WindowSpec& spec) {
    if (!spec.decorations) return NSWindowStyleMaskBorderless;
    NSWindowStyleMask style = NSWindowStyleMaskTitled;
    if (spec.closable) style |= NSWindowStyleMaskClosable;
    if (spec.minimizable) style |= NSWindowStyleMaskMiniaturizable;
    if (spec.resizable) style |= NSWindowStyleMaskResizable;
    return style;
}

}  // namespace

class CocoaBackend final : public Backend {
public:
    Status init(const Context& context, BackendHooks hooks, PageScripts scripts) override {
        if (![NSThread isMainThread]) return error("failed to start the windowing system: not on the main thread");
        hooks_ = std::move(hooks);
        scripts_ = std::move(scripts);
        [NSApplication sharedApplication];
        // A plain executable (not started from its bundle) still gets a Dock icon
        // and a menu bar.
        [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
        // Started from Zelvora.app the Dock shows the bundle's icon.icns; a plain
        // executable shows the packaged icon instead of the generic one.
        if (!NSBundle.mainBundle.bundleIdentifier) {
            if (NSImage* icon = image_of(context.icon)) NSApp.applicationIconImage = icon;
        }
        app_delegate_ = [[ZVAppDelegate alloc] initWithBackend:this];
        NSApp.delegate = app_delegate_;
        pages_ = [[ZVLocalPages alloc] initWithBackend:this];
        bulk_ = [[ZVBulkBodies alloc] initWithBackend:this];
        shell_world_ = [WKContentWorld worldWithName:@"qva"];
        sink_.custom = [this](const std::string& id) {
            if (hooks_.menu_event) hooks_.menu_event(id);
        };
        sink_.quit = [this] { quit(0); };
        started_ = true;
        return {};
    }

    Status set_menu_bar(const menu::Menu& bar) override {
        NSApp.mainMenu = cocoa::build_menu(@"", bar.entries, true, &sink_);
        return {};
    }

    int run() override {
        accepting_ = true;
        [NSApp run];  // returns after quit(): [NSApp stop:] ends the loop
        accepting_ = false;
        return exit_status_;
    }

    void quit(int status) override {
        exit_status_ = status;
        [NSApp stop:nil];
        // stop: takes effect once the loop has handled an event: post one.
        NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                           location:NSZeroPoint
                                      modifierFlags:0
                                          timestamp:0
                                       windowNumber:0
                                            context:nil
                                            subtype:0
                                              data1:0
                                              data2:0];
        [NSApp postEvent:wake atStart:NO];
    }

    Status post(std::function<void()> task) override {
        if (!accepting_) return error("the event loop no longer accepts tasks");
        auto boxed = std::make_shared<std::function<void()>>(std::move(task));
        // Always queued, also from the main thread: callers rely on it running later.
        dispatch_async(dispatch_get_main_queue(), ^{
            (*boxed)();
        });
        return {};
    }

    bool on_main_thread() const override { return [NSThread isMainThread]; }

    Status create_window(const WindowSpec& spec) override {
        if (!started_) return error("the windowing system is not running");
        auto win = std::make_unique<Win>();
        win->label = spec.label;
        win->spec = spec;
        win->delegate = [[ZVWindowDelegate alloc] initWithBackend:this label:spec.label];
        if (spec.fit_work_area) fit_to_work_area(win->spec, style_of(spec));

        const NSRect frame = NSMakeRect(0, 0, win->spec.width, win->spec.height);
        ZVWindow* window = [[ZVWindow alloc] initWithContentRect:frame
                                                       styleMask:style_of(spec)
                                                         backing:NSBackingStoreBuffered
                                                           defer:NO];
        if (!window) return error("failed to create the window `" + spec.label + "`");
        // The record owns the window; AppKit must not release it a second time.
        window.releasedWhenClosed = NO;
        window.title = ns(spec.title);
        window.delegate = win->delegate;
        if (win->spec.min_size)
            window.contentMinSize = NSMakeSize(win->spec.min_size->first, win->spec.min_size->second);
        if (!spec.maximizable) {
            [[window standardWindowButton:NSWindowZoomButton] setEnabled:NO];
            window.collectionBehavior = NSWindowCollectionBehaviorFullScreenNone;
        }
        if (spec.always_on_top) window.level = NSFloatingWindowLevel;
        win->window = window;

        WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
        [config setURLSchemeHandler:pages_ forURLScheme:ns(kLocalScheme)];
        [config setURLSchemeHandler:bulk_ forURLScheme:ns(kBulkScheme)];
        WKUserContentController* content = config.userContentController;
        for (const auto& source : scripts_.main_world) add_script(content, source, WKContentWorld.pageWorld);
        if (spec.init_script) add_script(content, *spec.init_script, WKContentWorld.pageWorld);
        add_script(content, scripts_.isolated_world, shell_world_);
        // The message channel exists only in the shell's world: page scripts cannot
        // reach it, they go through the transport script.
        [content addScriptMessageHandlerWithReply:win->delegate contentWorld:shell_world_ name:kChannel];

        ZVWebView* view = [[ZVWebView alloc] initWithFrame:frame configuration:config];
        if (!view) return error("failed to create the web view of `" + spec.label + "`");
        [view attachBackend:this label:spec.label];
        if (spec.user_agent) view.customUserAgent = ns(*spec.user_agent);
        view.navigationDelegate = win->delegate;
        // Until its first frame arrives the web view shows what lies behind the page:
        // the page's own colour instead of the window's.
        if (NSColor* colour = spec.background ? colour_of(*spec.background) : nil) {
            window.backgroundColor = colour;
            if (@available(macOS 12.0, *)) view.underPageBackgroundColor = colour;
        }
        view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
        window.contentView = view;
        win->view = view;
        win->monitor = add_input_bindings(window, view, win->spec);
        // Centred once the content size is final.
        if (spec.centered) [window center];

        Win* raw = win.get();
        windows_[spec.label] = std::move(win);
        if (NSURL* first = ns_url(absolute(spec.url))) [view loadRequest:[NSURLRequest requestWithURL:first]];
        if (spec.visible) {
            if (spec.focused) {
                [NSApp activateIgnoringOtherApps:YES];
                [raw->window makeKeyAndOrderFront:nil];
                [raw->window makeFirstResponder:view];
            } else {
                [raw->window orderFront:nil];
            }
        }
        return {};
    }

    bool has_window(std::string_view label) const override { return windows_.find(label) != windows_.end(); }

    Result<bool> is_visible(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        return bool([w->window isVisible]);
    }

    Status show(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        [w->window orderFront:nil];
        return {};
    }

    Status focus(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        [NSApp activateIgnoringOtherApps:YES];
        [w->window makeKeyAndOrderFront:nil];
        [w->window makeFirstResponder:w->view];
        return {};
    }

    Status close(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        ZVWindow* window = w->window;  // kept alive across the close notification
        [window close];
        return {};
    }

    Status eval(std::string_view label, std::string_view script) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        NSString* source = [[NSString alloc] initWithBytes:script.data()
                                                    length:script.size()
                                                  encoding:NSUTF8StringEncoding];
        if (!source) return error("the script is not valid UTF-8");
        [w->view evaluateJavaScript:source completionHandler:nil];
        return {};
    }

    Status reload(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        [w->view reload];
        return {};
    }

    Status navigate(std::string_view label, std::string_view address) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        NSURL* target = ns_url(absolute(address));
        if (!target) return error("the address cannot be loaded: " + std::string(address));
        [w->view loadRequest:[NSURLRequest requestWithURL:target]];
        return {};
    }

    Result<std::string> url(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        NSString* address = w->view.URL.absoluteString;
        if (address.length == 0) return error("the web view has no address yet");
        return utf8(address);
    }

    Status clear_browsing_data(std::string_view label) override {
        Win* w = find(label);
        if (!w) return error(missing(label));
        WKWebsiteDataStore* store = w->view.configuration.websiteDataStore;
        [store removeDataOfTypes:[WKWebsiteDataStore allWebsiteDataTypes]
                   modifiedSince:[NSDate distantPast]
               completionHandler:^{
               }];
        return {};
    }

    Status menu_service_ready() override {
        if (!on_main_thread()) return error("menus can only be made on the main thread");
        if (!started_) return error("the windowing system is not running");
        return {};
    }

    Status popup_menu(std::string_view label, const menu::Menu& model, std::optional<ViewPoint> at) override {
        if (!find(label)) return error(missing(label));
        Popup next{std::string(label), cocoa::build_menu(@"", model.entries, false, &sink_), at};
        // One pop-up at a time: the open one closes, and this one opens once the open
        // one's tracking has returned (see show_popups).
        if (open_menu_) {
            waiting_popup_ = std::move(next);
            [open_menu_ cancelTrackingWithoutAnimation];
            return {};
        }
        show_popups(std::move(next));
        return {};
    }

    Status open_url(std::string_view address) override {
        NSURL* target = ns_url(address);
        if (!target) return error("the address cannot be opened: " + std::string(address));
        if (![[NSWorkspace sharedWorkspace] openURL:target])
            return error("no application could open " + std::string(address));
        return {};
    }

    Result<std::filesystem::path> downloads_dir() override {
        NSArray<NSURL*>* found = [[NSFileManager defaultManager] URLsForDirectory:NSDownloadsDirectory
                                                                        inDomains:NSUserDomainMask];
        if (NSURL* dir = found.firstObject; dir.fileURL) return std::filesystem::path(utf8(dir.path));
        NSString* home = NSHomeDirectory();
        if (home.length == 0) return error("unknown path");
        return std::filesystem::path(utf8(home)) / "Downloads";
    }

    ~CocoaBackend() override { windows_.clear(); }

    // --- called by the Objective-C delegates --------------------------------------

    void ready() {
        if (hooks_.ready) hooks_.ready();
    }

    void page_load(const std::string& label, LoadEvent event) {
        if (hooks_.page_load) hooks_.page_load(label, event);
    }

    // A main-frame load ended without a document. WKWebView shows no error page of its
    // own, so whether the handler shows one changes nothing here.
    void load_failed(const std::string& label, WKWebView* view, NSError* failure) {
        if (!hooks_.load_failed) return;
        NSURL* address = failure.userInfo[NSURLErrorFailingURLErrorKey];
        if (![address isKindOfClass:[NSURL class]]) address = view.URL;
        const LoadFailure report{failure_kind(failure), utf8(address.absoluteString), utf8(failure.localizedDescription)};
        hooks_.load_failed(label, report);
    }

    // WebKit does not say why the content process ended; the shell never ends it
    // itself, so every end is a crash.
    void web_process_ended(const std::string& label) {
        if (hooks_.web_process_ended) hooks_.web_process_ended(label, WebProcessEnd::Crashed);
    }

    // The engine was about to open its own menu (a frame without the shell's scripts):
    // the window's handler gets it at the pointer, once the engine's menu has gone.
    void engine_context_menu(const std::string& label) {
        dispatch_async(dispatch_get_main_queue(), ^{
            if (find(label) && hooks_.context_menu) hooks_.context_menu(label, ContextMenuRequest{});
        });
    }

    Result<std::string> local_page(std::string_view path) { return hooks_.local_page(path); }

    // The label of the window holding `view`, empty when it is none of ours.
    std::string label_of(WKWebView* view) const {
        for (const auto& [label, w] : windows_)
            if (w->view == view) return label;
        return {};
    }

    void bulk(BulkPart part) {
        if (hooks_.bulk) hooks_.bulk(std::move(part));
    }

    // A request from the transport script, which lives in the top frame only: WebKit
    // says which frame sent it, and anything else is refused before it is read.
    void script_message(const std::string& label, WKScriptMessage* message, void (^reply)(id, NSString*)) {
        if (!message.frameInfo.mainFrame) {
            reply(nil, @"requests are accepted from the top frame only");
            return;
        }
        // The whole text as UTF-8, NUL characters included (a C string would end at
        // the first one and hide the rest from the strict reader). A string that is
        // not valid Unicode (a lone surrogate) is refused, not patched.
        NSData* text = [message.body isKindOfClass:[NSString class]]
                           ? [static_cast<NSString*>(message.body) dataUsingEncoding:NSUTF8StringEncoding
                                                                allowLossyConversion:NO]
                           : nil;
        if (!text) {
            reply(nil, @"the request is not text");
            return;
        }
        IpcCall call;
        call.window_label = label;
        call.webview_label = label;
        // What the view shows now; the sender's own address is the message's first
        // line, written by the transport in the shell's world.
        call.page_url = utf8(message.webView.URL.absoluteString);
        // The bytes stay in the NSData, which the deleter keeps alive: no copy.
        call.body_size = text.length;
        call.body_data = std::shared_ptr<const char>(static_cast<const char*>(text.bytes), [text](const char*) { (void)text; });
        call.send = [reply](std::string answer) { reply(ns(answer), nil); };
        hooks_.ipc(std::move(call));
    }

    // The window is closing: its record goes, so that its label is free and late
    // reports of the view (the load a close cancels) find nothing.
    void window_closed(const std::string& label) {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        std::shared_ptr<Win> closing(std::move(it->second));
        windows_.erase(it);
        if (closing->monitor) [NSEvent removeMonitor:closing->monitor];
        closing->view.navigationDelegate = nil;
        [closing->view.configuration.userContentController removeAllScriptMessageHandlers];
        // Released on the next turn of the loop, outside AppKit's close call.
        dispatch_async(dispatch_get_main_queue(), ^{
            closing->window.delegate = nil;
        });
    }

private:
    BackendHooks hooks_;
    PageScripts scripts_;
    cocoa::MenuSink sink_;
    ZVAppDelegate* app_delegate_ = nil;  // NSApp holds its delegate weakly
    ZVLocalPages* pages_ = nil;
    ZVBulkBodies* bulk_ = nil;
    WKContentWorld* shell_world_ = nil;
    std::map<std::string, std::unique_ptr<Win>, std::less<>> windows_;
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

    // Pops menus up, one after the other: tracking a menu runs a loop of its own until
    // it closes (a chosen item's action has run by then), and a pop-up asked for
    // meanwhile waits for it.
    void show_popups(Popup next) {
        for (;;) {
            if (Win* w = find(next.label)) {
                ZVWebView* view = w->view;
                NSPoint point;
                if (next.at) {
                    // The page's coordinates run down from the top-left corner.
                    const CGFloat y = view.isFlipped ? next.at->y : NSHeight(view.bounds) - next.at->y;
                    point = NSMakePoint(next.at->x, y);
                } else {
                    point = [view convertPoint:[w->window mouseLocationOutsideOfEventStream] fromView:nil];
                }
                open_menu_ = next.menu;
                [next.menu popUpMenuPositioningItem:nil atLocation:point inView:view];
                open_menu_ = nil;
            }
            if (!waiting_popup_) return;
            next = std::move(*waiting_popup_);
            waiting_popup_.reset();
        }
    }

    // Key combinations and mouse buttons that act like custom menu items, and the
    // zoom keys. They are seen before the page sees them, and only in their own window.
    id add_input_bindings(ZVWindow* window, ZVWebView* view, const WindowSpec& spec) {
        std::vector<Bound> bound = bound_inputs(spec.bindings);
        const bool zoom = spec.zoom_keys;
        if (bound.empty() && !zoom) return nil;
        __weak ZVWindow* target = window;
        __weak ZVWebView* zoomed = view;
        CocoaBackend* backend = this;
        NSEvent* (^handler)(NSEvent*) = ^NSEvent*(NSEvent* event) {
            if (event.window != target) return event;
            if (auto step = zoom ? zoom_key(event) : std::nullopt) {
                ZVWebView* web = zoomed;
                web.pageZoom = next_zoom(web.pageZoom, *step);
                return nil;
            }
            for (const Bound& b : bound) {
                if (!matches(b, event)) continue;
                // A bound button's release is no more the page's than its press.
                if (event.type != NSEventTypeOtherMouseUp && backend->hooks_.menu_event)
                    backend->hooks_.menu_event(b.id);
                return nil;
            }
            return event;
        };
        const NSEventMask mask = NSEventMaskKeyDown | NSEventMaskOtherMouseDown | NSEventMaskOtherMouseUp;
        return [NSEvent addLocalMonitorForEventsMatchingMask:mask handler:handler];
    }

    static void add_script(WKUserContentController* content, const std::string& source, WKContentWorld* world) {
        WKUserScript* script = [[WKUserScript alloc] initWithSource:ns(source)
                                                      injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                                   forMainFrameOnly:YES
                                                     inContentWorld:world];
        [content addUserScript:script];
    }
};

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<CocoaBackend>(); }

}  // namespace rt

@implementation ZVWindowDelegate {
    rt::CocoaBackend* _backend;
    std::string _label;
}

- (instancetype)initWithBackend:(rt::CocoaBackend*)backend label:(const std::string&)label {
    if ((self = [super init])) {
        _backend = backend;
        _label = label;
    }
    return self;
}

- (void)windowWillClose:(NSNotification*)notification {
    (void)notification;
    _backend->window_closed(_label);
}

- (void)webView:(WKWebView*)webView didStartProvisionalNavigation:(WKNavigation*)navigation {
    (void)webView;
    (void)navigation;
    _backend->page_load(_label, rt::LoadEvent::Started);
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
    (void)webView;
    (void)navigation;
    _backend->page_load(_label, rt::LoadEvent::Finished);
}

// A failed load ends like a finished one, as on the other platform: whoever waits
// for the first finished load (revealing the main window) is not left waiting.
- (void)webView:(WKWebView*)webView didFailNavigation:(WKNavigation*)navigation withError:(NSError*)failure {
    (void)navigation;
    _backend->load_failed(_label, webView, failure);
    _backend->page_load(_label, rt::LoadEvent::Finished);
}

- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)failure {
    (void)navigation;
    _backend->load_failed(_label, webView, failure);
    _backend->page_load(_label, rt::LoadEvent::Finished);
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
    (void)webView;
    _backend->web_process_ended(_label);
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* errorMessage))replyHandler {
    (void)controller;
    _backend->script_message(_label, message, replyHandler);
}
@end

@implementation ZVWebView {
    rt::CocoaBackend* _backend;
    std::string _label;
}

- (void)attachBackend:(rt::CocoaBackend*)backend label:(const std::string&)label {
    _backend = backend;
    _label = label;
}

// The engine's menu is emptied and closed before it shows.
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event {
    [super willOpenMenu:menu withEvent:event];
    [menu removeAllItems];
    [menu cancelTrackingWithoutAnimation];
    if (_backend) _backend->engine_context_menu(_label);
}
@end

@implementation ZVLocalPages {
    rt::CocoaBackend* _backend;
}

- (instancetype)initWithBackend:(rt::CocoaBackend*)backend {
    if ((self = [super init])) _backend = backend;
    return self;
}

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    (void)webView;
    NSURL* address = task.request.URL;
    // The path as sent, still percent-encoded: the page lookup decodes it once.
    NSString* path = [NSURLComponents componentsWithURL:address resolvingAgainstBaseURL:NO].percentEncodedPath;
    auto page = _backend->local_page(path.length > 0 ? utf8(path) : std::string("/"));
    if (!page) {
        NSError* failure = [NSError errorWithDomain:NSURLErrorDomain
                                               code:NSURLErrorFileDoesNotExist
                                           userInfo:@{NSLocalizedDescriptionKey : ns(page.error())}];
        [task didFailWithError:failure];
        return;
    }
    NSData* body = [NSData dataWithBytes:page->data() length:page->size()];
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc]
         initWithURL:address
          statusCode:200
         HTTPVersion:@"HTTP/1.1"
        headerFields:@{
            @"Content-Type" : @"text/html; charset=utf-8",
            @"Content-Length" : [NSString stringWithFormat:@"%lu", static_cast<unsigned long>(body.length)],
        }];
    [task didReceiveResponse:response];
    [task didReceiveData:body];
    [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
    // Pages are answered at once: nothing is left running to stop.
    (void)webView;
    (void)task;
}
@end

@implementation ZVBulkBodies {
    rt::CocoaBackend* _backend;
    // Tasks WebKit has not stopped: a stopped task must not be answered.
    NSMutableSet* _live;
}

- (instancetype)initWithBackend:(rt::CocoaBackend*)backend {
    if ((self = [super init])) {
        _backend = backend;
        _live = [NSMutableSet set];
    }
    return self;
}

static void answer(id<WKURLSchemeTask> task, NSInteger status, NSData* body) {
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc]
         initWithURL:task.request.URL
          statusCode:status
         HTTPVersion:@"HTTP/1.1"
        headerFields:@{
            @"Content-Type" : @"application/json",
            // The ticket, not the page's origin, decides: any page may post.
            @"Access-Control-Allow-Origin" : @"*",
            @"Content-Length" : [NSString stringWithFormat:@"%lu", static_cast<unsigned long>(body.length)],
        }];
    [task didReceiveResponse:response];
    [task didReceiveData:body];
    [task didFinish];
}

// The request body: WebKit hands small bodies as data, others as a stream. No more
// than one byte over a piece is read: a longer body is seen to be too long.
static NSData* body_of(NSURLRequest* request) {
    if (request.HTTPBody) return request.HTTPBody;
    NSInputStream* stream = request.HTTPBodyStream;
    if (!stream) return nil;
    NSMutableData* out = [NSMutableData data];
    uint8_t chunk[65536];
    [stream open];
    for (;;) {
        const NSInteger n = [stream read:chunk maxLength:sizeof chunk];
        if (n < 0) {
            out = nil;
            break;
        }
        if (n == 0 || out.length > rt::kBulkPiece) break;
        [out appendBytes:chunk length:static_cast<NSUInteger>(n)];
    }
    [stream close];
    return out;
}

// POST <scheme>://localhost/<ticket>/<piece>, from a window's web view.
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    const std::string label = _backend->label_of(webView);
    NSString* path = [NSURLComponents componentsWithURL:task.request.URL resolvingAgainstBaseURL:NO].percentEncodedPath;
    NSArray<NSString*>* parts = [path componentsSeparatedByString:@"/"];
    NSData* body = [task.request.HTTPMethod isEqualToString:@"POST"] ? body_of(task.request) : nil;
    const std::string piece = parts.count == 3 ? rt::cocoa::utf8(parts[2]) : std::string();
    std::uint64_t number = 0;
    const bool numbered = !piece.empty() &&
                          std::from_chars(piece.data(), piece.data() + piece.size(), number).ptr == piece.data() + piece.size();
    if (label.empty() || !numbered || parts[1].length == 0 || !body) {
        NSString* text = @"{\"err\":\"bulk bytes are posted to /<ticket>/<piece>\"}";
        answer(task, 400, [text dataUsingEncoding:NSUTF8StringEncoding]);
        return;
    }
    rt::BulkPart bulk;
    bulk.webview_label = label;
    bulk.page_url = rt::cocoa::utf8(webView.URL.absoluteString);
    bulk.ticket = rt::cocoa::utf8(parts[1]);
    bulk.piece = number;
    // The whole body is one part: the data stays alive until the runtime returns.
    bulk.data = static_cast<const std::uint8_t*>(body.bytes);
    bulk.size = body.length;
    bulk.last = true;
    [_live addObject:task];
    NSMutableSet* live = _live;
    bulk.send = [task, live](std::string text) {
        if (![live containsObject:task]) return;
        [live removeObject:task];
        answer(task, 200, [NSData dataWithBytes:text.data() length:text.size()]);
    };
    _backend->bulk(std::move(bulk));
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
    (void)webView;
    [_live removeObject:task];
}
@end

@implementation ZVAppDelegate {
    rt::CocoaBackend* _backend;
}

- (instancetype)initWithBackend:(rt::CocoaBackend*)backend {
    if ((self = [super init])) _backend = backend;
    return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    (void)notification;
    _backend->ready();
}

// Closing the last window does not end the shell: the menu bar stays, as is usual
// on macOS (and the loading window closes before the main one is revealed).
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
    (void)sender;
    return NO;
}
@end
