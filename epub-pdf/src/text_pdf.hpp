#pragma once
// The PDF writer used when the browser cannot render a book: plain text only
// (a title page, then each chapter's heading and paragraphs) on A4 pages, in
// the standard CJK font STSong-Light that PDF readers supply themselves.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/epub.hpp"

namespace kordo::pdf {

struct PdfLine {
    std::string text;
    float indent = 0;
};

// Breaks a text into lines that fit the page width at font size `size`; the
// first line is indented by `first_indent` points.
std::vector<PdfLine> wrap_pdf_lines(std::string_view text, float size, float first_indent);

// "<...>": the UTF-16 code units of the text as four uppercase hex digits each.
std::string pdf_utf16_hex(std::string_view text);

// The whole file in memory.
std::string build_text_pdf(const core::EpubBook& book, const std::vector<core::EpubChapter>& chapters);

// Writes the file (replacing an earlier one only once it is complete); the
// bytes written or a failure text.
std::expected<std::uint64_t, std::string> write_text_pdf(const core::EpubBook& book,
                                                         const std::vector<core::EpubChapter>& chapters,
                                                         const std::filesystem::path& out);

}  // namespace kordo::pdf
