#include "epub-core/src/import/pdf_analysis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <unicode/uchar.h>

#include "epub-core/src/base/inflate.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/decode.hpp"
#include "epub-core/src/split.hpp"
#include "epub-core/src/split_chapters.hpp"
#include "epub-core/src/import/pdf_content.hpp"
#include "epub-core/src/import/pdf_bidi.hpp"
#include "epub-core/src/import/pdf_font_programs.hpp"
#include "epub-core/src/import/pdf_line_join.hpp"
#include "epub-core/src/import/pdf_notes.hpp"
#include "epub-core/src/import/pdf_page_geometry.hpp"
#include "epub-core/src/import/pdf_table_rows.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

namespace pdf {

namespace {

bool is_garbage_line(std::string_view line, bool guessed = true);
bool is_wide(char32_t c);


// What the text of one file may still take: every line costs more than
// its bytes on the way to a book, so lines are bounded as well.
struct TextBudget {
    std::size_t bytes = MAX_EXTRACTED_TEXT;
    std::size_t lines = MAX_EXTRACTED_LINES;
    bool spent() const { return bytes == 0 || lines == 0; }
};

// The part of the graphics state the text depends on: "q" saves it, "Q"
// restores it (a font set inside q … Q is gone after it).
struct GraphicsState {
    Matrix ctm;  // user space to the page
    const PdfFont* font = nullptr;
    const ToUnicodeMap* map = nullptr;  // the font's own map, else the file's merged one
    double font_size = NAN;             // Tf
    double char_spacing = 0;            // Tc
    double word_spacing = 0;            // Tw
    double h_scale = 1;                 // Tz, as a fraction
    std::optional<double> leading;      // TL and TD; none until set
    double rise = 0;                    // Ts
    // Whether the font reads code 32 as a space (TeX's fonts draw other
    // glyphs there, and give them widths), by its map or its encodings.
    bool space_at_32 = true;
    // The code the font's own map reads as a space, and its width in ems
    // (NaN when the font does not say): a subset's space stands at any code.
    std::optional<std::uint32_t> space_code;
    double mapped_space = NAN;
    // A composite font's encoding CMap, which splits its strings into codes
    // and gives each code's CID (null: Identity, two bytes a code).
    const CidCMap* cmap = nullptr;
};

// Where the text stands, and the lines it makes. Line breaks wait for the
// next text: a move along the same baseline (a run of a line in a text
// object of its own, a word placed on its own, the same line clipped run by
// run) keeps the line, and a move to another baseline breaks it.
struct LineState {
    GraphicsState gs;
    std::vector<GraphicsState> saved;
    Matrix tlm;         // the text line matrix
    Matrix trm;         // tlm then the ctm: text space to the page
    double pen = 0;     // along the line from tlm's origin, in text space
    bool placed = true; // false after a T*, ' or " by a leading nobody set: the height is not known
    bool pending = false;
    bool forced = false;   // a break no position can cancel (T*, ' or " by a leading nobody set, a bare Tm)
    float text_y = NAN;    // the baseline of the last text shown, on the page
    std::vector<LineMark> marks;
    // The marked-content sequence text is drawn in now (see MarkedContent).
    std::uint32_t sequence = 0;
    // Where on the page the last text shown on the output line ends.
    float run_end = NAN;
    bool run_end_exact = false;  // from the font's widths, not guessed
    // The space of the font that text was shown in (ems) and that font's size on the page.
    double run_space = USUAL_SPACE;
    double run_size = NAN;
    // The horizontal scaling that text was shown under (see width_scale).
    double run_scale = 1;
    // Where the line matrix put the last text shown: with guessed widths
    // its end is not known, but it began no further left than this.
    float run_origin = NAN;
    // The space `separate` put last, and its gap in ems: a narrow gap beside
    // a CJK character is the spacing set between CJK and Latin text.
    std::size_t space_at = std::string::npos;
    double space_gap = 0;
    // How far the output line's text reaches, when every run of it is
    // measured by its font's widths: a short line ends its paragraph, and
    // a guess from its characters cannot tell one within a few of them.
    float line_end = NAN;
    bool line_end_exact = true;
    // The sizes the output line's text is set in on the page, each with how
    // wide the text set in it runs (a few sizes at the most).
    std::vector<std::pair<float, float>> line_sizes;
    static constexpr std::size_t MOST_LINE_SIZES = 8;
    // Where text drawn mirrored (a logo's reflected letter) reaches left of
    // the line's start: it runs leftwards from its origin. NaN when none did.
    float line_left = NAN;
    // Where the output line began in the text, and its cell gaps (see
    // separate and close_line).
    std::size_t line_from = 0;
    std::uint32_t cell_gaps = 0;
    // Of those gaps, how many come after a space the maker drew, and how
    // wide the narrowest and the widest are, in ems.
    std::uint32_t cell_gaps_after_space = 0;
    double cell_gap_least = INFINITY, cell_gap_most = 0;
    // The spaces `separate` put on the output line for gaps (not drawn by
    // the page), with their gaps in ems: letters set evenly apart are told
    // by them once the line is whole.
    std::vector<std::pair<std::size_t, double>> gap_spaces;
    // The narrowest space of the fonts those gaps were held against, in ems.
    double gap_space_least = INFINITY;
    // Where `separate` took away the spaces drawn before a cell's gap: text
    // kept of the line's runs ends there.
    std::size_t trimmed_to = std::string::npos;
    // Ems a TJ array widens every gap between its glyphs by (letter spacing,
    // see tj_letter_spacing): no part of a word's gap inside it.
    double letter_spacing = 0;
    // The wide gaps `separate` put on the output line as tabs, where they
    // stand in the text and on the page; and, once their lines are done,
    // those of the lines before (see LineGap).
    struct WideGap {
        std::size_t at = 0;
        float from = NAN, to = NAN;
    };
    std::vector<WideGap> wide_gaps;
    std::vector<LineGap> line_gaps;

    static constexpr std::size_t MAX_SAVED = 256;
    void save() {
        if (saved.size() < MAX_SAVED) saved.push_back(gs);
    }
    void restore() {
        if (saved.empty()) return;
        gs = saved.back();
        saved.pop_back();
        trm = tlm.times(gs.ctm);
    }
    // "a b c d e f cm": the new matrix comes before the current one.
    void concat(const Matrix& m) {
        gs.ctm = m.times(gs.ctm);
        trm = tlm.times(gs.ctm);
    }
    void begin_text() {
        set_line_matrix(Matrix{});
        pending = true;
    }
    void set_line_matrix(const Matrix& m) {
        tlm = m;
        trm = tlm.times(gs.ctm);
        pen = 0;
        placed = true;
        hard(false);
    }
    // Td: the start of the next line, offset from this line's start.
    void move(double tx, double ty) { set_line_matrix(Matrix{1, 0, 0, 1, tx, ty}.times(tlm)); }

    void hard(bool force) {
        pending = true;
        forced = forced || force;
    }
    // T*, ' and ": the start of the next line, one leading down. With a
    // leading set it is a move like Td, and on upright text where it lands
    // tells whether a line breaks (a re-distiller steps back down to the
    // baseline by T* after an accent it raised). Text turned on the page
    // (a landscape sheet's) steps across the page's height, which the
    // baseline test does not see: there it breaks the line.
    void next_line() {
        if (gs.leading) {
            move(0, -*gs.leading);
            if (std::fabs(trm.d) > std::fabs(trm.c)) return;
        } else {
            pen = 0;
            placed = false;
        }
        hard(true);
    }
    float page_x() const { return static_cast<float>(trm.x_of(pen, 0)); }
    // How much the horizontal scaling in force (Tz) widens or narrows the
    // glyphs and the spaces drawn between them: gaps on a condensed line are
    // held against its space as scaled. A scaling that draws nothing or
    // draws mirrored says nothing of the gaps.
    double width_scale() const {
        const double h = std::fabs(gs.h_scale);
        return std::isfinite(h) && h >= MIN_WIDTH_SCALE ? h : 1.0;
    }
    double page_size() const { return gs.font_size * trm.scale(); }
    void before_text(std::string& out, bool exact) {
        // A place no page has (a hostile matrix) is no place.
        const auto place = [](double v) { return std::isfinite(v) && std::fabs(v) < 1e9 ? static_cast<float>(v) : NAN; };
        const float y = placed ? place(trm.y_of(pen, 0)) : NAN;
        if (pending) {
            const bool same_line = !forced && (std::fabs(y - text_y) <= SAME_BASELINE || runs_on_shifted(y));
            if (!same_line && !out.empty() && out.back() != '\n') out.push_back('\n');
        }
        if (!out.empty() && out.back() != '\n' && !std::isnan(run_end)) {
            const float gap = page_x() - run_end;
            // Text that starts well before where the line's last text ended
            // stands elsewhere on the line's baseline (a footer that draws its
            // centred page number first, then the title at its left): a line
            // of its own, each judged by where it stands, never glued on.
            const double em = page_size();
            const bool before = run_end_exact ? gap < -CELL_GAP * em : page_x() < run_origin;
            if (std::isfinite(gap) && std::isfinite(em) && em > 0 && before) {
                out.push_back('\n');
            } else {
                separate(out, gap, exact && run_end_exact);
            }
        }
        if ((out.empty() || out.back() == '\n') && (marks.empty() || marks.back().offset != out.size())) {
            close_line(out);
            marks.push_back(LineMark{out.size(), y, place(page_x()), place(page_size()), NAN, sequence, sequence});
            line_from = out.size();
        }
        pending = forced = false;
        text_y = y;
        run_origin = static_cast<float>(trm.x_of(0, 0));
    }
    // Text of the line's size that goes on where the line's last text ended,
    // a little off its baseline: a fallback font's glyphs that a shaper sets
    // on a baseline of their own (CJK text between Latin quotes), part of
    // the line as the reference reader reads it. Raised or lowered further,
    // or set smaller, it is no part of the words beside it (a note's mark).
    bool runs_on_shifted(float y) const {
        const double em = page_size();
        if (!(std::isfinite(em) && em > 0 && run_end_exact && std::isfinite(run_size)) ||
            std::fabs(run_size - em) > 0.05 * em) {
            return false;
        }
        const double gap = page_x() - run_end;
        return std::fabs(y - text_y) <= SHIFTED_BASELINE * em && gap >= -SHIFTED_OVERLAP * em && gap <= SHIFTED_GAP * em;
    }
    // The width of a space in the font in force, in ems: the font's own
    // where it says, else a usual text font's. Code 32 is a space only where
    // the font reads it as one (TeX's fonts put another glyph there, or
    // none, and give it a width all the same), and its width is the
    // font's only where its widths list it: the width a descriptor gives
    // glyphs the font lacks is no space's (a re-distilled TeX font). A
    // composite font's is the width of the code its map reads as a space.
    double space_width() const {
        const auto listed = [](const PdfFont::WidthRange& r) { return r.first <= 32 && 32 <= r.last; };
        if (gs.font && !gs.font->two_byte && gs.space_at_32 &&
            std::any_of(gs.font->widths.begin(), gs.font->widths.end(), listed)) {
            const float w = gs.font->width_of(' ');
            if (std::isfinite(w) && w > 0) return w / 1000.0;
        }
        if (gs.font && gs.font->two_byte && gs.mapped_space > 0) return gs.mapped_space;
        return USUAL_SPACE;
    }
    // The space a gap before text in the font in force (at `em` points) is
    // held against: where the text before it was set in another font of the
    // same size, the narrower of the two fonts' spaces, for the space may be
    // either's (a word of typewriter text, whose space is wide, after a word
    // of the text's font, and before it).
    double gap_space_width(double em) const {
        const double own = space_width();
        const bool same_size = std::isfinite(run_size) && std::fabs(run_size - em) <= 0.03 * std::max<double>(run_size, em);
        return same_size && run_space < own ? run_space : own;
    }
    // A gap on the line before the next text: about a space wide or wider
    // keeps the words apart, much wider (a table's next cell, a tab stop)
    // keeps the cells apart with a tab, unless the line turns out to be
    // running text (close_line). Guessed widths tell only the wide gaps.
    void separate(std::string& out, float gap, bool exact) {
        const double em = page_size();
        if (!(std::isfinite(gap) && std::isfinite(em) && em > 0)) return;
        const double ems = gap / em - letter_spacing;
        if (ems > CELL_GAP) {
            const bool after_space = !out.empty() && out.back() == ' ';
            while (!out.empty() && out.back() == ' ') out.pop_back();
            if (after_space) trimmed_to = out.size();
            while (!gap_spaces.empty() && gap_spaces.back().first >= out.size()) gap_spaces.pop_back();
            if (!out.empty() && out.back() != '\t' && out.back() != '\n') {
                out.push_back('\t');
                wide_gaps.push_back({out.size() - 1, page_x() - gap, page_x()});
                ++cell_gaps;
                cell_gaps_after_space += after_space;
                cell_gap_least = std::min(cell_gap_least, ems);
                cell_gap_most = std::max(cell_gap_most, ems);
            } else if (after_space && !out.empty() && out.back() == '\t' && cell_gaps_after_space < cell_gaps) {
                // A space drawn between two wide gaps (a justified line that
                // widens the room on both sides of it): one word gap.
                ++cell_gaps_after_space;
            }
        } else if (ems > (exact ? WORD_GAP * gap_space_width(em) : GUESSED_WORD_GAP) * std::min(run_scale, width_scale()) &&
                   out.back() != ' ' && out.back() != '\t') {
            out.push_back(' ');
            space_at = out.size() - 1;
            space_gap = ems;
            gap_spaces.emplace_back(space_at, ems);
            gap_space_least = std::min(gap_space_least, exact ? gap_space_width(em) : USUAL_SPACE);
        }
    }
    // After text that moved the pen by `advance`.
    void shown(double advance, bool exact) {
        const float start = page_x();
        pen += advance;
        run_end = page_x();
        run_end_exact = exact;
        run_space = space_width();
        run_size = page_size();
        run_scale = width_scale();
        if (marks.empty()) return;
        marks.back().last_sequence = sequence;
        const float size = static_cast<float>(page_size()), width = std::fabs(run_end - start);
        if (std::isfinite(size) && size > 0 && std::isfinite(width) && width > 0) {
            auto it = std::ranges::find_if(line_sizes, [&](const auto& s) { return std::fabs(s.first - size) <= 0.03f * size; });
            if (it != line_sizes.end()) {
                it->second += width;
            } else if (line_sizes.size() < MOST_LINE_SIZES) {
                line_sizes.emplace_back(size, width);
            }
        }
        line_end_exact = line_end_exact && exact && std::isfinite(run_end) && std::isfinite(start);
        if (!line_end_exact) return;
        const float right = std::max(start, run_end);
        if (std::isnan(line_end) || right > line_end) line_end = right;
        if (run_end < start && (std::isnan(line_left) || run_end < line_left)) line_left = run_end;
    }
    // The last line's end, once no more of its text can come: only where
    // it lies right of the line's start (a page drawn mirrored says nothing).
    // A line that is mostly words, with a wide gap here and there (a loosely
    // justified line of words placed one at a time), is running text, and
    // its tabs are word spaces.
    void close_line(std::string& out) {
        if (!marks.empty() && marks.back().offset == line_from) size_by_most(marks.back());
        line_sizes.clear();
        if (!marks.empty() && line_end_exact && std::isfinite(line_end)) {
            LineMark& m = marks.back();
            if (std::isfinite(line_left) && (std::isnan(m.x) || line_left < m.x)) m.x = line_left;
            if (std::isnan(m.x) || line_end > m.x) m.end = line_end;
        }
        if (cell_gaps > 0 && line_from < out.size()) {
            const auto from = out.begin() + static_cast<std::ptrdiff_t>(line_from);
            // Text of wide characters runs on without spaces: two of them make a word.
            std::uint32_t words = static_cast<std::uint32_t>(std::count(from, out.end(), ' ')), wide = 0;
            const std::string_view line = std::string_view(out).substr(line_from);
            for (std::size_t pos = 0; pos < line.size();) wide += is_wide(next_char(line, pos));
            words += wide / 2;
            // A justified line spreads its room evenly over the spaces it
            // draws (before a wide gap, after it, or between two); a table's
            // cells stand where its columns put them.
            std::uint32_t beside_space = cell_gaps_after_space;
            for (std::size_t k = 0; k + 1 < line.size(); ++k) beside_space += line[k] == '\t' && line[k + 1] == ' ';
            const bool spread_spaces = beside_space >= cell_gaps && cell_gap_most - cell_gap_least <= EVEN_GAP;
            if (words >= RUNNING_TEXT_WORDS * cell_gaps || spread_spaces || stretched_with_words()) {
                std::replace(from, out.end(), '\t', ' ');
            }
        }
        join_hyphen_to_word(out);
        join_spaced_letters(out);
        if (!marks.empty() && marks.back().offset == line_from) {
            for (const WideGap& g : wide_gaps) {
                if (g.at > line_from && g.at < out.size() && (out[g.at] == '\t' || out[g.at] == ' ')) {
                    line_gaps.push_back({marks.size() - 1, g.at - line_from, marks.back().y, g.from, g.to});
                }
            }
        }
        wide_gaps.clear();
        line_end = line_left = NAN;
        line_end_exact = true;
        cell_gaps = cell_gaps_after_space = 0;
        cell_gap_least = INFINITY;
        cell_gap_most = 0;
    }
    // A line's size is the one most of its text is set in, over half its
    // width: a word set larger at its start (a span in a larger size, a
    // word scaled up) leaves it a line of the text. Text set larger than
    // that reaches over the line's top by about as much as it is larger, and
    // a little under its baseline: the maker may set the line that much lower
    // under the line before, and the next a little lower under it.
    void size_by_most(LineMark& m) const {
        float total = 0, largest = 0;
        const std::pair<float, float>* most = nullptr;
        for (const auto& s : line_sizes) {
            total += s.second;
            largest = std::max(largest, s.first);
            if (!most || s.second > most->second) most = &s;
        }
        if (!most) return;
        if (most->second > 0.5f * total && !(std::fabs(most->first - m.size) <= 0.03f * most->first)) m.size = most->first;
        if (largest > LARGER_RUN * m.size) {
            m.above = std::max(m.above, largest - m.size);
            m.below = std::max(m.below, 0.5f * (largest - m.size));
        }
    }
    // A line set loosely (a narrow column justified) stretches the gaps
    // after its sentences more than its word gaps, up to some three times
    // as much: its wide gaps no wider than that, beside word gaps of two
    // words at least that are stretched themselves, are word gaps too.
    bool stretched_with_words() const {
        double widest = 0;
        std::size_t words = 0;
        for (const auto& [at, ems] : gap_spaces) {
            if (at < line_from) continue;
            widest = std::max(widest, ems);
            ++words;
        }
        return words >= 2 && widest >= LOOSE_WORD_GAP && cell_gap_most <= STRETCHED_SENTENCE_GAP * widest;
    }
    // A justified line may set a word's hyphen at the text's right edge, a
    // little apart from the word it ends: a gap short of a space between a
    // letter and the hyphen that ends the line is no word gap (a dash set
    // apart from a word stands a whole space from it, or more).
    void join_hyphen_to_word(std::string& out) {
        if (gap_spaces.empty()) return;
        std::size_t end = out.size();
        if (end > line_from && out[end - 1] == '\n') --end;
        std::size_t hyphen = end;
        if (hyphen <= line_from) return;
        if (!is_line_end_hyphen(prev_char(out, hyphen))) return;
        const std::size_t gap = hyphen - 1;
        if (hyphen < line_from + 2 || out[gap] != ' ' || gap_spaces.back().first != gap ||
            !(gap_spaces.back().second < FULL_SPACE * gap_space_least)) {
            return;
        }
        std::size_t letter = gap;
        if (!is_alphabetic(prev_char(out, letter))) return;
        erase_char(out, gap);
        gap_spaces.pop_back();
        if (space_at == gap) space_at = std::string::npos;
    }
    // Letters set evenly apart (CSS letter-spacing, a title spaced out):
    // gaps alike but for the font's kerning of a pair, most of the pieces
    // they part single letters (the kerning closes a few), are no word
    // gaps; the words' gaps are the spaces the line draws, or gaps wider
    // than the letters' by half a space or more, which stay. The piece after
    // the last gap counts too: short words a space apart ("or E = mc") are
    // no letters, nor are signs a space apart (a list of circled numbers, of
    // card suits). Nor are letters a whole space of their font apart, or
    // further: that is a word's gap however even, and each letter a word
    // ("1 2 3 4 5"), unless the line draws its words' spaces among
    // them (a browser's heading, spaced glyph by glyph), or holds letters
    // alone, all closer than WIDE_LETTER_SPACING (a heading's word alone on
    // its line).
    void join_spaced_letters(std::string& out) {
        auto is_letter = [](char32_t c) { return is_alphabetic(c) || (c >= '0' && c <= '9'); };
        // Stops and quotes a spaced heading spaces as its letters ("1.4.6.", "$HOME"); signs of a sum or a
        // list stand apart.
        auto is_spaced_sign = [](char32_t c) { return c < 0x80 && std::string_view(".,:;!?'\"()[]{}$%#&@_").find(static_cast<char>(c)) != std::string_view::npos; };
        std::vector<std::pair<std::size_t, double>> gaps;
        gaps.swap(gap_spaces);
        const double space = gap_space_least;
        gap_space_least = INFINITY;
        if (gaps.size() < SPACED_LETTERS) return;
        std::vector<double> widths;
        for (const auto& [at, ems] : gaps) {
            if (at <= line_from || at >= out.size() || out[at] != ' ') return;
            widths.push_back(ems);
        }
        // The letters' gap is the usual one; kerning narrows or widens a pair's.
        std::nth_element(widths.begin(), widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2), widths.end());
        const double usual = widths[widths.size() / 2];
        // The even gaps; the others must be words' gaps.
        std::vector<std::size_t> even;
        for (const auto& [at, ems] : gaps) {
            if (ems - usual <= KERNED_SPREAD) {
                even.push_back(at);
            } else if (ems - usual < WORD_GAP * space) {
                return;
            }
        }
        if (even.size() < SPACED_LETTERS) return;
        // The pieces the spaces part from the one before the first even gap to
        // the one after the last, drawn spaces or put for gaps: most of them single letters.
        const std::size_t before = out.find_last_of(" \t", even.front() - 1);
        std::size_t end = out.find_first_of(" \t\n", even.back() + 1);
        if (end == std::string::npos) end = out.size();
        std::size_t pieces = 0, letters = 0, alphabetic = 0, drawn = 0, g = 0;
        struct Piece {
            std::size_t from, to;
            bool counted;  // a letter, a stop or a run of wide characters
        };
        std::vector<Piece> spaced;
        for (std::size_t pos = before == std::string::npos || before < line_from ? line_from : before + 1; pos < end;) {
            if (out[pos] == ' ') {
                while (g < gaps.size() && gaps[g].first < pos) ++g;
                drawn += g == gaps.size() || gaps[g].first != pos;
                ++pos;
                continue;
            }
            std::size_t next = pos;
            const char32_t c = next_char(out, next);
            std::size_t stop = out.find(' ', pos);
            if (stop == std::string::npos || stop > end) stop = end;
            // A no-break space the line draws between its gaps is a drawn space.
            if (next == stop && is_white_space(c)) {
                ++drawn;
                pos = stop;
                continue;
            }
            // Wide characters take no gap spaces between them: each of a run of
            // them (after a letter, at most) is a piece of its own.
            std::size_t chars = 0, narrow = 0;
            char32_t narrow_char = 0;
            for (std::size_t p = pos; p < stop && narrow < 2; ++chars) {
                if (const char32_t w = next_char(out, p); !is_wide(w)) narrow_char = w, ++narrow;
            }
            if (chars > 1 && narrow <= 1) {
                pieces += chars;
                letters += chars - narrow + (narrow == 1 && is_letter(narrow_char));
                spaced.push_back({pos, stop, narrow == 0 || is_letter(narrow_char)});
                pos = stop;
                continue;
            }
            ++pieces;
            const bool counted = next == stop && (is_letter(c) || is_spaced_sign(c) || is_wide(c));
            letters += counted;
            alphabetic += next == stop && is_alphabetic(c);
            spaced.push_back({pos, stop, counted});
            pos = stop;
        }
        // Letters alone, all of them, closer than WIDE_LETTER_SPACING, are one
        // word spaced out however wide the font's space (a heading's word
        // alone on its line, as a browser spaces it).
        const bool spaced_word = alphabetic == pieces && usual < WIDE_LETTER_SPACING;
        // A space the line draws beside the spaced letters (before a run of wide characters) tells as well.
        for (std::size_t pos = line_from; pos < out.size() && drawn == 0;) {
            const std::size_t at = pos;
            const char32_t c = next_char(out, pos);
            drawn += is_white_space(c) && c != '\n' && std::ranges::none_of(gaps, [&](const auto& gap) { return gap.first == at; });
        }
        if (3 * letters < 2 * pieces || (usual >= FULL_SPACE * space && drawn == 0 && !spaced_word)) return;
        // A gap goes where the pieces on both sides are spaced letters: a
        // table's rules and a word of several letters beside them keep theirs.
        auto counted_at = [&](std::size_t at, bool ending) {
            const auto it = std::ranges::find_if(spaced, [&](const Piece& p) { return (ending ? p.to : p.from) == at; });
            return it == spaced.end() || it->counted;
        };
        for (auto it = even.rbegin(); it != even.rend(); ++it) {
            if (counted_at(*it, true) && counted_at(*it + 1, false)) erase_char(out, *it);
        }
    }
    // Takes a byte of the output line away, the wide gaps after it moving with their text.
    void erase_char(std::string& out, std::size_t at) {
        out.erase(at, 1);
        for (WideGap& g : wide_gaps) g.at -= g.at > at ? 1 : 0;
    }
    // Text put into the output line at `at`, `size` bytes: the wide gaps after it move with theirs.
    void inserted(std::size_t at, std::size_t size) {
        for (WideGap& g : wide_gaps) g.at += g.at >= at ? size : 0;
    }
    // Writers round their positions, and one line's runs stand within a
    // point of one baseline; a note mark is raised by more.
    static constexpr float SAME_BASELINE = 1.0f;
    // Ems: how far off the line's baseline a shaper sets a fallback font's
    // run, and how near the line's last text that run begins (overlapping
    // it a little, or a space apart).
    static constexpr double SHIFTED_BASELINE = 0.2;
    static constexpr double SHIFTED_OVERLAP = 0.15;
    static constexpr double SHIFTED_GAP = 0.5;
    // A gap wider than half a space of the font parts words: kerning and
    // letter spacing stay well under it, and a justified line only widens
    // its spaces.
    static constexpr double WORD_GAP = 0.5;
    static constexpr double USUAL_SPACE = 0.25;  // ems, as text fonts' spaces are (0.2 to 0.33)
    // With guessed widths (a full em for wide characters, 0.6 for others)
    // a narrow letter can leave a gap that large without any space.
    static constexpr double GUESSED_WORD_GAP = 0.75;
    // A gap of an em and a half is no word space even on a loosely justified
    // line: the next cell of a table, a tab stop.
    static constexpr double CELL_GAP = 1.5;
    // A table's cells hold a few words each; a line of ten words to each
    // wide gap reads as running text.
    static constexpr std::uint32_t RUNNING_TEXT_WORDS = 10;
    // Ems: the gaps of one justified line differ by the rounding of positions only.
    static constexpr double EVEN_GAP = 0.05;
    // Ems: a word gap wider than any font's space (a line stretched), and how
    // many times that a sentence's gap on the same line may stretch.
    static constexpr double LOOSE_WORD_GAP = 0.5;
    static constexpr double STRETCHED_SENTENCE_GAP = 3.0;
    // Ems: the spacing a writer sets between CJK and Latin text is about a
    // space, and a justified line stretches it, or the gaps between CJK
    // characters, to under half an em; a table's next cell or a list's
    // label stands further off.
    static constexpr double CJK_LATIN_GAP = 0.45;
    // The font's kerning and the writer's rounding to its device move glyphs
    // set evenly apart by up to a twentieth of an em either way, and a pair
    // kerned close (W and o) by a tenth.
    static constexpr double KERNED_SPREAD = 0.1;
    // Ems: letters each alone and evenly apart by less than this are read as
    // one word, as the reference reader reads them (its widest letter
    // spacing); further apart, each is a word.
    static constexpr double WIDE_LETTER_SPACING = 0.4;
    // Text set this many times the line's size or larger reaches over its top.
    static constexpr float LARGER_RUN = 1.05f;
    // A scaling under a tenth (a writer's hidden text) is no condensed line.
    static constexpr double MIN_WIDTH_SCALE = 0.1;
    // Gaps after single letters that make a spaced-out word, not a list of letters.
    static constexpr std::size_t SPACED_LETTERS = 3;
    // A gap this share of a font's space or wider is that space, as writers
    // round it.
    static constexpr double FULL_SPACE = 0.9;
};

// How far a string moves the pen, in text space: from the
// font's widths, else guessed from the characters it shows (a full em for
// wide ones, 0.55 em for others). `exact` tells which.
double text_advance(std::string_view bytes, const PdfFont* font, std::string_view shown, const LineState& line,
                    bool& exact);

// How often each value comes, in steps of 0.5; the most common one.
struct Histogram {
    std::map<long long, std::size_t> counts;
    std::size_t total = 0;
    void add(float v) {
        ++counts[std::llround(v * 2)];
        ++total;
    }
    std::optional<double> most_common() const {
        std::optional<double> best;
        std::size_t most = 0;
        for (const auto& [k, n] : counts) {
            if (n > most) {
                most = n;
                best = static_cast<double>(k) / 2;
            }
        }
        return best;
    }
};

// Calls `on_line` (text, mark) for each line of the text with more than
// white space, with where it stands (a mark of NaN places when not known).
template <class OnLine>
void for_each_marked_line(std::string_view text, const std::vector<LineMark>& marks, OnLine on_line) {
    std::size_t m = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        while (m < marks.size() && marks[m].offset < pos) ++m;
        const bool marked = m < marks.size() && marks[m].offset == pos;
        const std::string_view line = text.substr(pos, nl - pos);
        if (!trim(line).empty()) on_line(line, marked ? marks[m] : LineMark{});
        pos = nl + 1;
    }
}

