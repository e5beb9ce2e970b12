// The find bar: a search bar above the web view of each window that shows the menu
// bar, driving the engine's find controller. Typing searches (case-insensitive,
// wrapping at the end of the page), Enter and Shift+Enter (and the two buttons, and
// Ctrl+G, Ctrl+Shift+G) move to the next and previous match, the bar says how many
// matches the page holds, and Escape or the close button hide it, take the
// highlighting away and give the keyboard back to the page.
#include "runtime/gtk/backend_internal.hpp"

#include <string>
#include <utility>

namespace rt::gtk {
namespace {

constexpr guint32 kFindOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
// More matches than this are counted as "more than"; the engine stops counting there.
constexpr guint kMaxMatches = 1000;

WebKitFindController* finder(Win* w) { return webkit_web_view_get_find_controller(w->view); }

std::string entry_text(Win* w) { return gtk_editable_get_text(w->find.entry); }

void set_status(Win* w, const std::string& text, bool no_match) {
    gtk_label_set_text(w->find.status, text.c_str());
    if (no_match)
        gtk_widget_add_css_class(GTK_WIDGET(w->find.entry), "error");
    else
        gtk_widget_remove_css_class(GTK_WIDGET(w->find.entry), "error");
}

// Searches the page for what the entry holds, from the top: the first match is
// selected and every match highlighted.
void search(Win* w) {
    const std::string text = entry_text(w);
    if (text.empty()) {
        webkit_find_controller_search_finish(finder(w));
        set_status(w, "", false);
        return;
    }
    // The search itself reports the count (counting apart would take the
    // highlighting away); the next and previous steps report 1.
    w->find.counting = true;
    webkit_find_controller_search(finder(w), text.c_str(), kFindOptions, kMaxMatches);
}

void step(Win* w, bool forward) {
    if (entry_text(w).empty()) return;
    // Enter pressed before the typing's own search began (the entry waits a moment
    // after each key) searches at once.
    const char* searched = webkit_find_controller_get_search_text(finder(w));
    if (!searched || entry_text(w) != searched) return search(w);
    if (forward)
        webkit_find_controller_search_next(finder(w));
    else
        webkit_find_controller_search_previous(finder(w));
}

GtkWidget* icon_button(const char* icon, const char* name, const char* tip, GCallback clicked, Win* w) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon);
    gtk_widget_set_tooltip_text(button, tip);
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
    g_signal_connect(button, "clicked", clicked, w);
    return button;
}

}  // namespace

