// The application shell: the builder, the hooks that tie a backend to the
// application, window and web-view handles found by label, and the menu service.
#include "runtime/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "runtime/backend.hpp"
#include "runtime/updater/platform.hpp"
#include "runtime/url/url.hpp"

namespace rt {

// Exactly one slash joins origin and path when the path has none in front: `index.html` becomes
// `/index.html` after the origin, and an empty path gives the root page.
std::string local_page_url(std::string_view path) {
    std::string out(kLocalOrigin);
    if (path.empty() || path.front() != '/') out += '/';
    out += path;
    return out;
}

// Compares parsed parts rather than a text prefix, so a host that merely begins with localhost,
// such as `localhost.example`, does not count as local. An address that does not parse is not
// local either.
bool is_local_page_url(std::string_view address) {
    auto parsed = url::parse(address);
    return parsed && parsed->scheme() == kLocalScheme && parsed->hostname() == "localhost";
}

// The switch has no default, so compilers can warn when a new enumerator lacks a case. The last
// return covers values outside the enumeration.
std::string_view describe(WebProcessEnd reason) {
    switch (reason) {
        case WebProcessEnd::Crashed: return "the web process crashed";
        case WebProcessEnd::MemoryLimit: return "the web process exceeded its memory limit";
    }
    return "the web process ended";
}

// ---- Window and web-view handles -------------------------------------------------

namespace {
Status missing(std::string_view label) { return error("window `" + std::string(label) + "` not found"); }
}  // namespace

// A handle holds only a label, and its window may have closed since it was made, so each call
// looks the window up again. The macro expands to several statements and must be a whole function
// body. `call` is evaluated only after the check, so a std::move inside it does not happen for a
// missing window.
#define RT_FORWARD(call) \
    if (!app_->backend().has_window(label_)) return missing(label_); \
    return app_->backend().call

Result<bool> Window::is_visible() const {
    if (!app_->backend().has_window(label_)) return missing(label_).take_error();
    return app_->backend().is_visible(label_);
}
Status Window::show() const { RT_FORWARD(show(label_)); }
Status Window::focus() const { RT_FORWARD(focus(label_)); }
Status Window::close() const { RT_FORWARD(close(label_)); }
Status WebView::eval(std::string_view script) const { RT_FORWARD(eval(label_, script)); }
Status WebView::reload() const { RT_FORWARD(reload(label_)); }
Status WebView::navigate(std::string_view address) const { RT_FORWARD(navigate(label_, address)); }
// When the window is missing, `done` is not called; the caller learns of it from the returned
// status alone.
Status WebView::clear_browsing_data(std::function<void(Status)> done) const {
    RT_FORWARD(clear_browsing_data(label_, std::move(done)));
}
Status WebView::show_in_place_of(std::string_view local_path, std::string_view failed_url) const {
    RT_FORWARD(show_in_place_of(label_, local_path, failed_url));
}
Result<std::string> WebView::url() const {
    if (!app_->backend().has_window(label_)) return missing(label_).take_error();
    return app_->backend().url(label_);
}
#undef RT_FORWARD

Status UrlOpener::open(App& app, std::string_view address) const { return app.backend().open_url(address); }

// ---- App ---------------------------------------------------------------------------

struct App::Hooks {
    // Stays null until Builder::build sets it, because the bridge needs a reference to the
    // finished App.
    std::unique_ptr<Bridge> bridge;
    std::vector<MenuEventHandler> menu_handlers;
    SetupHook setup;
    // What each window asked to hear about, by label.
    struct WindowHandlers {
        // Each of these may be empty, meaning the window did not ask. The hooks set in
        // Builder::build then choose the answer: navigation proceeds, a download is refused, and a
        // load failure or context menu is reported as not handled.
        std::function<void(App&, const WebView&, LoadEvent)> page_load;
        std::function<bool(App&, const WebView&, const LoadFailure&)> load_failed;
        std::function<void(App&, const WebView&, WebProcessEnd)> web_process_ended;
        std::function<void(App&, const Window&, const ContextMenuRequest&)> context_menu;
        std::function<NavigationVerdict(App&, const WebView&, const NavigationRequest&)> navigation;
        std::function<Result<DownloadTarget>(App&, const Window&, const DownloadRequest&)> download;
    };
    std::map<std::string, WindowHandlers, std::less<>> windows;
    std::filesystem::path restart_program;
    bool restart = false;
};

// The worker's callback keeps the raw backend pointer. Members are initialised in the order the
// class declares them, not the order written here, so backend_ has to be declared before worker_.
App::App(Context context, std::unique_ptr<Backend> backend)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      worker_(std::make_unique<Worker>([b = backend_.get()](std::function<void()> task) { return b->post(std::move(task)); })),
      hooks_(std::make_unique<Hooks>()) {}

// Defined here because destroying the Hooks object needs its complete type, which only this file
// has.
App::~App() = default;

std::optional<Window> App::window(std::string_view label) {
    if (!backend_->has_window(label)) return std::nullopt;
    return Window(*this, std::string(label));
}

Result<Window> App::create_window(WindowSpec spec) {
    // This test must come before the handlers are stored. Otherwise a duplicate label would
    // overwrite the handlers of the existing window, and the clean-up after a failed creation
    // would erase them.
    if (backend_->has_window(spec.label))
        return error("a window labelled `" + spec.label + "` already exists");
    std::string label = spec.label;
    // Handlers are registered before the backend creates the window, so that events raised during
    // creation already find them. If creation fails, the entry is taken out again.
    hooks_->windows[label] = {spec.on_page_load,     spec.on_load_failed, spec.on_web_process_ended,
                              spec.on_context_menu,  spec.on_navigation,  spec.on_download};
    if (auto created = backend_->create_window(spec); !created) {
        hooks_->windows.erase(label);
        return std::move(created).take_error();
    }
    return Window(*this, label);
}

// The queued task captures `this`, so the App has to outlive the tasks that the backend still
// holds.
Status App::post(std::function<void(App&)> task) {
    return backend_->post([this, task = std::move(task)] { task(*this); });
}

Status App::post_after(std::chrono::milliseconds delay, std::function<void(App&)> task) {
    return backend_->post_after(delay, [this, task = std::move(task)] { task(*this); });
}

// The one label serves as both window and web-view label, so a grant applies if either kind of
// pattern matches it. The address is passed on only for remote pages, since a local caller is
// matched by the flag alone.
bool App::page_may_call(std::string_view command, std::string_view label, std::string_view page_url) const {
    CallerOrigin origin;
    origin.local = is_local_page_url(page_url);
    if (!origin.local) origin.url = std::string(page_url);
    return !context_.acl.check(command, label, label, origin).empty();
}

// True if the page may call at least one command. Each allowed entry only suggests a command to
// try; page_may_call then applies origin, labels and denials, so a command that is allowed and
// also denied for this page does not count.
bool App::page_is_granted(std::string_view label, std::string_view page_url) const {
    for (const auto& entry : context_.acl.allowed())
        if (page_may_call(entry.command, label, page_url)) return true;
    return false;
}

Status App::notify(std::string_view title, std::string_view body) { return backend_->notify(title, body); }

Result<std::filesystem::path> App::downloads_dir() { return backend_->downloads_dir(); }

Result<menu::Entry> App::standard_item(menu::Standard kind, std::string label,
                                       std::optional<menu::AboutMetadata> about) {
    if (auto ready = backend_->menu_service_ready(); !ready) return std::move(ready).take_error();
    return std::make_shared<const menu::Item>(menu::StandardItem{kind, std::move(label), std::move(about)});
}

Result<menu::Entry> App::separator() {
    if (auto ready = backend_->menu_service_ready(); !ready) return std::move(ready).take_error();
    return std::make_shared<const menu::Item>(menu::Separator{});
}

Result<menu::Entry> App::custom_item(std::string id, std::string label, std::optional<std::string> accelerator,
                                     bool enabled) {
    if (auto ready = backend_->menu_service_ready(); !ready) return std::move(ready).take_error();
    // The identifier is what the menu handlers receive when the item is chosen, so without one
    // they could not tell which item it was.
    if (id.empty()) return error("a custom menu item needs an identifier");
    return std::make_shared<const menu::Item>(
        menu::CustomItem{std::move(id), std::move(label), std::move(accelerator), enabled});
}

Result<menu::Entry> App::submenu(std::string title, std::vector<menu::Entry> entries, std::optional<std::string> id,
                                 bool enabled) {
    if (auto ready = backend_->menu_service_ready(); !ready) return std::move(ready).take_error();
    return std::make_shared<const menu::Item>(menu::Submenu{std::move(title), enabled, std::move(id), std::move(entries)});
}

Status App::popup_menu(const Window& window, const menu::Menu& menu, std::optional<ViewPoint> at) {
    if (!backend_->has_window(window.label())) return missing(window.label());
    return backend_->popup_menu(window.label(), menu, at);
}

// Only records the wish and ends the loop. Builder::run does the restart once the loop has
// returned and the worker has stopped; an empty path there means the program now running.
void App::request_restart(std::filesystem::path program) {
    hooks_->restart = true;
    hooks_->restart_program = std::move(program);
    backend_->quit(0);
}

void App::quit(int status) { backend_->quit(status); }

void App::fail_setup(const Error& failure) {
    std::fprintf(stderr, "error while running the set-up hook: %s\n", failure.text.c_str());
    // Clears a restart that the set-up hook may have requested before it failed. Otherwise the
    // program would start itself again instead of exiting with 101, and could repeat that
    // endlessly.
    hooks_->restart = false;
    backend_->quit(101);
}

void App::deliver_menu_event(const std::string& id) {
    for (auto& handler : hooks_->menu_handlers) handler(*this, id);
}

void App::deliver_ipc(IpcCall call) { hooks_->bridge->receive(std::move(call)); }

bool App::deliver_bulk(BulkPart part) { return hooks_->bridge->receive_bulk(std::move(part)); }

// Bulk bytes for the old document can no longer come.
void App::deliver_document_committed(const std::string& webview_label) { hooks_->bridge->end_transfers(webview_label); }

// ---- Builder -----------------------------------------------------------------------

Builder::Builder() = default;
Builder::~Builder() = default;

// Services and menu handlers accumulate in the order they are added, whereas the menu hook,
// dispatcher and set-up hook each keep only the latest value.
Builder& Builder::service(std::unique_ptr<Service> s) {
    services_.push_back(std::move(s));
    return *this;
}
Builder& Builder::menu(MenuHook hook) {
    menu_ = std::move(hook);
    return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
    menu_handlers_.push_back(std::move(handler));
    return *this;
}
Builder& Builder::invoke_handler(Dispatcher dispatcher) {
    dispatcher_ = std::move(dispatcher);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

// Moves services, handlers, dispatcher and set-up hook out of the builder, so one builder is good
// for one application. A failure at any step returns the error and destroys the half-built App.
Result<std::unique_ptr<App>> Builder::build(Context context, std::unique_ptr<Backend> backend) {
    auto app = std::make_unique<App>(std::move(context), std::move(backend));
    // The backend hooks capture this plain pointer. It stays valid when ownership passes to the
    // caller, because moving the unique_ptr does not move the App itself.
    App* raw = app.get();
    app->services_ = std::move(services_);
    app->hooks_->menu_handlers = std::move(menu_handlers_);
    // The bridge gets the access table from app->context_, since the `context` argument has
    // already been moved from.
    app->hooks_->bridge = std::make_unique<Bridge>(*app, app->context_.acl, std::move(dispatcher_));
    app->hooks_->setup = std::move(setup_);

    const UrlOpener* opener = app->service<UrlOpener>();
    BackendHooks hooks;
    hooks.worker = app->worker_.get();
    // The set-up hook runs before the services hear that the application is ready. If it fails,
    // they are not told at all and the application quits.
    hooks.ready = [raw] {
        if (raw->hooks_->setup)
            if (auto status = raw->hooks_->setup(*raw); !status) {
                raw->fail_setup(std::move(status).take_error());
                return;
            }
        for (auto& s : raw->services_) s->ready(*raw);
    };
    hooks.menu_event = [raw](const std::string& id) { raw->deliver_menu_event(id); };
    hooks.ipc = [raw](IpcCall call) { raw->deliver_ipc(std::move(call)); };
    hooks.bulk = [raw](BulkPart part) { return raw->deliver_bulk(std::move(part)); };
    // Handlers are copied before the call: a handler may close its window.
    auto handlers = [raw](const std::string& label) -> App::Hooks::WindowHandlers {
        auto it = raw->hooks_->windows.find(label);
        return it == raw->hooks_->windows.end() ? App::Hooks::WindowHandlers{} : it->second;
    };
    hooks.page_load = [raw, handlers](const std::string& label, LoadEvent event) {
        if (auto h = handlers(label).page_load) h(*raw, WebView(*raw, label), event);
    };
    hooks.document_committed = [raw](const std::string& label) { raw->deliver_document_committed(label); };
    hooks.load_failed = [raw, handlers](const std::string& label, const LoadFailure& failure) {
        auto h = handlers(label).load_failed;
        return h && h(*raw, WebView(*raw, label), failure);
    };
    hooks.web_process_ended = [raw, handlers](const std::string& label, WebProcessEnd reason) {
        // Transfers end even if the window has no handler, and before the handler runs, so one
        // that reloads the page does not meet transfers of the dead process.
        raw->hooks_->bridge->end_transfers(label);
        if (auto h = handlers(label).web_process_ended) h(*raw, WebView(*raw, label), reason);
    };
    hooks.context_menu = [raw, handlers](const std::string& label, const ContextMenuRequest& request) {
        // The result tells whether a handler exists, not what it did with the request.
        auto h = handlers(label).context_menu;
        if (!h) return false;
        h(*raw, Window(*raw, label), request);
        return true;
    };
    hooks.local_page = [raw](std::string_view path) { return raw->context_.page(path); };
    hooks.page_print = [raw](const std::string& label, const std::string& page_url) {
        return raw->page_is_granted(label, page_url);
    };
    hooks.navigation = [raw, handlers](const std::string& label, const NavigationRequest& request) {
        auto h = handlers(label).navigation;
        return h ? h(*raw, WebView(*raw, label), request) : NavigationVerdict::Load;
    };
    hooks.download = [raw, handlers](const std::string& label, const DownloadRequest& request) -> Result<DownloadTarget> {
        auto h = handlers(label).download;
        if (!h) return error("this window takes no downloads");
        return h(*raw, Window(*raw, label), request);
    };

    if (auto status = app->backend_->init(app->context_, std::move(hooks),
                                          bridge_page_scripts(opener && opener->page_link_handling()));
        !status)
        return std::move(status).take_error();
    // Services start after the backend, in the order they were added, and the menu hook comes
    // last. Each step can therefore rely on the ones before it, and the first failure stops the
    // sequence.
    for (auto& s : app->services_)
        if (auto status = s->init(*app); !status)
            return error("failed to initialise the " + std::string(s->name()) + " service: " + status.error());
    if (menu_) {
        auto bar = menu_(*app);
        if (!bar) return std::move(bar).take_error();
        if (auto status = app->backend_->set_menu_bar(*bar); !status) return std::move(status).take_error();
    }
    return app;
}

// Returns only when building fails; otherwise the process ends or is replaced in here. std::exit
// does not destroy local objects, so `app` is not torn down, and clean-up that matters has to
// happen explicitly before it, as with the worker.
Error Builder::run(Context context, std::unique_ptr<Backend> backend) {
    auto built = build(std::move(context), std::move(backend));
    if (!built) return std::move(built).take_error();
    std::unique_ptr<App> app = std::move(*built);
    int status = app->backend_->run();
    // No job outlives the loop: what was not started is dropped, the rest joined.
    app->worker_->stop();
    if (app->hooks_->restart) {
        std::filesystem::path program = app->hooks_->restart_program;
        if (program.empty())
            if (auto running = updater::running_program_file()) program = *running;
        // execv replaces the process without flushing the stdio buffers, so output still waiting
        // there would be lost.
        std::fflush(nullptr);
        // macOS: the new bundle is started through Launch Services as a process of
        // its own; elsewhere the program takes this process's place.
        if (app->backend_->relaunch(program)) std::exit(0);
        const std::string path = program.string();
        // The argument list holds the program path alone, so arguments given to the current
        // process are not passed on. `path` is a named variable because the pointer must stay
        // valid until execv.
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(path.c_str(), argv);
        // execv returns only on failure, so reaching this line means the restart did not happen.
        std::fprintf(stderr, "restarting the application failed: %s\n", path.c_str());
        std::exit(1);
    }
    std::fflush(nullptr);
    std::exit(status);
}

}  // namespace rt
