#include "src/text.hpp"

#include "runtime/utf8.hpp"

namespace zelvora::text {

char32_t next_code_point(std::string_view s, std::size_t& pos, bool* valid) {
    auto fail = [&]() -> char32_t {
        ++pos;
        if (valid) *valid = false;
        return 0xFFFD;
    };
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len;
    char32_t cp, min;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
    else return fail();
    if (pos + len > s.size()) return fail();
    for (int i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return fail();
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
    pos += len;
    return cp;
}

bool is_valid_utf8(std::string_view s) {
    bool valid = true;
    for (std::size_t pos = 0; pos < s.size() && valid;) next_code_point(s, pos, &valid);
    return valid;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_code_point(s, next))) break;
        begin = next;
    }
    std::size_t end = begin, pos = begin;
    while (pos < s.size()) {
        const char32_t c = next_code_point(s, pos);
        if (!is_white_space(c)) end = pos;
    }
    return s.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t c) { rt::utf8::append(out, c); }

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) append_utf8(out, next_code_point(s, pos));
    return out;
}

}  // namespace zelvora::text
