#include "epub-core/src/import/pdf_content.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <span>

#include <unicode/uchar.h>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_objects.hpp"
#include "epub-core/src/import/pdf_resources.hpp"

namespace kordo::core::pdf {

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The position after the literal string that opens at `open`: parentheses
// balance, and a backslash escapes the byte after it.
std::size_t literal_end(std::string_view data, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\\') {
            ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return i + 1;
        }
    }
    return data.size();
}

// "EI" standing alone at `at`: white space before it, and white space, a
// delimiter or the end of the data after it.
bool ends_inline_image(std::string_view data, std::size_t at) {
    if (data.substr(at, 2) != "EI" || at == 0 || !is_space(data[at - 1])) return false;
    return at + 2 == data.size() || is_content_delimiter(data[at + 2]);
}

}  // namespace

bool is_content_delimiter(char c) {
    switch (c) {
        case '/': case '[': case ']': case '(': case ')': case '<': case '>': case '{': case '}': case '%':
            return true;
        default:
            return is_space(c);
    }
}

ContentToken ContentLexer::next() {
    const std::size_t n = data_.size();
    while (pos_ < n) {
        const char c = data_[pos_];
        if (is_space(c)) {
            ++pos_;
            continue;
        }
        if (c == '%') {
            while (pos_ < n && data_[pos_] != '\r' && data_[pos_] != '\n') ++pos_;
            continue;
        }
        const std::size_t start = pos_;
        switch (c) {
            case '(':
                pos_ = literal_end(data_, start);
                return {ContentToken::Kind::String, data_.substr(start, pos_ - start)};
            case '<': {
                if (start + 1 < n && data_[start + 1] == '<') {
                    // A dictionary, nested ones and strings in it included.
                    int depth = 0;
                    while (pos_ < n) {
                        if (data_.substr(pos_, 2) == "<<") {
                            ++depth;
                            pos_ += 2;
                        } else if (data_.substr(pos_, 2) == ">>") {
                            pos_ += 2;
                            if (--depth == 0) break;
                        } else if (data_[pos_] == '(') {
                            pos_ = literal_end(data_, pos_);
                        } else if (data_[pos_] == '<') {
                            const std::size_t close = data_.find('>', pos_);
                            pos_ = close == std::string_view::npos ? n : close + 1;
                        } else {
                            ++pos_;
                        }
                    }
                    return {ContentToken::Kind::Dict, data_.substr(start, pos_ - start)};
                }
                const std::size_t close = data_.find('>', start);
                pos_ = close == std::string_view::npos ? n : close + 1;
                const std::size_t inner_end = close == std::string_view::npos ? n : close;
                return {ContentToken::Kind::HexString, data_.substr(start + 1, inner_end - start - 1)};
            }
            case '[':
                ++pos_;
                return {ContentToken::Kind::ArrayOpen, data_.substr(start, 1)};
            case ']':
                ++pos_;
                return {ContentToken::Kind::ArrayClose, data_.substr(start, 1)};
            case '/': {
                ++pos_;
                while (pos_ < n && !is_content_delimiter(data_[pos_])) ++pos_;
                return {ContentToken::Kind::Name, data_.substr(start + 1, pos_ - start - 1)};
            }
            case ')': case '>': case '{': case '}':
                ++pos_;  // stray: no token
                continue;
            default:
                break;
        }
        while (pos_ < n && !is_content_delimiter(data_[pos_])) ++pos_;
        const std::string_view word = data_.substr(start, pos_ - start);
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            return {ContentToken::Kind::Number, word, parse_number(word).value_or(0)};
        }
        if (word == "BI") skip_inline_image();
        return {ContentToken::Kind::Operator, word};
    }
    return {};
}

// From after "BI": the image's dictionary up to "ID", then its data, to
// after the "EI" that ends them. The data are skipped by their length when
// the dictionary gives it (or, unfiltered, by the picture's size); else at
// the first "EI" standing alone.
void ContentLexer::skip_inline_image() {
    double length = -1, width = 0, height = 0, bits = 8, components = 0;
    bool filtered = false, mask = false;
    for (ContentToken t = next(); t.kind != ContentToken::Kind::End; t = next()) {
        if (t.kind == ContentToken::Kind::Operator && t.raw == "ID") break;
        if (t.kind != ContentToken::Kind::Name) continue;
        const std::string_view key = t.raw;
        ContentToken v = next();
        if (v.kind == ContentToken::Kind::End) return;
        if (v.kind == ContentToken::Kind::Operator && v.raw == "ID") break;
        std::string_view first_item;
        if (v.kind == ContentToken::Kind::ArrayOpen) {
            for (ContentToken item = next(); item.kind != ContentToken::Kind::ArrayClose; item = next()) {
                if (item.kind == ContentToken::Kind::End) return;
                if (first_item.empty()) first_item = item.raw.empty() ? std::string_view("?") : item.raw;
            }
        }
        if (key == "L" || key == "Length") {
            length = v.number;
        } else if (key == "W" || key == "Width") {
            width = v.number;
        } else if (key == "H" || key == "Height") {
            height = v.number;
        } else if (key == "BPC" || key == "BitsPerComponent") {
            bits = v.number;
        } else if (key == "IM" || key == "ImageMask") {
            mask = v.raw == "true";
        } else if (key == "F" || key == "Filter") {
            filtered = v.kind != ContentToken::Kind::ArrayOpen || !first_item.empty();
        } else if (key == "CS" || key == "ColorSpace") {
            const std::string_view space = v.kind == ContentToken::Kind::ArrayOpen ? first_item : v.raw;
            if (space == "G" || space == "DeviceGray" || space == "I" || space == "Indexed") components = 1;
            if (space == "RGB" || space == "DeviceRGB") components = 3;
            if (space == "CMYK" || space == "DeviceCMYK") components = 4;
        }
    }
    const std::size_t n = data_.size();
    if (pos_ < n && is_space(data_[pos_])) ++pos_;  // the one white space byte after "ID"
    const std::size_t begin = pos_;
    if (mask) bits = components = 1;
    double size = length;
    if (size < 0 && !filtered && width > 0 && height > 0 && components > 0 && bits > 0) {
        size = height * std::ceil(width * components * bits / 8);
    }
    if (size >= 0 && size <= static_cast<double>(n - begin)) {
        std::size_t at = begin + static_cast<std::size_t>(size);
        while (at < n && is_space(data_[at])) ++at;
        if (data_.substr(at, 2) == "EI" && (at + 2 == n || is_content_delimiter(data_[at + 2]))) {
            pos_ = at + 2;
            return;
        }
    }
    for (std::size_t at = data_.find("EI", begin); at != std::string_view::npos; at = data_.find("EI", at + 1)) {
        if (ends_inline_image(data_, at)) {
            pos_ = at + 2;
            return;
        }
    }
    pos_ = n;
}

