#pragma once
// What a PDF's text layer holds and what kind of PDF it is: a text PDF to
// import directly, a scanned one, an encrypted one or a tall comic strip.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_fonts.hpp"

namespace kordo::core {

// How the first line left of a page's text stands in its paragraph.
enum class PdfLineStart : std::uint8_t { Starts, Continues, Unknown };

// Where a page's lines stand, as far as its text does not tell: how many of
// its first (`head`) and last (`tail`) lines stand at the top or bottom edge,
// apart from the rest, and so may be running headers, footers or page
// numbers; and, for the first three lines, whether the page's text begins a
// paragraph there when the lines before go. Where they stand (NaN when not
// known) tells a page number from a number in the text: page numbers stand
// at the same height page after page.
struct PdfPageEdges {
    std::uint8_t head = 2;
    std::uint8_t tail = 2;
    std::array<PdfLineStart, 3> starts_at{PdfLineStart::Unknown, PdfLineStart::Unknown, PdfLineStart::Unknown};
    std::array<float, 2> head_y{NAN, NAN};  // the first lines, in order
    std::array<float, 2> tail_y{NAN, NAN};  // the last lines, from the last
    // How a line after the page's last one stands in its paragraph, from
    // where that last line ends: one that reaches the text's right edge goes
    // on in the next page's first line, one that stops well short ends its
    // paragraph.
    PdfLineStart after_last = PdfLineStart::Unknown;
    // The last line is of wide characters and stops short: it was ended on
    // purpose, and a line at the edge after it begins a paragraph also
    // where first lines are indented (see mark_placed_paragraphs).
    bool last_ended_on_purpose = false;
    // On a page set ragged right: the room the last line leaves before its
    // column's edge, and the room the first word of each first line takes
    // on a line before it. A paragraph goes on over the page break where
    // the next page's first word would not have fitted on the last line.
    float room_after_last = NAN;
    std::array<float, 3> first_word{NAN, NAN, NAN};
    // How far right of its column's edge the page's last line hung as the
    // wrapped line of a list item (NaN where it did not); and, given before
    // the page is marked, the same of the page before, where its last line
    // ran on: a first line set in as far goes on in that item.
    float item_hang = NAN;
    float item_hang_before = NAN;
};

struct PdfAnalysis {
    std::uint64_t page_count = 1;
    std::uint64_t text_pages = 0;
    std::uint64_t char_count = 0;
    std::uint64_t image_count = 0;
    bool has_text_layer = false;
    bool is_scanned = false;
    bool encrypted = false;
    double page_width = 0;
    double page_height = 0;
    bool is_long_strip = false;
    std::string sample_text;
    std::string message;
    std::string title;
    std::string author;
    std::vector<std::string> page_texts;  // one per page with text, in page-tree order
    std::vector<PdfPageEdges> page_edges;  // one per page text
    std::vector<std::uint32_t> page_numbers;  // one per page text: the page it is on, from 1
    std::uint64_t garbage_lines = 0;       // lines of symbols and unreadable characters, left out
    // The lines set larger than the book's text, as keys (compact_lowercase),
    // sorted: each line, and each with the line it wraps onto.
    std::vector<std::string> larger_lines;
    // Running headers, footers and page numbers found by where they stand, left out, and their pages.
    std::uint64_t running_lines = 0;
    std::vector<std::uint32_t> running_pages;
    // What could not be read: streams whose data are damaged, streams past the
    // inflate bounds or text past MAX_EXTRACTED_TEXT, and the characters the
    // damaged streams would have given (as far as they can be told).
    std::uint64_t damaged_streams = 0;
    std::uint64_t oversized_streams = 0;
    std::uint64_t lost_chars = 0;
    bool text_cut = false;
};

// "有 2 个数据流已损坏、无法解压，约 300 字无法读取" for what the analysis
// could not read; empty when it read everything.
std::string pdf_loss_note(const PdfAnalysis& a);

inline constexpr std::string_view PDF_ENCRYPTED_MESSAGE = "该 PDF 已加密或受密码保护，无法检测与读取文字层。";

// Fails only for a file that is no PDF. Text extraction stops at
// MAX_EXTRACTED_TEXT bytes or MAX_EXTRACTED_LINES lines, which no real book
// reaches (ten million characters of Chinese are some 30 MB in 350 000 lines).
Result<PdfAnalysis> analyse_pdf(std::string_view bytes);

inline constexpr std::size_t MAX_EXTRACTED_TEXT = 64u << 20;
inline constexpr std::size_t MAX_EXTRACTED_LINES = 2'000'000;

// One line of a page whose place is known without a content stream (a
// recognised scan), in points or any unit of the same scale: where it starts,
// its height on the page (growing upwards), the size of its characters and,
// when measured, where it ends.
struct PdfPlacedLine {
    std::string text;
    float x = NAN;
    float y = NAN;
    float size = NAN;
    float end = NAN;
};

// Whether a line starting at `x` hangs under the text of a list item whose
// label line (its text, where it starts) stands above it: the label is a
// number with its stop ("3." "3、" "(3)" 「三、」) and the line starts right
// of it, within four characters of `size`. Both roads keep such a line in
// its item.
bool hangs_under_label(std::string_view label_line, double label_x, double x, double size);

struct PdfMarkedPage {
    std::string text;  // as a page text of PdfAnalysis: paragraphs marked by blank lines
    PdfPageEdges edges;
    std::size_t running = 0;  // running lines that went from this page, found by where they stand
};

// Pages of placed lines marked into paragraphs as a text layer's pages are,
// one for each page (empty when it keeps no line); `spacing`, when known, is
// the distance between the lines of a paragraph where no page shows it. Lines
// of garbage go, and are counted in `garbage_lines`; running lines go as a
// text layer's do, by where they stand (lines of recognised pages that read
// alike are one line), and are counted in `running_lines`.
std::vector<PdfMarkedPage> mark_placed_pages(const std::vector<std::vector<PdfPlacedLine>>& pages,
                                             std::optional<double> spacing = std::nullopt,
                                             std::uint64_t* garbage_lines = nullptr,
                                             std::uint64_t* running_lines = nullptr);

namespace pdf {

// How much extracted text (non-space characters) came through a font's own
// mapping, and how much was guessed.
struct TextSources {
    std::uint64_t mapped = 0;
    std::uint64_t guessed = 0;
    std::uint64_t lost = 0;  // codes shown with a font whose ToUnicode CMap could not be read
    std::uint64_t unmapped = 0;  // of mapped and guessed, what no font's own map gave
};

// The text of one content stream, lines separated by line feeds, paragraphs
// by blank lines.
std::string extract_stream_text(std::string_view data, const FontCMapTable& fonts, const ToUnicodeMaps& maps,
                                TextSources* sources = nullptr);

// Calls `on_line` (line, blank_before) for each line of the text that holds
// more than white space, trimmed, telling whether blank lines stood before it.
template <class OnLine>
void for_each_text_line(std::string_view text, OnLine on_line) {
    bool blank = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty()) {
            blank = true;
            continue;
        }
        on_line(line, blank);
        blank = false;
    }
}

// Drops empty lines and lines of garbage (replacement characters, symbol
// runs); a run of blank lines between paragraphs becomes one.
std::string filter_text_lines(std::string_view text);

}  // namespace pdf

}  // namespace kordo::core
