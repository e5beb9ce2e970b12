// Menus: the menu bar and the menus' actions with their accelerators (and the
// window's find and print keys, which open its find bar and print dialog), the
// About dialog, pop-up menus at the pointer or at a point of the view, and the
// keyboard's context menu placed at the page's focus.
#include "runtime/gtk/backend_internal.hpp"

#include <functional>
#include <vector>

namespace rt::gtk {

std::string gtk_accel(const menu::Accelerator& a) {
    std::string out;
    if (a.control) out += "<Control>";
    if (a.shift) out += "<Shift>";
    if (a.alt) out += "<Alt>";
    if (a.super) out += "<Super>";
    guint keyval = 0;
    gunichar ch = 0;
    if (g_utf8_strlen(a.key.c_str(), -1) == 1) ch = g_utf8_get_char(a.key.c_str());
    if (ch) keyval = gdk_unicode_to_keyval(g_unichar_tolower(ch));
    else keyval = gdk_keyval_from_name(a.key.c_str());
    const char* name = keyval ? gdk_keyval_name(keyval) : nullptr;
    if (!name) return {};
    out += name;
    guint key = 0;
    GdkModifierType mods{};
    if (!gtk_accelerator_parse(out.c_str(), &key, &mods) || key == 0) return {};
    return out;
}

namespace {

const char* standard_action(menu::Standard kind) {
    using S = menu::Standard;
    switch (kind) {
        case S::About: return "shell.std-about";
        case S::Hide: return "shell.std-hide";
        case S::Quit: return "shell.std-quit";
        case S::CloseWindow: return "shell.std-close";
        case S::Undo: return "shell.std-undo";
        case S::Redo: return "shell.std-redo";
        case S::Cut: return "shell.std-cut";
        case S::Copy: return "shell.std-copy";
        case S::Paste: return "shell.std-paste";
        case S::SelectAll: return "shell.std-select-all";
        case S::Minimize: return "shell.std-minimize";
        case S::Zoom: return "shell.std-zoom";
        case S::ToggleFullScreen: return "shell.std-fullscreen";
        // macOS-only commands: nothing on this platform acts like them.
        case S::Services:
        case S::HideOthers:
        case S::ShowAll: return nullptr;
    }
    return nullptr;
}

// Shortcuts the platform gives standard items. Editing keys are only shown: the
// web view handles them itself, so binding them again would act twice.
struct StandardShortcut {
    const char* accel;
    bool bind;
};
StandardShortcut standard_shortcut(menu::Standard kind) {
    using S = menu::Standard;
    switch (kind) {
        case S::Quit: return {"<Control>q", true};
        case S::CloseWindow: return {"<Control>w", true};
        case S::ToggleFullScreen: return {"F11", true};
        case S::Undo: return {"<Control>z", false};
        case S::Redo: return {"<Control><Shift>z", false};
        case S::Cut: return {"<Control>x", false};
        case S::Copy: return {"<Control>c", false};
        case S::Paste: return {"<Control>v", false};
        case S::SelectAll: return {"<Control>a", false};
        default: return {nullptr, false};
    }
}

// The pointer's position in the web view's coordinates.
void pointer_in(Win* w, int* x, int* y) {
    GtkNative* native = GTK_NATIVE(w->window);
    GdkSurface* surface = gtk_native_get_surface(native);
    if (!surface) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_surface_get_display(surface));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    double sx = 0, sy = 0;
    if (!pointer || !gdk_surface_get_device_position(surface, pointer, &sx, &sy, nullptr)) return;
    double tx = 0, ty = 0;
    gtk_native_get_surface_transform(native, &tx, &ty);
    graphene_point_t in = GRAPHENE_POINT_INIT(float(sx - tx), float(sy - ty)), out;
    if (gtk_widget_compute_point(GTK_WIDGET(w->window), GTK_WIDGET(w->view), &in, &out)) {
        *x = int(out.x);
        *y = int(out.y);
    }
}

// Where a menu asked for by keyboard opens: below the caret or the selection,
// else below the focused element, else the view's top-left corner; and whether
// the focused element edits text.
constexpr const char* kFocusScript = R"JS((() => {
  const box = (r) => r && (r.width || r.height) ? r : null;
  const f = document.activeElement;
  const focused = f && f !== document.body && f !== document.documentElement ? f : null;
  // A caret is a collapsed range without a box of its own: measure the character
  // at it, else the element that holds it.
  const caret = (range) => {
    const r = box(range.getBoundingClientRect());
    const n = range.startContainer;
    if (r) return r;
    if (n.nodeType === Node.TEXT_NODE && n.length) {
      const at = Math.min(range.startOffset, n.length - 1), one = document.createRange();
      one.setStart(n, at);
      one.setEnd(n, at + 1);
      const c = box(one.getBoundingClientRect());
      if (c) return c;
    }
    const holder = n.nodeType === Node.ELEMENT_NODE ? n : n.parentElement;
    return holder && holder !== document.body && holder !== document.documentElement
      ? box(holder.getBoundingClientRect()) : null;
  };
  const s = getSelection();
  let r = s && s.rangeCount ? caret(s.getRangeAt(0)) : null;
  if (!r && focused) r = box(focused.getBoundingClientRect());
  const types = ['email', 'number', 'password', 'search', 'tel', 'text', 'url'];
  let editable = false;
  for (let n = focused; n && !editable; n = n.parentElement)
    editable = n.localName === 'textarea' || n.localName === 'math-field' ||
      n.getAttribute('role') === 'textbox' ||
      (n.hasAttribute('contenteditable') && n.getAttribute('contenteditable') !== 'false') ||
      (n.localName === 'input' && types.includes(n.type));
  return { x: r ? r.left : 0, y: r ? r.bottom : 0, editable };
})())JS";

}  // namespace

