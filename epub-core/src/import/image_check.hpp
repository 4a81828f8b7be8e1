#pragma once
// The one check every picture passes before it becomes part of a book (a
// comic page, a cover, a chapter picture of any reader): its signature names
// a picture format, its header reads as that format with sane dimensions, its
// pixel count is within MAX_PICTURE_PIXELS, and its pixels decode. A
// signature alone proves nothing: a script or a program behind a real PNG
// signature, or a picture cut short, must not end up in a book that readers
// then refuse as corrupted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/picture_decode.hpp"

namespace kordo::core {

// The format of `content` once its header is checked — PNG (read by libpng),
// JPEG (markers up to the frame header), GIF (up to the first image's data),
// WebP (the RIFF frame and the first image chunk), BMP, AVIF (the box
// structure and the picture's extent) — and its picture decoded
// (decode_picture); an SVG when it can be made harmless (safe_svg). TIFF is
// refused, and so is any file over MAX_PICTURE_BYTES. The error is a short
// Chinese reason: "不是可识别的图片格式" when no format is named, else the
// format and what is wrong with it.
Result<ImageKind> check_image(std::string_view content);

struct SafePicture {
    ImageKind kind;
    std::optional<std::string> rewritten;  // an SVG written again; none: the bytes stay as they are
};

// check_image, and what a book keeps of the picture: an SVG written again
// without what could run or load (safe_svg), any other picture as it is.
// Every road that stores or writes a picture keeps what this gives.
Result<SafePicture> safe_picture(std::string_view content);

// The picture `name` read from a book as safe_picture reads it, ready for
// the document (its type from its content, whatever its name says); none
// for one that is no picture, with the reason in `warnings`.
std::optional<ImportedImage> checked_image(std::string name, std::string bytes, std::vector<std::string>& warnings);

// The name a user knows a picture format by, from its extension as the
// sniffer gives it ("jpg" → "JPEG", "webp" → "WebP" …); AVIF for "avif".
std::string_view picture_format_name(std::string_view ext);

// The content of a picture named by its file (`origin`), read only from
// inside the folder it must lie in (`origin_root`, else the file's own) and
// within MAX_PICTURE_BYTES.
Result<std::string> read_local_image(const ImportedImage& image);

// Reads each picture the document names by its file (`origin`, without
// bytes) and leaves out those that cannot go into the book: unreadable (gone,
// a FIFO or a device, too large), empty, or no picture. One warning per file,
// so that what a preview counts is what the commit stores.
void drop_unusable_local_images(ImportedDocument& doc);

// The width and height a PNG, JPEG, GIF, WebP, BMP or AVIF header gives,
// after the same checks (the pixels decoded); the reason otherwise.
Result<ImageSize> image_size(std::string_view content);

inline constexpr std::string_view NOT_AN_IMAGE = "不是可识别的图片格式";

// The warning for a picture left out of a book: "图片已跳过：{name}（{reason}）".
std::string image_skipped(std::string_view name, std::string_view reason);

}  // namespace kordo::core
