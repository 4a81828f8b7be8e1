#include "epub-core/src/import/pdf_table_rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

namespace {

// A cell wraps over a few lines; a column of text runs on for many.
constexpr std::size_t MAX_WRAPPED = 8;

bool placed(const PdfEdgeLine& l) {
    return std::isfinite(l.y) && std::isfinite(l.x) && std::isfinite(l.size) && l.size > 0;
}

bool has_cells(const PdfEdgeLine& l) { return l.text.find('\t') != std::string_view::npos; }

bool same_size(const PdfEdgeLine& a, const PdfEdgeLine& b) { return std::fabs(a.size - b.size) <= 0.05f * a.size; }

std::size_t pieces(std::string_view text) {
    std::size_t n = 1;
    for (const char c : text) n += c == '\t';
    return n;
}

// The most pieces a row of the table around line `i` holds: its lines of
// one size, up to a line of another (the text around the table).
std::size_t table_pieces(const std::vector<PdfEdgeLine>& lines, std::size_t i) {
    constexpr std::size_t REACH = 64;  // lines: a table's rows on one page
    std::size_t most = 0;
    for (std::size_t k = i; k < lines.size() && k < i + REACH && placed(lines[k]) && same_size(lines[i], lines[k]); ++k) {
        if (has_cells(lines[k])) most = std::max(most, pieces(lines[k].text));
    }
    for (std::size_t k = i; k-- > 0 && k + REACH > i && placed(lines[k]) && same_size(lines[i], lines[k]);) {
        if (has_cells(lines[k])) most = std::max(most, pieces(lines[k].text));
    }
    return most;
}

// Where the first cell of a row's first line ends when the writer set the
// next cell a narrow gap after it (see pdf_table_rows), with the wrapped
// lines of that cell after `i`; none where the row shows no such thing.
// The cell's first line ends at its wrap: after a word its hyphen cut, else
// before the first piece's last word (the next cell's, a number).
std::vector<PdfRowPiece> glued_first_cell(const std::vector<PdfEdgeLine>& lines, std::size_t i) {
    const PdfEdgeLine& top = lines[i];
    const std::string_view first = top.text.substr(0, top.text.find('\t'));
    // A row that kept every cell (read line by line, as from a scan) ends
    // its first cell at its first gap.
    const bool whole = pieces(top.text) >= table_pieces(lines, i);
    const std::size_t last_space = whole ? first.size() : first.rfind(' ');
    if (!std::isfinite(top.end) || last_space == std::string_view::npos) return {};
    std::size_t cut = last_space;
    for (std::size_t at = first.find("- "); !whole && at != std::string_view::npos; at = first.find("- ", at + 1)) {
        if (at > 0 && first[at - 1] != ' ') cut = at + 1;
    }
    const float middle = (top.x + top.end) / 2;
    // A line whose row's next cell comes back up beside it (after its own
    // wrapped lines) begins the next row, drawn cell by cell.
    auto begins_row = [&](std::size_t j) {
        const PdfEdgeLine& l = lines[j];
        std::size_t k = j + 1;
        while (k < lines.size() && placed(lines[k]) && std::fabs(lines[k].x - l.x) <= 0.25f * l.size && lines[k].y < l.y) ++k;
        return k < lines.size() && placed(lines[k]) && std::fabs(lines[k].y - l.y) <= 0.25f * l.size && lines[k].x > l.x + l.size;
    };
    // A wrapped line starts where the cell does, or, read from a scan, at
    // its ink: an opening bracket or quote sets the row's in by up to half
    // a character.
    const float wrap_off = 0.5f * top.size;
    std::vector<PdfRowPiece> row{{i, true}};
    float last_y = top.y;
    for (std::size_t j = i + 1; j < lines.size() && row.size() <= MAX_WRAPPED; ++j) {
        const PdfEdgeLine& l = lines[j];
        const float down = last_y - l.y;
        if (!placed(l) || !same_size(top, l) || has_cells(l) || std::fabs(l.x - top.x) > wrap_off ||
            !(down > 0.5f * l.size && down <= 2 * l.size) || !(l.end < middle) || begins_row(j)) {
            break;
        }
        row.push_back({j, false, cut});
        last_y = l.y;
    }
    if (row.size() == 1) return {};
    // Such a row's wrapped lines stand between it and the next row: a line
    // under the last row of a table is no part of it (a caption, the text).
    if (whole) {
        const std::size_t after = row.back().line + 1;
        if (after >= lines.size() || !placed(lines[after]) || !has_cells(lines[after])) return {};
    }
    return row;
}

// How many of the brackets and quotes of each kind `text` leaves open (less
// than none where it closes more than it opens).
std::array<int, 10> open_brackets(std::string_view text) {
    static constexpr std::array<std::pair<char32_t, char32_t>, 10> PAIRS = {{{U'《', U'》'},
                                                                            {U'〈', U'〉'},
                                                                            {U'「', U'」'},
                                                                            {U'『', U'』'},
                                                                            {U'（', U'）'},
                                                                            {U'【', U'】'},
                                                                            {U'“', U'”'},
                                                                            {U'‘', U'’'},
                                                                            {U'(', U')'},
                                                                            {U'[', U']'}}};
    std::array<int, 10> open{};
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_char(text, pos);
        for (std::size_t k = 0; k < PAIRS.size(); ++k) open[k] += (c == PAIRS[k].first) - (c == PAIRS[k].second);
    }
    return open;
}

