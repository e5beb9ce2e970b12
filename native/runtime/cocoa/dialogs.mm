// Page dialogs: the file chooser of <input type=file> and the page's alert, confirm
// and prompt, shown as sheets on the page's window. WebKit waits for every answer:
// each completion handler is called exactly once, with the cancelled answer when
// the window is not on screen or closes while the sheet is open (window_closed
// ends the sheet, which calls the sheet's own handler).
#include "runtime/cocoa/backend_internal.h"

namespace rt {

NSWindow* CocoaBackend::dialog_window(WKWebView* view) const {
    for (const auto& [label, w] : windows_)
        if (w->view == view) return [w->window isVisible] && !w->window.attachedSheet ? w->window : nil;
    return nil;
}

}  // namespace rt

namespace {

// The page's texts as the sheet's title: a page names no window title of its own.
NSAlert* page_alert(NSString* message) {
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = message;
    return alert;
}

}  // namespace

@implementation ZVWindowDelegate (Dialogs)

- (void)webView:(WKWebView*)webView
    runOpenPanelWithParameters:(WKOpenPanelParameters*)parameters
              initiatedByFrame:(WKFrameInfo*)frame
             completionHandler:(void (^)(NSArray<NSURL*>* _Nullable URLs))completionHandler {
    (void)frame;
    NSWindow* window = _backend->dialog_window(webView);
    if (!window) {
        completionHandler(nil);
        return;
    }
    NSOpenPanel* panel = [NSOpenPanel openPanel];
    panel.canChooseFiles = YES;
    panel.canChooseDirectories = parameters.allowsDirectories;
    panel.allowsMultipleSelection = parameters.allowsMultipleSelection;
    [panel beginSheetModalForWindow:window
                  completionHandler:^(NSModalResponse result) {
                      completionHandler(result == NSModalResponseOK ? panel.URLs : nil);
                  }];
}

- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
    (void)frame;
    NSWindow* window = _backend->dialog_window(webView);
    if (!window) {
        completionHandler();
        return;
    }
    NSAlert* alert = page_alert(message);
    [alert addButtonWithTitle:@"好"];
    [alert beginSheetModalForWindow:window
                  completionHandler:^(NSModalResponse result) {
                      (void)result;
                      completionHandler();
                  }];
}

- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL result))completionHandler {
    (void)frame;
    NSWindow* window = _backend->dialog_window(webView);
    if (!window) {
        completionHandler(NO);
        return;
    }
    NSAlert* alert = page_alert(message);
    [alert addButtonWithTitle:@"好"];
    [alert addButtonWithTitle:@"取消"];
    [alert beginSheetModalForWindow:window
                  completionHandler:^(NSModalResponse result) {
                      completionHandler(result == NSAlertFirstButtonReturn);
                  }];
}

- (void)webView:(WKWebView*)webView
    runJavaScriptTextInputPanelWithPrompt:(NSString*)prompt
                              defaultText:(nullable NSString*)defaultText
                         initiatedByFrame:(WKFrameInfo*)frame
                        completionHandler:(void (^)(NSString* _Nullable result))completionHandler {
    (void)frame;
    NSWindow* window = _backend->dialog_window(webView);
    if (!window) {
        completionHandler(nil);
        return;
    }
    NSAlert* alert = page_alert(prompt);
    [alert addButtonWithTitle:@"好"];
    [alert addButtonWithTitle:@"取消"];
    NSTextField* field = [[NSTextField alloc] initWithFrame:NSMakeRect(0, 0, 300, 24)];
    field.stringValue = defaultText ?: @"";
    alert.accessoryView = field;
    [alert beginSheetModalForWindow:window
                  completionHandler:^(NSModalResponse result) {
                      completionHandler(result == NSAlertFirstButtonReturn ? field.stringValue : nil);
                  }];
}
@end