// Characters set a full em wide: CJK, kana, hangul and full-width forms, and
// the dashes, quotation marks and ellipsis of CJK text.
bool is_wide(char32_t c) {
    return (c >= 0x2010 && c <= 0x2027) || (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000;
}

bool has_widths(const PdfFont* font) { return font && (!font->widths.empty() || !std::isnan(font->default_width)); }

double text_advance(std::string_view bytes, const PdfFont* font, std::string_view shown, const LineState& line,
                    bool& exact) {
    double ems = 0;
    std::size_t glyphs = 0, spaces = 0;
    exact = has_widths(font);
    const CidCMap* cmap = font == line.gs.font ? line.gs.cmap : nullptr;
    if (exact && font->two_byte && cmap && !cmap->codespace.empty()) {
        // Codes of the lengths the CMap's codespace gives them (a
        // re-distiller's one-byte CMap over a CID font), each as wide as its CID.
        for (const CharCode& c : split_codes(bytes, cmap->codespace, 2)) {
            const std::optional<std::uint32_t> cid = cmap->cid(c);
            const float w = cid ? font->width_of(*cid) : NAN;
            ems += std::isnan(w) ? 0.5 : w / 1000.0;
            ++glyphs;
            spaces += c.bytes == 1 && c.code == 32;
        }
    } else if (exact) {
        const std::size_t step = font->two_byte ? 2 : 1;
        for (std::size_t k = 0; k + step <= bytes.size(); k += step) {
            const auto b0 = static_cast<unsigned char>(bytes[k]);
            const std::uint32_t code = step == 2 ? (b0 << 8 | static_cast<unsigned char>(bytes[k + 1])) : b0;
            const float w = font->width_of(code);
            ems += std::isnan(w) ? 0.5 : w / 1000.0;
            ++glyphs;
            spaces += step == 1 && code == 32;
        }
    } else {
        for (std::size_t pos = 0; pos < shown.size();) {
            const char32_t c = next_char(shown, pos);
            ems += is_wide(c) ? 1.0 : 0.6;
            ++glyphs;
            spaces += c == ' ';
        }
    }
    const GraphicsState& gs = line.gs;
    const double size = std::isnan(gs.font_size) ? 0 : gs.font_size;
    const double advance = (ems * size + static_cast<double>(glyphs) * gs.char_spacing +
                            static_cast<double>(spaces) * gs.word_spacing) * gs.h_scale;
    return std::isfinite(advance) ? advance : 0;
}

// The lines of a page's text that hold more than white space, trimmed, with
// where they stand (NaN when not known).
struct PlacedLine {
    std::string_view text;
    float y = NAN;
    float x = NAN;
    float size = NAN;           // font size in points
    bool space_indent = false;  // indented with spaces: an ideographic one, or two plain ones
    std::uint32_t wide = 0;     // characters a full em wide
    std::uint32_t narrow = 0;   // the others, spaces within the line included
    float end = NAN;            // where it ends, when measured
    float raised = 0;           // how far a note mark it carries stands above it: its line may stand lower by as much
    float lowered = 0;          // how far a script it carries stands under it: the next line may stand lower by as much
    bool space_after = false;   // the page draws a space after its last word (a wrapped line's break, by some makers)
    // The marked-content sequences its first and last text were drawn in (see LineMark).
    std::uint32_t first_sequence = 0;
    std::uint32_t last_sequence = 0;
    // Where the line ends at the most: a narrow character is three quarters
    // of an em at the most, and justified lines widen their characters'
    // spacing by some tenth.
    float end_at_most() const {
        if (!std::isnan(end)) return end;
        return x + 1.12f * (static_cast<float>(wide) + 0.75f * static_cast<float>(narrow)) * size;
    }
    // Where it ends when it is a line of wide characters (a few narrow ones
    // make little difference), NaN otherwise.
    float exact_end() const {
        if (!std::isnan(end)) return end;
        return narrow <= 4 ? x + (static_cast<float>(wide) + 0.5f * static_cast<float>(narrow)) * size : NAN;
    }
};

// A line of single characters set far apart (a short line spread over the
// width, letter-spaced), as one word: its gaps part no cells. None for any
// other line, and for a line of digits alone: single digits so far apart are
// numbers each (a table's row of counts), never one.
std::optional<std::string> spread_letters(std::string_view line) {
    if (line.find('\t') == std::string_view::npos) return std::nullopt;
    std::string out;
    std::size_t pieces = 0, digits = 0;
    for (std::size_t pos = 0; pos < line.size();) {
        const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        if (end > pos) {
            std::size_t p = pos;
            next_char(line, p);
            if (p != end) return std::nullopt;
            digits += line[pos] >= '0' && line[pos] <= '9';
            out.append(line.substr(pos, end - pos));
            ++pieces;
        }
        pos = end + 1;
    }
    if (pieces < 3 || digits == pieces) return std::nullopt;
    return out;
}

// `held`, when given, keeps the text of lines of spread letters, joined.
std::vector<PlacedLine> placed_lines(std::string_view text, const std::vector<LineMark>& marks,
                                     std::deque<std::string>* held = nullptr) {
    std::vector<PlacedLine> out;
    for_each_marked_line(text, marks, [&](std::string_view line, const LineMark& m) {
        const std::string_view lead = line.substr(0, line.size() - trim_start(line).size());
        const bool spaces = lead.find("\u3000") != std::string_view::npos || lead.find("  ") != std::string_view::npos;
        PlacedLine l{trim(line), m.y, m.x, m.size, spaces};
        l.end = m.end;
        l.raised = m.above;
        l.lowered = m.below;
        l.space_after = !line.empty() && line.back() == ' ';
        l.first_sequence = m.first_sequence;
        l.last_sequence = m.last_sequence;
        if (held) {
            if (auto joined = spread_letters(l.text)) l.text = held->emplace_back(std::move(*joined));
            if (auto logical = logical_order(l.text)) l.text = held->emplace_back(std::move(*logical));
        }
        for (std::size_t pos = 0; pos < l.text.size();) ++(is_wide(next_char(l.text, pos)) ? l.wide : l.narrow);
        out.push_back(l);
    });
    return out;
}

// Text runs set apart on one line by a wide gap: a table's row of cells.
bool has_cells(std::string_view line) { return line.find('\t') != std::string_view::npos; }

// The smallest value that comes at least `min_count` times (in steps of 0.5).
std::optional<double> smallest_common(const Histogram& h, std::size_t min_count) {
    for (const auto& [k, n] : h.counts) {
        if (n >= min_count) return static_cast<double>(k) / 2;
    }
    return std::nullopt;
}

// The font size most of a page's lines are set in, when their sizes are known.
std::optional<double> most_common_size(const std::vector<PlacedLine>& lines) {
    Histogram sizes;
    for (const PlacedLine& l : lines) {
        if (!std::isfinite(l.size)) return std::nullopt;
        sizes.add(l.size);
    }
    return sizes.most_common();
}

// The usual distance between the lines of one paragraph on a page: the
// smallest gap that comes often, for a page of one-line paragraphs holds
// more gaps between paragraphs than within them.
// Only lines of the body's size count: a block of notes set smaller, closer
// together, says nothing of the body's spacing.
std::optional<double> page_line_spacing(const std::vector<PlacedLine>& lines) {
    Histogram gaps;
    const std::optional<double> body = most_common_size(lines);
    auto of_body = [&](const PlacedLine& l) { return !body || std::fabs(l.size - *body) <= 0.03 * *body; };
    for (std::size_t k = 1; k < lines.size(); ++k) {
        // A table's rows are spaced as its cells are, not as the text's lines.
        if (has_cells(lines[k].text) || has_cells(lines[k - 1].text)) continue;
        const float d = std::fabs(lines[k].y - lines[k - 1].y);
        if (!std::isnan(d) && d > 0.1f && of_body(lines[k]) && of_body(lines[k - 1])) gaps.add(d);
    }
    if (gaps.total < 2) return std::nullopt;
    std::size_t most = 0;
    for (const auto& [k, n] : gaps.counts) most = std::max(most, n);
    return smallest_common(gaps, std::max<std::size_t>(2, (most + 3) / 4));
}

bool near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

bool same_size(float a, float b) { return std::fabs(a - b) <= 0.03f * std::max(a, b); }

// Set larger than the text by more than its sizes' rounding: a heading's size.
bool set_larger(float size, float body) { return size > 1.15f * body; }

// The usual distance between the lines of one paragraph of lines set in
// `size`, where the page shows it: a table's rows in a smaller size lie
// closer than the lines of its text, and set no spacing for them.
std::optional<double> line_spacing_of_size(const std::vector<PlacedLine>& lines, float size) {
    if (std::isnan(size)) return std::nullopt;
    Histogram gaps;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        if (!same_size(lines[k].size, size) || !same_size(lines[k - 1].size, size)) continue;
        const float d = std::fabs(lines[k].y - lines[k - 1].y);
        if (!std::isnan(d) && d > 0.1f) gaps.add(d);
    }
    return smallest_common(gaps, 2);
}

// The same for lines of wide characters (CJK text, whose font may set its
// lines further apart than the Latin text's of the same size on the page).
std::optional<double> line_spacing_of_wide(const std::vector<PlacedLine>& lines) {
    Histogram gaps;
    auto mostly_wide = [](const PlacedLine& l) { return l.wide >= 2 && l.wide >= l.narrow; };
    for (std::size_t k = 1; k < lines.size(); ++k) {
        if (!mostly_wide(lines[k]) || !mostly_wide(lines[k - 1]) || !same_size(lines[k].size, lines[k - 1].size)) continue;
        const float d = std::fabs(lines[k].y - lines[k - 1].y);
        if (!std::isnan(d) && d > 0.1f) gaps.add(d);
    }
    return smallest_common(gaps, 2);
}

double indent_step(std::optional<double> spacing) { return spacing ? std::max(0.25 * *spacing, 2.0) : 4.0; }

// One column of a page's text: its left edge and, when its lines tell, its
// right edge (where its full lines of wide characters end).
struct PdfColumn {
    float left = NAN;
    float right = NAN;
    // The three furthest ends of its lines that go on in the next line at
    // the same start: when three are full lines, the start is the column's
    // edge, whatever the pages around show (a page within one long
    // paragraph, mirrored margins). One full line over the next may be a
    // paragraph of one line.
    std::array<float, 3> wrap_ends{NAN, NAN, NAN};
    // Its edges come from a column beside it on the page, whose full lines
    // show its measure (see like_column_before and like_column_after).
    bool like_beside = false;
};

// Where a page's text stands: its columns, left to right, and whether its
// own lines show its left edge (an indented first line with a line at the
// edge after it). A page of one-line paragraphs, indented all, does not:
// its edge comes from the pages around it.
struct PageGeometry {
    std::vector<PdfColumn> columns;
    bool tells = false;
    // Its right edges are the book's measure, though no line of the page reaches them.
    bool measured = false;
    float body_size = NAN;  // the font size of most of its lines
};

std::size_t column_of(const PageGeometry& g, float x, double step) {
    std::size_t c = 0;
    for (std::size_t k = 1; k < g.columns.size(); ++k) {
        if (!std::isnan(x) && x + step >= g.columns[k].left) c = k;
    }
    return c;
}

// Whether the lines that start at `x` have room before them on their own
// rows: a column is set apart from the one before by a gutter, where a
// contents entry's leaders and page number follow right on its title.
bool gutter_before(const std::vector<PlacedLine>& lines, float x) {
    for (const PlacedLine& l : lines) {
        if (std::isnan(l.x) || std::fabs(l.x - x) > 0.5f) continue;
        for (const PlacedLine& o : lines) {
            const float end = o.exact_end();
            if (&o == &l || std::isnan(end) || !(o.x < x) || !(std::fabs(o.y - l.y) <= 1.0f)) continue;
            if (end > x - 0.5f * l.size) return false;
        }
    }
    return true;
}

// Whether the lines that start left of `x` all end before it, as far as
// their ends are known (three of them at least): a gutter runs down the page
// there, and two lines that start right of it are a column of their own (the
// foot of a paragraph carried over), not two lines set in from the edge.
bool gutter_runs_down(const std::vector<PlacedLine>& lines, float x) {
    std::size_t known = 0;
    for (const PlacedLine& l : lines) {
        if (std::isnan(l.x) || l.x >= x - 0.5f) continue;
        const float end = l.exact_end();
        if (std::isnan(end)) continue;
        if (end >= x) return false;
        ++known;
    }
    return known >= 3;
}

// A heading set in a column beyond the first stands at that column's left
// edge, left of the column's own lines where they are all set in (a poem
// carried over from the column before): the column starts there. Only a
// line right of every full line of the column before may be one, and only
// where the column before sets lines in by as much from its own edge: the
// columns of a page are alike.
void widen_to_headings(PageGeometry& g, const std::vector<PlacedLine>& lines, double step) {
    if (std::isnan(g.body_size)) return;
    for (std::size_t k = 1; k < g.columns.size(); ++k) {
        const float before = g.columns[k - 1].right;
        if (std::isnan(before)) continue;
        for (const PlacedLine& l : lines) {
            if (std::isnan(l.x) || std::isnan(l.size) || !set_larger(l.size, g.body_size)) continue;
            if (!(l.x > before && l.x < g.columns[k].left)) continue;
            const float inset = g.columns[k].left - l.x;
            const bool alike = std::any_of(lines.begin(), lines.end(), [&](const PlacedLine& m) {
                return !std::isnan(m.x) && m.x < before && column_of(g, m.x, step) == k - 1 &&
                       std::fabs(m.x - g.columns[k - 1].left - inset) <= step;
            });
            if (alike) g.columns[k].left = l.x;
        }
    }
}

// Lines before a line of a hanging paragraph that a list's label among
// them makes a list item's.
constexpr std::size_t LIST_LOOK_BACK = 8;

// A line of wide characters that ends a sentence and stops short by more
// than this many characters ends its paragraph, whatever the next line
// begins with: one character short is full (a measure of no whole number of
// characters leaves room for one, and a line breaker may push one more on).
constexpr float SENTENCE_END_SHORT = 2.0f;
// Points: a justified line's end, to the rounding of the maker's widths.
constexpr float JUSTIFIED_EXACT = 0.25f;

// Points: one maker's starts, to its rounding.
constexpr float SAME_PLACE = 1.0f;

// Whether each of a column's `starts` stands where a line of the column
// beside it does, were the column's edge at `left`: at one of that column's
// `insets` from its own edge.
bool stands_alike(const std::vector<float>& starts, const std::vector<float>& insets, float left) {
    return std::all_of(starts.begin(), starts.end(), [&](float x) {
        return std::any_of(insets.begin(), insets.end(), [&](float i) { return std::fabs(x - left - i) <= SAME_PLACE; });
    });
}

// The columns of a page are alike. A column none of whose lines at its
// left edge goes on at that edge (titles and verses set in, no prose) shows
// neither edge: its left is where its titles stand, its right where its
// longest verse ends. Where the column before shows its measure by a full
// line at its own edge, this one is as wide, and its lines stand where
// that one's do (at two places at least): of the places its edge may be
// (its starts moved left by an inset the column before shows) at which each
// of its lines stands where a line of the column before does, the one whose
// measure its longest line comes nearest to without passing is its edge.
void like_column_before(PageGeometry& g, const std::vector<PlacedLine>& lines, double step) {
    if (std::isnan(g.body_size)) return;
    for (std::size_t k = 1; k < g.columns.size(); ++k) {
        const PdfColumn& before = g.columns[k - 1];
        PdfColumn& c = g.columns[k];
        if (std::isnan(before.right) || std::isnan(c.right)) continue;
        // A line at its edge that goes on at that edge and ends at its furthest: a full line.
        if (!(before.wrap_ends[0] >= before.right - 0.5f * g.body_size)) continue;
        const float width = before.right - before.left;
        std::vector<float> insets, starts;
        float furthest = NAN;
        std::size_t wide_lines = 0;
        for (const PlacedLine& l : lines) {
            if (std::isnan(l.x)) continue;
            const std::size_t at = column_of(g, l.x, step);
            if (at == k - 1) insets.push_back(l.x - before.left);
            // A heading set larger stands where no inset puts it (centred, a chapter's over the column).
            if (at != k || set_larger(l.size, g.body_size)) continue;
            starts.push_back(l.x);
            wide_lines += l.wide > l.narrow;
            const float end = l.exact_end();
            if (!std::isnan(end) && same_size(l.size, g.body_size) && (std::isnan(furthest) || end > furthest)) {
                furthest = end;
            }
        }
        if (std::isnan(furthest) || c.left + width - furthest <= 0.5f * g.body_size) continue;
        // Two places at least (a title's and its verses'): a line alone (a
        // paragraph's last, carried over) stands where any inset would put it.
        const bool two_places = std::any_of(starts.begin(), starts.end(), [&](float x) {
            return std::fabs(x - starts.front()) > SAME_PLACE;
        });
        // Lines of wide characters that go on at one start, two at least,
        // the longest of them short of the column before's measure by more
        // than a sentence's end may leave: verses set in, carried over, which
        // show no edge of their own (their longest would measure a column of
        // its own, and a verse a character short of it would seem wrapped).
        const bool set_in_verses = starts.size() >= 2 && !two_places && 2 * wide_lines > starts.size() &&
                                   c.left + width - furthest > SENTENCE_END_SHORT * g.body_size;
        if (!std::isnan(c.wrap_ends[0]) && !set_in_verses) continue;
        if (!two_places && !set_in_verses) continue;
        float best = NAN;
        for (const float inset : insets) {
            const float left = c.left - inset;
            if (!(inset > step) || left <= before.right || left + width < furthest - 0.5f) continue;
            if ((std::isnan(best) || left < best) && stands_alike(starts, insets, left)) best = left;
        }
        if (std::isnan(best)) continue;
        c.left = best;
        c.right = best + width;
        c.like_beside = true;
    }
}

// A column of lines of wide characters set in (verses, a poem's preface)
// whose longest comes within two characters of where the next column's
// measure would end it, and no line of it at its edge reaching further: it
// is as wide as the next column, whose full lines show its measure. Where
// its lines all stand where lines of the next column do (a title and its
// verses set in by as much from the edge), its own first start is set in
// too: its edge is that much further left, and so is its measure's end.
void like_column_after(PageGeometry& g, const std::vector<PlacedLine>& lines, double step) {
    if (std::isnan(g.body_size)) return;
    for (std::size_t k = 0; k + 1 < g.columns.size(); ++k) {
        PdfColumn& c = g.columns[k];
        const PdfColumn& after = g.columns[k + 1];
        if (c.like_beside || std::isnan(c.right) || std::isnan(after.right)) continue;
        if (!(after.wrap_ends[0] >= after.right - 0.5f * g.body_size)) continue;
        const float width = after.right - after.left;
        std::vector<float> insets, starts;
        for (const PlacedLine& l : lines) {
            if (std::isnan(l.x)) continue;
            const std::size_t at = column_of(g, l.x, step);
            if (at == k + 1) insets.push_back(l.x - after.left);
            // A heading set larger stands where no inset puts it (centred, a chapter's over the column).
            if (at == k && !set_larger(l.size, g.body_size)) starts.push_back(l.x);
        }
        float set_in_edge = NAN;
        for (const float inset : insets) {
            const float edge = c.left - inset;
            if (inset > step && edge + width >= c.right - 0.5f && (std::isnan(set_in_edge) || edge < set_in_edge) &&
                stands_alike(starts, insets, edge)) {
                set_in_edge = edge;
            }
        }
        const float right = (std::isnan(set_in_edge) ? c.left : set_in_edge) + width;
        if (!(right > c.right + JUSTIFIED_EXACT) || right - c.right > SENTENCE_END_SHORT * g.body_size ||
            right >= after.left) {
            continue;
        }
        std::size_t own = 0, wide_lines = 0, at_edge = 0;
        for (const PlacedLine& l : lines) {
            if (std::isnan(l.x) || column_of(g, l.x, step) != k || !same_size(l.size, g.body_size)) continue;
            ++own;
            wide_lines += l.wide > l.narrow;
            at_edge += std::fabs(l.x - c.left) <= step;
        }
        // Lines of its text at its edge would show its measure themselves.
        if (own < 3 || 2 * wide_lines <= own || at_edge > 0) continue;
        c.right = right;
        c.like_beside = true;
    }
}

// Whether three lines or more that start at `x` end where the full lines
// of the column at `before` end, moved right by as much as their start is:
// a column of the same measure beside it (narrow columns, four or more to a
// page, stand closer than any width apart tells). The column before's full
// lines are those that end where most of its lines end.
bool same_measure_beside(const std::vector<PlacedLine>& lines, float before, float x) {
    Histogram full;
    for (const PlacedLine& l : lines) {
        const float end = l.exact_end();
        if (!std::isnan(end) && std::fabs(l.x - before) <= 0.5f && end < x) full.add(end);
    }
    const std::optional<double> edge = full.most_common();
    if (!edge || full.counts[std::llround(*edge * 2)] < 3) return false;
    const double shifted = *edge + (x - before);
    std::size_t alike = 0;
    for (const PlacedLine& l : lines) {
        const float end = l.exact_end();
        alike += !std::isnan(end) && std::fabs(l.x - x) <= 0.5f && std::fabs(end - shifted) <= SAME_PLACE;
    }
    return alike >= 3;
}

// The page's own columns: the starts that two lines share, a column where
// they leave a wide stretch of the text's width between them (a first-line
// indent or a centred line starts no column). The left edge of each is the
// smallest start its lines share; one stray line further left, a hanging
// number, moves no edge. The text's size is the book's (`book_size`, when
// known) where lines of it stand on the page, though more lines are set
// smaller (a chapter's notes under its last lines).
PageGeometry page_geometry(const std::vector<PlacedLine>& lines, std::optional<double> spacing, float book_size = NAN) {
    PageGeometry g;
    Histogram xs, sizes;
    float min_x = NAN, max_end = NAN;
    for (const PlacedLine& l : lines) {
        if (!std::isnan(l.size)) sizes.add(l.size);
        if (std::isnan(l.x)) continue;
        xs.add(l.x);
        if (std::isnan(min_x) || l.x < min_x) min_x = l.x;
        const float end = l.end_at_most();
        if (!std::isnan(end) && (std::isnan(max_end) || end > max_end)) max_end = end;
    }
    if (auto s = sizes.most_common()) g.body_size = static_cast<float>(*s);
    if (!std::isnan(book_size) && book_size > g.body_size &&
        std::count_if(lines.begin(), lines.end(), [&](const PlacedLine& l) { return same_size(l.size, book_size); }) >= 3) {
        g.body_size = book_size;
    }
    const std::optional<double> first = smallest_common(xs, 2);
    if (!first && std::isnan(min_x)) return g;
    g.columns.push_back({static_cast<float>(first.value_or(min_x)), NAN});
    const double span = std::isnan(max_end) ? 0 : max_end - g.columns[0].left;
    double last = g.columns[0].left;
    for (const auto& [k, n] : xs.counts) {
        const double v = static_cast<double>(k) / 2;
        // One line right of where every line left of it ends, above the
        // lowest of those (the rest of a paragraph at the next column's top,
        // the column's other lines set in) begins a column, as a gutter runs
        // down there.
        if (n == 1 && v > g.columns[0].left && span > 0 && v - last > 0.3 * span &&
            gutter_runs_down(lines, static_cast<float>(v)) && gutter_before(lines, static_cast<float>(v))) {
            float own = NAN, lowest_left = NAN;
            for (const PlacedLine& l : lines) {
                if (std::isnan(l.x) || std::isnan(l.y)) continue;
                if (std::fabs(l.x - v) <= 0.5) own = l.y;
                if (l.x < v - 0.5 && !(l.y >= lowest_left)) lowest_left = l.y;
            }
            if (own > lowest_left) {
                g.columns.push_back({static_cast<float>(v), NAN});
                last = v;
                continue;
            }
        }
        if (n < 2 || v <= g.columns[0].left) continue;
        if (span > 0 && v - last > 0.3 * span) {
            // A column begins at a start of three lines or more, far right of the one before.
            std::size_t held = 0;
            for (const PlacedLine& l : lines) held += !std::isnan(l.x) && l.x >= v - 0.5;
            if ((held >= 3 || (held == 2 && gutter_runs_down(lines, static_cast<float>(v)))) &&
                gutter_before(lines, static_cast<float>(v))) {
                g.columns.push_back({static_cast<float>(v), NAN});
            }
        } else if (n >= 3 && v > g.columns.back().left && gutter_before(lines, static_cast<float>(v)) &&
                   same_measure_beside(lines, g.columns.back().left, static_cast<float>(v))) {
            g.columns.push_back({static_cast<float>(v), NAN});
        }
        // A start only lines larger than the text share (a heading's wrapped
        // lines, centred) holds none of a column's text: the next column is
        // measured from the start before it.
        const bool headings_only =
            !std::isnan(g.body_size) && std::all_of(lines.begin(), lines.end(), [&](const PlacedLine& l) {
                return !(std::fabs(l.x - v) <= 0.5) || set_larger(l.size, g.body_size);
            });
        if (!headings_only) last = v;
    }
    const double step = indent_step(spacing);
    // A column's right edge is where its furthest line ends, unless that
    // line alone stands a little past where a third of its lines end (a
    // justified column's): one line set past the measure (an overfull line)
    // does not move it; nor does one line however far past where three lines
    // or more end, a third of them: no measure holds both (a recognised line
    // that ran on into the column beside it).
    std::vector<std::vector<float>> ends(g.columns.size());
    for (const PlacedLine& l : lines) {
        // Only lines of the text's own size: a running header may span the columns.
        const float end = l.exact_end();
        if (std::isnan(end) || !(std::fabs(l.size - g.body_size) <= 0.03f * g.body_size)) continue;
        ends[column_of(g, l.x, step)].push_back(end);
    }
    for (std::size_t k = 0; k < ends.size(); ++k) {
        std::vector<float>& e = ends[k];
        if (e.empty()) continue;
        std::sort(e.begin(), e.end(), std::greater<>());
        g.columns[k].right = e.front();
        const auto at_measure = static_cast<std::size_t>(
            std::count_if(e.begin() + 1, e.end(), [&](float v) { return e[1] - v <= 1.0f; }));
        if (e.size() >= 3 && e[0] - e[1] > 1.0f && 3 * at_measure >= e.size() &&
            (e[0] - e[1] <= 2 * g.body_size || at_measure >= 3)) {
            g.columns[k].right = e[1];
        }
    }
    widen_to_headings(g, lines, step);
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const PlacedLine& a = lines[k - 1];
        const PlacedLine& b = lines[k];
        const float end = a.exact_end();
        if (std::isnan(end) || std::isnan(b.x) || !spacing) continue;
        PdfColumn& c = g.columns[column_of(g, a.x, step)];
        if (std::fabs(a.x - c.left) <= step && std::fabs(b.x - c.left) <= step &&
            std::fabs(a.y - b.y) <= 1.15 * *spacing) {
            float v = end;
            for (float& w : c.wrap_ends) {
                if (std::isnan(w) || v > w) std::swap(v, w);
                if (std::isnan(v)) break;
            }
        }
    }
    like_column_before(g, lines, step);
    like_column_after(g, lines, step);
    return g;
}

// A page that does not show its own edges takes them from a page near it
// that does: a column that starts a little right of the other page's edge
// is indented all, and a column whose full lines are not there (every line
// ends a paragraph) ends where the other page's do.
// A page of lines set in the middle of the text's width (a poem, a song)
// stands within the other page's column: its lines are indented from that
// column's edge, each a paragraph of its own.
// A page that indents first lines may hold a column that shows nothing of
// its own left edge: one whose lines all stand at one place (verses set in,
// the column's rest carried over from the column before) sets none in from
// another, and takes its edge from the page near it as a page would.
void take_edges_from(PageGeometry& g, const PageGeometry& other, double step, const std::vector<PlacedLine>& lines) {
    const double size = std::isnan(g.body_size) ? 12 : g.body_size;
    auto sets_lines_in = [&](const PdfColumn& c) {
        const std::size_t k = static_cast<std::size_t>(&c - g.columns.data());
        return std::any_of(lines.begin(), lines.end(), [&](const PlacedLine& l) {
            return !std::isnan(l.x) && column_of(g, l.x, step) == k && l.x > c.left + step;
        });
    };
    // A page on the other side of a book with mirrored margins: two lines
    // or more from its own edge as wide as the other page's measure is from
    // that page's edge. Its column stands moved, its lines not set in.
    auto full_width_moved = [&](const PdfColumn& c, const PdfColumn& o) {
        if (std::isnan(c.right) || std::isnan(o.right) || !(std::fabs((c.right - c.left) - (o.right - o.left)) <= SAME_PLACE)) {
            return false;
        }
        const auto full = std::count_if(lines.begin(), lines.end(), [&](const PlacedLine& l) {
            return std::fabs(l.x - c.left) <= 0.5f && std::fabs(l.exact_end() - c.right) <= SAME_PLACE;
        });
        return full >= 2;
    };
    for (PdfColumn& c : g.columns) {
        auto wraps_within = [&](const PdfColumn& o) {
            return !std::isnan(c.wrap_ends[2]) && !std::isnan(o.right) && c.wrap_ends[2] >= o.right - size;
        };
        const PdfColumn* match = nullptr;
        for (const PdfColumn& o : other.columns) {
            const double right_of = c.left - o.left;
            if (right_of >= -step && right_of <= 6 * size) {
                match = &o;
                break;
            }
        }
        if (!match && !g.tells) {
            for (const PdfColumn& o : other.columns) {
                if (c.left > o.left && !std::isnan(o.right) && !std::isnan(c.right) && c.right < o.right &&
                    !wraps_within(o)) {
                    c = o;
                    g.measured = g.measured || other.measured;
                    break;
                }
            }
            continue;
        }
        if (!match) continue;
        if (full_width_moved(c, *match)) continue;
        if (!(g.tells && sets_lines_in(c)) && !wraps_within(*match) && c.left - match->left > step) c.left = match->left;
        if (!std::isnan(match->right) && (std::isnan(c.right) || match->right > c.right)) {
            c.right = match->right;
            g.measured = g.measured || other.measured;
        }
    }
}

bool starts_with_label(std::string_view line);
// Whether a line ends in a hyphen closed up to the letter or digit before it.
bool ends_in_closed_hyphen(std::string_view line);

