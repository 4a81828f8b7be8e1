#pragma once
// Shared reading-style defaults.

#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/typography.hpp"

namespace kordo::core {

// "Noto Sans CJK SC" (what a Debian desktop has) first, then the same face
// on other systems, then the reader's own sans-serif.
std::string default_font_stack();

// The style of every new book, and the fallback for a stored style that does not read.
Typography typography_default();

// One of the six style templates built into the program (never stored).
struct BuiltinTemplate {
    std::string id;
    std::string name;
    std::string description;
    Typography typography;
    std::string extra_css;

    bool operator==(const BuiltinTemplate&) const = default;
};

// sans, songti, poem, classic, children, magazine; a new list on every call.
std::vector<BuiltinTemplate> builtin_templates();

// The book's stylesheet main.css from its reading style and extra CSS.
// A font family list as the stylesheet writes it: generic families and plain
// names as they are, every other name as a CSS string with its quotes and
// backslashes escaped, so that no name can break the rule. An empty list
// gives the default stack.
std::string css_font_family(std::string_view family);

std::string build_main_css(const Typography& t, std::string_view extra_css);

}  // namespace kordo::core
