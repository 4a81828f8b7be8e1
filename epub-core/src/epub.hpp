#pragma once
// The EPUB 3 writer: one book in memory to one EPUB file. The container is
// written to a temporary file beside the target, synced to disk and then
// renamed onto the target, so a failure never leaves a half-written book.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/epub_package.hpp"
#include "epub-core/src/typography.hpp"

namespace kordo::core {

struct EpubChapter {
    std::string id;
    std::optional<std::string> parent_id;
    std::int64_t level = 1;
    std::string title;
    std::string content_html;
    std::string content_text;
};

struct EpubCover {
    std::vector<std::uint8_t> data;
    std::string media_type;
    std::string extension;  // without the dot, e.g. "jpg"
    std::string name;       // the stored relative path, for chapters that show the cover itself
};

struct EpubImage {
    std::string name;  // the stored relative path chapter HTML refers to
    std::string media_type;
    std::vector<std::uint8_t> data;
};

// Fills the texts of chapters `first` on (content_html, content_text) into
// `room`, which holds their other fields, up to `room.size()` chapters and,
// past the first, until `max_bytes` of HTML are held; answers how many.
using EpubChapterTexts =
    std::function<Result<std::size_t>(std::size_t first, std::span<EpubChapter> room, std::size_t max_bytes)>;

struct EpubInput {
    EpubBook book;
    std::vector<EpubChapter> chapters;  // in reading order
    // When set, `chapters` hold no texts and the writer reads them through
    // this a batch at a time: a book is never held whole.
    EpubChapterTexts chapter_texts;
    Typography typography;
    std::optional<EpubCover> cover;
    std::vector<EpubImage> images;
};

struct EpubWriteResult {
    std::string path;
    std::vector<std::string> warnings;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    std::uint64_t chapters = 0;
};

// The fixed META-INF/container.xml.
std::string container_xml();

// "正文中有 {n} 处图片在书中找不到，已略过。": pictures a chapter names that
// the book does not hold are left out of an EPUB, AZW3 or MOBI.
std::string missing_pictures_warning(std::size_t count);

// A chapter's file name: "chapter-" + the 1-based position, at least four digits.
std::string chapter_href(std::size_t position);

// The chapter HTML with every reference to a written image pointed at its
// place in the package.
std::string rewrite_image_refs(std::string html, const std::vector<ImageItem>& images);

// Media type of a font file by its extension (case-insensitive, dots ignored).
std::string font_media_type(std::string_view extension);

// What the caller of a long write watches and may stop: `chapter_done` is
// called once per chapter made (from any thread), and a stop request ends the
// write with EPUB_STOPPED before anything is put in place.
struct EpubWriteControl {
    std::stop_token stop;
    std::function<void()> chapter_done;
};
inline constexpr std::string_view EPUB_STOPPED = "已取消";

Result<EpubWriteResult> write_epub(const EpubInput& input, const EpubWriteOptions& options,
                                   const std::filesystem::path& target);
Result<EpubWriteResult> write_epub(const EpubInput& input, const EpubWriteOptions& options,
                                   const std::filesystem::path& target, const EpubWriteControl& control);

}  // namespace kordo::core
