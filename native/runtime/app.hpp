// The window shell the application runs on: builder, hooks, windows and web views
// found by label, services, menus and the command bridge. It knows nothing of the
// application; everything platform-specific sits behind rt::Backend.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/boundary.hpp"
#include "runtime/bridge.hpp"
#include "runtime/context.hpp"
#include "runtime/menu.hpp"
#include "runtime/result.hpp"
#include "runtime/worker.hpp"

namespace rt {

class App;
class Backend;

class WebView {
public:
    WebView(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    // Each is a request to the web view; none waits for the page.
    Status eval(std::string_view script) const;
    Status reload() const;
    Status navigate(std::string_view url) const;  // absolute address or local page path
    // A local page shown in place of an address that failed, without a history entry
    // of its own (see Backend::show_in_place_of).
    Status show_in_place_of(std::string_view local_path, std::string_view failed_url) const;
    Result<std::string> url() const;
    // Every kind of website data, any age. The clearing ends later: `done` gets its
    // outcome on the main thread (not called when the request itself is refused).
    Status clear_browsing_data(std::function<void(Status)> done) const;

private:
    App* app_;
    std::string label_;
};

class Window {
public:
    Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    Result<bool> is_visible() const;
    Status show() const;
    Status focus() const;
    Status close() const;
    WebView webview() const { return WebView(*app_, label_); }  // one web view per window

private:
    App* app_;
    std::string label_;
};

// A platform service registered with the builder and initialised, in registration
// order, when the application is built.
class Service {
public:
    virtual ~Service() = default;
    virtual std::string_view name() const = 0;
    virtual Status init(App&) { return {}; }
    // The event loop runs and the set-up hook has succeeded (main thread, once).
    virtual void ready(App&) {}
};

// Hands a URL to the operating system's default handler.
class UrlOpener : public Service {
public:
    explicit UrlOpener(bool page_link_handling) : link_handling_(page_link_handling) {}
    std::string_view name() const override { return "opener"; }
    bool page_link_handling() const { return link_handling_; }
    Status open(App& app, std::string_view url) const;

private:
    bool link_handling_;
};

class App {
public:
    App(Context context, std::unique_ptr<Backend> backend);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Context& context() const { return context_; }
    const PackageInfo& package() const { return context_.package; }
    Backend& backend() { return *backend_; }
    // Where work that may take long leaves the main thread (worker.hpp).
    Worker& worker() { return *worker_; }

    std::optional<Window> window(std::string_view label);
    Result<Window> create_window(WindowSpec spec);

    // Run a task on the main thread; callable from any thread. Fails once the event
    // loop no longer accepts tasks.
    Status post(std::function<void(App&)> task);
    // Run a task on the main thread once `delay` has passed (main thread only).
    Status post_after(std::chrono::milliseconds delay, std::function<void(App&)> task);

    // Would the permission tables let a document at `page_url` in the window
    // `label` call `command`? (The check the bridge makes for page requests.)
    bool page_may_call(std::string_view command, std::string_view label, std::string_view page_url) const;
    // May it call any command at all?
    bool page_is_granted(std::string_view label, std::string_view page_url) const;

    // A desktop notification in the application's name.
    Status notify(std::string_view title, std::string_view body);

    template <class T>
    T* service() {
        for (auto& s : services_)
            if (auto* p = dynamic_cast<T*>(s.get())) return p;
        return nullptr;
    }

    // The user's Downloads folder.
    Result<std::filesystem::path> downloads_dir();

    // Menu service: entries and menus are created on the main thread.
    Result<menu::Entry> standard_item(menu::Standard kind, std::string label,
                                      std::optional<menu::AboutMetadata> about = std::nullopt);
    Result<menu::Entry> separator();
    Result<menu::Entry> custom_item(std::string id, std::string label,
                                    std::optional<std::string> accelerator = std::nullopt, bool enabled = true);
    Result<menu::Entry> submenu(std::string title, std::vector<menu::Entry> entries,
                                std::optional<std::string> id = std::nullopt, bool enabled = true);
    // Pop a menu up over a window at the mouse pointer (or at a point of its web
    // view); returns once the pop-up request has been carried out. One pop-up is open
    // at a time: a new one closes the one before.
    Status popup_menu(const Window& window, const menu::Menu& menu, std::optional<ViewPoint> at = std::nullopt);

    // Leave through the normal exit path and start `program` (the running program
    // when empty) again.
    void request_restart(std::filesystem::path program = {});
    void quit(int status = 0);
    // A set-up that continued after the hook returned (work done off the main
    // thread) failed: stop the application as a failed set-up hook does.
    void fail_setup(const Error& error);

    // What the backend hands over from pages (main thread): a request message, and
    // the bytes of a request whose message was answered with a ticket, part by part.
    // False when the part is refused: its request has been answered.
    void deliver_ipc(IpcCall call);
    bool deliver_bulk(BulkPart part);
    // A web view's main frame committed a new document.
    void deliver_document_committed(const std::string& webview_label);

private:
    friend class Builder;
    friend class Responder;
    struct Hooks;
    void deliver_menu_event(const std::string& id);

    Context context_;
    std::unique_ptr<Backend> backend_;
    // After the backend: stopped and joined before the backend goes.
    std::unique_ptr<Worker> worker_;
    std::vector<std::unique_ptr<Service>> services_;
    std::unique_ptr<Hooks> hooks_;
};

using MenuHook = std::function<Result<menu::Menu>(App&)>;
using MenuEventHandler = std::function<void(App&, const std::string& id)>;
using SetupHook = std::function<Status(App&)>;

class Builder {
public:
    Builder();
    ~Builder();
    Builder& service(std::unique_ptr<Service> service);
    Builder& menu(MenuHook hook);
    Builder& on_menu_event(MenuEventHandler handler);
    Builder& invoke_handler(Dispatcher dispatcher);
    Builder& setup(SetupHook hook);

    // Build the application and run its event loop. Does not return while the
    // application runs: the process ends from inside the loop (status 0, or the
    // restart). Returns the error when building fails or the set-up hook fails.
    Error run(Context context, std::unique_ptr<Backend> backend);

    // Build without running: for tests that drive the loop themselves.
    Result<std::unique_ptr<App>> build(Context context, std::unique_ptr<Backend> backend);

private:
    std::vector<std::unique_ptr<Service>> services_;
    MenuHook menu_;
    std::vector<MenuEventHandler> menu_handlers_;
    Dispatcher dispatcher_;
    SetupHook setup_;
};

// The default backend of this platform (GTK 4 + WebKitGTK on Linux), from the
// backend library.
std::unique_ptr<Backend> make_default_backend();

}  // namespace rt