// How a page's lines stand: the spacing within a paragraph, the step that
// counts as an indent, its columns.
struct PageLayout {
    std::optional<double> spacing;
    double step = 4;
    PageGeometry geometry;

    std::optional<double> left_of(const PlacedLine& l) const {
        if (geometry.columns.empty()) return std::nullopt;
        return geometry.columns[column_of(geometry, l.x, step)].left;
    }
    bool indented(const PlacedLine& l) const {
        const auto left = left_of(l);
        return l.space_indent || (!std::isnan(l.x) && left && l.x > *left + step);
    }
    bool at_left(const PlacedLine& l) const {
        const auto left = left_of(l);
        return !std::isnan(l.x) && left && std::fabs(l.x - *left) <= step;
    }
    // Whether the page indents first lines: an indented line of the text's
    // own size with a line at the edge right after it (a running header
    // over a line of text says nothing). A list item's lines are set in as
    // items are, not as first lines: its label's line, and a line that
    // hangs under it.
    bool indents(const std::vector<PlacedLine>& lines) const {
        auto body = [&](const PlacedLine& l) {
            return std::isnan(l.size) || std::isnan(geometry.body_size) ||
                   std::fabs(l.size - geometry.body_size) <= 0.03f * geometry.body_size;
        };
        std::vector<bool> in_item(lines.size());
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const PlacedLine& l = lines[k];
            in_item[k] = starts_with_label(l.text) ||
                         (k > 0 && (hangs_under_label(lines[k - 1].text, lines[k - 1].x, l.x, l.size) ||
                                    (in_item[k - 1] && std::fabs(l.x - lines[k - 1].x) <= 0.5f)));
        }
        for (std::size_t k = 1; k < lines.size(); ++k) {
            const float gap = std::fabs(lines[k].y - lines[k - 1].y);
            const bool next = !spacing || std::isnan(gap) || gap <= 1.15 * *spacing;
            if (indented(lines[k - 1]) && at_left(lines[k]) && !lines[k].space_indent && next &&
                body(lines[k - 1]) && body(lines[k]) && !in_item[k - 1]) {
                return true;
            }
        }
        return false;
    }
};

// The spacing from the book's when the page shows too few lines within a
// paragraph; the columns and edges from the page's own lines.
PageLayout page_layout(const std::vector<PlacedLine>& lines, std::optional<double> book_spacing, float book_size = NAN) {
    PageLayout out;
    out.spacing = page_line_spacing(lines);
    if (book_spacing && (!out.spacing || *out.spacing > 1.15 * *book_spacing)) {
        bool seen = false;
        for (std::size_t k = 1; k < lines.size() && !seen; ++k) {
            seen = near(std::fabs(lines[k].y - lines[k - 1].y), *book_spacing, 0.75);
        }
        if (seen || !out.spacing) out.spacing = book_spacing;
    }
    out.step = indent_step(out.spacing);
    out.geometry = page_geometry(lines, out.spacing, book_size);
    // An edge that two lines share, and lines indented from it.
    Histogram xs;
    for (const PlacedLine& l : lines) {
        if (!std::isnan(l.x)) xs.add(l.x);
    }
    out.geometry.tells = smallest_common(xs, 2) && out.indents(lines);
    return out;
}

// The lines of a column that reach its right edge (within half a
// character), the page's last aside, and how many of them end where the
// furthest of them does to the rounding of the maker's widths (the
// justified lines): `edge`, NaN where none reaches it.
struct JustifiedLines {
    float edge = NAN;
    std::size_t reach = 0;
    std::size_t exact = 0;
    // Most of the lines that reach the edge end there.
    bool most() const { return 4 * exact >= 3 * reach; }
};

JustifiedLines justified_lines(const std::vector<PlacedLine>& lines, const PageGeometry& geometry, std::size_t column,
                               double step) {
    JustifiedLines out;
    const float right = geometry.columns[column].right;
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
        const PlacedLine& o = lines[k];
        if (std::isnan(o.end) || column_of(geometry, o.x, step) != column || o.end < right - 0.5f * o.size) continue;
        // A line that runs on past the column's edge is set across the
        // columns (a heading over them all): it shows nothing of where the
        // column's own lines end.
        if (o.end > right + o.size) continue;
        ++out.reach;
        if (std::isnan(out.edge) || o.end > out.edge) out.edge = o.end;
    }
    if (std::isnan(out.edge)) return out;
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
        const PlacedLine& o = lines[k];
        out.exact += !std::isnan(o.end) && column_of(geometry, o.x, step) == column &&
                     std::fabs(o.end - out.edge) <= JUSTIFIED_EXACT;
    }
    return out;
}

// Justified lines enough to show a column's edge so.
constexpr std::size_t JUSTIFIED_SHOWN = 4;

// Where a column justified to the point ends its lines: most of the lines
// before the page's last that reach its edge end there to a fraction of a
// point (the justified lines). NaN for a column that does not show so.
float justified_edge(const std::vector<PlacedLine>& lines, const PageGeometry& geometry, std::size_t column, double step) {
    const JustifiedLines j = justified_lines(lines, geometry, column, step);
    return j.exact >= JUSTIFIED_SHOWN && j.most() ? j.edge : NAN;
}

// Whether a line of words in narrow letters stops short of its column's
// justified edge (NaN when none is shown), set at its words' own spacing: a
// paragraph's last line, however near the edge it happens to come.
bool short_of_justified(const PlacedLine& l, float edge) {
    std::size_t end_of_text = l.text.size();
    if (std::isnan(edge) || std::isnan(l.end) || l.wide >= l.narrow || is_wide(prev_char(l.text, end_of_text))) return false;
    return l.end < edge - 2 * JUSTIFIED_EXACT;
}

// Whether the page's last line stops short of a column justified to the point.
bool justified_short(const std::vector<PlacedLine>& lines, const PageGeometry& geometry, std::size_t column, double step) {
    return short_of_justified(lines.back(), justified_edge(lines, geometry, column, step));
}

// How the line after the page's last stands, from where the last ends in
// its column: after a line of the text's size that reaches the right edge
// (within half a character) its paragraph goes on, after one that stops two
// characters or more short it has ended, and so has one short of a column
// justified to the point. Unknown between, where the end is not known, or
// where no other line shows the edge (a page of one line).
PdfLineStart after_last_line(const std::vector<PlacedLine>& lines, const PageGeometry& geometry, double step) {
    const PlacedLine& l = lines.back();
    if (geometry.columns.empty() || std::isnan(l.size) || std::isnan(l.x) || std::isnan(geometry.body_size) ||
        std::fabs(l.size - geometry.body_size) > 0.03f * geometry.body_size) {
        return PdfLineStart::Unknown;
    }
    const std::size_t column = column_of(geometry, l.x, step);
    const float right = geometry.columns[column].right;
    const float end = l.exact_end();
    if (std::isnan(right) || std::isnan(end)) return PdfLineStart::Unknown;
    // Lines that end in CJK punctuation set it half an em wide and reach
    // past the edge by as much: a full line that ends in an ideograph
    // stands up to an em inside where they end.
    const auto full = [&](const PlacedLine& o) {
        std::size_t end = o.text.size();
        const float slack = is_wide(prev_char(o.text, end)) ? 1.0f : 0.5f;
        return o.exact_end() >= right - slack * o.size;
    };
    const bool shown = std::any_of(lines.begin(), lines.end() - 1, [&](const PlacedLine& o) {
        return column_of(geometry, o.x, step) == column && full(o);
    });
    if (!shown && !geometry.measured) return PdfLineStart::Unknown;
    if (full(l)) return justified_short(lines, geometry, column, step) ? PdfLineStart::Starts : PdfLineStart::Continues;
    // Short of a column justified to the point, by however little: a paragraph's last line.
    return l.end_at_most() < right - 2 * l.size || justified_short(lines, geometry, column, step) ? PdfLineStart::Starts
                                                                                                 : PdfLineStart::Unknown;
}

// How the lines of a column end. `ragged`: set ragged right; of its lines of
// words in the text's size that go on at the same start in the next, most
// end within a few words of the edge, but fewer than half reach it (a
// justified column's do, its paragraphs' last lines aside; a poem's lines end
// anywhere). `break_spaces`: the maker draws the space at which a line wraps
// and none after a paragraph's last line, so a line's last drawn character
// says whether its paragraph goes on.
// `justified_edge`: where the column's justified lines end (see
// justified_edge), NaN where it shows none.
// `wide_flush`: most of its lines of wide characters that come near the
// edge end right at it (justified, or set to a whole number of characters),
// not anywhere within a character or two of it.
struct ColumnHabit {
    bool ragged = false;
    bool break_spaces = false;
    float justified_edge = NAN;
    bool wide_flush = false;
};

// Of the lines that show how a column's lines end, the share that must show
// the habit of drawing break spaces (a typed space before a line break, a
// paragraph ended by a word spaced out, are the few exceptions).
constexpr float BREAK_SPACE_SHARE = 0.75f;

bool ends_sentence(std::string_view text);

// Whether a line may wrap after its last character with no space: a
// hyphen, a dash, a wide character. Break spaces say nothing of such a line.
bool breaks_without_space(std::string_view text) {
    std::size_t pos = text.size();
    if (pos == 0) return false;
    const char32_t c = prev_char(text, pos);
    const auto kind = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_LINE_BREAK);
    return is_wide(c) || kind == U_LB_HYPHEN || kind == U_LB_BREAK_AFTER;
}
float room_for_first_word(const PlacedLine& next);

// Whether `l` stops short of its column's right edge, a paragraph's last
// line: by two characters or more, or, in a column set ragged right and in
// lines of wide characters, by more than the first word of the line after it
// (`next`) would take; a line of wide characters that ends a sentence, by
// more than one character. In a column whose maker draws break spaces, a line
// of the text's size stops short where none follows its last word.
bool stops_short(const PageGeometry& g, const PlacedLine& l, const PlacedLine* next, ColumnHabit habit, double step) {
    if (std::isnan(l.size) || std::isnan(l.x) || g.columns.empty()) return false;
    const float right = g.columns[column_of(g, l.x, step)].right;
    if (std::isnan(right)) return false;
    if (habit.break_spaces && same_size(l.size, g.body_size) && !breaks_without_space(l.text)) return !l.space_after;
    if (same_size(l.size, g.body_size) && short_of_justified(l, habit.justified_edge)) {
        // One word has no gaps to spread: it stands short of a narrow
        // column's edge where the next line's first word would not fit after it.
        if (!next || l.text.find_first_of(" \t") != std::string_view::npos) return true;
        return l.end + room_for_first_word(*next) < habit.justified_edge - 0.25f * l.size;
    }
    const bool wide = l.wide >= l.narrow;
    if ((habit.ragged || wide) && next && !std::isnan(l.end) && !std::isnan(next->size)) {
        if (wide && ends_sentence(l.text) && l.end < right - SENTENCE_END_SHORT * l.size) return true;
        // A line of wide characters wraps short of the edge only where the
        // next line's first character may not begin a line or the last may
        // not end one: past a sentence's end, more than a character short
        // (a full line ends less than one short of a measure that is no
        // whole number of characters), before a plain character, it ended.
        std::size_t first = 0;
        if (habit.wide_flush && wide && ends_sentence(l.text) && !next->text.empty() &&
            is_wide(next_char(next->text, first)) &&
            room_for_first_word(*next) <= 2.0f * next->size && l.end < right - 1.25f * l.size) {
            return true;
        }
        return l.end + room_for_first_word(*next) < right - 0.25f * l.size;
    }
    return l.end_at_most() < right - 2 * l.size;
}

ColumnHabit column_habit(const PageGeometry& g, const std::vector<PlacedLine>& lines, std::size_t column, double step) {
    ColumnHabit habit;
    const float right = g.columns[column].right;
    if (std::isnan(right) || std::isnan(g.body_size)) return habit;
    // The lines of the text's size that go on at the same start in the next.
    auto wraps = [&](std::size_t k) {
        const PlacedLine& l = lines[k];
        return !std::isnan(l.end) && !std::isnan(l.x) && same_size(l.size, g.body_size) &&
               column_of(g, l.x, step) == column && std::fabs(l.x - lines[k + 1].x) <= step;
    };
    std::size_t wrapped = 0, full = 0, near_edge = 0;
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
        const PlacedLine& l = lines[k];
        // Text of wide characters breaks its lines anywhere: only lines of words tell.
        if (!wraps(k) || l.wide >= l.narrow) continue;
        ++wrapped;
        full += l.end >= right - 0.5f * l.size;
        near_edge += l.end >= right - 5 * l.size;
    }
    habit.ragged = wrapped >= 4 && 2 * full < wrapped && 3 * near_edge >= 2 * wrapped;
    std::size_t near = 0, flush = 0;
    for (const PlacedLine& l : lines) {
        if (std::isnan(l.end) || std::isnan(l.x) || l.wide < l.narrow || column_of(g, l.x, step) != column ||
            l.end < right - l.size) {
            continue;
        }
        ++near;
        flush += std::fabs(l.end - right) <= 0.1f * l.size;
    }
    habit.wide_flush = near >= 4 && 4 * flush >= 3 * near;
    if (!habit.ragged) habit.justified_edge = justified_edge(lines, g, column, step);
    // Break spaces: drawn after most lines that go on by where they end, after
    // few of those that stop short.
    std::size_t on = 0, on_spaced = 0, ended = 0, ended_spaced = 0;
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
        if (!wraps(k) || breaks_without_space(lines[k].text)) continue;
        const bool short_line = stops_short(g, lines[k], &lines[k + 1], {habit.ragged, false}, step);
        (short_line ? ended : on) += 1;
        (short_line ? ended_spaced : on_spaced) += lines[k].space_after;
    }
    habit.break_spaces = on_spaced >= 3 && static_cast<float>(on_spaced) >= BREAK_SPACE_SHARE * static_cast<float>(on) &&
                         static_cast<float>(ended_spaced) <= (1 - BREAK_SPACE_SHARE) * static_cast<float>(ended);
    return habit;
}

// A column's left edge, where its lines justified to the point end, how
// many of them a page shows, and the size of their text.
struct JustifiedColumn {
    float left = NAN;
    float edge = NAN;
    std::size_t lines = 0;
    float size = NAN;
};

// The columns the book's pages show justified to the point, one for each
// left edge: where the pages with that edge end their justified lines (two
// at least on a page, the longest line of a page of verses shows none), all
// at one place to the point, enough of them over the book to show it (a
// page of verses under a paragraph shows a few). Pages that end them at
// other places or in text of another size say the book sets no one measure
// there. In the order of their left edges.
std::vector<JustifiedColumn> book_justified_columns(std::vector<JustifiedColumn> seen) {
    std::sort(seen.begin(), seen.end(), [](const JustifiedColumn& a, const JustifiedColumn& b) { return a.left < b.left; });
    std::vector<JustifiedColumn> out;
    for (std::size_t k = 0; k < seen.size();) {
        JustifiedColumn c{seen[k].left, seen[k].edge, 0, seen[k].size};
        bool one_measure = true;
        std::size_t j = k;
        for (; j < seen.size() && seen[j].left - seen[k].left <= SAME_PLACE; ++j) {
            one_measure = one_measure && std::fabs(seen[j].edge - seen[k].edge) <= 2 * JUSTIFIED_EXACT &&
                          same_size(seen[j].size, seen[k].size);
            c.edge = std::max(c.edge, seen[j].edge);
            c.lines += seen[j].lines;
        }
        k = j;
        if (one_measure && c.lines >= JUSTIFIED_SHOWN) out.push_back(c);
    }
    return out;
}

// Where a column that shows too few full lines of its own to tell (a page
// of verses at the edge, a poem under a short paragraph) ends its justified
// lines: where the book's pages with its left edge and its text's size
// end theirs, unless a line of the text's size in it ends past there, or
// its lines that come that far end anywhere near it (a page set otherwise).
// NaN where the book shows none.
float book_justified_edge(const PageGeometry& g, const std::vector<PlacedLine>& lines, std::size_t column, double step,
                          const std::vector<JustifiedColumn>& book) {
    const float left = g.columns[column].left;
    // The book's columns stand in the order of their left edges.
    const auto at = std::lower_bound(book.begin(), book.end(), left - SAME_PLACE,
                                     [](const JustifiedColumn& c, float x) { return c.left < x; });
    if (at == book.end() || at->left > left + SAME_PLACE || !same_size(g.body_size, at->size)) return NAN;
    std::size_t reach = 0, exact = 0;
    for (const PlacedLine& o : lines) {
        if (std::isnan(o.end) || std::isnan(o.x) || column_of(g, o.x, step) != column || !same_size(o.size, g.body_size)) {
            continue;
        }
        if (o.end > at->edge + JUSTIFIED_EXACT) return NAN;
        if (o.end < at->edge - 0.5f * o.size) continue;
        ++reach;
        exact += std::fabs(o.end - at->edge) <= JUSTIFIED_EXACT;
    }
    return 4 * exact >= 3 * reach ? at->edge : NAN;
}

// Whether a line opens a speech with a dash: an em dash, a quotation dash
// or an en dash and a space, before a letter, digit or quote.
bool opens_speech(std::string_view text) {
    std::size_t pos = 0;
    const char32_t dash = next_char(text, pos);
    if (dash != U'\u2014' && dash != U'\u2015' && dash != U'\u2013') return false;
    const std::size_t after = pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size() || (dash == U'\u2013' && pos == after)) return false;
    const char32_t c = next_char(text, pos);
    return is_alphanumeric(c) || c == U'\u201C' || c == '"';
}

// Whether a line ends a sentence: its last character, closing quotes and
// brackets aside, ends one by Unicode's sentence breaks ("。" "！" "." "?").
bool ends_sentence(std::string_view text) {
    std::size_t pos = text.size();
    while (pos > 0) {
        const auto c = static_cast<UChar32>(prev_char(text, pos));
        const auto kind = u_getIntPropertyValue(c, UCHAR_SENTENCE_BREAK);
        if (kind == U_SB_CLOSE || kind == U_SB_SP) continue;
        return kind == U_SB_STERM || kind == U_SB_ATERM;
    }
    return false;
}

// The room the first word of `next` takes on the line before it, a space
// included: a line that ends with that much room to spare would have taken
// it. A line of wide characters may break before any of them, but not
// before a mark that may not begin a line (",", "。", a closing quote), nor
// after one that may not end it (an opening quote or bracket): the first
// character goes on with the marks after it, and an opening mark with the
// character it opens on and that one's marks (「个“.”」 is one piece). A
// measure that is no whole number of characters leaves room for one more:
// one character short is full.
float room_for_first_word(const PlacedLine& next) {
    std::size_t count = 0, word = 0;
    bool in_word = true;
    for (std::size_t pos = 0; pos < next.text.size();) {
        const char32_t c = next_char(next.text, pos);
        if (count == 0 && is_wide(c)) {
            constexpr std::size_t MOST = 6;  // marks: a piece no line breaker keeps longer
            std::size_t marks = 0;
            for (std::size_t at = pos; at < next.text.size() && marks < MOST;) {
                const auto m = static_cast<UChar32>(next_char(next.text, at));
                const auto kind = u_getIntPropertyValue(m, UCHAR_LINE_BREAK);
                const auto type = u_charType(m);
                const bool closes = kind == U_LB_CLOSE_PUNCTUATION || kind == U_LB_CLOSE_PARENTHESIS ||
                                    kind == U_LB_EXCLAMATION || kind == U_LB_INFIX_NUMERIC || kind == U_LB_NONSTARTER ||
                                    type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION;
                // A straight quotation mark binds to both sides, as an opening one does.
                const bool opens = type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION ||
                                   (kind == U_LB_QUOTATION && type == U_OTHER_PUNCTUATION);
                if (!closes && !opens) break;
                ++marks;
                // The character an opening mark opens on goes with it.
                if (opens && at < next.text.size()) {
                    next_char(next.text, at);
                    ++marks;
                }
            }
            return static_cast<float>(2 + marks) * next.size;
        }
        ++count;
        if (c == U' ' || is_wide(c)) in_word = false;
        word += in_word;
    }
    // The average width of the line's characters where its end is known.
    const float each = !std::isnan(next.end) && count > 0 && next.end > next.x
                           ? (next.end - next.x) / static_cast<float>(count)
                           : 0.5f * next.size;
    return static_cast<float>(word + 1) * each;
}

// Whether the paragraph at the foot of one column goes on at the top of the
// next: it ended in a line that does not stop short of its column's right
// edge, and the next line stands at the next column's left edge.
bool runs_into_column(const PageGeometry& g, const PlacedLine& before, const PlacedLine& l, ColumnHabit habit, double step) {
    if (g.columns.size() < 2 || std::isnan(before.x) || std::isnan(l.x)) return false;
    const std::size_t from = column_of(g, before.x, step), to = column_of(g, l.x, step);
    if (to <= from || std::fabs(l.x - g.columns[to].left) > step) return false;
    if (std::isnan(g.columns[from].right)) return false;
    return !stops_short(g, before, &l, habit, step);
}

// Whether a list item at the foot of one column goes on at the top of the
// next: it ended in a line that does not stop short of its column's right
// edge, its label's line or one hanging under its text, and the next line
// hangs in as far from the next column's left edge.
bool hangs_into_column(const PageGeometry& g, const PlacedLine& before, const PlacedLine& l, ColumnHabit habit,
                       double step) {
    if (g.columns.size() < 2 || std::isnan(before.x) || std::isnan(l.x) || std::isnan(l.size)) return false;
    const std::size_t from = column_of(g, before.x, step), to = column_of(g, l.x, step);
    if (to <= from || std::isnan(g.columns[from].right) || stops_short(g, before, &l, habit, step)) return false;
    // Where the line would stand in the column before.
    const float x = l.x - g.columns[to].left + g.columns[from].left;
    const float hang = before.x - g.columns[from].left;
    return (hang > step && std::fabs(x - before.x) <= 0.1f * l.size) ||
           (std::fabs(hang) <= step && hangs_under_label(before.text, before.x, x, l.size));
}

// A line of cells set apart (a table's row, a tab stop) or a contents entry
// with leaders is a paragraph of its own, never part of the text around it.
bool stands_apart(std::string_view line) { return line.find('\t') != std::string_view::npos || is_toc_line(line); }

// A list item's label: "3." "3、" "3)" "(3)" 「三、」; a note's: "[3]".
bool ends_in_closed_hyphen(std::string_view line) {
    std::size_t end = line.size();
    if (end == 0 || !is_line_end_hyphen(prev_char(line, end)) || end == 0) return false;
    return is_alphanumeric(prev_char(line, end));
}

bool starts_with_label(std::string_view line) {
    std::size_t k = line.starts_with('(') || line.starts_with('[') ? 1 : 0;
    const std::size_t digits = k;
    while (k < line.size() && k - digits < 3 && line[k] >= '0' && line[k] <= '9') ++k;
    if (k == digits) {
        // Chinese numerals up to 九十九, with the enumeration comma.
        constexpr std::u32string_view NUMERALS = U"\u4E00\u4E8C\u4E09\u56DB\u4E94\u516D\u4E03\u516B\u4E5D\u5341";
        std::size_t pos = 0, count = 0;
        while (pos < line.size() && count < 3) {
            std::size_t at = pos;
            if (NUMERALS.find(next_char(line, at)) == std::u32string_view::npos) break;
            pos = at;
            ++count;
        }
        return count > 0 && digits == 0 && line.substr(pos).starts_with("\u3001");
    }
    const std::string_view rest = line.substr(k);
    if (line.starts_with('[')) return rest.starts_with(']');
    // A stop with a digit right after it makes a number ("0.9.5", "3.14"), no label.
    for (std::string_view stop : {std::string_view("."), std::string_view("\uFF0E")}) {
        if (rest.starts_with(stop)) return rest.size() == stop.size() || rest[stop.size()] < '0' || rest[stop.size()] > '9';
    }
    return rest.starts_with(')') || rest.starts_with("\u3001");
}

// A label's number and its form ("[7]": "[", 7, "]"), for labels of digits.
struct Label {
    std::string_view open, close;
    long number = 0;
};

std::optional<Label> label_of(std::string_view line) {
    if (!starts_with_label(line)) return std::nullopt;
    Label l;
    std::size_t k = line.starts_with('(') || line.starts_with('[') ? 1 : 0;
    l.open = line.substr(0, k);
    const std::size_t digits = k;
    while (k < line.size() && line[k] >= '0' && line[k] <= '9') l.number = l.number * 10 + (line[k++] - '0');
    if (k == digits) return std::nullopt;
    std::size_t end = k;
    next_char(line, end);
    l.close = line.substr(k, end - k);
    return l;
}

// Whether `line` begins with the label that comes next after the one that
// begins `before` ("[7]" after "[6]", "3." after "2.").
bool label_follows(std::string_view before, std::string_view line) {
    const auto a = label_of(before), b = label_of(line);
    return a && b && a->open == b->open && a->close == b->close && b->number == a->number + 1;
}

// Whether a line of wide characters ends at a clause's mark or a
// sentence's (「，」「。」「；」, closing quotes and brackets after it aside).
bool ends_at_clause_mark(std::string_view text) {
    std::size_t pos = text.size();
    while (pos > 0) {
        const char32_t c = prev_char(text, pos);
        const auto type = u_charType(static_cast<UChar32>(c));
        if (type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION) continue;
        return type == U_OTHER_PUNCTUATION && is_wide(c);
    }
    return false;
}

// Whether four lines at least stand at the place of `line` in its size, and
// of those of wide characters the share `share` at least end at a clause's
// mark: lines each ended by the poet, as a poem's are.
bool lines_there_end_at_marks(const std::vector<PlacedLine>& lines, const PlacedLine& line, float share) {
    std::size_t at = 0, marked = 0;
    for (const PlacedLine& o : lines) {
        if (std::isnan(o.x) || std::fabs(o.x - line.x) > 0.1f * line.size || !same_size(o.size, line.size) ||
            o.wide < o.narrow) {
            continue;
        }
        ++at;
        marked += ends_at_clause_mark(o.text);
    }
    return at >= 4 && static_cast<float>(marked) >= share * static_cast<float>(at);
}

// Whether line `l` at the place of `before` is a verse of its own, though
// `before` fills the measure: both end at a clause's mark, `l` is as long
// as half the measure at least (no wrapped rest, a few characters), and the
// lines at that place end so, most of them (a poem and the preface set in
// its measure in lines, each ended by the poet). A prose preface wrapped in
// the measure ends its lines where the measure does, few at a mark.
bool verse_after_full_verse(const std::vector<PlacedLine>& lines, const PlacedLine& before, const PlacedLine& l) {
    if (!ends_at_clause_mark(before.text) || !ends_at_clause_mark(l.text)) return false;
    const float own = l.exact_end() - l.x, full = before.exact_end() - before.x;
    if (!(own >= 0.5f * full)) return false;
    return lines_there_end_at_marks(lines, before, 2.0f / 3);
}

// Whether line `l` after `before` at its place is the next verse of a poem
// set short of the page's measure: both of wide characters, a verse after
// a verse as verse_after_full_verse tells, and a line of the column that
// starts left of them runs on a character past their end. However the
// page's edge was read (a page of a poem and two lines of prose may show its
// verses' end as the edge), they end where the poet ended them, short of
// where the prose runs.
bool verse_short_of_measure(const PageGeometry& g, const std::vector<PlacedLine>& lines, const PlacedLine& before,
                            const PlacedLine& l, double step) {
    if (g.columns.empty() || std::isnan(before.x) || std::isnan(l.x) || std::isnan(l.size) ||
        std::fabs(l.x - before.x) > 0.1f * l.size || !same_size(l.size, before.size) || before.wide < before.narrow ||
        l.wide < l.narrow || !verse_after_full_verse(lines, before, l)) {
        return false;
    }
    const std::size_t column = column_of(g, before.x, step);
    return std::any_of(lines.begin(), lines.end(), [&](const PlacedLine& o) {
        return !std::isnan(o.x) && o.x < before.x - 0.5f * l.size && column_of(g, o.x, step) == column &&
               same_size(o.size, l.size) && o.exact_end() > before.exact_end() + l.size;
    });
}

// Lines of wide characters set in as a block (verses, a quotation) on a
// page that shows how far it sets first lines in (`first_insets`, from
// their column's edge): a block set in by another amount holds lines of its
// own, and a line of it goes on with the one before at the same place only
// where its first character would not have fitted there (the maker wrapped
// it). Words of narrow letters tell too little: a verse may end a word short
// of the edge. A column's edge a
// fraction of a character past its full lines of wide characters is the
// measure itself, so a character short of it is room for one.
// The block goes on at the top of the next column as far in from that
// column's edge.
bool wraps_in_block(const PageGeometry& g, const std::vector<PlacedLine>& lines, const PlacedLine& before,
                    const PlacedLine& l, const std::vector<float>& first_insets, double step) {
    if (g.columns.empty() || first_insets.empty() || std::isnan(before.x) || std::isnan(l.x) || std::isnan(before.end) ||
        std::isnan(l.size) || !same_size(l.size, before.size) || !same_size(l.size, g.body_size) ||
        starts_with_label(l.text) || before.wide < before.narrow) {
        return false;
    }
    const PdfColumn& c = g.columns[column_of(g, before.x, step)];
    const float inset = before.x - c.left;
    if (std::fabs(l.x - g.columns[column_of(g, l.x, step)].left - inset) > 0.1f * l.size) return false;
    if (std::isnan(c.right) || !(inset > step)) return false;
    // The column's own full lines, at its left edge, show where it ends: two
    // at least (one may be a paragraph's last). An edge taken from the pages
    // around may be another column's, and the block's own lines end where
    // their verses do.
    const auto full = std::count_if(lines.begin(), lines.end(), [&](const PlacedLine& o) {
        return std::fabs(o.x - c.left) <= step && same_size(o.size, g.body_size) &&
               std::fabs(o.exact_end() - c.right) <= 0.25f * o.size;
    });
    // A full line that goes on at the column's edge shows it too, and so
    // does the column before where this one is as wide (see like_column_before).
    if (full < 2 && !c.like_beside && !(c.wrap_ends[0] >= c.right - 0.25f * l.size)) return false;
    if (std::any_of(first_insets.begin(), first_insets.end(), [&](float i) { return std::fabs(i - inset) <= step; })) {
        return false;
    }
    if (verse_after_full_verse(lines, before, l)) return false;
    float room = room_for_first_word(l);
    std::size_t pos = 0;
    const float chars = (c.right - c.left) / l.size;
    // An edge that is the measure itself tells to the point whether the
    // first character would have fitted.
    if (is_wide(next_char(l.text, pos)) && std::fabs(chars - std::round(chars)) > 0.15f) {
        return before.end + room - l.size > c.right + JUSTIFIED_EXACT;
    }
    return before.end + room >= c.right - 0.25f * l.size;
}

