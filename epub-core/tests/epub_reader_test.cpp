#include "epub-core/src/import/epub_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "epub-core/src/chapter.hpp"
#include "epub-core/src/import/reader.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/tests/case_names.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/import_test_util.hpp"

namespace kordo::core {
namespace {

using testing::chapter_titles;
using testing::make_epub;
using testing::make_zip;
using testing::xhtml;
using testing::ZipPart;
using Strings = std::vector<std::string>;

const std::string PNG = testing::PNG_3X2 + "picture-one";
const std::string PNG2 = testing::PNG_3X2 + "picture-two";

std::string item(const std::string& id, const std::string& href, const std::string& type = "application/xhtml+xml") {
    return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"" + type + "\"/>";
}
std::string ref(const std::string& id) { return "<itemref idref=\"" + id + "\"/>"; }

// An NCX entry, with the entries nested under it.
std::string nav_point(const std::string& label, const std::string& src, const std::string& inner = "") {
    return "<navPoint><navLabel><text>" + label + "</text></navLabel><content src=\"" + src + "\"/>" + inner +
           "</navPoint>";
}

// Books written by pandoc, an independent EPUB writer: EPUB 3 with a
// navigation document, EPUB 2 with an NCX only.
TEST(EpubReader, ReadsBooksWrittenByPandoc) {
    for (const char* file : {"book.epub", "book-epub2.epub"}) {
        SCOPED_TRACE(file);
        auto doc = import_file(file, testing::import_fixture(file));
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->meta.title, "星河旅人");
        EXPECT_EQ(doc->meta.author, "林远舟");
        EXPECT_EQ(doc->meta.language, "zh-CN");
        EXPECT_EQ(doc->meta.publisher, "测试出版社");
        EXPECT_EQ(doc->meta.date, "2024-05-01");
        // The EPUB 3 lists its navigation document in the spine: the book's
        // contents list is no chapter, and the warning says it was left out.
        const bool nav = std::string_view(file) == "book.epub";
        EXPECT_EQ(doc->warnings, nav ? Strings{"导入时略去了：目录页（EPUB/nav.xhtml）。"} : Strings{});
        // Chapter titles come from the table of contents although every link
        // there carries a fragment; the files' own <title> is "ch001.xhtml".
        // The contents nests the first chapter's two sections under it: they
        // are chapters of their own one level down, the rest stay on top.
        const Strings titles = chapter_titles(*doc);
        ASSERT_EQ(titles.size(), 7u);
        EXPECT_EQ(Strings(titles.end() - 5, titles.end()),
                  (Strings{"第一章 启程", "第一节 码头", "第二节 海风", "第二章 归来", "第三章 尾声 & 余音"}));
        const std::string ch1_key = doc->chapters[2].key;
        for (std::size_t i = 0; i < doc->chapters.size(); ++i) {
            const bool section = i == 3 || i == 4;
            EXPECT_EQ(doc->chapters[i].level, section ? 2 : 1) << i;
            EXPECT_EQ(doc->chapters[i].parent_key, section ? std::optional(ch1_key) : std::nullopt) << i;
        }
        // The cover page shows its picture through <svg><image>; it is kept
        // and chosen as the cover. The figure shown twice is stored once.
        ASSERT_EQ(doc->images.size(), 2u);
        ASSERT_TRUE(doc->cover);
        EXPECT_EQ(doc->images[*doc->cover].name, "EPUB/media/cover.png");
        EXPECT_EQ(doc->images[*doc->cover].mime, "image/png");
        const std::string fig = asset_rel_path(doc->images[1]);
        const auto& ch1 = doc->chapters[2];
        const auto& ch2 = doc->chapters[5];
        EXPECT_NE(ch1.html.find("src=\"" + fig + "\""), std::string::npos) << ch1.html;
        EXPECT_NE(ch2.html.find("src=\"" + fig + "\""), std::string::npos) << ch2.html;
        EXPECT_NE(doc->chapters[0].html.find(asset_rel_path(doc->images[*doc->cover])), std::string::npos);
        EXPECT_EQ(ch1.html.find("第一节"), std::string::npos) << ch1.html;
        EXPECT_NE(doc->chapters[3].html.find("<h2>第一节 码头</h2>"), std::string::npos) << doc->chapters[3].html;
    }
}

// The text between the first <p> and </p> of a UTF-8 source of the fixtures.
std::string paragraph_of(const std::string& source) {
    return testing::text_between(testing::charset_fixture(source), "<p>", "</p>");
}

// Chapters in UTF-16 with a byte-order mark (both orders) and in GBK named by
// their XML declaration, in an EPUB 2 whose package document and NCX are in
// GBK too (files written by iconv: fixtures/charset/make-pages.sh).
TEST(EpubReader, ChaptersInUtf16AndGbk) {
    const std::string epub = make_zip({{"mimetype", "application/epub+zip", false},
                                       {"META-INF/container.xml", testing::CONTAINER_XML},
                                       {"OEBPS/content.opf", testing::charset_fixture("epub-gbk.opf")},
                                       {"OEBPS/toc.ncx", testing::charset_fixture("epub-gbk.ncx")},
                                       {"OEBPS/a.xhtml", testing::charset_fixture("epub-utf16le.xhtml")},
                                       {"OEBPS/b.xhtml", testing::charset_fixture("epub-utf16be.xhtml")},
                                       {"OEBPS/c.xhtml", testing::charset_fixture("epub-gbk.xhtml")}});
    auto doc = read_epub(epub);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->meta.title, "风雪夜归人");
    EXPECT_EQ(doc->meta.author, "林远舟");
    EXPECT_EQ(chapter_titles(*doc), (Strings{"第一章 统一码", "第二章 繁体", "第三章 国标码"}));
    ASSERT_EQ(doc->chapters.size(), 3u);
    const char* sources[] = {"zh.txt", "tw.txt", "zh.txt"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(doc->chapters[i].html.find(paragraph_of(sources[i])), std::string::npos) << doc->chapters[i].html;
    }
    EXPECT_TRUE(doc->warnings.empty()) << doc->warnings.front();
}

// Chapters whose XML declaration lies (Shift_JIS declared GBK, GBK declared
// ISO-8859-1) read as what their bytes are; one that changes from GBK to
// Big5 part-way is a doubt the import asks the user about.
TEST(EpubReader, LyingAndMixedChapters) {
    const std::string epub = make_zip({{"mimetype", "application/epub+zip", false},
                                       {"META-INF/container.xml", testing::CONTAINER_XML},
                                       {"OEBPS/content.opf", testing::charset_fixture("epub-gbk.opf")},
                                       {"OEBPS/toc.ncx", testing::charset_fixture("epub-gbk.ncx")},
                                       {"OEBPS/a.xhtml", testing::charset_fixture("epub-sjis-says-gbk.xhtml")},
                                       {"OEBPS/b.xhtml", testing::charset_fixture("epub-gbk-says-iso-8859-1.xhtml")},
                                       {"OEBPS/c.xhtml", testing::charset_fixture("epub-gbk-then-big5.xhtml")}});
    auto doc = read_epub(epub);
    ASSERT_TRUE(doc) << doc.error();
    // The mixed page holds two chapters, each under an h1 as every chapter
    // of the book is: it is cut at the second.
    ASSERT_EQ(doc->chapters.size(), 4u);
    EXPECT_EQ(doc->chapters[3].key, "ch-0003-2");
    const char* sources[] = {"ja.txt", "zh.txt", "zh.txt"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(doc->chapters[i].html.find(paragraph_of(sources[i])), std::string::npos) << doc->chapters[i].html;
    }
    ASSERT_EQ(doc->doubts.size(), 1u);
    EXPECT_EQ(doc->warnings, doc->doubts);
    EXPECT_TRUE(doc->doubts[0].starts_with("OEBPS/c.xhtml：")) << doc->doubts[0];
    EXPECT_NE(doc->doubts[0].find("第 2 行起有一段是 Big5（繁体中文） 编码"), std::string::npos) << doc->doubts[0];
}

