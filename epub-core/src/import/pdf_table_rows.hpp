#pragma once
// A table's rows put together again from where their cells stand. A writer
// that draws a bordered table draws it cell by cell: a cell whose text wraps
// draws its lines one under the other before the next cell of its row goes
// back up to the row's top. Read line by line, the row falls apart into its
// wrapped cell and the rest of the row; put together, each cell's lines join
// within their cell and the cells of a row stay one line, apart by tabs.

#include <cstddef>
#include <string_view>
#include <vector>

#include "epub-core/src/import/pdf_page_geometry.hpp"

namespace kordo::core {

// One line of a row put together: which line of the page, and whether it
// begins a cell (else it is a wrapped line of the cell before).
struct PdfRowPiece {
    std::size_t line = 0;
    bool new_cell = true;
    // A wrapped line of a first cell that the writer set a narrow gap before
    // the next one, so that the row's first line holds both: the byte of
    // that line where the first cell ends (a space) and the next begins.
    std::size_t first_cell_ends = std::string_view::npos;
};

// The page's lines (in the order the page draws them) grouped into rows:
// each group holds one line, or the lines of a row whose cells wrapped, in
// order. A line goes back up to the top of a row only as the next cell of
// that row, right of the cells before it, and only in a table: a row of
// cells apart (a tab) beside it or in the rows around it. Columns of text
// side by side never do: their lines carry no cells.
// A row that holds a piece fewer than the rows around it lost the gap after
// its first cell: the lines under that cell, at its start a line apart and
// ending short of the row's middle, are its wrapped lines; so are such
// lines under a row that kept its every cell (read line by line, as a scan
// is), where the next row comes after them.
// A row at a column's foot whose first cell the column break cut goes on
// in the line alone at the next column's top, where the next row's first
// cell stands.
std::vector<std::vector<PdfRowPiece>> pdf_table_rows(const std::vector<PdfEdgeLine>& lines);

// Lines between two rows of a table (a row of cells apart just before and
// just after them, a row's step apart) that hold as many words as the
// table's rows have cells, none apart by a cell's gap: rows whose cells
// the writer set close (a first cell its text fills), their spaces the
// gaps between their cells.
std::vector<std::size_t> rows_set_close(const std::vector<PdfEdgeLine>& lines);

}  // namespace kordo::core
