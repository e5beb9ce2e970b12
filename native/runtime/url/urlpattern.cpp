// URL Pattern Standard: tokenizer, pattern parser, constructor-string parser,
// URLPatternInit processing, canonicalisation, and per-component matching.
//
// Each component compiles to one RE2 program. RE2 runs in time linear in the
// input and uses no recursion that grows with it, so page-controlled URLs and
// patterns cannot make the permission check blow up. RE2 has no look-around
// and no back-references; patterns that use them fail to compile with a
// description that says so.
#include "runtime/url/urlpattern.hpp"

#include <re2/re2.h>

#include <array>
#include <functional>
#include <utility>
#include <vector>

namespace rt::url {

namespace {

// Internal failure signal; every public entry point converts it into an Error.
struct Failure {
    std::string text;
};
[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }

// ---------------------------------------------------------------------------
// Code points

char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[k]); };
    char32_t c = b(i);
    if (c < 0x80 || i + 1 >= s.size()) {
        len = 1;
        return c;
    }
    if (c < 0xE0) {
        len = 2;
        return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (c < 0xF0 && i + 2 < s.size()) {
        len = 3;
        return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    if (i + 3 < s.size()) {
        len = 4;
        return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    }
    len = 1;
    return c;
}

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Identifier code points as ECMAScript names them. ASCII follows ID_Start and
// ID_Continue exactly; beyond ASCII the blocks of spaces, punctuation, symbols,
// private use and non-characters are excluded and everything else accepted,
// which covers letters of every script without a Unicode property table.
bool non_ascii_identifier(char32_t c, bool first) {
    if (c == 0x200C || c == 0x200D || c == 0x00B7 || c == 0x203F || c == 0x2040 || c == 0x2054 ||
        (c >= 0x0300 && c <= 0x036F) || (c >= 0xFE00 && c <= 0xFE0F))
        return !first;
    if (c == 0x00AA || c == 0x00B5 || c == 0x00BA) return true;
    if (c < 0x00C0 || c == 0x00D7 || c == 0x00F7) return false;
    if (c >= 0x2000 && c <= 0x206F) return false;
    if (c >= 0x2190 && c <= 0x2BFF) return false;
    if ((c >= 0x3000 && c <= 0x3004) || (c >= 0x3008 && c <= 0x3020) || c == 0x3030) return false;
    if ((c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
    if ((c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40 && c != 0xFF3F) ||
        (c >= 0xFF5B && c <= 0xFF65))
        return false;
    if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFFF0 && c <= 0xFFFF) || c > 0x10FFFF) return false;
    return true;
}

bool valid_name_code_point(char32_t c, bool first) {
    if (c < 0x80) {
        if (ascii_alpha(c) || c == '$' || c == '_') return true;
        return !first && ascii_digit(c);
    }
    return non_ascii_identifier(c, first);
}

// ---------------------------------------------------------------------------
// Tokenizer

enum class TokenType { open, close, regexp, name, chr, escaped_char, other_modifier, asterisk, end, invalid_char };

struct Token {
    TokenType type;
    std::size_t index;
    std::string_view value;
};

enum class Policy { strict, lenient };

std::vector<Token> tokenize(std::string_view input, Policy policy) {
    std::vector<Token> tokens;
    std::size_t index = 0, next = 0;
    char32_t cp = 0;
    const std::size_t n = input.size();
    auto seek_and_get = [&](std::size_t at) {
        std::size_t len;
        cp = decode_at(input, at, len);
        next = at + len;
    };
    auto add = [&](TokenType type, std::size_t next_pos, std::size_t value_pos, std::size_t value_len) {
        tokens.push_back({type, index, input.substr(value_pos, value_len)});
        index = next_pos;
    };
    auto add_default = [&](TokenType type) { add(type, next, index, next - index); };
    auto error = [&](std::size_t next_pos, std::size_t value_pos) {
        if (policy == Policy::strict) fail("invalid pattern: unexpected character at " + std::to_string(value_pos));
        add(TokenType::invalid_char, next_pos, value_pos, next_pos - value_pos);
    };
    while (index < n) {
        seek_and_get(index);
        if (cp == '*') {
            add_default(TokenType::asterisk);
        } else if (cp == '+' || cp == '?') {
            add_default(TokenType::other_modifier);
        } else if (cp == '\\') {
            if (index == n - 1) {
                error(next, index);
                continue;
            }
            std::size_t escaped = next;
            seek_and_get(next);
            add(TokenType::escaped_char, next, escaped, next - escaped);
        } else if (cp == '{') {
            add_default(TokenType::open);
        } else if (cp == '}') {
            add_default(TokenType::close);
        } else if (cp == ':') {
            std::size_t pos = next, start = next;
            while (pos < n) {
                seek_and_get(pos);
                if (!valid_name_code_point(cp, pos == start)) break;
                pos = next;
            }
            if (pos <= start) {
                error(start, index);
                continue;
            }
            add(TokenType::name, pos, start, pos - start);
        } else if (cp == '(') {
            int depth = 1;
            std::size_t pos = next, start = next;
            bool bad = false;
            while (pos < n) {
                seek_and_get(pos);
                if (cp >= 0x80) {
                    error(start, index);
                    bad = true;
                    break;
                }
                if (pos == start && cp == '?') {
                    error(start, index);
                    bad = true;
                    break;
                }
                if (cp == '\\') {
                    if (pos == n - 1) {
                        error(start, index);
                        bad = true;
                        break;
                    }
                    seek_and_get(next);
                    if (cp >= 0x80) {
                        error(start, index);
                        bad = true;
                        break;
                    }
                    pos = next;
                    continue;
                }
                if (cp == ')') {
                    if (--depth == 0) {
                        pos = next;
                        break;
                    }
                } else if (cp == '(') {
                    ++depth;
                    if (pos == n - 1) {
                        error(start, index);
                        bad = true;
                        break;
                    }
                    std::size_t tmp = next;
                    seek_and_get(next);
                    if (cp != '?') {
                        error(start, index);
                        bad = true;
                        break;
                    }
                    next = tmp;
                }
                pos = next;
            }
            if (bad) continue;
            if (depth != 0) {
                error(start, index);
                continue;
            }
            std::size_t len = pos - start - 1;
            if (len == 0) {
                error(start, index);
                continue;
            }
            add(TokenType::regexp, pos, start, len);
        } else {
            add_default(TokenType::chr);
        }
    }
    add(TokenType::end, index, index, 0);
    return tokens;
}

// ---------------------------------------------------------------------------
// Parts

enum class PartType { fixed, regexp, segment_wildcard, full_wildcard };
enum class Modifier { none, optional, zero_or_more, one_or_more };

struct Part {
    PartType type;
    std::string value;
    Modifier modifier;
    std::string name, prefix, suffix;
};

struct Options {
    std::string delimiter;
    std::string prefix;
    bool ignore_case = false;
};

const Options kDefaultOptions{"", "", false};
const Options kHostnameOptions{".", "", false};
const Options kPathnameOptions{"/", "/", false};

using Encoder = std::function<std::string(std::string_view)>;

std::string escape_regexp(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string escape_pattern(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string segment_wildcard_regexp(const Options& o) { return "[^" + escape_regexp(o.delimiter) + "]+?"; }
constexpr std::string_view kFullWildcard = ".*";

const char* modifier_string(Modifier m) {
    switch (m) {
        case Modifier::zero_or_more:
            return "*";
        case Modifier::optional:
            return "?";
        case Modifier::one_or_more:
            return "+";
        default:
            return "";
    }
}

class PatternParser {
public:
    PatternParser(std::string_view input, const Options& options, const Encoder& encode)
        : tokens_(tokenize(input, Policy::strict)),
          encode_(encode),
          options_(options),
          segment_wildcard_(segment_wildcard_regexp(options)) {}

    std::vector<Part> run() {
        while (index_ < tokens_.size()) {
            const Token* char_token = try_consume(TokenType::chr);
            const Token* name_token = try_consume(TokenType::name);
            const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
            if (name_token || regexp_or_wildcard) {
                std::string prefix;
                if (char_token) prefix = std::string(char_token->value);
                if (!prefix.empty() && prefix != options_.prefix) {
                    pending_ += prefix;
                    prefix.clear();
                }
                flush_pending();
                const Token* modifier = try_consume_modifier();
                add_part(prefix, name_token, regexp_or_wildcard, "", modifier);
                continue;
            }
            const Token* fixed = char_token;
            if (!fixed) fixed = try_consume(TokenType::escaped_char);
            if (fixed) {
                pending_ += fixed->value;
                continue;
            }
            if (try_consume(TokenType::open)) {
                std::string prefix = consume_text();
                const Token* name = try_consume(TokenType::name);
                const Token* re = try_consume_regexp_or_wildcard(name);
                std::string suffix = consume_text();
                if (!try_consume(TokenType::close)) fail("invalid pattern: missing '}'");
                const Token* modifier = try_consume_modifier();
                add_part(prefix, name, re, suffix, modifier);
                continue;
            }
            flush_pending();
            if (!try_consume(TokenType::end)) fail("invalid pattern: unexpected token");
        }
        return std::move(parts_);
    }

private:
    const Token* try_consume(TokenType type) {
        if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
        return &tokens_[index_++];
    }
    const Token* try_consume_modifier() {
        const Token* t = try_consume(TokenType::other_modifier);
        return t ? t : try_consume(TokenType::asterisk);
    }
    const Token* try_consume_regexp_or_wildcard(const Token* name) {
        const Token* t = try_consume(TokenType::regexp);
        if (!name && !t) t = try_consume(TokenType::asterisk);
        return t;
    }
    std::string consume_text() {
        std::string out;
        for (;;) {
            const Token* t = try_consume(TokenType::chr);
            if (!t) t = try_consume(TokenType::escaped_char);
            if (!t) break;
            out += t->value;
        }
        return out;
    }
    void flush_pending() {
        if (pending_.empty()) return;
        std::string encoded = encode_(pending_);
        pending_.clear();
        parts_.push_back({PartType::fixed, std::move(encoded), Modifier::none, "", "", ""});
    }
    void add_part(const std::string& prefix, const Token* name_token, const Token* re_token,
                  const std::string& suffix, const Token* modifier_token) {
        Modifier modifier = Modifier::none;
        if (modifier_token) {
            if (modifier_token->value == "?") modifier = Modifier::optional;
            else if (modifier_token->value == "*") modifier = Modifier::zero_or_more;
            else if (modifier_token->value == "+") modifier = Modifier::one_or_more;
        }
        if (!name_token && !re_token && modifier == Modifier::none) {
            pending_ += prefix;
            return;
        }
        flush_pending();
        if (!name_token && !re_token) {
            if (prefix.empty()) return;
            parts_.push_back({PartType::fixed, encode_(prefix), modifier, "", "", ""});
            return;
        }
        std::string regexp_value;
        if (!re_token) regexp_value = segment_wildcard_;
        else if (re_token->type == TokenType::asterisk) regexp_value = kFullWildcard;
        else regexp_value = std::string(re_token->value);
        PartType type = PartType::regexp;
        if (regexp_value == segment_wildcard_) {
            type = PartType::segment_wildcard;
            regexp_value.clear();
        } else if (regexp_value == kFullWildcard) {
            type = PartType::full_wildcard;
            regexp_value.clear();
        }
        std::string name;
        if (name_token) name = std::string(name_token->value);
        else name = std::to_string(next_numeric_name_++);
        for (const Part& p : parts_)
            if (p.name == name) fail("invalid pattern: duplicate group name '" + name + "'");
        parts_.push_back({type, std::move(regexp_value), modifier, std::move(name), encode_(prefix), encode_(suffix)});
    }

    std::vector<Token> tokens_;
    const Encoder& encode_;
    const Options& options_;
    std::string segment_wildcard_;
    std::vector<Part> parts_;
    std::string pending_;
    std::size_t index_ = 0;
    int next_numeric_name_ = 0;
};

std::string generate_regexp(const std::vector<Part>& parts, const Options& options, std::vector<std::string>& names) {
    std::string r = "^";
    for (const Part& part : parts) {
        if (part.type == PartType::fixed) {
            if (part.modifier == Modifier::none) r += escape_regexp(part.value);
            else r += "(?:" + escape_regexp(part.value) + ")" + modifier_string(part.modifier);
            continue;
        }
        names.push_back(part.name);
        std::string value = part.value;
        if (part.type == PartType::segment_wildcard) value = segment_wildcard_regexp(options);
        else if (part.type == PartType::full_wildcard) value = kFullWildcard;
        // ECMAScript rejects an empty iteration of an optional group, leaving the
        // group undefined, where RE2 would capture "". For a bare optional
        // full wildcard, ".+" gives RE2 the ECMAScript result.
        if (part.type == PartType::full_wildcard && part.modifier == Modifier::optional && part.prefix.empty() &&
            part.suffix.empty())
            value = ".+";
        const bool single = part.modifier == Modifier::none || part.modifier == Modifier::optional;
        if (part.prefix.empty() && part.suffix.empty()) {
            if (single) r += "(" + value + ")" + modifier_string(part.modifier);
            else r += "((?:" + value + ")" + modifier_string(part.modifier) + ")";
            continue;
        }
        const std::string pre = escape_regexp(part.prefix), suf = escape_regexp(part.suffix);
        if (single) {
            r += "(?:" + pre + "(" + value + ")" + suf + ")" + modifier_string(part.modifier);
            continue;
        }
        r += "(?:" + pre + "((?:" + value + ")(?:" + suf + pre + "(?:" + value + "))*)" + suf + ")";
        if (part.modifier == Modifier::zero_or_more) r += "?";
    }
    r += "$";
    return r;
}

char32_t first_code_point(std::string_view s) {
    std::size_t len;
    return decode_at(s, 0, len);
}

std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        const Part* prev = i > 0 ? &parts[i - 1] : nullptr;
        const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
        if (part.type == PartType::fixed) {
            if (part.modifier == Modifier::none) {
                out += escape_pattern(part.value);
            } else {
                out += "{" + escape_pattern(part.value) + "}" + modifier_string(part.modifier);
            }
            continue;
        }
        const bool custom_name = !ascii_digit(static_cast<unsigned char>(part.name[0]));
        bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
        if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard &&
            part.modifier == Modifier::none && next && next->prefix.empty() && next->suffix.empty()) {
            if (next->type == PartType::fixed) {
                if (!next->value.empty() && valid_name_code_point(first_code_point(next->value), false))
                    needs_grouping = true;
            } else if (ascii_digit(static_cast<unsigned char>(next->name[0]))) {
                needs_grouping = true;
            }
        }
        if (!needs_grouping && part.prefix.empty() && prev && prev->type == PartType::fixed && !prev->value.empty() &&
            !options.prefix.empty() && prev->value.back() == options.prefix[0])
            needs_grouping = true;
        if (needs_grouping) out += "{";
        out += escape_pattern(part.prefix);
        if (custom_name) out += ":" + part.name;
        if (part.type == PartType::regexp) {
            out += "(" + part.value + ")";
        } else if (part.type == PartType::segment_wildcard && !custom_name) {
            out += "(" + segment_wildcard_regexp(options) + ")";
        } else if (part.type == PartType::full_wildcard) {
            if (!custom_name && (!prev || prev->type == PartType::fixed || prev->modifier != Modifier::none ||
                                 needs_grouping || !part.prefix.empty()))
                out += "*";
            else
                out += "(.*)";
        }
        if (part.type == PartType::segment_wildcard && custom_name && !part.suffix.empty() &&
            valid_name_code_point(first_code_point(part.suffix), false))
            out += "\\";
        out += escape_pattern(part.suffix);
        if (needs_grouping) out += "}";
        out += modifier_string(part.modifier);
    }
    return out;
}

