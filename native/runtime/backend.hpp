// The boundary between the portable window shell and a platform. Everything a
// backend does is addressed by window label; the runtime never holds widgets. The
// values that cross it live in boundary.hpp, which the runtime includes too: no
// include runs from here back up to the application shell (app.hpp).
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
#include "runtime/context.hpp"
#include "runtime/menu.hpp"
#include "runtime/result.hpp"
#include "runtime/worker.hpp"

namespace rt {

struct BackendHooks {
    Worker* worker = nullptr;  // the application's: work that may take long, off the main thread
    std::function<void()> ready;                            // event loop ready, once
    std::function<void(const std::string& id)> menu_event;  // a custom menu item chosen
    std::function<void(IpcCall)> ipc;                       // a page request
    std::function<bool(BulkPart)> bulk;  // bytes for a ticketed request; false: refused, read no more
    std::function<void(const std::string& label, LoadEvent)> page_load;
    // The main frame committed a new document: whatever the old one started is over.
    std::function<void(const std::string& label)> document_committed;
    // True when the window shows a page of its own instead of the engine's error page.
    std::function<bool(const std::string& label, const LoadFailure&)> load_failed;
    std::function<void(const std::string& label, WebProcessEnd)> web_process_ended;
    // True when the window shows its own menu; the engine's stays closed either way.
    std::function<bool(const std::string& label, const ContextMenuRequest&)> context_menu;
    std::function<Result<std::string>(std::string_view path)> local_page;  // HTML for a path
    // A main-frame navigation the page asked for; Load when absent.
    std::function<NavigationVerdict(const std::string& label, const NavigationRequest&)> navigation;
    // A page asked to be printed (print()): may the document at the address have the
    // print dialog?
    std::function<bool(const std::string& label, const std::string& page_url)> page_print;
    // A download from a window's web view: where to write it, or refused (cancel it).
    std::function<Result<DownloadTarget>(const std::string& label, const DownloadRequest&)> download;
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual Status init(const Context& context, BackendHooks hooks, PageScripts scripts) = 0;
    virtual Status set_menu_bar(const menu::Menu& menu) = 0;
    // Run the event loop; `hooks.ready` is called once it runs. Returns the exit status.
    virtual int run() = 0;
    virtual void quit(int status) = 0;
    virtual Status post(std::function<void()> task) = 0;  // any thread
    // Run `task` on the main thread once `delay` has passed; main thread only.
    // Nothing cancels it: the task checks that what it acts on is still there.
    virtual Status post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    virtual Status create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual Result<bool> is_visible(std::string_view label) = 0;
    virtual Status show(std::string_view label) = 0;
    virtual Status focus(std::string_view label) = 0;
    virtual Status close(std::string_view label) = 0;

    virtual Status eval(std::string_view label, std::string_view script) = 0;
    virtual Status reload(std::string_view label) = 0;
    virtual Status navigate(std::string_view label, std::string_view url) = 0;
    // Shows a local page in place of an address that failed to load, the way the
    // engine shows its error page: the page takes no back/forward entry of its own
    // (going back or forward to that entry loads the address again).
    virtual Status show_in_place_of(std::string_view label, std::string_view local_path,
                                    std::string_view failed_url) = 0;
    virtual Result<std::string> url(std::string_view label) = 0;
    // Clears every kind of website data, any age. `done` runs on the main thread
    // once the clearing has ended, with its outcome; not at all when refused here.
    virtual Status clear_browsing_data(std::string_view label, std::function<void(Status)> done) = 0;

    // May the menu service create entries now? (Menus live on the main thread.)
    virtual Status menu_service_ready() = 0;
    // At the pointer, or at a point of the web view; closes any pop-up still open.
    virtual Status popup_menu(std::string_view label, const menu::Menu& menu, std::optional<ViewPoint> at) = 0;

    virtual Status open_url(std::string_view url) = 0;
    // A desktop notification of the application (title and one line of text).
    virtual Status notify(std::string_view title, std::string_view body) = 0;
    virtual Result<std::filesystem::path> downloads_dir() = 0;

    // After the loop has ended: starts `program` as a new instance of the
    // application, the way the system starts applications, and returns once it is
    // on its way; the caller then exits. The default starts nothing: the program
    // replaces the running one in place (execv).
    virtual Status relaunch(const std::filesystem::path& program) {
        (void)program;
        return error("no relaunch through the system here");
    }
};

}  // namespace rt
