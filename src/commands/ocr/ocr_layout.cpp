#include "src/commands/ocr/ocr_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <iterator>
#include <cctype>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <tuple>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/ocr_headings.hpp"
#include "epub-core/src/import/pdf_line_join.hpp"
#include "epub-core/src/import/pdf_page_geometry.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/split_chapters.hpp"
#include "src/commands/ocr/ocr_files.hpp"
#include "src/commands/ocr/ocr_perspective.hpp"
#include "src/commands/ocr/ocr_png.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

constexpr std::uint64_t CELL = 12;

std::uint64_t to_unsigned(double v) {
    if (!(v > 0)) return 0;
    if (v > 1e15) return static_cast<std::uint64_t>(1e15);
    return static_cast<std::uint64_t>(v);
}

struct AreaBox {
    std::uint64_t c0, r0, c1, r1;  // ends exclusive
};

struct Region {
    std::uint64_t x0, y0, x1, y1;
};

unsigned luma(const RawPng& img, std::uint64_t x, std::uint64_t y) {
    const std::uint8_t* p = img.pixels.data() + (y * img.width + x) * img.channels;
    if (img.channels <= 2) return p[0];
    return (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
}

// Whether some piece of ink (dark pixels touching each other) of a w × h
// mask reaches `size` both across and down. The pieces found are cleared.
bool piece_as_large_as(std::vector<char>& dark, std::uint64_t w, std::uint64_t h, double size) {
    std::vector<std::uint64_t> stack;
    for (std::uint64_t start = 0; start < w * h; ++start) {
        if (!dark[start]) continue;
        dark[start] = 0;
        stack.assign(1, start);
        std::uint64_t x0 = start % w, x1 = x0, y0 = start / w, y1 = y0;
        while (!stack.empty()) {
            const std::uint64_t at = stack.back(), x = at % w, y = at / w;
            stack.pop_back();
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            for (std::uint64_t ny = y > 0 ? y - 1 : 0; ny <= std::min(y + 1, h - 1); ++ny) {
                for (std::uint64_t nx = x > 0 ? x - 1 : 0; nx <= std::min(x + 1, w - 1); ++nx) {
                    if (!dark[ny * w + nx]) continue;
                    dark[ny * w + nx] = 0;
                    stack.push_back(ny * w + nx);
                }
            }
        }
        if (static_cast<double>(x1 - x0 + 1) >= size && static_cast<double>(y1 - y0 + 1) >= size) return true;
    }
    return false;
}

// Whether the ink of an area beside the text is only a table's rules (rows
// and columns of ink across most of it) and dots (a contents page's
// leaders, a scan's specks): what is left of it once the rules and the text
// go is too thin for a picture, or falls in pieces each smaller than the
// page's lines are high, where any picture has a piece of its own larger.
bool rules_and_dots(const RawPng& img, const Region& g, const std::vector<OcrTextRect>& text_rects) {
    const std::uint64_t w = g.x1 - g.x0, h = g.y1 - g.y0;
    std::vector<char> dark(w * h, 0);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) dark[y * w + x] = luma(img, g.x0 + x, g.y0 + y) < 160;
    }
    for (const auto& t : text_rects) {
        const double l = std::max(t.left - 6 - static_cast<double>(g.x0), 0.0);
        const double r = std::min(t.right + 6 - static_cast<double>(g.x0), static_cast<double>(w));
        const double u = std::max(t.top - 6 - static_cast<double>(g.y0), 0.0);
        const double b = std::min(t.bottom + 6 - static_cast<double>(g.y0), static_cast<double>(h));
        for (auto y = to_unsigned(u); y < to_unsigned(b); ++y) {
            for (auto x = to_unsigned(l); x < to_unsigned(r); ++x) dark[y * w + x] = 0;
        }
    }
    std::vector<std::uint64_t> rows(h, 0), cols(w, 0);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            rows[y] += dark[y * w + x];
            cols[x] += dark[y * w + x];
        }
    }
    // A rule is thin: a few rows (columns) of ink across, not a band of them.
    auto rules = [](const std::vector<std::uint64_t>& counts, std::uint64_t across) {
        std::vector<char> out(counts.size(), 0);
        for (std::size_t i = 0; i < counts.size();) {
            std::size_t j = i;
            while (j < counts.size() && 2 * counts[j] >= across) ++j;
            if (j > i && j - i <= 4) std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j), 1);
            i = j > i ? j : i + 1;
        }
        return out;
    };
    const std::vector<char> rule_rows = rules(rows, w), rule_cols = rules(cols, h);
    std::uint64_t left = 0;
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            if (rule_rows[y] || rule_cols[x]) dark[y * w + x] = 0;
            left += dark[y * w + x];
        }
    }
    if (100 * left < 4 * w * h) return true;
    // The height of the page's lines, measured across them.
    std::vector<double> heights;
    for (const auto& t : text_rects) {
        if (t.bottom > t.top) heights.push_back(t.bottom - t.top);
    }
    if (heights.empty()) return false;
    const double line = median(std::move(heights));
    // A rule on a crooked page crosses rows in steps: ink that runs a line's
    // height along and is thin across it is a rule, whatever its slant.
    const auto run = static_cast<std::uint64_t>(line), thin = std::clamp<std::uint64_t>(run / 6, 4, 32);
    std::vector<char> rule(w * h, 0);
    auto mark = [&](bool across) {
        const std::uint64_t outer = across ? h : w, inner = across ? w : h;
        auto at = [&](std::uint64_t o, std::uint64_t i) { return across ? o * w + i : i * w + o; };
        for (std::uint64_t o = 0; o < outer; ++o) {
            for (std::uint64_t i = 0; i < inner;) {
                if (!dark[at(o, i)]) {
                    ++i;
                    continue;
                }
                std::uint64_t j = i;
                while (j < inner && dark[at(o, j)]) ++j;
                for (std::uint64_t k = i; j - i >= run && k < j; ++k) {
                    // How thick the ink is here, counted the other way.
                    std::uint64_t a = o, b = o;
                    while (a > 0 && o - a <= thin && dark[at(a - 1, k)]) --a;
                    while (b + 1 < outer && b - o <= thin && dark[at(b + 1, k)]) ++b;
                    if (b - a < thin) rule[at(o, k)] = 1;
                }
                i = j;
            }
        }
    };
    mark(true);
    mark(false);
    for (std::uint64_t i = 0; i < w * h; ++i) {
        if (rule[i]) dark[i] = 0;
    }
    return !piece_as_large_as(dark, w, h, line);
}

// Whether an area is what a scanner adds at a page's edge: a shadow of the
// gutter, a gradient, a punched strip. It touches the page's left or right
// edge, runs down most of its height, and has no inner structure: down each
// of its columns the shade stays what it is (the text lines that cross it
// aside), where a picture's changes everywhere.
bool edge_shade(const RawPng& img, const Region& g) {
    const std::uint64_t W = img.width, H = img.height;
    const std::uint64_t w = g.x1 - g.x0, h = g.y1 - g.y0;
    const bool at_edge = g.x0 <= W / 100 + 6 || g.x1 + W / 100 + 6 >= W;
    if (!at_edge || 5 * h < 3 * H) return false;
    const std::uint64_t sx = std::max<std::uint64_t>(1, w / 32), sy = std::max<std::uint64_t>(1, h / 160);
    std::uint64_t samples = 0, off = 0;
    std::vector<unsigned> column;
    for (std::uint64_t x = g.x0; x < g.x1; x += sx) {
        column.clear();
        for (std::uint64_t y = g.y0; y < g.y1; y += sy) column.push_back(luma(img, x, y));
        std::vector<unsigned> sorted = column;
        const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
        std::nth_element(sorted.begin(), mid, sorted.end());
        const unsigned m = *mid;
        for (unsigned v : column) {
            ++samples;
            if (v + 48 < m || v > m + 48) ++off;
        }
    }
    return 100 * off < 12 * samples;
}

// The shade of the page's paper: the commonest light shade, sampled over
// the page. A scan on yellowed paper, or a phone's photo of a page, has
// paper well below white, and what counts as ink is measured from it.
unsigned paper_shade(const RawPng& img) {
    std::vector<std::uint64_t> counts(256, 0);
    const std::uint64_t step = std::max<std::uint64_t>(1, std::min(img.width, img.height) / 400);
    for (std::uint64_t y = 0; y < img.height; y += step) {
        for (std::uint64_t x = 0; x < img.width; x += step) ++counts[luma(img, x, y)];
    }
    unsigned paper = 255;
    for (unsigned v = 255; v >= 128; --v) {
        if (counts[v] > counts[paper]) paper = v;
    }
    return paper;
}

}  // namespace

std::vector<OcrIllustration> find_page_illustrations_in(std::string_view png, std::uint64_t page_number,
                                                        const std::vector<OcrTextRect>& text_rects) {
    auto decoded = decode_png_raw(png);
    if (!decoded) return {};
    const RawPng& img = *decoded;
    const std::uint64_t W = img.width, H = img.height;
    if (img.bit_depth != 8 || img.palette || W < 120 || H < 120 || img.channels == 0 || img.channels > 4 ||
        img.pixels.size() < W * H * img.channels) {
        return {};
    }
    // Ink is what stands clearly darker than the paper (never lighter than on white paper).
    const unsigned paper = paper_shade(img);
    const unsigned ink_below = std::min(238u, paper - 17), shade_below = std::min(235u, paper - 20);
    const std::uint64_t cols = (W + CELL - 1) / CELL, rows = (H + CELL - 1) / CELL;
    std::vector<char> text(cols * rows, 0), ink(cols * rows, 0), visited(cols * rows, 0);
    auto at = [&](std::uint64_t c, std::uint64_t r) { return r * cols + c; };

    for (const auto& t : text_rects) {
        const std::uint64_t fc = to_unsigned(std::max(t.left - 12, 0.0)) / CELL;
        const std::uint64_t fr = to_unsigned(std::max(t.top - 10, 0.0)) / CELL;
        const std::uint64_t lc = std::min(to_unsigned(std::ceil(t.right + 12)) / CELL, cols - 1);
        const std::uint64_t lr = std::min(to_unsigned(std::ceil(t.bottom + 10)) / CELL, rows - 1);
        if (fc > lc || fr > lr) continue;
        for (std::uint64_t r = fr; r <= lr; ++r) {
            for (std::uint64_t c = fc; c <= lc; ++c) text[at(c, r)] = 1;
        }
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < cols; ++c) {
            if (text[at(c, r)]) continue;
            const std::uint64_t x1 = std::min(W, (c + 1) * CELL), y1 = std::min(H, (r + 1) * CELL);
            std::uint64_t dark = 0, total = 0;
            for (std::uint64_t y = r * CELL; y < y1; ++y) {
                for (std::uint64_t x = c * CELL; x < x1; ++x) {
                    ++total;
                    if (luma(img, x, y) < ink_below) ++dark;
                }
            }
            ink[at(c, r)] = dark >= 5 && 25 * dark >= total;
        }
    }

    std::vector<AreaBox> boxes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < cols; ++c) {
            if (!ink[at(c, r)] || visited[at(c, r)]) continue;
            visited[at(c, r)] = 1;
            AreaBox b{c, r, c + 1, r + 1};
            stack.assign(1, {c, r});
            while (!stack.empty()) {
                auto [cc, rr] = stack.back();
                stack.pop_back();
                b.c0 = std::min(b.c0, cc);
                b.r0 = std::min(b.r0, rr);
                b.c1 = std::max(b.c1, cc + 1);
                b.r1 = std::max(b.r1, rr + 1);
                for (int dr = -1; dr <= 1; ++dr) {
                    for (int dc = -1; dc <= 1; ++dc) {
                        if (dr == 0 && dc == 0) continue;
                        if ((dc < 0 && cc == 0) || (dr < 0 && rr == 0)) continue;
                        const std::uint64_t nc = cc + dc, nr = rr + dr;
                        if (nc >= cols || nr >= rows) continue;
                        if (!ink[at(nc, nr)] || visited[at(nc, nr)]) continue;
                        visited[at(nc, nr)] = 1;
                        stack.push_back({nc, nr});
                    }
                }
            }
            boxes.push_back(b);
        }
    }

    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            std::size_t j = i + 1;
            while (j < boxes.size()) {
                AreaBox& a = boxes[i];
                const AreaBox& b = boxes[j];
                if (a.c0 <= b.c1 + 2 && a.r0 <= b.r1 + 2 && b.c0 <= a.c1 + 2 && b.r0 <= a.r1 + 2) {
                    a = {std::min(a.c0, b.c0), std::min(a.r0, b.r0), std::max(a.c1, b.c1), std::max(a.r1, b.r1)};
                    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
                    merged = true;
                } else {
                    ++j;
                }
            }
        }
    }

    std::vector<Region> regions;
    for (const auto& b : boxes) {
        Region g{b.c0 * CELL >= 6 ? b.c0 * CELL - 6 : 0, b.r0 * CELL >= 6 ? b.r0 * CELL - 6 : 0,
                 std::min(b.c1 * CELL + 6, W), std::min(b.r1 * CELL + 6, H)};
        const std::uint64_t w = g.x1 - g.x0, h = g.y1 - g.y0;
        if (w < 100 || h < 100 || w * h < 14000) continue;
        const std::uint64_t sx = w / 48, sy = h / 48;
        std::uint64_t samples = 0, dark = 0;
        for (std::uint64_t i = 0; i < (w + sx - 1) / sx; ++i) {
            for (std::uint64_t j = 0; j < (h + sy - 1) / sy; ++j) {
                ++samples;
                if (luma(img, g.x0 + i * sx, g.y0 + j * sy) < shade_below) ++dark;
            }
        }
        if (1000 * dark < 15 * samples) continue;
        if (rules_and_dots(img, g, text_rects)) continue;
        if (edge_shade(img, g)) continue;
        regions.push_back(g);
    }
    std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
        return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0;
    });

    std::vector<OcrIllustration> out;
    std::uint64_t counter = 0;
    for (const auto& g : regions) {
        const std::uint64_t w = g.x1 - g.x0, h = g.y1 - g.y0;
        std::vector<std::uint8_t> rgb(w * h * 3);
        for (std::uint64_t y = 0; y < h; ++y) {
            for (std::uint64_t x = 0; x < w; ++x) {
                const std::uint8_t* p = img.pixels.data() + ((g.y0 + y) * W + g.x0 + x) * img.channels;
                std::uint8_t* q = rgb.data() + (y * w + x) * 3;
                if (img.channels <= 2) {
                    q[0] = q[1] = q[2] = p[0];
                } else {
                    q[0] = p[0];
                    q[1] = p[1];
                    q[2] = p[2];
                }
            }
        }
        ++counter;
        auto png_bytes = encode_rgb_png(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), rgb);
        if (!png_bytes) continue;
        OcrIllustration ill;
        ill.image = {fmt::format("ocr-img-{:04}-{:02}.png", page_number, counter), "image/png", "png",
                     std::move(*png_bytes), std::nullopt};
        ill.centre_x = static_cast<double>(g.x0 + g.x1) / 2;
        ill.centre_y = static_cast<double>(g.y0 + g.y1) / 2;
        out.push_back(std::move(ill));
    }
    return out;
}

std::vector<OcrIllustration> find_page_illustrations(const std::filesystem::path& page_image,
                                                     std::uint64_t page_number,
                                                     const std::vector<OcrTextRect>& text_rects) {
    auto bytes = read_whole_file(page_image);
    if (!bytes) return {};
    return find_page_illustrations_in(*bytes, page_number, text_rects);
}

namespace {

struct Box {
    std::string text;
    double left, cx, top, cy, width, height;
};

std::optional<double> number(const json::Value& v) {
    switch (v.kind) {
        case json::Kind::Int: return static_cast<double>(v.int_value);
        case json::Kind::UInt: return static_cast<double>(v.uint_value);
        case json::Kind::Float: return v.float_value;
        default: return std::nullopt;
    }
}

// The engine reads a space into a Chinese number where its characters stand
// a little apart (a heading set wide, a turned line): "第一百 二十 三章" and
// "第 二章" are one number, as its heading's rule knows it.
std::string without_spaces_in_numbers(std::string_view text) {
    constexpr std::u32string_view NUMERALS =
        U"\u4E00\u4E8C\u4E09\u56DB\u4E94\u516D\u4E03\u516B\u4E5D\u5341\u767E\u5343\u96F6\u3007\u4E24";
    auto numeral = [&](char32_t c) { return NUMERALS.find(c) != std::u32string_view::npos; };
    std::string out;
    char32_t before = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const char32_t c = core::next_char(text, pos);
        if (c == U' ' && (numeral(before) || before == U'\u7B2C')) {
            std::size_t after = pos;
            while (after < text.size() && text[after] == ' ') ++after;
            std::size_t probe = after;
            if (after < text.size() && numeral(core::next_char(text, probe))) {
                pos = after;
                continue;
            }
        }
        out.append(text.substr(at, pos - at));
        before = c;
    }
    return out;
}

// The boxes of the reply, in its order, and how far the page is turned: the
// corners of a box, when the engine gives the four of a tilted line, tell
// its slope; the middle slope of the long ones is the page's. `boxes` are
// upright in the page image; `straight` are the same lines on the page
// turned straight about its centre (or, photographed at a slant, set
// straight through `straighten`), so that a line's height is its height
// across the line and its place that on the straightened page.
struct ReadBoxes {
    std::vector<Box> boxes;
    std::vector<Box> straight;
    double tilt = 0;
    PageStraightening straighten{{0.0, 0.0}, 0.0};
};

// The upright box around points; the stand-in place of the k-th box without any.
Box box_around(std::string text, const std::vector<std::pair<double, double>>& points, std::size_t k) {
    std::optional<double> minx, maxx, miny, maxy;
    for (auto [x, y] : points) {
        minx = minx ? std::min(*minx, x) : x;
        maxx = maxx ? std::max(*maxx, x) : x;
        miny = miny ? std::min(*miny, y) : y;
        maxy = maxy ? std::max(*maxy, y) : y;
    }
    Box box{std::move(text), 0, 0, 0, 0, 0, 0};
    if (minx && *maxy > *miny) {
        box.left = *minx;
        box.cx = (*minx + *maxx) / 2;
        box.top = *miny;
        box.cy = (*miny + *maxy) / 2;
        box.width = std::max(*maxx - *minx, 1.0);
        box.height = std::max(*maxy - *miny, 1.0);
    } else {
        const double y = 20 * static_cast<double>(k);
        box.left = 0;
        box.width = 200;
        box.cx = 100;
        box.top = y;
        box.height = 16;
        box.cy = y + 8;
    }
    return box;
}

// How far off, in pixels, the recognition may read a corner of a line's box.
constexpr double LINE_CORNER_PX = 1.5;

