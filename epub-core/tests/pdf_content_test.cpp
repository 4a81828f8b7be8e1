// Content streams read by their tokens: fonts switched wherever the writer
// puts the operator, strings and inline images skipped whole, and words and
// lines made from where the glyphs stand.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_content.hpp"
#include "epub-core/src/import/pdf_resources.hpp"
#include "epub-core/tests/pdf_test_util.hpp"

namespace kordo::core::pdf {
namespace {

struct Case {
    std::string content, text;
};

// F1 reads its codes as Latin-1; F2 as the upper-case letters of them; W is
// F1 with widths: half an em a glyph, a quarter for the space.
FontCMapTable test_fonts() {
    PdfFont latin;
    latin.encoding.resize(256);
    PdfFont upper = latin;
    for (unsigned c = 0; c < 256; ++c) {
        latin.encoding[c] = c < 0x80 ? std::string(1, static_cast<char>(c))
                                     : std::string{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        upper.encoding[c] = c >= 'a' && c <= 'z' ? std::string(1, static_cast<char>(c - 32)) : latin.encoding[c];
    }
    latin.encoding[0x93] = "\u201C";  // the curly quotes and the bullet where WinAnsiEncoding has them
    latin.encoding[0x94] = "\u201D";
    latin.encoding[0x95] = "\u2022";
    PdfFont measured = latin;
    measured.widths = {{0, 31, 500}, {32, 32, 250}, {33, 255, 500}};
    // C: the letters are ideographs a full em wide ("a" 中, "b" 文), the
    // digits full-width digits (a CJK font's, as some writers map them).
    PdfFont wide = measured;
    for (unsigned c = 'a'; c <= 'z'; ++c) wide.encoding[c] = c % 2 ? "\u4E2D" : "\u6587";
    for (unsigned c = '0'; c <= '9'; ++c) wide.encoding[c] = to_utf8(0xFF10 + (c - '0'));
    wide.widths = {{0, 255, 1000}};
    return {{"F1", std::make_shared<const PdfFont>(latin)},
            {"F2", std::make_shared<const PdfFont>(upper)},
            {"W", std::make_shared<const PdfFont>(measured)},
            {"C", std::make_shared<const PdfFont>(wide)}};
}

std::string read(const std::string& content) {
    static const FontCMapTable fonts = test_fonts();
    static const ToUnicodeMaps maps;
    return filter_text_lines(extract_stream_text(content, fonts, maps));
}

TEST(PdfContent, OperatorsByTheStandardsTokens) {
    for (const Case& c : std::vector<Case>{
             // A font switch right after an array or a string, with no space.
             {"BT /F1 10 Tf [(')]TJ/F2 10 Tf(abc)Tj ET", "'ABC"},
             {"BT /F1 10 Tf (le caf\\351)Tj/F2 12 Tf( au lait) Tj ET", "le café AU LAIT"},
             {"BT /F1 10 Tf (le caf\xE9) Tj /F2 12 Tf ( au) Tj ET", "le café AU"},
             {"BT /F#31 10 Tf (a) Tj ET", "a"},
             // A font set inside q … Q is gone after it.
             {"BT /F1 10 Tf q /F2 10 Tf (ab) Tj Q (cd) Tj ET", "ABcd"},
             // Escaped and balanced parentheses; operators inside strings are text.
             {"BT /F1 10 Tf (a\\) \\(b (c) d /F2 1 Tf) Tj (e) Tj ET", "a) (b (c) d /F2 1 Tfe"},
             {"BT /F1 10 Tf <61 62 6> Tj <> Tj ET", "ab`"},
             {"BT /F1 10 Tf % (hidden) Tj /F2 10 Tf\n(shown) Tj ET", "shown"},
             // Inline images skipped by their size, their length, else at an "EI" standing alone.
             {"BT /F1 10 Tf (x) Tj ET BI /W 4 /H 1 /CS /G /BPC 8 ID Tf(( EI BT (y) Tj ET", "xy"},
             {"BT /F1 10 Tf (x) Tj ET BI /L 10 /F /AHx ID  EI /F2 (\n EI BT (y) Tj ET", "xy"},
             {"BT /F1 10 Tf (x) Tj ET BI /W 9 /H 9 /F [/Fl] ID xEIx /F2 Tf\n EI\nBT (y) Tj ET", "xy"},
             {"BT /F1 10 Tf (x) Tj ET BI /IM true /W 16 /H 2 ID \x45\x49 \x45\x49 EI BT (y) Tj ET", "xy"},
             // "'" and '"' move to the next line before they show.
             {"BT /F1 10 Tf 12 TL (a) Tj (b)' 1 0 (c)\" ET", "a\nb\nc"},
         }) {
        EXPECT_EQ(read(c.content), c.text) << c.content;
    }
}

TEST(PdfContent, WordsAndLinesFromWhereTheGlyphsStand) {
    for (const Case& c : std::vector<Case>{
             // Words drawn one at a time keep their spaces, however the line is justified.
             {"BT /W 10 Tf 72 700 Td (any) Tj 17.5 0 Td (particular) Tj 52.5 0 Td (one) Tj ET", "any particular one"},
             {"BT /W 10 Tf 1 0 0 1 72 700 Tm (You) Tj 1 0 0 1 91.9 700 Tm (may) Tj ET", "You may"},
             {"BT /W 10 Tf 72 700 Td [(any) -250 (thing) -40 (s)] TJ ET", "any things"},
             {"BT /W 10 Tf 4 Tw 72 700 Td (a b) Tj 21 0 Td (c) Tj ET", "a b c"},
             // Char and word spacing inside a string, as a re-distiller sets them: a word's gap between two
             // glyphs, a pair kerned with the next text placed by the plain width, a space that only kerns.
             {"BT /W 10 Tf 72 700 Td (Naiv) Tj 3 Tc (ec) Tj 0 Tc [300 (afe)] TJ ET", "Naive cafe"},
             {"BT /W 10 Tf 72 700 Td (W) Tj -1.5 Tc (AV) Tj 0 Tc [-150 (E)] TJ ET", "WAVE"},
             {"BT /W 10 Tf 72 700 Td (Tyr) Tj -2.2 Tw (annosaur us) Tj ET", "Tyrannosaurus"},
             // ... and in a string of its own among a word's kerned pairs.
             {"BT /W 10 Tf 72 700 Td -2.25 Tw [(Wa) 20 (v) 20 ( ) 20 (e) -250 (to)] TJ ET", "Wave to"},
             // A space an array takes back (a browser's break inside a word, re-distilled) is none; one it
             // takes back less than half of is a space.
             {"BT /W 10 Tf 72 700 Td [(in ) 250 (ter ) 250 (na ) 250 (tion) -250 (two ) 100 (words)] TJ ET",
              "internation two words"},
             // Letters spaced evenly apart, a kern closing one pair: the drawn space parts the words.
             {"BT /W 10 Tf 72 700 Td [(L) -150 (e) -150 (t) -150 (t) -100 (e) -150 (r) -150 ( ) -150 (s) -150 (p) -150 "
              "(a) -150 (c) -150 (e) -150 (d)] TJ ET",
              "Letter spaced"},
             // A typesetter's letter spacing draws no spaces: its words' gaps are the wider ones, short words'
             // letters between two of them as well.
             {"BT /W 10 Tf 72 700 Td [(F) -300 (i) -300 (n) -300 (i) -300 (s) -625 (C) -300 (o) -300 (r) -300 (o) -300 "
              "(n) -300 (a) -300 (t) -625 (O) -300 (p) -300 (u) -300 (s)] TJ ET",
              "Finis Coronat Opus"},
             {"BT /W 10 Tf 72 700 Td [(with) -362 (l) -150 (e) -150 (t) -150 (t) -150 (e) -150 (r) -150 (s) -437 (i) -150 (n) "
              "-438 (t) -150 (h) -150 (e) -437 (m) -150 (i) -150 (d) -150 (d) -150 (l) -150 (e) -363 (of) -250 (a) -250 (line)] TJ ET",
              "with letters in the middle of a line"},
             // Letters spaced apart glyph by glyph in one array, as pango rounds them, the array drawing its
             // spaces, then kerned text; a word's gap among spaced letters stays.
             {"BT /W 10 Tf 72 700 Td [(L) -110 (e) -150 (t) -115 (t) -145 (e) -120 (r) -140 ( ) -150 (s) -110 (p) -150 "
              "(a) -115 (c) -145 (e) -120 (d) -40 ( ) 10 (a) -20 (n) 15 (d) ( ) (s) -20 (o)] TJ ET",
              "Letter spaced and so"},
             // Short words and signs a space apart, evenly, are words still: a letter-spaced line is letters.
             {"BT /W 10 Tf 72 700 Td [(or) -367 (E) -366 (=) -367 (mc)] TJ ET", "or E = mc"},
             // ... and signs a space apart, evenly, are signs (a scene break's asterisks, a list of circled numbers).
             {"BT /W 10 Tf 72 700 Td [(*) -367 (*) -367 (*) -367 (*)] TJ ET", "* * * *"},
             // ... and digits a whole space of their font apart, evenly, are numbers each: a paragraph's last
             // line as a typesetter spaces it. Letters alone on their line, evenly apart, are one word spaced out
             // under four tenths of an em (a heading's word alone on its line, as a browser spaces it, however
             // wide the font's space), and words of one letter each from there.
             {"BT /W 10 Tf 72 700 Td [(2) -333 (3) -333 (4) -333 (5.)] TJ ET", "2 3 4 5."},
             {"BT /W 10 Tf 72 700 Td (a) Tj 8 0 Td (b) Tj 8 0 Td (c) Tj 8 0 Td (d) Tj ET", "abcd"},
             {"BT /W 10 Tf 72 700 Td (a) Tj 9.5 0 Td (b) Tj 9.5 0 Td (c) Tj 9.5 0 Td (d) Tj ET", "a b c d"},
             {"BT /W 10 Tf 72 700 Td [(a) -170 (b) -170 (c) -170 (d) -170 (e) -500 (f) -170 (g) -170 (h) -170 (i) -170 "
              "( ) -170 (j) -170 (k)] TJ ET",
              "abcde fghi jk"},
             // Letters a space or more apart, placed glyph by glyph (a browser's spaced heading, a pair kerned
             // closer) or spaced by char spacing, on a line that draws its words' spaces, or parts its words by
             // wider gaps.
             {"BT /W 10 Tf 72 700 Td (C) Tj 9 0 Td (h) Tj 9 0 Td (a) Tj 8.2 0 Td (p) Tj 9 0 Td ( ) Tj 6.5 0 Td (O) Tj "
              "9 0 Td (n) Tj 9 0 Td (e) Tj ET",
              "Chap One"},
             {"BT /W 10 Tf 4 Tc 72 700 Td (Chap One) Tj ET", "Chap One"},
             {"BT /W 10 Tf 72 700 Td (2) Tj 9 0 Td (.) Tj 9 0 Td (3) Tj 9 0 Td (.) Tj 9 0 Td (\xA0) Tj 9 0 Td (U) Tj "
              "9 0 Td (n) Tj 9 0 Td (i) Tj 9 0 Td (x) Tj ET",
              "2.3.\u00A0Unix"},
             {"BT /W 10 Tf 72 700 Td (1) Tj 8 0 Td (.) Tj 8 0 Td (4) Tj 8 0 Td (.) Tj 8 0 Td ( ) Tj 5.5 0 Td /C 10 Tf (a) Tj "
              "13 0 Td (b) Tj 13 0 Td (a) Tj ET",
              "1.4. 中文中"},
             // ... but a table's rule and a word of several letters beside them keep their gaps.
             {"BT /C 10 Tf 72 700 Td (a) Tj 13 0 Td (b) Tj 13 0 Td (a) Tj 13 0 Td (b) Tj 13 0 Td /W 10 Tf (|) Tj 8 0 Td (|) Tj "
              "8 0 Td (pager) Tj ET",
              "中文中文| | pager"},
             // ... and on a justified line, whose words' gaps beside the spaces it draws are as wide as its letters'
             // gaps twice or more: short words and numbers stay whole.
             {"BT /W 10 Tf 72 700 Td [(G) -300 (N) -300 (U) -1270 ( ) -1230 (G) -300 (E) -300 (N) -300 (E) -300 (R) -300 (A) "
              "-300 (L)] TJ ET",
              "GNU GENERAL"},
             {"BT /W 10 Tf 72 700 Td [(o) -300 (n) -940 ( ) -940 (3) -300 (,) -940 ( ) -940 (2) -300 (9)] TJ ET", "on 3, 29"},
             {"BT /W 10 Tf 72 700 Td (S) Tj 7 0 Td (o) Tj 7 0 Td (f) Tj 7 0 Td (t) Tj 10 0 Td (W) Tj 7 0 Td (a) Tj "
              "7 0 Td (r) Tj 7 0 Td (e) Tj ET",
              "Soft Ware"},
             {"BT /W 10 Tf 72 700 Td (1) Tj 8 0 Td (2) Tj 8 0 Td (3) Tj 12 0 Td (4) Tj 8 0 Td (5) Tj 8 0 Td (6) Tj ET",
              "1 2 3 4 5 6"},
             // Under horizontal scaling the spaces narrow with the glyphs: a condensed line keeps its words,
             // drawn or placed apart by a space as scaled.
             {"BT /W 10 Tf 50 Tz 72 700 Td (two words here) Tj ET", "two words here"},
             {"BT /W 10 Tf 50 Tz 72 700 Td (two) Tj 8.75 0 Td (words) Tj ET", "two words"},
             {"BT /W 10 Tf 50 Tz 72 700 Td (con) Tj 8 0 Td (densed) Tj ET", "condensed"},
             // Glyphs set one by one from the right, each left of the one before (a writer's right-to-left
             // script): read by where they stand, a word's gap among them kept.
             {"BT /W 10 Tf 100 700 Td (d) Tj -5 0 Td (c) Tj -8 0 Td (b) Tj -5 0 Td (a) Tj ET", "ab cd"},
             {"BT /W 10 Tf 72 700 Td (x ) Tj ET BT /W 10 Tf 92 700 Td (c) Tj -5 0 Td (b) Tj -5 0 Td (a) Tj ET "
              "BT /W 10 Tf 97 700 Td ( y) Tj ET",
              "x abc y"},
             // Glyphs each drawn in place, spaces too, in a scaled and flipped system.
             {"q 0.75 0 0 -0.75 0 800 cm BT /W 16 Tf 1 0 0 -1 0 0 Tm 8 -39 Td (C) Tj 8 0 Td (h) Tj 8 0 Td ( ) Tj "
              "4 0 Td (1) Tj ET Q",
              "Ch 1"},
             // A glyph drawn back into the gap its line left for it, once the line is done, and quotes drawn
             // first where the line leaves them room, the line then from its start.
             {"BT /W 10 Tf 72 700 Td [(omega ) -800 ( two)] TJ 1 0 0 1 101 700 Tm (=) Tj ET", "omega = two"},
             // ... and into several gaps, the last before the line's last few words: they stay after it, on the line.
             {"BT /W 10 Tf 72 700 Td [(Sum: x) ( ) -1000 ( ) (y and some more words) ( ) -1000 ( ) (z, 3.14, 90.)] TJ "
              "1 0 0 1 102 700 Tm [(+) -10500 (=)] TJ ET",
              "Sum: x + y and some more words = z, 3.14, 90."},
             {"BT /W 10 Tf 102 700 Td [(\x93) -2000 (\x94)] TJ 1 0 0 1 72 700 Tm /C 10 Tf [(aaa) -500 (bb) -500 (a)] TJ ET",
              "中中中\u201C文文\u201D中"},
             // A page number drawn first stays a line of its own before the title drawn at its left.
             {"BT /W 10 Tf 150 700 Td (12) Tj 1 0 0 1 72 700 Tm (Title) Tj ET", "12\nTitle"},
             // A wide gap in a table row parts its cells; on a line of running text it is a space.
             {"BT /W 10 Tf 72 700 Td (Name) Tj 100 0 Td (Value) Tj ET", "Name\tValue"},
             {"BT /W 10 Tf 72 700 Td (a b c d e f g h i j k l) Tj 120 0 Td (m) Tj ET", "a b c d e f g h i j k l m"},
             // Wide characters run on without spaces: a line of twenty is running text, one of four a row.
             {"BT /C 10 Tf 72 700 Td (aaaaaaaaaaaaaaaaaaa) Tj 220 0 Td (b) Tj ET",
              "中中中中中中中中中中中中中中中中中中中 文"},
             {"BT /C 10 Tf 72 700 Td (aa) Tj 100 0 Td (bb) Tj ET", "中中\t文文"},
             // The narrow gap set between CJK text and a Latin word goes; a list's bullet keeps its gap.
             {"BT /W 10 Tf 72 700 Td (A) Tj 8 0 Td /C 10 Tf (ab) Tj ET BT /W 10 Tf 72 680 Td (\x95) Tj 8 0 Td /C 10 Tf "
              "(ab) Tj ET",
              "A中文\n\u2022 中文"},
             // ... but a word of full-width digits or letters among Latin words keeps its spaces, and beside
             // ideographs has none.
             {"BT /W 10 Tf 72 700 Td (at) Tj 12.5 0 Td /C 10 Tf (10) Tj 22.5 0 Td /W 10 Tf (a.m.) Tj ET "
              "BT /C 10 Tf 72 680 Td (a) Tj 12.5 0 Td (10) Tj 22.5 0 Td (b) Tj ET",
              "at \uFF11\uFF10 a.m.\n中\uFF11\uFF10文"},
             // CJK text a shaper set on a baseline of its own, a little higher, between Latin quotes that touch it:
             // one line, without spaces.
             {"BT /W 10 Tf 72 700 Td (\x93) Tj 4.5 1.4 Td /C 10 Tf (ab) Tj 20 -1.4 Td /W 10 Tf (\x94) Tj 5 1.4 Td /C 10 Tf "
              "(a) Tj ET",
              "\u201C中文\u201D中"},
             // CJK text a table's narrow cell or a list's label apart from the next text keeps its gap.
             {"BT /C 10 Tf 72 700 Td (a) Tj 15.5 0 Td (b) Tj ET", "中 文"},
             {"BT /C 10 Tf 72 700 Td (ab) Tj ET BT /W 10 Tf 97 700 Td (Name) Tj ET", "中文 Name"},
             // Ideographs drawn one by one, each an em under the last, are a column of vertical writing: one
             // line, top to bottom, kept apart from the line beside its first glyph; an em and a half apart,
             // they are lines.
             {"BT /C 10 Tf 72 700 Td (a) Tj 0 -10 Td (b) Tj 0.5 -10 Td (a) Tj ET", "中文中"},
             {"BT /C 10 Tf 72 700 Td (a) Tj 0 -10 Td (b) Tj ET BT /C 10 Tf 84 700 Td (bb) Tj ET", "中文\n\n文文"},
             {"BT /C 10 Tf 72 700 Td (a) Tj 0 -15 Td (b) Tj ET", "中\n文"},
             // Spaces drawn first far along the line, each a cell's gap apart, then the line from its start:
             // the gaps take the spaces away, and what is held of them never splits a character.
             {"BT /W 10 Tf 150 700 Td [( ) -2000 ( ) -2000 (\351t\351)] TJ 1 0 0 1 72 700 Tm (one two three four) Tj "
              "( five six) Tj ( seven eight nine) Tj ET",
              "\u00E9t\u00E9\n\none two three four five six seven eight nine"},
             // Labels drawn after their lines go before them.
             {"BT /W 10 Tf 90 700 Td (First item) Tj 0 -14 Td (Second) Tj ET "
              "BT /W 10 Tf 76 700 Td (1.) Tj 0 -14 Td (2.) Tj ET",
              "1. First item\n\n2. Second"},
             // A word space before a curly quote stays a space.
             {"BT /W 10 Tf 72 700 Td [(fifty) -333 (\x93" "fluffy\x94) -333 (waffles)] TJ ET",
              "fifty \u201Cfluffy\u201D waffles"},
             // Letters raised and lowered inside a word (a typesetter's logo) are of its line.
             {"BT /W 10 Tf 72 700 Td (L) Tj ET BT /W 7 Tf 75.5 702.2 Td (A) Tj ET BT /W 10 Tf 79 700 Td (T) Tj ET "
              "BT /W 10 Tf 83 697.8 Td (E) Tj ET BT /W 10 Tf 87.5 700 Td (X) Tj 7.5 0 Td (Project) Tj ET",
              "LATEX Project"},
             // A letter drawn mirrored and lowered (a reflected E) between the word's pieces, each a letter apart.
             {"BT /W 10 Tf 54.5 700 Td (the X) Tj ET q -1 0 0 1 200 0 cm BT /W 10 Tf 118.5 697.5 Td (E) Tj ET Q "
              "BT /W 10 Tf 81 700 Td (T) Tj ET BT /W 10 Tf 85.5 697.5 Td (E) Tj ET BT /W 10 Tf 90 700 Td (X engine) Tj ET",
              "the XETEX engine"},
             // Subscripts join the word they follow, also at its end (H₂SO₄).
             {"BT /W 10 Tf 72 700 Td (H) Tj ET BT /W 7 Tf 77 697.5 Td (2) Tj ET BT /W 10 Tf 80.5 700 Td (SO) Tj ET "
              "BT /W 7 Tf 90.5 697.5 Td (4) Tj ET BT /W 10 Tf 97 700 Td (acid) Tj ET",
              "H2SO4 acid"},
             // ... also set a little apart from its letter, short of a space (a justified line's).
             {"BT /W 10 Tf 72 700 Td (the H) Tj ET BT /W 9 Tf 96.5 695.5 Td (2) Tj ET BT /W 10 Tf 101 700 Td (O is) Tj ET",
              "the H2O is"},
             // A subscript set small only a point or so below its line (a word processor's) is of that line.
             {"BT /W 12 Tf 72 700 Td (the H) Tj ET BT /W 7 Tf 99 698.9 Td (2) Tj ET BT /W 12 Tf 102.5 700 Td (O formula) Tj ET",
              "the H2O formula"},
             // Exponents join the glyphs they follow where the line goes on after them; one drawn over a
             // subscript at the same place comes first, as it was drawn.
             {"BT /W 10 Tf 72 700 Td (a) Tj ET BT /W 7 Tf 77 703.5 Td (2) Tj ET BT /W 10 Tf 83 700 Td (+ b) Tj ET "
              "BT /W 7 Tf 95.5 703.5 Td (2) Tj ET BT /W 10 Tf 101.5 700 Td (= c) Tj ET BT /W 7 Tf 114 703.5 Td (2) Tj ET "
              "BT /W 10 Tf 118 700 Td (; the end) Tj ET",
              "a2 + b2 = c2; the end"},
             // ... so do an ordinal's raised letters, the next word a space after them.
             {"BT /W 10 Tf 72 700 Td (the 2) Tj ET BT /W 7 Tf 94.5 703.5 Td (nd) Tj ET BT /W 10 Tf 103.5 700 Td (entry) Tj ET",
              "the 2nd entry"},
             {"BT /W 10 Tf 72 700 Td (x) Tj ET BT /W 7 Tf 77 703.5 Td (2) Tj ET BT /W 7 Tf 77 698 Td (i) Tj ET "
              "BT /W 10 Tf 83 700 Td (< y) Tj ET",
              "x2i < y"},
             // ... and a subscript drawn first, a hair under the line (a word processor's), then the exponent over it.
             {"BT /W 12 Tf 72 700 Td (x) Tj ET BT /W 9.6 Tf 78 698.9 Td (i) Tj ET BT /W 9.6 Tf 82.8 704.6 Td (n) Tj ET "
              "BT /W 12 Tf 87.6 700 Td (, the end) Tj ET",
              "xin, the end"},
             // A sum's sign, larger and set lower, between two runs of its line.
             {"BT /W 10 Tf 72 700 Td (the sum) Tj ET BT /W 15 Tf 107 697.5 Td (S) Tj ET BT /W 10 Tf 117 700 Td (k = n) Tj ET",
              "the sum S k = n"},
             // An inline sum's limits fill the gap its line leaves for them and go into the line; its sign,
             // hung from well above the baseline, stays a line of its own, as the reference reader reads it.
             {"BT /W 10 Tf 72 700 Td (the sum) Tj ET BT /W 10 Tf 110 707 Td (S) Tj ET BT /W 7 Tf 117 704 Td (n) Tj ET "
              "BT /W 7 Tf 117 697 Td (i=1) Tj ET BT /W 10 Tf 130 700 Td (x was) Tj ET",
              "the sum ni=1 x was\n\nS"},
             // A displayed sum's sign, larger and a little lower, begins the line of the term set right after
             // it; its limits over and under it stay lines of their own.
             {"BT /W 7 Tf 109 711 Td (n) Tj ET BT /W 14 Tf 107 697.8 Td (S) Tj ET BT /W 7 Tf 107 689 Td (k=1) Tj ET "
              "BT /W 10 Tf 116 700 Td (k = n) Tj ET",
              "n\nk=1\n\nS k = n"},
             // ... also where the other column's line stands on the sign's baseline.
             {"BT /W 14 Tf 107 697.8 Td (S) Tj ET BT /W 10 Tf 116 700 Td (k = n) Tj ET BT /W 10 Tf 300 697.8 Td (right) Tj ET",
              "S k = n\n\nright"},
             // A displayed fraction's parts, each more than half an em over and under the line, fill the gap
             // between its runs: one line, the parts apart.
             {"BT /W 10 Tf 72 700 Td (x dx =) Tj ET BT /W 10 Tf 100 707 Td (1) Tj ET BT /W 10 Tf 100 693 Td (4) Tj ET "
              "BT /W 10 Tf 108 700 Td (.) Tj ET",
              "x dx = .\n1\n4"},
             // A radical's sign hangs from above the text under it: set alone over the gap between two runs of
             // its line, it fills that gap and stays a line of its own, read before the line it stands over;
             // so does an integral's upper limit, set small a little over an em above. A piece of the line's
             // size that high is another line's.
             {"BT /W 10 Tf 72 700 Td (simpler:) Tj ET BT /W 10 Tf 114.5 708.5 Td (V) Tj ET "
              "BT /W 10 Tf 120 700 Td (h is) Tj ET",
              "V\nsimpler: h is"},
             {"BT /W 10 Tf 72 700 Td (= I) Tj ET BT /W 7 Tf 87.5 712 Td (T) Tj ET BT /W 7 Tf 83 690 Td (0) Tj ET "
              "BT /W 10 Tf 94 700 Td (f dt) Tj ET",
              "T\n= I f dt\n\n0"},
             {"BT /W 10 Tf 72 700 Td (left) Tj ET BT /W 10 Tf 94 712 Td (x) Tj ET BT /W 10 Tf 102 700 Td (right) Tj ET",
              "left\n\nx\n\nright"},
             // The line the letter joins begins in a smaller font than the word's.
             {"BT /W 9 Tf 40 700 Td (tt text ) Tj /W 10 Tf (of T) Tj 48.5 -2.2 Td (E) Tj 4.5 2.2 Td (X Live) Tj ET",
              "tt text of TEX Live"},
             // A page number drawn before the leaders that run on across it ends their line.
             {"BT /W 10 Tf 72 700 Td (Title) Tj 0 -14 Td (wrapped) Tj 150 14 Td (7) Tj ET "
              "BT /W 10 Tf 100 700 Td (.......................................) Tj ET",
              "Title .......................................7\n\nwrapped"},
             // Two columns a gutter of an em apart stay two.
             {"BT /W 10 Tf 72 700 Td (left column) Tj 0 -14 Td (more) Tj ET BT /W 10 Tf 137 700 Td (right) Tj ET",
              "left column\n\nmore\n\nright"},
         }) {
        EXPECT_EQ(read(c.content), c.text) << c.content;
    }
}

// What a page's crop box leaves out is no text of the page: leaders drawn on
// past the edge stop there, a word wholly beyond it goes, a glyph the edge
// cuts stays. The box is inherited from the page tree, within the media box.
TEST(PdfContent, GlyphsOutsideThePageAreNotItsText) {
    std::string widths;
    for (int c = 32; c <= 126; ++c) widths += "500 ";
    using kordo::testing::pdf_obj;
    auto a = analyse_pdf(kordo::testing::pdf_file({
        pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
        pdf_obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /CropBox [-50 0 200 400] >>"),
        pdf_obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R >> >> >>"),
        kordo::testing::pdf_stream(4, "", "BT /F1 10 Tf 20 300 Td (Contents) Tj ET BT /F1 10 Tf 70 300 Td "
                                          "(........................................) Tj ET "
                                          "BT /F1 10 Tf 250 100 Td (Hidden) Tj ET BT /F1 10 Tf -40 80 Td (Gone) Tj ET "
                                          "BT /F1 10 Tf 100 80 Td (Edge of the page:) Tj 92 0 Td (cut) Tj ET"),
        pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /FirstChar 32 "
                   "/LastChar 126 /Widths [" + widths + "] >>"),
    }, "/Root 1 0 R"));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->page_texts.size(), 1u);
    EXPECT_EQ(trim(filter_text_lines(a->page_texts[0])),
              "Contents " + std::string(27, '.') + "\n\nEdge of the page: cu");
}

// A page's content streams are one: a matrix one of them sets (a stream
// every page shares) places the text of the next, on every page. Glyphs
// written top to bottom are not judged by how far right their widths reach.
TEST(PdfContent, ContentStreamsOfAPageReadAsOne) {
    using kordo::testing::pdf_obj;
    using kordo::testing::pdf_stream;
    const std::string page = "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R /V 7 0 R >> >> /Contents ";
    auto a = analyse_pdf(kordo::testing::pdf_file({
        pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
        pdf_obj(2, "<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 /MediaBox [0 0 300 400] >>"),
        pdf_obj(3, page + "[4 0 R 6 0 R] >>"),
        pdf_obj(9, page + "[4 0 R 10 0 R] >>"),
        pdf_stream(4, "", "1 0 0 1 100 300 cm"),
        pdf_stream(6, "", "BT /F1 10 Tf 0 -250 Td (First page) Tj ET"),
        pdf_stream(10, "", "BT /F1 10 Tf 0 -250 Td (Second page) Tj ET BT /V 20 Tf 150 0 Td <00010001000100010001000100010001000100010001> Tj ET"),
        pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
        pdf_obj(7, "<< /Type /Font /Subtype /Type0 /BaseFont /V /Encoding /Identity-V /DescendantFonts [8 0 R] "
                   "/ToUnicode 11 0 R >>"),
        pdf_obj(8, "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /V /CIDSystemInfo << /Registry (Adobe) "
                   "/Ordering (Identity) /Supplement 0 >> /DW 1000 >>"),
        pdf_stream(11, "", kordo::testing::cmap_text({"<0001> <4E2D>"})),
    }, "/Root 1 0 R"));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->page_texts.size(), 2u);
    EXPECT_EQ(trim(filter_text_lines(a->page_texts[0])), "First page");
    EXPECT_EQ(trim(filter_text_lines(a->page_texts[1])), "Second page\n\n中中中中中中中中中中中");
}

