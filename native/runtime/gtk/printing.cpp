// Printing: the page of a window through the engine's print operation and the
// system's print dialog. The dialog starts with what the user chose the last time
// in this run (printer, page setup); a print that fails says so in one line on
// standard error.
#include "runtime/gtk/backend_internal.hpp"

#include <cstdio>
#include <string>

namespace rt::gtk {

void GtkBackend::print_page(Win* w) {
    // One dialog at a time: the window stays open to keys while it is shown.
    if (printing_) return;
    struct Request {
        GtkBackend* backend;
        std::string label;
    };
    // The dialog runs a loop of its own until it closes: it is opened once the key
    // or menu event that asked for it has been handled, not from inside it.
    g_idle_add_once(
        +[](gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            GtkBackend* b = request->backend;
            Win* target = b->find(request->label);
            if (!target || b->printing_) return;
            WebKitPrintOperation* operation = webkit_print_operation_new(target->view);
            if (b->print_settings_) webkit_print_operation_set_print_settings(operation, b->print_settings_);
            if (b->page_setup_) webkit_print_operation_set_page_setup(operation, b->page_setup_);
            g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* err, gpointer) {
                                 std::fprintf(stderr, "打印失败：%s\n", err ? err->message : "unknown error");
                             }),
                             nullptr);
            // The operation goes once the printing it started has ended.
            g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* self, gpointer) {
                                 g_idle_add_once(+[](gpointer op) { g_object_unref(op); }, self);
                             }),
                             nullptr);
            b->printing_ = true;
            // The window may be closed while the dialog is open: nothing of it is
            // used after this call.
            const WebKitPrintOperationResponse response = webkit_print_operation_run_dialog(operation, target->window);
            b->printing_ = false;
            if (response != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
                g_object_unref(operation);
                return;
            }
            if (GtkPrintSettings* settings = webkit_print_operation_get_print_settings(operation))
                g_set_object(&b->print_settings_, settings);
            if (GtkPageSetup* setup = webkit_print_operation_get_page_setup(operation))
                g_set_object(&b->page_setup_, setup);
        },
        new Request{this, w->label});
}

// The engine would open its print dialog for any page that calls print(), with no
// key pressed. A page the permission tables grant gets the dialog Ctrl+P opens (one
// at a time, in windows that print); any other page gets nothing, and one line says
// so.
void GtkBackend::take_page_prints(Win* w) {
    g_signal_connect(w->view, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer data) -> gboolean {
                         auto* win = static_cast<Win*>(data);
                         const std::string page = win->page_address();
                         const auto& may_print = win->backend->hooks_.page_print;
                         if (win->find.bar && may_print && may_print(win->label, page))
                             win->backend->print_page(win);
                         else
                             std::fprintf(stderr, "已忽略页面的打印请求：%s\n", page.c_str());
                         return TRUE;  // the engine's own dialog never opens
                     }),
                     w);
}

}  // namespace rt::gtk