// A chapter that no encoding reads as a whole is taken, and warned of by its path.
TEST(EpubReader, AChapterInTwoEncodingsIsWarnedOf) {
    const std::string zh = paragraph_of("zh.txt");
    const std::string gbk_part = testing::text_between(testing::charset_fixture("epub-gbk.xhtml"), "<body>", "</body>");
    const std::string mixed = xhtml("", gbk_part + "\n<p>" + zh + "</p>");
    auto doc = read_epub(make_epub("<dc:title>书</dc:title>", item("a", "a.xhtml"), ref("a"), {{"OEBPS/a.xhtml", mixed}}));
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->warnings.size(), 1u);
    EXPECT_TRUE(doc->warnings[0].starts_with("OEBPS/a.xhtml：")) << doc->warnings[0];
    EXPECT_NE(doc->warnings[0].find("乱码"), std::string::npos) << doc->warnings[0];
}

TEST(EpubReader, MetadataSeriesIsbnAndFirstValues) {
    const std::string meta =
        "<dc:title> </dc:title><dc:title>第一书名</dc:title><dc:title>第二书名</dc:title>"
        "<dc:creator>佚名</dc:creator><dc:creator>张三</dc:creator>"
        "<dc:subject>甲</dc:subject><dc:subject>乙</dc:subject>"
        "<dc:identifier>urn:isbn:9787111111111</dc:identifier><dc:identifier>urn:uuid:1234</dc:identifier>"
        "<meta property=\"group-position\" refines=\"#c1\">9</meta>"
        "<meta property=\"belongs-to-collection\" id=\"c1\">星河系列</meta>"
        "<meta property=\"group-position\" refines=\"#c1\"> 3 </meta>"
        "<DC:Language>zh</DC:Language>";
    auto doc = read_epub(make_epub(meta, item("a", "a.xhtml"), ref("a"),
                                   {{"OEBPS/a.xhtml", xhtml("", "<p>作者：李四</p><p>正文</p>")}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->meta.title, "第一书名");
    EXPECT_EQ(doc->meta.subject, "乙");
    EXPECT_EQ(doc->meta.isbn, "9787111111111");
    EXPECT_EQ(doc->meta.identifier, "urn:uuid:1234");
    EXPECT_EQ(doc->meta.language, "zh");
    EXPECT_EQ(doc->meta.series_name, "星河系列");
    EXPECT_EQ(doc->meta.series_position, 3);
    EXPECT_EQ(doc->meta.author, "李四");  // a labelled line in the text beats the package's creator
    EXPECT_EQ(chapter_titles(*doc), Strings{"第 1 章"});
}

std::vector<std::string> chapter_keys(const ImportedDocument& doc) {
    Strings out;
    for (const auto& c : doc.chapters) out.push_back(c.key);
    return out;
}

// An office suite's EPUB sets its whole text in one page and its headings as
// paragraphs the style sheet sets larger and bold (22pt title, 16pt chapters,
// 13pt section; a 12pt bold paragraph is body text).
TEST(EpubReader, ParagraphsSetAsHeadingsBeginChapters) {
    auto doc = import_file("office-styled.epub", testing::import_fixture("office-styled.epub"));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), (Strings{"第一章 出发", "第二章 山路", "第三章 海边"}));
    EXPECT_EQ(chapter_keys(*doc), (Strings{"ch-0001", "ch-0001-2", "ch-0001-3"}));
    ASSERT_EQ(doc->chapters.size(), 3u);
    // The book's title opens the first chapter; each heading is written as
    // one, by its size among the headings.
    const std::string& first = doc->chapters[0].html;
    EXPECT_TRUE(first.starts_with("<h1 class=\"para0\"><span class=\"span0\">山海小记</span></h1>")) << first;
    EXPECT_NE(first.find("<h2 class=\"para0\"><span class=\"span1\">第一章 出发</span></h2>"), std::string::npos);
    EXPECT_NE(first.find("<p class=\"para0\"><span class=\"span3\">路边的野花开得正好。</span></p>"), std::string::npos);
    EXPECT_NE(doc->chapters[1].html.find("<h3 class=\"para0\"><span class=\"span4\">一、夜宿</span></h3>"),
              std::string::npos);
    EXPECT_TRUE(doc->warnings.empty()) << doc->warnings.front();
}

struct StyledCase {
    const char* name;
    const char* sheet;  // the linked style sheet
    const char* body;   // the one page's body
    Strings titles;
};

void PrintTo(const StyledCase& c, std::ostream* os) { *os << c.name; }

class EpubStyledHeadings : public ::testing::TestWithParam<StyledCase> {};