ReadBoxes read_boxes(std::string_view reply, std::optional<std::pair<double, double>> centre) {
    ReadBoxes out;
    auto v = json::parse(reply);
    if (!v || !v->is_object()) return out;
    const json::Value* code = v->find("code");
    const json::Value* data = v->find("data");
    if (!code || code->kind != json::Kind::UInt || code->uint_value != 100 || !data || !data->is_array()) return out;
    struct Read {
        std::string text;
        std::vector<std::pair<double, double>> points;
    };
    std::vector<Read> read;
    struct Slope {
        double slope, span;
    };
    std::vector<Slope> slopes;
    for (const auto& e : data->array) {
        if (!e.is_object()) continue;
        const json::Value* t = e.find("text");
        if (!t || !t->is_string()) continue;
        std::string text = without_spaces_in_numbers(core::trim(t->string));
        if (text.empty()) continue;
        if (const json::Value* s = e.find("score")) {
            if (auto score = number(*s); score && *score < 0.35 && core::char_count(text) < 2) continue;
        }
        Read r{std::move(text), {}};
        if (const json::Value* b = e.find("box"); b && b->is_array()) {
            for (const auto& p : b->array) {
                if (!p.is_array() || p.array.size() < 2) continue;
                auto x = number(p.array[0]), y = number(p.array[1]);
                if (x && y && std::isfinite(*x) && std::isfinite(*y)) r.points.emplace_back(*x, *y);
            }
        }
        if (r.points.size() == 4 && core::char_count(r.text) >= 8) {
            const double dx = r.points[1].first - r.points[0].first;
            if (dx > 0) slopes.push_back({(r.points[1].second - r.points[0].second) / dx, dx});
        }
        read.push_back(std::move(r));
    }
    // The page's slope is the middle one of its long lines, each weighed by
    // its length (the longer a line, the closer its corners tell its slope;
    // the engine turns the box of a short line by a few pixels on an
    // upright page, and gives some lines of a turned page as the upright
    // box around them). A page of one or two long lines (a chapter's
    // opening, a part's title) is turned as the boxes the engine turned,
    // where they agree and their turn is more than the pixel or two their
    // corners may be read off by across their width. Only a small turn is
    // a scan's; anything more is the page's own design.
    if (slopes.size() >= 3) {
        std::sort(slopes.begin(), slopes.end(), [](const Slope& a, const Slope& b) { return a.slope < b.slope; });
        double total = 0, below = 0;
        for (const Slope& s : slopes) total += s.span;
        for (const Slope& s : slopes) {
            below += s.span;
            if (below >= total / 2) {
                out.tilt = s.slope;
                break;
            }
        }
    } else {
        std::vector<Slope> turned;
        std::copy_if(slopes.begin(), slopes.end(), std::back_inserter(turned), [](const Slope& s) { return s.slope != 0; });
        if (!turned.empty()) {
            const double slope = (turned.front().slope + turned.back().slope) / 2;
            const double span = (turned.front().span + turned.back().span) / 2;
            const double off = 2 * LINE_CORNER_PX / span;
            if (std::abs(turned.front().slope - turned.back().slope) <= off && std::abs(slope) > off) out.tilt = slope;
        }
    }
    if (std::abs(out.tilt) > 0.05) out.tilt = 0;
    // How large the page is about its centre: half its longer side.
    double half = 0;
    if (centre) {
        half = std::max(centre->first, centre->second);
    } else {
        // The middle of what was read stands in for the page's.
        std::optional<double> x0, x1, y0, y1;
        for (const Read& r : read) {
            for (auto [x, y] : r.points) {
                x0 = x0 ? std::min(*x0, x) : x;
                x1 = x1 ? std::max(*x1, x) : x;
                y0 = y0 ? std::min(*y0, y) : y;
                y1 = y1 ? std::max(*y1, y) : y;
            }
        }
        centre = x0 ? std::pair{(*x0 + *x1) / 2, (*y0 + *y1) / 2} : std::pair{0.0, 0.0};
        if (x0) half = std::max(*x1 - *x0, *y1 - *y0) / 2;
    }
    out.straighten = PageStraightening(*centre, out.tilt);
    // A page photographed at a slant: its lines' own corners tell it.
    std::vector<ReadLine> lines;
    for (const Read& r : read) {
        if (r.points.size() != 4) continue;
        const auto& p = r.points;
        ReadLine l;
        l.left_x = (p[0].first + p[3].first) / 2;
        l.left_y = (p[0].second + p[3].second) / 2;
        l.right_x = (p[1].first + p[2].first) / 2;
        l.right_y = (p[1].second + p[2].second) / 2;
        l.height = (std::hypot(p[3].first - p[0].first, p[3].second - p[0].second) +
                    std::hypot(p[2].first - p[1].first, p[2].second - p[1].second)) / 2;
        l.long_line = core::char_count(r.text) >= 8;
        if (l.right_x > l.left_x && l.height > 0) lines.push_back(l);
    }
    if (auto slanted = PageStraightening::slanted(lines, *centre, half, out.tilt)) out.straighten = *slanted;
    for (std::size_t k = 0; k < read.size(); ++k) {
        const Read& r = read[k];
        out.boxes.push_back(box_around(r.text, r.points, k));
        std::vector<std::pair<double, double>> turned;
        for (auto [x, y] : r.points) turned.push_back(out.straighten(x, y));
        out.straight.push_back(box_around(r.text, turned, k));
    }
    return out;
}

std::string marker(const core::ImportedImage& img) { return "[[KORDO_IMG:" + img.name + "]]"; }

bool choose_vertical(const std::vector<Box>& boxes) {
    std::size_t tall = 0, wide = 0, multi = 0, multi_tall = 0;
    for (const auto& b : boxes) {
        const bool is_tall = b.height > 1.25 * b.width;
        if (is_tall) ++tall;
        if (b.width > 1.25 * b.height) ++wide;
        if (core::char_count(b.text) >= 2) {
            ++multi;
            if (is_tall) ++multi_tall;
        }
    }
    if (multi >= 2 && 100 * multi_tall >= 45 * multi) return true;
    return tall >= 3 && 2 * tall >= 3 * wide;
}

void emit_marker(std::string& out, const OcrIllustration& ill) {
    if (!out.empty()) out += "\n\n";
    out += marker(ill.image);
}

// One printed line of a horizontal page: its boxes joined left to right.
struct PrintedLine {
    std::string text;
    double left = 0, right = 0, mean_y = 0, height = 1;
    double units = 0;  // its width in characters: a CJK or full-width character counts 1, others about half
    // How wide its boxes' characters are, the gaps between the boxes aside;
    // `wide_units` of `ink_units` are CJK or full-width characters.
    double ink = 0, ink_units = 0, wide_units = 0;
    // Where each run of its text that a wide gap parts (a tab in `text`) stands.
    std::vector<std::pair<double, double>> cells;
};

bool wide_char(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000;
}

// A quotation mark among CJK characters is set a full character wide, as they are.
bool curly_quote(char32_t c) { return c == U'\u2018' || c == U'\u2019' || c == U'\u201C' || c == U'\u201D'; }

// The width of `text` in characters; `wide`, when given, gets the share of
// the CJK and full-width ones.
double char_units(std::string_view text, double* wide = nullptr) {
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < text.size();) chars.push_back(core::next_char(text, pos));
    double n = 0, w = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const bool among_wide = curly_quote(chars[i]) && ((i > 0 && wide_char(chars[i - 1])) ||
                                                          (i + 1 < chars.size() && wide_char(chars[i + 1])));
        const bool full = wide_char(chars[i]) || among_wide;
        n += full ? 1.0 : 0.55;
        w += full ? 1.0 : 0.0;
    }
    if (wide) *wide = w;
    return n;
}

// A line that reads as the end of a sentence or a clause: no heading ends so.
bool ends_in_running_text(std::string_view text) {
    if (text.empty()) return false;
    std::size_t pos = text.size();
    const char32_t c = core::prev_char(text, pos);
    for (char32_t e : {U'\u3002', U'\uFF0C', U'\u3001', U'\uFF1B', U'\uFF1A', U',', U';', U':', U'\u300D', U'\u300F',
                       U'\u201D'}) {
        if (c == e) return true;
    }
    return false;
}

// Whether a line ends in a mark set in the left half of its cell (a CJK
// stop or comma, a closing bracket or quotation mark): its box ends there,
// half a character short of where the line's last cell ends.
bool ends_in_left_set_mark(std::string_view text) {
    std::size_t end = text.size();
    const char32_t last = text.empty() ? 0 : core::prev_char(text, end);
    return last != 0 && std::u32string_view(U"。，、）」』】》〉”’").find(last) != std::u32string_view::npos;
}

char32_t first_char(std::string_view text) {
    std::size_t pos = 0;
    return text.empty() ? 0 : core::next_char(text, pos);
}

// A line's text without a mark the scan put before it: a speck or a fleck
// of dust read as a dot, a comma or a quote, set apart from the line by a
// space or before CJK text, or a mark no line of CJK text begins with (a
// full stop, a comma, a colon) set apart by a space. Such a mark that
// touches the text after it may be the book's own (pages set without the
// rule that keeps punctuation off a line's start), and stays.
// None when the line begins otherwise.
constexpr std::u32string_view NEVER_FIRST = U"\u3002\uFF0C\u3001\uFF1B\uFF1A\uFF0E";
constexpr std::u32string_view SPECKS = U".,\u00B7\u30FB\u2027\u02D9\u2019";

std::optional<std::string> without_stray_mark(std::string_view text) {
    std::size_t pos = 0;
    const char32_t c = core::next_char(text, pos);
    if (pos >= text.size()) return std::nullopt;
    std::size_t after = pos;
    const char32_t next = core::next_char(text, after);
    const bool apart = next == U' ';
    if (NEVER_FIRST.find(c) != std::u32string_view::npos && apart) return std::string(core::trim(text.substr(pos)));
    const bool quote = c == U'\'' || c == U'`';
    if ((SPECKS.find(c) != std::u32string_view::npos && (apart || wide_char(next))) || (quote && apart)) {
        const std::string_view rest = core::trim(text.substr(pos));
        if (!rest.empty()) return std::string(rest);
    }
    return std::nullopt;
}

// The end of a contents entry's leaders read into the box of its page
// number (「Patents..⇥.9」): the dots before the number's digits go back to
// the leaders, so that the number reads as one.
void leaders_off_number(std::string& text) {
    const std::size_t tab = text.rfind('\t');
    if (tab == std::string::npos) return;
    std::size_t digits = tab + 1;
    while (digits < text.size() && text[digits] == '.') ++digits;
    if (digits == tab + 1 || digits == text.size() || text.size() - digits > 4) return;
    for (std::size_t k = digits; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return;
    }
    const std::string dots = text.substr(tab + 1, digits - tab - 1);
    text = text.substr(0, tab) + dots + '\t' + text.substr(digits);
}

// The two lines `a` and `b` side by side (`a` on the left) read as one row
// of two cells.
PrintedLine row_of(PrintedLine a, PrintedLine b) {
    PrintedLine row = std::move(a);
    row.text += '\t';
    row.text += b.text;
    row.cells.insert(row.cells.end(), b.cells.begin(), b.cells.end());
    row.right = std::max(row.right, b.right);
    row.mean_y = (row.mean_y + b.mean_y) / 2;
    row.height = std::max(row.height, b.height);
    row.units += b.units;
    row.ink += b.ink;
    row.ink_units += b.ink_units;
    row.wide_units += b.wide_units;
    return row;
}

// A running row at the page's head or foot (a footer's title and its page
// number, each at an end of the line) read as two lines: the page turned,
// and too few long lines on it told the engine's boxes how far, so the ends
// of the row stand a few pixels apart in height. Two lines side by side, one
// ending before the other starts, less than a line apart and set apart from
// the rest of the page by a wide gap, are one row.
void join_edge_rows(std::vector<PrintedLine>& lines) {
    auto side_by_side = [](const PrintedLine& a, const PrintedLine& b) {
        return (a.right <= b.left || b.right <= a.left) && std::abs(a.mean_y - b.mean_y) < std::max(a.height, b.height);
    };
    auto apart = [](const PrintedLine& a, const PrintedLine& b, const PrintedLine& rest) {
        return std::abs(std::midpoint(a.mean_y, b.mean_y) - rest.mean_y) > 2 * std::max({a.height, b.height, rest.height});
    };
    auto join = [&](std::size_t i) {
        PrintedLine& a = lines[i];
        PrintedLine& b = lines[i + 1];
        lines[i] = a.left <= b.left ? row_of(std::move(a), std::move(b)) : row_of(std::move(b), std::move(a));
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    };
    const std::size_t n = lines.size();
    if (n >= 3 && side_by_side(lines[n - 2], lines[n - 1]) && apart(lines[n - 2], lines[n - 1], lines[n - 3])) join(n - 2);
    if (lines.size() >= 3 && side_by_side(lines[0], lines[1]) && apart(lines[0], lines[1], lines[2])) join(0);
}

// The boxes of a horizontal page joined into printed lines, top to bottom.
std::vector<PrintedLine> printed_lines(const std::vector<OcrPageBox>& page) {
    std::vector<Box> boxes;
    for (const auto& b : page) {
        boxes.push_back({b.text, b.left, (b.left + b.right) / 2, b.top, (b.top + b.bottom) / 2,
                         std::max(b.right - b.left, 1.0), std::max(b.bottom - b.top, 1.0)});
    }
    std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.cy < b.cy; });
    std::vector<std::vector<Box>> grouped;
    for (auto& b : boxes) {
        if (!grouped.empty()) {
            const Box& opener = grouped.back().front();
            if (std::abs(b.cy - opener.cy) <= 0.55 * std::min(b.height, opener.height)) {
                grouped.back().push_back(std::move(b));
                continue;
            }
        }
        grouped.push_back({std::move(b)});
    }
    std::vector<PrintedLine> lines;
    for (auto& group : grouped) {
        std::stable_sort(group.begin(), group.end(), [](const Box& a, const Box& b) { return a.left < b.left; });
        // A speck read as a box of its own before a line's text: one mark,
        // far smaller than the line's characters.
        if (group.size() >= 2 && core::char_count(group.front().text) == 1 && !core::is_alphanumeric(first_char(group.front().text)) &&
            group.front().height < 0.6 * group[1].height && group.front().width < 0.6 * group[1].height) {
            group.erase(group.begin());
        }
        PrintedLine line;
        line.left = group.front().left;
        line.right = line.left;
        double sum = 0;
        for (const auto& b : group) {
            sum += b.cy;
            // Runs a wide gap parts (a table's cells, a title and its page
            // number) stay apart, as a text layer's do.
            const bool apart = !line.text.empty() && b.left - line.right > 1.5 * std::min(b.height, line.height);
            if (!line.text.empty()) line.text += apart ? '\t' : ' ';
            if (line.text.empty() || apart) line.cells.emplace_back(b.left, b.left + b.width);
            line.cells.back().second = std::max(line.cells.back().second, b.left + b.width);
            line.height = std::max(line.height, b.height);
            line.right = std::max(line.right, b.left + b.width);
            line.text += b.text;
            double wide = 0;
            line.ink += b.width;
            line.ink_units += char_units(b.text, &wide);
            line.wide_units += wide;
        }
        line.mean_y = sum / static_cast<double>(group.size());
        leaders_off_number(line.text);
        lines.push_back(std::move(line));
    }
    // A mark read before a line's text is a speck unless another line of
    // the page begins with it at the same place (a list's bullets).
    for (PrintedLine& line : lines) {
        const char32_t c = first_char(line.text);
        const auto same = std::count_if(lines.begin(), lines.end(), [&](const PrintedLine& l) {
            return first_char(l.text) == c && std::abs(l.left - line.left) <= 0.25 * std::min(l.height, line.height);
        });
        if (same > 1) {
            line.units = char_units(line.text);
            continue;
        }
        if (auto rest = without_stray_mark(line.text)) {
            // The mark's share of the line's width goes with it.
            const double units = char_units(line.text);
            const double cut = units > 0 ? (units - char_units(*rest)) / units * (line.right - line.left) : 0;
            line.left += std::max(0.0, cut);
            line.text = std::move(*rest);
        }
        line.units = char_units(line.text);
    }
    join_edge_rows(lines);
    return lines;
}

// Line steps: a gap wider than this parts a line from the one before (a
// heading standing apart, a running line in the page's margin); lines of
// a paragraph stand a step apart, a paragraph's gap a little more.
constexpr double WIDE_GAP = 1.45;
// The step past which the paragraph step parts a line from the one above
// (a text layer's rule too): a paragraph's gap, where no indent tells.
constexpr double PARAGRAPH_GAP = 1.15;
// How far up or down, in line steps, a page photographed at a slant lies
// from where the book's other pages lie in their images.
constexpr double SLANT_SHIFT = 2.0;

// How wide a line's characters are, the gaps between its boxes aside: a
// CJK character's width, a Latin letter about half of it.
double char_width(const PrintedLine& l) { return l.ink / std::max(l.ink_units, 1.0); }

// What the lines of a whole book show of its text: the height of the body's
// lines, the width of its characters and the distance between its lines.
struct BodyMeasure {
    double height = 0;
    double em = 0;
    double spacing = 0;
};

// The steps from each full line of the body's size (one that reaches its
// page's right edge) to the line under it. The edge is the outermost end
// that two of the page's long lines share: a running line centred over two
// columns reaches past the left column's edge on its own.
std::vector<double> wrapped_steps(const std::vector<std::vector<PrintedLine>>& pages, const BodyMeasure& m) {
    std::vector<double> out;
    auto body = [&](const PrintedLine& l) { return l.height < 1.2 * m.height; };
    for (const auto& lines : pages) {
        std::vector<double> ends;
        for (const auto& l : lines) {
            if (l.units >= 8 && body(l)) ends.push_back(l.right);
        }
        std::sort(ends.begin(), ends.end(), std::greater<>());
        double right = ends.empty() ? 0 : ends.front();
        for (std::size_t i = 1; i < ends.size(); ++i) {
            if (ends[i - 1] - ends[i] <= 0.5 * m.em) {
                right = ends[i - 1];
                break;
            }
        }
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const PrintedLine& a = lines[i - 1];
            const double step = lines[i].mean_y - a.mean_y;
            if (a.units >= 8 && body(a) && body(lines[i]) && a.right >= right - 1.5 * m.em &&
                step > 0.5 * m.height && step < 2.5 * m.height) {
                out.push_back(step);
            }
        }
    }
    return out;
}

BodyMeasure body_measure(const std::vector<std::vector<PrintedLine>>& pages) {
    std::vector<double> heights, ems, steps, all_heights;
    for (const auto& lines : pages) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            all_heights.push_back(lines[i].height);
            if (lines[i].units >= 8) {
                heights.push_back(lines[i].height);
                ems.push_back(char_width(lines[i]));
            }
        }
    }
    BodyMeasure m;
    m.height = median(heights.empty() ? all_heights : heights);
    m.em = ems.empty() ? 0.85 * m.height : median(ems);
    for (const auto& lines : pages) {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const double step = lines[i].mean_y - lines[i - 1].mean_y;
            if (step > 0.5 * m.height && step < 2.5 * m.height) steps.push_back(step);
        }
    }
    // A full line that a line of the body follows is a paragraph running on:
    // the step between the two is the body's spacing, whatever a table's
    // rows or a list's items set closer.
    if (const auto wrapped = wrapped_steps(pages, m); wrapped.size() >= 3) {
        m.spacing = median(wrapped);
        return m;
    }
    // The smaller steps are those within paragraphs, on pages of one-line paragraphs too.
    if (steps.empty()) {
        m.spacing = 1.6 * m.height;
    } else {
        std::sort(steps.begin(), steps.end());
        m.spacing = steps[steps.size() * 3 / 10];
    }
    return m;
}

// The recognition places a line a pixel or two off where it stands: starts
// within a fraction of a character of each other are one start (the middle
// one), and a step between lines near the body's line spacing is that
// spacing, so that lines placed on one margin and at one spacing read so.
std::vector<double> snapped_starts(const std::vector<std::vector<PrintedLine>>& pages, const BodyMeasure& m) {
    std::vector<std::pair<double, std::size_t>> starts;
    std::size_t k = 0;
    for (const auto& lines : pages) {
        for (const auto& l : lines) starts.emplace_back(l.left, k++);
    }
    std::sort(starts.begin(), starts.end());
    std::vector<double> out(starts.size());
    // A run of starts each within a fraction of a character of the next is
    // one start where it is narrow; a wider one holds several (a margin, an
    // indent, a list's hang) that the pixels between join, and parts where
    // its starts stand furthest apart, as often as it takes.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < starts.size();) {
        std::size_t j = i + 1;
        while (j < starts.size() && starts[j].first - starts[j - 1].first <= 0.3 * m.em) ++j;
        runs.emplace_back(i, j);
        i = j;
    }
    while (!runs.empty()) {
        const auto [i, j] = runs.back();
        runs.pop_back();
        if (starts[j - 1].first - starts[i].first > 0.6 * m.em) {
            std::size_t cut = i + 1;
            for (std::size_t t = i + 1; t < j; ++t) {
                if (starts[t].first - starts[t - 1].first > starts[cut].first - starts[cut - 1].first) cut = t;
            }
            runs.emplace_back(i, cut);
            runs.emplace_back(cut, j);
            continue;
        }
        const double mid = starts[(i + j) / 2].first;
        for (std::size_t t = i; t < j; ++t) out[starts[t].second] = mid;
    }
    return out;
}

