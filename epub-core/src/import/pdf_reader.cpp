#include "epub-core/src/import/pdf_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/html_reader.hpp"
#include "epub-core/src/import/ocr_headings.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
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

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Latin lines joined into one paragraph get a space where a word or a
// sentence ends the first ("today." and "It" make "today. It").
bool ends_latin_word(char32_t c) {
    switch (c) {
        case '.': case ',': case ';': case ':': case '!': case '?': case ')': case ']': case '"': case '\'':
        case U'\u2019': case U'\u201D':
            return true;
        default:
            return is_ascii_alnum(c);
    }
}


using Counts = std::unordered_map<std::string, std::size_t>;

void count_edge(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to, Counts& counts) {
    for (std::size_t k = from; k < to; ++k) {
        const std::string_view line = lines[k];
        if (parse_image_marker(line) || is_page_number_line(line)) continue;
        std::string key = compact_lowercase(line);
        if (!key.empty() && char_count(key) <= 60) ++counts[std::move(key)];
    }
}

bool is_running(const Counts& counts, const std::string& key, std::size_t pages) {
    if (pages < 3) return false;
    auto it = counts.find(key);
    return it != counts.end() && it->second >= 3 && 4 * it->second >= pages;
}

// A page of contents: dotted leaders, or a contents heading over chapter
// lines. A line that `alone` says is part of a longer paragraph is no
// leader line or separator, whatever it looks like.
template <class Alone>
bool is_contents_page(std::span<const std::string_view> lines, Alone alone) {
    std::size_t toc = 0, separators = 0, headings = 0;
    bool contents_heading = false, long_text = false;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string_view line = lines[k];
        const bool own = alone(k);
        const bool t = own && is_toc_line(line);
        const bool s = own && is_separator_line(line);
        const bool h = is_page_number_line(line) || is_chapter_heading_line(line);
        toc += t;
        separators += s;
        headings += h;
        contents_heading = contents_heading || is_contents_heading(line);
        if (!t && !s && !h && char_count(line) > 20) long_text = true;
    }
    if (toc >= 2) return true;
    if (contents_heading) return toc == 1 || separators >= 1 || headings >= 2;
    return (separators >= 1 && headings >= 1 && !long_text) || (separators >= 2 && headings >= 2);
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


std::string book_title(const PdfAnalysis& a, std::string_view path) {
    if (auto t = trim(a.title); !t.empty()) return std::string(t);
    std::string stem(trim(html_file_stem(path)));
    if (stem.empty() || !is_valid_utf8(stem)) return std::string(trim(path));
    return stem;
}

