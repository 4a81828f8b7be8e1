#pragma once
// Decoding the embedded window icon.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kordo::platform {

// Pixels as 8-bit red, green, blue and alpha, rows from top to bottom.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace kordo::platform
