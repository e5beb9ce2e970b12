#include "src/commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ipc_message.hpp"
#include "src/context_menu.hpp"
#include "src/downloads.hpp"
#include "src/external_links.hpp"
#include "src/start_url.hpp"
#include "src/update.hpp"

namespace zelvora {

namespace {

using json = nlohmann::json;

// How a JSON value is named in a type mismatch.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::object: return "map";
        case json::value_t::array:
        case json::value_t::binary: return "sequence";
        case json::value_t::discarded: break;
    }
    return "value";
}

std::string mismatch(const json& v, const char* expected) {
    return "invalid type: " + describe(v) + ", expected " + expected;
}

// Reads the page-supplied arguments of one request, with the bridge's error texts.
class Args {
public:
    explicit Args(rt::InvokeRequest& request) : request_(request) {}

    std::string fail(const char* key, const std::string& reason) const {
        return "invalid args `" + std::string(key) + "` for command `" + request_.command + "`: " + reason;
    }

    // The value under `key`: an error for a raw body and for a missing required key.
    rt::Result<json*> lookup(const char* key, bool required) {
        if (request_.raw_body)
            return rt::error(fail(key, "command " + request_.command + " expected a value for key " + key +
                                           " but the IPC call used a bytes payload"));
        auto it = request_.args.find(key);
        if (it == request_.args.end()) {
            if (required) return rt::error(fail(key, "command " + request_.command + " missing required key " + key));
            return static_cast<json*>(nullptr);
        }
        return &*it;
    }

    rt::Result<std::string> string(const char* key) {
        auto v = lookup(key, true);
        if (!v) return std::move(v).take_error();
        if (auto wrong = not_text(key, **v)) return rt::error(std::move(*wrong));
        return (*v)->get<std::string>();
    }

    rt::Result<bool> boolean(const char* key) {
        auto v = lookup(key, true);
        if (!v) return std::move(v).take_error();
        if (!(*v)->is_boolean()) return rt::error(fail(key, mismatch(**v, "a boolean")));
        return (*v)->get<bool>();
    }

    rt::Result<std::optional<std::string>> optional_string(const char* key) {
        auto v = lookup(key, false);
        if (!v) return std::move(v).take_error();
        if (!*v || (*v)->is_null()) return std::optional<std::string>();
        if (auto wrong = not_text(key, **v)) return rt::error(std::move(*wrong));
        return std::optional<std::string>((*v)->get<std::string>());
    }

    rt::Result<std::vector<std::uint8_t>> bytes(const char* key) {
        auto v = lookup(key, true);
        if (!v) return std::move(v).take_error();
        json& value = **v;
        if (!value.is_binary() && !value.is_array()) return rt::error(fail(key, mismatch(value, "a sequence of bytes")));
        if (value.is_array())
            for (const auto& element : value) {
                const bool byte = (element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) ||
                                  (element.is_number_integer() && element.get<std::int64_t>() >= 0 &&
                                   element.get<std::int64_t>() <= 255);
                if (!byte) {
                    const bool number = element.is_number();
                    return rt::error(fail(key, (number ? "invalid value: " : "invalid type: ") + describe(element) +
                                                   ", expected a byte (an integer from 0 to 255)"));
                }
            }
        return std::move(*rt::as_bytes(std::move(value)));
    }

private:
    // Text arguments are strings without NUL: the system calls they end up in read
    // C strings, which would end at the first NUL, after the checks saw it all.
    std::optional<std::string> not_text(const char* key, const json& value) const {
        if (!value.is_string()) return fail(key, mismatch(value, "a string"));
        if (value.get_ref<const std::string&>().find('\0') != std::string::npos)
            return fail(key, mismatch(value, "a string without NUL characters"));
        return std::nullopt;
    }

    rt::InvokeRequest& request_;
};

// Bulk bytes of save_download_bytes go straight into the new file as they arrive.
class DownloadSink final : public rt::BulkSink {
public:
    explicit DownloadSink(DownloadFile file) : file_(std::move(file)) {}
    rt::Status write(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        return file_.write(offset, data, size);
    }
    rt::Result<json> finish() override {
        auto path = file_.finish();
        if (!path) return std::move(path).take_error();
        return json(std::move(*path));
    }

private:
    DownloadFile file_;
};

void answer(rt::InvokeRequest& request, const rt::Status& status) {
    if (status)
        request.responder.resolve(nullptr);
    else
        request.responder.reject(status.error());
}

}  // namespace

bool dispatch_command(rt::App& app, rt::InvokeRequest& request) {
    const std::string& name = request.command;
    Args args(request);

    if (name == "retry_start_url") {
        auto responder = std::make_shared<rt::Responder>(std::move(request.responder));
        retry_start_url(app, request.window_label, [responder](rt::Status status) {
            if (status)
                responder->resolve(nullptr);
            else
                responder->reject(status.error());
        });
        return true;
    }
    if (name == "open_external_url") {
        auto url = args.string("url");
        if (!url) return request.responder.reject(url.error()), true;
        answer(request, open_external_url(app, *url));
        return true;
    }
    if (name == "save_download_bytes") {
        // Bytes that come apart from the message are bytes by construction: they are
        // not checked, and go into the file as they arrive.
        const bool bulk = request.bulk && request.bulk->key == "bytes";
        std::vector<std::uint8_t> bytes;
        if (!bulk) {
            auto given = args.bytes("bytes");
            if (!given) return request.responder.reject(given.error()), true;
            bytes = std::move(*given);
        }
        auto filename = args.optional_string("filename");
        if (!filename) return request.responder.reject(filename.error()), true;
        if (bulk) {
            auto file = DownloadFile::create(app, *filename, request.bulk->length);
            if (!file) return request.responder.reject(file.error()), true;
            request.bulk->sink = std::make_unique<DownloadSink>(std::move(*file));
            return true;
        }
        auto saved = save_download_bytes(app, bytes, *filename);
        if (saved)
            request.responder.resolve(*saved);
        else
            request.responder.reject(saved.error());
        return true;
    }
    if (name == "show_web_context_menu") {
        auto editable = args.boolean("editable");
        if (!editable) return request.responder.reject(editable.error()), true;
        auto responder = std::make_shared<rt::Responder>(std::move(request.responder));
        request_web_context_menu(app, request.window_label, *editable, [responder](rt::Status shown) {
            if (shown)
                responder->resolve(nullptr);
            else
                responder->reject(shown.error());
        });
        return true;
    }
    if (name == "check_and_install_update") {
        start_check_and_install_update(app, std::move(request.responder));
        return true;
    }
    return false;
}

}  // namespace zelvora
