#pragma once
// The text documents of an EPUB package: the package document, the navigation
// document, the NCX, the cover page and the font encryption list, built from
// the records the writer collects while it fills the container.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

// The book's metadata as the EPUB writer needs it (the store's book record
// without its library bookkeeping).
struct EpubBook {
    std::string title;
    std::string author;
    std::string description;
    std::string language;
    std::string identifier;
    std::optional<std::string> isbn;
    std::optional<std::string> publisher;
    std::optional<std::string> pubdate;
    std::optional<std::string> subject;
    std::optional<std::string> category;
    std::optional<std::string> rights;
    std::optional<std::string> source;
    std::optional<std::string> coverage;
    std::optional<std::string> relation;
    std::optional<std::string> format;
    std::optional<std::string> contributor;
    std::optional<std::string> series_name;
    std::optional<std::int64_t> series_position;
    std::int64_t reading_minutes = 0;
};

struct EpubFontFile {
    std::string family;
    std::string path;
    std::uint32_t face_index = 0;  // the face inside a collection
};

// Flavours: 0 plain, 1 Apple Books, 2 font embedding.
inline constexpr std::uint8_t EPUB_FLAVOUR_PLAIN = 0;
inline constexpr std::uint8_t EPUB_FLAVOUR_APPLE = 1;
inline constexpr std::uint8_t EPUB_FLAVOUR_FONT = 2;

struct EpubWriteOptions {
    std::string extra_css;
    std::vector<EpubFontFile> font_files;
    bool include_cover_page = true;
    bool include_ncx = true;
    bool vertical = false;
    bool allow_font_override = true;
    bool embed_fonts = false;
    bool force_indent = false;
    std::uint8_t flavour = EPUB_FLAVOUR_PLAIN;
};

struct TocEntry {
    std::string id;
    std::string href;
    std::string title;
    std::optional<std::string> parent_id;
    std::int64_t level = 1;
};

struct ImageItem {
    std::string href;
    std::string media_type;
    std::string source_name;
};

struct CoverImageItem {
    std::string path;  // "OEBPS/images/cover.{ext}"
    std::string media_type;
};

// A book without chapters and without a cover page gets a title page in its place.
inline constexpr std::string_view TITLE_PAGE_HREF = "text/title.xhtml";

struct CoverPageItem {
    std::string href;   // "text/cover.xhtml"
    std::string title;  // "封面页"
};

struct EmbeddedFont {
    std::string file_name;
    std::string family;
    std::string media_type;
    std::vector<std::uint8_t> bytes;
    std::string font_face;
    bool obfuscated = false;
};

struct TocTree {
    std::vector<std::size_t> roots;
    std::vector<std::vector<std::size_t>> children;  // per entry position
    std::size_t depth = 1;
};

// Everything the package document reads besides the book.
struct PackageParts {
    const std::vector<TocEntry>& toc;
    const std::optional<CoverImageItem>& cover_image;
    const std::optional<CoverPageItem>& cover_page;
    const std::vector<ImageItem>& images;
    const std::vector<EmbeddedFont>& fonts;
    const EpubWriteOptions& options;
    std::string_view identifier;
    std::int64_t reading_minutes = 1;
};

std::string creator_or_placeholder(std::string_view author);
// Blank once the characters XML cannot hold are left out.
bool blank_as_xml(std::string_view text);
// The book's language as a language tag ("zh_CN" becomes "zh-CN"); nothing
// when it is blank or no well-formed tag.
std::optional<std::string> epub_language(std::string_view language);
// Readers and EPUB checkers need a title: a blank one is written as "未命名书籍",
// a blank chapter title as "未命名章节".
std::string title_or_placeholder(std::string_view title);
std::string chapter_label(std::string_view title);
TocTree build_toc_tree(const std::vector<TocEntry>& entries);

std::string build_content_opf(const EpubBook& book, const PackageParts& parts);
std::string build_nav_xhtml(const std::vector<TocEntry>& toc, const std::optional<CoverPageItem>& cover_page,
                            std::uint8_t flavour);
std::string build_toc_ncx(const EpubBook& book, const std::vector<TocEntry>& toc,
                          const std::optional<CoverPageItem>& cover_page, std::string_view identifier);
// Without an image reference the page is a title page (title, author, description).
std::string build_cover_xhtml(std::string_view title, std::string_view author, std::string_view description,
                              std::string_view language, std::string_view image_ref);
std::string build_encryption_xml(const std::vector<EmbeddedFont>& fonts);

// The html start tag shared by the chapter documents and the navigation document.
std::string xhtml_root_tag(std::string_view lang);

}  // namespace kordo::core
