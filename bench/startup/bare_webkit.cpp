// The floor for the shell's benchmarks: one GTK window with one WebKit web view,
// shown when its page has finished loading, nothing else. With --echo the page can
// post messages to a handler "echo" that answers each with the message itself.
//   bare_webkit <url> [--echo]
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstring>

namespace {

const char* g_url = nullptr;
bool g_echo = false;

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

void activate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (g_echo) {
        g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_window_set_child(GTK_WINDOW(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                         if (e == WEBKIT_LOAD_FINISHED) gtk_window_present(GTK_WINDOW(w));
                     }),
                     window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), g_url);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_url = argv[1];
    g_echo = argc > 2 && std::strcmp(argv[2], "--echo") == 0;
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
    return g_application_run(G_APPLICATION(app), 0, nullptr);
}