// Whether a cell's text reads cut off where `rest` goes on: the rest closes
// a bracket or quote the cell left open, or goes on with a word the cell's
// hyphen cut or with a word in small letters after the cell's last word.
bool reads_cut(std::string_view cell, std::string_view rest) {
    const std::array<int, 10> in_cell = open_brackets(cell), in_rest = open_brackets(rest);
    for (std::size_t k = 0; k < in_cell.size(); ++k) {
        if (in_cell[k] > 0 && in_rest[k] < 0) return true;
    }
    std::size_t end = cell.size(), start = 0;
    char32_t last = prev_char(cell, end);
    const char32_t first = next_char(rest, start);
    if (last == U'-' && end > 0) last = prev_char(cell, end);
    return last < 0x80 && is_alphabetic(last) && first < 0x80 && is_lowercase(first);
}

// A row that ends a column, its first cell wrapped: the writer sets the
// cell's rest at the top of the next column, alone where the first cells of
// the table's rows there stand, over the next row (one line of cells, or a
// first cell that the rest of its row comes back up beside). Where the
// table ends with that row, the next column's text begins under the rest:
// the rest goes with the row where it ends what the cell left cut (see
// reads_cut). The row, with that rest joined to its first cell; none where
// the lines after `i` show no such thing.
std::vector<PdfRowPiece> first_cell_over_column(const std::vector<PdfEdgeLine>& lines, std::size_t i) {
    if (i + 1 >= lines.size()) return {};
    const PdfEdgeLine &row = lines[i], &rest = lines[i + 1];
    if (!placed(rest) || !same_size(row, rest) || has_cells(rest)) return {};
    // The first cell ends at the row's first gap, or, where the row lost
    // that gap (a piece fewer than the table's rows), at its first piece's
    // last space.
    const std::size_t most = table_pieces(lines, i), first_gap = row.text.find('\t');
    std::size_t cell_ends = first_gap;
    if (pieces(row.text) + 1 == most) cell_ends = row.text.substr(0, first_gap).rfind(' ');
    if (pieces(row.text) + 1 < most || cell_ends == std::string_view::npos) return {};
    const float tolerance = 0.25f * rest.size;
    // Up at the next column's top, right of the row.
    const bool next_column = rest.y > row.y + 2 * rest.size && rest.x > row.x + rest.size;
    if (!next_column || !std::isfinite(rest.end)) return {};
    const std::vector<PdfRowPiece> joined = {{i, true}, {i + 1, false, cell_ends}};
    const std::string_view cell = row.text.substr(0, cell_ends);
    if (i + 2 >= lines.size() || !placed(lines[i + 2])) return reads_cut(cell, rest.text) ? joined : std::vector<PdfRowPiece>{};
    const PdfEdgeLine& next = lines[i + 2];
    // The next row a row's step under the rest, starting where it does.
    const float down = rest.y - next.y;
    if (!same_size(rest, next) || std::fabs(rest.x - next.x) > tolerance ||
        !(down > 0.5f * rest.size && down <= 3 * rest.size)) {
        return reads_cut(cell, rest.text) ? joined : std::vector<PdfRowPiece>{};
    }
    // Where the next row's second cell begins: the middle of a line of
    // cells at the most, or the line its row comes back up to.
    float second_cell = has_cells(next) && std::isfinite(next.end) ? (next.x + next.end) / 2 : NAN;
    for (std::size_t k = i + 3; k < lines.size() && k <= i + 2 + MAX_WRAPPED && std::isnan(second_cell); ++k) {
        if (placed(lines[k]) && std::fabs(lines[k].y - next.y) <= tolerance && lines[k].x > next.x + next.size) {
            second_cell = lines[k].x;
        }
    }
    // The rest stays within the first cell; under a line of text, it ends what the cell left cut.
    if (std::isnan(second_cell) && !has_cells(next)) return reads_cut(cell, rest.text) ? joined : std::vector<PdfRowPiece>{};
    if (!(rest.end < second_cell)) return {};
    return joined;
}

