/*
 * Turns a list of heading lines into titled chapters with character and byte ranges, and holds the
 * line tests used to judge headings, titles and contents entries. A line index built first from
 * the text gives offsets that must belong to that same text. Candidates can then pass through the
 * removal of contents runs and the joining of a bare chapter number with the name below it, before
 * segments are cut from one heading to the next. Segments store ranges rather than copies of the
 * body. Small helpers supply titles, context lines, manual cut checks and JSON output.
 */
#include "epub-core/src/split_chapters.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/thread_pool.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

namespace {

// Characters of a UTF-8 text: every byte that does not continue a sequence.
std::uint64_t scalar_count(std::string_view s) {
    std::uint64_t n = 0;
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

// The first n characters as a byte length, or nullopt when the text has at most n.
std::optional<std::size_t> prefix_bytes_if_longer(std::string_view s, std::size_t n) {
    // The end is tested before each decode and once more after the n-th, so a text of exactly n
    // characters gives nullopt: with n = 2, "ab" gives nullopt and "abc" gives 2.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (pos >= s.size()) return std::nullopt;
        next_char(s, pos);
    }
    if (pos >= s.size()) return std::nullopt;
    return pos;
}

// Stops decoding after n characters, so asking this of a very long line costs no more than of a
// short one.
bool has_more_chars_than(std::string_view s, std::size_t n) { return prefix_bytes_if_longer(s, n).has_value(); }

// A line with its indent and surrounding white space removed.
std::string_view clean_line(std::string_view line) { return trim(trim_indent(line)); }

// Anchored at both ends: only a heading that is a number and nothing more fits, such as "第十二章" or
// "Part IV". "第十二章 归来" already has its name and does not match, which is how merge_heading_title
// knows to leave it alone.
const Regex& bare_heading_regex() {
    static const Regex re = Regex::fixed(
        "(?i)^(?:第\\s*[一二三四五六七八九十百千万零〇两兩壹貳參肆伍陸柒捌玖拾佰仟萬0-9０-９]+\\s*"
        "[章回话話卷巻篇部集幕节節]|(?:chapter|chap\\.?|ch\\.?|part|book|section)\\s+(?:[0-9]+|[IVXLCDM]+)|"
        "제\\s*[0-9]+\\s*[장화부편권절])$");
    return re;
}

// A leader (two or more dots, three or more hyphens, four or more spaces) and then one to five
// digits at the line's end. "Intro ..... 12" fits; "Chapter 12", with its single space, does not.
const Regex& toc_line_regex() {
    static const Regex re = Regex::fixed("(?:\\.{2,}|…{2,}|·{2,}|_{2,}|—{2,}|-{3,}|\\s{4,})\\s*\\d{1,5}\\s*$");
    return re;
}

// Ends a line that reads as a sentence rather than a chapter title.
bool ends_with_sentence_mark(std::string_view s) {
    if (s.empty()) return false;
    std::size_t pos = s.size();
    switch (prev_char(s, pos)) {
        case U'!': case U'"': case U'\'': case U'.': case U':': case U';': case U'?':
        case U'\u2019': case U'\u201D': case U'\u3002': case U'\uFF01': case U'\uFF1A': case U'\uFF1B': case U'\uFF1F':
            return true;
        default:
            return false;
    }
}

// A sentence break inside the line (「孟武伯问孝。子曰：……」): body text, never a title,
// however short. Latin marks count only when a space follows ("Rain. It fell").
bool has_sentence_break(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = next_char(s, pos);
        switch (c) {
            case U'\u3002': case U'\uFF01': case U'\uFF1F': case U'\uFF1B': case U'\uFF1A':
                return true;
            case U'.': case U'!': case U'?': case U';':
                // A Latin mark inside a number or at the very end of the line is not counted here:
                // "3.5" passes, and a closing mark is left to ends_with_sentence_mark.
                if (pos < s.size() && s[pos] == ' ') return true;
                break;
            default:
                break;
        }
    }
    return false;
}