Status GtkBackend::set_menu_bar(const menu::Menu& bar) {
    GMenu* model = g_menu_new();
    for (const auto& entry : bar.entries)
        if (const auto* sub = std::get_if<menu::Submenu>(entry.get())) {
            GMenu* child = build_menu(sub->entries, true);
            g_menu_append_submenu(model, sub->title.c_str(), G_MENU_MODEL(child));
            g_object_unref(child);
        }
    gtk_application_set_menubar(app_, G_MENU_MODEL(model));
    g_object_unref(model);
    menubar_label_ = bar.label;
    return {};
}

// The toolkit names a window's menu bar and its menus after their widget types
// ("GtkPopoverMenuBar"): the bar gets the model's name, each menu its item's title.
void GtkBackend::name_menu_bar(Win* w) {
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(w->window)); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (!GTK_IS_POPOVER_MENU_BAR(child)) continue;
        if (!menubar_label_.empty())
            gtk_accessible_update_property(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                           menubar_label_.c_str(), -1);
        for (GtkWidget* item = gtk_widget_get_first_child(child); item; item = gtk_widget_get_next_sibling(item)) {
            const char* title = nullptr;
            GtkWidget* menu = nullptr;
            for (GtkWidget* part = gtk_widget_get_first_child(item); part; part = gtk_widget_get_next_sibling(part)) {
                if (GTK_IS_LABEL(part)) title = gtk_label_get_text(GTK_LABEL(part));
                if (GTK_IS_POPOVER_MENU(part)) menu = part;
            }
            if (title && menu)
                gtk_accessible_update_property(GTK_ACCESSIBLE(menu), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
        }
    }
}

Status GtkBackend::menu_service_ready() {
    if (!on_main_thread()) return error("menus can only be made on the main thread");
    if (!started_) return error("the windowing system is not running");
    return {};
}

