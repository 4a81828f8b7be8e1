#include "epub-core/src/import/pdf_page_geometry.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/split.hpp"

namespace kordo::core {

namespace {

// How far, in pages, a running line is looked for again: a chapter of two or
// three pages shows its header on each of them.
constexpr std::size_t REACH = 4;
// Only so many lines at each edge of a page may be furniture: a header, a
// sub-header and a page number on their own lines.
constexpr std::size_t EDGE_LINES = 3;

bool is_digit(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'\uFF10' && c <= U'\uFF19'); }

std::vector<char32_t> chars_of(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < s.size();) out.push_back(next_char(s, pos));
    return out;
}

// The edit distance of two short strings, or more than `limit` when it is.
std::size_t distance_within(const std::vector<char32_t>& a, const std::vector<char32_t>& b, std::size_t limit) {
    const std::size_t n = a.size(), m = b.size();
    if ((n > m ? n - m : m - n) > limit) return limit + 1;
    std::vector<std::size_t> row(m + 1);
    for (std::size_t j = 0; j <= m; ++j) row[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        std::size_t best = row[0];
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
            best = std::min(best, row[j]);
        }
        if (best > limit) return limit + 1;
    }
    return row[m];
}

struct Place {
    bool placed = false;  // by its position on the page; else by its rank from an edge
    float y = NAN;
    int rank = 0;  // from the top (0, 1, …) or from the bottom (-1, -2, …)
};

// A line's key: what stays the same of it from page to page with every run
// of digits one '#', and the runs' values. Whether a run may differ between
// two pages is decided when they are compared: only a page's number does.
struct LineKey {
    std::string skeleton;
    struct Run {
        long value = 0;
        bool at_end = false;  // nothing but marks between it and an end of the line, or in a cell that is a page number
    };
    std::vector<Run> runs;
    bool number = false;  // the whole line is a page number by its form
};

struct Candidate {
    std::size_t line = 0;
    Place place;
    LineKey key;
    bool top = true;  // in the top half of the page's lines
    bool number = false;  // a page number by its form
    bool over_paragraph = false;  // a number alone over the first line of an indented paragraph
};

struct Page {
    std::vector<Candidate> edge;  // the lines at its edges
    bool placed = false;
    float spacing = NAN;
    float body_size = NAN;           // the size most of its lines are set in
    std::vector<std::size_t> order;  // its lines from the top down
};

// Whether `b` stands beside `a` on the page (in another column), not under
// it: one of them ends before the other starts. Unknown ends tell nothing.
bool beside(const PdfEdgeLine& a, const PdfEdgeLine& b) {
    return (std::isfinite(a.end) && b.x > a.end) || (std::isfinite(b.end) && b.end < a.x);
}

float most_common_size(const std::vector<PdfEdgeLine>& lines) {
    std::map<long, std::size_t> sizes;
    for (const PdfEdgeLine& l : lines) {
        if (std::isfinite(l.size)) ++sizes[std::lround(l.size * 2)];
    }
    float body = NAN;
    std::size_t most = 0;
    for (const auto& [k, n] : sizes) {
        if (n > most) {
            most = n;
            body = static_cast<float>(k) / 2;
        }
    }
    return body;
}

float tolerance_of(float size) { return std::max(2.0f, std::isnan(size) ? 2.0f : 0.25f * size); }

// The highest (or lowest) value that enough pages share, to a point or two:
// the edge of the band where the body's lines fall. A line that tops a few
// pages only (a refrain, a poem's title) moves no edge the other pages show.
std::optional<float> shared_edge(std::vector<float> values, bool highest) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    if (highest) std::reverse(values.begin(), values.end());
    // A tenth of the pages, and never more than five: in a long book a line
    // a slot lower than most pages have is still the text's.
    const std::size_t need = std::clamp<std::size_t>((values.size() + 9) / 10, 2, 5);
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::size_t shared = 0;
        for (float v : values) shared += std::fabs(v - values[k]) <= 2.0f;
        if (shared >= std::min(need, values.size())) return values[k];
    }
    return values.front();
}

// The line without the page number in its form ("- 7 -", "第 7 页") that
// stands at one of its ends, apart; empty when none does.
std::string_view beside_page_number(std::string_view line) {
    const std::string_view t = trim(line);
    // The number may hold spaces of its own: a few words from either end.
    std::vector<std::size_t> gaps;
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (t[k] == ' ' || t[k] == '\t') gaps.push_back(k);
    }
    for (std::size_t i = 0; i < gaps.size() && i < 3; ++i) {
        const std::size_t back = gaps[gaps.size() - 1 - i], front = gaps[i];
        if (is_page_number_line(t.substr(back + 1))) return trim(t.substr(0, back));
        if (is_page_number_line(t.substr(0, front))) return trim(t.substr(front + 1));
    }
    return {};
}

// Whether a page of `lines` lines, `titles` of them titles, is a list of titles.
bool lists_titles(std::size_t titles, std::size_t lines) { return titles >= 3 && 10 * titles >= 7 * lines; }

bool is_heading(std::string_view text) { return is_chapter_heading_line(text) || is_auto_heading_line(text); }

// Whether a letter or a digit stands in `s`.
bool holds_word(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = next_char(s, pos);
        if (is_alphabetic(c) || is_digit(c)) return true;
    }
    return false;
}

// The tab-separated cell of `line` that holds byte `at`.
std::string_view cell_at(std::string_view line, std::size_t at) {
    std::size_t from = line.rfind('\t', at);
    from = from == std::string_view::npos ? 0 : from + 1;
    const std::size_t to = std::min(line.find('\t', at), line.size());
    return line.substr(from, to - from);
}

