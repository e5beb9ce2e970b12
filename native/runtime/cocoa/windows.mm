// Windows: creating one with its web view in place, its attributes (style, title,
// minimum size, zoom button, always on top), fitting it to the screen and centring
// it, its background, showing, focusing and closing it, and its record's end.
#include "runtime/cocoa/backend_internal.h"

#include <algorithm>
#include <cstdio>
#include <memory>

using rt::cocoa::absolute;
using rt::cocoa::missing;
using rt::cocoa::ns;
using rt::cocoa::ns_url;

@implementation ZVWindow
- (BOOL)canBecomeKeyWindow {
    return YES;
}
@end

namespace rt {
namespace {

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

// The user-defaults names under which a remembered window's frame (AppKit's frame
// autosave) and its zoomed state are kept.
NSString* frame_name(const WindowSpec& spec) { return ns("ZVWindow " + spec.remember_as); }
NSString* zoomed_key(const WindowSpec& spec) { return ns("ZVWindow " + spec.remember_as + " zoomed"); }

// The kept frame, fitted to the visible part (less menu bar and Dock) of the screen
// it is on now; false when it is placed as a new window. A frame on no screen now
// keeps its size (cut to the main screen) and is centred like a new window. A
// kept value that AppKit cannot read is ignored with one line.
bool restore_frame(NSWindow* window, const WindowSpec& spec) {
    NSString* key = [@"NSWindow Frame " stringByAppendingString:frame_name(spec)];
    id kept = [[NSUserDefaults standardUserDefaults] objectForKey:key];
    if (!kept) return false;
    if (![kept isKindOfClass:[NSString class]] || ![window setFrameUsingName:frame_name(spec)]) {
        std::fprintf(stderr, "window geometry ignored: the user default \"%s\" is not a window frame\n",
                     key.UTF8String);
        return false;
    }
    NSScreen* screen = window.screen;
    const bool on_screen = screen != nil;
    if (!screen) screen = [NSScreen mainScreen];
    if (!screen) return false;
    const NSRect area = screen.visibleFrame;
    NSRect frame = window.frame;
    frame.size.width = std::min(NSWidth(frame), NSWidth(area));
    frame.size.height = std::min(NSHeight(frame), NSHeight(area));
    frame.origin.x = std::clamp(NSMinX(frame), NSMinX(area), NSMaxX(area) - NSWidth(frame));
    frame.origin.y = std::clamp(NSMinY(frame), NSMinY(area), NSMaxY(area) - NSHeight(frame));
    [window setFrame:frame display:NO];
    return on_screen;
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

Status CocoaBackend::create_window(const WindowSpec& spec) {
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
    // A window without a title is still named for VoiceOver, after the product.
    if (spec.title.empty()) [window setAccessibilityTitle:ns(product_name_)];
    window.delegate = win->delegate;
    if (win->spec.min_size)
        window.contentMinSize = NSMakeSize(win->spec.min_size->first, win->spec.min_size->second);
    if (!spec.maximizable) {
        [[window standardWindowButton:NSWindowZoomButton] setEnabled:NO];
        window.collectionBehavior = NSWindowCollectionBehaviorFullScreenNone;
    }
    if (spec.always_on_top) window.level = NSFloatingWindowLevel;
    win->window = window;

    ZVWebView* view = make_web_view(spec, win->delegate, frame);
    if (!view) return error("failed to create the web view of `" + spec.label + "`");
    // Until its first frame arrives the web view shows what lies behind the page:
    // the page's own colour instead of the window's.
    if (NSColor* colour = spec.background ? colour_of(*spec.background) : nil) {
        window.backgroundColor = colour;
        if (@available(macOS 12.0, *)) view.underPageBackgroundColor = colour;
    }
    view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    window.contentView = view;
    win->view = view;
    if (spec.decorations) add_find_bar(win.get());  // with a title bar, under the menu's 查找 item
    win->monitor = add_input_bindings(window, view, win->spec);
    // A remembered window: AppKit keeps its frame in the user defaults as it moves
    // and resizes, and puts it back when the name is set again.
    const bool restored = !spec.remember_as.empty() && restore_frame(window, spec);
    if (!spec.remember_as.empty()) [window setFrameAutosaveName:frame_name(spec)];
    // Centred once the content size is final.
    if (spec.centered && !restored) [window center];
    if (!spec.remember_as.empty() && [[NSUserDefaults standardUserDefaults] boolForKey:zoomed_key(spec)] &&
        !window.isZoomed)
        [window zoom:nil];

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

bool CocoaBackend::has_window(std::string_view label) const { return windows_.find(label) != windows_.end(); }

Result<bool> CocoaBackend::is_visible(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    return bool([w->window isVisible]);
}

Status CocoaBackend::show(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    w->hidden_by_user = false;
    [w->window orderFront:nil];
    return {};
}

Status CocoaBackend::focus(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    w->hidden_by_user = false;
    [NSApp activateIgnoringOtherApps:YES];
    [w->window makeKeyAndOrderFront:nil];
    [w->window makeFirstResponder:w->view];
    return {};
}

Status CocoaBackend::close(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    ZVWindow* window = w->window;  // kept alive across the close notification
    [window close];
    return {};
}

// The user closes a window (its close button, Close Window): as Mac users expect,
// the window is hidden, not destroyed, and the Dock icon brings it back; menu
// actions meanwhile still find it. Closing it from the shell (close()) ends it.
bool CocoaBackend::close_requested(const std::string& label) {
    Win* w = find(label);
    if (!w) return true;
    remember_zoom(w);
    w->hidden_by_user = true;
    [w->window orderOut:nil];
    return false;
}

// The frame autosave keeps the frame; whether the window was zoomed is kept beside it.
void CocoaBackend::remember_zoom(Win* w) {
    if (w->spec.remember_as.empty()) return;
    [[NSUserDefaults standardUserDefaults] setBool:w->window.isZoomed forKey:zoomed_key(w->spec)];
}

void CocoaBackend::remember_all_geometry() {
    for (auto& [label, w] : windows_) remember_zoom(w.get());
}

void CocoaBackend::reopen() {
    Win* shown = nullptr;
    for (auto& [label, w] : windows_) {
        if (!w->hidden_by_user) continue;
        w->hidden_by_user = false;
        [w->window orderFront:nil];
        shown = w.get();
    }
    if (!shown) return;
    [NSApp activateIgnoringOtherApps:YES];
    [shown->window makeKeyAndOrderFront:nil];
    [shown->window makeFirstResponder:shown->view];
}

// The window is closing: its record goes, so that its label is free and late
// reports of the view (the load a close cancels) find nothing.
void CocoaBackend::window_closed(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    std::shared_ptr<Win> closing(std::move(it->second));
    windows_.erase(it);
    if (closing->monitor) [NSEvent removeMonitor:closing->monitor];
    // A page dialog still open ends as cancelled: WebKit gets every answer it waits for.
    if (NSWindow* sheet = closing->window.attachedSheet)
        [closing->window endSheet:sheet returnCode:NSModalResponseCancel];
    closing->view.navigationDelegate = nil;
    closing->view.UIDelegate = nil;
    [closing->view.configuration.userContentController removeAllScriptMessageHandlers];
    // Released on the next turn of the loop, outside AppKit's close call.
    dispatch_async(dispatch_get_main_queue(), ^{
        closing->window.delegate = nil;
    });
}

}  // namespace rt

@implementation ZVWindowDelegate

- (instancetype)initWithBackend:(rt::CocoaBackend*)backend label:(const std::string&)label {
    if ((self = [super init])) {
        _backend = backend;
        _label = label;
    }
    return self;
}

- (BOOL)windowShouldClose:(NSWindow*)sender {
    (void)sender;
    return _backend->close_requested(_label);
}

- (void)windowWillClose:(NSNotification*)notification {
    (void)notification;
    _backend->window_closed(_label);
}
@end