Status GtkBackend::popup_menu(std::string_view label, const menu::Menu& menu, std::optional<ViewPoint> at_point) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    // One pop-up at a time: requests that arrive together leave only the last.
    if (open_menu_) gtk_popover_popdown(GTK_POPOVER(open_menu_));
    GtkWidget* popover = menu_of(w);
    GMenu* model = build_menu(menu.entries, false);
    gtk_popover_menu_set_menu_model(GTK_POPOVER_MENU(popover), G_MENU_MODEL(model));
    g_object_unref(model);
    if (!menu.label.empty())
        gtk_accessible_update_property(GTK_ACCESSIBLE(popover), GTK_ACCESSIBLE_PROPERTY_LABEL, menu.label.c_str(), -1);
    GdkRectangle at{0, 0, 1, 1};
    if (at_point) {
        at.x = int(at_point->x);
        at.y = int(at_point->y);
    } else {
        pointer_in(w, &at.x, &at.y);
    }
    gtk_popover_set_pointing_to(GTK_POPOVER(popover), &at);
    open_menu_ = popover;
    gtk_popover_popup(GTK_POPOVER(popover));
    return {};
}

// The window's pop-up menu, made once and kept with the window (see Win::menu).
GtkWidget* GtkBackend::menu_of(Win* w) {
    if (w->menu) return w->menu;
    GtkWidget* popover = GTK_WIDGET(g_object_ref_sink(gtk_popover_menu_new_from_model(nullptr)));
    gtk_widget_set_parent(popover, GTK_WIDGET(w->view));
    gtk_popover_set_has_arrow(GTK_POPOVER(popover), FALSE);
    gtk_widget_set_halign(popover, GTK_ALIGN_START);
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    g_signal_connect(popover, "closed", G_CALLBACK(+[](GtkPopover* self, gpointer data) {
                         auto* b = static_cast<GtkBackend*>(data);
                         if (b->open_menu_ == GTK_WIDGET(self)) b->open_menu_ = nullptr;
                     }),
                     this);
    w->menu = popover;
    return popover;
}

GMenu* GtkBackend::build_menu(const std::vector<menu::Entry>& entries, bool menubar) {
    GMenu* out = g_menu_new();
    GMenu* section = g_menu_new();
    auto flush = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
            g_menu_append_section(out, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
    };
    for (const auto& entry : entries) {
        std::visit(
            [&](const auto& item) {
                using T = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<T, menu::Separator>) {
                    flush();
                } else if constexpr (std::is_same_v<T, menu::StandardItem>) {
                    const char* action = standard_action(item.kind);
                    if (!action) return;
                    if (item.about) about_ = *item.about;
                    GMenuItem* mi = g_menu_item_new(item.label.c_str(), action);
                    if (auto sc = standard_shortcut(item.kind); sc.accel && !sc.bind)
                        g_menu_item_set_attribute(mi, "accel", "s", sc.accel);
                    g_menu_append_item(section, mi);
                    g_object_unref(mi);
                } else if constexpr (std::is_same_v<T, menu::CustomItem>) {
                    // Menu-bar items carry their shortcut; pop-up items use another
                    // action name so that no shortcut is shown for them.
                    const char* action = menubar ? "shell.menu-item" : "shell.popup-item";
                    GMenuItem* mi = g_menu_item_new(item.label.c_str(), nullptr);
                    g_menu_item_set_action_and_target_value(mi, action, g_variant_new_string(item.id.c_str()));
                    g_menu_append_item(section, mi);
                    g_object_unref(mi);
                    if (menubar && item.accelerator) {
                        auto parsed = menu::parse_accelerator(*item.accelerator, false);
                        std::string accel = parsed ? gtk_accel(*parsed) : std::string();
                        if (!accel.empty()) {
                            gchar* detailed = g_action_print_detailed_name(action, g_variant_new_string(item.id.c_str()));
                            const char* accels[] = {accel.c_str(), nullptr};
                            gtk_application_set_accels_for_action(app_, detailed, accels);
                            g_free(detailed);
                        }
                    }
                } else if constexpr (std::is_same_v<T, menu::Submenu>) {
                    GMenu* child = build_menu(item.entries, menubar);
                    g_menu_append_submenu(section, item.title.c_str(), G_MENU_MODEL(child));
                    g_object_unref(child);
                }
            },
            *entry);
    }
    flush();
    g_object_unref(section);
    return out;
}

