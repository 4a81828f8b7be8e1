#pragma once
// Word documents (.docx): paragraphs and headings of the main document part,
// tables of contents left out, chapters cut at the headings of one or two
// levels, the pictures the paragraphs show, footnotes and endnotes at the end
// of the chapter citing them, and the core properties.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/archive.hpp"
#include "epub-core/src/import/document.hpp"

namespace kordo::core {

// The message is a Chinese text for the user.
Result<ImportedDocument> read_docx(std::string_view bytes);

// Pieces shared with the tests.

// A footnote or endnote cited in a paragraph's text.
struct DocxNoteMark {
    std::size_t at = 0;  // byte offset in the paragraph's text
    std::string key;     // "footnote:2", "endnote:1"
    std::uint32_t number = 0;  // 1, 2, … in citing order through the document; 0: not kept
    bool first = false;        // the note's first citation: the note follows this chapter
    // The mark the document writes itself after the citation ("*", "注"),
    // shown in place of a number, which the note then does not take.
    std::string custom;
};

struct DocxParagraph {
    std::string text;
    std::vector<std::string> image_ids;  // relationship ids of its pictures
    std::vector<std::string> image_alts;  // what each of them shows, as the document describes it
    std::vector<std::string> bookmarks;
    std::optional<std::string> style_id;
    std::optional<std::uint32_t> outline_level;
    std::optional<std::uint32_t> heading_level;  // 1 = top; set after reading
    std::vector<DocxNoteMark> notes;
    std::optional<std::string> num_id;  // its list numbering, when the paragraph names one
    std::optional<std::uint32_t> num_level;
    bool contents_line = false;  // it stands inside a table of contents field
    // How its runs set its text (sizes in half points), to tell headings set
    // as large or bold text: what a run sets none of, its style sets.
    std::optional<int> run_half_points;  // the smallest size a run with text sets
    bool style_sized_text = false;       // text in runs that set no size
    bool plain_text = false;             // text in runs set not bold
    bool style_weighted_text = false;    // text in runs that set no weight
    // A table's row read as one paragraph: its cells' text parted by
    // TABLE_CELL, their paragraphs by line breaks, each picture's place
    // marked by TABLE_PICTURE and its number among the row's pictures.
    bool table_row = false;
    bool first_row = false;  // the first row of its table
};

inline constexpr std::string_view TABLE_CELL = "\xEE\x80\x90";     // U+E010
inline constexpr std::string_view TABLE_PICTURE = "\xEE\x80\x91";  // U+E011

// The paragraphs of each note by its key, text trimmed, pictures named by
// ids of the document's relationship map.
using DocxNotes = std::unordered_map<std::string, std::vector<DocxParagraph>>;

// Picture state of one document.
struct DocxImages {
    Archive& archive;
    const std::unordered_map<std::string, std::string>& relationships;  // id -> target
    std::vector<ImportedImage>& images;
    std::unordered_set<std::string> imported;
    std::unordered_set<std::string> refused;  // read, and no picture: warned of once
    std::vector<std::string>& warnings;
};

// Text without U+0020 and U+3000.
std::string strip_spaces(std::string_view text);

// Whether a paragraph style belongs to a table of contents (TOC Heading,
// toc 3, Table of Contents, 目录 1).
bool is_toc_style(std::string_view style_id, std::string_view style_name);

// A chapter body: headings as h1…h6, other paragraphs as p, each picture in a
// paragraph of its own; the first paragraph with text is left out when it
// repeats the title (or is its ending). A cited note shows its number raised
// where it is cited; the notes first cited here follow the chapter in that
// order, each one's first paragraph led by its number.
std::string docx_chapter_html(std::string_view title, const std::vector<DocxParagraph>& paragraphs, DocxImages& pics,
                              const DocxNotes& notes = {});

// The picture behind a relationship id, taken in once: its normalised target
// (the image's name), or none after a warning.
std::optional<std::string> docx_image_src(DocxImages& pics, std::string_view rel_id);

}  // namespace kordo::core
