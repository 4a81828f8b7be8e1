#include "epub-core/src/import/pdf_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <unicode/uchar.h>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/html_reader.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_left_out.hpp"
#include "epub-core/src/import/pdf_line_join.hpp"
#include "epub-core/src/split.hpp"
#include "epub-core/src/split_chapters.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::vector<std::string_view> split_lines_trimmed(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        out.emplace_back(trim(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return out;
}


const HeadingLayout& any_line() {
    static const HeadingLayout any([](std::string_view) { return true; });
    return any;
}

// The lines whose keys (compact_lowercase) are among `keys`, a sorted list;
// none when the list is empty.
std::optional<HeadingLayout> lines_among(std::vector<std::string> keys) {
    if (keys.empty()) return std::nullopt;
    std::sort(keys.begin(), keys.end());
    return HeadingLayout([keys = std::move(keys)](std::string_view line) {
        return std::binary_search(keys.begin(), keys.end(), compact_lowercase(line));
    });
}

// Where the automatic rule found no heading at all: the lines the pages set
// larger than the text (`larger`) that stand as paragraphs of their own, a
// heading's length, ending in no punctuation that runs text on, as level-1
// headings in whatever words, two or more of them. Unnumbered section
// titles ("Harbour Lights") have no form any language's rule knows.
SplitResult split_at_larger_lines(SplitResult split, const HeadingLayout& larger) {
    constexpr std::size_t MOST = 1000;    // headings named in one expression; bounds a hostile file's
    constexpr std::size_t LONGEST = 40;  // characters, as a heading in a rule's form
    for (const SplitSegment& seg : split.segments) {
        if (seg.chapter.has_heading) return split;
    }
    const std::string_view text = split.text;
    std::vector<std::string> headings;
    std::string_view before;  // the line before, blank at the start
    for (std::size_t pos = 0; pos < text.size() && headings.size() <= MOST;) {
        const std::size_t nl = std::min(text.find('\n', pos), text.size());
        const std::string_view line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        const std::size_t next_end = pos < text.size() ? std::min(text.find('\n', pos), text.size()) : pos;
        const std::string_view after = pos < text.size() ? trim(text.substr(pos, next_end - pos)) : std::string_view();
        const std::string_view prior = before;
        before = line;
        if (line.empty() || !prior.empty() || !after.empty() || char_count(line) > LONGEST || !larger(line)) continue;
        std::size_t end = line.size();
        switch (prev_char(line, end)) {
            case '.': case ',': case ';': case ':': case '!': case '?':
            case U'\u3002': case U'\uFF0C': case U'\uFF1B': case U'\uFF1A': case U'\uFF01': case U'\uFF1F': case U'\u3001':
                continue;
            default:
                break;
        }
        headings.push_back(Regex::escape(line));
    }
    if (headings.size() < 2 || headings.size() > MOST) return split;
    std::sort(headings.begin(), headings.end());
    headings.erase(std::unique(headings.begin(), headings.end()), headings.end());
    SplitResult cut = split_text(split.text, SplitRuleFeature{"^[ \\t]*(?:" + joined(headings, "|") + ")[ \\t]*$"});
    std::size_t found = 0;
    // The expression's split keeps each heading's line in its body: it goes, as the automatic rule's do.
    const std::string_view cut_text = cut.text;
    for (SplitSegment& seg : cut.segments) {
        if (!seg.chapter.has_heading) continue;
        ++found;
        const std::string_view body = cut_text.substr(seg.body_start, seg.body_end - seg.body_start);
        const std::size_t nl = std::min(body.find('\n'), body.size());
        if (trim(body.substr(0, nl)) == trim(seg.chapter.title)) seg.body_start += std::min(nl + 1, body.size());
    }
    return found >= 2 ? std::move(cut) : std::move(split);
}

// The automatic rule's chapters, unless they hold no "第…章" heading while
// the "第…章" rule of the TXT import finds two or more: a numbered list
// outnumbers a book's three chapter headings, and must not stand for them.
// `layout`, when given, tells which lines in a heading's form the pages set as headings;
// `apart`, which lines they set apart as headings in whatever form (see split_text_auto).
SplitResult split_pdf_text(std::string text, const SplitRuleAuto& rule = {}, const HeadingLayout* layout = nullptr,
                           const HeadingLayout* apart = nullptr) {
    SplitResult split = apart    ? split_text_auto(std::move(text), rule, layout ? *layout : any_line(), *apart)
                        : layout ? split_text_auto(std::move(text), rule, *layout)
                                 : split_text(std::move(text), rule);
    if (split.segments.empty()) return split;
    for (const SplitSegment& seg : split.segments) {
        if (seg.chapter.has_heading && is_chapter_heading_line(seg.chapter.title)) return split;
    }
    // The split's own text is the input with its line ends made plain: cut
    // again, it cuts the same.
    SplitResult chapters = split_text(split.text, chinese_chapter_rule());
    std::size_t headings = 0;
    for (const SplitSegment& seg : chapters.segments) headings += seg.chapter.has_heading;
    return headings >= 2 ? std::move(chapters) : std::move(split);
}

