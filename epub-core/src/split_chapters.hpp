#pragma once
// The lower layer of chapter splitting: the line index of a text, the chapter
// records every splitting mode produces, the passes that turn heading lines
// into chapters (contents-block filter, bare-heading title merge, the cut), and
// the line classifiers shared with the PDF text-layer reader.
//
// Texts have "\n" line breaks. Character offsets count Unicode scalar values,
// byte offsets UTF-8 bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/split_rule.hpp"

namespace kordo::core {

struct LineIndex {
    std::vector<std::uint64_t> char_start;
    std::vector<std::uint64_t> char_len;
    std::vector<std::uint64_t> byte_start;
    std::vector<std::uint64_t> byte_len;
    std::uint64_t total_chars = 0;
    std::uint64_t total_bytes = 0;

    std::size_t line_count() const { return char_start.size(); }
    std::string_view line(std::string_view text, std::size_t i) const {
        return text.substr(byte_start[i], byte_len[i]);
    }
};

// One chapter proposed by the engine. `chars` is the body's word count.
struct SplitChapter {
    std::string title;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t chars = 0;
    bool has_heading = false;
    std::string heading_line;
    std::int32_t level = 1;
    std::optional<std::uint64_t> line_index;
    std::vector<std::string> context_before;
    std::vector<std::string> context_after;

    bool operator==(const SplitChapter&) const = default;
};

// A chapter plus the byte range of its body in the text.
struct SplitSegment {
    SplitChapter chapter;
    std::uint64_t body_start = 0;
    std::uint64_t body_end = 0;

    bool operator==(const SplitSegment&) const = default;
};

struct HeadingCandidate {
    std::string title;
    std::size_t line_index = 0;
    std::int32_t level = 1;
};

struct SplitHeading {
    std::string title;
    std::size_t line_index = 0;
    std::size_t body_start_line = 0;  // first body line when the heading line is not kept
    std::int32_t level = 1;
};

LineIndex build_line_index(std::string_view text);

// Drops runs of same-level headings with at most 299 characters between them
// and no sentence (a table of contents), but only when some heading has a
// real body.
std::vector<HeadingCandidate> drop_toc_heading_runs(std::vector<HeadingCandidate> candidates, std::string_view text,
                                                   const LineIndex& index);

// Whether line `l` is the first line of a wrapped paragraph: it goes on into
// the next line (no blank line between, nor the line `next_heading`) and
// fills the measure those lines are wrapped to, as a paragraph's lines do but
// its last. A heading's name stands alone, shorter than the text after it.
bool runs_on_in_paragraph(std::string_view text, const LineIndex& index, std::size_t l, std::size_t next_heading);

// A bare heading ("第十二章", "Chapter 12") takes a short title line below it.
std::vector<SplitHeading> merge_heading_title(std::string_view text, const LineIndex& index,
                                              const std::vector<HeadingCandidate>& candidates);

// Cuts the text at the headings; leading text becomes "前言", no heading "全文".
// With `leave_out_blank`, the chapters whose body is blank are not built.
std::vector<SplitSegment> build_split_chapters(std::string_view text, const LineIndex& index,
                                               const std::vector<SplitHeading>& headings, bool keep_heading,
                                               bool leave_out_blank = false);

// A chapter without a heading over the whole text.
SplitSegment whole_text_segment(std::string_view text, const LineIndex& index, std::string title);
// A chapter without a heading over the text before `line` (line index 0).
SplitSegment leading_segment(std::string_view text, const LineIndex& index, std::size_t line, std::string title);

// Cutting a stored chapter: a first piece without a heading is that chapter's
// own opening (the text before the first cut, the whole text, the first
// fixed-length piece), so it keeps the chapter's title (a blank title leaves
// the engine's). "前言", "全文" and "第 1 节" name a whole book's pieces only.
void keep_title_on_opening(std::vector<SplitSegment>& pieces, std::string_view chapter_title);

// First non-empty line (after trim_indent), shortened to 24 characters + "…"
// when longer than 36.
std::optional<std::string> title_from_text(std::string_view text);

// Up to two non-empty lines before / after a line, trimmed and cut to 120 characters.
std::vector<std::string> context_before(std::string_view text, const LineIndex& index, std::size_t line);
std::vector<std::string> context_after(std::string_view text, const LineIndex& index, std::size_t line);

// True when both texts hold the same characters once white space is left out.
bool same_but_white_space(std::string_view a, std::string_view b);

// The text if it has at most n characters, else its first n and "…".
std::string take_chars(std::string_view text, std::size_t n);

// Line classifiers.
// A short line that reads as a chapter title, not as a sentence: at most 30
// characters, no sentence mark inside or at its end, no quote at its start.
bool reads_as_title(std::string_view s);
// A line that ends as a sentence or holds a sentence break: body text.
bool reads_as_sentence(std::string_view s);
bool starts_with_quote(std::string_view line);
bool is_toc_line(std::string_view line);
bool is_separator_line(std::string_view line);
std::string compact_lowercase(std::string_view line);

// What stands in place of the indent a scanned page's layout kept before a
// paragraph's first line ("\u3000\u3000") while the chapter rules read the
// text: no white space, so that no rule takes the line for an indented
// heading, and the mark that the line begins a paragraph of text.
inline constexpr std::string_view KEPT_INDENT_MARK = "\u200B\u200B";
bool is_contents_heading(std::string_view line);
std::optional<std::string> parse_image_marker(std::string_view line);
// The next line at or after `pos` that is an image marker, or that is neither
// a contents line, a separator nor a contents heading; `pos` moves past it.
std::optional<std::string> first_title_line(std::span<const std::string_view> lines, std::size_t& pos);
std::optional<std::string> first_title_line(std::span<const std::string> lines, std::size_t& pos);

// The points whose line exists in a text of `line_count` lines, in their order.
std::vector<ManualCutPoint> valid_cut_points(const std::vector<ManualCutPoint>& points, std::size_t line_count);

// {"title","start","end","chars","hasHeading","headingLine","level","lineIndex","contextBefore","contextAfter"}
void write_split_chapter(json::Writer& w, const SplitChapter& c);

}  // namespace kordo::core