// Moves `pos` past the line it returns, so a caller can go on from there for the next one. Image
// markers are tested first and come back as the whole line, marker included. An empty line passes
// the other tests and is returned too, so blank lines are the caller's to remove.
template <class Str>
std::optional<std::string> first_title_line_in(std::span<const Str> lines, std::size_t& pos) {
    while (pos < lines.size()) {
        std::string_view line = lines[pos++];
        if (parse_image_marker(line)) return std::string(line);
        if (!is_toc_line(line) && !is_separator_line(line) && !is_contents_heading(line)) return std::string(line);
    }
    return std::nullopt;
}

}  // namespace

// One pass fills four parallel arrays, so line l has its character and byte offsets at the same
// place in each. The line break belongs to no line's length but is counted in the starts: "a\nb"
// gives character starts 0 and 2 and a total of 3. A text with n breaks has n + 1 lines, and an
// empty text has one empty line.
LineIndex build_line_index(std::string_view text) {
    LineIndex idx;
    std::size_t room = text.size() / 32 + 16;
    idx.char_start.reserve(room);
    idx.char_len.reserve(room);
    idx.byte_start.reserve(room);
    idx.byte_len.reserve(room);
    std::uint64_t chars = 0;
    std::size_t pos = 0;
    while (true) {
        // After a final line break `pos` equals the size. The search is then skipped, and the
        // missing hit records the last, empty line and ends the loop.
        const void* hit = pos < text.size() ? std::memchr(text.data() + pos, '\n', text.size() - pos) : nullptr;
        std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
        std::uint64_t len = scalar_count(text.substr(pos, end - pos));
        idx.char_start.push_back(chars);
        idx.char_len.push_back(len);
        idx.byte_start.push_back(pos);
        idx.byte_len.push_back(end - pos);
        chars += len;
        if (!hit) break;
        chars += 1;
        pos = end + 1;
    }
    idx.total_chars = chars;
    idx.total_bytes = text.size();
    return idx;
}

// Includes the comma and the closing quote, which has_sentence_break does not look for: here a
// mark anywhere in a line is enough to show that body text stands between two headings.
constexpr std::array<std::string_view, 6> SENTENCE_MARKS = {"\u3002", "\uFF0C", "\uFF01", "\uFF1F", "\uFF1B", "\u201D"};

// Measures the characters between each heading and the next, then drops runs of two or more
// neighbours of one level that have at most 299 characters and no sentence after them. With no
// sentences in the short ones, gaps of 0, 0, 5, 3000 and 2800 at one level lose the first three
// headings and keep the last two. Candidates must be in line order, since each gap is read from
// the following candidate.
std::vector<HeadingCandidate> drop_toc_heading_runs(std::vector<HeadingCandidate> candidates, std::string_view text,
                                                   const LineIndex& index) {
    const std::size_t n = candidates.size();
    if (n < 2) return candidates;
    std::vector<std::uint64_t> gap(n);
    // A heading followed by a sentence is a short chapter's, never a
    // contents entry: what stands between entries is no sentence (a page
    // number, an entry the rule does not know).
    std::vector<bool> sentence(n, false);
    bool any_long = false;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t line = candidates[k].line_index;
        std::uint64_t next = k + 1 < n ? index.char_start[candidates[k + 1].line_index] : index.total_chars;
        // The extra 1 steps over the heading's own line break; the minimum covers a heading on the
        // last line, which has none. A heading at character 10 of length 5 ends at 16, so a next
        // heading at 16 leaves a gap of 0.
        std::uint64_t own_end = std::min(index.char_start[line] + index.char_len[line] + 1, index.total_chars);
        gap[k] = next > own_end ? next - own_end : 0;
        any_long = any_long || gap[k] > 299;
        // A long gap already rules the heading out as an entry, so its lines need no scan for
        // sentences.
        if (gap[k] > 299) continue;
        const std::size_t end = k + 1 < n ? candidates[k + 1].line_index : index.line_count();
        for (std::size_t l = line + 1; l < end && !sentence[k]; ++l) {
            const std::string_view t = index.line(text, l);
            // A line of more than 40 characters counts as a sentence even without a mark.
            sentence[k] = index.char_len[l] > 40 || std::any_of(SENTENCE_MARKS.begin(), SENTENCE_MARKS.end(),
                                                                 [&](std::string_view m) { return t.contains(m); });
        }
    }
    // When no heading has a long body there is nothing to tell a contents page from a book of very
    // short chapters, and going on could drop every heading.
    if (!any_long) return candidates;
    auto entry_like = [&](std::size_t k) { return gap[k] <= 299 && !sentence[k]; };
    std::vector<HeadingCandidate> kept;
    kept.reserve(n);
    std::size_t h = 0;
    while (h < n) {
        if (!entry_like(h)) {
            kept.push_back(std::move(candidates[h]));
            ++h;
            continue;
        }
        // A change of level ends the run, so a volume heading directly above its first chapter
        // heading is a run of one and is kept.
        std::size_t j = h + 1;
        while (j < n && candidates[j].level == candidates[h].level && entry_like(j)) ++j;
        if (j - h >= 2) {
            h = j;  // a contents block: dropped whole
        } else {
            kept.push_back(std::move(candidates[h]));
            ++h;
        }
    }
    return kept;
}