// Headings by their size: where a book sets the lines in a heading's form
// larger than its text, two at least and no fewer than it sets at the
// text's size, a line of a script that spaces its words in that form at the
// text's size is none (a line of a poem, a reference that begins a line:
// "section 7 additional terms"). CJK headings keep their form alone.
std::optional<HeadingLayout> headings_by_size(const std::vector<std::string>& page_texts,
                                              const std::vector<std::string>& larger) {
    if (larger.size() < 2) return std::nullopt;
    auto is_larger = [&larger](std::string_view line) {
        return std::binary_search(larger.begin(), larger.end(), compact_lowercase(line));
    };
    std::size_t set_larger = 0, set_plain = 0;
    auto count = [&](std::string_view line, bool) {
        if (!is_spaced_script_line(line)) return;
        if (is_larger(line)) {
            // A long title in a spaced script: its first words show the heading's form.
            std::string_view head = line;
            if (char_count(head) > 40) head = head.substr(0, std::min(head.rfind(' ', 40), head.size()));
            set_larger += is_auto_heading_line(head);
        } else {
            set_plain += is_auto_heading_line(line);
        }
    };
    for (const std::string& text : page_texts) pdf::for_each_text_line(text, count);
    if (set_larger < 2 || set_larger < set_plain) return std::nullopt;
    return HeadingLayout([is_larger](std::string_view line) { return !is_spaced_script_line(line) || is_larger(line); });
}

// A bare heading ("第九百九十七章") takes the line after it for its name
// when that line reads as a title; in a narrow column the first line of the
// paragraph that follows is short enough to. A line that runs on into the
// next line of its paragraph (no paragraph break after it) is the text's:
// it goes back to the chapter's body.
void keep_running_first_lines(SplitResult& split) {
    const std::string_view text = split.text;
    for (SplitSegment& seg : split.segments) {
        if (!seg.chapter.has_heading || seg.body_start < 2 || seg.body_start >= text.size()) continue;
        const std::size_t end = seg.body_start - 1;
        if (text[end] != '\n') continue;
        const std::size_t nl = text.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        const std::string_view name = trim(text.substr(begin, end - begin));
        const std::string& title = seg.chapter.title;
        if (name.empty() || title.size() <= name.size() + 1 || !title.ends_with(name) ||
            title[title.size() - name.size() - 1] != ' ') {
            continue;
        }
        const std::size_t next_end = std::min(text.find('\n', seg.body_start), text.size());
        if (trim(text.substr(seg.body_start, next_end - seg.body_start)).empty()) continue;
        seg.chapter.title = std::string(trim(std::string_view(title).substr(0, title.size() - name.size() - 1)));
        seg.body_start = begin;
    }
}

}  // namespace

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool is_page_number_line(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty() || char_count(t) > 24) return false;
    if (all_ascii_digits(t)) return true;
    const std::string_view bare = trim(trim_matches(t, [](char32_t c) {
        return c == ' ' || c == '(' || c == ')' || c == '-' || c == '[' || c == ']' || c == 0x2013 || c == 0x2014 ||
               c == 0x00B7;
    }));
    if (all_ascii_digits(bare)) return true;
    if (auto slash = t.find('/'); slash != std::string_view::npos) {
        if (all_ascii_digits(trim(t.substr(0, slash))) && all_ascii_digits(trim(t.substr(slash + 1)))) return true;
    }
    if (t.size() >= 6 && t.starts_with("第") && (t.ends_with("页") || t.ends_with("頁"))) {
        if (all_ascii_digits(trim(t.substr(3, t.size() - 6)))) return true;
    }
    const std::string lower = ascii_lower(t);
    for (std::string_view prefix : {std::string_view("page"), std::string_view("p."), std::string_view("p ")}) {
        if (std::string_view(lower).starts_with(prefix) && all_ascii_digits(trim(std::string_view(lower).substr(prefix.size())))) {
            return true;
        }
    }
    return false;
}