// A page whose text is drawn turned reads as it is shown upright: its lines
// run along the text, whatever the turn and whether /Rotate turns the page
// back (a landscape page of PostScript's writers) or not.
TEST(PdfContent, TurnedPagesReadAsShown) {
    using kordo::testing::pdf_obj;
    struct Turn {
        int rotate;
        std::string text_matrix;
    };
    for (const Turn& t : std::vector<Turn>{{90, "0 1 -1 0 60 72"}, {0, "0 1 -1 0 60 72"},
                                           {180, "-1 0 0 -1 240 60"}, {-90, "0 -1 1 0 240 330"}}) {
        auto a = analyse_pdf(kordo::testing::pdf_file({
            pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
            pdf_obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Rotate " + std::to_string(t.rotate) + " >>"),
            pdf_obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 4 0 R "
                       "/Resources << /Font << /F1 5 0 R >> >> >>"),
            kordo::testing::pdf_stream(4, "", "BT /F1 10 Tf " + t.text_matrix + " Tm [(The F)20(erry P)]TJ 52.6 0 Td "
                                              "(apers) Tj -52.6 -14 Td (Second line) Tj ET"),
            pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
        }, "/Root 1 0 R"));
        ASSERT_TRUE(a) << t.rotate;
        ASSERT_EQ(a->page_texts.size(), 1u) << t.rotate;
        EXPECT_EQ(trim(filter_text_lines(a->page_texts[0])), "The Ferry Papers\nSecond line") << t.rotate;
    }
}

