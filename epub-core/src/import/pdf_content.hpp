#pragma once
// Content streams read by their lexical rules: tokens (numbers, names,
// strings, arrays, dictionaries, operators; comments and inline images
// skipped), and the operators with their operands, in the order the stream
// draws. Every reader of a content stream goes through it, so none of them
// finds an operator inside a string, a picture's data or a name.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core::pdf {

struct ContentToken {
    enum class Kind : std::uint8_t {
        Number,
        Name,         // `raw` without its slash, #xx not yet decoded
        String,       // `raw` is the literal string with its parentheses
        HexString,    // `raw` is the hex digits (and white space) between < and >
        ArrayOpen,
        ArrayClose,
        Dict,         // a whole dictionary, << … >>, as `raw`
        Operator,     // any other keyword, "BI" for an inline image (its data skipped)
        End,
    };
    Kind kind = Kind::End;
    std::string_view raw;
    double number = 0;  // a Number's value (0 when it does not read as one)
};

// Tokens one after another, without copying the data.
class ContentLexer {
public:
    explicit ContentLexer(std::string_view data) : data_(data) {}
    ContentToken next();
    std::size_t position() const { return pos_; }

private:
    void skip_inline_image();
    std::string_view data_;
    std::size_t pos_ = 0;
};

// White space and the delimiters / [ ] ( ) < > { } % end a token.
bool is_content_delimiter(char c);

// A string operand's bytes onto `out` (cleared first), escapes and hex digits decoded.
void string_bytes(const ContentToken& t, std::string& out);
// A name with its #xx escapes decoded.
std::string name_text(std::string_view raw);

inline constexpr std::size_t MAX_OPERANDS = 1u << 16;

// Calls on_operator(op, operands) for each operator, with the operands that
// came before it: an array's items stand between an ArrayOpen and an
// ArrayClose operand. The operands are views into the data, valid until
// the call returns. Operands past MAX_OPERANDS (a stream of numbers and no
// operator) are dropped.
template <class OnOperator>
void for_each_operator(std::string_view data, OnOperator on_operator) {
    ContentLexer lexer(data);
    std::vector<ContentToken> operands;
    for (ContentToken t = lexer.next(); t.kind != ContentToken::Kind::End; t = lexer.next()) {
        if (t.kind == ContentToken::Kind::Operator) {
            if (!on_operator(t.raw, std::span<const ContentToken>(operands))) return;
            operands.clear();
        } else if (operands.size() < MAX_OPERANDS) {
            operands.push_back(t);
        }
    }
}

// Numbers of the last `n` operands, when all `n` are numbers (fewer: none).
bool last_numbers(std::span<const ContentToken> operands, std::size_t n, double* out);

// A 2-D affine matrix (a b c d e f), as "cm" and "Tm" give it.
struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // This matrix applied first, then `then`.
    Matrix times(const Matrix& then) const {
        return {a * then.a + b * then.c,          a * then.b + b * then.d,          c * then.a + d * then.c,
                c * then.b + d * then.d,          e * then.a + f * then.c + then.e, e * then.b + f * then.d + then.f};
    }
    double x_of(double x, double y) const { return a * x + c * y + e; }
    double y_of(double x, double y) const { return b * x + d * y + f; }
    double scale() const { return std::sqrt(std::fabs(a * d - b * c)); }
    bool operator==(const Matrix&) const = default;
};

// Calls on_operator(op, operands, ctm) for each operator but those that
// change the current transformation matrix ("q", "Q", "cm"), with the
// matrix in force there. Saved states past a bound keep the last.
template <class OnOperator>
void for_each_placed_operator(std::string_view data, OnOperator on_operator) {
    constexpr std::size_t MAX_SAVED = 256;
    Matrix ctm;
    std::vector<Matrix> saved;
    for_each_operator(data, [&](std::string_view op, std::span<const ContentToken> operands) {
        double v[6];
        if (op == "q") {
            if (saved.size() < MAX_SAVED) saved.push_back(ctm);
        } else if (op == "Q") {
            if (!saved.empty()) ctm = saved.back(), saved.pop_back();
        } else if (op == "cm") {
            if (last_numbers(operands, 6, v)) ctm = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}.times(ctm);
        } else {
            return on_operator(op, operands, static_cast<const Matrix&>(ctm));
        }
        return true;
    });
}

// How many bytes of shown strings a content stream draws running each way on
// the page: [0] rightwards, [1] upwards, [2] leftwards, [3] downwards (the
// nearest of the four to where its text matrix takes the line). Forms it
// draws are not looked into.
std::array<std::size_t, 4> text_directions(std::string_view data);

// Where a line of the output begins in the text and where on the page it
// stands, when that is known: the start of its first text. Kept small: a
// stream of short lines has millions of them.
struct LineMark {
    std::size_t offset = 0;
    float y = NAN;  // NaN when not known
    float x = NAN;
    float size = NAN;  // the font size on the page, in points
    float end = NAN;   // where the line ends, when that is measured
    // The marked-content sequences (with an /MCID, numbered by the page from
    // 1; 0 outside any) its first and its last text were drawn in.
    std::uint32_t first_sequence = 0;
    std::uint32_t last_sequence = 0;
    // How far text joined into the line (a raised or lowered script, a run
    // set larger) reaches over the top of the line's own text and under its
    // baseline, in points: the maker may have set the line that much lower
    // under the line before it, and the next that much lower under it.
    float above = 0;
    float below = 0;
};

// Lines that stand on one baseline next to a line drawn earlier (a list's
// numbers drawn after the page's text, a word drawn out of turn) joined to
// it in their order from left to right. `text` holds the lines one a line
// feed, `marks` where each begins; lines without a measured end stay.
// A line that stands in a hole between two lines read one after the other
// and drawn before it (a block a page draws after its text, scaled, where it
// stands) goes there: those are the nearest lines drawn before it, over and
// under it, that reach over it, at least most of a usual step away. Lines
// drawn down the page in their order never move. `text` holds the page's
// lines one a line feed, `marks` where each begins.
void place_lines_in_holes(std::string& text, std::vector<LineMark>& marks);

// A wide gap a line leaves between two of its runs (a tab stop, a table's
// next cell, room a maker leaves for a word it draws later): the line (the
// index of its mark), where in its text the gap stands (the tab or space
// put for it, counted from the line's start), the line's baseline, and where
// the gap runs on the page.
struct LineGap {
    std::size_t line = 0;
    std::size_t offset = 0;
    float y = NAN;
    float from = NAN;
    float to = NAN;
};

// `gaps`, when given, are the wide gaps of the lines (see LineGap), moved
// with their lines' text to the lines they join.
void join_lines_by_position(std::string& text, std::vector<LineMark>& marks, std::vector<LineGap>* gaps = nullptr);

// A line that stands in a wide gap of another line (`gaps`), about on its
// baseline, its middle inside the gap (a word a maker scales in place and
// draws after the text around it, larger or smaller than the room it was
// laid out in), goes into that line there.
void put_runs_into_gaps(std::string& text, std::vector<LineMark>& marks, const std::vector<LineGap>& gaps);

}  // namespace kordo::core::pdf