bool is_chapter_heading_line(std::string_view text) {
    const std::string_view t = trim(text);
    if (char_count(t) > 40 || !t.starts_with("第")) return false;
    for (std::string_view mark : {"章", "卷", "节", "節", "回"}) {
        if (t.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

namespace {

// What a page's blank lines tell: nothing (every line its own), paragraph
// starts of a scanned page's layout, or paragraph starts of a text layer, whose
// lines that only wrap inside a paragraph are known as such.
enum class PageMarks { None, Layout, TextLayer };

// A page's lines, and for each whether it begins a paragraph: a blank line
// stands before each that does (before the first line too, when it does not
// go on with the page before). Without `paragraphs` no line begins one.
PdfPageLines page_lines_of(std::string_view page, bool paragraphs) {
    PdfPageLines out;
    pdf::for_each_text_line(page, [&](std::string_view line, bool blank) {
        // The layout of a scanned page keeps the indent of a paragraph's
        // first line that reads like a glued heading: so does its line here.
        const std::size_t at = static_cast<std::size_t>(line.data() - page.data());
        std::size_t start = at;
        while (start >= 3 && page.substr(start - 3, 3) == "\u3000") start -= 3;
        out.lines.emplace_back(page.substr(start, at - start + line.size()));
        out.starts.push_back(paragraphs && blank);
    });
    return out;
}

struct PageBlock {
    std::string text;
    // How its first line stands to the paragraph the block before ended.
    PdfLineStart first = PdfLineStart::Starts;
    // How the next block's first line stands, as far as where its own last
    // line ends tells (it is its page's last line).
    PdfLineStart next = PdfLineStart::Unknown;
    // Set ragged right (see PdfPageEdges): the room its last line leaves,
    // and the room its first line's first word takes.
    float room_after_last = NAN;
    float first_word = NAN;
};

std::string_view last_line(std::string_view text) {
    return trim(text.substr(std::min(text.size(), text.rfind('\n') + 1)));
}

// Whether `line` is the rest of the heading that ends `text`, wrapped by the
// layout: the two together still a heading's length (twice the characters
// in a script that spaces its words), and the line does not end as running
// text does.
bool wraps_heading(std::string_view text, std::string_view line) {
    const std::string_view heading = last_line(text);
    const std::size_t most = is_spaced_script_line(heading) && is_spaced_script_line(line) ? 80 : 40;
    if (char_count(heading) + char_count(line) > most) return false;
    std::size_t end = line.size();
    switch (prev_char(line, end)) {
        case U'\u3002': case U'\uFF0C': case U'\u3001': case U'\uFF1B': case U'\uFF1A': case U',': case U';':
            return false;
        default:
            return true;
    }
}

// The rest of a wrapped heading joined to its first line: a space between
// Latin words only.
void append_wrapped(std::string& text, std::string_view line) {
    // A word cut with a hyphen is made whole where the book's lines join (join_broken_words).
    if (line_end_hyphen(text) > 0) text += '\n';
    else if (lines_join_with_space(text, line)) text += ' ';
    text += line;
}

// `layout`, when given, tells which lines in a heading's form the pages set as headings.
std::vector<PageBlock> page_blocks(const std::vector<std::string>& page_texts, PageMarks marks, PdfLeftOut& left_out,
                                   const std::vector<PdfPageEdges>* edges = nullptr,
                                   const std::vector<std::uint32_t>* page_numbers = nullptr,
                                   const HeadingLayout* layout = nullptr) {
    const bool paragraphs = marks != PageMarks::None;
    std::vector<PdfPageLines> pages;
    pages.reserve(page_texts.size());
    for (const std::string& p : page_texts) pages.push_back(page_lines_of(p, paragraphs));
    const std::vector<PdfPageKeep> keep =
        pdf_left_out(pages, marks == PageMarks::TextLayer, edges, page_numbers, left_out);

    std::vector<PageBlock> blocks;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& page = pages[p];
        const auto& lines = page.lines;
        const PdfPageKeep& kept = keep[p];
        const std::size_t top = kept.top;
        if (kept.bottom <= top || kept.contents) continue;
        const std::span<const std::string_view> rest(lines.data() + top, kept.bottom - top);
        const std::size_t n_rest = rest.size();
        auto entry = kept.entries.begin();

        PageBlock block;
        bool starts = false;
        bool first = true;
        bool after_heading = false;  // the line kept last is a heading
        for (std::size_t k = 0; k < n_rest; ++k) {
            const std::string_view line = rest[k];
            // A line left out hands its paragraph start on to the next one kept.
            starts = starts || page.starts[top + k];
            if (entry != kept.entries.end() && *entry == top + k) {
                ++entry;
                continue;
            }
            // A heading stands alone: what comes after it is no part of it,
            // but for the rest of a heading the layout wrapped.
            const bool heading = paragraphs && is_auto_heading_line(line) && (!layout || (*layout)(line));
            if (after_heading && !starts && !heading && wraps_heading(block.text, line)) {
                append_wrapped(block.text, line);
                continue;
            }
            starts = starts || (paragraphs && (heading || after_heading));
            after_heading = heading;
            if (first) {
                if (!paragraphs) {
                    block.first = PdfLineStart::Starts;
                } else if (edges && k == 0 && top < 3) {
                    // Where the page's lines stand tells, when they do.
                    const PdfPageEdges page_edges = p < edges->size() ? (*edges)[p] : PdfPageEdges{};
                    block.first = page_edges.starts_at[top];
                    block.first_word = page_edges.first_word[top];
                } else {
                    block.first = starts ? PdfLineStart::Starts : PdfLineStart::Continues;
                }
            } else {
                block.text += starts ? "\n\n" : "\n";
            }
            block.text += line;
            first = false;
            starts = false;
        }
        if (!first) {
            const bool ends_page = kept.bottom == lines.size() &&
                                   std::find(kept.entries.begin(), kept.entries.end(), kept.bottom - 1) == kept.entries.end();
            if (edges && paragraphs && ends_page && p < edges->size()) {
                block.next = (*edges)[p].after_last;
                block.room_after_last = (*edges)[p].room_after_last;
            }
            blocks.push_back(std::move(block));
        }
    }
    return blocks;
}

// Whether a block's last line ends a paragraph: it ends in a sentence mark.
bool ends_paragraph(std::string_view block) {
    const std::string_view last = trim(block.substr(std::min(block.size(), block.rfind('\n') + 1)));
    if (last.empty() || parse_image_marker(last)) return true;
    std::size_t pos = last.size();
    switch (prev_char(last, pos)) {
        case U'.': case U'!': case U'?': case U'"': case U'\u2026': case U'\u201D': case U'\u3002':
        case U'\u300D': case U'\u300F': case U'\uFF01': case U'\uFF09': case U'\uFF1F':
            return true;
        default:
            return false;
    }
}

// Whether a block's last line is as long as its longest (a line a paragraph
// goes on after), when the block has lines enough to tell.
std::optional<bool> ends_in_full_line(std::string_view block) {
    std::size_t lines = 0, widest = 0, last = 0;
    pdf::for_each_text_line(block, [&](std::string_view line, bool) {
        ++lines;
        last = char_count(line);
        widest = std::max(widest, last);
    });
    if (lines < 3 || widest < 16) return std::nullopt;  // lines too short to tell a full one
    return last * 10 >= widest * 9;
}

// Whether the block after `before` goes on with its last paragraph: where
// the page does not tell, when the block does not begin with a picture or a
// chapter heading, and the page before ends in a full line (`full_before`)
// or, where that cannot be told, inside a sentence.
bool runs_on(std::string_view before, std::string_view block, PdfLineStart first,
             std::optional<bool> full_before = std::nullopt, PdfLineStart after_before = PdfLineStart::Unknown) {
    // A heading stands alone, on either side of a page break.
    const std::string_view line = trim(block.substr(0, block.find('\n')));
    if (is_auto_heading_line(line) || is_auto_heading_line(last_line(before))) return false;
    // A word the page before cut with a hyphen at its last line's end goes
    // on in this page's first line, begun with a small letter, however far
    // that line is set in and wherever the cut line ended (a verse wrapped
    // in a narrow column), as it does within a page.
    std::size_t pos = 0;
    if (line_end_hyphen(last_line(before)) > 0 && !line.empty() && u_islower(static_cast<UChar32>(next_char(line, pos)))) {
        return true;
    }
    if (first != PdfLineStart::Unknown) return first == PdfLineStart::Continues;
    if (parse_image_marker(line) || is_chapter_heading_line(line)) return false;
    // Where the page before ends its last line tells, when it does.
    if (after_before != PdfLineStart::Unknown) return after_before == PdfLineStart::Continues;
    return full_before ? *full_before : !ends_paragraph(before);
}

// A heading whose wrap the book shows to be at a hyphen of its own
// ("Non-" "free", left apart by join_broken_words) is one line again.
void join_heading_hyphens(std::string& text) {
    for (std::size_t nl = text.find('\n'); nl != std::string::npos && nl + 1 < text.size(); nl = text.find('\n', nl + 1)) {
        if (text[nl + 1] == '\n') continue;
        const std::size_t before = nl == 0 ? std::string::npos : text.rfind('\n', nl - 1);
        const std::size_t start = before == std::string::npos ? 0 : before + 1;
        const std::string_view line = std::string_view(text).substr(start, nl - start);
        if (line_end_hyphen(line) > 0 && is_auto_heading_line(line)) text.erase(nl--, 1);
    }
}

// The blocks of pages marked as a text layer's as one text: a paragraph that
// runs on over a page break stays one, and words the layout cut at a line end
// are whole again. Each block goes as soon as it is joined: a long book is
// held twice at most.
std::string join_marked_blocks(std::vector<PageBlock> blocks) {
    std::string text;
    std::size_t size = 0;
    for (const PageBlock& b : blocks) size += b.text.size() + 2;
    text.reserve(size);
    std::optional<bool> full_before;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        if (k > 0) {
            // Ragged right, the page before ends its paragraph where the first word would have fitted there.
            PdfLineStart after = blocks[k - 1].next;
            if (after == PdfLineStart::Unknown && !std::isnan(blocks[k - 1].room_after_last) &&
                !std::isnan(blocks[k].first_word)) {
                after = blocks[k].first_word < blocks[k - 1].room_after_last ? PdfLineStart::Starts
                                                                            : PdfLineStart::Continues;
            }
            text += runs_on(text, blocks[k].text, blocks[k].first, full_before, after) ? "\n" : "\n\n";
        }
        text += blocks[k].text;
        full_before = ends_in_full_line(blocks[k].text);
        std::string().swap(blocks[k].text);
    }
    join_broken_words(text);
    join_heading_hyphens(text);
    return text;
}

}  // namespace

std::vector<std::string> pdf_pages_to_paragraphs(const std::vector<std::string>& page_texts, PdfLeftOut* left_out) {
    std::vector<std::string> out;
    PdfLeftOut record;
    for (PageBlock& b : page_blocks(page_texts, PageMarks::Layout, record)) out.push_back(std::move(b.text));
    if (left_out) *left_out = std::move(record);
    return out;
}

std::string join_page_blocks(const std::vector<std::string>& blocks) {
    std::string out;
    for (const std::string& block : blocks) {
        if (!out.empty()) out += runs_on(out, block, PdfLineStart::Unknown) ? "\n" : "\n\n";
        out += block;
    }
    return out;
}

std::string placed_pages_to_text(const std::vector<PdfMarkedPage>& pages, PdfLeftOut* left_out) {
    std::vector<std::string> texts;
    std::vector<PdfPageEdges> edges;
    std::vector<std::uint32_t> numbers;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        if (pages[p].text.empty()) continue;
        texts.push_back(pages[p].text);
        edges.push_back(pages[p].edges);
        numbers.push_back(static_cast<std::uint32_t>(p + 1));
    }
    // The layout of recognised pages has set each line it read as a heading
    // apart already; a line in a heading's form that it kept within a
    // paragraph, under a line of the text that ran to the edge at the text's
    // spacing ("... the notice requirements in" / "Section 3.4)."), goes on
    // with that paragraph. One it began a paragraph or a page with stands
    // alone as a heading does.
    std::vector<std::string> openers;
    for (const std::string& t : texts) {
        bool opens = true;
        for (std::size_t pos = 0; pos <= t.size();) {
            const std::size_t nl = std::min(t.find('\n', pos), t.size());
            const std::string_view line = trim(std::string_view(t).substr(pos, nl - pos));
            if (line.empty()) {
                opens = true;
            } else {
                if (opens && is_auto_heading_line(line)) openers.push_back(compact_lowercase(line));
                opens = false;
            }
            pos = nl + 1;
        }
    }
    const std::optional<HeadingLayout> opening = lines_among(std::move(openers));
    const HeadingLayout none([](std::string_view) { return false; });
    PdfLeftOut record;
    // Recognised lines run a contents entry's title, leaders and number
    // together into what looks like a full line: any line may be an entry.
    std::vector<PageBlock> blocks =
        page_blocks(texts, PageMarks::Layout, record, &edges, &numbers, opening ? &*opening : &none);
    if (blocks.empty()) {
        record = {};
        for (std::string& t : texts) blocks.push_back({std::move(t), PdfLineStart::Starts});
    }
    // The running lines the page geometry found, beside those found by their text.
    for (std::size_t p = 0; p < pages.size(); ++p) {
        if (pages[p].running == 0) continue;
        record.running_lines += pages[p].running;
        record.running_pages.push_back(static_cast<std::uint32_t>(p + 1));
    }
    std::sort(record.running_pages.begin(), record.running_pages.end());
    record.running_pages.erase(std::unique(record.running_pages.begin(), record.running_pages.end()),
                               record.running_pages.end());
    if (left_out) *left_out = std::move(record);
    return join_marked_blocks(std::move(blocks));
}