// How large a line of CJK text is set against the body: the width of its
// characters over the body's. A box's height says little of it (grain and
// blur make boxes of one size 15 % apart, a short line's box is taller for
// its few characters, quotation marks reach higher); the width of four
// characters or more, nearly all of them wide, says it to a few percent.
// None for a line whose characters do not tell (Latin text, a few marks).
// A stop, a comma or a closing mark at the line's end has its ink in the
// left half of its cell, where the line's box ends: the line's width is its
// characters' less half of one (else a short last line of a paragraph reads
// as set smaller).
std::optional<double> width_ratio(const PrintedLine& l, const BodyMeasure& m) {
    if (!(m.em > 0) || l.wide_units < 4 || l.wide_units < 0.8 * l.ink_units) return std::nullopt;
    return l.ink / (l.ink_units - (ends_in_left_set_mark(l.text) ? 0.5 : 0.0)) / m.em;
}

// Whether a line is set in the body's size: one of CJK text is larger when
// its characters are clearly wider and its box taller than the body's, or
// wider by a quarter and its box about as tall (the box of a line in a larger
// size may be read no taller than the body's, or a pixel or two lower than
// the body's as the taller boxes of quoted lines make it; its characters'
// width tells);
// any other only when its box is taller and its characters wider both, or
// its characters half as wide again as the body's and its box a little
// taller (a recogniser reads the box of a long heading no taller than the
// body's by much; capitals and lost spaces alone do not widen a line so).
bool body_sized(const PrintedLine& l, const BodyMeasure& m) {
    if (const auto ratio = width_ratio(l, m)) {
        return !((*ratio >= 1.2 && l.height >= 1.1 * m.height) || (*ratio >= 1.25 && l.height >= 0.95 * m.height));
    }
    const bool taller = l.height >= 1.2 * m.height;
    const bool wider = l.ink_units < 2 || l.ink / l.ink_units >= 1.2 * m.em;
    const bool much_wider = l.ink_units >= 8 && l.ink / l.ink_units >= 1.5 * m.em && l.height >= 1.1 * m.height;
    // Characters near twice as wide as the body's tell it on a few words too.
    const bool twice_as_wide = l.ink_units >= 4 && l.ink / l.ink_units >= 1.8 * m.em && l.height >= 1.1 * m.height;
    return !((taller && wider) || much_wider || twice_as_wide);
}

// The size a line is placed at: a larger line's box height, a line of CJK
// text set clearly smaller (a running header, a note) by the width of its
// characters, any other the body's.
double placed_size(const PrintedLine& l, const BodyMeasure& m) {
    if (!body_sized(l, m)) return l.height;
    if (const auto ratio = width_ratio(l, m); ratio && *ratio <= 0.88) return *ratio * m.height;
    return m.height;
}

// The left and right edges of a page's text: where its long lines of the
// body's size start and end at the most.
struct TextBlock {
    double left = 0, right = 0;
};

struct PageEdges {
    std::optional<double> left, right;
};

// A page's own edges: where the outermost starts that two of its lines in
// the body's size share stand, and the outermost ends that two of its long
// ones share (a page of one-line paragraphs shows its indent only, a page of
// a few lines no edge). Starts shared are those read within a fraction of a
// character of each other, and their edge is their middle: a speck read
// before one line or two, a line a scan's turn left a little off, moves no
// edge.
// The first and last line, when a wide gap parts them from the rest, may be
// running lines printed in the page's margin, and tell nothing.
PageEdges page_edges(const std::vector<PrintedLine>& lines, const BodyMeasure& m) {
    std::vector<double> lefts, rights;
    const std::size_t n = lines.size();
    auto apart = [&](std::size_t a, std::size_t b) { return lines[b].mean_y - lines[a].mean_y > WIDE_GAP * m.spacing; };
    for (std::size_t i = 0; i < n; ++i) {
        const PrintedLine& l = lines[i];
        if (n >= 3 && ((i == 0 && apart(0, 1)) || (i + 1 == n && apart(n - 2, n - 1)))) continue;
        if (!body_sized(l, m)) continue;
        lefts.push_back(l.left);
        if (l.units >= 8) rights.push_back(l.right);
    }
    std::sort(lefts.begin(), lefts.end());
    std::sort(rights.begin(), rights.end(), std::greater<>());
    auto shared = [&](const std::vector<double>& v) -> std::optional<double> {
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        std::size_t most = 0;
        for (std::size_t i = 0; i < v.size();) {
            std::size_t j = i + 1;
            while (j < v.size() && std::abs(v[j] - v[j - 1]) <= 0.3 * m.em && std::abs(v[j] - v[i]) <= 0.5 * m.em) ++j;
            runs.emplace_back(i, j);
            most = std::max(most, j - i);
            i = j;
        }
        // Two specks that happen to fall together are no edge beside the
        // starts of a page's lines: a run of a quarter as many is, or one of
        // three that starts well left of the most (a page of verse set in,
        // its few lines of prose at the edge), where no scan's jitter falls.
        double at_most = 0;
        for (auto [i, j] : runs) {
            if (j - i == most) at_most = v[(i + j) / 2];
        }
        for (auto [i, j] : runs) {
            const double at = v[(i + j) / 2];
            if (j - i >= std::max<std::size_t>(2, (most + 3) / 4) || (j - i >= 3 && std::abs(at_most - at) >= 1.5 * m.em)) {
                return at;
            }
        }
        return std::nullopt;
    };
    return {shared(lefts), shared(rights)};
}

// Where a line of the text is placed across its page, its start `x` and
// end as read, against the page's text block: no line of the text runs
// past the block's right edge, and the box of one read clearly past it (a
// closing quotation mark read a character wide, a speck after the last
// character) ends at the edge, so that the block's edge is where its lines
// end, not where one box did. The few pixels by which the boxes of full
// lines end apart stay: a line that ends at the edge to the point where
// others do not tells a justified measure. A line that runs on farther past
// the edge keeps its end: the block was measured short of it. A line that
// starts at that edge or right of it stands in the margin (a page number
// centred on a page read in columns, beside the left one): it tells nothing
// of where the text's lines start or end, and is placed nowhere across the page.
std::pair<double, double> within_block(double x, double end, const TextBlock& block, const BodyMeasure& m) {
    if (!std::isnan(x) && x >= block.right) return {NAN, NAN};
    if (end > block.right + 0.5 * m.em && end <= block.right + 1.5 * m.em) end = block.right;
    return {x, end};
}

// Whether a line stands in the middle of the text block, well in from its edge.
bool centred_on(const PrintedLine& l, const TextBlock& block, const BodyMeasure& m) {
    return l.left - block.left >= 2.5 * m.em && std::abs((l.left + l.right) / 2 - (block.left + block.right) / 2) <= 1.5 * m.em;
}

// How tall a line is across: its box's height, or, where its characters
// tell its size and its box was read lower than they stand, their width.
double height_across(const PrintedLine& l, const BodyMeasure& m) {
    const auto ratio = width_ratio(l, m);
    return ratio ? std::max(l.height, *ratio * m.height) : l.height;
}

// Whether `b` is the rest of a line set larger than the body that ran to
// the text block's edge (no room left there for one more of its
// characters): right under it (within its own line step) and under its
// start, or centred on the block (a centred heading whose first line
// filled it), a character or a few, its box as tall as the line's or as
// the line is across and taller than the body's (the box of a character or
// two is wider than the character), and ending as no sentence does.
bool rest_of_heading(const PrintedLine& a, const PrintedLine& b, const TextBlock& block, const BodyMeasure& m) {
    const double a_em = char_width(a), across = height_across(a, m);
    return !body_sized(a, m) && b.mean_y - a.mean_y <= 1.6 * across && block.right - a.right <= a_em && b.ink_units <= 3 &&
           (std::abs(b.left - a.left) <= 0.5 * m.em || centred_on(b, block, m)) &&
           (std::abs(b.height - a.height) <= 0.15 * a.height || std::abs(b.height - across) <= 0.15 * across) &&
           b.height >= 1.1 * m.height && !ends_in_running_text(b.text);
}

// The room the first word of `l` takes at the end of the line before it,
// the space before it with it, in the width of `l`'s own characters. Its
// first word: up to a space, or its first character where it is CJK.
double room_for_first_word(const PrintedLine& l) {
    std::size_t end = 0;
    core::next_char(l.text, end);
    if (!wide_char(first_char(l.text))) end = std::min(l.text.find(' '), l.text.size());
    const double unit = char_width(l);
    const double word = char_units(std::string_view(l.text).substr(0, end)) * unit;
    return wide_char(first_char(l.text)) ? word : word + 0.55 * unit;
}

// Whether the first word of line `b` would not have fit at the end of line
// `a`, were `a` to fill the text block's width: `a` was wrapped there.
bool wrapped_before(const PrintedLine& a, const PrintedLine& b, const TextBlock& block) {
    return a.right - a.left + room_for_first_word(b) > block.right - block.left;
}

// Whether lines `i` and `i + 1` are one heading set larger than the body and
// wrapped in its column: characters clearly wider than the body's in both,
// a line step between them wider than the body's (their size's; or any of
// their size, both centred in the column), the two
// standing apart from the text above by more than a paragraph's gap and
// from the text below by more than that too and than their own step. The first starts at the block's edge or stands
// about its middle, the second under its start or centred, ends short of
// the edge, and begins with a word that would not have fit on the first.
// A box's height says little here: a heading's box is read no taller than
// the body's by much, a line of capitals lower than one with descenders.
bool heading_in_two_lines(const std::vector<PrintedLine>& lines, std::size_t i, const TextBlock& block, const BodyMeasure& m) {
    if (i + 1 >= lines.size() || !(m.em > 0) || !(m.spacing > 0)) return false;
    const PrintedLine &a = lines[i], &b = lines[i + 1];
    const double step = b.mean_y - a.mean_y;
    // Apart from the lines above by more than a paragraph's gap of theirs:
    // notes set smaller and closer above stand closer to it than the body.
    const double step_above = i >= 2 ? std::min(m.spacing, lines[i - 1].mean_y - lines[i - 2].mean_y) : m.spacing;
    const bool above = i == 0 || a.mean_y - lines[i - 1].mean_y > PARAGRAPH_GAP * step_above;
    const bool below = i + 2 == lines.size() || lines[i + 2].mean_y - b.mean_y > std::max(step, PARAGRAPH_GAP * m.spacing);
    const bool larger = std::min(char_width(a), char_width(b)) >= 1.2 * m.em;
    const bool starts = std::abs(a.left - block.left) <= 0.5 * m.em ||
                        std::abs((a.left + a.right) / 2 - (block.left + block.right) / 2) <= 1.5 * m.em;
    const bool under = std::abs(b.left - a.left) <= 0.5 * m.em || centred_on(b, block, m);
    // A line that a wide gap parts (a contents entry and its page number) is none of a heading's.
    const bool runs = a.cells.size() <= 1 && b.cells.size() <= 1;
    // A heading centred in its column, both its lines about the middle, may
    // be set at its own size's line step, closer than the body's lines.
    const double middle = (block.left + block.right) / 2;
    const bool centred_pair = std::abs((a.left + a.right) / 2 - middle) <= 1.5 * m.em &&
                              std::abs((b.left + b.right) / 2 - middle) <= 1.5 * m.em && step > 0 &&
                              step <= 1.6 * height_across(a, m);
    return larger && runs && (step > PARAGRAPH_GAP * m.spacing || centred_pair) && above && below && starts && under &&
           b.right < block.right - 2 * m.em && wrapped_before(a, b, block) && !ends_in_running_text(a.text) &&
           !ends_in_running_text(b.text);
}

// How a printed line stands in the book's layout.
enum class LineRole { Body, BodyIndented, Heading, Unknown };

// Which lines of a page are headings by where they stand: a short line that
// does not end like running text and that is set larger than the body, or
// centred on the text block, or alone between gaps wider than the body's
// line spacing, or at the margin between the end of one paragraph and an
// indented line where the body's paragraphs are indented. A line at the
// body's first-line indent in the body's size is text, whatever it reads.
std::vector<LineRole> line_roles(const std::vector<PrintedLine>& lines, const TextBlock& block, const BodyMeasure& m) {
    const std::size_t n = lines.size();
    std::vector<LineRole> roles(n, LineRole::Unknown);
    const double em = m.em;
    auto gap_before = [&](std::size_t i) {
        if (i == 0) return true;
        return lines[i].mean_y - lines[i - 1].mean_y > WIDE_GAP * m.spacing;
    };
    auto indent_of = [&](std::size_t i) { return lines[i].left - block.left; };
    auto ends_short = [&](std::size_t i) { return lines[i].right < block.right - 2 * em; };
    auto at_indent_of = [&](std::size_t i) {
        const double indent = indent_of(i);
        return indent >= 0.8 * em && indent <= 3.2 * em && !centred_on(lines[i], block, m);
    };
    std::size_t at_indents = 0;
    std::vector<double> indents;
    for (std::size_t i = 0; i < n; ++i) {
        if (!at_indent_of(i) || !body_sized(lines[i], m)) continue;
        ++at_indents;
        indents.push_back(indent_of(i));
    }
    // The indent most of the page's indented lines share: a paragraph's.
    const std::optional<double> paragraph_indent = indents.size() >= 2 ? std::optional(median(indents)) : std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        if (heading_in_two_lines(lines, i, block, m) || (i > 0 && heading_in_two_lines(lines, i - 1, block, m))) {
            roles[i] = LineRole::Heading;
            continue;
        }
        const PrintedLine& l = lines[i];
        const double indent = indent_of(i);
        const bool short_line = ends_short(i);
        const bool larger = !body_sized(l, m);
        const bool centred = centred_on(l, block, m);
        const bool at_indent = at_indent_of(i);
        // On a page whose paragraphs begin at the margin, the one line that
        // stands in from both edges alike, under a wide gap, is centred (a
        // heading set wide), not a paragraph's indented first line; so is
        // such a line on a page whose paragraphs begin at another indent.
        const bool off_indent = paragraph_indent && std::abs(indent - *paragraph_indent) > 0.5 * em;
        // So is such a line in characters a quarter wider than the body's
        // with a wide gap under it too, or a paragraph's gap (its own line
        // is taller than the body's), its box read no taller than the
        // body's: a heading set larger, across. A line of words tells it by
        // the mean width of its characters, over enough of them.
        const std::optional<double> ratio = width_ratio(l, m);
        const double across = ratio ? *ratio : (l.ink_units >= 8 && m.em > 0 ? char_width(l) / m.em : 0.0);
        const bool wider_apart =
            across >= 1.25 && (i + 1 == n || lines[i + 1].mean_y - l.mean_y > PARAGRAPH_GAP * m.spacing);
        if (at_indent && (at_indents == (larger ? 0u : 1u) || off_indent || wider_apart) && gap_before(i) &&
            std::abs(indent - (block.right - l.right)) <= 0.5 * em && !ends_in_running_text(l.text)) {
            roles[i] = LineRole::Heading;
            continue;
        }
        if (!larger && at_indent) {
            roles[i] = LineRole::BodyIndented;
            continue;
        }
        // A line set larger that ran to the edge, its rest under it, is
        // no line of a paragraph either.
        const bool rest = i + 1 < n && rest_of_heading(l, lines[i + 1], block, m);
        // A line set larger under a wide gap, the text under it a paragraph's
        // gap away (its centre stands higher over the next line than a body
        // line's would, by its own size), is a paragraph of its own.
        const bool parted_below = i + 1 < n && body_sized(lines[i + 1], m) &&
                                  lines[i + 1].mean_y - l.mean_y > PARAGRAPH_GAP * m.spacing;
        // So is one set larger whose next line, within its own line step, is
        // set larger too (or in characters as wide as its own): a heading
        // wrapped wherever it stands (centred).
        const bool wrapped = larger && i + 1 < n && lines[i + 1].mean_y - l.mean_y <= 1.6 * height_across(l, m) &&
                             (!body_sized(lines[i + 1], m) ||
                              (l.ink_units >= 4 && lines[i + 1].ink_units >= 4 &&
                               std::abs(char_width(l) - char_width(lines[i + 1])) <= 0.1 * char_width(l)));
        // A line set larger that filled the block, its rest centred under
        // it, is a centred heading's first line: the lines above (a note
        // area set smaller) may stand closer to it than a wide gap, but
        // further than a paragraph's.
        const bool centred_rest = rest && i > 0 && centred_on(lines[i + 1], block, m) &&
                                  l.mean_y - lines[i - 1].mean_y > PARAGRAPH_GAP * m.spacing;
        const bool alone = (gap_before(i) || centred_rest) &&
                           (i + 1 == n || gap_before(i + 1) || rest || (larger && parted_below) || wrapped);
        const bool framed = indent < 0.8 * em && i > 0 && ends_short(i - 1) && i + 1 < n && indent_of(i + 1) >= 0.8 * em &&
                            indent_of(i + 1) <= 3.2 * em;
        // A line set larger alone between wide gaps is no line of a paragraph
        // however far it reaches: a heading set larger on a page of a narrow
        // column (verse) may span the column's width, or start left of it.
        if ((short_line || (larger && alone)) && !ends_in_running_text(l.text) && (larger || centred || alone || framed)) {
            roles[i] = LineRole::Heading;
        } else if (!larger && indent < 0.8 * em) {
            roles[i] = LineRole::Body;
        }
    }
    return roles;
}

// The lines that go on a list item set with a hanging indent, as the text
// layer's rule has them (core::hangs_under_label): under a full line, no gap
// above, right of the item's label, or where the item's line above stands.
// They are text of the item, never an indented first line. For each line
// that is one of those, the item's label line.
std::vector<std::optional<std::size_t>> mark_hanging_items(const std::vector<PrintedLine>& lines,
                                                           std::vector<LineRole>& roles, const TextBlock& block,
                                                           const BodyMeasure& m) {
    std::vector<std::optional<std::size_t>> item_of(lines.size());  // the label line of the item a line goes on
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const PrintedLine &l = lines[i], &above = lines[i - 1];
        if (roles[i] == LineRole::Heading || above.right < block.right - 2 * m.em ||
            l.mean_y - above.mean_y > WIDE_GAP * m.spacing) {
            continue;
        }
        const std::size_t first = item_of[i - 1].value_or(i - 1);
        if (first != i - 1 && std::abs(l.left - above.left) > 0.5 * m.em) continue;
        if (!core::hangs_under_label(lines[first].text, lines[first].left, l.left, m.height)) continue;
        item_of[i] = first;
        roles[i] = LineRole::Body;
    }
    return item_of;
}

// A page's list items set their labels at one place and hang their wrapped
// lines at another; the recogniser's box of each line begins a few pixels
// off its place, as the glyph it begins with has its ink ("1" further in
// than "4"). The labels, and the wrapped lines, within half a character of
// the place most of them share stand there, so that the lines of one item
// read as one item's, and all items hang alike.
void snap_item_starts(const std::vector<std::optional<std::size_t>>& item_of, std::span<double> starts,
                      const BodyMeasure& m) {
    std::vector<bool> label(item_of.size()), hanging(item_of.size());
    for (std::size_t i = 0; i < item_of.size(); ++i) {
        if (!item_of[i]) continue;
        hanging[i] = true;
        label[*item_of[i]] = true;
    }
    for (const std::vector<bool>* lines : {&label, &hanging}) {
        std::vector<double> at;
        for (std::size_t i = 0; i < lines->size(); ++i) {
            if ((*lines)[i]) at.push_back(starts[i]);
        }
        if (at.size() < 2) continue;
        std::nth_element(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(at.size() / 2), at.end());
        const double place = at[at.size() / 2];
        for (std::size_t i = 0; i < lines->size(); ++i) {
            if ((*lines)[i] && std::abs(starts[i] - place) <= 0.5 * m.em) starts[i] = place;
        }
    }
}

// Whether `b` is the next line of a heading whose line `a` is set larger
// than the body and wrapped at its start: the characters of both as wide
// (those of b's few words or capitals up to a third wider: a line of one
// capital word, or of a word or two without the spaces and small words of
// the first, measures wider), and far wider than any line of the body's
// (capitals and lost spaces widen a Latin line by half at the most), under
// a's start, a line step of a's size under it. A box's height says little
// here: a line of capitals is read lower than the heading's first line, its
// step tall against its box.
bool goes_on_in_its_size(const PrintedLine& a, const PrintedLine& b, const BodyMeasure& m) {
    if (!(m.em > 0) || a.ink_units < 3 || b.ink_units < 2.5) return false;
    const double a_em = char_width(a), b_em = char_width(b), step = b.mean_y - a.mean_y;
    return b_em >= 0.9 * a_em && b_em <= 1.3 * a_em && std::min(a_em, b_em) >= 1.5 * m.em && step > 0 &&
           step <= a_em / m.em * m.spacing &&
           std::abs(b.left - a.left) <= m.em && !ends_in_running_text(b.text);
}

