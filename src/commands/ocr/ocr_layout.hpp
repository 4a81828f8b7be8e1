#pragma once
// One engine reply as page text: the recognised boxes laid out in reading
// order (lines, or columns read right to left), with a marker line for each
// illustration cut out of the page image where it falls.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_left_out.hpp"

namespace kordo::app {

struct OcrTextRect {
    double left = 0, top = 0, right = 0, bottom = 0;
};

struct OcrIllustration {
    core::ImportedImage image;
    double centre_x = 0;
    double centre_y = 0;
};

// Picture areas of the page that no text covers, as RGB PNG crops named
// "ocr-img-{page:04}-{n:02}.png", by top edge then left edge.
std::vector<OcrIllustration> find_page_illustrations(const std::filesystem::path& page_image,
                                                     std::uint64_t page_number,
                                                     const std::vector<OcrTextRect>& text_rects);
// The same over PNG bytes already in memory.
std::vector<OcrIllustration> find_page_illustrations_in(std::string_view png, std::uint64_t page_number,
                                                        const std::vector<OcrTextRect>& text_rects);

// What the layout of a book needs of one recognised page: the boxes read
// (in the page image's pixels, y downwards, turned straight when the scan was
// crooked), the pictures cut out of it by name with their centres, and
// whether its text runs in columns.
struct OcrPageBox {
    std::string text;
    double left = 0, top = 0, right = 0, bottom = 0;
};
struct OcrFigure {
    std::string name;
    double centre_x = 0, centre_y = 0;
};
struct OcrPageLayout {
    bool vertical = false;
    std::vector<OcrPageBox> boxes;
    std::vector<OcrFigure> figures;
};

struct OcrPageResult {
    std::string text;  // the page on its own, laid out
    std::vector<core::ImportedImage> images;
    OcrPageLayout layout;
};

OcrPageResult parse_ocr_page_result(const std::filesystem::path& page_image, std::uint64_t page_index,
                                    std::string_view reply, std::string_view language, std::string_view layout);

std::string normalize_japanese_punctuation(std::string_view text);

// Horizontal pages laid out together, as a text layer's pages are (see
// core::mark_placed_pages): the body's size, margins and line spacing come
// from the whole book. A short line set larger than the body, centred on the
// text block, alone between wider gaps or at the margin between two indented
// paragraphs is a heading and gets the space the recognition dropped back;
// a paragraph's first line at the body's indent and size is text, and when
// it reads like a glued heading it keeps its indent ("\u3000\u3000").
// `set_apart`, when given, gets the headings set larger than the body or
// centred on the text block, as the page text holds them.
std::vector<core::PdfMarkedPage> lay_out_pages(const std::vector<const OcrPageLayout*>& pages,
                                               std::vector<std::string>* set_apart = nullptr);

// The book's text from its recognised pages, cleaned as the text import
// cleans a text layer (what went is recorded in `left_out`); pages read in
// columns, or without their layout, are joined from their page texts.
// `set_apart`, when given, gets the keys (core::compact_lowercase) of the
// headings the layout sets apart (see lay_out_pages), for the chapter rules.
std::string ocr_book_text(const std::vector<std::string>& page_texts, const std::vector<OcrPageLayout>& layouts,
                          std::string_view language, core::PdfLeftOut* left_out,
                          std::vector<std::string>* set_apart = nullptr);

}  // namespace kordo::app
