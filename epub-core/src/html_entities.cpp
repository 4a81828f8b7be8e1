/*
 * Replaces character references by UTF-8 text in one pass. append_decoded_html copies the text up
 * to each "&" and passes the position to numeric_reference or named_reference. These either append
 * the decoded characters and answer where to go on, or append nothing, and the "&" stays as text.
 * Output is not scanned again, so "&amp;lt;" becomes "&lt;" and no further.
 */
#include "epub-core/src/html_entities.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

namespace {

// The name has no "&" but includes the ";" where the form has one, because lookups pass it along.
struct Entity {
    std::string_view name;
    std::string_view value;
};

constexpr Entity ENTITIES[] = {
#include "epub-core/src/html_entities_table.inc"
};

// Names are at most 32 bytes with the ";"; the legacy ones at most 6.
constexpr std::size_t MAX_NAME = 32;
constexpr std::size_t MAX_LEGACY = 6;

// The binary search needs the table sorted by name in byte order; an entry out of place may not be
// found.
std::optional<std::string_view> lookup(std::string_view name) {
    const auto* end = std::end(ENTITIES);
    const auto* it = std::lower_bound(std::begin(ENTITIES), end, name,
                                      [](const Entity& e, std::string_view n) { return e.name < n; });
    if (it == end || it->name != name) return std::nullopt;
    return it->value;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Numeric references to 0x80–0x9F name the windows-1252 characters there.
constexpr std::array<char32_t, 32> WINDOWS_1252 = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// The reference starting at `s[i]` == '&' with '#' after it; answers the
// position after it, or nothing when no digit follows.
std::optional<std::size_t> numeric_reference(std::string_view s, std::size_t i, std::string& out) {
    std::size_t j = i + 2;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const std::size_t digits = j;
    char32_t value = 0;
    for (; j < s.size(); ++j) {
        const int d = hex ? hex_value(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
        if (d < 0) break;
        // The cap sits just above the last code point, and a value that reaches it stays there.
        // Even 0x110000 * 16 fits in 32 bits, so a long run of digits cannot wrap round to a valid
        // character.
        value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
    }
    if (j == digits) return std::nullopt;
    if (j < s.size() && s[j] == ';') ++j;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = REPLACEMENT_CHAR;
    // "&#128;" has the value 0x80, takes entry 0 and gives U+20AC, the euro sign.
    if (value >= 0x80 && value <= 0x9F) value = WINDOWS_1252[value - 0x80];
    append_utf8(out, value);
    return j;
}

// The named reference starting at `s[i]` == '&'; answers the position after
// it, or nothing when it stays as written.
std::optional<std::size_t> named_reference(std::string_view s, std::size_t i, bool attribute, std::string& out) {
    std::size_t k = i + 1;
    while (k < s.size() && k - i <= MAX_NAME && is_ascii_alnum(s[k])) ++k;
    if (k == i + 1) return std::nullopt;
    // The full name with ";" is tried first. If it is unknown, the legacy search still runs:
    // "&notit;" in text matches "not" and leaves "it;" to be copied.
    if (k < s.size() && s[k] == ';') {
        if (auto v = lookup(s.substr(i + 1, k + 1 - (i + 1)))) {
            out.append(*v);
            return k + 1;
        }
    }
    // The longest legacy name the text starts with.
    for (std::size_t len = std::min(k - (i + 1), MAX_LEGACY); len >= 2; --len) {
        auto v = lookup(s.substr(i + 1, len));
        if (!v) continue;
        const std::size_t after = i + 1 + len;
        // The longest match decides; no shorter name is tried after it.
        if (attribute && after < s.size() && (s[after] == '=' || is_ascii_alnum(s[after]))) return std::nullopt;
        out.append(*v);
        return after;
    }
    return std::nullopt;
}

}  // namespace

void append_decoded_html(std::string_view s, bool attribute, std::string& out) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            return;
        }
        out.append(s.substr(i, amp - i));
        const bool numeric = amp + 1 < s.size() && s[amp + 1] == '#';
        auto next = numeric ? numeric_reference(s, amp, out) : named_reference(s, amp, attribute, out);
        if (next) {
            i = *next;
        } else {
            out.push_back('&');
            // Steps over the "&" alone, so in "&&lt;" the second reference is still decoded.
            i = amp + 1;
        }
    }
}

std::string decode_html(std::string_view s, bool attribute) {
    std::string out;
    out.reserve(s.size());
    append_decoded_html(s, attribute, out);
    return out;
}

}  // namespace kordo::core
