#include "src/commands/ocr/ocr_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/ocr_headings.hpp"
#include "src/commands/ocr/ocr_files.hpp"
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
                    if (luma(img, x, y) < 238) ++dark;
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
                if (luma(img, g.x0 + i * sx, g.y0 + j * sy) < 235) ++dark;
            }
        }
        if (1000 * dark < 15 * samples) continue;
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

std::vector<Box> read_boxes(std::string_view reply) {
    std::vector<Box> boxes;
    auto v = json::parse(reply);
    if (!v || !v->is_object()) return boxes;
    const json::Value* code = v->find("code");
    const json::Value* data = v->find("data");
    if (!code || code->kind != json::Kind::UInt || code->uint_value != 100 || !data || !data->is_array()) return boxes;
    for (const auto& e : data->array) {
        if (!e.is_object()) continue;
        const json::Value* t = e.find("text");
        if (!t || !t->is_string()) continue;
        const std::string text(core::trim(t->string));
        if (text.empty()) continue;
        if (const json::Value* s = e.find("score")) {
            if (auto score = number(*s); score && *score < 0.35 && core::char_count(text) < 2) continue;
        }
        std::optional<double> minx, maxx, miny, maxy;
        if (const json::Value* b = e.find("box"); b && b->is_array()) {
            for (const auto& p : b->array) {
                if (!p.is_array() || p.array.size() < 2) continue;
                auto x = number(p.array[0]), y = number(p.array[1]);
                if (!x || !y) continue;
                minx = minx ? std::min(*minx, *x) : *x;
                maxx = maxx ? std::max(*maxx, *x) : *x;
                miny = miny ? std::min(*miny, *y) : *y;
                maxy = maxy ? std::max(*maxy, *y) : *y;
            }
        }
        Box box{text, 0, 0, 0, 0, 0, 0};
        if (minx && *maxy > *miny) {
            box.left = *minx;
            box.cx = (*minx + *maxx) / 2;
            box.top = *miny;
            box.cy = (*miny + *maxy) / 2;
            box.width = std::max(*maxx - *minx, 1.0);
            box.height = std::max(*maxy - *miny, 1.0);
        } else {
            const double k = static_cast<double>(boxes.size());
            box.left = 0;
            box.width = 200;
            box.cx = 100;
            box.top = 20 * k;
            box.height = 16;
            box.cy = 20 * k + 8;
        }
        boxes.push_back(std::move(box));
    }
    return boxes;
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
};

bool wide_char(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000;
}