// Whether the heading whose last line so far is line `i` goes on in the
// next: a heading line of its size right under it. A heading set larger than
// the body and wrapped is one line of the book's text; so is one whose rest
// goes on under it (see rest_of_heading).
bool wraps_heading(const std::vector<PrintedLine>& lines, const std::vector<LineRole>& roles, std::size_t i,
                   const std::optional<TextBlock>& block, const BodyMeasure& m) {
    if (i + 1 >= lines.size()) return false;
    const PrintedLine &a = lines[i], &b = lines[i + 1];
    // A heading centred on the text block goes on in the centred line right
    // under it, of about its height, when the first word of that line would
    // not have fit on its own: the line was wrapped there. Its lines stand
    // further apart than the body's (centred verse stands at the body's
    // spacing and wraps so too).
    if (block && roles[i + 1] == LineRole::Heading && centred_on(a, *block, m) && centred_on(b, *block, m)) {
        const double tall = std::max(a.height, b.height);
        const double step = b.mean_y - a.mean_y;
        if (step > 1.2 * m.spacing && step <= 2 * tall && std::abs(a.height - b.height) <= 0.2 * tall &&
            wrapped_before(a, b, *block)) {
            return true;
        }
    }
    if (block && heading_in_two_lines(lines, i, *block, m)) return true;
    if (goes_on_in_its_size(a, b, m)) return true;
    if (body_sized(a, m) || b.mean_y - a.mean_y > 1.6 * height_across(a, m)) return false;
    if (roles[i + 1] == LineRole::Heading) {
        // Of its size: its box as tall, or, a box's height being unsure, its
        // characters as wide, where they are enough to tell.
        const double a_em = char_width(a), b_em = char_width(b);
        if ((!body_sized(b, m) && std::abs(a.height - b.height) <= 0.15 * a.height) ||
            (a.ink_units >= 4 && b.ink_units >= 4 && std::abs(a_em - b_em) <= 0.1 * a_em)) {
            return true;
        }
    }
    return block && rest_of_heading(a, b, *block, m);
}

// Whether a line begins with a note's number: digits, bare or in an
// opening bracket ("7", "[7]", "（7）").
bool begins_with_note_number(std::string_view text) {
    std::size_t pos = 0;
    char32_t c = text.empty() ? 0 : core::next_char(text, pos);
    if (std::u32string_view(U"[(\uFF08\u3010\u3014").find(c) != std::u32string_view::npos) {
        c = pos < text.size() ? core::next_char(text, pos) : 0;
    }
    return c >= U'0' && c <= U'9';
}

// How much smaller than the body the lines of a note area at a page's foot
// are set: the page's lowest lines whose characters are clearly narrower than
// the body's, with the lines among them too short to tell, or a little
// narrower only, that stand closer than the body's lines do, when the area
// begins with a note's number. 1 for
// every other line. A box's height tells little of a recognised line's size;
// the width of its characters does.
// With `past_folio`, the page's number alone under the band (a line in the
// page-number form at the page's foot) is looked past: the notes stand over it.
std::vector<double> foot_band_scales(const std::vector<PrintedLine>& lines, const BodyMeasure& m, bool past_folio = false) {
    std::size_t n = lines.size();
    std::vector<double> out(n, 1.0), ratio(n, NAN);
    if (!(m.em > 0) || !(m.spacing > 0)) return out;
    if (past_folio && n >= 2 && core::is_page_number_line(lines[n - 1].text) && lines[n - 1].ink_units < 6) --n;
    for (std::size_t k = 0; k < n; ++k) {
        if (lines[k].ink_units >= 6) ratio[k] = lines[k].ink / lines[k].ink_units / m.em;
    }
    std::size_t top = n;
    for (std::size_t k = n; k-- > 0;) {
        const bool smaller = ratio[k] <= 0.88 && lines[k].height < 1.2 * m.height;
        const bool close_short = std::isnan(ratio[k]) && k > 0 && lines[k].mean_y - lines[k - 1].mean_y < 0.9 * m.spacing;
        // A note's line whose capitals or few words read it a little wider
        // stands as close over the band's next line as the notes' lines
        // stand, far closer than the body's.
        const bool close_over_band = k + 1 < n && top == k + 1 && ratio[k] <= 0.95 && lines[k].height < 1.2 * m.height &&
                                     lines[k + 1].mean_y - lines[k].mean_y < 0.75 * m.spacing;
        if (!smaller && !close_short && !close_over_band) break;
        top = k;
    }
    while (top < n && std::isnan(ratio[top])) ++top;
    // A band stands under the page's body and begins with a note's number.
    if (top == 0 || top == n || !begins_with_note_number(lines[top].text)) {
        return out;
    }
    std::vector<double> told;
    for (std::size_t k = top; k < n; ++k) {
        if (!std::isnan(ratio[k])) told.push_back(ratio[k]);
    }
    const double usual = median(told);
    for (std::size_t k = top; k < n; ++k) out[k] = std::isnan(ratio[k]) ? usual : ratio[k];
    return out;
}

// Where a note mark that the recognition glued to a line's end begins: one
// to three digits right after a character no number is written against (a
// CJK character or sign, a closing bracket or quote, a sentence's end, or a
// space after a sentence's end or a closing quotation).
// npos for none. A mark read so stays in the line's text.
std::size_t glued_mark_at(std::string_view text) {
    std::size_t at = text.size();
    while (at > 0 && text[at - 1] >= '0' && text[at - 1] <= '9') --at;
    if (at == text.size() || text.size() - at > 3 || at == 0) return std::string_view::npos;
    std::size_t pos = at;
    char32_t c = core::prev_char(text, pos);
    // Read apart by a space, after a sentence or a quotation closed.
    if (c == U' ' && pos > 0) {
        constexpr std::u32string_view CLOSING = U"\u3002\uFF01\uFF1F\u300D\u300F\uFF09\u201D";
        c = core::prev_char(text, pos);
        return CLOSING.find(c) != std::u32string_view::npos ? at : std::string_view::npos;
    }
    if (wide_char(c)) return at;
    if (c == U'.' && pos > 0) {
        const char32_t b = core::prev_char(text, pos);
        return b >= U'0' && b <= U'9' ? std::string_view::npos : at;
    }
    for (char32_t e : {U')', U']', U'"', U'\'', U'!', U'?', U';', U','}) {
        if (c == e) return at;
    }
    return std::string_view::npos;
}

// A mark cut from its line, placed as a text layer draws one: smaller,
// raised above the line as far as the line's box reaches above the body's
// (within the bounds a mark keeps), at the line's end, so that the page's
// note step joins it to its line again and knows it cites.
core::PdfPlacedLine glued_mark_line(std::string mark, const core::PdfPlacedLine& base, double raised) {
    const float rise = std::clamp(static_cast<float>(raised), 0.25f * base.size, 0.7f * base.size);
    const float size = 0.6f * base.size;
    const float width = 0.55f * size * static_cast<float>(mark.size());
    const float x = std::isfinite(base.x) ? std::max(base.end - width, base.x + 0.5f * base.size) : base.end - width;
    return {std::move(mark), x, base.y + rise, size, base.end};
}

constexpr std::string_view INDENT = "\u3000\u3000";

// An opening quotation mark or bracket set among wide characters may have
// its ink in the right half of its cell: the box read of a line that begins
// with one starts up to half a character right of where the line stands,
// which would read as an indent. So it is in a line of CJK text whatever
// the mark opens (“mac”).
bool opens_with_mark(std::string_view text) {
    constexpr std::u32string_view OPENING = U"\u201C\u2018\uFF08\uFF3B\uFF5B\u3008\u300A\u300C\u300E\u3010\u3014\u3016";
    std::size_t pos = 0;
    const char32_t c = core::next_char(text, pos);
    if (OPENING.find(c) == std::u32string_view::npos || pos >= text.size()) return false;
    std::size_t after = pos;
    double wide = 0;
    const double units = char_units(text.substr(pos), &wide);
    return wide_char(core::next_char(text, after)) || 2 * wide >= units;
}

// Such a line stands at the start of another line of its page that its box
// begins a little right of, when there is one; it stays where it was read
// otherwise.
void place_lines_at_their_cells(std::vector<std::vector<PrintedLine>>& pages, const BodyMeasure& m) {
    for (auto& page : pages) {
        std::vector<double> starts;
        for (const PrintedLine& l : page) {
            if (!opens_with_mark(l.text)) starts.push_back(l.left);
        }
        for (PrintedLine& l : page) {
            if (!opens_with_mark(l.text)) continue;
            std::optional<double> at;
            for (double s : starts) {
                if (s <= l.left && s >= l.left - 0.6 * m.em && (!at || s > *at)) at = s;
            }
            if (at) l.left = *at;
        }
    }
}

// Whether a heading line is set apart from the text by more than a gap: set
// larger than the body, or centred on the text block. A line alone between
// gaps may be a one-line paragraph of a book set without indents.
bool sets_apart(const PrintedLine& l, const std::optional<TextBlock>& block, const BodyMeasure& m) {
    return !body_sized(l, m) || (block && centred_on(l, *block, m));
}

// The number of a list item's label at a line's start ("12." "12、" "12)"),
// and whether its stop is there: a number right before a CJK character has
// lost it. None for a line that begins otherwise.
struct LabelNumber {
    long value = 0;
    bool stop = false;
};
std::optional<LabelNumber> label_number(std::string_view text) {
    std::size_t k = 0;
    long value = 0;
    while (k < text.size() && k < 3 && text[k] >= '0' && text[k] <= '9') value = value * 10 + (text[k++] - '0');
    if (k == 0 || k == text.size()) return std::nullopt;
    const std::string_view rest = text.substr(k);
    if (rest.starts_with('.') || rest.starts_with(')') || rest.starts_with("\u3001") || rest.starts_with("\uFF0E")) {
        return LabelNumber{value, true};
    }
    std::size_t pos = 0;
    return wide_char(core::next_char(rest, pos)) ? std::optional(LabelNumber{value, false}) : std::nullopt;
}

// Whether the page's prose shows its text block's right edge: two lines of
// the body's size at least that run from the block's left edge to its
// right. A page of verses alone shows none its verses could be measured
// against: its longest verse ends where the block does.
bool prose_shows_edge(const std::vector<PrintedLine>& lines, const TextBlock& block, const BodyMeasure& m) {
    const auto full = std::count_if(lines.begin(), lines.end(), [&](const PrintedLine& l) {
        return body_sized(l, m) && std::abs(l.left - block.left) <= 0.5 * m.em && std::abs(l.right - block.right) <= 0.5 * m.em;
    });
    return full >= 2;
}

// Whether line `i + 1` is the rest of line `i`, a verse the maker wrapped
// in a narrow measure: two lines of words of Latin letters in the body's
// size, a line step apart, at one start set in from the text block's edge
// (as verses stand in from the prose), where the first word of the second
// would not have fit in the room the first left before the block's right
// edge, which the page's prose shows (see prose_shows_edge). A verse that
// ends by choice leaves room for the next verse's first word, or ends far
// short of the edge. A verse's rest is short, a few words that did not fit
// (half the measure at most; a verse after one that ended by choice near
// the edge is a whole one), and ends short: of a line near the edge
// between two others at its start that both might go on, the one whose own
// next line goes on in it is the full verse, and the line above ends one.
// A word cut at a hyphen, its rest in small letters, is one so wrapped.
bool cut_word(const PrintedLine& a, const PrintedLine& b) {
    const char first = b.text.empty() ? ' ' : b.text.front();
    return core::line_end_hyphen(a.text) != 0 && first >= 'a' && first <= 'z';
}

bool wraps_verse(const std::vector<PrintedLine>& lines, std::size_t i, const TextBlock& block, const BodyMeasure& m) {
    if (!(m.em > 0)) return false;
    auto latin = [&](const PrintedLine& l) {
        return body_sized(l, m) && l.cells.size() <= 1 && l.ink_units >= 1 && l.wide_units <= 0.2 * l.ink_units;
    };
    // The first word of `b` would not have fit after `a` before the block's edge.
    auto no_room = [&](const PrintedLine& a, const PrintedLine& b) {
        return a.right + room_for_first_word(b) > block.right - 0.25 * m.em;
    };
    auto overflows = [&](std::size_t k) {
        if (k + 1 >= lines.size()) return false;
        const PrintedLine &a = lines[k], &b = lines[k + 1];
        if (!latin(a) || !latin(b) || std::abs(b.mean_y - a.mean_y - m.spacing) > 0.35 * m.spacing) return false;
        if (std::abs(b.left - a.left) > 0.5 * m.em || a.left - block.left < 0.5 * m.em || a.right > block.right + 0.5 * m.em) {
            return false;
        }
        if (label_number(b.text)) return false;
        // A word cut at a hyphen, its rest in small letters, was wrapped there.
        if (core::line_end_hyphen(a.text) != 0) return cut_word(a, b);
        return no_room(a, b);
    };
    if (!overflows(i) || overflows(i + 1)) return false;
    // The lines at this start a line step apart each: verses when one of
    // them, followed by another, ended by choice (the next one's first word
    // would have fit); the lines of a paragraph or of an item hanging under
    // its label all run to the edge but the last.
    std::size_t first = i, end = i + 2;
    auto in_run = [&](std::size_t a, std::size_t b) {
        return std::abs(lines[b].left - lines[a].left) <= 0.5 * m.em &&
               lines[b].mean_y - lines[a].mean_y <= 1.35 * m.spacing;
    };
    while (first > 0 && in_run(first - 1, first)) --first;
    while (end < lines.size() && in_run(end - 1, end)) ++end;
    bool verses = false;
    for (std::size_t k = first; k + 1 < end && !verses; ++k) {
        verses = k != i && core::line_end_hyphen(lines[k].text) == 0 && !no_room(lines[k], lines[k + 1]);
    }
    // A line that goes on a full line right above it (a paragraph's, an
    // item's hanging under its label) begins no verse, among lines that
    // show no verse.
    if (!verses && i > 0 && lines[i].mean_y - lines[i - 1].mean_y <= 1.35 * m.spacing && no_room(lines[i - 1], lines[i])) {
        return false;
    }
    return lines[i + 1].right - lines[i + 1].left <= 0.5 * (block.right - block.left);
}

// What a scan does to the starts of a page's lines, mended by where they
// stand on the page's text block: a full line of the text, and a line that
// goes on under one, begins at the block's edge, though its box reaches a
// little left of it; a mark no line
// of CJK text begins with, or
// a speck's dot, that stands left of the block's edge while the text after
// it starts at the edge (not at an indent) is dust, not the book's: a line
// of the book that begins with such a mark begins at the edge; and an item of a numbered
// list whose label lost its stop (the engine read "2这种" for "2. 这种")
// between the items before and after it, all three at one start, gets the
// stop its neighbours show back, so that it begins its item as they do.
void mend_line_starts(std::vector<PrintedLine>& lines, const TextBlock& block, const BodyMeasure& m) {
    for (PrintedLine& l : lines) {
        std::size_t pos = 0;
        const char32_t c = core::next_char(l.text, pos);
        if (pos >= l.text.size() || l.left > block.left - 0.4 * m.em) continue;
        if (NEVER_FIRST.find(c) == std::u32string_view::npos && SPECKS.find(c) == std::u32string_view::npos) continue;
        const std::string rest(core::trim(std::string_view(l.text).substr(pos)));
        const double units = char_units(l.text);
        const double left = l.left + (units - char_units(rest)) / units * (l.right - l.left);
        if (rest.empty() || left >= block.left + 0.8 * m.em) continue;
        l.left = block.left;
        l.text = rest;
        l.units = char_units(l.text);
    }
    auto full = [&](const PrintedLine& l) { return l.units >= 8 && l.right >= block.right - 2 * m.em; };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        PrintedLine& l = lines[i];
        // A full line of the text whose box begins a little left of the
        // edge, no mark read there, took in a speck: its text begins at the
        // edge. So does a shorter one a line step under a full line of the
        // text that starts at the edge or in from it: it goes on there, the
        // last line of that paragraph or the next at the edge.
        const bool goes_on = i > 0 && full(lines[i - 1]) && body_sized(lines[i - 1], m) &&
                             lines[i - 1].left >= block.left - 0.5 * m.em &&
                             l.mean_y - lines[i - 1].mean_y <= PARAGRAPH_GAP * m.spacing;
        if (body_sized(l, m) && l.left < block.left && l.left >= block.left - 1.5 * m.em && (full(l) || goes_on)) {
            l.left = block.left;
        }
    }
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const auto here = label_number(lines[i].text);
        if (!here || here->stop) continue;
        const auto above = label_number(lines[i - 1].text), below = label_number(lines[i + 1].text);
        auto same_start = [&](const PrintedLine& o) { return std::abs(o.left - lines[i].left) <= 0.5 * m.em; };
        if (!above || !below || !above->stop || !below->stop || above->value + 1 != here->value ||
            here->value + 1 != below->value || !same_start(lines[i - 1]) || !same_start(lines[i + 1])) {
            continue;
        }
        // The stop as the item above writes it.
        const std::string_view before = lines[i - 1].text;
        const std::size_t digits = std::to_string(above->value).size();
        std::size_t end = digits;
        core::next_char(before, end);
        const std::size_t at = std::to_string(here->value).size();
        lines[i].text.insert(at, before.substr(digits, end - digits));
        lines[i].units = char_units(lines[i].text);
    }
}

// A line of a justified paragraph in a narrow column has its word spaces
// stretched as wide as the gaps that part a table's cells, and the
// recogniser reads its words as boxes apart. Such a row is one line of
// words where it fills the text block from its edge (or a paragraph's
// indent) to its other edge, its gaps alike (justification spreads the
// room evenly over them; a table's cells stand where its columns do), and
// it stands in a paragraph: a full line of one run a line step above it,
// or one under it that goes on at the block's edge. A row of two runs is
// so only where its one gap is no wider than a few characters (a title
// and its page number stand far apart).
void join_justified_rows(std::vector<PrintedLine>& lines, const TextBlock& block, const BodyMeasure& m) {
    auto one_step = [&](const PrintedLine& a, const PrintedLine& b) {
        return std::abs(b.mean_y - a.mean_y - m.spacing) <= 0.35 * m.spacing;
    };
    auto full = [&](const PrintedLine& l) { return std::abs(l.right - block.right) <= 0.5 * m.em; };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        PrintedLine& l = lines[i];
        if (l.cells.size() < 2 || !full(l) || l.left < block.left - 0.5 * m.em || l.left > block.left + 3.2 * m.em) continue;
        double narrowest = INFINITY, widest = 0;
        for (std::size_t c = 1; c < l.cells.size(); ++c) {
            const double gap = l.cells[c].first - l.cells[c - 1].second;
            narrowest = std::min(narrowest, gap);
            widest = std::max(widest, gap);
        }
        if (widest - narrowest > 0.6 * m.height || (l.cells.size() == 2 && widest > 3 * m.em)) continue;
        const bool after_full = i > 0 && lines[i - 1].cells.size() == 1 && full(lines[i - 1]) && one_step(lines[i - 1], l);
        const bool goes_on = i + 1 < lines.size() && lines[i + 1].cells.size() == 1 && one_step(l, lines[i + 1]) &&
                             std::abs(lines[i + 1].left - block.left) <= 0.5 * m.em;
        if (!after_full && !goes_on) continue;
        std::replace(l.text.begin(), l.text.end(), '\t', ' ');
        l.cells = {{l.cells.front().first, l.cells.back().second}};
        l.units = char_units(l.text);
    }
}

// How far, in pages, the page numbers of the pages around are looked at.
constexpr std::size_t FOLIO_REACH = 4;

// Whether a page within FOLIO_REACH of page `p`, other than `p`, shows `shows`.
template <typename Shows>
bool any_page_near(std::size_t p, std::size_t pages, Shows shows) {
    for (std::size_t q = p > FOLIO_REACH ? p - FOLIO_REACH : 0; q < pages && q <= p + FOLIO_REACH; ++q) {
        if (q != p && shows(q)) return true;
    }
    return false;
}