TEST_P(EpubStyledHeadings, TellsHeadingsByTheirFonts) {
    const StyledCase& c = GetParam();
    const std::string page = std::string(R"(<?xml version="1.0" encoding="UTF-8"?><html )") +
                             R"(xmlns="http://www.w3.org/1999/xhtml"><head><title>书</title>)" +
                             R"(<link rel="stylesheet" type="text/css" href="css/s.css"/></head><body>)" + c.body +
                             "</body></html>";
    auto doc = read_epub(make_epub("<dc:title>书</dc:title>", item("p", "p.xhtml") + item("s", "css/s.css", "text/css"),
                                   ref("p"), {{"OEBPS/p.xhtml", page}, {"OEBPS/css/s.css", c.sheet}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), c.titles);
    std::string all;
    for (const auto& ch : doc->chapters) all += html_to_text(ch.html) + "\n";
    EXPECT_EQ(all, html_to_text(c.body) + "\n");
}

const char* const BODY = "<p class=t>书</p><p class=h>一</p><p>甲乙丙丁。</p><p class=h>二</p><p>戊己庚辛。</p>";

INSTANTIATE_TEST_SUITE_P(
    Sheets, EpubStyledHeadings,
    ::testing::Values(
        StyledCase{"relative_sizes", "body{font-size:10pt} .t{font-size:200%} .h{font-size:1.3em;font-weight:700}",
                   BODY, {"一", "二"}},
        StyledCase{"font_shorthand_and_px", "p.h { font: bold 20px/1.2 serif } .t { font-size: x-large }", BODY,
                   {"一", "二"}},
        StyledCase{"the_more_specific_rule_wins", "p.b{font-size:12pt} p{font-size:20pt} .c.d{font-size:12pt}",
                   "<p>一</p><p class=b>甲乙丙丁。</p><p>二</p><p class='d c'>戊己庚辛。</p>", {"一", "二"}},
        StyledCase{"inline_style", "",
                   "<p style='font-size:18pt'>一</p><p>甲乙丙丁。</p><p style='font-size:18pt'>二</p><p>戊。</p>",
                   {"一", "二"}},
        StyledCase{"bold_at_the_body_size_is_text", ".h{font-weight:bold}", BODY, {"书"}},
        StyledCase{"a_class_name_says_nothing", ".x{color:red}",
                   "<p class=heading1>一</p><p>甲乙丙丁。</p><p class=heading1>二</p><p>戊。</p>", {"书"}},
        StyledCase{"a_long_paragraph_is_no_heading", ".h{font-size:20pt}",
                   "<p class=h>这是一段设得很大的正文很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长"
                   "很长很长很长很长很长很长很长很长很长很长很长。</p><p>甲乙丙丁戊己庚辛壬癸甲乙丙丁戊己庚辛壬癸甲乙丙丁"
                   "戊己庚辛壬癸甲乙丙丁戊己庚辛壬癸甲乙丙丁戊己庚辛壬癸甲乙丙丁戊己庚辛壬癸甲乙丙丁戊己庚辛壬癸。</p>",
                   {"书"}},
        StyledCase{"rules_in_at_blocks_and_complex_selectors_pass", "@media print{.h{font-size:30pt}} div .h{font-size:30pt}",
                   BODY, {"书"}},
        StyledCase{"marked_headings_win", ".h{font-size:20pt}",
                   "<h1>卷</h1><p class=h>一</p><p>甲乙丙丁。</p><p class=h>二</p><p>戊。</p>", {"卷"}}),
    kordo::testing::by_case_name);

// Chapters begin at the heading level the book uses more than once over text
// of its own: a page holding the whole book under one title is cut there,
// while a page per chapter keeps its sections.
TEST(EpubReader, APageHoldingSeveralChaptersIsCutAtThem) {
    const std::string manifest = item("t", "t.xhtml") + item("a", "a.xhtml") + item("b", "b.xhtml");
    auto whole = read_epub(make_epub(
        "<dc:title>书</dc:title>", manifest, ref("t") + ref("a"),
        {{"OEBPS/t.xhtml", xhtml("书", "<h1>书</h1>")},
         {"OEBPS/a.xhtml", xhtml("书", "<h1>书</h1><h2>一</h2><p>甲</p><h3>节</h3><p>乙</p><h2>第<span>2</span>章"
                                       "<br/>归来</h2><p>丙</p>")}}));
    ASSERT_TRUE(whole) << whole.error();
    // A title reads as its heading does: inline tags join, a line break parts.
    EXPECT_EQ(chapter_titles(*whole), (Strings{"书", "一", "第2章 归来"}));
    EXPECT_EQ(chapter_keys(*whole), (Strings{"ch-0001", "ch-0002", "ch-0002-2"}));
    ASSERT_EQ(whole->chapters.size(), 3u);
    EXPECT_EQ(whole->chapters[1].html, "<h1>书</h1><h2>一</h2><p>甲</p><h3>节</h3><p>乙</p>");

    auto per_chapter = read_epub(make_epub(
        "<dc:title>书</dc:title>", manifest, ref("a") + ref("b"),
        {{"OEBPS/a.xhtml", xhtml("书", "<h1>一</h1><p>甲</p><h2>节</h2><p>乙</p><h2>节</h2><p>丙</p>")},
         {"OEBPS/b.xhtml", xhtml("书", "<h1>二</h1><p>丁</p>")}}));
    ASSERT_TRUE(per_chapter) << per_chapter.error();
    // A page's title that is the book's names no chapter: its heading does.
    EXPECT_EQ(chapter_titles(*per_chapter), (Strings{"一", "二"}));
}

// The book's own contents says how its chapters nest, by a navigation
// document or by an NCX alike: a page or a heading it lists under a chapter
// is a chapter one level down, nested under it. A page it does not list and
// that has no heading, after the contents began, is the rest of the chapter
// before it (a chapter split over two files). The text before a page's first
// chapter is a chapter of its own, not the opening of that chapter.
TEST(EpubReader, ChaptersNestAsTheContentsNestsThem) {
    const std::string pages = item("t", "t.xhtml") + item("a", "a.xhtml") + item("a2", "a2.xhtml") +
                              item("b", "b.xhtml") + item("c", "c.xhtml");
    const std::string spine = ref("t") + ref("a") + ref("a2") + ref("b") + ref("c");
    const std::vector<ZipPart> files = {
        {"OEBPS/t.xhtml", xhtml("书", "<p>书</p>")},
        {"OEBPS/a.xhtml", xhtml("书", "<p>前面</p><h1 id=\"c1\">一</h1><p>甲</p><section id=\"s1\"><h2>节一</h2>"
                                      "<p>乙</p></section><h1 id=\"c2\">二</h1><p>丙</p>")},
        {"OEBPS/a2.xhtml", xhtml("书", "<p>丁</p>")},
        {"OEBPS/b.xhtml", xhtml("书", "<h2>节二</h2><p>戊</p>")},
        {"OEBPS/c.xhtml", xhtml("书", "<h1>三</h1><p>己</p>")}};
    const std::string nav =
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><nav><ol><li><a href=\"a.xhtml#c1\">一</a><ol><li>"
        "<a href=\"a.xhtml#s1\">节一</a></li></ol></li><li><a href=\"a.xhtml#c2\">二</a><ol><li>"
        "<a href=\"b.xhtml\">节二</a></li></ol></li><li><a href=\"c.xhtml\">三</a></li></ol></nav></body></html>";
    const std::string ncx = "<ncx><navMap>" + nav_point("一", "a.xhtml#c1", nav_point("节一", "a.xhtml#s1")) +
                            nav_point("二", "a.xhtml#c2", nav_point("节二", "b.xhtml")) + nav_point("三", "c.xhtml") +
                            "</navMap></ncx>";
    struct Case {
        const char* name;
        std::string item;
        ZipPart file;
    };
    for (const Case& c : {Case{"nav", item("nav", "nav.xhtml") .replace(0, 5, "<item properties=\"nav\""),
                               {"OEBPS/nav.xhtml", nav}},
                          Case{"ncx", item("ncx", "toc.ncx", "application/x-dtbncx+xml"), {"OEBPS/toc.ncx", ncx}}}) {
        SCOPED_TRACE(c.name);
        std::vector<ZipPart> all = files;
        all.push_back(c.file);
        auto doc = read_epub(make_epub("<dc:title>书</dc:title>", pages + c.item, spine, all));
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(chapter_titles(*doc), (Strings{"书", "前言", "一", "节一", "二", "节二", "三"}));
        ASSERT_EQ(doc->chapters.size(), 7u);
        const std::vector<std::int64_t> levels = {1, 1, 1, 2, 1, 2, 1};
        const std::vector<std::optional<std::string>> parents = {
            std::nullopt, std::nullopt, std::nullopt, doc->chapters[2].key, std::nullopt, doc->chapters[4].key,
            std::nullopt};
        std::string text;
        for (std::size_t i = 0; i < doc->chapters.size(); ++i) {
            EXPECT_EQ(doc->chapters[i].level, levels[i]) << i;
            EXPECT_EQ(doc->chapters[i].parent_key, parents[i]) << i;
            text += html_to_text(doc->chapters[i].html) + "/";
        }
        // Every word once, in the book's order.
        EXPECT_EQ(text, "书/前面/一\n甲/节一\n乙/二\n丙\n丁/节二\n戊/三\n己/");
    }
}

// A contents label that leaves out the note mark of the heading it links
// does not lose the mark: the title reads as the heading does, and an export
// knows the heading for the title (it shows it once, with the mark). A page
// whose headings stand below the chapters' level is still cut where the
// contents nests one of them deeper.
TEST(EpubReader, ATitleKeepsTheNoteMarkOfItsHeading) {
    const std::string nav = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><nav><ol>"
                            "<li><a href=\"a.xhtml#c1\">启程</a></li><li><a href=\"b.xhtml\">归来</a><ol>"
                            "<li><a href=\"c.xhtml\">尾声</a><ol><li><a href=\"c.xhtml#s\">余音</a></li></ol></li>"
                            "</ol></li></ol></nav></body></html>";
    auto doc = read_epub(make_epub(
        "<dc:title>书</dc:title>",
        item("a", "a.xhtml") + item("b", "b.xhtml") + item("c", "c.xhtml") +
            "<item properties=\"nav\" id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\"/>",
        ref("a") + ref("b") + ref("c"),
        {{"OEBPS/a.xhtml", xhtml("书", "<section id=\"c1\"><h1>启程<a href=\"#n1\" role=\"doc-noteref\"><sup>1</sup>"
                                      "</a></h1><p>甲</p><aside id=\"n1\"><p>注</p></aside></section>")},
         {"OEBPS/b.xhtml", xhtml("书", "<h1>归来</h1><p>乙</p>")},
         {"OEBPS/c.xhtml", xhtml("书", "<h2>尾声<a href=\"#n2\">2</a></h2><p>丙</p><h3 id=\"s\">余音</h3><p>丁</p>"
                                      "<p id=\"n2\">注二</p>")},
         {"OEBPS/nav.xhtml", nav}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), (Strings{"启程 1", "归来", "尾声 2", "余音"}));
    std::vector<std::int64_t> levels;
    for (const ImportedChapter& c : doc->chapters) {
        levels.push_back(c.level);
        const std::string shown = html_to_text(strip_title_from_body(c.html, c.title));
        EXPECT_EQ(shown.find(c.title.substr(0, 6)), std::string::npos) << c.title << ": " << shown;
    }
    EXPECT_EQ(levels, (std::vector<std::int64_t>{1, 1, 2, 3}));
    EXPECT_NE(doc->chapters[0].html.find("<sup>1</sup>"), std::string::npos) << doc->chapters[0].html;
}

// A page cut into chapters at its headings gives each of its notes (marked
// as a footnote or endnote, or an item of a list marked as the notes) to
// the chapter that cites it first, numbered as before; a note nobody cites,
// or cited where it stands, stays there, and a notes list left with nothing
// to show goes.
TEST(EpubReader, NotesGoWithTheChaptersThatCiteThem) {
    const std::string cited = "<h1>一</h1><p>甲<a href=\"#n1\">1</a></p><h1>二</h1><p>乙<a href=\"#n2\">2</a>"
                              "丙<a href=\"a.xhtml#n1\">1</a></p>";
    struct Case {
        const char* name;
        std::string body;
        std::vector<Strings> notes;  // the notes each chapter holds
        std::string first_list;      // how the first chapter's notes list begins
    };
    const Case cases[] = {
        {"a list of footnotes", cited + "<section epub:type=\"footnotes\"><hr/><ol><li id=\"n1\" epub:type=\"footnote\">"
                                        "<p>注一</p></li><li id=\"n2\" epub:type=\"footnote\"><p>注二</p></li>"
                                        "<li id=\"n3\"><p>注三</p></li></ol></section>",
         {{"注一"}, {"注二", "注三"}}, "<ol start=\"1\"><li id=\"n1\">"},
        {"asides", cited + "<aside epub:type=\"footnote\" id=\"n1\"><p>注一</p></aside><aside epub:type=\"footnote\" "
                           "id=\"n2\"><p>注二</p></aside><aside role=\"doc-footnote\" id=\"n3\"><p>注三</p></aside>",
         {{"注一"}, {"注二", "注三"}}, "<aside id=\"n1\">"},
        {"notes marked as a Kindle converter writes them",
         cited + "<section type=\"footnotes\"><ol><li id=\"n1\" type=\"footnote\"><p>注一</p></li>"
                 "<li id=\"n2\" type=\"footnote\"><p>注二</p></li><li id=\"n3\"><p>注三</p></li></ol></section>",
         {{"注一"}, {"注二", "注三"}}, "<ol start=\"1\"><li id=\"n1\">"},
        {"every note of a list moves", "<h1>一</h1><p>甲<a href=\"#n2\">2</a>丁<a href=\"#n3\">3</a></p><h1>二</h1>"
                                       "<p>乙</p><section role=\"doc-endnotes\"><hr/><ol start=\"2\"><li id=\"n2\">"
                                       "<p>注二</p></li><li id=\"n3\"><p>注三</p></li></ol></section>",
         {{"注二", "注三"}, {}}, "<ol start=\"2\"><li id=\"n2\"><p>注二</p></li><li id=\"n3\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = read_epub(make_epub("<dc:title>书</dc:title>", item("a", "a.xhtml"), ref("a"),
                                       {{"OEBPS/a.xhtml", xhtml("书", c.body)}}));
        ASSERT_TRUE(doc) << doc.error();
        ASSERT_EQ(chapter_titles(*doc), (Strings{"一", "二"}));
        for (std::size_t i = 0; i < 2; ++i) {
            Strings held;
            for (const char* note : {"注一", "注二", "注三"}) {
                if (doc->chapters[i].html.find(note) != std::string::npos) held.emplace_back(note);
            }
            EXPECT_EQ(held, c.notes[i]) << doc->chapters[i].html;
        }
        EXPECT_NE(doc->chapters[0].html.find(c.first_list), std::string::npos) << doc->chapters[0].html;
    }
    // (The emptied list went with its rule.)
    auto doc = read_epub(make_epub("<dc:title>书</dc:title>", item("a", "a.xhtml"), ref("a"),
                                   {{"OEBPS/a.xhtml", xhtml("书", cases[3].body)}}));
    ASSERT_TRUE(doc && doc->chapters.size() == 2);
    EXPECT_EQ(doc->chapters[1].html, "<h1>二</h1><p>乙</p>");
}

// A converter that gathers the notes on pages of their own (one page for
// all, or one a note) has each note that links back to the chapter citing
// it go to that chapter, both links then pointing within it; a notes page
// left with its heading alone makes no chapter. A note without a way back,
// or whose way back leads elsewhere, stays where it was, as does one whose
// id the citing chapter holds already.
TEST(EpubReader, NotesOnPagesOfTheirOwnGoToTheirChapters) {
    const std::string text = "<h1>一</h1><p>甲<sup><a id=\"r1\" href=\"b.xhtml#n1\">1</a></sup>。</p>"
                             "<h1>二</h1><p>乙<a id=\"r2\" href=\"b.xhtml#n2\">2</a>。</p>";
    struct Case {
        const char* name;
        std::string chapters;  // a.xhtml's body
        std::string notes;     // b.xhtml's body
        Strings titles;
        std::vector<Strings> held;  // the notes each chapter holds
        std::string moved;          // what the first chapter ends with
    };
    const Case cases[] = {
        {"a definition list a note",
         text,
         "<h1>Notes</h1><dl id=\"n1\"><dt>[<a href=\"a.xhtml#r1\">←1</a>]</dt><dd><p>注一</p></dd></dl>"
         "<dl id=\"n2\"><dt>[<a href=\"a.xhtml#r2\">←2</a>]</dt><dd><p>注二</p></dd></dl>",
         {"一", "二"},
         {{"注一"}, {"注二"}},
         "<dl id=\"n1\"><dt>[<a href=\"#r1\">←1</a>]</dt><dd><p>注一</p></dd></dl>"},
        {"items of a numbered list",
         text,
         "<h1>注释</h1><ol><li id=\"n1\">注一<a href=\"a.xhtml#r1\">↩</a></li>"
         "<li id=\"n2\">注二<a href=\"a.xhtml#r2\">↩</a></li></ol>",
         {"一", "二"},
         {{"注一"}, {"注二"}},
         "<ol start=\"1\"><li id=\"n1\">注一<a href=\"#r1\">↩</a></li></ol>"},
        {"an anchor that opens its paragraph",
         text,
         "<p><a id=\"n1\" href=\"a.xhtml#r1\">1</a> 注一</p><p><a id=\"n2\" href=\"a.xhtml#r2\">2</a> 注二</p>",
         {"一", "二"},
         {{"注一"}, {"注二"}},
         "<p><a id=\"n1\" href=\"#r1\">1</a> 注一</p>"},
        {"a notes page with words of its own stays",
         text,
         "<h1>注释</h1><p>以下为注释。</p><aside id=\"n1\"><a href=\"a.xhtml#r1\">1</a> 注一</aside>"
         "<aside id=\"n2\"><a href=\"a.xhtml#r2\">2</a> 注二</aside>",
         {"一", "二", "注释"},
         {{"注一"}, {"注二"}, {}},
         "</aside>"},
        {"no way back",
         text,
         "<h1>注释</h1><ol><li id=\"n1\">注一</li><li id=\"n2\">注二<a href=\"a.xhtml#r2\">↩</a></li></ol>",
         {"一", "二", "注释"},
         {{}, {"注二"}, {"注一"}},
         "。</p>"},
        {"a way back that leads elsewhere",
         text,
         "<h1>注释</h1><ol><li id=\"n1\">注一<a href=\"c.xhtml#r1\">↩</a></li>"
         "<li id=\"n2\">注二<a href=\"a.xhtml#r1\">↩</a></li></ol>",
         {"一", "二", "注释"},
         {{}, {}, {"注一", "注二"}},
         "。</p>"},
        {"an id the citing chapter holds",
         "<h1>一</h1><p id=\"n1\">甲<a id=\"r1\" href=\"b.xhtml#n1\">1</a>。</p><h1>二</h1><p>乙</p>",
         "<h1>注释</h1><ol><li id=\"n1\">注一<a href=\"a.xhtml#r1\">↩</a></li></ol>",
         {"一", "二", "注释"},
         {{}, {}, {"注一"}},
         "。</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = read_epub(make_epub("<dc:title>书</dc:title>", item("a", "a.xhtml") + item("b", "b.xhtml"),
                                       ref("a") + ref("b"),
                                       {{"OEBPS/a.xhtml", xhtml("书", c.chapters)},
                                        {"OEBPS/b.xhtml", xhtml("注释", c.notes)},
                                        {"OEBPS/c.xhtml", xhtml("c", "<p id=\"r1\">丙</p>")}}));
        ASSERT_TRUE(doc) << doc.error();
        ASSERT_EQ(chapter_titles(*doc), c.titles);
        for (std::size_t i = 0; i < c.titles.size(); ++i) {
            Strings held;
            for (const char* note : {"注一", "注二"}) {
                if (doc->chapters[i].html.find(note) != std::string::npos) held.emplace_back(note);
            }
            EXPECT_EQ(held, c.held[i]) << doc->chapters[i].html;
        }
        EXPECT_TRUE(doc->chapters[0].html.ends_with(c.moved)) << doc->chapters[0].html;
        if (c.held[0].empty()) continue;
        EXPECT_NE(doc->chapters[0].html.find("href=\"#n1\""), std::string::npos) << doc->chapters[0].html;
    }
}

