#pragma once
// Character references of HTML text and attribute values, decoded as an HTML
// parser decodes them.

#include <string>
#include <string_view>

namespace kordo::core {

// Appends `s` with every character reference replaced by its characters: the
// named references of the HTML5 list (the legacy ones also without ";"),
// decimal and hexadecimal references. In an attribute value a legacy reference
// without ";" followed by "=", a letter or a digit stays as written, as
// browsers keep it in URLs such as "?a=1&copy=2".
void append_decoded_html(std::string_view s, bool attribute, std::string& out);
std::string decode_html(std::string_view s, bool attribute = false);

}  // namespace kordo::core