// A word the line's end cut with a hyphen ("com-") goes on in the next
// line at the same place, in its size, with a small letter ("bine"): one
// paragraph, whatever sets that line in (a verse wrapped in a narrow column).
bool cut_word_goes_on(const PlacedLine& before, const PlacedLine& l) {
    if (std::isnan(before.x) || std::isnan(l.x) || std::isnan(l.size) || std::fabs(l.x - before.x) > 0.1f * l.size ||
        !same_size(l.size, before.size) || line_end_hyphen(before.text) == 0) {
        return false;
    }
    std::size_t pos = 0;
    return !l.text.empty() && u_islower(static_cast<UChar32>(next_char(l.text, pos)));
}

// The same over a column break: the word goes on at the top of the next
// column, as far in from that column's edge as the cut line stands from its
// own.
bool cut_word_goes_on_in_next_column(const PageGeometry& g, const PlacedLine& before, const PlacedLine& l, double step) {
    if (g.columns.size() < 2 || std::isnan(before.x) || std::isnan(l.x)) return false;
    const std::size_t from = column_of(g, before.x, step), to = column_of(g, l.x, step);
    if (to <= from) return false;
    PlacedLine moved = l;
    moved.x = l.x - g.columns[to].left + g.columns[from].left;
    return cut_word_goes_on(before, moved);
}

// Marks a page's paragraphs with blank lines, from where its lines stand: a
// line that starts clearly right of its column's usual left edge, or after a
// gap clearly wider than the usual line spacing, or after a line that ends
// well before the column's right edge, starts one. "Usual" comes from the
// page's own lines (any margin, font size or indent), the spacing from the
// book's when the page shows too few lines within a paragraph, and the edges
// from a page near it (`near_page`) when its own lines do not show them. The
// lines of a heading set larger than the text, wrapped, stay one paragraph.
// A blank line before the first line says that it begins a paragraph, or
// that nothing tells; `edges` say which.
// `furniture_known`: the page's running lines are gone already, found by
// where they stand; none of the lines left is one. `book_body_size`, when
// known, is the size of the book's text: a page of a heading alone shows
// none of its own.
std::string mark_placed_paragraphs(const std::vector<PlacedLine>& lines, std::size_t text_size,
                                   std::optional<double> book_spacing, const PageGeometry* near_page,
                                   PdfPageEdges& edges, bool furniture_known, float book_body_size = NAN,
                                   const std::vector<JustifiedColumn>& book_justified = {}) {
    PageLayout layout = page_layout(lines, book_spacing, book_body_size);
    const std::optional<double> spacing = layout.spacing;
    const double step = layout.step;
    PageGeometry& geometry = layout.geometry;
    bool indents = geometry.tells;
    if (near_page) {
        take_edges_from(geometry, *near_page, step, lines);
        // The pages around indent first lines: so does this one, when it
        // indents any line of its text at all (a page of lines at the edge
        // only is set without indents, or holds no paragraph's start).
        indents = indents || (near_page->tells && std::any_of(lines.begin(), lines.end(), [&](const PlacedLine& l) {
                                  return layout.indented(l) && (std::isnan(l.size) || std::isnan(geometry.body_size) ||
                                                                std::fabs(l.size - geometry.body_size) <= 0.03f * l.size);
                              }));
    }
    auto indented = [&](const PlacedLine& l) { return layout.indented(l); };
    auto at_left = [&](const PlacedLine& l) { return layout.at_left(l); };
    // How far the page sets first lines in: an indented line of the text's
    // size over one at the edge.
    std::vector<float> first_insets;
    for (std::size_t k = 1; k < lines.size() && indents; ++k) {
        const PlacedLine &a = lines[k - 1], &b = lines[k];
        const auto left = layout.left_of(a);
        if (left && indented(a) && !a.space_indent && at_left(b) && same_size(a.size, b.size) &&
            same_size(a.size, geometry.body_size) && !(spacing && std::fabs(a.y - b.y) > 1.15 * *spacing)) {
            first_insets.push_back(a.x - *left);
        }
    }
    // A line that ends well before its column's right edge ends its paragraph,
    // where the page does not say so by indents.
    std::vector<ColumnHabit> habits(geometry.columns.size());
    for (std::size_t c = 0; c < habits.size(); ++c) {
        habits[c] = column_habit(geometry, lines, c, step);
        if (!habits[c].ragged && std::isnan(habits[c].justified_edge)) {
            habits[c].justified_edge = book_justified_edge(geometry, lines, c, step, book_justified);
        }
    }
    auto habit_of = [&](const PlacedLine& l) {
        return geometry.columns.empty() || std::isnan(l.x) ? ColumnHabit{} : habits[column_of(geometry, l.x, step)];
    };
    auto is_ragged = [&](const PlacedLine& l) { return habit_of(l).ragged; };
    auto ends_short = [&](const PlacedLine& l, const PlacedLine& next) {
        return stops_short(geometry, l, &next, habit_of(l), step);
    };
    // A short line `k` ended on purpose (see below), the next one at `next`:
    // of wide characters, or hanging in from the edge under the line before
    // it (an item's text), the next back at the edge.
    auto hangs_in = [&](std::size_t k) {
        const PlacedLine& l = lines[k];
        if (k == 0 || !indented(l)) return false;
        const PlacedLine& above = lines[k - 1];
        return std::fabs(above.x - l.x) <= 0.1f * l.size || hangs_under_label(above.text, above.x, l.x, l.size);
    };
    // So is one that ends a sentence with the next, at the edge, opening a
    // speech with a dash (dialogue set a speech a paragraph, no indent).
    auto ended_on_purpose = [&](std::size_t k, const PlacedLine& next) {
        return lines[k].wide >= lines[k].narrow || (hangs_in(k) && at_left(next)) ||
               (at_left(next) && opens_speech(next.text) && ends_sentence(lines[k].text));
    };
    // A line of the text's size short of a column justified to the point
    // with room left for the next line's first word: a justified line wraps
    // only where that word did not fit, so its paragraph ended there, and
    // the next line at the edge begins one (a verse of a poem set at the
    // edge, a paragraph set without indent).
    auto left_room_in_justified = [&](const PlacedLine& l, const PlacedLine& next) {
        const float edge = habit_of(l).justified_edge;
        return same_size(l.size, geometry.body_size) && same_size(next.size, l.size) && at_left(next) &&
               short_of_justified(l, edge) && l.end + room_for_first_word(next) < edge - 0.25f * l.size;
    };
    // Before the next item of a list, a line of wide characters ends its
    // item where it stops short of the column by two characters or more.
    auto item_ends = [&](const PlacedLine& before, const PlacedLine& l) {
        if (!starts_with_label(l.text) || std::isnan(before.exact_end()) || geometry.columns.empty()) return false;
        const float right = geometry.columns[column_of(geometry, before.x, step)].right;
        return !std::isnan(right) && before.exact_end() < right - 2 * before.size;
    };
    // How far right of their labels the page's items hang their wrapped
    // lines: a line under a label further in or out than most of them do
    // (a paragraph's first line set in after an item one character short)
    // begins a paragraph of its own.
    std::vector<float> hang_offsets;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const PlacedLine &label = lines[k - 1], &l = lines[k];
        if (!starts_with_label(l.text) && hangs_under_label(label.text, label.x, l.x, l.size)) {
            hang_offsets.push_back(l.x - label.x);
        }
    }
    auto hangs_as_most_do = [&](const PlacedLine& label, const PlacedLine& l) {
        const float tolerance = std::max(1.0f, 0.1f * l.size);
        auto alike_in = [&](const std::vector<float>& offsets, float offset) {
            return std::count_if(offsets.begin(), offsets.end(),
                                 [&](float o) { return std::fabs(o - offset) <= tolerance; });
        };
        auto alike = [&](float offset) { return alike_in(hang_offsets, offset); };
        std::ptrdiff_t most = 0;
        for (const float o : hang_offsets) most = std::max(most, alike(o));
        if (most >= 3 && alike(l.x - label.x) == 1) return false;
        // Where the page shows no other item hanging so, an item's sentence
        // ended over a line set in just as far as the page's paragraphs set
        // their first lines: that line begins a paragraph.
        const auto left = layout.left_of(l);
        return !(left && ends_sentence(label.text) && alike(l.x - label.x) == 1 &&
                 alike_in(first_insets, l.x - *left) >= 2);
    };
    // The wrapped lines of a list item hang under its text, right of its
    // label; an indented block (a quotation) keeps its lines at one indent.
    // Either goes on after a full line.
    auto hangs = [&](const PlacedLine& before, const PlacedLine& l) {
        if (std::isnan(l.x) || std::isnan(before.x) || std::isnan(l.size) || geometry.columns.empty()) return false;
        if (std::isnan(geometry.columns[column_of(geometry, before.x, step)].right) || ends_short(before, l)) return false;
        // A label set in from the edge hangs its text as far right of it as one at the edge.
        // The next label of its list, a fraction of a point right of it, begins the next item.
        if ((at_left(before) || indented(before)) && hangs_under_label(before.text, before.x, l.x, l.size) &&
            !label_follows(before.text, l.text)) {
            return hangs_as_most_do(before, l);
        }
        return indented(before) && !indents && std::fabs(l.x - before.x) <= step;
    };
    // Within a list item, a wrapped line under its text goes on at the very
    // place the one before it stood, after a full line; a paragraph's
    // first-line indent is some points off that place.
    auto hangs_on = [&](const PlacedLine& before, const PlacedLine& l) {
        if (std::isnan(l.x) || std::isnan(before.x) || std::isnan(l.size) || geometry.columns.empty()) return false;
        if (std::isnan(geometry.columns[column_of(geometry, before.x, step)].right) || ends_short(before, l)) return false;
        // A label there begins the next item.
        return !at_left(before) && !starts_with_label(l.text) && std::fabs(l.x - before.x) <= 0.1f * l.size;
    };
    // Where the page marks the pieces of its structure (paragraphs, verses)
    // apart, a line that the piece drawing the line before goes on in is
    // that piece's next line. Only pieces of lines tell so: one piece ends
    // and the next begins between two lines in a row of one column, and
    // one goes on over two lines in a row. A page drawn as one piece, a
    // piece a column, or a piece a line tells nothing.
    auto in_a_row = [&](const PlacedLine& a, const PlacedLine& b) {
        return spacing && a.y > b.y && a.y - b.y <= 1.15 * *spacing;
    };
    const bool marks_pieces = [&] {
        bool ends = false, goes_on = false;
        for (std::size_t k = 1; k < lines.size(); ++k) {
            const PlacedLine &a = lines[k - 1], &b = lines[k];
            if (a.last_sequence == 0 || b.first_sequence == 0 || !in_a_row(a, b)) continue;
            (a.last_sequence == b.first_sequence ? goes_on : ends) = true;
        }
        return ends && goes_on;
    }();
    auto same_piece = [&](const PlacedLine& before, const PlacedLine& l) {
        return marks_pieces && before.last_sequence != 0 && before.last_sequence == l.first_sequence;
    };
    // Two lines of one size, in a row or the next at the top of the next
    // column, each drawn whole in a piece of its own: the second begins a
    // paragraph, however full the first (a verse that fills the measure, a
    // paragraph that ends its column). A line of two pieces (a note's mark,
    // a link within it), or a note's mark set smaller alone on the line
    // after its paragraph's last, tells nothing of where its paragraph ends.
    auto other_piece = [&](const PlacedLine& before, const PlacedLine& l) {
        return marks_pieces && same_size(before.size, l.size) && before.first_sequence != 0 &&
               before.first_sequence == before.last_sequence &&
               l.first_sequence != 0 && l.first_sequence == l.last_sequence && before.last_sequence != l.first_sequence &&
               (in_a_row(before, l) || (spacing && l.y > before.y + 0.5 * *spacing));
    };
    // A line drawn with the space it wrapped at, or one its piece goes on
    // after, whose next line's first word would not have fitted in the room
    // it left, goes on in that line at its very start: a verse set in and
    // wrapped by the maker, whose rest stands where a new verse would. A line
    // that ends a paragraph is drawn without one.
    auto wrapped_at_space = [&](const PlacedLine& before, const PlacedLine& l) {
        if (!(before.space_after || same_piece(before, l)) || breaks_without_space(before.text) ||
            std::isnan(before.end) || std::isnan(before.x) ||
            std::isnan(l.x) || std::isnan(l.size) || std::fabs(l.x - before.x) > 0.1f * l.size ||
            !same_size(l.size, before.size) || geometry.columns.empty()) {
            return false;
        }
        const float right = geometry.columns[column_of(geometry, before.x, step)].right;
        return !std::isnan(right) && before.end + room_for_first_word(l) >= right - 0.25f * l.size;
    };
    // A label at the edge whose next line hangs under its text, or is the
    // next label of its list at the same place, opens an item, whatever the
    // line before it (a paragraph's last line may be full).
    // A line that begins with a label ("18.") begins a list's item, but not
    // after a line that ends in a hyphen closed up to its word or number
    // ("2026-12-"): the line goes on with it, a date or a word the wrap cut.
    auto label_at = [&](std::size_t k) {
        return starts_with_label(lines[k].text) && !(k > 0 && ends_in_closed_hyphen(lines[k - 1].text));
    };
    auto opens_item = [&](std::size_t k) {
        if (k + 1 >= lines.size() || !at_left(lines[k]) || !label_at(k)) return false;
        const PlacedLine& next = lines[k + 1];
        return (indented(next) && hangs(lines[k], next)) ||
               (label_follows(lines[k].text, next.text) && std::fabs(next.x - lines[k].x) <= 0.1f * next.size);
    };
    // A line of a heading set larger than the text, wrapped onto the next.
    const float body_size = std::isnan(geometry.body_size) || book_body_size < geometry.body_size
                                ? book_body_size
                                : geometry.body_size;
    auto wraps_heading = [&](const PlacedLine& before, const PlacedLine& l) {
        if (std::isnan(l.size) || std::isnan(before.size) || std::isnan(body_size)) return false;
        const float gap = before.y - l.y;
        // A line in a heading's own form ("第一章 …") begins a heading of its
        // own under another set in its size (a title over the chapter's).
        return set_larger(l.size, body_size) && std::fabs(l.size - before.size) <= 0.03f * l.size && gap > 0 &&
               gap <= 2 * l.size && !is_auto_heading_line(l.text);
    };
    // A heading the column break cut: its last line in a column, the rest at
    // the top of the next in its size, as a page break cuts one.
    auto heading_over_column = [&](std::size_t k) {
        const PlacedLine &before = lines[k - 1], &l = lines[k];
        if (geometry.columns.size() < 2 || std::isnan(l.size) || std::isnan(before.size) || std::isnan(body_size) ||
            std::isnan(l.x) || std::isnan(before.x) || !(l.y > before.y)) {
            return false;
        }
        return set_larger(l.size, body_size) && std::fabs(l.size - before.size) <= 0.03f * l.size &&
               column_of(geometry, l.x, step) > column_of(geometry, before.x, step) &&
               (k + 1 == lines.size() || !(lines[k + 1].y > l.y)) && !is_auto_heading_line(l.text);
    };
    // The page's first line stands where the wrapped lines of its list's
    // items hang: it may be the rest of an item the page before began.
    auto hangs_as_items_do = [&](const PlacedLine& first) {
        const auto left = layout.left_of(first);
        if (left && !std::isnan(edges.item_hang_before) && !std::isnan(first.size) && !starts_with_label(first.text) &&
            std::fabs(first.x - *left - edges.item_hang_before) <= 0.1f * first.size) {
            return true;
        }
        for (std::size_t j = 2; j < lines.size(); ++j) {
            if (starts_with_label(lines[j - 1].text) && hangs(lines[j - 1], lines[j]) &&
                std::fabs(lines[j].x - first.x) <= 0.1f * first.size) {
                return true;
            }
        }
        return false;
    };
    auto start_of = [&](std::size_t k) {
        if (k >= lines.size()) return PdfLineStart::Unknown;
        if (k == 0 && indented(lines[k]) && !stands_apart(lines[k].text) && hangs_as_items_do(lines[k])) {
            return PdfLineStart::Unknown;
        }
        if (indented(lines[k]) || stands_apart(lines[k].text)) return PdfLineStart::Starts;
        if (!indents || !at_left(lines[k])) return PdfLineStart::Unknown;
        // A line at the edge right over an indented one is a paragraph's
        // last line or a paragraph of one line: the line before it tells.
        const bool over_indent = k + 1 < lines.size() && indented(lines[k + 1]) &&
                                 !(spacing && std::fabs(lines[k].y - lines[k + 1].y) > 1.15 * *spacing);
        return over_indent ? PdfLineStart::Unknown : PdfLineStart::Continues;
    };
    for (std::size_t k = 0; k < edges.starts_at.size(); ++k) edges.starts_at[k] = start_of(k);
    if (!lines.empty()) {
        const PlacedLine& last = lines.back();
        const bool ragged_foot = is_ragged(last) && same_size(last.size, geometry.body_size) && !std::isnan(last.end);
        edges.after_last = after_last_line(lines, geometry, step);
        edges.last_ended_on_purpose = edges.after_last == PdfLineStart::Starts && (last.wide >= last.narrow || hangs_in(lines.size() - 1));
        if (habit_of(last).break_spaces && same_size(last.size, geometry.body_size)) {
            // Where the maker draws break spaces, the last line's says it.
            edges.after_last = last.space_after ? PdfLineStart::Continues : PdfLineStart::Starts;
        } else {
            if (ragged_foot && edges.after_last == PdfLineStart::Starts) edges.after_last = PdfLineStart::Unknown;
            if (ragged_foot && edges.after_last == PdfLineStart::Unknown) {
                edges.room_after_last = geometry.columns[column_of(geometry, last.x, step)].right - 0.25f * last.size - last.end;
            }
            // Short of a column justified to the point: the room it left,
            // where the next page's first word would begin a paragraph of
            // its own (see mark_pages).
            const float edge = habit_of(last).justified_edge;
            if (edges.after_last == PdfLineStart::Starts && same_size(last.size, geometry.body_size) &&
                short_of_justified(last, edge)) {
                edges.room_after_last = edge - 0.25f * last.size - last.end;
            }
        }
    }
    for (std::size_t k = 0; k < edges.first_word.size() && k < lines.size(); ++k) {
        if (!std::isnan(lines[k].size)) edges.first_word[k] = room_for_first_word(lines[k]);
    }

    // The first and last lines that stand at the top or the bottom of the
    // page, apart from the rest: only they may be running headers, footers
    // and page numbers, in whatever order the page draws them (a header may
    // come last). Without positions, any of the first and last two may be.
    if (furniture_known) edges.head = edges.tail = 0;
    const bool placed = !furniture_known && lines.size() >= 3 && spacing &&
                        std::all_of(lines.begin(), lines.end(), [](const PlacedLine& l) { return !std::isnan(l.y); });
    if (placed) {
        // Each of the `count` lines from `first` stands above or below all
        // others, a wide gap away.
        auto apart = [&](std::size_t first, std::size_t count) {
            float high = NAN, low = NAN;
            for (std::size_t k = 0; k < lines.size(); ++k) {
                if (k >= first && k < first + count) continue;
                if (std::isnan(high) || lines[k].y > high) high = lines[k].y;
                if (std::isnan(low) || lines[k].y < low) low = lines[k].y;
            }
            const double gap = 1.15 * *spacing;
            for (std::size_t k = first; k < first + count; ++k) {
                if (!(lines[k].y - high > gap || low - lines[k].y > gap)) return false;
            }
            return true;
        };
        // Lines at both edges before more lines at one: on a page of three
        // lines the middle one is the text, whatever stands at its top.
        std::uint8_t best_head = 0, best_tail = 0;
        int best = -1;
        for (std::uint8_t h = 0; h <= 2; ++h) {
            for (std::uint8_t t = 0; t <= 2; ++t) {
                if (h + t >= lines.size()) continue;
                if ((h > 0 && !apart(0, h)) || (t > 0 && !apart(lines.size() - t, t))) continue;
                const int score = 10 * ((h > 0) + (t > 0)) + h + t;
                if (score > best) {
                    best = score;
                    best_head = h;
                    best_tail = t;
                }
            }
        }
        edges.head = best_head;
        edges.tail = best_tail;
        for (std::size_t k = 0; k < 2 && k < lines.size(); ++k) {
            edges.head_y[k] = lines[k].y;
            edges.tail_y[k] = lines[lines.size() - 1 - k].y;
        }
    }

    // Paragraphs set with a hanging indent (a play's speeches under their
    // speakers, verses that wrap): a full line at the edge, the lines after
    // it set in at one place, the last of them short, and the next line back
    // at the edge. Were the line set in a paragraph's first, the paragraph
    // before would end in a full line and the line back at the edge would
    // go on after a short one, each rare: the lines set in go on with the
    // line at the edge, and the line back at the edge begins the next.
    std::vector<std::uint8_t> hanging(lines.size(), 0);
    constexpr std::uint8_t HANG_GOES_ON = 1, HANG_BEGINS = 2;
    // A line of a list: it or one of the few lines before it begins with a label.
    auto in_list = [&](std::size_t k) {
        for (std::size_t b = k + 1; b-- > 0 && k - b < LIST_LOOK_BACK;) {
            if (starts_with_label(lines[b].text)) return true;
        }
        return false;
    };
    // A page that shows two such paragraphs sets its paragraphs so: there a
    // line back at the edge after the lines set in begins the next however
    // near the edge the last of them ends (the next word may not have fitted).
    for (const bool page_hangs : {false, true}) {
        std::size_t shown = 0;
        for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
            const PlacedLine& head = lines[k - 1];
            auto alike = [&](const PlacedLine& l) { return same_size(l.size, head.size); };
            // A list's items hang under their labels as the list reads them.
            if (hanging[k] != 0 || !at_left(head) || !indented(lines[k]) || !alike(lines[k]) || ends_short(head, lines[k]) ||
                in_list(k - 1)) {
                continue;
            }
            std::size_t j = k;
            while (j + 1 < lines.size() && std::fabs(lines[j + 1].x - lines[k].x) <= 0.1f * lines[k].size &&
                   alike(lines[j + 1]) && !ends_short(lines[j], lines[j + 1])) {
                ++j;
            }
            // The last paragraph of the page or before a heading shows no
            // line back at the edge: two lines set in, at least.
            const bool last = j > k && (j + 1 >= lines.size() || !alike(lines[j + 1]));
            const bool back = j + 1 < lines.size() && at_left(lines[j + 1]) && alike(lines[j + 1]) &&
                              (page_hangs || ends_short(lines[j], lines[j + 1]));
            if (!last && !back) continue;
            std::fill(hanging.begin() + static_cast<std::ptrdiff_t>(k), hanging.begin() + static_cast<std::ptrdiff_t>(j + 1),
                      HANG_GOES_ON);
            if (j + 1 < lines.size()) hanging[j + 1] = HANG_BEGINS;
            // The line at the edge after a short one begins its paragraph too.
            if (k >= 2 && hanging[k - 1] == 0 && ends_short(lines[k - 2], head)) hanging[k - 1] = HANG_BEGINS;
            ++shown;
            k = j;
        }
        if (page_hangs || shown < 2) break;
    }

    std::string out;
    out.reserve(text_size + lines.size() + 1);  // a line feed more for each paragraph at most
    bool in_item = false;  // the paragraph open is an item of a list
    std::size_t item_from = 0;  // the line that began it
    for (std::size_t k = 0; k < lines.size(); ++k) {
        bool starts = false;
        if (k == 0) {
            starts = edges.starts_at[0] != PdfLineStart::Continues;
        } else if (wraps_heading(lines[k - 1], lines[k])) {
            starts = false;
        } else if (!std::isnan(lines[k].y) && spacing && lines[k].y > lines[k - 1].y + 0.5 * *spacing) {
            // Up the page again: the top of the next column. Only its indent
            // tells, or, on a page without indents, whether the column before
            // ended in a full line; on a page with indents, a short line there
            // ends its paragraph where it would within a column (before the
            // next item of a list, or ended on purpose).
            starts = (!indents && !runs_into_column(geometry, lines[k - 1], lines[k], habit_of(lines[k - 1]), step)) ||
                     !at_left(lines[k]) ||
                     (indents && ends_short(lines[k - 1], lines[k]) &&
                      (label_at(k) || ended_on_purpose(k - 1, lines[k]) ||
                       left_room_in_justified(lines[k - 1], lines[k])));
            // A list item's wrapped lines hang in as far in the next column;
            // a label at its edge begins the next item, as within a column.
            if (in_item && hangs_into_column(geometry, lines[k - 1], lines[k], habit_of(lines[k - 1]), step)) starts = false;
            if (wraps_in_block(geometry, lines, lines[k - 1], lines[k], first_insets, step)) starts = false;
            if (cut_word_goes_on_in_next_column(geometry, lines[k - 1], lines[k], step)) starts = false;
            if (label_at(k) && at_left(lines[k]) && (in_item || is_ragged(lines[k - 1]))) starts = true;
            // A heading set larger than the text (or the notes) the column before ended in begins a paragraph of its own.
            if (!std::isnan(body_size) && set_larger(lines[k].size, body_size) &&
                !std::isnan(lines[k - 1].size) && !set_larger(lines[k - 1].size, body_size)) {
                starts = true;
            }
            if (heading_over_column(k)) starts = false;
        } else {
            const float gap = std::fabs(lines[k].y - lines[k - 1].y);
            // Two lines of one size go by the spacing of that size, where it is wider than the page's.
            // So do two lines of wide characters by theirs.
            std::optional<double> own = spacing;
            if (spacing && same_size(lines[k].size, lines[k - 1].size)) {
                const auto of_size = line_spacing_of_size(lines, lines[k].size);
                if (of_size && *of_size > *spacing) own = of_size;
                const auto wide = lines[k].wide >= lines[k].narrow && lines[k - 1].wide >= lines[k - 1].narrow
                                      ? line_spacing_of_wide(lines)
                                      : std::nullopt;
                if (wide && *wide > *own) own = wide;
            }
            const bool wide_gap = own && !std::isnan(gap) && gap > 1.15 * *own + lines[k].raised + lines[k - 1].lowered;
            // A line that ends well short of the column ends its paragraph:
            // lines set each as a paragraph of its own (a poem, a list) stay
            // apart. On a page that indents first lines, a line at the edge
            // after a short one goes on with its paragraph (a line break
            // within it), unless it is the next item of a list or the short
            // line was ended on purpose: a line of wide characters (those
            // break before any character, so one that left room for the next
            // line's first ends a verse, a poet's name under a poem's title),
            // or a line set in from the edge (a list item's last, hanging
            // under its text) with the next line back at the edge, or one
            // that left room for the next line's first word in a column
            // justified to the point.
            starts = (indented(lines[k]) && !hangs(lines[k - 1], lines[k]) &&
                      !(in_item && hangs_on(lines[k - 1], lines[k])) &&
                      !wraps_in_block(geometry, lines, lines[k - 1], lines[k], first_insets, step) &&
                      !cut_word_goes_on(lines[k - 1], lines[k]) && !wrapped_at_space(lines[k - 1], lines[k])) ||
                     wide_gap ||
                     (indents && std::isnan(lines[k].x)) ||
                     (ends_short(lines[k - 1], lines[k]) &&
                      (!indents || label_at(k) || ended_on_purpose(k - 1, lines[k]) ||
                       left_room_in_justified(lines[k - 1], lines[k]))) ||
                     // Set ragged right, a list's items wrap at the edge: a label there begins one.
                     (is_ragged(lines[k - 1]) && at_left(lines[k]) && label_at(k)) ||
                     item_ends(lines[k - 1], lines[k]) ||
                     (in_item && label_at(k) && at_left(lines[k])) ||
                     opens_item(k);
            if (hanging[k] == HANG_GOES_ON && !wide_gap) starts = false;
            if (verse_short_of_measure(geometry, lines, lines[k - 1], lines[k], step)) starts = true;
            if (hanging[k] == HANG_BEGINS) starts = true;
        }
        starts = starts || stands_apart(lines[k].text) || (k > 0 && stands_apart(lines[k - 1].text)) ||
                 (k > 0 && other_piece(lines[k - 1], lines[k]));
        // In a list, a label at the edge begins the next item: the lines of one hang right of it.
        if (starts || k == 0) in_item = starts_with_label(lines[k].text) && (at_left(lines[k]) || indented(lines[k]));
        // The rest of an item the page before began, hanging as the page's items do, goes on as one.
        if (k == 0 && !in_item && indented(lines[0]) && !stands_apart(lines[0].text) && hangs_as_items_do(lines[0])) {
            in_item = true;
        }
        if (starts || k == 0) item_from = k;
        // A blank line before the first says it begins a paragraph. A
        // heading's wrapped lines make one line again: a name of several
        // lines under a bare "Chapter 3" is its name, all of it.
        std::size_t end = out.size(), start = 0;
        if (k > 0 && !starts && (wraps_heading(lines[k - 1], lines[k]) || heading_over_column(k))) {
            // A word the heading's wrap cut with a hyphen is made whole as a paragraph's are.
            if (line_end_hyphen(out) > 0) out += '\n';
            else if (joins_with_space(prev_char(out, end), next_char(lines[k].text, start))) out += ' ';
        } else if (starts) {
            out += out.empty() ? "\n" : "\n\n";
        } else if (!out.empty()) {
            out += '\n';
        }
        out += lines[k].text;
    }
    if (in_item && !lines.empty()) {
        const PlacedLine& last = lines.back();
        const auto left = layout.left_of(last);
        const bool hung = item_from + 1 < lines.size() || !starts_with_label(last.text);
        if (hung && left && indented(last) && !std::isnan(last.x)) edges.item_hang = last.x - *left;
    }
    return out;
}

