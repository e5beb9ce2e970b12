// Printing: the page of the window in use through WKWebView's print operation
// (macOS 11) and the system's print panel, as a sheet on that window. The panel
// keeps what the user chose last (the shared print info).
#include "runtime/cocoa/backend_internal.h"

#include <cstdio>

namespace rt {

void CocoaBackend::print_page() {
    Win* w = key_win();
    // Windows with a title bar only; one sheet at a time.
    if (!w || !w->find_bar || w->window.attachedSheet) return;
    NSPrintOperation* operation = [w->view printOperationWithPrintInfo:[NSPrintInfo sharedPrintInfo]];
    if (!operation) {
        std::fprintf(stderr, "打印失败：the web view cannot print this page\n");
        return;
    }
    // The operation's view starts without a size: give it the page's, so that it
    // lays the page out across the paper instead of printing empty pages.
    operation.view.frame = w->view.bounds;
    [operation runOperationModalForWindow:w->window delegate:nil didRunSelector:nullptr contextInfo:nullptr];
}

}  // namespace rt
