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

namespace kordo::core {

// A book's extra CSS as an export writes it: every rule or declaration that
// names an address outside the book (a web address or any other scheme but
// data:, an absolute path, a path that climbs out of the book from the
// sheet's folder `folder_depth` folders deep) is left out whole, judged on
// the tokens a browser reads (comments, strings, escapes, url( unquoted),
// through @import, url(), src(), image-set() and image(). `outside` counts
// the addresses left out; a sheet that names none comes back byte for byte.
struct BookCss {
    std::string css;
    std::size_t outside = 0;
};
BookCss css_within_book(std::string_view css, int folder_depth);

// How deep the book's style sheet lies in the book (OEBPS/css/main.css).
inline constexpr int STYLE_SHEET_DEPTH = 2;

// The export's word on `n` addresses left out of the extra CSS.
std::string outside_css_warning(std::size_t n);

}  // namespace kordo::core
