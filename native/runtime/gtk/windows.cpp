// Windows: creation and attributes, the window icon, placement (fitted to the work
// area, centred with its frame on X11, kept above), visibility, focus, closing, and
// the colour shown before the page's first frame.
#include "runtime/gtk/backend_internal.hpp"
#include "runtime/updater/platform.hpp"
#include "runtime/window_state.hpp"

#include <gdk/x11/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macro would shadow rt::Status below.
#undef Status

#include <algorithm>
#include <cstdio>
#include <vector>

namespace rt::gtk {
namespace {

// The work area (the monitor less panels and docks) of the monitor that shows new
// windows, in logical pixels.
bool work_area(GdkRectangle* area) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(gdk_display_get_monitors(display), 0));
    if (!monitor) return false;
    if (GDK_IS_X11_MONITOR(monitor))
        gdk_x11_monitor_get_workarea(monitor, area);
    else
        gdk_monitor_get_geometry(monitor, area);
    g_object_unref(monitor);
    return area->width > 0 && area->height > 0;
}

// The work areas of all monitors, the one that shows new windows first.
std::vector<ScreenRect> work_areas() {
    std::vector<ScreenRect> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GListModel* monitors = gdk_display_get_monitors(display);
    for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
        auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, i));
        GdkRectangle area{};
        if (GDK_IS_X11_MONITOR(monitor))
            gdk_x11_monitor_get_workarea(monitor, &area);
        else
            gdk_monitor_get_geometry(monitor, &area);
        g_object_unref(monitor);
        if (area.width > 0 && area.height > 0) out.push_back({area.x, area.y, area.width, area.height});
    }
    return out;
}

// Room kept for the window manager's frame (title bar, borders) around a decorated
// window before the real frame is known, and for the menu bar inside it.
constexpr int kFrameAllowanceX = 16, kFrameAllowanceY = 48, kMenuBarAllowance = 32;

// Sizes the window to what the work area can hold: the asked-for size and minimum
// where they fit, the work area's size where they do not.
void fit_to_work_area(WindowSpec& spec) {
    GdkRectangle area;
    if (!work_area(&area)) return;
    const double room_w = area.width - (spec.decorations ? kFrameAllowanceX : 0);
    const double room_h = area.height - (spec.decorations ? kFrameAllowanceY : 0);
    spec.width = std::min(spec.width, room_w);
    spec.height = std::min(spec.height, room_h);
    if (spec.min_size) {
        // The minimum applies to the web view, below the menu bar.
        const double bar = spec.decorations ? kMenuBarAllowance : 0;
        spec.min_size->first = std::min(spec.min_size->first, spec.width);
        spec.min_size->second = std::min(spec.min_size->second, spec.height - bar);
    }
}

