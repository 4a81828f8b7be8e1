// Page furniture found by where lines stand and how they recur: running
// lines of every layout go, the text block's own lines stay.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_page_geometry.hpp"

namespace kordo::core {
namespace {

// A line of a synthetic page: its text, its height on the page, its size.
struct L {
    std::string text;
    float y;
    float size = 10;
    float x = 72;
    float end = NAN;  // unknown unless given
};

// Pages of a book, each given by its lines in drawing order; the body runs
// from y = 700 down in steps of 15.
struct Book {
    std::vector<std::vector<L>> pages;
    std::vector<PdfEdgePage> edge_pages() const {
        std::vector<PdfEdgePage> out;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            PdfEdgePage e;
            e.number = static_cast<std::uint32_t>(p + 1);
            e.spacing = 15;
            for (const L& l : pages[p]) e.lines.push_back({l.text, l.y, l.x, l.size, l.end});
            out.push_back(std::move(e));
        }
        return out;
    }
    // The texts of the lines found to be furniture, page by page.
    std::vector<std::vector<std::string>> furniture(std::string_view title = "", bool similar = false) const {
        const auto found = find_page_furniture(edge_pages(), {title, similar});
        std::vector<std::vector<std::string>> out(pages.size());
        for (std::size_t p = 0; p < pages.size(); ++p) {
            for (std::size_t k = 0; k < pages[p].size(); ++k) {
                if (found[p][k]) out[p].push_back(pages[p][k].text);
            }
        }
        return out;
    }
};

// Lines of text, none like another.
std::vector<L> body(int page, int lines = 6, float top = 700) {
    static const char* const stems[] = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
    std::vector<L> out;
    for (int k = 0; k < lines; ++k) {
        out.push_back({std::string("正文") + stems[page % 10] + stems[k % 10] + "句", top - 15.0f * static_cast<float>(k)});
    }
    return out;
}

std::vector<L> with(std::vector<L> lines, std::vector<L> more, bool first = false) {
    if (first) {
        more.insert(more.end(), lines.begin(), lines.end());
        return more;
    }
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

TEST(PdfPageFurniture, RunningLinesOfEveryLayoutGo) {
    struct Case {
        const char* name;
        Book book;
        std::vector<std::vector<std::string>> expected;
    };
    std::vector<Case> cases;
    {
        // The book's title set right over the text, with no gap: it recurs above the band.
        Book b;
        for (int p = 0; p < 4; ++p) b.pages.push_back(with(body(p), {{"黄鹤楼", 715, 8}}, true));
        cases.push_back({"title without a gap", b, {{"黄鹤楼"}, {"黄鹤楼"}, {"黄鹤楼"}, {"黄鹤楼"}}});
    }
    for (const std::string form : {"- # -", "第 # 页", "# / 12", "#"}) {
        // A footer drawn before the text, and page numbers of every form.
        Book b;
        std::vector<std::vector<std::string>> expected;
        for (int p = 0; p < 4; ++p) {
            std::string number = form;
            number.replace(number.find('#'), 1, std::to_string(p + 1));
            b.pages.push_back(with(body(p), {{"书名　附录", 40}, {number, 25}}, true));
            expected.push_back({"书名　附录", number});
        }
        cases.push_back({"footer drawn first", b, expected});
    }
    {
        // A header holding the chapter title and the page number, outside on left and right pages;
        // the heading under the header on the chapter's first page stays.
        Book b;
        for (int p = 0; p < 4; ++p) {
            const std::string n = std::to_string(p + 1);
            const std::string header = p % 2 ? "第三章 某某　　" + n : n + "　　第三章 某某";
            auto lines = with(body(p), {{header, 740}}, true);
            if (p == 0) lines = with(with(body(p, 4, 650), {{"第三章 某某", 690, 16}}, true), {{header, 740}}, true);
            b.pages.push_back(lines);
        }
        cases.push_back({"title and number in one line",
                         b,
                         {{"1　　第三章 某某"}, {"第三章 某某　　2"}, {"3　　第三章 某某"}, {"第三章 某某　　4"}}});
    }
    {
        // Chapters of one page under a header of their own title: no recurrence, the title in force.
        Book b;
        b.pages.push_back(with(with(body(0, 4, 650), {{"第一章 山中", 690, 16}}, true), {{"第一章 山中", 740}}, true));
        b.pages.push_back(with(with(body(1, 4, 650), {{"第二章 雪夜", 690, 16}}, true), {{"第二章 雪夜", 740}}, true));
        b.pages.push_back(with(body(2), {{"第二章 雪夜", 740}}, true));
        cases.push_back({"one-page chapters", b, {{"第一章 山中"}, {"第二章 雪夜"}, {"第二章 雪夜"}}});
    }
    {
        // Chapters one after another, a footer of the chapter in force with the page number in a
        // cell of its own: a new title on every page, so nothing recurs; the title in force tells.
        Book b;
        const char* const titles[] = {"第一回 暮从碧山下", "Chapter 2 Limitation of Liability", "第三回 男儿事长征"};
        std::vector<std::vector<std::string>> expected;
        for (int p = 0; p < 3; ++p) {
            const std::string footer = std::string(titles[p]) + "\t- " + std::to_string(p + 1) + " -";
            b.pages.push_back(with(with(body(p, 3), {{titles[p], 640, 16}}), with(body(p + 3, 3, 610), {{footer, 40}})));
            expected.push_back({footer});
        }
        cases.push_back({"chapter title and number cell at the foot", b, expected});
    }
    {
        // Chapters of one page, each heading at the page's foot over the chapter's text on the
        // next page, and a footer of the heading's title and the page number in cells of their own.
        Book b;
        b.pages.push_back({{"Chapter 1", 690, 16}, {"Chapter 1\t- 1 -", 40, 8}});
        b.pages.push_back(with(body(1, 4), {{"Chapter 2 The Limits", 600, 16}, {"Chapter 2 The Limits\t- 2 -", 40, 8}}));
        b.pages.push_back(with(body(2, 4), {{"Chapter 2 The Limits\t- 3 -", 40, 8}}));
        cases.push_back({"title and number in cells at the foot",
                         b,
                         {{"Chapter 1\t- 1 -"}, {"Chapter 2 The Limits\t- 2 -"}, {"Chapter 2 The Limits\t- 3 -"}}});
    }
    {
        // A refrain at the top of the text block on some pages and a signature at its foot: text.
        Book b;
        for (int p = 0; p < 6; ++p) {
            auto lines = body(p);
            if (p >= 1 && p <= 3) lines.front().text = "啊，故乡的云";
            if (p >= 2 && p <= 4) lines.back().text = "儿 明远 叩上";
            b.pages.push_back(with(lines, {{std::to_string(p + 1), 40}}));
        }
        cases.push_back({"refrain and signature", b, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"6"}}});
    }
    {
        // A part's title page: its heading alone over the footer, the title in force and the page
        // number side by side on one baseline; both go, as on the pages around it.
        Book b;
        for (int p = 0; p < 5; ++p) {
            const std::string folio = "第 " + std::to_string(p + 1) + " 页";
            const std::string title = p < 2 ? "第一章 山中" : "第二卷 雪夜";
            std::vector<L> lines = p == 2 ? std::vector<L>{{"第二卷 雪夜", 700, 16}} : body(p);
            b.pages.push_back(with(lines, {{title, 40, 8, 72}, {folio, 40, 8, 200}}));
        }
        std::vector<std::vector<std::string>> expected;
        for (int p = 0; p < 5; ++p) {
            expected.push_back({p < 2 ? "第一章 山中" : "第二卷 雪夜", "第 " + std::to_string(p + 1) + " 页"});
        }
        cases.push_back({"footer side by side under a heading alone", b, expected});
    }
    {
        // A footer of the chapter in force and the page number in cells of a narrow page: on the
        // page of a long title both wrap in their cells, and go all the same.
        Book b;
        std::vector<std::vector<std::string>> expected;
        for (int p = 0; p < 5; ++p) {
            const std::string folio = "- " + std::to_string(p + 1) + " -";
            b.pages.push_back(with(body(p), {{"Chapter 4", 40, 8, 72}, {folio, 40, 8, 200, 214}}, true));
            expected.push_back({"Chapter 4", folio});
        }
        b.pages.push_back(with(with(body(5, 4, 650), {{"Chapter 5 Future Revisions of This License", 690, 16}}, true),
                               {{"- 6", 40, 8, 200, 211}, {"-", 31, 8, 204, 207}, {"Chapter 5 Future Revisions of This", 40, 8, 72, 180},
                                {"License", 31, 8, 72, 100}}, true));
        expected.push_back({"- 6", "-", "Chapter 5 Future Revisions of This", "License"});
        cases.push_back({"footer cells wrapped on a narrow page", b, expected});
    }
    {
        // The same footer read from a scan: title and number on one row, their cells parted by a
        // tab; on the page of the long title the title's rest stands under its cell alone.
        Book b;
        std::vector<std::vector<std::string>> expected;
        for (int p = 0; p < 5; ++p) {
            const std::string footer = "Chapter 4\t- " + std::to_string(p + 1) + " -";
            b.pages.push_back(with(body(p), {{footer, 40, 8, 72, 214}}));
            expected.push_back({footer});
        }
        b.pages.push_back(with(with({{"Chapter 5 Future Revisions of This License", 690, 16}}, body(5, 4, 650)),
                               {{"Chapter 5 Future Revisions of This\t- 6", 40, 8, 72, 211}, {"License", 31, 8, 72, 100}}));
        expected.push_back({"Chapter 5 Future Revisions of This\t- 6", "License"});
        cases.push_back({"footer cells wrapped on one row of a scan", b, expected});
    }
    for (const Case& c : cases) EXPECT_EQ(c.book.furniture(), c.expected) << c.name;
}

