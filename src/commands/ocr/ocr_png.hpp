#pragma once
// PNG for the OCR steps: the page images read as stored, the cut-out
// illustrations written as 8-bit RGB, and a picture's size read from its header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::app {

// Decoding refuses images that would need more memory than this.
inline constexpr std::uint64_t PNG_MEMORY_LIMIT = 64ull << 20;

struct RawPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    std::uint32_t bit_depth = 0;
    bool palette = false;
    std::vector<std::uint8_t> pixels;  // rows top first, width × channels bytes each (8-bit only)
};

// The first frame without transformations; pixels are filled only for 8-bit
// non-palette images. None for anything the decoder refuses.
std::optional<RawPng> decode_png_raw(std::string_view bytes);
// Width and height from the header chunks alone.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::string_view bytes);
std::optional<std::string> encode_rgb_png(std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& rgb);
// A rendered page for the engine: greyscale when every pixel is grey (a third
// of the bytes for the engine to unpack), quickly compressed, since it is a
// working file that is read back at once.
std::optional<std::string> encode_page_png(std::uint32_t width, std::uint32_t height,
                                           const std::vector<std::uint8_t>& rgb);

}  // namespace kordo::app
