#include "runtime/ipc_message.hpp"

#include "runtime/utf8.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#ifdef __APPLE__
#include <xlocale.h>  // strtod_l, newlocale
#endif

namespace rt {
namespace {

using json = nlohmann::json;

// A strict JSON reader (RFC 8259) that builds the DOM without recursion and keeps
// arrays of small integers packed as binary values. Files arrive as byte arrays of
// millions of elements, so that case has a fast path of its own: a page-sized
// download parses at memory speed instead of value by value.
class Reader {
public:
    explicit Reader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Result<json> run() {
        json root;
        std::vector<json*> stack;  // each open container
        std::string key;
        for (;;) {
            skip_ws();
            json* parent = stack.empty() ? nullptr : stack.back();
            if (parent && closes_empty(*parent)) {
                ++p_;
                stack.pop_back();
                if (!close_container(stack)) return fail();
                if (stack.empty()) break;
                continue;
            }
            if (parent && parent->is_object() && !read_key(key)) return fail();
            after_comma_ = false;

            json value;
            bool container = false;
            if (!read_value(value, container)) return fail();
            json* placed = place(root, parent, key, std::move(value));
            if (!placed) return fail();
            if (++values_ > kMaxMessageValues)
                return fail("JSON holds more than " + std::to_string(kMaxMessageValues) + " values");
            if (container) {
                if (stack.size() >= kMaxMessageDepth)
                    return fail("JSON nested deeper than " + std::to_string(kMaxMessageDepth) + " levels");
                stack.push_back(placed);  // an array that left the fast path keeps after_comma_
                continue;
            }
            if (stack.empty()) break;
            if (!close_container(stack)) return fail();
            if (stack.empty()) break;
        }
        skip_ws();
        if (p_ != end_) return fail("text after the value");
        return root;
    }

    // The name of the object's first member, when it is "cmd" with a text value;
    // what follows it is not read.
    std::optional<std::string> leading_command() {
        skip_ws();
        if (p_ >= end_ || *p_ != '{') return std::nullopt;
        ++p_;
        skip_ws();
        std::string key;
        std::string name;
        if (!read_key(key) || key != "cmd" || p_ >= end_ || *p_ != '"') return std::nullopt;
        ++p_;
        if (!read_string(name)) return std::nullopt;
        return name;
    }

private:
    const char* begin_;
    const char* p_;
    const char* end_;
    bool after_comma_ = false;  // a "," was read: a value must follow
    bool have_root_ = false;
    std::size_t values_ = 0;  // placed so far; a packed byte array is one
    std::string error_;

    Error fail(std::string what = {}) {
        if (!what.empty()) error_ = std::move(what);
        if (error_.empty()) error_ = "malformed JSON";
        return error(error_ + " at offset " + std::to_string(p_ - begin_));
    }

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // The closing bracket of a container that is still empty ("{}", "[]"); not
    // after a comma, where a value must follow.
    bool closes_empty(const json& container) const {
        const char close = container.is_object() ? '}' : ']';
        return p_ < end_ && *p_ == close && container.empty() && !after_comma_;
    }

    // A member's key and its ':', inside an object.
    bool read_key(std::string& key) {
        if (p_ >= end_ || *p_ != '"') {
            error_ = "expected a key";
            return false;
        }
        ++p_;
        if (!read_string(key)) return false;
        skip_ws();
        if (p_ >= end_ || *p_ != ':') {
            error_ = "expected ':'";
            return false;
        }
        ++p_;
        skip_ws();
        return true;
    }

    // One value. A container comes back empty with `container` set: its members
    // follow in the text (an array of bytes is read whole, or up to its first
    // element that is no byte).
    bool read_value(json& value, bool& container) {
        if (p_ >= end_) {
            error_ = "unexpected end of text";
            return false;
        }
        switch (*p_) {
            case '{':
                ++p_;
                value = json::object();
                container = true;
                return true;
            case '[': return read_array_start(value, container);
            case '"': {
                ++p_;
                std::string text;
                if (!read_string(text)) return false;
                value = std::move(text);
                return true;
            }
            case 't':
                if (!literal("true")) return false;
                value = true;
                return true;
            case 'f':
                if (!literal("false")) return false;
                value = false;
                return true;
            case 'n': return literal("null");
            default: return read_number(value);
        }
    }

    bool read_array_start(json& value, bool& container) {
        ++p_;
        json::binary_t::container_type bytes;
        if (read_bytes(bytes)) {  // the whole array was bytes
            value = json::binary(std::move(bytes));
            return true;
        }
        value = json::array();
        auto& array = value.get_ref<json::array_t&>();
        array.reserve(bytes.size() + 1);
        for (auto b : bytes) array.emplace_back(b);
        values_ += bytes.size();
        container = true;
        after_comma_ = !bytes.empty();
        return true;
    }

