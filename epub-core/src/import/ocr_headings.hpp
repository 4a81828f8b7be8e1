#pragma once
// Chapter headings in recognised text. The recognition of a scanned page
// drops the narrow space between a heading's number and its title ("第一章
// 谁吟杜若洲" comes back as "第一章谁吟杜若洲", "Chapter 3 Title" as "Chapter
// 3Title"), and a glued heading is no heading to the chapter rules, which want
// the number to end the line or a separator after it.

#include <optional>
#include <string>
#include <string_view>

namespace kordo::core {

// The text with the space put back into every glued heading that stands alone:
// a line with a paragraph break (a blank line, or the start or end of the
// text) before and after it, whose number is followed directly by a short
// title that reads as a title, not as a sentence. Forms: 第 + numeral + one of
// 章回话話卷巻部篇集幕节節, 其の + numeral, 제 + number + 장화부편권절,
// บทที่/ตอนที่/ภาคที่ + number, and a Latin or Cyrillic chapter word (Chapter,
// Part, Book, Section, Kapitel, Глава ...) + number, where the space between
// word and number may be missing too. Every other line is left as it is.
// A line indented with spaces (an ideographic one, or two plain ones) is the
// first line of a paragraph of text, as the layout of a scanned page writes
// one that only looks like a glued heading, and is left as it is too; so is
// a line that would not be a heading to the automatic rule once respaced.
std::string respace_glued_headings(std::string_view text);

// Whether respace_glued_headings would put a space back into the line, were
// it to stand alone.
bool is_glued_heading(std::string_view line);

// The line, trimmed, with its space put back when it is a glued heading.
// `set_apart`: the page sets the line apart as a heading, so its title may
// be of any length that reads as no sentence.
std::optional<std::string> respace_glued_heading(std::string_view line, bool set_apart = false);

}  // namespace kordo::core
