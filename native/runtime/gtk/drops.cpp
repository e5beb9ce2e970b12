// Files and links dropped on a web view from other applications.
//
// WebKitGTK hands a page no files from a drop: its drag data allows no file access
// (a page could otherwise read any file by dragging a file: address to itself), so
// `drop` arrives with an empty `files`, and a link or file dropped outside a drop
// zone is loaded in place of the page. The shell therefore takes such drags before
// the engine sees them: its own drop target, ahead of the engine's, reads what the
// drag carries, and the shell's script world plays the page's drag events with the
// files (dropped_files.js). The bytes travel on the bulk scheme, fetched once per
// file by the page that took the drop, from the file itself. Drags that start in
// the shell (a page's own drag and drop) stay the engine's.
#include "runtime/gtk/backend_internal.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>

namespace zelvora::packaged {
extern const std::string_view kDroppedFilesScript;
}

namespace rt::gtk {
namespace {

constexpr const char* kDropPath = "/drop/";

// A drag and the window it is over, for the reads that finish later: the window
// may be gone by then, or busy with another drag.
struct DragRef {
    GtkBackend* backend;
    std::string label;
    GdkDrop* drop;  // referenced
};

double view_zoom(const Win* w) {
    const double zoom = webkit_web_view_get_zoom_level(w->view);
    return zoom > 0 ? zoom : 1;
}

std::string items_json(const std::vector<FileDrag::Item>& items, const std::vector<std::string>& urls = {}) {
    auto list = nlohmann::json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (!item.file) {
            list.push_back({{"uri", item.where}});
            continue;
        }
        nlohmann::json entry = {{"name", item.name}, {"type", item.type}, {"modified", item.modified}};
        if (i < urls.size()) entry["url"] = urls[i];
        list.push_back(std::move(entry));
    }
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Tells the page's side what the drag did; `done` hears its answer (a drop's).
void tell_page(Win* w, const char* what, const std::string& items, GAsyncReadyCallback done = nullptr,
               gpointer data = nullptr) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "what", g_variant_new_string(what));
    g_variant_builder_add(&args, "{sv}", "x", g_variant_new_double(w->drag ? w->drag->x : 0));
    g_variant_builder_add(&args, "{sv}", "y", g_variant_new_double(w->drag ? w->drag->y : 0));
    g_variant_builder_add(&args, "{sv}", "items", g_variant_new_string(items.c_str()));
    webkit_web_view_call_async_javascript_function(w->view, "return qvaFileDrag(what, x, y, items);", -1,
                                                    g_variant_builder_end(&args), kShellWorld, nullptr, nullptr,
                                                    done, data);
}

// A file as the page gets it: its name as shown, its media type from its name (as
// browsers type files; none when unknown), its time of change.
std::optional<FileDrag::Item> local_file(GFile* file) {
    GError* err = nullptr;
    GFileInfo* info = g_file_query_info(file,
                                        G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME "," G_FILE_ATTRIBUTE_STANDARD_TYPE
                                        "," G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE "," G_FILE_ATTRIBUTE_TIME_MODIFIED
                                        "," G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC,
                                        G_FILE_QUERY_INFO_NONE, nullptr, &err);
    char* path = g_file_get_path(file);
    const std::string where = path ? path : "";
    g_free(path);
    if (!info) {
        std::fprintf(stderr, "a dropped file could not be read: %s: %s\n", where.c_str(), err->message);
        g_error_free(err);
        return std::nullopt;
    }
    std::optional<FileDrag::Item> item;
    if (g_file_info_get_file_type(info) == G_FILE_TYPE_DIRECTORY) {
        std::fprintf(stderr, "a dropped folder is not given to the page: %s\n", where.c_str());
    } else {
        item.emplace();
        item->file = true;
        item->where = where;
        const char* shown = g_file_info_get_display_name(info);
        item->name = shown ? shown : "";
        const char* content = g_file_info_get_attribute_string(info, G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE);
        if (content && !g_content_type_is_unknown(content)) {
            char* mime = g_content_type_get_mime_type(content);
            if (mime) item->type = mime;
            g_free(mime);
        }
        item->modified = std::int64_t(g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_TIME_MODIFIED)) * 1000 +
                         g_file_info_get_attribute_uint32(info, G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC) / 1000;
    }
    g_object_unref(info);
    return item;
}

}  // namespace