namespace {

template <class Lines>
std::string figure_html(const Lines& lines) {
    // Written straight into the result, a line at a time: a chapter of one
    // long paragraph is not copied over and over.
    std::string out;
    std::string_view last;  // the last line of the open paragraph
    auto close = [&] {
        if (last.empty()) return;
        out += "</p>\n";
        last = {};
    };
    for (std::string_view raw : lines) {
        const std::string_view line = trim(raw);
        if (auto name = parse_image_marker(line)) {
            close();
            out += "<figure class=\"ocr-figure\"><img src=\"" + escape_xml(*name) + "\" alt=\"插图\" /></figure>\n";
        } else if (line.empty()) {
            close();
        } else {
            if (last.empty()) {
                out += "<p>";
            } else {
                if (lines_join_with_space(last, line)) out += ' ';
            }
            out += escape_xml(line);
            last = line;
        }
    }
    close();
    if (out.empty()) return "<p></p>";
    return out;
}

}  // namespace

std::string pdf_figure_html(const std::vector<std::string>& lines) { return figure_html(lines); }

Result<ImportedDocument> read_pdf_text(std::string_view bytes, std::string_view path) {
    auto analysis = analyse_pdf(bytes);
    if (!analysis) return fail(std::move(analysis.error()));
    PdfAnalysis& a = *analysis;
    if (a.encrypted || !a.has_text_layer) return fail(a.message);

    ImportedDocument doc;
    const std::string title = pdf_book_title(a.title, path);
    doc.meta.title = title;
    doc.meta.language = "zh-CN";
    if (a.image_count > 0) {
        doc.warnings.push_back(fmt::format("PDF 中包含 {} 处图像对象，导入时仅提取了文字层文本。", a.image_count));
    }
    if (const std::string loss = pdf_loss_note(a); !loss.empty()) {
        doc.warnings.push_back(fmt::format("PDF 中部分文字未能读取：{}；导入的书会缺少这部分文字。", loss));
    }

    PdfLeftOut left_out;
    const std::optional<HeadingLayout> layout = headings_by_size(a.page_texts, a.larger_lines);
    std::vector<PageBlock> blocks =
        page_blocks(a.page_texts, PageMarks::TextLayer, left_out, &a.page_edges, &a.page_numbers, layout ? &*layout : nullptr);
    if (blocks.empty()) {
        left_out = {};
        for (std::string& p : a.page_texts) blocks.push_back({std::move(p), PdfLineStart::Starts});
    }
    left_out.garbage_lines = a.garbage_lines;
    // The running lines the page geometry found, beside those the clean-up found by their text.
    left_out.running_lines += a.running_lines;
    left_out.running_pages.insert(left_out.running_pages.end(), a.running_pages.begin(), a.running_pages.end());
    std::sort(left_out.running_pages.begin(), left_out.running_pages.end());
    left_out.running_pages.erase(std::unique(left_out.running_pages.begin(), left_out.running_pages.end()),
                                 left_out.running_pages.end());
    if (std::string note = pdf_left_out_note(left_out); !note.empty()) {
        doc.warnings.push_back(std::move(note));
    }
    std::vector<std::string>().swap(a.page_texts);
    const std::string head = blocks.size() >= 2 ? blocks[0].text + "\n" + blocks[1].text : blocks.front().text;
    doc.meta.author = detect_author(std::nullopt, head, a.author);

    std::string text = join_marked_blocks(std::move(blocks));
    // A text of nothing but chapter headings is refused before the split,
    // which would hold far more than the text for each of them.
    std::size_t headings = 0;
    pdf::for_each_text_line(text, [&](std::string_view line, bool) { headings += is_chapter_heading_line(line); });
    if (auto e = chapter_limit_error(headings)) return fail(std::move(*e));
    // A line set larger than the text is a heading in any language's form.
    const std::optional<HeadingLayout> larger = lines_among(a.larger_lines);
    SplitResult split = split_pdf_text(std::move(text), {}, layout ? &*layout : nullptr, larger ? &*larger : nullptr);
    if (larger) split = split_at_larger_lines(std::move(split), *larger);
    keep_running_first_lines(split);
    // A text always splits into one chapter at least: none left means the
    // split found more headings than a book may have, all without a body.
    const std::size_t chapters = split.segments.empty() ? MAX_SPLIT_CHAPTERS + 1 : split.segments.size();
    if (auto e = chapter_limit_error(chapters)) return fail(std::move(*e));
    if (split.segments.size() > 1) {
        std::size_t n = 0;
        for (const SplitSegment& seg : split.segments) {
            ImportedChapter c;
            c.title = seg.chapter.title;
            c.html = figure_html(split_lines_trimmed(
                std::string_view(split.text).substr(seg.body_start, seg.body_end - seg.body_start)));
            c.key = fmt::format("pdf-ch-{}", ++n);
            c.level = std::max<std::int64_t>(seg.chapter.level, 1);
            doc.chapters.push_back(std::move(c));
        }
        nest_by_level(doc.chapters);
    } else {
        ImportedChapter c;
        c.title = title;
        c.html = figure_html(split_lines_trimmed(split.text));
        c.key = "pdf-ch-1";
        doc.chapters.push_back(std::move(c));
    }
    return doc;
}