// Books a converter rewrote: a contents that links one page several times
// without fragments nests the page's headings by their words; a page titled
// by its file's name takes its heading's; a page of links to the book's
// other pages that the contents does not list is left out, with a word.
TEST(EpubReader, ContentsThatLostTheirFragments) {
    const std::string ncx = "<ncx><navMap>" +
                            nav_point("卷一", "a.xhtml", nav_point("甲", "a.xhtml") + nav_point("乙 ", "a.xhtml")) +
                            "</navMap></ncx>";
    auto doc = read_epub(make_epub(
        "<dc:title>书</dc:title>",
        item("a", "a.xhtml") + item("b", "b.xhtml") + item("c", "c.xhtml") +
            item("ncx", "toc.ncx", "application/x-dtbncx+xml"),
        ref("a") + ref("b") + ref("c"),
        {{"OEBPS/a.xhtml", xhtml("a.xhtml", "<h1>卷一</h1><p>卷首</p><h2>甲</h2><p>子</p><h2>乙</h2><p>丑</p>")},
         {"OEBPS/b.xhtml", xhtml("b.xhtml", "<h2>丙</h2><p>寅</p>")},
         {"OEBPS/c.xhtml", xhtml("目录", "<h1>目录</h1><p><a href=\"a.xhtml\">卷一</a></p><p><a href=\"a.xhtml#x\">甲"
                                        "</a></p><p><a href=\"b.xhtml\">丙</a></p>")},
         {"OEBPS/toc.ncx", ncx}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), (Strings{"卷一", "甲", "乙", "丙"}));
    std::vector<std::int64_t> levels;
    for (const ImportedChapter& c : doc->chapters) levels.push_back(c.level);
    EXPECT_EQ(levels, (std::vector<std::int64_t>{1, 2, 2, 1}));
    EXPECT_EQ(doc->warnings, Strings{"导入时略去了：目录页（OEBPS/c.xhtml）。"});
}

// A part's title with nothing under it opens the chapter after it, unless
// the contents lists it as an entry of its own over that chapter's (a
// converter that writes one file a part): then it is a chapter of its own,
// whether its page holds one chapter under it or several.
TEST(EpubReader, APartTheContentsListsIsAChapterOfItsOwn) {
    const std::string ncx = "<ncx><navMap>" +
                            nav_point("卷一", "a.xhtml#v1", nav_point("甲", "a.xhtml#c1") + nav_point("乙", "a.xhtml#c2")) +
                            nav_point("卷二", "b.xhtml#v2", nav_point("丙", "b.xhtml#c3")) + "</navMap></ncx>";
    auto doc = read_epub(make_epub(
        "<dc:title>书</dc:title>",
        item("a", "a.xhtml") + item("b", "b.xhtml") + item("ncx", "toc.ncx", "application/x-dtbncx+xml"),
        ref("a") + ref("b"),
        {{"OEBPS/a.xhtml", xhtml("书", "<section id=\"v1\"><h1>卷一</h1><section id=\"c1\"><h2>甲</h2><p>子</p></section>"
                                      "<section id=\"c2\"><h2>乙</h2><p>丑</p></section></section>")},
         {"OEBPS/b.xhtml", xhtml("书", "<section id=\"v2\"><h1>卷二</h1><section id=\"c3\"><h2>丙</h2><p>寅</p>"
                                      "</section></section>")},
         {"OEBPS/toc.ncx", ncx}}));
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const ImportedChapter& c : doc->chapters) got.emplace_back(c.title, c.level);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"卷一", 1}, {"甲", 2}, {"乙", 2}, {"卷二", 1}, {"丙", 2}}));
    ASSERT_EQ(doc->chapters.size(), 5u);
    EXPECT_EQ(doc->chapters[0].html.find("子"), std::string::npos) << doc->chapters[0].html;
    EXPECT_NE(doc->chapters[4].html.find("<p>寅</p>"), std::string::npos) << doc->chapters[4].html;
    EXPECT_EQ(doc->chapters[3].html.find("寅"), std::string::npos) << doc->chapters[3].html;
}