// Digits differ from page to page in many lines that are no page numbers:
// only a number that counts with the pages (by one a page, left and right
// pages apart) makes lines that differ in it one running line.
TEST(PdfPageFurniture, OnlyNumbersThatCountThePagesAreMasked) {
    struct Case {
        const char* name;
        std::vector<std::string> tops;  // the line over each page's text
        bool goes;
    };
    const std::vector<Case> cases = {
        {"diary, a day a page",
         {"1937年12月11日", "1937年12月12日", "1937年12月13日", "1937年12月14日", "1937年12月15日", "1937年12月16日"}, false},
        {"diary, days apart",
         {"1937年12月11日", "1937年12月13日", "1937年12月14日", "1937年12月17日", "1937年12月20日", "1937年12月21日"}, false},
        {"one-page chapters", {"Chapter 1", "Chapter 2", "Chapter 3", "Chapter 4", "Chapter 5", "Chapter 6"}, false},
        {"one-page chapters in Chinese", {"第1章", "第2章", "第3章", "第4章", "第5章", "第6章"}, false},
        {"section numbers", {"1", "2", "4", "5", "7", "8"}, false},
        {"years", {"1925", "1927", "1927", "1930", "1931", "1933"}, false},
        {"the same number on each page", {"3", "3", "3", "3", "3", "3"}, false},
        {"folios", {"12", "13", "14", "15", "16", "17"}, true},
        {"folios by their form", {"- 1 -", "- 2 -", "- 3 -", "- 4 -", "- 5 -", "- 6 -"}, true},
        {"title and folio", {"黄鹤楼 1", "黄鹤楼 2", "黄鹤楼 3", "黄鹤楼 4", "黄鹤楼 5", "黄鹤楼 6"}, true},
        {"folio and chapter",
         {"10 CHAPTER 2. PATENTS", "11 CHAPTER 2. PATENTS", "12 CHAPTER 2. PATENTS", "13 CHAPTER 2. PATENTS",
          "14 CHAPTER 2. PATENTS", "15 CHAPTER 2. PATENTS"},
         true},
        {"heading and folio", {"第三章 某某 7", "第三章 某某 8", "第三章 某某 9", "第三章 某某 10", "第三章 某某 11", "第三章 某某 12"}, true},
        {"page of pages", {"1/6", "2/6", "3/6", "4/6", "5/6", "6/6"}, true},
    };
    for (const Case& c : cases) {
        // A wide gap between the line and the text, or none; at the page's top or its foot; read
        // from a text layer or recognised (where a letter read for a digit is no other number).
        for (const float gap : {40.0f, 15.0f}) {
            for (const bool top : {true, false}) {
                for (const bool similar : {false, true}) {
                    Book b;
                    std::vector<std::vector<std::string>> expected;
                    for (std::size_t p = 0; p < c.tops.size(); ++p) {
                        const float y = top ? 700 + gap : 625 - gap;
                        b.pages.push_back(with(body(static_cast<int>(p)), {{c.tops[p], y}}, top));
                        expected.push_back(c.goes ? std::vector<std::string>{c.tops[p]} : std::vector<std::string>{});
                    }
                    EXPECT_EQ(b.furniture("", similar), expected)
                        << c.name << (top ? " at the top, " : " at the foot, ") << gap << (similar ? ", recognised" : "");
                }
            }
        }
    }
    // A section a page, its number centred over the section's first paragraph: a heading,
    // whether the numbers count from the book's first page or from a later one. The same
    // numbers over pages that go on with the page before's text are folios.
    for (const int first : {0, 2}) {
        for (const bool sections : {true, false}) {
            Book b;
            std::vector<std::vector<std::string>> expected;
            for (int p = 0; p < 8; ++p) {
                if (p < first) {
                    b.pages.push_back(body(p, 4));
                    expected.emplace_back();
                    continue;
                }
                std::vector<L> lines = body(p, 6, 680);
                if (sections) lines.front().x = 96;
                const std::string number = std::to_string(p - first + 1);
                b.pages.push_back(with(lines, {{number, 715, 10, 200}}, true));
                expected.push_back(sections ? std::vector<std::string>{} : std::vector<std::string>{number});
            }
            EXPECT_EQ(b.furniture(), expected) << (sections ? "section numbers from page " : "folios from page ")
                                               << first + 1;
        }
    }
}

