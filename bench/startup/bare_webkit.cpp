// The floor for the shell's benchmarks: one GTK window with one WebKit web view,
// shown when its page has finished loading, nothing else.
//   bare_webkit <url> [--echo] [--sink]
// --echo: the page can post messages to a handler "echo" that answers each with
//         the message itself.
// --sink: a scheme "sink:" (secure, CORS-enabled) takes POST bodies: its handler
//         reads the body stream to its end and answers {"ok":<bytes read>,"ms":<time
//         from the request's arrival to the body's end>,"at":<the arrival, in ms since
//         1970>}.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstring>
#include <string>

namespace {

const char* g_url = nullptr;
bool g_echo = false;
bool g_sink = false;

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

// One body being read into a buffer that is reused for every chunk.
struct SinkRead {
    WebKitURISchemeRequest* request;
    GInputStream* stream;
    guint64 total = 0;
    gint64 start = g_get_monotonic_time();
    gint64 arrival = g_get_real_time();
    char chunk[1 << 20];
};

void sink_answer(SinkRead* read, GError* err) {
    if (err) {
        webkit_uri_scheme_request_finish_error(read->request, err);
    } else {
        const double ms = double(g_get_monotonic_time() - read->start) / 1000;
        std::string text = "{\"ok\":" + std::to_string(read->total) + ",\"ms\":" + std::to_string(ms) +
                           ",\"at\":" + std::to_string(double(read->arrival) / 1000) + "}";
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(text.size()));
        webkit_uri_scheme_response_set_content_type(response, "application/json");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(read->request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }
    g_object_unref(read->stream);
    g_object_unref(read->request);
    delete read;
}

void sink_next(SinkRead* read) {
    g_input_stream_read_async(
        read->stream, read->chunk, sizeof read->chunk, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<SinkRead*>(data);
            GError* err = nullptr;
            const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &err);
            if (n > 0) {
                state->total += guint64(n);
                sink_next(state);
                return;
            }
            sink_answer(state, err);
            g_clear_error(&err);
        },
        read);
}

void sink(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    auto* read = new SinkRead{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                              body ? body : g_memory_input_stream_new()};
    sink_next(read);
}

void activate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
    if (g_sink) {
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, "sink", sink, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "sink");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "sink");
    }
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
    for (int i = 2; i < argc; i++) {
        g_echo = g_echo || std::strcmp(argv[i], "--echo") == 0;
        g_sink = g_sink || std::strcmp(argv[i], "--sink") == 0;
    }
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
    return g_application_run(G_APPLICATION(app), 0, nullptr);
}