// What stays the same of a running line from page to page, and its numbers.
// A number may be a page's own only where a page number stands: at an end of
// the line or in a cell of its own. A heading's own number is its text
// ("Chapter 1" and "Chapter 2" are two lines wherever they stand); only a
// number beside it that leaves it a heading may be a page's ("第三章 某某 12").
// The letters and digits of a line, in lower case: a title as it reads in a
// header, whatever its case, spacing and marks there ("CHAPTER 2. PATENTS").
std::string plain_key(std::string_view line) {
    std::string out;
    const std::string lowered = to_lower(line);
    const std::string_view l(lowered);
    for (std::size_t pos = 0; pos < l.size();) {
        const std::size_t at = pos;
        if (is_alphanumeric(next_char(l, pos))) out.append(l.substr(at, pos - at));
    }
    return out;
}

// The value of a roman numeral written in one case ("xiv", "XIV"), or 0.
long roman_value(std::string_view word) {
    if (word.empty() || word.size() > 12) return 0;
    const bool lower = word[0] >= 'a';
    auto value_of = [&](char c) -> long {
        switch (lower ? c : static_cast<char>(c - 'A' + 'a')) {
            case 'i': return 1; case 'v': return 5; case 'x': return 10; case 'l': return 50;
            case 'c': return 100; case 'd': return 500; case 'm': return 1000;
            default: return 0;
        }
    };
    long total = 0;
    for (std::size_t k = 0; k < word.size(); ++k) {
        if ((word[k] >= 'a') != lower || (word[k] < 'A' || (word[k] > 'Z' && word[k] < 'a') || word[k] > 'z')) return 0;
        const long v = value_of(word[k]);
        if (v == 0) return 0;
        const long next = k + 1 < word.size() ? value_of(word[k + 1]) : 0;
        total += next > v ? -v : v;
    }
    // Only the numeral's own spelling: written back, the value reads the same.
    static constexpr std::pair<long, std::string_view> PARTS[] = {
        {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
        {40, "xl"}, {10, "x"}, {9, "ix"}, {5, "v"}, {4, "iv"}, {1, "i"}};
    std::string spelled;
    for (long left = total; const auto& [v, s] : PARTS) {
        while (left >= v && spelled.size() <= word.size()) {
            spelled += s;
            left -= v;
        }
    }
    for (std::size_t k = 0; k < word.size(); ++k) {
        const char c = lower ? word[k] : static_cast<char>(word[k] - 'A' + 'a');
        if (k >= spelled.size() || spelled[k] != c) return 0;
    }
    return spelled.size() == word.size() ? total : 0;
}

// Where a roman numeral stands alone as the first or the last word of a
// line (a front matter's folio, 「目录 ii」): its bytes and its value.
struct RomanWord {
    std::size_t at = 0, end = 0;
    long value = 0;
};
std::vector<RomanWord> roman_words_at_ends(std::string_view text) {
    std::vector<RomanWord> out;
    auto is_mark = [](char c) { return c == ' ' || c == '\t' || c == '-' || c == '(' || c == ')' || c == '[' || c == ']'; };
    std::size_t a = 0;
    while (a < text.size() && is_mark(text[a])) ++a;
    std::size_t b = a;
    while (b < text.size() && !is_mark(text[b])) ++b;
    if (const long v = roman_value(text.substr(a, b - a)); v > 0) out.push_back({a, b, v});
    std::size_t z = text.size();
    while (z > b && is_mark(text[z - 1])) --z;
    std::size_t y = z;
    while (y > b && !is_mark(text[y - 1])) --y;
    if (y > b && y < z) {
        if (const long v = roman_value(text.substr(y, z - y)); v > 0) out.push_back({y, z, v});
    }
    return out;
}

LineKey key_of(std::string_view text) {
    LineKey key;
    const std::vector<RomanWord> romans = roman_words_at_ends(text);
    // A roman numeral alone is a page number by its form as digits are.
    key.number = is_page_number_line(text) || (romans.size() == 1 && !holds_word(text.substr(0, romans[0].at)) &&
                                                !holds_word(text.substr(romans[0].end)));
    const bool heading = is_heading(text);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const char32_t c = next_char(text, pos);
        if (is_white_space(c)) continue;
        const auto roman = std::find_if(romans.begin(), romans.end(), [&](const RomanWord& r) { return r.at == at; });
        if (!is_digit(c) && roman == romans.end()) {
            if (c >= U'A' && c <= U'Z') {
                key.skeleton.push_back(static_cast<char>(c - U'A' + U'a'));
            } else {
                key.skeleton.append(text.substr(at, pos - at));
            }
            continue;
        }
        // The whole run of digits, or the numeral.
        long value = 0;
        std::size_t end = at;
        if (roman != romans.end()) {
            value = roman->value;
            end = roman->end;
        }
        for (std::size_t next = at; roman == romans.end() && next < text.size();) {
            const char32_t d = next_char(text, next);
            if (!is_digit(d)) break;
            const long digit = d >= U'\uFF10' ? static_cast<long>(d - U'\uFF10') : static_cast<long>(d - U'0');
            value = value > 100000000L ? value : value * 10 + digit;
            end = next;
        }
        pos = end;
        const std::string_view run = text.substr(at, end - at);
        // A folio that names the page count ("… 7 / 13") ends its line as one number does.
        const bool at_end = !holds_word(text.substr(0, at)) || !holds_word(text.substr(end)) ||
                            is_page_number_line(cell_at(text, at)) || is_page_number_line(text.substr(at));
        if (heading) {
            std::string rest(text.substr(0, at));
            rest.append(text.substr(end));
            if (!at_end || !is_heading(rest)) {
                key.skeleton.append(plain_key(run));
                continue;
            }
        }
        key.skeleton.push_back('#');
        key.runs.push_back({value, at_end || key.number});
    }
    return key;
}