void GtkBackend::begin_drag(Win* w, GdkDrop* drop) {
    w->drag = std::make_unique<FileDrag>(drop);
    gdk_drop_read_value_async(drop, GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr, &GtkBackend::on_drag_listed,
                              new DragRef{w->backend, w->label, GDK_DROP(g_object_ref(drop))});
}

// The drop target sits on the view itself, in the capture phase: it sees a drag
// before the engine's own target does, and a drag it accepts never reaches the
// engine. It accepts drags from other applications that carry files or links.
void GtkBackend::add_drop_target(Win* w) {
    const std::string script(zelvora::packaged::kDroppedFilesScript);
    WebKitUserScript* events = webkit_user_script_new_for_world(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kShellWorld,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, events);
    webkit_user_script_unref(events);
    GtkDropTargetAsync* target =
        gtk_drop_target_async_new(gdk_content_formats_new_for_gtype(GDK_TYPE_FILE_LIST), GDK_ACTION_COPY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
    g_signal_connect(target, "accept", G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, gpointer) -> gboolean {
                         return gdk_drop_get_drag(drop) == nullptr &&
                                gdk_content_formats_contain_gtype(gdk_drop_get_formats(drop), GDK_TYPE_FILE_LIST);
                     }),
                     nullptr);
    // What the drag carries is read as soon as it enters, so that dragover can name
    // the files; the bytes wait for the drop.
    g_signal_connect(target, "drag-enter",
                     G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer data) -> GdkDragAction {
                         begin_drag(static_cast<Win*>(data), drop);
                         return GDK_ACTION_COPY;
                     }),
                     w);
    g_signal_connect(target, "drag-motion",
                     G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, double x, double y, gpointer data) -> GdkDragAction {
                         auto* win = static_cast<Win*>(data);
                         if (!win->drag || win->drag->drop != drop) return GdkDragAction(0);
                         win->drag->pointed = true;
                         win->drag->x = x / view_zoom(win);
                         win->drag->y = y / view_zoom(win);
                         if (win->drag->listed) tell_page(win, "over", items_json(win->drag->items));
                         return GDK_ACTION_COPY;
                     }),
                     w);
    // The toolkit reports a leave after every drop too: a drop in delivery stays.
    g_signal_connect(target, "drag-leave", G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, gpointer data) {
                         auto* win = static_cast<Win*>(data);
                         if (!win->drag || win->drag->drop != drop || win->drag->dropped) return;
                         if (win->drag->listed) tell_page(win, "leave", "[]");
                         win->drag.reset();
                     }),
                     w);
    g_signal_connect(target, "drop",
                     G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, double x, double y, gpointer data) -> gboolean {
                         auto* win = static_cast<Win*>(data);
                         if (!win->drag || win->drag->drop != drop) begin_drag(win, drop);
                         win->drag->pointed = true;
                         win->drag->x = x / view_zoom(win);
                         win->drag->y = y / view_zoom(win);
                         win->drag->dropped = true;
                         if (win->drag->listed) win->backend->deliver_drop(win);
                         return TRUE;
                     }),
                     w);
    gtk_widget_add_controller(GTK_WIDGET(w->view), GTK_EVENT_CONTROLLER(target));
}

