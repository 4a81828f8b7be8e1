/*
 * Walks, checks and classifies UTF-8 text, with ICU supplying letter, number and case data.
 * Counting, trimming and repair step through next_char, which leaves two- and four-byte sequences
 * and invalid bytes to next_char_rest, so they agree on where characters start. Validation has its
 * own loop over utf8_sequence and splits long texts at ASCII bytes across the shared thread pool.
 * The state kept between calls is a table of alphanumeric answers, filled as characters are asked
 * for.
 */
#include "epub-core/src/base/unicode.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "epub-core/src/base/thread_pool.hpp"

namespace kordo::core {

std::size_t ascii_prefix(std::string_view s, std::size_t from) {
    std::size_t i = from;
    const std::size_t n = s.size();
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // The mask tests the top bit of all eight bytes, so byte order does not matter. A hit only
        // says that some byte is not ASCII; the byte loop below finds which, and also walks a tail
        // shorter than eight.
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

namespace {

// Texts shorter than this are walked on one core.
constexpr std::size_t STRETCH_BYTES = std::size_t{1} << 20;
// How far past a stretch's nominal start an ASCII byte is looked for.
constexpr std::size_t ASCII_SEARCH = std::size_t{64} << 10;

// utf8_valid_up_to over the characters that start in [from, to); the size of
// `s` when they are all well formed.
std::size_t utf8_valid_in(std::string_view s, std::size_t from, std::size_t to) {
    std::size_t i = from;
    const std::size_t n = s.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    while (i < to) {
        if (bytes[i] < 0x80) {
            // The run may go on past `to`, which just ends the loop: those bytes are well formed
            // too.
            i = ascii_prefix(s, i);
            continue;
        }
        if (plain_three_byte(bytes + i, n - i)) {
            i += 3;
            continue;
        }
        const std::size_t len = utf8_sequence(s, i);
        if (len == 0) return i;
        i += len;
    }
    // The size of the whole text, not `to`: a well-formed stretch must not win the minimum that
    // utf8_valid_up_to takes.
    return n;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> text_stretches(std::string_view s) {
    const std::size_t n = s.size();
    const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    // With 8 cores, 3 MiB gives a count of 3 and nominal cuts at 1 and 2 MiB. Below 2 MiB the
    // count is 0 or 1, and the loop makes no cut.
    const std::size_t count = std::min(cores, n / STRETCH_BYTES);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t start = 0;
    for (std::size_t k = 1; k < count; ++k) {
        std::size_t cut = std::max(n / count * k, start + 1);
        const std::size_t limit = std::min(n, cut + ASCII_SEARCH);
        while (cut < limit && static_cast<unsigned char>(s[cut]) >= 0x80) ++cut;
        if (cut >= limit) continue;  // no ASCII byte near: the stretch goes on
        out.emplace_back(start, cut);
        start = cut;
    }
    out.emplace_back(start, n);
    return out;
}

std::size_t utf8_valid_up_to(std::string_view s) {
    if (s.size() < 2 * STRETCH_BYTES) return utf8_valid_in(s, 0, s.size());  // most texts: no list made
    const auto stretches = text_stretches(s);
    if (stretches.size() == 1) return utf8_valid_in(s, 0, s.size());
    std::vector<std::size_t> first_bad(stretches.size());
    // Each call writes its own element, so no lock is needed, and the captured references stay
    // valid because for_each_index returns only after every call has ended.
    ThreadPool::global().for_each_index(
        stretches.size(),
        [&](std::size_t k) { first_bad[k] = utf8_valid_in(s, stretches[k].first, stretches[k].second); },
        stretches.size());
    return *std::min_element(first_bad.begin(), first_bad.end());
}

char32_t next_char_rest(std::string_view s, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    switch (utf8_sequence(s, pos)) {
        case 1: ++pos; return p[0];
        // C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
        case 2: pos += 2; return (char32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
        case 3: pos += 3; return (char32_t{p[0]} & 0x0F) << 12 | char32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
        case 4:
            pos += 4;
            // F0 9F 98 80 gives 0x1F << 12 | 0x18 << 6 | 0, which is U+1F600.
            return (char32_t{p[0]} & 0x07) << 18 | char32_t{p[1] & 0x3Fu} << 12 | char32_t{p[2] & 0x3Fu} << 6 |
                   (p[3] & 0x3F);
        // Only one byte is passed, so a valid character right after a broken sequence is still
        // found.
        default: ++pos; return REPLACEMENT_CHAR;
    }
}

// Needs pos > 0, since the first subtraction would wrap at 0.
char32_t prev_char(std::string_view s, std::size_t& pos) {
    // Walk back over at most three continuation bytes to a lead byte, then
    // decode forwards; fall back to a single byte when that does not land on pos.
    std::size_t start = pos - 1;
    int steps = 0;
    while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
        ++steps;
    }
    std::size_t probe = start;
    char32_t c = next_char(s, probe);
    // For `a` followed by a stray 80, the walk back reaches `a`, but decoding it ends one byte
    // short of pos; the 80 is then answered alone as U+FFFD.
    if (probe == pos) {
        pos = start;
        return c;
    }
    --pos;
    unsigned char b = static_cast<unsigned char>(s[pos]);
    return b < 0x80 ? b : REPLACEMENT_CHAR;
}

// Expects a scalar value, as the range is not checked. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

// Invalid bytes count too, because U+FFFD is not white space.
std::size_t non_space_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        if (!is_white_space(next_char(s, pos))) ++n;
    }
    return n;
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            ++pos;
        } else {
            next_char(s, pos);
        }
        ++count;
    }
    return count;
}

