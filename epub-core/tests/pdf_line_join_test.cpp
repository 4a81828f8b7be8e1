// How a PDF's text runs become lines and its lines paragraphs: runs apart on
// one line (table cells, words placed one by one) stay apart, a table row or
// a leader line stands alone, lines of spaced scripts join with a space, and
// a word broken at a line end is made whole where the book says it is one.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_bidi.hpp"
#include "epub-core/src/import/pdf_line_join.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/tests/pdf_test_util.hpp"

namespace kordo::core {
namespace {

using kordo::testing::pdf_file;
using kordo::testing::pdf_obj;
using kordo::testing::pdf_stream;

// One page whose content stream is `content`, with /F1 a simple font whose
// characters are all half an em wide (so where each run ends is known).
std::string page_pdf(const std::string& content) {
    std::string widths;
    for (int c = 32; c < 127; ++c) widths += " 500";
    return pdf_file({pdf_obj(5, "<< /Type /Font /Subtype /TrueType /BaseFont /Test /FirstChar 32 /LastChar 126 "
                                "/Widths [" + widths + "] /Encoding /WinAnsiEncoding >>"),
                     pdf_obj(10, "<< /Type /Page /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> "
                                 "/Contents 11 0 R >>"),
                     pdf_stream(11, "", content, true)});
}

// A line of a book_pdf page: where it starts, its size, its text.
struct PlacedLine {
    double x, y, size;
    std::string text;
};

// Pages of placed lines in page_pdf's half-em font, on narrow pages.
std::string book_pdf(const std::vector<std::vector<PlacedLine>>& pages) {
    std::vector<std::string> objects;
    std::string widths;
    for (int c = 32; c < 127; ++c) widths += " 500";
    objects.push_back(pdf_obj(5, "<< /Type /Font /Subtype /TrueType /BaseFont /Test /FirstChar 32 /LastChar 126 "
                                 "/Widths [" + widths + "] /Encoding /WinAnsiEncoding >>"));
    int n = 10;
    for (const auto& lines : pages) {
        std::string content;
        for (const PlacedLine& l : lines) {
            content += fmt::format("BT /F1 {} Tf {} {} Td ({}) Tj ET\n", l.size, l.x, l.y, l.text);
        }
        objects.push_back(pdf_obj(n, fmt::format("<< /Type /Page /MediaBox [0 0 420 842] /Resources << /Font << /F1 5 0 R "
                                                 ">> >> /Contents {} 0 R >>", n + 1)));
        objects.push_back(pdf_stream(n + 1, "", content, true));
        n += 2;
    }
    return pdf_file(objects);
}

std::string first_page(const std::string& pdf) {
    auto a = analyse_pdf(pdf);
    EXPECT_TRUE(a && !a->page_texts.empty());
    return a && !a->page_texts.empty() ? std::string(trim(a->page_texts[0])) : std::string();
}

std::vector<std::string> paragraphs(const std::string& html) {
    std::vector<std::string> out;
    for (std::size_t at = html.find("<p>"); at != std::string::npos; at = html.find("<p>", at + 1)) {
        out.push_back(html.substr(at + 3, html.find("</p>", at) - at - 3));
    }
    return out;
}

// Runs on one line: the gap before each says whether it is the next word,
// the next cell or the same word going on. A 12 pt font of half-em
// characters: "Hello" ends 30 pt after it starts.
TEST(PdfLineAssembly, RunsOnOneLineStayApartByTheirGaps) {
    struct Case {
        std::string content;
        std::string line;
    };
    const std::vector<Case> cases = {
        // Each word placed on its own, no space glyph between.
        {"BT /F1 12 Tf 72 700 Td (Hello) Tj ET BT /F1 12 Tf 106 700 Td (world) Tj ET", "Hello world"},
        // A word cut into runs that touch.
        {"BT /F1 12 Tf 72 700 Td (Hel) Tj ET BT /F1 12 Tf 90 700 Td (lo) Tj ET", "Hello"},
        // A kerning number in a TJ array: a small one keeps the word, a word space parts it.
        {"BT /F1 12 Tf 72 700 Td [(Hel) -30 (lo)] TJ ET", "Hello"},
        {"BT /F1 12 Tf 72 700 Td [(Hello) -400 (world)] TJ ET", "Hello world"},
        // A space glyph already parts them: no second one.
        {"BT /F1 12 Tf 72 700 Td (Hello ) Tj ET BT /F1 12 Tf 112 700 Td (world) Tj ET", "Hello world"},
        // Cells of a table row, and a number at a tab stop.
        {"BT /F1 12 Tf 72 700 Td (Tang) Tj ET BT /F1 12 Tf 150 700 Td (618) Tj ET BT /F1 12 Tf 220 700 Td (907) Tj ET",
         "Tang\t618\t907"},
        // Character spacing widens every glyph's step: the runs still touch.
        {"BT /F1 12 Tf 2 Tc 72 700 Td (ab) Tj 1 0 0 1 88 700 Tm (cd) Tj ET", "abcd"},
        // A loosely justified line stretches its sentence's gap more than its
        // word gaps: text still; a row's wide gap beside plain word gaps parts cells.
        {"BT /F1 12 Tf 72 700 Td [(by) -700 (side.) -1600 (The) -700 (room) -700 (of)] TJ ET", "by side. The room of"},
        {"BT /F1 12 Tf 72 700 Td [(Rope) -300 (coil) -2000 (12.50)] TJ ET", "Rope coil\t12.50"},
        // A justified line's last hyphen set at the text's edge, short of a
        // space after its word, is the word's; a dash a space off stays apart.
        {"BT /F1 12 Tf 72 700 Td (the af) Tj ET BT /F1 12 Tf 112 700 Td (-) Tj ET", "the af-"},
        {"BT /F1 12 Tf 72 700 Td (the af) Tj ET BT /F1 12 Tf 116 700 Td (-) Tj ET", "the af -"},
        // Each run clipped on its own, the same matrix set again for each: one line.
        {"q 0.5 0 0 0.5 0 0 cm BT /F1 24 Tf 144 1400 Td (Hello) Tj ET Q "
         "q 0.5 0 0 0.5 0 0 cm BT /F1 24 Tf 212 1400 Td (world) Tj ET Q",
         "Hello world"},
    };
    for (const Case& c : cases) EXPECT_EQ(first_page(page_pdf(c.content)), c.line) << c.content;

    // Where the font changes at one size the gap is held against the
    // narrower space of the two: a quarter em after a word of a font whose
    // space is a quarter em parts it from a word of typewriter text.
    std::string narrow, wide;
    for (int c = 32; c < 127; ++c) narrow += c == 32 ? " 250" : " 500", wide += " 600";
    const std::string two_fonts = pdf_file(
        {pdf_obj(5, "<< /Type /Font /Subtype /TrueType /BaseFont /Text /FirstChar 32 /LastChar 126 /Widths [" + narrow +
                        "] /Encoding /WinAnsiEncoding >>"),
         pdf_obj(6, "<< /Type /Font /Subtype /TrueType /BaseFont /Mono /FirstChar 32 /LastChar 126 /Widths [" + wide +
                        "] /Encoding /WinAnsiEncoding >>"),
         pdf_obj(10, "<< /Type /Page /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> "
                     "/Contents 11 0 R >>"),
         pdf_stream(11, "", "BT /F1 12 Tf 72 700 Td (and) Tj /F2 12 Tf 21 0 Td (code) Tj /F1 12 Tf 31.8 0 Td (text) Tj ET",
                    true)});
    EXPECT_EQ(first_page(two_fonts), "and code text");

    // Without widths the gap is guessed from the characters: wide ones are an
    // em, and only a gap far wider than a word space parts the runs.
    std::string content = "BT /F2 12 Tf 72 700 Td (唐朝) Tj ET BT /F2 12 Tf 150 700 Td (618) Tj ET "
                          "BT /F2 12 Tf 200 700 Td (907) Tj ET BT /F2 12 Tf 72 680 Td (朝代) Tj ET "
                          "BT /F2 12 Tf 96 680 Td (更替) Tj ET";
    EXPECT_EQ(first_page(pdf_file({pdf_obj(10, "<< /Type /Page /MediaBox [0 0 595 842] /Contents 11 0 R >>"),
                                   pdf_stream(11, "", content, true)})),
              "唐朝\t618\t907\n\n朝代更替");
}

// A table's rows and a leader line never join the paragraph before or after
// them; a leader line that names a later heading goes with the contents, a
// year table's leader lines stay as rows of their own.
TEST(PdfLineAssembly, RowsAndLeaderLinesStandAlone) {
    const std::string full = "这一行文字很长很长，一直写到了这一栏的右边为止";
    std::string content;
    double y = 760;
    auto line = [&](double x, const std::string& text) {
        content += fmt::format("BT /F2 12 Tf {} {} Td ({}) Tj ET\n", x, y, text);
    };
    auto next = [&] { y -= 18; };
    line(72, "第一章 出发"), y -= 30;
    line(96, full), next();
    line(72, full), next();
    line(72, full), next();
    // A row right under a full line of the paragraph.
    line(72, "唐朝"), line(200, "618"), line(300, "907"), next();
    line(72, "宋朝"), line(200, "960"), line(300, "1279"), next();
    line(72, full), next();
    line(72, full), next();
    line(72, "公元六一八年……………………12"), next();
    line(72, "第二章 远行……………………15"), next();
    line(72, full), next();
    line(72, full), y -= 30;
    line(72, "第二章 远行"), y -= 30;
    line(96, full), next();
    line(72, "完。");
    const std::string pdf = pdf_file({pdf_obj(10, "<< /Type /Page /MediaBox [0 0 595 842] /Contents 11 0 R >>"),
                                      pdf_stream(11, "", content, true)});
    auto doc = read_pdf_text(pdf, "/books/表.pdf");
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->chapters.size(), 2u);
    EXPECT_EQ(doc->chapters[1].title, "第二章 远行");
    EXPECT_EQ(paragraphs(doc->chapters[0].html),
              (std::vector<std::string>{full + full + full, "唐朝\t618\t907", "宋朝\t960\t1279", full + full,
                                        "公元六一八年……………………12", full + full}));
}

// Single characters set far apart on a line of their own: letters spread over
// the width are one word, digits so far apart are numbers, each a cell.
TEST(PdfLineAssembly, SpreadLettersAndARowOfDigits) {
    std::string content;
    const std::string full = "这一行文字很长很长，一直写到了这一栏的右边为止";
    content += "BT /F2 12 Tf 72 760 Td (" + full + ") Tj ET\n";
    for (int k = 0; k < 5; ++k) content += fmt::format("BT /F2 12 Tf {} 742 Td ({}) Tj ET\n", 72 + 60 * k, "12345"[k]);
    for (int k = 0; k < 5; ++k) content += fmt::format("BT /F2 12 Tf {} 724 Td ({}) Tj ET\n", 72 + 60 * k, "ABCDE"[k]);
    content += "BT /F2 12 Tf 72 706 Td (" + full + ") Tj ET\n";
    const std::string pdf = pdf_file({pdf_obj(10, "<< /Type /Page /MediaBox [0 0 595 842] /Contents 11 0 R >>"),
                                      pdf_stream(11, "", content, true)});
    auto doc = read_pdf_text(pdf, "/books/行.pdf");
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->chapters.size(), 1u);
    EXPECT_EQ(paragraphs(doc->chapters[0].html), (std::vector<std::string>{full, "1\t2\t3\t4\t5", "ABCDE", full}));
}