void GtkBackend::on_drag_listed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DragRef> ref(static_cast<DragRef*>(data));
    GError* err = nullptr;
    const GValue* value = gdk_drop_read_value_finish(GDK_DROP(source), result, &err);
    Win* w = ref->backend->find(ref->label);
    const bool current = w && w->drag && w->drag->drop == ref->drop;
    g_object_unref(ref->drop);
    if (!current) {
        if (err) g_error_free(err);
        return;
    }
    if (!value) {
        std::fprintf(stderr, "reading what was dragged onto the window failed: %s\n", err ? err->message : "no data");
        if (err) g_error_free(err);
        w->drag.reset();  // a drop already made is refused
        return;
    }
    auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
    GSList* files = list ? gdk_file_list_get_files(list) : nullptr;
    for (GSList* at = files; at; at = at->next) {
        GFile* file = G_FILE(at->data);
        if (g_file_has_uri_scheme(file, "file")) {
            if (auto item = local_file(file)) w->drag->items.push_back(std::move(*item));
            continue;
        }
        char* uri = g_file_get_uri(file);
        FileDrag::Item link;
        link.where = uri ? uri : "";
        g_free(uri);
        if (!link.where.empty()) w->drag->items.push_back(std::move(link));
    }
    g_slist_free(files);
    w->drag->listed = true;
    if (w->drag->dropped)
        w->backend->deliver_drop(w);
    else if (w->drag->pointed)
        tell_page(w, "over", items_json(w->drag->items));
}

// The page's side answers whether the page took the drop; the drag's source hears
// it, and the files' addresses end with the delivery.
void GtkBackend::deliver_drop(Win* w) {
    struct Delivery {
        GtkBackend* backend;
        GdkDrop* drop;  // referenced
        std::vector<std::string> keys;
    };
    auto* delivery = new Delivery{this, GDK_DROP(g_object_ref(w->drag->drop)), {}};
    std::vector<std::string> urls;
    char* token = g_uuid_string_random();
    for (std::size_t i = 0; i < w->drag->items.size(); ++i) {
        const auto& item = w->drag->items[i];
        std::string key = item.file ? std::string(token) + "/" + std::to_string(i) : std::string();
        urls.push_back(key.empty() ? std::string() : std::string(kBulkScheme) + "://localhost" + kDropPath + key);
        if (key.empty()) continue;
        dropped_files_[key] = DroppedFile{item.where, item.type, w->view};
        delivery->keys.push_back(std::move(key));
    }
    g_free(token);
    tell_page(
        w, "drop", items_json(w->drag->items, urls),
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Delivery> delivered(static_cast<Delivery*>(data));
            GError* err = nullptr;
            JSCValue* answer =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
            const bool taken = answer && jsc_value_is_boolean(answer) && jsc_value_to_boolean(answer);
            if (answer) g_object_unref(answer);
            if (err) {
                std::fprintf(stderr, "handing a drop to the page failed: %s\n", err->message);
                g_error_free(err);
            }
            gdk_drop_finish(delivered->drop, taken ? GDK_ACTION_COPY : GdkDragAction(0));
            g_object_unref(delivered->drop);
            for (const auto& key : delivered->keys) delivered->backend->dropped_files_.erase(key);
        },
        delivery);
    w->drag->dropped = false;  // finished by the delivery
    w->drag.reset();
}

// GET <bulk scheme>://localhost/drop/<token>/<index>: a dropped file's bytes, read
// from the file as they are sent, once, to the view it was dropped on.
void GtkBackend::serve_dropped_file(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string_view rest = path ? path : "";
    auto it = rest.rfind(kDropPath, 0) == 0 ? dropped_files_.find(rest.substr(std::string_view(kDropPath).size()))
                                             : dropped_files_.end();
    if (it == dropped_files_.end() || it->second.view != webkit_uri_scheme_request_get_web_view(request)) {
        finish_with_error(request, "no such dropped file", G_IO_ERROR_NOT_FOUND);
        return;
    }
    const DroppedFile file = it->second;
    dropped_files_.erase(it);
    GFile* source = g_file_new_for_path(file.path.c_str());
    GError* err = nullptr;
    GFileInputStream* stream = g_file_read(source, nullptr, &err);
    GFileInfo* info = stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, &err)
                             : nullptr;
    g_object_unref(source);
    if (!info) {
        std::fprintf(stderr, "a dropped file could not be read: %s: %s\n", file.path.c_str(), err->message);
        finish_with_error(request, err->message, G_IO_ERROR_FAILED);
        g_error_free(err);
        if (stream) g_object_unref(stream);
        return;
    }
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), g_file_info_get_size(info));
    g_object_unref(info);
    webkit_uri_scheme_response_set_content_type(response,
                                                file.type.empty() ? "application/octet-stream" : file.type.c_str());
    allow_any_origin(response);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace rt::gtk