// Rewrites the ECMAScript syntax that the generated expressions can contain
// into RE2's: "[^]" (any code point) and "\u" escapes.
std::string to_re2_syntax(std::string_view js) {
    std::string out;
    out.reserve(js.size() + 8);
    bool in_class = false;
    for (std::size_t i = 0; i < js.size(); ++i) {
        char c = js[i];
        if (c == '\\' && i + 1 < js.size()) {
            char e = js[i + 1];
            if (e == 'u' && i + 2 < js.size() && js[i + 2] == '{') {
                std::size_t close = js.find('}', i + 3);
                if (close != std::string_view::npos) {
                    out += "\\x{";
                    out += js.substr(i + 3, close - i - 3);
                    out += '}';
                    i = close;
                    continue;
                }
            } else if (e == 'u' && i + 5 < js.size()) {
                out += "\\x{";
                out += js.substr(i + 2, 4);
                out += '}';
                i += 5;
                continue;
            }
            out += c;
            out += e;
            ++i;
            continue;
        }
        if (!in_class && c == '[') {
            if (js.substr(i, 3) == "[^]") {
                out += "(?s:.)";
                i += 2;
                continue;
            }
            if (js.substr(i, 2) == "[]") {  // matches nothing
                out += "[^\\x00-\\x{10FFFF}]";
                i += 1;
                continue;
            }
            in_class = true;
        } else if (in_class && (c == '[' || js.substr(i, 2) == "&&" || js.substr(i, 2) == "--")) {
            // The "v" flag's nested classes and set operations: RE2 would read
            // them as plain class members and match something else.
            fail("regular expression uses class set operations, which the matcher does not support");
        } else if (in_class && c == ']') {
            in_class = false;
        }
        out += c;
    }
    return out;
}

