#pragma once
// What fonts' programs say of their codes: the encodings that simple fonts'
// embedded programs hold (a Type 1 or CFF program's own /Encoding, a
// symbolic TrueType program's (3,0) or (1,0) cmap, each code's glyph named
// as the program names it), and which ideograph a font draws the radicals
// and compatibility ideographs its ToUnicode map gives with.

#include <string_view>

#include "epub-core/src/import/pdf_fonts.hpp"

namespace kordo::core::pdf {

// At most this many programs of one file are read, each of at most
// MAX_FONT_PROGRAM bytes.
inline constexpr std::size_t MAX_FONT_PROGRAMS = 128;
inline constexpr std::size_t MAX_FONT_PROGRAM = 16u << 20;

// Reads, into `maps.builtin`, the programs of the fonts without a ToUnicode
// map that leave codes to their program (no /Encoding, or one without a
// /BaseEncoding).
void read_builtin_encodings(ToUnicodeMaps& maps, const PageFonts& fonts, std::string_view bytes);

// Reads, into `maps.drawn_forms`, for each font whose ToUnicode map gives
// ideograph forms, the forms its program's Unicode cmap draws with the
// glyph of another unified ideograph than the form's decomposition: a
// writer that maps each glyph to the first code point the cmap gives it
// names 户 by the radical ⼾, which decomposes to 戶. A program without a
// Unicode cmap (or none embedded) is read as the system's font of the
// font's name, where there is one.
void read_form_ideographs(ToUnicodeMaps& maps, const PageFonts& fonts, std::string_view bytes);

}  // namespace kordo::core::pdf
