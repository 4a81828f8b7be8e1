#pragma once
// Glyph names as a PDF font gives them (in an /Encoding's /Differences, in a
// font program's own encoding) and the standard encodings by name: the text
// each stands for, by the Adobe Glyph List and its naming rules.

#include <array>
#include <string>
#include <string_view>

namespace kordo::core::pdf {

// The text a glyph name stands for: a name of the Adobe Glyph List
// ("Aring", "guillemotleft"), "uniXXXX…" and "uXXXX[XX]" (upper-case
// hexadecimal, no surrogates), a ligature of such names joined by "_"
// ("f_i"), and a name with a suffix after "." ("a.sc"). Empty when unknown.
std::string glyph_name_text(std::string_view name);

// The text of a code whose glyph name says nothing (a typesetter's own name,
// "csquotedblright"): the code read as Latin-1, as the reference reader
// reads it, so that a character stays where one was drawn. Empty for
// control codes, and for the space's code: a glyph of another name there is
// ink (TeX's stroke through the l of ł), and where it parts words the gaps
// say.
std::string code_as_latin1(unsigned char code);

// The glyph names of a standard encoding by its PDF name (StandardEncoding,
// WinAnsiEncoding, MacRomanEncoding, PDFDocEncoding, and SymbolEncoding and
// ZapfDingbatsEncoding for the fonts of those names); null when unknown. An
// empty name is a code the encoding leaves undefined.
const std::array<std::string_view, 256>* standard_encoding(std::string_view name);

}  // namespace kordo::core::pdf