// The rows of a table whose cells wrapped, each one line again (see
// pdf_table_rows): the pieces of a row apart by tabs, a cell's wrapped lines
// joined as the lines of a paragraph are. `held` keeps the rows' text.
void join_table_rows(std::vector<PlacedLine>& lines, std::deque<std::string>& held) {
    std::vector<PdfEdgeLine> edge;
    edge.reserve(lines.size());
    for (const PlacedLine& l : lines) edge.push_back({l.text, l.y, l.x, l.size, l.end});
    for (const std::size_t k : rows_set_close(edge)) {
        std::string row;
        for (const char c : lines[k].text) {
            if (c != ' ') row += c;
            else if (!row.ends_with('\t')) row += '\t';
        }
        lines[k].text = held.emplace_back(std::move(row));
        edge[k].text = lines[k].text;
    }
    const std::vector<std::vector<PdfRowPiece>> rows = pdf_table_rows(edge);
    if (rows.size() == lines.size()) return;
    std::vector<PlacedLine> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        PlacedLine first = lines[row.front().line];
        if (row.size() == 1) {
            out.push_back(first);
            continue;
        }
        std::string text;
        // The rest of the first line, after a first cell whose wrapped lines come before it.
        std::string_view after_first;
        for (const PdfRowPiece& piece : row) {
            std::string_view part = lines[piece.line].text;
            if (&piece == &row.front() && row[1].first_cell_ends < part.size()) {
                after_first = part.substr(row[1].first_cell_ends + 1);
                part = part.substr(0, row[1].first_cell_ends);
            }
            if (!text.empty()) {
                std::size_t end = text.size(), start = 0;
                if (piece.new_cell) text += '\t';
                else if (hyphen_cut_by_patterns(text, part)) text.resize(text.size() - line_end_hyphen(text));
                else if (joins_with_space(prev_char(text, end), next_char(part, start))) text += ' ';
            }
            text += part;
        }
        if (!after_first.empty()) text.append("\t").append(after_first);
        first.text = held.emplace_back(std::move(text));
        first.end = NAN;
        first.wide = first.narrow = 0;
        for (std::size_t pos = 0; pos < first.text.size();) ++(is_wide(next_char(first.text, pos)) ? first.wide : first.narrow);
        out.push_back(first);
    }
    lines = std::move(out);
}

// `held` keeps the text of lines of spread letters, joined (see placed_lines),
// and of table rows put together again.
std::vector<PlacedLine> placed_text_lines(std::string_view text, const std::vector<LineMark>& marks,
                                          std::uint64_t& garbage, std::deque<std::string>* held, bool guessed = true) {
    std::vector<PlacedLine> lines = placed_lines(text, marks, held);
    garbage += static_cast<std::uint64_t>(
        std::erase_if(lines, [&](const PlacedLine& l) { return is_garbage_line(l.text, guessed); }));
    if (held) join_table_rows(lines, *held);
    return lines;
}

std::string mark_paragraphs(std::string_view text, const std::vector<LineMark>& marks,
                            std::optional<double> book_spacing, const PageGeometry* near_page, PdfPageEdges& edges,
                            std::uint64_t& garbage) {
    std::deque<std::string> held;
    return mark_placed_paragraphs(placed_text_lines(text, marks, garbage, &held), text.size(), book_spacing,
                                  near_page, edges, false);
}

// The column most pages of one column share, where their full lines show
// its right edge: for pages near none that shows its own edges (a book of
// poems, of lists), so that their lines set short of it each end a
// paragraph, and lines set in from its left edge are indented.
std::optional<PageGeometry> common_column(const std::vector<PageGeometry>& pages) {
    std::map<std::pair<long, long>, std::size_t> counts;
    for (const PageGeometry& g : pages) {
        if (g.columns.size() != 1 || std::isnan(g.columns[0].right) || std::isnan(g.columns[0].left)) continue;
        ++counts[{std::lround(g.columns[0].left), std::lround(g.columns[0].right)}];
    }
    std::optional<PageGeometry> best;
    std::size_t most = 1;  // two pages at least
    for (const auto& [edges, n] : counts) {
        if (n <= most) continue;
        most = n;
        PageGeometry g;
        g.columns.push_back({static_cast<float>(edges.first), static_cast<float>(edges.second)});
        best = g;
    }
    return best;
}

// The text block of a book whose lines never show its measure (poems only,
// lists): where no line of the text comes near the width the pages' left
// margin leaves between itself and the same margin on the right, the block
// is that wide, and its lines are each set short of it.
std::optional<PageGeometry> unshown_measure(const std::vector<PageGeometry>& pages,
                                            const std::vector<std::vector<PlacedLine>>& lines_of, float page_width) {
    if (!std::isfinite(page_width) || page_width <= 0) return std::nullopt;
    // Lines set in the middle of the page (poems centred), none of them near
    // its width: the page is the block, and each line is set in from its
    // edges. Lines of justified text on a page of even margins stand in its
    // middle too, but the shorter lines among them (a paragraph's last)
    // start at the edge: only the shorter lines tell.
    float widest_line = 0;
    for (const auto& lines : lines_of) {
        for (const PlacedLine& l : lines) {
            if (!std::isnan(l.exact_end()) && !std::isnan(l.x)) widest_line = std::max(widest_line, l.exact_end() - l.x);
        }
    }
    std::size_t shorter = 0, centred = 0;
    for (const auto& lines : lines_of) {
        for (const PlacedLine& l : lines) {
            const float end = l.exact_end();
            if (std::isnan(end) || std::isnan(l.x) || std::isnan(l.size) || end - l.x >= widest_line - 2 * l.size) continue;
            ++shorter;
            centred += std::fabs((l.x + end) / 2 - page_width / 2) <= 2 * l.size;
        }
    }
    if (shorter >= 3 && centred * 10 >= shorter * 8 && widest_line < 0.4f * page_width) {
        PageGeometry g;
        g.columns.push_back({0, page_width});
        g.measured = true;
        return g;
    }
    Histogram lefts;
    float widest = NAN;
    for (const PageGeometry& g : pages) {
        if (g.columns.size() != 1) {
            // A page of columns shows a measure of its own.
            if (!g.columns.empty()) return std::nullopt;
            continue;
        }
        if (!std::isnan(g.columns[0].left)) lefts.add(g.columns[0].left);
        if (!std::isnan(g.columns[0].right) && (std::isnan(widest) || g.columns[0].right > widest)) widest = g.columns[0].right;
    }
    const auto left = lefts.most_common();
    if (!left || std::isnan(widest)) return std::nullopt;
    // The left margin is the smallest one the pages share.
    double margin = *left;
    for (const auto& [k, n] : lefts.counts) {
        if (n >= 2) margin = std::min(margin, static_cast<double>(k) / 2);
    }
    const double block = page_width - 2 * margin;
    if (block <= 0) return std::nullopt;
    // Lines of every length (verses set flush left), fewer than half of them
    // within three characters of the widest, as the full lines of prose come,
    // justified or ragged, and those ending anywhere, no end shared by a
    // quarter of them to the rounding of the maker's widths, as full lines
    // reaching a measure share one: the widest shows no measure. Where it
    // stops three characters or more short of the block its margins leave,
    // the block is the measure.
    std::size_t ends = 0, near_widest = 0;
    std::vector<float> near_ends;
    float size = NAN;
    for (const auto& lines : lines_of) {
        for (const PlacedLine& l : lines) {
            const float end = l.exact_end();
            if (std::isnan(end) || std::isnan(l.size)) continue;
            ++ends;
            if (end >= widest - 3 * l.size) {
                ++near_widest;
                near_ends.push_back(end);
            }
            if (std::isnan(size) || l.size < size) size = l.size;
        }
    }
    constexpr std::size_t ENDS_SHOWN = 6;  // lines enough to tell how their ends fall
    std::sort(near_ends.begin(), near_ends.end());
    std::size_t most_shared = 0;
    for (std::size_t i = 0, j = 0; j < near_ends.size(); ++j) {
        while (near_ends[j] - near_ends[i] > JUSTIFIED_EXACT) ++i;
        most_shared = std::max(most_shared, j - i + 1);
    }
    const bool no_measure = ends >= ENDS_SHOWN && 2 * near_widest < ends && 4 * most_shared <= near_widest &&
                            widest < page_width - margin - 3 * size;
    if (widest - margin >= 0.4 * block && !no_measure) return std::nullopt;
    PageGeometry g;
    g.columns.push_back({static_cast<float>(margin), static_cast<float>(page_width - margin)});
    g.measured = true;
    return g;
}

// The size most lines of the book are set in; NaN when none is known.
float book_text_size(const std::vector<std::vector<PlacedLine>>& pages) {
    Histogram sizes;
    for (const auto& lines : pages) {
        for (const PlacedLine& l : lines) {
            if (!std::isnan(l.size)) sizes.add(l.size);
        }
    }
    const auto most = sizes.most_common();
    return most ? static_cast<float>(*most) : NAN;
}

// The lines set larger than the book's text (`body_size`), as keys (white
// space gone, ASCII lowered): each line alone, and with the next line where
// it wraps onto it (the same size, a line's height below). Headings are
// told by these where the book sets its headings so.
std::vector<std::string> larger_line_keys(const std::vector<std::vector<PlacedLine>>& pages, float body_size) {
    constexpr std::size_t MAX_KEYS = 100000;  // a book's headings; bounds a hostile file of large lines
    constexpr std::size_t LONGEST = 80;        // characters: a heading, never a larger paragraph
    constexpr std::size_t MOST_WRAPPED = 3;    // more lines a heading wraps onto
    std::vector<std::string> out;
    if (std::isnan(body_size)) return out;
    auto larger = [&](const PlacedLine& l) { return !std::isnan(l.size) && l.size > 1.1f * body_size; };
    for (const auto& lines : pages) {
        for (std::size_t k = 0; k < lines.size() && out.size() < MAX_KEYS; ++k) {
            const PlacedLine& l = lines[k];
            if (!larger(l) || char_count(l.text) > LONGEST) continue;
            std::string key = compact_lowercase(l.text);
            out.push_back(key);
            // A long title wraps onto two lines or more: each run of them is a key.
            std::size_t chars = char_count(l.text);
            for (std::size_t j = k + 1; j < lines.size() && j <= k + MOST_WRAPPED; ++j) {
                const PlacedLine &above = lines[j - 1], &next = lines[j];
                const float gap = above.y - next.y;
                chars += char_count(next.text);
                // Up the page and right of it: the rest of a heading the column break cut.
                const bool next_column = j == k + 1 && gap < 0 && next.x > above.x;
                if (std::fabs(next.size - l.size) > 0.03f * l.size || !((gap > 0 && gap <= 2 * l.size) || next_column) ||
                    chars > 2 * LONGEST) {
                    break;
                }
                // The wrap's hyphen may go when the lines join.
                if (const std::size_t hyphen = line_end_hyphen(key)) {
                    out.push_back(key.substr(0, key.size() - hyphen) + compact_lowercase(next.text));
                }
                key += compact_lowercase(next.text);
                out.push_back(key);
            }
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The measure of the book's columns, by their left edges: the furthest right
// edge that two pages or more reach from one left edge. The pages of one
// side share their text block, so a page whose lines all stop short of it
// (verses, a list of short items) is measured by it, whatever its own
// longest lines show: lines of one length (a quatrain's) end at one place
// and look like a column's edge.
struct BookMeasure {
    std::vector<std::pair<float, float>> columns;  // left, right

    static BookMeasure of(const std::vector<PageGeometry>& pages) {
        std::vector<std::pair<float, float>> seen;
        for (const PageGeometry& g : pages) {
            for (const PdfColumn& c : g.columns) {
                if (!std::isnan(c.left) && !std::isnan(c.right)) seen.emplace_back(c.left, c.right);
            }
        }
        BookMeasure m;
        for (const auto& [left, right] : seen) {
            std::size_t reach = 0;
            for (const auto& [l, r] : seen) reach += std::fabs(l - left) <= 1.0f && r >= right - 1.0f;
            if (reach < 2) continue;
            auto at = std::find_if(m.columns.begin(), m.columns.end(),
                                   [&](const auto& c) { return std::fabs(c.first - left) <= 1.0f; });
            if (at == m.columns.end()) m.columns.emplace_back(left, right);
            else at->second = std::max(at->second, right);
        }
        return m;
    }

    // The book's column that a column of one `g` stands within, set in from
    // its left edge by a few characters at most and ending well short of its
    // right (verses set in from the text's edge): none where no such column.
    std::optional<PageGeometry> around(const PageGeometry& g, float size) const {
        if (g.columns.size() != 1 || !std::isfinite(size)) return std::nullopt;
        const PdfColumn& c = g.columns[0];
        for (const auto& [left, right] : columns) {
            if (c.left > left + 1.0f && c.left - left <= 6 * size && right > c.right + 2 * size) {
                PageGeometry wider;
                wider.columns.push_back({left, right});
                wider.measured = true;
                return wider;
            }
        }
        return std::nullopt;
    }

    // `g` with each column that ends short of the book's measure at its
    // left edge widened to it.
    PageGeometry widen(PageGeometry g) const {
        for (PdfColumn& c : g.columns) {
            for (const auto& [left, right] : columns) {
                if (std::fabs(c.left - left) <= 1.0f && (std::isnan(c.right) || right > c.right + 1.0f)) {
                    c.right = right;
                    g.measured = true;
                }
            }
        }
        return g;
    }
};

// The page nearest to page `p` that shows its own edges, those on the same
// side of the spread first (left and right pages may have margins of their
// own); none within a few pages, nothing.
// Whether every column of `near` ends before the furthest known right edge of `own`.
// A column whose lines show no end (a line alone beside the text, a header
// set apart) shows no edge.
bool ends_before(const PageGeometry& near, const PageGeometry& own) {
    float furthest = NAN;
    for (const PdfColumn& c : own.columns) {
        if (!std::isnan(c.right) && (std::isnan(furthest) || c.right > furthest)) furthest = c.right;
    }
    if (std::isnan(furthest) || near.columns.empty()) return false;
    return std::all_of(near.columns.begin(), near.columns.end(),
                       [&](const PdfColumn& c) { return std::isnan(c.right) || c.right < furthest; });
}

const PageGeometry* nearest_telling(const std::vector<PageGeometry>& pages, std::size_t p, std::size_t reach = 6) {
    // A page whose lines all end before this page's own do (a page of short
    // verses) shows none of its edges.
    auto tells = [&](std::size_t q) { return pages[q].tells && !ends_before(pages[q], pages[p]); };
    for (std::size_t parity : {0u, 1u}) {
        for (std::size_t d = 2 - parity; d <= reach; d += 2) {
            if (p + d < pages.size() && tells(p + d)) return &pages[p + d];
            if (p >= d && tells(p - d)) return &pages[p - d];
        }
    }
    return nullptr;
}

// Marked content: a span with an /ActualText stands for that text, whatever
// glyphs it shows (writers map a glyph shared by two characters to only one
// of them, and say the right one here). A span with an /MCID is a piece of
// the document's structure (a paragraph, a verse, a heading): it is numbered
// in the order the page opens such spans, and the text within it, nested
// spans included, is drawn in that sequence.
struct MarkedContent {
    std::vector<bool> replaced;  // per open span: its glyphs are replaced by its actual text
    std::vector<std::uint32_t> sequences;  // per open span: the sequence its text is drawn in, 0 for none
    std::size_t depth = 0;       // spans open beyond what `replaced` holds
    std::size_t replacing = 0;   // open spans with an actual text
    std::string actual;          // the outermost one's, shown where its first glyph is
    bool actual_shown = false;
    std::uint32_t numbered = 0;  // sequences opened so far

    static constexpr std::size_t MAX_DEPTH = 256;

    void open(bool actual, bool structure = false) {
        if (replaced.size() >= MAX_DEPTH) {
            ++depth;
            return;
        }
        replaced.push_back(actual);
        if (actual) ++replacing;
        sequences.push_back(structure ? ++numbered : sequence());
    }
    void close() {
        if (depth > 0) {
            --depth;
        } else if (!replaced.empty()) {
            if (replaced.back()) --replacing;
            replaced.pop_back();
            sequences.pop_back();
        }
    }
    std::uint32_t sequence() const { return sequences.empty() ? 0 : sequences.back(); }
};

// String bytes that read as themselves: UTF-8 (ASCII included) without
// control characters. Anything else decoded without a font is a guess.
bool reads_as_is(std::string_view bytes) {
    const bool no_controls = std::all_of(bytes.begin(), bytes.end(), [](char b) {
        return static_cast<unsigned char>(b) >= 0x20 ? b != 0x7F : (b == '\t' || b == '\n' || b == '\r');
    });
    return no_controls && is_valid_utf8(bytes);
}

// A composite font's encoding CMap: embedded, or predefined; null for
// Identity (codes of two bytes that are their CIDs).
const CidCMap* composite_cmap(const PdfFont& font, const ToUnicodeMaps& maps) {
    if (font.cmap_stream) {
        if (auto it = maps.cid_maps.find(*font.cmap_stream); it != maps.cid_maps.end()) return it->second.get();
    }
    return font.cmap.get();
}

// The codes a composite font's string holds, split by its CMap's codespace ranges.
std::vector<CharCode> composite_codes(std::string_view bytes, const CidCMap* cmap) {
    return split_codes(bytes, cmap ? std::span<const CodespaceRange>(cmap->codespace) : std::span<const CodespaceRange>(), 2);
}

// A code's text of several letters written right to left is in the order it
// is read, but the line it stands in is drawn from the left and is turned
// round as a whole: it goes in as drawn, so that the turn gives it back.
void append_code_text(std::string& out, const std::string& text) {
    if (text.size() > 3) {
        if (auto drawn = logical_order(text)) {
            out += *drawn;
            return;
        }
    }
    out += text;
}

// A composite font's text: each code by the ToUnicode CMap, else by the
// character its CID stands for in the font's published collection, else (a
// CMap of Unicode) by the code itself. False when nothing reads them.
bool append_composite_text(std::string& out, std::string_view bytes, const PdfFont& font, const ToUnicodeMaps& maps,
                           const ToUnicodeMap* own) {
    const CidCMap* cmap = composite_cmap(font, maps);
    if (!own && !font.collection) {
        static const Encoding* gb18030 = encoding_for_label("gb18030");
        static const Encoding* big5 = encoding_for_label("big5");
        switch (font.predefined) {
            case PdfFont::Predefined::Ucs2: out += utf16be_lossy(bytes); return true;
            case PdfFont::Predefined::Gb18030: out += decode_bytes(*gb18030, bytes).text; return true;
            case PdfFont::Predefined::Big5: out += decode_bytes(*big5, bytes).text; return true;
            case PdfFont::Predefined::None: return false;
        }
        return false;
    }
    const std::vector<CharCode> codes = composite_codes(bytes, cmap);
    std::string unicode;  // codes of a CMap of Unicode not yet written: a surrogate pair spans two
    for (const CharCode& c : codes) {
        if (own) {
            if (auto it = own->find(c.code); it != own->end()) {
                out += utf16be_lossy(unicode);
                unicode.clear();
                append_code_text(out, it->second);
                continue;
            }
        }
        if (font.predefined == PdfFont::Predefined::Ucs2) {
            for (int k = c.bytes - 1; k >= 0; --k) unicode.push_back(static_cast<char>(c.code >> (8 * k)));
            continue;
        }
        const std::optional<std::uint32_t> cid = cmap ? cmap->cid(c) : std::optional<std::uint32_t>(c.code);
        // CID 0 is every CID font's .notdef: the box a font draws for a
        // character it lacks (a shaper's for é in a font without it) stands
        // for a character that is lost, in its place.
        if (cid == 0u) {
            append_utf8(out, REPLACEMENT_CHAR);
            continue;
        }
        if (!font.collection) continue;
        if (cid && *cid < font.collection->size() && (*font.collection)[*cid] != 0) append_utf8(out, (*font.collection)[*cid]);
    }
    out += utf16be_lossy(unicode);
    return true;
}

// Text shown with a font whose codes the file says how to read: its ToUnicode
// CMap, its encoding or its program's own, or a predefined CMap of Unicode, a
// character collection or a national code page. False when the font gives no
// such answer. Presentation forms come out as the characters they stand for.
// `unnamed`, when given, counts the characters read as their codes stand
// for glyph names that say nothing (see PdfFont::unnamed_codes).
bool append_font_text(std::string& out, std::string_view bytes, const PdfFont& font, const ToUnicodeMaps& maps,
                      std::uint64_t* unnamed = nullptr) {
    const ToUnicodeMap* own = nullptr;
    if (font.to_unicode) {
        if (auto m = maps.by_object.find(*font.to_unicode); m != maps.by_object.end() && !m->second.empty()) {
            own = &m->second;
        }
    }
    const std::size_t from = out.size();
    const auto drawn = maps.drawn_forms.find(&font);
    const FormIdeographs* drawn_as = drawn == maps.drawn_forms.end() ? nullptr : &drawn->second;
    if (font.two_byte) {
        if (!append_composite_text(out, bytes, font, maps, own)) return false;
        fold_presentation_forms(out, from, drawn_as);
        return true;
    }
    const std::vector<std::string>* builtin = nullptr;
    if (font.font_file && font.encoding_from_program) {
        if (auto it = maps.builtin.find(*font.font_file); it != maps.builtin.end()) builtin = &it->second;
    }
    // A font that names no encoding and whose program gives none reads by
    // the standard encoding, unless it is a font of symbols.
    static const std::vector<std::string> standard = [] {
        std::vector<std::string> out(256);
        const auto& names = *standard_encoding("StandardEncoding");
        for (std::size_t c = 0; c < 256; ++c) out[c] = glyph_name_text(names[c]);
        return out;
    }();
    const std::vector<std::string>* fallback =
        font.encoding_from_program && !builtin && !font.symbolic ? &standard : nullptr;
    // Bytes of a font that says nothing of its codes are read as text is.
    if (!own && font.encoding.empty() && !builtin) return false;
    for (char b : bytes) {
        const auto code = static_cast<unsigned char>(b);
        if (own) {
            if (auto it = own->find(code); it != own->end()) {
                append_code_text(out, it->second);
                continue;
            }
        }
        if (!font.encoding.empty() && !font.encoding[code].empty()) {
            out += font.encoding[code];
            if (unnamed && font.unnamed_codes[code]) ++*unnamed;
        } else if (builtin) {
            // A code whose glyph the program names by no known name reads
            // as Latin-1 does, as the bytes of a font that says nothing are read.
            out += (*builtin)[code].empty() ? code_as_latin1(code) : (*builtin)[code];
        } else if (fallback) {
            out += (*fallback)[code];
        }
    }
    fold_presentation_forms(out, from, drawn_as);
    return true;
}

// Whether the characters at or above U+0080 are all CJK ideographs, kana,
// hangul, CJK or general punctuation, or full-width forms.
bool is_cjk_text(char32_t c) {
    return (c >= 0x2000 && c <= 0x206F) || (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF && c != 0xFFFD) ||
           (c >= 0x20000 && c <= 0x3FFFF);
}

// String bytes of no font's word that read cleanly as GB18030, as older
// Chinese tools write them: some CJK text and nothing but CJK text, ASCII
// and line ends, no replacement or control character. None otherwise.
// Two-byte codes of GB2312 have both bytes at A1 or above; a single-byte
// encoding's accented letter before an ASCII letter reads as a code of the
// extension, so text where those outnumber the former is no GB18030.
std::optional<std::string> clean_gb18030(std::string_view bytes) {
    if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    std::size_t proper = 0, extended = 0;
    for (std::size_t k = 0; k + 1 < bytes.size(); ++k) {
        const auto lead = static_cast<unsigned char>(bytes[k]);
        const auto trail = static_cast<unsigned char>(bytes[k + 1]);
        if (lead < 0x81) continue;
        if (trail >= 0x30 && trail <= 0x39) {
            k += 3;  // a four-byte code
            continue;
        }
        (lead >= 0xA1 && trail >= 0xA1 ? proper : extended) += 1;
        ++k;
    }
    if (proper == 0 || extended * 4 > proper) return std::nullopt;
    static const Encoding* gb18030 = encoding_for_label("gb18030");
    std::string text = decode_bytes(*gb18030, bytes).text;
    bool cjk = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = next_char(text, pos);
        if (c < 0x20 ? (c != '\t' && c != '\n' && c != '\r') : (c >= 0x7F && !is_cjk_text(c))) return std::nullopt;
        cjk = cjk || c >= 0x80;
    }
    if (!cjk) return std::nullopt;
    return text;
}

// Codes of no known font, by one CMap: split by its codespace ranges when it
// declares any, else two bytes a code where any such code is mapped, else one.
void append_codes(std::string& out, std::string_view bytes, const ToUnicodeMap& map) {
    const std::size_t from = out.size();
    if (!map.codespace.empty()) {
        for (const CharCode& c : split_codes(bytes, map.codespace, 1)) {
            if (auto it = map.find(c.code); it != map.end()) out += it->second;
        }
        fold_presentation_forms(out, from);
        return;
    }
    if (bytes.size() % 2 == 0) {
        bool found = false;
        for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
            const std::uint32_t code = (static_cast<unsigned char>(bytes[k]) << 8) | static_cast<unsigned char>(bytes[k + 1]);
            if (auto it = map.find(code); it != map.end()) {
                out += it->second;
                found = true;
            }
        }
        if (found) {
            fold_presentation_forms(out, from);
            return;
        }
    }
    for (char b : bytes) {
        if (auto it = map.find(static_cast<unsigned char>(b)); it != map.end()) out += it->second;
    }
    fold_presentation_forms(out, from);
}

// Letters spaced evenly apart inside one TJ array (CSS letter-spacing as
// browsers, pango and office writers set it): glyphs each a string of their
// own, the array drawing its spaces itself. A gap between two glyphs is
// widened by the letter spacing where SPACED_LETTERS of the nearest gaps
// beside it, in a row, are alike (see KERNED_SPREAD) and each wider than
// EVEN_GAP: by their median (the least such), in ems, which is no part of a word's gap. One
// value for each of the array's operands, 0 where the gap before a string is
// as the font sets it (for a string, the gap before the glyph it shows or
// the next one). `carried`: the letter spacing an array before showed in the
// same font at the same size (0 where none did); an array of single glyphs
// whose gaps are all widened by as much goes on in it (a letter-spaced
// heading's last word, alone on its line, shows no wider gap to part words by).
std::vector<double> tj_letter_spacing(std::span<const ContentToken> args, const GraphicsState& gs, double carried = 0) {
    std::vector<double> out(args.size(), 0);
    const PdfFont* font = gs.font;
    if (!has_widths(font) || font->vertical) return out;
    const std::size_t step = font->two_byte ? 2 : 1;
    std::vector<double> widenings;     // between the strings, in turn; NaN beside a string of several strings
    std::vector<std::size_t> strings;   // the operand of each string
    std::vector<bool> space_glyph;      // of each string: a single space glyph
    bool spaces = false, single = false;
    double widening = 0;
    std::string bytes;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const ContentToken& t = args[k];
        if (t.kind == ContentToken::Kind::Number) {
            if (std::isfinite(t.number)) widening -= t.number / 1000.0 * gs.h_scale;
            continue;
        }
        if (t.kind != ContentToken::Kind::String && t.kind != ContentToken::Kind::HexString) continue;
        string_bytes(t, bytes);
        if (bytes.empty()) continue;  // places nothing: the numbers around it add up
        if (!strings.empty()) widenings.push_back(bytes.size() == step && single ? widening : NAN);
        strings.push_back(k);
        space_glyph.push_back(false);
        widening = 0;
        single = bytes.size() == step;
        if (!single) continue;
        const std::uint32_t code = step == 2 ? (static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]))
                                             : static_cast<unsigned char>(bytes[0]);
        space_glyph.back() = code == gs.space_code || (step == 1 && code == 32 && gs.space_at_32);
        spaces = spaces || space_glyph.back();
    }
    // Where the array draws its spaces, the gaps on either side of a space
    // are its words' gaps, widened as a justified line widens them: the
    // letters' spacing is told by the other gaps alone.
    std::vector<std::size_t> letter_gaps;
    for (std::size_t j = 0; j < widenings.size(); ++j) {
        if (!space_glyph[j] && !space_glyph[j + 1]) letter_gaps.push_back(j);
    }
    // Without space glyphs (a typesetter's letter spacing) the words' gaps
    // are the wider gaps: some gap must be wider than the letters' by part
    // of a space, or equal gaps part words of one letter each ("1 2 3").
    double widest = -INFINITY;
    std::size_t run = 0, longest_run = 0;  // gaps between single glyphs in a row
    for (const double w : widenings) {
        widest = std::fmax(widest, w);
        run = std::isnan(w) ? 0 : run + 1;
        longest_run = std::max(longest_run, run);
    }
    if (carried > 0 && !spaces && !widenings.empty() && std::all_of(widenings.begin(), widenings.end(), [&](double w) {
            return std::isfinite(w) && std::fabs(w - carried) <= LineState::KERNED_SPREAD;
        })) {
        for (std::size_t k = strings.front() + 1; k < args.size(); ++k) out[k] = carried;
        return out;
    }
    constexpr std::size_t SIDE = LineState::SPACED_LETTERS;
    if (!spaces && longest_run <= SIDE) return out;
    // The median of SIDE widenings, when alike.
    auto even = [&](std::array<double, SIDE> w) {
        if (std::any_of(w.begin(), w.end(), [](double v) { return std::isnan(v); })) return 0.0;
        std::sort(w.begin(), w.end());
        return w.back() - w.front() <= LineState::KERNED_SPREAD && w.front() > LineState::EVEN_GAP ? w[SIDE / 2] : 0.0;
    };
    for (std::size_t j = 0; j < widenings.size(); ++j) {
        // The nearest gaps on either side, and of them SIDE in a row.
        std::vector<double> near;
        if (spaces) {
            const auto at = std::ranges::lower_bound(letter_gaps, j) - letter_gaps.begin();
            const auto from = std::max<std::ptrdiff_t>(0, at - static_cast<std::ptrdiff_t>(SIDE));
            const auto to = std::min<std::ptrdiff_t>(std::ssize(letter_gaps), at + static_cast<std::ptrdiff_t>(SIDE) + 1);
            for (auto i = from; i < to; ++i) {
                if (letter_gaps[static_cast<std::size_t>(i)] != j) near.push_back(widenings[letter_gaps[static_cast<std::size_t>(i)]]);
            }
        } else {
            // Without spaces the words' wider gaps stand among the letters'
            // (a short word's letters lie between two): they are left out,
            // of twice as many.
            const std::size_t reach = 2 * SIDE;
            for (std::size_t i = j >= reach ? j - reach : 0; i < std::min(widenings.size(), j + reach + 1); ++i) {
                if (i != j) near.push_back(widenings[i]);
            }
        }
        if (!spaces && !near.empty()) {
            const double least = std::ranges::min(near, {}, [](double v) { return std::isnan(v) ? INFINITY : v; });
            std::erase_if(near, [&](double v) { return v > least + LineState::KERNED_SPREAD; });
        }
        double spacing = 0;
        for (std::size_t i = 0; i + SIDE <= near.size(); ++i) {
            std::array<double, SIDE> w;
            std::copy_n(near.begin() + static_cast<std::ptrdiff_t>(i), SIDE, w.begin());
            if (const double e = even(w); e > 0 && (spacing == 0 || e < spacing)) spacing = e;
        }
        // Nor is a gap beside a string of several glyphs (a word set plain) a letters' gap there.
        if (!spaces && (std::isnan(widenings[j]) || !(widest >= spacing + LineState::WORD_GAP * LineState::USUAL_SPACE))) {
            spacing = 0;
        }
        // The string after the pair, and the empty ones before it.
        for (std::size_t k = strings[j] + 1; k <= strings[j + 1]; ++k) out[k] = spacing;
    }
    return out;
}

