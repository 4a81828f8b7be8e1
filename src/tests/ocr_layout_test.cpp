// A scanned book laid out from its recognised lines as scanners and phones
// leave them: sizes from the width of the characters, each page against its
// own text block, what the scanner adds (specks, misread page numbers) left
// out of the book.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/import/pdf_reader.hpp"
#include "src/commands/ocr/ocr_layout.hpp"
#include "src/tests/ocr_layout_test_util.hpp"

namespace kordo::app {
namespace {

using testing::line;
using testing::run;

struct Laid {
    std::string text;
    std::size_t running = 0;
    std::vector<std::string> titles;
};

// The book's text, the running lines that went, and its chapters' titles.
Laid lay_out(const std::vector<OcrPageLayout>& pages) {
    core::PdfLeftOut left_out;
    std::vector<std::string> apart;
    Laid out;
    out.text = ocr_book_text(std::vector<std::string>(pages.size()), pages, "zh-hans", &left_out, &apart);
    out.running = left_out.running_lines;
    for (const auto& c : core::ocr_text_to_document(out.text, "扫描书", {}, std::nullopt, {}, apart).chapters) {
        out.titles.push_back(c.title);
    }
    return out;
}

const std::string IN = "\u3000\u3000";

// Lines 30 apart with characters 20 wide on a text block 700 wide. A box's
// height says little of a line's size (grain and blur make boxes of one size
// differ by a sixth); the width of its characters says it.
TEST(OcrLayout, LinesAreSizedByTheWidthOfTheirCharacters) {
    // A running header set smaller, centred over the text and, on pages
    // that begin no chapter, no further from it than a line and a tenth: it
    // stands outside the text by its size.
    std::vector<OcrPageLayout> headed(4);
    for (std::size_t p = 0; p < headed.size(); ++p) {
        headed[p].boxes = {line("又向人家啄大屋录", 294, 0, 406, 19)};
        const double top = p % 2 ? 32 : 110;
        if (p % 2 == 0) headed[p].boxes.push_back(line(p ? "第二回山中" : "第一回山外", 250, 50, 450, 40));
        for (int i = 0; i < 6; ++i) {
            const bool first = i % 3 == 0, last = i % 3 == 2;
            headed[p].boxes.push_back(line(last ? "乙乙。" : run("甲", first ? 33 : 35), first ? 40 : 0, top + 30 * i,
                                           last ? 60 : 700));
        }
    }
    const Laid h = lay_out(headed);
    EXPECT_EQ(h.text.find("又向"), std::string::npos) << h.text;
    EXPECT_EQ(h.running, 4u);

    // Notes at the foot whose labels are bracketed, set smaller and closer:
    // the text's lines above keep their spacing, its paragraphs run on.
    std::vector<OcrPageLayout> noted(1);
    for (int i = 0; i < 18; ++i) {
        const bool first = i % 2 == 0;
        noted[0].boxes.push_back(line(first ? run("丙", 33) : run("丁", 20) + "。", first ? 40 : 0, 30 * i, first ? 700 : 420));
    }
    for (int i = 0; i < 6; ++i) {
        noted[0].boxes.push_back(line("[" + std::to_string(i + 1) + "]" + run("注", 20), 0, 560 + 24 * i, 300, 15));
    }
    const Laid n = lay_out(noted);
    std::string paragraphs;
    for (int i = 0; i < 9; ++i) paragraphs += (i ? "\n\n" : "") + IN + run("丙", 33) + "\n" + run("丁", 20) + "。";
    EXPECT_EQ(n.text.substr(0, paragraphs.size()), paragraphs) << n.text;

    // A heading of characters half as wide again as the body's, its box
    // hardly taller than the body's tallest, its lost space given back.
    std::vector<OcrPageLayout> titled(1);
    const std::vector<double> heights = {24, 30, 28, 31, 24, 30};
    titled[0].boxes = {line("第二章君问归期未有期", 100, 0, 400, 33)};
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const bool first = i % 3 == 0, last = i % 3 == 2;
        titled[0].boxes.push_back(line(last ? "乙乙。" : run("甲", first ? 33 : 35), first ? 40 : 0,
                                       80 + 40 * static_cast<double>(i), last ? 60 : 700, heights[i]));
    }
    const Laid t = lay_out(titled);
    EXPECT_EQ(t.titles, std::vector<std::string>{"第二章 君问归期未有期"}) << t.text;
    // A space read between 第 and its number goes as one within the number does.
    const std::string reply =
        R"({"code":100,"data":[{"text":"第 二章君问","score":0.9,"box":[[0,0],[300,0],[300,40],[0,40]]}]})";
    EXPECT_EQ(parse_ocr_page_result("/nonexistent/page.png", 0, reply, "zh-hans", "horizontal").layout.boxes.at(0).text,
              "第二章君问");
}

// What a scanner adds at a page's edge is none of the book's: a speck read
// as a mark alone above a page's header, no larger than a character, goes;
// the header stays a running line as on the pages around, and the page's
// paragraphs run on as theirs do.
TEST(OcrLayout, ASpeckAboveAPagesHeaderIsNoneOfTheBook) {
    std::vector<OcrPageLayout> pages(4);
    std::string book;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        if (p == 2) b.push_back(line("\u3001", 30, -40, 44, 16));
        b.push_back(line("又向人家啄大屋录", 294, 0, 406, 19));
        for (int i = 0; i < 6; ++i) {
            const bool first = i % 3 == 0, last = i % 3 == 2;
            const std::string text = last ? "乙乙。" : run("甲", first ? 33 : 35);
            b.push_back(line(text, first ? 40 : 0, 40 + 30 * i, last ? 60 : 700));
            book += (first ? (book.empty() ? IN : "\n\n" + IN) : "\n") + text;
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.text, book);
    EXPECT_EQ(laid.running, 4u);
}

// A page number read on one row with its running header, misread (a 3
// taken for a 2, a 4 for a Y): it stands where the pages around show theirs,
// and goes with its header. A paragraph's line that opens with a quotation
// mark, its ink half a character in, goes on in its paragraph.
TEST(OcrLayout, APageNumberBesideItsHeaderIsThePagesWhateverItReads) {
    std::vector<OcrPageLayout> pages(5);
    const std::vector<std::string> read = {"", "2", "2", "Y", "5"};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b = {line(read[p].empty() ? "北土非吾愿集" : "北土非吾愿集\t" + read[p], 0, 0, 120, 18)};
        if (!read[p].empty()) b = {line("北土非吾愿集", 0, 0, 120, 18), line(read[p], 690, 0, 700, 18)};
        b.push_back(line(run("甲", 33), 40, 60, 700));
        b.push_back(line("\u201Cmac\u201D" + run("乙", 30), 9, 90, 700));
        b.push_back(line("丙丙。", 0, 120, 60));
        b.push_back(line(run("丁", 33), 40, 150, 700));
        b.push_back(line("戊戊。", 0, 180, 60));
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.text.find("北土"), std::string::npos) << laid.text;
    EXPECT_EQ(laid.running, 5u);  // a header and its number are one running line
    std::string book;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        book += (p ? "\n\n" : "") + IN + run("甲", 33) + "\n\u201Cmac\u201D" + run("乙", 30) + "\n丙丙。\n\n" + IN +
                run("丁", 33) + "\n戊戊。";
    }
    EXPECT_EQ(laid.text, book);
}

// A footer row of a title and the page's number under every page, the number
// on one page read with a speck beside it as a letter ("1/4i"): that number
// is the page's all the same, and its row goes as the others do, so that
// the page's lines are measured against its text block, not the footer's
// width.
TEST(OcrLayout, APageNumberReadWithASpeckAsALetterIsThePages) {
    std::vector<OcrPageLayout> pages(4);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        for (int i = 0; i < 6; ++i) b.push_back(line(i % 3 == 0 ? run("甲", 15) : run("乙", 17), i % 3 == 0 ? 40 : 0, 30 * i, 340));
        b.push_back(line("http://localhost/book.html", 0, 300, 300, 18));
        b.push_back(line(std::to_string(p + 1) + "/4" + (p == 0 ? "i" : ""), 660, 300, 700, 18));
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.text.find("http"), std::string::npos) << laid.text;
    EXPECT_EQ(laid.text.find("/4"), std::string::npos) << laid.text;
    const std::string para = IN + run("甲", 15) + "\n" + run("乙", 17) + "\n" + run("乙", 17);
    EXPECT_EQ(laid.text.find(para), 0u) << laid.text;
}

// A page number read on one page only (the scan lost the others'): it is
// the page's by where it stands, at the text block's edge on a row in the
// page's margin, far from the header beside it. A number at a row's end
// among the text's lines is the text's.
TEST(OcrLayout, APageNumberAloneInItsPagesMarginIsThePages) {
    std::vector<OcrPageLayout> pages(5);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b = {line("北土非吾愿集", 0, 0, 120, 18)};
        if (p == 2) b.push_back(line("3", 680, 0, 700, 18));
        b.push_back(line(run("甲", 33), 40, 60, 700));
        b.push_back(line(run("乙", 35), 0, 90, 700));
        b.push_back(line("丙丙。", 0, 120, 60));
    }
    pages[4].boxes.push_back(line("丁丁丁丁", 40, 150, 120));
    pages[4].boxes.push_back(line("12", 680, 150, 700));
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.text.find("北土"), std::string::npos) << laid.text;
    EXPECT_EQ(laid.text.find("3"), std::string::npos) << laid.text;
    EXPECT_NE(laid.text.find("12"), std::string::npos) << laid.text;
}

// What a scan does to where lines start, mended by the page's own text
// block: its edge is where most lines start, whatever specks before two
// lines or a line read a little right show; a full line whose box took in a
// speck left of the edge begins at it; a colon or a comma that stands left
// of the edge before a line at it is dust; an item whose label lost its stop
// between the items before and after it begins its item as they do.
TEST(OcrLayout, LineStartsAreReadAgainstThePagesOwnTextBlock) {
    std::vector<OcrPageLayout> page(1);
    page[0].boxes = {line(run("甲", 33), 40, 0, 700),       line(run("甲", 35), 7, 30, 707),
                     line("甲甲。", 0, 60, 60),             line("1.乙乙乙乙。", 0, 90, 120),
                     line("2丙丙丙丙。", 0, 120, 110),       line("3.丁丁丁丁。", 0, 150, 120),
                     line(run("戊", 33), 40, 180, 700),     line("\uFF1A" + run("己", 35), -9, 210, 700),
                     line("己己。", 0, 240, 60),            line(run("庚", 33), 40, 270, 700)};
    std::string more;
    for (int i = 0; i < 10; ++i) {
        // Two full lines whose boxes took in a speck left of the edge.
        page[0].boxes.push_back(line(run("辛", 35), i == 3 ? -14 : i == 4 ? -12 : 0, 300 + 30 * i, 700));
        more += "\n" + run("辛", 35);
    }
    page[0].boxes.push_back(line("辛。", 0, 600, 40));
    EXPECT_EQ(lay_out(page).text, IN + run("甲", 33) + "\n" + run("甲", 35) + "\n甲甲。\n\n1.乙乙乙乙。\n\n2.丙丙丙丙。\n\n"
                                      "3.丁丁丁丁。\n\n" + IN + run("戊", 33) + "\n" + run("己", 35) + "\n己己。\n\n" + IN +
                                      run("庚", 33) + more + "\n辛。");
}

// A paragraph's short last line whose box took in a speck left of the
// block's edge, where a heading set larger starts as far left: the line goes
// on its paragraph at the edge, and the heading's start makes no edge that
// sets the page's lines in.
TEST(OcrLayout, AShortLineWhoseBoxBeginsLeftOfTheEdgeGoesOnItsParagraph) {
    std::vector<OcrPageLayout> pages(2);
    std::string tail;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        pages[p].boxes = {line(p ? "第四章源码" : "第三章源码", -16, 0, 134, 30)};
        for (int k = 0; k < 3; ++k) {
            const double top = 80 + 90 * k;
            const bool stray = k == 1;
            pages[p].boxes.push_back(line(run("甲", 33), 40, top, 700));
            pages[p].boxes.push_back(line(run("乙", 35), 0, top + 30, 700));
            pages[p].boxes.push_back(line("丙丙。", stray ? -16 : 0, top + 60, 60));
        }
    }
    for (int k = 0; k < 3; ++k) tail += (k ? "\n\n" : "") + IN + run("甲", 33) + "\n" + run("乙", 35) + "\n丙丙。";
    const std::string text = lay_out(pages).text;
    EXPECT_TRUE(text.ends_with(tail)) << text;
}