// The automatic rule's chapters, unless they hold no "第…章" heading while
// the "第…章" rule of the TXT import finds two or more: a numbered list
// outnumbers a book's three chapter headings, and must not stand for them.
SplitResult split_pdf_text(std::string text) {
    SplitResult split = split_text(std::move(text), SplitRuleAuto{});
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
struct PageLines {
    std::vector<std::string_view> lines;  // into the page text
    std::vector<bool> starts;
};

PageLines page_lines_of(std::string_view page, bool paragraphs) {
    PageLines out;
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
};

// What the clean-up left out of the pages, for the import's warnings.
struct LeftOut {
    std::size_t contents_pages = 0;
    std::size_t contents_lines = 0;  // contents entries and separators on pages of text
    std::size_t running_lines = 0;   // running headers, footers and page numbers
};

// A contents entry's title: the line without its page number and leaders.
std::string_view entry_title(std::string_view line) {
    return trim(trim_end_matches(trim(line), [](char32_t c) {
        return is_decimal_digit(c) || is_white_space(c) || c == U'.' || c == U'\u00B7' || c == U'\u2026' ||
               c == U'_' || c == U'-' || c == U'\u2014' || c == U'\u2027';
    }));
}

// Contents pages: a run of pages whose lines are mostly chapter titles, with
// or without page numbers or leaders, left out as one block whatever its
// length. A title is a chapter heading line, or a short line that stands
// again on a later page as a paragraph of its own. A run counts when a page
// of it carries a contents heading, or when most of its titles do stand
// again later. `bodies` are the lines of each page left after its running lines.
std::vector<bool> contents_pages(const std::vector<PageLines>& pages,
                                 const std::vector<std::pair<std::size_t, std::size_t>>& bodies) {
    constexpr std::size_t SHORT = 40;
    // Where each short line stands last: a title stands again after its
    // entry. Kept by hash: a file of millions of short lines must not cost
    // their text again.
    std::unordered_map<std::size_t, std::size_t> last_seen;
    const std::hash<std::string> hash;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& [first, end] = bodies[p];
        for (std::size_t k = first; k < end; ++k) {
            const std::string_view line = pages[p].lines[k];
            const bool alone = (k == first || pages[p].starts[k]) && (k + 1 == end || pages[p].starts[k + 1]);
            if (alone && char_count(line) <= SHORT) last_seen[hash(compact_lowercase(line))] = p;
        }
    }
    std::vector<bool> like(pages.size(), false), heading(pages.size(), false);
    std::vector<std::size_t> entries(pages.size(), 0), again(pages.size(), 0);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        std::size_t lines = 0;
        bool picture = false;  // a page with a picture is no contents page
        for (std::size_t k = bodies[p].first; k < bodies[p].second && !picture; ++k) {
            const std::string_view line = pages[p].lines[k];
            if (parse_image_marker(line)) {
                picture = true;
                continue;
            }
            if (is_contents_heading(line)) {
                heading[p] = true;
                continue;
            }
            if (is_page_number_line(line) || is_separator_line(line)) continue;
            ++lines;
            const std::string_view title = entry_title(line);
            if (title.empty() || char_count(title) > SHORT) continue;
            const auto seen = last_seen.find(hash(compact_lowercase(title)));
            const bool later = seen != last_seen.end() && seen->second > p;
            if (later || is_chapter_heading_line(title) || is_toc_line(line)) {
                ++entries[p];
                again[p] += later;
            }
        }
        like[p] = !picture && entries[p] >= 3 && entries[p] * 10 >= lines * 7;
    }
    std::vector<bool> out(pages.size(), false);
    for (std::size_t p = 0; p < pages.size();) {
        if (!like[p]) {
            ++p;
            continue;
        }
        std::size_t end = p;
        bool headed = false;
        std::size_t n = 0, later = 0;
        while (end < pages.size() && like[end]) {
            headed = headed || heading[end];
            n += entries[end];
            later += again[end];
            ++end;
        }
        if (headed || 2 * later > n) {
            for (std::size_t k = p; k < end; ++k) out[k] = true;
        }
        p = end;
    }
    return out;
}

std::string_view last_line(std::string_view text) {
    return trim(text.substr(std::min(text.size(), text.rfind('\n') + 1)));
}

// Whether `line` is the rest of the heading that ends `text`, wrapped by the
// layout: the two together still a heading's length, and the line does not
// end as running text does.
bool wraps_heading(std::string_view text, std::string_view line) {
    const std::string_view heading = last_line(text);
    if (char_count(heading) + char_count(line) > 40) return false;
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
    std::size_t end = text.size(), start = 0;
    if (ends_latin_word(prev_char(text, end)) && is_ascii_alnum(next_char(line, start))) text += ' ';
    text += line;
}

