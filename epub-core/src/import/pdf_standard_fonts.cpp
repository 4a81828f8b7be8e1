/*
 * Looks up glyph widths in tables compiled into the program. Both public functions first pass the
 * font name through standard_of, so they agree on which fonts count as standard. A width then
 * comes by binary search, either from the font's own table of glyph names (Symbol and Dingbats) or
 * from one sorted name list whose positions index the width rows of Times and Helvetica. Every
 * failed lookup ends in NaN, which callers must test with isnan, since it compares unequal even to
 * itself.
 */
#include "epub-core/src/import/pdf_standard_fonts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace kordo::core::pdf {

namespace {

struct StandardFontWidths {
    std::string_view font;
    std::array<std::uint16_t, 229> widths;  // by STANDARD_WIDTH_NAMES; 0 where the font has no such glyph
};

#include "epub-core/src/import/pdf_standard_widths.inc"

// The lookups below use lower_bound, which could miss names without any error if a table were out
// of order.
static_assert(std::is_sorted(STANDARD_WIDTH_NAMES.begin(), STANDARD_WIDTH_NAMES.end()));
static_assert(std::is_sorted(SYMBOL_WIDTHS.begin(), SYMBOL_WIDTHS.end()));
static_assert(std::is_sorted(DINGBATS_WIDTHS.begin(), DINGBATS_WIDTHS.end()));

// Every glyph of Courier is this wide.
constexpr float COURIER_WIDTH = 600;

enum class Family : std::uint8_t { Times, Helvetica, Courier, Symbol, Dingbats };

// The family of a base font name, with its bold and italic; none for another font.
struct Standard {
    Family family;
    bool bold;
    bool italic;
};

std::optional<Standard> standard_of(std::string_view name) {
    // "ABCDEF+Courier" becomes "Courier"; a bare "ABCDEF+" has nothing after the sign, stays whole
    // and matches no family.
    if (name.size() > 7 && name[6] == '+') name.remove_prefix(7);
    Family family{};
    // The text families match by prefix, so style suffixes may follow; Symbol and ZapfDingbats
    // must match exactly.
    if (name.starts_with("Times")) {
        family = Family::Times;
    } else if (name.starts_with("Helvetica") || name.starts_with("Arial")) {
        family = Family::Helvetica;
    } else if (name.starts_with("Courier")) {
        family = Family::Courier;
    } else if (name == "Symbol") {
        family = Family::Symbol;
    } else if (name == "ZapfDingbats") {
        family = Family::Dingbats;
    } else {
        return std::nullopt;
    }
    const bool bold = name.find("Bold") != std::string_view::npos;
    const bool italic = name.find("Italic") != std::string_view::npos || name.find("Oblique") != std::string_view::npos;
    return Standard{family, bold, italic};
}

}  // namespace

bool is_standard_font(std::string_view base_font) { return standard_of(base_font).has_value(); }

float standard_font_width(std::string_view base_font, std::string_view glyph) {
    const auto standard = standard_of(base_font);
    if (!standard) return NAN;
    if (standard->family == Family::Symbol || standard->family == Family::Dingbats) {
        // The fonts of symbols name glyphs of their own.
        using Widths = std::span<const std::pair<std::string_view, std::uint16_t>>;
        const Widths table = standard->family == Family::Symbol ? Widths(SYMBOL_WIDTHS) : Widths(DINGBATS_WIDTHS);
        const auto at = std::lower_bound(table.begin(), table.end(), glyph,
                                         [](const auto& entry, std::string_view name) { return entry.first < name; });
        return at == table.end() || at->first != glyph ? NAN : static_cast<float>(at->second);
    }
    // Courier goes through this search too, so a glyph name not in the list gives NaN there as
    // well.
    const auto at = std::lower_bound(STANDARD_WIDTH_NAMES.begin(), STANDARD_WIDTH_NAMES.end(), glyph);
    if (at == STANDARD_WIDTH_NAMES.end() || *at != glyph) return NAN;
    if (standard->family == Family::Courier) return COURIER_WIDTH;
    // The rows run regular, bold, italic, bold italic, Times before Helvetica: Times-Italic is 0 +
    // 0 + 2 = 2, Helvetica-BoldOblique 4 + 1 + 2 = 7.
    const std::size_t font = (standard->family == Family::Helvetica ? 4 : 0) + (standard->bold ? 1 : 0) + (standard->italic ? 2 : 0);
    const std::uint16_t w = STANDARD_FONT_WIDTHS[font].widths[static_cast<std::size_t>(at - STANDARD_WIDTH_NAMES.begin())];
    return w == 0 ? NAN : static_cast<float>(w);
}

}  // namespace kordo::core::pdf