// The page's number read on one row with a running line at its edge (a
// header and its page number, a wide gap between): a cell in the page-number
// form, or a run of a few Latin letters and digits, at an end of the page's
// first or last line, at the place where a page nearby shows a number of
// that form that differs. It is the page's number whatever it reads (a
// recogniser takes a 3 for a 2 or a 4 for a Y now and then, and the numbers
// then count with no pages): the cell goes, and the line is left
// to be known as running by what it says beside it. A cell in the form is
// the page's number on its own page too, whether or not its neighbours were
// read, where the row stands in the page's margin (a wide gap between it and
// the text) and the cell at the page's text block's edge, far from the rest
// of the row. Where the pages around had their number cut from a row at the
// foot at the same height too, the rest of the row is what such footers show
// beside the number (a book's or a chapter's title, the one in force changing
// from chapter to chapter) and goes with it where nothing else took it, as a
// text layer's footer that counts with the pages goes whole.
struct FolioCut {
    std::vector<std::string> rows;  // the lines a cell went from, as they are left
    std::size_t footers_gone = 0;   // footers that went whole
};
std::vector<FolioCut> cut_folio_cells(std::vector<std::vector<PrintedLine>>& pages,
                                      const std::vector<std::optional<TextBlock>>& blocks, const BodyMeasure& m) {
    struct Number {
        std::size_t line, cell;
        double x, y;
        std::string text;
        bool form = true;  // in the page-number form; else a short run read for one
        bool own = false;  // the page's number by its place on the page alone
    };
    auto cells_of = [](const std::string& text) {
        std::vector<std::string> out(1);
        for (char c : text) {
            if (c == '\t') out.emplace_back();
            else out.back() += c;
        }
        return out;
    };
    std::vector<std::vector<Number>> numbers(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& lines = pages[p];
        std::vector<std::size_t> edge;
        if (!lines.empty()) edge.push_back(0);
        if (lines.size() > 1) edge.push_back(lines.size() - 1);
        for (std::size_t k : edge) {
            const double gap = lines.size() < 2 ? 0
                               : k == 0    ? lines[1].mean_y - lines[0].mean_y
                                           : lines[k].mean_y - lines[k - 1].mean_y;
            const bool in_margin = gap > WIDE_GAP * m.spacing;
            const std::vector<std::string> cells = cells_of(lines[k].text);
            if (cells.size() < 2 || cells.size() != lines[k].cells.size()) continue;
            for (std::size_t c : {std::size_t{0}, cells.size() - 1}) {
                const std::string_view cell = core::trim(cells[c]);
                const bool form = core::is_page_number_line(cell);
                // A number misread as letters ("Y" for 4) is a few Latin
                // letters and digits; a number with a speck beside it read
                // as a letter ("1/7i") is the number once that letter is off.
                auto letter = [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)) != 0; };
                const bool specked = cell.size() >= 2 && ((letter(cell.back()) && core::is_page_number_line(cell.substr(0, cell.size() - 1))) ||
                                                          (letter(cell.front()) && core::is_page_number_line(cell.substr(1))));
                const bool misread = specked || (core::char_count(cell) <= 3 &&
                                     std::all_of(cell.begin(), cell.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; }));
                if (!form && !misread) continue;
                const auto [from, to] = lines[k].cells[c];
                const auto& block = blocks[p];
                const double apart = c == 0 ? lines[k].cells[1].first - to : from - lines[k].cells[c - 1].second;
                const bool own = form && in_margin && block && apart >= 4 * m.em &&
                                 std::abs((c == 0 ? from - block->left : to - block->right)) <= m.em;
                numbers[p].push_back({k, c, (from + to) / 2, lines[k].mean_y, std::string(cell), form, own});
            }
        }
    }
    std::vector<FolioCut> cut(pages.size());
    struct CutRow {
        bool last;  // the page's last line, under others
        double y;
    };
    std::vector<std::vector<CutRow>> cut_rows(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        // From the last cell to the first, so that the places of those left stay right.
        for (auto n = numbers[p].rbegin(); n != numbers[p].rend(); ++n) {
            const bool shown = n->own || any_page_near(p, pages.size(), [&](std::size_t q) {
                return std::any_of(numbers[q].begin(), numbers[q].end(), [&](const Number& o) {
                    return o.form && std::abs(o.x - n->x) <= 2 * m.em && std::abs(o.y - n->y) <= 0.5 * m.spacing &&
                           o.text != n->text;
                });
            });
            if (!shown) continue;
            PrintedLine& l = pages[p][n->line];
            std::vector<std::string> cells = cells_of(l.text);
            if (n->cell >= cells.size() || cells.size() != l.cells.size()) continue;
            cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(n->cell));
            l.cells.erase(l.cells.begin() + static_cast<std::ptrdiff_t>(n->cell));
            l.text = core::joined(cells, "\t");
            l.left = l.cells.front().first;
            l.right = l.cells.back().second;
            l.units = char_units(l.text);
            cut[p].rows.push_back(l.text);
            cut_rows[p].push_back({n->line + 1 == pages[p].size() && n->line > 0, n->y});
        }
    }
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto footer = std::find_if(cut_rows[p].begin(), cut_rows[p].end(), [](const CutRow& r) { return r.last; });
        if (footer == cut_rows[p].end()) continue;
        const bool shared = any_page_near(p, pages.size(), [&](std::size_t q) {
            return std::any_of(cut_rows[q].begin(), cut_rows[q].end(), [&](const CutRow& o) {
                return o.last && std::abs(o.y - footer->y) <= 0.5 * m.spacing;
            });
        });
        if (!shared) continue;
        std::erase(cut[p].rows, pages[p].back().text);
        pages[p].pop_back();
        ++cut[p].footers_gone;
    }
    return cut;
}

// The narrowest and widest of the most values that lie within `within` of
// each other.
std::pair<double, double> densest(std::vector<double> v, double within) {
    std::sort(v.begin(), v.end());
    std::size_t best = 0, best_end = 0;
    for (std::size_t i = 0, j = 0; i < v.size(); ++i) {
        while (j < v.size() && v[j] - v[i] <= within) ++j;
        if (j - i > best_end - best) best = i, best_end = j;
    }
    return {v[best], v[best_end - 1]};
}

// Where a box read across a gutter has a space that stands in it: the
// recogniser read a line's end and the line beside it as one there.
std::optional<std::size_t> space_in_gutter(const OcrPageBox& b, double middle, const BodyMeasure& m) {
    std::optional<std::size_t> cut;
    double off = 1.5 * m.em;
    const double units = char_units(b.text);
    for (std::size_t at = b.text.find(' '); at != std::string::npos && units > 0; at = b.text.find(' ', at + 1)) {
        const double x = b.left + char_units(std::string_view(b.text).substr(0, at)) / units * (b.right - b.left);
        if (std::abs(x - middle) <= off) cut = at, off = std::abs(x - middle);
    }
    return cut;
}

// Where a box read across a gutter without a space there parts into its
// two lines: after as many of its characters as fill its box, `unit` wide
// each (the gutter aside), from its start to the gutter's left edge `g0`;
// with `words` (Latin text, whose letters vary in width) at the word's end
// nearest there within a few letters (a space, or a hyphen or a stop the
// next word was read onto). None where no place lies within a character
// of the gutter.
std::optional<std::size_t> glued_across(const OcrPageBox& b, double g0, double unit, bool words, const BodyMeasure& m) {
    const std::string_view text = b.text;
    auto word_end = [&](std::size_t at) {
        const char a = text[at - 1], c = text[at];
        const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
        return a == ' ' || c == ' ' || (letter && std::string_view("-.,;:!?").find(a) != std::string_view::npos) ||
               (std::islower(static_cast<unsigned char>(a)) && std::isupper(static_cast<unsigned char>(c)));
    };
    std::optional<std::size_t> cut, at_word;
    double before = 0, best = INFINITY, best_word = 2.5 * 0.55 * unit;
    for (std::size_t at = 0; at < text.size();) {
        const double x = b.left + before * unit;
        if (at > 0 && std::abs(x - g0) < best) cut = at, best = std::abs(x - g0);
        if (at > 0 && words && word_end(at) && std::abs(x - g0) <= best_word) at_word = at, best_word = std::abs(x - g0);
        const std::size_t from = at;
        core::next_char(text, at);
        before += char_units(text.substr(from, at - from));
    }
    if (best > m.em) return std::nullopt;
    return at_word ? at_word : cut;
}

// The step from one line of the text to the next where it stands in its
// column: from each long box to the nearest one under it that starts where
// it does, the lower third of those steps (as the body's measure takes the
// steps within paragraphs). The rows of two columns read across the page,
// one column's lines a little off the other's, part at steps far smaller
// than the text's; a column's own lines do not. None where too few tell.
std::optional<double> column_line_step(const std::vector<OcrPageBox>& boxes, const BodyMeasure& m) {
    std::vector<double> steps;
    for (const OcrPageBox& b : boxes) {
        if (b.right - b.left < 6 * m.em) continue;
        const double cy = (b.top + b.bottom) / 2;
        double next = INFINITY;
        for (const OcrPageBox& c : boxes) {
            const double y = (c.top + c.bottom) / 2;
            if (std::abs(c.left - b.left) <= 0.5 * m.em && y > cy + 0.5 * m.height) next = std::min(next, y);
        }
        if (next - cy < 2.5 * m.height) steps.push_back(next - cy);
    }
    if (steps.size() < 4) return std::nullopt;
    std::sort(steps.begin(), steps.end());
    return steps[steps.size() * 3 / 10];
}

// How far right of the left column the right one stands: the offset at
// which the most of both columns' line starts meet a start of the other's.
// The start most lines of a column share may be its margin in one column
// and its items' hanging indent in the other (a column of list items, one
// of paragraphs beside it); where the starts of both fall in step, at the
// margin and at the indent alike, the columns stand one under the other.
// `guess` (the most shared starts' offset) where no offset does better.
double column_offset(const std::vector<PrintedLine>& lefts, const std::vector<PrintedLine>& rights, double guess,
                     const BodyMeasure& m) {
    auto met = [&](const std::vector<PrintedLine>& these, const std::vector<PrintedLine>& those, double by) {
        return std::count_if(these.begin(), these.end(), [&](const PrintedLine& a) {
            return std::any_of(those.begin(), those.end(),
                               [&](const PrintedLine& b) { return std::abs(a.left + by - b.left) <= 0.5 * m.em; });
        });
    };
    auto score = [&](double dx) { return met(lefts, rights, dx) + met(rights, lefts, -dx); };
    double best = guess;
    const std::ptrdiff_t guessed = score(guess);
    std::ptrdiff_t best_score = guessed;
    for (const PrintedLine& l : lefts) {
        for (const PrintedLine& r : rights) {
            const double dx = r.left - l.left;
            const std::ptrdiff_t s = score(dx);
            if (s > best_score || (s == best_score && std::abs(dx - guess) < std::abs(best - guess))) best = dx, best_score = s;
        }
    }
    if (best_score == guessed) return guess;
    // Read within a fraction of a character, the starts that meet tell the
    // offset best by the middle of their distances.
    std::vector<double> apart;
    for (const PrintedLine& r : rights) {
        double nearest = INFINITY;
        for (const PrintedLine& l : lefts) {
            if (std::abs(r.left - l.left - best) < std::abs(nearest - best)) nearest = r.left - l.left;
        }
        if (std::abs(nearest - best) <= 0.5 * m.em) apart.push_back(nearest);
    }
    return apart.empty() ? best : median(apart);
}

// The first and last of a page's text lines, blank lines aside: where they begin and end.
std::pair<std::size_t, std::size_t> first_line_of(const std::string& text) {
    const std::size_t at = text.find_first_not_of('\n');
    if (at == std::string::npos) return {text.size(), text.size()};
    return {at, std::min(text.find('\n', at), text.size())};
}
std::pair<std::size_t, std::size_t> last_line_of(const std::string& text) {
    const std::size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {0, 0};
    const std::size_t nl = text.rfind('\n', end);
    return {nl == std::string::npos ? 0 : nl + 1, end + 1};
}

// A heading set larger whose line ran to the text block's edge at a page's
// foot goes on in the next page's first line (the running lines aside) when
// that is a heading in characters as wide, under its start: the page break
// cut one heading, which is one line of the book's text.
void join_headings_over_pages(std::vector<core::PdfMarkedPage>& marked, std::vector<std::vector<std::string>>& headings,
                              std::vector<std::vector<std::pair<PrintedLine, PrintedLine>>>& lines,
                              const std::vector<std::optional<TextBlock>>& blocks, const BodyMeasure& m,
                              std::vector<std::string>* set_apart) {
    for (std::size_t p = 0; p + 1 < marked.size(); ++p) {
        if (headings[p].empty() || headings[p + 1].empty() || !blocks[p]) continue;
        const PrintedLine &a = lines[p].back().second, &b = lines[p + 1].front().first;
        std::string &text = marked[p].text, &next = marked[p + 1].text;
        const auto [from, to] = last_line_of(text);
        const auto [next_from, next_to] = first_line_of(next);
        if (std::string_view(text).substr(from, to - from) != headings[p].back() ||
            std::string_view(next).substr(next_from, next_to - next_from) != headings[p + 1].front()) {
            continue;
        }
        const double a_em = char_width(a), b_em = char_width(b);
        if (body_sized(a, m) || a.right + a_em <= blocks[p]->right || ends_in_running_text(a.text) || b.ink_units < 2 ||
            std::abs(a_em - b_em) > 0.1 * a_em || std::abs(b.left - lines[p].back().first.left) > m.em) {
            continue;
        }
        const std::string& rest = headings[p + 1].front();
        std::string joined = headings[p].back();
        std::size_t end = joined.size(), start = 0;
        if (core::joins_with_space(core::prev_char(joined, end), core::next_char(rest, start))) joined += ' ';
        joined += rest;
        if (set_apart) {
            const auto was = std::find(set_apart->begin(), set_apart->end(), headings[p].back());
            if (was != set_apart->end()) *was = joined;
            const auto cut = std::find(set_apart->begin(), set_apart->end(), rest);
            if (cut != set_apart->end()) set_apart->erase(cut);
        }
        text.replace(from, to - from, joined);
        next.erase(0, std::min(next.find_first_not_of('\n', next_to), next.size()));
        headings[p].back() = std::move(joined);
        headings[p + 1].erase(headings[p + 1].begin());
        lines[p + 1].erase(lines[p + 1].begin());
        // The next page's text now begins after the heading: a paragraph of its own.
        core::PdfPageEdges& e = marked[p + 1].edges;
        e.starts_at = {core::PdfLineStart::Starts, e.starts_at[2], core::PdfLineStart::Unknown};
        e.head_y = {e.head_y[1], NAN};
        e.first_word = {e.first_word[1], e.first_word[2], NAN};
        marked[p].edges.after_last = core::PdfLineStart::Starts;
    }
}

bool ends_sentence(std::string_view text);

// A page whose paragraph ends at its foot where the next page begins one at
// the edge (paragraphs set without indents): the page's last line ends a
// sentence and short of the page's own block by room for the next page's
// first word, which a line that went on would have held (a full line's
// closing stop is inked short of the edge by less). The page's block
// counts where its prose shows the edge (`measured`).
void part_paragraphs_at_page_feet(std::vector<core::PdfMarkedPage>& marked,
                                  const std::vector<std::vector<PrintedLine>>& lines,
                                  const std::vector<std::optional<TextBlock>>& blocks, const std::vector<char>& measured,
                                  const BodyMeasure& m) {
    auto printed = [](const std::vector<PrintedLine>& page, std::string_view text, bool last) -> const PrintedLine* {
        for (std::size_t k = 0; k < page.size(); ++k) {
            const PrintedLine& l = page[last ? page.size() - 1 - k : k];
            if (l.text == text) return &l;
        }
        return nullptr;
    };
    for (std::size_t p = 0; p + 1 < marked.size(); ++p) {
        if (!measured[p] || !blocks[p] || !blocks[p + 1] || marked[p].edges.after_last == core::PdfLineStart::Starts) continue;
        const std::string &text = marked[p].text, &next = marked[p + 1].text;
        const auto [from, to] = last_line_of(text);
        const auto [next_from, next_to] = first_line_of(next);
        const std::string_view foot = std::string_view(text).substr(from, to - from);
        const std::string_view head = std::string_view(next).substr(next_from, next_to - next_from);
        if (foot.empty() || head.empty() || !ends_sentence(foot) || core::parse_image_marker(head)) continue;
        const PrintedLine* a = printed(lines[p], foot, true);
        const PrintedLine* b = printed(lines[p + 1], head, false);
        if (!a || !b || !body_sized(*a, m) || !body_sized(*b, m) || std::abs(b->left - blocks[p + 1]->left) > 0.5 * m.em) {
            continue;
        }
        if (a->right + room_for_first_word(*b) <= blocks[p]->right - 0.25 * m.em) {
            marked[p].edges.after_last = core::PdfLineStart::Starts;
        }
    }
}

// A speck read as a line of its own is none of the book's: one mark, far
// smaller than the body's characters, or, above a page's first line or
// under its last (where no line of the book begins with a mark alone), no
// larger than one of them.
bool speck_line(const std::vector<PrintedLine>& page, std::size_t i, const BodyMeasure& m) {
    const PrintedLine& l = page[i];
    if (core::char_count(l.text) != 1 || core::is_alphanumeric(first_char(l.text))) return false;
    if (i == 0 || i + 1 == page.size()) return l.height < m.height && l.right - l.left < m.em;
    return l.height < 0.6 * m.height && l.right - l.left < 0.6 * m.height;
}

// The lines of the note area at the foot of a column (see
// foot_band_scales), taken out of it; none where the column holds no body
// over them.
std::vector<PrintedLine> notes_at_foot(std::vector<PrintedLine>& column, const BodyMeasure& m) {
    const std::vector<double> scales = foot_band_scales(column, m);
    const auto top = static_cast<std::size_t>(std::find_if(scales.begin(), scales.end(), [](double s) { return s != 1.0; }) -
                                              scales.begin());
    std::vector<PrintedLine> notes;
    if (top == 0 || top == column.size()) return notes;
    notes.assign(std::make_move_iterator(column.begin() + static_cast<std::ptrdiff_t>(top)),
                 std::make_move_iterator(column.end()));
    column.resize(top);
    return notes;
}

