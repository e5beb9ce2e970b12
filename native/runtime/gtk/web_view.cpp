// The web view: its creation with scripts and settings, loads and their failures,
// ends of the web process, script evaluation, reload, navigation, its address, the
// website data, the engine's context-menu signal, and the inputs bound to the view
// (shortcuts of menu items, mouse side buttons, zoom keys).
#include "runtime/gtk/backend_internal.hpp"
#include "runtime/url/url.hpp"

#include <cstdio>
#include <iterator>

namespace rt::gtk {
namespace {

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                 nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// Network: the address could not be fetched (refused, reset, unresolvable, TLS).
// Cancelled: replaced by a newer navigation or stopped. Policy and download
// hand-overs are neither.
LoadFailure::Kind failure_kind(const GError* err) {
    if (!err) return LoadFailure::Kind::Other;
    if ((err->domain == WEBKIT_NETWORK_ERROR && err->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return LoadFailure::Kind::Cancelled;
    if (err->domain == WEBKIT_NETWORK_ERROR)
        return err->code == WEBKIT_NETWORK_ERROR_FAILED || err->code == WEBKIT_NETWORK_ERROR_TRANSPORT
                   ? LoadFailure::Kind::Network
                   : LoadFailure::Kind::Other;
    const std::string_view domain = g_quark_to_string(err->domain);
    for (std::string_view network : {"g-io-error", "g-resolver-error", "g-tls-error", "soup-"})
        if (domain.rfind(network, 0) == 0) return LoadFailure::Kind::Network;
    return LoadFailure::Kind::Other;
}

// The zoom steps browsers use.
double next_zoom(double current, int step) {
    static constexpr double kSteps[] = {0.3, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
    if (step == 0) return 1.0;
    if (step > 0) {
        for (double z : kSteps)
            if (z > current + 0.001) return z;
        return kSteps[std::size(kSteps) - 1];
    }
    for (auto it = std::rbegin(kSteps); it != std::rend(kSteps); ++it)
        if (*it < current - 0.001) return *it;
    return kSteps[0];
}

}  // namespace

std::string GtkBackend::absolute(std::string_view address) {
    if (url::parse(address)) return std::string(address);
    return local_page_url(address);
}

// The window's web view: its scripts and message channel, settings (user agent,
// file access), its place in the window and the signals it reports.
void GtkBackend::add_web_view(Win* win, const WindowSpec& spec) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : scripts_.main_world) add_script(content, source, nullptr);
    if (spec.init_script) add_script(content, *spec.init_script, nullptr);
    add_script(content, scripts_.isolated_world, kShellWorld);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(on_script_message), win);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, kShellWorld);

    WebKitSettings* settings = webkit_settings_new();
    if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
    webkit_settings_set_allow_file_access_from_file_urls(settings, context_->config.security.local_file_access);

    // Views share one web process: a second process would cost start-up time and
    // a hundred MiB or more for a window that only shows a local page.
    WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
    GtkWidget* view =
        related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                          content, "settings", settings, nullptr))
                : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "network-session",
                                          session_, "user-content-manager", content, "settings", settings,
                                          nullptr));
    win->content = content;  // keeps the reference made above
    g_object_unref(settings);
    win->view = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    if (win->spec.min_size)
        gtk_widget_set_size_request(view, int(win->spec.min_size->first), int(win->spec.min_size->second));
    if (spec.background) paint_background(view, *spec.background);
    gtk_window_set_child(win->window, view);
    if (!spec.focused) gtk_widget_set_focusable(view, spec.focused);
    add_input_bindings(win);
    add_drop_target(win);

    // GTK before 4.14 gives screen readers nothing of the page but the view itself:
    // it is named after the page's title (the product's name while there is none).
    auto name_view = +[](WebKitWebView* web, GParamSpec*, gpointer data) {
        const char* title = webkit_web_view_get_title(web);
        const std::string& product = static_cast<Win*>(data)->backend->context_->config.product_name;
        gtk_accessible_update_property(GTK_ACCESSIBLE(web), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       title && *title ? title : product.c_str(), -1);
    };
    name_view(win->view, nullptr, win);
    g_signal_connect(view, "notify::title", G_CALLBACK(name_view), win);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), win);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), win);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), win);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), win);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), win);
    take_page_prints(win);
    // Pages get no new windows of their own: links leave through the URL opener, and
    // what a page opens (window.open) is judged like its own navigations.
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                         auto* w = static_cast<Win*>(data);
                         const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         if (target && *target && w->backend->hooks_.navigation)
                             (void)w->backend->hooks_.navigation(w->label, {target, w->page_address(), true});
                         return nullptr;
                     }),
                     win);
}

Status GtkBackend::eval(std::string_view label, std::string_view script) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    webkit_web_view_evaluate_javascript(w->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
}

