// The command bridge: a page calls window.__QVA_IPC__.invoke(command, args) and gets
// a promise; the runtime checks the permission tables and hands the request to the
// application's dispatcher, which answers exactly once through the Responder.
//
// Bulk bytes (a long byte array or a typed array under `bytes`) do not travel in the
// JSON message: the message names the argument and its length. Once it has passed
// the permission check it is dispatched without them; a command that takes bulk
// bytes hands back a BulkSink instead of answering, and the message is answered with
// a one-time ticket. The shell's script world then posts the bytes as request bodies
// on the bulk scheme, in pieces of kBulkPiece bytes under that ticket; each piece is
// written to the sink as it arrives, and the piece that completes the bytes carries
// the command's answer. A ticket is good for one set of pieces, from the same web
// view, while it shows the sender's site.
//
// Transfers are bounded: a length longer than the configured limit, or a new
// transfer while the most allowed are in progress, is refused before any command
// sees the request; a transfer ends when its web view commits a new document, when
// its content process ends, and when no bytes arrive for the idle limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/acl.hpp"
#include "runtime/boundary.hpp"
#include "runtime/result.hpp"

namespace rt {

class App;
struct IpcMessage;

// One-shot answer channel back to the calling page. Safe to use from any thread:
// the answer is carried to the page on the main thread. A request whose Responder
// is dropped unanswered is rejected, so every call is answered exactly once.
class Responder {
public:
    using Send = ReplySender;
    Responder(App* app, Send send);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    ~Responder();

    void resolve(const nlohmann::json& value);  // the promise resolves with value
    void resolve_json(std::string json_text);   // value given as JSON text
    void reject(std::string_view error_text);   // the promise rejects with the text
    // To the shell's script world, not the page: post the bulk bytes under `ticket`.
    void hand_ticket(std::string_view ticket);
    // To the shell's script world: the piece arrived, the bytes are not complete yet.
    void want_more();

private:
    struct State;
    void answer(std::string reply);
    std::shared_ptr<State> state_;
};

// Where a command takes bulk bytes: each piece is written at its offset as it
// arrives (pieces may arrive out of order), then finish() gives the answer. A sink
// dropped without finish() is abandoned: it must leave nothing behind.
class BulkSink {
public:
    virtual ~BulkSink() = default;
    virtual Status write(std::uint64_t offset, const std::uint8_t* data, std::size_t size) = 0;
    virtual Result<nlohmann::json> finish() = 0;
};

// An argument whose bytes come apart from the message. A command that takes them
// sets `sink` and leaves the request unanswered; any other answer (an error, or a
// command that has no use for bytes) goes to the page as it is, and no byte moves.
struct BulkArgument {
    std::string key;
    std::uint64_t length = 0;
    std::unique_ptr<BulkSink> sink;
};

// A request as the dispatcher receives it.
struct InvokeRequest {
    std::string command;
    // The argument object. Arrays of integers 0..255 arrive packed as JSON binary
    // values (see ipc_message.hpp) so that large byte arrays stay compact.
    nlohmann::json args = nlohmann::json::object();
    // Set when the page sent a raw byte body instead of an argument object.
    std::optional<std::vector<std::uint8_t>> raw_body;
    std::string window_label;
    std::string webview_label;
    std::vector<ResolvedEntry> entries;  // the granted entries that let it through
    Responder responder;
    std::optional<BulkArgument> bulk;  // the argument that is not in `args`
};

// Returns true when the command is one of the application's; the request has then
// been answered, or will be by a task the dispatcher started.
using Dispatcher = std::function<bool(App&, InvokeRequest&)>;

// The page-side texts a refused or unknown command is rejected with.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// The scripts that make up the bridge in every web view: the page's API in the main
// world, the transport in the shell's own script world (with the link handover when
// the application hands outside links to the system).
PageScripts bridge_page_scripts(bool link_handover);

// The runtime's side of the bridge, owned by the App (main thread only). It judges
// each request by the document that sent it and the permission tables, hands what
// passes to the dispatcher, and keeps the bulk transfers that wait for their pieces:
// a transfer opens when a command takes bulk bytes, and ends when its last piece is
// written, when a piece is refused, when its web view's page is gone, or when it has
// received nothing for the idle limit.
class Bridge {
public:
    Bridge(App& app, const Acl& acl, Dispatcher dispatcher);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void receive(IpcCall call);
    // False when the part is refused: its request has been answered.
    bool receive_bulk(BulkPart part);
    void end_transfers(std::string_view webview_label);

    // Transfers outstanding at once; a further one is refused, none is ever dropped
    // to make room.
    static constexpr std::size_t kMaxTransfers = 64;

private:
    // A command that took bulk bytes and waits for their pieces.
    struct Transfer {
        std::string document_url;  // the sender, whose site the web view must still show
        std::string webview_label;
        std::string command;
        std::uint64_t length = 0;
        std::uint64_t pieces = 0;                      // how many make up the bytes (one when there are none)
        std::set<std::uint64_t> arrived;              // which of them have been written whole
        std::map<std::uint64_t, std::uint64_t> open;  // pieces being read: bytes written so far
        std::unique_ptr<BulkSink> sink;
        std::chrono::steady_clock::time_point last_bytes;  // when a part last arrived
    };
    using Transfers = std::map<std::string, Transfer, std::less<>>;  // by ticket
    void dispatch(IpcMessage message, IpcCall& call, std::vector<ResolvedEntry> entries,
                  Responder responder, std::string document_url);
    void open_transfer(InvokeRequest& request, std::string document_url);
    bool end_transfer(Transfers::iterator at, Responder responder, std::string_view error_text);
    // Looks at the transfer again once it may have been idle for the limit.
    void watch_idle(std::string ticket, std::chrono::steady_clock::duration wait);

    App& app_;
    const Acl& acl_;
    Dispatcher dispatcher_;
    Transfers transfers_;
    // Gone with the bridge: a delayed look at a transfer finds out through it.
    std::shared_ptr<const Bridge*> alive_ = std::make_shared<const Bridge*>(this);
};

}  // namespace rt