// A running header set larger than the text, or smaller, goes by where it
// stands and recurs; the chapter headings, larger still, stay.
TEST(PdfPageFurniture, HeadersOfAnySizeGo) {
    for (const float size : {9.0f, 10.5f, 12.0f, 14.0f}) {
        Book b;
        std::vector<std::vector<std::string>> expected;
        const char* const chapters[] = {"第一章 山中", "第二章 雪夜", "第三章 归来"};
        // Chapters of four pages: the book's title over left pages, the chapter's over right ones.
        for (int p = 0; p < 12; ++p) {
            std::vector<L> lines = body(p, 8);
            for (L& l : lines) l.size = 10.5f;
            const std::string header = p % 2 ? chapters[p / 4] : "长夜行";
            if (p % 4 == 0) lines.front() = {chapters[p / 4], 700, 18};
            lines.insert(lines.begin(), {header, 745, size});
            lines.push_back({std::to_string(p + 1), 60, 9});
            b.pages.push_back(lines);
            expected.push_back({header, std::to_string(p + 1)});
        }
        EXPECT_EQ(b.furniture(), expected) << size;
    }
    // Poems of one title each at the top of their page, two of them alike: no header.
    Book poems;
    for (const char* title : {"无题", "无题", "锦瑟"}) {
        poems.pages.push_back(with(body(static_cast<int>(poems.pages.size()), 4, 680), {{title, 720, 14}}, true));
    }
    EXPECT_EQ(poems.furniture(), (std::vector<std::vector<std::string>>{{}, {}, {}}));
}

