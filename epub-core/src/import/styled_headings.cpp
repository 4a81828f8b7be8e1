/*
 * Finds the paragraphs that a book's type sizes and weights mark as headings, in two passes over
 * its pages. page_fonts walks one parsed page, working out the size and weight of every text, and
 * sums them up by paragraph and by size. HeadingStyles gathers these sums through add_page, and
 * settle then ranks the heading styles of the whole book. Only after settle can
 * styled_heading_names, through level_of, give a page's blocks their names. The blocks and the
 * returned names point at nodes of the parsed tree, which must outlive them.
 */
#include "epub-core/src/import/styled_headings.hpp"

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

namespace {

// A heading is a line, not a paragraph of text: up to this many characters.
constexpr std::size_t MAX_HEADING_CHARS = 60;
// Larger than the body by this factor, a short paragraph is a heading; bold,
// already when larger at all (by a half point or more).
constexpr double HEADING_SIZE_RATIO = 1.15;

// The size and weight browsers give elements the book's rules leave alone.
struct Default {
    std::string_view name;
    double em;
    bool bold;
};
constexpr std::array<Default, 9> DEFAULTS = {{
    {"h1", 2.0, true}, {"h2", 1.5, true}, {"h3", 1.17, true}, {"h4", 1.0, true}, {"h5", 0.83, true},
    {"h6", 0.67, true}, {"b", 1.0, true}, {"strong", 1.0, true}, {"big", 1.2, false},
}};

bool is_element(const HtmlNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

bool is_block_name(std::string_view name) {
    static constexpr std::array<std::string_view, 18> blocks = {
        "p",  "div", "h1", "h2",    "h3",     "h4",    "h5",    "h6",         "ul",
        "ol", "li",  "table", "blockquote", "section", "article", "pre", "figure", "body"};
    return std::find(blocks.begin(), blocks.end(), name) != blocks.end();
}

// A div holding another block is no paragraph of its own.
bool holds_block(const HtmlNode* n) {
    // Only direct children are looked at. A p deeper down, say inside a span, opens its own block
    // in page_fonts and takes its text with it.
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
        const auto* k = static_cast<const HtmlNode*>(kids.data[i]);
        if (is_element(k) && is_block_name(html_element_name(k))) return true;
    }
    return false;
}

}  // namespace

PageFonts page_fonts(const HtmlNode* body, const CssFontRules& rules) {
    PageFonts page;
    // The walk keeps its own stack, so deeply nested markup cannot exhaust the call stack. Size
    // and weight are those the node's children inherit.
    struct Frame {
        const HtmlNode* node;
        double pt;
        bool bold;
        std::optional<std::size_t> block;  // the block its text belongs to
        unsigned next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({body, DEFAULT_FONT_PT, false, std::nullopt, 0});
    // The body's own rules set the size everything else is relative to.
    {
        const CssFont f = rules.element_font("body", html_attribute(body, "class").value_or(""),
                                             html_attribute(body, "style").value_or(""));
        stack.back().pt = resolve_font_size(f.size, DEFAULT_FONT_PT);
        stack.back().bold = f.bold.value_or(false);
    }
    while (!stack.empty()) {
        // This reference dies when the push at the loop's end grows the stack, so everything
        // needed from it is read before that.
        Frame& f = stack.back();
        const GumboVector* kids = is_element(f.node) ? &f.node->v.element.children : nullptr;
        if (!kids || f.next == kids->length) {
            stack.pop_back();
            continue;
        }
        const auto* n = static_cast<const HtmlNode*>(kids->data[f.next++]);
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA) {
            const std::size_t chars = non_space_count(n->v.text.text);
            if (chars == 0) continue;
            // Whole half points let nearly equal sizes share one key: 10.8pt gives 21.6, stored as
            // 22.
            const int half = static_cast<int>(std::lround(f.pt * 2));
            page.chars_by_size[half] += chars;
            if (f.block) {
                StyledBlock& b = page.blocks[*f.block];
                // The smallest size counts, so a large initial before 12pt text leaves the block
                // at 24 half points.
                b.half_points = b.chars == 0 ? half : std::min(b.half_points, half);
                b.bold = b.bold && f.bold;
                b.chars += chars;
            }
            continue;
        }
        if (!is_element(n)) continue;
        const std::string name = html_element_name(n);
        if (name == "script" || name == "style" || name == "template") continue;
        const CssFont font = rules.element_font(name, html_attribute(n, "class").value_or(""),
                                                html_attribute(n, "style").value_or(""));
        const auto d = std::find_if(DEFAULTS.begin(), DEFAULTS.end(), [&](const Default& x) { return x.name == name; });
        std::optional<CssFontSize> size = font.size;
        if (!size && d != DEFAULTS.end()) size = CssFontSize{d->em, CssFontSize::Unit::Em};
        const double pt = resolve_font_size(size, f.pt);
        // The book's rule decides first, then a bold default; otherwise the parent's weight is
        // inherited, as for "big".
        const bool bold = font.bold.value_or(d != DEFAULTS.end() && d->bold ? true : f.bold);
        std::optional<std::size_t> block = f.block;
        if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
            if (!is_blank(html_text_content(n))) page.has_headings = true;
        }
        // Blocks are held by index because the vector may move as it grows. Inline elements keep
        // their parent's block, while other block elements end it, so text directly in an li
        // counts only towards the sizes.
        if (name == "p" || (name == "div" && !holds_block(n))) {
            block = page.blocks.size();
            page.blocks.push_back({n, 0, true, 0});
        } else if (is_block_name(name)) {
            block.reset();
        }
        stack.push_back({n, pt, bold, block, 0});
    }
    // Removed only after the walk, since erasing earlier would shift the indices held in the
    // frames.
    std::erase_if(page.blocks, [](const StyledBlock& b) { return b.chars == 0; });
    return page;
}

