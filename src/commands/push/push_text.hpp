#pragma once
// Small text forms shared by the push features: names put into addresses and
// headers must never carry their own syntax.

#include <string>
#include <string_view>

namespace kordo::app {

// Each UTF-8 byte other than A-Z a-z 0-9 - . _ ~ becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view name);
// Each character other than A-Z a-z 0-9 - . _ becomes one "_".
std::string ascii_filename(std::string_view name);
// The last component of a path as valid UTF-8, or `fallback` when there is
// none or it is not valid UTF-8.
std::string display_file_name(std::string_view path, std::string_view fallback);

}  // namespace kordo::app
