#include "epub-core/src/import/pdf_table_rows.hpp"

#include <cmath>
#include <string_view>

namespace kordo::core {

namespace {

// A cell wraps over a few lines; a column of text runs on for many.
constexpr std::size_t MAX_WRAPPED = 8;

bool placed(const PdfEdgeLine& l) {
    return std::isfinite(l.y) && std::isfinite(l.x) && std::isfinite(l.size) && l.size > 0;
}

bool has_cells(const PdfEdgeLine& l) { return l.text.find('\t') != std::string_view::npos; }

bool same_size(const PdfEdgeLine& a, const PdfEdgeLine& b) { return std::fabs(a.size - b.size) <= 0.05f * a.size; }

}  // namespace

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
        }
        i = best.back().line + 1;
        out.push_back(std::move(best));
    }
    return out;
}

}  // namespace kordo::core