// Verse set in a column narrower than the page: a chapter's heading set
// larger, alone between wide gaps, spans the column and starts left of it.
// It is a heading for all it reaches, and so is one whose characters are
// clearly wider than the body's though its box is no taller, one that ran
// to the column's edge, its last character on the line under it (also
// where its box was read hardly taller than the body's, and the rest stands
// further under it than that box's height tells), and one wrapped whose
// second line's box was read a fifth lower than the first's.
TEST(OcrLayout, AHeadingSetLargerAloneIsOneHoweverFarItReaches) {
    const std::string verse = run("甲", 6) + "，" + run("乙", 6) + "。";  // 14 characters, 280 wide
    std::vector<OcrPageLayout> pages(6);
    pages[0].boxes = {line("第一章此道昔归顺", 20, 0, 260, 30)};
    pages[1].boxes = {line("第二章闻道欲来相问讯", -20, 0, 280, 30)};
    pages[2].boxes = {line("第三章清江一曲抱村流", 0, 0, 260, 20)};
    pages[3].boxes = {line("第四章春风不度玉门关", 0, 0, 280, 30), line("外", 0, 38, 34, 30)};
    pages[4].boxes = {line("第五章长河", 0, -40, 150, 36), line("落日圆大漠", 0, 2, 150, 28)};
    pages[5].boxes = {line("第六章白日依山尽黄河", 0, 0, 280, 22), line("流", 0, 38, 28, 24)};
    for (auto& page : pages) {
        for (int i = 0; i < 8; ++i) page.boxes.push_back(line(verse, 0, 80 + 30 * i, 280));
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, (std::vector<std::string>{"第一章 此道昔归顺", "第二章 闻道欲来相问讯", "第三章 清江一曲抱村流",
                                                     "第四章 春风不度玉门关外", "第五章 长河落日圆大漠",
                                                     "第六章 白日依山尽黄河流"}))
        << laid.text;
}

// A heading in the body's size at the margin, alone between wide gaps on
// pages whose paragraphs begin at an indent, where no gap parts paragraphs:
// the gaps set it apart, and its lost spaces come back as a larger one's do.
TEST(OcrLayout, AHeadingAloneBetweenGapsOnAnIndentedPageIsSetApart) {
    std::vector<OcrPageLayout> pages(2);
    const std::vector<std::string> heads = {"Chapter4Scope", "Chapter5 Revised Versions of thisLicense"};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b = {line(heads[p], 0, 0, 20.0 * static_cast<double>(heads[p].size()) / 2)};
        for (int i = 0; i < 6; ++i) {
            const bool first = i % 3 == 0, last = i % 3 == 2;
            b.push_back(line(last ? "end of it." : run("text ", first ? 13 : 14), first ? 40 : 0, 80 + 30 * i,
                             last ? 100 : 700));
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, (std::vector<std::string>{"Chapter 4 Scope", "Chapter 5 Revised Versions of thisLicense"}))
        << laid.text;
}

// A chapter's title alone at the head of its page, its running footer in the
// very words at the body's indent under it: the footer goes, and its indent
// makes no text of the heading.
TEST(OcrLayout, AFooterInTheHeadingsWordsLendsItNoIndent) {
    std::vector<OcrPageLayout> pages(4);
    const char* chapter[] = {"Chapter 1", "Chapter 1", "Chapter 2", "Chapter 2"};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b = {line(chapter[p], 40, 400, 130, 15)};
        if (p % 2 == 0) {
            b.push_back(line(chapter[p], 0, 20, 180, 40));
            if (p == 0) continue;
        }
        for (int i = 0; i < 9; ++i) {
            const bool first = i % 3 == 0, last = i % 3 == 2;
            b.push_back(line(last ? "end of it." : run("text ", first ? 13 : 14), first ? 40 : 0, 80 + 30 * i,
                             last ? 100 : 700));
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, (std::vector<std::string>{"Chapter 1", "Chapter 2"})) << laid.text;
    EXPECT_EQ(laid.text.find(IN + "Chapter"), std::string::npos) << laid.text;
}

// A heading set wide at a column's top, standing in from both edges alike
// by less than a centred line's margin: on a page whose paragraphs begin at
// the margin, parted by gaps, it is no indented first line but the heading.
// Where the page's paragraphs are indented, such a line is one of them.
TEST(OcrLayout, ALineStandingInAlikeOnAPageWithoutIndentsIsCentred) {
    std::vector<OcrPageLayout> pages(2);
    pages[0].boxes = {line("第一百二十一章朱雀桥边野草花", 40, 0, 660, 22)};
    for (int i = 0; i < 6; ++i) {
        const bool last = i % 3 == 2;
        pages[0].boxes.push_back(line(last ? "乙乙。" : run("甲", 35), 0, 40 + 30 * i + (i >= 3 ? 6 : 0), last ? 60 : 700));
    }
    pages[1].boxes = {line("第二卷", 300, 0, 360, 22)};
    for (int i = 0; i < 6; ++i) {
        const bool first = i % 3 == 0, last = i % 3 == 2;
        pages[1].boxes.push_back(line(last ? "乙乙。" : first ? run("丙", 31) : run("甲", 35), first ? 40 : 0, 60 + 30 * i,
                                      last ? 60 : first ? 660 : 700));
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, (std::vector<std::string>{"第一百二十一章 朱雀桥边野草花", "第二卷"})) << laid.text;
    EXPECT_NE(laid.text.find(IN + run("丙", 31) + "\n"), std::string::npos) << laid.text;
}

// A title of words in characters a third wider than the body's, its box
// read hardly taller, so long that it stands in from both edges about as far
// as the paragraphs' indent, wide gaps above and below it, or above it and a
// paragraph's gap under it (its own line taller than the body's): a heading,
// no paragraph's first line. A line of the body's characters standing so
// between wide gaps stays the indented first line it is.
TEST(OcrLayout, ALongTitleOfWiderWordsAtTheIndentIsAHeading) {
    const std::string title = "Chapter 3 Basic Permissions and Their Conditions";
    const std::string close = "Chapter 5 Conveying Verbatim Copies of the Sourc";
    const double wide = 1.3 * 18.2 * 0.55 * static_cast<double>(title.size());
    const std::string plain = run("word ", 12) + "ok";
    std::vector<OcrPageLayout> pages(3);
    pages[0].boxes = {line(title, (700 - wide) / 2, 0, (700 + wide) / 2, 23)};
    pages[1].boxes = {line(plain, 40, 0, 660)};
    pages[2].boxes = {line(close, (700 - wide) / 2, 0, (700 + wide) / 2, 23)};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const double top = p == 2 ? 38 : 60;
        for (int i = 0; i < 6; ++i) {
            const bool first = i % 3 == 0, last = i % 3 == 2;
            pages[p].boxes.push_back(line(last ? "end of it." : run("text ", first ? 13 : 14), first ? 40 : 0,
                                          top + 30 * i, last ? 100 : 700));
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, (std::vector<std::string>{title, close})) << laid.text;
    EXPECT_EQ(laid.text.find(IN + "Chapter"), std::string::npos) << laid.text;
    EXPECT_NE(laid.text.find(IN + plain), std::string::npos) << laid.text;
}

// Chapter titles at the head of their pages, at the margin, in characters
// half as wide again as the body's and boxes a sixth taller (a turned page's
// boxes blur that), a little less than a wide gap over the text: each is a
// heading, a long one too, and none runs on from the full line that closed
// the page before.
TEST(OcrLayout, ALongTitleInWiderCharactersAtAPagesHeadIsAHeading) {
    const std::vector<std::string> titles = {"Chapter 2 TERMINATION", "Chapter 3 Conveying Modified Source Versions",
                                             "Chapter 4 Limitations and Disclaimers of It"};
    std::vector<OcrPageLayout> pages(titles.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const double wide = 1.55 * 7.0 * static_cast<double>(titles[p].size());
        pages[p].boxes = {line(titles[p], 0, 0, wide, 23.4)};
        for (int i = 0; i < 6; ++i) {
            const bool first = i % 3 == 0;
            pages[p].boxes.push_back(line(first ? run("text ", 19) + "go" : run("text ", 19) + "on.", first ? 28 : 0,
                                          43 + 30 * i, 700));
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, titles) << laid.text;
}

// Headings of Latin letters set wide over a text of CJK paragraphs indented
// two characters, their boxes hardly taller than the body's: one standing
// in alike from both edges by less than that indent is no paragraph's first
// line; one centred and wrapped goes on in the centred lines under it while
// the first word of each would not have fit on the line above, and two
// centred headings that would have fit on one line stay two.
TEST(OcrLayout, HeadingsCentredOnTheBlockAreToldByTheirPlaceAndTheirWrap) {
    std::vector<OcrPageLayout> pages(3);
    pages[0].boxes = {line("Chapter 6 TRANSLATION", 26, 0, 674, 20)};
    pages[1].boxes = {line("Chapter 5 FUTURE", 86, 0, 614, 23), line("REVISIONS OF THIS", 69.5, 40, 630.5, 21),
                      line("LICENSE", 234.5, 80, 465.5, 21)};
    pages[2].boxes = {line("Part Two", 218, 0, 482, 23), line("Chapter 7", 234.5, 40, 465.5, 21)};
    for (auto& page : pages) {
        for (int i = 0; i < 6; ++i) {
            const bool first = i % 3 == 0, last = i % 3 == 2;
            page.boxes.push_back(line(last ? "乙乙。" : run("甲", first ? 33 : 35), first ? 40 : 0, 140 + 30 * i, last ? 60 : 700));
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, (std::vector<std::string>{"Chapter 6 TRANSLATION", "Chapter 5 FUTURE REVISIONS OF THIS LICENSE",
                                                     "Part Two", "Chapter 7"}))
        << laid.text;
}

// A chapter title set at the margin and wrapped onto three lines, only the
// width of its characters telling its size: in characters twice as wide as
// the body's, its box no taller than a tenth over the body's and its later
// lines', capitals all, no taller than the body's; or set closer, at the
// body's own line step, its later lines of capitals or of a word or two
// measuring wider a character than its first. It is one heading, and the
// paragraph under it stays the paragraph's.
TEST(OcrLayout, AHeadingWrappedAtTheMarginIsOne) {
    struct Row {
        const char* text;
        double top, ratio, height;
    };
    struct Case {
        std::vector<Row> first, second;
        std::vector<std::string> titles;
    };
    const std::vector<Case> cases = {
        {{{"Chapter5FUTURE", 0, 2, 23}, {"REVISIONS OF THIS", 40, 2, 20}, {"LICENSE", 80, 2, 20}},
         {{"Chapter 6", 0, 2, 23}},
         {"Chapter 5 FUTURE REVISIONS OF THIS LICENSE", "Chapter 6"}},
        {{{"Chapter 5 AGGREGATION", 0, 1.8, 22}, {"WITH INDEPENDENT", 29, 2.0, 22}, {"WORKS", 58, 2.3, 22}},
         {{"Chapter 6 TERMINATION", 0, 1.8, 22}},
         {"Chapter 5 AGGREGATION WITH INDEPENDENT WORKS", "Chapter 6 TERMINATION"}},
    };
    for (const Case& c : cases) {
        std::vector<OcrPageLayout> pages(2);
        // The body's characters 18.2 wide (a Latin one counts half); the title's `ratio` times that.
        for (std::size_t p = 0; p < 2; ++p) {
            for (const Row& r : p == 0 ? c.first : c.second) {
                const double width = 18.2 * r.ratio * 0.55 * static_cast<double>(std::string_view(r.text).size());
                pages[p].boxes.push_back(line(r.text, 0, r.top, width, r.height));
            }
            for (int i = 0; i < 6; ++i) {
                const bool last = i % 3 == 2;
                pages[p].boxes.push_back(line(last ? "end of it." : run("text ", 14), 0, 140 + 30 * i, last ? 100 : 700));
            }
        }
        const Laid laid = lay_out(pages);
        EXPECT_EQ(laid.titles, c.titles) << laid.text;
    }
}

// A dialogue book: its quoted replies, their boxes taller for the quotation
// marks, make the body's measured height a little more than a paragraph
// line's. A chapter title at a page's top, in characters a third wider than
// the body's, its box a pixel lower than that height yet taller than a
// paragraph line's, with a paragraph's gap under it, is a heading.
TEST(OcrLayout, ATitleOfWiderCharactersABoxAsTallAsTheBodysIsAHeading) {
    const std::string reply = "\u201C" + run("乙", 5) + "\u3002\u201D";  // 8 characters, 160 wide
    std::vector<OcrPageLayout> pages(3);
    pages[1].boxes = {line("第二章金陵津渡小山楼", 0, 0, 270, 21)};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const double top = p == 1 ? 36 : 0;
        pages[p].boxes.push_back(line(run("甲", 33), 40, top, 700, 20));
        pages[p].boxes.push_back(line(run("甲", 35), 0, top + 30, 700, 20));
        pages[p].boxes.push_back(line("甲甲。", 0, top + 60, 60));
        for (int i = 0; i < 5; ++i) pages[p].boxes.push_back(line(reply, 40, top + 87 + 30 * i, 200, 22));
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles.back(), "第二章 金陵津渡小山楼") << laid.text;
    EXPECT_NE(laid.text.find(IN + reply), std::string::npos) << laid.text;
}

// A book of verse, its lines ending short of the edge on every page but
// one, where a chapter opens over a paragraph of full lines: that page is
// read against the block its own lines show, and its heading, centred on
// it, is one.
TEST(OcrLayout, APageWiderThanTheVersePagesIsReadAgainstItsOwnBlock) {
    const std::string verse = run("甲", 5) + "，" + run("乙", 5) + "。";  // 12 characters, 240 wide
    std::vector<OcrPageLayout> pages(4);
    pages[1].boxes = {line("第二回春山夜静愁闻", 215, 0, 485, 30), line(run("丙", 33), 40, 45, 700),
                      line(run("丙", 35), 0, 75, 700), line("丙丙。", 0, 105, 60)};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const double top = p == 1 ? 150 : 0;
        for (int i = 0; i < 8; ++i) pages[p].boxes.push_back(line(verse, 100, top + 30 * i, 340));
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, (std::vector<std::string>{"前言", "第二回 春山夜静愁闻"})) << laid.text;
}

