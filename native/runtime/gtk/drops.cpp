// Files and links dropped on a web view from other applications.
//
// WebKitGTK hands a page no files from a drop: its drag data allows no file access
// (a page could otherwise read any file by dragging a file: address to itself), so
// `drop` arrives with an empty `files`, and a link or file dropped outside a drop
// zone is loaded in place of the page. The shell therefore takes such drags before
// the engine sees them: its own drop target, ahead of the engine's, reads what the
// drag carries, and the shell's script world plays the page's drag events
// (dropped_files.js). Drags that start in the shell (a page's own drag and drop)
// stay the engine's.
//
// The page gets the files as a browser gives them: File objects whose bytes the
// engine reads from disk only when the page reads them, so that `drop` comes at once
// whatever their size and the shell never carries their bytes. They are the
// engine's own file-input files: the script world clicks a file input of its own,
// and the shell answers that input's file chooser with the dropped files. Only
// regular files on real file systems, no larger than the bulk cap, are offered.
// Each is opened and judged on the worker (a FIFO, a device or a slow disk never
// holds the main thread) and stays open while the page's document may read it.
#include "runtime/gtk/backend_internal.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zelvora::packaged {
extern const std::string_view kDroppedFilesScript;
}

namespace rt::gtk {
namespace {

// The accepted type of the script world's file input names the delivery whose files
// its chooser is answered with; the page's own file inputs get the engine's dialog.
constexpr std::string_view kChoiceType = "application/x-qva-drop-";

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

std::string items_json(const std::vector<FileDrag::Item>& items) {
    auto list = nlohmann::json::array();
    for (const auto& item : items) {
        if (item.file)
            list.push_back({{"name", item.file->name}, {"type", item.file->type}, {"modified", item.file->modified}});
        else
            list.push_back({{"uri", item.uri}});
    }
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Tells the page's side what the drag did; `done` hears its answer (a drop's).
void tell_page(Win* w, const char* what, const std::string& items, const std::string& choice = {},
               GAsyncReadyCallback done = nullptr, gpointer data = nullptr) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "what", g_variant_new_string(what));
    g_variant_builder_add(&args, "{sv}", "x", g_variant_new_double(w->drag ? w->drag->x : 0));
    g_variant_builder_add(&args, "{sv}", "y", g_variant_new_double(w->drag ? w->drag->y : 0));
    g_variant_builder_add(&args, "{sv}", "items", g_variant_new_string(items.c_str()));
    g_variant_builder_add(&args, "{sv}", "choice", g_variant_new_string(choice.c_str()));
    webkit_web_view_call_async_javascript_function(w->view, "return qvaFileDrag(what, x, y, items, choice);", -1,
                                                    g_variant_builder_end(&args), kShellWorld, nullptr, nullptr,
                                                    done, data);
}

// How many dropped files may be open at once, while dragged and while held for
// pages: a quarter of the open-file limit each, the rest left to everything else
// the shell opens. The limit is first raised to the hard one (up to 65536), as for
// any program that waits with poll (GLib) and never with select.
std::size_t open_files_allowed() {
    static const std::size_t allowed = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::size_t{64};
        rlimit raised = limit;
        raised.rlim_cur = std::max(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 65536));
        if (raised.rlim_cur != limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        return std::size_t(limit.rlim_cur / 4);
    }();
    return allowed;
}

// File systems whose files the kernel makes up when they are read (the state of
// processes and of the kernel): such a file calls itself regular, often of size 0,
// and reads as the state of whoever opens it.
bool on_pseudo_file_system(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return true;
    switch (static_cast<std::uint32_t>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case AAFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC:
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC:
        case BINFMTFS_MAGIC:
        case RDTGROUP_SUPER_MAGIC:
        case OPENPROM_SUPER_MAGIC:
        case USBDEVICE_SUPER_MAGIC:
        case NSFS_MAGIC:
        case 0x62656570:  // configfs
        case 0x65735543:  // fusectl
            return true;
        default:
            return false;
    }
}

