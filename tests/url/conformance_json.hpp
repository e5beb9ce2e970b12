// Reads a conformance data file. The data holds lone UTF-16 surrogates in \u
// escapes, which JavaScript turns into U+FFFD when it converts them to a
// USVString; the same replacement is made here before JSON parsing.
#pragma once

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace url_test {

inline std::string replace_lone_surrogates(const std::string& text) {
    auto hex4 = [&](std::size_t at, unsigned& v) {
        if (at + 4 > text.size()) return false;
        v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
            v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, text[k]), nullptr, 16));
        }
        return true;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        unsigned v = 0;
        if (text[i + 1] == 'u' && hex4(i + 2, v) && v >= 0xD800 && v <= 0xDFFF) {
            unsigned low = 0;
            bool paired = v <= 0xDBFF && i + 11 < text.size() + 0 && text.compare(i + 6, 2, "\\u") == 0 &&
                          hex4(i + 8, low) && low >= 0xDC00 && low <= 0xDFFF;
            if (paired) {
                out.append(text, i, 12);
                i += 11;
            } else {
                out += "\\uFFFD";
                i += 5;
            }
            continue;
        }
        out.append(text, i, 2);
        ++i;
    }
    return out;
}

inline nlohmann::json load_conformance(const std::string& rel) {
    std::ifstream f(std::string(ZELVORA_CONFORMANCE_DIR) + "/" + rel, std::ios::binary);
    if (!f) return nlohmann::json();
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(replace_lone_surrogates(ss.str()));
}

}  // namespace url_test
