#include "epub-core/src/import/pdf_bidi.hpp"

#include <algorithm>
#include <vector>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

namespace {

enum class Kind { Rtl, Ltr, Number, Other };

bool is_number(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9);
}

// Letters of the scripts written right to left (Hebrew, Arabic, Syriac,
// Thaana, N'Ko and their presentation forms); their digits are numbers.
bool is_rtl(char32_t c) {
    if (is_number(c)) return false;
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

Kind kind_of(char32_t c) {
    if (is_rtl(c)) return Kind::Rtl;
    if (is_number(c)) return Kind::Number;
    if (is_alphabetic(c)) return Kind::Ltr;
    return Kind::Other;
}

// Marks that stay inside a number or a Latin word ("2.53", "a@b.org").
bool joins_left_to_right(char32_t c) {
    return c == '.' || c == ',' || c == ':' || c == '@' || c == '-' || c == '_' || c == '/' || c == '\'' || c == 0x066B ||
           c == 0x066C;
}

struct Unit {
    std::u32string chars;
    Kind kind = Kind::Other;
};

}  // namespace

std::optional<std::string> logical_order(std::string_view line) {
    std::u32string chars;
    std::size_t rtl = 0, ltr = 0;
    Kind first = Kind::Other, last = Kind::Other;
    for (std::size_t pos = 0; pos < line.size();) {
        const char32_t c = next_char(line, pos);
        chars.push_back(c);
        const Kind k = kind_of(c);
        rtl += k == Kind::Rtl;
        ltr += k == Kind::Ltr;
        if (k == Kind::Rtl || k == Kind::Ltr) {
            if (first == Kind::Other) first = k;
            last = k;
        }
    }
    if (rtl == 0) return std::nullopt;
    // A line drawn with left-to-right letters at both its ends is one of a
    // left-to-right paragraph, whatever its quotations hold (a Chinese
    // sentence's few ideographs count for fewer letters than the Arabic
    // words it quotes); else the letters' majority gives its direction.
    const bool turned = rtl > ltr && !(first == Kind::Ltr && last == Kind::Ltr);
    // Pieces: each right-to-left letter and each other mark alone, a run of
    // Latin letters and digits (with the marks inside it) whole.
    // A number is a left-to-right piece like a Latin word.
    auto kind_in_line = [](char32_t c) { return kind_of(c) == Kind::Number ? Kind::Ltr : kind_of(c); };
    std::vector<Unit> units;
    for (std::size_t k = 0; k < chars.size(); ++k) {
        const Kind kind = kind_in_line(chars[k]);
        const bool in_run = !units.empty() && units.back().kind == Kind::Ltr;
        const bool joins = joins_left_to_right(chars[k]) && k + 1 < chars.size() && kind_in_line(chars[k + 1]) == Kind::Ltr;
        if (in_run && (kind == Kind::Ltr || joins)) {
            units.back().chars.push_back(chars[k]);
        } else {
            units.push_back({std::u32string(1, chars[k]), kind});
        }
    }
    auto turn = [&](std::size_t from, std::size_t to) {
        // Brackets stay as the font maps the glyphs drawn, as the reference reader keeps them.
        std::reverse(units.begin() + static_cast<std::ptrdiff_t>(from), units.begin() + static_cast<std::ptrdiff_t>(to));
    };
    if (turned) {
        turn(0, units.size());
    } else {
        // Runs of right-to-left words inside a left-to-right line, the
        // spaces and marks between their words with them.
        for (std::size_t k = 0; k < units.size();) {
            if (units[k].kind != Kind::Rtl) {
                ++k;
                continue;
            }
            std::size_t end = k + 1, last = k + 1;
            while (end < units.size() && units[end].kind != Kind::Ltr) {
                if (units[end].kind == Kind::Rtl) last = end + 1;
                ++end;
            }
            turn(k, last);
            k = last;
        }
    }
    std::string out;
    out.reserve(line.size());
    for (const Unit& u : units) {
        for (char32_t c : u.chars) append_utf8(out, c);
    }
    return out;
}

}  // namespace kordo::core