struct Component {
    std::string pattern;
    std::vector<std::string> names;
    std::unique_ptr<RE2> re;
    bool has_regexp_groups = false;
    // A pattern that is one fixed string (the common case for the permission
    // tables) compares without running the expression.
    std::optional<std::string> exact;
    bool match_all = false;  // "*" alone

    bool match(std::string_view input, std::vector<re2::StringPiece>* groups) const {
        if (!groups) {
            if (match_all) return true;
            if (exact && re->options().case_sensitive()) return input == *exact;
        }
        std::size_t n = names.size() + 1;
        std::vector<re2::StringPiece> local;
        std::vector<re2::StringPiece>& g = groups ? *groups : local;
        g.assign(n, re2::StringPiece());
        return re->Match(re2::StringPiece(input.data(), input.size()), 0, input.size(), RE2::ANCHOR_BOTH, g.data(),
                         static_cast<int>(n));
    }
};

Component compile(std::string_view input, const Encoder& encode, const Options& options) {
    std::vector<Part> parts = PatternParser(input, options, encode).run();
    Component c;
    std::string regexp = generate_regexp(parts, options, c.names);
    RE2::Options ro;
    ro.set_encoding(RE2::Options::EncodingUTF8);
    ro.set_case_sensitive(!options.ignore_case);
    ro.set_log_errors(false);
    ro.set_dot_nl(false);
    c.re = std::make_unique<RE2>(to_re2_syntax(regexp), ro);
    if (!c.re->ok()) fail("invalid regular expression in pattern (" + c.re->error() + ")");
    if (static_cast<std::size_t>(c.re->NumberOfCapturingGroups()) != c.names.size())
        fail("regular expression groups in the pattern do not match its names");
    c.pattern = generate_pattern_string(parts, options);
    for (const Part& p : parts)
        if (p.type == PartType::regexp) c.has_regexp_groups = true;
    if (parts.empty()) c.exact = "";
    else if (parts.size() == 1 && parts[0].type == PartType::fixed && parts[0].modifier == Modifier::none)
        c.exact = parts[0].value;
    c.match_all = parts.size() == 1 && parts[0].type == PartType::full_wildcard &&
                  parts[0].modifier == Modifier::none && parts[0].prefix.empty() && parts[0].suffix.empty();
    return c;
}

