#pragma once
// XML escaping and the chapter-body sanitiser.

#include <string>
#include <string_view>

namespace kordo::core {

// Escapes & < > " ' for element content and quoted attribute values.
std::string escape_xml(std::string_view text);
void push_escaped_xml(std::string_view text, std::string& out);

// Keeps a fixed set of structural and inline elements and attributes, drops
// scripts, media, forms and their content, and writes kept tags as XHTML.
std::string sanitize_xhtml(std::string_view html);

// An address as browsers read it: leading and trailing C0 controls and
// spaces dropped, tabs and line breaks removed anywhere, ASCII lower-cased,
// and a backslash read as a slash.
std::string url_as_read(std::string_view decoded);

// Whether `value` (an address as written, its scheme "data") gives a picture
// inline: a PNG, JPEG, GIF or WebP media type, Base64 text, and content that
// reads as that picture.
bool is_data_picture(std::string_view value);

// The pieces of `s` between runs of white space, joined by single spaces.
std::string collapse_white_space(std::string_view s);

}  // namespace kordo::core