// Pages set in two columns under a running header and its page number:
// each column is read down before the next, a paragraph runs on from the
// foot of the left column to the top of the right, and a line the
// recogniser read across the gutter with the line beside it (a space
// between) is two lines again.
TEST(OcrLayout, APageInTwoColumnsIsReadAColumnAtATime) {
    std::vector<OcrPageLayout> pages(4);
    std::string book, page;
    for (int i = 0; i < 8; ++i) page += (i ? "\n" : IN) + run(i < 4 ? "甲" : "乙", i ? 17 : 15);
    page += "\n" + run("乙", 6) + "。\n\n" + IN + run("丙", 15);
    for (int i = 0; i < 5; ++i) page += "\n" + run("丙", 17);
    page += "\n丙丙。";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b = {line("江城子录", 0, 0, 60, 15), line(std::to_string(p + 7), 690, 4, 700, 15)};
        // A speck above the header, nearer it than a line step, moves no running line into the text.
        if (p == 3) b.push_back(line("、", 300, -26, 308, 8));
        // Characters 20 wide; the left column ends at 340, the right begins at 360.
        for (int i = 0; i < 7; ++i) b.push_back(line(run(i < 4 ? "甲" : "乙", i ? 17 : 15), i ? 0 : 40, 60 + 30 * i, 340));
        b.push_back(line(run("乙", 6) + "。", 360, 60, 500));
        b.push_back(line(run("丙", 15), 400, 90, 700));
        for (int i = 2; i < 7; ++i) b.push_back(line(run("丙", 17), 360, 60 + 30 * i, 700));
        b.push_back(line(run("乙", 17) + " 丙丙。", 0, 270, 420));
        book += (p ? "\n\n" : "") + page;
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.text, book);
    EXPECT_EQ(laid.running, 4u);
}

// A page in two columns of paragraphs parted by gaps, no indents, the
// page's number lost at its foot: the left column's last line begins a
// paragraph a paragraph's gap under the text, and the paragraph goes on in
// the right column's few lines. The line is the column's, no running footer.
TEST(OcrLayout, AParagraphBegunAtAColumnsFootIsNoFooter) {
    std::vector<OcrPageLayout> pages(1);
    auto& b = pages[0].boxes;
    // Characters 20 wide; the left column ends at 340, the right begins at 360.
    for (int i = 0; i < 6; ++i) b.push_back(line(run("甲", 17), 0, 60 + 30 * i, 340));
    b.push_back(line(run("甲", 5) + "。", 0, 240, 110));
    b.push_back(line(run("乙", 17), 0, 278, 340));
    for (int i = 0; i < 2; ++i) b.push_back(line(run("乙", 17), 360, 60 + 30 * i, 700));
    b.push_back(line(run("乙", 3) + "。", 360, 120, 430));
    std::string text;
    for (int i = 0; i < 6; ++i) text += run("甲", 17) + "\n";
    text += run("甲", 5) + "。\n\n";
    for (int i = 0; i < 3; ++i) text += run("乙", 17) + "\n";
    EXPECT_EQ(lay_out(pages).text, text + run("乙", 3) + "。");
}

// Pages in two columns with notes set smaller under each column, their
// marks glued to the lines that cite them. Where the left column's notes
// stand at the page's foot, level with the right column's, both columns'
// notes go under both: the paragraph at the left column's foot goes on at
// the right column's top, and each note follows its paragraph, also on a
// last page whose short columns end high, its notes under them. Notes under
// the left column that end higher than the right column's lines (those of
// a chapter that ends there) stay where they stand, before the next text.
// Where a heading lower in the right column begins the next chapter, the
// left column's paragraph still goes on at the right column's top, and its
// note follows it there, before the heading.
TEST(OcrLayout, NotesUnderEachOfTwoColumnsGoUnderBoth) {
    enum Kind { AtFoot, EndingHigher, BeforeAHeading, ShortLastPage };
    for (const Kind kind : {AtFoot, EndingHigher, BeforeAHeading, ShortLastPage}) {
        std::vector<OcrPageLayout> pages(3);
        std::string book;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            const std::string first = std::to_string(2 * p + 1), second = std::to_string(2 * p + 2);
            // The last page's columns, balanced, end high, its notes under them: set one under the other, its
            // columns and notes end far higher than the other pages' do.
            const bool short_page = kind == ShortLastPage && p == 2;
            const int left_rows = kind == EndingHigher || short_page ? 5 : 8, right_end = short_page ? 4 : 7;
            auto& b = pages[p].boxes;
            // Characters 20 wide; the left column ends at 340, the right begins at 360.
            b.push_back(line(run("甲", 15), 40, 60, 340));
            for (int i = 1; i < left_rows; ++i) b.push_back(line(run("甲", 17), 0, 60 + 30 * i, 340));
            b.push_back(line(first + run("注", 20), 0, short_page ? 214 : 60 + 30 * left_rows, 330, 16));
            b.push_back(line(run("丁", 17), 360, 60, 700));
            b.push_back(line("丁丁。" + first, 360, 84, 430, 26));
            if (kind == BeforeAHeading) {
                b.push_back(line("第二章春风", 455, 115, 605, 30));
            } else {
                b.push_back(line(run("乙", 15), 400, 120, 700));
            }
            for (int i = 3; i < right_end; ++i) b.push_back(line(run("乙", 17), 360, 60 + 30 * i, 700));
            b.push_back(line("乙乙。" + second, 360, 54 + 30 * right_end, 430, 26));
            b.push_back(line(second + run("释", 20), 360, short_page ? 214 : 300, 690, 16));
            std::string page = IN + run("甲", 15);
            for (int i = 1; i < left_rows; ++i) page += "\n" + run("甲", 17);
            page += "\n" + run("丁", 17) + "\n丁丁。" + first + "\n\n" + first + " " + run("注", 20) + "\n\n" + IN +
                    run("乙", 15);
            for (int i = 3; i < right_end; ++i) page += "\n" + run("乙", 17);
            page += "\n乙乙。" + second + "\n\n" + second + " " + run("释", 20);
            book += (p ? "\n\n" : "") + page;
        }
        const std::string text = lay_out(pages).text;
        if (kind == AtFoot || kind == ShortLastPage) {
            EXPECT_EQ(text, book) << kind;
        } else {
            const std::size_t note = text.find(run("注", 20));
            const std::size_t next = text.find(kind == EndingHigher ? run("丁", 17) : std::string("第二章"));
            EXPECT_TRUE(note != std::string::npos && next != std::string::npos && note < next) << kind << "\n" << text;
            if (kind == BeforeAHeading) {
                EXPECT_NE(text.find(run("甲", 17) + "\n" + run("丁", 17) + "\n丁丁。1\n\n1 " + run("注", 20)),
                          std::string::npos)
                    << text;
            }
        }
    }
}

// Two columns with notes set smaller under each, the page's number centred
// under both a little more than the notes' own step below them (less than
// the body's): it is the page's foot and goes, the columns are read one
// after the other, and the notes above it stay notes after the text.
TEST(OcrLayout, APageNumberJustUnderTwoColumnsNotesIsThePagesFoot) {
    std::vector<OcrPageLayout> pages(3);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b.push_back(line("江城子录", 300, 0, 400, 15));
        b.push_back(line(run("甲", 15), 40, 60, 340));
        for (int i = 1; i < 8; ++i) b.push_back(line(run("甲", 17), 0, 60 + 30 * i, 340));
        for (int i = 0; i < 8; ++i) b.push_back(line(run(i < 7 ? "乙" : "丙", i < 7 ? 17 : 5) + (i < 7 ? "" : "。"), 360, 60 + 30 * i, i < 7 ? 700 : 460));
        // Notes 16 wide on a step of 20; the page's number 26 under them.
        const char* note = p == 0 ? "注" : p == 1 ? "释" : "评";
        b.push_back(line("1" + run(note, 19), 0, 300, 320, 16));
        b.push_back(line(run(note, 12) + "。", 0, 320, 208, 16));
        b.push_back(line("2" + run("丁", 2) + run(note, 17), 360, 300, 680, 16));
        b.push_back(line(run("丁", 2) + run(note, 10) + "。", 360, 320, 568, 16));
        b.push_back(line(std::to_string(p + 12), 340, 346, 360, 18));
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.running, 6u) << laid.text;
    for (const char* n : {"12", "13", "14"}) EXPECT_EQ(laid.text.find(n), std::string::npos) << laid.text;
    const std::string first = laid.text.substr(0, laid.text.find(IN, 1));
    EXPECT_LT(first.rfind("甲"), first.find("乙")) << laid.text;
    const std::size_t last_body = laid.text.find("丙。"), note = laid.text.find("1" + run("注", 3));
    EXPECT_TRUE(note != std::string::npos && last_body < note) << laid.text;
    EXPECT_NE(laid.text.find("2" + run("丁", 2) + run("注", 17)), std::string::npos) << laid.text;
}

// Two columns of verse, each line ending far short of the gutter: no line
// crosses it and the left column's lines have the right's beside them on
// their rows, so the page is read a column at a time. A table's rows of
// several cells stay rows.
TEST(OcrLayout, ColumnsOfVerseAreReadAColumnAtATime) {
    std::vector<OcrPageLayout> pages(2);
    const char* chars[2][2] = {{"甲", "乙"}, {"丙", "丁"}};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b.push_back(line("江城子录", 300, 0, 380, 15));
        // Verses of five and seven characters a clause; two lines of the
        // left column come near the gutter, the others end far short of it.
        for (int i = 0; i < 10; ++i) {
            const int n = i == 3 || i == 7 ? 7 : 5;
            for (int side = 0; side < 2; ++side) {
                const double x = side ? 360 : 0;
                b.push_back(line(run(chars[p][side], n) + "，" + run(chars[p][side], n) + "。", x, 60 + 30 * i, x + 40 * n + 40));
            }
        }
    }
    const std::string text = lay_out(pages).text;
    EXPECT_LT(text.rfind("甲"), text.find("乙")) << text;
    EXPECT_LT(text.rfind("丙"), text.find("丁")) << text;

    std::vector<OcrPageLayout> table(1);
    table[0].boxes.push_back(line(run("序", 17), 0, 0, 700));
    for (int i = 0; i < 10; ++i) {
        table[0].boxes.push_back(line("《送别》", 0, 40 + 30 * i, 80));
        table[0].boxes.push_back(line("王维", 180, 40 + 30 * i, 220));
        table[0].boxes.push_back(line(std::to_string(i + 4), 440, 40 + 30 * i, 450));
        table[0].boxes.push_back(line(std::to_string(i + 30), 620, 40 + 30 * i, 640));
    }
    const std::string rows = lay_out(table).text;
    EXPECT_LT(rows.find("4"), rows.find("王维", rows.find("王维") + 1)) << rows;
}

// A chapter's short end in two balanced columns, too few lines to show
// their gutter by themselves: the page is read at the gutter the book's
// other pages show, a column at a time, not row by row across it.
TEST(OcrLayout, AShortLastPageOfTwoColumnsIsReadAtTheBooksGutter) {
    std::vector<OcrPageLayout> pages(4);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b = {line("江城子录", 0, 0, 60, 15), line(std::to_string(p + 7), 690, 4, 700, 15)};
        const bool last = p + 1 == pages.size();
        // The last page's left column holds verse: three of its lines reach the gutter.
        const int lengths[] = {17, 12, 17, 9, 14, 17, 10};
        const int rows = last ? 7 : 8;
        for (int i = 0; i < rows; ++i) {
            const int n = last ? lengths[i] : 17;
            b.push_back(line(run("甲", n), 0, 60 + 30 * i, 20 * n));
        }
        for (int i = 0; i < rows; ++i) b.push_back(line(run("乙", i + 1 < rows ? 17 : 5) + (i + 1 < rows ? "" : "。"), 360, 60 + 30 * i,
                                                    i + 1 < rows ? 700 : 480));
    }
    const Laid laid = lay_out(pages);
    const std::size_t last_page = laid.text.rfind("乙乙。");
    const std::string end = laid.text.substr(laid.text.rfind("乙乙。", last_page - 1) + 1);
    EXPECT_LT(end.rfind("甲"), end.find("乙", end.find("甲"))) << laid.text;
    EXPECT_EQ(end.find('\t'), std::string::npos) << laid.text;
}

// Two columns whose gutter the book's pages show, and a page whose rows the
// recogniser read across the gutter as one box each, most of them with no
// space there (CJK text, its characters as wide as the body's once the
// gutter is aside), one mostly CJK with a space in the gutter: that page is
// read at the book's gutter, a column at a time.
TEST(OcrLayout, APageOfRowsReadAcrossTheGutterIsReadAtTheBooksGutter) {
    std::vector<OcrPageLayout> pages(4);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        const bool glued = p == 2;
        for (int i = 0; i < 10; ++i) {
            const std::string left = run(glued ? "丙" : "甲", 17), right = run(glued ? "丁" : "乙", 17);
            if (glued && i >= 3 && i < 8) {
                b.push_back(line(i == 5 ? run("丙", 14) + "abc " + right : left + right, 0, 30 * i, 700));
            } else {
                b.push_back(line(left, 0, 30 * i, 340));
                b.push_back(line(right, 360, 30 * i, 700));
            }
        }
    }
    const Laid laid = lay_out(pages);
    const std::size_t from = laid.text.find("丙");
    ASSERT_NE(from, std::string::npos) << laid.text;
    const std::string page = laid.text.substr(from, laid.text.rfind("丁") - from);
    EXPECT_LT(page.rfind("丙"), page.find("丁")) << laid.text;
    EXPECT_NE(page.find("abc"), std::string::npos) << laid.text;
}