// An English book whose headings are set larger than its text: the contents
// list above the first chapter's heading goes, a heading wrapped on a page of
// its own is one title, and a line of the text in a heading's form ("section
// 7 ...", "Section 6 ...") at the text's size is text, in its paragraph.
TEST(PdfLineAssembly, EnglishHeadingsByTheirSize) {
    const std::string full = "the quick brown fox jumps over the lazy dog and";  // 47 half-em characters
    const std::vector<std::vector<PlacedLine>> pages = {
        {{72, 780, 14, "Contents"},
         {72, 750, 10, "Chapter 1 Start"},
         {72, 735, 10, "Chapter 2 A Title That Runs On Over Two Lines"},
         {72, 690, 18, "Chapter 1 Start"},
         {90, 650, 10, full},
         {72, 635, 10, "Section 6 of the terms says so, and it"},
         {72, 620, 10, "runs on here."},
         {90, 605, 10, full},
         {72, 590, 10, full},
         {72, 575, 10, "ends here."}},
        {{72, 700, 18, "Chapter 2 A Title That Runs On"}, {72, 678, 18, "Over Two Lines"}},
        {{90, 700, 10, full},
         {72, 685, 10, full},
         {72, 670, 10, "it ends."},
         {90, 655, 10, "section 7 additional terms, to the"},
         {90, 640, 10, "last line"}},
    };
    auto doc = read_pdf_text(book_pdf(pages), "/books/English.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    for (const auto& c : doc->chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Chapter 1 Start", "Chapter 2 A Title That Runs On Over Two Lines"}));
    ASSERT_EQ(doc->chapters.size(), 2u);
    EXPECT_EQ(paragraphs(doc->chapters[0].html), (std::vector<std::string>{full + " Section 6 of the terms says so, and it runs on here.",
                                                                           full + " " + full + " ends here."}));
    EXPECT_NE(doc->chapters[1].html.find("section 7 additional terms, to the"), std::string::npos);
    ASSERT_FALSE(doc->warnings.empty());
    EXPECT_NE(doc->warnings.back().find("目录"), std::string::npos) << doc->warnings.back();
}