// Running heads of every habit: roman folios, blank versos under their
// header, a footer under a chapter's short last page, a header naming the
// poem in force beside its folio.
TEST(PdfPageFurniture, RunningHeadsOfEveryHabit) {
    using Pages = std::vector<std::vector<std::string>>;
    {
        // Front matter numbered in roman numerals, alone or beside the part's name.
        Book b;
        Pages expected;
        const char* const numerals[] = {"i", "ii", "iii", "iv", "v", "vi"};
        for (int p = 0; p < 6; ++p) {
            const std::string header = std::string("目录 ") + numerals[p];
            b.pages.push_back(with(with(body(p), {{header, 740}}, true), {{numerals[p], 40}}));
            expected.push_back({header, numerals[p]});
        }
        EXPECT_EQ(b.furniture(), expected) << "roman folios";
    }
    {
        // Chapters open on right-hand pages; the left-hand page before is blank under its header.
        Book b;
        Pages expected;
        for (int p = 0; p < 8; ++p) {
            const std::string header = p % 2 ? "第一章 山中 " + std::to_string(p + 1) : std::to_string(p + 1) + " 羯胡事主终无赖谈";
            if (p == 3 || p == 5) {
                b.pages.push_back({{header, 740}});
            } else {
                b.pages.push_back(with(body(p, p == 2 ? 2 : 6), {{header, 740}}, true));
            }
            expected.push_back({header});
        }
        EXPECT_EQ(b.furniture(), expected) << "blank versos";
    }
    {
        // Chapters' first pages show their folios at the foot, left-hand pages
        // in the header beside the chapter's mark; the one right-hand page
        // that opens no chapter shows its folio alone in the header.
        Book b;
        Pages expected;
        for (int p = 0; p < 8; ++p) {
            const std::string folio = std::to_string(p + 1);
            if (p % 2) {
                const std::string header = folio + "\tCHAPTER 1. START";
                b.pages.push_back(with(body(p), {{header, 740}}, true));
                expected.push_back({header});
            } else if (p == 4) {
                b.pages.push_back(with(body(p, 3), {{folio, 740}}, true));
                expected.push_back({folio});
            } else {
                b.pages.push_back(with(body(p), {{folio, 40}}));
                expected.push_back({folio});
            }
        }
        EXPECT_EQ(b.furniture(), expected) << "a folio alone where no page near shows one";
    }
    {
        // A footer of the book's title on every page, the short last pages of chapters too.
        Book b;
        Pages expected;
        for (int p = 0; p < 8; ++p) {
            b.pages.push_back(with(body(p, p % 3 == 2 ? 1 : 6), {{"山居笔记", 40}}));
            expected.push_back({"山居笔记"});
        }
        EXPECT_EQ(b.furniture(), expected) << "footer on short pages";
    }
    {
        // A header naming the poem in force and the folio; each poem's title set larger on its page.
        Book b;
        Pages expected;
        const char* const poems[] = {"感遇・其一", "感遇・其二", "感遇・其三", "感遇・其四"};
        for (int p = 0; p < 4; ++p) {
            const std::string header = std::string(poems[p]) + " · " + std::to_string(p + 3);
            b.pages.push_back(with(with(body(p, 4, 660), {{poems[p], 690, 14}}, true), {{header, 740}}, true));
            expected.push_back({header});
        }
        EXPECT_EQ(b.furniture(), expected) << "poem in force";
    }
    // A footer of the chapter's title and the folio with the page count;
    // the first page, a list of the chapters, shows the folio alone. No
    // two pages' text ends at one height: the folio alone is no line of
    // the text block's that tells where its foot stands. With a page to
    // each chapter no footer recurs whole: its folio still counts.
    for (int per_chapter : {2, 1}) {
        Book b;
        Pages expected;
        const char* const names[] = {"第一回 长安城头", "第二回 一丘常欲卧", "第三回 为有云屏",
                                     "第四回 春风不度", "第五回 明月何时", "第六回 江上孤舟"};
        std::vector<L> listing = {{"目录", 740, 15}};
        for (int c = 0; c < 6; ++c) listing.push_back({names[c], 700 - 15.0f * static_cast<float>(c)});
        listing.push_back({"1 / 7", 40, 8, 200});
        b.pages.push_back(listing);
        expected.push_back({"1 / 7"});
        for (int p = 1; p < 7; ++p) {
            const std::string footer = std::string(names[(p - 1) / per_chapter]) + " " + std::to_string(p + 1) + " / 7";
            const bool opens = (p - 1) % per_chapter == 0;
            std::vector<L> page = opens ? with(body(p, p, 660), {{names[(p - 1) / per_chapter], 700, 14}}, true) : body(p, p);
            b.pages.push_back(with(page, {{footer, 40, 8}}));
            expected.push_back({footer});
        }
        EXPECT_EQ(b.furniture(), expected) << "folio with the page count, chapters of " << per_chapter << " pages";
    }
    // Chapters that open on right-hand pages under a number and, larger and
    // well below it, a name; the left-hand page after shows the folio and the
    // chapter's mark as one header, in capitals or as the heading reads.
    struct Habit {
        const char* name;
        std::vector<std::pair<std::string, std::string>> chapters;  // number line, name
        std::vector<std::string> headers;                            // "#" for the folio
    };
    const std::vector<Habit> habits = {
        {"folio and upper-case chapter mark",
         {{"Chapter 1", "Patents"}, {"Chapter 2", "Limitation of Liability"}, {"Chapter 3", "Source Code"}},
         {"#\tCHAPTER 1. PATENTS", "#\tCHAPTER 2. LIMITATION OF LIABILITY", "#\tCHAPTER 3. SOURCE CODE"}},
        {"chapter mark and folio",
         {{"第一章", "残云归太华"}, {"第二章", "岭外音书绝"}, {"第三章", "漠漠水田飞白鹭"}},
         {"第一章 残云归太华\t#", "第二章 岭外音书绝\t#", "第三章 漠漠水田飞白鹭\t#"}},
    };
    for (const Habit& h : habits) {
        Book b;
        Pages expected;
        for (std::size_t c = 0; c < h.chapters.size(); ++c) {
            const int p = static_cast<int>(2 * c);
            const std::string folio = std::to_string(p + 1);
            b.pages.push_back(with(with(body(p, 6, 600), {{h.chapters[c].first, 690, 20}, {h.chapters[c].second, 640, 24}}, true),
                                   {{folio, 40}}));
            expected.push_back({folio});
            std::string header = h.headers[c];
            header.replace(header.find('#'), 1, std::to_string(p + 2));
            b.pages.push_back(with(body(p + 1, 3), {{header, 740}}, true));
            expected.push_back({header});
        }
        EXPECT_EQ(b.furniture(), expected) << h.name;
    }
    {
        // Two columns; a chapter's name wraps onto a second larger line, with a
        // line of the next column drawn between the two; the header names both.
        Book b;
        Pages expected;
        const std::pair<const char*, const char*> names[] = {
            {"第一回 闲坐悲君亦自悲 邓攸无子寻", "知命"}, {"第二回 蓬门未识绮罗香 谁爱风流高", "格调"}, {"第三回 今我不乐思岳阳 美人娟娟", "隔秋水"}};
        for (int p = 0; p < 3; ++p) {
            const std::string header = std::string(names[p].first) + names[p].second + "\t" + std::to_string(p + 1);
            std::vector<L> page = {{header, 760, 8, 72, 520},
                                   {names[p].first, 700, 14, 72, 300},
                                   {"正文右栏首句", 696, 10, 320, 520},
                                   {names[p].second, 680, 14, 72, 110}};
            for (const L& l : body(p, 6, 650)) page.push_back({l.text, l.y, 10, 72, 300});
            for (const L& l : body(p + 5, 8, 681)) page.push_back({l.text + "右", l.y, 10, 320, 520});
            b.pages.push_back(std::move(page));
            expected.push_back({header});
        }
        EXPECT_EQ(b.furniture(), expected) << "wrapped name beside the next column";
    }
}