    // Puts a value where it belongs: the root, a member of the open object under
    // `key`, or the next element of the open array. Null when a second root follows.
    json* place(json& root, json* parent, const std::string& key, json value) {
        if (!parent) {
            if (have_root_) {
                error_ = "text after the value";
                return nullptr;
            }
            root = std::move(value);
            have_root_ = true;
            return &root;
        }
        if (parent->is_object()) {
            // One meaning per name: readers that kept the first and readers that
            // kept the last would each see another message.
            if (parent->contains(key)) {
                error_ = "duplicate key \"" + key + "\"";
                return nullptr;
            }
            auto& slot = (*parent)[key];
            slot = std::move(value);
            return &slot;
        }
        parent->push_back(std::move(value));
        return &parent->back();
    }

    // After a value inside a container: "," (another value follows) or the closing
    // bracket, which may close several containers in a row.
    bool close_container(std::vector<json*>& stack) {
        for (;;) {
            skip_ws();
            if (stack.empty()) return true;
            json* top = stack.back();
            const char close = top->is_object() ? '}' : ']';
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                after_comma_ = true;
                return true;
            }
            if (p_ < end_ && *p_ == close) {
                ++p_;
                stack.pop_back();
                continue;
            }
            error_ = std::string("expected ',' or '") + close + "'";
            return false;
        }
    }

    bool literal(std::string_view word) {
        if (std::size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
            error_ = "invalid literal";
            return false;
        }
        p_ += word.size();
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // The fast path for "[" already read: integers 0..255 separated by commas. On
    // success the closing "]" has been read. Otherwise the reader stands at the first
    // element that is no byte (or after a "," that precedes it) and `bytes` holds the
    // elements before it.
    bool read_bytes(json::binary_t::container_type& bytes) {
        // Locals, not members: stores into the byte vector may alias any member, which
        // would make the compiler reload the cursor after every element.
        const char* p = p_;
        const char* const end = end_;
        auto ws = [&] {
            while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
        };
        ws();
        if (p < end && *p == ']') {
            p_ = p + 1;
            return true;
        }
        // A guess at the element count (three characters or more each for most files)
        // saves most of the growing; the vector still grows past it when needed.
        bytes.reserve(bytes.size() + std::size_t(end - p) / 3);
        for (;;) {
            const char* start = p;
            unsigned v;
            if (end - p >= 4) {
                // Up to three digits, read without a loop.
                const unsigned d0 = unsigned(p[0] - '0'), d1 = unsigned(p[1] - '0'), d2 = unsigned(p[2] - '0');
                if (d0 > 9 || (d0 == 0 && d1 <= 9)) {
                    p_ = start;
                    return false;
                }
                if (d1 > 9) v = d0, p += 1;
                else if (d2 > 9) v = d0 * 10 + d1, p += 2;
                else v = d0 * 100 + d1 * 10 + d2, p += 3;
            } else {
                v = 0;
                int n = 0;
                while (p < end && digit(*p) && n < 4) v = v * 10 + unsigned(*p++ - '0'), ++n;
                if (n == 0 || (n > 1 && *start == '0')) {
                    p_ = start;
                    return false;
                }
            }
            if (v > 255 || (p < end && (*p == '.' || *p == 'e' || *p == 'E' || digit(*p)))) {
                p_ = start;
                return false;
            }
            bytes.push_back(static_cast<std::uint8_t>(v));
            if (p < end && *p == ',') {  // the usual case: no white space
                ++p;
                ws();
                continue;
            }
            ws();
            if (p < end && *p == ',') {
                ++p;
                ws();
                continue;
            }
            if (p < end && *p == ']') {
                p_ = p + 1;
                return true;
            }
            // Neither: hand the last element back to the general reader, which reports
            // the fault where it stands.
            bytes.pop_back();
            p_ = start;
            return false;
        }
    }

    bool read_number(json& out) {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ >= end_ || !digit(*p_)) {
            error_ = "invalid number";
            return false;
        }
        if (*p_ == '0') ++p_;
        else while (p_ < end_ && digit(*p_)) ++p_;
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ >= end_ || !digit(*p_)) {
                error_ = "invalid number";
                return false;
            }
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !digit(*p_)) {
                error_ = "invalid number";
                return false;
            }
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (integral) {
            if (*start == '-') {
                std::int64_t v;
                if (std::from_chars(start, p_, v).ec == std::errc()) return out = v, true;
            } else {
                std::uint64_t v;
                if (std::from_chars(start, p_, v).ec == std::errc()) return out = v, true;
            }
        }
        const auto d = to_double(start, p_);
        if (!d) {
            error_ = "number out of range";
            return false;
        }
        out = *d;
        return true;
    }

    // The value of a number the grammar above has accepted, correctly rounded and
    // read the same whatever the process's locale (the decimal point is always
    // '.'). A number too large for a double, or so small that it would become zero,
    // is out of range; one that becomes subnormal is not. (Apple's C++ library has
    // no floating-point from_chars before LLVM 20.)
    static std::optional<double> to_double(const char* first, const char* last) {
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        if (!c_locale) return std::nullopt;
        const std::string text(first, last);  // strtod_l reads up to a NUL
        char* end = nullptr;
        const double d = strtod_l(text.c_str(), &end, c_locale);
        if (end != text.c_str() + text.size()) return std::nullopt;
        if (std::isinf(d)) return std::nullopt;
        if (d == 0 && text.find_first_of("123456789") < text.find_first_of("eE")) return std::nullopt;
        return d;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool read_hex4(unsigned& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) return false;
            v = v * 16 + unsigned(h);
        }
        p_ += 4;
        return true;
    }

    // After the opening quote; reads up to and including the closing one.
    bool read_string(std::string& out) {
        out.clear();
        error_ = "invalid string";
        for (;;) {
            const char* run = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
                   static_cast<unsigned char>(*p_) < 0x80)
                ++p_;
            out.append(run, p_);
            if (p_ >= end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                error_.clear();
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!copy_utf8(out)) return false;
                continue;
            }
            // An escape.
            if (++p_ >= end_) return false;
            switch (*p_++) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned u;
                    if (!read_hex4(u)) return false;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        unsigned low;
                        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    } else if (u >= 0xDC00 && u <= 0xDFFF) {
                        return false;
                    }
                    utf8::append(out, u);
                    break;
                }
                default: return false;
            }
        }
    }

    // One well-formed UTF-8 sequence, copied as it stands.
    bool copy_utf8(std::string& out) {
        const auto b0 = static_cast<unsigned char>(*p_);
        int len;
        unsigned cp, min;
        if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
        else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
        else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
        else return false;
        if (end_ - p_ < len) return false;
        for (int i = 1; i < len; ++i) {
            const auto b = static_cast<unsigned char>(p_[i]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.append(p_, len);
        p_ += len;
        return true;
    }
};

}  // namespace

