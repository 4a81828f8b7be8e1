#pragma once
// Pictures in a format a book's readers may not show, turned into one they do.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

// Rows (top first) of 8-bit grey (`channels` 1) or RGB (3) pixels as a PNG,
// written a row at a time at the zlib `level`; with `fast_filter` every row
// is filtered "up" instead of chosen per row (quicker, a little larger).
// None when libpng refuses, or when `stop`, asked every few hundred rows,
// answers true.
std::optional<std::string> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                      int channels, int level, bool fast_filter,
                                      const std::function<bool()>& stop = {});

// The name of the format of a picture that e-book readers need not show and
// that is written as a PNG instead: "WebP", "AVIF" or "BMP"; empty for any
// other bytes.
std::string_view convertible_picture_format(std::span<const std::uint8_t> bytes);

// Such a picture (the first frame of an animation) as a PNG with its alpha; a
// failure text when it does not decode, has too many pixels, or is in no
// convertible format.
std::expected<std::vector<std::uint8_t>, std::string> picture_to_png(std::span<const std::uint8_t> bytes);

struct ConvertedPicture {
    std::vector<std::uint8_t> bytes;
    std::string_view mime;  // "image/jpeg" or "image/png"
    std::string_view ext;   // "jpg" or "png"
};

// Such a picture as a JPEG when it is opaque (a photograph stays small), else
// as a PNG with its alpha; for the Kindle formats, which carry neither.
std::expected<ConvertedPicture, std::string> picture_to_jpeg_or_png(std::span<const std::uint8_t> bytes);

}  // namespace kordo::core