Status GtkBackend::reload(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    webkit_web_view_reload(w->view);
    return {};
}

Status GtkBackend::navigate(std::string_view label, std::string_view address) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    webkit_web_view_load_uri(w->view, absolute(address).c_str());
    return {};
}

// The engine's own error pages are shown this way: the page stands in for the failed
// address in the back/forward list instead of taking an entry of its own.
Status GtkBackend::show_in_place_of(std::string_view label, std::string_view local_path, std::string_view failed_url) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    auto page = hooks_.local_page(local_path);
    if (!page) return std::move(page).take_error();
    const std::string failed(failed_url);
    w->stand_in_pending = absolute(local_path);
    webkit_web_view_load_alternate_html(w->view, page->c_str(), failed.c_str(), w->stand_in_pending.c_str());
    return {};
}

// Navigations the page asks for (links, forms, `location`, window.open) go to the
// window's handler before the engine acts on them: schemes the view cannot show
// never reach its error page. (The engine does not say which frame navigates here;
// frames are judged by the same rules.)
gboolean GtkBackend::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A page of a type the view cannot show is downloaded, as browsers do (the
        // engine would drop it); attachments the engine downloads itself.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response) ||
            webkit_response_policy_decision_is_mime_type_supported(response))
            return FALSE;
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationRequest request;
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    request.url = target ? target : "";
    request.page_url = w->page_address();
    request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // Reloads and history moves revisit what was already allowed.
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    if (!w->backend->hooks_.navigation || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
        kind == WEBKIT_NAVIGATION_TYPE_RELOAD) {
        if (!request.new_window) w->allowed = request.url;
        return FALSE;
    }
    (void)view;
    if (w->backend->hooks_.navigation(w->label, request) == NavigationVerdict::Load) {
        if (!request.new_window) w->allowed = request.url;
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

Result<std::string> GtkBackend::url(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    // While a load is under way, its address (as the other platform reports it).
    std::string address = w->provisional.empty() ? w->page_address() : w->provisional;
    if (address.empty()) return error("the web view has no address yet");
    return address;
}

Status GtkBackend::clear_browsing_data(std::string_view label, std::function<void(Status)> done) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    WebKitNetworkSession* session = webkit_web_view_get_network_session(w->view);
    WebKitWebsiteDataManager* data = webkit_network_session_get_website_data_manager(session);
    webkit_website_data_manager_clear(
        data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer boxed) {
            std::unique_ptr<std::function<void(Status)>> finished(static_cast<std::function<void(Status)>*>(boxed));
            GError* err = nullptr;
            Status outcome;
            if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &err)) {
                outcome = error(err ? err->message : "unknown error");
                g_clear_error(&err);
            }
            if (*finished) (*finished)(std::move(outcome));
        },
        new std::function<void(Status)>(std::move(done)));
    return {};
}

void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // A stand-in page is shown from the start of its own load to the start of the next.
    if (event == WEBKIT_LOAD_STARTED) {
        w->stand_in = std::exchange(w->stand_in_pending, std::string());
        w->provisional = w->stand_in.empty() ? std::exchange(w->allowed, std::string()) : std::string();
    } else if (event == WEBKIT_LOAD_REDIRECTED) {
        if (!w->allowed.empty()) w->provisional = std::exchange(w->allowed, std::string());
    } else {
        w->provisional.clear();
    }
    if (event == WEBKIT_LOAD_COMMITTED && w->backend->hooks_.document_committed)
        w->backend->hooks_.document_committed(w->label);
    if (!w->backend->hooks_.page_load) return;
    switch (event) {
        case WEBKIT_LOAD_STARTED: return w->backend->hooks_.page_load(w->label, LoadEvent::Started);
        case WEBKIT_LOAD_REDIRECTED: return w->backend->hooks_.page_load(w->label, LoadEvent::Redirected);
        case WEBKIT_LOAD_COMMITTED: return w->backend->hooks_.page_load(w->label, LoadEvent::Committed);
        case WEBKIT_LOAD_FINISHED: return w->backend->hooks_.page_load(w->label, LoadEvent::Finished);
    }
}

gboolean GtkBackend::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* err, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (!w->backend->hooks_.load_failed) return FALSE;
    LoadFailure failure{failure_kind(err), uri ? uri : "", err ? err->message : ""};
    return w->backend->hooks_.load_failed(w->label, failure);
}

void GtkBackend::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !w->backend->hooks_.web_process_ended) return;
    w->backend->hooks_.web_process_ended(w->label, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                        ? WebProcessEnd::MemoryLimit
                                                        : WebProcessEnd::Crashed);
}

