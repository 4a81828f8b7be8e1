#include "epub-core/src/import/pdf_page_geometry.hpp"

#include <algorithm>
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

struct Candidate {
    std::size_t line = 0;
    Place place;
    std::string key;
    bool top = true;  // in the top half of the page's lines
};

struct Page {
    std::vector<Candidate> edge;  // the lines at its edges
    bool placed = false;
    float spacing = NAN;
    std::vector<std::size_t> order;  // its lines from the top down
};

float tolerance_of(float size) { return std::max(2.0f, std::isnan(size) ? 2.0f : 0.25f * size); }

// The highest (or lowest) value that enough pages share, to a point or two:
// the edge of the band where the body's lines fall. A line that tops a few
// pages only (a refrain, a poem's title) moves no edge the other pages show.
std::optional<float> shared_edge(std::vector<float> values, bool highest) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    if (highest) std::reverse(values.begin(), values.end());
    const std::size_t need = std::max<std::size_t>(2, (values.size() + 9) / 10);
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::size_t shared = 0;
        for (float v : values) shared += std::fabs(v - values[k]) <= 2.0f;
        if (shared >= std::min(need, values.size())) return values[k];
    }
    return values.front();
}

}  // namespace

std::string masked_line_key(std::string_view line) {
    std::string out;
    bool digits = false;
    for (std::size_t pos = 0; pos < line.size();) {
        const std::size_t at = pos;
        const char32_t c = next_char(line, pos);
        if (is_white_space(c)) continue;
        if (is_digit(c)) {
            if (!digits) out.push_back('#');
            digits = true;
            continue;
        }
        digits = false;
        if (c >= U'A' && c <= U'Z') {
            out.push_back(static_cast<char>(c - U'A' + U'a'));
        } else {
            out.append(line.substr(at, pos - at));
        }
    }
    return out;
}

