// The boundary between the portable window shell and a platform. Everything a
// backend does is addressed by window label; the runtime never holds widgets.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/context.hpp"
#include "runtime/menu.hpp"
#include "runtime/result.hpp"

namespace rt {

// A page request as the backend received it: the message text that the page-side
// transport sent, who sent it, and how to answer.
struct IpcCall {
    std::string window_label;
    std::string webview_label;
    std::string page_url;  // the calling web view's current address
    // The transport's message, whole (NUL bytes included): the sending document's
    // address, a line break, the JSON request. Kept in the backend's own buffer: a
    // file sent as a byte array makes this hundreds of MiB, so it is not copied.
    std::shared_ptr<const char> body_data;
    std::size_t body_size = 0;
    std::string_view body() const { return {body_data.get(), body_size}; }
    Responder::Send send;  // main thread only
};

// Bytes of one piece of an argument's bytes, posted by the shell's script world as a
// request body on the bulk scheme (kBulkScheme) to /<ticket>/<piece>, under the
// ticket its message was answered with. The backend hands a body over as it reads
// it, in parts and in order; the runtime answers the request through `send` once:
// when it refuses a part (the backend then reads no further) or after the last.
struct BulkPart {
    std::string webview_label;
    std::string page_url;  // the web view's current address
    std::string ticket;
    std::uint64_t piece = 0;  // the piece's number; it starts at piece * kBulkPiece
    std::uint64_t at = 0;     // where in the piece these bytes start
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool last = false;  // the body ends with these bytes (also when reading it failed)
    Responder::Send send;  // main thread only; the text is the request's answer
};

struct BackendHooks {
    std::function<void()> ready;                            // event loop ready, once
    std::function<void(const std::string& id)> menu_event;  // a custom menu item chosen
    std::function<void(IpcCall)> ipc;                       // a page request
    std::function<bool(BulkPart)> bulk;  // bytes for a ticketed request; false: refused, read no more
    std::function<void(const std::string& label, LoadEvent)> page_load;
    // True when the window shows a page of its own instead of the engine's error page.
    std::function<bool(const std::string& label, const LoadFailure&)> load_failed;
    std::function<void(const std::string& label, WebProcessEnd)> web_process_ended;
    // True when the window shows its own menu; the engine's stays closed either way.
    std::function<bool(const std::string& label, const ContextMenuRequest&)> context_menu;
    std::function<Result<std::string>(std::string_view path)> local_page;  // HTML for a path
};

// Scripts every web view gets, in the order given: main-world scripts run at the
// start of every top-level document; the isolated script runs in the top frame in
// the shell's own script world, where the message channel to the shell lives.
struct PageScripts {
    std::vector<std::string> main_world;
    std::string isolated_world;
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
    virtual Result<std::string> url(std::string_view label) = 0;
    virtual Status clear_browsing_data(std::string_view label) = 0;

    // May the menu service create entries now? (Menus live on the main thread.)
    virtual Status menu_service_ready() = 0;
    // At the pointer, or at a point of the web view; closes any pop-up still open.
    virtual Status popup_menu(std::string_view label, const menu::Menu& menu, std::optional<ViewPoint> at) = 0;

    virtual Status open_url(std::string_view url) = 0;
    virtual Result<std::filesystem::path> downloads_dir() = 0;
};

}  // namespace rt