// Pages other writers drew their own way read as the page shows them: glyphs
// placed one at a time with a space glyph read as a tab (wkhtmltopdf), list
// numbers drawn after the page's text (WeasyPrint).
TEST(PdfContent, PagesOfOtherWritersReadAsShown) {
    for (const char* file : {"wkhtmltopdf-list.pdf", "weasyprint-list.pdf"}) {
        auto a = analyse_pdf(kordo::testing::pdf_fixture(file));
        ASSERT_TRUE(a) << file;
        ASSERT_EQ(a->page_texts.size(), 1u) << file;
        EXPECT_EQ(trim(filter_text_lines(a->page_texts[0])),
                  "Chapter 1\n\nYou may copy and modify it, as long as any particular change is dated.\n\n"
                  "1. First item\n\n2. Second item")
            << file;
    }
}

// A page's annotations show as a reader draws them over it: each one's normal
// appearance (of the state it is in) on its rectangle, none of a hidden one; a
// form field, where the form leaves its look to the reader, as its value (a
// password as stars), else as the look the file drew.
TEST(PdfContent, AnnotationsShowAsTheReaderDrawsThem) {
    using kordo::testing::pdf_obj;
    using kordo::testing::pdf_stream;
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /F1 5 0 R >> >>";
    for (const bool reader_draws : {true, false}) {
        auto a = analyse_pdf(kordo::testing::pdf_file({
            pdf_obj(1, std::string("<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [9 0 R 10 0 R] /NeedAppearances ") +
                           (reader_draws ? "true" : "false") + " >> >>"),
            pdf_obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 300 400] >>"),
            pdf_obj(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> "
                       "/Annots [6 0 R 8 0 R 9 0 R 10 0 R 11 0 R] >>"),
            pdf_stream(4, "", "BT /F1 10 Tf 20 350 Td (The page's own text) Tj ET"),
            pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
            pdf_obj(6, "<< /Type /Annot /Subtype /FreeText /Rect [20 200 120 220] /AP << /N 7 0 R >> >>"),
            pdf_stream(7, form, "BT /F1 10 Tf 2 5 Td (A typed remark) Tj ET"),
            pdf_obj(8, "<< /Type /Annot /Subtype /FreeText /F 2 /Rect [20 150 120 170] /AP << /N 12 0 R >> >>"),
            pdf_stream(12, form, "BT /F1 10 Tf 2 5 Td (A hidden remark) Tj ET"),
            pdf_obj(9, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Ada Lovelace) /DA (/F1 10 Tf 0 g) "
                       "/Rect [20 100 120 120] /AP << /N 13 0 R >> >>"),
            pdf_stream(13, form, "/Tx BMC BT /F1 10 Tf 2 5 Td (A drawn look) Tj ET EMC"),
            pdf_obj(10, "<< /Type /Annot /Subtype /Widget /FT /Tx /Ff 8192 /T (pass) /V (secret) /Rect [20 60 120 80] >>"),
            pdf_obj(11, "<< /Type /Annot /Subtype /Stamp /Rect [150 200 250 220] /AS /On "
                        "/AP << /N << /Off 14 0 R /On 15 0 R >> >> >>"),
            pdf_stream(14, form, "BT /F1 10 Tf 2 5 Td (Stamped off) Tj ET"),
            pdf_stream(15, form, "BT /F1 10 Tf 2 5 Td (Stamped on) Tj ET"),
        }, "/Root 1 0 R"));
        ASSERT_TRUE(a);
        ASSERT_EQ(a->page_texts.size(), 1u);
        const std::string text = filter_text_lines(a->page_texts[0]);
        for (const char* shown : {"The page's own text", "A typed remark", "Stamped on", "******"}) {
            EXPECT_NE(text.find(shown), std::string::npos) << shown << " in:\n" << text;
        }
        for (const char* hidden : {"A hidden remark", "Stamped off", "secret"}) {
            EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in:\n" << text;
        }
        EXPECT_EQ(text.find("Ada Lovelace") != std::string::npos, reader_draws) << text;
        EXPECT_EQ(text.find("A drawn look") != std::string::npos, !reader_draws) << text;
    }
}

