// Force-included by scripts/check-macos-backend.sh before every file of the Cocoa
// backend. GNUstep's AppKit is an older reading of Apple's: this header maps the
// differences the backend meets, and only for the check. A file that passes the
// check has the right syntax and types against these headers; it has not been
// built or run on a Mac.
//
// Differences mapped here (current macOS name -> what GNUstep has):
//   NSEventModifierFlagCommand/Shift/Option/Control -> NSCommandKeyMask, ...
//   NSEventTypeApplicationDefined                   -> NSApplicationDefined
//   NSEventTypeKeyDown/OtherMouseDown/OtherMouseUp  -> NSKeyDown, ...
//   NSEventMaskKeyDown/OtherMouseDown/OtherMouseUp  -> NSKeyDownMask, ...
//   NSBitmapFormatAlphaNonpremultiplied             -> NSAlphaNonpremultipliedBitmapFormat
//   -[NSMenu popUpMenuPositioningItem:atLocation:inView:] -> popUpMenuPositionItem:...
//   NSBezelStyleRounded                             -> NSRoundedBezelStyle
// Different but accepted as they are (no mapping):
//   NSMenuItem.keyEquivalentModifierMask is NSUInteger, not NSEventModifierFlags
//   NSWindow's visible is a method only (-isVisible), not a property: the backend
//     calls the method, which macOS has too
//   nil is (id)0, which does not convert to SEL: the backend passes nullptr for
//     an item without action
// Missing in GNUstep, declared here as macOS declares them:
//   -[NSApplication setActivationPolicy:]
//   -[NSApplication setHelpMenu:]
//   -[NSWindow toggleFullScreen:], -[NSWindow setAccessibilityTitle:] (NSAccessibility)
//   -[NSFileManager URLsForDirectory:inDomains:]
//   NSAboutPanelOptionApplicationName, ...ApplicationVersion, ...Version, ...Credits
//   NSWindowCollectionBehaviorFullScreenNone
//   -[NSHTTPURLResponse initWithURL:statusCode:HTTPVersion:headerFields:]
//   +[NSEvent addLocalMonitorForEventsMatchingMask:handler:], +[NSEvent removeMonitor:]
//   -[NSMenu cancelTrackingWithoutAnimation], -[NSMenu removeAllItems]
//   -[NSView willOpenMenu:withEvent:]
//   -[NSView setAccessibilityLabel:] (NSAccessibility, which NSView adopts on macOS)
//   NSSearchFieldDelegate (NSTextFieldDelegate's refinement for search fields)
//   NSURLErrorFailingURLErrorKey
//   libdispatch: dispatch_async, dispatch_after, dispatch_time, DISPATCH_TIME_NOW,
//     NSEC_PER_MSEC, dispatch_get_main_queue (Debian has no headers for it)
//   -[NSHTTPURLResponse valueForHTTPHeaderField:]
//   -[NSAlert beginSheetModalForWindow:completionHandler:], NSAlert.accessoryView
//   -[NSWindow endSheet:returnCode:], NSWindow.attachedSheet as a property
//   NSWorkspaceOpenConfiguration, -[NSWorkspace openApplicationAtURL:configuration:completionHandler:]
//   -[NSPasteboard readObjectsForClasses:options:]
// Made stricter than AppKit, for the check only:
//   NSApplicationDelegate and NSWindowDelegate are GNUstep's protocols renamed, and
//   declared again here with the methods the backend implements @required (and
//   NSSearchFieldDelegate with the text-editing command the find bar takes): a
//   misspelt delegate selector is then a missing protocol method (-Wprotocol)
//   instead of a method AppKit never calls.
#pragma once

#include <os/availability.h>

#define NSApplicationDelegate GNUstepApplicationDelegate
#define NSWindowDelegate GNUstepWindowDelegate
#import <Cocoa/Cocoa.h>
#undef NSApplicationDelegate
#undef NSWindowDelegate

// What this header declares follows Apple's nullability: nothing is nil unless it
// says so.
NS_ASSUME_NONNULL_BEGIN

@protocol NSApplicationDelegate <GNUstepApplicationDelegate>
@required
- (void)applicationDidFinishLaunching:(NSNotification*)notification;
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender;
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender;
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag;
- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app API_AVAILABLE(macos(12.0));
@end

@protocol NSWindowDelegate <GNUstepWindowDelegate>
@required
- (BOOL)windowShouldClose:(NSWindow*)sender;
- (void)windowWillClose:(NSNotification*)notification;
@end

