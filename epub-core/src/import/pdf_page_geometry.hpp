#pragma once
// Where a page's text stands, and what stands outside it: the band in which
// the body's lines fall on the pages of one side of the spread, and the page
// furniture (running headers and footers, page numbers) beyond it. A line is
// furniture when it stands outside the text block and recurs at the same
// place on nearby pages but for its page number, when it is a page number
// by its form, or, where a chapter or a book is too short to show a
// recurrence, when it repeats the title in force. Positions decide, never the
// order in which a page draws its lines nor the words of a line alone. When
// in doubt a line stays: a refrain or a signature inside the text block is
// the book's text.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

// One line of a page: its text, where it stands (y grows up the page, as the
// page's own coordinates do; NaN when not known), its font size and, when
// measured, where it ends at the most.
struct PdfEdgeLine {
    std::string_view text;
    float y = NAN;
    float x = NAN;
    float size = NAN;
    float end = NAN;
};

struct PdfEdgePage {
    std::vector<PdfEdgeLine> lines;
    std::uint32_t number = 0;  // the page's number, from 1: tells left pages from right ones
    float spacing = NAN;       // the usual distance between the lines of a paragraph, when known
};

struct PdfFurnitureOptions {
    std::string_view book_title;
    // Recognised text: lines are the same when they are alike (a misread
    // character or two), not only when they are equal.
    bool similar = false;
};

// For each page, for each of its lines, whether it is furniture. A page
// whose lines are not all placed is decided by their order: only its first
// and last two lines may stand outside its text.
std::vector<std::vector<bool>> find_page_furniture(const std::vector<PdfEdgePage>& pages,
                                                   const PdfFurnitureOptions& options);

// Whether two recognised lines read alike: their characters agree but for a
// few a recogniser may misread.
bool lines_alike(std::string_view a, std::string_view b);

}  // namespace kordo::core
