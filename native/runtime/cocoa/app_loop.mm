// The application and its event loop: NSApplication and its delegate, start-up
// (activation policy, Dock icon, the shared scheme handlers and script world), the
// main-queue task queue, quitting, and the backend the runtime gets by default.
#include "runtime/cocoa/backend_internal.h"

#include <cstring>
#include <memory>

namespace rt {
namespace {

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

}  // namespace

Status CocoaBackend::init(const Context& context, BackendHooks hooks, PageScripts scripts) {
    if (![NSThread isMainThread]) return error("failed to start the windowing system: not on the main thread");
    hooks_ = std::move(hooks);
    scripts_ = std::move(scripts);
    product_name_ = context.config.product_name;
    [NSApplication sharedApplication];
    // A plain executable (not started from its bundle) still gets a Dock icon
    // and a menu bar.
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    // Started from Zelvora.app the Dock and the About panel show the bundle's
    // icon.icns; a plain executable shows the packaged large logo (the window icon
    // when there is none) instead of the generic one, never a small icon blown up.
    if (!NSBundle.mainBundle.bundleIdentifier) {
        NSImage* icon = image_of(context.logo);
        if (!icon) icon = image_of(context.icon);
        if (icon) NSApp.applicationIconImage = icon;
    }
    // Text fields are spell-checked as the user types, in the languages of the
    // user's preferences (the system's spell checker tells them apart). WebKit reads
    // the setting once from the user defaults; registered here it is only the
    // default, and a user's choice in the Spelling menu still wins.
    [[NSUserDefaults standardUserDefaults] registerDefaults:@{@"WebContinuousSpellCheckingEnabled" : @(YES)}];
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

int CocoaBackend::run() {
    accepting_ = true;
    [NSApp run];  // returns after quit(): [NSApp stop:] ends the loop
    accepting_ = false;
    return exit_status_;
}

void CocoaBackend::quit(int status) {
    exit_status_ = status;
    remember_all_geometry();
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

Status CocoaBackend::post(std::function<void()> task) {
    if (!accepting_) return error("the event loop no longer accepts tasks");
    auto boxed = std::make_shared<std::function<void()>>(std::move(task));
    // Always queued, also from the main thread: callers rely on it running later.
    dispatch_async(dispatch_get_main_queue(), ^{
        (*boxed)();
    });
    return {};
}

Status CocoaBackend::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto boxed = std::make_shared<std::function<void()>>(std::move(task));
    const auto wait = static_cast<int64_t>(std::chrono::nanoseconds(delay).count());
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, wait), dispatch_get_main_queue(), ^{
        (*boxed)();
    });
    return {};
}

bool CocoaBackend::on_main_thread() const { return [NSThread isMainThread]; }

CocoaBackend::~CocoaBackend() { windows_.clear(); }

void CocoaBackend::ready() {
    if (hooks_.ready) hooks_.ready();
}

// A quit the system asked for: the loop ends as on the shell's own Quit, with the
// status the shell chose if it is already ending.
void CocoaBackend::quit_requested() {
    if (!accepting_) return;
    if (sink_.quit) sink_.quit();
}

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<CocoaBackend>(); }

}  // namespace rt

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

// Quit from the Dock, logout and AppleScript go through -[NSApplication terminate:],
// which would end the process inside AppKit: a pending restart would be lost and an
// update could be cut mid-swap. They end the run the way the shell's own Quit does
// instead, and the shell's exit path does the rest.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    _backend->quit_requested();
    return NSTerminateCancel;
}

// A click on the Dock icon with no window on screen brings back the windows the
// user closed (they were hidden, not destroyed).
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)visible {
    (void)sender;
    if (!visible) _backend->reopen();
    return YES;
}

// The shell restores no window state; secure coding is what macOS asks for.
- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app {
    (void)app;
    return YES;
}
@end