// A drop cap begins the first of the lines beside it, its word whole again,
// drawn before them or after; on the baseline of a lower line it joins no
// line there. A large letter over the lines (an index's letter) is a line.
// A cap placed under the line that holds its word's rest, that line drawn
// from the left edge over the cap's top, begins that line; the quote that
// opens the word goes with the cap. The lines beside the cap, set in for it,
// stay in its paragraph.
TEST(PdfContent, ADropCapBeginsItsParagraphsFirstLine) {
    const std::string lines = "BT /W 10 Tf 90 700 Td (nce the boats had come in,) Tj 0 -12 Td (the harbour fell quiet) Tj "
                              "0 -12 Td (and the lamps were lit.) Tj -18 -12 Td (A line under the cap.) Tj ET ";
    const std::string cap = "BT /W 32 Tf 72 676 Td (O) Tj ET ";
    const std::string read_whole = "Once the boats had come in,\nthe harbour fell quiet\nand the lamps were lit.\nA line under the cap.";
    // The word's rest over the cap, the cap's lines set in beside it under that.
    const std::string over = "BT /W 10 Tf 72 700 Td (nce the boats had come) Tj 18 -12 Td (the harbour fell quiet) Tj "
                             "0 -12 Td (and the lamps were lit.) Tj -18 -12 Td (A line under the cap.) Tj ET ";
    for (const Case& c : std::vector<Case>{
             {cap + lines, read_whole},
             {lines + cap, read_whole},
             {"BT /W 32 Tf 72 720 Td (A) Tj ET " + lines,
              "A\n\nnce the boats had come in,\n\nthe harbour fell quiet\n\nand the lamps were lit.\nA line under the cap."},
             {"BT /W 32 Tf 72 682 Td (O) Tj ET " + over,
              "Once the boats had come\nthe harbour fell quiet\nand the lamps were lit.\nA line under the cap."},
             {over + "BT /W 32 Tf 72 682 Td (O) Tj ET ",
              "Once the boats had come\nthe harbour fell quiet\nand the lamps were lit.\nA line under the cap."},
             {"BT /W 32 Tf 72 676 Td (\223O) Tj ET BT /W 10 Tf 106 700 Td (nce the boats had come) Tj 0 -12 Td (the harbour fell quiet) Tj "
              "0 -12 Td (and the lamps were lit.) Tj -34 -12 Td (A line under the cap.) Tj ET",
              "\u201COnce the boats had come\nthe harbour fell quiet\nand the lamps were lit.\nA line under the cap."},
         }) {
        EXPECT_EQ(read(c.content), c.text) << c.content;
    }
}