// A converter that writes numbered headings as lists of one item: an item
// whose words the contents names the page or the item by is a heading; a
// list of one item the contents does not name stays a list.
TEST(EpubReader, HeadingsWrittenAsListItemsTheContentsNames) {
    const std::string ncx = "<ncx><navMap>" + nav_point("第一章 渡口", "a.xhtml") +
                            nav_point("第二章 山路", "a.xhtml#t2") + "</navMap></ncx>";
    auto doc = read_epub(make_epub(
        "<dc:title>书</dc:title>", item("a", "a.xhtml") + item("ncx", "toc.ncx", "application/x-dtbncx+xml"), ref("a"),
        {{"OEBPS/a.xhtml", xhtml("书", "<ol><li id=\"t1\"><b>第一章 渡口</b></li></ol><p>甲</p>"
                                      "<ol><li value=\"2\" id=\"t2\"><b>第二章 山路</b></li></ol><p>乙</p>"
                                      "<ol><li><b>不是标题</b></li></ol><p>丙</p>")},
         {"OEBPS/toc.ncx", ncx}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), (Strings{"第一章 渡口", "第二章 山路"}));
    ASSERT_EQ(doc->chapters.size(), 2u);
    EXPECT_NE(doc->chapters[0].html.find("<p>甲</p>"), std::string::npos) << doc->chapters[0].html;
    EXPECT_NE(doc->chapters[1].html.find("<ol><li><b>不是标题</b></li></ol><p>丙</p>"), std::string::npos)
        << doc->chapters[1].html;
}

// A contents entry that links a note under a page's heading (a converter
// lists every link of a page without a contents) does not name the page:
// its heading does.
TEST(EpubReader, AContentsEntryAtANoteNamesNoPage) {
    const std::string ncx = "<ncx><navMap>" + nav_point("一", "a.xhtml") + nav_point("注1", "b.xhtml#n1") +
                            nav_point("注2", "b.xhtml#n2") + "</navMap></ncx>";
    auto doc = read_epub(make_epub(
        "<dc:title>书</dc:title>",
        item("a", "a.xhtml") + item("b", "b.xhtml") + item("ncx", "toc.ncx", "application/x-dtbncx+xml"),
        ref("a") + ref("b"),
        {{"OEBPS/a.xhtml", xhtml("一", "<h1>一</h1><p>甲<a href=\"b.xhtml#n1\">1</a>乙<a href=\"b.xhtml#n2\">2</a></p>")},
         {"OEBPS/b.xhtml", xhtml("b", "<h1>注释</h1><ol><li id=\"n1\">注一</li><li id=\"n2\">注二</li></ol>")},
         {"OEBPS/toc.ncx", ncx}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), (Strings{"一", "注释"}));
}

// A converter that sets headings as styled blocks (a notes page of the same
// book marking its one heading as one) has its contents link them by id
// under their words: those blocks are headings, as deep as their entries;
// a block the contents names otherwise (a note) is none.
TEST(EpubReader, BlocksTheContentsLinksUnderTheirWordsAreHeadings) {
    const std::string ncx = "<ncx><navMap>" + nav_point("1 一", "a.xhtml#h1", nav_point("1 节", "a.xhtml#h2")) +
                            nav_point("2 二", "a.xhtml#h3") + nav_point("注", "a.xhtml#n1") + "</navMap></ncx>";
    auto doc = read_epub(make_epub(
        "<dc:title>书</dc:title>",
        item("a", "a.xhtml") + item("b", "b.xhtml") + item("ncx", "toc.ncx", "application/x-dtbncx+xml"),
        ref("a") + ref("b"),
        {{"OEBPS/a.xhtml", xhtml("书", "<div><div id=\"h1\" class=\"b2\">1 <b>一</b></div></div><p>甲</p>"
                                       "<div><div id=\"h2\" class=\"b8\">1 节</div></div><p>乙</p>"
                                       "<div><div id=\"h3\" class=\"b2\">2 <b>二</b></div></div><p>丙</p>"
                                       "<p id=\"n1\">注文</p>")},
         {"OEBPS/b.xhtml", xhtml("Notes", "<h1>Notes</h1><p>附</p>")},
         {"OEBPS/toc.ncx", ncx}}));
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const ImportedChapter& c : doc->chapters) got.emplace_back(c.title, c.level);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"1 一", 1}, {"1 节", 2}, {"2 二", 1}, {"Notes", 1}}));
    ASSERT_EQ(doc->chapters.size(), 4u);
    EXPECT_NE(doc->chapters[2].html.find("注文"), std::string::npos) << doc->chapters[2].html;
}

