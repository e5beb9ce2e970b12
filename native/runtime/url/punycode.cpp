/*
 * Turns the part of a label after its xn-- prefix back into UTF-8. decode copies the literal ASCII
 * before the last hyphen, then reads base-36 integers of varying length from the rest. Each
 * integer yields both a code point and the place to insert it, and adapt retunes the digit
 * thresholds after each insertion. Nothing is kept between calls, and out is left untouched on
 * failure.
 */
#include "runtime/url/punycode.hpp"

#include "runtime/utf8.hpp"

#include <cstdint>
#include <vector>

namespace rt::url::punycode {

namespace {
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0' + 26;
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
}

}  // namespace

bool decode(std::string_view in, std::string& out) {
    std::vector<std::uint32_t> cps;
    std::size_t basic_end = in.rfind('-');
    std::size_t pos = 0;
    if (basic_end != std::string_view::npos) {
        for (std::size_t i = 0; i < basic_end; ++i) {
            unsigned char c = static_cast<unsigned char>(in[i]);
            if (c >= 0x80) return false;
            cps.push_back(c);
        }
        pos = basic_end + 1;
    }
    std::uint32_t n = kInitialN, bias = kInitialBias;
    std::uint64_t i = 0;
    while (pos < in.size()) {
        std::uint64_t old_i = i, w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (pos >= in.size()) return false;
            int d = digit_value(in[pos++]);
            if (d < 0) return false;
            i += static_cast<std::uint64_t>(d) * w;
            if (i > 0x7FFFFFFF) return false;
            std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
            if (static_cast<std::uint32_t>(d) < t) break;
            w *= kBase - t;
            if (w > 0x7FFFFFFF) return false;
        }
        std::uint32_t len = static_cast<std::uint32_t>(cps.size()) + 1;
        bias = adapt(static_cast<std::uint32_t>(i - old_i), len, old_i == 0);
        // i counts through code points and positions together: the quotient by the new length
        // advances n, the remainder is the insertion index. For "bcher-kva" the digits k, v, a
        // give i = 10 + 21 * 35 = 745; with len 6, n becomes 128 + 124 = 252 (ü), inserted at
        // index 1.
        n += static_cast<std::uint32_t>(i / len);
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
        i %= len;
        cps.insert(cps.begin() + static_cast<std::ptrdiff_t>(i), n);
        ++i;
    }
    out.clear();
    for (std::uint32_t cp : cps) rt::utf8::append(out, cp);
    return true;
}

}  // namespace rt::url::punycode