// The hex digits a string operand of a show shows as its bytes ("(0)",
// "[(0)-233(1)-234(F)]"): two or three of them, or none where it shows
// anything else.
std::string hex_digits_shown(std::span<const ContentToken> args) {
    std::string digits;
    for (const ContentToken& t : args) {
        if (t.kind == ContentToken::Kind::Number || t.kind == ContentToken::Kind::ArrayOpen ||
            t.kind == ContentToken::Kind::ArrayClose) {
            continue;
        }
        if (t.kind != ContentToken::Kind::String || t.raw.size() < 2) return {};
        for (const char c : t.raw.substr(1, t.raw.size() - 2)) {
            if (c == ' ') continue;
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) || digits.size() == 3) return {};
            digits.push_back(c);
        }
    }
    return digits.size() >= 2 ? digits : std::string();
}

// A box a writer strokes where its fonts lack a character, the character's
// code in hex digits set small in two rows inside it ("0 1 F" over "9 F F"),
// drawn as the character it stands for: the rows' text matrix and shows
// become one glyph of the rows' font, as large as the box is tall, on the
// baseline of the line it stands in (a fifth of the box up from its foot),
// the pen moved on to the box's right, whose text is the character. None
// where it draws no such box.
std::optional<std::string> read_missing_glyph_boxes(std::string_view data, const FontCMapTable& fonts) {
    // Read through only where a rectangle is stroked right after it is drawn ("re S").
    bool stroked = false;
    for (std::size_t at = data.find("re"); at != std::string_view::npos && !stroked; at = data.find("re", at + 2)) {
        std::size_t k = at + 2;
        while (k < data.size() && is_pdf_space(data[k])) ++k;
        stroked = at > 0 && is_pdf_space(data[at - 1]) && k > at + 2 && k < data.size() && data[k] == 'S' &&
                  (k + 1 == data.size() || is_pdf_space(data[k + 1]));
    }
    if (!stroked) return std::nullopt;
    struct Box {
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };
    // How far each pattern has come: a box stroked, its text matrix, its first row, the step, its second row.
    enum class Seen { Nothing, Box, Matrix, Row, Step };
    Seen seen = Seen::Nothing;
    std::optional<Box> rect, box;
    double tm[6] = {};
    std::size_t from = 0;
    std::string first, font;
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> replaced;
    for_each_operator(data, [&](std::string_view op, std::span<const ContentToken> args) {
        double v[6];
        const auto at = static_cast<std::size_t>(op.data() - data.data());
        if (op == "re") {
            rect.reset();
            if (last_numbers(args, 4, v)) rect = Box{std::min(v[0], v[0] + v[2]), std::min(v[1], v[1] + v[3]),
                                                     std::max(v[0], v[0] + v[2]), std::max(v[1], v[1] + v[3])};
            seen = Seen::Nothing;
            return true;
        }
        if (op == "S" && rect) {
            box = rect;
            seen = Seen::Box;
            return true;
        }
        rect.reset();
        if (seen == Seen::Nothing) return true;
        if (op == "Tm" && seen == Seen::Box && last_numbers(args, 6, v) && v[1] == 0 && v[2] == 0 && v[0] > 0 &&
            std::fabs(std::fabs(v[3]) - v[0]) <= 0.01 * v[0]) {
            std::copy(v, v + 6, tm);
            from = static_cast<std::size_t>(args.front().raw.data() - data.data());
            seen = Seen::Matrix;
        } else if (op == "Tf" && seen == Seen::Matrix && args.size() >= 2 && args[0].kind == ContentToken::Kind::Name) {
            font = std::string(args[0].raw);
        } else if ((op == "TJ" || op == "Tj") && (seen == Seen::Matrix || seen == Seen::Step)) {
            const std::string digits = hex_digits_shown(args);
            if (digits.empty() || font.empty() || (seen == Seen::Step && digits.size() != first.size())) {
                seen = Seen::Nothing;
            } else if (seen == Seen::Matrix) {
                first = digits;
                seen = Seen::Row;
            } else {
                const unsigned long code = std::stoul(first + digits, nullptr, 16);
                const double h = box->y1 - box->y0, w = box->x1 - box->x0;
                // The rows stand inside the box, their glyphs well under half its height.
                const bool inside = tm[4] >= box->x0 && tm[4] <= box->x1 && tm[5] >= box->y0 && tm[5] <= box->y1 &&
                                    tm[0] < 0.75 * h && w < 3 * h;
                if (inside && code >= 0x20 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
                    const std::string utf16 =
                        code < 0x10000 ? fmt::format("{:04X}", code)
                                       : fmt::format("{:04X}{:04X}", 0xD800 + ((code - 0x10000) >> 10), 0xDC00 + ((code - 0x10000) & 0x3FF));
                    // The rows run down the page where the matrix turns them (a writer drawing with y downwards).
                    const double sign = tm[3] < 0 ? -1 : 1;
                    const double base = sign > 0 ? box->y0 + 0.2 * h : box->y1 - 0.2 * h;
                    const auto f = fonts.find(font);
                    const float zero = f == fonts.end() || !f->second ? NAN : f->second->width_of('0');
                    const double on = std::isfinite(zero) ? zero - w * 1000 / h : 0;
                    replaced.push_back(
                        {{from, at + op.size()},
                         fmt::format("{:.4f} 0 0 {:.4f} {:.4f} {:.4f} Tm /{} 1 Tf /Span <</ActualText <FEFF{}>>> BDC "
                                     "[(0) {:.2f}] TJ EMC",
                                     h, sign * h, box->x0, base, font, utf16, on)});
                }
                seen = Seen::Nothing;
            }
        } else if (op == "Td" && seen == Seen::Row && last_numbers(args, 2, v) && v[0] == 0 && v[1] != 0) {
            seen = Seen::Step;
        } else if (op == "BT" || op == "rg" || op == "RG" || op == "g" || op == "G" || op == "gs" || op == "w") {
            // Colour and state the writer sets between the box and its rows.
        } else {
            seen = Seen::Nothing;
        }
        return true;
    });
    if (replaced.empty()) return std::nullopt;
    std::string out;
    out.reserve(data.size());
    std::size_t kept = 0;
    for (const auto& [range, text] : replaced) {
        out.append(data.substr(kept, range.first - kept));
        out += text;
        kept = range.second;
    }
    out.append(data.substr(kept));
    return out;
}

// The text shown, lines as they come, where each begins (`marks`) and the
// wide gaps they leave (`gaps`, see LineGap).
// `box`, when known, is the part of the page that shows.
std::string extract_text(std::string_view data, const FontCMapTable& fonts, const ToUnicodeMaps& maps,
                         TextBudget& budget, TextSources& sources, std::vector<LineMark>& marks,
                         std::vector<LineGap>& gaps, const PageBox* box = nullptr) {
    const std::optional<std::string> boxes_read = read_missing_glyph_boxes(data, fonts);
    if (boxes_read) data = *boxes_read;
    std::string out;
    LineState line;
    line.gs.map = &maps.unified;
    // Text from the merged map of several fonts, or string bytes read without
    // any font's word on them, is a guess; the verdict weighs how much of it there is.
    auto count = [&](std::size_t from, bool guessed) {
        const std::uint64_t n = non_space_count(std::string_view(out).substr(from));
        (guessed ? sources.guessed : sources.mapped) += n;
    };
    // Text a font's own map did not give (its bytes as they stand, a guessed
    // encoding, a map merged from several fonts).
    auto unmapped = [&](std::size_t from, bool guessed) {
        count(from, guessed);
        sources.unmapped += non_space_count(std::string_view(out).substr(from));
    };
    bool in_text = false;
    MarkedContent marked;
    // Codes of a font whose ToUnicode CMap could not be read, and that says
    // no other way to read them, stand for text that is lost: counted, never
    // guessed at.
    auto lost_with_font = [&](std::string_view bytes) {
        const PdfFont* font = line.gs.font;
        if (!font || !font->to_unicode || !maps.unreadable.contains(*font->to_unicode)) return false;
        if (!font->encoding.empty() || font->predefined != PdfFont::Predefined::None) return false;
        sources.lost += font->two_byte ? bytes.size() / 2 : bytes.size();
        return true;
    };
    // Where the actual text begins (the end of the text when it went before).
    auto show_actual = [&] {
        if (marked.actual_shown) return out.size();
        marked.actual_shown = true;
        line.before_text(out, has_widths(line.gs.font));
        const std::size_t from = out.size();
        out += marked.actual;
        count(from, false);
        return from;
    };
    // The pen moves by what the string shows, whatever text stands for it.
    auto advance = [&](std::string_view bytes, std::size_t from) {
        if (line.space_at != std::string::npos && line.space_at + 1 == from && from < out.size()) {
            // A gap before text that begins with its own space is that space.
            std::size_t before = line.space_at, after = from;
            // Dashes and quotes are as wide as the font sets them: beside a
            // Latin word the gap is that word's space. A list's bullet before
            // CJK text is no Latin text: its gap stays.
            auto cjk = [](char32_t c) { return is_wide(c) && !(c >= 0x2010 && c <= 0x2027); };
            auto bullet = [](char32_t c) {
                return c == 0x2022 || c == 0x2023 || c == 0x2043 || c == 0x2219 || c == 0x25A0 || c == 0x25AA ||
                       c == 0x25C6 || c == 0x25CB || c == 0x25CF || c == 0x25E6;
            };
            // A letter or digit of the full-width forms beside Latin text is
            // a word of that text set in a CJK font's wide glyphs (its digits
            // may read so): the gap between them is a word's space.
            auto wide_latin = [](char32_t c) {
                return (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A);
            };
            const char32_t b = prev_char(out, before), a = next_char(out, after);
            const bool latin_word = (wide_latin(b) && !cjk(a)) || (wide_latin(a) && !cjk(b));
            if (out[from] == ' ' || (line.space_gap < LineState::CJK_LATIN_GAP && (cjk(b) || cjk(a)) && !bullet(b) &&
                                     !bullet(a) && !latin_word)) {
                line.erase_char(out, line.space_at), --from;
                if (!line.gap_spaces.empty() && line.gap_spaces.back().first == line.space_at) line.gap_spaces.pop_back();
            }
        }
        line.space_at = std::string::npos;
        bool exact = false;
        const double by =
            text_advance(bytes, line.gs.font, std::string_view(out).substr(std::min(from, out.size())), line, exact);
        line.shown(by, exact);
        // The glyphs' ink ends before the char spacing after the last of them:
        // a gap to the next text is measured from there (a re-distiller
        // kerns a pair with Tc and places what follows by the plain width).
        const double tc = line.gs.char_spacing * line.gs.h_scale;
        if (tc != 0 && std::isfinite(tc) && by != 0) line.run_end = static_cast<float>(line.trm.x_of(line.pen - tc, 0));
    };
    // A spacing accent drawn alone over a letter (TeX's \accent, in fonts
    // without accented letters) is that letter's combining mark, as the
    // reference reader reads it: over the letter before it, or with the
    // next letter drawn back under it on its line.
    struct DrawnAccent {
        std::size_t at = std::string::npos, end = 0;  // its text in `out`, while nothing came after it
        char32_t mark = 0;
        float x0 = 0, x1 = 0, y = 0;
        std::size_t lines = 0;         // line marks before it
        float run_end = NAN;           // where the line's text ended before it
        bool run_end_exact = false;
        // It began its line: the letter under it may stand lower (an accent
        // raised over a capital), and that letter's baseline is the line's.
        bool begins_line = false;
        // Where the text stood before the gap put before it: the letter's own
        // gap decides the space (an accent drawn a little past the letter it
        // stands over is no word's start).
        std::size_t gap_from = std::string::npos;
    } accent;
    // The runs of the output line where they stand (its marks' count tells
    // which line): text drawn afterwards into a gap the line left for it (a
    // glyph of a fallback font, drawn once the line is done) goes in there.
    struct Run {
        std::size_t from = 0, to = 0;
        float x0 = 0, x1 = 0;
    };
    std::vector<Run> runs;
    std::size_t runs_line = 0;
    constexpr std::size_t MAX_LINE_RUNS = 4096;
    // Puts the text into the gap between two runs of the line, when it is
    // drawn back inside such a gap on the line's baseline; false otherwise.
    auto into_gap = [&](std::string_view bytes, const PdfFont* font, float x, float y, float size) {
        if (!font || !has_widths(font) || line.forced || !line.run_end_exact || runs_line != line.marks.size() ||
            runs.size() < 2 || !(size > 0) || !(std::fabs(y - line.text_y) <= LineState::SAME_BASELINE) ||
            !(x - line.run_end < -LineState::CELL_GAP * size)) {
            return false;
        }
        bool exact = false;
        const double by = text_advance(bytes, font, {}, line, exact);
        const float end = static_cast<float>(line.trm.x_of(line.pen + by, 0));
        const float lo = std::min(x, end), hi = std::max(x, end), slack = 0.1f * size;
        std::size_t b = 1;
        while (b < runs.size() && !(runs[b - 1].x1 <= lo + slack && hi <= runs[b].x0 + slack)) ++b;
        std::string text;
        if (!exact || b == runs.size() || !append_font_text(text, bytes, *font, maps) || text.empty()) return false;
        const std::size_t at = runs[b].from;
        const double word = LineState::WORD_GAP * line.space_width() * size;
        if (lo - runs[b - 1].x1 > word && at > 0 && out[at - 1] != ' ' && text.front() != ' ') text.insert(0, 1, ' ');
        if (runs[b].x0 - hi > word && at < out.size() && out[at] != ' ' && text.back() != ' ') text.push_back(' ');
        out.insert(at, text);
        sources.mapped += non_space_count(text);
        for (Run& r : runs) {
            if (r.from >= at) r.from += text.size(), r.to += text.size();
        }
        for (auto& g : line.gap_spaces) {
            if (g.first >= at) g.first += text.size();
        }
        line.inserted(at, text.size());
        runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(b), Run{at, at + text.size(), lo, hi});
        line.space_at = accent.at = std::string::npos;
        line.pending = false;
        line.pen += by;
        return true;
    };
    // A few glyphs a line draws first, far along its baseline (the quotes
    // of a fallback font among CJK text), and then the line from its start:
    // held apart and put where they stand as the line reaches them; those it
    // never reaches go back before it, a line of their own as before.
    struct Held {
        std::string text;
        float x0 = 0, x1 = 0;
    };
    std::vector<Held> held;
    std::string held_text;   // the held line as it was drawn
    LineMark held_mark;
    bool held_placed = false;  // some of it went into the line
    bool held_inside = false;  // it was held after runs of its line that stay left of it
    constexpr std::uint64_t FEW_GLYPHS = 16;
    auto hold_line = [&](float x, float y, float size) {
        if (!held.empty() || !has_widths(line.gs.font) || line.forced || !line.run_end_exact ||
            runs_line != line.marks.size() || runs.empty() || !(size > 0) || line.marks.empty() ||
            line.marks.back().offset != line.line_from || line.line_from >= out.size() ||
            !(std::fabs(y - line.text_y) <= LineState::SAME_BASELINE) || !(x - line.run_end < -LineState::CELL_GAP * size)) {
            return;
        }
        // The runs the line drew right of where it now starts again, all of
        // them past it: the line's first, or the few after the runs that end
        // before it (a glyph drawn first into a gap the line leaves later).
        std::size_t from = 0;
        while (from < runs.size() && runs[from].x1 <= x + 0.1f * size) ++from;
        for (std::size_t r = from; r < runs.size(); ++r) {
            if (!(x < runs[r].x0 - 0.1f * size)) return;
        }
        if (from == runs.size()) return;
        if (from > 0) {
            const std::size_t tail = runs[from - 1].to;
            if (non_space_count(std::string_view(out).substr(tail)) > FEW_GLYPHS) return;
            held_mark = line.marks.back();
            held_mark.x = runs[from].x0;
            held_mark.end = runs.back().x1;
            for (std::size_t r = from; r < runs.size(); ++r) held.push_back({out.substr(runs[r].from, runs[r].to - runs[r].from), runs[r].x0, runs[r].x1});
            held_text = out.substr(runs[from].from);
            held_placed = false;
            held_inside = true;
            out.erase(tail);
            line.run_end = runs[from - 1].x1;
            runs.resize(from);
            line.gap_spaces.clear();
            std::erase_if(line.wide_gaps, [&](const LineState::WideGap& g) { return g.at >= out.size(); });
            line.space_at = accent.at = std::string::npos;
            return;
        }
        if (non_space_count(std::string_view(out).substr(line.line_from)) > FEW_GLYPHS) return;
        line.close_line(out);
        held_mark = line.marks.back();
        line.marks.pop_back();
        std::erase_if(line.line_gaps, [&](const LineGap& g) { return g.line >= line.marks.size(); });
        for (const Run& r : runs) held.push_back({out.substr(r.from, r.to - r.from), r.x0, r.x1});
        held_text = out.substr(line.line_from);
        held_placed = false;
        held_inside = false;
        out.erase(line.line_from);
        runs.clear();
        runs_line = line.marks.size();
        line.gap_spaces.clear();
        line.space_at = accent.at = std::string::npos;
        line.run_end = NAN;
        line.pending = true;
    };
    auto place_held = [&](float x, float y, float size) {
        if (held.empty()) return;
        if (!line.forced && std::fabs(y - held_mark.y) <= LineState::SAME_BASELINE && !line.marks.empty() &&
            line.marks.back().offset < out.size()) {
            while (!held.empty() && held.front().x1 <= x + 0.1f * size) {
                const Held& h = held.front();
                std::size_t end = out.size(), start = 0;
                if (out.back() != ' ' && h.text.front() != ' ' && std::isfinite(line.run_end) &&
                    h.x0 - line.run_end > LineState::WORD_GAP * line.space_width() * size &&
                    !is_wide(prev_char(out, end)) && !is_wide(next_char(h.text, start))) {
                    out.push_back(' ');
                }
                out += h.text;
                line.run_end = h.x1;
                held_placed = true;
                held.erase(held.begin());
            }
            return;
        }
        // Text of another line, or the stream's end, while the line held in
        // its middle (or that reached into what was held) is still on its
        // baseline and stopped short of the rest (a fallback font's glyphs
        // drawn back into the gaps the line left for them, once its end was
        // drawn): the rest ends the line, apart as it stands.
        const auto em = static_cast<float>(line.page_size());
        if ((held_placed || held_inside) && !line.forced &&
            std::fabs(line.text_y - held_mark.y) <= LineState::SAME_BASELINE && std::isfinite(em) && em > 0 &&
            std::isfinite(line.run_end) && !line.marks.empty() && line.marks.back().offset < out.size() &&
            out.back() != '\n') {
            for (const Held& h : held) {
                const float gap = h.x0 - line.run_end;
                if (out.back() != ' ' && out.back() != '\t' && h.text.front() != ' ') {
                    if (gap > LineState::CELL_GAP * em) {
                        out.push_back('\t');
                    } else if (gap > LineState::WORD_GAP * LineState::USUAL_SPACE * em) {
                        out.push_back(' ');
                    }
                }
                out += h.text;
                line.run_end = std::max(line.run_end, h.x1);
            }
            held.clear();
            return;
        }
        // What the line never reached goes back before it.
        std::string text = held_text;
        if (held_placed) {
            text.clear();
            for (const Held& h : held) text += (text.empty() ? "" : "\t") + h.text;
        }
        text.push_back('\n');
        const std::size_t at = line.marks.empty() ? out.size() : line.marks.back().offset;
        out.insert(at, text);
        held_mark.offset = at;
        if (!line.marks.empty()) line.marks.back().offset += text.size();
        const std::size_t held_line = line.marks.empty() ? 0 : line.marks.size() - 1;
        line.marks.insert(line.marks.end() - (line.marks.empty() ? 0 : 1), held_mark);
        for (LineGap& g : line.line_gaps) g.line += g.line >= held_line ? 1 : 0;
        line.line_from += text.size();
        for (auto& g : line.gap_spaces) g.first += g.first >= at ? text.size() : 0;
        line.inserted(at, text.size());
        for (Run& r : runs) {
            if (r.from >= at) r.from += text.size(), r.to += text.size();
        }
        runs_line = line.marks.size();
        line.space_at = accent.at = std::string::npos;
        held.clear();
    };
    // Glyphs a writer sets one by one from the right (a right-to-left script
    // from its start, each glyph left of the one before): the line is read
    // by where they stand, each put before those drawn before it.
    struct Leftward {
        std::size_t from = std::string::npos;  // where their text begins in `out`
        std::size_t end = 0;                   // where it ended, when nothing came after
        std::size_t lines = 0;                 // the line marks before them
        float x0 = 0;                          // where the leftmost begins
        float before = NAN;                    // where the line's text ended before the first
        bool tab = false;                      // the first one's gap put a tab before it
    } leftward;
    auto draw_leftward = [&](std::string_view bytes, const PdfFont* font, float x, float y, float size) {
        if (leftward.from == std::string::npos || leftward.end != out.size() || leftward.lines != line.marks.size() ||
            !has_widths(font) || font->vertical || line.forced || marked.replacing > 0 || !held.empty() ||
            accent.at != std::string::npos || !(size > 0) || !(std::fabs(y - line.text_y) <= LineState::SAME_BASELINE)) {
            return false;
        }
        bool exact = false;
        const double by = text_advance(bytes, font, {}, line, exact);
        const float end = static_cast<float>(line.trm.x_of(line.pen + by, 0));
        // A glyph of some width that ends where the ones before begin, or a word's gap before them.
        if (!exact || !(end - x > 0.1f * size) || !(end <= leftward.x0 + 0.1f * size) ||
            !(end >= leftward.x0 - LineState::CELL_GAP * size)) {
            return false;
        }
        std::string text;
        if (!append_font_text(text, bytes, *font, maps) || text.empty()) return false;
        std::replace(text.begin(), text.end(), '\t', ' ');
        const double word = LineState::WORD_GAP * line.space_width() * size;
        if (leftward.x0 - end > word && text.back() != ' ' && out[leftward.from] != ' ') text.push_back(' ');
        // The gap before the first was measured to the far end of them all.
        if (leftward.tab && out[leftward.from - 1] == '\t' && x - leftward.before > word &&
            x - leftward.before <= LineState::CELL_GAP * size) {
            out[leftward.from - 1] = ' ';
        }
        out.insert(leftward.from, text);
        sources.mapped += non_space_count(text);
        for (auto& g : line.gap_spaces) g.first += g.first >= leftward.from ? text.size() : 0;
        line.inserted(leftward.from, text.size());
        for (Run& r : runs) {
            if (r.from == leftward.from) r.to += text.size(), r.x0 = std::min(r.x0, x);
        }
        leftward.x0 = x;
        leftward.end = out.size();
        line.pen += by;
        line.space_at = std::string::npos;
        line.pending = false;
        if (std::isnan(line.line_left) || x < line.line_left) line.line_left = x;
        return true;
    };
    // The glyph a string drew last, where it began: a glyph struck again over
    // it (a typewriter's bold, a letter, a backspace and the letter again) is
    // that glyph once, as readers read it.
    struct Struck {
        const PdfFont* font = nullptr;
        unsigned char code = 0;
        float x = NAN, y = NAN;
        std::size_t end = std::string::npos, lines = 0;  // the text and the line marks after it
    } struck;
    auto show_bytes = [&](std::string_view bytes, bool hex) {
        if (struck.font && struck.font == line.gs.font && struck.end == out.size() && struck.lines == line.marks.size() &&
            !bytes.empty() && static_cast<unsigned char>(bytes[0]) == struck.code && marked.replacing == 0) {
            const auto size = static_cast<float>(line.page_size());
            if (size > 0 && std::fabs(line.page_x() - struck.x) <= 0.1f * size &&
                std::fabs(static_cast<float>(line.trm.y_of(line.pen, 0)) - struck.y) <= LineState::SAME_BASELINE) {
                bool exact = false;
                line.pen += text_advance(bytes.substr(0, 1), line.gs.font, {}, line, exact);
                bytes.remove_prefix(1);
                if (bytes.empty()) return;
            }
        }
        {
            const float x = line.page_x(), y = static_cast<float>(line.trm.y_of(line.pen, 0));
            const auto size = static_cast<float>(line.page_size());
            if (draw_leftward(bytes, line.gs.font, x, y, size)) return;
            place_held(x, y, size);
            hold_line(x, y, size);
        }
        if (marked.replacing > 0) {
            const float x = line.page_x();
            const std::size_t from = show_actual();
            advance(bytes, from);
            // The text stands for the glyphs where they stand: a run of the line, as shown text is.
            if (runs_line != line.marks.size()) runs.clear(), runs_line = line.marks.size();
            if (line.run_end_exact && runs.size() < MAX_LINE_RUNS && from < out.size() && std::isfinite(x) &&
                std::isfinite(line.run_end)) {
                runs.push_back(Run{from, out.size(), std::min(x, line.run_end), std::max(x, line.run_end)});
            }
            return;
        }
        if (lost_with_font(bytes)) {
            advance(bytes, out.size());
            return;
        }
        const PdfFont* font = line.gs.font;
        const float x = line.page_x(), y = static_cast<float>(line.trm.y_of(line.pen, 0));
        const auto size = static_cast<float>(line.page_size());
        char32_t mark = 0;
        double mark_by = 0;
        bool mark_exact = false;
        if (has_widths(font) && bytes.size() <= 2 && std::isfinite(x) && std::isfinite(y) && size > 0) {
            std::string probe;
            if (append_font_text(probe, bytes, *font, maps)) mark = spacing_accent_mark(probe);
            if (mark) mark_by = text_advance(bytes, font, {}, line, mark_exact);
        }
        if (!mark && into_gap(bytes, font, x, y, size)) return;
        const float mark_end = static_cast<float>(line.trm.x_of(line.pen + mark_by, 0));
        if (mark && mark_exact && !line.forced && line.run_end_exact && std::fabs(y - line.text_y) < size && !out.empty() &&
            out.back() != '\n' && out.back() != ' ' && out.back() != '\t') {
            // Over the letter before it: its middle within an em left of where that letter ends.
            const float middle = (x + mark_end) / 2;
            if (middle < line.run_end && middle > line.run_end - size) {
                std::size_t at = out.size();
                prev_char(out, at);
                attach_mark(out, at, mark);
                // What comes next is measured from the letter's end, or from
                // the mark's where the mark is set wider than the letter.
                const float end = line.run_end, text_y = line.text_y;
                line.shown(mark_by, mark_exact);
                line.run_end = std::max(end, mark_end);
                line.text_y = text_y;
                accent.at = std::string::npos;
                return;
            }
        }
        // The letter drawn back under the accent before it, on its line.
        const float above = accent.y - y;
        const bool on_baseline = accent.begins_line ? above >= -LineState::SAME_BASELINE && above < size
                                                    : std::fabs(above) <= LineState::SAME_BASELINE;
        const bool under_accent = !mark && accent.at != std::string::npos && accent.end == out.size() && !line.forced &&
                                  accent.lines == line.marks.size() && on_baseline &&
                                  x < (accent.x0 + 3 * accent.x1) / 4 && x >= accent.x0 - (accent.x1 - accent.x0);
        if (under_accent) {
            const bool only_space = accent.gap_from < accent.at &&
                                    out.find_first_not_of(' ', accent.gap_from) >= accent.at && !accent.begins_line;
            out.resize(only_space ? accent.gap_from : accent.at);
            if (line.space_at != std::string::npos && line.space_at >= out.size()) line.space_at = std::string::npos;
            while (!line.gap_spaces.empty() && line.gap_spaces.back().first >= out.size()) line.gap_spaces.pop_back();
            std::erase_if(line.wide_gaps, [&](const LineState::WideGap& g) { return g.at >= out.size(); });
            line.run_end = accent.run_end;
            line.run_end_exact = accent.run_end_exact;
            if (accent.begins_line) {
                line.marks.back().y = y;
                line.marks.back().x = x;
                line.text_y = y;
            }
        }
        const float run_end = line.run_end;
        const bool run_end_exact = line.run_end_exact;
        const std::size_t lines = line.marks.size();
        // An accent raised over a capital stays on the line it is raised
        // from; one lower than that line begins the next (its letter comes
        // after it, under it).
        const float baseline = line.text_y;
        const bool raised = mark && mark_exact && !line.forced && y - baseline > -LineState::SAME_BASELINE &&
                            y - baseline < size && !out.empty() && out.back() != '\n';
        if (raised) line.text_y = y;
        const std::uint32_t cells = line.cell_gaps;
        const std::size_t gap_from = out.size();
        line.trimmed_to = std::string::npos;
        line.before_text(out, has_widths(font));
        if (raised) line.text_y = baseline;
        const std::size_t from = out.size();
        // A cell's gap takes the spaces drawn before it away: the runs of the
        // line end where those spaces began, never inside the text after them.
        if (line.trimmed_to != std::string::npos) {
            for (Run& r : runs) r.to = std::min(r.to, line.trimmed_to);
            std::erase_if(runs, [](const Run& r) { return r.from >= r.to; });
        }
        accent.at = std::string::npos;
        const bool begins_line = lines + 1 == line.marks.size() && line.marks.back().offset == from;
        if (mark && mark_exact && (lines == line.marks.size() || begins_line)) {
            accent = DrawnAccent{from,    0,           mark,         std::min(x, mark_end), std::max(x, mark_end),
                                 raised ? baseline : y, line.marks.size(), run_end, run_end_exact, begins_line,
                                 gap_from};
        }
        std::uint64_t unnamed = 0;
        if (font && append_font_text(out, bytes, *font, maps, &unnamed)) {
            count(from, false);
            // Codes whose glyph names say nothing are read as they stand: a guess.
            unnamed = std::min(unnamed, sources.mapped);
            sources.mapped -= unnamed;
            sources.guessed += unnamed;
            sources.unmapped += unnamed;
        } else if (!hex) {
            if (reads_as_is(bytes)) {
                out += bytes;
                unmapped(from, false);
            } else if (auto gb = clean_gb18030(bytes)) {
                out += *gb;
                unmapped(from, false);
            } else if (font && font->two_byte) {
                // Codes of a composite font that says nothing of them are its
                // glyphs' numbers, no text: each glyph an unreadable character.
                for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) append_utf8(out, REPLACEMENT_CHAR);
                unmapped(from, true);
            } else {
                out += decode_pdf_string(bytes);
                unmapped(from, true);
            }
        } else if (const ToUnicodeMap* current = line.gs.map; !current->empty()) {
            // The bytes are codes of the current font, whatever they begin
            // with: FE FF is a byte-order mark only in text strings (the
            // document information, outlines), never among a font's codes.
            append_codes(out, bytes, *current);
            if (current == &maps.unified) unmapped(from, maps.streams > 1);
            else count(from, false);
        } else if (bytes.size() >= 4 && bytes.starts_with("\xFE\xFF")) {
            // No font says how to read them: text written as a string
            // with its mark is the likeliest reading.
            out += utf16be_lossy(std::string_view(bytes).substr(2));
            unmapped(from, false);
        } else if (auto gb = reads_as_is(bytes) ? std::nullopt : clean_gb18030(bytes)) {
            out += *gb;
            unmapped(from, false);
        } else {
            for (char b : bytes) {
                if (b >= 0x20 && b <= 0x7E) out.push_back(b);
            }
            unmapped(from, false);
        }
        // A glyph read as a tab is a space that stands in the text (some
        // writers map their space glyph to U+0009); tabs part cells only
        // where the positions say so.
        std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\t', ' ');
        if (under_accent && from < out.size()) attach_mark(out, from, accent.mark);
        if (accent.at == from) accent.end = out.size();
        advance(bytes, from);
        struck.font = nullptr;
        if (has_widths(font) && !font->two_byte && from < out.size()) {
            bool exact = false;
            const double last = text_advance(bytes.substr(bytes.size() - 1), font, {}, line, exact);
            struck = {font, static_cast<unsigned char>(bytes.back()), static_cast<float>(line.trm.x_of(line.pen - last, 0)),
                      static_cast<float>(line.trm.y_of(line.pen, 0)), out.size(), line.marks.size()};
        }
        if (runs_line != line.marks.size()) runs.clear(), runs_line = line.marks.size();
        if (line.run_end_exact && runs.size() < MAX_LINE_RUNS && from < out.size() && std::isfinite(x) &&
            std::isfinite(line.run_end)) {
            runs.push_back({from, out.size(), std::min(x, line.run_end), std::max(x, line.run_end)});
        }
        leftward.from = std::string::npos;
        if (line.run_end_exact && from < out.size() && x < line.run_end) {
            leftward = {from, out.size(), line.marks.size(), x, run_end,
                        from > 0 && out[from - 1] == '\t' && line.cell_gaps > cells};
        }
    };
    // Where glyphs that move the pen by `by` from where it stands lie on the
    // page: from a quarter of the size below the baseline to the size above it.
    auto glyph_box = [&](double by) {
        const double size = line.gs.font_size;
        PageBox r{INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (const double tx : {line.pen, line.pen + by}) {
            for (const double ty : {-0.25 * size, size}) {
                const double x = line.trm.x_of(tx, ty), y = line.trm.y_of(tx, ty);
                r = {std::min(r.x0, x), std::min(r.y0, y), std::max(r.x1, x), std::max(r.y1, y)};
            }
        }
        return r;
    };
    // Inside one string a writer may still set glyphs apart: char spacing
    // that leaves a word's gap after a glyph (a re-distiller placing two
    // words' ends with Tc), a space glyph whose word spacing leaves less
    // than a word's gap (a re-distiller's kern), an accent at
    // the string's end that its letter is drawn back under. Such a string is
    // shown in pieces, each placed where it stands, so the gaps are judged as
    // between strings.
    auto show_glyphs = [&](std::string_view b, bool hex) {
        const PdfFont* font = line.gs.font;
        const std::size_t step = font && font->two_byte ? 2 : 1;
        const double size = line.gs.font_size;
        if (marked.replacing > 0 || !has_widths(font) || font->vertical || !(std::isfinite(size) && size > 0)) {
            show_bytes(b, hex);
            return;
        }
        const double scale = line.gs.h_scale;
        const double tc = line.gs.char_spacing * scale;
        // Spacing and spaces as the horizontal scaling draws them, held against the space as scaled.
        const double scaled_size = size * line.width_scale();
        const bool spread = tc / scaled_size > LineState::WORD_GAP * line.space_width();
        const bool space_at_32 = step == 1 && line.gs.space_at_32;
        // A space that word spacing narrows to a kern between two letters (a
        // re-distiller sets a word's kerned pair so) is no word's gap: it only
        // moves the pen, in a string of its own as within a longer one.
        auto kerning_space = [&](std::size_t k) {
            if (!space_at_32 || b[k] != ' ') return false;
            const float w = font->width_of(32);
            const double gap = ((std::isnan(w) ? 0.5 : w / 1000.0) * size + line.gs.word_spacing) * scale + 2 * tc;
            return gap / scaled_size <= LineState::WORD_GAP * line.space_width();
        };
        auto pass_space = [&](std::size_t k) {
            bool exact = false;
            line.pen += text_advance(b.substr(k, step), font, {}, line, exact);
        };
        if (b.size() <= step) {
            if (b.size() == step && kerning_space(0)) {
                pass_space(0);
            } else {
                show_bytes(b, hex);
            }
            return;
        }
        std::size_t from = 0;
        for (std::size_t k = 0; k + step <= b.size(); k += step) {
            const bool last = k + 2 * step > b.size();
            if (!last && spread) {
                show_bytes(b.substr(from, k + step - from), hex);
                from = k + step;
                continue;
            }
            if (k > from && !last && kerning_space(k)) {
                show_bytes(b.substr(from, k - from), hex);
                pass_space(k);
                from = k + step;
                continue;
            }
            if (last && k > from) {
                std::string probe;
                if (append_font_text(probe, b.substr(k, step), *font, maps) && spacing_accent_mark(probe)) {
                    show_bytes(b.substr(from, k - from), hex);
                    from = k;
                }
            }
        }
        if (from < b.size()) show_bytes(b.substr(from), hex);
    };
    std::string bytes;  // the string being shown, decoded
    // Glyphs whose box does not meet the page's visible box are no text of
    // the page (leaders a contents line draws on past the edge): they only
    // move the pen. Only a font's widths place each glyph; without them the
    // string stays whole.
    // Shows `bytes`, the string just decoded.
    auto show_decoded = [&](bool hex) {
        if (hex && bytes.empty()) return;
        const PdfFont* font = line.gs.font;
        bool exact = false;
        // Glyphs written top to bottom move the pen down, which the widths do not tell.
        if (!box || marked.replacing > 0 || !has_widths(font) || font->vertical || std::isnan(line.gs.font_size)) {
            show_glyphs(bytes, hex);
            return;
        }
        const PageBox whole = glyph_box(text_advance(bytes, font, {}, line, exact));
        const bool finite = std::isfinite(whole.x0) && std::isfinite(whole.y0) && std::isfinite(whole.x1) &&
                            std::isfinite(whole.y1);
        if (!finite || (whole.x0 >= box->x0 && whole.x1 <= box->x1 && whole.y0 >= box->y0 && whole.y1 <= box->y1)) {
            show_glyphs(bytes, hex);
            return;
        }
        // Runs of glyphs on the page and off it, in turn.
        const std::size_t step = font->two_byte ? 2 : 1;
        std::size_t k = 0;
        while (k < bytes.size()) {
            bool visible = false;
            std::size_t end = k;
            const double start = line.pen;
            while (end < bytes.size()) {
                const std::string_view code = std::string_view(bytes).substr(end, step);
                const double by = text_advance(code, font, {}, line, exact);
                const PageBox g = glyph_box(by);
                const bool on = g.x1 >= box->x0 && g.x0 <= box->x1 && g.y1 >= box->y0 && g.y0 <= box->y1;
                if (end == k) visible = on;
                if (on != visible) break;
                line.pen += by;
                end += step;
            }
            line.pen = start;
            const std::string_view run = std::string_view(bytes).substr(k, end - k);
            if (visible) {
                show_glyphs(run, hex);
            } else {
                line.pen += text_advance(run, font, {}, line, exact);
            }
            k = end;
        }
    };
    auto show = [&](const ContentToken& t) {
        string_bytes(t, bytes);
        show_decoded(t.kind == ContentToken::Kind::HexString);
    };
    auto is_string = [](const ContentToken& t) {
        return t.kind == ContentToken::Kind::String || t.kind == ContentToken::Kind::HexString;
    };
    // Of a string in an array, its last code when that is the font's space
    // and the number after it takes back all but a kern of it (a browser marks
    // a break inside a word so: a space drawn, the pen moved back over it):
    // the space's advance, else 0. Such a space is no word's gap.
    auto taken_back_space = [&](double back) {
        const PdfFont* font = line.gs.font;
        if (!has_widths(font) || line.gs.cmap || !(back > 0) || std::isnan(line.gs.font_size)) return 0.0;
        const std::size_t step = font->two_byte ? 2 : 1;
        if (bytes.size() < step) return 0.0;
        const std::string_view last = std::string_view(bytes).substr(bytes.size() - step);
        const auto b0 = static_cast<unsigned char>(last[0]);
        const std::uint32_t code = step == 2 ? (b0 << 8 | static_cast<unsigned char>(last[1])) : b0;
        if (!(code == line.gs.space_code || (step == 1 && code == 32 && line.gs.space_at_32))) return 0.0;
        bool exact = false;
        const double advance = text_advance(last, font, {}, line, exact);
        const double kept = advance - back / 1000.0 * line.gs.font_size * line.gs.h_scale;
        const double size = line.gs.font_size * line.width_scale();
        return exact && advance > 0 && kept < LineState::WORD_GAP * line.space_width() * size ? advance : 0.0;
    };
    // The letter spacing the last array that showed one set, with its font and size.
    double spaced_by = 0;
    const PdfFont* spaced_font = nullptr;
    double spaced_size = NAN;
    for_each_operator(data, [&](std::string_view op, std::span<const ContentToken> args) {
        if (out.size() >= budget.bytes || line.marks.size() >= budget.lines) return false;
        double v[6];
        if (op == "Tj" || op == "'" || op == "\"") {
            if (!in_text) return true;
            if (op != "Tj") {
                if (op == "\"" && args.size() >= 3 && last_numbers(args.first(args.size() - 1), 2, v)) {
                    line.gs.word_spacing = v[0];
                    line.gs.char_spacing = v[1];
                }
                line.next_line();
            }
            if (!args.empty() && is_string(args.back())) show(args.back());
        } else if (op == "TJ") {
            if (!in_text) return true;
            const bool same_run = line.gs.font == spaced_font && line.gs.font_size == spaced_size;
            const std::vector<double> spacing = tj_letter_spacing(args, line.gs, same_run ? spaced_by : 0);
            // The letter spacing this array shows, for the arrays after it in the same font and size.
            const double shown_spacing = spacing.empty() ? 0 : *std::max_element(spacing.begin(), spacing.end());
            if (shown_spacing > 0 || !same_run) {
                spaced_by = shown_spacing;
                spaced_font = line.gs.font;
                spaced_size = line.gs.font_size;
            }
            for (std::size_t k = 0; k < args.size(); ++k) {
                const ContentToken& t = args[k];
                if (is_string(t)) {
                    line.letter_spacing = spacing[k];
                    string_bytes(t, bytes);
                    const bool hex = t.kind == ContentToken::Kind::HexString;
                    const double space = k + 1 < args.size() && args[k + 1].kind == ContentToken::Kind::Number
                                             ? taken_back_space(args[k + 1].number)
                                             : 0.0;
                    if (space > 0) {
                        bytes.resize(bytes.size() - (line.gs.font->two_byte ? 2 : 1));
                        if (!bytes.empty()) show_decoded(hex);
                        line.pen += space;
                    } else {
                        show_decoded(hex);
                    }
                } else if (t.kind == ContentToken::Kind::Number && std::isfinite(t.number) &&
                           !std::isnan(line.gs.font_size)) {
                    // Thousandths of the font size, back along the line.
                    line.pen -= t.number / 1000.0 * line.gs.font_size * line.gs.h_scale;
                }
            }
            line.letter_spacing = 0;
        } else if (op == "Td" || op == "TD") {
            if (!in_text) return true;
            if (last_numbers(args, 2, v)) {
                if (op == "TD") line.gs.leading = -v[1];
                line.move(v[0], v[1]);
            } else {
                line.hard(false);
            }
        } else if (op == "T*") {
            if (in_text) line.next_line();
        } else if (op == "Tm") {
            if (!in_text) return true;
            if (last_numbers(args, 6, v)) {
                line.set_line_matrix(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]});
            } else {
                line.placed = false;
                line.hard(true);
            }
        } else if (op == "Tf") {
            if (last_numbers(args, 1, v)) line.gs.font_size = std::fabs(v[0]);
            if (args.size() >= 2 && args[args.size() - 2].kind == ContentToken::Kind::Name) {
                if (auto f = fonts.find(name_text(args[args.size() - 2].raw)); f != fonts.end()) {
                    line.gs.font = f->second.get();
                    line.gs.cmap = line.gs.font->two_byte ? composite_cmap(*line.gs.font, maps) : nullptr;
                    // An encoding that names no space there says so; else what the font reads there.
                    const std::vector<std::string>& e = line.gs.font->encoding;
                    std::string probe;
                    line.gs.space_at_32 = (e.size() <= 32 || e[32] == " ") &&
                                          (!append_font_text(probe, " ", *line.gs.font, maps) || probe == " ");
                    line.gs.space_code.reset();
                    line.gs.mapped_space = NAN;
                    if (line.gs.font->to_unicode) {
                        if (auto m = maps.by_object.find(*line.gs.font->to_unicode); m != maps.by_object.end()) {
                            line.gs.map = &m->second;
                            if ((line.gs.space_code = m->second.space_code) && !m->second.space_no_break) {
                                line.gs.mapped_space = line.gs.font->width_of(*line.gs.space_code) / 1000.0;
                            }
                        }
                    }
                }
            }
        } else if (op == "Tc" || op == "Tw" || op == "Tz" || op == "TL" || op == "Ts") {
            if (last_numbers(args, 1, v) && std::fabs(v[0]) < 1e6) {
                if (op == "Tc") line.gs.char_spacing = v[0];
                if (op == "Tw") line.gs.word_spacing = v[0];
                if (op == "Tz") line.gs.h_scale = v[0] / 100;
                if (op == "TL") line.gs.leading = v[0];
                if (op == "Ts") line.gs.rise = v[0];
            }
        } else if (op == "BT") {
            if (!in_text) {
                in_text = true;
                line.begin_text();  // each text object starts at the origin
            }
        } else if (op == "ET") {
            line.hard(false);
            in_text = false;
        } else if (op == "cm") {
            if (last_numbers(args, 6, v)) line.concat(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]});
        } else if (op == "q") {
            line.save();
        } else if (op == "Q") {
            line.restore();
        } else if (op == "BDC") {
            const PdfValue props = !args.empty() && args.back().kind == ContentToken::Kind::Dict
                                       ? parse_pdf_value(args.back().raw)
                                       : PdfValue{};
            const PdfValue* actual = props.get("ActualText");
            const bool replaces = actual && actual->is(PdfValue::Kind::String);
            if (replaces && marked.replacing == 0) {
                marked.actual = decode_pdf_string(actual->text);
                // A line break of the text a span stands for (a browser's
                // source line end, drawn as a space) parts words as a space
                // does: where the page's lines break is read from where its
                // glyphs stand.
                std::replace_if(marked.actual.begin(), marked.actual.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
                marked.actual_shown = false;
            }
            const PdfValue* mcid = props.get("MCID");
            marked.open(replaces, mcid && mcid->is(PdfValue::Kind::Number));
            line.sequence = marked.sequence();
        } else if (op == "BMC") {
            marked.open(false);
            line.sequence = marked.sequence();
        } else if (op == "EMC") {
            const bool was_replacing = marked.replacing > 0;
            marked.close();
            line.sequence = marked.sequence();
            if (was_replacing && marked.replacing == 0) show_actual();  // a span that showed no glyph
        }
        return true;
    });
    place_held(NAN, NAN, NAN);
    line.close_line(out);
    join_lines_by_position(out, line.marks, &line.line_gaps);
    budget.bytes -= std::min(budget.bytes, out.size());
    budget.lines -= std::min(budget.lines, line.marks.size());
    marks = std::move(line.marks);
    gaps = std::move(line.line_gaps);
    return out;
}

