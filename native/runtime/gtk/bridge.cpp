// The command bridge's transport: script messages from the shell's script world
// and their replies, the local page scheme (app://) and the bulk-bytes scheme with
// its request bodies read part by part (and the dropped files fetched from it).
#include "runtime/gtk/backend_internal.hpp"

#include <charconv>
#include <cstring>

namespace rt::gtk {

void finish_with_error(WebKitURISchemeRequest* request, const char* text, GIOErrorEnum code) {
    GError* err = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

void allow_any_origin(WebKitURISchemeResponse* response) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
}

namespace {

// Answers a scheme request with `body`; `any_origin` lets pages of every origin
// read it (CORS).
void finish_with_body(WebKitURISchemeRequest* request, std::string body, const char* content_type,
                      bool any_origin = false) {
    auto* text = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               +[](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, content_type);
    if (any_origin) allow_any_origin(response);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

// The shell's two URI schemes: local pages, and bulk bytes posted by pages.
void GtkBackend::register_schemes() {
    webkit_web_context_register_uri_scheme(web_context_, std::string(kLocalScheme).c_str(), serve_local_page,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kLocalScheme).c_str());
    // The bulk scheme takes request bodies from any page's origin (the ticket,
    // not the origin, decides), also from https pages.
    const std::string bulk(kBulkScheme);
    webkit_web_context_register_uri_scheme(web_context_, bulk.c_str(), receive_bulk, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, bulk.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bulk.c_str());
}

// One piece of bulk bytes, handed to the runtime part by part as it is read.
struct GtkBackend::BulkRead {
    static constexpr std::size_t kPart = std::size_t{256} << 10;
    GtkBackend* backend;
    std::shared_ptr<WebKitURISchemeRequest> request;
    GInputStream* stream;
    BulkPart next;  // who posted it and where the next part starts
    std::unique_ptr<std::uint8_t[]> buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPart);
    ~BulkRead() { g_object_unref(stream); }
};

// POST <scheme>://localhost/<ticket>/<piece>, from a window's web view. (GET
// fetches a dropped file: drops.cpp.)
void GtkBackend::receive_bulk(WebKitURISchemeRequest* request, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    Win* w = nullptr;
    for (auto& [label, win] : backend->windows_)
        if (win->view == view) w = win.get();
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (w && method && std::strcmp(method, "GET") == 0) {
        backend->serve_dropped_file(request);
        return;
    }
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) body = g_memory_input_stream_new();  // an empty body is no body to WebKit
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view rest = path ? path : "";
    const std::size_t slash = rest.find('/', 1);
    std::uint64_t piece = 0;
    if (!w || !method || std::strcmp(method, "POST") != 0 || slash == std::string_view::npos ||
        std::from_chars(rest.data() + slash + 1, rest.data() + rest.size(), piece).ptr !=
            rest.data() + rest.size()) {
        g_object_unref(body);
        finish_with_error(request, "bulk bytes are posted to /<ticket>/<piece>");
        return;
    }
    auto* read = new BulkRead{backend,
                              std::shared_ptr<WebKitURISchemeRequest>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                                      g_object_unref),
                              body,
                              {}};
    read->next.webview_label = w->label;
    read->next.page_url = w->page_address();
    read->next.ticket = std::string(rest.substr(1, slash - 1));
    read->next.piece = piece;
    read_bulk(read);
}

void GtkBackend::read_bulk(BulkRead* read) {
    g_input_stream_read_async(
        read->stream, read->buffer.get(), BulkRead::kPart, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<BulkRead*>(data);
            const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
            // A body that cannot be read to its end ends short: the runtime refuses
            // the piece, and the transfer with it.
            BulkPart part = state->next;
            part.data = state->buffer.get();
            part.size = n > 0 ? std::size_t(n) : 0;
            part.last = n <= 0;
            part.send = [request = state->request](std::string answer) {
                finish_with_body(request.get(), std::move(answer), "application/json", true);
            };
            if (state->backend->hooks_.bulk(std::move(part)) && n > 0) {
                state->next.at += std::uint64_t(n);
                read_bulk(state);
                return;
            }
            delete state;
        },
        read);
}

void GtkBackend::serve_local_page(WebKitURISchemeRequest* request, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto page = backend->hooks_.local_page(path ? path : "/");
    if (!page)
        finish_with_error(request, page.error().c_str(), G_IO_ERROR_NOT_FOUND);
    else
        finish_with_body(request, std::move(*page), "text/html; charset=utf-8");
}

gboolean GtkBackend::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
    auto* w = static_cast<Win*>(data);
    IpcCall call;
    call.window_label = w->label;
    call.webview_label = w->label;
    call.page_url = w->page_address();
    if (jsc_value_is_string(value)) {
        // The whole text, NUL bytes included: read as a C string it would end at
        // the first NUL and hide whatever follows from the strict reader.
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        call.body_size = size;
        call.body_data = std::shared_ptr<const char>(text, [bytes](const char*) { g_bytes_unref(bytes); });
    }
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    call.send = [reply, js](std::string answer) {
        // The string copies the bytes; they stay ours to release.
        GBytes* bytes = g_bytes_new(answer.data(), answer.size());
        JSCValue* result = jsc_value_new_string_from_bytes(js, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    };
    w->backend->hooks_.ipc(std::move(call));
    return TRUE;
}

}  // namespace rt::gtk
