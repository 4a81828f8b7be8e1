#pragma once
// Headings a book sets as paragraphs: a short paragraph whose text the
// book's own style sheets set clearly larger than its body text (or larger
// and bold) stands as a heading, its level by its size among such headings.
// The body text is the size most of the book's characters are set in.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "epub-core/src/import/css_fonts.hpp"
#include "epub-core/src/import/html_dom.hpp"

namespace kordo::core {

// A paragraph (p, or a div holding no other block) with text, and the
// smallest size and the weight of its text.
struct StyledBlock {
    const HtmlNode* node = nullptr;
    int half_points = 0;  // the smallest size of its text, in half points
    bool bold = true;     // all its text is bold
    std::size_t chars = 0;
};

struct PageFonts {
    std::vector<StyledBlock> blocks;
    std::map<int, std::size_t> chars_by_size;  // characters of text by size in half points
    bool has_headings = false;                 // an h1 to h6 with text
};

// The sizes and weights the rules give the text below `body`.
PageFonts page_fonts(const HtmlNode* body, const CssFontRules& rules);

class HeadingStyles {
public:
    // Counts a page's text and notes its blocks' styles.
    void add_page(const PageFonts& page);
    // Decides which styles are headings' once every page was added.
    void settle();
    bool any() const { return !ranks_.empty(); }
    // The heading level (1 to 6) of a block, none for text.
    std::optional<int> level_of(const StyledBlock& block) const;

private:
    bool is_heading_style(std::pair<int, bool> style) const;

    std::map<int, std::size_t> chars_by_size_;
    std::map<std::pair<int, bool>, std::size_t> short_blocks_;  // styles of blocks short enough to be headings
    int body_half_points_ = 0;
    std::vector<std::pair<int, bool>> ranks_;  // heading styles, largest first
    std::map<std::pair<int, bool>, std::size_t> rank_of_;
};

// The blocks of a page the styles make headings, each with the name it is
// written under ("h1" to "h6").
std::unordered_map<const HtmlNode*, std::string> styled_heading_names(const PageFonts& page,
                                                                      const HeadingStyles& styles);

}  // namespace kordo::core