// Opens a dropped file for the page, or says on standard error why it is left out
// (worker thread). The verdict is the open file's, since the path may name
// something else by the time it is opened; the path is looked at first only so
// that a device is never opened. Opening never waits (O_NONBLOCK), not for a FIFO's
// writer nor for a device.
bool open_dropped(DroppedFile& file, std::uint64_t max_bytes) {
    const char* path = file.path.c_str();
    struct stat st {};
    const auto refuse = [&](const std::string& why) {
        std::fprintf(stderr, "a dropped file is not given to the page (%s): %s\n", why.c_str(), path);
        return false;
    };
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return refuse(S_ISDIR(st.st_mode) ? "a folder" : "not a regular file");
    file.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        std::fprintf(stderr, "a dropped file could not be read: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) return refuse("a folder");
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (on_pseudo_file_system(file.fd)) return refuse("on a system file system such as /proc or /sys");
    if (std::uint64_t(st.st_size) > max_bytes) return refuse("larger than " + std::to_string(max_bytes) + " bytes");
    char* shown = g_filename_display_basename(path);
    file.name = shown;
    g_free(shown);
    // Typed by its name, as browsers type files; none when unknown.
    char* content = g_content_type_guess(file.name.c_str(), nullptr, 0, nullptr);
    if (content && !g_content_type_is_unknown(content)) {
        char* mime = g_content_type_get_mime_type(content);
        if (mime) file.type = mime;
        g_free(mime);
    }
    g_free(content);
    file.modified = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return true;
}

// A path as the file chooser's answer takes it: the engine reads '%' escapes in it.
std::string chooser_path(const std::string& path) {
    std::string out;
    for (char c : path) out += c == '%' ? std::string("%25") : std::string(1, c);
    return out;
}

}  // namespace

DroppedFile::~DroppedFile() {
    if (!link.empty()) unlink(link.c_str());
    if (fd >= 0) close(fd);
}

void GtkBackend::begin_drag(Win* w, GdkDrop* drop) {
    w->drag = std::make_unique<FileDrag>(drop, ++w->backend->drags_);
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
    g_signal_connect(w->view, "run-file-chooser", G_CALLBACK(on_file_chooser), w);
    GtkDropTargetAsync* target =
        gtk_drop_target_async_new(gdk_content_formats_new_for_gtype(GDK_TYPE_FILE_LIST), GDK_ACTION_COPY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
    g_signal_connect(target, "accept", G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, gpointer) -> gboolean {
                         return gdk_drop_get_drag(drop) == nullptr &&
                                gdk_content_formats_contain_gtype(gdk_drop_get_formats(drop), GDK_TYPE_FILE_LIST);
                     }),
                     nullptr);
    // What the drag carries is read as soon as it enters, so that dragover can name
    // the files.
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
    std::vector<FileDrag::Item> carried;
    auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
    GSList* files = list ? gdk_file_list_get_files(list) : nullptr;
    for (GSList* at = files; at; at = at->next) {
        GFile* file = G_FILE(at->data);
        FileDrag::Item item;
        char* where = g_file_has_uri_scheme(file, "file") ? g_file_get_path(file) : nullptr;
        if (where) {
            item.file = std::make_unique<DroppedFile>();
            item.file->path = where;
        } else {
            where = g_file_get_uri(file);
            item.uri = where ? where : "";
        }
        g_free(where);
        if (item.file || !item.uri.empty()) carried.push_back(std::move(item));
    }
    g_slist_free(files);
    ref->backend->check_dropped_files(w, std::move(carried));
}

// The carried files are opened and judged on the worker; the drag goes on once they
// are, unless it has ended or another has begun meanwhile (their files close then).
void GtkBackend::check_dropped_files(Win* w, std::vector<FileDrag::Item> carried) {
    using Items = std::vector<FileDrag::Item>;
    const std::uint64_t max_bytes = context_->config.bridge.max_bulk_bytes;
    auto items = std::make_shared<Items>(std::move(carried));
    auto checked = [this, label = w->label, serial = w->drag->serial](Items checked_items) {
        Win* win = find(label);
        if (!win || !win->drag || win->drag->serial != serial) return;
        win->drag->items = std::move(checked_items);
        win->drag->listed = true;
        if (win->drag->dropped)
            deliver_drop(win);
        else if (win->drag->pointed)
            tell_page(win, "over", items_json(win->drag->items));
    };
    auto job = [items, max_bytes](const std::atomic<bool>& stopping) {
        Items kept;
        std::size_t opened = 0;
        for (auto& item : *items) {
            if (stopping) break;
            if (item.file && opened == open_files_allowed()) {
                std::fprintf(stderr, "a dropped file is not given to the page (%zu dropped files are open): %s\n",
                             opened, item.file->path.c_str());
                continue;
            }
            if (item.file && !open_dropped(*item.file, max_bytes)) continue;
            opened += item.file ? 1 : 0;
            kept.push_back(std::move(item));
        }
        return kept;
    };
    const Status started = hooks_.worker ? hooks_.worker->run<Items>(job, checked) : error("no worker");
    if (!started) {
        std::fprintf(stderr, "the dropped files could not be checked: %s\n", started.error().c_str());
        w->drag.reset();  // a drop already made is refused
    }
}

