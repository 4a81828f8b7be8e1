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

#include "epub-core/src/import/document.hpp"

namespace kordo::core {

// The markup of each piece ([start, end) of `html`, in order, not
// overlapping), with the notes moved to the pieces that cite them.
std::vector<std::string> pieces_with_their_notes(std::string_view html,
                                                 const std::vector<std::pair<std::size_t, std::size_t>>& pieces);

// A chapter's markup and the pages of the book it was read from: each
// page's path from the offset its markup begins at (the first at 0).
struct NotedPart {
    std::string html;
    std::vector<std::pair<std::size_t, std::string>> pages;
};

// Notes a converter put in another part than the one that cites them (a
// notes page at the book's end, or one file a note): a block cited from part
// A by a link among words, holding a link back to a place in A, moves to the
// end of A, and both links then point within A. A note with no way back, or
// one that leads elsewhere, stays where it is; so does one whose ids the
// citing part holds already. A block that holds only the note's mark and
// link back ("[←1]") takes the blocks after it, up to the next note or
// heading. Returns for each part whether notes left it.
std::vector<bool> move_notes_to_citing_parts(std::vector<NotedPart>& parts);

// The same for a book's chapters, read from the pages `sources` names for
// each (none: one page, a book's single text); a chapter the move left with
// nothing but its heading goes, unless chapters nest under it.
void notes_to_citing_chapters(std::vector<ImportedChapter>& chapters,
                              std::vector<std::vector<std::pair<std::size_t, std::string>>> sources = {});

// Whether a text holds a letter or an ideograph, not only numbers, marks and
// arrows (the link back from a note, "[←1]").
bool has_word(std::string_view text);

// Whether the link whose start tag begins at `start` stands among words of
// the block that holds it, as a note's citation does in its sentence; a
// contents list's entry stands alone in its item or line.
bool link_among_words(std::string_view html, std::size_t start);

}  // namespace kordo::core