// ---------------------------------------------------------------------------
// Canonicalisation of component values

constexpr std::string_view kSpecialSchemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_special_scheme(std::string_view s) {
    for (auto k : kSpecialSchemes)
        if (s == k) return true;
    return false;
}

std::string strip_tab_newline(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

std::string canonicalize_protocol(std::string_view value) {
    if (value.empty()) return std::string();
    auto parsed = parse(std::string(value) + "://dummy.test");
    if (!parsed) fail("invalid protocol '" + std::string(value) + "'");
    return parsed->scheme();
}

std::string canonicalize_userinfo(std::string_view value) {
    std::string out;
    percent_encode_append(out, value, EncodeSet::userinfo);
    return out;
}

std::string canonicalize_hostname(std::string_view value) {
    if (value.empty()) return std::string();
    std::string v = strip_tab_newline(value);
    // A hostname pattern's fixed text must be a whole host: delimiters and a
    // port are errors rather than silently cutting the text short.
    bool brackets = false;
    std::size_t end = 0;
    for (; end < v.size(); ++end) {
        char c = v[end];
        if (c == '[') brackets = true;
        if (c == ']') brackets = false;
        if (c == ':' && !brackets) fail("invalid hostname '" + v + "'");
        if (c == '/' || c == '?' || c == '#' || c == '\\') break;  // not part of a host: rejected below
    }
    if (end == 0 || end != v.size()) fail("invalid hostname '" + v + "'");
    auto host = parse_host(v, true);
    if (!host) fail("invalid hostname '" + v + "': " + host.error());
    return host.value();
}

std::string canonicalize_ipv6_hostname(std::string_view value) {
    std::string out;
    for (char c : value) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (c != '[' && c != ']' && c != ':' && !hex) fail("invalid IPv6 hostname '" + std::string(value) + "'");
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return out;
}

std::string canonicalize_port(std::string_view value, std::string_view protocol) {
    if (value.empty()) return std::string();
    std::string v = strip_tab_newline(value);
    std::size_t digits = 0;
    std::uint32_t port = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') {
        port = port * 10 + static_cast<std::uint32_t>(v[digits] - '0');
        if (port > 65535) fail("invalid port '" + v + "'");
        ++digits;
    }
    if (digits == 0) {
        if (v.empty()) return std::string();
        fail("invalid port '" + v + "'");
    }
    auto def = default_port(protocol);
    if (def && *def == port) return std::string();
    return std::to_string(port);
}

