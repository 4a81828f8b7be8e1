#include "src/commands/ocr/ocr_perspective.hpp"

#include <algorithm>
#include <cmath>

namespace kordo::app {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

namespace {

// The most lines a page's slant is measured from: the search for its
// columns' edges takes a time that grows with the cube of their number.
constexpr std::size_t MOST_LINES = 300;

struct Weighed {
    double x, y, w;
};

struct Fit {
    double a = 0, b = 0, rms = 0;
};

// y = a + b x by least squares, each point weighed.
std::optional<Fit> fit_line(const std::vector<Weighed>& points) {
    double sw = 0, sx = 0, sy = 0;
    for (const Weighed& p : points) {
        sw += p.w;
        sx += p.w * p.x;
        sy += p.w * p.y;
    }
    if (!(sw > 0)) return std::nullopt;
    const double mx = sx / sw, my = sy / sw;
    double vxx = 0, vxy = 0;
    for (const Weighed& p : points) {
        vxx += p.w * (p.x - mx) * (p.x - mx);
        vxy += p.w * (p.x - mx) * (p.y - my);
    }
    Fit f;
    f.b = vxx > 1e-12 * sw ? vxy / vxx : 0;
    f.a = my - f.b * mx;
    double r = 0;
    for (const Weighed& p : points) r += p.w * (p.y - f.a - f.b * p.x) * (p.y - f.a - f.b * p.x);
    f.rms = std::sqrt(r / sw);
    return f;
}

// An edge of a column: line starts (or ends) on one straight line
// u = p + q v, `count` of them over `span` down the page.
struct Edge {
    double p = 0, q = 0, span = 0;
    std::size_t count = 0;
};

// The edges among the ends of lines (u, v): straight lines, near upright
// to the text lines (of slope `level`), that five ends or more lie on
// within a quarter of a line's height, over a long stretch of the page. A
// column's flush starts, its indented ones, its justified ends each make
// one; starts that only happen to line up (a centred heading over a line's
// start) are too few, and a staircase of indents is far from upright.
std::vector<Edge> edges_among(std::vector<std::pair<double, double>> ends, double em, double level) {
    std::vector<Edge> out;
    const double near = 0.25 * em;
    auto inliers = [&](double u0, double v0, double q) {
        std::vector<std::size_t> in;
        for (std::size_t k = 0; k < ends.size(); ++k) {
            if (std::abs(ends[k].first - (u0 + q * (ends[k].second - v0))) <= near) in.push_back(k);
        }
        return in;
    };
    auto fit_of = [&](const std::vector<std::size_t>& in) {
        std::vector<Weighed> points;
        for (std::size_t k : in) points.push_back({ends[k].second, ends[k].first, 1});
        return fit_line(points);
    };
    // The edge the ends `in` lie on, refitted to them, when it is one.
    auto edge_of = [&](std::vector<std::size_t> in) -> std::optional<std::pair<Edge, std::vector<std::size_t>>> {
        Edge e;
        for (int again = 0; again < 2; ++again) {
            const auto f = fit_of(in);
            if (!f) return std::nullopt;
            e.p = f->a;
            e.q = f->b;
            in = inliers(e.p, 0, e.q);
            if (in.size() < 5) return std::nullopt;
        }
        std::sort(in.begin(), in.end(), [&](std::size_t x, std::size_t y) { return ends[x].second < ends[y].second; });
        e.span = ends[in.back()].second - ends[in.front()].second;
        e.count = in.size();
        // An edge holds lines close down it, a line every few steps at least:
        // a few ends far apart (a running line's over the body's) that happen
        // to line up are none.
        if (e.span < 10 * em || static_cast<double>(e.count) * 4 * em < e.span || std::abs(e.q + level) > 0.15) {
            return std::nullopt;
        }
        // Its upper and lower halves run its way, each on its own: starts
        // at one place above and at another below (a table's cells over
        // flush lines) lie on a slanted line too, each half of it upright.
        const std::size_t half = in.size() / 2;
        for (auto part : {std::vector<std::size_t>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(half)),
                          std::vector<std::size_t>(in.begin() + static_cast<std::ptrdiff_t>(half), in.end())}) {
            const double reach = ends[part.back()].second - ends[part.front()].second;
            if (part.size() < 3 || reach < 4 * em) continue;
            const auto f = fit_of(part);
            if (!f || std::abs(f->b - e.q) * reach > near) return std::nullopt;
        }
        return std::pair{e, std::move(in)};
    };
    for (int round = 0; round < 4 && ends.size() >= 5; ++round) {
        std::optional<std::pair<Edge, std::vector<std::size_t>>> best;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            for (std::size_t j = i + 1; j < ends.size(); ++j) {
                const double dv = ends[j].second - ends[i].second;
                if (std::abs(dv) < 6 * em) continue;
                const double q = (ends[j].first - ends[i].first) / dv;
                if (std::abs(q + level) > 0.15) continue;
                std::vector<std::size_t> in = inliers(ends[i].first, ends[i].second, q);
                if (in.size() < 5 || (best && in.size() <= best->second.size())) continue;
                if (auto e = edge_of(std::move(in)); e && (!best || e->second.size() > best->second.size())) {
                    best = std::move(e);
                }
            }
        }
        if (!best) break;
        out.push_back(best->first);
        std::vector<std::size_t>& in = best->second;
        std::sort(in.begin(), in.end());
        for (auto k = in.rbegin(); k != in.rend(); ++k) ends.erase(ends.begin() + static_cast<std::ptrdiff_t>(*k));
    }
    return out;
}

}  // namespace