GtkWindow* GtkBackend::active_window() { return gtk_application_get_active_window(app_); }

Win* GtkBackend::active_win() {
    GtkWindow* window = active_window();
    for (auto& [label, w] : windows_)
        if (w->window == window) return w.get();
    return nullptr;
}

WebKitWebView* GtkBackend::active_view() {
    Win* w = active_win();
    return w ? w->view : nullptr;
}

// The menus' actions go into a group of their own that every window carries
// (create_window inserts it): menus, pop-ups and accelerators find them through the
// window, and nothing outside the process can reach them.
void GtkBackend::install_actions() {
    actions_ = g_simple_action_group_new();
    auto add = [this](const char* name, const GVariantType* param, GCallback cb) {
        GSimpleAction* action = g_simple_action_new(name, param);
        g_signal_connect(action, "activate", cb, this);
        g_action_map_add_action(G_ACTION_MAP(actions_), G_ACTION(action));
        g_object_unref(action);
    };
    auto custom = G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer self) {
        auto* b = static_cast<GtkBackend*>(self);
        if (b->hooks_.menu_event) b->hooks_.menu_event(g_variant_get_string(target, nullptr));
    });
    add("menu-item", G_VARIANT_TYPE_STRING, custom);
    add("popup-item", G_VARIANT_TYPE_STRING, custom);

    auto editing = [](const char* command) {
        return [command](GtkBackend* b) {
            if (WebKitWebView* view = b->active_view()) webkit_web_view_execute_editing_command(view, command);
        };
    };
    struct Std {
        const char* name;
        std::function<void(GtkBackend*)> run;
    };
    static std::vector<Std> table;
    table = {
        {"std-about", [](GtkBackend* b) { b->show_about(); }},
        {"std-hide", [](GtkBackend* b) {
             for (auto& [label, w] : b->windows_) gtk_window_minimize(w->window);
         }},
        {"std-quit", [](GtkBackend* b) { b->quit(0); }},
        {"std-close", [](GtkBackend* b) {
             if (GtkWindow* win = b->active_window()) gtk_window_close(win);
         }},
        {"std-undo", editing(WEBKIT_EDITING_COMMAND_UNDO)},
        {"std-redo", editing(WEBKIT_EDITING_COMMAND_REDO)},
        {"std-cut", editing(WEBKIT_EDITING_COMMAND_CUT)},
        {"std-copy", editing(WEBKIT_EDITING_COMMAND_COPY)},
        {"std-paste", editing(WEBKIT_EDITING_COMMAND_PASTE)},
        {"std-select-all", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL)},
        {"std-minimize", [](GtkBackend* b) {
             if (GtkWindow* win = b->active_window()) gtk_window_minimize(win);
         }},
        {"std-zoom", [](GtkBackend* b) {
             GtkWindow* win = b->active_window();
             if (!win) return;
             if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
             else gtk_window_maximize(win);
         }},
        {"std-fullscreen", [](GtkBackend* b) {
             GtkWindow* win = b->active_window();
             if (!win) return;
             if (gtk_window_is_fullscreen(win)) gtk_window_unfullscreen(win);
             else gtk_window_fullscreen(win);
         }},
        // The window's own keys, in no menu: Ctrl+F opens its find bar, Ctrl+P prints.
        {"find", [](GtkBackend* b) {
             if (Win* w = b->active_win()) b->show_find_bar(w);
         }},
        {"print", [](GtkBackend* b) {
             if (Win* w = b->active_win(); w && w->find.bar) b->print_page(w);
         }},
    };
    for (auto& entry : table) {
        GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                             auto* e = static_cast<Std*>(data);
                             e->run(current_);
                         }),
                         &entry);
        g_action_map_add_action(G_ACTION_MAP(actions_), G_ACTION(action));
        g_object_unref(action);
    }
    current_ = this;
    const char* quit[] = {"<Control>q", nullptr};
    const char* close[] = {"<Control>w", nullptr};
    const char* full[] = {"F11", nullptr};
    const char* find[] = {"<Control>f", nullptr};
    const char* print[] = {"<Control>p", nullptr};
    gtk_application_set_accels_for_action(app_, "shell.std-quit", quit);
    gtk_application_set_accels_for_action(app_, "shell.std-close", close);
    gtk_application_set_accels_for_action(app_, "shell.std-fullscreen", full);
    gtk_application_set_accels_for_action(app_, "shell.find", find);
    gtk_application_set_accels_for_action(app_, "shell.print", print);
}