std::string canonicalize_pathname(std::string_view value) {
    if (value.empty()) return std::string();
    const bool leading_slash = value[0] == '/';
    std::string modified = leading_slash ? std::string() : std::string("/-");
    // Characters the path state would not take as path content are encoded up
    // front exactly as the path percent-encode set would, so that parsing a
    // whole URL behaves like the path start state with a state override.
    for (char c : strip_tab_newline(value)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '?') modified += "%3F";
        else if (c == '#') modified += "%23";
        else if (u <= 0x20) {
            const char* hex = "0123456789ABCDEF";
            modified += '%';
            modified += hex[u >> 4];
            modified += hex[u & 15];
        } else modified += c;
    }
    auto parsed = parse("https://dummy.invalid" + modified);
    if (!parsed) fail("invalid pathname '" + std::string(value) + "'");
    std::string out = parsed->pathname();
    if (!leading_slash) out = out.size() >= 2 ? out.substr(2) : std::string();
    return out;
}

std::string canonicalize_opaque_pathname(std::string_view value) {
    std::string v = strip_tab_newline(value);
    std::string out;
    for (char c : v) {
        if (c == '?' || c == '#') break;
        percent_encode_append(out, std::string_view(&c, 1), EncodeSet::c0_control);
    }
    return out;
}

std::string canonicalize_search(std::string_view value) {
    std::string out;
    percent_encode_append(out, strip_tab_newline(value), EncodeSet::special_query);
    return out;
}

std::string canonicalize_hash(std::string_view value) {
    std::string out;
    percent_encode_append(out, strip_tab_newline(value), EncodeSet::fragment);
    return out;
}

// ---------------------------------------------------------------------------
// URLPatternInit processing

enum class InitType { pattern, url };

using Field = std::optional<std::string> PatternInit::*;
constexpr Field kFields[] = {&PatternInit::protocol, &PatternInit::username, &PatternInit::password,
                             &PatternInit::hostname, &PatternInit::port,     &PatternInit::pathname,
                             &PatternInit::search,   &PatternInit::hash};

std::string process_base_string(std::string_view input, InitType type) {
    return type == InitType::pattern ? escape_pattern(input) : std::string(input);
}