// A contents page names the titles to come, none of them in force yet; the
// first chapter's heading set under the list is, and the header that
// repeats it beside the folio on the next page goes.
TEST(PdfPageFurniture, FirstChapterBegunUnderTheContents) {
    Book b;
    b.pages.push_back({{"目录", 720, 15},
                       {"第1章 劝君更尽一杯酒", 690},
                       {"第2章 苒苒几盈虚", 675},
                       {"第3章 银筝夜久殷勤弄", 660},
                       {"第4章 独立扬新令", 645},
                       {"第1章 劝君更尽一杯酒", 600, 16}});
    b.pages.push_back(with(with(body(1, 4), {{"第1章劝君更尽 一杯酒\t2", 740}}, true), {{"第2章 苒苒几盈虚", 600, 16}}));
    b.pages.push_back(with(body(2), {{"第2章苒苒几盈虚\t3", 740}}, true));
    // An entry of the list only: no title in force.
    b.pages.push_back(with(body(3), {{"第3章 银筝夜久殷勤弄", 740}}, true));
    b.pages.push_back(body(4));
    b.pages.push_back(body(5));
    for (const bool similar : {false, true}) {
        EXPECT_EQ(b.furniture("", similar), (std::vector<std::vector<std::string>>{
                                                {}, {"第1章劝君更尽 一杯酒\t2"}, {"第2章苒苒几盈虚\t3"}, {}, {}, {}}))
            << similar;
    }
}