// How a line on the page numbered `pa` stands to one on the page numbered
// `pb` with the same words: one running line (the same, or but for a page
// number whose value counts with the pages, by one a page, so that left and
// right pages compared apart count by two), or lines whose numbers differ
// otherwise (dates, years, chapter and section numbers: a different line on
// each page). A page number by its form is one only where it counts.
enum class Recurrence : std::uint8_t { None, Same, Counts, Differs };

Recurrence recurrence_of(const LineKey& a, std::uint32_t pa, const LineKey& b, std::uint32_t pb, bool similar) {
    if (a.skeleton != b.skeleton && !(similar && lines_alike(a.skeleton, b.skeleton))) return Recurrence::None;
    if (a.runs.size() != b.runs.size()) return Recurrence::None;
    const long step = static_cast<long>(pa) - static_cast<long>(pb);
    std::size_t counting = 0;
    for (std::size_t i = 0; i < a.runs.size(); ++i) {
        const LineKey::Run &x = a.runs[i], &y = b.runs[i];
        if (x.value == y.value) continue;
        if (step == 0 || !x.at_end || !y.at_end || x.value - y.value != step) return Recurrence::Differs;
        ++counting;
    }
    if (counting > 1) return Recurrence::Differs;
    if (counting == 1) return Recurrence::Counts;
    return a.number || b.number ? Recurrence::Differs : Recurrence::Same;
}

// Two recognised lines with each character one reads as a digit where the
// other reads a letter or a mark set alike in both: a recogniser takes "l"
// for "1" and "O" for "0" now and then, while a digit read where the other
// line has another digit is a different number (a date, the page's own).
// Nothing when the lines differ by more than a misread character or two.
std::optional<std::pair<std::string, std::string>> misread_digits_mended(std::string_view a, std::string_view b) {
    constexpr std::size_t LONGEST = 240;  // bounds the table: running lines are short
    std::vector<char32_t> x = chars_of(a), y = chars_of(b);
    const std::size_t n = x.size(), m = y.size();
    if (std::max(n, m) > LONGEST || std::max(n, m) < 4) return std::nullopt;
    const std::size_t limit = std::max<std::size_t>(1, std::max(n, m) / 6);
    if (distance_within(x, y, limit) > limit) return std::nullopt;
    std::vector<std::size_t> d((n + 1) * (m + 1));
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
    for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
    for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (x[i - 1] == y[j - 1] ? 0 : 1)});
        }
    }
    bool mended = false;
    for (std::size_t i = n, j = m; i > 0 && j > 0;) {
        const bool same = x[i - 1] == y[j - 1];
        if (at(i, j) == at(i - 1, j - 1) + (same ? 0 : 1)) {
            if (!same && is_digit(x[i - 1]) != is_digit(y[j - 1])) {
                if (is_digit(x[i - 1])) x[i - 1] = y[j - 1];
                else y[j - 1] = x[i - 1];
                mended = true;
            }
            --i, --j;
        } else if (at(i, j) == at(i - 1, j) + 1) {
            --i;
        } else {
            --j;
        }
    }
    if (!mended) return std::nullopt;
    auto text = [](const std::vector<char32_t>& cs) {
        std::string out;
        for (char32_t c : cs) append_utf8(out, c);
        return out;
    };
    return std::pair{text(x), text(y)};
}

}  // namespace

namespace {

// Adds `key` to `keys` and, where digits stand at either of its ends (a
// page's number beside a title), the key without them.
void add_key_and_unnumbered(std::string key, std::vector<std::string>& keys) {
    if (key.empty()) return;
    auto digit_at = [&](std::size_t k) { return key[k] >= '0' && key[k] <= '9'; };
    std::size_t head = 0, tail = key.size();
    while (head < key.size() && digit_at(head)) ++head;
    while (tail > head && digit_at(tail - 1)) --tail;
    if (head == tail) return;  // a number alone repeats no title
    if (head > 0) keys.push_back(key.substr(head));
    if (tail < key.size()) keys.push_back(key.substr(0, tail));
    if (head > 0 && tail < key.size()) keys.push_back(key.substr(head, tail - head));
    keys.push_back(std::move(key));
}

// The line without its cells (set apart by tabs) that are page numbers by
// their form: "Chapter 1\t- 1 -" is the title "Chapter 1" beside its page's
// number. Empty when no cell goes.
std::string without_page_number_cells(std::string_view line) {
    if (line.find('\t') == std::string_view::npos) return {};
    std::string out;
    bool dropped = false;
    for (std::size_t pos = 0; pos <= line.size();) {
        const std::size_t end = std::min(line.find('\t', pos), line.size());
        const std::string_view cell = trim(line.substr(pos, end - pos));
        if (is_page_number_line(cell)) {
            dropped = true;
        } else if (!cell.empty()) {
            if (!out.empty()) out += ' ';
            out += cell;
        }
        pos = end + 1;
    }
    return dropped ? out : std::string();
}

// A running line wrapped in its cells, read as one: the words of the line
// under it go on the end of the cell they stand under, so that a title and
// the page number beside it (each wrapped in its cell: "Chapter 5 TITLE\t-8"
// over "WORDS\t-") read each as one. The cells pair up where both lines
// have as many; else a line at the row's left stands under its first cell,
// and one centred under the row goes on its end.
std::string wrapped_in_cells(std::string_view over, std::string_view under, bool at_left) {
    auto cells_of = [](std::string_view line) {
        std::vector<std::string_view> out;
        for (std::size_t pos = 0; pos <= line.size();) {
            const std::size_t end = std::min(line.find('\t', pos), line.size());
            out.push_back(line.substr(pos, end - pos));
            pos = end + 1;
        }
        return out;
    };
    const std::vector<std::string_view> top = cells_of(over), bottom = cells_of(under);
    if (top.size() < 2 || (bottom.size() != top.size() && !at_left)) {
        return std::string(over) + " " + std::string(under);
    }
    std::string out;
    for (std::size_t k = 0; k < top.size(); ++k) {
        if (k) out += '\t';
        out += top[k];
        const std::string_view more = bottom.size() == top.size() ? trim(bottom[k]) : k == 0 ? trim(under) : std::string_view();
        if (!more.empty()) {
            out += ' ';
            out += more;
        }
    }
    return out;
}

}  // namespace