void string_bytes(const ContentToken& t, std::string& out) {
    out.clear();
    if (t.kind == ContentToken::Kind::String) {
        append_literal_string(t.raw, 0, out);
    } else if (t.kind == ContentToken::Kind::HexString) {
        int high = -1;
        for (char c : t.raw) {
            const int v = hex_digit(c);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
            } else {
                out.push_back(static_cast<char>(high * 16 + v));
                high = -1;
            }
        }
        if (high >= 0) out.push_back(static_cast<char>(high * 16));  // an odd last digit is followed by 0
    }
}

std::string name_text(std::string_view raw) {
    if (raw.find('#') == std::string_view::npos) return std::string(raw);
    std::string name(1, '/');
    name.append(raw);
    return parse_pdf_value(name).text;  // the object parser's name rules
}

std::array<std::size_t, 4> text_directions(std::string_view data) {
    std::array<std::size_t, 4> out{};
    Matrix tlm;
    for_each_placed_operator(data, [&](std::string_view op, std::span<const ContentToken> operands, const Matrix& ctm) {
        double v[6];
        if (op == "BT") {
            tlm = Matrix{};
        } else if (op == "Tm" && last_numbers(operands, 6, v)) {
            tlm = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
        } else if (op == "Tj" || op == "TJ" || op == "'" || op == "\"") {
            std::size_t bytes = 0;
            for (const ContentToken& t : operands) {
                if (t.kind == ContentToken::Kind::String || t.kind == ContentToken::Kind::HexString) bytes += t.raw.size();
            }
            const Matrix m = tlm.times(ctm);
            if (std::isfinite(m.a) && std::isfinite(m.b) && (m.a != 0 || m.b != 0)) {
                out[std::fabs(m.a) >= std::fabs(m.b) ? (m.a > 0 ? 0 : 2) : (m.b > 0 ? 1 : 3)] += bytes;
            }
        }
        return true;
    });
    return out;
}

bool last_numbers(std::span<const ContentToken> operands, std::size_t n, double* out) {
    if (operands.size() < n) return false;
    const auto last = operands.subspan(operands.size() - n);
    for (std::size_t k = 0; k < n; ++k) {
        if (last[k].kind != ContentToken::Kind::Number || !std::isfinite(last[k].number)) return false;
        out[k] = last[k].number;
    }
    return true;
}

}  // namespace kordo::core::pdf

namespace kordo::core::pdf {

namespace {

// A line that ends this close to the next one's start on its baseline
// continues in it (a list's number before its item is some third of an em
// from it); the narrowest gutter between columns (10 points at a 12-point
// size) is wider, and two columns' lines stay apart.
constexpr float JOIN_GAP = 0.6f;
// Joined parts this far apart are two words; a script this far from the
// glyph before it (ems of its line's size: a space).
constexpr float JOINED_WORD_GAP = 0.15f;
constexpr float SCRIPT_WORD_GAP = 0.25f;
// A run set smaller than its line by more than the rounding of sizes.
constexpr float SMALLER_RUN = 0.95f;
// CJK text is set without spaces, however its characters are spaced.
bool is_cjk(char32_t c) {
    return (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFFEF) || c >= 0x20000;
}

// Lines on one baseline: within a tenth of their size, or a point.
float baseline_slack(float size) { return std::max(1.0f, 0.1f * size); }
// Letters raised or lowered within a word (the A and E of a typesetter's
// logo) stand within half their line's size of its baseline, and the
// glyphs on either side touch them: kerned into them, or a hair apart.
constexpr float RAISED_IN_WORD = 0.5f;
constexpr float TOUCHING = 0.15f;
constexpr float KERNED_INTO = 0.5f;
constexpr std::size_t RAISED_LETTERS = 2;
// A gap on a line that pieces set over and under it fill (a sum's limits
// beside its sign, a fraction's parts): at most this many ems wide, each
// piece within an em of the baseline and of a few characters.
constexpr float FILLED_GAP = 4.0f;
constexpr float FILLED_REACH = 1.0f;
constexpr std::size_t FILLING_CHARS = 8;
// A displayed integral's upper limit, set at script size, stands a little
// over an em above the line: a piece that small is reached this far.
constexpr float SCRIPT_REACH = 1.3f;
constexpr float SCRIPT_SIZE = 0.85f;
// Ideographs set in a column (vertical writing) each stand an em under the
// one drawn before them, within a few tenths of an em of its left edge;
// lines of horizontal text stand further apart than this.
constexpr float COLUMN_STEP_MIN = 0.85f;
constexpr float COLUMN_STEP_MAX = 1.15f;
constexpr float COLUMN_SHIFT = 0.3f;

// A run drawn into a line's gap stands within half the line's size of its
// baseline (a word scaled about its middle moves off it), and is at most
// this many times as wide as the gap (a word scaled up overhangs its room).
constexpr float GAP_BASELINE = 0.5f;
constexpr float SCALED_WIDTH = 3.0f;
// Ruby over a line of wide characters: set at most this share of the
// line's size, its baseline this many of the line's sizes over the line's,
// at most this many of them wide and of a few bytes; the line holds this
// many wide characters for each narrow one at the least.
constexpr float RUBY_SIZE = 0.6f;
constexpr float RUBY_LOW = 0.7f;
constexpr float RUBY_HIGH = 1.4f;
constexpr float RUBY_WIDTH = 6.0f;
constexpr std::size_t MOST_RUBY_BYTES = 48;
constexpr std::size_t RUBY_NARROW = 4;
// Ems: room beside such a run wider than this is a cell's gap still (a
// tab stop, a table's next cell), not a word's.
constexpr float CELL_ROOM = 1.5f;

// A drop cap's height: the line a maker draws over the cap's top stands
// this many of the cap's sizes over its baseline (its top reaches into it,
// and the paragraph's line before it stands clear above), and the cap's box
// reaches this far under its baseline.
constexpr float CAP_OVER_LOW = 0.35f;
constexpr float CAP_OVER_HIGH = 0.72f;
constexpr float CAP_BOX_FOOT = 0.4f;

// A drop cap's run: one letter or digit, after the quotes or brackets that
// open its word.
bool is_cap_letter(std::string_view run) {
    std::size_t pos = 0;
    while (pos < run.size()) {
        const char32_t c = next_char(run, pos);
        if (is_alphanumeric(c)) return pos == run.size();
        const auto type = u_charType(static_cast<UChar32>(c));
        if (!(c == '"' || c == '\'' || type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION ||
              type == U_FINAL_PUNCTUATION)) {
            return false;
        }
    }
    return false;
}

// The run holds a letter or two and nothing else (no digit, unless
// `digits`: a raised number is a note's mark, which the notes read apart).
bool few_letters(std::string_view s, bool digits = false) {
    std::size_t letters = 0, pos = 0;
    while (pos < s.size()) {
        const char32_t c = next_char(s, pos);
        if (is_white_space(c)) continue;
        if (!(is_alphabetic(c) || (digits && c >= '0' && c <= '9')) || ++letters > RAISED_LETTERS) return false;
    }
    return letters > 0;
}

// The run holds at most `most` characters besides white space.
bool at_most_chars(std::string_view s, std::size_t most) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) {
        if (!is_white_space(next_char(s, pos)) && ++n > most) return false;
    }
    return n > 0;
}

