#pragma once
// Pictures in a format a book's readers may not show, turned into one they do.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

// The name of the format of a picture that e-book readers need not show and
// that is written as a PNG instead: "WebP", "AVIF" or "BMP"; empty for any
// other bytes.
std::string_view convertible_picture_format(std::span<const std::uint8_t> bytes);

// Such a picture (the first frame of an animation) as a PNG with its alpha; a
// failure text when it cannot be read, is too large to convert, or is in no
// convertible format. A BMP is read when it is uncompressed with 24 or 32
// bits a pixel, or 8 bits into a palette.
std::expected<std::vector<std::uint8_t>, std::string> picture_to_png(std::span<const std::uint8_t> bytes);

}  // namespace kordo::core