bool lines_alike(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const std::vector<char32_t> x = chars_of(a), y = chars_of(b);
    const std::size_t longest = std::max(x.size(), y.size());
    // A short line is the same only when it is equal: two characters alike in one are no match.
    if (longest < 4) return false;
    // Numbers are no misreading: the lines of pages that differ in a number are different lines.
    auto digits = [](const std::vector<char32_t>& cs) {
        std::vector<char32_t> out;
        std::copy_if(cs.begin(), cs.end(), std::back_inserter(out), is_digit);
        return out;
    };
    if (digits(x) != digits(y)) return false;
    const std::size_t limit = std::max<std::size_t>(1, longest / 6);
    return distance_within(x, y, limit) <= limit;
}

std::vector<std::vector<bool>> find_page_furniture(const std::vector<PdfEdgePage>& pages,
                                                   const PdfFurnitureOptions& options) {
    std::vector<std::vector<bool>> out(pages.size());
    std::vector<Page> info(pages.size());
    auto same_text = [&](const std::string& a, const std::string& b) {
        return a == b || (options.similar && lines_alike(a, b));
    };

    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& lines = pages[p].lines;
        out[p].assign(lines.size(), false);
        Page& g = info[p];
        g.placed = !lines.empty() && std::all_of(lines.begin(), lines.end(), [](const PdfEdgeLine& l) {
            return std::isfinite(l.y);
        });
        g.order.resize(lines.size());
        for (std::size_t k = 0; k < lines.size(); ++k) g.order[k] = k;
        if (g.placed) {
            std::stable_sort(g.order.begin(), g.order.end(),
                             [&](std::size_t a, std::size_t b) { return lines[a].y > lines[b].y; });
        }
        g.spacing = pages[p].spacing;
        g.body_size = most_common_size(lines);
        if (!std::isfinite(g.spacing)) {
            float size = NAN;
            for (const PdfEdgeLine& l : lines) size = std::isnan(size) ? l.size : std::min(size, l.size);
            g.spacing = std::isfinite(size) ? 1.5f * size : 14.0f;
        }
        const std::size_t n = lines.size();
        // A short page's lines split between its edges: the last of three is at its foot.
        std::size_t reach = std::min(EDGE_LINES, (n + 1) / 2);
        // Lines side by side on one baseline (a footer's title and its page
        // number) stand at one edge: the split goes above or below them, on
        // the side of the wider gap.
        if (g.placed && reach > 0 && reach < n) {
            auto one_baseline = [&](std::size_t r) {
                const PdfEdgeLine &a = lines[g.order[r - 1]], &b = lines[g.order[r]];
                return a.y - b.y <= tolerance_of(std::isfinite(a.size) ? a.size : b.size);
            };
            if (one_baseline(reach)) {
                std::size_t s = reach - 1, e = reach + 1;
                while (s > 0 && one_baseline(s)) --s;
                while (e < n && one_baseline(e)) ++e;
                const float above = s == 0 ? INFINITY : lines[g.order[s - 1]].y - lines[g.order[s]].y;
                const float below = e == n ? INFINITY : lines[g.order[e - 1]].y - lines[g.order[e]].y;
                reach = e == n || (s > 0 && above > below) ? s : e;
            }
        }
        // Whether the line under rank r begins a paragraph indented by a character or a few
        // from where most lines of its size under it begin (a running line beside the text
        // block, the footer, has no say).
        auto indented_under = [&](std::size_t r) {
            if (!g.placed || r + 1 >= n) return false;
            const PdfEdgeLine& next = lines[g.order[r + 1]];
            if (!std::isfinite(next.x)) return false;
            const float em = std::isfinite(next.size) ? next.size : 10.0f;
            std::vector<float> starts;
            for (std::size_t k = r + 2; k < n; ++k) {
                const PdfEdgeLine& l = lines[g.order[k]];
                const bool same_size = !std::isfinite(l.size) || !std::isfinite(next.size) ||
                                       std::fabs(l.size - next.size) <= 0.1f * next.size;
                if (std::isfinite(l.x) && same_size) starts.push_back(l.x);
            }
            std::sort(starts.begin(), starts.end());
            float left = NAN;
            std::size_t most = 0;
            for (float x : starts) {
                const auto shared = static_cast<std::size_t>(std::count_if(
                    starts.begin(), starts.end(), [&](float other) { return std::fabs(other - x) <= 2.0f; }));
                if (shared > most) most = shared, left = x;
            }
            return std::isfinite(left) && next.x - left >= 0.8f * em && next.x - left <= 4.0f * em;
        };
        auto add = [&](std::size_t r, bool top) {
            const std::size_t k = g.order[r];
            Candidate c;
            c.line = k;
            c.top = top;
            c.place.placed = g.placed;
            c.place.y = lines[k].y;
            c.place.rank = top ? static_cast<int>(r) : -static_cast<int>(n - r);
            const std::string_view text = lines[k].text;
            c.key = key_of(text);
            c.number = is_page_number_line(text);
            c.over_paragraph = top && c.key.skeleton == "#" && indented_under(r);
            g.edge.push_back(std::move(c));
        };
        for (std::size_t r = 0; r < reach; ++r) add(r, true);
        for (std::size_t r = std::max(reach, n - std::min(EDGE_LINES, n)); r < n; ++r) add(r, false);
    }

    auto same_place = [&](const Candidate& a, const PdfEdgeLine& la, const Candidate& b) {
        if (a.place.placed != b.place.placed) return false;
        if (a.place.placed) return std::fabs(a.place.y - b.place.y) <= tolerance_of(la.size);
        return a.place.rank == b.place.rank;
    };
    // Whether a line recurs at its place on pages nearby, but for its page
    // number: on more of them than show it with numbers that do otherwise
    // (a section's number that happens to be one more on the next page is
    // no page number where the pages after show others); whether it does on
    // two pages at least; whether its page number counts with the pages.
    // A number alone over an indented paragraph on its page and on every
    // page where it counts is a section's number over its text (a section a
    // page), not a folio: a folio stands over whatever line the page begins with.
    std::vector<std::vector<bool>> recurs(pages.size()), recurs_twice(pages.size()), counts(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        recurs[p].assign(info[p].edge.size(), false);
        recurs_twice[p].assign(info[p].edge.size(), false);
        counts[p].assign(info[p].edge.size(), false);
        for (std::size_t c = 0; c < info[p].edge.size(); ++c) {
            const Candidate& a = info[p].edge[c];
            if (a.key.skeleton.empty()) continue;
            const PdfEdgeLine& la = pages[p].lines[a.line];
            const std::size_t from = p > REACH ? p - REACH : 0;
            const std::size_t to = std::min(pages.size(), p + REACH + 1);
            std::size_t agree = 0, differ = 0, over_paragraph = 0;
            bool counted = false;
            for (std::size_t q = from; q < to; ++q) {
                if (q == p) continue;
                Recurrence best = Recurrence::None;
                bool best_over_paragraph = false;
                for (const Candidate& b : info[q].edge) {
                    if (!same_place(a, la, b)) continue;
                    Recurrence r = recurrence_of(a.key, pages[p].number, b.key, pages[q].number, options.similar);
                    if (options.similar && r != Recurrence::Same && r != Recurrence::Counts &&
                        lines_alike(a.key.skeleton, b.key.skeleton)) {
                        if (const auto m = misread_digits_mended(la.text, pages[q].lines[b.line].text)) {
                            r = recurrence_of(key_of(m->first), pages[p].number, key_of(m->second), pages[q].number, true);
                        }
                    }
                    if (r == Recurrence::Same || r == Recurrence::Counts || best == Recurrence::None) best = r;
                    if (best == Recurrence::Same || best == Recurrence::Counts) {
                        best_over_paragraph = b.over_paragraph;
                        break;
                    }
                }
                agree += best == Recurrence::Same || best == Recurrence::Counts;
                over_paragraph += best_over_paragraph;
                differ += best == Recurrence::Differs;
                counted = counted || best == Recurrence::Counts;
            }
            if (a.over_paragraph && over_paragraph == agree) agree = 0;
            recurs[p][c] = agree >= 1 && agree > differ;
            recurs_twice[p][c] = recurs[p][c] && agree >= 2;
            counts[p][c] = recurs[p][c] && counted;
        }
    }

    // The titles in force: the lines of a page and of the pages just before
    // it set larger than their text or in a heading's form, and the book's
    // title. A line at the edge repeats one when it equals a title that stands
    // further in on its page, or elsewhere on a page before.
    struct Title {
        std::size_t line;
        std::size_t rank;  // its place from the top of its page
        std::string key;
        bool larger = false;  // set larger than its page's text
    };
    std::vector<std::vector<Title>> titles(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& lines = pages[p].lines;
        const Page& g = info[p];
        const float body = g.body_size;
        for (std::size_t r = 0; r < info[p].order.size(); ++r) {
            const std::size_t k = info[p].order[r];
            const PdfEdgeLine& l = lines[k];
            const bool larger = std::isfinite(l.size) && std::isfinite(body) && l.size > 1.1f * body;
            if (char_count(l.text) > 60) continue;
            if (larger || is_chapter_heading_line(l.text) || is_auto_heading_line(l.text)) {
                std::string key = plain_key(l.text);
                titles[p].push_back({k, r, key, larger});
                // The larger lines right under it are one title with it: a
                // title wrapped, or a chapter's number over its name (a header
                // names them together: "CHAPTER 2. PATENTS").
                // A line of the next column may stand between them, beside the title.
                const PdfEdgeLine* above = &l;
                for (std::size_t n = r + 1; n < info[p].order.size(); ++n) {
                    const PdfEdgeLine& next = lines[info[p].order[n]];
                    if (above->y - next.y > 3 * std::max(above->size, next.size)) break;
                    if (beside(*above, next)) continue;
                    const bool next_larger = std::isfinite(next.size) && std::isfinite(body) && next.size > 1.1f * body;
                    // A title known by its form where little else is on its
                    // page (its lines are the page's body size then) goes
                    // on in a line or two of its own size.
                    const bool own_size = !larger && n - r <= 2 && std::isfinite(next.size) && std::isfinite(l.size) &&
                                          std::fabs(next.size - l.size) <= 0.05f * l.size;
                    if (!next_larger && !own_size) break;
                    key += plain_key(next.text);
                    titles[p].push_back({k, r, key, larger});
                    above = &next;
                }
            }
        }
    }
    // A page of titles and little else (a contents page) names the titles
    // to come: none of them is in force on the pages after it, but for a
    // heading set larger than the list under its last entry (the first
    // chapter, begun on the contents page).
    std::vector<bool> listing(pages.size(), false);
    std::vector<std::size_t> list_end(pages.size(), 0);  // the rank under the list's last entry
    for (std::size_t p = 0; p < pages.size(); ++p) {
        listing[p] = lists_titles(titles[p].size(), pages[p].lines.size());
        for (const Title& t : titles[p]) {
            if (!t.larger) list_end[p] = std::max(list_end[p], t.rank + 1);
        }
    }
    const std::string title_key = plain_key(options.book_title);
    auto rank_of = [&](std::size_t p, std::size_t line) {
        return static_cast<std::size_t>(std::find(info[p].order.begin(), info[p].order.end(), line) -
                                        info[p].order.begin());
    };
    // A line among the last few of its page and set no larger than its text
    // (a larger one is a heading wherever it stands).
    auto at_foot = [&](std::size_t p, std::size_t line) {
        const float size = pages[p].lines[line].size, body = info[p].body_size;
        if (std::isfinite(size) && std::isfinite(body) && size > 1.1f * body) return false;
        return std::any_of(info[p].edge.begin(), info[p].edge.end(),
                           [&](const Candidate& c) { return !c.top && c.line == line; });
    };
    auto repeats_title = [&](std::size_t p, const Candidate& a, bool any_size = false, std::string_view as = {}) {
        // A title with the page's number beside it is the title still.
        // A line set larger than the page's text is a heading, never a title
        // repeated at the edge (unless it recurs there as headers do).
        const PdfEdgeLine& line = pages[p].lines[a.line];
        if (!any_size && std::isfinite(line.size) && std::isfinite(info[p].body_size) && line.size > 1.1f * info[p].body_size) {
            return false;
        }
        // A heading's own number stays: "第3章" repeats no "第4章".
        const std::string_view text = as.empty() ? line.text : as;
        std::vector<std::string> keys;
        add_key_and_unnumbered(plain_key(text), keys);
        add_key_and_unnumbered(plain_key(without_page_number_cells(text)), keys);
        auto same_key = [&](const std::string& title) {
            return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return same_text(k, title); });
        };
        if (const auto rest = beside_page_number(text); !rest.empty()) {
            add_key_and_unnumbered(plain_key(rest), keys);
        }
        if (keys.empty()) return false;
        if (!title_key.empty() && same_key(title_key)) return true;
        const std::size_t rank = rank_of(p, a.line);
        for (std::size_t back = 0; back <= 3 && back <= p; ++back) {
            const std::size_t q = p - back;
            for (const Title& t : titles[q]) {
                if (q != p && listing[q] && !(t.larger && t.rank >= list_end[q])) continue;
                if (q == p) {
                    if (a.top ? t.rank <= rank : t.rank >= rank) continue;
                    // A heading heads the text below it: a title at the page's
                    // foot is the one repeated, never the one a line at the top repeats.
                    if (a.top && at_foot(p, t.line)) continue;
                } else {
                    const PdfEdgeLine& lt = pages[q].lines[t.line];
                    const bool same = info[q].placed && info[p].placed ? std::fabs(lt.y - line.y) <= tolerance_of(line.size)
                                                                       : t.rank == rank;
                    if (same) continue;
                }
                if (same_key(t.key)) return true;
            }
        }
        return false;
    };

    // Whether a line stands apart from the lines further in, by a gap wider than the line spacing.
    // Lines side by side (a date and a title, a title and a page number) stand together.
    auto apart = [&](std::size_t p, const Candidate& c) {
        const Page& g = info[p];
        const auto& lines = pages[p].lines;
        const float y = lines[c.line].y, tolerance = tolerance_of(lines[c.line].size);
        std::size_t r = rank_of(p, c.line);
        // Nothing further in: a page of running lines alone (a blank verso under its header).
        if (c.top) {
            while (r + 1 < g.order.size() && y - lines[g.order[r + 1]].y <= tolerance) ++r;
            return r + 1 == g.order.size() || y - lines[g.order[r + 1]].y > 1.15f * g.spacing;
        }
        while (r > 0 && lines[g.order[r - 1]].y - y <= tolerance) --r;
        return r == 0 || lines[g.order[r - 1]].y - y > 1.15f * g.spacing;
    };
    // Whether the line under a line at the top of page p is a heading: set
    // larger than the page's text or in a chapter heading's form. A title
    // heads the text under it; a line over another heading heads none.
    auto over_heading = [&](std::size_t p, const Candidate& c) {
        const Page& g = info[p];
        const auto& lines = pages[p].lines;
        if (!c.top || !g.placed) return false;
        const float y = lines[c.line].y, tolerance = tolerance_of(lines[c.line].size);
        std::size_t r = rank_of(p, c.line);
        while (r + 1 < g.order.size() && y - lines[g.order[r + 1]].y <= tolerance) ++r;
        if (r + 1 >= g.order.size()) return false;
        const PdfEdgeLine& under = lines[g.order[r + 1]];
        const bool larger = std::isfinite(under.size) && std::isfinite(g.body_size) && under.size > 1.1f * g.body_size;
        return larger || is_chapter_heading_line(under.text);
    };
    // Whether a line at the top, on its page or at its place on a page
    // around with the same text, stands over a heading: a header set larger
    // than the text, where the book is too short to show it on two pages
    // more, and no title of its own text.
    auto over_heading_somewhere = [&](std::size_t p, const Candidate& a) {
        if (over_heading(p, a)) return true;
        const PdfEdgeLine& la = pages[p].lines[a.line];
        const std::size_t from = p > REACH ? p - REACH : 0;
        const std::size_t to = std::min(pages.size(), p + REACH + 1);
        for (std::size_t q = from; q < to; ++q) {
            if (q == p) continue;
            for (const Candidate& b : info[q].edge) {
                if (b.top && same_place(a, la, b) && b.key.skeleton == a.key.skeleton &&
                    pages[q].lines[b.line].text == la.text && over_heading(q, b)) {
                    return true;
                }
            }
        }
        return false;
    };
    // A page number recurs where those of the pages around stand; in a book
    // of one or two pages its form is all there is to go by, beside text.
    auto numbers_page = [&](std::size_t p, std::size_t c) {
        return info[p].edge[c].number && (recurs[p][c] || (pages.size() < 3 && pages[p].lines.size() > 1));
    };

    // How the book's page numbers stand to its pages: the difference most of
    // the numbers that count with the pages show (the pages before the
    // first numbered one make it). A number alone at a page's edge that
    // is its page's by that difference is its folio, though no page near
    // it shows one at that place (a folio in the header of the one right
    // page among chapters' first pages, which show theirs at the foot).
    long folio_offset = 0;
    bool folio_known = false;
    {
        std::map<long, std::size_t> offsets;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            for (std::size_t c = 0; c < info[p].edge.size(); ++c) {
                if (!counts[p][c]) continue;
                for (const LineKey::Run& run : info[p].edge[c].key.runs) {
                    if (run.at_end) ++offsets[run.value - static_cast<long>(pages[p].number)];
                }
            }
        }
        // A folio beside words that change from page to page (the title in
        // force, "第一回 … 2 / 9") counts with the pages too: a number at a
        // line's end that, at the same place on the next page, is one more.
        for (std::size_t p = 0; p + 1 < pages.size(); ++p) {
            const std::size_t q = p + 1;
            const long step = static_cast<long>(pages[q].number) - static_cast<long>(pages[p].number);
            for (std::size_t c = 0; c < info[p].edge.size(); ++c) {
                const Candidate& a = info[p].edge[c];
                if (counts[p][c] || a.key.runs.empty()) continue;
                for (const Candidate& b : info[q].edge) {
                    if (b.top != a.top || b.key.skeleton == a.key.skeleton || b.key.runs.size() != a.key.runs.size() ||
                        !same_place(a, pages[p].lines[a.line], b)) {
                        continue;
                    }
                    for (std::size_t i = 0; i < a.key.runs.size(); ++i) {
                        const LineKey::Run &x = a.key.runs[i], &y = b.key.runs[i];
                        if (x.at_end && y.at_end && step != 0 && y.value - x.value == step) {
                            ++offsets[x.value - static_cast<long>(pages[p].number)];
                        }
                    }
                }
            }
        }
        constexpr std::size_t FOLIOS_SHOWN = 3;  // pages enough to show the difference
        std::size_t most = 0;
        for (const auto& [offset, n] : offsets) {
            if (n > most) most = n, folio_offset = offset;
        }
        folio_known = most >= FOLIOS_SHOWN;
    }
    // A folio may name the page count beside it ("1 / 13"): one of its
    // numbers is the page's.
    auto is_own_folio = [&](std::size_t p, const Candidate& a) {
        return folio_known && a.number && a.key.runs.size() <= 2 &&
               std::any_of(a.key.runs.begin(), a.key.runs.end(), [&](const LineKey::Run& run) {
                   return run.value - static_cast<long>(pages[p].number) == folio_offset;
               });
    };
    auto own_folio = [&](std::size_t p, std::size_t c) { return is_own_folio(p, info[p].edge[c]); };

    // The band of the body's lines on each side of the spread: where the
    // highest and the lowest of its lines stand on the pages of that side.
    // Running lines do not count: a line that recurs where the pages around
    // have it and stands apart from the text or is set in another size, a
    // page number (also the page's own folio alone, where no page near shows
    // one so), a title repeated at the edge. Lines of the text's own
    // size and spacing that happen to recur (a refrain, dialogue) count.
    std::vector<float> tops[2], bottoms[2];
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const Page& g = info[p];
        if (!g.placed) continue;
        const auto& lines = pages[p].lines;
        const float body = g.body_size;
        auto furniture_like = [&](std::size_t k) {
            for (std::size_t c = 0; c < g.edge.size(); ++c) {
                if (g.edge[c].line != k) continue;
                const float size = lines[k].size;
                const bool other_size = std::isfinite(size) && std::isfinite(body) && std::fabs(size - body) > 0.05f * body;
                return (recurs[p][c] && (apart(p, g.edge[c]) || other_size)) || counts[p][c] || numbers_page(p, c) ||
                       own_folio(p, c) || repeats_title(p, g.edge[c]);
            }
            return false;
        };
        const int side = pages[p].number % 2;
        for (std::size_t r = 0; r < g.order.size(); ++r) {
            if (!furniture_like(g.order[r])) {
                tops[side].push_back(lines[g.order[r]].y);
                break;
            }
        }
        for (std::size_t r = g.order.size(); r-- > 0;) {
            if (!furniture_like(g.order[r])) {
                bottoms[side].push_back(lines[g.order[r]].y);
                break;
            }
        }
    }
    // Each side's band reaches at least as far as that of both sides: left
    // and right pages differ in their margins, seldom in where the text stands.
    std::optional<float> band_top[2], band_bottom[2];
    std::vector<float> all_tops = tops[0], all_bottoms = bottoms[0];
    all_tops.insert(all_tops.end(), tops[1].begin(), tops[1].end());
    all_bottoms.insert(all_bottoms.end(), bottoms[1].begin(), bottoms[1].end());
    const std::optional<float> top_of_all = shared_edge(all_tops, true), bottom_of_all = shared_edge(all_bottoms, false);
    for (int side = 0; side < 2; ++side) {
        band_top[side] = shared_edge(tops[side], true);
        band_bottom[side] = shared_edge(bottoms[side], false);
        if (!band_top[side] || (top_of_all && *top_of_all > *band_top[side])) band_top[side] = top_of_all;
        if (!band_bottom[side] || (bottom_of_all && *bottom_of_all < *band_bottom[side])) band_bottom[side] = bottom_of_all;
    }

    for (std::size_t p = 0; p < pages.size(); ++p) {
        const Page& g = info[p];
        const auto& lines = pages[p].lines;
        const int side = pages[p].number % 2;
        const float sp = g.spacing;
        // Beyond the band of the body's lines on this side of the spread; where
        // the pages show no band, apart from the rest.
        auto outside = [&](const Candidate& c) {
            if (!g.placed) return true;
            const float y = lines[c.line].y;
            const std::optional<float> edge = c.top ? band_top[side] : band_bottom[side];
            if (!edge) return apart(p, c);
            // A short page's lines split between its edges by their order:
            // a footer under a few lines of text may be among the first.
            const std::optional<float> other = c.top ? band_bottom[side] : band_top[side];
            if (other && (c.top ? y < *other - 0.5f * sp : y > *other + 0.5f * sp)) return true;
            return c.top ? y > *edge + 0.5f * sp : y < *edge - 0.5f * sp;
        };
        // The lines at each edge go from the outside in, as long as each is furniture.
        std::vector<bool> running(g.edge.size(), false);
        for (std::size_t c = 0; c < g.edge.size(); ++c) {
            const Candidate& a = g.edge[c];
            if (!outside(a)) continue;
            // A line set larger than the page's text is a heading, unless it
            // stands at the same place on the pages around (a header set
            // large): a title shared by two pages in a row (two poems 无题)
            // is no header yet, unless it is the title in force.
            const float size = lines[a.line].size;
            if (std::isfinite(size) && std::isfinite(g.body_size) && size > 1.1f * g.body_size) {
                // A number at the foot that counts with the pages is their
                // folio whatever its size (a book of two pages shows it on
                // one other page only).
                running[c] = recurs_twice[p][c] || (recurs[p][c] && repeats_title(p, a, true)) ||
                             (!a.top && a.number && counts[p][c]) || (recurs[p][c] && over_heading_somewhere(p, a));
                continue;
            }
            running[c] = numbers_page(p, c) || own_folio(p, c) || recurs[p][c] || repeats_title(p, a);
        }
        // A running line too long for its cell of a narrow page wraps there
        // (a footer's chapter title beside its page number, each in two
        // lines): a line at the foot under a line of its cell — at one left,
        // or centred alike, a line step of its size down, both beyond the
        // body — is read with it as one, and both go where that is the
        // page's own folio or a title in force.
        std::vector<std::size_t> wrapped_over(g.edge.size(), SIZE_MAX);
        for (std::size_t c = 0; g.placed && c < g.edge.size(); ++c) {
            const Candidate& a = g.edge[c];
            if (a.top || running[c] || !outside(a)) continue;
            const PdfEdgeLine& l = lines[a.line];
            if (!std::isfinite(l.size) || l.size > 1.1f * g.body_size) continue;
            std::size_t over = SIZE_MAX;
            bool at_left = false;
            for (std::size_t r = rank_of(p, a.line); r-- > 0;) {
                const PdfEdgeLine& u = lines[g.order[r]];
                const float step = u.y - l.y;
                if (step <= tolerance_of(l.size)) continue;
                if (step > 1.5f * l.size) break;
                const bool same_left = std::fabs(u.x - l.x) <= 0.5f * l.size;
                const bool same_centre = std::isfinite(u.end) && std::isfinite(l.end) &&
                                         std::fabs((u.x + u.end) - (l.x + l.end)) <= l.size;
                if (same_left || same_centre) {
                    over = g.order[r];
                    at_left = same_left;
                    break;
                }
            }
            if (over == SIZE_MAX || std::fabs(lines[over].size - l.size) > 0.05f * l.size) continue;
            const std::string joined = wrapped_in_cells(lines[over].text, l.text, at_left);
            Candidate whole = a;
            whole.key = key_of(joined);
            whole.number = is_page_number_line(joined);
            Candidate above = a;
            above.line = over;
            if (!outside(above)) continue;
            if (is_own_folio(p, whole) || (!whole.number && repeats_title(p, whole, false, joined))) {
                running[c] = true;
                wrapped_over[c] = over;
            }
        }
        for (std::size_t c = 0; c < g.edge.size(); ++c) {
            if (wrapped_over[c] == SIZE_MAX) continue;
            for (std::size_t d = 0; d < g.edge.size(); ++d) {
                if (g.edge[d].line == wrapped_over[c] && !g.edge[d].top) running[d] = true;
            }
        }
        // From the top: stop at the first line that is not; likewise from the bottom.
        for (std::size_t c = 0; c < g.edge.size() && g.edge[c].top; ++c) {
            if (!running[c]) break;
            out[p][g.edge[c].line] = true;
        }
        for (std::size_t c = g.edge.size(); c-- > 0 && !g.edge[c].top;) {
            if (!running[c]) break;
            out[p][g.edge[c].line] = true;
            if (wrapped_over[c] != SIZE_MAX) out[p][wrapped_over[c]] = true;
        }
    }
    return out;
}

}  // namespace kordo::core
