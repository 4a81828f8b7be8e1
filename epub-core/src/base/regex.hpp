#pragma once
// Regular expressions on PCRE2 with UTF and Unicode properties (\s, \d, \w and
// \b are Unicode-aware), named groups written (?P<name>...), `$` matching only
// at the very end of the text. Patterns that come from users are compiled with
// match and depth limits, so a pathological pattern fails its call instead of
// hanging a worker; every search answers a Result for that reason.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::core {

struct RegexOptions {
    bool case_insensitive = false;
    bool multiline = false;  // ^ and $ at line ends
    bool dot_all = false;
    // Limits for patterns typed by users or built from rules.
    bool limited = false;
};

// One match: byte offsets into the searched text; groups that did not take
// part have no value.
struct RegexMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;  // index 0 is the whole match

    std::string_view str(std::string_view text) const { return text.substr(start, end - start); }
    std::optional<std::string_view> group(std::string_view text, std::size_t i) const;
};

class Regex {
public:
    // Compiles the pattern; an invalid one answers the engine's error text.
    static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});
    // For built-in patterns known to be valid; aborts on an invalid one.
    static Regex fixed(std::string_view pattern, RegexOptions options = {});
    // User input: compiled with match and depth limits.
    static Result<Regex> user(std::string_view pattern, bool case_insensitive = false);

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    Result<bool> is_match(std::string_view text) const;
    Result<std::optional<RegexMatch>> find(std::string_view text, std::size_t from = 0) const;
    // Non-overlapping matches, left to right.
    Result<std::vector<RegexMatch>> find_all(std::string_view text) const;
    // Replaces every match. In `replacement`, $n, ${n}, $name and ${name} insert
    // groups (a missing group inserts nothing) and $$ inserts "$".
    Result<std::string> replace_all(std::string_view text, std::string_view replacement) const;

    // Index of a named group, if the pattern has one of that name.
    std::optional<std::size_t> group_index(std::string_view name) const;
    std::size_t group_count() const;  // without group 0
    const std::string& pattern() const;

    // Escapes every character that has a meaning in a pattern.
    static std::string escape(std::string_view text);

    // Convenience for built-in patterns that cannot hit a limit.
    bool matches(std::string_view text) const { return is_match(text).value_or(false); }

private:
    struct Impl;
    explicit Regex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The limits applied to user patterns.
inline constexpr unsigned REGEX_MATCH_LIMIT = 5'000'000;
inline constexpr unsigned REGEX_DEPTH_LIMIT = 200'000;

}  // namespace kordo::core