std::vector<PdfNoteLine> note_lines(const std::vector<PlacedLine>& lines) {
    std::vector<PdfNoteLine> out;
    out.reserve(lines.size());
    for (const PlacedLine& l : lines) out.push_back({l.text, l.y, l.x, l.size, l.end});
    return out;
}

// Joins each note mark to its line (see find_raised_marks), the joined text
// kept in `held`; for each line left, the number it cites at its end.
std::vector<std::string> attach_raised_marks(std::vector<PlacedLine>& lines, std::deque<std::string>& held) {
    std::vector<std::string> cites(lines.size());
    const std::vector<PdfRaisedMark> marks = find_raised_marks(note_lines(lines));
    if (marks.empty()) return cites;
    std::vector<bool> gone(lines.size(), false);
    for (const PdfRaisedMark& m : marks) {
        PlacedLine& base = lines[m.into];
        const std::string_view then = m.then < lines.size() ? lines[m.then].text : std::string_view{};
        base.text = held.emplace_back(with_raised_mark(base.text, lines[m.mark].text, m.before, then));
        base.narrow += lines[m.mark].narrow;
        if (!m.before) base.raised = std::max(base.raised, lines[m.mark].y - base.y);
        if (m.then < lines.size()) {
            base.wide += lines[m.then].wide;
            base.narrow += lines[m.then].narrow;
            base.end = lines[m.then].end;
            gone[m.then] = true;
        }
        gone[m.mark] = true;
        const std::string_view mark = lines[m.mark].text;
        if (!m.before && m.then >= lines.size() &&
            std::all_of(mark.begin(), mark.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            cites[m.into] = std::string(mark);
        }
    }
    std::size_t k = 0;
    std::erase_if(lines, [&](const PlacedLine&) { return gone[k++]; });
    k = 0;
    std::erase_if(cites, [&](const std::string&) { return gone[k++]; });
    return cites;
}

// Where the book's lowest lines of text stand: the foot of its text block.
float text_foot(const std::vector<std::vector<PlacedLine>>& pages) {
    float foot = NAN;
    for (const auto& lines : pages) {
        for (const PlacedLine& l : lines) {
            if (std::isfinite(l.y) && !(l.y >= foot)) foot = l.y;
        }
    }
    return foot;
}

// The notes at a page's foot (see find_page_notes), their lines gone from
// the page; for each line of the page, its place among those left.
struct PageNotes {
    std::vector<PdfPageNote> notes;
    std::vector<std::size_t> kept;
};

// `last_note`, for recognised pages: the number of the book's last note so far.
// `after_note`: the page before ended in a note that may go on here.
PageNotes take_page_notes(std::vector<PlacedLine>& lines, const std::vector<std::string>& cites, float foot,
                          std::optional<double> spacing, unsigned* last_note = nullptr, bool after_note = false) {
    PageNotes out;
    if (!spacing) return out;
    if (last_note) {
        out.notes = find_recognised_page_notes(note_lines(lines), cites, foot, static_cast<float>(*spacing), *last_note);
    } else if (std::any_of(cites.begin(), cites.end(), [](const std::string& c) { return !c.empty(); })) {
        out.notes = find_page_notes(note_lines(lines), cites, foot, static_cast<float>(*spacing), after_note);
    }
    if (out.notes.empty()) return out;
    std::vector<bool> gone(lines.size(), false);
    for (const PdfPageNote& n : out.notes) {
        for (std::size_t k : n.lines) gone[k] = true;
    }
    out.kept.resize(lines.size(), std::string::npos);
    std::size_t left = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (!gone[k]) out.kept[k] = left++;
    }
    std::size_t k = 0;
    std::erase_if(lines, [&](const PlacedLine&) { return gone[k++]; });
    return out;
}

// The text shown by the streams of one page, and where its lines stand.
struct RawPage {
    std::string text;
    std::vector<LineMark> marks;
    std::vector<LineGap> gaps;  // the wide gaps of its lines, till runs drawn into them are put there
    std::uint32_t number = 0;  // the page's number, from 1
    // Some of its text was read through no font's own map (see is_garbage_line).
    bool guessed = true;
};

// The running lines the page geometry took away, and from which pages.
struct PageFurnitureGone {
    std::uint64_t lines = 0;
    std::vector<std::uint32_t> pages;
    std::vector<std::size_t> counts;  // how many went from each of `pages`
};

// Marks the paragraphs of every page (see mark_placed_paragraphs) once the
// page furniture is gone, found by where it stands (find_page_furniture) and
// counted in `gone`; with the book's usual line spacing for pages that show
// too few lines of one paragraph and the edges of a page near it for a page
// that does not show its own; calls `on_page` (text, edges, page) for each
// page that keeps any text. The pages' texts go as they are marked.
// `known_spacing` stands for the book's spacing where no page shows it.
// `larger_lines`, when given, gets the lines set larger than the book's text
// (see larger_line_keys). `recognised`: the lines were read from page
// images, and a running line read again may differ by a misread character.
// `page_width`, when known, tells the text block of a book whose lines never
// show it (see unshown_measure).
template <class OnPage>
void mark_pages(std::vector<RawPage>& pages, std::uint64_t& garbage, const std::string& title,
                PageFurnitureGone& gone, OnPage on_page, std::optional<double> known_spacing = std::nullopt,
                std::vector<std::string>* larger_lines = nullptr, bool recognised = false, float page_width = NAN) {
    std::deque<std::string> held;
    std::vector<std::vector<PlacedLine>> placed;
    placed.reserve(pages.size());
    for (const RawPage& raw : pages) {
        placed.push_back(placed_text_lines(raw.text, raw.marks, garbage, &held, raw.guessed));
    }
    // Note marks belong to their lines: the number each line cites at its end.
    std::vector<std::vector<std::string>> cites(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) cites[p] = attach_raised_marks(placed[p], held);
    // The book's usual line spacing, for pages that show too few lines of one paragraph.
    Histogram spacings;
    std::vector<PdfEdgePage> edge_pages(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const auto spacing = page_line_spacing(placed[p]);
        if (spacing) spacings.add(static_cast<float>(*spacing));
        PdfEdgePage& e = edge_pages[p];
        e.number = pages[p].number;
        e.spacing = spacing ? static_cast<float>(*spacing) : NAN;
        e.lines.reserve(placed[p].size());
        for (const PlacedLine& l : placed[p]) e.lines.push_back({l.text, l.y, l.x, l.size, l.end});
    }
    const std::optional<double> book_spacing = spacings.total > 0 ? spacings.most_common() : known_spacing;
    for (PdfEdgePage& e : edge_pages) {
        if (std::isnan(e.spacing) && book_spacing) e.spacing = static_cast<float>(*book_spacing);
    }
    // The page furniture goes first, by where it stands: what is left is the text.
    const std::vector<std::vector<bool>> furniture = find_page_furniture(edge_pages, {title, recognised});
    std::vector<bool> furniture_known(pages.size(), false);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        furniture_known[p] = !placed[p].empty() && std::all_of(placed[p].begin(), placed[p].end(), [](const PlacedLine& l) {
            return std::isfinite(l.y);
        });
        if (!furniture_known[p]) continue;
        std::size_t went = 0, k = 0;
        std::erase_if(placed[p], [&](const PlacedLine&) {
            const bool goes = furniture[p][k++];
            went += goes;
            return goes;
        });
        k = 0;
        std::erase_if(cites[p], [&](const std::string&) { return furniture[p][k++]; });
        if (went > 0) {
            gone.lines += went;
            gone.pages.push_back(pages[p].number);
            gone.counts.push_back(went);
        }
    }
    std::vector<PdfEdgePage>().swap(edge_pages);
    // Each page's edges, for the pages near it that do not show their own,
    // and the columns it shows justified to the point, for the pages that
    // show too few full lines to tell.
    std::vector<PageGeometry> geometries;
    geometries.reserve(pages.size());
    const float book_body_size = book_text_size(placed);
    std::vector<JustifiedColumn> justified_seen;
    for (const auto& lines : placed) {
        const PageLayout layout = page_layout(lines, book_spacing, book_body_size);
        for (std::size_t c = 0; c < layout.geometry.columns.size(); ++c) {
            if (column_habit(layout.geometry, lines, c, layout.step).ragged) continue;
            const JustifiedLines j = justified_lines(lines, layout.geometry, c, layout.step);
            if (j.exact >= 2 && j.most()) {
                justified_seen.push_back({layout.geometry.columns[c].left, j.edge, j.exact, layout.geometry.body_size});
            }
        }
        geometries.push_back(layout.geometry);
    }
    const std::vector<JustifiedColumn> book_justified = book_justified_columns(std::move(justified_seen));
    const std::optional<PageGeometry> unshown = unshown_measure(geometries, placed, page_width);
    const BookMeasure measure = BookMeasure::of(geometries);
    const float foot = text_foot(placed);
    std::optional<PageGeometry> book_column = unshown ? unshown : common_column(geometries);
    // The column most pages share may be one of verses set in from the
    // text's edge (a book mostly of poems), where pages of prose show the
    // text's measure around it: that is the book's column.
    if (!unshown && book_column) {
        if (auto wider = measure.around(*book_column, book_body_size)) book_column = std::move(wider);
    }
    if (larger_lines) *larger_lines = larger_line_keys(placed, book_body_size);
    unsigned last_note = 0;
    // A page waits for the next: the notes of a paragraph its page break
    // may cut go after the paragraph's end there, where the next page's
    // first line does not begin one, for the paragraph goes on from its
    // last line above the notes, never from a note.
    struct Waiting {
        bool held = false;
        std::string text;
        PdfPageEdges edges;
        std::size_t page = 0;
        std::string notes;  // after the cut paragraph
        // Where the page's last note ends in `text` (npos: at the end of
        // `notes`, when that holds any; none else).
        std::size_t last_note_end = std::string::npos;
    };
    Waiting waiting;
    // The size and text of the last line of the page waiting: a heading there may go on at the next page's top.
    float heading_at_foot = NAN;
    float heading_alone_y = NAN;  // where it stands when the page holds it alone
    std::string last_of_waiting;
    auto hand_on = [&] {
        if (!waiting.held) return;
        waiting.held = false;
        waiting.text += waiting.notes;
        waiting.notes.clear();
        if (!waiting.text.empty()) on_page(std::move(waiting.text), waiting.edges, pages[waiting.page]);
        waiting.text.clear();
    };
    for (std::size_t p = 0; p < pages.size(); ++p) {
        RawPage& raw = pages[p];
        PdfPageEdges edges;
        const PageGeometry* near_page = nearest_telling(geometries, p);
        if (!near_page && book_column) near_page = &*book_column;
        // The book's usual column ends before this page's lines do (a book
        // mostly of short verses): a page further off shows the measure.
        if (near_page && near_page == &*book_column && ends_before(*book_column, geometries[p])) {
            if (const PageGeometry* far = nearest_telling(geometries, p, pages.size())) near_page = far;
        }
        const PageGeometry own_measure = measure.widen(geometries[p]);
        PageGeometry near_measured;
        if (near_page) near_measured = measure.widen(*near_page);
        else if (own_measure.measured) near_measured = own_measure;
        if (near_page || own_measure.measured) near_page = &near_measured;
        // A heading whose name the page break cut goes on in the lines of
        // its size at the top of the next page: they join it there.
        std::size_t carried = 0;
        const bool below_next = !placed[p].empty() && !std::isnan(heading_alone_y) &&
                                placed[p][0].y - heading_alone_y > 2 * heading_at_foot;
        if (waiting.held && !std::isnan(book_body_size) && !std::isnan(heading_at_foot) &&
            set_larger(heading_at_foot, book_body_size) && !below_next) {
            while (carried < placed[p].size() && same_size(placed[p][carried].size, heading_at_foot) &&
                   !is_auto_heading_line(placed[p][carried].text) &&
                   (carried == 0 || placed[p][carried - 1].y - placed[p][carried].y <= 2 * heading_at_foot)) {
                ++carried;
            }
            if (carried == placed[p].size()) carried = 0;  // a page of the heading alone: a heading of its own
        }
        if (carried > 0) {
            std::string key = compact_lowercase(last_of_waiting);
            for (std::size_t k = 0; k < carried; ++k) {
                std::size_t end = waiting.text.size(), start = 0;
                const std::string_view more = placed[p][k].text;
                if (joins_with_space(prev_char(waiting.text, end), next_char(more, start))) waiting.text += ' ';
                waiting.text += more;
                key += compact_lowercase(more);
            }
            if (larger_lines) {
                larger_lines->insert(std::lower_bound(larger_lines->begin(), larger_lines->end(), key), key);
                larger_lines->erase(std::unique(larger_lines->begin(), larger_lines->end()), larger_lines->end());
            }
            placed[p].erase(placed[p].begin(), placed[p].begin() + static_cast<std::ptrdiff_t>(carried));
            cites[p].erase(cites[p].begin(), cites[p].begin() + static_cast<std::ptrdiff_t>(carried));
        }
        const bool after_note = waiting.held && (waiting.last_note_end != std::string::npos || !waiting.notes.empty());
        const PageNotes notes = take_page_notes(placed[p], cites[p], foot, book_spacing, recognised ? &last_note : nullptr,
                                                after_note);
        // The rest of the note the page before ended in goes on there.
        if (!notes.notes.empty() && notes.notes.front().number.empty()) {
            if (waiting.last_note_end != std::string::npos) {
                carry_on_note(waiting.text, waiting.last_note_end, notes.notes.front().text);
            } else {
                carry_on_note(waiting.notes, waiting.notes.size(), notes.notes.front().text);
            }
        }
        heading_at_foot = placed[p].empty() ? NAN : placed[p].back().size;
        // A page of a heading alone set down the page (a part's title page)
        // holds it whole: a heading at the next page's top, two lines of its
        // size or more above where it stands, is one of its own.
        heading_alone_y = !placed[p].empty() &&
                                  std::all_of(placed[p].begin(), placed[p].end(),
                                              [&](const PlacedLine& l) { return same_size(l.size, heading_at_foot); })
                              ? placed[p].back().y
                              : NAN;
        last_of_waiting = placed[p].empty() ? std::string() : std::string(placed[p].back().text);
        if (waiting.held && waiting.edges.after_last != PdfLineStart::Starts) {
            edges.item_hang_before = waiting.edges.item_hang;
        }
        std::string text =
            mark_placed_paragraphs(placed[p], raw.text.size(), book_spacing, near_page, edges, furniture_known[p],
                                   book_body_size, book_justified);
        // A page's first line at the edge goes on with the paragraph before,
        // unless that ended on purpose, or ended short before a label (the
        // next item of a list, a note) or with room for the first word (in
        // a column justified to the point), as a line within the page would.
        if (waiting.held && edges.starts_at[0] == PdfLineStart::Continues &&
            (waiting.edges.last_ended_on_purpose ||
             (waiting.edges.after_last == PdfLineStart::Starts && !placed[p].empty() &&
              (starts_with_label(placed[p][0].text) || edges.first_word[0] < waiting.edges.room_after_last)))) {
            edges.starts_at[0] = PdfLineStart::Starts;
        }
        // The next label of the notes or the list the page before ended in
        // ("[7]" after "[6]") begins an item of its own at the page's head.
        if (waiting.held) {
            const std::size_t last = waiting.text.rfind("\n\n");
            const std::string_view before = trim(std::string_view(waiting.text).substr(last == std::string::npos ? 0 : last + 2));
            for (std::size_t k = 0; k < std::min(edges.starts_at.size(), placed[p].size()); ++k) {
                if (label_follows(before, placed[p][k].text)) edges.starts_at[k] = PdfLineStart::Starts;
            }
        }
        std::string cut_notes;
        const bool cut = edges.after_last != PdfLineStart::Starts && p + 1 < pages.size();
        std::size_t last_note_end = std::string::npos;
        if (!notes.notes.empty()) last_note_end = insert_page_notes(text, notes.notes, notes.kept, cut ? &cut_notes : nullptr);
        const bool last_in_cut = last_note_end == std::string::npos && !cut_notes.empty();
        if (waiting.held && !waiting.notes.empty() && edges.starts_at[0] != PdfLineStart::Starts) {
            // After the first paragraph, unless it is a heading (the page
            // before ended its paragraph after all).
            const std::size_t first = text.find_first_not_of('\n');
            const std::size_t end = first == std::string::npos ? std::string::npos : text.find('\n', first);
            const std::string_view line = first == std::string::npos ? std::string_view{}
                                                                      : std::string_view(text).substr(first, end - first);
            if (!line.empty() && !is_auto_heading_line(line)) {
                const std::size_t paragraph_end = std::min(text.find("\n\n", first), text.size());
                text.insert(paragraph_end, waiting.notes);
                if (last_note_end != std::string::npos && last_note_end >= paragraph_end) {
                    last_note_end += waiting.notes.size();
                }
                waiting.notes.clear();
            }
        }
        hand_on();
        std::vector<PlacedLine>().swap(placed[p]);
        std::string().swap(raw.text);
        std::vector<LineMark>().swap(raw.marks);
        waiting.held = true;
        waiting.text = std::move(text);
        waiting.edges = edges;
        waiting.page = p;
        waiting.notes = std::move(cut_notes);
        waiting.last_note_end = last_in_cut || notes.notes.empty() ? std::string::npos : last_note_end;
    }
    hand_on();
}

