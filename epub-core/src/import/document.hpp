#pragma once
// The one shape in which every file reader delivers a book, and where its
// images are stored inside the book folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

// Texts are empty, not absent, when the source does not give them.
struct ImportedMeta {
    std::string title;
    std::string author;
    std::string language;
    std::string description;
    std::string publisher;
    std::string date;
    std::string isbn;
    std::string subject;
    std::string rights;
    std::string identifier;
    std::optional<std::string> series_name;
    std::optional<std::int64_t> series_position;

    bool operator==(const ImportedMeta&) const = default;
};

struct ImportedChapter {
    std::string title;
    std::string html;  // body fragment; images referred to by src="<image name>"
    std::string key;   // unique within the document
    std::optional<std::string> parent_key;  // key of an earlier chapter this one nests under
    std::int64_t level = 1;

    bool operator==(const ImportedChapter&) const = default;
};

struct ImportedImage {
    std::string name;  // how chapter bodies refer to it
    std::string mime;
    std::string ext;    // without the dot
    std::string bytes;  // raw content; may be empty when `origin` is set
    std::optional<std::string> origin;  // a file holding the content, read when `bytes` is empty
    // The folder `origin` must lie inside (the imported file's own); absent:
    // the folder of `origin` itself.
    std::optional<std::string> origin_root = std::nullopt;
    // `bytes` passed safe_picture as they stand, which gave `ext` and `mime`:
    // the store keeps the verdict rather than decode the picture again.
    bool checked = false;

    bool operator==(const ImportedImage&) const = default;
};

struct ImportedDocument {
    ImportedMeta meta;
    std::optional<std::size_t> cover;  // index into `images`
    std::vector<ImportedChapter> chapters;
    std::vector<ImportedImage> images;
    std::vector<std::string> warnings;
    // Texts of the file that read doubtfully (parts in another encoding, or
    // no text at all), each said as a warning too: the import goes ahead
    // only when the user says so.
    std::vector<std::string> doubts;

    bool operator==(const ImportedDocument&) const = default;
};

struct ImageKind {
    std::string_view ext;
    std::string_view mime;
};

// The picture format a content's signature names: JPEG, PNG, GIF, WebP, BMP,
// AVIF, TIFF or SVG; none for anything else.
std::optional<ImageKind> sniff_image(std::string_view content);

// The extension a stored image file gets: the given one, ASCII lower-cased,
// when it is 1 to 5 ASCII letters or digits; otherwise one taken from the
// content's signature, then from the media type, else "bin". Nothing an
// imported file says can put a separator or a dot into a stored name.
std::string clean_asset_ext(std::string_view ext, std::string_view content, std::string_view mime);

// The extension of the picture format the content starts like: png, jpg,
// gif, webp, bmp, avif, tif or svg; empty for anything else.
std::string_view sniff_image_ext(std::string_view content);

// "<first 12 hex digits of the content's SHA-256>.<clean extension>".
std::string asset_file_name(std::string_view content, std::string_view ext, std::string_view mime);

// "assets/" + asset_file_name of the image's bytes.
std::string asset_rel_path(const ImportedImage& image);

// Gives each chapter the parent its level implies: a level-2 chapter nests
// under the nearest earlier level-1 chapter; a deeper one under the nearest
// level-2 chapter since that level-1 chapter, else under the level-1 chapter;
// level-1 chapters and those with nothing above them nest nowhere. `key` and
// `parent` name the chapter type's members, so imported and stored chapters
// nest alike.
template <class Chapter>
void nest_by_level(std::vector<Chapter>& chapters, std::string Chapter::*key,
                   std::optional<std::string> Chapter::*parent) {
    std::optional<std::string> top;     // key of the last level-1 chapter
    std::optional<std::string> second;  // key of the last level-2 chapter since then
    for (Chapter& c : chapters) {
        if (c.level <= 1) {
            (c.*parent).reset();
            top = c.*key;
            second.reset();
        } else if (c.level == 2) {
            c.*parent = top;
            second = c.*key;
        } else {
            c.*parent = second ? second : top;
        }
    }
}

inline void nest_by_level(std::vector<ImportedChapter>& chapters) {
    nest_by_level(chapters, &ImportedChapter::key, &ImportedChapter::parent_key);
}

// The plain text of each of the first `n` chapters (all when there are fewer),
// in order; readers hand it to author detection.
std::vector<std::string> leading_chapter_texts(const std::vector<ImportedChapter>& chapters, std::size_t n);

}  // namespace kordo::core
