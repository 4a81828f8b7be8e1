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

// The parser compares each attribute of a tag with every one before it (and
// an <html> or <body> tag's with all that the earlier ones gave the element):
// a tag of a few hundred thousand attributes would take hours. Real tags
// carry a handful.
inline constexpr std::size_t MAX_HTML_ATTRIBUTES = 256;

// Which bounds the text had to be brought within.
struct HtmlBoundsHit {
    bool nesting = false;     // start tags too deep were left out
    bool attributes = false;  // attributes past MAX_HTML_ATTRIBUTES were left out
};

// `html` without the start tags that would open an element deeper than
// `max_depth`, or none when nothing has to go. The depth is a cheap, rough
// upper bound of the one an HTML5 tree builder reaches: end tags, implied
// ends (p, li, dd, dt, option, table parts, headings), void elements,
// self-closing tags in SVG and MathML, raw text and comments are followed;
// formatting elements count until their end tag, since the tree builder
// opens them again. The attributes of a start tag past `max_attributes` go
// too (for <html> and <body>, past that many over all their tags). `hit`,
// when given, tells which bounds applied.
std::optional<std::string> flatten_html_nesting(std::string_view html, std::size_t max_depth = MAX_HTML_NESTING,
                                                HtmlBoundsHit* hit = nullptr,
                                                std::size_t max_attributes = MAX_HTML_ATTRIBUTES);

}  // namespace kordo::core
