#pragma once
// Note marks and notes, found by where they stand and how they are set. A
// mark is a short run set smaller and raised above a line's baseline, beside
// its end (a citation) or its start (a note's own number); it belongs to that
// line, never is a line of its own. A page's notes are the lines set smaller
// in a band at the foot of the text block, apart from the body, that begin
// with the numbers the page cites: they are the book's text, and each goes
// after the paragraph that cites it, so that a paragraph the note area cut at
// the page foot runs on across the page.

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/import/pdf_page_geometry.hpp"

namespace kordo::core {

// One line of a page, in the order the page draws them: its text, where it
// starts (y grows up the page), its font size and where it ends at the most.
using PdfNoteLine = PdfEdgeLine;

// A mark that belongs to another line: line `mark` goes after the end of line
// `into` (before its start when `before`), and line `then`, when not npos, is
// the rest of the line the mark cut, drawn at its baseline again.
struct PdfRaisedMark {
    std::size_t mark = 0;
    std::size_t into = 0;
    bool before = false;
    std::size_t then = std::string_view::npos;
};

std::vector<PdfRaisedMark> find_raised_marks(const std::vector<PdfNoteLine>& lines);

// The text of a line with its marks: `base` with `mark` before or after it and
// `then` after that; a space only between two Latin letters or digits.
std::string with_raised_mark(std::string_view base, std::string_view mark, bool before, std::string_view then);

// A note at a page's foot: the lines it takes (from `first`, `count` of them,
// in the order of the page's lines) and its text, "7 text", lines apart.
struct PdfPageNote {
    std::string number;
    std::string text;
    std::size_t cited_by = 0;  // the line that cites it
    std::vector<std::size_t> lines;
};

// The notes at the foot of a page, once its running lines are gone: `cites`
// holds, for each line, the number it cites at its end (empty for none);
// `foot` is where the book's lowest lines of text stand, `spacing` the usual
// distance between the lines of a paragraph. None when the page's foot holds
// no band of smaller lines that begins with a number it cites. With
// `after_note` (the page before ended in a note that may go on here), the
// band's lines before its first note are the rest of that note: they come
// first, as a note without a number.
std::vector<PdfPageNote> find_page_notes(const std::vector<PdfNoteLine>& lines, const std::vector<std::string>& cites,
                                         float foot, float spacing, bool after_note = false);

// The notes at the foot of a recognised page, where a mark may be lost or
// misread and a note's number glued to its text: a line of the band begins a
// note when it begins with the number next in the run of the band's notes.
// The band is a note area when the page cites one of its notes, or when its
// first note follows `last`, the number of the book's last note before the
// page (0 for none); `last` becomes the band's last note. A note whose mark
// was not seen goes with the note before it (the first one with the next);
// when none was seen, after the paragraph that holds the page's first line.
std::vector<PdfPageNote> find_recognised_page_notes(const std::vector<PdfNoteLine>& lines,
                                                    const std::vector<std::string>& cites, float foot, float spacing,
                                                    unsigned& last);

// Puts each note after the paragraph that holds its citing line: `text` is
// the page's text marked into paragraphs, one line of it for each line the
// page kept, in order; `kept` maps a line of the page to its line in `text`.
// `after_cut`, when given, gets the notes of the page's last paragraph
// instead (each after a blank line), for the page break cuts it: they
// follow where it ends on the next page. A note without a number is left
// out (the rest of the page before's note). Gives where the last note ends
// in `text`, npos when it went to `after_cut` or there was none.
std::size_t insert_page_notes(std::string& text, const std::vector<PdfPageNote>& notes,
                              const std::vector<std::size_t>& kept, std::string* after_cut = nullptr);

// Puts `more`, the rest of a note the page break cut, after the note that
// ends at `at` in `text`, its line joined as a note's lines are.
void carry_on_note(std::string& text, std::size_t at, std::string_view more);

}  // namespace kordo::core