std::vector<PageBlock> page_blocks(const std::vector<std::string>& page_texts, std::string_view title, PageMarks marks,
                                   const std::vector<PdfPageEdges>* edges = nullptr, LeftOut* left_out = nullptr) {
    const bool paragraphs = marks != PageMarks::None;
    std::vector<PageLines> pages;
    pages.reserve(page_texts.size());
    for (const std::string& p : page_texts) pages.push_back(page_lines_of(p, paragraphs));
    // Only lines at the top or bottom edge of their page may be running
    // headers or footers; without positions, any of the first and last two.
    auto edge_of = [&](std::size_t p) {
        return edges && p < edges->size() ? (*edges)[p] : PdfPageEdges{};
    };

    std::size_t n = 0;
    Counts headers, footers;
    std::unordered_map<long, std::size_t> heights;  // how many pages have an edge line at each height
    auto height_key = [](float y) { return static_cast<long>(std::lround(y)); };
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& lines = pages[p].lines;
        if (lines.empty()) continue;
        ++n;
        const PdfPageEdges e = edge_of(p);
        count_edge(lines, 0, std::min<std::size_t>(e.head, lines.size()), headers);
        count_edge(lines, lines.size() - std::min<std::size_t>(e.tail, lines.size()), lines.size(), footers);
        for (std::size_t k = 0; k < e.head; ++k) {
            if (!std::isnan(e.head_y[k])) ++heights[height_key(e.head_y[k])];
        }
        for (std::size_t k = 0; k < e.tail; ++k) {
            if (!std::isnan(e.tail_y[k])) ++heights[height_key(e.tail_y[k])];
        }
    }
    // A page number stands where those of other pages stand; a number that
    // only ends the text of a page is text. Without positions, or in a file
    // of one or two pages, its place at the edge is all there is to go by.
    auto page_number_at = [&](std::string_view line, float y) {
        if (!is_page_number_line(line)) return false;
        if (std::isnan(y) || n < 3) return true;
        const auto it = heights.find(height_key(y));
        return it != heights.end() && it->second >= 3 && 4 * it->second >= n;
    };
    const std::string title_key = compact_lowercase(title);
    LeftOut dropped;

    // First each page's running lines, then the contents pages among what is left.
    std::vector<std::pair<std::size_t, std::size_t>> bodies(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& lines = pages[p].lines;
        const PdfPageEdges e = edge_of(p);
        std::size_t top = 0;
        for (std::size_t k = 0; k < e.head && top < lines.size(); ++k) {
            const std::string_view line = lines[top];
            if (parse_image_marker(line)) break;
            if (!page_number_at(line, e.head_y[k])) {
                const std::string key = compact_lowercase(line);
                if (key.empty()) break;
                if (key != title_key && !is_running(headers, key, n)) break;
            }
            ++top;
        }
        std::size_t bottom = lines.size();
        for (std::size_t k = 0; k < e.tail && bottom > top; ++k) {
            const std::string_view line = lines[bottom - 1];
            if (parse_image_marker(line)) break;
            if (!page_number_at(line, e.tail_y[k])) {
                const std::string key = compact_lowercase(line);
                if (key.empty() || !is_running(footers, key, n)) break;
            }
            --bottom;
        }
        bodies[p] = {top, bottom};
        dropped.running_lines += top + (lines.size() - bottom);
    }
    const std::vector<bool> contents = contents_pages(pages, bodies);

    std::vector<PageBlock> blocks;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& page = pages[p];
        const auto& lines = page.lines;
        const auto [top, bottom] = bodies[p];
        if (bottom <= top) continue;
        if (contents[p]) {
            ++dropped.contents_pages;
            continue;
        }
        const std::span<const std::string_view> rest(lines.data() + top, bottom - top);

        // A line that only wraps within a paragraph is never a contents
        // entry or a separator: "……2024" or "——。" may well end or begin one.
        const std::size_t n_rest = bottom - top;
        auto alone = [&](std::size_t k) {
            if (marks != PageMarks::TextLayer) return true;
            return page.starts[top + k] && (k + 1 == n_rest || page.starts[top + k + 1]);
        };
        bool has_marker = false;
        for (const auto& l : rest) has_marker = has_marker || parse_image_marker(l).has_value();
        if (!has_marker && is_contents_page(rest, alone)) {
            ++dropped.contents_pages;
            continue;
        }

        PageBlock block;
        bool starts = false;
        bool first = true;
        bool after_heading = false;  // the line kept last is a heading
        for (std::size_t k = 0; k < n_rest; ++k) {
            const std::string_view line = rest[k];
            // A line left out hands its paragraph start on to the next one kept.
            starts = starts || page.starts[top + k];
            // A heading stands alone: what comes after it is no part of it,
            // but for the rest of a heading the layout wrapped.
            const bool heading = paragraphs && is_auto_heading_line(line);
            if (after_heading && !starts && !heading && wraps_heading(block.text, line)) {
                append_wrapped(block.text, line);
                continue;
            }
            starts = starts || (paragraphs && (heading || after_heading));
            after_heading = heading;
            if (!parse_image_marker(line) && alone(k) &&
                (is_toc_line(line) || is_separator_line(line) || is_contents_heading(line))) {
                ++dropped.contents_lines;
                continue;
            }
            if (first) {
                if (!paragraphs) {
                    block.first = PdfLineStart::Starts;
                } else if (edges && k == 0 && top < 3) {
                    // Where the page's lines stand tells, when they do.
                    block.first = edge_of(p).starts_at[top];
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
        if (!first) blocks.push_back(std::move(block));
    }
    if (left_out) *left_out = dropped;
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
             std::optional<bool> full_before = std::nullopt) {
    // A heading stands alone, on either side of a page break.
    const std::string_view line = trim(block.substr(0, block.find('\n')));
    if (is_auto_heading_line(line) || is_auto_heading_line(last_line(before))) return false;
    if (first != PdfLineStart::Unknown) return first == PdfLineStart::Continues;
    if (parse_image_marker(line) || is_chapter_heading_line(line)) return false;
    return full_before ? *full_before : !ends_paragraph(before);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// Words the layout cut at a line end without a hyphen ("fr" / "eedom"), as a
// writer that may break lines anywhere does, are joined again; a line end
// between two words stays a space. The book itself says which is which: a
// word it shows whole inside a line, whose pieces it does not both show as
// words, was cut. Where that cannot be told, the line end stays a space,
// unless the book's line ends fall inside words more often than between
// them: then a line end between pieces that are not both words is a cut too.
void join_cut_words(std::string& text) {
    constexpr std::size_t MAX_WORD = 40;
    constexpr std::size_t MAX_WORDS = 1u << 20;  // bounds the memory on a hostile text of words
    std::unordered_set<std::string> words;
    for (std::size_t pos = 0; pos < text.size() && words.size() < MAX_WORDS;) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        for (std::size_t k = pos; k < nl;) {
            if (!is_ascii_letter(text[k])) {
                ++k;
                continue;
            }
            std::size_t end = k;
            while (end < nl && is_ascii_letter(text[end])) ++end;
            // A word at either end of its line may be a piece of one.
            if (k > pos && end < nl && end - k <= MAX_WORD) {
                words.insert(ascii_lower_copy(std::string_view(text).substr(k, end - k)));
            }
            k = end;
        }
        pos = nl + 1;
    }
    if (words.empty()) return;
    enum class Break : std::uint8_t { Cut, Between, Unknown };
    // Each line end between two letters that may be a cut, with the pieces
    // on either side and what the words say of it.
    struct LineEnd {
        std::size_t pos;
        Break kind;
        std::string head, tail;
    };
    std::vector<LineEnd> ends;
    std::size_t cuts = 0, betweens = 0;
    std::size_t line_start = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] != '\n') continue;
        if (pos > line_start && pos + 1 < text.size() && is_ascii_letter(text[pos - 1]) &&
            is_ascii_letter(text[pos + 1])) {
            std::size_t a = pos;
            while (a > line_start && is_ascii_letter(text[a - 1])) --a;
            std::size_t b = pos + 1;
            while (b < text.size() && is_ascii_letter(text[b])) ++b;
            const std::string head = ascii_lower_copy(std::string_view(text).substr(a, pos - a));
            const std::string tail = ascii_lower_copy(std::string_view(text).substr(pos + 1, b - pos - 1));
            const bool pieces = words.contains(head) && words.contains(tail);
            const bool whole = head.size() + tail.size() <= MAX_WORD && words.contains(head + tail);
            const Break kind = pieces ? (whole ? Break::Unknown : Break::Between)
                                      : (whole ? Break::Cut : Break::Unknown);
            cuts += kind == Break::Cut;
            betweens += kind == Break::Between;
            if (!pieces) ends.push_back({pos, kind, head, tail});
        }
        line_start = pos + 1;
    }
    // Where the book's lines end inside words more often than between them,
    // a piece that is no word of the book but begins (or ends) one is cut
    // from it ("ex" / "tend", "intende" / "d").
    std::unordered_set<std::size_t> starts, endings;  // hashes of the pieces of the book's words
    const std::hash<std::string_view> hash;
    constexpr std::size_t MAX_PIECES = 1u << 22;  // of a hostile text's words, again
    if (cuts > betweens) {
        for (const std::string& w : words) {
            if (starts.size() + endings.size() > MAX_PIECES) break;
            for (std::size_t n = 1; n < w.size(); ++n) {
                starts.insert(hash(std::string_view(w).substr(0, n)));
                endings.insert(hash(std::string_view(w).substr(n)));
            }
        }
    }
    auto cut = [&](const LineEnd& e) {
        if (e.kind == Break::Cut) return true;
        if (starts.empty()) return false;
        return (!words.contains(e.head) && starts.contains(hash(e.head))) ||
               (!words.contains(e.tail) && endings.contains(hash(e.tail)));
    };
    std::size_t from = 0;
    std::string out;
    out.reserve(text.size());
    for (const LineEnd& e : ends) {
        if (!cut(e)) continue;
        const std::size_t pos = e.pos;
        out.append(text, from, pos - from);
        from = pos + 1;
    }
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

}  // namespace