// Ruby: a short run set small just over a line of wide characters goes
// into that line after the characters it stands over, drawn after the line
// or before it. Small text further over the line is a line of its own.
TEST(PdfContent, RubyFollowsTheCharactersItStandsOver) {
    const std::string base = "BT /C 10 Tf 72 700 Td (abababab) Tj ET ";
    for (const Case& c : std::vector<Case>{
             {base + "BT /W 5 Tf 94.5 709 Td (zh) Tj ET", "\u4E2D\u6587\u4E2Dzh\u6587\u4E2D\u6587\u4E2D\u6587"},
             {"BT /W 5 Tf 107 709 Td (wen zi) Tj ET " + base, "\u4E2D\u6587\u4E2D\u6587\u4E2Dwen zi\u6587\u4E2D\u6587"},
             {base + "BT /W 5 Tf 94.5 730 Td (zh) Tj ET", "\u4E2D\u6587\u4E2D\u6587\u4E2D\u6587\u4E2D\u6587\n\nzh"},
         }) {
        EXPECT_EQ(read(c.content), c.text) << c.content;
    }
}

// A box a writer strokes where its fonts lack a character, the character's
// code in two rows of small hex digits inside it, reads as that character
// where the box stands: after the text before it, or in the gap a line
// drawn after it leaves for it. Small hex digits in two rows but no box
// around them, or rows of other text in a box, are text as they stand.
TEST(PdfContent, AMissingGlyphsBoxReadsAsItsCharacter) {
    // The box at 68–85 (the line's glyphs are half an em wide, its space a quarter), its rows from 69.5.
    const std::string box = "0 0 0 RG 1 w 68 297 17 12 re S BT 6 0 0 6 69.5 305 Tm /W 1 Tf [(0)-233(1)-234(F)]TJ "
                            "0 -0.833333 Td [(9)-233(F)-234(F)]TJ ";
    for (const Case& c : std::vector<Case>{
             {"BT /W 12 Tf 20 300 Td (The sign ) Tj ET " + box + "12 0 0 12 82.5 300 Tm ( stands here) Tj ET",
              "The sign \U0001F9FF stands here"},
             // The line drawn after the box, over it, a gap left for it; and after a second box further on.
             {"BT /W 12 Tf 20 300 Td ET " + box + "12 0 0 12 20 300 Tm [(The sign )-1250( stands here)] TJ ET",
              "The sign \U0001F9FF stands here"},
             {"BT /W 12 Tf 20 300 Td (The sign ) Tj ET " + box +
                  "0 0 0 RG 150 297 17 12 re S BT 6 0 0 6 151.5 305 Tm /W 1 Tf [(1)-233(0)-234(F)]TJ 0 -0.833333 Td "
                  "[(F)-233(F)-234(D)]TJ 12 0 0 12 82.5 300 Tm [( and )-4833( here)] TJ ET",
              "The sign \U0001F9FF and \U0010FFFD here"},
             {"BT /W 12 Tf 20 300 Td (Codes ) Tj ET BT 6 0 0 6 69.5 305 Tm /W 1 Tf [(0)-233(1)-234(F)]TJ "
              "0 -0.833333 Td [(9)-233(F)-234(F)]TJ 12 0 0 12 82.5 300 Tm ( here) Tj ET",
              "Codes\n\n0 1 F\n\n9 F F here"},
             {"BT /W 12 Tf 20 300 Td (The sign ) Tj ET 0 0 0 RG 1 w 68 297 17 12 re S BT 6 0 0 6 69.5 305 Tm /W 1 Tf "
              "(ok) Tj 0 -0.833333 Td (no) Tj 12 0 0 12 82.5 300 Tm ( stands here) Tj ET",
              "The sign okno stands here"},
         }) {
        EXPECT_EQ(read(c.content), c.text) << c.content;
    }
}

