// The WHATWG URL Standard's basic URL parser and serializer, written as the
// standard's state machine over UTF-8 bytes. Code points above U+007F are
// always percent-encoded or handed to IDNA whole, so working on bytes gives the
// same results as working on code points once the input is valid UTF-8.
#include "runtime/url/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <cstdlib>
#include <cstring>


namespace rt::url {

namespace {

// ---------------------------------------------------------------------------
// Character tables

constexpr std::uint8_t bit(EncodeSet s) { return static_cast<std::uint8_t>(s); }

// Gives each byte one bit per encode set it belongs to, so a membership test is a single AND. Most
// sets grow out of a smaller one, but fragment and query differ: the backtick is in fragment and
// not in query, "#" the other way round. Bytes above 0x7E count as c0, which feeds each of the
// other sets, so non-ASCII bytes are escaped whichever set is used.
constexpr std::array<std::uint8_t, 256> make_encode_table() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool c0 = c < 0x20 || c > 0x7E;
        bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        bool special_query = query || c == '\'';
        bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
        bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                        (c >= '[' && c <= '^') || c == '|';
        bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
        bool form = component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
        std::uint8_t v = 0;
        if (c0) v |= bit(EncodeSet::c0_control);
        if (fragment) v |= bit(EncodeSet::fragment);
        if (query) v |= bit(EncodeSet::query);
        if (special_query) v |= bit(EncodeSet::special_query);
        if (path) v |= bit(EncodeSet::path);
        if (userinfo) v |= bit(EncodeSet::userinfo);
        if (component) v |= bit(EncodeSet::component);
        if (form) v |= bit(EncodeSet::form);
        t[c] = v;
    }
    return t;
}
constexpr auto kEncode = make_encode_table();

enum : std::uint8_t {
    kForbiddenHost = 1,    // forbidden host code point
    kForbiddenDomain = 2,  // forbidden domain code point
    kAlpha = 4,
    kDigit = 8,
    kHex = 16,
    kSchemeChar = 32,  // alphanumeric, "+", "-", "."
};

constexpr std::array<std::uint8_t, 256> make_class_table() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t v = 0;
        bool fh = c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
                  c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
                  c == ']' || c == '^' || c == '|';
        if (fh) v |= kForbiddenHost;
        // "%" is forbidden in a domain but not in the host of a non-special scheme, where an
        // escape already present is left as it stands.
        if (fh || c < 0x20 || c == '%' || c == 0x7F) v |= kForbiddenDomain;
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (alpha) v |= kAlpha;
        if (digit) v |= kDigit;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= kHex;
        if (alpha || digit || c == '+' || c == '-' || c == '.') v |= kSchemeChar;
        t[c] = v;
    }
    return t;
}
constexpr auto kClass = make_class_table();

// Path state bytes: those the path set encodes, and the segment delimiters
// ("\\" only for special schemes).
enum : std::uint8_t { kPathEncode = 1, kPathDelimiter = 2, kPathBackslash = 4 };
constexpr std::array<std::uint8_t, 256> make_path_table() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = (kEncode[c] & bit(EncodeSet::path)) ? kPathEncode : 0;
    // These assignments must follow the loop: "?" and "#" are also in the path encode set, and
    // overwriting their entries makes them end a segment instead of being escaped.
    t['/'] = t['?'] = t['#'] = kPathDelimiter;
    t['\\'] = kPathBackslash;
    return t;
}
constexpr auto kPathByte = make_path_table();