// The bar is put above the view while the window is built, before it is shown.
void GtkBackend::add_find_bar(Win* w) {
    GtkWidget* entry = gtk_search_entry_new();
    g_object_set(entry, "placeholder-text", "在页面中查找", nullptr);
    gtk_widget_set_size_request(entry, 280, -1);
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL, "在页面中查找", -1);

    // The count is marked as a status and describes the entry: screen readers read
    // it with the entry.
    GtkWidget* status = GTK_WIDGET(g_object_new(GTK_TYPE_LABEL, "accessible-role", GTK_ACCESSIBLE_ROLE_STATUS,
                                                "width-chars", 10, "xalign", 0.0f, nullptr));
    gtk_widget_add_css_class(status, "dim-label");
    gtk_accessible_update_relation(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, status, nullptr, -1);

    auto previous = G_CALLBACK(+[](GtkButton*, gpointer win) { step(static_cast<Win*>(win), false); });
    auto next = G_CALLBACK(+[](GtkButton*, gpointer win) { step(static_cast<Win*>(win), true); });
    auto close = G_CALLBACK(+[](GtkButton*, gpointer win) {
        gtk_search_bar_set_search_mode(static_cast<Win*>(win)->find.bar, FALSE);
    });

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_append(GTK_BOX(row), entry);
    gtk_box_append(GTK_BOX(row), status);
    gtk_box_append(GTK_BOX(row), icon_button("pan-up-symbolic", "上一个匹配", "上一个匹配（Shift+Enter）", previous, w));
    gtk_box_append(GTK_BOX(row), icon_button("pan-down-symbolic", "下一个匹配", "下一个匹配（Enter）", next, w));
    gtk_box_append(GTK_BOX(row), icon_button("window-close-symbolic", "关闭查找栏", "关闭查找栏（Esc）", close, w));

    // The entry is not handed to the bar: the bar would empty it when it closes,
    // and the next Ctrl+F finds it holding the last search, as browsers do. A
    // closed bar is hidden, not only folded away, so that screen readers do not
    // come across its controls.
    GtkWidget* bar = gtk_search_bar_new();
    gtk_search_bar_set_child(GTK_SEARCH_BAR(bar), row);
    gtk_widget_set_visible(bar, FALSE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(bar), GTK_ACCESSIBLE_PROPERTY_LABEL, "查找栏", -1);

    w->find.bar = GTK_SEARCH_BAR(bar);
    w->find.entry = GTK_EDITABLE(entry);
    w->find.status = GTK_LABEL(status);

    g_signal_connect(entry, "search-changed", G_CALLBACK(+[](GtkSearchEntry*, gpointer win) {
                         search(static_cast<Win*>(win));
                     }),
                     w);
    // Shown again, the entry's text is selected, so that typing replaces it (the
    // entry puts its cursor at the start when it is shown).
    g_signal_connect(entry, "map", G_CALLBACK(+[](GtkWidget* self, gpointer) {
                         gtk_editable_select_region(GTK_EDITABLE(self), 0, -1);
                     }),
                     nullptr);
    g_signal_connect(entry, "stop-search", close, w);  // Escape
    g_signal_connect(entry, "activate", next, w);
    g_signal_connect(entry, "next-match", next, w);
    g_signal_connect(entry, "previous-match", previous, w);
    // Shift+Enter goes back; the entry itself activates on Enter alone.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Shift>Return|<Shift>KP_Enter|<Shift>ISO_Enter"),
                         gtk_callback_action_new(
                             +[](GtkWidget*, GVariant*, gpointer win) -> gboolean {
                                 step(static_cast<Win*>(win), false);
                                 return TRUE;
                             },
                             w, nullptr)));
    gtk_widget_add_controller(entry, keys);
    // Escape on the bar's buttons too.
    GtkEventController* escape = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(escape),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("Escape"),
                         gtk_callback_action_new(
                             +[](GtkWidget*, GVariant*, gpointer win) -> gboolean {
                                 gtk_search_bar_set_search_mode(static_cast<Win*>(win)->find.bar, FALSE);
                                 return TRUE;
                             },
                             w, nullptr)));
    gtk_widget_add_controller(row, escape);

    g_signal_connect(bar, "notify::search-mode-enabled", G_CALLBACK(+[](GObject* self, GParamSpec*, gpointer win) {
                         auto* owner = static_cast<Win*>(win);
                         if (gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(self))) return;
                         gtk_widget_set_visible(GTK_WIDGET(self), FALSE);
                         webkit_find_controller_search_finish(finder(owner));
                         set_status(owner, "", false);
                         gtk_widget_grab_focus(GTK_WIDGET(owner->view));
                     }),
                     w);

    WebKitFindController* controller = finder(w);
    g_signal_connect(controller, "found-text", G_CALLBACK(+[](WebKitFindController*, guint count, gpointer win) {
                         auto* owner = static_cast<Win*>(win);
                         if (!std::exchange(owner->find.counting, false)) return;
                         if (count > kMaxMatches)  // the engine says G_MAXUINT
                             set_status(owner, "超过 " + std::to_string(kMaxMatches) + " 个匹配", false);
                         else
                             set_status(owner, std::to_string(count) + " 个匹配", false);
                     }),
                     w);
    g_signal_connect(controller, "failed-to-find-text", G_CALLBACK(+[](WebKitFindController*, gpointer win) {
                         auto* owner = static_cast<Win*>(win);
                         owner->find.counting = false;
                         set_status(owner, "无匹配", true);
                     }),
                     w);
    // A new document in the view while the bar is open is searched again.
    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer win) {
                         auto* owner = static_cast<Win*>(win);
                         if (event == WEBKIT_LOAD_FINISHED && gtk_search_bar_get_search_mode(owner->find.bar))
                             search(owner);
                     }),
                     w);

    GtkWidget* view = GTK_WIDGET(w->view);  // the window record holds its own reference
    gtk_window_set_child(w->window, nullptr);
    gtk_widget_set_vexpand(view, TRUE);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(column), bar);
    gtk_box_append(GTK_BOX(column), view);
    gtk_window_set_child(w->window, column);
}

// Opens the bar (or, when open, takes the keyboard to it again) with what it held
// selected, so that typing replaces it and Enter goes on from the last match.
void GtkBackend::show_find_bar(Win* w) {
    if (!w->find.bar) return;
    const bool was_open = gtk_search_bar_get_search_mode(w->find.bar);
    gtk_widget_set_visible(GTK_WIDGET(w->find.bar), TRUE);
    gtk_search_bar_set_search_mode(w->find.bar, TRUE);
    gtk_widget_grab_focus(GTK_WIDGET(w->find.entry));
    if (was_open) gtk_editable_select_region(w->find.entry, 0, -1);  // else once it is shown
    if (!was_open && !entry_text(w).empty()) search(w);
}

}  // namespace rt::gtk