// Adds one stream's text to its page. The data go before the text is marked,
// so that a long stream is not held three times over.
void append_stream(RawPage& page, std::string data, const FontCMapTable& fonts, const ToUnicodeMaps& maps,
                   TextBudget& budget, TextSources& sources, const PageBox* box = nullptr) {
    std::vector<LineMark> marks;
    std::vector<LineGap> gaps;
    const std::uint64_t unmapped = sources.unmapped;
    std::string raw = extract_text(data, fonts, maps, budget, sources, marks, gaps, box);
    if (sources.unmapped > unmapped) page.guessed = true;
    std::string().swap(data);
    if (raw.empty()) return;
    if (!page.text.empty() && page.text.back() != '\n') page.text.push_back('\n');
    const std::size_t base = page.text.size();
    for (LineMark& m : marks) m.offset += base;
    for (LineGap& g : gaps) g.line += page.marks.size();
    page.gaps.insert(page.gaps.end(), gaps.begin(), gaps.end());
    page.text += raw;
    page.marks.insert(page.marks.end(), marks.begin(), marks.end());
}

// The text of one stream's data as a page of its own: its lines trimmed,
// garbage lines left out, paragraphs marked.
std::string stream_text(std::string data, const FontCMapTable& fonts, const ToUnicodeMaps& maps, TextBudget& budget,
                        TextSources& sources) {
    RawPage page;
    append_stream(page, std::move(data), fonts, maps, budget, sources);
    put_runs_into_gaps(page.text, page.marks, page.gaps);
    PdfPageEdges edges;
    std::uint64_t garbage = 0;
    return mark_paragraphs(page.text, page.marks, std::nullopt, nullptr, edges, garbage);
}

bool is_symbol(char32_t c) {
    switch (c) {
        case '#': case '$': case '&': case '*': case '+': case '/': case '<': case '=': case '>': case '@':
        case '[': case '\\': case ']': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
            return true;
        default:
            return false;
    }
}

// Glyphs read through no mapping come out as runs of ASCII symbols and
// replacement characters; a line that also holds words (letters of any
// script) is text, whatever symbols it shows ("+ 空白：<空格> <tab>", "a && b").
// Where every glyph of the page was read through its font's own map
// (`guessed` false), symbols are what the book shows ("|| & && ;;" in a
// manual): only replacement characters say that a line is lost.
bool is_garbage_line(std::string_view line, bool guessed) {
    std::size_t chars = 0, symbols = 0, replacements = 0, letters = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const char32_t c = next_char(line, pos);
        if (is_white_space(c)) continue;
        ++chars;
        if (c == REPLACEMENT_CHAR) ++replacements;
        if (is_symbol(c)) ++symbols;
        if (is_alphabetic(c)) ++letters;
    }
    // A line read through its fonts' own maps may show a glyph or two that a
    // map reads as the replacement character (a font without the letter drew
    // its .notdef, a re-distiller broke a character's surrogate pair): where
    // its letters outnumber them twice over, it is text. On a page with
    // text read through no map, a line of such characters is text where
    // most of its characters are letters.
    if (replacements >= 2 && (guessed ? 2 * letters <= chars : letters < 2 * replacements)) return true;
    if (!guessed || letters * 10 >= chars * 4) return false;
    if (line.find("////") != std::string_view::npos || line.find("&&") != std::string_view::npos) return true;
    return chars >= 8 && symbols * 100 / chars >= 30;
}

}  // namespace

std::string extract_stream_text(std::string_view data, const FontCMapTable& fonts, const ToUnicodeMaps& maps,
                                TextSources* sources) {
    TextBudget budget;
    TextSources ignored;
    std::string text = stream_text(std::string(data), fonts, maps, budget, sources ? *sources : ignored);
    if (text.starts_with('\n')) text.erase(0, 1);
    return text;
}

std::string filter_text_lines(std::string_view text) {
    std::string out;
    bool blank = false;  // a paragraph break waits for the next line kept
    for_each_text_line(text, [&](std::string_view line, bool blank_before) {
        blank = blank || blank_before;
        if (is_garbage_line(line)) return;
        // A blank line before the first says it begins a paragraph.
        out += out.empty() ? (blank ? "\n" : "") : (blank ? "\n\n" : "\n");
        out += line;
        blank = false;
    });
    return out;
}

}  // namespace pdf

namespace {

std::string sample_of(const std::vector<std::string>& page_texts) {
    std::string out;
    std::size_t chars = 0;
    for (const std::string& page : page_texts) {
        std::size_t pos = 0;
        while (pos <= page.size() && chars < 180) {
            std::size_t nl = page.find('\n', pos);
            if (nl == std::string::npos) nl = page.size();
            const std::string_view line = trim(std::string_view(page).substr(pos, nl - pos));
            pos = nl + 1;
            if (line.empty()) continue;
            if (!out.empty()) {
                out.push_back(' ');
                ++chars;
            }
            std::size_t p = 0;
            while (p < line.size() && chars < 180) {
                next_char(line, p);
                ++chars;
            }
            out += line.substr(0, p);
        }
    }
    return out;
}

// The document information dictionary named by the trailer, when it can be
// found: outline items and annotations carry "/Title" keys of their own, so
// the first "/Title" of the file is often a bookmark.
std::optional<std::string_view> info_dictionary(std::string_view file, std::string_view unpacked) {
    auto at = file.rfind("/Info");
    if (at == std::string_view::npos) return std::nullopt;
    auto number = pdf::dict_ref(file.substr(at), "/Info");
    if (!number) return std::nullopt;
    if (auto body = pdf::object_body(file, *number)) return body;
    return pdf::object_body(unpacked, *number);
}

// The first item of an XMP property ("dc:title") stored unpacked in the
// text; empty when there is none.
std::string xmp_property(std::string_view text, std::string_view name) {
    const std::string open = fmt::format("<{}", name), close = fmt::format("</{}>", name);
    const std::size_t at = text.find(open);
    if (at == std::string_view::npos) return {};
    const std::size_t end = text.find(close, at);
    if (end == std::string_view::npos || end - at > 4096) return {};
    const std::string_view block = text.substr(at, end - at);
    const std::size_t li = block.find("<rdf:li");
    const std::size_t from = li == std::string_view::npos ? std::string_view::npos : block.find('>', li);
    const std::size_t to = from == std::string_view::npos ? std::string_view::npos : block.find("</rdf:li>", from);
    if (to == std::string_view::npos) return {};
    return std::string(trim(html_to_text(block.substr(from + 1, to - from - 1))));
}

// From the information dictionary; without one, the first occurrence of the
// key decides, in the file before the unpacked objects.
std::string info_in(std::optional<std::string_view> info, std::string_view file, std::string_view unpacked,
                    std::string_view key) {
    if (info) return pdf::info_string(*info, key).value_or("");
    const std::string_view where = file.find(key) != std::string_view::npos ? file : unpacked;
    return pdf::info_string(where, key).value_or("");
}

// The title from the information dictionary, else from the XMP metadata;
// never the first "/Title" of the file, which without an information
// dictionary is a bookmark's or an annotation's.
std::string title_of(std::optional<std::string_view> info, std::string_view file, std::string_view unpacked) {
    if (info) {
        if (auto value = pdf::info_string(*info, "/Title")) return *value;
    }
    for (std::string_view where : {file, unpacked}) {
        if (std::string value = xmp_property(where, "dc:title"); !value.empty() && is_valid_utf8(value)) return value;
    }
    return {};
}

}  // namespace

std::string pdf_loss_note(const PdfAnalysis& a) {
    std::vector<std::string> parts;
    if (a.damaged_streams > 0) parts.push_back(fmt::format("有 {} 个数据流已损坏、无法解压", a.damaged_streams));
    if (a.oversized_streams > 0) {
        parts.push_back(fmt::format("有 {} 个数据流解压后超出大小上限（单个 {} MB，合计 {} MB）", a.oversized_streams,
                                    pdf::MAX_STREAM_INFLATE >> 20, pdf::MAX_TOTAL_INFLATE >> 20));
    }
    if (a.text_cut) {
        parts.push_back(fmt::format("文字超过 {} MB 或 {} 万行的上限，其后的部分被略去", MAX_EXTRACTED_TEXT >> 20,
                                    MAX_EXTRACTED_LINES / 10000));
    }
    if (a.lost_chars > 0) parts.push_back(fmt::format("约 {} 字无法读取", a.lost_chars));
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "，") + p;
    return out;
}

namespace {

// Where a page's own content draws each form it names: the matrix in force
// at the first "Do" of each name (a name drawn again later keeps its first).
std::unordered_map<std::string, pdf::Matrix> form_placements(std::string_view content) {
    constexpr std::size_t MAX_FORMS = 4096;
    std::unordered_map<std::string, pdf::Matrix> out;
    pdf::for_each_placed_operator(content, [&](std::string_view op, std::span<const pdf::ContentToken> args,
                                               const pdf::Matrix& ctm) {
        if (op == "Do" && !args.empty() && args.back().kind == pdf::ContentToken::Kind::Name && out.size() < MAX_FORMS) {
            out.try_emplace(std::string(args.back().raw), ctm);
        }
        return true;
    });
    return out;
}

// The streams that show text, in reading order: each page's content streams
// and the forms it draws, page by page. Without a page tree, then those of no
// known page, in file order; with one, a stream no page of the tree draws is
// no part of the document (an update replaced it, or a merge left it behind).
std::vector<std::vector<const pdf::PdfStream*>> reading_order(const std::vector<pdf::PdfStream>& streams,
                                                              const pdf::PageFonts& fonts) {
    std::unordered_map<std::uint32_t, const pdf::PdfStream*> by_number;
    for (const pdf::PdfStream& s : streams) {
        // A page's own stream that shows no text may set the matrix its next one draws by.
        if (s.object_number && (s.deferred || (!s.object_stream && fonts.content_box.contains(*s.object_number)))) {
            by_number[*s.object_number] = &s;
        }
    }
    std::vector<std::vector<const pdf::PdfStream*>> out;
    std::unordered_set<const pdf::PdfStream*> placed;
    for (const auto& page : fonts.pages) {
        std::vector<const pdf::PdfStream*> texts;
        for (std::uint32_t number : page) {
            auto it = by_number.find(number);
            // Text is read once; a stream that only sets the matrix may serve every page.
            if (it != by_number.end() && (!it->second->deferred || placed.insert(it->second).second)) {
                texts.push_back(it->second);
            }
        }
        out.push_back(std::move(texts));  // a page without text keeps its place in the count
    }
    if (fonts.from_tree) return out;
    for (const pdf::PdfStream& s : streams) {
        if (s.deferred && !placed.contains(&s)) out.push_back({&s});
    }
    return out;
}

}  // namespace

Result<PdfAnalysis> analyse_pdf(std::string_view bytes) {
    using namespace pdf;
    if (!has_pdf_header(bytes)) return fail(std::string(NOT_A_PDF));
    PdfAnalysis a;
    a.encrypted = has_encrypt_marker(bytes);

    std::vector<PdfStream> streams;
    std::vector<UnreadStream> unread;
    std::string unpacked;
    std::vector<UnpackedSection> sections;
    if (!a.encrypted) {
        streams = scan_pdf_streams(bytes, MAX_STREAM_INFLATE, MAX_TOTAL_INFLATE, &unread);
        unpacked = unpack_object_streams(streams, &sections);
    }
    const std::array<std::string_view, 2> texts = {bytes, unpacked};
    std::uint64_t raw_pages = 0;
    for (std::string_view t : texts) {
        raw_pages += count_name_value(t, "/Type", "/Page");
        a.image_count += count_name_value(t, "/Subtype", "/Image");
    }
    const PageSize size = largest_media_box(unpacked, largest_media_box(bytes));
    a.page_width = size.width;
    a.page_height = size.height;

    if (a.encrypted) {
        a.page_count = std::max<std::uint64_t>(raw_pages, 1);
        a.message = std::string(PDF_ENCRYPTED_MESSAGE);
        return a;
    }

    ToUnicodeMaps maps = build_tounicode_maps(streams);
    const PageFonts fonts = resolve_page_fonts(texts, sections);
    read_builtin_encodings(maps, fonts, bytes);
    read_form_ideographs(maps, fonts, bytes);
    // The page tree counts pages; a keyword count also finds the pages an
    // update replaced, and the page objects of other documents a file embeds.
    if (fonts.from_tree) raw_pages = fonts.pages.size();
    a.page_count = std::max<std::uint64_t>(raw_pages, 1);

    auto table_of = [&](const PdfStream& s) -> const FontCMapTable& {
        if (s.object_number) {
            if (auto it = fonts.content_fonts.find(*s.object_number); it != fonts.content_fonts.end()) return *it->second;
        }
        return fonts.fallback;
    };
    // What the streams that cannot be read would have given: a damaged
    // content stream's text as far as its data go, its ToUnicode map's codes
    // wherever they are shown.
    for (const UnreadStream& u : unread) {
        if (u.too_large) {
            ++a.oversized_streams;
            continue;
        }
        std::string partial;
        (void)inflate_zlib(bytes.substr(u.data_start, u.data_end - u.data_start), MAX_STREAM_INFLATE, nullptr, &partial);
        const bool cmap =
            partial.find("beginbfchar") != std::string::npos || partial.find("beginbfrange") != std::string::npos;
        if (cmap || partial.empty()) {
            // Data that broke off at once may be anything: only a font naming
            // them as its CMap tells, and its codes are counted where shown.
            if (u.object_number) maps.unreadable.insert(*u.object_number);
            if (cmap) ++a.damaged_streams;
        } else if (shows_text(partial)) {
            PdfStream s;
            s.object_number = u.object_number;
            TextBudget budget;
            TextSources ignored;
            a.lost_chars += non_space_count(stream_text(std::move(partial), table_of(s), maps, budget, ignored));
            ++a.damaged_streams;
        }
    }

    TextBudget budget;
    TextSources sources;
    std::vector<RawPage> pages_read;
    std::uint32_t number = 0;
    for (const auto& page : reading_order(streams, fonts)) {
        RawPage raw;
        raw.number = ++number;
        raw.guessed = false;
        // A page's own content streams are one stream cut in pieces: a
        // matrix one sets holds for the text of the next. They are read
        // together, with the fonts of the one that shows text (a stream
        // every page shares, that only sets the matrix, is named by the
        // fonts of the last page that does); a form is read on its own.
        std::string own;
        // The page's own content, kept where it draws forms: where it draws each.
        std::string page_content;
        std::optional<std::unordered_map<std::string, Matrix>> placements;
        const FontCMapTable* own_fonts = nullptr;
        const PageBox* own_box = nullptr;
        bool own_shows = false;
        // A page whose text runs mostly one way other than rightwards (a
        // landscape page a PostScript writer drew turned, which /Rotate
        // shows upright) is read turned so that it runs rightwards, its box
        // turned with it; what is drawn over it turns the same.
        std::optional<Matrix> turn;
        PageBox turned_box;
        bool judged = false;
        auto turn_page = [&](std::string_view content) {
            const std::array<std::size_t, 4> ways = text_directions(content);
            const std::size_t all = ways[0] + ways[1] + ways[2] + ways[3];
            const auto most = static_cast<std::size_t>(std::max_element(ways.begin(), ways.end()) - ways.begin());
            if (most == 0 || ways[most] * 3 <= all * 2) return;
            const PageBox& b = *own_box;
            const double w = b.x1 - b.x0, h = b.y1 - b.y0;
            turn = most == 1   ? Matrix{0, -1, 1, 0, -b.y0, b.x1}
                   : most == 2 ? Matrix{-1, 0, 0, -1, b.x1, b.y1}
                               : Matrix{0, 1, -1, 0, b.y1, -b.x0};
            turned_box = most == 2 ? PageBox{0, 0, w, h} : PageBox{0, 0, h, w};
            own_box = &turned_box;
        };
        auto turned = [&](std::string content) {
            if (!turn) return content;
            return fmt::format("q {} {} {} {} {:.4f} {:.4f} cm\n", turn->a, turn->b, turn->c, turn->d, turn->e, turn->f) +
                   content + "\nQ\n";
        };
        auto read_own = [&] {
            if (own_fonts && !judged) judged = true, turn_page(own);
            if (own_fonts) append_stream(raw, turned(std::move(own)), *own_fonts, maps, budget, sources, own_box);
            own.clear();
            own_fonts = nullptr;
            own_shows = false;
        };
        // A stream drawn through the matrix that places it on the page.
        auto append_placed = [&](const PdfStream& st, double a, double b, double c, double d, double e, double f) {
            append_stream(raw,
                          turned(fmt::format("q {:.6f} {:.6f} {:.6f} {:.6f} {:.4f} {:.4f} cm\n", a, b, c, d, e, f) +
                                 stream_data(bytes, st) + "\nQ\n"),
                          table_of(st), maps, budget, sources, own_box);
        };
        for (const PdfStream* s : page) {
            const PageBox* box = nullptr;
            if (s->object_number) {
                if (auto it = fonts.content_box.find(*s->object_number); it != fonts.content_box.end()) box = &it->second;
            }
            if (box) {
                if (!own_fonts || (s->deferred && !own_shows)) own_fonts = &table_of(*s), own_box = turn ? own_box : box;
                own_shows = own_shows || s->deferred;
                const std::string data = stream_data(bytes, *s);
                own += data;
                own.push_back('\n');
                if (!fonts.page_forms.empty()) page_content += data, page_content.push_back('\n');
                continue;
            }
            read_own();
            if (budget.spent()) break;
            // An annotation's appearance is drawn where the annotation stands on the page.
            if (auto placed = s->object_number ? fonts.appearance_matrix.find(*s->object_number)
                                               : fonts.appearance_matrix.end();
                placed != fonts.appearance_matrix.end()) {
                const auto& m = placed->second;
                append_placed(*s, m[0], m[1], m[2], m[3], m[4], m[5]);
            } else if (auto form = s->object_number ? fonts.page_forms.find(*s->object_number) : fonts.page_forms.end();
                       form != fonts.page_forms.end() && !page_content.empty()) {
                // A form the page draws is read where the page draws it (where
                // the page never draws it, or through no matrix, as it stands).
                if (!placements) placements = form_placements(page_content);
                const auto at = placements->find(form->second.name);
                std::optional<Matrix> m;
                if (at != placements->end()) {
                    const auto& f = form->second.matrix;
                    m = Matrix{f[0], f[1], f[2], f[3], f[4], f[5]}.times(at->second);
                    for (const double v : {m->a, m->b, m->c, m->d, m->e, m->f}) {
                        if (!std::isfinite(v)) m.reset();
                    }
                }
                if (!m) {
                    append_stream(raw, stream_data(bytes, *s), table_of(*s), maps, budget, sources, box);
                } else {
                    append_placed(*s, m->a, m->b, m->c, m->d, m->e, m->f);
                }
            } else {
                append_stream(raw, stream_data(bytes, *s), table_of(*s), maps, budget, sources, box);
            }
            if (budget.spent()) break;
        }
        if (!budget.spent()) read_own();
        if (raw.number <= fonts.field_content.size() && !fonts.field_content[raw.number - 1].empty() && !budget.spent()) {
            append_stream(raw, turned(fonts.field_content[raw.number - 1]), FontCMapTable{}, maps, budget, sources, own_box);
        }
        // Lines drawn after the text around them (a form drawn last) go where they stand.
        put_runs_into_gaps(raw.text, raw.marks, raw.gaps);
        std::vector<LineGap>().swap(raw.gaps);
        place_lines_in_holes(raw.text, raw.marks);
        if (!raw.text.empty()) pages_read.push_back(std::move(raw));
        if (budget.spent()) {
            a.text_cut = true;
            break;
        }
    }
    const auto info = info_dictionary(bytes, unpacked);
    a.title = title_of(info, bytes, unpacked);
    PageFurnitureGone gone;
    mark_pages(pages_read, a.garbage_lines, a.title, gone, [&](std::string text, const PdfPageEdges& edges, const RawPage& raw) {
        a.page_texts.push_back(std::move(text));
        a.page_edges.push_back(edges);
        a.page_numbers.push_back(raw.number);
    }, std::nullopt, &a.larger_lines, false, static_cast<float>(a.page_width));
    a.running_lines = gone.lines;
    a.running_pages = std::move(gone.pages);
    std::vector<RawPage>().swap(pages_read);
    a.lost_chars += sources.lost;

    a.text_pages = a.page_texts.size();
    for (std::size_t k = 0; k < a.page_texts.size(); ++k) {
        a.char_count += non_space_count(a.page_texts[k]);
    }
    const std::uint64_t threshold = raw_pages < 2 ? 10 : 20;
    a.has_text_layer = a.char_count >= threshold;
    // Text that is mostly guessed (codes read through no font's own mapping)
    // is garbage as often as not: such a file is no text PDF to import.
    const std::uint64_t seen = sources.mapped + sources.guessed;
    const bool garbled = a.has_text_layer && seen > 0 && sources.guessed * 2 > seen;
    if (garbled) a.has_text_layer = false;
    const std::string loss = pdf_loss_note(a);
    // Without a text layer because of what could not be read, the file is no
    // scan: it says so instead of sending the user to the OCR.
    const bool too_large = a.oversized_streams > 0 || a.text_cut;
    const bool unreadable = !a.has_text_layer && !garbled && (too_large || a.lost_chars >= threshold);
    a.is_scanned = !a.has_text_layer && !unreadable;
    a.is_long_strip = a.image_count > 0 && a.page_width > 0 && a.char_count < 300 &&
                      (a.page_height > 2.5 * a.page_width || (raw_pages <= 2 && a.page_height > 2000));
    a.sample_text = sample_of(a.page_texts);

    if (a.is_long_strip) {
        a.message = fmt::format(
            "检测到超长条漫 PDF（画布约 {} × {} pt，含 {} 张内嵌图片），建议使用「条漫切分」模式按白边拆分为一图一章。",
            static_cast<std::int64_t>(std::round(a.page_width)), static_cast<std::int64_t>(std::round(a.page_height)),
            a.image_count);
    } else if (garbled) {
        a.message = fmt::format(
            "检测到文字层，但其中约 {}% 的文字没有字体映射（ToUnicode 或编码表）可依，提取结果多半是乱码，"
            "不宜直接导入；可使用本地 OCR 识别。",
            sources.guessed * 100 / seen);
    } else if (unreadable && too_large) {
        a.message = fmt::format("该 PDF 过大，超出导入上限：{}，无法读取其文字层，暂不支持直接导入。", loss);
    } else if (unreadable) {
        a.message = fmt::format("未能读取该 PDF 的文字层：{}，暂不支持直接导入。", loss);
    } else if (a.has_text_layer && !loss.empty()) {
        a.message = fmt::format(
            "检测到文字层：共约 {} 页，{} 段内容流含可提取文本（约 {} 字），但{}；直接导入会缺少这部分文字。",
            a.page_count, a.text_pages, a.char_count, loss);
    } else if (a.has_text_layer) {
        a.message = fmt::format("检测到文字层：共约 {} 页，{} 段内容流含可提取文本（约 {} 字），可直接导入。",
                                a.page_count, a.text_pages, a.char_count);
    } else if (a.image_count > 0) {
        a.message = fmt::format(
            "未检测到文字层（共约 {} 页，含 {} 处图像对象），判定为纯扫描版 PDF，可使用本地 OCR 识别或作为漫画图片导入。",
            a.page_count, a.image_count);
    } else {
        a.message = fmt::format(
            "未检测到可提取的文字层（共约 {} 页，提取有效字符 {} 个），可能是纯扫描件或矢量轮廓字，暂不支持直接导入。",
            a.page_count, a.char_count);
    }
    a.author = info_in(info, bytes, unpacked, "/Author");
    return a;
}

std::vector<PdfMarkedPage> mark_placed_pages(const std::vector<std::vector<PdfPlacedLine>>& pages,
                                             std::optional<double> spacing, std::uint64_t* garbage_lines,
                                             std::uint64_t* running_lines) {
    using namespace pdf;
    std::vector<RawPage> raw(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        raw[p].number = static_cast<std::uint32_t>(p + 1);
        for (const PdfPlacedLine& l : pages[p]) {
            // One line each: a line feed inside would make two lines of one place.
            if (l.text.find('\n') != std::string::npos || trim(l.text).empty()) continue;
            if (!raw[p].text.empty()) raw[p].text += '\n';
            // A place no page has (a hostile reply) is no place.
            const auto place = [](float v) { return std::isfinite(v) && std::fabs(v) < 1e9f ? v : NAN; };
            raw[p].marks.push_back({raw[p].text.size(), place(l.y), place(l.x), place(l.size), place(l.end)});
            raw[p].text += l.text;
        }
    }
    std::vector<PdfMarkedPage> out(pages.size());
    std::uint64_t garbage = 0;
    PageFurnitureGone gone;
    mark_pages(raw, garbage, "", gone, [&](std::string text, const PdfPageEdges& edges, const RawPage& page) {
        out[page.number - 1].text = std::move(text);
        out[page.number - 1].edges = edges;
    }, spacing, nullptr, true);
    for (std::size_t k = 0; k < gone.pages.size(); ++k) out[gone.pages[k] - 1].running = gone.counts[k];
    if (running_lines) *running_lines = gone.lines;
    if (garbage_lines) *garbage_lines = garbage;
    return out;
}

bool hangs_under_label(std::string_view label_line, double label_x, double x, double size) {
    return pdf::starts_with_label(label_line) && x > label_x && x - label_x <= 4 * size;
}

}  // namespace kordo::core