// The book's last page: the left column full, its text run on into a right
// column of one line at the head, which the recogniser read on from the left
// column's first line as one box, a space in the gutter between the two. The
// page is read at the book's gutter: that line follows the left column's foot.
TEST(OcrLayout, ARightColumnOfOneLineAtTheHeadOfTheLastPageFollowsTheLeftOne) {
    std::vector<OcrPageLayout> pages(4);
    const std::string rest = run("丙", 5) + "。";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        const bool last = p + 1 == pages.size();
        for (int i = 0; i < 8; ++i) {
            if (last && i == 0) {
                b.push_back(line(run("甲", 17) + " " + rest, 0, 60, 480));
                continue;
            }
            b.push_back(line(run("甲", 17), 0, 60 + 30 * i, 340));
            if (!last) b.push_back(line(run("乙", 17), 360, 60 + 30 * i, 700));
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_LT(laid.text.rfind("甲"), laid.text.find("丙")) << laid.text;
}

// The same in English on a book scanned a side at a time, each side's page
// shifted on its image: the last page's right column holds two lines, the
// second read on from the left column's second line across the gutter at a
// space. The page is read at the gutter the other pages show from their own
// text's left edge: the right column's lines follow the left column's foot.
TEST(OcrLayout, ARightColumnOfTwoLinesAtTheHeadOfAShiftedLastPageFollowsTheLeftOne) {
    const std::vector<std::string> left = {"The first column runs down its", "lines at the left of the page.",
                                           "Each row of it stands at a row", "of the column to its right, and",
                                           "the reader reads it down first,", "then goes to the top of the next",
                                           "column on the page and reads on", "to the end of the last of them"};
    std::vector<OcrPageLayout> pages(4);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        const double dx = p % 2 ? 40 : 0;
        const bool last = p + 1 == pages.size();
        for (std::size_t i = 0; i < left.size(); ++i) {
            const double top = 60 + 30 * static_cast<double>(i);
            if (last && i == 1) {
                b.push_back(line(left[i] + " form.", dx, top, dx + 420));
                continue;
            }
            b.push_back(line(left[i], dx, top, dx + 340));
            if (!last) b.push_back(line(left[(i + 3) % left.size()], dx + 360, top, dx + 700));
        }
        if (last) b.push_back(line("Derivative Works in Source or Object", dx + 360, 60, dx + 700));
    }
    const std::string text = lay_out(pages).text;
    const std::size_t tail = text.rfind(left.back());
    ASSERT_NE(tail, std::string::npos) << text;
    EXPECT_LT(tail, text.find("Derivative Works in Source or Object form.")) << text;
    EXPECT_EQ(text.find("page. form."), std::string::npos) << text;
}

// The book's last page, turned and shifted as a scanned spread's side: the
// left column full, its text run on into a right column of three lines at
// the head, which stands half a line higher than the left one; the
// recogniser read two of them on from the left column's rows beside them as
// one box each, a space in the gutter between the two. The page is read at
// the gutter the book's other pages show, as far from its text's left edge:
// the right column's lines follow the left column's foot, none glued to a
// row of the left one.
TEST(OcrLayout, ARightColumnOfAFewLinesReadOnFromTheLeftRowsFollowsTheLeftOne) {
    std::vector<OcrPageLayout> pages(4);
    const std::string right[] = {run("丙", 17), run("丁", 17), "戊戊戊。"};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        const bool last = p + 1 == pages.size();
        const double dx = last ? 30 : 0;
        for (int i = 0; i < 8; ++i) {
            const double y = 60 + 30 * i;
            if (last && (i == 1 || i == 2)) {
                const std::string& rest = right[i];
                b.push_back(line(run("甲", 17) + " " + rest, dx, y - 7, dx + 360 + 20 * static_cast<double>(rest.size() / 3)));
                continue;
            }
            b.push_back(line(run("甲", 17), dx, y, dx + 340));
            if (!last) b.push_back(line(run("乙", 17), 360, y, 700));
        }
        if (last) b.push_back(line(right[0], dx + 360, 45, dx + 700));
    }
    const Laid laid = lay_out(pages);
    const std::string end = laid.text.substr(laid.text.rfind("乙") + 3);
    EXPECT_LT(end.rfind("甲"), end.find("丙")) << laid.text;
    EXPECT_LT(end.find("丙"), end.find("丁")) << laid.text;
    EXPECT_LT(end.find("丁"), end.find("戊")) << laid.text;
    EXPECT_EQ(end.find("甲 "), std::string::npos) << laid.text;
}

// A page of two English columns whose first rows the recogniser read across
// the gutter as one box each: most with a space in the gutter, one with its
// two lines run together ("termsExcept"). That one has no line of either
// column beside it, only the boxes of two lines around it: those are rows of
// both columns all the same, and it parts at the word's end at the gutter.
TEST(OcrLayout, ALatinRowReadAcrossTheGutterAmongOthersReadSoIsTwoLines) {
    std::vector<OcrPageLayout> page(1);
    auto& b = page[0].boxes;
    // Lines of 34 letters, 10 wide: the left column from 0 to 340, the right from 360 to 700.
    auto words = [](char first, int k) {
        std::string s(1, first);
        while (s.size() < 34) s += s.size() % 6 == 5 ? ' ' : static_cast<char>('a' + (k + s.size()) % 26);
        s.back() = 'x';
        return s;
    };
    std::vector<std::string> lefts, rights;
    for (int i = 0; i < 12; ++i) {
        lefts.push_back(words('a', i));
        rights.push_back(words('R', i));
        const double y = 60 + 30 * i;
        if (i < 4) {
            b.push_back(line(lefts[i] + (i == 2 ? "" : "  ") + rights[i], 0, y, 700));
        } else {
            b.push_back(line(lefts[i], 0, y, 340));
            b.push_back(line(rights[i], 360, y, 700));
        }
    }
    const std::string text = lay_out(page).text;
    EXPECT_EQ(text.find(lefts[2] + rights[2]), std::string::npos) << text;
    EXPECT_LT(text.find(lefts[11]), text.find(rights[0])) << text;
    EXPECT_LT(text.find(rights[1]), text.find(rights[2])) << text;
}

// A poem under a paragraph's last two lines, its verses set in and ending
// two characters short of where the prose runs, every one at a stop: no
// line of the page ends further right than they but the prose's first,
// yet each verse is a line of its own, the short one too.
TEST(OcrLayout, VersesEndingShortOfTheProseStandEachAlone) {
    std::vector<OcrPageLayout> page(1);
    auto& b = page[0].boxes;
    b.push_back(line("这个值也是在名字空间中一个数组", 276, 210, 959, 41));
    b.push_back(line("的名字，这个数组包含关于这个事务的信息。", 209, 289, 916, 41));
    b.push_back(line("《听董大弹胡笳声兼寄语弄房给事》", 285, 398, 832, 41));
    b.push_back(line("李颀", 317, 475, 398, 46));
    const std::vector<std::string> verses = {
        "蔡女昔造胡笳声，一弹一十有八拍。", "胡人落泪沾边草，汉使断肠对归客。", "古戍苍苍烽火寒，大荒沈沈飞雪白。",
        "先拂商弦后角羽，四郊秋叶惊摵摵。", "董夫子，通神明，深山窃听来妖精。", "言迟更速皆应手，将往复旋如有情。",
        "空山百鸟散还合，万里浮云阴且晴。", "嘶酸雏雁失群夜，断绝胡儿恋母声。", "川为静其波，鸟亦罢其鸣。",
        "乌孙部落家乡远，逻娑沙尘哀怨生。", "幽音变调忽飘洒，长风吹林雨堕瓦。", "迸泉飒飒飞木末，野鹿呦呦走堂下。"};
    for (std::size_t i = 0; i < verses.size(); ++i) {
        const double top = 557 + 79 * static_cast<double>(i);
        b.push_back(line(verses[i], 322, top, verses[i].size() < 40 ? 738 : 884, 41));
    }
    const Laid laid = lay_out(page);
    std::vector<std::string> paragraphs;
    for (std::size_t at = 0; at < laid.text.size();) {
        const std::size_t end = std::min(laid.text.find("\n\n", at), laid.text.size());
        paragraphs.push_back(laid.text.substr(at, end - at));
        at = end + 2;
    }
    for (const std::string& v : verses) {
        EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), v), paragraphs.end()) << v << "\n" << laid.text;
    }
}

// A page of verse set in from the text's edge, its few lines of prose at the
// edge, a chapter's title centred over them all: the text block is where the
// prose starts, however many more verses there are, and the title centred
// on it is a heading, not a verse's indented first line.
TEST(OcrLayout, AFewLinesOfProseAtTheEdgeAmongManyVersesSetInMarkTheBlock) {
    std::vector<OcrPageLayout> page(1);
    auto& b = page[0].boxes;
    const std::string title = "Chapter 3 Patents";
    b.push_back(line(title, 265, 0, 435));
    const std::string prose = "permission to use the GNU C Library in the non-free programs enables more ";
    b.push_back(line(prose.substr(0, 66), 40, 37, 700));
    b.push_back(line(prose.substr(0, 70), 0, 67, 700));
    b.push_back(line(prose.substr(0, 70), 0, 97, 700));
    b.push_back(line("system, as well as its variant.", 0, 127, 310));
    for (int i = 0; i < 16; ++i) {
        const std::string verse = i % 2 ? "where the object code and the rest" : "offered to the public";
        b.push_back(line(verse, 225, 157 + 30 * i, 225 + 10 * static_cast<double>(verse.size())));
    }
    const Laid laid = lay_out(page);
    EXPECT_EQ(laid.titles, std::vector<std::string>{title}) << laid.text;
}

// Two columns whose rows the recogniser read across the gutter as one box,
// a space in the gutter between the two lines, on every other row: so many
// boxes across leave no band free of them, yet each is two lines, and the
// page is read a column at a time all the same.
TEST(OcrLayout, ColumnsReadAcrossTheirGutterAtASpaceStayColumns) {
    std::vector<OcrPageLayout> pages(2);
    std::string book;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        // Characters 20 wide; the left column ends at 340, the right begins at 360.
        for (int i = 0; i < 8; ++i) {
            const double top = 60 + 30 * i;
            const std::string left = i == 0 ? run("甲", 15) : i == 7 ? run("甲", 6) + "。" : run("甲", 17);
            const std::string right = i == 0 ? run("丙", 15) : i == 7 ? "丙丙。" : run("丙", 17);
            const double left_end = i == 7 ? 140 : 340, right_end = i == 7 ? 420 : 700;
            if (i % 2 == 0 && i > 0 && i < 7) {
                b.push_back(line(left + " " + right, 0, top, right_end));
            } else {
                b.push_back(line(left, i == 0 ? 40 : 0, top, left_end));
                b.push_back(line(right, i == 0 ? 400 : 360, top, right_end));
            }
        }
        std::string page = IN + run("甲", 15);
        for (int i = 1; i < 7; ++i) page += "\n" + run("甲", 17);
        page += "\n" + run("甲", 6) + "。\n\n" + IN + run("丙", 15);
        for (int i = 1; i < 7; ++i) page += "\n" + run("丙", 17);
        book += (p ? "\n\n" : "") + page + "\n丙丙。";
    }
    EXPECT_EQ(lay_out(pages).text, book);
}

// A paragraph's last characters in the right column whose box the
// recogniser drew three times their width, from over the gutter, on a row
// where the left column's line is a paragraph's short end: they are the
// right column's line, and no line across the page parts the columns into
// bands (the left column's next paragraph would go after them).
TEST(OcrLayout, AFewCharactersDrawnWideOverTheGutterStayInTheirColumn) {
    std::vector<OcrPageLayout> pages(3);
    std::string book;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b = {line("江城子录", 0, 0, 60, 15), line(std::to_string(p + 7), 690, 4, 700, 15)};
        // Characters 20 wide; the left column ends at 340, the right begins at 360.
        const char* left[] = {"甲", "甲", "甲", "甲", "乙", "乙", "乙"};
        const char* right[] = {"丙", "丙", "丙", "丙", "丁", "丁", "丁"};
        for (int i = 0; i < 7; ++i) {
            const double top = 60 + 30 * i;
            const bool first = i == 0 || i == 4, last = i == 3 || i == 6;
            if (i == 3) {
                b.push_back(line("甲甲。", 0, top, 60));
                b.push_back(line("丙。", 300, top, 400));
                continue;
            }
            b.push_back(line(first ? run(left[i], 15) : last ? run(left[i], 3) + "。" : run(left[i], 17), first ? 40 : 0, top,
                             last ? 80 : 340));
            b.push_back(line(first ? run(right[i], 15) : last ? run(right[i], 3) + "。" : run(right[i], 17),
                             first ? 400 : 360, top, last ? 440 : 700));
        }
        const std::string page = IN + run("甲", 15) + "\n" + run("甲", 17) + "\n" + run("甲", 17) + "\n甲甲。\n\n" + IN +
                                 run("乙", 15) + "\n" + run("乙", 17) + "\n" + run("乙", 3) + "。\n\n" + IN + run("丙", 15) +
                                 "\n" + run("丙", 17) + "\n" + run("丙", 17) + "\n丙。\n\n" + IN + run("丁", 15) + "\n" +
                                 run("丁", 17) + "\n" + run("丁", 3) + "。";
        book += (p ? "\n\n" : "") + page;
    }
    EXPECT_EQ(lay_out(pages).text, book);
}

