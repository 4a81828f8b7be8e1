#pragma once
// Pictures decoded by the real library of their format: libpng, libjpeg,
// libwebp, libavif, and stb_image for BMP and GIF. A picture passes only when
// every pixel of its (first) image decodes; its pixel count is bounded before
// anything as large as the picture is allocated, so a small file that claims
// a huge picture costs nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::core {

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// 100 million pixels (400 MB as RGBA): far beyond any page of a book.
inline constexpr std::uint64_t MAX_PICTURE_PIXELS = 100'000'000;

// The largest picture file a book takes, whatever road it comes by (a file
// beside a page, an archive entry, a PDF's picture, one the user names): as
// large as the largest entry an archive may hold, so that no road refuses
// what another accepts.
inline constexpr std::size_t MAX_PICTURE_BYTES = std::size_t{256} << 20;

struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width × height × 4, rows top-down

    // No pixel is in the least transparent.
    bool opaque() const;
};

// "PNG 图片有 W × H 像素，超过 1 亿像素的上限" (for the format of `ext`).
std::string too_many_pixels(std::string_view ext, std::uint64_t width, std::uint64_t height);

// Decodes the picture of format `ext` (png, jpg, gif, webp, bmp or avif, as
// sniff_image names it) and keeps no pixels: its size, or a Chinese reason
// (too many pixels, or what does not decode).
Result<ImageSize> decode_picture(std::string_view ext, std::string_view bytes);

// The picture's pixels as RGBA (an animation's first frame); for any format
// decode_picture knows but JPEG.
Result<RgbaPicture> decode_picture_rgba(std::string_view ext, std::string_view bytes);

}  // namespace kordo::core
