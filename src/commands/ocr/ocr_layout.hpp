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

struct OcrPageResult {
    std::string text;
    std::vector<core::ImportedImage> images;
};

OcrPageResult parse_ocr_page_result(const std::filesystem::path& page_image, std::uint64_t page_index,
                                    std::string_view reply, std::string_view language, std::string_view layout);

std::string normalize_japanese_punctuation(std::string_view text);

}  // namespace kordo::app