// Two columns of English text whose rows the recogniser read across the
// gutter as one box with no space there (a stop or a comma run into the
// next column's first word): each row is two lines all the same, parted
// at the word's end at the gutter, and the columns' paragraphs run on as
// their full lines show, no line across them widening the text's edge.
// So is the page's first row, where the row under it has its left line's
// box reach a little into the gutter (a character of the line beside it
// taken in): that line is still the left column's.
TEST(OcrLayout, LatinRowsReadAcrossTheGutterWithoutASpaceAreTwoLines) {
    const std::vector<std::string> left = {"The first column runs down its", "lines at the left of the page.",
                                           "Each row of it stands at a row", "of the column to its right, and",
                                           "the reader reads it down first,", "then goes to the top of the next",
                                           "column on the page and reads on", "to its end."};
    const std::vector<std::string> right = {"Here the second column begins", "Nevertheless it goes on at the",
                                            "and runs down the right side of", "the page in lines as long as the",
                                            "reading each line as it stands", "lines of the first column are set",
                                            "and they end together at the", "foot."};
    struct Case {
        std::vector<std::size_t> glued;
        std::size_t reaching;  // the row whose left line's box reaches into the gutter
    };
    for (const Case& c : {Case{{1, 4}, 99}, Case{{0}, 1}}) {
        std::vector<OcrPageLayout> pages(2);
        std::string book;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            auto& b = pages[p].boxes;
            // Letters 11 wide; the left column ends at 340, the right begins at 360.
            for (std::size_t i = 0; i < left.size(); ++i) {
                const double top = 60 + 30 * static_cast<double>(i);
                const bool last = i + 1 == left.size();
                if (std::find(c.glued.begin(), c.glued.end(), i) != c.glued.end()) {
                    b.push_back(line(left[i] + right[i], 0, top, 700));
                } else {
                    b.push_back(line(left[i], 0, top, last ? 120 : i == c.reaching ? 368 : 340));
                    b.push_back(line(right[i], 360, top, last ? 410 : 700));
                }
            }
            book += (p ? "\n\n" : "") + core::joined(left, "\n") + "\n\n" + core::joined(right, "\n");
        }
        EXPECT_EQ(lay_out(pages).text, book) << "glued row " << c.glued.front();
    }
}

// A justified paragraph in a narrow column stretches its word spaces as
// wide as a table's gaps, and the recogniser reads the words of such a row
// as boxes apart: where the row fills the block, its gaps alike, in a
// paragraph that runs on through it, it is one line of that paragraph. A
// row whose runs stand at gaps unlike each other (a table's cells) stays
// in its cells.
TEST(OcrLayout, AJustifiedRowReadAsWordsApartIsOneLine) {
    const std::string first = run("text ", 12) + "text", full = run("text ", 13) + "text";
    std::vector<OcrPageLayout> pages(2);
    for (auto& page : pages) {
        auto& b = page.boxes;
        // Letters 10 wide, a word space 10; lines 30 apart on a block 700 wide.
        b.push_back(line(first, 40, 0, 700));
        b.push_back(line(full, 0, 30, 700));
        // Four gaps of 102 each, wider than a line is high.
        double x = 0;
        for (std::string word : {"stretched", "words", "across", "the", "column"}) {
            const double right = x + 10.0 * static_cast<double>(word.size());
            b.push_back(line(word, x, 60, word == "column" ? 700 : right));
            x = right + 102.5;
        }
        b.push_back(line(full, 0, 90, 700));
        b.push_back(line("end of it.", 0, 120, 100));
        b.push_back(line(first, 40, 150, 700));
        b.push_back(line(full, 0, 180, 700));
        b.push_back(line("Name", 0, 210, 40));
        b.push_back(line("Lines", 300, 210, 350));
        b.push_back(line("Words", 420, 210, 470));
        b.push_back(line("Year", 660, 210, 700));
        b.push_back(line(full, 0, 240, 700));
        b.push_back(line("end of it.", 0, 270, 100));
    }
    const std::string text = lay_out(pages).text;
    EXPECT_NE(text.find(full + "\nstretched words across the column\n" + full), std::string::npos) << text;
    EXPECT_NE(text.find("Name\tLines\tWords\tYear"), std::string::npos) << text;
}

// Verses set in from the prose in a narrow measure, letters 10 wide on a
// block 700 wide: a verse whose next word would not have fit before the
// edge the prose shows wraps onto the next line at its start, and is one
// verse there; a verse that ends by choice leaves room for the next one's
// first word. Without prose on the page nothing shows where the edge
// stands (its longest verse ends where the block does), and each line is
// a verse.
TEST(OcrLayout, AVerseWrappedInANarrowMeasureIsOne) {
    const std::string prose = run("text ", 13) + "text";
    const std::string wrapped = "to make restrictions that forbid anyone to deny you these rights", rest = "ever";
    for (const bool with_prose : {true, false}) {
        std::vector<OcrPageLayout> pages(2);
        for (auto& page : pages) {
            auto& b = page.boxes;
            double y = 0;
            if (with_prose) {
                b.push_back(line(prose, 0, y, 700));
                b.push_back(line(prose, 0, y += 30, 700));
                b.push_back(line("end of it.", 0, y += 30, 100));
                y += 60;
            }
            // The first ends at 680, where " ever" would need 50 more, as
            // does the fifth, whose next line is no short rest but a whole
            // verse; the third leaves room for "to".
            for (const std::string& verse : {wrapped, rest, std::string("ask you to surrender these rights now"),
                                             std::string("to ask"), wrapped.substr(0, 62) + "ly",
                                             std::string("and say so to everyone who asks for it")}) {
                b.push_back(line(verse, 40, y, 40 + 10.0 * static_cast<double>(verse.size())));
                y += 30;
            }
        }
        // Each verse a line of its own, whatever paragraphs the lines make.
        std::string text = lay_out(pages).text;
        for (std::size_t at; (at = text.find(IN)) != std::string::npos;) text.erase(at, IN.size());
        const std::string lines = with_prose ? wrapped + " ever\n" : wrapped + "\never\n";
        EXPECT_NE(text.find(lines), std::string::npos) << with_prose << "\n" << text;
        EXPECT_NE(text.find("rights now\n\nto ask\n"), std::string::npos) << text;
        // A whole verse after a line near the edge stands on its own line, in its paragraph or one of its own.
        EXPECT_TRUE(text.find("righly\nand say so") != std::string::npos ||
                    text.find("righly\n\nand say so") != std::string::npos)
            << text;
    }
}

// Verses among verses (one of their run ends by choice, its next verse's
// first word would have fit) wrap under a verse that filled its line too,
// and a word cut at a hyphen, its rest in small letters, is one word of
// one verse. A page of verses alone is measured by the edge its side's
// pages show, when its own longest verses end there and the book's prose
// shows that edge on two pages; a book without prose shows none.
TEST(OcrLayout, VersesWrapUnderAFullVerseAndOnAPageOfVersesAlone) {
    const std::string prose = run("text ", 13) + "text";
    // Both end at the edge, 700, where a verse-only page's side has it.
    const std::string full = "to make restrictions that forbid anyone to deny you all the rights";
    const std::string wrapped = "who ask you to surrender the rights, or to take away the freedoms.";
    const std::vector<std::string> verses = {full, wrapped, "ever", "ask you to surrender these rights now", "to ask",
                                             "and say so to everyone who asks for it and tell them the every-", "body"};
    for (const bool with_prose : {true, false}) {
        std::vector<OcrPageLayout> pages(3);
        for (std::size_t p = 0; p < pages.size(); ++p) {
            auto& b = pages[p].boxes;
            double y = 0;
            if (with_prose && p < 2) {
                b.push_back(line(prose, 0, y, 700));
                b.push_back(line(prose, 0, y += 30, 700));
                b.push_back(line("end of it.", 0, y += 30, 100));
                y += 60;
            }
            for (const std::string& verse : verses) {
                b.push_back(line(verse, 40, y, 40 + 10.0 * static_cast<double>(verse.size())));
                y += 30;
            }
        }
        std::string text = lay_out(pages).text;
        for (std::size_t at; (at = text.find(IN)) != std::string::npos;) text.erase(at, IN.size());
        std::size_t joined = 0, joined_word = 0;
        for (std::size_t at = 0; (at = text.find(wrapped + " ever\n", at)) != std::string::npos; ++at) ++joined;
        for (std::size_t at = 0; (at = text.find("the everybody", at)) != std::string::npos; ++at) ++joined_word;
        EXPECT_EQ(joined, with_prose ? 3u : 0u) << with_prose << "\n" << text;
        EXPECT_EQ(joined_word, with_prose ? 3u : 0u) << with_prose << "\n" << text;
        EXPECT_EQ(text.find(full + " "), std::string::npos) << text;
        EXPECT_NE(text.find("rights now\n\nto ask\n"), std::string::npos) << text;
    }
}

// Paragraphs set without indents, a page's last line read a pixel or two
// off the edge like the others, its box ending at its closing stop's ink
// (12 short of its place): one that ends a sentence short of its page's
// block by room for the next page's first character ended its paragraph
// there, and the next page's first line begins one; a line that fills the
// block, or ends inside a sentence, goes on over the page.
TEST(OcrLayout, ABlockParagraphEndsAtAPagesFootWhereTheNextWordWouldHaveFit) {
    struct Case {
        std::string foot;
        double right;
        bool parted;
    };
    for (const Case& c : {Case{run("乙", 33) + "。", 668, true}, Case{run("乙", 32) + "。", 648, true},
                          Case{run("乙", 34) + "。", 688, false}, Case{run("乙", 33) + "，", 668, false}}) {
        std::vector<OcrPageLayout> pages(2);
        for (std::size_t p = 0; p < 2; ++p) {
            auto& b = pages[p].boxes;
            double y = 0;
            for (int k = 0; k < 3; ++k) {
                b.push_back(line(run("甲", 35), 0, y, 697 + k));
                b.push_back(line(run("甲", 35), 0, y += 30, 703 - k));
                const bool foot = k == 2 && p == 0;
                b.push_back(line(foot ? c.foot : "丙丙。", 0, y += 30, foot ? c.right : 60));
                y += 30;
            }
        }
        const std::string text = lay_out(pages).text;
        EXPECT_NE(text.find(c.foot + (c.parted ? "\n\n" : "\n") + run("甲", 35)), std::string::npos)
            << c.foot << "\n" << text;
    }
}

// A word processor's English book: each chapter's pages carry its title
// and the page's number at the foot ("Chapter 1" beside "2/9"), the title in
// force changing with the chapters so that no side's pages show one twice.
// The row goes whole with its number, the chapter titles at the pages' heads
// stay: one read with its spaces lost, its characters twice as wide as the
// body's and its box a little taller, under a gap no wider than a heading's
// usual one, is set larger and gets its spaces back.
TEST(OcrLayout, ARowBesideThePagesNumberGoesWithIt) {
    std::vector<OcrPageLayout> pages(4);
    const std::vector<std::string> titles = {"Chapter1", "Chapter1", "Chapter2FutureRevisions", "Chapter 2 FutureRevisions"};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        double top = 0;
        if (p % 2 == 0) {
            b.push_back(p == 0 ? line("Chapter 1", 0, 0, 180, 26) : line("Chapter2FutureRevisions", 0, 0, 460, 23));
            top = 40;
        }
        for (int i = 0; i < 6; ++i) {
            const bool first = i % 3 == 0, last = i % 3 == 2;
            b.push_back(line(last ? "end of it." : run("text ", first ? 13 : 14), first ? 40 : 0, top + 30 * i,
                             last ? 100 : 700));
        }
        b.push_back(line(titles[p], 0, 600, 10.0 * static_cast<double>(titles[p].size()), 18));
        b.push_back(line(std::to_string(p + 2) + "/9", 660, 600, 700, 18));
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.running, 4u) << laid.text;
    EXPECT_EQ(laid.titles, (std::vector<std::string>{"Chapter 1", "Chapter 2 FutureRevisions"})) << laid.text;
    EXPECT_EQ(laid.text.find("/9"), std::string::npos) << laid.text;
}

// A contents page whose leaders the recogniser read in part, their last
// dots in the box of the page number (「Patents..」 「.9」), its titles not
// quite those the chapters' headings read: the numbers read as numbers, and
// the page goes as the contents it is.
TEST(OcrLayout, LeadersReadIntoAPageNumberAreTheLeaders) {
    std::vector<OcrPageLayout> pages(3);
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"Part One......", "2"}, {"Chapter1.....", "2"}, {"Chapter 2 Limits of it.", ".2"}, {"Part Two....", "3"},
        {"Chapter 3 Patents granted..", ".3"}, {"Chapter 4 TERMINATION clause.", "..3"}};
    pages[0].boxes = {line("Contents", 300, 0, 400, 26)};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const double y = 60 + 40 * static_cast<double>(i);
        pages[0].boxes.push_back(line(entries[i].first, 0, y, 10.0 * static_cast<double>(entries[i].first.size())));
        pages[0].boxes.push_back(line(entries[i].second, 700 - 10.0 * static_cast<double>(entries[i].second.size()), y, 700));
    }
    const std::vector<std::vector<std::string>> heads = {{"Part One", "Chapter 1", "Chapter 2 Limits"},
                                                         {"Part Two", "Chapter 3 Patents", "Chapter 4 TERMINATION"}};
    for (std::size_t p = 1; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        double y = 0;
        for (const std::string& h : heads[p - 1]) {
            b.push_back(line(h, 0, y, 12.0 * static_cast<double>(h.size()), 26));
            for (int i = 0; i < 3; ++i) {
                b.push_back(line(i == 2 ? "end of it." : run("text ", i == 0 ? 13 : 14), i == 0 ? 40 : 0, y + 50 + 30 * i,
                                 i == 2 ? 100 : 700));
            }
            y += 180;
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.text.find("granted"), std::string::npos) << laid.text;
    EXPECT_EQ(laid.titles.size(), 6u) << laid.text;
}

