#pragma once
// UTF-8 iteration by scalar value, white-space trims and ICU character
// properties. Text is UTF-8 throughout; invalid sequences decode as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kordo::core {

inline constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when none
// starts there (a sequence cut by the end of `s` is not well formed).
inline std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    const unsigned char b0 = p[i];
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return i + 1 < n && (p[i + 1] & 0xC0) == 0x80 ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (i + 2 >= n) return 0;
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return p[i + 1] >= lo && p[i + 1] <= hi && (p[i + 2] & 0xC0) == 0x80 ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (i + 3 >= n) return 0;
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return p[i + 1] >= lo && p[i + 1] <= hi && (p[i + 2] & 0xC0) == 0x80 && (p[i + 3] & 0xC0) == 0x80 ? 4 : 0;
    }
    return 0;
}

// Whether a well-formed three-byte sequence led by E1..EC or EE starts at `p`
// (`left` bytes on): U+1000..U+CFFF or U+E000..U+EFFF, where none of the
// bounds of other lead bytes (overlong forms, surrogates) apply. CJK text is
// mostly these; text walks take them without decoding.
inline bool plain_three_byte(const unsigned char* p, std::size_t left) {
    return left >= 3 && ((p[0] >= 0xE1 && p[0] <= 0xEC) || p[0] == 0xEE) && (p[1] & 0xC0) == 0x80 &&
           (p[2] & 0xC0) == 0x80;
}

// next_char for what its inline part leaves: two- and four-byte sequences and invalid bytes.
char32_t next_char_rest(std::string_view s, std::size_t& pos);

// Decodes the scalar value starting at `pos` and advances `pos` past it.
// An invalid or truncated sequence yields U+FFFD and advances one byte.
// Inline for ASCII and three-byte sequences (CJK text): every text walk of
// the program goes through it.
inline char32_t next_char(std::string_view s, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    const char32_t b0 = p[0];
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    if ((b0 & 0xF0) == 0xE0 && s.size() - pos >= 3) {
        const char32_t b1 = p[1], b2 = p[2];
        const char32_t c = (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F);
        // Continuation bytes, no overlong form, no surrogate.
        if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
            pos += 3;
            return c;
        }
        ++pos;
        return REPLACEMENT_CHAR;
    }
    return next_char_rest(s, pos);
}

// The end of the run of ASCII bytes that starts at `from`, eight bytes at a time.
std::size_t ascii_prefix(std::string_view s, std::size_t from);

// Offset of the first byte of `s` that starts no well-formed UTF-8 sequence,
// or its size when it is all well formed. A long text is checked on every core.
std::size_t utf8_valid_up_to(std::string_view s);

// The stretches [start, end) a text is walked in, one per core, when it is
// long enough to be worth it (else the whole text). Each starts at an ASCII
// byte: a walk by next_char over the whole text lands on every such byte,
// whatever comes before it, so walks over the stretches step exactly as one
// walk over the whole. A walk over a stretch may read past its end to finish
// the character it started there.
std::vector<std::pair<std::size_t, std::size_t>> text_stretches(std::string_view s);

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

// Number of scalar values that are not white space.
std::size_t non_space_count(std::string_view s);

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
