// Punycode (RFC 3492) decoding for checking A-labels in hosts.
#pragma once

#include <string>
#include <string_view>

namespace rt::url::punycode {

// Decodes the part after "xn--" into UTF-8. Returns false on malformed input,
// overflow, or a code point outside Unicode scalar values.
bool decode(std::string_view in, std::string& out);

}  // namespace rt::url::punycode