// A contents list on a page whose text goes on below it, some of its
// entries misread (a title's characters lost, its leaders read as a dot or
// two, the unknown page's "?" glued to the title): they are entries by
// their form, no chapters of their own.
TEST(OcrLayout, MisreadContentsEntriesAreKnownByTheirForm) {
    const std::vector<std::string> heads = {"第一回 慈母手中线 临行密密缝", "第二回 汉皇重色思倾国 杨家有女初长成",
                                            "第三回 客路青山下 潮平两岸阔", "第四回 人生不相见 今夕复何夕",
                                            "第五回 奉帚平明金殿开 玉颜不及寒鸦色", "第六回 汲井漱寒齿 闲持贝叶书"};
    std::vector<OcrPageLayout> pages(4);
    auto& b = pages[0].boxes;
    b.push_back(line("目录", 300, 0, 380, 40));
    b.push_back(line("第一回 慈母手中线 临行密密缝 ........ 1", 0, 60, 600));
    b.push_back(line("第二回 汉皇重色思倾国 杨家有女初长成 ...... 1", 0, 90, 600));
    b.push_back(line("第三回客路··.两.岸..", 0, 120, 300));
    b.push_back(line("第卷高楼此夜 ...", 0, 150, 300));
    b.push_back(line("第回人生不相见复何．.", 0, 180, 300));
    b.push_back(line("第五回奉帚平明金殿开玉颜不及寒鸦色？", 0, 210, 360));
    b.push_back(line("第六回.井寒齿·持贝书 .4", 0, 240, 260));
    double y = 300;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& page = pages[p].boxes;
        if (p > 0) y = 0;
        for (std::size_t h = p == 0 ? 0 : 2 * p - 1; h < std::min(heads.size(), p == 0 ? 1 : 2 * p + 1); ++h) {
            page.push_back(line(heads[h], 100, y, 100 + 24.0 * static_cast<double>(core::char_count(heads[h])), 30));
            page.push_back(line(run("甲", 33), 40, y + 50, 700));
            page.push_back(line(run("乙", 20) + "。", 0, y + 80, 420));
            y += 160;
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, heads) << laid.text;
}

// A chapter heading of a number alone, centred, over a paragraph whose
// first line the recogniser read with its spaces lost, so that it is
// shorter than the lines under it: the line begins a paragraph at the
// body's indent and is text, not the heading's name.
TEST(OcrLayout, AParagraphsFirstLineIsNoNameOfTheHeadingAboveIt) {
    std::vector<OcrPageLayout> pages(2);
    const std::string first = "Youmaycopyanddistributeverbatimcopiesof the";
    const std::string more = "Program's source code as you receive it, in any medium, provided that";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b = {line(p ? "Chapter 5" : "Chapter 4", 300, 0, 400, 26), line(first, 40, 70, 700), line(more, 0, 100, 700),
             line(more, 0, 130, 700), line("end of it.", 0, 160, 100)};
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, (std::vector<std::string>{"Chapter 4", "Chapter 5"})) << laid.text;
}

// A short book in two columns as a turned page's scan leaves it: a box of
// each column reaches a little into the gutter, so that only a sliver of
// it is crossed by no box, and the last page's columns are shorter. Its
// columns are read one after the other all the same, and its footer, on
// a side of two pages, stands where the other pages have theirs: it goes
// as a running line on every page. A line read on across the gutter
// parts again at the gutter.
TEST(OcrLayout, TwoColumnsOfATurnedScanAreReadSoAndTheirFootersGo) {
    std::vector<OcrPageLayout> pages(3);
    std::string book;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const int left_rows = p < 2 ? 7 : 6, right_rows = p < 2 ? 7 : 2;
        auto& b = pages[p].boxes;
        b = {line("江城子录", 0, 0, 60, 15), line("http://127.0.0.1/jiang.html", 0, 400, 300, 15),
             line(std::to_string(p + 1) + "/3", 660, 400, 700, 15)};
        std::string page;
        // Characters 20 wide; the left column ends at 340, the right begins at 360.
        for (int i = 0; i < left_rows; ++i) {
            const bool first = i == 0, last = i + 1 == left_rows;
            const std::string text = last ? "甲甲。" : run("甲", first ? 15 : 17);
            b.push_back(line(text, first ? 40 : 0, 60 + 30 * i, last ? 60 : i == 2 ? 352 : 340));
            page += (first ? IN : "\n") + text;
        }
        for (int i = 0; i < right_rows; ++i) {
            const bool first = i == 0, last = i + 1 == right_rows;
            const std::string text = last ? "乙乙。" : run("乙", first ? 15 : 17);
            b.push_back(line(text, first ? 400 : i == 5 ? 348 : 360, 60 + 30 * i, last ? 420 : 700));
            page += (first ? "\n\n" + IN : "\n") + text;
        }
        book += (p ? "\n\n" : "") + page;
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.text, book);
    EXPECT_EQ(laid.running, 6u);

    // A row the recogniser read across the gutter as one box, no space
    // between its halves: it is the two columns' lines all the same.
    std::vector<OcrPageLayout> merged(1);
    std::string text;
    for (const char* c : {"甲", "乙"}) {
        const double x = c == std::string("甲") ? 0 : 360;
        for (int i = 0; i < 10; ++i) {
            const bool first = i == 0, last = i == 9;
            const std::string row = last ? std::string(c) + c + "。" : run(c, first ? 15 : 17);
            if (i != 4) merged[0].boxes.push_back(line(row, x + (first ? 40 : 0), 30 * i, x + (last ? 60 : 340)));
            text += (first ? (text.empty() ? IN : "\n\n" + IN) : "\n") + row;
        }
    }
    merged[0].boxes.push_back(line(run("甲", 17) + run("乙", 17), 0, 120, 700));
    EXPECT_EQ(lay_out(merged).text, text);

    // A rough scan's gutter a character wide, read into: left lines that
    // took the right line's first character in once more, a right line's box
    // reaching into the gutter, grain read as two small characters there,
    // three rows read across as one.
    std::vector<OcrPageLayout> rough(1);
    text.clear();
    for (const char* c : {"甲", "乙"}) {
        const bool left = c == std::string("甲");
        for (int i = 0; i < 10; ++i) {
            const bool first = i == 0, last = i == 9, glued = left && (i == 2 || i == 5 || i == 7);
            const bool across = i == 1 || i == 4 || i == 6;
            const std::string row = last ? std::string(c) + c + "。" : run(c, first ? 15 : 17);
            const double x = left ? 0 : i == 3 ? 338 : 360;
            if (across && left) rough[0].boxes.push_back(line(row + " " + run("乙", 17), 0, 30 * i, 700));
            if (!across) {
                rough[0].boxes.push_back(line(glued ? row + " 乙" : row, x + (first ? 40 : 0), 30 * i,
                                              last ? x + 60 : left ? (glued ? 380 : 340) : 700));
            }
            text += (first ? (text.empty() ? IN : "\n\n" + IN) : "\n") + row;
        }
    }
    rough[0].boxes.push_back(line("品4", 340, 183, 380, 14));
    EXPECT_EQ(lay_out(rough).text, text);
}

// A book read in columns whose part's title page is of one column: the
// footers at its pages' feet, each its page's own words, stand where the
// pages around have theirs on that page too, and go with theirs; so do
// footers that print the page's address in small characters, as long as
// a line of a column.
TEST(OcrLayout, AFooterOfAPageOfOneColumnStandsAsTheColumnPagesFooters) {
    for (const bool address : {false, true}) {
        std::vector<OcrPageLayout> pages(5);
        const char* words[] = {"甲之歌", "乙之歌", "丙之歌", "丁之歌", "戊之歌"};
        for (std::size_t p = 0; p < pages.size(); ++p) {
            auto& b = pages[p].boxes;
            const std::string footer = address ? "http://127.0.0.1:8000/book.html" : words[p];
            b = {line(footer, 0, 400, address ? 240 : 45, 15), line(std::to_string(p + 1) + "/5", 660, 400, 700, 15)};
            if (p == 2) {
                b.push_back(line("第二卷风", 270, 60, 430, 40));
                continue;
            }
            for (const double x : {0.0, 360.0}) {
                for (int i = 0; i < 7; ++i) {
                    const bool first = i == 0, last = i == 6;
                    b.push_back(line(last ? "甲甲。" : run("甲", first ? 15 : 17), x + (first ? 40 : 0), 60 + 30 * i,
                                     x + (last ? 60 : 340)));
                }
            }
        }
        const Laid laid = lay_out(pages);
        if (address) {
            EXPECT_EQ(laid.text.find("http"), std::string::npos) << laid.text;
        } else {
            for (const char* w : words) EXPECT_EQ(laid.text.find(w), std::string::npos) << w << "\n" << laid.text;
        }
        EXPECT_EQ(laid.running, 5u) << address;
    }
}

// Two columns whose lines stand half a line off each other's, but for
// their last lines side by side a line step under the rows above: the rows
// read across the page part at half a step, the columns' own lines a
// whole one. The last row is the columns' last lines, no running line.
TEST(OcrLayout, TheLastRowOfTwoColumnsOffEachOtherIsTheirs) {
    std::vector<OcrPageLayout> pages(2);
    for (auto& page : pages) {
        auto& b = page.boxes;
        for (int i = 0; i < 10; ++i) b.push_back(line(run(i < 9 ? "甲" : "乙", 15), 0, 60 + 30 * i, 300));
        for (int i = 0; i < 8; ++i) b.push_back(line(run("丙", 15), 360, 75 + 30 * i, 660));
        b.push_back(line(run("丁", 15), 360, 330, 660));
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.text.find(run("乙", 15) + " " + run("丁", 15)), std::string::npos) << laid.text;
    const std::size_t left_end = laid.text.find(run("乙", 15)), right = laid.text.find(run("丙", 15));
    ASSERT_NE(left_end, std::string::npos);
    EXPECT_LT(left_end, right) << laid.text;
    EXPECT_LT(right, laid.text.find(run("丁", 15))) << laid.text;
}

// A chapter's heading set larger, centred in its column, that the left
// column's foot cut after its first line: its last word stands centred at
// the right column's top, lower than the left column's first line, a wide
// gap over that column's text, whose lines run on lower than the heading's
// first. One heading all the same, as it would be in one column.
TEST(OcrLayout, AHeadingCutAtTheLeftColumnsFootGoesOnAtTheRightsTop) {
    std::vector<OcrPageLayout> pages(2);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        // Characters 20 wide; the left column ends at 440, the right begins at 480.
        for (int i = 0; i < 7; ++i) {
            const double top = 30 + 30 * i;
            b.push_back(line(i == 6 ? run("甲", 4) + "。" : run("甲", i ? 22 : 20), i ? 0 : 40, top, i == 6 ? 100 : 440));
        }
        b.push_back(line(p ? "Chapter 3 COMBINING" : "Chapter 2 COMBINING", 50, 270, 390, 30));
        b.push_back(line("DOCUMENTS", 600, 70, 800, 25));
        for (int k = 0; k < 8; ++k) {
            const double top = 130 + 30 * k;
            b.push_back(line(k == 7 ? run("丙", 4) + "。" : run("丙", k ? 22 : 20), k ? 480 : 520, top, k == 7 ? 580 : 920));
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, (std::vector<std::string>{laid.titles.front(), "Chapter 2 COMBINING DOCUMENTS",
                                                     "Chapter 3 COMBINING DOCUMENTS"}))
        << laid.text;
}

// A heading set larger that fills the column, its spaces lost, under a
// wide gap and over its text by a paragraph's gap: a heading all the same.
TEST(OcrLayout, AHeadingSetLargerThatFillsItsColumnIsOne) {
    const std::string text = "the whole of the work, and all its parts, regardless of how the";
    std::vector<OcrPageLayout> pages(2);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        for (int i = 0; i < 6; ++i) b.push_back(line(text, 0, 30 * i, 700));
        b.push_back(line("it received.", 0, 180, 130));
        b.push_back(line(p ? "Chapter4AdditionalTerms" : "Chapter3RevisedVersions", 0, 240, 690, 24));
        for (int i = 0; i < 6; ++i) b.push_back(line(text, 0, 280 + 30 * i, 700));
        b.push_back(line("it received.", 0, 460, 130));
    }
    const Laid laid = lay_out(pages);
    ASSERT_EQ(laid.titles.size(), 3u) << laid.text;
    EXPECT_EQ(laid.titles[1].substr(0, 9), "Chapter 3") << laid.text;
    EXPECT_EQ(laid.titles[2].substr(0, 9), "Chapter 4") << laid.text;
}