bool is_valid_utf8(std::string_view s) { return utf8_valid_up_to(s) == s.size(); }

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // Each invalid byte grows to the three bytes of U+FFFD, so the spare 8 cover four of them
    // before the string must grow.
    out.reserve(s.size() + 8);
    for (std::size_t pos = 0; pos < s.size();) {
        append_utf8(out, next_char(s, pos));
    }
    return out;
}

bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view s) { return trim_start_matches(s, is_white_space); }
std::string_view trim_end(std::string_view s) { return trim_end_matches(s, is_white_space); }
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }
bool is_blank(std::string_view s) { return trim_start(s).empty(); }

bool is_alphabetic(char32_t c) {
    // Setting bit 0x20 folds upper case onto lower. The neighbours stay out: `@` becomes 0x60,
    // just below `a`, and `[` becomes 0x7B, just above `z`.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    int8_t t = u_charType(static_cast<UChar32>(c));
    // Wider than is_decimal_digit: U+2167 (a Roman numeral) and U+00BD (one half) count here but
    // not there.
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

namespace {
// The answers of is_alphanumeric for the Basic Multilingual Plane as they are
// found (0 not asked yet, 1 no, 2 yes): word counts ask for every character
// of a book, and ICU's look-ups cost many times a table's.
std::atomic<std::uint8_t> alphanumeric_bmp[0x10000];
}  // namespace

bool is_alphanumeric(char32_t c) {
    // Characters above the table's range must leave before it is indexed.
    if (c > 0xFFFF) return is_alphabetic(c) || is_numeric(c);
    std::atomic<std::uint8_t>& known = alphanumeric_bmp[c];
    // Relaxed order is enough: an element guards no other data, and threads that race on one
    // character store the same answer.
    if (const std::uint8_t k = known.load(std::memory_order_relaxed); k != 0) return k == 2;
    const bool answer = is_alphabetic(c) || is_numeric(c);
    known.store(answer ? 2 : 1, std::memory_order_relaxed);
    return answer;
}

bool is_decimal_digit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

namespace {
// Goes through UTF-16 and back, so ill-formed bytes return as U+FFFD. The length must fit in
// int32_t.
template <class Fn>
std::string map_case(std::string_view s, Fn fn) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    fn(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}
}  // namespace

std::string to_lower(std::string_view s) {
    bool ascii = true;
    for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) return ascii_lower(s);
    // The whole text goes to ICU at once because a final sigma depends on its neighbours. The root
    // locale keeps the result independent of the user's language.
    return map_case(s, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string to_upper(std::string_view s) {
    // Full mapping can change the number of characters: `ß` becomes `SS`.
    return map_case(s, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        // Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Folding ASCII case never changes a length, so texts of different sizes cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
    // An empty prefix matches every text.
    return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

}  // namespace kordo::core