// A file of one page, 300 by 400 points, that draws `content` with
// Helvetica as F1 and may draw the form X1 (`form_entries`, `form`).
std::string page_with_form(const std::string& content, const std::string& form_entries, const std::string& form) {
    using kordo::testing::pdf_obj;
    using kordo::testing::pdf_stream;
    return kordo::testing::pdf_file({
        pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
        pdf_obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 300 400] >>"),
        pdf_obj(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R "
                   "/Resources << /Font << /F1 5 0 R >> /XObject << /X1 6 0 R >> >> >>"),
        pdf_stream(4, "", content),
        pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
        pdf_stream(6, form_entries, form),
    }, "/Root 1 0 R");
}

// Text a page draws after the rest, where it stands between lines drawn
// before it (a block a style scales, which a browser draws last, in a form
// of its own or in the page's stream), reads where it stands; so does a
// form drawn where the page's matrix puts it. Lines drawn down the page in
// their order, and a line drawn last under all the others, stay in order.
TEST(PdfContent, TextDrawnLastReadsWhereItStands) {
    const std::string lines = "BT /F1 10 Tf 20 350 Td (First paragraph, its first line) Tj 0 -12 Td (and its last) Tj "
                              "0 -72 Td (Second paragraph, its first line) Tj 0 -12 Td (and its last) Tj ET\n";
    struct Case {
        const char* name;
        std::string content;  // the page's own
        std::string form;     // what the form X1 draws, with its matrix
        std::string expected;
    };
    const std::string in_order = "First paragraph, its first line\nand its last\nA block drawn scaled\n"
                                 "Second paragraph, its first line\nand its last";
    for (const Case& c : std::vector<Case>{
             {"a form drawn last", lines + "q 1 0 0 1 20 300 cm /X1 Do Q", "BT /F1 10 Tf 0 0 Td (A block drawn scaled) Tj ET",
              in_order},
             {"the page's stream, scaled", lines + "q 1.2 0 0 1 -4 0 cm BT /F1 10 Tf 20 300 Td (A block drawn scaled) Tj ET Q",
              "", in_order},
             {"a form of its own matrix", lines + "q 1 0 0 1 0 300 cm /X1 Do Q", "BT /F1 10 Tf 0 0 Td (A block drawn scaled) Tj ET",
              in_order},
             {"a line drawn last at the foot", lines + "BT /F1 10 Tf 20 200 Td (A block drawn scaled) Tj ET", "",
              "First paragraph, its first line\nand its last\nSecond paragraph, its first line\nand its last\n"
              "A block drawn scaled"},
         }) {
        const bool own_matrix = std::string_view(c.name) == "a form of its own matrix";
        const std::string form = std::string("/Type /XObject /Subtype /Form /BBox [0 0 300 20] /Matrix ") +
                                 (own_matrix ? "[1.2 0 0 1 20 0]" : "[1.2 0 0 1 0 0]") +
                                 " /Resources << /Font << /F1 5 0 R >> >>";
        auto a = analyse_pdf(page_with_form(c.content, form, c.form));
        ASSERT_TRUE(a) << c.name;
        ASSERT_EQ(a->page_texts.size(), 1u) << c.name;
        // The order of the lines; where paragraphs end is no matter here.
        auto lines_of = [](const std::string& t) {
            std::string out;
            for (std::size_t at = 0; at < t.size();) {
                const std::size_t end = std::min(t.find('\n', at), t.size());
                const std::string_view line = trim(std::string_view(t).substr(at, end - at));
                if (!line.empty()) out.append(line).push_back('\n');
                at = end + 1;
            }
            return out;
        };
        EXPECT_EQ(lines_of(filter_text_lines(a->page_texts[0])), lines_of(c.expected)) << c.name;
    }
}