// A heading's wrap that cut a word with a hyphen is made whole as the text's
// lines are, where the book shows the word whole; a hyphen the book shows
// inside a line is the word's own and stays.
TEST(PdfLineAssembly, AHeadingWrappedAtAHyphen) {
    const std::string full = "the quick brown fox jumps over the lazy dog and";  // 47 half-em characters
    const std::vector<std::vector<PlacedLine>> pages = {
        {{72, 700, 18, "Chapter 1 Modified Ver-"}, {72, 678, 18, "sions"}, {90, 640, 10, full},
         {72, 625, 10, "all versions of the non-free work."}},
        {{72, 700, 18, "Chapter 2 Of Non-"}, {72, 678, 18, "free Programs"}, {90, 640, 10, full},
         {72, 625, 10, "it ends here."}},
    };
    auto doc = read_pdf_text(book_pdf(pages), "/books/Cut.pdf");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->chapters.at(0).title, "Chapter 1 Modified Versions");
    EXPECT_EQ(doc->chapters.at(1).title, "Chapter 2 Of Non-free Programs");
    EXPECT_EQ(doc->chapters.size(), 2u);
}

// A heading set larger than the text is a chapter in any language's form,
// though the book's other headings are of another; a line of that form at
// the text's size stays in its paragraph.
TEST(PdfLineAssembly, ALargerHeadingOfAnotherFormIsAChapter) {
    const std::string full = "the quick brown fox jumps over the lazy dog and";  // 47 half-em characters
    const std::vector<std::vector<PlacedLine>> pages = {
        {{72, 700, 18, "Chapter 1 Start"}, {90, 660, 10, full}, {72, 645, 10, "ends here."},
         {72, 610, 18, "Kapitel 2 Der Sturm"}, {90, 570, 10, full}, {72, 555, 10, "Kapitel 4 of the text stays"},
         {72, 540, 10, "ends."}},
        {{72, 700, 18, "Chapter 3 End"}, {90, 660, 10, full}, {72, 645, 10, "it ends."}},
    };
    auto doc = read_pdf_text(book_pdf(pages), "/books/Mixed.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    for (const auto& c : doc->chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Chapter 1 Start", "Kapitel 2 Der Sturm", "Chapter 3 End"}));
    ASSERT_EQ(doc->chapters.size(), 3u);
    EXPECT_NE(doc->chapters[1].html.find("Kapitel 4 of the text stays"), std::string::npos) << doc->chapters[1].html;
}

// Right-to-left text comes off the page as drawn, left to right, and is read
// back in the order it is written: numbers, Latin words and addresses keep
// theirs; a line without such letters is left alone.
TEST(PdfLineAssembly, RightToLeftLinesInReadingOrder) {
    struct Case {
        std::string drawn;
        std::optional<std::string> read;
    };
    for (const Case& c : std::vector<Case>{
             {"plain Latin line", std::nullopt},
             {"\u05DD\u05D5\u05DC\u05E9", "\u05E9\u05DC\u05D5\u05DD"},                    // שלום
             {"\u05DD\u05D5\u05DC\u05E9 \u05D4\u05D1", "\u05D1\u05D4 \u05E9\u05DC\u05D5\u05DD"},  // two words
             {"2.53 \u05D4\u05D1", "\u05D1\u05D4 2.53"},
             {"a@b.org \u05D5\u05D4\u05D3\u05D2\u05D1\u05D0", "\u05D0\u05D1\u05D2\u05D3\u05D4\u05D5 a@b.org"},
             // Mostly Latin: the Hebrew words turn round where they stand.
             {"the word \u05DD\u05D5\u05DC\u05E9 \u05D4\u05D1 means peace", "the word \u05D1\u05D4 \u05E9\u05DC\u05D5\u05DD means peace"},
             // A Chinese sentence quoting more Arabic and Hebrew letters than its
             // own ideographs stays left to right: its quotations turn in place.
             {"\u5F15\u6587 \u0645\u0644\u0627\u0639\u0644\u0627\u0628 \u0627\u0628\u062D\u0631\u0645 \u4E0E "
              "\u05DD\u05DC\u05D5\u05E2 \u05DD\u05D5\u05DC\u05E9 \u5728\u91CC\u3002",
              "\u5F15\u6587 \u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 \u4E0E "
              "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD \u5728\u91CC\u3002"},
             // A Latin word at one end of a Hebrew line leaves it right to left.
             {"Windows \u05D4\u05D1 \u05E8\u05E9\u05D0 \u05DD\u05D5\u05DC\u05E9",
              "\u05E9\u05DC\u05D5\u05DD \u05D0\u05E9\u05E8 \u05D1\u05D4 Windows"},
         }) {
        EXPECT_EQ(logical_order(c.drawn), c.read) << c.drawn;
    }
}

