#include "runtime/ipc_message.hpp"

#include <vector>

namespace rt {
namespace {

using json = nlohmann::json;

// Builds the DOM like nlohmann's own SAX builder, except that an array stays a
// packed binary value for as long as every element is an integer from 0 to 255.
class PackingBuilder {
public:
    json root;
    std::string error;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) {
        if (v >= 0 && v <= 255 && packing()) return byte(static_cast<std::uint8_t>(v));
        return put(json(v));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        if (v <= 255 && packing()) return byte(static_cast<std::uint8_t>(v));
        return put(json(v));
    }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    bool string(std::string& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        if (!enter()) return false;
        return open(json::object());
    }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        // Start as an empty packed array; unpack on the first element that is no byte.
        return open(json::binary(json::binary_t::container_type{}));
    }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    std::vector<json*> stack_;
    std::string key_;

    bool enter() {
        if (stack_.size() >= kMaxMessageDepth) {
            error = "JSON nested deeper than " + std::to_string(kMaxMessageDepth) + " levels";
            return false;
        }
        return true;
    }
    bool packing() const { return !stack_.empty() && stack_.back()->is_binary(); }
    bool byte(std::uint8_t b) {
        stack_.back()->get_binary().push_back(b);
        return true;
    }
    // Turn a packed array back into an ordinary one before a non-byte element.
    static void unpack(json& array) {
        json::binary_t bytes = std::move(array.get_binary());
        json out = json::array();
        out.get_ref<json::array_t&>().reserve(bytes.size() + 1);
        for (auto b : bytes) out.push_back(b);
        array = std::move(out);
    }
    json* place(json&& value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_binary()) unpack(parent);
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        auto& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(json&& value) {
        place(std::move(value));
        return true;
    }
    bool open(json&& container) {
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

}  // namespace

Result<nlohmann::json> parse_packed_json(std::string_view text) {
    PackingBuilder builder;
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    if (!ok) return error(builder.error.empty() ? "malformed JSON" : builder.error);
    return std::move(builder.root);
}

std::optional<std::vector<std::uint8_t>> as_bytes(nlohmann::json&& value) {
    if (value.is_binary()) return std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
    if (!value.is_array()) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_number_integer() && !element.is_number_unsigned()) return std::nullopt;
        auto v = element.get<std::int64_t>();
        if (element.is_number_unsigned() && element.get<std::uint64_t>() > 255) return std::nullopt;
        if (v < 0 || v > 255) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

Result<IpcMessage> parse_ipc_message(std::string_view text) {
    auto parsed = parse_packed_json(text);
    if (!parsed) return error("invalid IPC message: " + parsed.error());
    json& doc = *parsed;
    if (!doc.is_object()) return error("invalid IPC message: expected a JSON object");
    IpcMessage msg;
    auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_string()) return error("invalid IPC message: missing command name");
    msg.command = cmd->get<std::string>();
    if (auto raw = doc.find("raw"); raw != doc.end()) {
        auto bytes = as_bytes(std::move(*raw));
        if (!bytes) return error("invalid IPC message: raw body must be an array of bytes");
        msg.raw_body = std::move(*bytes);
    } else if (auto args = doc.find("args"); args != doc.end()) {
        if (!args->is_object()) return error("invalid IPC message: arguments must be a JSON object");
        msg.args = std::move(*args);
    }
    return msg;
}

}  // namespace rt