void HeadingStyles::add_page(const PageFonts& page) {
    for (const auto& [half, n] : page.chars_by_size) chars_by_size_[half] += n;
    for (const StyledBlock& b : page.blocks) {
        if (b.chars <= MAX_HEADING_CHARS) ++short_blocks_[{b.half_points, b.bold}];
    }
}

void HeadingStyles::settle() {
    ranks_.clear();
    body_half_points_ = 0;
    std::size_t most = 0;
    // Sizes come in ascending order and only a larger count replaces the last, so the smaller size
    // wins a tie.
    for (const auto& [half, n] : chars_by_size_) {
        if (n > most) {
            most = n;
            body_half_points_ = half;
        }
    }
    for (const auto& [style, n] : short_blocks_) {
        if (is_heading_style(style)) ranks_.push_back(style);
    }
    // Larger first; of one size, bold first.
    std::sort(ranks_.begin(), ranks_.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    rank_of_.clear();
    for (std::size_t i = 0; i < ranks_.size(); ++i) rank_of_.emplace(ranks_[i], i);
}

bool HeadingStyles::is_heading_style(std::pair<int, bool> style) const {
    if (body_half_points_ <= 0) return false;
    const auto [half, bold] = style;
    // With a body of 24 half points the bound is 27.6: any weight passes from 28, bold already
    // from 25.
    return half >= body_half_points_ * HEADING_SIZE_RATIO || (bold && half > body_half_points_);
}

std::optional<int> HeadingStyles::level_of(const StyledBlock& block) const {
    // A long paragraph can share its style with a short one that was ranked, so length is checked
    // again here.
    if (block.chars > MAX_HEADING_CHARS) return std::nullopt;
    auto it = rank_of_.find({block.half_points, block.bold});
    if (it == rank_of_.end()) return std::nullopt;
    // Rank 0 becomes level 1, and every rank from 5 on shares level 6.
    return static_cast<int>(std::min<std::size_t>(it->second, 5)) + 1;
}

std::unordered_map<const HtmlNode*, std::string> styled_heading_names(const PageFonts& page,
                                                                      const HeadingStyles& styles) {
    std::unordered_map<const HtmlNode*, std::string> names;
    for (const StyledBlock& b : page.blocks) {
        if (auto level = styles.level_of(b)) names.emplace(b.node, fmt::format("h{}", *level));
    }
    return names;
}

}  // namespace kordo::core