// A bare "Chapter 2" set over its name in a larger size: the name is the
// heading's, whatever its case and however many lines it wraps onto.
TEST(PdfLineAssembly, ANameOfSeveralLinesUnderABareChapterHeading) {
    const std::string full = "the quick brown fox jumps over the lazy dog and";  // 47 half-em characters
    const std::vector<std::vector<PlacedLine>> pages = {
        {{72, 700, 20, "Chapter 1"}, {72, 650, 24, "PREAMBLE"}, {90, 600, 10, full}, {72, 585, 10, full},
         {72, 570, 10, "it ends."}},
        {{72, 700, 20, "Chapter 2"}, {72, 650, 24, "AGGREGATION WITH"}, {72, 620, 24, "INDEPENDENT WORKS"},
         {90, 570, 10, full}, {72, 555, 10, full}, {72, 540, 10, "ends here."}},
    };
    auto doc = read_pdf_text(book_pdf(pages), "/books/Names.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    for (const auto& c : doc->chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Chapter 1 PREAMBLE", "Chapter 2 AGGREGATION WITH INDEPENDENT WORKS"}));
    ASSERT_EQ(doc->chapters.size(), 2u);
    EXPECT_EQ(paragraphs(doc->chapters[1].html), (std::vector<std::string>{full + " " + full + " ends here."}));

    // A heading whose name the page break cut goes on at the next page's top
    // in its size; a heading of its own there (the next after a volume's
    // page, whatever its words) stays one.
    const std::vector<std::vector<PlacedLine>> cut = {
        {{72, 700, 10, full}, {72, 685, 10, "it ends."}, {72, 80, 18, "Chapter 1 FUTURE REVISIONS OF THIS"}},
        {{72, 700, 18, "LICENSE"}, {90, 660, 10, full}, {72, 645, 10, full}, {72, 630, 10, "it ends."}},
        {{72, 700, 18, "Part Two"}},
        {{72, 700, 18, "Chapter 2 NOTICES"}, {90, 660, 10, full}, {72, 645, 10, "ends here."}},
        {{72, 500, 18, "Part Three"}},
        {{72, 700, 18, "第四回闺中少妇不知愁"}, {90, 660, 10, full}, {72, 645, 10, "ends here."}},
    };
    doc = read_pdf_text(book_pdf(cut), "/books/Cut.pdf");
    ASSERT_TRUE(doc) << doc.error();
    titles.clear();
    for (const auto& c : doc->chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"前言", "Chapter 1 FUTURE REVISIONS OF THIS LICENSE", "Part Two",
                                                "Chapter 2 NOTICES", "Part Three"}));
}

// Where a font does not give its widths: the standard fonts have the ones
// every reader knows, a code the encoding leaves no space is no space, and
// a run whose end is only guessed is still on its line when the next one
// starts right of where it began.
TEST(PdfLineAssembly, WidthsTheFontDoesNotGive) {
    std::string letters;
    for (char c = 'a'; c <= 'z'; ++c) letters += fmt::format(" /{}", c);
    std::string tex_widths;
    for (int c = 32; c < 127; ++c) tex_widths += " 500";
    struct Case {
        std::string font;
        std::string content;
        std::string line;
    };
    const std::vector<Case> cases = {
        // Helvetica's "one" is 16.68 pt at 10 pt, its space 2.78 pt; "accompan" 46.13 pt.
        {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
         "BT /F1 10 Tf 72 700 Td (one) Tj 19.46 0 Td (two) Tj ET", "one two"},
        {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
         "BT /F1 10 Tf 72 700 Td (accompan) Tj 46.13 0 Td (y the end) Tj ET", "accompany the end"},
        // Symbol's own glyphs: its multiply is 5.49 pt at 10 pt, and a gap of 3 pt parts the words.
        {"<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>", "BT /F1 10 Tf 72 700 Td (\\264) Tj 8.5 0 Td (a) Tj ET",
         "× α"},
        // Widths that leave out code 32, and a width for glyphs the font lacks: no space's width; 0.22 em parts words.
        {"<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+CMTT10 /FirstChar 97 /LastChar 100 /Widths [500 500 500 500] "
         "/Encoding /WinAnsiEncoding /FontDescriptor << /Type /FontDescriptor /MissingWidth 525 >> >>",
         "BT /F1 10 Tf 72 700 Td (ab) Tj 12.2 0 Td (cd) Tj ET", "ab cd"},
        // Neither widths nor a standard font: guessed wider than drawn, the
        // next run still stands right of where the line began.
        {"<< /Type /Font /Subtype /Type1 /BaseFont /Unknown >>",
         "BT /F1 10 Tf 72 700 Td (proprietary libraries that do not normally accompan) Tj 206.5 0 Td "
         "(y the system) Tj ET",
         "proprietary libraries that do not normally accompany the system"},
        // TeX's font gives code 32 a width, but its encoding names no space
        // there: a gap of a quarter em is a word space.
        {"<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+LMRoman10-Regular /FirstChar 32 /LastChar 126 /Widths [" +
             tex_widths + "] /Encoding << /Type /Encoding /Differences [97" + letters + "] >> >>",
         "BT /F1 10 Tf 72 700 Td [(selling) -243 (its) -242 (contributor)] TJ ET", "selling its contributor"},
        // A maths font whose map reads code 32 as psi, widths listing it: a thick space of 0.28 em parts
        // the symbols, as a space narrower than psi.
        {"<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+CMMI10 /FirstChar 32 /LastChar 126 /Widths [651" +
             tex_widths.substr(4) + "] /ToUnicode 6 0 R >>",
         "BT /F1 10 Tf 72 700 Td (h) Tj 7.8 0 Td (a) Tj ET", "h a"},
    };
    for (const Case& c : cases) {
        const std::string pdf = pdf_file({pdf_obj(5, c.font),
                                          pdf_obj(10, "<< /Type /Page /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R "
                                                      ">> >> /Contents 11 0 R >>"),
                                          pdf_stream(11, "", c.content, true),
                                          pdf_stream(6, "", "/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
                                                            "1 begincodespacerange <00> <FF> endcodespacerange 3 beginbfchar "
                                                            "<20> <03C8> <61> <0061> <68> <0068> endbfchar endcmap end end")});
        EXPECT_EQ(first_page(pdf), c.line) << c.font;
    }
}

