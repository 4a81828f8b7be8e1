#pragma once
// A PDF draws right-to-left text (Arabic, Hebrew, Persian) as it stands on
// the page, left to right; a line read off the page is turned back into the
// order it is written and read in.

#include <optional>
#include <string>
#include <string_view>

namespace kordo::core {

// The line in reading order when it holds right-to-left letters, drawn left
// to right: where most of its letters run right to left, its pieces are read
// from the right (numbers and Latin words keep their own order); elsewhere each run of right-to-left words is turned round in
// place. Nothing when the line holds no right-to-left letter.
std::optional<std::string> logical_order(std::string_view line);

}  // namespace kordo::core