// The engine's own menu never opens: a request no page script took (a frame
// without the shell's scripts, the engine's own keyboard path) goes to the
// window's handler instead.
gboolean GtkBackend::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                                     gpointer data) {
    auto* w = static_cast<Win*>(data);
    GdkEvent* event = webkit_context_menu_get_event(menu);
    const bool by_pointer = event && (gdk_event_get_event_type(event) == GDK_BUTTON_PRESS ||
                                      gdk_event_get_event_type(event) == GDK_BUTTON_RELEASE ||
                                      gdk_event_get_event_type(event) == GDK_TOUCH_BEGIN);
    if (!by_pointer) {
        request_keyboard_menu(w);
        return TRUE;
    }
    ContextMenuRequest request;
    request.editable = webkit_hit_test_result_context_is_editable(hit);
    w->backend->deliver_context_menu(w->label, request);
    return TRUE;
}

// Extra inputs of a window: key combinations and mouse side buttons that act like
// custom menu items, and the zoom keys. They are seen before the page sees them.
void GtkBackend::add_input_bindings(Win* w) {
    struct Bound {
        GtkBackend* backend;
        std::string id;
    };
    auto deliver = [](GtkWidget*, GVariant*, gpointer data) -> gboolean {
        auto* bound = static_cast<Bound*>(data);
        if (bound->backend->hooks_.menu_event) bound->backend->hooks_.menu_event(bound->id);
        return TRUE;
    };
    auto free_bound = +[](gpointer data) { delete static_cast<Bound*>(data); };
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    for (const auto& binding : w->spec.bindings) {
        if (binding.mouse_button > 0) {
            GtkGesture* click = gtk_gesture_click_new();
            gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), guint(binding.mouse_button));
            gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
            g_signal_connect_data(click, "pressed", G_CALLBACK(+[](GtkGestureClick* g, int, double, double,
                                                                   gpointer data) {
                                      gtk_gesture_set_state(GTK_GESTURE(g), GTK_EVENT_SEQUENCE_CLAIMED);
                                      auto* bound = static_cast<Bound*>(data);
                                      if (bound->backend->hooks_.menu_event)
                                          bound->backend->hooks_.menu_event(bound->id);
                                  }),
                                  new Bound{this, binding.menu_id},
                                  +[](gpointer data, GClosure*) { delete static_cast<Bound*>(data); },
                                  GConnectFlags(0));
            gtk_widget_add_controller(GTK_WIDGET(w->window), GTK_EVENT_CONTROLLER(click));
            continue;
        }
        auto parsed = menu::parse_accelerator(binding.accelerator, false);
        std::string accel = parsed ? gtk_accel(*parsed) : std::string();
        GtkShortcutTrigger* trigger = accel.empty() ? nullptr : gtk_shortcut_trigger_parse_string(accel.c_str());
        if (!trigger) continue;
        GtkShortcutAction* action = gtk_callback_action_new(deliver, new Bound{this, binding.menu_id}, free_bound);
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys), gtk_shortcut_new(trigger, action));
    }
    if (w->spec.on_context_menu) {
        GtkShortcutAction* action = gtk_callback_action_new(
            +[](GtkWidget*, GVariant*, gpointer win) -> gboolean {
                request_keyboard_menu(static_cast<Win*>(win));
                return TRUE;
            },
            w, nullptr);
        gtk_shortcut_controller_add_shortcut(
            GTK_SHORTCUT_CONTROLLER(keys), gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Shift>F10|Menu"), action));
    }
    if (w->spec.zoom_keys) {
        struct Zoom {
            const char* triggers;
            int step;  // -1 out, 0 reset, +1 in
        };
        for (Zoom z : {Zoom{"<Control>equal|<Control>plus|<Control>KP_Add", 1},
                       Zoom{"<Control>minus|<Control>KP_Subtract", -1}, Zoom{"<Control>0|<Control>KP_0", 0}}) {
            struct Step {
                WebKitWebView* view;
                int step;
            };
            GtkShortcutAction* action = gtk_callback_action_new(
                +[](GtkWidget*, GVariant*, gpointer data) -> gboolean {
                    auto* zoom = static_cast<Step*>(data);
                    webkit_web_view_set_zoom_level(zoom->view, next_zoom(webkit_web_view_get_zoom_level(zoom->view),
                                                                         zoom->step));
                    return TRUE;
                },
                new Step{w->view, z.step}, +[](gpointer data) { delete static_cast<Step*>(data); });
            gtk_shortcut_controller_add_shortcut(
                GTK_SHORTCUT_CONTROLLER(keys), gtk_shortcut_new(gtk_shortcut_trigger_parse_string(z.triggers), action));
        }
    }
    gtk_widget_add_controller(GTK_WIDGET(w->window), keys);
}

}  // namespace rt::gtk
