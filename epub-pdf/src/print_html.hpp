#pragma once
// A book laid out as one self-contained HTML document for paper: page rule,
// a style sheet from its reading style, cover page, contents and one section
// per chapter. The cover and the book's pictures are inlined as data URLs, so
// the document needs no other file; a picture the book does not hold becomes a
// grey text placeholder.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/epub.hpp"
#include "epub-core/src/typography.hpp"

namespace kordo::pdf {

struct PrintCover {
    std::string mime;
    std::vector<std::uint8_t> bytes;
};

// The sheet the document is laid out on: a CSS page size name and its
// orientation. Both go into the page rule, which the browser honours over its
// own print settings.
struct PrintLayout {
    std::string paper = "A4";
    bool landscape = false;
};

// The book's pictures by the src its chapters give them.
using PrintImages = std::map<std::string, PrintCover, std::less<>>;

std::string build_print_html(const core::EpubBook& book, const std::vector<core::EpubChapter>& chapters,
                             const core::Typography& typography, const std::optional<PrintCover>& cover,
                             const PrintLayout& layout = {}, const PrintImages& images = {});

// Replaces every image tag of sanitised chapter HTML by its placeholder.
std::string replace_images_with_placeholders(std::string_view html);

// Image tags whose src names one of `images` get that picture as a data URL,
// embedded images stay, every other one becomes its placeholder.
std::string embed_chapter_images(std::string_view html, const PrintImages& images);

// The image tags of a chapter body: those the book's pictures (or an embedded
// image) fill in, and those that `images` cannot fill in.
struct ImageCounts {
    std::size_t shown = 0;
    std::size_t missing = 0;
};
ImageCounts count_images(std::string_view content_html, const PrintImages& images);

// Whether "<img" at `pos` starts an image tag (and not, say, "<imgx").
bool is_img_tag_at(std::string_view html, std::size_t pos);

}  // namespace kordo::pdf