// A note mark that its paragraph's full last line pushed onto a line of
// its own cites its note; the notes of a paragraph the page break cuts
// follow its end on the next page, and it goes on from its last line above
// them, never from a note.
TEST(PdfLineAssembly, NotesOfAParagraphThePageBreakCuts) {
    const std::string full = "the quick brown fox jumps over the lazy dog and";  // 47 half-em characters
    const std::string opening = "the quick brown fox jumps over the lazy dog";  // 43
    const std::vector<std::vector<PlacedLine>> pages = {
        {{90, 700, 10, opening}, {72, 685, 10, full}, {72, 673, 6, "1"},
         {90, 655, 10, opening}, {305, 659, 6, "2"}, {72, 640, 10, full}, {72, 625, 10, full},
         {72, 100, 8, "1 The first note."}, {72, 90, 8, "2 The second note."}},
        {{72, 700, 10, "ends here."}, {90, 685, 10, full}, {72, 670, 10, "the end."}},
    };
    auto a = analyse_pdf(book_pdf(pages));
    ASSERT_TRUE(a && a->page_texts.size() == 2u);
    const std::string& first = a->page_texts[0];
    EXPECT_NE(first.find("\n1\n\n1 The first note.\n\n" + opening), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with(full)) << first;
    EXPECT_NE(a->page_texts[1].find("ends here.\n\n2 The second note.\n\n"), std::string::npos) << a->page_texts[1];
}