double char_units(std::string_view text) {
    double n = 0;
    for (std::size_t pos = 0; pos < text.size();) n += wide_char(core::next_char(text, pos)) ? 1.0 : 0.55;
    return n;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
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

// Where a paragraph begins on a page of printed lines, and which lines stand
// alone as headings. A paragraph begins at a first-line indent of about two
// characters (measured against the nearby lines, so a slightly tilted scan
// keeps its margin), or after a vertical gap clearly larger than the page's
// line spacing. A heading is a short line that is set larger, centred,
// framed by gaps above and below, or set at the margin between the end of one
// paragraph and an indented one, and does not end like running text.
struct LineBreaks {
    std::vector<bool> paragraph;  // a blank line before it
    std::vector<bool> heading;    // a blank line before and after it
    std::vector<bool> indented;   // set in from the margin near it
};

LineBreaks find_line_breaks(const std::vector<PrintedLine>& lines) {
    const std::size_t n = lines.size();
    LineBreaks out{std::vector<bool>(n, false), std::vector<bool>(n, false), std::vector<bool>(n, false)};
    if (n == 0) return out;
    std::vector<double> heights, char_widths, steps;
    double body_left = 1e300, body_right = -1e300;
    for (std::size_t i = 0; i < n; ++i) {
        const PrintedLine& l = lines[i];
        heights.push_back(l.height);
        if (l.units >= 6) char_widths.push_back((l.right - l.left) / l.units);
        if (l.units >= 4) {
            body_left = std::min(body_left, l.left);
            body_right = std::max(body_right, l.right);
        }
        if (i > 0) steps.push_back(l.mean_y - lines[i - 1].mean_y);
    }
    const double line_height = median(heights);
    const double em = char_widths.empty() ? 0.85 * line_height : median(char_widths);
    if (body_left > body_right) {
        for (const auto& l : lines) {
            body_left = std::min(body_left, l.left);
            body_right = std::max(body_right, l.right);
        }
    }
    const double body_centre = (body_left + body_right) / 2;
    // The line spacing is only known from a few lines on.
    const double spacing = steps.size() >= 2 ? median(steps) : 0;
    auto gap_before = [&](std::size_t i) {
        if (i == 0) return true;
        const double step = lines[i].mean_y - lines[i - 1].mean_y;
        if (step > 1.65 * std::max(lines[i].height, lines[i - 1].height)) return true;
        return spacing > 0 && step > 1.4 * spacing;
    };
    // The left margin near a line: the leftmost start among its neighbours of some length.
    auto margin_near = [&](std::size_t i) {
        double m = lines[i].left;
        const std::size_t from = i >= 5 ? i - 5 : 0, to = std::min(n, i + 6);
        for (std::size_t j = from; j < to; ++j) {
            if (lines[j].units >= 4) m = std::min(m, lines[j].left);
        }
        return m;
    };
    auto indent_of = [&](std::size_t i) { return lines[i].left - margin_near(i); };
    auto ends_short = [&](std::size_t i) { return lines[i].right < body_right - 3 * em; };
    for (std::size_t i = 0; i < n; ++i) {
        const PrintedLine& l = lines[i];
        const double indent = indent_of(i);
        const bool short_line = l.units <= 30 && ends_short(i);
        const bool larger = l.height >= 1.25 * line_height;
        const bool centred = indent >= 3 * em && std::abs((l.left + l.right) / 2 - body_centre) <= 1.5 * em;
        const bool alone = gap_before(i) && (i + 1 == n || gap_before(i + 1)) && n > 2;
        // Set at the margin between a paragraph's last line and an indented
        // first line: a heading in the body's own size, without room around it.
        const bool framed = indent < em && i > 0 && ends_short(i - 1) && i + 1 < n && indent_of(i + 1) >= em;
        out.heading[i] = short_line && !ends_in_running_text(l.text) && (larger || centred || alone || framed);
        out.paragraph[i] = out.heading[i] || indent >= em || gap_before(i) || (i > 0 && out.heading[i - 1]);
        out.indented[i] = indent >= em;
    }
    return out;
}

std::string layout_horizontal(std::vector<Box> boxes, const std::vector<OcrIllustration>& ills) {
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
        PrintedLine line;
        line.left = group.front().left;
        line.right = line.left;
        double sum = 0;
        for (const auto& b : group) {
            sum += b.cy;
            line.height = std::max(line.height, b.height);
            line.right = std::max(line.right, b.left + b.width);
            if (!line.text.empty()) line.text += ' ';
            line.text += b.text;
        }
        line.mean_y = sum / static_cast<double>(group.size());
        line.units = char_units(line.text);
        lines.push_back(std::move(line));
    }
    const LineBreaks breaks = find_line_breaks(lines);

    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool emitted = false;
        while (next < ills.size() && ills[next].centre_y <= lines[i].mean_y) {
            emit_marker(out, ills[next++]);
            emitted = true;
        }
        if (!out.empty()) out += emitted || breaks.paragraph[i] ? "\n\n" : "\n";
        // An indented first line that reads like a heading whose space the
        // recognition dropped ("第五节体育课") keeps its indent: it is a
        // paragraph of the text, and the chapter rules must not take it.
        if (breaks.paragraph[i] && breaks.indented[i] && !breaks.heading[i] && core::is_glued_heading(lines[i].text)) {
            out += "\u3000\u3000";
        }
        out += lines[i].text;
    }
    while (next < ills.size()) emit_marker(out, ills[next++]);
    return out;
}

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
    std::vector<Box> boxes = read_boxes(reply);
    std::vector<OcrTextRect> rects;
    for (const auto& b : boxes) rects.push_back({b.left, b.top, b.left + b.width, b.top + b.height});
    std::vector<OcrIllustration> ills = find_page_illustrations(page_image, page_index + 1, rects);

    OcrPageResult result;
    for (const auto& ill : ills) result.images.push_back(ill.image);
    if (boxes.empty()) {
        for (const auto& ill : ills) emit_marker(result.text, ill);
        return result;
    }
    const bool vertical = layout == "vertical" || (layout != "horizontal" && choose_vertical(boxes));
    result.text = vertical ? layout_vertical(std::move(boxes), std::move(ills))
                           : layout_horizontal(std::move(boxes), ills);
    if (language == "ja") result.text = normalize_japanese_punctuation(result.text);
    return result;
}

}  // namespace kordo::app