// A chapter's heading alone on its page, known by its form and wrapped onto
// two lines (they are most of the page, so of its body's size): the header
// over it that names the chapter beside the folio repeats it, and goes.
TEST(PdfPageFurniture, HeaderOverAWrappedHeadingAloneOnItsPage) {
    Book b;
    b.pages.push_back(with(body(0), {{"Notes of the Book\t1", 740, 9}}, true));
    b.pages.push_back({{"2\tChapter 2 The Long Road Home", 740, 9},
                       {"Chapter 2 The Long Road", 700, 16},
                       {"Home", 678, 16}});
    b.pages.push_back(with(body(2), {{"Notes of the Book\t3", 740, 9}}, true));
    b.pages.push_back({{"4\tChapter 3 Home Again", 740, 9}, {"Chapter 3 Home Again", 700, 16}});
    b.pages.push_back(with(body(4), {{"Notes of the Book\t5", 740, 9}}, true));
    EXPECT_EQ(b.furniture()[1], std::vector<std::string>{"2\tChapter 2 The Long Road Home"});
}

TEST(PdfPageFurniture, BookTitleAtTheEdgeOfAShortBook) {
    Book b;
    b.pages.push_back(with(body(0), {{"黄鹤楼记", 740}}, true));
    b.pages.push_back(with(body(1, 3), {{"黄鹤楼记", 740}}, true));
    // Two pages are too few to tell a recurrence from chance; the title at the edge is furniture all the same.
    EXPECT_EQ(b.furniture("黄鹤楼记"), (std::vector<std::vector<std::string>>{{"黄鹤楼记"}, {"黄鹤楼记"}}));
    // A line that is no title stays.
    Book other;
    other.pages.push_back(with(body(0), {{"一行题词", 740}}, true));
    EXPECT_EQ(other.furniture("黄鹤楼记"), (std::vector<std::vector<std::string>>{{}}));
}