// Tells a wrapped line of prose from a name by comparing its width with the widest of up to eight
// lines right below it, stopping at a blank line or the next heading. With nothing directly below,
// the answer is false.
bool runs_on_in_paragraph(std::string_view text, const LineIndex& index, std::size_t l, std::size_t next_heading) {
    std::size_t measure = 0;
    for (std::size_t k = l + 1; k < index.line_count() && k != next_heading && k <= l + 8; ++k) {
        const std::string_view s = clean_line(index.line(text, k));
        if (s.empty()) break;
        measure = std::max(measure, char_count(s));
    }
    // A line of a few characters is a name whatever follows it: no text is
    // wrapped that narrow.
    const std::size_t own = char_count(clean_line(index.line(text, l)));
    // At least three quarters of the measure, in whole numbers: against a measure of 40, a line of
    // 30 characters runs on (120 >= 120) and one of 29 does not (116 < 120).
    return measure > 0 && own >= 16 && own * 4 >= measure * 3;
}

// A short line that reads as a heading's name: as reads_as_title, where a
// name in words spaced apart (English) may be twice as long.
static bool reads_as_name(std::string_view s) {
    // Text of more than 60 characters also goes to reads_as_title, which refuses it for its
    // length.
    if (s.find(' ') == std::string_view::npos || char_count(s) > 60) return reads_as_title(s);
    return !is_toc_line(s) && !starts_with_quote(s) && !reads_as_sentence(s);
}

// Gives one heading for each candidate, in the same order. Only a bare number looks below itself
// for a name: "第一章", a blank line and "归来" become "第一章 归来". `line_index` stays on the number, so
// the chapter before still ends there, while `body_start_line` moves past the name.
std::vector<SplitHeading> merge_heading_title(std::string_view text, const LineIndex& index,
                                              const std::vector<HeadingCandidate>& candidates) {
    std::vector<SplitHeading> out;
    out.reserve(candidates.size());
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const HeadingCandidate& c = candidates[k];
        SplitHeading h{c.title, c.line_index, c.line_index + 1, c.level};
        std::string_view title = trim(c.title);
        if (bare_heading_regex().matches(title)) {
            std::size_t next = k + 1 < candidates.size() ? candidates[k + 1].line_index : index.line_count();
            std::size_t limit = std::min(c.line_index + 3, next);
            bool blank_before = false;
            for (std::size_t l = c.line_index + 1; l < limit; ++l) {
                // A line a page's layout showed to begin a paragraph is
                // text, never a heading's name.
                if (index.line(text, l).starts_with(KEPT_INDENT_MARK)) break;
                std::string_view s = clean_line(index.line(text, l));
                if (s.empty()) {
                    blank_before = true;
                    continue;
                }
                // Directly under its heading, a line of a title's length is its name.
                const bool apart = blank_before || has_more_chars_than(s, 30);
                // The lines that follow are consulted only for a candidate name that stands apart
                // or is longer than 30 characters, where a paragraph's first line could pass for a
                // name.
                if (reads_as_name(s) && !(apart && runs_on_in_paragraph(text, index, l, next))) {
                    h.title = fmt::format("{} {}", title, s);
                    h.body_start_line = l + 1;
                }
                // Only the first line with text is considered. If it was refused it stays in the
                // body, and nothing further down is tried.
                break;
            }
        }
        out.push_back(std::move(h));
    }
    return out;
}