// A word a style scales in place, drawn after the text around it (in the
// page's stream or a form of its own), goes into the room its line left
// for it, about on the line's baseline, and so does a table's cell drawn
// after its row in a form (a cell still, apart by tabs). Set well above the line it
// is no part of it.
TEST(PdfContent, AWordDrawnLaterGoesIntoTheRoomItsLineLeft) {
    // "A line with a" ends at 73.9, "word inside it." begins at 110; "scaled" at 15 points runs from 72 to 115.4.
    const std::string line = "BT /F1 10 Tf 20 300 Td (A line with a) Tj 90 0 Td (word inside it.) Tj "
                             "-90 -12 Td (and the line after it.) Tj ET\n";
    struct Case {
        const char* name;
        std::string content;  // the page's own
        std::string form;     // what the form X1 draws
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"in the page's stream", line + "BT /F1 15 Tf 72 301.5 Td (scaled) Tj ET", "",
              "A line with a scaled word inside it.\nand the line after it.\n"},
             {"in a form", line + "q 1 0 0 1 72 298.6 cm /X1 Do Q", "BT /F1 15 Tf 0 0 Td (scaled) Tj ET",
              "A line with a scaled word inside it.\nand the line after it.\n"},
             {"a cell after its row", "BT /F1 10 Tf 20 300 Td (Harbour) Tj 200 0 Td (12) Tj ET q 1 0 0 1 110 300 cm /X1 Do Q",
              "BT /F1 10 Tf 0 0 Td (Lights) Tj ET", "Harbour\tLights\t12\n"},
             {"well above the line", line + "BT /F1 15 Tf 72 310 Td (scaled) Tj ET", "",
              "A line with a\tword inside it.\nand the line after it.\nscaled\n"},
         }) {
        auto a = analyse_pdf(
            page_with_form(c.content, "/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /F1 5 0 R >> >>", c.form));
        ASSERT_TRUE(a) << c.name;
        ASSERT_EQ(a->page_texts.size(), 1u) << c.name;
        std::string lines;
        for_each_text_line(filter_text_lines(a->page_texts[0]), [&](std::string_view l, bool) { lines.append(trim(l)).push_back('\n'); });
        EXPECT_EQ(lines, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kordo::core::pdf
