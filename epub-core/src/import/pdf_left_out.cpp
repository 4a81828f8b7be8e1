#include "epub-core/src/import/pdf_left_out.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/cleanup.hpp"
#include "epub-core/src/import/html_reader.hpp"
#include "epub-core/src/import/pdf_line_join.hpp"
#include "epub-core/src/import/pdf_page_geometry.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/split.hpp"
#include "epub-core/src/split_chapters.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

namespace {

// A line the chapter rules take for a heading.
bool is_heading(std::string_view line) { return is_chapter_heading_line(line) || is_auto_heading_line(line); }

bool is_leader_char(char32_t c) {
    return c == U'.' || c == U'\u00B7' || c == U'\u2026' || c == U'_' || c == U'-' || c == U'\u2014' || c == U'\u2027';
}

// What leaders lead to: a page number, a roman one, or the mark a writer
// sets where it could not tell the page ("?"); a few characters, no word.
// A recogniser reads a digit or a mark in its full-width form now and then.
bool is_page_reference(std::string_view tail) {
    constexpr std::string_view ROMAN = "ivxlcdmIVXLCDM";
    if (tail.size() > 24) return false;  // eight full-width characters at the most
    const std::string folded = fold_width_case(tail, false, true);
    if (folded.empty() || folded.size() > 8) return false;
    return std::all_of(folded.begin(), folded.end(), [&](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && (std::ispunct(u) || std::isdigit(u) || ROMAN.find(c) != std::string_view::npos);
    });
}

// A contents entry's title: the line without its page number and leaders.
std::string_view entry_title(std::string_view line) {
    std::string_view t = trim(line);
    // Leaders (two leader characters at least) and the page reference after
    // them end the entry, whatever the reference reads.
    std::size_t run_start = 0, run_chars = 0, last_run = std::string_view::npos, last_end = 0;
    for (std::size_t pos = 0; pos < t.size();) {
        const std::size_t at = pos;
        if (is_leader_char(next_char(t, pos))) {
            if (run_chars++ == 0) run_start = at;
            if (run_chars >= 2) last_run = run_start, last_end = pos;
        } else {
            run_chars = 0;
        }
    }
    const auto space_or_leader = [](char32_t c) { return is_white_space(c) || is_leader_char(c); };
    // A number before the leaders is the title's own ("Chapter 4 ....... 9").
    if (last_run != std::string_view::npos && last_run > 0 && is_page_reference(trim(t.substr(last_end)))) {
        return trim(trim_end_matches(t.substr(0, last_run), space_or_leader));
    }
    // So does a page reference after a wide gap the line's reading kept as a
    // tab, whatever of the leaders was read before it.
    if (const std::size_t tab = t.rfind('\t'); tab != std::string_view::npos && tab > 0 && is_page_reference(trim(t.substr(tab + 1)))) {
        return trim(trim_end_matches(t.substr(0, tab), space_or_leader));
    }
    // Else the page number ends the line, after a space or leaders set apart
    // ("后记 14", "Chapter 1 . . . 5"): only that number goes.
    t = trim_end_matches(trim_end_matches(t, is_white_space), is_decimal_digit);
    return trim(trim_end_matches(t, space_or_leader));
}

// A contents line: a title and its page number, apart by leaders or by a
// gap the line's reading kept as a tab ("后记\t14").
bool is_contents_line(std::string_view line) {
    if (is_toc_line(line)) return true;
    const std::string_view t = trim(line);
    const std::size_t tab = t.rfind('\t');
    if (tab == std::string_view::npos || tab == 0) return false;
    const std::string_view number = trim(t.substr(tab + 1));
    return !number.empty() && number.size() <= 5 &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of leader dots ("..", "…", "··").
bool has_leaders(std::string_view line) {
    return line.find("..") != std::string_view::npos || line.find("\u2026") != std::string_view::npos ||
           line.find("\u00B7\u00B7") != std::string_view::npos || line.find("\u2027\u2027") != std::string_view::npos;
}

// Whether a recognised line has a contents entry's form though the
// recognition misread its title or its leaders: dot leaders, a page reference
// after a tab or a leader mark, or a heading's form that ends in the mark
// a writer sets where it could not tell the page ("?").
bool in_entry_form(std::string_view line) {
    const std::string_view t = trim(line);
    if (t.empty() || char_count(t) > 80) return false;
    // Dots in a run, a full-width one among them; an ellipsis alone is
    // prose's as often.
    std::string dots;
    for (std::size_t pos = 0; pos < t.size();) {
        const std::size_t at = pos;
        if (next_char(t, pos) == U'\uFF0E') dots += '.';
        else dots.append(t.substr(at, pos - at));
    }
    if (dots.find("..") != std::string::npos || dots.find("\u00B7\u00B7") != std::string::npos ||
        dots.find("\u2027\u2027") != std::string::npos) {
        return true;
    }
    std::size_t ref = t.size();
    for (std::size_t at = ref; at > 0;) {
        const char32_t c = prev_char(t, at);
        if (!is_decimal_digit(c) && c != U'?' && c != U'\uFF1F') break;
        ref = at;
    }
    if (ref == t.size() || ref == 0) return false;
    std::size_t at = ref;
    const char32_t before = prev_char(t, at);
    if (before == U'\t' || is_leader_char(before)) return true;
    if (is_white_space(before) && at > 0 && is_leader_char(prev_char(t, at))) return true;
    const std::string_view mark = t.substr(ref);
    return (mark == "?" || mark == "\uFF1F") && is_heading(trim(t.substr(0, ref)));
}

// The pages (counted among those with lines) on which a key stands at an edge.
struct Seen {
    std::size_t count = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    void add(std::size_t page) {
        if (count > 0 && last == page) return;  // once a page
        if (count == 0) first = page;
        last = page;
        ++count;
    }
};

using Table = std::unordered_map<std::string, Seen>;

// A line that stands at the edge of pages all over the book: on three pages
// at least, over half of them or more, and on one page in three of its
// stretch at least. A line that only recurs within a chapter (a song's
// refrain, a letter's signature) is the chapter's text.
bool runs_through_book(const Table& table, const std::string& key, std::size_t pages) {
    const auto it = table.find(key);
    if (it == table.end() || it->second.count < 3) return false;
    const Seen& s = it->second;
    const std::size_t stretch = s.last - s.first + 1;
    return 2 * stretch >= pages && 3 * s.count >= stretch;
}

struct PagesView {
    const std::vector<PdfPageLines>& pages;
    // Recognised text: a line read again on another page may differ by a misread character.
    bool recognised = false;
    // Whether line k of page p is a heading followed on its page by text (a
    // line that is no heading, contents entry or page number).
    bool heading_with_text(std::size_t p, std::size_t k) const {
        const auto& lines = pages[p].lines;
        if (k + 1 >= lines.size() || !is_heading(lines[k])) return false;
        const std::string_view next = lines[k + 1];
        return !is_heading(next) && !is_contents_line(next) && !is_page_number_line(next) && !parse_image_marker(next);
    }
};

// A chapter's title repeated at the edge of its pages (a chapter-name
// header): it goes where the same title stands again further in on the page
// (the heading under the header; a header drawn last closes the page), or where it stood on one of the two pages
// before, followed by text (the header before, or the heading). A heading
// that only appears elsewhere (in the contents, as the book title) stays.
bool repeats_chapter_title(const PagesView& view, std::size_t p, std::size_t k, bool at_top, const std::string& key,
                           const std::vector<std::size_t>& with_lines, std::size_t ordinal) {
    const auto& lines = view.pages[p].lines;
    auto same = [&](std::string_view line) {
        const std::string other = compact_lowercase(line);
        return other == key || (view.recognised && lines_alike(other, key));
    };
    for (std::size_t j = at_top ? k + 1 : 0; j < (at_top ? lines.size() : k); ++j) {
        if (same(lines[j])) return true;
    }
    for (std::size_t back = 1; back <= 2 && back <= ordinal; ++back) {
        const std::size_t q = with_lines[ordinal - back];
        const auto& before = view.pages[q].lines;
        for (std::size_t j = 0; j + 1 < before.size(); ++j) {
            if (same(before[j]) && view.heading_with_text(q, j)) return true;
        }
    }
    return false;
}

// The keys of a heading the layout wrapped: line k begins a paragraph of two
// or three lines (a narrow column's) that together read as a heading; where
// the wrap cut a word with a hyphen ("DOC-" "UMENTS"), the word whole too, as
// an entry names it. None for any other line.
std::vector<std::string> wrapped_heading_keys(const PdfPageLines& page, const PdfPageKeep& keep, std::size_t k,
                                              bool lines_wrap) {
    constexpr std::size_t SHORT = 80;
    constexpr std::size_t MOST = 3;  // lines a heading wraps onto in a narrow column
    if (!lines_wrap || k + 1 >= keep.bottom) return {};
    const auto& starts = page.starts;
    if (!(k == keep.top || starts[k]) || !is_auto_heading_line(page.lines[k])) return {};
    std::size_t end = k + 1;
    while (end < keep.bottom && !starts[end] && end - k < MOST + 1) ++end;
    if (end - k < 2 || end - k > MOST) return {};
    std::string whole(page.lines[k]), cut(page.lines[k]);
    for (std::size_t j = k + 1; j < end; ++j) {
        const std::string_view line = page.lines[j];
        whole += ' ';
        whole += line;
        if (const std::size_t hyphen = line_end_hyphen(cut)) cut.resize(cut.size() - hyphen);
        else cut += ' ';
        cut += line;
    }
    if (char_count(whole) > SHORT) return {};
    std::vector<std::string> keys{compact_lowercase(whole)};
    if (cut != whole) keys.push_back(compact_lowercase(cut));
    return keys;
}

}  // namespace

std::string page_ranges(const std::vector<std::uint32_t>& pages) {
    std::string out;
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
        if (!out.empty()) out += "、";
        out += j == i ? fmt::format("{}", pages[i]) : fmt::format("{}–{}", pages[i], pages[j]);
        i = j + 1;
    }
    return out;
}

