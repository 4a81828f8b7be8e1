#pragma once
// A PDF's text layer as an imported book: page texts cleaned of running
// headers, page numbers and contents pages, cut into chapters by the automatic
// split rule. Encrypted files and files without a text layer are refused with
// the analysis's own verdict, so a scanned file never becomes an empty book.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/split_rule.hpp"

namespace kordo::core {

Result<ImportedDocument> read_pdf_text(std::string_view bytes, std::string_view path);

struct PdfLeftOut;

// One block of lines per page that keeps any, in page order; a blank line
// inside a page stays as one empty line between its paragraphs. What the
// clean-up left out, and from which pages, goes to `left_out`.
std::vector<std::string> pdf_pages_to_paragraphs(const std::vector<std::string>& page_texts,
                                                 PdfLeftOut* left_out = nullptr);

// The page blocks as one text, a blank line between pages, except where a
// page ends inside a sentence and the next goes on with body text: there the
// paragraph runs on over the page break.
std::string join_page_blocks(const std::vector<std::string>& blocks);

// Pages marked as a text layer's (see mark_placed_pages) as one text, as the
// text import makes it: running lines and contents pages left out (and
// recorded in `left_out`), paragraphs run on over page breaks where the pages
// tell, a blank line between paragraphs.
std::string placed_pages_to_text(const std::vector<PdfMarkedPage>& pages, PdfLeftOut* left_out = nullptr);

// Paragraphs of the lines (an empty line ends one) and a figure for every
// image marker line; "<p></p>" when nothing is left.
std::string pdf_figure_html(const std::vector<std::string>& lines);

// The recognised text of a scanned PDF as a book: chapters cut by the rule
// (the automatic one when none is given; the layout of the pages has put back
// the space the recognition dropped from its headings), figures for the image marker lines,
// the notes as warnings and the cut-out pictures as images. Never fails.
// `set_apart`: the keys (compact_lowercase) of the lines the pages' layout
// sets apart as headings, which the automatic rule takes in any language's form.
ImportedDocument ocr_text_to_document(std::string_view text, std::string_view title,
                                      std::vector<std::string> warnings, const std::optional<SplitRule>& rule,
                                      std::vector<ImportedImage> images, std::vector<std::string> set_apart = {});

// The parts with `sep` between neighbours.
std::string joined(const std::vector<std::string>& parts, std::string_view sep);

bool is_page_number_line(std::string_view text);
bool is_chapter_heading_line(std::string_view text);

}  // namespace kordo::core