// The run holds one character (a sign, a letter).
bool one_char(std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) n += !is_white_space(next_char(s, pos));
    return n == 1;
}

// A line that ends in three dots or more (spaced or not, or ellipses): a
// contents entry's leaders.
bool ends_in_leaders(std::string_view s) {
    std::size_t dots = 0, end = s.size();
    while (end > 0) {
        const char32_t c = prev_char(s, end);
        if (c == '.' || c == 0x00B7 || c == 0x2024) {
            ++dots;
        } else if (c == 0x2026) {
            dots += 3;
        } else if (!is_white_space(c)) {
            break;
        }
    }
    return dots >= 3;
}

// A page number: a few digits, or a roman numeral.
bool is_folio(std::string_view s) {
    s = trim(s);
    if (s.empty() || s.size() > 8) return false;
    const bool digits = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool roman = std::all_of(s.begin(), s.end(), [](char c) { return std::string_view("ivxlcdmIVXLCDM").find(c) != std::string_view::npos; });
    return digits || roman;
}

struct Part {
    std::size_t from = 0;  // the line's text in `text`
    std::size_t to = 0;
    std::size_t root = 0;  // the line it joins (itself when none)
};

// The page's usual step from a line to the next in its column: the median
// drop between lines drawn one after the other, one over the other, within
// three sizes of each other; NaN where none shows it.
float usual_step(const std::vector<LineMark>& marks, const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> drops;
    for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
        const std::size_t j = i + 1;
        const float drop = marks[i].y - marks[j].y;
        if (drop > 0 && drop <= 3 * marks[i].size && left[j] < right[i] && left[i] < right[j]) drops.push_back(drop);
    }
    if (drops.empty()) return NAN;
    std::nth_element(drops.begin(), drops.begin() + static_cast<std::ptrdiff_t>(drops.size() / 2), drops.end());
    return drops[drops.size() / 2];
}

}  // namespace

void place_lines_in_holes(std::string& text, std::vector<LineMark>& marks) {
    const std::size_t n = marks.size();
    // Lines: the search for the lines around each is quadratic in the page's lines.
    constexpr std::size_t MOST_LINES = 400;
    if (n < 3 || n > MOST_LINES) return;
    std::vector<float> left(n, NAN), right(n, NAN);
    for (std::size_t k = 0; k < n; ++k) {
        if (std::isfinite(marks[k].x) && std::isfinite(marks[k].end) && marks[k].end > marks[k].x) {
            left[k] = marks[k].x;
            right[k] = marks[k].end;
        }
    }
    auto known = [&](std::size_t k) { return std::isfinite(marks[k].y) && std::isfinite(left[k]) && marks[k].size > 0; };
    const float step = usual_step(marks, left, right);
    if (!std::isfinite(step) || step <= 0) return;
    auto over = [&](std::size_t a, std::size_t b) { return left[a] < right[b] && left[b] < right[a]; };
    bool moved = false;
    std::vector<std::size_t> placed;
    placed.reserve(n);
    // Where each line stands in `placed`, once it is there (n before).
    std::vector<std::size_t> at(n, n);
    for (std::size_t l = 0; l < n; ++l) {
        // The nearest lines over and under it that reach over it, of those drawn before it.
        std::size_t above = n, below = n;
        for (const std::size_t k : placed) {
            if (!known(l)) break;
            if (!known(k) || !over(k, l)) continue;
            if (marks[k].y > marks[l].y && (above == n || marks[k].y < marks[above].y)) above = k;
            if (marks[k].y < marks[l].y && (below == n || marks[k].y > marks[below].y)) below = k;
        }
        // Read one after the other, a hole between them where it stands.
        // The lines around it are of its own size: a running header and a
        // page number that a maker draws before the text make no hole for
        // each of the text's lines, nor does a note's mark raised over its
        // line and drawn apart from it make one.
        auto same_size = [&](std::size_t k) { return std::abs(marks[k].size - marks[l].size) <= 0.15f * marks[l].size; };
        const bool hole = above < n && below < n && at[above] < n && at[below] == at[above] + 1 &&
                          marks[above].y - marks[l].y >= 0.8f * step && marks[l].y - marks[below].y >= 0.8f * step &&
                          same_size(above) && same_size(below);
        if (hole) {
            const std::size_t to = at[below];
            placed.insert(placed.begin() + static_cast<std::ptrdiff_t>(to), l);
            for (std::size_t p = to; p < placed.size(); ++p) at[placed[p]] = p;
            moved = true;
        } else {
            at[l] = placed.size();
            placed.push_back(l);
        }
    }
    if (!moved) return;
    // The text again, its lines in their new order.
    std::string out;
    out.reserve(text.size() + 1);
    out.append(text, 0, std::min(marks[0].offset, text.size()));
    std::vector<LineMark> kept;
    kept.reserve(n);
    for (const std::size_t k : placed) {
        const std::size_t from = std::min(marks[k].offset, text.size());
        std::size_t to = k + 1 < n ? std::min(marks[k + 1].offset, text.size()) : text.size();
        to = std::max(from, to);
        if (to > from && text[to - 1] == '\n') --to;
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        LineMark m = marks[k];
        m.offset = out.size();
        out.append(text, from, to - from);
        kept.push_back(m);
    }
    if (!text.empty() && text.back() == '\n') out.push_back('\n');
    text = std::move(out);
    marks = std::move(kept);
}

