#pragma once
// The export preflight: advice on a stored book before it is exported.

#include <string>
#include <vector>

#include "epub-store/src/books.hpp"
#include "epub-store/src/chapters.hpp"

namespace kordo::app {

struct PreflightItem {
    std::string level;  // "pass", "warn", "error"
    std::string code;
    std::string message;
};

// The findings in the order the checks run.
std::vector<PreflightItem> preflight_items(const store::Book& book, const std::vector<store::Chapter>& chapters,
                                           bool vertical, bool allow_font_override);

}  // namespace kordo::app
