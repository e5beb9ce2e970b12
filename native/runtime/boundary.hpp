// The values that cross between the portable window shell and a platform backend:
// what a window is made of, what a web view reports (loads, failures, crashes,
// context-menu requests), and the page requests and bulk bytes a backend hands up.
// Both sides include this header; it includes nothing of either but the result type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace rt {

class App;
class WebView;
class Window;

// Local pages are served under this origin; a web-view address that is not absolute
// ("offline.html") is a local page path.
inline constexpr std::string_view kLocalScheme = "app";
inline constexpr std::string_view kLocalOrigin = "app://localhost";
// Bulk bytes of a page request travel as a request body on this scheme (see bridge.hpp).
inline constexpr std::string_view kBulkScheme = "qva-ipc";
std::string local_page_url(std::string_view path);
bool is_local_page_url(std::string_view url);

// A main-frame load: it started, was redirected, received its first response
// (committed: the document is arriving), finished.
enum class LoadEvent { Started, Redirected, Committed, Finished };

// A main-frame load that ended without a document. Network covers refused, reset,
// unresolvable and TLS failures; Cancelled is a load replaced by another navigation.
struct LoadFailure {
    enum class Kind { Network, Cancelled, Other } kind = Kind::Other;
    std::string url;   // the address that failed
    std::string text;  // the engine's description
};

// A main-frame navigation the page asked for: a link, a form, `location`, or
// `window.open` (new_window: the page asked for a window of its own); or the
// engine's own load of a link or file dropped on the view outside a drop zone.
struct NavigationRequest {
    std::string url;       // where to, as the engine serialised it
    std::string page_url;  // the document that asked (the web view's address then)
    bool new_window = false;
    bool dropped = false;  // the engine loads what was dropped on the view
};
// Load: the engine goes on; Ignore: nothing is loaded and the page stays.
enum class NavigationVerdict { Load, Ignore };

// A navigation the engine turned into a download (a link's `download` attribute, an
// attachment, a type it cannot show).
struct DownloadRequest {
    std::string url;
    std::string page_url;                      // the document shown when it began
    std::optional<std::string> suggested_name; // from the response or the link
    std::optional<std::uint64_t> size;         // announced by the response
};
// Where the engine writes an accepted download, and what hears how it ended: once,
// with success when the file at `path` is complete, else with the failure's text
// (cancelled included). The engine is done with the file when `done` runs.
// `progress`, when set, is told the bytes written so far each time more have
// arrived; an error from it stops the download, and `done` hears that error.
struct DownloadTarget {
    std::string path;
    std::function<void(Status)> done;
    std::function<Status(std::uint64_t written)> progress;
};

// Why a web view's content process went away without being asked to.
enum class WebProcessEnd { Crashed, MemoryLimit };
std::string_view describe(WebProcessEnd reason);

// A point in a web view, in its own logical coordinates.
struct ViewPoint {
    double x = 0, y = 0;
};

// The engine wants to show its own context menu: no page script took the request
// (the keyboard's Menu key or Shift+F10, or a frame without the shell's scripts).
struct ContextMenuRequest {
    bool editable = false;          // the target is a text-editing element
    std::optional<ViewPoint> at;    // where to open it; the pointer when absent
};

// An extra input that acts like a custom menu item without being shown in a menu:
// a key combination in the menu accelerator notation, or a mouse button number
// (8 and 9 are the usual back and forward side buttons).
struct InputBinding {
    std::string accelerator;
    int mouse_button = 0;
    std::string menu_id;
};

// Bulk bytes travel in pieces of this size (the last one shorter): the shell holds
// no more than a few pieces at a time, whatever the size of the bytes.
inline constexpr std::size_t kBulkPiece = std::size_t{1} << 20;
// The longest request message a page may send, the sender's address included.
// Large bytes travel apart, on the bulk scheme; a message is a command's name and
// its small arguments.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
// What a longer one is refused with, unread.
inline std::string message_too_long_text() {
    return "bridge message too long: at most " + std::to_string(kMaxMessageBytes) + " bytes allowed";
}

// Carries a request's answer (JSON text) back to the page that sent it.
using ReplySender = std::function<void(std::string reply_json)>;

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
    ReplySender send;  // main thread only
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
    ReplySender send;  // main thread only; the text is the request's answer
};

struct WindowSpec {
    std::string label;
    std::string url;  // absolute address or local page path
    std::string title;
    double width = 800, height = 600;  // inner size, logical points
    std::optional<std::pair<double, double>> min_size;
    bool resizable = true, minimizable = true, maximizable = true, closable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool centered = false;
    bool visible = true;
    bool focused = true;
    std::optional<std::string> user_agent;   // replaces the web view's own whole
    std::optional<std::string> init_script;  // main frame of every document, before its scripts
    std::function<void(App&, const WebView&, LoadEvent)> on_page_load;
    // A failed main-frame load; return true when the handler shows a page of its own
    // instead of the engine's error page.
    std::function<bool(App&, const WebView&, const LoadFailure&)> on_load_failed;
    // The content process ended abnormally; the view shows nothing live until reloaded.
    std::function<void(App&, const WebView&, WebProcessEnd)> on_web_process_ended;
    // The engine's own context menu is about to open; the handler shows one instead.
    std::function<void(App&, const Window&, const ContextMenuRequest&)> on_context_menu;
    // A main-frame navigation the page asked for; none: every one loads.
    std::function<NavigationVerdict(App&, const WebView&, const NavigationRequest&)> on_navigation;
    // A download started from this window's web view: where to write it, or the
    // refusal's text (nothing is written). None: every download is refused.
    std::function<Result<DownloadTarget>(App&, const Window&, const DownloadRequest&)> on_download;
    std::vector<InputBinding> bindings;
    bool zoom_keys = false;  // Ctrl+= / Ctrl+- / Ctrl+0 zoom the page
    // Fits the size (and minimum size) to the work area of the monitor that shows
    // the window, keeping the given values wherever they fit.
    bool fit_work_area = true;
    // A name under which the window's size, position and maximised state are kept
    // when it closes and brought back, fitted to the monitors, when it is created
    // again at a later start; empty: nothing is kept.
    std::string remember_as;
    // Painted behind the page until its first frame arrives ("#ffffff"); the toolkit's
    // own window colour otherwise.
    std::optional<std::string> background;
};

// Scripts every web view gets, in the order given: main-world scripts run at the
// start of every top-level document; the isolated script runs in the top frame in
// the shell's own script world, where the message channel to the shell lives.
struct PageScripts {
    std::vector<std::string> main_world;
    std::string isolated_world;
};

}  // namespace rt