namespace {

// Whether a recognised line ends a sentence: the line after it may begin one.
bool ends_a_sentence(std::string_view line) {
    if (line.empty()) return false;
    std::size_t pos = line.size();
    const char32_t c = prev_char(line, pos);
    return std::u32string_view(U".!?\"'\u3002\uFF01\uFF1F\u201D\u2019\u300D\u300F\uFF09)").find(c) !=
           std::u32string_view::npos;
}

// Which lines of recognised text may head a chapter by their form alone:
// none that the page shows inside a paragraph. A line goes on a sentence of
// the line above it (no paragraph break between, the sentence not ended, or
// the line begins with a small letter, as no heading does: "section 7 of";
// but see `heading_words`),
// a line ends the paragraph it runs on in (a heading has its text under it,
// not over it with no break between: "... License." "Section 6 states ..."), or
// a line in a numbered list's form runs on into the next line of its
// paragraph as a list item's first line does (a line in a chapter's form may
// be a heading the page set at the text's size, its text right under it).
// In a paragraph that begins at the indent the layout kept (its mark in the
// text the rules cut), every line the layout ran on is its text: the layout
// parts a heading at the text's size from the paragraph above, which ran on
// only to a full line.
// A line alike to one that stands alone somewhere (a contents entry and its
// heading) may be either, and stays one.
HeadingLayout lines_not_inside_paragraphs(std::string_view text) {
    const LineIndex index = build_line_index(text);
    std::vector<std::string> inside, alone;
    auto blank = [&](std::size_t l) { return l >= index.line_count() || is_blank(index.line(text, l)); };
    auto first_word = [](std::string_view line) { return compact_lowercase(line.substr(0, std::min(line.find(' '), line.size()))); };
    // The first words of the headings that stand alone with a capital
    // ("Chapter"): one of them read small on a line alone in a heading's
    // form ("chapter 2 NAME") is a heading whose capital the recognition
    // read small, not a line going on a sentence.
    std::vector<std::string> heading_words;
    for (std::size_t l = 0; l < index.line_count(); ++l) {
        const std::string_view line = trim(index.line(text, l));
        std::size_t first = 0;
        if (line.empty() || !(l == 0 || blank(l - 1)) || !blank(l + 1) ||
            !u_isupper(static_cast<UChar32>(next_char(line, first))) || !is_auto_heading_line(line)) {
            continue;
        }
        heading_words.push_back(first_word(line));
    }
    std::sort(heading_words.begin(), heading_words.end());
    bool indented = false;  // the paragraph the line is in began at the kept indent
    for (std::size_t l = 0; l < index.line_count(); ++l) {
        const std::string_view line = trim(index.line(text, l));
        if (line.empty()) continue;
        const bool after_break = l == 0 || blank(l - 1);
        if (after_break) indented = index.line(text, l).starts_with(KEPT_INDENT_MARK);
        std::size_t first = 0;
        const bool apart = after_break && blank(l + 1);
        if (u_islower(static_cast<UChar32>(next_char(line, first))) &&
            !(apart && is_auto_heading_line(line) &&
              std::binary_search(heading_words.begin(), heading_words.end(), first_word(line)))) {
            inside.push_back(compact_lowercase(line));
        } else if (apart) {
            alone.push_back(compact_lowercase(line));
        } else if ((!after_break && (indented || !ends_a_sentence(trim(index.line(text, l - 1))) || blank(l + 1))) ||
                   (after_break && !is_auto_heading_line(line) && runs_on_in_paragraph(text, index, l, index.line_count()))) {
            inside.push_back(compact_lowercase(line));
        }
    }
    std::sort(alone.begin(), alone.end());
    std::erase_if(inside, [&](const std::string& k) { return std::binary_search(alone.begin(), alone.end(), k); });
    std::sort(inside.begin(), inside.end());
    return HeadingLayout([inside = std::move(inside)](std::string_view line) {
        return !std::binary_search(inside.begin(), inside.end(), compact_lowercase(line));
    });
}

}  // namespace