bool lines_alike(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const std::vector<char32_t> x = chars_of(a), y = chars_of(b);
    const std::size_t longest = std::max(x.size(), y.size());
    // A short line is the same only when it is equal: two characters alike in one are no match.
    if (longest < 4) return false;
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
        if (!std::isfinite(g.spacing)) {
            float size = NAN;
            for (const PdfEdgeLine& l : lines) size = std::isnan(size) ? l.size : std::min(size, l.size);
            g.spacing = std::isfinite(size) ? 1.5f * size : 14.0f;
        }
        const std::size_t n = lines.size();
        // A short page's lines split between its edges: the last of three is at its foot.
        const std::size_t reach = std::min(EDGE_LINES, (n + 1) / 2);
        auto add = [&](std::size_t r, bool top) {
            const std::size_t k = g.order[r];
            Candidate c;
            c.line = k;
            c.top = top;
            c.place.placed = g.placed;
            c.place.y = lines[k].y;
            c.place.rank = top ? static_cast<int>(r) : -static_cast<int>(n - r);
            c.key = masked_line_key(lines[k].text);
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
    // Whether a line recurs at its place on a page nearby, its digits masked.
    std::vector<std::vector<bool>> recurs(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        recurs[p].assign(info[p].edge.size(), false);
        for (std::size_t c = 0; c < info[p].edge.size(); ++c) {
            const Candidate& a = info[p].edge[c];
            if (a.key.empty()) continue;
            const PdfEdgeLine& la = pages[p].lines[a.line];
            const std::size_t from = p > REACH ? p - REACH : 0;
            const std::size_t to = std::min(pages.size(), p + REACH + 1);
            for (std::size_t q = from; q < to && !recurs[p][c]; ++q) {
                if (q == p) continue;
                for (const Candidate& b : info[q].edge) {
                    if (same_place(a, la, b) && same_text(a.key, b.key)) {
                        recurs[p][c] = true;
                        break;
                    }
                }
            }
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
    };
    std::vector<std::vector<Title>> titles(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& lines = pages[p].lines;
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
        for (std::size_t r = 0; r < info[p].order.size(); ++r) {
            const std::size_t k = info[p].order[r];
            const PdfEdgeLine& l = lines[k];
            const bool larger = std::isfinite(l.size) && std::isfinite(body) && l.size > 1.1f * body;
            if (char_count(l.text) > 60) continue;
            if (larger || is_chapter_heading_line(l.text) || is_auto_heading_line(l.text)) {
                titles[p].push_back({k, r, masked_line_key(l.text)});
            }
        }
    }
    const std::string title_key = masked_line_key(options.book_title);
    auto rank_of = [&](std::size_t p, std::size_t line) {
        return static_cast<std::size_t>(std::find(info[p].order.begin(), info[p].order.end(), line) -
                                        info[p].order.begin());
    };
    auto repeats_title = [&](std::size_t p, const Candidate& a) {
        // A title with the page's number beside it is the title still.
        std::string key = a.key;
        if (key.starts_with('#')) key.erase(0, 1);
        if (key.ends_with('#')) key.pop_back();
        if (key.empty()) return false;
        if (!title_key.empty() && same_text(key, title_key)) return true;
        const std::size_t rank = rank_of(p, a.line);
        const PdfEdgeLine& la = pages[p].lines[a.line];
        for (std::size_t back = 0; back <= 3 && back <= p; ++back) {
            const std::size_t q = p - back;
            for (const Title& t : titles[q]) {
                if (q == p) {
                    if (a.top ? t.rank <= rank : t.rank >= rank) continue;
                } else {
                    const PdfEdgeLine& lt = pages[q].lines[t.line];
                    const bool same = info[q].placed && info[p].placed ? std::fabs(lt.y - la.y) <= tolerance_of(la.size)
                                                                       : t.rank == rank;
                    if (same) continue;
                }
                if (same_text(t.key, key)) return true;
            }
        }
        return false;
    };

    // The band of the body's lines on each side of the spread: where the
    // highest and the lowest line that neither recurs nor numbers the page
    // stand on most pages of that side.
    std::vector<float> tops[2], bottoms[2];
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const Page& g = info[p];
        if (!g.placed) continue;
        const auto& lines = pages[p].lines;
        auto furniture_like = [&](std::size_t k) {
            for (std::size_t c = 0; c < g.edge.size(); ++c) {
                if (g.edge[c].line == k) {
                    return recurs[p][c] || is_page_number_line(lines[k].text) || repeats_title(p, g.edge[c]);
                }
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
    std::optional<float> band_top[2], band_bottom[2];
    for (int side = 0; side < 2; ++side) {
        // A side of too few pages takes the band of both.
        std::vector<float> t = tops[side], b = bottoms[side];
        if (t.size() < 3) {
            t.insert(t.end(), tops[1 - side].begin(), tops[1 - side].end());
            b.insert(b.end(), bottoms[1 - side].begin(), bottoms[1 - side].end());
        }
        band_top[side] = shared_edge(t, true);
        band_bottom[side] = shared_edge(b, false);
    }

    for (std::size_t p = 0; p < pages.size(); ++p) {
        const Page& g = info[p];
        const auto& lines = pages[p].lines;
        const int side = pages[p].number % 2;
        const float sp = g.spacing;
        // Beyond the band of the body's lines on this side of the spread; where
        // the pages show no band, apart from the rest by a gap wider than the
        // line spacing.
        auto apart = [&](const Candidate& c) {
            const std::size_t r = rank_of(p, c.line);
            if (c.top) {
                return r + 1 < g.order.size() && lines[g.order[r]].y - lines[g.order[r + 1]].y > 1.15f * sp;
            }
            return r > 0 && lines[g.order[r - 1]].y - lines[g.order[r]].y > 1.15f * sp;
        };
        auto outside = [&](const Candidate& c) {
            if (!g.placed) return true;
            const float y = lines[c.line].y;
            const std::optional<float> edge = c.top ? band_top[side] : band_bottom[side];
            if (!edge) return apart(c);
            return c.top ? y > *edge + 0.5f * sp : y < *edge - 0.5f * sp;
        };
        // The lines at each edge go from the outside in, as long as each is furniture.
        std::vector<bool> running(g.edge.size(), false);
        for (std::size_t c = 0; c < g.edge.size(); ++c) {
            const Candidate& a = g.edge[c];
            if (!outside(a)) continue;
            running[c] = is_page_number_line(lines[a.line].text) || recurs[p][c] || repeats_title(p, a);
        }
        // From the top: stop at the first line that is not; likewise from the bottom.
        for (std::size_t c = 0; c < g.edge.size() && g.edge[c].top; ++c) {
            if (!running[c]) break;
            out[p][g.edge[c].line] = true;
        }
        for (std::size_t c = g.edge.size(); c-- > 0 && !g.edge[c].top;) {
            if (!running[c]) break;
            out[p][g.edge[c].line] = true;
        }
    }
    return out;
}

}  // namespace kordo::core
