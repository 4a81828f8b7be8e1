#pragma once
// A guard in front of the HTML parser: its time grows with the square of the
// nesting depth, and passes over a deep tree may recurse, so a page of a few
// hundred thousand nested tags would hang the import or take the program
// down. Real pages stay far below the bound.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kordo::core {

inline constexpr std::size_t MAX_HTML_NESTING = 512;

// `html` without the start tags that would open an element deeper than
// `max_depth`, or none when nothing has to go. The depth is a cheap, rough
// upper bound of the one an HTML5 tree builder reaches: end tags, implied
// ends (p, li, dd, dt, option, table parts, headings), void elements,
// self-closing tags in SVG and MathML, raw text and comments are followed;
// formatting elements count until their end tag, since the tree builder
// opens them again.
std::optional<std::string> flatten_html_nesting(std::string_view html, std::size_t max_depth = MAX_HTML_NESTING);

}  // namespace kordo::core