// What the chapter rules cut a recognised text at: not a line the text
// shows inside a paragraph, whatever its form.
TEST(OcrLayout, LinesInsideParagraphsHeadNoChapters) {
    struct Case {
        std::string_view name;
        std::string text;
        std::vector<std::string> titles;
    };
    const std::string body = "Text of the chapter that runs on for a while.\n\n";
    const std::vector<Case> cases = {
        {"a line going on the sentence above",
         "Chapter 1\n\nYou must cause the files to carry the notices required by\nsection 4 to \"keep intact all notices\".\n\n"
         "Chapter 2\n\n" + body,
         {"Chapter 1", "Chapter 2"}},
        {"a verse of a poem beginning with a small letter",
         "Chapter 1\n\nThe work, and all its parts.\n\nthey apply, along with any ap-\n\nplicable\n\n"
         "section 7 additional terms, to the\n\nwhole of it\n\n"
         "Chapter 2\n\n" + body,
         {"Chapter 1", "Chapter 2"}},
        {"list items whose first lines run on",
         "Chapter 1\n\n" + body +
             "1. Convey individual copies of the object code with a copy of the\nwritten offer to provide the Source.\n\n"
             "2. Submission of Contributions. Unless You explicitly state other-\nwise, any Contribution shall be.\n\n"
             "3. You may make a collection consisting of the Document and\nother documents released under it.\n\n"
             "Chapter 2\n\n" + body,
         {"Chapter 1", "Chapter 2"}},
        {"a paragraph's first line under a bare heading, no indent to tell",
         "Chapter 1\n\nTo protect each distributor, we want to\nmake it very clear that there is no war-\nranty for the "
         "free library.\n\nChapter 2\n\n" + body,
         {"Chapter 1", "Chapter 2"}},
        {"a paragraph's last line after a sentence's end, no indent to tell",
         "Chapter 1\n\nThe executable is therefore covered by this License.\nSection 6 states terms for distribution "
         "of such executables.\n\n" + body + "Chapter 2\n\n" + body,
         {"Chapter 1", "Chapter 2"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> titles;
        for (const auto& ch : core::ocr_text_to_document(c.text, "扫描书", {}, std::nullopt, {}, {}).chapters) {
            titles.push_back(ch.title);
        }
        EXPECT_EQ(titles, c.titles) << c.name;
    }
}

// A heading set larger that runs near the text block's edge, wrapped onto a
// centred line in characters about as wide: one heading, though neither
// line alone is short and centred both.
TEST(OcrLayout, ALargerHeadingWrappedOntoACentredLineIsOne) {
    // Latin letters 10 wide on a block 440 wide; the heading's are 16 and 15.
    std::vector<OcrPageLayout> pages(2);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        double y = 0;
        if (p == 1) {
            b.push_back(line("Chapter 6 Conveying Modi-", 10, 0, 410, 32));
            b.push_back(line("fied Source Versions", 70, 40, 370, 23));
            y = 110;
        }
        for (int i = 0; i < 8; ++i) {
            const bool last = i % 4 == 3;
            b.push_back(line(last ? run("q", 20) + "." : run("q", 44), i % 4 == 0 ? 40 : 0, y + 30 * i, last ? 210 : 440));
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles.back(), "Chapter 6 Conveying Modi-fied Source Versions") << laid.text;
}

// A heading set larger than the body that wrapped in its column: its box
// read about as tall as the body's, its characters a third wider, its rest
// a line step of its size under it, the two apart from the text above and
// below by more than that step. Where the first line starts at the block's
// edge its rest stands under its start; where it is centred, centred. One
// heading, though its first line filled the block and neither line stands
// alone. A heading of one line so, read no taller than the body and at
// about a paragraph's indent, is a heading too. Under a chapter's notes,
// set smaller and closer, it stands apart by their step, not the body's.
TEST(OcrLayout, AHeadingSetLargerWrappedInItsColumnIsOne) {
    struct Case {
        std::string_view name;
        std::string first;
        double first_left, first_right;
        std::string rest;  // empty: a heading of one line
        double rest_left, rest_right;
        std::string title;
        bool under_notes = false;
        double rest_step = 45;
        // Too long a title for the chapter rules on a page of indents where
        // no wide gap sets it apart: one paragraph of its own all the same.
        bool titled = true;
    };
    // The body's characters are 20 wide (Latin letters 11), its lines 30 apart.
    const std::vector<Case> cases = {
        {"CJK, its last characters centred", "第一回" + run("山", 23), 12, 688, "弟隔", 324, 376,
         "第一回 " + run("山", 23) + "弟隔"},
        {"Latin, its rest under its start", "Chapter 3 Conveying Modified Works Made Under", 0, 643.5, "Source Versions", 0,
         214.5, "Chapter 3 Conveying Modified Works Made Under Source Versions"},
        {"Latin, both lines centred, at its own size's step", "Chapter 3 Conveying Modified Works Made Under", 28, 671.5,
         "Source Versions", 243, 457, "Chapter 3 Conveying Modified Works Made Under Source Versions", false, 32, false},
        {"Latin, centred", "Chapter 2 Collections of Papers Kept For Us", 50, 664, "DOCUMENTS", 285.6, 414.3,
         "Chapter 2 Collections of Papers Kept For Us DOCUMENTS"},
        {"CJK on one line, at about the paragraphs' indent", "第二回" + run("水", 21), 30, 670, "", 0, 0,
         "第二回 " + run("水", 21)},
        {"CJK under notes", "第三回" + run("山", 23), 12, 688, "弟隔", 324, 376, "第三回 " + run("山", 23) + "弟隔", true},
    };
    for (const Case& c : cases) {
        std::vector<OcrPageLayout> pages(2);
        for (std::size_t p = 0; p < pages.size(); ++p) {
            auto& b = pages[p].boxes;
            double y = 0;
            auto paragraphs = [&] {
                for (int i = 0; i < 6; ++i) {
                    const bool first = i % 3 == 0, last = i % 3 == 2;
                    b.push_back(line(last ? "乙乙。" : run("甲", first ? 33 : 35), first ? 40 : 0, y, last ? 60 : 700));
                    y += 30;
                }
            };
            paragraphs();
            if (p == 1) {
                // 52 under the text (31 under the notes, 24 apart), its rest 45
                // under it, the text 56 under that.
                if (c.under_notes) {
                    for (int i = 0; i < 3; ++i, y += 24) {
                        b.push_back(line("[" + std::to_string(i + 1) + "]" + run("注", 20), 0, y, 322, 15));
                    }
                    y += 4;
                } else {
                    y += 22;
                }
                b.push_back(line(c.first, c.first_left, y, c.first_right, 21));
                if (!c.rest.empty()) {
                    y += c.rest_step;
                    b.push_back(line(c.rest, c.rest_left, y, c.rest_right, 22));
                }
                y += 56;
            }
            paragraphs();
        }
        const Laid laid = lay_out(pages);
        ASSERT_FALSE(laid.titles.empty()) << c.name;
        if (c.titled) {
            EXPECT_EQ(laid.titles.back(), c.title) << c.name << "\n" << laid.text;
        }
        EXPECT_NE(laid.text.find("\n\n" + c.title + "\n\n"), std::string::npos) << c.name << "\n" << laid.text;
    }
}

// A heading set larger and centred whose first line filled the text block,
// its last character centred under it, right under a paragraph's notes set
// smaller and closer: the gap above it is wider than a paragraph's but not
// a wide one, and the two lines are one heading all the same, whether the
// last character's box is as tall as the first line's (though no taller
// than the body's by much) or as tall as the first line's characters are
// wide, its box read lower.
TEST(OcrLayout, AHeadingThatFilledTheBlockUnderNotesGoesOnInItsCentredRest) {
    struct Case {
        int more;  // characters after its number, all 698 wide
        double head_height, rest_height;
    };
    for (const Case& c : {Case{23, 24, 30}, Case{22, 23, 23}}) {
        std::vector<OcrPageLayout> pages(1);
        auto& b = pages[0].boxes;
        for (int i = 0; i < 6; ++i) {
            const bool first = i % 3 == 0, last = i % 3 == 2;
            b.push_back(line(last ? "乙乙。" : run("甲", first ? 33 : 35), first ? 40 : 0, 30 * i, last ? 60 : 700));
        }
        for (int i = 0; i < 3; ++i) b.push_back(line("[" + std::to_string(i + 1) + "]" + run("注", 20), 0, 190 + 24 * i, 322, 15));
        // The heading's lines 40 apart, centred at 288.5 and 328.5; the notes'
        // last line stands 43 over it, the body's lines 30 apart.
        b.push_back(line("第七章" + run("月", c.more), 0, 288.5 - c.head_height / 2, 698, c.head_height));
        b.push_back(line("掩", 335, 328.5 - c.rest_height / 2, 365, c.rest_height));
        for (int i = 0; i < 6; ++i) {
            const bool first = i % 3 == 0, last = i % 3 == 2;
            b.push_back(line(last ? "乙乙。" : run("甲", first ? 33 : 35), first ? 40 : 0, 373.5 + 30 * i, last ? 60 : 700));
        }
        const Laid laid = lay_out(pages);
        EXPECT_EQ(laid.titles.back(), "第七章 " + run("月", c.more) + "掩") << c.more << "\n" << laid.text;
    }
}

// A heading set larger at a page's foot that ran to the block's edge goes
// on in the next page's first line, in characters as wide: one heading.
TEST(OcrLayout, AHeadingThePageBreakCutIsOne) {
    std::vector<OcrPageLayout> pages(3);
    const std::string head = "第三回" + run("月", 20);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        double y = 0;
        if (p == 2) {
            b.push_back(line("魄羞难掩", 0, 0, 120, 30));
            y = 50;
        }
        for (int i = 0; i < 6; ++i) {
            const bool first = i % 3 == 0, last = i % 3 == 2;
            b.push_back(line(last ? "甲甲。" : run("甲", first ? 33 : 35), first ? 40 : 0, y + 30 * i, last ? 60 : 700));
        }
        if (p == 1) b.push_back(line(head, 0, 200, 690, 30));
    }
    const Laid laid = lay_out(pages);
    EXPECT_NE(laid.text.find("\n\n第三回 " + run("月", 20) + "魄羞难掩\n\n" + IN), std::string::npos) << laid.text;
}

// Two columns of a numbered list whose wrapped lines hang right of their
// labels: the left column's lines start at its margin as often as at the
// hang (a paragraph before the list), the right column's mostly at the hang.
// The columns stand one under the other by their margins and their hangs
// both, so each item reads as one paragraph, its label at the margin.
TEST(OcrLayout, ColumnsOfHangingItemsStandByTheirMarginsAndHangs) {
    std::vector<OcrPageLayout> pages(2);
    std::string book;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        std::string page;
        // Latin letters 10 wide; the left column ends at 340, the right begins at 360.
        for (int i = 0; i < 3; ++i) {
            const std::string text = i < 2 ? run("p", 34) : run("p", 19) + ".";
            b.push_back(line(text, 0, 60 + 30 * i, i < 2 ? 340 : 200));
            page += (i ? "\n" : "") + text;
        }
        for (int item = 0; item < 5; ++item) {
            const double x = item < 2 ? 0 : 360;
            const int row = item < 2 ? 3 + 3 * item : 3 * (item - 2);
            const std::string c(1, static_cast<char>('a' + item));
            const std::string first = std::to_string(item + 1) + ". " + run(c.c_str(), 31), rest = run(c.c_str(), 31),
                              last = run(c.c_str(), 10) + ".";
            b.push_back(line(first, x, 60 + 30 * row, x + 340));
            b.push_back(line(rest, x + 30, 60 + 30 * (row + 1), x + 340));
            b.push_back(line(last, x + 30, 60 + 30 * (row + 2), x + 140));
            page += "\n\n" + first + "\n" + rest + "\n" + last;
        }
        book += (p ? "\n\n" : "") + page;
    }
    EXPECT_EQ(lay_out(pages).text, book);
}

// The recogniser's box of each line begins a few pixels off where the line
// stands, by the ink of its first glyph: the labels of a list's items, and
// their wrapped lines, a few pixels apart each, still stand at one place, and
// each item reads whole.
TEST(OcrLayout, ItemsWhoseLinesBeginAFewPixelsApartStayWhole) {
    std::vector<OcrPageLayout> pages(1);
    auto& b = pages[0].boxes;
    std::string book;
    // Latin letters 10 wide, the text block from 0 to 340; labels read up to
    // 3 px off the edge, wrapped lines up to 4 px off their hang at 30.
    const double label_at[] = {0, 3, 1, 2}, hang_at[] = {30, 34, 27, 33, 26, 31, 34, 29};
    for (int i = 0; i < 3; ++i) {
        const std::string text = i < 2 ? run("p", 34) : run("p", 19) + ".";
        b.push_back(line(text, 0, 60 + 30 * i, i < 2 ? 340 : 200));
        book += (i ? "\n" : "") + text;
    }
    for (int item = 0; item < 4; ++item) {
        const std::string c(1, static_cast<char>('a' + item));
        const std::string first = std::to_string(item + 1) + ". " + run(c.c_str(), 31), rest = run(c.c_str(), 31),
                          last = run(c.c_str(), 10) + ".";
        const double top = 150 + 90 * item;
        b.push_back(line(first, label_at[item], top, 340));
        b.push_back(line(rest, hang_at[2 * item], top + 30, 340));
        b.push_back(line(last, hang_at[2 * item + 1], top + 60, 140));
        book += "\n\n" + first + "\n" + rest + "\n" + last;
    }
    EXPECT_EQ(lay_out(pages).text, book);
}

