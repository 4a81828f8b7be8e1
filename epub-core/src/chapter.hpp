#pragma once
// Chapter body and title functions: finding and removing a title that the body
// repeats, indenting plain paragraphs, and moving between plain text and
// paragraph HTML.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kordo::core {

// How deep chapters nest: books nest a few levels; a tree deeper than this is
// refused when edited and flattened when imported, so nothing that walks or
// indents it grows with a hostile depth.
inline constexpr std::int64_t MAX_CHAPTER_DEPTH = 64;

// The first `p` or `h1`..`h6` element of a body. Offsets are bytes into the body.
struct FirstBlock {
    std::string tag;    // opening tag text between "<" and ">" as written
    std::string name;   // element name as written
    std::string inner;  // HTML between the opening and the closing tag
    std::size_t start = 0;  // offset of the opening "<"
    std::size_t end = 0;    // offset just after the closing tag

    bool operator==(const FirstBlock&) const = default;
};

enum class TitleMatch { Whole, Prefix, NoMatch };

// Normalised text of an HTML fragment: entities decoded, tags to spaces,
// white space collapsed.
std::string block_plain_text(std::string_view html);

std::optional<FirstBlock> find_first_block(std::string_view body);

TitleMatch title_match_kind(std::string_view body, std::string_view title);

// The body without the title where its first paragraph or heading repeats it.
std::string strip_title_from_body(std::string_view body, std::string_view title);

// The body without a leading p, h1 or h2 element whose text is the title.
std::string strip_leading_title_element(std::string_view body, std::string_view title);

// True when the text holds a character above U+007F other than U+3000.
bool has_wide_char(std::string_view text);

// Whether a sanitised body shows pictures and no text (a comic page): such a
// chapter is shown without its heading.
bool is_picture_only(std::string_view body);

// Starts every ordinary paragraph with two ideographic spaces.
std::string indent_plain_paragraphs(std::string_view body);

bool first_line_is_title(std::string_view text, std::string_view title);
std::string strip_title_line(std::string_view text, std::string_view title);

// One paragraph per non-blank line, plus the kept plain text (each line + LF).
struct ParagraphHtml {
    std::string html;
    std::string text;
};
ParagraphHtml text_to_paragraph_html(std::string_view text, std::string_view title);

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);
// The same in place; a text without CR is only scanned.
void normalize_newlines_in_place(std::string& text);
// True when the text holds a carriage return, i.e. normalising would change it.
bool has_carriage_return(std::string_view text);

}  // namespace kordo::core
