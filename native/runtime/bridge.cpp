// The command bridge's runtime side: the answer channel back to a page, the check of
// who sent a request, the hand-over to the application's dispatcher, and the bulk
// transfers that carry a request's bytes in pieces.
#include "runtime/bridge.hpp"

#include <cstdio>
#include <random>

#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "runtime/ipc_message.hpp"
#include "runtime/url/url.hpp"

namespace zelvora::packaged {
extern const std::string_view kIpcApiScript;
extern const std::string_view kIpcTransportScript;
extern const std::string_view kLinkHandoverScript;
}  // namespace zelvora::packaged

namespace rt {

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

// ---- Responder -------------------------------------------------------------------

struct Responder::State {
    App* app;
    Send send;
    std::atomic<bool> answered{false};
};

Responder::Responder(App* app, Send send) : state_(std::make_shared<State>()) {
    state_->app = app;
    state_->send = std::move(send);
}

Responder::~Responder() {
    if (state_ && !state_->answered.load()) reject("the command ended without an answer");
}

void Responder::answer(std::string reply) {
    if (!state_ || state_->answered.exchange(true)) return;
    auto state = state_;
    if (state->app->backend().on_main_thread()) {
        state->send(std::move(reply));
        return;
    }
    auto posted = state->app->post([state, reply = std::move(reply)](App&) mutable { state->send(std::move(reply)); });
    if (!posted) std::fprintf(stderr, "answering a page request failed: %s\n", posted.error().c_str());
}

void Responder::resolve(const nlohmann::json& value) {
    answer("{\"ok\":" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}");
}

void Responder::resolve_json(std::string json_text) { answer("{\"ok\":" + json_text + "}"); }

void Responder::hand_ticket(std::string_view ticket) { answer("{\"ticket\":\"" + std::string(ticket) + "\"}"); }

void Responder::want_more() { answer("{\"more\":true}"); }

void Responder::reject(std::string_view error_text) {
    answer("{\"err\":" + nlohmann::json(std::string(error_text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}");
}

// ---- Page scripts ----------------------------------------------------------------

namespace {

void fill_in(std::string& script, std::string_view marker, std::string_view value) {
    if (auto at = script.find(marker); at != std::string::npos) script.replace(at, marker.size(), value);
}

}  // namespace

PageScripts bridge_page_scripts(bool link_handover) {
    const std::string piece = std::to_string(kBulkPiece);
    PageScripts scripts;
    std::string api(zelvora::packaged::kIpcApiScript);
    fill_in(api, "/*BULK_PIECE*/", piece);
    scripts.main_world.push_back(std::move(api));
    std::string transport(zelvora::packaged::kIpcTransportScript);
    fill_in(transport, "/*LINK_HANDOVER*/", link_handover ? zelvora::packaged::kLinkHandoverScript : "");
    fill_in(transport, "/*BULK_ORIGIN*/", std::string(kBulkScheme) + "://localhost");
    fill_in(transport, "/*BULK_PIECE*/", piece);
    fill_in(transport, "/*MAX_MESSAGE*/", std::to_string(kMaxMessageBytes));
    scripts.isolated_world = std::move(transport);
    return scripts;
}

// ---- Requests --------------------------------------------------------------------

namespace {

// Does the web view, now showing `view_url`, still show the sender's site? Scheme,
// host and port are compared directly: the local pages' scheme has no origin of its
// own in the URL standard.
bool still_shows_sender(std::string_view view_url, std::string_view document_url) {
    auto view = url::parse(view_url);
    auto sender = url::parse(document_url);
    return view && sender && view->scheme() == sender->scheme() && view->hostname() == sender->hostname() &&
           view->port() == sender->port();
}

// 128 random bits, as hex: a ticket nobody can guess.
std::string new_ticket() {
    std::random_device random;
    std::string out;
    char part[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        out += part;
    }
    return out;
}

}  // namespace

Bridge::Bridge(App& app, const Acl& acl, Dispatcher dispatcher)
    : app_(app), acl_(acl), dispatcher_(std::move(dispatcher)) {}

Bridge::~Bridge() = default;

// What is cheap comes first, so that what a page sends costs the shell nothing
// until the page is known to be allowed to send it: the size, the sender's address,
// the command's name at the front of the message, the permission tables; only then
// is the message read whole.
void Bridge::receive(IpcCall call) {
    Responder responder(&app_, std::move(call.send));
    const std::string_view text = call.body();
    if (text.size() > kMaxMessageBytes) {
        responder.reject(message_too_long_text());
        return;
    }
    const std::size_t cut = text.find('\n');
    if (cut == std::string_view::npos) {
        responder.reject("malformed bridge message: no sender address");
        return;
    }
    std::string document_url(text.substr(0, cut));
    const std::string_view json_text = text.substr(cut + 1);
    auto command = peek_ipc_command(json_text);
    if (!command) {
        responder.reject(command.error());
        return;
    }
    // The permission tables judge the document that sent the request. A document
    // that the web view no longer shows (a page calling from its unload handlers
    // while the view moves on, or any page during a cross-site navigation) is not
    // judged at all: it is refused like a caller without a grant.
    std::vector<ResolvedEntry> entries;
    if (still_shows_sender(call.page_url, document_url)) {
        CallerOrigin origin;
        origin.local = is_local_page_url(document_url);
        if (!origin.local) origin.url = document_url;
        entries = acl_.check(*command, call.window_label, call.webview_label, origin);
    }
    if (entries.empty()) {
        responder.reject(not_allowed_text(*command));
        return;
    }
    auto message = parse_ipc_message(json_text);
    call.body_data.reset();  // the text is no longer needed once read
    if (!message) {
        responder.reject(message.error());
        return;
    }
    dispatch(std::move(*message), call, std::move(entries), std::move(responder), std::move(document_url));
}

void Bridge::dispatch(IpcMessage message, IpcCall& call, std::vector<ResolvedEntry> entries, Responder responder,
                      std::string document_url) {
    InvokeRequest request{std::move(message.command),
                          std::move(message.args),
                          std::move(message.raw_body),
                          std::move(call.window_label),
                          std::move(call.webview_label),
                          std::move(entries),
                          std::move(responder),
                          std::nullopt};
    if (message.bulk_key) {
        // Refused before the command runs: it would open a file for bytes that can
        // never come, or cannot fit.
        const std::uint64_t limit = app_.context().config.bridge.max_bulk_bytes;
        if (message.bulk_length > limit) {
            request.responder.reject("bulk bytes too long: " + std::to_string(message.bulk_length) +
                                     " bytes announced, at most " + std::to_string(limit) + " allowed");
            return;
        }
        if (transfers_.size() >= kMaxTransfers) {
            request.responder.reject("too many transfers in progress");
            return;
        }
        request.bulk = BulkArgument{std::move(*message.bulk_key), message.bulk_length, nullptr};
    }
    if (!dispatcher_ || !dispatcher_(app_, request)) {
        request.responder.reject(not_found_text(request.command));
        return;
    }
    if (request.bulk && request.bulk->sink) open_transfer(request, std::move(document_url));
}

// ---- Bulk transfers --------------------------------------------------------------

// The command took the bytes: the sender gets a ticket to post them under.
void Bridge::open_transfer(InvokeRequest& request, std::string document_url) {
    Transfer transfer;
    transfer.document_url = std::move(document_url);
    transfer.webview_label = request.webview_label;
    transfer.command = request.command;
    transfer.length = request.bulk->length;
    transfer.pieces = std::max<std::uint64_t>(1, transfer.length / kBulkPiece + (transfer.length % kBulkPiece != 0));
    transfer.sink = std::move(request.bulk->sink);
    transfer.last_bytes = std::chrono::steady_clock::now();
    std::string ticket = new_ticket();
    request.responder.hand_ticket(ticket);
    transfers_.emplace(ticket, std::move(transfer));
    watch_idle(std::move(ticket), app_.context().config.bridge.bulk_idle_limit);
}

void Bridge::watch_idle(std::string ticket, std::chrono::steady_clock::duration wait) {
    std::weak_ptr<const Bridge*> alive = alive_;
    auto look = [this, alive, ticket] {
        if (alive.expired()) return;
        auto it = transfers_.find(ticket);
        if (it == transfers_.end()) return;  // ended meanwhile
        const auto limit = std::chrono::steady_clock::duration(app_.context().config.bridge.bulk_idle_limit);
        const auto idle = std::chrono::steady_clock::now() - it->second.last_bytes;
        if (idle < limit) {
            watch_idle(ticket, limit - idle);
            return;
        }
        std::fprintf(stderr, "bulk bytes for %s stopped arriving: the transfer ended\n", it->second.command.c_str());
        transfers_.erase(it);
    };
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(wait);
    if (auto posted = app_.backend().post_after(delay, std::move(look)); !posted)
        std::fprintf(stderr, "watching a bulk transfer failed: %s\n", posted.error().c_str());
}

// Whatever goes wrong with a part ends its transfer: the sink is dropped, and with
// it whatever was written.
bool Bridge::end_transfer(Transfers::iterator at, Responder responder, std::string_view error_text) {
    transfers_.erase(at);
    responder.reject(error_text);
    return false;
}

bool Bridge::receive_bulk(BulkPart part) {
    auto it = transfers_.find(part.ticket);
    if (it == transfers_.end()) {
        Responder(&app_, std::move(part.send)).reject("bulk bytes without a valid ticket");
        return false;
    }
    Transfer& transfer = it->second;
    transfer.last_bytes = std::chrono::steady_clock::now();
    const auto fail = [&](std::string_view text) {
        return end_transfer(it, Responder(&app_, std::move(part.send)), text);
    };
    const auto out_of_place = [&] {
        return fail("bulk bytes out of place: piece " + std::to_string(part.piece) + " of " +
                    std::to_string(transfer.pieces) + " with " + std::to_string(part.at + part.size) + " bytes");
    };
    if (part.at == 0) {  // a piece begins
        if (transfer.webview_label != part.webview_label || !still_shows_sender(part.page_url, transfer.document_url))
            return fail(not_allowed_text(transfer.command));
        if (part.piece >= transfer.pieces || transfer.arrived.count(part.piece) || transfer.open.count(part.piece))
            return out_of_place();
        transfer.open[part.piece] = 0;
    }
    auto piece = transfer.open.find(part.piece);
    if (piece == transfer.open.end() || piece->second != part.at) return out_of_place();
    const std::uint64_t offset = part.piece * kBulkPiece;
    const std::uint64_t size = std::min<std::uint64_t>(kBulkPiece, transfer.length - offset);
    if (part.size > size - part.at || (part.last && part.at + part.size != size)) return out_of_place();
    if (auto written = transfer.sink->write(offset + part.at, part.data, part.size); !written)
        return fail(written.error());
    piece->second += part.size;
    if (!part.last) return true;

    transfer.open.erase(piece);
    transfer.arrived.insert(part.piece);
    Responder responder(&app_, std::move(part.send));
    if (transfer.arrived.size() < transfer.pieces) {
        responder.want_more();
        return true;
    }
    std::unique_ptr<BulkSink> sink = std::move(transfer.sink);
    transfers_.erase(it);
    auto answer = sink->finish();
    if (answer)
        responder.resolve(*answer);
    else
        responder.reject(answer.error());
    return true;
}

// Its page is gone: bulk bytes under the web view's tickets can never complete.
void Bridge::end_transfers(std::string_view webview_label) {
    for (auto it = transfers_.begin(); it != transfers_.end();)
        it = it->second.webview_label == webview_label ? transfers_.erase(it) : std::next(it);
}

}  // namespace rt