// The frame the window manager put around a window (left, right, top, bottom),
// when it has said so.
bool frame_extents(Display* x, ::Window xid, long out[4]) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(x, xid, XInternAtom(x, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                                       XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
                    data && format == 32 && count == 4;
    if (ok)
        for (int i = 0; i < 4; ++i) out[i] = reinterpret_cast<long*>(data)[i];
    if (data) XFree(data);
    return ok;
}

// Moves the window's frame's top-left corner to (px, py), device pixels (north-west
// gravity, a position the user asked for).
void move_frame(Display* x, ::Window xid, int px, int py) {
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(x, xid, &hints, &supplied);
    hints.flags |= USPosition | PPosition | PWinGravity;
    hints.win_gravity = NorthWestGravity;
    hints.x = px;
    hints.y = py;
    XSetWMNormalHints(x, xid, &hints);
    XMoveWindow(x, xid, px, py);
}

// Places the window, frame included, in the middle of the work area, or where it
// was when it last closed. The position asked for is that of the frame's top-left
// corner (north-west gravity).
void centre(Win* w, Display* x, ::Window xid, GdkSurface* surface) {
    const int scale = gdk_surface_get_scale_factor(surface);
    if (w->position) {
        move_frame(x, xid, w->position->first * scale, w->position->second * scale);
        return;
    }
    GdkRectangle area;
    if (!work_area(&area)) return;
    long frame[4] = {0, 0, 0, 0};
    GdkDisplay* display = gdk_surface_get_display(surface);
    const bool framed = w->spec.decorations &&
                        gdk_x11_screen_supports_net_wm_hint(gdk_x11_display_get_screen(display),
                                                            "_NET_FRAME_EXTENTS");
    if (!frame_extents(x, xid, frame) && framed) {
        frame[0] = frame[1] = kFrameAllowanceX / 2;
        frame[2] = kFrameAllowanceY - kFrameAllowanceX / 2;
        frame[3] = kFrameAllowanceX / 2;
    }
    int width = int(w->spec.width) * scale, height = int(w->spec.height) * scale;
    if (gdk_surface_get_width(surface) > 1) {
        width = gdk_surface_get_width(surface) * scale;
        height = gdk_surface_get_height(surface) * scale;
    }
    const int outer_w = width + int(frame[0] + frame[1]), outer_h = height + int(frame[2] + frame[3]);
    const int px = std::max(area.x * scale, area.x * scale + (area.width * scale - outer_w) / 2);
    const int py = std::max(area.y * scale, area.y * scale + (area.height * scale - outer_h) / 2);
    move_frame(x, xid, px, py);
}

// Where the frame's top-left corner is now, logical pixels.
std::optional<std::pair<int, int>> frame_position(GtkWidget* widget) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (!surface || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    Display* x = gdk_x11_display_get_xdisplay(display);
    ::Window xid = gdk_x11_surface_get_xid(surface), child = 0;
    int rx = 0, ry = 0;
    if (!XTranslateCoordinates(x, xid, DefaultRootWindow(x), 0, 0, &rx, &ry, &child)) return std::nullopt;
    long frame[4] = {0, 0, 0, 0};
    frame_extents(x, xid, frame);
    const int scale = std::max(1, gdk_surface_get_scale_factor(surface));
    return std::make_pair(int(rx - frame[0]) / scale, int(ry - frame[2]) / scale);
}

}  // namespace

Status GtkBackend::create_window(const WindowSpec& spec) {
    if (!started_) return error("the windowing system is not running");
    auto win = std::make_unique<Win>();
    win->backend = this;
    win->label = spec.label;
    win->spec = spec;

    if (spec.fit_work_area) fit_to_work_area(win->spec);
    restore_geometry(win.get());
    GtkWidget* window = gtk_application_window_new(app_);
    win->window = GTK_WINDOW(window);
    gtk_window_set_title(win->window, spec.title.c_str());
    gtk_window_set_default_size(win->window, int(win->spec.width), int(win->spec.height));
    gtk_window_set_resizable(win->window, spec.resizable);
    gtk_window_set_decorated(win->window, spec.decorations);
    gtk_window_set_deletable(win->window, spec.closable);
    // A window without a title is still named for screen readers, after the product.
    if (spec.title.empty())
        gtk_accessible_update_property(GTK_ACCESSIBLE(window), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       context_->config.product_name.c_str(), -1);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), spec.decorations);
    gtk_widget_insert_action_group(window, kActionGroup, G_ACTION_GROUP(actions_));
    // An installed application finds its icon in the icon theme under its
    // identifier; otherwise the built-in default icon is set when it is realised.
    const std::string& icon_name = context_->config.identifier;
    win->theme_icon = !icon_name.empty() &&
                      gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gtk_widget_get_display(window)),
                                              icon_name.c_str());
    if (win->theme_icon) gtk_window_set_icon_name(win->window, icon_name.c_str());

    add_web_view(win.get(), spec);
    if (spec.decorations) add_find_bar(win.get());  // with the menu bar and its 查找 item

    g_signal_connect(window, "realize", G_CALLBACK(on_realize), win.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), win.get());
    if (!win->state_file.empty()) {
        if (win->maximize_at_start) gtk_window_maximize(win->window);
        g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                             remember_geometry(static_cast<Win*>(data));
                             return FALSE;
                         }),
                         win.get());
    }

    Win* raw = win.get();
    windows_[spec.label] = std::move(win);
    webkit_web_view_load_uri(raw->view, absolute(spec.url).c_str());
    if (spec.visible) {
        if (spec.focused)
            gtk_window_present(raw->window);
        else
            gtk_widget_set_visible(window, TRUE);
    }
    return {};
}

bool GtkBackend::has_window(std::string_view label) const { return windows_.find(label) != windows_.end(); }