// Takes an int so that the parser's -1 for the end of input belongs to no class. Callers must
// convert bytes through unsigned char first; a negative char would be mistaken for the end.
inline bool is(int c, std::uint8_t cls) { return c >= 0 && (kClass[static_cast<unsigned>(c)] & cls) != 0; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr char kHexUpper[] = "0123456789ABCDEF";

// "%" is escaped only by the component and form sets, through their "$" to "&" range. With the
// sets used for the parts of a URL, an escape already in the input passes through unchanged
// instead of being escaped twice.
inline void encode_byte(std::string& out, unsigned char c, std::uint8_t set) {
    if (kEncode[c] & set) {
        char buf[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
        out.append(buf, 3);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// Appends in[from, to) encoded with `set`, copying unencoded runs in one go.
inline void encode_run(std::string& out, std::string_view in, std::uint8_t set) {
    const char* p = in.data();
    const char* end = p + in.size();
    while (p < end) {
        const char* run = p;
        while (p < end && !(kEncode[static_cast<unsigned char>(*p)] & set)) ++p;
        if (p != run) out.append(run, static_cast<std::size_t>(p - run));
        if (p < end) encode_byte(out, static_cast<unsigned char>(*p++), set);
    }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Special schemes and their default ports; 0 means "special without a port" (file).
struct SpecialScheme {
    std::string_view name;
    int port;
};
constexpr SpecialScheme kSpecial[] = {{"http", 80}, {"https", 443}, {"ws", 80},
                                      {"wss", 443}, {"ftp", 21},    {"file", 0}};

// Switching on the length leaves at most two comparisons. The indexes are positions in kSpecial,
// so the table cannot be reordered without changing them here. The scheme must already be
// lower-case.
const SpecialScheme* find_special(std::string_view scheme) {
    switch (scheme.size()) {
        case 2:
            return scheme == "ws" ? &kSpecial[2] : nullptr;
        case 3:
            if (scheme == "wss") return &kSpecial[3];
            if (scheme == "ftp") return &kSpecial[4];
            return nullptr;
        case 4:
            if (scheme == "http") return &kSpecial[0];
            if (scheme == "file") return &kSpecial[5];
            return nullptr;
        case 5:
            return scheme == "https" ? &kSpecial[1] : nullptr;
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed
// (the maximal-subpart rules of the Encoding Standard decide how far to skip).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
    auto b = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    std::size_t need;
    // The narrower bounds set below apply to the second byte alone and are reset after it. E0 and
    // F0 raise the lower bound to shut out overlong forms, ED lowers the upper one to shut out
    // surrogates, and F4 lowers it to stay within U+10FFFF. C0 and C1 could start nothing but
    // overlong forms and fall to the last branch.
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad_len = 1;
        return 0;
    }
    std::size_t k = i + 1;
    for (std::size_t n = 0; n < need; ++n, ++k) {
        if (k >= s.size() || b(k) < lo || b(k) > hi) {
            // Counts the lead byte and the continuation bytes that still fitted, never the byte
            // that failed. For E2 82 41 this is 2, so the caller skips two bytes and reads 41
            // again as a character of its own. It is at least 1, so a caller that skips by it
            // moves forward.
            bad_len = k - i;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// ---------------------------------------------------------------------------
// Hosts

constexpr const char* kEmptyHost = "empty host";

// IPv4 number parser. Returns false on failure; values too large saturate.
bool ipv4_number(std::string_view in, std::uint64_t& out) {
    if (in.empty()) return false;
    int radix = 10;
    // "0x" with nothing after it leaves an empty rest, which the loop below turns into 0. A single
    // "0" is too short for either prefix and stays decimal, while "010" is read as octal 8.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        radix = 8;
        in.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char ch : in) {
        int d = hex_value(static_cast<unsigned char>(ch));
        if (d < 0 || d >= radix) return false;
        // The cap below keeps v at no more than 2^32 between rounds, so multiplying by at most 16
        // and adding a digit cannot overflow 64 bits, however long the input is.
        v = v * radix + d;
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturate: only "too big" matters
    }
    out = v;
    return true;
}

bool ends_in_number(std::string_view s) {
    if (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
        if (s.empty()) return false;  // "." alone was a single empty part
    }
    std::size_t dot = s.rfind('.');
    std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char ch : last)
        if (!is(static_cast<unsigned char>(ch), kDigit)) digits = false;
    if (digits) return true;
    std::uint64_t ignored;
    return ipv4_number(last, ignored);
}

Result<std::string> parse_ipv4(std::string_view in) {
    std::string_view parts[5];
    std::size_t n = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= in.size(); ++i) {
        // The end of the input acts as a closing dot, so the last part is stored by the same code
        // as the others and n is at least 1 afterwards.
        if (i == in.size() || in[i] == '.') {
            if (n == 5) return error("invalid IPv4 address: too many parts");
            parts[n++] = in.substr(start, i - start);
            start = i + 1;
        }
    }
    // The fifth slot exists for the empty part after a trailing dot: "1.2.3.4." splits into five
    // parts and drops back to four here, while "1.2.3.4.5" keeps five and is refused.
    if (n > 1 && parts[n - 1].empty()) --n;
    if (n > 4) return error("invalid IPv4 address: too many parts");
    std::uint64_t nums[4];
    for (std::size_t i = 0; i < n; ++i)
        if (!ipv4_number(parts[i], nums[i])) return error("invalid IPv4 address");
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (nums[i] > 255) return error("invalid IPv4 address: part out of range");
    // The last number fills all the bytes the earlier ones leave over. For "127.1" n is 2, so the
    // last number may be anything below 2^24, and the sum is 127 * 2^24 + 1, written out as
    // 127.0.0.1.
    std::uint64_t limit = 1ull << (8 * (5 - n));
    if (nums[n - 1] >= limit) return error("invalid IPv4 address: out of range");
    std::uint64_t v = nums[n - 1];
    for (std::size_t i = 0; i + 1 < n; ++i) v += nums[i] << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((v >> (8 * i)) & 0xFF);
        if (i) out += '.';
    }
    return out;
}

// Takes the text between the brackets and returns the canonical form with the brackets put back.
// piece is the index of the next 16-bit piece to fill. compress is the index just after the "::",
// or -1 when there was none; pieces from there on are moved to the end once the input has been
// read.
Result<std::string> parse_ipv6(std::string_view in) {
    std::uint16_t addr[8] = {};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(in[k]) : -1; };
    const auto bad = [] { return error("invalid IPv6 address"); };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        // "::" stands for at least one zero piece, so the index moves on by one and leaves that
        // piece at its initial 0.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return bad();
        if (at(p) == ':') {
            if (compress != -1) return bad();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is(at(p), kHex)) {
            value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            // The digits just read as hex are really the first decimal number of an embedded IPv4
            // address, so go back and read them again as decimal. The address takes two pieces,
            // hence the limit of 6 on the next line.
            p -= length;
            if (piece > 6) return bad();
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return bad();
                }
                if (!is(at(p), kDigit)) return bad();
                while (is(at(p), kDigit)) {
                    int number = at(p) - '0';
                    // A number that is already 0 cannot take another digit, which refuses leading
                    // zeros such as "01". Unlike parse_ipv4, this part knows no octal or hex.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return bad();
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return bad();
                    ++p;
                }
                // Two decimal numbers share one piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8.
                // piece therefore advances after the second and the fourth number.
                addr[piece] = static_cast<std::uint16_t>(addr[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad();
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end is refused. In "1::" the first colon is consumed here and
            // the second is still ahead, so the next round of the loop takes it as the
            // compression.
            if (at(p) == -1) return bad();
        } else if (at(p) != -1) {
            return bad();
        }
        addr[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end, last one first, leaving zeros in between.
        // For "1::2" compress is 2 and piece 3, so there is one swap: addr[7] and addr[2] change
        // places and 2 becomes the last piece.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(addr[piece], addr[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (addr[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && addr[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs. Because best_len starts
        // at 1, a lone zero piece never qualifies and is written as "0".
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && addr[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // A piece written before the run has already added its own colon, so one more
            // completes the "::". A run at the very start has nothing before it and needs both.
            // The rest of the run is skipped by ignore0.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        int len = 0;
        unsigned v = addr[i];
        char tmp[4];
        int t = 0;
        do {
            tmp[t++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        while (t) buf[len++] = tmp[--t];
        out.append(buf, len);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Whether a lower-case ASCII domain has a label beginning "xn--", which UTS #46
// must check as an A-label. Every other ASCII domain maps to itself lower-cased.
bool has_a_label(std::string_view domain) {
    // A match inside a label, as in "axn--b", does not count, so the search continues from the
    // next byte until a match stands at the start or after a dot.
    for (std::size_t at = domain.find("xn--"); at != std::string_view::npos; at = domain.find("xn--", at + 1))
        if (at == 0 || domain[at - 1] == '.') return true;
    return false;
}

// UTS #46 ToASCII through ICU, the library the web view judges hosts with,
// with the URL Standard's options: CheckBidi and CheckJoiners on,
// non-transitional processing, UseSTD3ASCIIRules off (ICU's switches), and
// CheckHyphens and VerifyDnsLength off. ICU has no switch for the last two and
// always reports them, so exactly their error bits are ignored.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |  // CheckHyphens
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;  // VerifyDnsLength

const UIDNA* uts46() {
    // Opened on first use and then shared by all threads; the language runs the initialiser once
    // even if several threads arrive together. It is never closed. A failed open is remembered as
    // null, and from then on each domain that needs ICU is refused.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return idna;
}

// UTS #46 since version 15.1: without CheckHyphens a label must still not
// begin with "xn--" once decoded ("xn--xn--ab-uyc", or "xn--\uFE0Fxn--..."
// where mapping drops the variation selector). ICU 72 predates that rule; it
// flags such labels only with the hyphen bit that CheckHyphens off ignores,
// so when that bit is set the decoded labels are looked at here.
bool decoded_label_begins_xn(const UIDNA* idna, std::string_view ascii) {
    std::string unicode(ascii.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t len =
        uidna_nameToUnicodeUTF8(idna, ascii.data(), static_cast<std::int32_t>(ascii.size()), unicode.data(),
                                static_cast<std::int32_t>(unicode.size()), &info, &status);
    // A failed conversion, including a buffer that turned out too small, is answered as if the bad
    // prefix had been found, so the caller refuses the domain instead of letting it through
    // unchecked.
    if (U_FAILURE(status)) return true;
    unicode.resize(static_cast<std::size_t>(len));
    // The bound includes size() so that the last label, which no dot follows, is handled like the
    // others; start then becomes size() + 1 and ends the loop.
    for (std::size_t start = 0; start <= unicode.size();) {
        std::size_t dot = unicode.find('.', start);
        if (dot == std::string::npos) dot = unicode.size();
        if (dot - start >= 4 && ascii_iequals(std::string_view(unicode).substr(start, 4), "xn--")) return true;
        start = dot + 1;
    }
    return false;
}

bool domain_to_ascii_icu(std::string_view domain, std::string& out) {
    const UIDNA* idna = uts46();
    // ICU takes 32-bit lengths. The limit keeps both the input length and the doubled buffer size
    // below within that range, so the casts lose nothing.
    if (!idna || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return false;
    out.resize(std::max<std::size_t>(domain.size() * 2, 64));
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t len =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                   static_cast<std::int32_t>(out.size()), &info, &status);
        // The first try uses a guessed size. On overflow ICU still returns the length it needs, so
        // a second try with exactly that size is enough; a second overflow falls through to the
        // failure test. On failure out holds leftovers the caller must not use.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.resize(static_cast<std::size_t>(len));
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
        out.resize(static_cast<std::size_t>(len));
        return !(info.errors & UIDNA_ERROR_HYPHEN_3_4) || !decoded_label_begins_xn(idna, out);
    }
    return false;
}

// ICU's mapping and normalisation cost far more than the rest of a parse, and
// a page's URLs name the same few hosts again and again: the results of the
// ICU path (failures included) are kept per thread in a small table.
class IdnaCache {
public:
    // The return value says whether the domain is known, and ok says whether it converted. For a
    // remembered failure out is not written. The key is the domain as given, so spellings that
    // differ in case have entries of their own.
    bool lookup(std::string_view domain, std::string& out, bool& ok) const {
        auto it = map_.find(domain);
        if (it == map_.end()) return false;
        ok = it->second.has_value();
        if (ok) out = *it->second;
        return true;
    }
    void store(std::string_view domain, const std::string& out, bool ok) {
        // Very long names are not kept, and the table is emptied entirely once it holds 512
        // entries. Together these bound what a thread can accumulate from a stream of distinct
        // hosts; an emptied table costs repeated conversions and nothing else.
        if (domain.size() > 255) return;
        if (map_.size() >= 512) map_.clear();
        map_.emplace(std::string(domain), ok ? std::optional<std::string>(out) : std::nullopt);
    }

private:
    struct Hash {
        using is_transparent = void;
        // is_transparent here, together with std::equal_to<> in the map type, lets find() take a
        // string_view without building a std::string for each lookup. Both are needed for that.
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, std::optional<std::string>, Hash, std::equal_to<>> map_;
};

// The standard's domain to ASCII, without its forbidden code point check
// (parse_host does that). An empty result is a failure.
bool domain_to_ascii(std::string_view domain, std::string& out) {
    // The common case in one pass: ASCII lower-cased, with no label to check as an A-label.
    out.resize(domain.size());
    bool ascii = true;
    // Stops after the first non-ASCII byte and so may leave out half filled. That does no harm,
    // since a successful cache lookup or conversion replaces its contents and a failure makes them
    // meaningless.
    for (std::size_t i = 0; i < domain.size() && ascii; ++i) {
        ascii = static_cast<unsigned char>(domain[i]) < 0x80;
        out[i] = lower(domain[i]);
    }
    if (ascii && !has_a_label(out)) return !out.empty();
    // One table per thread, so lookups and stores need no lock. Plain ASCII names have already
    // returned above and never take up entries.
    thread_local IdnaCache cache;
    bool ok = false;
    if (cache.lookup(domain, out, ok)) return ok;
    ok = domain_to_ascii_icu(domain, out) && !out.empty();
    cache.store(domain, out, ok);
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public helpers

void percent_encode_append(std::string& out, std::string_view in, EncodeSet set) { encode_run(out, in, bit(set)); }

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits
// after it is kept as text. The result can be any bytes at all, so the callers here check it for
// UTF-8 afterwards.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int h = hex_value(static_cast<unsigned char>(in[i + 1]));
            int l = hex_value(static_cast<unsigned char>(in[i + 2]));
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

bool is_valid_utf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        // ASCII runs eight bytes at a time.
        std::uint64_t word;
        // memcpy reads the word at any alignment. The mask picks the top bit of all eight bytes,
        // so the result is zero exactly when they are all ASCII, whatever the machine's byte
        // order.
        if (i + 8 <= in.size() && (std::memcpy(&word, in.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        if (static_cast<unsigned char>(in[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t len = utf8_sequence(in, i, bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 8);
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t bad = 0;
        std::size_t len = utf8_sequence(in, i, bad);
        if (len) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // One U+FFFD replaces a whole ill-formed run as measured by utf8_sequence, not each of
            // its bytes: E2 82 41 becomes U+FFFD followed by "A".
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    const SpecialScheme* s = find_special(scheme);
    // "No default port" covers two cases: a scheme that is not special, and file, which is special
    // but has port 0 in the table.
    if (!s || s->port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(s->port);
}

// Takes one of three routes. A bracketed host is IPv6 whatever the scheme. For other schemes than
// the special ones the text is kept, with controls and non-ASCII escaped, and may be empty. For
// special schemes it is percent-decoded, converted to an ASCII domain, checked, and read as IPv4
// if its last label is a number. The order matters: each step works on the result of the one
// before it.
Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return error("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char ch : input)
            if (is(static_cast<unsigned char>(ch), kForbiddenHost))
                return error("forbidden code point in host");
        std::string out;
        out.reserve(input.size());
        percent_encode_append(out, input, EncodeSet::c0_control);
        return out;
    }
    if (input.empty()) return error(kEmptyHost);
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        // Escapes can decode to ill-formed UTF-8 even though the input itself was well-formed.
        // Repairing it here means the IDNA step is given valid text.
        if (!is_valid_utf8(decoded)) decoded = to_valid_utf8(decoded);
        domain = decoded;
    }
    std::string ascii;
    if (!domain_to_ascii(domain, ascii)) return error("invalid domain name");
    // Checked after decoding and mapping because either can produce delimiters: "a%2Fb" holds no
    // forbidden byte other than "%" until it becomes "a/b", which is refused here.
    for (char ch : ascii)
        if (is(static_cast<unsigned char>(ch), kForbiddenDomain)) return error("forbidden code point in host");
    // Tested on the converted name, so escaped digits are recognised too: "%31%32%37.1" becomes
    // "127.1" and then 127.0.0.1.
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// ---------------------------------------------------------------------------
// The parser

class Parser {
public:
    static Result<Url> parse(std::string_view input, const Url* base);
    static void encode_into(std::string& out, std::string_view input, EncodeSet set);
    static void strip_trailing_spaces_from_opaque_path(Url& url);

private:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    // Lists the bytes that the authority state acts on; it skips over everything else in one go. A
    // byte the state handles but this list lacks would be passed over unseen. The same holds for
    // is_host_delimiter and the host state.
    static bool is_authority_delimiter(char ch, bool special) {
        return ch == '@' || ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\');
    }
    static bool is_host_delimiter(char ch, bool special) {
        return ch == ':' || ch == '[' || ch == ']' || ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\');
    }
    // s must be exactly the two bytes in question. normalized_only accepts "C:" alone; otherwise
    // the older spelling "C|" is accepted as well.
    static bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
        return s.size() == 2 && is(static_cast<unsigned char>(s[0]), kAlpha) &&
               (s[1] == ':' || (!normalized_only && s[1] == '|'));
    }
    // The letter must stand as a whole segment, ended by a delimiter or by the end of the input:
    // "C:/x" and "C|" qualify, "C:x" does not.
    static bool starts_with_windows_drive_letter(std::string_view s) {
        if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
        if (s.size() == 2) return true;
        char c = s[2];
        return c == '/' || c == '\\' || c == '?' || c == '#';
    }
    // Removes the last segment together with its slash: "/a/b" becomes "/a", and "/a" becomes
    // empty. A file path that is just a drive, "/C:", stays as it is, so ".." cannot climb above
    // the drive. An empty path is left alone.
    static void shorten_path(Url& url) {
        std::string& path = url.path_;
        if (url.scheme_ == "file" && path.size() == 3 && path[0] == '/' &&
            is_windows_drive_letter(std::string_view(path).substr(1), true))
            return;
        std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) path.resize(slash);
    }
    static bool is_single_dot(std::string_view s) {
        return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
    }
    // Either dot may be written as %2e in either case, which gives lengths 2, 4 and 6: "..",
    // ".%2e" or "%2e.", and "%2e%2e". The parser compares raw segment text, since the path set
    // never touches "%".
    static bool is_double_dot(std::string_view s) {
        switch (s.size()) {
            case 2:
                return s == "..";
            case 4:
                return (s[0] == '.' && is_single_dot(s.substr(1))) || (s[3] == '.' && is_single_dot(s.substr(0, 3)));
            case 6:
                return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
            default:
                return false;
        }
    }
};

void Parser::encode_into(std::string& out, std::string_view input, EncodeSet set) {
    percent_encode_append(out, input, set);
}

void Parser::strip_trailing_spaces_from_opaque_path(Url& url) {
    // Spaces at the end of an opaque path are kept while a query or fragment follows them. Once
    // both are gone they would end the serialized URL, where clean_input strips them on the next
    // parse, so they are removed to keep href and a fresh parse in agreement.
    if (!url.opaque_path_ || url.fragment_ || url.query_) return;
    while (!url.path_.empty() && url.path_.back() == ' ') url.path_.pop_back();
}

namespace {

// One table lookup per byte tells clean_input whether it has work to do.
enum : std::uint8_t { kTabOrNewline = 1, kNonAscii = 2 };
constexpr std::array<std::uint8_t, 256> make_input_scan_table() {
    std::array<std::uint8_t, 256> t{};
    t['\t'] = t['\n'] = t['\r'] = kTabOrNewline;
    for (int c = 0x80; c < 256; ++c) t[c] = kNonAscii;
    return t;
}
constexpr auto kInputScan = make_input_scan_table();

// Strips leading and trailing C0 controls and spaces, replaces ill-formed
// UTF-8 and then drops tabs and newlines (in that order: the bytes on either
// side of a tab must not join into one code point); returns a view of `input`
// when nothing changes.
std::string_view clean_input(std::string_view input, std::string& storage) {
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    input = input.substr(b, e - b);
    std::uint8_t seen = 0;
    std::size_t i = 0;
    // Eight bytes at a time while they are ASCII and none is below U+000E (so
    // no tab or newline); the first word that may hold either is looked at
    // byte by byte from there on.
    for (; i + 8 <= input.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, input.data() + i, 8);
        // w itself shows the top bit of a non-ASCII byte. The subtraction sets it for a byte below
        // 0x0E: a tab gives 0x09 - 0x0E, which wraps to 0xFB. Words without such bytes cause no
        // borrow, so they pass. Stopping for another low control is harmless, as the byte loop
        // then finds nothing to report.
        if (((w | (w - 0x0E0E0E0E0E0E0E0Eull)) & 0x8080808080808080ull) != 0) break;
    }
    for (; i < input.size(); ++i) seen |= kInputScan[static_cast<unsigned char>(input[i])];
    const bool has_tab_or_newline = seen & kTabOrNewline;
    const bool non_ascii = seen & kNonAscii;
    if (non_ascii && !is_valid_utf8(input)) {
        storage = to_valid_utf8(input);
        input = storage;
    }
    if (has_tab_or_newline) {
        // Built in a separate string because input may already be a view of storage after the
        // repair above. The returned view points into either the caller's text or storage, so both
        // must outlive it.
        std::string kept;
        kept.reserve(input.size());
        for (char ch : input)
            if (ch != '\t' && ch != '\n' && ch != '\r') kept.push_back(ch);
        storage = std::move(kept);
        input = storage;
    }
    return input;
}

}  // namespace

// Runs the state machine with p as the current byte and c = -1 once past the end, so each state
// also gets to see the end. A state that does "--p" hands the same byte to the next state, since
// the loop increments p again. base may be null and is only read. An error returns at once and the
// half-built url is dropped.
Result<Url> Parser::parse(std::string_view raw, const Url* base) {
    std::string storage;
    const std::string_view in = clean_input(raw, storage);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());

    Url url;
    State state = State::scheme_start;
    // Mirrors whether url.scheme_ is special. Each state that sets the scheme must update it too,
    // because it decides about backslashes, empty hosts and the query's encode set.
    bool special = false;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    std::ptrdiff_t buf_start = 0;  // start of the pending run for scheme/authority/host/port
    std::ptrdiff_t seg_start = -1;  // start of the open path segment inside url.path_
    std::string_view carried_segment;  // the file-host drive letter quirk's leftover buffer

    auto rest_from = [&](std::ptrdiff_t k) { return in.substr(static_cast<std::size_t>(k)); };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(in[p]) : -1;
        switch (state) {
            case State::scheme_start:
                if (is(c, kAlpha)) {
                    buf_start = p;
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (is(c, kSchemeChar)) {
                    while (p + 1 < n && is(static_cast<unsigned char>(in[p + 1]), kSchemeChar)) ++p;
                } else if (c == ':') {
                    url.scheme_.assign(in.substr(buf_start, p - buf_start));
                    for (char& ch : url.scheme_) ch = lower(ch);
                    special = find_special(url.scheme_) != nullptr;
                    if (url.scheme_ == "file") {
                        state = State::file;
                    } else if (special && base && base->scheme_ == url.scheme_) {
                        state = State::special_relative_or_authority;
                    } else if (special) {
                        state = State::special_authority_slashes;
                    } else if (p + 1 < n && in[p + 1] == '/') {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        url.opaque_path_ = true;
                        state = State::opaque_path;
                    }
                } else {
                    url.scheme_.clear();
                    state = State::no_scheme;
                    // What looked like a scheme was not followed by a colon, so it is ordinary
                    // text such as "a/b". Reading starts again at byte 0, which p = -1 becomes
                    // after the loop's increment.
                    p = -1;
                }
                break;

            case State::no_scheme:
                if (!base) return error("relative URL without a base");
                if (base->opaque_path_ && c != '#')
                    return error("relative URL against a base that cannot have relative references");
                // A base like mailto:x has no path hierarchy to resolve against, so the one
                // relative reference it allows is a fragment. Its path and query are carried over
                // unchanged.
                if (base->opaque_path_ && c == '#') {
                    url.scheme_ = base->scheme_;
                    special = find_special(url.scheme_) != nullptr;
                    url.path_ = base->path_;
                    url.opaque_path_ = true;
                    url.query_ = base->query_;
                    url.fragment_.emplace();
                    state = State::fragment;
                } else if (base->scheme_ != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && p + 1 < n && in[p + 1] == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                    buf_start = p + 1;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                url.scheme_ = base->scheme_;
                special = find_special(url.scheme_) != nullptr;
                if (c == '/' || (special && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    // How much of the base survives depends on the first byte. An empty reference
                    // keeps path and query, "#f" does too, "?q" keeps the path, and anything else
                    // drops the query and the last path segment: "c" against /a/b?q gives /a/c.
                    // The base's fragment is never copied.
                    url.username_ = base->username_;
                    url.password_ = base->password_;
                    url.host_ = base->host_;
                    url.port_ = base->port_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_.emplace();
                        state = State::fragment;
                    } else if (c != -1) {
                        url.query_.reset();
                        shorten_path(url);
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                    buf_start = p + 1;
                } else {
                    // A reference with a single slash, such as "/x", keeps the base's credentials,
                    // host and port but none of its path or query. With "//" the branches above
                    // keep nothing but the scheme.
                    url.username_ = base->username_;
                    url.password_ = base->password_;
                    url.host_ = base->host_;
                    url.port_ = base->port_;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                if (c == '/' && p + 1 < n && in[p + 1] == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::special_authority_ignore_slashes;
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    buf_start = p;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    std::string& first = password_token_seen ? url.password_ : url.username_;
                    // A second "@" shows that the first one belonged to the credentials, so it is
                    // put back in escaped form: "a@b@c" gives the username "a%40b" and the host
                    // "c".
                    if (at_sign_seen) first += "%40";
                    at_sign_seen = true;
                    for (std::ptrdiff_t k = buf_start; k < p; ++k) {
                        unsigned char ch = static_cast<unsigned char>(in[k]);
                        // The first colon alone separates username from password. Later ones are
                        // data and are escaped by the userinfo set, so "u:p:q@h" has the password
                        // "p%3Aq".
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_byte(password_token_seen ? url.password_ : url.username_, ch,
                                    bit(EncodeSet::userinfo));
                    }
                    buf_start = p + 1;
                } else if (c != -1 && c != '/' && c != '?' && c != '#' && !(special && c == '\\')) {
                    // Most of an authority is ordinary: skip to the next character that matters.
                    while (p + 1 < n && !is_authority_delimiter(in[p + 1], special)) ++p;
                } else {
                    if (at_sign_seen && p == buf_start) return error("missing host after credentials");
                    // The authority has been scanned to its end, and buf_start now lies just after
                    // the last "@", or at the start if there was none. Go back there and read the
                    // same bytes again as host and port.
                    p = buf_start - 1;
                    state = State::host;
                    inside_brackets = false;
                }
                break;

            case State::host:
                if (c == ':' && !inside_brackets) {
                    // A port needs a host in front of it for any scheme, so this test, unlike the
                    // one at the end of the host, does not ask whether the scheme is special.
                    if (p == buf_start) return error(kEmptyHost);
                    auto host = parse_host(in.substr(buf_start, p - buf_start), special);
                    if (!host) return std::move(host).take_error();
                    url.host_ = std::move(host.value());
                    state = State::port;
                    buf_start = p + 1;
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (special && p == buf_start) return error(kEmptyHost);
                    auto host = parse_host(in.substr(buf_start, p - buf_start), special);
                    if (!host) return std::move(host).take_error();
                    url.host_ = std::move(host.value());
                    state = State::path_start;
                    --p;
                } else {
                    // Colons between brackets are part of an IPv6 address, so the port test above
                    // must not see them. Whether the brackets are well placed is left to
                    // parse_host.
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    while (p + 1 < n && !is_host_delimiter(in[p + 1], special)) ++p;
                }
                break;

            case State::port:
                if (is(c, kDigit)) {
                    // accumulate
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (p != buf_start) {
                        std::uint32_t v = 0;
                        for (std::ptrdiff_t k = buf_start; k < p; ++k) {
                            v = v * 10 + static_cast<std::uint32_t>(in[k] - '0');
                            // Checking after each digit keeps v from overflowing on long input
                            // while still allowing leading zeros: "00080" is read as 80.
                            if (v > 65535) return error("port out of range");
                        }
                        auto def = default_port(url.scheme_);
                        if (def && *def == v) url.port_.reset();
                        else url.port_ = static_cast<std::uint16_t>(v);
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return error("invalid port");
                }
                break;

            case State::file:
                url.scheme_ = "file";
                special = true;
                url.host_.emplace();
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme_ == "file") {
                    url.host_ = base->host_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_.emplace();
                        state = State::fragment;
                    } else if (c != -1) {
                        url.query_.reset();
                        if (!starts_with_windows_drive_letter(rest_from(p))) shorten_path(url);
                        else url.path_.clear();
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                    buf_start = p + 1;
                } else {
                    if (base && base->scheme_ == "file") {
                        url.host_ = base->host_;
                        if (!starts_with_windows_drive_letter(rest_from(p)) && base->path_.size() >= 3 &&
                            base->path_[0] == '/' &&
                            is_windows_drive_letter(std::string_view(base->path_).substr(1, 2), true) &&
                            (base->path_.size() == 3 || base->path_[3] == '/'))
                            url.path_.append(base->path_, 0, 3);
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                    std::string_view buffer = in.substr(buf_start, p - buf_start);
                    // Done before the branches because each of them that goes on lets the next
                    // state read this delimiter, or the end of the input, again.
                    --p;
                    if (is_windows_drive_letter(buffer, false)) {
                        carried_segment = buffer;
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host_.emplace();
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return std::move(host).take_error();
                        if (host.value() == "localhost") host.value().clear();
                        url.host_ = std::move(host.value());
                        state = State::path_start;
                    }
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query_.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_.emplace();
                    state = State::fragment;
                } else if (c != -1) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path: {
                // A negative seg_start means that no segment is open. Opening one writes its slash
                // first, so seg_start - 1 is the position of that slash when a dot segment has to
                // be taken out again. A carried drive letter is used once, then cleared.
                if (seg_start < 0) {
                    url.path_ += '/';
                    seg_start = static_cast<std::ptrdiff_t>(url.path_.size());
                    if (!carried_segment.empty()) {
                        url.path_ += carried_segment;
                        carried_segment = {};
                    }
                }
                const bool slash = c == '/' || (special && c == '\\');
                if (c == -1 || slash || c == '?' || c == '#') {
                    std::string_view seg = std::string_view(url.path_).substr(seg_start);
                    if (is_double_dot(seg)) {
                        // Removes the ".." and its slash, then the segment before it. For
                        // "/a/b/.." the path goes from "/a/b" to "/a", and as no slash follows,
                        // one is added to give "/a/". When a slash does follow, the next segment
                        // adds its own. At the root there is nothing left to drop and the result
                        // is "/".
                        url.path_.resize(seg_start - 1);
                        shorten_path(url);
                        if (!slash) url.path_ += '/';
                    } else if (is_single_dot(seg)) {
                        url.path_.resize(seg_start - 1);
                        if (!slash) url.path_ += '/';
                    } else if (url.scheme_ == "file" && seg_start == 1 && is_windows_drive_letter(seg, false)) {
                        // The first segment of a file path is normalised from "C|" to "C:", the
                        // form that shorten_path recognises and protects. A drive-like segment
                        // further along the path is left as written.
                        url.path_[seg_start + 1] = ':';
                    }
                    seg_start = -1;
                    if (c == '?') {
                        url.query_.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_.emplace();
                        state = State::fragment;
                    }
                    if (c == -1) goto done;
                } else {
                    // Take the segment up to the next delimiter in one pass: plain
                    // runs are copied whole, the rest is encoded byte by byte.
                    const std::uint8_t delimiter = kPathDelimiter | (special ? kPathBackslash : 0);
                    // For a scheme that is not special, a backslash matches neither mask and is
                    // copied as an ordinary byte. For a special scheme it ends the segment just as
                    // "/" does.
                    const std::uint8_t stop = kPathEncode | delimiter;
                    std::ptrdiff_t k = p;
                    while (k < n) {
                        const std::ptrdiff_t run = k;
                        while (k < n && !(kPathByte[static_cast<unsigned char>(in[k])] & stop)) ++k;
                        url.path_.append(in.data() + run, static_cast<std::size_t>(k - run));
                        if (k == n || (kPathByte[static_cast<unsigned char>(in[k])] & delimiter)) break;
                        encode_byte(url.path_, static_cast<unsigned char>(in[k++]), bit(EncodeSet::path));
                    }
                    // k stands on the delimiter or at n; stepping back by one lets the loop's
                    // increment land there, so the next round closes the segment.
                    p = k - 1;
                }
                break;
            }

            case State::opaque_path:
                if (c == '?') {
                    url.query_.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_.emplace();
                    state = State::fragment;
                } else if (c != -1) {
                    // Only controls, DEL and non-ASCII bytes are escaped here. Spaces and quotes
                    // stay, so that the text of an opaque path is changed as little as possible.
                    encode_byte(url.path_, static_cast<unsigned char>(c), bit(EncodeSet::c0_control));
                }
                break;

            case State::query:
                if (c == '#') {
                    url.fragment_.emplace();
                    state = State::fragment;
                } else if (c != -1) {
                    std::size_t hash = in.find('#', static_cast<std::size_t>(p));
                    std::ptrdiff_t k = hash == std::string_view::npos ? n : static_cast<std::ptrdiff_t>(hash);
                    // The query runs to the first "#". For special schemes the apostrophe is
                    // escaped as well: "?a'b" is stored as "a%27b" under https and unchanged under
                    // foo.
                    encode_run(*url.query_, in.substr(p, k - p),
                               bit(special ? EncodeSet::special_query : EncodeSet::query));
                    p = k - 1;
                }
                break;

            case State::fragment:
                if (c != -1) {
                    // The fragment takes everything to the end, further "#" characters included:
                    // "#b#c" gives the fragment "b#c".
                    encode_run(*url.fragment_, in.substr(p), bit(EncodeSet::fragment));
                    p = n - 1;
                }
                break;
        }
        // Both conditions are needed: a state may have seen the end and moved p back so that the
        // next state sees it as well, or so that earlier bytes are read again.
        if (c == -1 && p >= n) break;
    }
done:
    return url;
}

// ---------------------------------------------------------------------------
// Url

bool Url::is_special() const { return find_special(scheme_) != nullptr; }

std::optional<std::uint16_t> Url::port_or_default() const {
    // An unset port means the scheme's default, since the parser drops a port equal to it. The
    // result is still empty for file and for schemes that are not special.
    if (port_) return port_;
    return default_port(scheme_);
}

std::string Url::href() const {
    std::string out;
    out.reserve(scheme_.size() + path_.size() + (host_ ? host_->size() : 0) + 16 +
                (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0));
    out += scheme_;
    out += ':';
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += *host_;
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // Without a host, a path such as "//x" would be read back as an authority. The "/." in
        // front prevents that and disappears again in parsing: "foo:/.//x" has the path "//x" and
        // serializes to the same text.
        out += "/.";
    }
    out += path_;
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        std::string out = scheme_ + "://" + host_.value_or("");
        if (port_) out += ":" + std::to_string(*port_);
        return out;
    }
    // Everything else, file URLs included, has the serialized origin "null". Such strings compare
    // equal to one another, so equality of two "null" origins does not show that the URLs belong
    // together.
    return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }
std::string Url::host() const {
    if (!host_) return "";
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}
std::string Url::hostname() const { return host_.value_or(""); }
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }
std::string Url::pathname() const { return path_; }
// A query that is present but empty gives an empty string, although href still prints its "?".
// hash() treats an empty fragment the same way.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

namespace {
// Repairs UTF-8 before dropping tabs and newlines, in the same order as clean_input and for the
// same reason. Unlike clean_input it does not trim spaces or controls at the ends, which the
// setters then encode.
std::string setter_input(std::string_view v) {
    const std::string valid = to_valid_utf8(v);
    std::string s;
    s.reserve(valid.size());
    for (char ch : valid)
        if (ch != '\t' && ch != '\n' && ch != '\r') s.push_back(ch);
    return s;
}
}  // namespace

void Url::set_search(std::string_view search) {
    // An empty string removes the query, whereas "?" alone leaves an empty one that href prints as
    // a bare "?". Removing it may expose trailing spaces in an opaque path, hence the strip.
    if (search.empty()) {
        query_.reset();
        Parser::strip_trailing_spaces_from_opaque_path(*this);
        return;
    }
    if (search.front() == '?') search.remove_prefix(1);
    std::string cleaned = setter_input(search);
    query_.emplace();
    // Both query sets escape "#", so the new text cannot start a fragment when the URL is
    // serialized and parsed again.
    Parser::encode_into(*query_, cleaned, is_special() ? EncodeSet::special_query : EncodeSet::query);
}

void Url::set_hash(std::string_view hash) {
    if (hash.empty()) {
        fragment_.reset();
        Parser::strip_trailing_spaces_from_opaque_path(*this);
        return;
    }
    // Drops one leading "#" and no more. Others stay unescaped, which does no harm because a
    // fragment extends to the end of the URL.
    if (hash.front() == '#') hash.remove_prefix(1);
    std::string cleaned = setter_input(hash);
    fragment_.emplace();
    Parser::encode_into(*fragment_, cleaned, EncodeSet::fragment);
}

Result<Url> parse(std::string_view input, const Url* base) { return Parser::parse(input, base); }

// The base is parsed on its own first, so an invalid base is an error even when the input is
// absolute and would not need it.
Result<Url> parse(std::string_view input, std::string_view base) {
    auto b = Parser::parse(base, nullptr);
    if (!b) return error("invalid base URL: " + b.error());
    return Parser::parse(input, &b.value());
}

// ---------------------------------------------------------------------------
// application/x-www-form-urlencoded

namespace form {

namespace {
// Spaces become "+", so a real plus sign must be escaped, which the form set does: "a b+c" is
// written as "a+b%2Bc". fixed owns the repaired text that s then views.
void serialize_part(std::string& out, std::string_view s) {
    std::string fixed;
    if (!is_valid_utf8(s)) {
        fixed = to_valid_utf8(s);
        s = fixed;
    }
    for (char ch : s) {
        if (ch == ' ') out += '+';
        else encode_byte(out, static_cast<unsigned char>(ch), bit(EncodeSet::form));
    }
}

std::string decode_part(std::string_view s) {
    std::string plus(s);
    // Plus signs must be replaced before the escapes are decoded. In the other order the "+" from
    // "%2B" would turn into a space as well: "a+b%2Bc" has to give "a b+c".
    for (char& ch : plus)
        if (ch == '+') ch = ' ';
    std::string out = percent_decode(plus);
    if (!is_valid_utf8(out)) out = to_valid_utf8(out);
    return out;
}
}  // namespace

std::string serialize(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // An empty out reliably marks the first pair, because each pair writes at least "=", even
        // when its name and value are both empty.
        if (!out.empty()) out += '&';
        serialize_part(out, name);
        out += '=';
        serialize_part(out, value);
    }
    return out;
}

Pairs parse(std::string_view query) {
    Pairs out;
    std::size_t start = 0;
    // At start == size() the loop sees one more empty piece, which is skipped like those between
    // two "&" signs. A leading "?" is not removed here and would become part of the first name.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view seq = query.substr(start, amp - start);
        if (!seq.empty()) {
            // Split at the first "=" and before any decoding, so "a=b=c" gives the value "b=c",
            // and an escaped "&" or "=" stays inside its name or value. A piece without "="
            // becomes a name with an empty value.
            std::size_t eq = seq.find('=');
            std::string_view name = eq == std::string_view::npos ? seq : seq.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1);
            out.emplace_back(decode_part(name), decode_part(value));
        }
        start = amp + 1;
    }
    return out;
}

void append(Pairs& pairs, std::string name, std::string value) {
    pairs.emplace_back(std::move(name), std::move(value));
}

// The first pair with this name keeps its place and takes the value, and later ones are dropped.
// Setting a to 9 in a=1, b=2, a=3 leaves a=9, b=2. Without a match the pair is added at the end.
void set(Pairs& pairs, std::string_view name, std::string value) {
    bool found = false;
    std::size_t out = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].first == name) {
            if (found) continue;
            found = true;
            pairs[i].second = std::move(value);
        }
        // out is where the next kept pair goes and never runs ahead of i. The test avoids moving a
        // pair onto itself, and the resize below cuts off the moved-from leftovers at the end.
        if (out != i) pairs[out] = std::move(pairs[i]);
        ++out;
    }
    pairs.resize(out);
    // value has been moved from only if a match was found, so it is still intact here.
    if (!found) pairs.emplace_back(std::string(name), std::move(value));
}

void remove(Pairs& pairs, std::string_view name) {
    // Removes all pairs with this name and keeps the others in order; a name that does not occur
    // changes nothing.
    std::erase_if(pairs, [&](const auto& p) { return p.first == name; });
}

}  // namespace form

}  // namespace rt::url