bool is_absolute_pathname(std::string_view input, InitType type) {
    if (input.empty()) return false;
    if (input[0] == '/') return true;
    if (type == InitType::url) return false;
    if (input.size() < 2) return false;
    return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

PatternInit process_init(const PatternInit& init, InitType type, const PatternInit& initial) {
    PatternInit result = initial;
    std::optional<Url> base;
    if (init.base_url) {
        auto parsed = parse(*init.base_url);
        if (!parsed) fail("invalid base URL: " + parsed.error());
        base = std::move(parsed.value());
        if (!init.protocol) result.protocol = process_base_string(base->scheme(), type);
        if (type != InitType::pattern && !init.protocol && !init.hostname && !init.port && !init.username)
            result.username = process_base_string(base->username(), type);
        if (type != InitType::pattern && !init.protocol && !init.hostname && !init.port && !init.username &&
            !init.password)
            result.password = process_base_string(base->password(), type);
        if (!init.protocol && !init.hostname) result.hostname = process_base_string(base->hostname(), type);
        if (!init.protocol && !init.hostname && !init.port) result.port = base->port();
        if (!init.protocol && !init.hostname && !init.port && !init.pathname)
            result.pathname = process_base_string(base->pathname(), type);
        if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search)
            result.search = process_base_string(base->query().value_or(""), type);
        if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search && !init.hash)
            result.hash = process_base_string(base->fragment().value_or(""), type);
    }
    const bool pattern = type == InitType::pattern;
    if (init.protocol) {
        std::string_view v = *init.protocol;
        if (!v.empty() && v.back() == ':') v.remove_suffix(1);
        result.protocol = pattern ? std::string(v) : canonicalize_protocol(v);
    }
    if (init.username) result.username = pattern ? *init.username : canonicalize_userinfo(*init.username);
    if (init.password) result.password = pattern ? *init.password : canonicalize_userinfo(*init.password);
    if (init.hostname) result.hostname = pattern ? *init.hostname : canonicalize_hostname(*init.hostname);
    if (init.port)
        result.port = pattern ? *init.port : canonicalize_port(*init.port, result.protocol.value_or(""));
    if (init.pathname) {
        std::string path = *init.pathname;
        if (base && !base->has_opaque_path() && !is_absolute_pathname(path, type)) {
            std::string base_path = base->pathname();
            std::size_t slash = base_path.rfind('/');
            if (slash != std::string::npos) path = base_path.substr(0, slash + 1) + path;
        }
        if (pattern) {
            result.pathname = path;
        } else {
            const std::string proto = result.protocol.value_or("");
            result.pathname = (proto.empty() || is_special_scheme(proto)) ? canonicalize_pathname(path)
                                                                          : canonicalize_opaque_pathname(path);
        }
    }
    if (init.search) {
        std::string_view v = *init.search;
        if (!v.empty() && v.front() == '?') v.remove_prefix(1);
        result.search = pattern ? std::string(v) : canonicalize_search(v);
    }
    if (init.hash) {
        std::string_view v = *init.hash;
        if (!v.empty() && v.front() == '#') v.remove_prefix(1);
        result.hash = pattern ? std::string(v) : canonicalize_hash(v);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Constructor strings

class ConstructorParser {
public:
    explicit ConstructorParser(std::string_view input) : input_(input), tokens_(tokenize(input, Policy::lenient)) {}

    PatternInit run() {
        while (index_ < tokens_.size()) {
            increment_ = 1;
            if (tokens_[index_].type == TokenType::end) {
                if (state_ == State::init) {
                    rewind();
                    if (is_hash_prefix()) change_state(State::hash, 1);
                    else if (is_search_prefix()) change_state(State::search, 1);
                    else change_state(State::pathname, 0);
                    index_ += increment_;
                    continue;
                }
                if (state_ == State::authority) {
                    rewind();
                    state_ = State::hostname;
                    index_ += increment_;
                    continue;
                }
                change_state(State::done, 0);
                break;
            }
            if (tokens_[index_].type == TokenType::open) {
                ++group_depth_;
                index_ += increment_;
                continue;
            }
            if (group_depth_ > 0) {
                if (tokens_[index_].type == TokenType::close) {
                    --group_depth_;
                } else {
                    index_ += increment_;
                    continue;
                }
            }
            switch (state_) {
                case State::init:
                    if (is_char(index_, ':')) {
                        rewind();
                        state_ = State::protocol;
                    }
                    break;
                case State::protocol:
                    if (is_char(index_, ':')) {
                        compute_protocol_matches_special_scheme();
                        State next = State::pathname;
                        int skip = 1;
                        if (is_char(index_ + 1, '/') && is_char(index_ + 2, '/')) {
                            next = State::authority;
                            skip = 3;
                        } else if (protocol_special_) {
                            next = State::authority;
                        }
                        change_state(next, skip);
                    }
                    break;
                case State::authority:
                    if (is_char(index_, '@')) {
                        rewind();
                        state_ = State::username;
                    } else if (is_char(index_, '/') || is_search_prefix() || is_char(index_, '#')) {
                        rewind();
                        state_ = State::hostname;
                    }
                    break;
                case State::username:
                    if (is_char(index_, ':')) change_state(State::password, 1);
                    else if (is_char(index_, '@')) change_state(State::hostname, 1);
                    break;
                case State::password:
                    if (is_char(index_, '@')) change_state(State::hostname, 1);
                    break;
                case State::hostname:
                    if (is_char(index_, '[')) ++ipv6_depth_;
                    else if (is_char(index_, ']')) --ipv6_depth_;
                    else if (is_char(index_, ':') && ipv6_depth_ == 0) change_state(State::port, 1);
                    else if (is_char(index_, '/')) change_state(State::pathname, 0);
                    else if (is_search_prefix()) change_state(State::search, 1);
                    else if (is_char(index_, '#')) change_state(State::hash, 1);
                    break;
                case State::port:
                    if (is_char(index_, '/')) change_state(State::pathname, 0);
                    else if (is_search_prefix()) change_state(State::search, 1);
                    else if (is_char(index_, '#')) change_state(State::hash, 1);
                    break;
                case State::pathname:
                    if (is_search_prefix()) change_state(State::search, 1);
                    else if (is_char(index_, '#')) change_state(State::hash, 1);
                    break;
                case State::search:
                    if (is_char(index_, '#')) change_state(State::hash, 1);
                    break;
                case State::hash:
                case State::done:
                    break;
            }
            index_ += increment_;
        }
        if (result_.hostname && !result_.port) result_.port = "";
        return result_;
    }

private:
    enum class State { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

    const Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }
    bool is_char(std::size_t i, char value) const {
        const Token& t = safe_token(i);
        if (t.value.size() != 1 || t.value[0] != value) return false;
        return t.type == TokenType::chr || t.type == TokenType::escaped_char || t.type == TokenType::invalid_char;
    }
    bool is_search_prefix() const {
        if (is_char(index_, '?')) return true;
        if (tokens_[index_].value != "?") return false;
        if (index_ == 0) return true;
        TokenType prev = safe_token(index_ - 1).type;
        return !(prev == TokenType::name || prev == TokenType::regexp || prev == TokenType::close ||
                 prev == TokenType::asterisk);
    }
    bool is_hash_prefix() const { return is_char(index_, '#'); }
    void rewind() {
        index_ = component_start_;
        increment_ = 0;
    }
    std::string component_string() const {
        std::size_t start = safe_token(component_start_).index;
        std::size_t end = tokens_[index_].index;
        return std::string(input_.substr(start, end - start));
    }
    std::optional<std::string>* field(State s) {
        switch (s) {
            case State::protocol:
                return &result_.protocol;
            case State::username:
                return &result_.username;
            case State::password:
                return &result_.password;
            case State::hostname:
                return &result_.hostname;
            case State::port:
                return &result_.port;
            case State::pathname:
                return &result_.pathname;
            case State::search:
                return &result_.search;
            case State::hash:
                return &result_.hash;
            default:
                return nullptr;
        }
    }
    void change_state(State next, int skip) {
        if (auto* f = field(state_)) *f = component_string();
        if (state_ != State::init && next != State::done) {
            const bool before_host = state_ == State::protocol || state_ == State::authority ||
                                     state_ == State::username || state_ == State::password;
            const bool before_path = before_host || state_ == State::hostname || state_ == State::port;
            if (before_host && (next == State::port || next == State::pathname || next == State::search ||
                                next == State::hash) &&
                !result_.hostname)
                result_.hostname = "";
            if (before_path && (next == State::search || next == State::hash) && !result_.pathname)
                result_.pathname = protocol_special_ ? "/" : "";
            if ((before_path || state_ == State::pathname) && next == State::hash && !result_.search)
                result_.search = "";
        }
        state_ = next;
        index_ += skip;
        component_start_ = index_;
        increment_ = 0;
    }
    void compute_protocol_matches_special_scheme();

    std::string_view input_;
    std::vector<Token> tokens_;
    PatternInit result_;
    std::size_t component_start_ = 0, index_ = 0, increment_ = 1;
    int group_depth_ = 0, ipv6_depth_ = 0;
    bool protocol_special_ = false;
    State state_ = State::init;
};

bool matches_special_scheme(const Component& protocol) {
    for (auto s : kSpecialSchemes)
        if (protocol.match(s, nullptr)) return true;
    return false;
}

void ConstructorParser::compute_protocol_matches_special_scheme() {
    Component c = compile(component_string(), canonicalize_protocol, kDefaultOptions);
    protocol_special_ = matches_special_scheme(c);
}

bool hostname_is_ipv6(std::string_view s) {
    if (s.size() < 2) return false;
    return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

std::string valid(std::string_view s) { return is_valid_utf8(s) ? std::string(s) : to_valid_utf8(s); }

PatternInit sanitize(const PatternInit& in) {
    PatternInit out = in;
    for (Field f : kFields)
        if (out.*f) out.*f = valid(*(out.*f));
    if (out.base_url) out.base_url = valid(*out.base_url);
    return out;
}

}  // namespace

struct Pattern::Impl {
    Component protocol, username, password, hostname, port, pathname, search, hash;

    std::array<const Component*, 8> all() const {
        return {&protocol, &username, &password, &hostname, &port, &pathname, &search, &hash};
    }
};

namespace {

using Components = std::array<const Component*, 8>;

Result<std::optional<PatternResult>> run_match(const Components& comps, const std::array<std::string, 8>& values) {
    PatternResult result;
    PatternComponentResult* outs[] = {&result.protocol, &result.username, &result.password, &result.hostname,
                                      &result.port,     &result.pathname, &result.search,   &result.hash};
    std::vector<re2::StringPiece> groups;
    for (int i = 0; i < 8; ++i) {
        if (!comps[i]->match(values[i], &groups)) return std::optional<PatternResult>();
        outs[i]->input = values[i];
        for (std::size_t k = 0; k < comps[i]->names.size(); ++k) {
            const re2::StringPiece& g = groups[k + 1];
            if (g.data() == nullptr) outs[i]->groups[comps[i]->names[k]] = std::nullopt;
            else outs[i]->groups[comps[i]->names[k]] = std::string(g.data(), g.size());
        }
    }
    return std::optional<PatternResult>(std::move(result));
}

std::array<std::string, 8> url_values(const Url& u) {
    return {u.scheme(), u.username(), u.password(), u.hostname(), u.port(), u.pathname(),
            u.query().value_or(""), u.fragment().value_or("")};
}

}  // namespace

Pattern::Pattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Result<Pattern> Pattern::from_init(const PatternInit& raw, PatternOptions options) {
    try {
        PatternInit init = process_init(sanitize(raw), InitType::pattern, PatternInit{});
        for (Field f : kFields)
            if (!(init.*f)) init.*f = "*";
        if (auto def = default_port(*init.protocol); def && *init.port == std::to_string(*def)) init.port = "";
        auto impl = std::make_unique<Impl>();
        impl->protocol = compile(*init.protocol, canonicalize_protocol, kDefaultOptions);
        impl->username = compile(*init.username, canonicalize_userinfo, kDefaultOptions);
        impl->password = compile(*init.password, canonicalize_userinfo, kDefaultOptions);
        if (hostname_is_ipv6(*init.hostname))
            impl->hostname = compile(*init.hostname, canonicalize_ipv6_hostname, kHostnameOptions);
        else
            impl->hostname = compile(*init.hostname, canonicalize_hostname, kHostnameOptions);
        // The port's fixed text is canonicalised without a scheme: only a port
        // pattern that is exactly the default port was dropped above.
        impl->port = compile(
            *init.port, [](std::string_view v) { return canonicalize_port(v, ""); }, kDefaultOptions);
        Options compile_options = kDefaultOptions;
        compile_options.ignore_case = options.ignore_case;
        if (matches_special_scheme(impl->protocol)) {
            Options path_options = kPathnameOptions;
            path_options.ignore_case = options.ignore_case;
            impl->pathname = compile(*init.pathname, canonicalize_pathname, path_options);
        } else {
            impl->pathname = compile(*init.pathname, canonicalize_opaque_pathname, compile_options);
        }
        impl->search = compile(*init.search, canonicalize_search, compile_options);
        impl->hash = compile(*init.hash, canonicalize_hash, compile_options);
        return Pattern(std::move(impl));
    } catch (const Failure& f) {
        return error(f.text);
    } catch (const std::exception& e) {
        return error(std::string("URL pattern: ") + e.what());
    }
}

Result<Pattern> Pattern::from_init(const PatternInit& init, std::optional<std::string_view> base_url,
                                   PatternOptions options) {
    if (base_url) return error("a base URL cannot be combined with a pattern dictionary");
    return from_init(init, options);
}

Result<Pattern> Pattern::parse(std::string_view constructor_string, std::optional<std::string_view> base_url,
                               PatternOptions options) {
    PatternInit init;
    try {
        std::string input = valid(constructor_string);
        init = ConstructorParser(input).run();
    } catch (const Failure& f) {
        return error(f.text);
    } catch (const std::exception& e) {
        return error(std::string("URL pattern: ") + e.what());
    }
    if (!base_url && !init.protocol) return error("relative URL pattern without a base URL");
    if (base_url) init.base_url = std::string(*base_url);
    return from_init(init, options);
}

#define RT_URL_COMPONENT_GETTER(name) \
    std::string Pattern::name() const { return impl_->name.pattern; }
RT_URL_COMPONENT_GETTER(protocol)
RT_URL_COMPONENT_GETTER(username)
RT_URL_COMPONENT_GETTER(password)
RT_URL_COMPONENT_GETTER(hostname)
RT_URL_COMPONENT_GETTER(port)
RT_URL_COMPONENT_GETTER(pathname)
RT_URL_COMPONENT_GETTER(search)
RT_URL_COMPONENT_GETTER(hash)
#undef RT_URL_COMPONENT_GETTER

bool Pattern::has_regexp_groups() const {
    const Component* c[] = {&impl_->protocol, &impl_->username, &impl_->password, &impl_->hostname,
                            &impl_->port,     &impl_->pathname, &impl_->search,   &impl_->hash};
    for (const Component* k : c)
        if (k->has_regexp_groups) return true;
    return false;
}

bool Pattern::test(const Url& url) const {
    const auto values = url_values(url);
    const Component* comps[] = {&impl_->protocol, &impl_->username, &impl_->password, &impl_->hostname,
                                &impl_->port,     &impl_->pathname, &impl_->search,   &impl_->hash};
    for (int i = 0; i < 8; ++i)
        if (!comps[i]->match(values[i], nullptr)) return false;
    return true;
}

Result<std::optional<PatternResult>> Pattern::exec(std::string_view input, std::optional<std::string_view> base) const {
    std::optional<Url> base_url;
    if (base) {
        auto b = rt::url::parse(*base);
        if (!b) return std::optional<PatternResult>();
        base_url = std::move(b.value());
    }
    auto u = rt::url::parse(input, base_url ? &*base_url : nullptr);
    if (!u) return std::optional<PatternResult>();
    return run_match(impl_->all(), url_values(u.value()));
}

Result<std::optional<PatternResult>> Pattern::exec(const PatternInit& input) const {
    PatternInit processed;
    try {
        PatternInit empty;
        for (Field f : kFields) empty.*f = "";
        processed = process_init(sanitize(input), InitType::url, empty);
    } catch (const Failure&) {
        return std::optional<PatternResult>();
    } catch (const std::exception& e) {
        return error(std::string("URL pattern: ") + e.what());
    }
    std::array<std::string, 8> values;
    for (int i = 0; i < 8; ++i) values[i] = (processed.*kFields[i]).value_or("");
    return run_match(impl_->all(), values);
}

Result<std::optional<PatternResult>> Pattern::exec(const PatternInit& input,
                                                   std::optional<std::string_view> base) const {
    if (base) return error("a base URL cannot be combined with a dictionary input");
    return exec(input);
}

}  // namespace rt::url