Result<bool> GtkBackend::is_visible(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    return bool(gtk_widget_get_visible(GTK_WIDGET(w->window)));
}

Status GtkBackend::show(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    gtk_widget_set_visible(GTK_WIDGET(w->window), TRUE);
    return {};
}

Status GtkBackend::focus(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    gtk_widget_set_focusable(GTK_WIDGET(w->view), TRUE);
    gtk_window_present(w->window);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
}

Status GtkBackend::close(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    gtk_window_destroy(w->window);
    return {};
}

// Until its first frame arrives the web view draws nothing, and the toolkit's
// window colour (a grey) shows through: paint the page's own colour behind it.
void GtkBackend::paint_background(GtkWidget* view, const std::string& colour) {
    GdkRGBA rgba;
    if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* text = gdk_rgba_to_string(&rgba);
    const std::string rule = std::string("* { background-color: ") + text + "; }";
    g_free(text);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1);
    gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// The remembered geometry, fitted to the monitors as they are now. A missing file
// is a first start; a file that cannot be read or parsed is ignored with one line.
void GtkBackend::restore_geometry(Win* w) {
    if (w->spec.remember_as.empty()) return;
    auto folder = updater::state_folder(context_->config.identifier);
    if (!folder) {
        std::fprintf(stderr, "window geometry not kept: %s\n", folder.error().c_str());
        return;
    }
    w->state_file = *folder / (w->spec.remember_as + "-window.json");
    std::error_code ec;
    if (std::filesystem::symlink_status(w->state_file, ec).type() == std::filesystem::file_type::not_found) return;
    auto saved = load_window_geometry(w->state_file);
    if (!saved) {
        std::fprintf(stderr, "window geometry ignored: %s\n", saved.error().c_str());
        return;
    }
    const bool framed = w->spec.decorations;
    auto placed = fit_window_geometry(*saved, work_areas(), framed ? kFrameAllowanceX : 0,
                                      framed ? kFrameAllowanceY : 0);
    if (!placed) return;
    w->spec.width = placed->width;
    w->spec.height = placed->height;
    if (w->spec.min_size) {
        // As when fitted to the work area: a size cut to a smaller monitor lowers the minimum.
        const double bar = framed ? kMenuBarAllowance : 0;
        w->spec.min_size->first = std::min(w->spec.min_size->first, w->spec.width);
        w->spec.min_size->second = std::min(w->spec.min_size->second, w->spec.height - bar);
    }
    w->position = placed->position;
    w->maximize_at_start = placed->maximized;
}

namespace {

// The work area that holds a point, if any.
const ScreenRect* area_at(const std::vector<ScreenRect>& areas, int x, int y) {
    for (const auto& a : areas)
        if (x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height) return &a;
    return nullptr;
}

}  // namespace

// Keeps the window's size (its size before maximising, when maximised), position
// and maximised state in its state file.
void GtkBackend::remember_geometry(Win* w) {
    if (w->state_file.empty() || !w->window) return;
    GtkWidget* widget = GTK_WIDGET(w->window);
    if (!gtk_widget_get_realized(widget)) return;
    WindowGeometry g;
    g.maximized = gtk_window_is_maximized(w->window);
    const auto now = frame_position(widget);
    if (g.maximized) {
        // The toolkit keeps the size the window goes back to in its default size.
        gtk_window_get_default_size(w->window, &g.width, &g.height);
        // Where it stood before it was maximised is known only from this run's
        // start; when it has since been maximised on another monitor, the next start
        // maximises it there.
        const auto areas = work_areas();
        const ScreenRect* shown_on = now ? area_at(areas, now->first + 1, now->second + 1) : nullptr;
        if (shown_on && (!w->position || area_at(areas, w->position->first, w->position->second) != shown_on))
            w->position = std::make_pair(shown_on->x, shown_on->y);
    } else {
        g.width = gtk_widget_get_width(widget);
        g.height = gtk_widget_get_height(widget);
        if (now) w->position = now;
    }
    if (g.width <= 0 || g.height <= 0) {
        g.width = int(w->spec.width);
        g.height = int(w->spec.height);
    }
    if (w->position) {
        g.x = w->position->first;
        g.y = w->position->second;
    }
    if (auto saved = save_window_geometry(w->state_file, g); !saved)
        std::fprintf(stderr, "window geometry not saved: %s\n", saved.error().c_str());
}

