#pragma once
// What of a PDF's pages is surely not the book's text, and so left out of
// the import: running headers, footers and page numbers at the pages'
// edges, contents pages, and contents entries on pages of text. The PDF
// text import and the OCR import both decide it here, and record what went
// and from which pages, for the import's warning. Whatever is in doubt stays:
// a contents page left in costs the user one delete, a lost page of the
// book is lost for good.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/import/pdf_analysis.hpp"

namespace kordo::core {

// A page's lines, and for each whether it begins a paragraph.
struct PdfPageLines {
    std::vector<std::string_view> lines;
    std::vector<bool> starts;
};

// What of a page is kept: its lines from `top` to `bottom` (the running
// lines at its edges go), none when it is a contents page, and of those not
// the contents entries listed (indexes into the page's lines).
struct PdfPageKeep {
    std::size_t top = 0;
    std::size_t bottom = 0;
    bool contents = false;
    std::vector<std::size_t> entries;
};

// What was left out, with the pages (numbered from 1) it came from.
struct PdfLeftOut {
    std::vector<std::uint32_t> contents_pages;
    std::size_t contents_lines = 0;  // contents entries on pages of text
    std::vector<std::uint32_t> contents_line_pages;
    std::size_t running_lines = 0;  // running headers, footers and page numbers
    std::vector<std::uint32_t> running_pages;
    std::uint64_t garbage_lines = 0;  // lines of symbols and unreadable characters
};

// Numbers in rising order written as runs: "2–4、7".
std::string page_ranges(const std::vector<std::uint32_t>& pages);

// "导入时略去了：第 2 页（目录）、页眉页脚 36 行（第 2–19 页）。"; empty when
// nothing was left out.
std::string pdf_left_out_note(const PdfLeftOut& left_out);

// Decides what of each page goes, and records it in `record`. `lines_wrap`:
// a page's lines wrap within paragraphs, so that only a line that begins and
// ends its paragraph may be a contents entry (a text layer); otherwise each
// line stands alone. `edges` tell which lines stand at a page's edges and
// where (none: any of the first and last two); `page_numbers` give each
// page's number (none: its place in the list, from 1).
std::vector<PdfPageKeep> pdf_left_out(const std::vector<PdfPageLines>& pages, bool lines_wrap,
                                      const std::vector<PdfPageEdges>* edges,
                                      const std::vector<std::uint32_t>* page_numbers, PdfLeftOut& record);

// The book's title: the file's own (from its document information or its
// XMP metadata) when it has one, else the file name without its extension.
// A bookmark's title is no book title.
std::string pdf_book_title(std::string_view own_title, std::string_view path);

}  // namespace kordo::core