void join_lines_by_position(std::string& text, std::vector<LineMark>& marks, std::vector<LineGap>* gaps) {
    const std::size_t n = marks.size();
    if (n < 2) return;
    std::vector<Part> parts(n);
    std::vector<std::size_t> measured;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t from = std::min(marks[k].offset, text.size());
        const std::size_t next = k + 1 < n ? std::min(marks[k + 1].offset, text.size()) : text.size();
        std::size_t to = next;
        if (to > from && text[to - 1] == '\n') --to;
        parts[k] = {from, std::max(from, to), k};
        const LineMark& m = marks[k];
        const bool one_line = text.find('\n', from) >= to;
        if (one_line && std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.size) && m.size > 0 &&
            std::isfinite(m.end) && m.end > m.x) {
            measured.push_back(k);
        }
    }
    if (measured.size() < 2) return;
    std::stable_sort(measured.begin(), measured.end(), [&](std::size_t a, std::size_t b) { return marks[a].y < marks[b].y; });
    // Each root's reach on its baseline, grown as lines join it, and the lines joined to it.
    std::vector<float> left(n), right(n);
    for (std::size_t k : measured) left[k] = marks[k].x, right[k] = marks[k].end;
    std::vector<std::vector<std::size_t>> joined_to(n);
    // A sign that fills a gap of a line from above, standing apart: the part
    // of the line it hangs over (n for none). It is read before that line.
    std::vector<std::size_t> hangs_over(n, n);
    auto part_text = [&](std::size_t k) { return std::string_view(text).substr(parts[k].from, parts[k].to - parts[k].from); };
    // Where the leaders of each root's line begin (a contents entry's dots); NaN where it has none.
    std::vector<float> leaders_from(n, NAN);
    for (std::size_t k : measured) {
        if (ends_in_leaders(part_text(k))) leaders_from[k] = marks[k].x;
    }
    bool joined = false;
    // The lines that are columns of vertical writing: read top to bottom,
    // never joined with a line on the baseline of their first glyph.
    std::vector<bool> column(n, false);
    auto join = [&](std::size_t into, std::size_t from) {
        if (into == from) return;
        for (std::size_t m : joined_to[from]) parts[m].root = into;
        joined_to[into].insert(joined_to[into].end(), joined_to[from].begin(), joined_to[from].end());
        std::vector<std::size_t>().swap(joined_to[from]);
        parts[from].root = into;
        joined_to[into].push_back(from);
        left[into] = std::min(left[into], left[from]);
        right[into] = std::max(right[into], right[from]);
        leaders_from[into] = std::fmin(leaders_from[into], leaders_from[from]);
        joined = true;
    };
    // CJK glyphs drawn one by one, each an em under the one before it, are a
    // column of vertical writing: one line in the order they were drawn.
    auto one_cjk = [&](std::size_t k) {
        const std::string_view run = trim(part_text(k));
        std::size_t pos = 0;
        return !run.empty() && is_cjk(next_char(run, pos)) && pos == run.size();
    };
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const LineMark& a = marks[k];
        const LineMark& b = marks[k + 1];
        if (!std::isfinite(a.x) || !std::isfinite(b.x) || !std::isfinite(a.y) || !std::isfinite(b.y) ||
            !std::isfinite(a.end) || !std::isfinite(b.end) ||
            !(a.size > 0) || std::abs(b.size - a.size) > 0.05f * a.size || !one_cjk(k) || !one_cjk(k + 1)) {
            continue;
        }
        const float step = a.y - b.y;
        if (step < COLUMN_STEP_MIN * a.size || step > COLUMN_STEP_MAX * a.size || std::abs(b.x - a.x) > COLUMN_SHIFT * a.size) {
            continue;
        }
        column[parts[k].root] = true;
        join(parts[k].root, k + 1);
    }
    // A letter or two raised, lowered or drawn mirrored inside a word (the
    // A and E of a typesetter's logo) join the lines whose glyphs touch them
    // on both sides: first, for the word's pieces on either side may stand
    // a letter's width apart, too far to join by the gap alone.
    // The lines within reach of a baseline stand together in `measured` (sorted by baseline).
    auto near = [&](float y, float reach) {
        auto lo = std::lower_bound(measured.begin(), measured.end(), y - reach,
                                   [&](std::size_t k, float v) { return marks[k].y < v; });
        auto hi = std::upper_bound(lo, measured.end(), y + reach, [&](float v, std::size_t k) { return v < marks[k].y; });
        return std::span<const std::size_t>(lo, hi);
    };
    // Where the lines on one baseline that begin at measured[g] end. The
    // slack is the larger line's: a subscript set small a point or so below
    // its line stands on that line's baseline, as the line sees it.
    auto baseline_row_end = [&](std::size_t g) {
        std::size_t h = g + 1;
        while (h < measured.size() &&
               marks[measured[h]].y - marks[measured[h - 1]].y <=
                   baseline_slack(std::max(marks[measured[h - 1]].size, marks[measured[h]].size))) {
            ++h;
        }
        return h;
    };
    // A drop cap: one letter (after the quote or bracket that opens its
    // word, which the letter's styling takes with it) set at least twice the
    // size of the lines beside it, which begin right of it, two of them or
    // more, the first standing within its height. It begins the first of
    // those lines, the word it starts made whole again ("O" "nce" is "Once").
    // A maker may place the cap under the line that holds the rest of its
    // word, that line drawn from the text's left edge over the cap's top, as
    // wide as the lines beside the cap (it was laid out beside it): the cap
    // begins that line, which counts among the cap's lines. The lines beside
    // the cap (and those at their place down to the foot of the cap's box)
    // stand for their paragraph where the cap does: they are set in for it,
    // no paragraph's first lines; the line drawn over the cap reaches as far
    // as it would beside it.
    std::vector<bool> drop_cap(n, false);
    std::vector<float> cap_left(n, NAN);
    std::vector<float> cap_end(n, NAN);
    for (const std::size_t k : measured) {
        const LineMark& cap = marks[k];
        if (!is_cap_letter(trim(part_text(k)))) continue;
        std::vector<std::size_t> beside;
        for (const std::size_t j : near(cap.y + 0.5f * cap.size, 0.75f * cap.size)) {
            const LineMark& l = marks[j];
            if (j == k || column[j] || cap.size < 2 * l.size || l.x < cap.end - 0.1f * l.size || l.x > cap.end + 1.5f * l.size ||
                l.y > cap.y + cap.size || l.y < cap.y - 0.3f * l.size) {
                continue;
            }
            beside.push_back(j);
        }
        if (beside.empty()) continue;
        std::ranges::sort(beside, [&](std::size_t a, std::size_t b) { return marks[a].y > marks[b].y; });
        const LineMark& top = marks[beside.front()];
        auto alike = [&](const LineMark& l) { return std::abs(l.size - top.size) <= 0.05f * top.size; };
        for (const std::size_t j : near(cap.y - CAP_BOX_FOOT * 0.5f * cap.size, CAP_BOX_FOOT * 0.5f * cap.size)) {
            const LineMark& l = marks[j];
            if (j != k && !column[j] && l.y < marks[beside.back()].y && alike(l) && std::abs(l.x - top.x) <= 0.1f * l.size &&
                marks[beside.back()].y - l.y <= 1.5f * l.size) {
                beside.push_back(j);
            }
        }
        std::optional<std::size_t> over;
        for (const std::size_t j : near(cap.y + 0.5f * (CAP_OVER_LOW + CAP_OVER_HIGH) * cap.size,
                                        0.5f * (CAP_OVER_HIGH - CAP_OVER_LOW) * cap.size)) {
            const LineMark& l = marks[j];
            if (j == k || column[j] || !alike(l) || l.y <= top.y || l.y - top.y > 1.5f * l.size || l.x > cap.x + 0.3f * l.size ||
                l.end <= cap.end || l.y < cap.y + CAP_OVER_LOW * cap.size || l.y >= cap.y + CAP_OVER_HIGH * cap.size) {
                continue;
            }
            if (!over || l.y < marks[*over].y) over = j;
        }
        if (beside.size() + (over ? 1 : 0) < 2) continue;
        drop_cap[k] = true;
        join(parts[over ? *over : beside.front()].root, k);
        for (const std::size_t j : beside) cap_left[j] = cap.x;
        if (over) {
            cap_left[*over] = cap.x;
            // Moved to where the lines beside the cap start; to the end of the
            // first of them where it comes within half a character of it (a
            // space the maker drew before the word's rest).
            const float moved = marks[*over].end + std::max(0.0f, top.x - marks[*over].x);
            cap_end[*over] = std::abs(moved - top.end) <= 0.5f * top.size ? std::max(moved, top.end) : moved;
        }
    }
    // Two runs of one baseline with a gap between them that pieces set
    // over and under the line fill from end to end (an inline sum's limits,
    // a fraction's numerator and denominator) are one line, and the pieces
    // within half an em of the baseline go into it where they stand. A piece
    // set higher (the sum's sign hanging from above, which the reference
    // reader reads as a line of its own) fills the gap but stays apart.
    for (std::size_t g = 0; g < measured.size();) {
        const std::size_t h = baseline_row_end(g);
        std::vector<std::size_t> row(measured.begin() + static_cast<std::ptrdiff_t>(g),
                                     measured.begin() + static_cast<std::ptrdiff_t>(h));
        g = h;
        if (row.size() < 2) continue;
        std::stable_sort(row.begin(), row.end(), [&](std::size_t a, std::size_t b) { return marks[a].x < marks[b].x; });
        for (std::size_t a = 0; a + 1 < row.size(); ++a) {
            const std::size_t i = row[a], j = row[a + 1];
            if (column[parts[i].root] || column[parts[j].root]) continue;
            const float em = std::max(marks[i].size, marks[j].size);
            const float from = marks[i].end, to = marks[j].x;
            if (!(to - from > JOIN_GAP * em && to - from <= FILLED_GAP * em)) continue;
            std::vector<std::size_t> pieces;
            for (const std::size_t k : near(marks[i].y, SCRIPT_REACH * em)) {
                const LineMark& m = marks[k];
                const float dy = std::abs(m.y - marks[i].y);
                if (dy <= baseline_slack(em) || (dy > FILLED_REACH * em && m.size > SCRIPT_SIZE * em)) continue;
                if (m.x < from - 0.1f * em || m.end > to + 0.1f * em || m.size > 1.05f * em ||
                    !at_most_chars(part_text(k), FILLING_CHARS)) {
                    continue;
                }
                pieces.push_back(k);
            }
            std::stable_sort(pieces.begin(), pieces.end(), [&](std::size_t p, std::size_t q) { return marks[p].x < marks[q].x; });
            float reach = from;
            bool joining = false, over = false, under = false;
            std::size_t filling = 0;
            for (const std::size_t k : pieces) {
                if (marks[k].x > reach + JOIN_GAP * em) break;
                reach = std::max(reach, marks[k].end);
                ++filling;
                joining = joining || std::abs(marks[k].y - marks[i].y) <= RAISED_IN_WORD * em;
                over = over || marks[k].y > marks[i].y;
                under = under || marks[k].y < marks[i].y;
            }
            // Pieces both over and under it (a displayed fraction's parts,
            // each further than half an em) fill it as well, and so does one
            // sign set over it alone (a radical's sign, which hangs from above
            // the text under it; an integral's upper limit).
            const bool sign_over = over && !under && filling == 1 && one_char(part_text(pieces.front()));
            if (!(joining || (over && under) || sign_over) || to > reach + JOIN_GAP * em) continue;
            if (sign_over) hangs_over[pieces.front()] = i;
            for (const std::size_t k : pieces) {
                if (std::abs(marks[k].y - marks[i].y) <= RAISED_IN_WORD * em && parts[k].root == k) join(parts[i].root, k);
            }
            join(parts[i].root, parts[j].root);
        }
    }
    // A subscript (a letter or two, or digits, lowered) joins the glyphs
    // it touches on its left even where the word ends with it (H₂SO₄). A
    // raised number or a letter or two (an exponent, an ordinal's ending, a
    // note's mark inside a line) joins them where its line goes on right
    // after it (a² + b², 2ⁿᵈ entries); one that ends its line is left to
    // the notes, which read it as the mark of a note.
    // No other run on its baseline within a few ems of it (another column's line may stand there).
    auto alone_on_baseline = [&](std::size_t j) {
        const LineMark& r = marks[j];
        const auto row = near(r.y, baseline_slack(r.size));
        return std::none_of(row.begin(), row.end(), [&](std::size_t q) {
            return q != j && marks[q].x < r.end + FILLED_GAP * r.size && marks[q].end > r.x - FILLED_GAP * r.size;
        });
    };
    for (std::size_t a = 0; a < measured.size(); ++a) {
        const std::size_t j = measured[a];
        const std::string_view run = std::string_view(text).substr(parts[j].from, parts[j].to - parts[j].from);
        if (parts[j].root != j || !joined_to[j].empty() || !(few_letters(run, true) || one_char(run))) continue;
        const bool letters = few_letters(run);
        const LineMark& r = marks[j];
        auto touches = [&](float gap, float em) { return gap >= -KERNED_INTO * em && gap <= TOUCHING * em; };
        std::optional<std::size_t> host, after, led;
        for (const std::size_t k : near(r.y, r.size * 2)) {
            if (column[parts[k].root]) continue;
            const LineMark& l = marks[k];
            const float dy = std::abs(l.y - r.y);
            const bool lowered = r.y < l.y && r.size <= l.size * 1.05f;
            const bool raised = r.y > l.y && r.size <= l.size * 1.05f;
            // A sign larger than the line, set lower or higher (a sum's sign
            // between its limits), between two runs of the line.
            const bool big = r.size > l.size * 1.05f && one_char(run);
            // A raised number or letters (an ordinal's "nd"), or such a sign,
            // stand within the gap that joins a line's runs of the text on
            // either side (a CJK glyph's side bearing is wider than a touch).
            auto goes_on = [&](float gap) {
                return touches(gap, l.size) || ((raised || big) && gap >= -0.1f * l.size && gap <= JOIN_GAP * l.size);
            };
            // Such a sign, alone on its baseline below the line's, that the
            // line begins right after (a displayed sum's sign before its
            // term) begins that line, where no run of the line ends before it.
            if (big && k != j && r.y < l.y && dy > baseline_slack(l.size) && dy <= RAISED_IN_WORD * l.size &&
                goes_on(l.x - r.end) && !led && alone_on_baseline(j)) {
                led = k;
            }
            if (k == j || dy <= baseline_slack(l.size) || dy > RAISED_IN_WORD * l.size || !goes_on(r.x - l.end) ||
                !(letters || lowered || raised || big)) {
                continue;
            }
            // The word goes on right after the letter, on the host's baseline;
            // the letter is no larger than the word (a line's size is that of
            // its first text, which may be another font's).
            for (const std::size_t q : near(l.y, baseline_slack(l.size))) {
                if (q != k && parts[q].root != j && goes_on(marks[q].x - r.end) &&
                    (big || r.size <= std::max(l.size, marks[q].size) * 1.05f)) {
                    host = parts[k].root;
                    after = parts[q].root;
                    break;
                }
            }
            if (!host && lowered && !big) host = parts[k].root;
            if (host) break;
        }
        if (!host && led) {
            const LineMark& l = marks[*led];
            const bool ends_before = std::ranges::any_of(near(l.y, baseline_slack(l.size)), [&](std::size_t q) {
                const float gap = r.x - marks[q].end;
                return q != j && gap >= -0.1f * l.size && gap <= JOIN_GAP * l.size;
            });
            if (!ends_before) host = parts[*led].root;
        }
        if (!host) continue;
        if (after) join(*host, *after);
        join(*host, j);
    }
    // Lines on one baseline next to each other, in the order they were drawn.
    for (std::size_t g = 0; g < measured.size();) {
        const std::size_t h = baseline_row_end(g);
        if (h - g >= 2) {
            std::vector<std::size_t> group(measured.begin() + static_cast<std::ptrdiff_t>(g),
                                           measured.begin() + static_cast<std::ptrdiff_t>(h));
            std::sort(group.begin(), group.end());  // in the order they were drawn
            // Again after a join: the line grown may now reach a piece drawn
            // before it (a few rounds; each is quadratic in the group).
            bool again = true;
            for (int round = 0; again && round < 4; ++round) {
                again = false;
                for (std::size_t a = 1; a < group.size(); ++a) {
                    const std::size_t j = group[a];
                    if (parts[j].root != j || column[j]) continue;
                    const float em = marks[j].size;
                    for (std::size_t b = 0; b < a; ++b) {
                        const std::size_t i = group[b];
                        if (parts[i].root != i || column[i]) continue;
                        const float before = left[i] - right[j];  // j left of i
                        const float after = left[j] - right[i];   // j right of i
                        const bool next_to = (before >= -0.1f * em && before <= JOIN_GAP * em) ||
                                             (after >= -0.1f * em && after <= JOIN_GAP * em);
                        // A page number that a contents line's leaders run on across ends that line.
                        const bool across_leaders = leaders_from[i] <= left[j] && left[j] < right[i] &&
                                                    is_folio(part_text(j));
                        // A letter or two at script size within the line's reach, a hair off its baseline:
                        // the subscript set under a raised letter that joined the line already (xᵢⁿ).
                        const bool under_script = marks[j].size <= SCRIPT_SIZE * marks[i].size && left[i] <= left[j] &&
                                                  right[j] <= right[i] && few_letters(part_text(j), true);
                        if (!next_to && !across_leaders && !under_script) continue;
                        join(i, j);
                        again = true;
                        break;
                    }
                }
            }
        }
        g = h;
    }
    if (!joined) return;
    std::vector<std::vector<std::size_t>> members(n);
    for (std::size_t k = 0; k < n; ++k) members[parts[k].root].push_back(k);
    std::string out;
    out.reserve(text.size() + 16);
    out.append(text, 0, std::min(marks[0].offset, text.size()));
    std::vector<LineMark> kept;
    kept.reserve(n);
    // The lines in the order they were drawn, a sign hung over a line drawn
    // before it moved to go right before that line.
    auto hung_late = [&](std::size_t k) { return hangs_over[k] < n && parts[k].root == k && parts[hangs_over[k]].root < k; };
    std::vector<std::vector<std::size_t>> hung(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (hung_late(k)) hung[parts[hangs_over[k]].root].push_back(k);
    }
    // Each line's gaps, which go with its text to the line it joins.
    std::vector<std::vector<std::size_t>> gaps_of(n);
    if (gaps) {
        for (std::size_t g = 0; g < gaps->size(); ++g) {
            if ((*gaps)[g].line < n) gaps_of[(*gaps)[g].line].push_back(g);
        }
    }
    std::vector<LineGap> new_gaps;
    std::vector<std::size_t> order;
    order.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (parts[k].root != k || hung_late(k)) continue;
        order.insert(order.end(), hung[k].begin(), hung[k].end());
        order.push_back(k);
    }
    for (const std::size_t k : order) {
        auto& mine = members[k];
        // Pieces that begin at one place (an exponent over a subscript) in the order they were drawn.
        if (!column[k]) {
            // A drop cap begins its line, wherever the line's text was drawn.
            auto from_left = [&](std::size_t a) { return drop_cap[a] ? -INFINITY : marks[a].x; };
            std::stable_sort(mine.begin(), mine.end(), [&](std::size_t a, std::size_t b) { return from_left(a) < from_left(b); });
        }
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        LineMark m = marks[k];
        m.offset = out.size();
        for (std::size_t p = 0; p < mine.size(); ++p) {
            const std::size_t q = mine[p];
            if (p > 0) {
                const std::size_t before = mine[p - 1];
                const float gap = marks[q].x - marks[before].end;
                std::size_t end = out.size(), start = parts[q].from;
                const bool cjk = is_cjk(prev_char(out, end)) || is_cjk(next_char(text, start));
                // A drop cap's word goes on in its line's first letters.
                std::size_t at = parts[q].from;
                const bool cap_word = drop_cap[before] && is_lowercase(next_char(text, at));
                // A script (set smaller, off the line's baseline) is a word of
                // its own only a space of the line's size off the glyph before
                // it: a justified line may set it a little apart (H₂O).
                const bool script = marks[q].size < SMALLER_RUN * marks[k].size &&
                                    std::abs(marks[q].y - marks[k].y) > baseline_slack(marks[k].size);
                const float word_gap = script ? SCRIPT_WORD_GAP * marks[k].size : JOINED_WORD_GAP * marks[q].size;
                if (gap > word_gap && !cjk && !cap_word && out.back() != ' ') out.push_back(' ');
            }
            for (const std::size_t g : gaps_of[q]) {
                LineGap moved = (*gaps)[g];
                moved.line = kept.size();
                moved.offset += out.size() - m.offset;
                moved.y = m.y;
                new_gaps.push_back(moved);
            }
            out.append(text, parts[q].from, parts[q].to - parts[q].from);
        }
        // The line stands where the text drawn first starts: a list's
        // number drawn after it hangs before it, and the item's next line
        // still stands under it.
        if (mine.size() > 1) m.end = right[k];
        if (std::isfinite(cap_left[k])) {
            m.x = cap_left[k];
            if (std::isfinite(cap_end[k])) m.end = std::max(m.end, cap_end[k]);
        }
        for (const std::size_t q : mine) {
            if (q == k || drop_cap[q]) continue;
            m.above = std::max(m.above, marks[q].y + marks[q].size - (m.y + m.size));
            m.below = std::max(m.below, m.y - marks[q].y);
        }
        m.first_sequence = marks[mine.front()].first_sequence;
        m.last_sequence = marks[mine.back()].last_sequence;
        kept.push_back(m);
    }
    if (!text.empty() && text.back() == '\n') out.push_back('\n');
    text = std::move(out);
    marks = std::move(kept);
    if (gaps) *gaps = std::move(new_gaps);
}