// The pieces of a line apart by tabs or spaces.
std::size_t words(std::string_view text) {
    std::size_t n = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool gap = c == ' ' || c == '\t';
        n += !gap && !in_word;
        in_word = !gap;
    }
    return n;
}

}  // namespace

std::vector<std::size_t> rows_set_close(const std::vector<PdfEdgeLine>& lines) {
    std::vector<std::size_t> out;
    const std::size_t n = lines.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!placed(lines[i]) || !has_cells(lines[i])) continue;
        // The lines after a row, up to the next row: each one step down, of
        // the rows' size, in as many words as the rows have cells.
        const std::size_t most = table_pieces(lines, i);
        std::size_t j = i + 1;
        while (j < n && j <= i + MAX_WRAPPED && placed(lines[j]) && !has_cells(lines[j]) &&
               same_size(lines[i], lines[j]) && words(lines[j].text) == most &&
               lines[j - 1].y - lines[j].y > 0.5f * lines[j].size && lines[j - 1].y - lines[j].y <= 2 * lines[j].size) {
            ++j;
        }
        const bool row_after = j > i + 1 && j < n && placed(lines[j]) && has_cells(lines[j]) &&
                               same_size(lines[i], lines[j]) && lines[j - 1].y - lines[j].y > 0.5f * lines[j].size &&
                               lines[j - 1].y - lines[j].y <= 2 * lines[j].size;
        if (row_after) {
            for (std::size_t k = i + 1; k < j; ++k) out.push_back(k);
        }
    }
    return out;
}

std::vector<std::vector<PdfRowPiece>> pdf_table_rows(const std::vector<PdfEdgeLine>& lines) {
    std::vector<std::vector<PdfRowPiece>> out;
    const std::size_t n = lines.size();
    for (std::size_t i = 0; i < n;) {
        std::vector<PdfRowPiece> best{{i, true}};
        if (placed(lines[i])) {
            const PdfEdgeLine& top = lines[i];
            const float tolerance = 0.25f * top.size;
            std::vector<PdfRowPiece> row{{i, true}};
            float cell_x = top.x, last_y = top.y;
            std::size_t wrapped = 0, in_cell = 0;
            for (std::size_t j = i + 1; j < n && placed(lines[j]) && same_size(top, lines[j]); ++j) {
                const PdfEdgeLine& l = lines[j];
                const float down = last_y - l.y;
                if (std::fabs(l.y - top.y) <= tolerance && l.x > cell_x + top.size) {
                    // Back up at the row's top, right of the cell before: the row's next cell.
                    row.push_back({j, true});
                    cell_x = l.x;
                    last_y = l.y;
                    in_cell = 0;
                    if (wrapped > 0) best = row;
                } else if (down > 0.5f * l.size && down <= 2 * l.size && l.x >= cell_x - tolerance && !has_cells(l) &&
                           in_cell < MAX_WRAPPED) {
                    // One line down within the cell: a wrapped line of it.
                    row.push_back({j, false});
                    last_y = l.y;
                    ++wrapped;
                    ++in_cell;
                } else {
                    break;
                }
            }
            // Only in a table: cells apart in the row, or in the rows just before or after it.
            const std::size_t after = best.back().line + 1;
            bool cells = false;
            for (const PdfRowPiece& piece : best) cells = cells || has_cells(lines[piece.line]);
            const bool table = cells || (i > 0 && has_cells(lines[i - 1])) || (after < n && has_cells(lines[after]));
            if (best.size() > 1 && !table) best.resize(1);
            if (best.size() == 1 && has_cells(top)) {
                if (auto glued = glued_first_cell(lines, i); !glued.empty()) best = std::move(glued);
            }
            if (best.size() == 1 && has_cells(top)) {
                if (auto over = first_cell_over_column(lines, i); !over.empty()) best = std::move(over);
            }
        }
        i = best.back().line + 1;
        out.push_back(std::move(best));
    }
    return out;
}

}  // namespace kordo::core
