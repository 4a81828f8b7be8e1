#pragma once
// A page cut into several chapters keeps its notes with the chapters that
// cite them: a note (a footnote or endnote element, or an item of a notes
// list) that stands in one piece and is first cited in another moves to the
// end of the citing piece. A note nobody cites stays where it stood.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kordo::core {

// The markup of each piece ([start, end) of `html`, in order, not
// overlapping), with the notes moved to the pieces that cite them.
std::vector<std::string> pieces_with_their_notes(std::string_view html,
                                                 const std::vector<std::pair<std::size_t, std::size_t>>& pieces);

}  // namespace kordo::core