#define NSEventModifierFlagCommand NSCommandKeyMask
#define NSEventModifierFlagShift NSShiftKeyMask
#define NSEventModifierFlagOption NSAlternateKeyMask
#define NSEventModifierFlagControl NSControlKeyMask
#define NSEventTypeApplicationDefined NSApplicationDefined
#define NSEventTypeKeyDown NSKeyDown
#define NSEventTypeOtherMouseDown NSOtherMouseDown
#define NSEventTypeOtherMouseUp NSOtherMouseUp
#define NSEventMaskKeyDown NSKeyDownMask
#define NSEventMaskOtherMouseDown NSOtherMouseDownMask
#define NSEventMaskOtherMouseUp NSOtherMouseUpMask
#define NSBitmapFormatAlphaNonpremultiplied NSAlphaNonpremultipliedBitmapFormat
#define popUpMenuPositioningItem popUpMenuPositionItem
#define NSBezelStyleRounded NSRoundedBezelStyle

@interface NSApplication (MacOSOnly)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
- (void)setHelpMenu:(NSMenu*)helpMenu;
@end

@interface NSWindow (MacOSOnly)
- (void)toggleFullScreen:(id)sender;
- (void)setAccessibilityTitle:(nullable NSString*)accessibilityTitle;
@end

@interface NSFileManager (MacOSOnly)
- (NSArray<NSURL*>*)URLsForDirectory:(NSSearchPathDirectory)directory inDomains:(NSSearchPathDomainMask)domainMask;
@end

@interface NSHTTPURLResponse (MacOSOnly)
- (instancetype)initWithURL:(NSURL*)url
                 statusCode:(NSInteger)statusCode
                HTTPVersion:(NSString*)HTTPVersion
               headerFields:(NSDictionary<NSString*, NSString*>*)headerFields;
- (NSString*)valueForHTTPHeaderField:(NSString*)field;
@end

@interface NSEvent (MacOSOnly)
+ (id)addLocalMonitorForEventsMatchingMask:(NSEventMask)mask handler:(NSEvent* (^)(NSEvent* event))block;
+ (void)removeMonitor:(id)eventMonitor;
@end

@interface NSMenu (MacOSOnly)
- (void)cancelTrackingWithoutAnimation;
- (void)removeAllItems;
@end

@interface NSView (MacOSOnly)
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event;
- (void)setAccessibilityLabel:(nullable NSString*)accessibilityLabel;
@end

@protocol NSSearchFieldDelegate <NSTextFieldDelegate>
@required
- (BOOL)control:(NSControl*)control textView:(NSTextView*)textView doCommandBySelector:(SEL)commandSelector;
@end

@interface NSPasteboard (MacOSOnly)
- (nullable NSArray*)readObjectsForClasses:(NSArray<Class>*)classArray
                                   options:(nullable NSDictionary<NSString*, id>*)options;
@end

extern NSString* const NSURLErrorFailingURLErrorKey;

typedef NSString* NSAboutPanelOptionKey;
extern NSAboutPanelOptionKey const NSAboutPanelOptionApplicationName;
extern NSAboutPanelOptionKey const NSAboutPanelOptionApplicationVersion;
extern NSAboutPanelOptionKey const NSAboutPanelOptionVersion;
extern NSAboutPanelOptionKey const NSAboutPanelOptionCredits;

static const NSWindowCollectionBehavior NSWindowCollectionBehaviorFullScreenNone = 1 << 9;

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef void (^dispatch_block_t)(void);
extern "C" dispatch_queue_t dispatch_get_main_queue(void);
extern "C" void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);

@interface NSAlert (MacOSOnly)
- (void)beginSheetModalForWindow:(NSWindow*)sheetWindow
               completionHandler:(void (^_Nullable)(NSModalResponse returnCode))handler;
@property(nullable, strong) NSView* accessoryView;
@end

@interface NSWindow (MacOSSheets)
- (void)endSheet:(NSWindow*)sheetWindow returnCode:(NSModalResponse)returnCode;
@end

API_AVAILABLE(macos(10.15))
@interface NSWorkspaceOpenConfiguration : NSObject <NSCopying>
+ (instancetype)configuration;
@property BOOL activates;
@property BOOL createsNewApplicationInstance;
@end

@interface NSWorkspace (MacOSOnly)
- (void)openApplicationAtURL:(NSURL*)applicationURL
               configuration:(NSWorkspaceOpenConfiguration*)configuration
           completionHandler:(void (^_Nullable)(NSRunningApplication* _Nullable app, NSError* _Nullable error))
                                 completionHandler API_AVAILABLE(macos(10.15));
@end

typedef struct dispatch_semaphore_s* dispatch_semaphore_t;
typedef uint64_t dispatch_time_t;
#define DISPATCH_TIME_FOREVER (~0ull)
#define DISPATCH_TIME_NOW (0ull)
#define NSEC_PER_MSEC 1000000ull
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
extern "C" dispatch_semaphore_t dispatch_semaphore_create(long value);
extern "C" long dispatch_semaphore_signal(dispatch_semaphore_t semaphore);
extern "C" long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout);
extern "C" dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
extern "C" dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags);

extern "C" void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

NS_ASSUME_NONNULL_END