void GtkBackend::show_about() {
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
    if (about_.name) gtk_about_dialog_set_program_name(dialog, about_.name->c_str());
    if (about_.version) gtk_about_dialog_set_version(dialog, about_.version->c_str());
    if (about_.copyright) gtk_about_dialog_set_copyright(dialog, about_.copyright->c_str());
    if (about_.website) gtk_about_dialog_set_website(dialog, about_.website->c_str());
    if (about_.website_label) gtk_about_dialog_set_website_label(dialog, about_.website_label->c_str());
    // The dialog's logo, 128 points large: the installed application icon when the
    // theme has it that large (or scalable), else the packaged large logo; never a
    // small icon blown up.
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
    const std::string& icon_name = context_->config.identifier;
    bool large_installed = false;
    if (!icon_name.empty() && gtk_icon_theme_has_icon(theme, icon_name.c_str())) {
        int* sizes = gtk_icon_theme_get_icon_sizes(theme, icon_name.c_str());
        for (int* s = sizes; s && *s; ++s) large_installed = large_installed || *s >= 128 || *s == -1;
        g_free(sizes);
    }
    const Icon& icon = context_->logo;
    if (large_installed) {
        gtk_about_dialog_set_logo_icon_name(dialog, icon_name.c_str());
    } else if (icon.width >= 128 && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
        GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        GdkTexture* logo =
            gdk_memory_texture_new(icon.width, icon.height, GDK_MEMORY_R8G8B8A8, pixels, gsize(icon.width) * 4);
        gtk_about_dialog_set_logo(dialog, GDK_PAINTABLE(logo));
        g_object_unref(logo);
        g_bytes_unref(pixels);
    }
    if (GtkWindow* parent = active_window()) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_widget_insert_action_group(GTK_WIDGET(dialog), kActionGroup, G_ACTION_GROUP(actions_));
    gtk_window_set_hide_on_close(GTK_WINDOW(dialog), FALSE);
    gtk_window_present(GTK_WINDOW(dialog));
}

// The keyboard's context menu (Menu key, Shift+F10): the page is asked where its
// focus is, then the window's handler opens the menu there.
void GtkBackend::request_keyboard_menu(Win* w) {
    struct Pending {
        GtkBackend* backend;
        std::string label;
    };
    webkit_web_view_evaluate_javascript(
        w->view, kFocusScript, -1, kShellWorld, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer pending_data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(pending_data));
            auto* web = WEBKIT_WEB_VIEW(source);
            // A page that cannot answer (no document yet) gets the menu at the corner.
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(web, result, nullptr);
            ContextMenuRequest request;
            request.at = ViewPoint{};
            if (value && jsc_value_is_object(value)) {
                auto property = [&](const char* name) {
                    JSCValue* v = jsc_value_object_get_property(value, name);
                    const double d = jsc_value_is_number(v) ? jsc_value_to_double(v) : jsc_value_to_boolean(v);
                    g_object_unref(v);
                    return d;
                };
                const double zoom = webkit_web_view_get_zoom_level(web);
                request.at = ViewPoint{property("x") * zoom, property("y") * zoom};
                request.editable = property("editable") != 0;
            }
            if (value) g_object_unref(value);
            pending->backend->deliver_context_menu(pending->label, request);
        },
        new Pending{w->backend, w->label});
}

void GtkBackend::deliver_context_menu(const std::string& label, const ContextMenuRequest& request) {
    if (find(label) && hooks_.context_menu) hooks_.context_menu(label, request);
}

}  // namespace rt::gtk
