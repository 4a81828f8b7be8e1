#pragma once
// A book laid out as one self-contained HTML document for paper: page rule,
// a style sheet from its reading style, cover page, contents and one section
// per chapter. Chapter images become grey text placeholders; only the cover is
// inlined (as a data URL), so the document needs no other file.

#include <cstdint>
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

std::string build_print_html(const core::EpubBook& book, const std::vector<core::EpubChapter>& chapters,
                             const core::Typography& typography, const std::optional<PrintCover>& cover);

// Replaces every image tag of sanitised chapter HTML by its placeholder.
std::string replace_images_with_placeholders(std::string_view html);

// Whether "<img" at `pos` starts an image tag (and not, say, "<imgx").
bool is_img_tag_at(std::string_view html, std::size_t pos);

// The image tags of a chapter body, counted after sanitising it.
std::size_t count_chapter_images(std::string_view content_html);

}  // namespace kordo::pdf