TEST(EpubReader, SpinePositionsWarningsAndClosingNotes) {
    const std::string manifest = item("a", "a.xhtml") + item("img", "pic.png", "image/png") + item("c", "c.xhtml") +
                                 item("gone", "../../../../etc/hostname");
    auto doc = read_epub(make_epub("", manifest, ref("a") + ref("nope") + ref("img") + ref("c") + ref("gone"),
                                   {{"OEBPS/a.xhtml", xhtml("", "<p>一</p>")},
                                    {"OEBPS/c.xhtml", xhtml("", "<h2>小节</h2><p>三</p>")},
                                    {"OEBPS/pic.png", PNG}}));
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->chapters.size(), 2u);
    EXPECT_EQ(doc->chapters[0].key, "ch-0001");
    EXPECT_EQ(doc->chapters[0].title, "第 1 章");
    EXPECT_EQ(doc->chapters[1].key, "ch-0004");
    EXPECT_EQ(doc->chapters[1].title, "小节");
    EXPECT_EQ(doc->warnings, (Strings{"spine 引用了不存在的 manifest 项：nope", "章节文件读取失败：etc/hostname",
                                      "EPUB 里没有书名，将使用文件名"}));

    auto empty = read_epub(make_epub("<dc:title>书</dc:title>", item("img", "pic.png", "image/png"), ref("img"),
                                     {{"OEBPS/pic.png", PNG}}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->chapters.empty());
    EXPECT_EQ(empty->warnings, Strings{"没有解析到任何章节"});
}

