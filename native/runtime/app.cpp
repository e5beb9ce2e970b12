#include "runtime/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "runtime/backend.hpp"
#include "runtime/ipc_message.hpp"
#include "runtime/updater/platform.hpp"
#include "runtime/url/url.hpp"

namespace zelvora::packaged {
extern const std::string_view kIpcApiScript;
extern const std::string_view kIpcTransportScript;
extern const std::string_view kLinkHandoverScript;
}  // namespace zelvora::packaged

namespace rt {

std::string local_page_url(std::string_view path) {
    std::string out(kLocalOrigin);
    if (path.empty() || path.front() != '/') out += '/';
    out += path;
    return out;
}

bool is_local_page_url(std::string_view address) {
    auto parsed = url::parse(address);
    return parsed && parsed->scheme() == kLocalScheme && parsed->hostname() == "localhost";
}

std::string_view describe(WebProcessEnd reason) {
    switch (reason) {
        case WebProcessEnd::Crashed: return "the web process crashed";
        case WebProcessEnd::MemoryLimit: return "the web process exceeded its memory limit";
    }
    return "the web process ended";
}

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

// ---- Window and web-view handles -------------------------------------------------

namespace {
Status missing(std::string_view label) { return error("window `" + std::string(label) + "` not found"); }
}  // namespace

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
Status WebView::clear_browsing_data() const { RT_FORWARD(clear_browsing_data(label_)); }
Result<std::string> WebView::url() const {
    if (!app_->backend().has_window(label_)) return missing(label_).take_error();
    return app_->backend().url(label_);
}
#undef RT_FORWARD

Status UrlOpener::open(App& app, std::string_view address) const { return app.backend().open_url(address); }

// ---- App ---------------------------------------------------------------------------

// A command that takes bulk bytes and waits for their pieces.
struct BulkTransfer {
    std::string document_url;  // the sender, whose site the web view must still show
    std::string webview_label;
    std::uint64_t length = 0;
    std::uint64_t pieces = 0;                      // how many make up the bytes (one when there are none)
    std::set<std::uint64_t> arrived;              // which of them have been written whole
    std::map<std::uint64_t, std::uint64_t> open;  // pieces being read: bytes written so far
    std::unique_ptr<BulkSink> sink;
    std::string command;
};

// Transfers outstanding at once; a page that never posts its bytes cannot pile them up.
constexpr std::size_t kMaxBulkTransfers = 64;

struct App::Hooks {
    std::map<std::string, BulkTransfer, std::less<>> bulk_transfers;  // by ticket
    std::vector<MenuEventHandler> menu_handlers;
    Dispatcher dispatcher;
    SetupHook setup;
    // What each window asked to hear about, by label.
    struct WindowHandlers {
        std::function<void(App&, const WebView&, LoadEvent)> page_load;
        std::function<bool(App&, const WebView&, const LoadFailure&)> load_failed;
        std::function<void(App&, const WebView&, WebProcessEnd)> web_process_ended;
        std::function<void(App&, const Window&, const ContextMenuRequest&)> context_menu;
    };
    std::map<std::string, WindowHandlers, std::less<>> windows;
    std::filesystem::path restart_program;
    bool restart = false;
};

App::App(Context context, std::unique_ptr<Backend> backend)
    : context_(std::move(context)), backend_(std::move(backend)), hooks_(std::make_unique<Hooks>()) {}

App::~App() = default;

std::optional<Window> App::window(std::string_view label) {
    if (!backend_->has_window(label)) return std::nullopt;
    return Window(*this, std::string(label));
}

Result<Window> App::create_window(WindowSpec spec) {
    if (backend_->has_window(spec.label))
        return error("a window labelled `" + spec.label + "` already exists");
    std::string label = spec.label;
    hooks_->windows[label] = {spec.on_page_load, spec.on_load_failed, spec.on_web_process_ended, spec.on_context_menu};
    if (auto created = backend_->create_window(spec); !created) {
        hooks_->windows.erase(label);
        return std::move(created).take_error();
    }
    return Window(*this, label);
}

Status App::post(std::function<void(App&)> task) {
    return backend_->post([this, task = std::move(task)] { task(*this); });
}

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

void App::request_restart(std::filesystem::path program) {
    hooks_->restart = true;
    hooks_->restart_program = std::move(program);
    backend_->quit(0);
}

void App::quit(int status) { backend_->quit(status); }

void App::fail_setup(const Error& failure) {
    std::fprintf(stderr, "error while running the set-up hook: %s\n", failure.text.c_str());
    hooks_->restart = false;
    backend_->quit(101);
}

void App::deliver_menu_event(const std::string& id) {
    for (auto& handler : hooks_->menu_handlers) handler(*this, id);
}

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

void App::deliver_ipc(IpcCall call) {
    Responder responder(this, std::move(call.send));
    const std::string_view text = call.body();
    const std::size_t cut = text.find('\n');
    if (cut == std::string_view::npos) {
        responder.reject("malformed bridge message: no sender address");
        return;
    }
    const std::string document_url(text.substr(0, cut));
    auto message = parse_ipc_message(text.substr(cut + 1));
    call.body_data.reset();  // the text is no longer needed once read
    if (!message) {
        responder.reject(message.error());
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
        entries = context_.acl.check(message->command, call.window_label, call.webview_label, origin);
    }
    if (entries.empty()) {
        responder.reject(not_allowed_text(message->command));
        return;
    }
    dispatch(std::move(*message), std::move(call.window_label), std::move(call.webview_label), std::move(entries),
             std::move(responder), document_url);
}

bool App::deliver_bulk(BulkPart part) {
    auto& transfers = hooks_->bulk_transfers;
    auto it = transfers.find(part.ticket);
    if (it == transfers.end()) {
        Responder(this, std::move(part.send)).reject("bulk bytes without a valid ticket");
        return false;
    }
    BulkTransfer& transfer = it->second;
    // Whatever goes wrong with a part ends the transfer: the sink is dropped, and
    // with it whatever was written.
    const auto fail = [&](std::string_view text) {
        transfers.erase(it);
        Responder(this, std::move(part.send)).reject(text);
        return false;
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
    Responder responder(this, std::move(part.send));
    if (transfer.arrived.size() < transfer.pieces) {
        responder.want_more();
        return true;
    }
    std::unique_ptr<BulkSink> sink = std::move(transfer.sink);
    transfers.erase(it);
    auto answer = sink->finish();
    if (answer)
        responder.resolve(*answer);
    else
        responder.reject(answer.error());
    return true;
}

void App::drop_bulk_transfers(std::string_view webview_label) {
    auto& transfers = hooks_->bulk_transfers;
    for (auto it = transfers.begin(); it != transfers.end();)
        it = it->second.webview_label == webview_label ? transfers.erase(it) : std::next(it);
}

void App::dispatch(IpcMessage message, std::string window_label, std::string webview_label,
                   std::vector<ResolvedEntry> entries, Responder responder, std::string_view document_url) {
    InvokeRequest request{std::move(message.command),
                          std::move(message.args),
                          std::move(message.raw_body),
                          std::move(window_label),
                          std::move(webview_label),
                          std::move(entries),
                          std::move(responder),
                          std::nullopt};
    if (message.bulk_key) request.bulk = BulkArgument{std::move(*message.bulk_key), message.bulk_length, nullptr};
    if (!hooks_->dispatcher || !hooks_->dispatcher(*this, request)) {
        request.responder.reject(not_found_text(request.command));
        return;
    }
    if (!request.bulk || !request.bulk->sink) return;
    // The command takes the bytes: the sender gets a ticket to post them under.
    auto& transfers = hooks_->bulk_transfers;
    if (transfers.size() >= kMaxBulkTransfers) transfers.erase(transfers.begin());
    BulkTransfer transfer;
    transfer.document_url = document_url;
    transfer.webview_label = request.webview_label;
    transfer.length = request.bulk->length;
    transfer.pieces = std::max<std::uint64_t>(1, request.bulk->length / kBulkPiece + (request.bulk->length % kBulkPiece != 0));
    transfer.sink = std::move(request.bulk->sink);
    transfer.command = request.command;
    std::string ticket = new_ticket();
    request.responder.hand_ticket(ticket);
    transfers.emplace(std::move(ticket), std::move(transfer));
}

// ---- Builder -----------------------------------------------------------------------

Builder::Builder() = default;
Builder::~Builder() = default;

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

namespace {

void fill_in(std::string& script, std::string_view marker, std::string_view value) {
    if (auto at = script.find(marker); at != std::string::npos) script.replace(at, marker.size(), value);
}

PageScripts page_scripts(bool link_handover) {
    const std::string piece = std::to_string(kBulkPiece);
    PageScripts scripts;
    std::string api(zelvora::packaged::kIpcApiScript);
    fill_in(api, "/*BULK_PIECE*/", piece);
    scripts.main_world.push_back(std::move(api));
    std::string transport(zelvora::packaged::kIpcTransportScript);
    fill_in(transport, "/*LINK_HANDOVER*/", link_handover ? zelvora::packaged::kLinkHandoverScript : "");
    fill_in(transport, "/*BULK_ORIGIN*/", std::string(kBulkScheme) + "://localhost");
    fill_in(transport, "/*BULK_PIECE*/", piece);
    scripts.isolated_world = std::move(transport);
    return scripts;
}

}  // namespace

Result<std::unique_ptr<App>> Builder::build(Context context, std::unique_ptr<Backend> backend) {
    auto app = std::make_unique<App>(std::move(context), std::move(backend));
    App* raw = app.get();
    app->services_ = std::move(services_);
    app->hooks_->menu_handlers = std::move(menu_handlers_);
    app->hooks_->dispatcher = std::move(dispatcher_);
    app->hooks_->setup = std::move(setup_);

    const UrlOpener* opener = app->service<UrlOpener>();
    BackendHooks hooks;
    hooks.ready = [raw] {
        if (!raw->hooks_->setup) return;
        if (auto status = raw->hooks_->setup(*raw); !status) raw->fail_setup(std::move(status).take_error());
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
    hooks.load_failed = [raw, handlers](const std::string& label, const LoadFailure& failure) {
        auto h = handlers(label).load_failed;
        return h && h(*raw, WebView(*raw, label), failure);
    };
    hooks.web_process_ended = [raw, handlers](const std::string& label, WebProcessEnd reason) {
        raw->drop_bulk_transfers(label);
        if (auto h = handlers(label).web_process_ended) h(*raw, WebView(*raw, label), reason);
    };
    hooks.context_menu = [raw, handlers](const std::string& label, const ContextMenuRequest& request) {
        auto h = handlers(label).context_menu;
        if (!h) return false;
        h(*raw, Window(*raw, label), request);
        return true;
    };
    hooks.local_page = [raw](std::string_view path) { return raw->context_.page(path); };

    if (auto status = app->backend_->init(app->context_, std::move(hooks),
                                          page_scripts(opener && opener->page_link_handling()));
        !status)
        return std::move(status).take_error();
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

Error Builder::run(Context context, std::unique_ptr<Backend> backend) {
    auto built = build(std::move(context), std::move(backend));
    if (!built) return std::move(built).take_error();
    std::unique_ptr<App> app = std::move(*built);
    int status = app->backend_->run();
    if (app->hooks_->restart) {
        std::filesystem::path program = app->hooks_->restart_program;
        if (program.empty())
            if (auto running = updater::running_program_file()) program = *running;
        std::fflush(nullptr);
        const std::string path = program.string();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(path.c_str(), argv);
        std::fprintf(stderr, "restarting the application failed: %s\n", path.c_str());
        std::exit(1);
    }
    std::fflush(nullptr);
    std::exit(status);
}

}  // namespace rt