ImportedDocument ocr_text_to_document(std::string_view text, std::string_view title,
                                      std::vector<std::string> warnings, const std::optional<SplitRule>& rule,
                                      std::vector<ImportedImage> images, std::vector<std::string> set_apart) {
    ImportedDocument doc;
    doc.meta.title = std::string(title);
    doc.meta.language = "zh-CN";
    doc.meta.author = detect_author(std::nullopt, text, "");

    const SplitRule how = rule ? *rule : SplitRule{SplitRuleAuto{}};
    // The automatic rule cuts recognised pages as it cuts a text layer's: a
    // numbered list does not stand for the book's chapter headings.
    // A line whose indent the layout of its page kept ("\u3000\u3000") is
    // the first line of a paragraph of text, however it reads: the rules cut
    // a copy where the indent is no white space, and the text gets it back.
    constexpr std::string_view KEPT = "\u3000\u3000", HIDDEN = KEPT_INDENT_MARK;
    static_assert(KEPT.size() == HIDDEN.size());
    std::string work(text);
    normalize_newlines_in_place(work);
    if (!is_valid_utf8(work)) work = to_valid_utf8(work);
    std::vector<std::size_t> kept;
    for (std::size_t pos = 0; pos < work.size();) {
        if (std::string_view(work).substr(pos, KEPT.size()) == KEPT) {
            work.replace(pos, KEPT.size(), HIDDEN);
            kept.push_back(pos);
        }
        const std::size_t nl = work.find('\n', pos);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    const auto* automatic = std::get_if<SplitRuleAuto>(&how);
    const std::optional<HeadingLayout> apart = lines_among(std::move(set_apart));
    const HeadingLayout layout = lines_not_inside_paragraphs(work);
    // A line the page sets apart as a heading is one wherever it stands.
    const HeadingLayout stands = [&](std::string_view line) { return layout(line) || (apart && (*apart)(line)); };
    SplitResult split = automatic ? split_pdf_text(std::move(work), *automatic, &stands, apart ? &*apart : nullptr)
                                  : split_text(std::move(work), how);
    if (automatic) keep_running_first_lines(split);
    for (std::size_t pos : kept) {
        if (std::string_view(split.text).substr(pos, HIDDEN.size()) == HIDDEN) split.text.replace(pos, HIDDEN.size(), KEPT);
    }
    for (std::size_t i = 0; i < split.segments.size(); ++i) {
        const SplitSegment& seg = split.segments[i];
        ImportedChapter c;
        c.title = seg.chapter.title;
        // The splitter names its one heading-less piece "全文"; that, too, is no title of the book's own.
        if (i == 0 && !seg.chapter.has_heading && (c.title.empty() || c.title == "正文" || c.title == "全文")) {
            c.title = std::string(title);
        }
        c.html = figure_html(
            split_lines_trimmed(std::string_view(split.text).substr(seg.body_start, seg.body_end - seg.body_start)));
        c.key = fmt::format("pdf-ch-{}", i + 1);
        c.level = std::max<std::int64_t>(seg.chapter.level, 1);
        doc.chapters.push_back(std::move(c));
    }
    if (doc.chapters.empty()) {
        ImportedChapter c;
        c.title = std::string(title);
        c.html = figure_html(split_lines_trimmed(text));
        c.key = "pdf-ch-1";
        doc.chapters.push_back(std::move(c));
    }
    nest_by_level(doc.chapters);
    doc.images = std::move(images);
    doc.warnings = std::move(warnings);
    return doc;
}

}  // namespace kordo::core
