#pragma once
// Pictures in a format a book's readers may not show, turned into one they do.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kordo::core {

// Whether the bytes are a WebP picture ("RIFF" .... "WEBP").
bool is_webp(std::span<const std::uint8_t> bytes);

// A WebP picture (the first frame of an animation) as a PNG with its alpha;
// a failure text when it cannot be read or is too large to convert.
std::expected<std::vector<std::uint8_t>, std::string> webp_to_png(std::span<const std::uint8_t> bytes);

}  // namespace kordo::core