void put_runs_into_gaps(std::string& text, std::vector<LineMark>& marks, const std::vector<LineGap>& gaps) {
    const std::size_t n = marks.size();
    if (n < 2) return;
    std::vector<std::pair<std::size_t, std::size_t>> span(n);  // each line's text
    std::vector<std::size_t> measured;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t from = std::min(marks[k].offset, text.size());
        std::size_t to = k + 1 < n ? std::min(marks[k + 1].offset, text.size()) : text.size();
        if (to > from && text[to - 1] == '\n') --to;
        span[k] = {from, std::max(from, to)};
        const LineMark& m = marks[k];
        if (text.find('\n', from) >= span[k].second && std::isfinite(m.x) && std::isfinite(m.y) && m.size > 0 &&
            std::isfinite(m.end) && m.end > m.x) {
            measured.push_back(k);
        }
    }
    std::ranges::stable_sort(measured, [&](std::size_t a, std::size_t b) { return marks[a].y < marks[b].y; });
    auto line_text = [&](std::size_t k) { return std::string_view(text).substr(span[k].first, span[k].second - span[k].first); };
    std::vector<std::size_t> in_gap_of(n, n);
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> into(n);  // (gap, run) of each line
    // Ruby: a short run set small just over a line of wide characters, its
    // middle over them (the reading of the characters under it), goes into
    // that line after the characters it stands over, as a maker that sets
    // it inline reads. The characters of such a line stand evenly apart.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> ruby(n);  // (offset, run) of each line
    for (const std::size_t p : measured) {
        const LineMark& r = marks[p];
        const std::string_view run = trim(line_text(p));
        if (run.empty() || run.size() > MOST_RUBY_BYTES) continue;
        std::optional<std::size_t> base;
        for (const std::size_t b : measured) {
            const LineMark& l = marks[b];
            if (b == p || l.y >= r.y || (base && l.y <= marks[*base].y)) continue;
            base = b;
        }
        if (!base) continue;
        const LineMark& l = marks[*base];
        const float mid = 0.5f * (r.x + r.end);
        if (r.size > RUBY_SIZE * l.size || r.y - l.y < RUBY_LOW * l.size || r.y - l.y > RUBY_HIGH * l.size || mid <= l.x ||
            mid >= l.end || r.end - r.x > RUBY_WIDTH * l.size) {
            continue;
        }
        const std::string_view line = line_text(*base);
        std::size_t wide = 0, narrow = 0;
        for (std::size_t pos = 0; pos < line.size();) ++(is_cjk(next_char(line, pos)) ? wide : narrow);
        if (wide < 2 || RUBY_NARROW * narrow > wide) continue;
        // Where each character stands, in characters from the line's start.
        const float unit = (l.end - l.x) / (static_cast<float>(wide) + 0.5f * static_cast<float>(narrow));
        const float over = std::max(1.0f, std::round((r.end - r.x) / unit));
        const float last = (mid - l.x) / unit + 0.5f * over;
        float reached = 0;
        std::size_t at = 0;
        while (at < line.size() && reached < last - 0.25f) {
            reached += is_cjk(next_char(line, at)) ? 1.0f : 0.5f;
        }
        in_gap_of[p] = *base;
        ruby[*base].emplace_back(at, p);
    }
    for (std::size_t g = 0; g < gaps.size(); ++g) {
        const LineGap& gap = gaps[g];
        const std::size_t l = gap.line;
        if (l >= n || in_gap_of[l] < n || !(std::abs(marks[l].y - gap.y) <= 0.01f) || !(gap.to > gap.from) ||
            !(marks[l].size > 0)) {
            continue;
        }
        const std::size_t at = span[l].first + gap.offset;
        if (at >= span[l].second || (text[at] != '\t' && text[at] != ' ')) continue;
        const float reach = GAP_BASELINE * marks[l].size;
        auto lo = std::ranges::lower_bound(measured, marks[l].y - reach, {}, [&](std::size_t k) { return marks[k].y; });
        for (auto it = lo; it != measured.end() && marks[*it].y <= marks[l].y + reach; ++it) {
            const std::size_t p = *it;
            const LineMark& r = marks[p];
            const float middle = 0.5f * (r.x + r.end);
            if (p == l || in_gap_of[p] < n || !into[p].empty() || !ruby[l].empty() || middle <= gap.from || middle >= gap.to ||
                r.end - r.x > SCALED_WIDTH * (gap.to - gap.from) || trim(line_text(p)).empty()) {
                continue;
            }
            in_gap_of[p] = l;
            into[l].emplace_back(g, p);
            break;
        }
    }
    if (std::ranges::all_of(in_gap_of, [&](std::size_t l) { return l == n; })) return;
    auto with_ruby = [&](std::size_t l) {
        std::string line(line_text(l));
        auto& runs = ruby[l];
        std::ranges::sort(runs, std::greater<>());
        for (const auto& [at, p] : runs) line.insert(std::min(at, line.size()), trim(line_text(p)));
        return line;
    };
    // A line's text with the runs drawn into its gaps put there: a word's
    // space on either side where the run comes near the text beside it
    // (none between CJK characters), a tab where it leaves a cell's room.
    auto with_runs_in_gaps = [&](std::size_t l) {
        std::string line(line_text(l));
        auto& runs = into[l];
        std::ranges::sort(runs, [&](const auto& a, const auto& b) { return gaps[a.first].offset > gaps[b.first].offset; });
        const float em = marks[l].size;
        for (const auto& [g, p] : runs) {
            const LineGap& gap = gaps[g];
            if (gap.offset >= line.size()) continue;
            const std::string_view run = trim(line_text(p));
            std::size_t head = gap.offset, tail = gap.offset + 1;
            while (head > 0 && line[head - 1] == ' ') --head;
            while (tail < line.size() && line[tail] == ' ') ++tail;
            auto apart = [&](float room, bool cjk) { return room > CELL_ROOM * em ? "\t" : cjk ? "" : " "; };
            std::size_t before = head, first = 0, last = run.size(), after = tail;
            const bool cjk_before = head > 0 && is_cjk(prev_char(line, before)) && is_cjk(next_char(run, first));
            const bool cjk_after = tail < line.size() && is_cjk(next_char(line, after)) && is_cjk(prev_char(run, last));
            std::string joined = line.substr(0, head);
            if (head > 0) joined += apart(marks[p].x - gap.from, cjk_before);
            joined.append(run);
            if (tail < line.size()) joined += apart(gap.to - marks[p].end, cjk_after);
            joined.append(line, tail);
            line = std::move(joined);
        }
        return line;
    };
    std::string out;
    out.reserve(text.size());
    out.append(text, 0, std::min(marks[0].offset, text.size()));
    std::vector<LineMark> kept;
    kept.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (in_gap_of[k] < n) continue;
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        LineMark m = marks[k];
        m.offset = out.size();
        if (!ruby[k].empty()) {
            out += with_ruby(k);
            for (const auto& [at, p] : ruby[k]) m.above = std::max(m.above, marks[p].y + marks[p].size - (m.y + m.size));
        } else if (into[k].empty()) {
            out.append(line_text(k));
        } else {
            out += with_runs_in_gaps(k);
            for (const auto& [g, p] : into[k]) {
                m.above = std::max(m.above, marks[p].y + marks[p].size - (m.y + m.size));
                m.below = std::max(m.below, m.y - marks[p].y);
            }
        }
        kept.push_back(m);
    }
    if (!text.empty() && text.back() == '\n') out.push_back('\n');
    text = std::move(out);
    marks = std::move(kept);
}

}  // namespace kordo::core::pdf
