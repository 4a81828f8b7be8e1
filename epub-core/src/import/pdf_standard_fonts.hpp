#pragma once
// The widths of the standard fonts a PDF may name without embedding them or
// giving their /Widths (Times, Helvetica and Courier): a reader knows them,
// and where a run of text ends on its line depends on them.

#include <array>
#include <string_view>

namespace kordo::core::pdf {

// The advance of the glyph of that name in the standard font the base font
// name stands for (a subset's prefix gone; Arial and Times New Roman as the
// standard fonts they match), in thousandths of the font size; NaN when the
// font is none of them or the glyph is unknown.
float standard_font_width(std::string_view base_font, std::string_view glyph);

// Whether the base font name stands for one of those fonts.
bool is_standard_font(std::string_view base_font);

}  // namespace kordo::core::pdf