TEST(EpubReader, PicturesStayInsideTheArchive) {
    const std::string body =
        "<p><img src=\"../../../../etc/hostname\"/></p>"  // a missing picture, never the host's file
        "<p><img src=\"/etc/hostname\"/></p>"
        "<p><img src=\"..\\Images\\a.png\"/></p>"  // backslashes resolve inside the archive
        "<p><img src=\"data:image/png;base64,AAAA\"/></p>"
        "<p><img src=\"https://example.com/x.png\"/></p>"
        "<p><img src=\"../Images/noext\"/></p>"
        "<p><img src=\"../Images/my%20cover.png\"/></p>"
        "<p><img src=\"../Images/script.jpg\"/><img src=\"../Images/script.jpg\"/></p>";
    const std::string manifest = item("a", "Text/a.xhtml") + item("b", "Text/b.xhtml") +
                                 item("pic", "Images/a.png", "image/png") +
                                 item("cov", "Images/my%20cover.png", "image/png") +
                                 item("script", "Images/script.jpg", "image/jpeg");
    auto doc = read_epub(make_epub("<dc:title>书</dc:title><meta name=\"cover\" content=\"pic\"/>", manifest,
                                   ref("a") + ref("b"),
                                   {{"OEBPS/Text/a.xhtml", xhtml("甲", body)},
                                    {"OEBPS/Text/b.xhtml", xhtml("乙", "<img src='../Images/a.png'/>")},
                                    {"OEBPS/Images/a.png", PNG},
                                    {"OEBPS/Images/noext", testing::GIF_3X2},
                                    {"OEBPS/Images/my cover.png", PNG2},
                                    // The manifest's word and the signature are not enough.
                                    {"OEBPS/Images/script.jpg", "\xFF\xD8\xFF\n#!/bin/sh\nrm -rf ~\n"}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->warnings, (Strings{"图片缺失：../../../../etc/hostname", "图片缺失：/etc/hostname",
                                      "图片缺失：https://example.com/x.png",
                                      "图片已跳过：OEBPS/Images/script.jpg（JPEG 图片已损坏或不完整，读不出尺寸）"}));
    ASSERT_EQ(doc->images.size(), 3u);
    EXPECT_EQ(doc->images[0].name, "OEBPS/Images/a.png");
    EXPECT_EQ(doc->images[1].name, "OEBPS/Images/noext");
    EXPECT_EQ(doc->images[1].ext, "gif");  // what it is, whatever its name
    EXPECT_EQ(doc->images[1].mime, "image/gif");
    EXPECT_EQ(doc->images[2].bytes, PNG2);
    EXPECT_EQ(doc->cover, 0u);  // the cover meta names a picture a chapter shows
    const std::string a_png = asset_rel_path(doc->images[0]);
    EXPECT_NE(doc->chapters[0].html.find("src=\"" + a_png + "\""), std::string::npos) << doc->chapters[0].html;
    EXPECT_NE(doc->chapters[1].html.find(a_png), std::string::npos) << doc->chapters[1].html;
}

TEST(EpubReader, CoverFallsBackToAPictureNamedCover) {
    const std::string manifest = item("a", "a.xhtml") + item("c", "img/Cover.jpg", "image/jpeg");
    auto doc = read_epub(make_epub("<dc:title>书</dc:title>", manifest, ref("a"),
                                   {{"OEBPS/a.xhtml", xhtml("", "<img src=\"x.gif\"/><img src=\"img/Cover.jpg\"/>")},
                                    {"OEBPS/x.gif", testing::GIF_3X2},
                                    {"OEBPS/img/Cover.jpg", testing::JPEG_3X2}}));
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->images.size(), 2u);
    EXPECT_EQ(doc->images[0].mime, "image/gif");
    EXPECT_EQ(doc->cover, 1u);
}

// A flat-colour BMP cover of 9 MiB compresses some 1000:1 inside the EPUB:
// within the size limits it is a cover like any other.
TEST(EpubReader, LargeFlatBmpCoverIsTaken) {
    const std::uint32_t side = 1536;
    std::string bmp = testing::BMP32_V5_3X2.substr(0, 138);  // the headers
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    };
    const std::uint32_t pixels = side * side * 4;
    put32(2, 138 + pixels);
    put32(18, side);
    put32(22, side);
    put32(34, pixels);
    bmp += std::string(pixels, '\x7F');
    const std::string manifest = item("a", "a.xhtml") + item("c", "cover.bmp", "image/bmp");
    auto doc = read_epub(make_epub("<dc:title>书</dc:title><meta name=\"cover\" content=\"c\"/>", manifest, ref("a"),
                                   {{"OEBPS/a.xhtml", xhtml("一", "<p><img src=\"cover.bmp\"/></p>")},
                                    {"OEBPS/cover.bmp", bmp}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_TRUE(doc->warnings.empty()) << doc->warnings.front();
    ASSERT_TRUE(doc->cover);
    EXPECT_EQ(doc->images[*doc->cover].mime, "image/bmp");
    EXPECT_EQ(doc->images[*doc->cover].bytes.size(), bmp.size());
}

TEST(EpubReader, BrokenFilesStopWithAClearMessage) {
    const std::string ok_opf_files = "";
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;  // prefix
    };
    const std::string good = make_epub("<dc:title>书</dc:title>", item("a", "a.xhtml"), ref("a"),
                                       {{"OEBPS/a.xhtml", xhtml("", "<p>x</p>")}});
    auto opf = [](const std::string& text) {
        return make_zip({{"META-INF/container.xml", testing::CONTAINER_XML}, {"OEBPS/content.opf", text}});
    };
    const Case cases[] = {
        {"not a zip", "PK-not-really", "不是有效的 EPUB（ZIP）文件：不是 ZIP 压缩包"},
        {"truncated", good.substr(0, good.size() - 30), "不是有效的 EPUB（ZIP）文件："},
        {"no container", make_zip({{"OEBPS/content.opf", "<package/>"}}), "EPUB 里缺少文件：META-INF/container.xml"},
        {"broken container", make_zip({{"META-INF/container.xml", "<container><rootfiles></container>"}}),
         "container.xml 解析失败：第 1 行："},
        {"no rootfile", make_zip({{"META-INF/container.xml", "<container><rootfile/></container>"}}),
         "EPUB 里找不到 OPF（container.xml 无效）"},
        {"no package", make_zip({{"META-INF/container.xml", testing::CONTAINER_XML}}),
         "EPUB 里缺少文件：OEBPS/content.opf"},
        {"broken package", opf("<package><metadata></package>"), "OPF 解析失败：第 1 行："},
        {"entity expansion",
         opf("<!DOCTYPE p [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
             "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
             "<package><metadata><title t=\"&d;&d;&d;&d;\">&d;&d;&d;</title></metadata></package>"),
         "OPF 解析失败："},
        {"external entity",
         opf("<!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><package><metadata><title>&x;</title>"
             "</metadata></package>"),
         "OPF 解析失败：文档自定义了 XML 实体，出于安全考虑不予读取"},
        {"attributes past the bound",
         opf("<package><metadata><title" + [] {
             std::string attrs;
             for (int i = 0; i < 300'000; ++i) attrs += " a" + std::to_string(i) + "=\"1\"";
             return attrs;
         }() + ">书</title></metadata></package>"),
         "OPF 解析失败：有元素的属性超过 256 个，出于安全考虑不予读取"},
        {"bomb", make_epub("", item("a", "a.xhtml"), ref("a"), {{"OEBPS/a.xhtml", std::string(65 << 20, ' ')}}),
         "EPUB 超出安全限制：OEBPS/a.xhtml：压缩比超过 300:1，疑似压缩炸弹"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = read_epub(c.bytes);
        ASSERT_FALSE(doc);
        EXPECT_TRUE(doc.error().starts_with(c.message)) << doc.error();
    }
}

TEST(EpubPackageReading, AttributesMetaAndNames) {
    using A = std::vector<XmlAttribute>;
    EXPECT_EQ(epub_name("dc:Title"), "title");
    EXPECT_EQ(epub_name("opf:file-as"), "file-as");
    EXPECT_EQ(epub_name("x:"), "");
    const ManifestItem m = read_manifest_item(A{{"ID", "a"}, {"HREF", "1.xhtml"}, {"href", "2.xhtml"}});
    EXPECT_EQ(m.id, "a");
    EXPECT_EQ(m.href, "2.xhtml");
    EXPECT_EQ(read_itemref_idref(A{{"idref", ""}, {"idref", "x"}}), "x");
    EXPECT_FALSE(read_itemref_idref(A{{"idref", ""}}));

    ImportedMeta meta;
    PackageState st;
    apply_meta({"Cover", "", "c1", "", ""}, meta, st);
    EXPECT_FALSE(st.cover_id);
    apply_meta({"cover", "", "c1", "", ""}, meta, st);
    EXPECT_EQ(st.cover_id, "c1");
    apply_meta({"", "belongs-to-collection", "S", "s1", ""}, meta, st);
    apply_meta({"", "group-position", "2.5", "", "#s1"}, meta, st);
    EXPECT_FALSE(meta.series_position);
    apply_meta({"", "group-position", "+7", "", "##s1"}, meta, st);
    EXPECT_EQ(meta.series_position, 7);
}

// A package document that writes an attribute twice is not well-formed XML,
// yet it is read as the attribute readers say: the first idref that is not
// empty, the later of other attributes. Comments, CDATA and values keep
// their text.
TEST(EpubPackageReading, RepeatedAttributesAreReadLeniently) {
    const std::string manifest =
        R"(<item id="c1x" href="wrong.xhtml" href="c1.xhtml" media-type="application/xhtml+xml"/>)"
        R"(<item id="c2" opf:href="c2.xhtml" href="c2.xhtml" media-type="application/xhtml+xml"/>)"
        "<!-- <item id=\"x\" id=\"y\"/> -->";
    auto doc = read_epub(make_epub(R"(<dc:title lang="a" lang="b">重复 id="1" id="2"</dc:title>)", manifest,
                                   R"(<itemref idref="" idref="c1x"/><itemref idref="c2" idref="c1x"/>)",
                                   {{"OEBPS/c1.xhtml", xhtml("一", "<p>一</p>")},
                                    {"OEBPS/c2.xhtml", xhtml("二", "<p>二</p>")}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->meta.title, "重复 id=\"1\" id=\"2\"");
    EXPECT_EQ(chapter_titles(*doc), (Strings{"一", "二"}));

    XmlPullReader xml(R"(<a x="1" x="2" y:x="3"><![CDATA[<b z="1" z="2">]]></a>)");
    ASSERT_TRUE(xml.next().value_or(false));
    std::vector<std::string> names;
    for (const XmlAttribute& a : xml.attributes()) names.push_back(a.name + "=" + a.value);
    EXPECT_EQ(names, (Strings{"x=1", "kordo-repeat-1:x=2", "kordo-repeat-2:x=3"}));
    ASSERT_TRUE(xml.next().value_or(false));
    EXPECT_EQ(xml.text(), "<b z=\"1\" z=\"2\">");
}

// Each start tag may carry up to 256 attributes, namespace declarations
// included: the parser compares every one with those before it.
TEST(EpubPackageReading, AttributesUpToTheBound) {
    for (const int count : {256, 257}) {
        std::string tag = "<a";
        for (int i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "='1'";
        tag += "/>";
        XmlPullReader xml(tag);
        const Result<bool> first = xml.next();
        if (count <= 256) {
            ASSERT_TRUE(first.value_or(false)) << count;
            EXPECT_EQ(xml.attributes().size(), static_cast<std::size_t>(count));
        } else {
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error(), "有元素的属性超过 256 个，出于安全考虑不予读取");
        }
    }
}

// A spine names each page once: one named again and again is read once, and
// a long run of missing items is named for the first few.
TEST(EpubReader, RepeatedAndMissingSpineItems) {
    std::string spine;
    for (int i = 0; i < 1000; ++i) spine += ref("a");
    for (int i = 0; i < 25; ++i) spine += "<itemref idref=\"gone" + std::to_string(i) + "\"/>";
    auto doc = read_epub(make_epub("<dc:title>书</dc:title>", item("a", "a.xhtml"), spine,
                                   {{"OEBPS/a.xhtml", xhtml("", "<h1>第一章</h1><p>正文</p>")}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), Strings{"第一章"});
    ASSERT_EQ(doc->warnings.size(), 22u);
    EXPECT_EQ(doc->warnings[19], "spine 引用了不存在的 manifest 项：gone19");
    EXPECT_EQ(doc->warnings[20], "spine 另有 5 项引用了不存在的 manifest 项");
    EXPECT_EQ(doc->warnings[21], "spine 重复引用了已读过的文件 999 次，重复的已略去");
}

// The XML parser's own bounds stop a document with a message in words.
TEST(EpubPackageReading, ParserBoundsAreSaidInWords) {
    const std::string too_long = "第 1 行：文字、名称或属性值过长，出于安全考虑不予读取";
    const std::pair<std::string, std::string> bounded[] = {
        {[] {
             std::string x;
             for (int i = 0; i < 300; ++i) x += "<a>";
             return x;
         }(),
         "第 1 行：元素嵌套超过 256 层，出于安全考虑不予读取"},
        {"<a>" + std::string(11 << 20, 'x') + "</a>", too_long},
        {"<a x='" + std::string(11 << 20, 'x') + "'/>", too_long},
        {"<" + std::string(60000, 'a') + "/>", too_long},
        {"<!DOCTYPE a [<!ENTITY x \"&y;\"><!ENTITY y \"&x;\">]><a>&x;</a>",
         "第 1 行：实体引用循环或展开过多，出于安全考虑不予读取"},
    };
    for (const auto& [xml, error] : bounded) {
        SCOPED_TRACE(xml.substr(0, 40));
        XmlPullReader reader(xml);
        Result<bool> r = reader.next();
        while (r && *r) r = reader.next();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
    }
}

TEST(EpubPackageReading, NcxEntriesInOrderUntilAFault) {
    const std::string ncx =
        "<ncx><navMap><navPoint><navLabel><text> 第一章 </text></navLabel><content src=\"ch1.xhtml\"/>"
        "<navPoint><navLabel><text>第一节</text></navLabel><content src=\"ch2.xhtml#s1\"/></navPoint></navPoint>"
        "<navPoint><navLabel><text>  </text></navLabel><content src=\"blank.xhtml\"/></navPoint>"
        "<navPoint><navLabel><text><![CDATA[第二章]]></text></navLabel><content src=\"../x/ch3.xhtml\"/></navPoint>";
    const std::vector<TocLabel> full = read_ncx_toc(ncx + "</navMap></ncx>", "OEBPS");
    ASSERT_EQ(full.size(), 3u);
    EXPECT_EQ(full[0].path, "OEBPS/ch1.xhtml");
    EXPECT_EQ(full[0].label, "第一章");
    EXPECT_EQ(full[1].path, "OEBPS/ch2.xhtml#s1");
    EXPECT_EQ(full[2].path, "x/ch3.xhtml");
    EXPECT_EQ(full[2].label, "第二章");
    // Each entry is as deep as its navPoints nest.
    EXPECT_EQ(full[0].depth, 1);
    EXPECT_EQ(full[1].depth, 2);
    EXPECT_EQ(full[2].depth, 1);
    // Cut off in the middle: the entries parsed before the fault are kept.
    std::string longer = "<ncx><navMap>";
    for (int i = 0; i < 40; ++i) {
        longer += "<navPoint><navLabel><text>第" + std::to_string(i) + "章</text></navLabel><content src=\"c" +
                  std::to_string(i) + ".xhtml\"/></navPoint>";
    }
    const std::vector<TocLabel> cut = read_ncx_toc(longer + "<navPoint><navLabel></navPoint>", "");
    ASSERT_FALSE(cut.empty());
    EXPECT_LE(cut.size(), 40u);
    EXPECT_EQ(cut[0].label, "第0章");
}

}  // namespace
}  // namespace kordo::core