// Each chapter runs to the line of the next heading, the last one to the end of the text.
// `keep_heading` starts the range at the heading line; otherwise it starts after the heading and
// any name merged into it. Headings must be in line order.
std::vector<SplitSegment> build_split_chapters(std::string_view text, const LineIndex& index,
                                               const std::vector<SplitHeading>& headings, bool keep_heading,
                                               bool leave_out_blank) {
    std::vector<SplitSegment> out;
    if (headings.empty()) {
        if (!is_blank(text)) out.push_back(whole_text_segment(text, index, "全文"));
        return out;
    }
    // With blank chapters left out the final number is unknown and may be far below the number of
    // headings, so nothing is reserved.
    if (!leave_out_blank) out.reserve(headings.size() + 1);
    std::size_t first_line = headings.front().line_index;
    std::uint64_t first_byte = index.byte_start[first_line];
    if (first_byte > 0 && !is_blank(text.substr(0, first_byte))) {
        out.push_back(leading_segment(text, index, first_line, "前言"));
    }
    // 0 or 1, depending on whether opening text was added. From here on `out[lead + k]` is the
    // chapter cut from `headings[built[k]]`, and pushing to both vectors together keeps that true
    // when headings are skipped.
    const std::size_t lead = out.size();
    std::vector<std::size_t> built;  // the heading of each chapter built, by index
    built.reserve(leave_out_blank ? 0 : headings.size());
    for (std::size_t k = 0; k < headings.size(); ++k) {
        const SplitHeading& h = headings[k];
        std::size_t body_line = keep_heading ? h.line_index : h.body_start_line;
        // A heading on the last line has its body past the index; it then starts at the end of the
        // text and is empty.
        std::uint64_t start_char = index.total_chars;
        std::uint64_t start_byte = index.total_bytes;
        if (body_line < index.line_count()) {
            start_char = index.char_start[body_line];
            start_byte = index.byte_start[body_line];
        }
        std::uint64_t end_char = index.total_chars;
        std::uint64_t end_byte = index.total_bytes;
        if (k + 1 < headings.size()) {
            end_char = index.char_start[headings[k + 1].line_index];
            end_byte = index.byte_start[headings[k + 1].line_index];
        }
        // Keeps the end from falling before the start, which would make the unsigned length below
        // wrap round to a huge value.
        end_char = std::max(end_char, start_char);
        end_byte = std::max(end_byte, start_byte);
        // With `keep_heading` the range includes the heading line, so a heading with visible text
        // is not blank here even when nothing follows it.
        if (leave_out_blank && is_blank(text.substr(start_byte, end_byte - start_byte))) continue;

        SplitSegment s;
        // The number counts opening text and skipped headings too: after an opening segment the
        // third heading gets "章节 4", whether or not the second was left out.
        s.chapter.title = is_blank(h.title) ? fmt::format("章节 {}", lead + k + 1) : h.title;
        s.chapter.start = start_char;
        s.chapter.end = end_char;
        s.chapter.has_heading = true;
        s.chapter.heading_line = h.title;
        s.chapter.level = h.level;
        s.chapter.line_index = h.line_index;
        s.body_start = start_byte;
        s.body_end = end_byte;
        out.push_back(std::move(s));
        built.push_back(k);
    }
    // Counting words walks the whole text: the chapters are counted, and their
    // headings' surroundings taken, on every core.
    ThreadPool::global().for_each_index(
        built.size(),
        [&](std::size_t k) {
            // Each task writes only to its own segment, and `out` no longer grows, so the tasks
            // need no lock and the reference stays valid.
            SplitSegment& s = out[lead + k];
            s.chapter.chars = count_words(text.substr(s.body_start, s.body_end - s.body_start));
            s.chapter.context_before = context_before(text, index, headings[built[k]].line_index);
            s.chapter.context_after = context_after(text, index, headings[built[k]].line_index);
        },
        std::thread::hardware_concurrency());
    return out;
}

SplitSegment whole_text_segment(std::string_view text, const LineIndex& index, std::string title) {
    SplitSegment s;
    s.chapter.title = std::move(title);
    s.chapter.end = index.total_chars;
    s.chapter.chars = count_words(text);
    s.chapter.context_after = context_after(text, index, 0);
    s.body_end = index.total_bytes;
    return s;
}