std::vector<std::string> pdf_pages_to_paragraphs(const std::vector<std::string>& page_texts, std::string_view title) {
    std::vector<std::string> out;
    for (PageBlock& b : page_blocks(page_texts, title, PageMarks::Layout)) out.push_back(std::move(b.text));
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
                std::size_t end = last.size();
                std::size_t start = 0;
                if (ends_latin_word(prev_char(last, end)) && is_ascii_alnum(next_char(line, start))) out += ' ';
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

namespace {

// "导入时略去了：目录 2 页、页眉页脚和页码 40 行" for what the clean-up left
// out; empty when it left out nothing.
std::string left_out_note(const LeftOut& l, std::uint64_t garbage_lines) {
    std::vector<std::string> parts;
    if (l.contents_pages > 0) parts.push_back(fmt::format("目录 {} 页", l.contents_pages));
    if (l.contents_lines > 0) parts.push_back(fmt::format("正文页中的目录行或分隔线 {} 行", l.contents_lines));
    if (l.running_lines > 0) parts.push_back(fmt::format("页眉、页脚和页码 {} 行", l.running_lines));
    if (garbage_lines > 0) parts.push_back(fmt::format("无法识别的乱码 {} 行", garbage_lines));
    if (parts.empty()) return {};
    return "导入时略去了：" + joined(parts, "、") + "。";
}

}  // namespace

Result<ImportedDocument> read_pdf_text(std::string_view bytes, std::string_view path) {
    auto analysis = analyse_pdf(bytes);
    if (!analysis) return fail(std::move(analysis.error()));
    PdfAnalysis& a = *analysis;
    if (a.encrypted || !a.has_text_layer) return fail(a.message);

    ImportedDocument doc;
    const std::string title = book_title(a, path);
    doc.meta.title = title;
    doc.meta.language = "zh-CN";
    if (a.image_count > 0) {
        doc.warnings.push_back(fmt::format("PDF 中包含 {} 处图像对象，导入时仅提取了文字层文本。", a.image_count));
    }
    if (const std::string loss = pdf_loss_note(a); !loss.empty()) {
        doc.warnings.push_back(fmt::format("PDF 中部分文字未能读取：{}；导入的书会缺少这部分文字。", loss));
    }

    LeftOut left_out;
    std::vector<PageBlock> blocks = page_blocks(a.page_texts, title, PageMarks::TextLayer, &a.page_edges, &left_out);
    if (blocks.empty()) {
        left_out = {};
        for (std::string& p : a.page_texts) blocks.push_back({std::move(p), PdfLineStart::Starts});
    }
    if (std::string note = left_out_note(left_out, a.garbage_lines); !note.empty()) {
        doc.warnings.push_back(std::move(note));
    }
    std::vector<std::string>().swap(a.page_texts);
    const std::string head = blocks.size() >= 2 ? blocks[0].text + "\n" + blocks[1].text : blocks.front().text;
    doc.meta.author = detect_author(std::nullopt, head, a.author);

    // A paragraph that runs on over a page break stays one. Each block goes
    // as soon as it is joined: a long book is held twice at most.
    std::string text;
    std::size_t size = 0;
    for (const PageBlock& b : blocks) size += b.text.size() + 2;
    text.reserve(size);
    std::optional<bool> full_before;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        if (k > 0) text += runs_on(text, blocks[k].text, blocks[k].first, full_before) ? "\n" : "\n\n";
        text += blocks[k].text;
        full_before = ends_in_full_line(blocks[k].text);
        std::string().swap(blocks[k].text);
    }
    std::vector<PageBlock>().swap(blocks);
    join_cut_words(text);
    // A text of nothing but chapter headings is refused before the split,
    // which would hold far more than the text for each of them.
    std::size_t headings = 0;
    pdf::for_each_text_line(text, [&](std::string_view line, bool) { headings += is_chapter_heading_line(line); });
    if (auto e = chapter_limit_error(headings)) return fail(std::move(*e));
    SplitResult split = split_pdf_text(std::move(text));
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

ImportedDocument ocr_text_to_document(std::string_view text, std::string_view title,
                                      std::vector<std::string> warnings, const std::optional<SplitRule>& rule,
                                      std::vector<ImportedImage> images) {
    ImportedDocument doc;
    doc.meta.title = std::string(title);
    doc.meta.language = "zh-CN";
    doc.meta.author = detect_author(std::nullopt, text, "");

    const SplitRule how = rule ? *rule : SplitRule{SplitRuleAuto{}};
    // The rules that know numbered headings find them in recognised text too,
    // where the recognition glued a heading's number to its title.
    const bool by_heading = std::holds_alternative<SplitRuleAuto>(how) || std::holds_alternative<SplitRuleSmart>(how);
    SplitResult split = split_text(by_heading ? respace_glued_headings(text) : std::string(text), how);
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
