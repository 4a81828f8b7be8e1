#pragma once
// Comics: a ZIP archive of page pictures or one picture on its own. Every
// page becomes one picture and one chapter that shows it, in the natural
// order of the names (page2 before page10); the first page is the cover.
// Entries are picked by their extension; a page's type is then read from its
// header (never decoded, so a page of any pixel size costs no more than its
// bytes), and what is no PNG, JPEG, GIF, WebP, BMP or AVIF picture is skipped
// with a warning: a program or a script renamed ".jpg", or hidden behind a
// picture's signature, never becomes a page.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/document.hpp"

namespace kordo::core {

// A ".zip" path reads the bytes as an archive; any other path must carry a
// picture extension and is one page.
Result<ImportedDocument> read_comic(std::string_view bytes, std::string_view path);

// Names compared with runs of ASCII digits as numbers and ASCII letters
// without case; a tie goes to the shorter text.
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);

// The ASCII lower-cased text after the last "." of the last "/" component;
// empty when there is none or nothing follows it.
std::string comic_image_ext(std::string_view path);

// jpg, jpeg, png, gif, webp, bmp or avif, in any ASCII case.
bool is_comic_image_ext(std::string_view ext);

// The media type of a picture extension; application/octet-stream otherwise.
std::string_view comic_image_mime(std::string_view ext);

// The picture type of a page's content when a book may show it and its
// header reads (check_image): PNG, JPEG, GIF, WebP, BMP or AVIF; the reason
// for anything else.
Result<ImageKind> comic_page_kind(std::string_view content);

// The warning for a page skipped because its content is no such picture.
std::string comic_page_skipped(std::string_view name, std::string_view reason);

// How a page refers to its picture: the name itself, or "./" and the name
// when the name's first part holds a colon ("javascript:.jpg" would read as
// an address of that scheme).
std::string comic_page_ref(std::string_view name);

// The chapter body of page `n`: one paragraph holding the picture named
// `name`. The name is escaped; the store matches the escaped form too.
std::string comic_page_html(std::string_view name, std::size_t n);

// A page chapter: "第 n 页", the body above, key "chN", level 1.
ImportedChapter comic_page_chapter(std::string_view name, std::size_t n);

}  // namespace kordo::core