void GtkBackend::remember_all_geometry() {
    for (auto& [label, w] : windows_) remember_geometry(w.get());
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GtkBackend* backend = w->backend;
    // Erasing the record cuts the web view off: it still reports the load it
    // cancels (closing a window mid-load) after its window is gone.
    if (backend->open_menu_ == w->menu) backend->open_menu_ = nullptr;
    auto it = backend->windows_.find(w->label);
    if (it != backend->windows_.end() && it->second.get() == w) backend->windows_.erase(it);
}

// X11: keep-above, centring and the window icon have no GTK 4 API. On Wayland the
// compositor places and stacks windows and takes icons from the desktop entry,
// so these requests are left out there.
void GtkBackend::on_realize(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->backend->name_menu_bar(w);  // the window makes its menu bar when it is realised
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (!surface || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    ::Window xid = gdk_x11_surface_get_xid(surface);
    const Icon& icon = w->backend->context_->icon;
    if (!w->theme_icon && icon.width > 0 && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
        std::vector<unsigned long> data32{static_cast<unsigned long>(icon.width),
                                          static_cast<unsigned long>(icon.height)};
        for (size_t i = 0; i < icon.rgba.size(); i += 4) {
            auto c = [&](size_t k) { return static_cast<unsigned long>(static_cast<unsigned char>(icon.rgba[i + k])); };
            data32.push_back((c(3) << 24) | (c(0) << 16) | (c(1) << 8) | c(2));
        }
        XChangeProperty(x, xid, XInternAtom(x, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(data32.data()), int(data32.size()));
    }
    if (w->spec.always_on_top) {
        Atom above = XInternAtom(x, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(x, xid, XInternAtom(x, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&above), 1);
    }
    if (w->spec.centered || w->position) {
        if (w->spec.decorations) {
            // Ask the window manager for its frame now, so that it is known at map.
            XEvent request{};
            request.xclient.type = ClientMessage;
            request.xclient.window = xid;
            request.xclient.message_type = XInternAtom(x, "_NET_REQUEST_FRAME_EXTENTS", False);
            request.xclient.format = 32;
            XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &request);
            XFlush(x);
        }
        centre(w, x, xid, surface);
        // The window manager's frame is known once the window is mapped, or soon
        // after: centre the whole frame then, within the work area.
        g_signal_connect(widget, "map", G_CALLBACK(on_map), w);
    }
}

void GtkBackend::on_map(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (w->placed) return;
    w->placed = true;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    GdkDisplay* display = gtk_widget_get_display(widget);
    Display* x = gdk_x11_display_get_xdisplay(display);
    const ::Window xid = gdk_x11_surface_get_xid(surface);
    centre(w, x, xid, surface);
    long frame[4];
    if (w->position || !w->spec.decorations || frame_extents(x, xid, frame) ||
        !gdk_x11_screen_supports_net_wm_hint(gdk_x11_display_get_screen(display), "_NET_FRAME_EXTENTS"))
        return;
    // Not known yet: the window manager sets it in answer to the request made at
    // realize, a moment later.
    w->awaiting_frame = true;
    GtkBackend* backend = w->backend;
    if (!backend->xevents_watched_) {
        backend->xevents_watched_ = true;
        g_signal_connect(display, "xevent", G_CALLBACK(on_xevent), backend);
    }
}

gboolean GtkBackend::on_xevent(GdkDisplay* display, gpointer xevent, gpointer data) {
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type != PropertyNotify) return FALSE;
    Display* x = gdk_x11_display_get_xdisplay(display);
    if (event->xproperty.atom != XInternAtom(x, "_NET_FRAME_EXTENTS", False)) return FALSE;
    for (auto& [label, w] : static_cast<GtkBackend*>(data)->windows_) {
        if (!w->awaiting_frame) continue;
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w->window));
        if (!surface || gdk_x11_surface_get_xid(surface) != event->xproperty.window) continue;
        w->awaiting_frame = false;
        centre(w.get(), x, event->xproperty.window, surface);
    }
    return FALSE;  // the toolkit's own handling goes on
}

}  // namespace rt::gtk