std::optional<PageStraightening> PageStraightening::slanted(const std::vector<ReadLine>& lines,
                                                            std::pair<double, double> centre, double scale,
                                                            double tilt) {
    if (!(scale > 0) || lines.size() > MOST_LINES) return std::nullopt;
    const auto [ox, oy] = centre;
    // In units of `scale` about the centre, so that the measures below hold
    // at any resolution.
    auto u_of = [&](double x) { return (x - ox) / scale; };
    auto v_of = [&](double y) { return (y - oy) / scale; };
    std::vector<double> heights;
    for (const ReadLine& l : lines) heights.push_back(l.height / scale);
    const double em = median(heights);
    if (!(em > 0)) return std::nullopt;

    // The text lines: each long one's slope s against where it crosses the
    // page's middle (u = 0), yc. Lines through one vanishing point to a side
    // of the page have s = a + b yc; parallel ones, b = 0. Lines whose
    // corners were read off fall outside and go; where some lines are
    // turned, the level ones are the upright boxes the engine gives of some
    // lines of a turned page, and go too. Too few lines to tell, and the
    // lines are parallel at the page's turn.
    std::vector<Weighed> slopes;
    for (const ReadLine& l : lines) {
        if (!l.long_line || !(l.right_x > l.left_x)) continue;
        const double s = (l.right_y - l.left_y) / (l.right_x - l.left_x);
        if (std::abs(s) > 0.2) continue;
        slopes.push_back({v_of(l.left_y) - s * u_of(l.left_x), s, u_of(l.right_x) - u_of(l.left_x)});
    }
    if (std::any_of(slopes.begin(), slopes.end(), [](const Weighed& p) { return p.y != 0; })) {
        std::erase_if(slopes, [](const Weighed& p) { return p.y == 0; });
    }
    bool converging = false;
    double a = tilt, b = 0;
    for (int round = 0; round < 3 && slopes.size() >= 6; ++round) {
        const auto level = fit_line(slopes);
        if (!level) break;
        std::vector<double> off;
        for (const Weighed& p : slopes) off.push_back(std::abs(p.y - level->a - level->b * p.x));
        const double keep = std::max(3 * 1.4826 * median(off), 0.003);
        std::erase_if(slopes, [&](const Weighed& p) { return std::abs(p.y - level->a - level->b * p.x) > keep; });
    }
    if (slopes.size() >= 6) {
        const auto level = fit_line(slopes);
        double y0 = slopes.front().x, y1 = y0;
        for (const Weighed& p : slopes) {
            y0 = std::min(y0, p.x);
            y1 = std::max(y1, p.x);
        }
        // The slopes change down the page by more than the corners of a
        // line's box may be read off by, and by much more than they scatter.
        converging = level && std::abs(level->b) * (y1 - y0) >= std::max(0.008, 3 * level->rms);
        if (converging) {
            a = level->a;
            b = level->b;
        }
    }
    if (!converging && !slopes.empty()) {
        double sw = 0, sa = 0;
        for (const Weighed& p : slopes) {
            sw += p.w;
            sa += p.w * p.y;
        }
        if (sw > 0) a = sa / sw;
    }

    // The columns' edges: each, u = p + q v, through one vanishing point
    // above or below the page has q = c + d p; parallel ones, d = 0; upright
    // to the lines, c = -a.
    std::vector<std::pair<double, double>> starts, ends;
    for (const ReadLine& l : lines) {
        starts.emplace_back(u_of(l.left_x), v_of(l.left_y));
        ends.emplace_back(u_of(l.right_x), v_of(l.right_y));
    }
    std::vector<Edge> edges = edges_among(std::move(starts), em, a);
    for (const Edge& e : edges_among(std::move(ends), em, a)) edges.push_back(e);
    double c = -a, d = 0;
    bool leaning = false;
    if (!edges.empty()) {
        std::vector<Weighed> qs;
        double p0 = edges.front().p, p1 = p0;
        for (const Edge& e : edges) {
            qs.push_back({e.p, e.q, static_cast<double>(e.count)});
            p0 = std::min(p0, e.p);
            p1 = std::max(p1, e.p);
        }
        auto fit = fit_line(qs);
        if (fit && p1 - p0 < 0.3) {
            // Edges close together tell their direction, not where they meet.
            for (Weighed& w : qs) w.x = 0;
            fit = fit_line(qs);
        }
        // Every edge on the one slant, to within a line start's play over
        // its length; any that is not, and the edges tell nothing.
        const bool agree = fit && std::all_of(edges.begin(), edges.end(), [&](const Edge& e) {
                               return std::abs(e.q - fit->a - fit->b * e.p) * e.span <= 0.3 * em;
                           });
        if (agree) {
            // Starts drift against the lines' upright by half a character
            // or more down the edges (a paragraph's start would read as an
            // indent, a flush line as set in), shown by two edges or more
            // with sixteen lines' ends among them: one edge whose starts
            // stand at two places (flush, half a character in) and so run
            // askew shows nothing.
            std::size_t drifting = 0, witnesses = 0;
            for (const Edge& e : edges) {
                if (std::abs(fit->a + fit->b * e.p + a) * e.span >= 0.4 * em) {
                    drifting += e.count;
                    ++witnesses;
                }
            }
            leaning = witnesses >= 2 && drifting >= 16;
            c = fit->a;
            d = fit->b;
        }
    }
    if (!converging && !leaning) return std::nullopt;
    // A slant a phone held over a page gives: the lines turned little at
    // the page's middle, the vanishing points well off the page.
    if (std::abs(a) > 0.1 || std::abs(c + a) > 0.15 || std::abs(b) > 0.25 || std::abs(d) > 0.25) return std::nullopt;

    // The vanishing line through the two vanishing points, (1, a, -b) and
    // (c, 1, -d), goes to infinity; then the lines' direction to level and
    // the edges' to upright, each at its length.
    const double l3 = 1 - a * c;
    if (!(l3 > 0.5)) return std::nullopt;
    const double l1 = (b - a * d) / l3, l2 = (d - b * c) / l3;
    const double nh = std::hypot(1.0, a), nv = std::hypot(c, 1.0);
    const double h0 = 1 / nh, h1 = a / nh, e0 = c / nv, e1 = 1 / nv;
    const double det = h0 * e1 - e0 * h1;
    if (!(det > 0.5)) return std::nullopt;
    PageStraightening out(centre, 0);
    out.scale_ = scale;
    out.projective_ = std::array<double, 9>{e1 / det, -e0 / det, 0, -h1 / det, h0 / det, 0, l1, l2, 1};
    // The page's every corner stays on its side of the vanishing line, well off it.
    for (double u : {-1.0, 1.0}) {
        for (double v : {-1.0, 1.0}) {
            if (1 + l1 * u + l2 * v < 0.5) return std::nullopt;
        }
    }
    return out;
}

std::pair<double, double> PageStraightening::operator()(double x, double y) const {
    const auto [ox, oy] = centre_;
    if (projective_) {
        const std::array<double, 9>& h = *projective_;
        const double u = (x - ox) / scale_, v = (y - oy) / scale_;
        const double w = h[6] * u + h[7] * v + h[8];
        return {ox + scale_ * (h[0] * u + h[1] * v) / w, oy + scale_ * (h[3] * u + h[4] * v) / w};
    }
    const double angle = std::atan(tilt_), c = std::cos(angle), sn = std::sin(angle);
    const double dx = x - ox, dy = y - oy;
    return {ox + dx * c + dy * sn, oy - dx * sn + dy * c};
}

}  // namespace kordo::app