// A page set in two columns, read a column at a time: where a gutter runs
// down the middle of the page's text (an upright band no box crosses, or
// as good as none, with lines of the text on both sides of it, side by
// side on rows of their own), each column's lines are one run, the left
// column's before the right's, and the right column's are moved under the
// left's (its start on the left column's, its first line a line step under
// the left column's last), so that the page reads as one column of the book
// would: a paragraph that runs from the foot of one column on at the top of
// the next goes on, and the page's edges are the column's. What spans the
// gutter (a heading across the page) parts the columns into bands read so
// one after another; a running line at the page's head or foot, set apart
// from the text by a wide gap, stays one line whatever its cells' places.
// The page's pictures move with the column they stand in. None for a page
// of one column. `head_at` gets where the row set apart at the page's head
// stands, when one does.
std::optional<std::vector<PrintedLine>> read_in_columns(const std::vector<OcrPageBox>& boxes,
                                                        const std::vector<PrintedLine>& rows, const BodyMeasure& m,
                                                        std::vector<OcrFigure>& figures, double* foot_moved = nullptr,
                                                        double* head_at = nullptr,
                                                        std::optional<double> book_gutter = std::nullopt,
                                                        double* gutter_at = nullptr) {
    // A page read at the book's gutter may hold a few rows only: each of its
    // columns must show three lines beside the other's below.
    const std::size_t fewest_rows = book_gutter ? 4 : 8;
    if (!(m.em > 0) || !(m.spacing > 0) || rows.size() < fewest_rows) return std::nullopt;
    // Running lines set apart at the head and the foot, by more than a
    // step of the text's lines. A row that holds a line of the text (as
    // long as a column's, no running line's few words) is measured against
    // its columns' own step (the rows of two columns measured as one line
    // err short of it), and is set apart by a wide gap only: a paragraph's
    // gap sets the first line of a paragraph at a column's foot (a book
    // whose paragraphs are parted by gaps) as far from the text above. A
    // speck read as a mark of its own row above or below them is none of
    // the page's lines.
    std::vector<const PrintedLine*> kept_rows;
    for (const PrintedLine& r : rows) {
        if (core::char_count(r.text) != 1 || core::is_alphanumeric(first_char(r.text)) || r.right - r.left >= m.em) {
            kept_rows.push_back(&r);
        }
    }
    if (kept_rows.size() < fewest_rows) return std::nullopt;
    const double column_step = std::max(m.spacing, column_line_step(boxes, m).value_or(m.spacing));
    auto apart = [&](const PrintedLine& edge, double gap) {
        const bool text_line = std::any_of(edge.cells.begin(), edge.cells.end(), [&](const auto& c) {
            return c.second - c.first >= 10 * m.em;
        });
        return text_line ? gap > WIDE_GAP * column_step : gap > 1.15 * m.spacing;
    };
    double head = -INFINITY, foot = INFINITY;
    // A row at the head set clearly smaller than the text (a running header
    // and its page number) is set apart by any gap wider than a line step:
    // a maker may set its header nearer the text than a wide gap.
    const std::optional<double> head_ratio = width_ratio(*kept_rows[0], m);
    const bool head_smaller = head_ratio && *head_ratio <= 0.88;
    if (apart(*kept_rows[0], kept_rows[1]->mean_y - kept_rows[0]->mean_y) ||
        (head_smaller && kept_rows[1]->mean_y - kept_rows[0]->mean_y > column_step)) {
        head = (kept_rows[0]->mean_y + kept_rows[1]->mean_y) / 2;
    }
    const std::size_t n = kept_rows.size();
    if (apart(*kept_rows[n - 1], kept_rows[n - 1]->mean_y - kept_rows[n - 2]->mean_y)) {
        foot = (kept_rows[n - 2]->mean_y + kept_rows[n - 1]->mean_y) / 2;
    } else if (core::is_page_number_line(kept_rows[n - 1]->text) && kept_rows[n - 1]->right - kept_rows[n - 1]->left < 6 * m.em) {
        // The page's number under the notes set smaller at the columns'
        // foot: the notes stand closer than the body's lines, and the number
        // stands under them by more than their own step (yet less than the
        // body's). It is the page's foot, not the last line of a column.
        const double gap = kept_rows[n - 1]->mean_y - kept_rows[n - 2]->mean_y;
        const double notes_step = kept_rows[n - 2]->mean_y - kept_rows[n - 3]->mean_y;
        const std::optional<double> notes_ratio = width_ratio(*kept_rows[n - 2], m);
        if (notes_ratio && *notes_ratio <= 0.88 && notes_step < 0.9 * m.spacing && gap > 1.15 * notes_step) {
            foot = (kept_rows[n - 2]->mean_y + kept_rows[n - 1]->mean_y) / 2;
        }
    }
    auto centre_y = [](const OcrPageBox& b) { return (b.top + b.bottom) / 2; };
    auto speck = [&](const OcrPageBox& b) { return core::char_count(b.text) < 2 && b.right - b.left < m.em; };
    std::vector<const OcrPageBox*> inner;
    double x0 = INFINITY, x1 = -INFINITY;
    for (const OcrPageBox& b : boxes) {
        if (speck(b) || centre_y(b) < head || centre_y(b) > foot) continue;
        inner.push_back(&b);
        x0 = std::min(x0, b.left);
        x1 = std::max(x1, b.right);
    }
    if (inner.size() < fewest_rows || !(x1 - x0 > 12 * m.em)) return std::nullopt;
    // The band of the middle half of the text that the fewest boxes cross,
    // as wide as it runs with one box more across it: a speck, or a line
    // the recogniser read on into the other column, that crosses the
    // gutter of a turned page makes its band of fewest a sliver.
    // `reach` is how far a box must reach past a place on both sides to
    // cross it there.
    auto band_of_fewest = [&](double reach) {
        const double step = m.em / 4;
        std::vector<std::pair<double, std::size_t>> crossings;
        for (double x = x0 + (x1 - x0) / 4; x <= x1 - (x1 - x0) / 4; x += step) {
            crossings.emplace_back(x, static_cast<std::size_t>(std::count_if(inner.begin(), inner.end(), [&](const OcrPageBox* b) {
                                       return b->left < x - reach && b->right > x + reach;
                                   })));
        }
        std::size_t fewest = inner.size();
        for (const auto& c : crossings) fewest = std::min(fewest, c.second);
        double g0 = 0, g1 = 0;
        for (std::size_t i = 0; i < crossings.size();) {
            std::size_t j = i;
            bool lowest = false;
            for (; j < crossings.size() && crossings[j].second <= fewest + 1; ++j) lowest = lowest || crossings[j].second == fewest;
            if (j > i && lowest && crossings[j - 1].first - crossings[i].first > g1 - g0) {
                g0 = crossings[i].first;
                g1 = crossings[j - 1].first;
            }
            i = std::max(j, i + 1);
        }
        return std::tuple{g0, g1, fewest};
    };
    // How far a box reaches into a column past the gutter, against how far
    // into the other: too little to hold one of its characters.
    auto sliver = [&](double into, double into_other) { return into < std::max(into_other / 4, 0.75 * m.em); };
    // A box across the gutter that is two lines read as one (a space in the
    // gutter between them, in CJK text, which has no spaces of its own to
    // fall there), or a column's line that took in a character of the line
    // beside it, is read apart below: it parts no columns.
    auto two_lines = [&](const OcrPageBox& b, double middle) {
        double wide = 0;
        const double units = char_units(b.text, &wide);
        return wide >= 0.8 * units && space_in_gutter(b, middle, m);
    };
    // At a gutter the book's other pages show, a box read on across it is
    // two lines as well (parted below) where it is CJK text of the body's
    // size that reaches far into both columns, its characters as wide as
    // the body's once the gutter is aside, or mostly CJK text with a space
    // in the gutter. That tells against the book's gutter no more, but it
    // tells nothing for a page of one column, whose lines measure so at any
    // gap.
    auto glued_lines = [&](const OcrPageBox& b, double g0, double g1) {
        double wide = 0;
        const double units = char_units(b.text, &wide);
        if (!(units > 0) || wide < 0.5 * units || b.left >= g0 - 6 * m.em || b.right <= g1 + 6 * m.em) return false;
        if (space_in_gutter(b, (g0 + g1) / 2, m)) return true;
        return wide >= 0.8 * units && std::abs((b.right - b.left - (g1 - g0)) / units - m.em) <= 0.15 * m.em;
    };
    auto across_gutter = [&](double g0, double g1, bool at_book = false) {
        return static_cast<std::size_t>(std::count_if(inner.begin(), inner.end(), [&](const OcrPageBox* b) {
            if (b->left >= g0 || b->right <= g1 || two_lines(*b, (g0 + g1) / 2)) return false;
            if (at_book && glued_lines(*b, g0, g1)) return false;
            return !sliver(g0 - b->left, b->right - g1) && !sliver(b->right - g1, g0 - b->left);
        }));
    };
    // The left column's full lines end at the gutter, and the right
    // column's text stands beside the left column's lines (a column at a
    // chapter's end may hold a line or two, at its top).
    auto two_columns = [&](double g0, double g1, std::size_t fewest, double reach) {
        if (g1 - g0 < 0.75 * m.em) return false;
        std::size_t full = 0;
        double top = INFINITY, bottom = -INFINITY;
        for (const OcrPageBox* b : inner) {
            if (b->right > g1 + reach) continue;
            full += g0 - b->right <= 1.5 * m.em && b->right - b->left >= 6 * m.em;
            top = std::min(top, centre_y(*b));
            bottom = std::max(bottom, centre_y(*b));
        }
        const bool beside = std::any_of(inner.begin(), inner.end(), [&](const OcrPageBox* b) {
            return b->left >= g0 && b->right - b->left >= 4 * m.em && centre_y(*b) >= top - m.spacing &&
                   centre_y(*b) <= bottom + m.spacing;
        });
        // Rows read across as one are few beside the lines the gutter ends;
        // a rough scan's recogniser reads more of them so.
        if (full >= 4 && beside && (reach > 0 ? 2 : 4) * std::min(fewest, across_gutter(g0, g1)) <= full) return true;
        // Columns of verse end their lines far short of the gutter: where no
        // line crosses it and most long lines of the left column have one
        // long line of the right column on their row (each side one line
        // there, no table's row of several cells), the page is two columns.
        if (reach > 0 || fewest > 0) return false;
        const double middle = (g0 + g1) / 2;
        std::size_t lefts = 0, paired = 0;
        for (const OcrPageBox* b : inner) {
            if (b->right > middle || b->right - b->left < 4 * m.em) continue;
            ++lefts;
            std::size_t on_left = 0, on_right = 0, long_right = 0;
            for (const OcrPageBox* c : inner) {
                if (std::abs(centre_y(*c) - centre_y(*b)) > 0.4 * m.spacing) continue;
                if (c->right <= middle) {
                    ++on_left;
                } else if (c->left >= middle) {
                    ++on_right;
                    long_right += c->right - c->left >= 4 * m.em;
                }
            }
            paired += on_left == 1 && on_right == 1 && long_right == 1;
        }
        return paired >= 4 && 3 * paired >= 2 * lefts;
    };
    // A page whose columns hold too few lines to show their gutter (a
    // chapter's short end, its columns balanced), or whose few lines of one
    // column show a band far from it (a turned page's rows read on across
    // the gutter, beside a right column of a few lines), is read at the
    // gutter the book's other pages show, as far from the left edge of the
    // page's text, where no line crosses it and lines stand on both sides of
    // it, beside each other. Sets `g0` and `g1` where it is.
    double g0 = 0, g1 = 0;
    auto at_book_gutter = [&]() {
        const double at = x0 + *book_gutter;
        double a = -INFINITY, b = INFINITY, top = INFINITY, bottom = -INFINITY;
        std::size_t on_left = 0, on_right = 0;
        for (const OcrPageBox* box : inner) {
            // The left column's first lines may be read on into the
            // right column's (a turned page's rows): they are its top still.
            if (box->left < at && box->right - box->left >= 4 * m.em) top = std::min(top, centre_y(*box));
            if (box->right <= at) {
                a = std::max(a, box->right);
                if (box->right - box->left < 4 * m.em) continue;
                ++on_left;
                top = std::min(top, centre_y(*box));
                bottom = std::max(bottom, centre_y(*box));
            } else if (box->left >= at) {
                b = std::min(b, box->left);
            }
        }
        // A right column of a few lines at the head of the left one's
        // (the book's last page, its text run on past the left column's
        // foot) is that column's start all the same: no line of it
        // stands further down. Its first lines may be read on from the
        // left column's, a space in the gutter between the two, and on a
        // turned page it may stand a line higher than the left one.
        std::size_t at_head = 0, read_on = 0, further_down = 0;
        for (const OcrPageBox* box : inner) {
            const bool right_line = box->left >= at && box->right - box->left >= 4 * m.em;
            on_right += right_line && centre_y(*box) >= top - m.spacing && centre_y(*box) <= bottom + m.spacing;
            at_head += right_line && centre_y(*box) <= top + 1.5 * m.spacing;
            further_down += right_line && centre_y(*box) > top + 1.5 * m.spacing;
            read_on += box->left < at && box->right > at && two_lines(*box, at) && centre_y(*box) <= top + 0.5 * m.spacing;
        }
        const std::size_t heads = at_head + read_on;
        const bool started = heads >= 1 && heads <= 4 && further_down == 0 && on_left >= 3 * heads;
        if (started && read_on > 0 && b == INFINITY) b = at + (at - a);
        if (!(b - a >= 0.5 * m.em) || on_left < 3 || (on_right < 3 && !started) || across_gutter(a, b, true) > 0) {
            return false;
        }
        g0 = a;
        g1 = b;
        return true;
    };
    auto [f0, f1, fewest] = band_of_fewest(0);
    g0 = f0;
    g1 = f1;
    if (!two_columns(g0, g1, fewest, 0)) {
        // On a rough scan the recogniser reads a character of the other
        // column onto a line's end, or a line's box reaches into a narrow
        // gutter: the gutter is then the band that no box reaches across by
        // more than such a character and the space before it.
        const double reach = 1.5 * m.em;
        auto [c0, c1, few] = band_of_fewest(reach);
        // Its edges are where most of the left column's lines end and most
        // of the right column's start, near its middle.
        const double mid = (c0 + c1) / 2;
        std::vector<double> ends, starts;
        for (const OcrPageBox* b : inner) {
            if (b->left < mid - reach && b->right > mid - 3 * m.em && b->right < mid + reach) ends.push_back(b->right);
            if (b->right > mid + reach && b->left < mid + 3 * m.em && b->left > mid - reach) starts.push_back(b->left);
        }
        g0 = ends.empty() ? mid - 0.5 * m.em : densest(ends, 0.5 * m.em).second;
        g1 = starts.empty() ? mid + 0.5 * m.em : densest(starts, 0.5 * m.em).first;
        if (g1 - g0 < 0.5 * m.em) g0 = mid - 0.5 * m.em, g1 = mid + 0.5 * m.em;
        fewest = few;
        if (c1 <= c0 || !two_columns(g0, g1, fewest, reach)) {
            if (!book_gutter || !at_book_gutter()) return std::nullopt;
        }
    }
    if (book_gutter && std::abs((g0 + g1) / 2 - x0 - *book_gutter) > 3 * m.em && !at_book_gutter()) return std::nullopt;
    if (gutter_at) *gutter_at = (g0 + g1) / 2 - x0;

    const double middle = (g0 + g1) / 2;
    // Whether a line of each column stands within a line step above or
    // below box `b`: `b` is on a row of the columns, not a line across them.
    // A line whose box took in a character or two of the line beside it
    // (below) is its column's line here too: the recogniser reads the rows
    // next to one it read across the gutter so as often as not. So is a box
    // read across the gutter with a space in it there, two lines side by
    // side (the rows at a column's head, all read so).
    auto on_rows_of_both = [&](const OcrPageBox& b) {
        auto beside = [&](bool left) {
            return std::any_of(inner.begin(), inner.end(), [&](const OcrPageBox* c) {
                const bool both = c->left < g0 - 4 * m.em && c->right > g1 + 4 * m.em && space_in_gutter(*c, middle, m);
                const bool in_left = both || c->right < g1 || (c->left < g0 && sliver(c->right - g1, g0 - c->left));
                const bool in_right = both || c->left > g0 || (c->right > g1 && sliver(g0 - c->left, c->right - g1));
                return c != &b && (left ? in_left : in_right) && c->right - c->left >= 4 * m.em &&
                       std::abs(centre_y(*c) - centre_y(b)) <= 1.5 * column_step;
            });
        };
        return beside(true) && beside(false);
    };
    // Whether a box read across the gutter is a right column's line whose
    // box the recogniser drew wide to its left: its few characters fill a
    // part of it only, and the left column's line on its row ends before it.
    auto drawn_wide_into_right = [&](const OcrPageBox& b, double units) {
        if (!(units > 0) || units * m.em >= b.right - b.left - (g1 - g0)) return false;
        return std::any_of(inner.begin(), inner.end(), [&](const OcrPageBox* c) {
            const double overlap = std::min(c->bottom, b.bottom) - std::max(c->top, b.top);
            return c != &b && overlap >= 0.5 * std::min(c->bottom - c->top, b.bottom - b.top) &&
                   c->right <= b.left + 0.25 * m.em;
        });
    };
    std::vector<OcrPageBox> in_left, in_right, across;
    for (const OcrPageBox& b : boxes) {
        const double cy = centre_y(b);
        // A character or two in the gutter, lower than the text's, is
        // neither column's: the recogniser's reading of a rough scan's grain.
        if (core::char_count(b.text) <= 2 && b.left > g0 - m.em && b.right < g1 + m.em && b.bottom - b.top < 0.8 * m.height &&
            cy > head && cy < foot) {
            continue;
        }
        if (cy < head || cy > foot) {
            across.push_back(b);
        } else if (b.left < g0 && b.right > g1) {
            // The recogniser now and then reads a line's end and the line
            // beside it across the gutter as one, a space between: at the
            // space that stands in the gutter they are two.
            std::optional<std::size_t> cut = space_in_gutter(b, middle, m);
            const double units = char_units(b.text);
            // Read as one without a space, a line of CJK text of the body's
            // size (its characters, the gutter aside, as wide as the body's)
            // that reaches far into both columns is two all the same:
            // the left column's part is as many of its characters as fill
            // its box, the gutter aside, from its start to the gutter.
            // So is a Latin line of the body's size that stands on a row of
            // both columns' lines (a line of each within a step above or
            // below it): its letters vary in width, so it parts at the word's
            // end nearest the gutter where one is near.
            double wide = 0;
            const bool cjk = units > 0 && (char_units(b.text, &wide), wide >= 0.8 * units);
            const double unit = units > 0 ? (b.right - b.left - (g1 - g0)) / units : 0;
            const bool latin = !cjk && units > 0 && b.bottom - b.top <= 1.25 * m.height &&
                               std::abs(unit - m.em) <= 0.25 * m.em && on_rows_of_both(b);
            if (!cut && b.left < g0 - 6 * m.em && b.right > g1 + 6 * m.em &&
                ((cjk && std::abs(unit - m.em) <= 0.15 * m.em) || latin)) {
                cut = glued_across(b, g0, unit, latin, m);
            }
            if (!cut) {
                // A column's line whose box took in a character or two of
                // the line beside it is that column's. So is a paragraph's
                // last word or two in the right column whose box the
                // recogniser drew wide over the gutter, where the left
                // column's line on that row ends before it: two lines of
                // one column share no row, and a line across the page has
                // none beside it.
                const double into_left = g0 - b.left, into_right = b.right - g1;
                if (sliver(into_right, into_left)) {
                    in_left.push_back({b.text, b.left, b.top, g0, b.bottom});
                } else if (sliver(into_left, into_right)) {
                    in_right.push_back({b.text, g1, b.top, b.right, b.bottom});
                } else if (drawn_wide_into_right(b, units)) {
                    in_right.push_back({b.text, std::max(g1, b.right - units * m.em), b.top, b.right, b.bottom});
                } else {
                    across.push_back(b);
                }
                continue;
            }
            in_left.push_back({std::string(core::trim(std::string_view(b.text).substr(0, *cut))), b.left, b.top, g0, b.bottom});
            std::string rest(core::trim(std::string_view(b.text).substr(*cut)));
            // A character or two that the box beside on its row begins
            // under is that line's start read twice.
            const double rest_left = b.right - char_units(rest) * m.em;
            const bool twice = char_units(rest) <= 2 && std::any_of(boxes.begin(), boxes.end(), [&](const OcrPageBox& c) {
                return &c != &b && c.left <= rest_left + 0.5 * m.em && c.left > g0 && c.right > b.right &&
                       centre_y(c) > b.top && centre_y(c) < b.bottom;
            });
            if (!twice) in_right.push_back({std::move(rest), g1, b.top, b.right, b.bottom});
        } else {
            ((b.left + b.right) / 2 < middle ? in_left : in_right).push_back(b);
        }
    }
    std::vector<PrintedLine> lefts = printed_lines(in_left), rights = printed_lines(in_right),
                             spans = printed_lines(across);
    if (lefts.empty() || rights.empty()) return std::nullopt;
    // Where each column's lines start: the start most of them share.
    auto start_of = [&](const std::vector<PrintedLine>& col) {
        std::vector<double> starts;
        for (const PrintedLine& l : col) starts.push_back(l.left);
        std::sort(starts.begin(), starts.end());
        std::size_t best = 0, best_count = 0;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            std::size_t j = i;
            while (j < starts.size() && starts[j] - starts[i] <= 0.5 * m.em) ++j;
            if (j - i > best_count) best = i, best_count = j - i;
        }
        return starts[best];
    };
    const double dx = column_offset(lefts, rights, start_of(rights) - start_of(lefts), m);
    auto move = [](PrintedLine& l, double by_x, double by_y) {
        l.left -= by_x;
        l.right -= by_x;
        for (auto& [from, to] : l.cells) from -= by_x, to -= by_x;
        l.mean_y += by_y;
    };
    // The bands between the lines across, top to bottom.
    std::vector<double> cuts;
    for (const PrintedLine& l : spans) cuts.push_back(l.mean_y);
    cuts.push_back(INFINITY);
    struct Band {
        double to, shift, right_shift;
    };
    std::vector<Band> bands;
    std::vector<PrintedLine> out;
    const double top_of_text = std::isfinite(head) ? kept_rows[0]->mean_y : kept_rows[0]->mean_y - m.spacing;
    double shift = 0;
    std::size_t li = 0, ri = 0, si = 0;
    for (double cut : cuts) {
        std::vector<PrintedLine> l, r;
        while (li < lefts.size() && lefts[li].mean_y < cut) l.push_back(std::move(lefts[li++]));
        while (ri < rights.size() && rights[ri].mean_y < cut) r.push_back(std::move(rights[ri++]));
        // The notes set at the foot of each column (the left column's
        // reaching down as far as the right column's lines do: notes at a
        // chapter's end stand higher) go under both, the left column's first,
        // so that the left column's text goes on at the top of the right's
        // and the notes stand at the page's foot. A right column that begins
        // in the notes' smaller characters goes on with the left's notes. A
        // heading in the right column keeps no notes over it: the notes
        // follow the lines that cite them, in the left column, before it.
        std::vector<PrintedLine> l_notes, r_notes;
        if (!(cut < foot) && !l.empty() && !r.empty()) {
            const double right_foot = r.back().mean_y;
            const bool right_smaller = r.front().ink_units >= 6 && r.front().ink / r.front().ink_units <= 0.88 * m.em;
            l_notes = notes_at_foot(l, m);
            if (!l_notes.empty() && (right_smaller || l_notes.back().mean_y < right_foot - 0.5 * m.spacing)) {
                std::move(l_notes.begin(), l_notes.end(), std::back_inserter(l));
                l_notes.clear();
            }
            if (!l_notes.empty()) r_notes = notes_at_foot(r, m);
        }
        double right_shift = shift;
        if (!r.empty()) {
            const double top = l.empty() ? r.front().mean_y : std::min(l.front().mean_y, r.front().mean_y);
            const double bottom = l.empty() ? r.front().mean_y - m.spacing : std::max(l.back().mean_y, r.back().mean_y);
            right_shift = shift + bottom - top + m.spacing;
            // A heading set larger that the left column's foot cut (its
            // first line there, its rest at the right column's top) goes on
            // under its first line at its own size's step, as it would have
            // in one column: no gap of the columns' rows parts it.
            const PrintedLine &a = l.empty() ? r.front() : l.back(), &b = r.front();
            const double tall = std::max(a.height, b.height);
            // Its rest may be too short to tell its size by its box (capitals
            // read lower): its characters as wide as a larger size's tell.
            const bool b_larger = !body_sized(b, m) || (char_width(b) >= 1.2 * m.em && b.height >= m.height);
            if (!l.empty() && l_notes.empty() && !body_sized(a, m) && b_larger &&
                std::abs(a.height - b.height) <= 0.2 * tall && !ends_in_running_text(a.text) && !ends_in_running_text(b.text)) {
                right_shift = std::min(right_shift, shift + a.mean_y + std::max(1.25 * m.spacing, 1.5 * tall) - b.mean_y);
            }
        }
        // They stand under the lower column's last line as far as the left
        // column's stood under its text, the right column's a line of the
        // notes under the left's; what follows moves down as far.
        const double notes_at = l_notes.empty() ? 0
                                                : std::max(l.back().mean_y + shift, r.back().mean_y + right_shift) +
                                                      l_notes.front().mean_y - l.back().mean_y;
        for (PrintedLine& x : l) {
            move(x, 0, shift);
            out.push_back(std::move(x));
        }
        for (PrintedLine& x : r) {
            move(x, dx, right_shift);
            out.push_back(std::move(x));
        }
        double notes_shift = -INFINITY;
        if (!l_notes.empty()) {
            const double note_step =
                l_notes.size() >= 2 ? (l_notes.back().mean_y - l_notes.front().mean_y) / static_cast<double>(l_notes.size() - 1)
                                    : m.spacing;
            const double lowest = std::max(l_notes.back().mean_y, r_notes.empty() ? -INFINITY : r_notes.back().mean_y);
            const double by = notes_at - l_notes.front().mean_y;
            for (PrintedLine& x : l_notes) {
                move(x, 0, by);
                out.push_back(std::move(x));
            }
            const double r_by = r_notes.empty() ? 0 : out.back().mean_y + note_step - r_notes.front().mean_y;
            for (PrintedLine& x : r_notes) {
                move(x, dx, r_by);
                out.push_back(std::move(x));
            }
            notes_shift = out.back().mean_y - lowest;
        }
        bands.push_back({cut, shift, right_shift});
        shift = std::max(right_shift, notes_shift);
        if (si < spans.size()) {
            // A running line at the page's foot goes under the columns by
            // as far as the page's running lines stand apart, the same on
            // every page of the book however full its columns are, so that
            // it stands where the pages around have theirs.
            const double by = spans[si].mean_y > foot ? std::max(shift, spans[si].mean_y - top_of_text) : shift;
            if (spans[si].mean_y > foot && foot_moved) *foot_moved = by;
            move(spans[si], 0, by);
            out.push_back(std::move(spans[si++]));
        }
    }
    for (OcrFigure& f : figures) {
        const auto band = std::find_if(bands.begin(), bands.end(), [&](const Band& b) { return f.centre_y < b.to; });
        if (band == bands.end()) continue;
        if (f.centre_x > middle) {
            f.centre_x -= dx;
            f.centre_y += band->right_shift;
        } else {
            f.centre_y += band->shift;
        }
    }
    std::stable_sort(figures.begin(), figures.end(), [](const OcrFigure& a, const OcrFigure& b) { return a.centre_y < b.centre_y; });
    if (head_at && std::isfinite(head)) *head_at = kept_rows[0]->mean_y;
    return out;
}