TEST(PdfPageFurniture, RecognisedLinesCompareBySimilarity) {
    // Scanned pages: no positions, the lines in reading order; the header misread on one page.
    std::vector<std::vector<std::string>> texts = {
        {"第九章 临洮城下", "正文一", "正文二", "正文三", "1"},
        {"第九章 临逃城下", "正文四", "正文五", "正文六", "2"},
        {"第九章 临洮城下", "正文七", "正文八", "正文九", "3"},
    };
    std::vector<PdfEdgePage> pages;
    for (std::size_t p = 0; p < texts.size(); ++p) {
        PdfEdgePage e;
        e.number = static_cast<std::uint32_t>(p + 1);
        for (const std::string& t : texts[p]) e.lines.push_back({t});
        pages.push_back(std::move(e));
    }
    for (bool similar : {false, true}) {
        const auto found = find_page_furniture(pages, {"", similar});
        EXPECT_EQ(found[1][0], similar);
        EXPECT_TRUE(found[0][0]);
        for (std::size_t p = 0; p < 3; ++p) {
            EXPECT_TRUE(found[p][4]);
            EXPECT_FALSE(found[p][1] || found[p][2] || found[p][3]);
        }
    }
    {
        // A footer of the address and the page's number, one page reading a letter in it as a digit.
        Book b;
        std::vector<std::vector<std::string>> expected;
        for (int p = 0; p < 8; ++p) {
            const std::string footer = std::string("http://127.0.0.1:44121/big-") + (p == 0 ? "1" : "l") +
                                       "-a5.html\t" + std::to_string(p + 1) + "/8";
            b.pages.push_back(with(body(p), {{footer, 40}}));
            expected.push_back({footer});
        }
        EXPECT_EQ(b.furniture("", true), expected);
    }
    EXPECT_TRUE(lines_alike("第九章临洮城下", "第九章临逃城下"));
    EXPECT_FALSE(lines_alike("临洮", "临逃"));
    EXPECT_FALSE(lines_alike("正文第1页的内容", "正文第2页的内容"));
    EXPECT_FALSE(lines_alike("第九章临洮城下", "第十章山中雪夜"));
}

