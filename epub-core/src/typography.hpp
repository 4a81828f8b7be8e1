#pragma once
// A book's reading style and its JSON form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"

namespace kordo::core {

struct Typography {
    std::string font_family;
    float font_size = 16.0f;
    float line_height = 1.75f;
    float indent_em = 0.0f;
    float margin_top = 0.0f;
    float margin_bottom = 0.0f;
    float margin_left = 0.0f;
    float margin_right = 0.0f;
    std::string text_align;
    bool dark_mode = false;
    bool vertical = false;
    bool force_indent = false;

    bool operator==(const Typography&) const = default;
};

inline constexpr std::size_t TYPOGRAPHY_FIELD_COUNT = 12;

// 0..11 for an exact member name, 12 for any other.
std::size_t typography_field_index(std::string_view name);

// Writes the twelve members as one compact object.
void serialize_typography(const Typography& t, json::Writer& w);
std::string typography_to_json(const Typography& t);

// Reads stored text; text that does not read gives typography_default().
Typography parse_typography_json(std::string_view text);

// Reads a command argument: null gives none; a value of the wrong kind is an
// error expecting "struct Typography".
Result<std::optional<Typography>> deserialize_typography(const json::Value& v);

}  // namespace kordo::core