// In a book whose pages are read in columns, a running line at the foot of
// a page of one column (a part's title page, a chapter's short end) goes
// where the pages read in columns put theirs (moved under their columns by
// `moved`), so that it stands where the pages around have theirs: a line
// of a few words set apart from the text above by a wide gap.
void place_feet_as_columns_do(std::vector<std::vector<PrintedLine>>& pages, const std::vector<char>& in_columns,
                              double moved, const BodyMeasure& m) {
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& lines = pages[p];
        if (in_columns[p] || lines.size() < 2) continue;
        PrintedLine& last = lines.back();
        // A row set clearly smaller than the text (a footer that prints the
        // page's address) is none of its lines, however long.
        const bool smaller = last.ink_units >= 6 && last.ink / last.ink_units <= 0.88 * m.em;
        const bool text_line = !smaller && std::any_of(last.cells.begin(), last.cells.end(), [&](const auto& c) {
            return c.second - c.first >= 10 * m.em;
        });
        if (!text_line && last.mean_y - lines[lines.size() - 2].mean_y > WIDE_GAP * m.spacing) last.mean_y += moved;
    }
}

// In a book whose pages are read in columns, the row over both columns at
// the head of a page, set apart from them, is its running header where most
// of those pages have such a row at one height and it is set no larger than
// the text: the title in force (a chapter's, a part's) changes with the
// chapters, and its words recur on too few pages to be known by them. So
// is the first line of a page of one column among them at that height, set
// apart from the text under it. The rows go; how many went from each page
// is counted.
std::vector<std::size_t> cut_column_headers(std::vector<std::vector<PrintedLine>>& pages,
                                            const std::vector<double>& head_rows, const BodyMeasure& m) {
    std::vector<std::size_t> cut(pages.size(), 0);
    std::vector<double> ys;
    std::size_t in_columns = 0;
    for (double y : head_rows) {
        if (std::isnan(y)) continue;
        ++in_columns;
        if (std::isfinite(y)) ys.push_back(y);
    }
    if (ys.size() < 3) return cut;
    const double at = median(ys);
    auto at_height = [&](double y) { return std::isfinite(y) && std::abs(y - at) <= 0.5 * m.spacing; };
    const auto rows = static_cast<std::size_t>(std::count_if(head_rows.begin(), head_rows.end(), at_height));
    if (rows < 3 || 2 * rows < in_columns) return cut;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& lines = pages[p];
        if (lines.size() < 2) continue;
        const PrintedLine& first = lines.front();
        // A page of one column among them (a chapter's short end) has its
        // header at that height too, apart from the text under it.
        const bool header = std::isnan(head_rows[p])
                                ? at_height(first.mean_y) && lines[1].mean_y - first.mean_y > 1.15 * m.spacing
                                : at_height(head_rows[p]) && std::abs(first.mean_y - head_rows[p]) <= 0.5 * m.height;
        if (!header || !body_sized(first, m)) continue;
        lines.erase(lines.begin());
        cut[p] = 1;
    }
    return cut;
}

// Where a page's text begins below a row set apart at its head, and how:
// the line under the row, when it is set larger than the body (a chapter's
// title at the head of its page), or when it and the one under it are of the
// body's size, a line step or a paragraph's gap apart. None where the page
// does not show it.
struct TextTop {
    bool heading = false;
    double y = 0;
};
std::optional<TextTop> text_top_under_head_row(const std::vector<PrintedLine>& lines, const BodyMeasure& m) {
    if (lines.size() < 3) return std::nullopt;
    if (!(lines[1].mean_y - lines[0].mean_y > PARAGRAPH_GAP * m.spacing)) return std::nullopt;
    if (!body_sized(lines[1], m)) return TextTop{true, lines[1].mean_y};
    const double step = lines[2].mean_y - lines[1].mean_y;
    if (!body_sized(lines[2], m) || step < 0.85 * m.spacing || step > WIDE_GAP * m.spacing) return std::nullopt;
    return TextTop{false, lines[1].mean_y};
}

// How far each page is moved down so that its text begins where the book's
// pages that begin as it does (with a heading, or with text) have theirs
// begin (see text_top_under_head_row): 0 for a page that does not show it,
// or shows it further off than a slanted photograph moves a page.
std::vector<double> vertical_shifts(const std::vector<std::vector<PrintedLine>>& pages, const BodyMeasure& m) {
    std::vector<double> out(pages.size(), 0.0);
    if (!(m.spacing > 0)) return out;
    std::vector<std::optional<TextTop>> tops;
    std::vector<double> known[2];
    for (const auto& lines : pages) {
        tops.push_back(text_top_under_head_row(lines, m));
        if (tops.back()) known[tops.back()->heading].push_back(tops.back()->y);
    }
    for (std::size_t p = 0; p < pages.size(); ++p) {
        if (!tops[p] || known[tops[p]->heading].size() < 3) continue;
        const double lift = median(known[tops[p]->heading]) - tops[p]->y;
        if (std::abs(lift) <= SLANT_SHIFT * m.spacing) out[p] = lift;
    }
    return out;
}

// In a book of one column, the row at the head of a page set apart from the
// text under it by more than a paragraph's gap is its running header where
// most pages have such a row at one height and those rows are set clearly
// smaller than the text (their characters' width across the line, or a CJK
// line's by width_ratio): the title in force changes with the chapters, and
// where a chapter is a page long its words recur on no other page. A row at
// that height that is set larger, or centred on the block and not clearly
// smaller, is a chapter's title at the head of its page, and stays. The rows
// go; how many went from each page is counted.
void cut_small_headers(std::vector<std::vector<PrintedLine>>& pages, const std::vector<std::optional<TextBlock>>& blocks,
                       std::vector<std::size_t>& cut, const BodyMeasure& m) {
    if (!(m.em > 0) || !(m.spacing > 0)) return;
    auto apart = [&](const std::vector<PrintedLine>& lines) {
        return lines.size() >= 2 && lines[1].mean_y - lines[0].mean_y > PARAGRAPH_GAP * m.spacing;
    };
    // How large a row is set against the body, where its characters tell.
    auto size_of = [&](const PrintedLine& l) -> std::optional<double> {
        if (const auto ratio = width_ratio(l, m)) return ratio;
        if (l.ink_units < 4) return std::nullopt;
        return char_width(l) / m.em;
    };
    std::vector<double> ys;
    std::size_t with_lines = 0;
    for (const auto& lines : pages) {
        if (lines.size() < 2) continue;
        ++with_lines;
        if (apart(lines)) ys.push_back(lines.front().mean_y);
    }
    if (ys.size() < 3) return;
    const double at = median(ys);
    auto at_height = [&](const PrintedLine& l) { return std::abs(l.mean_y - at) <= 0.5 * m.spacing; };
    std::vector<double> sizes;
    std::size_t rows = 0;
    for (const auto& lines : pages) {
        if (!apart(lines) || !at_height(lines.front())) continue;
        ++rows;
        if (const auto s = size_of(lines.front())) sizes.push_back(*s);
    }
    if (rows < 3 || 2 * rows < with_lines || 2 * sizes.size() < rows || median(sizes) > 0.9) return;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& lines = pages[p];
        if (!apart(lines) || !at_height(lines.front())) continue;
        const PrintedLine& first = lines.front();
        const auto s = size_of(first);
        // Centred, it is a title only where it is not set as clearly smaller
        // as the headers are: no chapter's title is smaller than its text.
        // Only a line of CJK characters tells that by its characters' width
        // (a title in Latin letters over CJK text has narrower ones).
        const auto across = width_ratio(first, m);
        const bool smaller = across && *across <= 0.9;
        // A row in the very words of the line under it is the title in force
        // over the chapter's own heading, which begins at the page's head:
        // the header, whatever its size and place.
        const bool over_its_heading =
            core::lines_alike(core::compact_lowercase(first.text), core::compact_lowercase(lines[1].text));
        if (!over_its_heading &&
            (!body_sized(first, m) || (s && *s > 1.0) || (!smaller && blocks[p] && centred_on(first, *blocks[p], m)))) {
            continue;
        }
        lines.erase(lines.begin());
        ++cut[p];
    }
}

}  // namespace

