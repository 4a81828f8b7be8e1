#pragma once
// UTF-8 iteration by scalar value, white-space trims and ICU character
// properties. Text is UTF-8 throughout; invalid sequences decode as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace kordo::core {

inline constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

// Decodes the scalar value starting at `pos` and advances `pos` past it.
// An invalid or truncated sequence yields U+FFFD and advances one byte.
char32_t next_char(std::string_view s, std::size_t& pos);

// Decodes the scalar value ending just before `pos` and moves `pos` back to its start.
char32_t prev_char(std::string_view s, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);
std::string to_utf8(char32_t c);

// Number of scalar values (invalid bytes count one each).
std::size_t char_count(std::string_view s);

// Replaces invalid UTF-8 with U+FFFD (one per invalid byte run as decoded above).
std::string to_valid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims of Unicode white space; each answers a sub-range of the input.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

// Trims of the characters accepted by `pred`, whole characters at a time.
template <class Pred>
std::string_view trim_start_matches(std::string_view s, Pred pred) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!pred(next_char(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

template <class Pred>
std::string_view trim_end_matches(std::string_view s, Pred pred) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t prev = end;
        if (!pred(prev_char(s, prev))) break;
        end = prev;
    }
    return s.substr(0, end);
}

template <class Pred>
std::string_view trim_matches(std::string_view s, Pred pred) {
    return trim_end_matches(trim_start_matches(s, pred), pred);
}

// ICU character properties.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);        // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);   // is_alphabetic || is_numeric
bool is_decimal_digit(char32_t c);  // general category Nd
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// Full, locale-independent lower-casing (final sigma included).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace kordo::core