Result<nlohmann::json> parse_packed_json(std::string_view text) { return Reader(text).run(); }

Result<std::string> peek_ipc_command(std::string_view text) {
    if (auto name = Reader(text).leading_command()) return std::move(*name);
    return error("invalid IPC message: the command name must come first");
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

namespace {

Error invalid(std::string_view what) { return error("invalid IPC message: " + std::string(what)); }

Status read_command(json& doc, IpcMessage& msg) {
    auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_string()) return invalid("missing command name");
    msg.command = std::move(cmd->get_ref<std::string&>());
    return {};
}

// A page that sends bytes instead of an argument object: "raw" is the body.
Status read_raw_body(json& raw, IpcMessage& msg) {
    auto bytes = as_bytes(std::move(raw));
    if (!bytes) return invalid("raw body must be an array of bytes");
    msg.raw_body = std::move(*bytes);
    return {};
}

// "bulk" names the argument whose bytes follow apart from the message, "length"
// how many there are.
Status read_bulk(json& doc, IpcMessage& msg) {
    auto bulk = doc.find("bulk");
    if (bulk == doc.end()) return {};
    if (!bulk->is_string() || msg.args.contains(bulk->get_ref<const std::string&>()))
        return invalid("a bulk argument must be named by a key the arguments lack");
    msg.bulk_key = bulk->get<std::string>();
    auto length = doc.find("length");
    if (length == doc.end() || !length->is_number_unsigned()) return invalid("bulk bytes need their length");
    msg.bulk_length = length->get<std::uint64_t>();
    return {};
}

Status read_args(json& args, json& doc, IpcMessage& msg) {
    if (!args.is_object()) return invalid("arguments must be a JSON object");
    msg.args = std::move(args);
    return read_bulk(doc, msg);
}

}  // namespace

Result<IpcMessage> parse_ipc_message(std::string_view text) {
    auto parsed = parse_packed_json(text);
    if (!parsed) return invalid(parsed.error());
    json& doc = *parsed;
    if (!doc.is_object()) return invalid("expected a JSON object");
    IpcMessage msg;
    Status read = read_command(doc, msg);
    if (read) {
        if (auto raw = doc.find("raw"); raw != doc.end())
            read = read_raw_body(*raw, msg);
        else if (auto args = doc.find("args"); args != doc.end())
            read = read_args(*args, doc, msg);
    }
    if (!read) return std::move(read).take_error();
    return msg;
}

}  // namespace rt