std::vector<core::PdfMarkedPage> lay_out_pages(const std::vector<const OcrPageLayout*>& pages,
                                               std::vector<std::string>* set_apart) {
    std::vector<std::vector<PrintedLine>> lines;
    for (const OcrPageLayout* p : pages) lines.push_back(printed_lines(p->boxes));
    BodyMeasure m = body_measure(lines);
    std::vector<std::vector<OcrFigure>> figures_of(pages.size());
    bool columns = false;
    std::vector<char> in_columns(pages.size(), 0);
    std::vector<double> feet_moved;
    // Where the row at the head of each page read in columns stands: NAN
    // for a page of one column, infinity for one with no such row.
    std::vector<double> head_rows(pages.size(), NAN);
    // Where each page read in columns has its gutter, from the left edge of its text, and how far its foot moved.
    std::vector<double> gutter_of(pages.size(), NAN), foot_of(pages.size(), NAN);
    const std::vector<std::vector<PrintedLine>> as_read = lines;
    auto read_page_in_columns = [&](std::size_t p, std::optional<double> book_gutter) {
        figures_of[p] = pages[p]->figures;
        double foot_moved = NAN, head_at = INFINITY, gutter = NAN;
        if (auto read = read_in_columns(pages[p]->boxes, as_read[p], m, figures_of[p], &foot_moved, &head_at, book_gutter,
                                        &gutter)) {
            lines[p] = std::move(*read);
            in_columns[p] = 1;
            head_rows[p] = head_at;
            foot_of[p] = foot_moved;
            gutter_of[p] = gutter;
        } else {
            figures_of[p] = pages[p]->figures;
        }
    };
    for (std::size_t p = 0; p < pages.size(); ++p) read_page_in_columns(p, std::nullopt);
    // Pages that did not show their columns are read at the gutter the
    // book's other pages show; so are pages that showed a gutter far from
    // it (a band a turned page's few lines in one column left).
    std::vector<double> gutters;
    for (double g : gutter_of) {
        if (!std::isnan(g)) gutters.push_back(g);
    }
    if (gutters.size() >= 2) {
        const double book_gutter = median(gutters);
        for (std::size_t p = 0; p < pages.size(); ++p) {
            if (in_columns[p] && std::abs(gutter_of[p] - book_gutter) <= 3 * m.em) continue;
            lines[p] = as_read[p];
            in_columns[p] = 0;
            head_rows[p] = NAN;
            foot_of[p] = NAN;
            read_page_in_columns(p, book_gutter);
        }
    }
    for (double f : foot_of) {
        if (!std::isnan(f)) feet_moved.push_back(f);
    }
    columns = std::find(in_columns.begin(), in_columns.end(), 1) != in_columns.end();
    // The rows of two columns measured as one line told wrong of the body's lines.
    if (columns) m = body_measure(lines);
    for (auto& page : lines) {
        std::vector<PrintedLine> kept;
        for (std::size_t i = 0; i < page.size(); ++i) {
            if (!speck_line(page, i, m)) kept.push_back(std::move(page[i]));
        }
        page = std::move(kept);
    }
    if (!feet_moved.empty()) place_feet_as_columns_do(lines, in_columns, median(feet_moved), m);
    place_lines_at_their_cells(lines, m);
    // The text block is as wide on every page, but each page (each side of
    // a spread, as a scan lies) has its own: where its lines start and end
    // when they show it, else where its right edge or its side's pages put it.
    std::vector<PageEdges> edges;
    std::vector<double> widths;
    for (const auto& page : lines) {
        edges.push_back(page_edges(page, m));
        const PageEdges& e = edges.back();
        if (e.left && e.right && *e.right - *e.left >= 4 * m.em) widths.push_back(*e.right - *e.left);
    }
    const double width = median(widths);
    std::vector<std::optional<TextBlock>> blocks(lines.size());
    std::vector<double> side_lefts[2];
    // A page whose lines show a block wider than the book's other pages do
    // is read against its own: the others hold lines that end short of the
    // edge all (verse), and their "block" is only the column those fill.
    std::vector<char> wider(lines.size(), 0);
    for (std::size_t p = 0; p < lines.size() && !widths.empty(); ++p) {
        const PageEdges& e = edges[p];
        if (e.left && e.right && std::abs(*e.right - *e.left - width) <= m.em) {
            blocks[p] = TextBlock{*e.left, *e.right};
            side_lefts[p % 2].push_back(*e.left);
        } else if (e.left && e.right && *e.right - *e.left > width + m.em) {
            blocks[p] = TextBlock{*e.left, *e.right};
            wider[p] = 1;
        }
    }
    // A page whose lines end where its side's block does (side's left plus
    // the book's width) shows that edge though no prose on it does: its
    // verses that reach it were wrapped there, when the book's prose shows
    // the width (see below).
    std::vector<char> edge_agrees(lines.size(), 0);
    for (std::size_t p = 0; p < lines.size() && !widths.empty(); ++p) {
        const std::vector<double>& side = side_lefts[p % 2];
        edge_agrees[p] = edges[p].right && !side.empty() && std::abs(*edges[p].right - (median(side) + width)) <= 0.5 * m.em;
    }
    for (std::size_t p = 0; p < lines.size() && !widths.empty(); ++p) {
        if (blocks[p]) continue;
        const PageEdges& e = edges[p];
        const std::vector<double>& side = side_lefts[p % 2].empty() ? side_lefts[1 - p % 2] : side_lefts[p % 2];
        // A right edge far from where the side's pages have theirs is the
        // end of short lines (a contents page), not the block's.
        const std::optional<double> side_left = side.empty() ? std::nullopt : std::optional<double>(median(side));
        if (e.right && (!side_left || std::abs(*e.right - (*side_left + width)) <= 3 * m.em)) {
            blocks[p] = TextBlock{*e.right - width, *e.right};
        } else if (side_left) {
            blocks[p] = TextBlock{*side_left, *side_left + width};
        } else if (e.left) {
            blocks[p] = TextBlock{*e.left, *e.left + width};
        }
    }
    if (widths.empty()) {
        // No page shows both its edges: the book's are the outermost its pages show.
        PageEdges book;
        for (const PageEdges& e : edges) {
            if (e.left) book.left = book.left ? std::min(*book.left, *e.left) : e.left;
            if (e.right) book.right = book.right ? std::max(*book.right, *e.right) : e.right;
        }
        for (std::size_t p = 0; p < lines.size() && book.left && book.right && *book.right - *book.left >= 4 * m.em; ++p) {
            blocks[p] = TextBlock{*book.left, *book.right};
        }
    }
    // Every page is moved so that its block stands where the book's does:
    // the lines that repeat from page to page then stand at one place.
    std::vector<double> block_lefts;
    for (std::size_t p = 0; p < lines.size(); ++p) {
        if (blocks[p] && !wider[p]) block_lefts.push_back(blocks[p]->left);
    }
    const double book_left = median(block_lefts);
    // A page with a wider block moves as the other pages of its side do.
    std::vector<double> side_shifts[2];
    for (std::size_t p = 0; p < lines.size(); ++p) {
        if (blocks[p] && !wider[p]) side_shifts[p % 2].push_back(book_left - blocks[p]->left);
    }
    std::vector<double> shifts(lines.size(), 0.0);
    for (std::size_t p = 0; p < lines.size(); ++p) {
        if (!blocks[p]) continue;
        const std::vector<double>& side = side_shifts[p % 2].empty() ? side_shifts[1 - p % 2] : side_shifts[p % 2];
        shifts[p] = wider[p] ? median(side) : book_left - blocks[p]->left;
        blocks[p] = TextBlock{blocks[p]->left + shifts[p], blocks[p]->right + shifts[p]};
        for (PrintedLine& l : lines[p]) {
            l.left += shifts[p];
            l.right += shifts[p];
            for (auto& [from, to] : l.cells) from += shifts[p], to += shifts[p];
        }
    }
    // A photographed page lies higher or lower in its image than the next
    // (a phone's slant moves the page's top corners each its own way), so
    // its running rows stand at no one height though they stand as far
    // above the page's text as the rows of any other page do. Each page
    // whose text shows where it begins (a row set apart at its head over
    // a chapter's title, or over body lines at the body's spacing) is moved
    // up or down so that that beginning stands where the book's pages that
    // begin so have theirs, by no more than such a slant moves a page.
    const std::vector<double> lifts = vertical_shifts(lines, m);
    for (std::size_t p = 0; p < lines.size(); ++p) {
        if (lifts[p] == 0) continue;
        for (PrintedLine& l : lines[p]) l.mean_y += lifts[p];
        for (OcrFigure& f : figures_of[p]) f.centre_y += lifts[p];
        if (std::isfinite(head_rows[p])) head_rows[p] += lifts[p];
    }
    const std::vector<FolioCut> folio_rows = cut_folio_cells(lines, blocks, m);
    std::vector<std::size_t> headers_cut = cut_column_headers(lines, head_rows, m);
    if (!columns) cut_small_headers(lines, blocks, headers_cut, m);
    for (std::size_t p = 0; p < lines.size(); ++p) {
        if (!blocks[p]) continue;
        mend_line_starts(lines[p], *blocks[p], m);
        join_justified_rows(lines[p], *blocks[p], m);
    }

    // Placed as a text layer's lines are, in points of a 12-point body
    // (heights grow upwards); a line near the body's size is of its size.
    const double scale = m.height > 0 ? 12.0 / m.height : 1.0;
    std::vector<std::vector<core::PdfPlacedLine>> placed(pages.size());
    std::vector<std::vector<std::string>> kept_indent(pages.size()), headings(pages.size());
    std::vector<std::vector<std::pair<PrintedLine, PrintedLine>>> heading_lines(pages.size());  // each one's first and last
    std::vector<std::string> folios(pages.size());
    std::vector<double> starts = snapped_starts(lines, m);
    std::size_t counted = 0;
    // Where the book's prose shows its block's edge on two pages at least,
    // of the book's width (the width is the prose's, not the verses' of a
    // book whose prose pages are the wider ones), a page of verses alone
    // whose lines reach the edge its side's pages have is measured by it too.
    std::vector<char> measured_at(pages.size(), 0);
    std::size_t prose_pages = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        measured_at[p] = blocks[p] && prose_shows_edge(lines[p], *blocks[p], m);
        prose_pages += measured_at[p] && !wider[p];
    }
    for (std::size_t p = 0; p < pages.size() && prose_pages >= 2; ++p) {
        if (blocks[p] && !wider[p] && edge_agrees[p]) measured_at[p] = 1;
    }
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto& page = lines[p];
        std::vector<double> ys;
        for (std::size_t i = 0; i < page.size(); ++i) {
            const double step = i == 0 ? 0 : page[i].mean_y - page[i - 1].mean_y;
            // A line far below the one before (a footer under a short page)
            // stands where it was read: the small shifts of the lines snapped
            // above it would move it off where the pages around have it.
            ys.push_back(i == 0 || step >= 2 * m.spacing
                             ? page[i].mean_y
                             : ys.back() + (std::abs(step - m.spacing) <= 0.1 * m.spacing ? m.spacing : step));
        }
        const std::optional<TextBlock> block = blocks[p];
        std::vector<LineRole> roles = block ? line_roles(page, *block, m) : std::vector<LineRole>(page.size(), LineRole::Unknown);
        if (block) {
            snap_item_starts(mark_hanging_items(page, roles, *block, m),
                             std::span<double>(starts).subspan(counted, page.size()), m);
        }
        const std::vector<double> foot_scales = foot_band_scales(page, m, true);
        const bool indents = std::find(roles.begin(), roles.end(), LineRole::BodyIndented) != roles.end();
        const bool measured = measured_at[p] != 0;
        // A line in the page-number form alone at the page's foot is the
        // page's number, whatever its neighbours show: set apart from the
        // text above it, or beside the footer at the foot (a turned page's
        // row, read as two lines where the turn set its ends apart). It
        // stays among the page's lines until they are marked: the pages
        // around compare theirs with it.
        if (page.size() >= 2 && core::is_page_number_line(page.back().text)) {
            const std::size_t n = page.size();
            const PrintedLine& number = page[n - 1];
            const PrintedLine& above = page[n - 2];
            const bool apart = number.mean_y - above.mean_y > WIDE_GAP * m.spacing;
            const bool beside_footer = n >= 3 && (number.left >= above.right || number.right <= above.left) &&
                                       number.mean_y - above.mean_y < m.spacing &&
                                       above.mean_y - page[n - 3].mean_y > WIDE_GAP * m.spacing;
            if (apart || beside_footer) folios[p] = number.text;
        }
        const std::size_t kept = page.size();
        std::size_t next = 0;
        const auto& figures = figures_of[p];
        auto place_figure = [&](const OcrFigure& f, double y) {
            placed[p].push_back({"[[KORDO_IMG:" + f.name + "]]", NAN, static_cast<float>(-y * scale), NAN, NAN});
        };
        for (std::size_t i = 0; i < kept; ++i) {
            const PrintedLine& l = page[i];
            // A picture beside a paragraph (its lines run on at their spacing
            // past it) follows the paragraph, which it never cuts.
            const bool parted = i == 0 || page[i].mean_y - page[i - 1].mean_y > WIDE_GAP * m.spacing ||
                                roles[i] == LineRole::Heading || roles[i] == LineRole::BodyIndented;
            while (parted && next < figures.size() && figures[next].centre_y <= l.mean_y) {
                const OcrFigure& f = figures[next++];
                place_figure(f, i == 0 ? std::min(f.centre_y, ys[i] - 1) : (ys[i - 1] + ys[i]) / 2);
            }
            std::string text = l.text;
            std::size_t last = i;  // the heading's last line, when it wraps
            // A heading's lost space comes back, so that the chapter rules
            // know it: in its first line, where its number stands, and in the
            // whole once its wrapped lines are on.
            // On a page whose paragraphs begin at an indent, a gap parts no
            // paragraphs: a heading alone between wide gaps is set apart by them.
            const bool alone = (i == 0 || page[i].mean_y - page[i - 1].mean_y > WIDE_GAP * m.spacing) &&
                               (i + 1 == kept || page[i + 1].mean_y - l.mean_y > WIDE_GAP * m.spacing);
            const bool apart = roles[i] == LineRole::Heading && (sets_apart(l, block, m) || (indents && alone));
            if (roles[i] == LineRole::Heading) {
                if (auto spaced = core::respace_glued_heading(text, apart)) text = std::move(*spaced);
            }
            while (roles[i] == LineRole::Heading && last + 1 < kept && wraps_heading(page, roles, last, block, m)) {
                const PrintedLine& more = page[++last];
                std::size_t end = text.size(), start = 0;
                if (core::joins_with_space(core::prev_char(text, end), core::next_char(more.text, start))) text += ' ';
                text += more.text;
            }
            // A verse the maker wrapped is one line, ending where its rest does.
            const bool verse = last == i && measured && wraps_verse(page, i, *block, m);
            if (verse && cut_word(l, page[i + 1])) {
                text.resize(text.size() - core::line_end_hyphen(text));
                text += page[++last].text;
            } else if (verse) {
                text += ' ' + page[++last].text;
            }
            if (roles[i] == LineRole::Heading) {
                if (auto spaced = core::respace_glued_heading(text, apart)) text = std::move(*spaced);
                headings[p].push_back(text);
                heading_lines[p].push_back({l, page[last]});
                if (set_apart && apart) set_apart->push_back(text);
            } else if (roles[i] == LineRole::BodyIndented) {
                kept_indent[p].push_back(text);
            }
            const double size = foot_scales[i] != 1.0 ? m.height * foot_scales[i] : placed_size(l, m);
            const std::size_t mark_at = roles[i] == LineRole::Heading ? std::string::npos : glued_mark_at(text);
            std::string mark = mark_at == std::string::npos ? std::string() : text.substr(mark_at);
            if (!mark.empty()) text.resize(core::trim_end(std::string_view(text).substr(0, mark_at)).size());
            // A centred heading tells nothing of where the text's lines start:
            // it is no indented first line, on a page set without indents too.
            const bool centred = roles[i] == LineRole::Heading && block && centred_on(l, *block, m);
            double x = centred ? NAN : starts[counted + i];
            double end = verse ? page[last].right : std::max(l.right, page[last].right);
            if (block && roles[i] != LineRole::Heading) std::tie(x, end) = within_block(x, end, *block, m);
            placed[p].push_back({std::move(text), static_cast<float>(x * scale), static_cast<float>(-ys[i] * scale),
                                 static_cast<float>(size * scale), static_cast<float>(end * scale)});
            if (!mark.empty()) {
                placed[p].push_back(glued_mark_line(std::move(mark), placed[p].back(), (l.height - m.height) * scale));
            }
            i = last;
        }
        counted += page.size();
        const double below = kept > 0 ? ys[kept - 1] + m.spacing : 0;
        while (next < figures.size()) {
            place_figure(figures[next], std::max(figures[next].centre_y, below));
            ++next;
        }
    }
    std::vector<core::PdfMarkedPage> marked = core::mark_placed_pages(placed, m.spacing * scale);
    join_headings_over_pages(marked, headings, heading_lines, blocks, m, set_apart);
    for (std::size_t p = 0; p < marked.size(); ++p) {
        std::string& text = marked[p].text;
        // The page's number, when it is still its last line.
        if (!folios[p].empty()) {
            std::size_t end = text.size();
            while (end > 0 && text[end - 1] == '\n') --end;
            const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
            const std::size_t from = start == std::string::npos ? 0 : start + 1;
            if (end > from && text.substr(from, end - from) == folios[p]) {
                std::size_t cut = from;
                while (cut > 0 && text[cut - 1] == '\n') --cut;
                text.erase(cut);
                ++marked[p].running;
            }
        }
        // The line of the page's text that is `line`, from `from` on.
        auto find_line = [&](std::string_view line, std::size_t from) {
            for (std::size_t at = text.find(line, from); at != std::string::npos; at = text.find(line, at + 1)) {
                if ((at == 0 || text[at - 1] == '\n') &&
                    (at + line.size() == text.size() || text[at + line.size()] == '\n')) {
                    return at;
                }
            }
            return std::string::npos;
        };
        // A page number cut from its row is a running line of its own where
        // the rest of the row stays; where it went too, the row was one.
        for (const std::string& row : folio_rows[p].rows) marked[p].running += find_line(row, 0) != std::string::npos;
        marked[p].running += folio_rows[p].footers_gone;
        marked[p].running += headers_cut[p];
        // A heading stands alone, a paragraph of its own.
        std::size_t from = 0;
        for (const std::string& line : headings[p]) {
            std::size_t at = find_line(line, from);
            if (at == std::string::npos) continue;
            if (at > 0 && !(at >= 2 && text[at - 2] == '\n')) text.insert(at++, 1, '\n');
            const std::size_t end = at + line.size();
            if (end < text.size() && !(end + 1 < text.size() && text[end + 1] == '\n')) text.insert(end, 1, '\n');
            from = end;
        }
        // A heading among the page's first lines begins a paragraph there,
        // whatever the line after it says of the page's start.
        std::size_t k = 0;
        for (std::size_t at = 0; at < text.size() && k < marked[p].edges.starts_at.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            if (end > at) {
                const std::string_view l(text.data() + at, end - at);
                if (std::find(headings[p].begin(), headings[p].end(), l) != headings[p].end()) {
                    marked[p].edges.starts_at[k] = core::PdfLineStart::Starts;
                }
                ++k;
            }
            at = end + 1;
        }
        // A paragraph's first line at the body's indent keeps its indent,
        // which tells the chapter rules and the reader it is text. One in the
        // very words of a heading of the page (a running footer that repeats
        // the chapter's title, gone by now) lends its indent to no heading.
        from = 0;
        for (const std::string& line : kept_indent[p]) {
            if (std::find(headings[p].begin(), headings[p].end(), line) != headings[p].end()) continue;
            const std::size_t at = find_line(line, from);
            if (at == std::string::npos) continue;
            text = text.substr(0, at) + std::string(INDENT) + text.substr(at);
            from = at + INDENT.size() + line.size();
        }
    }
    part_paragraphs_at_page_feet(marked, lines, blocks, measured_at, m);
    return marked;
}

namespace {

bool ends_sentence(std::string_view text) {
    if (text.empty()) return false;
    std::size_t pos = text.size();
    const char32_t c = core::prev_char(text, pos);
    for (char32_t e : {U'!', U'.', U'?', U'\u201D', U'\u3002', U'\u300D', U'\u300F', U'\uFF1F', U'\uFF01'}) {
        if (c == e) return true;
    }
    return false;
}

std::string layout_vertical(std::vector<Box> boxes, std::vector<OcrIllustration> ills) {
    std::vector<double> widths;
    for (const auto& b : boxes) widths.push_back(b.width);
    std::sort(widths.begin(), widths.end());
    const std::size_t n = widths.size();
    const double p = std::max(widths[std::min(3 * n / 4, n - 1)], 14.0);
    std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.cx > b.cx; });
    std::vector<std::vector<Box>> columns;
    for (auto& b : boxes) {
        if (!columns.empty() && std::abs(b.cx - columns.back().front().cx) <= 0.58 * p) {
            columns.back().push_back(std::move(b));
        } else {
            columns.push_back({std::move(b)});
        }
    }
    std::stable_sort(ills.begin(), ills.end(),
                     [](const OcrIllustration& a, const OcrIllustration& b) { return a.centre_x > b.centre_x; });
    std::string out;
    std::size_t next = 0;
    bool have_prev = false, prev_ended = false;
    double prev_x = 0;
    for (auto& col : columns) {
        std::stable_sort(col.begin(), col.end(), [](const Box& a, const Box& b) { return a.top < b.top; });
        const double x = col.front().cx;
        std::string text;
        for (const auto& b : col) text += b.text;
        bool emitted = false;
        while (next < ills.size() && ills[next].centre_x >= x) {
            emit_marker(out, ills[next++]);
            emitted = true;
        }
        if (have_prev && !emitted) {
            out += prev_ended || std::abs(prev_x - x) > 2.1 * p ? "\n\n" : "\n";
        } else if (!out.empty()) {
            out += "\n\n";
        }
        out += text;
        have_prev = true;
        prev_ended = ends_sentence(col.back().text);
        prev_x = x;
    }
    while (next < ills.size()) emit_marker(out, ills[next++]);
    return out;
}

bool cjk_class(char32_t c) {
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF60);
}

}  // namespace

std::string normalize_japanese_punctuation(std::string_view text) {
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < text.size();) chars.push_back(core::next_char(text, pos));
    std::string out;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        // No neighbour reads as U+0000, which is of no class below.
        const char32_t prev = i > 0 ? chars[i - 1] : 0;
        const char32_t next = i + 1 < chars.size() ? chars[i + 1] : 0;
        const bool near_cjk = cjk_class(prev) || cjk_class(next);
        if (c == U' ') {
            const bool after_mark =
                prev == 0x3001 || prev == 0x3002 || prev == 0x300C || prev == 0x300E || prev == 0xFF08;
            if (after_mark && cjk_class(next)) continue;
            out += ' ';
        } else if ((c == U',' || c == 0xFF0C) && near_cjk) {
            core::append_utf8(out, 0x3001);
        } else if ((c == U'.' || c == 0xFF0E) && near_cjk) {
            core::append_utf8(out, 0x3002);
        } else {
            core::append_utf8(out, c);
        }
    }
    return out;
}

OcrPageResult parse_ocr_page_result(const std::filesystem::path& page_image, std::uint64_t page_index,
                                    std::string_view reply, std::string_view language, std::string_view layout) {
    std::optional<std::pair<double, double>> centre;
    const auto page_png = read_whole_file(page_image);
    if (page_png) {
        if (auto size = png_header_size(*page_png)) centre = std::pair{size->first / 2.0, size->second / 2.0};
    }
    ReadBoxes read = read_boxes(reply, centre);
    std::vector<Box>& boxes = read.boxes;
    std::vector<OcrTextRect> rects;
    for (const auto& b : boxes) rects.push_back({b.left, b.top, b.left + b.width, b.top + b.height});
    std::vector<OcrIllustration> ills =
        page_png ? find_page_illustrations_in(*page_png, page_index + 1, rects) : std::vector<OcrIllustration>{};

    OcrPageResult result;
    for (const auto& ill : ills) result.images.push_back(ill.image);
    // What the layout of the book needs of the page: its lines and pictures
    // on the page turned straight about its centre.
    for (const auto& b : read.straight) {
        result.layout.boxes.push_back({b.text, b.left, b.top, b.left + b.width, b.top + b.height});
    }
    for (const auto& ill : ills) {
        const auto [x, y] = read.straighten(ill.centre_x, ill.centre_y);
        result.layout.figures.push_back({ill.image.name, x, y});
    }
    if (boxes.empty()) {
        for (const auto& ill : ills) emit_marker(result.text, ill);
        return result;
    }
    result.layout.vertical = layout == "vertical" || (layout != "horizontal" && choose_vertical(boxes));
    if (result.layout.vertical) {
        result.text = layout_vertical(std::move(boxes), std::move(ills));
    } else {
        std::vector<core::PdfMarkedPage> marked = lay_out_pages({&result.layout});
        result.text = std::string(core::trim(marked.front().text));
    }
    if (language == "ja") result.text = normalize_japanese_punctuation(result.text);
    return result;
}

std::string ocr_book_text(const std::vector<std::string>& page_texts, const std::vector<OcrPageLayout>& layouts,
                          std::string_view language, core::PdfLeftOut* left_out, std::vector<std::string>* set_apart) {
    const bool columns = std::any_of(layouts.begin(), layouts.end(), [](const OcrPageLayout& l) { return l.vertical; });
    if (columns || layouts.size() != page_texts.size()) {
        // Pages read in columns are laid out each on its own.
        core::PdfLeftOut record;
        std::vector<std::string> paragraphs = core::pdf_pages_to_paragraphs(page_texts, &record);
        if (paragraphs.empty()) return core::joined(page_texts, "\n\n");
        if (left_out) *left_out = std::move(record);
        // Headings whose space the recognition dropped, as far as their words and lines tell.
        return core::respace_glued_headings(core::join_page_blocks(paragraphs));
    }
    std::vector<const OcrPageLayout*> pages;
    for (const auto& l : layouts) pages.push_back(&l);
    std::vector<std::string> apart;
    std::vector<core::PdfMarkedPage> marked = lay_out_pages(pages, &apart);
    if (language == "ja") {
        for (auto& m : marked) m.text = normalize_japanese_punctuation(m.text);
        for (auto& h : apart) h = normalize_japanese_punctuation(h);
    }
    if (set_apart) {
        for (const auto& h : apart) set_apart->push_back(core::compact_lowercase(h));
    }
    return core::placed_pages_to_text(marked, left_out);
}

}  // namespace kordo::app
