// WHATWG URL parsing and serialisation, application/x-www-form-urlencoded.
// No GTK or WebKit here: this is shared by the start address, the menu actions,
// the external-link check and the permission check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace rt::url {

class Url {
public:
    // Getters with the URL standard's names and results.
    std::string href() const;      // the serialisation
    std::string origin() const;    // "null" for opaque origins
    std::string protocol() const;  // scheme followed by ":"
    std::string username() const;
    std::string password() const;
    std::string host() const;      // host with ":port" when a port is set
    std::string hostname() const;
    std::string port() const;      // "" when none
    std::string pathname() const;
    std::string search() const;    // "" or "?" followed by the query (empty query gives "")
    std::string hash() const;      // "" or "#" followed by the fragment

    // Raw components.
    const std::string& scheme() const { return scheme_; }  // lower case, no colon
    bool has_host() const { return host_.has_value(); }
    std::optional<std::uint16_t> explicit_port() const { return port_; }
    // The explicit port, or the special scheme's default port.
    std::optional<std::uint16_t> port_or_default() const;
    const std::optional<std::string>& query() const { return query_; }        // without "?"
    const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
    bool is_special() const;
    bool has_opaque_path() const { return opaque_path_; }

    // The standard's search setter: a leading "?" is dropped, "" makes the query null,
    // anything else is percent-encoded with the query set.
    void set_search(std::string_view search);
    // The standard's hash setter.
    void set_hash(std::string_view hash);

    friend bool operator==(const Url&, const Url&) = default;

private:
    friend class Parser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialised host ("[::1]" for IPv6)
    std::optional<std::uint16_t> port_;
    // The path as it serialises: either the opaque path, or every segment
    // preceded by "/" ("" is the empty list, "/" one empty segment). One string
    // instead of a list of segments keeps the parser to a handful of allocations.
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The basic URL parser. A failure carries a readable description; "relative URL
// without a base" and "empty host" are fixed texts that the shell shows.
Result<Url> parse(std::string_view input, const Url* base = nullptr);
Result<Url> parse(std::string_view input, std::string_view base);

std::optional<std::uint16_t> default_port(std::string_view scheme);

// Host parsing as the URL parser does it (also used by URL Pattern's
// canonicalisation): `special` selects domain processing over opaque hosts.
Result<std::string> parse_host(std::string_view input, bool special);

// Percent-encoding helpers shared with URL Pattern.
enum class EncodeSet : std::uint8_t {
    c0_control = 1,
    fragment = 2,
    query = 4,
    special_query = 8,
    path = 16,
    userinfo = 32,
    component = 64,
    form = 128,
};
void percent_encode_append(std::string& out, std::string_view in, EncodeSet set);
std::string percent_decode(std::string_view in);
// Replaces ill-formed UTF-8 with U+FFFD as the standard's UTF-8 decode does.
std::string to_valid_utf8(std::string_view in);
bool is_valid_utf8(std::string_view in);

// application/x-www-form-urlencoded, as URLSearchParams uses it.
namespace form {
using Pairs = std::vector<std::pair<std::string, std::string>>;
std::string serialize(const Pairs& pairs);
Pairs parse(std::string_view query);
void append(Pairs& pairs, std::string name, std::string value);
// The first pair named `name` takes the value and stays in place; later ones go.
// With none, the pair is appended.
void set(Pairs& pairs, std::string_view name, std::string value);
void remove(Pairs& pairs, std::string_view name);
}  // namespace form

}  // namespace rt::url
