// The floor for the shell's benchmarks: one GTK window with one WebKit web view,
// shown when its page has finished loading, nothing else. With --echo the page can
// post messages to a handler "echo" that answers each with the message itself.
//   bare_webkit <url> [--echo]
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstring>

static gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool with_echo = argc > 2 && std::strcmp(argv[2], "--echo") == 0;
    gtk_init();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (with_echo) {
        g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    gtk_window_set_child(GTK_WINDOW(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                         if (e == WEBKIT_LOAD_FINISHED) gtk_window_present(GTK_WINDOW(w));
                     }),
                     window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
    g_main_loop_run(loop);
    return 0;
}