// A note the page break cut goes on at the top of the next page's notes,
// before that page's own first note: its rest joins it there, and the
// paragraph it stood under reads on across the notes.
TEST(PdfLineAssembly, ANoteThePageBreakCutGoesOnInTheNextPagesNotes) {
    const std::string full = "the quick brown fox jumps over the lazy dog and";  // 47 half-em characters
    const std::string opening = "the quick brown fox jumps over the lazy dog";  // 43
    const std::vector<std::vector<PlacedLine>> pages = {
        {{90, 700, 10, opening}, {305, 704, 6, "1"}, {72, 685, 10, full}, {72, 670, 10, full},
         {72, 100, 8, "1 The first note, whose words run on to the foot and"}},
        {{72, 700, 10, full}, {72, 685, 10, "ends here."}, {123, 689, 6, "2"}, {90, 670, 10, opening},
         {72, 655, 10, "the end."},
         {72, 100, 8, "go on over the page break."}, {72, 90, 8, "2 The second note."}},
    };
    auto a = analyse_pdf(book_pdf(pages));
    ASSERT_TRUE(a && a->page_texts.size() == 2u);
    const std::string all = a->page_texts[0] + "\n\n" + a->page_texts[1];
    EXPECT_NE(all.find("1 The first note, whose words run on to the foot and\ngo on over the page break.\n\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(full + "\n" + full), std::string::npos) << all;
    EXPECT_NE(all.find("ends here.2\n\n1 The first note"), std::string::npos) << all;
    EXPECT_NE(all.find("page break.\n\n2 The second note.\n\n" + opening), std::string::npos) << all;
}

// A list item cut by the page break goes on at the next page's top, its
// line hanging where the page's items hang, though it stands right of the
// text's edge as a first line's indent does.
TEST(PdfLineAssembly, AListItemGoesOnOverThePageBreak) {
    const std::string full = "the quick brown fox jumps over the lazy dog and";  // 47 half-em characters
    const std::string hung = "the quick brown fox jumps over the lazy dog";      // 43, from the hang to the edge
    const std::string opening = "the quick brown fox jumps over the lazy";       // 39, after a first-line indent
    const std::vector<std::vector<PlacedLine>> pages = {
        {{100, 700, 10, opening}, {72, 685, 10, full}, {72, 670, 10, "it ends."},
         {72, 655, 10, "3. The quick brown fox jumps over the lazy dogs"}, {90, 640, 10, hung}},
        {{90, 700, 10, "a patent license to some of the parties."},
         {72, 685, 10, "4. The quick brown fox jumps over the lazy dogs"}, {90, 670, 10, hung}, {90, 655, 10, "order."},
         {100, 640, 10, opening}, {72, 625, 10, full}, {72, 610, 10, "the end."}},
    };
    auto doc = read_pdf_text(book_pdf(pages), "/books/List.pdf");
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_FALSE(doc->chapters.empty());
    const std::vector<std::string> got = paragraphs(doc->chapters[0].html);
    const std::vector<std::string> expected = {
        opening + " " + full + " it ends.",
        "3. The quick brown fox jumps over the lazy dogs " + hung + " a patent license to some of the parties.",
        "4. The quick brown fox jumps over the lazy dogs " + hung + " order.",
        opening + " " + full + " the end.",
    };
    EXPECT_EQ(got, expected);
}

TEST(PdfLineJoin, LinesOfSpacedScriptsJoinWithASpace) {
    struct Case {
        std::vector<std::string> lines;
        std::string paragraph;
    };
    const std::vector<Case> cases = {
        {{"at home.", "Über alles"}, "at home. Über alles"},
        {{"and", "été"}, "and été"},
        {{"никто", "не знал"}, "никто не знал"},
        {{"λόγος", "και"}, "λόγος και"},
        {{"année", "2024"}, "année 2024"},
        {{"中", "文"}, "中文"},
        {{"1999", "年。"}, "1999年。"},
        {{"他说：", "Hello"}, "他说：Hello"},
        {{"free software", "(and charge"}, "free software (and charge"},
        {{"the licence", "\u201Cwork\u201D"}, "the licence \u201Cwork\u201D"},
        {{"conditions; type", "`show c for details."}, "conditions; type `show c for details."},
        {{"他说", "（好）"}, "他说（好）"},
        {{"हिन्दी भाषा", "में लिखा"}, "हिन्दी भाषा में लिखा"},
        {{"कहा।", "फिर"}, "कहा। फिर"},
        {{"ქართული", "ენა"}, "ქართული ენა"},
        {{"한국어", "문장"}, "한국어 문장"},
        {{"日本語の", "カタカナ"}, "日本語のカタカナ"},
        {{"第１２", "页"}, "第１２页"},
        // Dashes and quotes at the break: apart where the line sets them apart.
        {{"twice \u2013", "while"}, "twice \u2013 while"},
        {{"vu\u201D", "\u2014 twice"}, "vu\u201D \u2014 twice"},
        {{"the word\u2014", "and"}, "the word\u2014and"},
        {{"他说\u2014\u2014", "不行"}, "他说\u2014\u2014不行"},
        {{"\u2014\u2014", "\u2014 好"}, "\u2014\u2014\u2014 好"},
        {{"and", "\u2019quotes\u2019"}, "and \u2019quotes\u2019"},
        // Signs before a word or a number open it.
        {{"each,", "#7 and"}, "each, #7 and"},
        {{"costs", "$5"}, "costs $5"},
        {{"Smith", "& Jones"}, "Smith &amp; Jones"},
        {{"if none of", "-cftuvSUX nor --sort"}, "if none of -cftuvSUX nor --sort"},
        {{"价格", "$5"}, "价格$5"},
        // A sign standing for a word follows a space; one closing up to its number does not.
        {{"copyright,", "\u00AE, \u2122"}, "copyright, \u00AE, \u2122"},
        {{"Signs:", "\u00A9 1887"}, "Signs: \u00A9 1887"},
        {{"3", "\u00D7 4"}, "3 \u00D7 4"},
        {{"at 30", "\u00B0C"}, "at 30\u00B0C"},
        // Letters of the mathematical alphabets are Latin and Greek letters.
        {{"metres and", "\U0001D451 the distance"}, "metres and \U0001D451 the distance"},
        {{"where \U0001D706", "is"}, "where \U0001D706 is"},
        // An address closed by its angle bracket ends a word.
        {{"Foundation, Inc. <https://fsf.org/>", "Everyone is"}, "Foundation, Inc. &lt;https://fsf.org/&gt; Everyone is"},
        // Between signs the line-breaking rules never part, the line broke at a
        // space; where they allow a break (after a slash, a hyphen) it did not.
        {{"loss of * *", "goodwill, work"}, "loss of * * goodwill, work"},
        {{"this definition,", "\u201Dsubmitted\u201D means"}, "this definition, \u201Dsubmitted\u201D means"},
        {{"where x =", "1 and"}, "where x = 1 and"},
        {{"* *", "**********"}, "* * **********"},
        {{"\u597d\u3002", "\u201C\u4f60"}, "\u597d\u3002\u201C\u4f60"},
        {{"\u7684 manpage: dpkg -L |grep", "'/man/' \u548c"}, "\u7684 manpage: dpkg -L |grep &apos;/man/&apos; \u548c"},
        {{"see http://www.apache.org/", "licenses/ for"}, "see http://www.apache.org/licenses/ for"},
        {{"the well-", "known one"}, "the well-known one"},
        {{"Boston, MA 02110-", "1301 USA"}, "Boston, MA 02110-1301 USA"},
        {{"\u4ed6\u8bf4 Debian", "\u201D\u597d"}, "\u4ed6\u8bf4 Debian\u201D\u597d"},
        // Greek's upper stop ends a clause.
        {{"\u0395\u03BB\u03AD\u03BD\u03B7\u00B7", "\u03C4\u03BF"}, "\u0395\u03BB\u03AD\u03BD\u03B7\u00B7 \u03C4\u03BF"},
    };
    for (const Case& c : cases) EXPECT_EQ(pdf_figure_html(c.lines), "<p>" + c.paragraph + "</p>\n") << c.paragraph;
}

// The hyphen at a line end: the book's own words say whether it is part of
// the word ("well-known" written so elsewhere, "known" a word of its own) or
// only the layout's ("document" written whole elsewhere, "cence" no word).
TEST(PdfLineJoin, LineEndHyphensByWhatTheBookShows) {
    const std::string book =
        "This document is a short one, and a well known text.\n"
        "The docu-\nment says what the Li-\ncence allows for non-\nfree works\n"
        "and the well-\nknown rule of the post office box 02110-\n1301 in the text\n"
        "that is non-free and every-\nthing in it is free to read.\n\n"
        "A soft hyph\u00AD\nen goes always.";
    std::string text = book;
    join_broken_words(text);
    EXPECT_EQ(text,
              "This document is a short one, and a well known text.\n"
              "The document says what the Licence allows for non-\nfree works\n"
              "and the well-\nknown rule of the post office box 02110-\n1301 in the text\n"
              "that is non-free and everything in it is free to read.\n\n"
              "A soft hyphen goes always.");
    // A word of the book after a piece of three letters or more keeps its
    // hyphen; so does a prefix the book joins to others with one. A short
    // word after the cut ("sure", "one"), a piece of two letters ("in",
    // "de" of "de-facto"), tells nothing: the book cuts words.
    text = "A de-facto rule for the purpose of this document, make sure that any\n"
           "non-permissive text is a general-\npurpose one that you mea-\nsure, with a\n"
           "non-\nexclusive right, de-\nrived from the docu-\nment itself. Let every-\none in\n"
           "the form in-\nform us.";
    join_broken_words(text);
    EXPECT_EQ(text,
              "A de-facto rule for the purpose of this document, make sure that any\n"
              "non-permissive text is a general-\npurpose one that you measure, with a\n"
              "non-\nexclusive right, derived from the document itself. Let everyone in\n"
              "the form inform us.");
    // Where the book tells nothing of a compound, the hyphenation patterns
    // do: a typesetter breaks a word only where they allow ("docu-ment",
    // "royalty" at "roy-al-ty"), so a hyphen at a point they do not allow is
    // the word's own ("machine-readable", "mouse-clicks").
    text = "The document is a short text, and a royalty is paid for it in full.\n"
           "Send the machine-\nreadable code, with mouse-\nclicks, royal-\nty and docu-\nment.";
    join_broken_words(text);
    EXPECT_EQ(text,
              "The document is a short text, and a royalty is paid for it in full.\n"
              "Send the machine-\nreadable code, with mouse-\nclicks, royalty and document.");
    // A font that maps its hyphen to the non-breaking one: the same.
    text = "The postmaster of the town is in the office.\nAsk the postmas\u2011\nter, not the clerk.";
    join_broken_words(text);
    EXPECT_EQ(text, "The postmaster of the town is in the office.\nAsk the postmaster, not the clerk.");
    // Where the book shows neither, the dictionary does: a hyphen between
    // two words it knows whose join it does not know is a compound's; one
    // whose join it knows is a cut, whatever its pieces ("car-pet").
    text = "The document is a short text.\nThe docu-\nment is interface-\ncompatible, with NON-\n"
           "INFRINGEMENT, a car-\npet and with-\nout it.";
    join_broken_words(text);
    EXPECT_EQ(text,
              "The document is a short text.\nThe document is interface-\ncompatible, with NON-\n"
              "INFRINGEMENT, a carpet and without it.");
    // A short word the book shows on its own before a longer one it shows
    // so is a compound's where the dictionary does not know their join
    // ("so-called"), and a cut where it does ("in-stance").
    text = "It is so, as it is called: a stance in the document.\nThe so-\ncalled rule, for in-\nstance, and the docu-\nment.";
    join_broken_words(text);
    EXPECT_EQ(text, "It is so, as it is called: a stance in the document.\nThe so-\ncalled rule, for instance, and the document.");
    // A piece before a word the book uses alone is a compound's, unless the
    // dictionary knows the two as one word.
    text = "The document stands as it is.\nThe docu-\nment, that everyone under-\nstands, stays.";
    join_broken_words(text);
    EXPECT_EQ(text, "The document stands as it is.\nThe document, that everyone understands, stays.");
    // A book that cuts no word it shows whole elsewhere is not hyphenated:
    // its line-end hyphens are the words' own, whatever their pieces.
    text = "Formats such as standard-\nconforming HTML, and the right to bring cross-\nclaims stay as written.";
    join_broken_words(text);
    EXPECT_EQ(text, "Formats such as standard-\nconforming HTML, and the right to bring cross-\nclaims stay as written.");
}

// Pages of a 12 pt font whose characters are half an em wide but "i", a
// quarter: where each line ends is measured, and tells paragraphs apart
// where a guess from its characters could not.
std::string measured_pages_pdf(const std::vector<std::string>& contents) {
    std::string widths;
    for (int c = 32; c < 127; ++c) widths += c == 'i' ? " 250" : " 500";
    std::vector<std::string> objects = {pdf_obj(5, "<< /Type /Font /Subtype /TrueType /BaseFont /Test /FirstChar 32 "
                                                   "/LastChar 126 /Widths [" + widths + "] /Encoding /WinAnsiEncoding >>")};
    int n = 10;
    for (const std::string& content : contents) {
        objects.push_back(pdf_obj(n, fmt::format("<< /Type /Page /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R "
                                                 ">> >> /Contents {} 0 R >>", n + 1)));
        objects.push_back(pdf_stream(n + 1, "", content, true));
        n += 2;
    }
    return pdf_file(objects);
}

// Words of `letter` `n` characters long in all, as a line shows them.
std::string words_of(char letter, std::size_t n) {
    std::string out;
    while (out.size() < n) out += (out.size() % 5 == 4) ? ' ' : letter;
    if (out.back() == ' ') out.back() = letter;
    return out;
}

// Paragraphs without their spaces: how the lines of made-up words join is no matter here.
std::vector<std::string> unspaced(std::vector<std::string> paragraphs) {
    for (std::string& p : paragraphs) std::erase(p, ' ');
    return paragraphs;
}

std::string placed_lines(const std::vector<std::pair<std::pair<int, int>, std::string>>& lines) {
    std::string out;
    for (const auto& [at, text] : lines) out += fmt::format("BT /F1 12 Tf {} {} Td ({}) Tj ET\n", at.first, at.second, text);
    return out;
}

// A list item one short line long before an indented paragraph ends where
// its line does; an item's wrapped lines go on at their hanging place. The
// text block runs from 72 to 552 points: 80 characters.
// A table cell's word cut at the column's edge, where only hyphenation and
// the dictionary can tell: a cut the patterns allow goes, a compound's
// hyphen and one nothing can tell about stay.
TEST(PdfLineJoin, AHyphenInAWrappedCellByThePatterns) {
    const struct {
        const char* before;
        const char* after;
        bool cut;
    } cases[] = {
        {"Name\tMODIFICA-", "TIONS", true},
        {"Termina-", "tion", true},
        {"interface-", "compatible", false},  // two words the dictionary knows, their join none
        {"02110-", "1301", false},            // no word before the hyphen
        {"\u6587\u5B57-", "\u6587\u5B57", false},  // no English to tell by
        {"Termina", "tion", false},           // no hyphen
    };
    for (const auto& c : cases) EXPECT_EQ(hyphen_cut_by_patterns(c.before, c.after), c.cut) << c.before << c.after;
}

TEST(PdfLineJoin, ListItemsEndWhereTheirLinesAreMeasuredToEnd) {
    const std::string content = placed_lines({
        {{96, 700}, words_of('a', 76)},
        {{72, 682}, words_of('b', 80)},
        {{72, 664}, "bb end."},
        {{72, 646}, "1. " + words_of('c', 60)},
        {{96, 628}, words_of('d', 76)},
        {{72, 610}, "dd end."},
        {{72, 592}, "2. " + words_of('e', 77)},
        {{90, 574}, words_of('f', 77)},
        {{90, 556}, "ff end."},
    });
    auto doc = read_pdf_text(measured_pages_pdf({content}), "/books/list.pdf");
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->chapters.size(), 1u);
    EXPECT_EQ(unspaced(paragraphs(doc->chapters[0].html)),
              unspaced({words_of('a', 76) + words_of('b', 80) + "bb end.", "1. " + words_of('c', 60),
                        words_of('d', 76) + "dd end.", "2. " + words_of('e', 77) + words_of('f', 77) + "ff end."}));
}

// Prose set without indents: the last line of a page tells by where it ends
// whether the next page's first line goes on with its paragraph, however
// many characters it holds (a line of narrow letters ends short).
TEST(PdfLineJoin, PageBreaksByWhereThePagesLastLineEnds) {
    const std::string full = words_of('a', 80);
    const std::string narrow = words_of('i', 80);  // 80 characters ending at 312 points
    for (const bool short_last : {false, true}) {
        const std::string last = short_last ? narrow : words_of('b', 80);
        const std::string pdf = measured_pages_pdf({
            placed_lines({{{72, 700}, full}, {{72, 682}, full}, {{72, 664}, last}}),
            placed_lines({{{72, 700}, words_of('c', 80)}, {{72, 682}, full}, {{72, 664}, "dd end."}}),
        });
        auto doc = read_pdf_text(pdf, "/books/block.pdf");
        ASSERT_TRUE(doc) << doc.error();
        ASSERT_EQ(doc->chapters.size(), 1u);
        const std::string first = full + " " + full + " " + last;
        const std::string second = words_of('c', 80) + " " + full + " dd end.";
        const std::vector<std::string> expected =
            short_last ? std::vector<std::string>{first, second} : std::vector<std::string>{first + " " + second};
        EXPECT_EQ(unspaced(paragraphs(doc->chapters[0].html)), unspaced(expected))
            << short_last;
    }
}

// A book of poems only, left-set or centred: no line shows the measure of
// the text block, and every line, as long as the others, is a line of its own.
TEST(PdfLineJoin, PoemsOnlyKeepEachLine) {
    const std::vector<std::string> verse = {"Rose is red and", "sky is so blue,", "sugar is sweet,", "and so are you."};
    for (const bool centred : {false, true}) {
        std::vector<std::vector<PlacedLine>> pages;
        for (int p = 0; p < 3; ++p) {
            std::vector<PlacedLine> lines;
            for (std::size_t k = 0; k < verse.size(); ++k) {
                lines.push_back({centred ? 165.0 : 72.0, 700 - 16.0 * static_cast<double>(k), 12, verse[k]});
            }
            lines.push_back({centred ? 198.0 : 72.0, 620, 12, fmt::format("19{}", 25 + 3 * p)});
            pages.push_back(lines);
        }
        auto doc = read_pdf_text(book_pdf(pages), "/books/verse.pdf");
        ASSERT_TRUE(doc) << doc.error();
        std::vector<std::string> expected;
        for (int p = 0; p < 3; ++p) {
            expected.insert(expected.end(), verse.begin(), verse.end());
            expected.push_back(fmt::format("19{}", 25 + 3 * p));
        }
        std::vector<std::string> got;
        for (const auto& c : doc->chapters) {
            for (std::string& para : paragraphs(c.html)) got.push_back(std::move(para));
        }
        EXPECT_EQ(got, expected) << (centred ? "centred" : "left-set");
    }
}

// Prose with first-line indents: a page's first line at the edge right over
// an indented paragraph is the last line of the page before's paragraph
// where that page ended in a full line, and a paragraph of its own where it
// ended short.
TEST(PdfLineJoin, AFirstLineOverAnIndentedParagraph) {
    const std::string full = words_of('a', 80);
    for (const bool short_last : {false, true}) {
        const std::string last = short_last ? "bb end." : words_of('b', 80);
        const std::string pdf = measured_pages_pdf({
            placed_lines({{{90, 700}, words_of('a', 76)}, {{72, 682}, full}, {{72, 664}, last}}),
            placed_lines({{{72, 700}, "A line."}, {{90, 682}, words_of('c', 76)}, {{72, 664}, full}, {{72, 646}, "dd end."}}),
        });
        auto doc = read_pdf_text(pdf, "/books/block.pdf");
        ASSERT_TRUE(doc) << doc.error();
        ASSERT_EQ(doc->chapters.size(), 1u);
        const std::string first = words_of('a', 76) + " " + full + " " + last;
        const std::string second = words_of('c', 76) + " " + full + " dd end.";
        const std::vector<std::string> expected = short_last ? std::vector<std::string>{first, "A line.", second}
                                                             : std::vector<std::string>{first + " A line.", second};
        EXPECT_EQ(unspaced(paragraphs(doc->chapters[0].html)), unspaced(expected)) << short_last;
    }
}

}  // namespace
}  // namespace kordo::core
