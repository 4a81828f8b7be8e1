#pragma once
// Shared reading-style defaults.

#include <string>

#include "epub-core/src/typography.hpp"

namespace kordo::core {

// "PingFang SC", "Microsoft YaHei", "Segoe UI", system-ui, sans-serif
std::string default_font_stack();

// The style of every new book, and the fallback for a stored style that does not read.
Typography typography_default();

}  // namespace kordo::core
