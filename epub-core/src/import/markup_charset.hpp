#pragma once
// The bytes of an HTML or XHTML file as text: the charset the file declares
// for itself is found by a prescan and taken as a hint (decode_text_declared).

#include <string_view>

#include "epub-core/src/decode.hpp"

namespace kordo::core {

// The encoding a page names for itself near its start: <meta charset>, a
// <meta http-equiv="Content-Type"> with a charset, or an XML declaration's
// encoding. Only real <meta> elements count: comments, the values of other
// tags' attributes and the text of scripts and styles are read past.
const Encoding* declared_encoding(std::string_view bytes);

// The page decoded, its declaration a hint; decode_warning tells whether the
// result is doubtful.
DecodedText decode_markup(std::string_view bytes);

}  // namespace kordo::core
