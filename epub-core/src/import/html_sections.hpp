#pragma once
// Where a page's chapters begin: its h1 to h6 headings, and which of them open
// a chapter. Chapters begin at the highest heading level the text uses more
// than once (a book title above them is no chapter of its own); a heading
// above that level opens a chapter of its own only when something stands
// under it before the next one.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

struct HtmlHeading {
    std::string title;       // its text: inner tags as spaces, entities decoded, white space collapsed
    std::string text;        // the same with inner tags left out, as a reader reads it ("第<b>1</b>章": 第1章)
    std::string unmarked;    // `text` without the marks of notes it cites (raised text, links)
    std::size_t start = 0;   // where its start tag begins in the HTML
    std::size_t end = 0;     // just past its end tag
    int level = 1;           // 1 to 6
};

// The text without ASCII spaces, tabs and line breaks, for comparing titles.
std::string without_spaces(std::string_view text);

// Markup that shows nothing: no text and no picture.
bool shows_nothing(std::string_view html);

// The h1 to h6 elements of serialised HTML, in order.
std::vector<HtmlHeading> html_headings(std::string_view html);

// The levels of the headings that stand over something of their own (text
// or a picture before the next heading). A heading right above another one
// titles what follows (a book's title over its first chapter, a part's over
// its first chapter) and does not say where chapters begin.
std::vector<int> standing_heading_levels(std::string_view html, const std::vector<HtmlHeading>& headings);

// The level chapters begin at: the highest (smallest) of the standing levels
// used more than once, else the highest standing level, else the highest of
// `all`; 0 when there is none.
int chapter_heading_level(std::span<const int> standing, std::span<const int> all);

struct HtmlSection {
    std::size_t start = 0;    // where the section begins (a heading above the chapter's own, or its own)
    std::size_t end = 0;      // where the next section begins, or the end of the HTML
    std::size_t heading = 0;  // index of the heading that names it
};

// The sections the headings at `level` or above open, in order. A heading
// above `level`, or a heading with a title before the first section, with
// nothing under it before the next such heading opens the section after it
// instead of one of its own. Text before the first section belongs to none.
std::vector<HtmlSection> html_sections(std::string_view html, const std::vector<HtmlHeading>& headings, int level);

}  // namespace kordo::core