namespace {

std::string page_span(const std::vector<std::uint32_t>& pages) {
    const auto [low, high] = std::minmax_element(pages.begin(), pages.end());
    return *low == *high ? fmt::format("第 {} 页", *low) : fmt::format("第 {}–{} 页", *low, *high);
}

}  // namespace

std::string pdf_left_out_note(const PdfLeftOut& l) {
    std::vector<std::string> parts;
    if (!l.contents_pages.empty()) parts.push_back(fmt::format("第 {} 页（目录）", page_ranges(l.contents_pages)));
    if (l.contents_lines > 0) {
        parts.push_back(fmt::format("目录条目 {} 行（{}）", l.contents_lines, page_span(l.contents_line_pages)));
    }
    if (l.running_lines > 0) {
        parts.push_back(fmt::format("页眉页脚 {} 行（{}）", l.running_lines, page_span(l.running_pages)));
    }
    if (l.garbage_lines > 0) parts.push_back(fmt::format("无法识别的乱码 {} 行", l.garbage_lines));
    if (parts.empty()) return {};
    return "导入时略去了：" + joined(parts, "、") + "。";
}

std::vector<PdfPageKeep> pdf_left_out(const std::vector<PdfPageLines>& pages, bool lines_wrap,
                                      const std::vector<PdfPageEdges>* edges,
                                      const std::vector<std::uint32_t>* page_numbers, PdfLeftOut& record) {
    const PagesView view{pages, !lines_wrap};
    auto number_of = [&](std::size_t p) {
        return page_numbers && p < page_numbers->size() ? (*page_numbers)[p] : static_cast<std::uint32_t>(p + 1);
    };
    // Only lines at the top or bottom edge of their page may be running
    // headers or footers; without positions, any of the first and last two.
    auto edge_of = [&](std::size_t p) { return edges && p < edges->size() ? (*edges)[p] : PdfPageEdges{}; };

    std::vector<std::size_t> with_lines;  // the pages with lines, in order
    Table headers, footers;
    // Recognised lines that read alike are one line: the key seen first stands for them.
    constexpr std::size_t MAX_ALIKE_KEYS = 4096;  // bounds the comparisons on a long scan
    auto recognised_key = [&](std::string key, const Table& table) {
        if (!view.recognised || table.contains(key) || table.size() > MAX_ALIKE_KEYS) return key;
        for (const auto& [other, seen] : table) {
            if (lines_alike(other, key)) return other;
        }
        return key;
    };
    std::unordered_map<long, std::size_t> heights;  // how many pages have an edge line at each height
    auto height_key = [](float y) { return static_cast<long>(std::lround(y)); };
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& lines = pages[p].lines;
        if (lines.empty()) continue;
        const std::size_t q = with_lines.size();
        with_lines.push_back(p);
        const PdfPageEdges e = edge_of(p);
        const std::size_t head = std::min<std::size_t>(e.head, lines.size());
        const std::size_t tail = std::min<std::size_t>(e.tail, lines.size());
        auto count = [&](std::size_t k, Table& table) {
            const std::string_view line = lines[k];
            if (parse_image_marker(line) || is_page_number_line(line)) return;
            std::string key = recognised_key(compact_lowercase(line), table);
            if (!key.empty() && char_count(key) <= 60) table[std::move(key)].add(q);
        };
        for (std::size_t k = 0; k < head; ++k) count(k, headers);
        for (std::size_t k = lines.size() - tail; k < lines.size(); ++k) count(k, footers);
        for (std::size_t k = 0; k < e.head; ++k) {
            if (!std::isnan(e.head_y[k])) ++heights[height_key(e.head_y[k])];
        }
        for (std::size_t k = 0; k < e.tail; ++k) {
            if (!std::isnan(e.tail_y[k])) ++heights[height_key(e.tail_y[k])];
        }
    }
    const std::size_t n = with_lines.size();
    // A page number stands where those of other pages stand; a number that
    // only ends the text of a page is text. Without positions, or in a file
    // of one or two pages, its place at the edge is all there is to go by.
    auto page_number_at = [&](std::string_view line, float y) {
        if (!is_page_number_line(line)) return false;
        if (std::isnan(y) || n < 3) return true;
        const auto it = heights.find(height_key(y));
        return it != heights.end() && it->second >= 3 && 4 * it->second >= n;
    };
    // Whether line k of the page is a running line: a page number, a line
    // that runs through the book at that edge, or a chapter's title repeated
    // at the edge of its pages. A key goes once a page: the same line again
    // under it is the heading.
    auto running = [&](std::size_t p, std::size_t q, std::size_t k, float y, bool at_top,
                       std::unordered_set<std::string>& gone) {
        const std::string_view line = pages[p].lines[k];
        if (page_number_at(line, y)) return true;
        // A first page of a few lines whose places are not known is the
        // title page: its title is the book's, however often the headers
        // repeat it.
        if (q == 0 && pages[p].lines.size() <= 3 && std::isnan(y)) return false;
        std::string key = recognised_key(compact_lowercase(line), at_top ? headers : footers);
        if (key.empty() || gone.contains(key)) return false;
        const bool goes = is_heading(line) ? n >= 2 && repeats_chapter_title(view, p, k, at_top, key, with_lines, q)
                                           : n >= 3 && runs_through_book(at_top ? headers : footers, key, n);
        if (goes) gone.insert(std::move(key));
        return goes;
    };

    // First each page's running lines, then the contents pages among what is left.
    std::vector<PdfPageKeep> keep(pages.size());
    for (std::size_t q = 0; q < n; ++q) {
        const std::size_t p = with_lines[q];
        const auto& lines = pages[p].lines;
        const PdfPageEdges e = edge_of(p);
        std::unordered_set<std::string> gone;
        std::size_t top = 0;
        for (std::size_t k = 0; k < e.head && top < lines.size(); ++k) {
            if (parse_image_marker(lines[top]) || !running(p, q, top, e.head_y[k], true, gone)) break;
            ++top;
        }
        std::size_t bottom = lines.size();
        gone.clear();
        for (std::size_t k = 0; k < e.tail && bottom > top; ++k) {
            if (parse_image_marker(lines[bottom - 1]) || !running(p, q, bottom - 1, e.tail_y[k], false, gone)) break;
            --bottom;
        }
        keep[p].top = top;
        keep[p].bottom = bottom;
        if (top + (lines.size() - bottom) > 0) {
            record.running_lines += top + (lines.size() - bottom);
            record.running_pages.push_back(number_of(p));
        }
    }

    // The book's headings: where each stands last, as a paragraph of its
    // own. Kept by hash: a file of millions of short lines must not cost
    // their text again.
    constexpr std::size_t SHORT = 40;
    const std::hash<std::string> hash;
    // Where: the page's place among those with lines, then the line's on its page.
    std::unordered_map<std::size_t, std::pair<std::size_t, std::size_t>> heading_last;
    // The first characters of the headings: most lines of a book begin with
    // none of them, and need not be looked up.
    std::unordered_set<char32_t> heading_first;
    // Recognised headings with where they stand: an entry may read a character differently.
    std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> recognised_headings;
    auto first_of = [](std::string_view key) {
        std::size_t pos = 0;
        return key.empty() ? U'\0' : next_char(key, pos);
    };
    auto alone = [&](std::size_t p, std::size_t k) {
        if (!lines_wrap) return true;
        const PdfPageKeep& b = keep[p];
        const auto& starts = pages[p].starts;
        return (k == b.top || starts[k]) && (k + 1 == b.bottom || starts[k + 1]);
    };
    // A contents list may name a heading "Chapter 3 Name" by its number and
    // name alone ("3 Name"): the heading stands for that too, and a bare
    // "Chapter 3" over its name on a line of its own (line k + 1) for the
    // number and that name.
    auto add_numbered = [&](const std::string& key, std::size_t q, std::size_t p, std::size_t k) {
        std::size_t letters = 0;
        while (letters < key.size() && key[letters] >= 'a' && key[letters] <= 'z') ++letters;
        if (letters == 0 || letters >= key.size() || key[letters] < '0' || key[letters] > '9') return;
        const std::string numbered = key.substr(letters);
        heading_first.insert(first_of(numbered));
        heading_last[hash(numbered)] = {q, k};
        const bool bare = std::all_of(numbered.begin(), numbered.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (bare && k + 1 < keep[p].bottom && alone(p, k + 1) && char_count(pages[p].lines[k + 1]) <= SHORT) {
            heading_last[hash(numbered + compact_lowercase(pages[p].lines[k + 1]))] = {q, k + 1};
        }
    };
    for (std::size_t q = 0; q < n; ++q) {
        const std::size_t p = with_lines[q];
        for (std::size_t k = keep[p].top; k < keep[p].bottom; ++k) {
            const std::string_view line = pages[p].lines[k];
            // A heading the layout wrapped is one line again: twice the
            // characters in a script that spaces its words, its first words
            // in a heading's form.
            const bool spaced = is_spaced_script_line(line);
            std::string_view head = line;
            if (spaced && char_count(head) > SHORT) head = head.substr(0, std::min(head.rfind(' ', SHORT), head.size()));
            if (alone(p, k) && char_count(line) <= (spaced ? 2 * SHORT : SHORT) && is_heading(head)) {
                std::string key = compact_lowercase(line);
                heading_first.insert(first_of(key));
                heading_last[hash(key)] = {q, k};
                add_numbered(key, q, p, k);
                if (view.recognised && recognised_headings.size() < MAX_ALIKE_KEYS) {
                    recognised_headings.emplace_back(std::move(key), std::pair<std::size_t, std::size_t>{q, k});
                }
            }
            // A heading the layout wrapped onto a second line, whole.
            for (const std::string& key : wrapped_heading_keys(pages[p], keep[p], k, lines_wrap)) {
                heading_first.insert(first_of(key));
                heading_last[hash(key)] = {q, k};
                add_numbered(key, q, p, k);
            }
        }
    }
    // An entry names a heading that stands later in the book, or carries
    // leaders and a page number.
    // A heading further down the same page counts: a leader line in the text
    // before it names it.
    auto names_later_heading = [&](std::size_t q, std::string_view title, std::size_t k = SIZE_MAX) {
        // Twice the characters in a script that spaces its words.
        if (title.empty() || char_count(title) > (is_spaced_script_line(title) ? 2 * SHORT : SHORT)) return false;
        const std::string key = compact_lowercase(title);
        const auto it = heading_last.find(hash(key));
        if (it != heading_last.end() && it->second > std::pair<std::size_t, std::size_t>{q, k}) return true;
        return std::any_of(recognised_headings.begin(), recognised_headings.end(), [&](const auto& h) {
            return h.second > std::pair<std::size_t, std::size_t>{q, k} && lines_alike(h.first, key);
        });
    };
    // A title may end in a number of its own ("第1章 之1").
    // A heading further down the page counts too: the first chapter's heading may close the contents page.
    auto is_entry = [&](std::size_t q, std::string_view line, bool own, std::size_t k = SIZE_MAX) {
        if (own && is_toc_line(line)) return true;
        const std::string_view whole = trim(line);
        std::size_t pos = 0;
        next_char(whole, pos);
        if (!view.recognised && !heading_first.contains(first_of(compact_lowercase(whole.substr(0, pos))))) return false;
        const std::string_view title = entry_title(whole);
        return names_later_heading(q, title, k) || (title.size() != whole.size() && names_later_heading(q, whole, k));
    };

    // An entry the layout wrapped onto a second line, with a hyphen in a
    // word or between words: the two lines name a later heading together.
    auto wrapped_entry = [&](std::size_t q, std::size_t p, std::size_t k) {
        if (k + 1 >= keep[p].bottom) return false;
        const std::string_view a = trim(pages[p].lines[k]), b = trim(pages[p].lines[k + 1]);
        if (a.empty() || b.empty() || char_count(a) + char_count(b) > 4 * SHORT) return false;
        std::string whole(a);
        if (whole.ends_with('-') || whole.ends_with("\u00AD")) {
            std::string cut = whole.substr(0, whole.ends_with('-') ? whole.size() - 1 : whole.size() - 2);
            if (is_entry(q, cut + std::string(b), false, k + 1)) return true;
        }
        std::size_t end = whole.size(), start = 0;
        if (joins_with_space(prev_char(whole, end), next_char(b, start))) whole += ' ';
        return is_entry(q, whole + std::string(b), false, k + 1);
    };
    // An entry whose title the layout wrapped under its leaders and page
    // number: the lines under it (a few at most) name a later heading with
    // its title. How many they are; none for any other line.
    auto wrapped_under = [&](std::size_t q, std::size_t p, std::size_t k) -> std::size_t {
        constexpr std::size_t MOST = 3;  // lines a title wraps onto in a narrow box
        const std::string_view line = trim(pages[p].lines[k]);
        if (!has_leaders(line)) return 0;
        std::string title(entry_title(line));
        for (std::size_t j = k + 1; j < keep[p].bottom && j <= k + MOST; ++j) {
            const std::string_view more = trim(pages[p].lines[j]);
            if (more.empty() || has_leaders(more) || char_count(title) + char_count(more) > 4 * SHORT) return 0;
            std::size_t end = title.size(), start = 0;
            if (joins_with_space(prev_char(title, end), next_char(more, start))) title += ' ';
            title += more;
            if (names_later_heading(q, title, j)) return j - k;
        }
        return 0;
    };
    // A contents page: its lines mostly entries, no picture, and no heading
    // followed by its text. A run of them goes where it starts at a contents
    // heading or before the book's first heading with text; a page of a run
    // after the first may hold a single entry (the last of the list).
    std::vector<std::size_t> entries(n, 0), lines_of(n, 0);
    std::vector<bool> headed(n, false), text(n, false), picture(n, false);
    for (std::size_t q = 0; q < n; ++q) {
        const std::size_t p = with_lines[q];
        for (std::size_t k = keep[p].top; k < keep[p].bottom; ++k) {
            const std::string_view line = pages[p].lines[k];
            if (parse_image_marker(line)) {
                picture[q] = true;
                continue;
            }
            if (line.size() <= 64 && is_contents_heading(line)) {
                headed[q] = true;
                continue;
            }
            if (is_page_number_line(line) || is_separator_line(line)) continue;
            ++lines_of[q];
            if (is_entry(q, line, alone(p, k), k)) {
                const std::size_t under = wrapped_under(q, p, k);
                entries[q] += 1 + under;
                lines_of[q] += under;
                k += under;
            } else if (wrapped_entry(q, p, k)) {
                entries[q] += 2;
                ++lines_of[q];
                ++k;
            } else if (k + 1 < keep[p].bottom && alone(p, k) && view.heading_with_text(p, k)) {
                text[q] = true;
            }
        }
    }
    auto like = [&](std::size_t q, std::size_t least) {
        return !picture[q] && !text[q] && entries[q] >= least && entries[q] * 10 >= lines_of[q] * 7;
    };
    // Where a contents page's list ends: past its last entry. What stands
    // under the list (the book's first heading, set on the same page) is the
    // book's; that is the page's bottom when nothing but a number follows.
    auto last_contents_line = [&](std::size_t p, std::size_t q) {
        const PdfPageKeep& b = keep[p];
        std::size_t last = b.top;
        for (std::size_t k = b.top; k < b.bottom; ++k) {
            const std::string_view line = pages[p].lines[k];
            if ((line.size() <= 64 && is_contents_heading(line)) || is_entry(q, line, alone(p, k), k)) {
                last = k + 1;
            } else if (wrapped_entry(q, p, k)) {
                last = k + 2;
                ++k;
            }
        }
        // Only a heading under the list, and nothing with leaders after it: a
        // list whose leaders stand on lines of their own ends where they do.
        bool heading = false;
        for (std::size_t k = last; k < b.bottom; ++k) {
            const std::string_view line = pages[p].lines[k];
            if (is_page_number_line(line) || is_separator_line(line) || parse_image_marker(line)) continue;
            if (has_leaders(line) || (!heading && !is_heading(line))) return b.bottom;
            heading = true;
        }
        return heading ? last : b.bottom;
    };
    std::vector<bool> contents(n, false);
    bool body_started = false;
    for (std::size_t q = 0; q < n;) {
        if (!like(q, 2) || !(headed[q] || !body_started)) {
            body_started = body_started || text[q];
            ++q;
            continue;
        }
        std::size_t end = q + 1;
        while (end < n && !headed[end] && like(end, 1)) ++end;
        for (std::size_t k = q; k < end; ++k) contents[k] = true;
        q = end;
    }

    auto count_entry = [&](std::size_t p, std::size_t k) {
        keep[p].entries.push_back(k);
        ++record.contents_lines;
        if (record.contents_line_pages.empty() || record.contents_line_pages.back() != number_of(p)) {
            record.contents_line_pages.push_back(number_of(p));
        }
    };
    for (std::size_t q = 0; q < n; ++q) {
        const std::size_t p = with_lines[q];
        PdfPageKeep& b = keep[p];
        if (b.bottom <= b.top) continue;
        if (contents[q]) {
            record.contents_pages.push_back(number_of(p));
            // The headings under the list stay: the book begins there.
            const std::size_t closing = last_contents_line(p, q);
            if (closing == b.bottom) {
                b.contents = true;
                continue;
            }
            for (std::size_t k = b.top; k < closing; ++k) b.entries.push_back(k);
            continue;
        }
        // A contents heading and the entries right under it go from a page
        // whose text goes on after them (the first chapter begins below).
        for (std::size_t k = b.top; k < b.bottom; ++k) {
            const std::string_view line = pages[p].lines[k];
            if (line.size() > 64 || !is_contents_heading(line)) continue;
            std::size_t end = k + 1;
            auto names_one = [&](std::string_view entry) {
                return names_later_heading(q, entry_title(entry), end) || names_later_heading(q, trim(entry), end);
            };
            // An entry the layout wrapped takes two lines.
            // A recognised entry whose title or leaders the recognition
            // misread goes on the list by its form.
            while (end < b.bottom) {
                if (names_one(pages[p].lines[end])) ++end;
                else if (wrapped_entry(q, p, end)) end += 2;
                else if (view.recognised && in_entry_form(pages[p].lines[end])) ++end;
                else break;
            }
            if (end - k < 3) continue;
            for (std::size_t e = k; e < end; ++e) count_entry(p, e);
            k = end - 1;
        }
        // On a page of text, only an entry with leaders and a page number
        // that names a later heading goes: a table of years or prices has
        // the leaders but names no heading.
        for (std::size_t k = b.top; k < b.bottom; ++k) {
            const std::string_view line = pages[p].lines[k];
            if (std::find(b.entries.begin(), b.entries.end(), k) != b.entries.end()) continue;
            if (!alone(p, k) || !is_contents_line(line) || !names_later_heading(q, entry_title(line), k)) continue;
            // A title and a number apart by a tab at the page's edge, the number about the page's own:
            // its running head and folio.
            const std::string_view tail = trim(line.substr(line.rfind('\t') + 1));
            const long folio = std::strtol(std::string(tail).c_str(), nullptr, 10);
            const bool own_folio = !is_toc_line(line) && (k == b.top || k + 1 == b.bottom) &&
                                   std::labs(folio - static_cast<long>(number_of(p))) <= 2;
            if (!own_folio) {
                count_entry(p, k);
            } else {
                b.entries.push_back(k);
                ++record.running_lines;
                if (record.running_pages.empty() || record.running_pages.back() != number_of(p)) {
                    record.running_pages.push_back(number_of(p));
                }
            }
        }
    }
    return keep;
}

std::string pdf_book_title(std::string_view own_title, std::string_view path) {
    if (auto t = trim(own_title); !t.empty()) return std::string(t);
    std::string stem(trim(html_file_stem(path)));
    if (stem.empty() || !is_valid_utf8(stem)) return std::string(trim(path));
    return stem;
}

}  // namespace kordo::core