// A book set in two columns without indents, a running header centred over
// the page reaching past the left column's edge, and a contents page of full
// lines set wider apart: the body's line spacing is its columns' (where the
// lines that two share end), so a paragraph ending in a full line is parted
// from the next by its gap alone. A paragraph's short last line, its stop's
// ink in the left half of its cell, is of the body's size and stays in it.
TEST(OcrLayout, ParagraphsOfTwoColumnsUnderAHeaderAcrossThePageReadWhole) {
    std::vector<OcrPageLayout> pages(3);
    for (int i = 0; i < 5; ++i) pages[0].boxes.push_back(line(run("目", 35), 0, 60 + 45 * i, 700));
    // Characters 20 wide; the left column ends at 340, the right begins at 360.
    const std::string full = run("甲", 17), ends = run("甲", 16) + "。", last = "乙乙乙。";
    std::string column;
    for (const std::string& l : {full, full, ends}) column += (column.empty() ? "" : "\n") + l;
    column += "\n\n" + full + "\n" + full + "\n" + last + "\n\n" + full + "\n" + last;
    std::string book;
    for (std::size_t p = 1; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        b.push_back(line(run("录", 10), 250, 0, 450, 15));
        for (const double x : {0.0, 360.0}) {
            b.push_back(line(full, x, 60, x + 340));
            b.push_back(line(full, x, 90, x + 340));
            b.push_back(line(ends, x, 120, x + 330));
            b.push_back(line(full, x, 156, x + 340));
            b.push_back(line(full, x, 186, x + 340));
            b.push_back(line(last, x, 216, x + 70));
            b.push_back(line(full, x, 252, x + 340));
            b.push_back(line(last, x, 282, x + 70));
        }
        book += (book.empty() ? "" : "\n\n") + column + "\n\n" + column;
    }
    const Laid laid = lay_out(pages);
    const std::size_t body = laid.text.find(full);
    ASSERT_NE(body, std::string::npos) << laid.text;
    EXPECT_EQ(laid.text.substr(body), book) << laid.text;
}

// Two columns (characters 20 wide, the right one at 360) of two indented
// paragraphs each, their lines 30 apart from `top` down: their boxes, and
// the page's text as the book reads it.
std::string two_columns_of_paragraphs(std::vector<OcrPageBox>& b, double top) {
    std::string page;
    for (const double x : {0.0, 360.0}) {
        for (int i = 0; i < 8; ++i) {
            const bool first = i % 4 == 0, last = i % 4 == 3;
            const std::string text = last ? run("乙", 8) + "。" : run("甲", first ? 15 : 17);
            b.push_back(line(text, x + (first ? 40 : 0), top + 30 * i, x + (last ? 170 : 340)));
            page += (page.empty() ? IN : first ? "\n\n" + IN : "\n") + text;
        }
    }
    return page;
}

// A running header set smaller, its page number at the page's outer edge,
// standing a little more than a line step above two columns: a running line,
// neither column's first line (the page number would stand amid the text).
TEST(OcrLayout, ASmallerHeaderALineStepAboveTwoColumnsIsRunning) {
    std::vector<OcrPageLayout> pages(4);
    std::string book;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& b = pages[p].boxes;
        const std::string number = std::to_string(p + 3);
        b = {line("江城子录", 0, 30, 60, 15), line(number, 700 - 8.0 * number.size(), 30, 700, 15)};
        book += (p ? "\n\n" : "") + two_columns_of_paragraphs(b, 60);
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.text, book);
    EXPECT_EQ(laid.running, 4u);
}

// A running header over two columns that names the chapter in force, a
// new one on each page, set in the text's size a gap above the columns with
// its page number beside it: its words recur on no other page, and it reads
// as a heading all the same, but where it stands on every page makes it
// running, over a short page of one column among them too. A larger heading
// at that place on a page is the book's.
TEST(OcrLayout, AHeaderOverTwoColumnsThatChangesWithEachChapterIsRunning) {
    enum class Last { Columns, OneColumn, LargerHeading };
    for (const Last last : {Last::Columns, Last::OneColumn, Last::LargerHeading}) {
        std::vector<OcrPageLayout> pages(4);
        std::string book;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            auto& b = pages[p].boxes;
            const bool on_last = p + 1 == pages.size();
            const std::string number = std::to_string(p + 3);
            const std::string header = "Chapter " + std::to_string(p + 1) + " Conveying Modified Source";
            if (on_last && last == Last::LargerHeading) {
                b.push_back(line("第九回" + run("山", 9), 100, 0, 460, 30));
            } else {
                b.push_back(line(header, 0, 0, 11.0 * static_cast<double>(header.size())));
            }
            b.push_back(line(number, 700 - 11.0 * static_cast<double>(number.size()), 0, 700));
            if (on_last && last == Last::OneColumn) {
                const std::string full = run("丙", 35), end = run("丙", 10) + "。";
                b.push_back(line(full, 0, 45, 700));
                b.push_back(line(end, 0, 75, 220));
                book += "\n\n" + full + "\n" + end;
                continue;
            }
            book += (p ? "\n\n" : "") + two_columns_of_paragraphs(b, 45);
        }
        const Laid laid = lay_out(pages);
        EXPECT_EQ(laid.text.find("Chapter"), std::string::npos) << laid.text;
        if (last == Last::LargerHeading) {
            EXPECT_NE(laid.text.find("第九回"), std::string::npos) << laid.text;
        } else {
            EXPECT_EQ(laid.text, book);
            EXPECT_EQ(laid.running, 4u);
        }
    }
}

// Pages of one column, a chapter a page, each under a header that names its
// chapter at the page's head: the header recurs on no other page. Set
// clearly smaller than the text and apart from it, at one height on every
// page, it is running, centred over the text too; a head row in the text's
// size, or a chapter's title set larger at that height, is the book's.
TEST(OcrLayout, ASmallerHeaderThatNamesEachChapterOnPagesOfOneColumnIsRunning) {
    enum class Head { Smaller, SmallerCentred, BodySized, LargerTitle };
    for (const Head head : {Head::Smaller, Head::SmallerCentred, Head::BodySized, Head::LargerTitle}) {
        std::vector<OcrPageLayout> pages(4);
        std::vector<std::string> want;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            auto& b = pages[p].boxes;
            const std::string n = std::to_string(p + 1);
            // Centred, in CJK characters 16 wide: 0.8 of the body's size by their width.
            const std::string header = head == Head::SmallerCentred ? "第" + n + "章" + run("丁", 6)
                                                                    : "Chapter " + n + " Conveying Modified Source";
            const std::string title = "第" + n + "章 " + run("山", 4);
            if (head == Head::LargerTitle && p == 3) {
                b.push_back(line("第九回 " + run("水", 6), 0, 0, 270, 30));
                want.push_back("第九回 " + run("水", 6));
            } else {
                // Latin letters 8 wide against CJK characters 20 wide: 0.8 of the body's size; 10 wide: its size.
                const double letter = head == Head::BodySized ? 10 : 8;
                const double wide = head == Head::SmallerCentred ? 16 * 8.5 : letter * static_cast<double>(header.size());
                const double left = head == Head::SmallerCentred ? (700 - wide) / 2 : 0;
                b.push_back(line(header, left, 0, left + wide, 16));
            }
            b.push_back(line(title, 245, 70, 455, 30));
            want.push_back(title);
            for (int i = 0; i < 4; ++i) {
                const bool last = i == 3;
                b.push_back(line(last ? run("乙", 8) + "。" : run("甲", i ? 35 : 33), i ? 0 : 40, 130 + 30 * i, last ? 180 : 700));
            }
        }
        const Laid laid = lay_out(pages);
        const std::string marker = head == Head::SmallerCentred ? "丁丁" : "Conveying";
        if (head == Head::BodySized) {
            EXPECT_NE(laid.text.find(marker), std::string::npos) << laid.text;
            continue;
        }
        EXPECT_EQ(laid.text.find(marker), std::string::npos) << laid.text;
        EXPECT_EQ(laid.titles, want) << laid.text;
    }
}

// Pages photographed at a slant lie each higher or lower in its image: the
// book's title over each page stands as far above the page's text (or above
// the chapter's title that begins each page) as on any other page, though at
// no one height in the images. It is running, in the body's size too; the
// text keeps its lines and the chapters their titles.
TEST(OcrLayout, AHeaderOfPagesPhotographedAtASlantIsRunning) {
    const std::vector<double> lifts = {0, 38, -33, 24, -18, 40};
    for (const bool chapter_a_page : {false, true}) {
        std::vector<OcrPageLayout> pages(lifts.size());
        std::vector<std::string> want;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            auto& b = pages[p].boxes;
            const double top = lifts[p] + (chapter_a_page ? 100 : 40);
            b.push_back(line("八骏日行三万里集", 0, lifts[p], 160));
            if (chapter_a_page) {
                want.push_back("第" + std::to_string(p + 1) + "章 " + run("山", 4));
                b.push_back(line("第" + std::to_string(p + 1) + "章" + run("山", 4), 245, lifts[p] + 45, 455, 30));
            }
            for (int i = 0; i < 12; ++i) {
                const bool first = i % 4 == 0, last = i % 4 == 3;
                b.push_back(line(last ? run("乙", 8) + "。" : run("甲", first ? 33 : 35), first ? 40 : 0, top + 30 * i,
                                 last ? 180 : 700));
            }
        }
        const Laid laid = lay_out(pages);
        EXPECT_EQ(laid.text.find("八骏"), std::string::npos) << laid.text;
        EXPECT_EQ(laid.running, pages.size());
        std::size_t ends = 0;
        for (std::size_t at = laid.text.find("乙。"); at != std::string::npos; at = laid.text.find("乙。", at + 1)) ++ends;
        EXPECT_EQ(ends, 3 * pages.size()) << laid.text;
        if (chapter_a_page) EXPECT_EQ(laid.titles, want) << laid.text;
    }
}

// Chapters that begin at the head of their pages, each under the header that
// names it in the same words: the header is centred, and its Latin letters
// do not tell it set smaller, as a title's might stand there. The row in the
// very words of the heading under it is the header still; each chapter is one.
TEST(OcrLayout, AHeaderInTheWordsOfTheHeadingUnderItIsRunning) {
    std::vector<OcrPageLayout> pages(4);
    std::vector<std::string> titles;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const std::string title = "Chapter " + std::to_string(p + 1) + " FUTURE REVISIONS OF THIS LICENSE";
        titles.push_back(title);
        const double wide = 8 * static_cast<double>(title.size());
        auto& b = pages[p].boxes;
        b.push_back(line(title, (700 - wide) / 2, 0, (700 + wide) / 2, 16));
        b.push_back(line(title, 0, 50, 10 * static_cast<double>(title.size()), 20));
        for (int i = 0; i < 8; ++i) {
            const bool last = i == 7;
            b.push_back(line(last ? run("乙", 8) + "。" : run("甲", i ? 35 : 33), i ? 0 : 40, 110 + 30 * i, last ? 180 : 700));
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, titles) << laid.text;
    for (const std::string& title : titles) {
        const std::size_t at = laid.text.find(title);
        EXPECT_EQ(laid.text.find(title, at + 1), std::string::npos) << laid.text;
    }
}

// A chapter that begins on a page of its own: its heading alone at the top,
// its title again in the footer at the foot with the page's number at the
// row's other end. The page turned, and its two short lines told nothing of
// how far: the row's two ends read a few pixels apart, as two lines. The row
// is the page's footer still, as on the pages of text; the heading stays the
// chapter's, and the page is no contents page.
TEST(OcrLayout, AFooterRowOfATurnedHeadingPageReadAsTwoLinesIsRunning) {
    const std::vector<std::string> titles = {"序章", "第一章 念天地之悠悠"};
    std::vector<OcrPageLayout> pages;
    std::string book;
    for (std::size_t c = 0; c < titles.size(); ++c) {
        const std::string folio = std::to_string(pages.size() + 1);
        OcrPageLayout opening;
        opening.boxes = {line(titles[c], 0, 0, 40 * static_cast<double>(titles[c].size() / 3), 40),
                         line(titles[c], 0, 900, 14 * static_cast<double>(titles[c].size() / 3), 14),
                         line(folio, 690, c == 0 ? 911 : 889, 700, 14)};
        pages.push_back(opening);
        book += (book.empty() ? "" : "\n\n") + titles[c];
        for (int t = 0; t < 2; ++t) {
            OcrPageLayout text;
            for (int k = 0; k < 20; ++k) {
                const bool first = k % 5 == 0;
                text.boxes.push_back(line((first ? run("甲", 33) : run("乙", 35)), first ? 40 : 0, 30.0 * k, 700));
            }
            text.boxes.push_back(line(titles[c], 0, 900, 14 * static_cast<double>(titles[c].size() / 3), 14));
            text.boxes.push_back(line(std::to_string(pages.size() + 1), 690, 900, 700, 14));
            pages.push_back(text);
        }
    }
    const Laid laid = lay_out(pages);
    EXPECT_EQ(laid.titles, titles) << laid.text;
    for (const std::string& title : titles) {
        const std::size_t at = laid.text.find(title);
        EXPECT_EQ(laid.text.find(title, at + 1), std::string::npos) << laid.text;  // the footers went
    }
    EXPECT_EQ(laid.text.find_first_of("0123456789"), std::string::npos) << laid.text;  // and the page numbers
}

}  // namespace
}  // namespace kordo::app