// Covers everything before `line`, which must be a line of the index. `end` is a character offset
// and `body_end` the same point in bytes.
SplitSegment leading_segment(std::string_view text, const LineIndex& index, std::size_t line, std::string title) {
    std::uint64_t end_byte = index.byte_start[line];
    SplitSegment s;
    s.chapter.title = std::move(title);
    s.chapter.line_index = 0;
    s.chapter.context_after = context_after(text, index, 0);
    s.chapter.end = index.char_start[line];
    s.chapter.chars = count_words(text.substr(0, end_byte));
    s.body_end = end_byte;
    return s;
}

// Replaces a stand-alone title such as "前言" or "全文" with that of the chapter being cut up. No
// pieces, or a blank chapter title, changes nothing.
void keep_title_on_opening(std::vector<SplitSegment>& pieces, std::string_view chapter_title) {
    if (pieces.empty() || trim(chapter_title).empty()) return;
    SplitChapter& first = pieces.front().chapter;
    // A first piece without a heading (the text before the first cut, the whole
    // text, the first of fixed-length pieces) starts where the chapter starts.
    if (first.has_heading) return;
    first.title = std::string(chapter_title);
}

// Takes the first line with text. Up to 36 characters it is returned whole; a line of 37 is cut to
// 24 and an ellipsis, so a title barely over the limit is shortened clearly.
std::optional<std::string> title_from_text(std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = trim_indent(text.substr(pos, end - pos));
        if (!line.empty()) {
            if (!has_more_chars_than(line, 36)) return std::string(line);
            // The cut always exists here, as a line longer than 36 characters is also longer than
            // 24.
            return fmt::format("{}…", line.substr(0, *prefix_bytes_if_longer(line, 24)));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

// Up to two lines with text below `line`, which is itself left out; blank lines are passed over
// and do not count.
std::vector<std::string> context_after(std::string_view text, const LineIndex& index, std::size_t line) {
    std::vector<std::string> out;
    for (std::size_t l = line + 1; l < index.line_count() && out.size() < 2; ++l) {
        std::string_view s = clean_line(index.line(text, l));
        if (!s.empty()) out.push_back(take_chars(s, 120));
    }
    return out;
}

std::vector<std::string> context_before(std::string_view text, const LineIndex& index, std::size_t line) {
    std::vector<std::string> out;
    // `l` is one more than the line being read, so the unsigned counter can stop at 0 without
    // wrapping. The minimum allows a `line` past the end of the text.
    for (std::size_t l = std::min(line, index.line_count()); l > 0 && out.size() < 2; --l) {
        std::string_view s = clean_line(index.line(text, l - 1));
        if (!s.empty()) out.push_back(take_chars(s, 120));
    }
    // The lines were gathered nearest first; this puts them back in reading order.
    std::reverse(out.begin(), out.end());
    return out;
}

// Steps through both texts at once without building stripped copies: "第一章 归来" equals "第一章归来".
bool same_but_white_space(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    auto next_shown = [](std::string_view s, std::size_t& pos) -> std::optional<char32_t> {
        while (pos < s.size()) {
            char32_t c = next_char(s, pos);
            if (!is_white_space(c)) return c;
        }
        return std::nullopt;
    };
    while (true) {
        auto x = next_shown(a, i);
        auto y = next_shown(b, j);
        // Also catches one text ending first, since an empty optional differs from one holding a
        // character.
        if (x != y) return false;
        if (!x) return true;
    }
}

// The ellipsis comes on top of the n characters, so a shortened result has n + 1.
std::string take_chars(std::string_view text, std::size_t n) {
    auto cut = prefix_bytes_if_longer(text, n);
    if (!cut) return std::string(text);
    return fmt::format("{}…", text.substr(0, *cut));
}

// An empty line passes every test here, so callers have to skip blank lines first.
bool reads_as_title(std::string_view s) {
    return !has_more_chars_than(s, 30) && !is_toc_line(s) && !starts_with_quote(s) && !ends_with_sentence_mark(s) &&
           !has_sentence_break(s);
}

bool reads_as_sentence(std::string_view s) { return ends_with_sentence_mark(s) || has_sentence_break(s); }

bool starts_with_quote(std::string_view line) {
    if (line.empty()) return false;
    std::size_t pos = 0;
    switch (next_char(line, pos)) {
        case U'"': case U'\'': case U'\u2018': case U'\u201C': case U'\u300C': case U'\u300E':
            return true;
        default:
            return false;
    }
}

bool is_toc_line(std::string_view line) {
    std::string_view t = trim(line);
    if (t.empty()) return false;
    // The page number ends the line: skip the expression for every other line.
    std::size_t pos = t.size();
    if (!is_decimal_digit(prev_char(t, pos))) return false;
    return toc_line_regex().matches(t);
}

// Needs a weight of three from marks alone, with white space ignored: "- - -" counts 3 and "……"
// counts 4, while a single "…" counts 2 and fails. Any other character, an asterisk included,
// makes the line no separator.
bool is_separator_line(std::string_view line) {
    std::string_view t = trim(line);
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < t.size();) {
        char32_t c = next_char(t, pos);
        if (is_white_space(c)) continue;
        switch (c) {
            case U'-': case U'.': case U'_': case U'\u00B7': case U'\u2013': case U'\u2014': case U'\u2022':
            case U'\u2027': case U'\u3002':
                count += 1;
                break;
            case U'\u2026':
                count += 2;
                break;
            default:
                return false;
        }
    }
    return count >= 3;
}

std::string compact_lowercase(std::string_view line) {
    std::string compact;
    compact.reserve(line.size());
    for (std::size_t pos = 0; pos < line.size();) {
        std::size_t start = pos;
        char32_t c = next_char(line, pos);
        if (!is_white_space(c)) compact.append(line.substr(start, pos - start));
    }
    return to_lower(compact);
}

// Compares the whole line with its white space removed and its letters lowered, so "目 录" and
// "Table of Contents" match but "Contents:" does not. New keys must be written in that compact
// form to be found.
bool is_contents_heading(std::string_view line) {
    static constexpr std::array<std::string_view, 11> keys = {
        "目录", "目錄", "目次", "목차", "차례", "contents", "kandungan", "isikandungan", "tableofcontents",
        "senaraikandungan", "สารบัญ"};
    std::string key = compact_lowercase(line);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Returns the trimmed name between the brackets; the marker must fill the line apart from outer
// white space, and one with a blank name counts as no marker.
std::optional<std::string> parse_image_marker(std::string_view line) {
    constexpr std::string_view open = "[[KORDO_IMG:";
    constexpr std::string_view close = "]]";
    std::string_view t = trim(line);
    if (t.size() < open.size() + close.size() || !t.starts_with(open) || !t.ends_with(close)) return std::nullopt;
    std::string_view name = trim(t.substr(open.size(), t.size() - open.size() - close.size()));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> first_title_line(std::span<const std::string_view> lines, std::size_t& pos) {
    return first_title_line_in(lines, pos);
}

std::optional<std::string> first_title_line(std::span<const std::string> lines, std::size_t& pos) {
    return first_title_line_in(lines, pos);
}

// Drops points at or past `line_count`. Order and duplicates stay as given, so this neither sorts
// nor merges.
std::vector<ManualCutPoint> valid_cut_points(const std::vector<ManualCutPoint>& points, std::size_t line_count) {
    std::vector<ManualCutPoint> out;
    for (const auto& p : points) {
        if (p.line_index < line_count) out.push_back(p);
    }
    return out;
}

// The keys are the output format, so renaming one changes what readers of the JSON must look for.
// Both context arrays are written even when empty; the byte range belongs to the segment and is
// not included.
void write_split_chapter(json::Writer& w, const SplitChapter& c) {
    w.begin_object();
    w.member("title", c.title);
    w.member("start", c.start);
    w.member("end", c.end);
    w.member("chars", c.chars);
    w.member("hasHeading", c.has_heading);
    w.member("headingLine", c.heading_line);
    w.member("level", c.level);
    w.member("lineIndex", c.line_index);
    w.key("contextBefore").begin_array();
    for (const auto& s : c.context_before) w.value(s);
    w.end_array();
    w.key("contextAfter").begin_array();
    for (const auto& s : c.context_after) w.value(s);
    w.end_array();
    w.end_object();
}

}  // namespace kordo::core
