#include "runtime/context.hpp"

#include <brotli/decode.h>

namespace rt {

Result<std::string> brotli_decode(std::string_view compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return error("out of memory");
    std::string out;
    const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    size_t avail_in = compressed.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[16384];
        uint8_t* next_out = buffer;
        size_t avail_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    }
    const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    std::string reason = ok ? "" : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    BrotliDecoderDestroyInstance(state);
    if (!ok) return error("corrupt Brotli stream" + (reason.empty() ? "" : ": " + reason));
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as the URL standard does it: a "%" not followed by two hex
// digits stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

}  // namespace

Result<std::string> Context::page(std::string_view request_path) const {
    std::string_view trimmed = request_path;
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string path = percent_decode(trimmed);
    if (path.empty()) path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    auto find = [&](const std::string& key) -> const PackedPage* {
        for (const auto& p : pages)
            if (p.path == key) return &p;
        return nullptr;
    };
    const PackedPage* hit = find(path);
    if (!hit) hit = find(path + ".html");
    if (!hit) hit = find(path + "/index.html");
    if (!hit) hit = find("/index.html");
    if (!hit) return error("no packaged page for `" + std::string(request_path) + "`");
    return brotli_decode(hit->compressed);
}

}  // namespace rt
