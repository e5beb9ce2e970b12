// URL Pattern matching for the permission check: constructor strings and
// dictionaries, compiled per component, matched without backtracking blow-ups.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/url/url.hpp"

namespace rt::url {

// The URLPatternInit dictionary; absent members are std::nullopt.
struct PatternInit {
    std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash,
        base_url;
};

struct PatternComponentResult {
    std::string input;
    std::map<std::string, std::optional<std::string>> groups;
};

struct PatternResult {
    PatternComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

struct PatternOptions {
    bool ignore_case = false;
};

class Pattern {
public:
    static Result<Pattern> parse(std::string_view constructor_string,
                                 std::optional<std::string_view> base_url = std::nullopt,
                                 PatternOptions options = {});
    static Result<Pattern> from_init(const PatternInit& init, PatternOptions options = {});
    // A dictionary with a separate base URL is an error, as in the standard's constructor.
    static Result<Pattern> from_init(const PatternInit& init, std::optional<std::string_view> base_url,
                                     PatternOptions options);

    // The component pattern strings as the standard's getters give them.
    std::string protocol() const;
    std::string username() const;
    std::string password() const;
    std::string hostname() const;
    std::string port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;

    bool test(const Url& url) const;
    // Match an input string (parsed against `base` when given) or a dictionary.
    Result<std::optional<PatternResult>> exec(std::string_view input,
                                              std::optional<std::string_view> base = std::nullopt) const;
    Result<std::optional<PatternResult>> exec(const PatternInit& input) const;
    // A dictionary with a separate base URL is an error, as in the standard's exec().
    Result<std::optional<PatternResult>> exec(const PatternInit& input, std::optional<std::string_view> base) const;
    // Whether any component uses a regular-expression group of the pattern's own.
    bool has_regexp_groups() const;

    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;
    ~Pattern();

private:
    struct Impl;
    explicit Pattern(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace rt::url
