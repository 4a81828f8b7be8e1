#pragma once
// A PDF's text layer as an imported book: page texts cleaned of running
// headers, page numbers and contents pages, cut into chapters by the automatic
// split rule. Encrypted files and files without a text layer are refused with
// the analysis's own verdict, so a scanned file never becomes an empty book.

#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/document.hpp"

namespace kordo::core {

Result<ImportedDocument> read_pdf_text(std::string_view bytes, std::string_view path);

// One block of lines per page that keeps any, in page order.
std::vector<std::string> pdf_pages_to_paragraphs(const std::vector<std::string>& page_texts, std::string_view title);

// Paragraphs of the lines (an empty line ends one) and a figure for every
// image marker line; "<p></p>" when nothing is left.
std::string pdf_figure_html(const std::vector<std::string>& lines);

bool is_page_number_line(std::string_view text);
bool is_chapter_heading_line(std::string_view text);

}  // namespace kordo::core