// Note marks set raised and smaller belong to their line; notes set smaller
// at the page foot follow the paragraph that cites them, and the paragraph
// the note area cut runs on; notes closing a chapter in the text stay there,
// one paragraph each, and the wider gap above a line with a mark parts no
// paragraph.
TEST(PdfNotes, MarksJoinTheirLinesAndFootNotesFollowTheirParagraph) {
    auto chars = [](const char* c, int n) {
        std::string s;
        for (int k = 0; k < n; ++k) s += c;
        return s;
    };
    const float body = 10.5f, step = 22.6f;
    std::vector<std::vector<PdfPlacedLine>> foot_notes = {
        {
            {chars("甲", 18), 66.5f, 523.5f, body},
            {chars("乙", 5) + "。", 45.5f, 500.9f, body},
            {"1", 108.5f, 506.0f, 6.1f},  // the citation, raised
            {chars("丙", 18), 66.5f, 500.9f - step, body},
            {chars("丁", 20), 45.5f, 500.9f - 2 * step, body},
            {chars("戊", 20), 45.5f, 500.9f - 3 * step, body},
            {"1GNU注释的文字。", 45.5f, 48.6f, 8.5f},
        },
        {
            {chars("己", 4) + "。", 45.5f, 523.5f, body},
            {chars("庚", 18), 66.5f, 500.9f, body},
            {chars("辛", 20), 45.5f, 478.2f, body},
            {chars("壬", 3) + "。", 45.5f, 455.6f, body},
        },
    };
    const auto marked = mark_placed_pages(foot_notes);
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_NE(marked[0].text.find(chars("乙", 5) + "。1\n\n1 GNU注释的文字。\n\n" + chars("丙", 18)), std::string::npos)
        << marked[0].text;
    EXPECT_TRUE(marked[0].text.ends_with(chars("戊", 20))) << marked[0].text;
    // A line at the edge over an indented one: where the page before ends tells.
    EXPECT_EQ(marked[1].edges.starts_at[0], PdfLineStart::Unknown);
    EXPECT_EQ(marked[0].edges.after_last, PdfLineStart::Continues);

    // A browser's notes close the chapter in the text, smaller and closer together.
    std::vector<std::vector<PdfPlacedLine>> chapter_end = {{
        {chars("甲", 18), 83.2f, 729.4f, body},
        {chars("乙", 20), 62.2f, 712.9f, body},
        {chars("丙", 6) + "。", 62.2f, 692.9f, body},  // stands lower: its mark raised the line
        {"1", 125.2f, 697.2f, 8.7f},
        {chars("丁", 18), 83.2f, 677.9f, body},
        {chars("戊", 20), 62.2f, 661.4f, body},
        {chars("己", 3) + "。", 62.2f, 644.9f, body},
        {"[1] " + chars("庚", 8) + "。", 62.2f, 616.0f, 8.7f},
        {"[2] " + chars("辛", 5) + "。", 62.2f, 602.5f, 8.7f},
    }};
    const std::string text = mark_placed_pages(chapter_end)[0].text;
    EXPECT_NE(text.find(chars("乙", 20) + "\n" + chars("丙", 6) + "。1\n\n" + chars("丁", 18)), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n\n[1] " + chars("庚", 8) + "。\n\n[2] "), std::string::npos) << text;
}

}  // namespace
}  // namespace kordo::core