// The page's side answers at once whether the page took the drop, and the drag's
// source hears it; the page's `drop` follows once the engine has the files. The
// files stay with the page's document when it took them, else they close.
void GtkBackend::deliver_drop(Win* w) {
    struct Delivery {
        GtkBackend* backend;
        GdkDrop* drop;  // referenced
        std::string choice;
        const WebKitWebView* view;
    };
    char* token = g_uuid_string_random();
    auto* delivery = new Delivery{this, GDK_DROP(g_object_ref(w->drag->drop)), std::string(kChoiceType) + token, w->view};
    g_free(token);
    auto& items = w->drag->items;
    // The longest-held files make room: the pages that took them can read them no more.
    const auto files = std::size_t(std::count_if(items.begin(), items.end(), [](const auto& i) { return i.file != nullptr; }));
    while (!held_files_.empty() && held_files_.size() + files > open_files_allowed()) held_files_.pop_front();
    std::erase_if(items, [this](const FileDrag::Item& item) { return item.file && !link_dropped_file(*item.file); });
    for (auto& item : items) {
        if (!item.file) continue;
        item.file->view = w->view;
        item.file->choice = delivery->choice;
    }
    const std::string described = items_json(items);
    for (auto& item : items)
        if (item.file) held_files_.push_back(std::move(item.file));
    tell_page(
        w, "drop", described, delivery->choice,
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
            if (!taken) delivered->backend->let_go_of_drops(delivered->view, delivered->choice);
        },
        delivery);
    w->drag->dropped = false;  // finished by the delivery
    w->drag.reset();
}

// The engine reads a held file by a link in the shell's private folder to this
// process's descriptor of it.
bool GtkBackend::link_dropped_file(DroppedFile& file) {
    if (drop_links_.empty()) {
        GError* err = nullptr;
        char* folder = g_dir_make_tmp((context_->config.identifier + "-drops-XXXXXX").c_str(), &err);
        if (!folder) {
            std::fprintf(stderr, "a dropped file could not be given to the page: %s: %s\n", file.path.c_str(),
                         err->message);
            g_error_free(err);
            return false;
        }
        drop_links_ = folder;
        g_free(folder);
    }
    static std::uint64_t links = 0;
    const std::string link = drop_links_ + "/" + std::to_string(++links);
    const std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(file.fd);
    if (symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "a dropped file could not be given to the page: %s: %s\n", file.path.c_str(),
                     std::strerror(errno));
        return false;
    }
    file.link = link;
    return true;
}

// The files a view's page was given (of one delivery, when named) close: its
// document has gone, or it did not take the drop.
void GtkBackend::let_go_of_drops(const WebKitWebView* view, std::string_view choice) {
    std::erase_if(held_files_, [&](const auto& file) {
        return file->view == view && (choice.empty() || file->choice == choice);
    });
}

// The script world's file input asks for the files of its delivery; every other
// file input is the page's own and gets the engine's dialog.
gboolean GtkBackend::on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
    auto* w = static_cast<Win*>(data);
    const char* const* types = webkit_file_chooser_request_get_mime_types(request);
    std::string_view choice;
    for (; types && *types; ++types)
        if (std::string_view(*types).starts_with(kChoiceType)) choice = *types;
    if (choice.empty()) return FALSE;
    std::vector<std::string> paths;
    for (const auto& file : w->backend->held_files_)
        if (file->view == view && file->choice == choice) paths.push_back(chooser_path(file->link));
    std::vector<const char*> chosen;
    for (const auto& path : paths) chosen.push_back(path.c_str());
    chosen.push_back(nullptr);
    if (paths.empty())
        webkit_file_chooser_request_cancel(request);
    else
        webkit_file_chooser_request_select_files(request, chosen.data());
    return TRUE;
}

}  // namespace rt::gtk
