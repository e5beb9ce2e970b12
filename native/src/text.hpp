// Small Unicode helpers for outside text: UTF-8 decoding and the White_Space property.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvora::text {

// Decodes one code point at `pos` and advances it; returns U+FFFD and advances one
// byte for a malformed sequence, with `valid` cleared.
char32_t next_code_point(std::string_view s, std::size_t& pos, bool* valid = nullptr);
bool is_valid_utf8(std::string_view s);
bool is_white_space(char32_t c);     // the Unicode White_Space property
bool is_control(char32_t c);         // U+0000..U+001F and U+007F..U+009F
std::string_view trim_white_space(std::string_view s);
void append_utf8(std::string& out, char32_t c);
// Bytes that are not valid UTF-8 become U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace zelvora::text
