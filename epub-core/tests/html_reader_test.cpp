#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/html_reader.hpp"
#include "epub-core/src/import/markup_charset.hpp"
#include "epub-core/src/import/reader.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/tests/case_names.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/import_test_util.hpp"

namespace kordo::core {
namespace {

using testing::charset_fixture;
using testing::text_between;

std::vector<std::string> titles(const ImportedDocument& doc) {
    std::vector<std::string> out;
    for (const auto& c : doc.chapters) out.push_back(c.title);
    return out;
}

struct TitleCase {
    const char* name;
    const char* path;
    const char* html;
    const char* title;
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class HtmlTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(HtmlTitle, TakesTheFirstNonBlankSource) {
    EXPECT_EQ(read_html(GetParam().path, GetParam().html).meta.title, GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, HtmlTitle,
    ::testing::Values(TitleCase{"title", "/b/x.html", "<title> 书名 </title><h1>章</h1>", "书名"},
                      TitleCase{"blank_title_then_h1", "/b/x.html", "<title> </title><h1> 第<b>一</b>章 </h1>",
                                "第一章"},
                      TitleCase{"stem", "/b/Notes.html", "<p>x</p>", "Notes"},
                      TitleCase{"stem_backslash", "C:\\b\\My Page.htm", "<p>x</p>", "My Page"},
                      TitleCase{"stem_leading_dot", "/b/.html", "<p>x</p>", ".html"}),
    kordo::testing::by_case_name);

// The text before the first chapter's heading is a chapter of its own, as
// the text splitter makes one: no chapter's title is followed by text that
// came before it.
TEST(HtmlReader, ChaptersAtH1AndH2WithThePreludeBeforeThem) {
    auto doc = read_html("/b/a.html",
                         "<body><p>序言</p><h1 class=t>卷一</h1><p>一</p><h2>第<b>一</b>章</h2><p>二</p>"
                         "<h2><img src=p.png></h2><p>三</p><h2> A &amp; B&nbsp;&lt;C&gt; </h2></body>");
    EXPECT_EQ(titles(doc), (std::vector<std::string>{"前言", "卷一", "第 一 章", "第 4 节", "A & B <C>"}));
    ASSERT_EQ(doc.chapters.size(), 5u);
    EXPECT_EQ(doc.chapters[0].html, "<p>序言</p>");
    EXPECT_EQ(doc.chapters[1].html, "<h1 class=\"t\">卷一</h1><p>一</p>");
    EXPECT_EQ(doc.chapters[3].html, "<h2><img src=\"p.png\" /></h2><p>三</p>");
    for (std::size_t i = 0; i < doc.chapters.size(); ++i) {
        EXPECT_EQ(doc.chapters[i].key, "ch-000" + std::to_string(i + 1));
        EXPECT_EQ(doc.chapters[i].level, 1);
        EXPECT_EQ(doc.chapters[i].parent_key, std::nullopt);
    }
    EXPECT_TRUE(doc.warnings.empty());
}

struct LevelCase {
    const char* name;
    const char* body;
    std::vector<std::string> titles;
    std::string book_title = {};  // a lone title heading over the first chapter that gave the book its title
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class HtmlChapterLevel : public ::testing::TestWithParam<LevelCase> {};

// Chapters begin at the highest heading level the page uses more than once
// over text of their own; every word of the page is in one chapter, once,
// but a lone title heading over the first chapter that says the book's title:
// that is the book's, and the chapter begins at its own heading.
TEST_P(HtmlChapterLevel, ChaptersBeginAtTheLevelUsedMoreThanOnce) {
    const LevelCase& c = GetParam();
    auto doc = read_html("/b/a.html", c.body);
    EXPECT_EQ(titles(doc), c.titles);
    std::string all;
    for (const auto& ch : doc.chapters) all += html_to_text(ch.html) + "\n";
    std::string expected = html_to_text(c.body) + "\n";
    if (!c.book_title.empty()) {
        EXPECT_EQ(doc.meta.title, c.book_title);
        ASSERT_EQ(expected.rfind(c.book_title + "\n", 0), 0u) << expected;
        expected.erase(0, c.book_title.size() + 1);
        EXPECT_EQ(html_to_text(doc.chapters.at(0).html).rfind(c.titles.at(0), 0), 0u) << doc.chapters[0].html;
    }
    EXPECT_EQ(all, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, HtmlChapterLevel,
    ::testing::Values(
        LevelCase{"h3_chapters_under_a_book_title", "<h1>书名</h1><h3>第一章</h3><p>a</p><h3>第二章</h3><p>b</p>",
                  {"第一章", "第二章"}, "书名"},
        LevelCase{"h2_chapters_under_a_book_title",
                  "<h1>书名</h1><h2>第一章</h2><p>a</p><h3>一节</h3><p>c</p><h2>第二章</h2><p>b</p>",
                  {"第一章", "第二章"}, "书名"},
        LevelCase{"a_title_with_text_of_its_own", "<h1>书名</h1><p>序</p><h3>第一章</h3><p>a</p><h3>第二章</h3><p>b</p>",
                  {"书名", "第一章", "第二章"}},
        LevelCase{"a_title_over_a_picture", "<h1>书名</h1><p><img src=c.png></p><h2>一</h2><p>a</p><h2>二</h2><p>b</p>",
                  {"书名", "一", "二"}},
        LevelCase{"a_title_at_the_chapters_level", "<header><h1>书名</h1></header><h1>第一章</h1><p>a</p><h1>第二章</h1>"
                  "<p>b</p>", {"第一章", "第二章"}},
        LevelCase{"title_and_subtitle_open_the_first", "<h1>书</h1><h2>副题</h2><h4>一</h4><p>a</p><h4>二</h4><p>b</p>",
                  {"一", "二"}},
        LevelCase{"sections_stay_in_their_chapter",
                  "<h1>一</h1><p>a</p><h2>1.1</h2><p>b</p><h2>1.2</h2><p>c</p><h1>二</h1><p>d</p>", {"一", "二"}},
        // A part's heading is a chapter of its own, not text between the
        // title of the chapter under it and that chapter's text.
        LevelCase{"parts_over_chapters",
                  "<h1>卷一</h1><h2>一</h2><p>a</p><h2>二</h2><p>b</p><h1>卷二</h1><h2>三</h2><p>c</p>",
                  {"卷一", "一", "二", "卷二", "三"}},
        LevelCase{"parts_under_a_book_title",
                  "<h1>书名</h1><h2>上卷</h2><h3>一</h3><p>a</p><h3>二</h3><p>b</p><h2>下卷</h2><h3>三</h3><p>c</p>",
                  {"上卷", "一", "二", "下卷", "三"}, "书名"},
        // As a word processor saves a page whose headings are set by hand.
        LevelCase{"paragraphs_set_as_headings",
                  "<p><font size=6 style='font-size: 22pt'><b>书名</b></font></p>"
                  "<p><font size=4 style='font-size: 16pt'><b>第一章</b></font></p><p>甲乙丙丁。</p>"
                  "<p><font size=4 style='font-size: 16pt'><b>第二章</b></font></p><p>戊己庚辛。</p>"
                  "<p><b>粗体的正文</b></p>",
                  {"第一章", "第二章"}},
        LevelCase{"one_heading_of_each_level", "<h1>文章</h1><p>a</p><h2>小节</h2><p>b</p>", {"文章"}},
        LevelCase{"text_before_the_first_chapter", "<p>引</p><h2>一</h2><p>a</p><h2>二</h2><p>b</p>",
                  {"前言", "一", "二"}},
        LevelCase{"blank_markup_before_the_first_chapter", "<div id=x> </div><h2>一</h2><p>a</p><h2>二</h2><p>b</p>",
                  {"一", "二"}}),
    kordo::testing::by_case_name);

// The chapters after a part's heading nest under the part.
TEST(HtmlReader, ChaptersNestUnderTheirParts) {
    auto doc = read_html("/b/a.html", "<h1>卷一</h1><p>卷首</p><h2>一</h2><p>a</p><h2>二</h2><p>b</p><h1>卷二</h1>"
                                      "<h2>三</h2><p>c</p>");
    EXPECT_EQ(titles(doc), (std::vector<std::string>{"卷一", "一", "二", "卷二", "三"}));
    ASSERT_EQ(doc.chapters.size(), 5u);
    const std::vector<std::int64_t> levels = {1, 2, 2, 1, 2};
    const std::vector<std::optional<std::string>> parents = {std::nullopt, "ch-0001", "ch-0001", std::nullopt,
                                                             "ch-0004"};
    for (std::size_t i = 0; i < doc.chapters.size(); ++i) {
        EXPECT_EQ(doc.chapters[i].level, levels[i]) << i;
        EXPECT_EQ(doc.chapters[i].parent_key, parents[i]) << i;
    }
    EXPECT_EQ(doc.chapters[3].html, "<h1>卷二</h1>");

    // A title page's heading that says the page's title, its author under
    // it, does not make the parts' level the chapters' own.
    auto titled = read_html("/b/a.html", "<html><head><title>书名</title></head><body><header><h1>书名</h1>"
                                         "<p>作者</p></header><h1>卷一</h1><h2>一</h2><p>a</p><h2>二</h2><p>b</p>"
                                         "<h1>卷二</h1><h2>三</h2><p>c</p></body></html>");
    EXPECT_EQ(titles(titled), (std::vector<std::string>{"书名", "卷一", "一", "二", "卷二", "三"}));
    std::vector<std::int64_t> titled_levels;
    for (const auto& c : titled.chapters) titled_levels.push_back(c.level);
    EXPECT_EQ(titled_levels, (std::vector<std::int64_t>{1, 1, 2, 2, 1, 2}));
}

// A page's notes at its end (a notes list as one converter writes them, or
// blocks with an id around a paragraph of a note class, cited by a name
// inside, as another does; or a plain list under a heading of its own whose
// items link back to their citations): each note goes with the chapter that
// cites it, a listed one under its own number, and a notes heading left
// alone makes no chapter; the notes cited where they stand stay.
TEST(HtmlReader, NotesGoWithTheChaptersThatCiteThem) {
    const auto chapters = [](const std::string& to) {
        return "<h1>一</h1><p>甲<a href=\"#" + to + "1\"><sup>1</sup></a></p><h1>二</h1><p>乙<a href=\"#" + to +
               "2\"><sup>2</sup></a></p>";
    };
    struct Case {
        const char* name;
        std::string page;
        std::string moved;  // what the first chapter gains
    };
    const Case cases[] = {
        {"list", chapters("fn") +
                     "<section class=\"footnotes\" role=\"doc-endnotes\"><hr/><ol><li id=\"fn1\" role=\"doc-endnote\">"
                     "<p>注一</p></li><li id=\"fn2\" role=\"doc-endnote\"><p>注二</p></li></ol></section>",
         "<ol start=\"1\"><li id=\"fn1\"><p>注一</p></li></ol>"},
        {"wrapped", chapters("sym") +
                        "<div id=\"n1\"><p class=\"sdfootnote\"><a name=\"sym1\" href=\"#anc1\">1</a>注一</p></div>"
                        "<div id=\"n2\"><p class=\"sdfootnote\"><a name=\"sym2\" href=\"#anc2\">2</a>注二</p></div>",
         "<div id=\"n1\">"},
        {"under a heading, linked back",
         "<h1>一</h1><p>甲<a id=\"r1\" href=\"#e1\"><sup>1</sup></a></p><h1>二</h1><p>乙<a id=\"r2\" href=\"#e2\">"
         "<sup>2</sup></a></p><h1>注释</h1><ol><li id=\"e1\">注一<a href=\"#r1\">↩</a></li><li id=\"e2\">注二"
         "<a href=\"#r2\">↩</a></li></ol>",
         "<ol start=\"1\"><li id=\"e1\">注一<a href=\"#r1\">↩</a></li></ol>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = read_html("/b/a.html", c.page);
        ASSERT_EQ(titles(doc), (std::vector<std::string>{"一", "二"}));
        EXPECT_NE(doc.chapters[0].html.find(c.moved), std::string::npos) << doc.chapters[0].html;
        EXPECT_NE(doc.chapters[0].html.find("注一"), std::string::npos) << doc.chapters[0].html;
        EXPECT_EQ(doc.chapters[1].html.find("注一"), std::string::npos) << doc.chapters[1].html;
        EXPECT_NE(doc.chapters[1].html.find("注二"), std::string::npos) << doc.chapters[1].html;
    }
}

// A contents list at the top that links the notes as well as the chapters
// cites none of them: each note still goes with the chapter whose sentence
// cites it, and the list keeps only its entries.
TEST(HtmlReader, AContentsListLinkingNotesCitesNone) {
    const std::string page =
        "<h1>书</h1><ul><li><a href=\"#c1\">一</a></li><li><a href=\"#c2\">二</a></li>"
        "<li><a href=\"#n1\">注1</a></li><li><a href=\"#n2\">注2</a></li></ul>"
        "<h2 id=\"c1\">一</h2><p>甲文<a href=\"#n1\"><sup>1</sup></a>。</p>"
        "<h2 id=\"c2\">二</h2><p>乙文<a href=\"#n2\"><sup>2</sup></a>。</p>"
        "<aside id=\"n1\"><p>注一</p></aside><aside id=\"n2\"><p>注二</p></aside>";
    auto doc = read_html("/b/a.html", page);
    ASSERT_EQ(titles(doc), (std::vector<std::string>{"书", "一", "二"}));
    EXPECT_EQ(doc.chapters[0].html.find("注一"), std::string::npos) << doc.chapters[0].html;
    EXPECT_NE(doc.chapters[1].html.find("注一"), std::string::npos) << doc.chapters[1].html;
    EXPECT_EQ(doc.chapters[1].html.find("注二"), std::string::npos) << doc.chapters[1].html;
    EXPECT_NE(doc.chapters[2].html.find("注二"), std::string::npos) << doc.chapters[2].html;
}

// Formulas in MathML (which the sanitiser drops whole) stay as text: the
// TeX they carry, else their alttext, else their elements read in order with
// scripts, fractions and roots marked as TeX marks them.
TEST(HtmlReader, FormulasKeepTheirText) {
    const struct {
        const char* name;
        std::string math;
        std::string text;
    } cases[] = {
        {"annotation", "<math><semantics><mrow><mi>E</mi></mrow><annotation encoding=\"application/x-tex\">"
                       "E=mc^2 &amp; a&lt;b</annotation></semantics></math>",
         "E=mc^2 &amp; a&lt;b"},
        {"alttext", "<m:math alttext=\"x_1\"><m:msub><m:mi>x</m:mi><m:mn>1</m:mn></m:msub></m:math>", "x_1"},
        {"elements", "<math display=\"block\"><munderover><mo>∑</mo><mrow><mi>i</mi><mo>=</mo><mn>1</mn></mrow>"
                     "<mi>n</mi></munderover><mfrac><mi>a</mi><msqrt><mi>b</mi></msqrt></mfrac><msup><mi>c</mi>"
                     "<mn>2</mn></msup></math>",
         "∑_{i=1}^n(a)/(√(b))c^2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = read_html("/b/a.html", "<p>式" + c.math + "完</p>");
        ASSERT_EQ(doc.chapters.size(), 1u);
        EXPECT_EQ(doc.chapters[0].html, "<p>式<span class=\"math\">" + c.text + "</span>完</p>");
    }
}

TEST(HtmlReader, HeadingsWithoutTextAreNumbered) {
    auto doc = read_html("/b/a.html", "<h2><br></h2><h2>二</h2><h2> </h2><p>a</p>");
    EXPECT_EQ(titles(doc), (std::vector<std::string>{"第 1 节", "二", "第 3 节"}));
    ASSERT_EQ(doc.chapters.size(), 3u);
    EXPECT_EQ(doc.chapters[0].html, "<h2><br /></h2>");
    EXPECT_EQ(doc.chapters[2].key, "ch-0003");
}

TEST(HtmlReader, WithoutHeadingsTheBodyIsOneChapter) {
    auto doc = read_html("/b/Notes.html", "<p>正文<script>alert(1)</script></p>");
    ASSERT_EQ(doc.chapters.size(), 1u);
    EXPECT_EQ(doc.chapters[0].title, "Notes");
    EXPECT_EQ(doc.chapters[0].html, "<p>正文</p>");
    EXPECT_EQ(doc.chapters[0].key, "ch-0001");

    auto empty = read_html("/b/e.html", "<html><head><title>空</title></head><body>\n \n</body></html>");
    EXPECT_TRUE(empty.chapters.empty());
    EXPECT_EQ(empty.warnings, std::vector<std::string>{"正文为空，没有解析出章节"});
    EXPECT_EQ(empty.meta.title, "空");
}

TEST(HtmlReader, ScriptsAndCommentsDoNotSwallowTheText) {
    auto doc = read_html("/b/a.html",
                         "<p>a</p><script>for (i = 0; i<n; i++) document.write('<h2>x</h2>');</script><p>b</p>"
                         "<!-- 1 > 0 --><style>p > q {}</style><p>c</p><p title='a>b'>d</p><p title='<h2>'>e</p>");
    ASSERT_EQ(doc.chapters.size(), 1u);
    EXPECT_EQ(doc.chapters[0].title, "a");
    EXPECT_EQ(html_to_text(doc.chapters[0].html), "a\nb\nc\nd\ne");
}

TEST(HtmlReader, MetadataAndAuthor) {
    auto doc = read_html("/b/a.html",
                         "<html lang=' zh-CN '><head><meta name=Author content=' '><meta name=AUTHOR content=王五>"
                         "<meta name=description content=' 简介 '></head><body><p>x</p></body></html>");
    EXPECT_EQ(doc.meta.language, "zh-CN");
    EXPECT_EQ(doc.meta.description, "简介");
    EXPECT_EQ(doc.meta.author, "王五");
    EXPECT_EQ(doc.meta.publisher, "");
    EXPECT_EQ(doc.cover, std::nullopt);

    // A labelled line in the first chapters outranks the metadata.
    auto labelled = read_html("/b/a.html",
                              "<meta name=author content=王五><h2>一</h2><p>作者：张三</p><h2>二</h2>");
    EXPECT_EQ(labelled.meta.author, "张三");
    // A generator's name is no author.
    auto generated = read_html("/b/a.html", "<meta name=author content=Calibre><p>x</p>");
    EXPECT_EQ(generated.meta.author, FALLBACK_AUTHOR);
}

TEST(HtmlReader, DecodesByByteOrderMarkAndDetection) {
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : std::u16string_view(u"<h1>中</h1>")) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    EXPECT_EQ(read_html("/b/a.html", utf16).meta.title, "中");
    // GB18030 bytes of 第一章 正文内容 without any declaration.
    const std::string gbk = "<h1>\xB5\xDA\xD2\xBB\xD5\xC2</h1><p>\xD5\xFD\xCE\xC4\xC4\xDA\xC8\xDD\xA3\xAC\xD5\xE2\xCA\xC7"
                            "\xD2\xBB\xB6\xCE\xD6\xD0\xCE\xC4\xA1\xA3</p>";
    EXPECT_EQ(read_html("/b/a.html", gbk).meta.title, "第一章");
}

// The charset a page declares decides over any guess; a byte-order mark over
// the declaration. Short texts like these are what detection gets wrong.
TEST(HtmlReader, DeclaredCharsetWinsOverDetection) {
    const std::string sjis = "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x96\x7B";  // 日本語の本
    const std::string big5 = "\xAD\xB7\xB6\xB3";                          // 風雲
    const std::string cp1251 = "\xC3\xEB\xE0\xE2\xE0";                    // Глава
    struct Case {
        const char* name;
        std::string page;
        const char* title;
    };
    for (const Case& c : std::vector<Case>{
             {"MetaCharset", "<html><head><meta charset=\"Shift_JIS\"><title>" + sjis + "</title>", "日本語の本"},
             {"HttpEquiv",
              "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=big5'><title>" + big5 + "</title>", "風雲"},
             {"AfterCommentsAndTags",
              "<!-- <meta charset=utf-8> --><html lang=\"ru\" data-x=\"<meta charset=koi8-r>\"><head>"
              "<meta name=viewport content=\"width=device-width\"><meta content=\"text/html;charset=windows-1251\" "
              "http-equiv=\"content-type\"><title>" + cp1251 + "</title>",
              "Глава"},
             {"XmlDeclaration", "<?xml version=\"1.0\" encoding=\"big5\"?><html><title>" + big5 + "</title>", "風雲"},
             // A page read as ASCII bytes is no UTF-16, whatever it says: UTF-8 is meant.
             {"Utf16MeansUtf8", "<meta charset=utf-16><title>\xE9\xA2\xA8\xE9\x9B\xB2</title>", "風雲"},
             {"BomOverDeclaration", "\xEF\xBB\xBF<meta charset=big5><title>\xE9\xA2\xA8</title>", "風"},
             // A content charset without the http-equiv pragma is no declaration.
             {"ContentWithoutPragma", "<meta content=\"charset=big5\"><title>\xE9\xA2\xA8\xE9\x9B\xB2</title>", "風雲"},
         }) {
        EXPECT_EQ(read_html("/b/a.html", c.page).meta.title, c.title) << c.name;
    }
}

// Pages written by iconv (fixtures/charset/make-pages.sh) under true
// declarations, lies, declarations hidden in a script or a comment, and
// byte-order marks: each one comes in as the text of its source, without a
// warning; the pages no encoding reads as a whole come in with one.
TEST(HtmlReader, ADeclaredCharsetIsAHint) {
    struct Case {
        const char* page;
        const char* source;  // UTF-8 text the page holds; none: warned of
    };
    for (const Case& c : std::vector<Case>{
             {"utf8-true.html", "zh.txt"},
             {"gbk-true.html", "zh.txt"},
             {"gb2312-http-equiv.html", "zh.txt"},
             {"big5-true.html", "tw.txt"},
             {"sjis-true.html", "ja.txt"},
             {"cp1251-true.html", "ru.txt"},
             {"gbk-xml-declaration.xhtml", "zh.txt"},
             {"utf8-says-gbk.html", "zh.txt"},
             {"utf8-says-gb2312.html", "zh.txt"},
             {"utf8-says-iso-8859-1.html", "zh.txt"},
             {"utf8-says-shift_jis.html", "ja.txt"},
             {"gbk-says-utf-8.html", "zh.txt"},
             {"big5-says-gbk.html", "tw.txt"},
             {"sjis-says-utf-8.html", "ja.txt"},
             {"sjis-says-gbk.html", "ja.txt"},
             {"eucjp-says-gbk.html", "ja.txt"},
             {"euckr-says-gbk.html", "ko.txt"},
             {"gbk-says-iso-8859-1.html", "zh.txt"},
             {"gbk-says-windows-1252.html", "zh.txt"},
             {"gbk-says-koi8-r.html", "zh.txt"},
             {"gbk-says-iso-8859-5.html", "zh.txt"},
             {"gbk-says-macintosh.html", "zh.txt"},
             {"gbk-says-x-user-defined.html", "zh.txt"},
             {"cp1251-meta-in-script.html", "ru.txt"},
             {"cp1251-meta-in-comment.html", "ru.txt"},
             {"utf16le-bom-says-gbk.html", "zh.txt"},
             {"utf16be-bom-says-big5.html", "tw.txt"},
             {"utf8-bom-says-big5.html", "tw.txt"},
             {"gbk-then-utf8.html", nullptr},
             {"gbk-utf8-big5.html", nullptr},
             {"junk-says-utf-8.html", nullptr},
         }) {
        SCOPED_TRACE(c.page);
        const ImportedDocument doc = read_html(std::string("/b/") + c.page, charset_fixture(c.page));
        if (!c.source) {
            ASSERT_EQ(doc.warnings.size(), 1u);
            EXPECT_NE(doc.warnings[0].find("乱码"), std::string::npos) << doc.warnings[0];
            continue;
        }
        const std::string source = charset_fixture(c.source);
        EXPECT_EQ(doc.meta.title, text_between(source, "<h1>", "</h1>"));
        ASSERT_EQ(doc.chapters.size(), 1u);
        EXPECT_NE(doc.chapters[0].html.find(text_between(source, "<p>", "</p>")), std::string::npos)
            << doc.chapters[0].html;
        EXPECT_TRUE(doc.warnings.empty()) << doc.warnings.front();
    }
    // The part that is in the declared encoding still reads right, and the
    // warning says where the other one starts.
    const ImportedDocument mixed = read_html("/b/m.html", charset_fixture("gbk-then-utf8.html"));
    EXPECT_EQ(mixed.meta.title, "第一章 风雪夜归人");
    EXPECT_NE(mixed.warnings[0].find("第 2 行起有一段是 UTF-8 编码"), std::string::npos) << mixed.warnings[0];
    EXPECT_EQ(mixed.doubts, mixed.warnings);
    // Every part is named, each by the line it starts on.
    const ImportedDocument three = read_html("/b/m.html", charset_fixture("gbk-utf8-big5.html"));
    EXPECT_NE(three.warnings[0].find("第 2 行起有一段是 UTF-8 编码"), std::string::npos) << three.warnings[0];
    EXPECT_NE(three.warnings[0].find("第 3 行起有一段是 Big5（繁体中文） 编码"), std::string::npos) << three.warnings[0];
}

// Only real <meta> elements declare: not one in a script's or a style's
// text, a comment or another tag's attribute.
TEST(HtmlReader, PrescanReadsOnlyRealMetaElements) {
    struct Case {
        const char* head;
        const char* declared;  // none: nothing declared
    };
    for (const Case& c : std::vector<Case>{
             {"<script>var s = '<meta charset=big5>';</script>", nullptr},
             {"<SCRIPT type=text/javascript>x('<meta charset=big5>')</SCRIPT ><meta charset=gbk>", "gbk"},
             {"<style>/* <meta charset=big5> */</style><title><meta charset=koi8-r></title>", nullptr},
             {"<!-- <meta charset=big5> --><p title='<meta charset=koi8-r>'>", nullptr},
             {"<script>never closed <meta charset=big5>", nullptr},
             {"<title>书</title><meta http-equiv=content-type content='text/html; charset=Big5'>", "big5"},
         }) {
        const Encoding* e = declared_encoding(c.head);
        EXPECT_EQ(e ? std::string(e->name) : std::string("none"), c.declared ? c.declared : "none") << c.head;
    }
}

struct ImageCase {
    const char* name;
    const char* path;
    const char* src;
    const char* ext;
    const char* mime;
    const char* origin;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class HtmlImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(HtmlImage, RecordsWhereTheFileLies) {
    const auto& c = GetParam();
    auto doc = read_html(c.path, std::string("<p><img alt=x src='") + c.src + "'></p>");
    ASSERT_EQ(doc.images.size(), 1u);
    const ImportedImage& img = doc.images[0];
    EXPECT_EQ(img.name, c.src);
    EXPECT_EQ(img.ext, c.ext);
    EXPECT_EQ(img.mime, c.mime);
    EXPECT_EQ(img.origin, c.origin);
    EXPECT_TRUE(img.bytes.empty());
    EXPECT_TRUE(doc.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HtmlImage,
    ::testing::Values(
        ImageCase{"windows_folder", "C:\\books\\page.html", "images/a.PNG", "png", "image/png",
                  "C:\\books\\images/a.PNG"},
        ImageCase{"posix_folder", "/home/u/book/page.html", "img/x.GIF", "gif", "image/gif",
                  "/home/u/book/img/x.GIF"},
        ImageCase{"mixed_separators", "C:\\a/b\\page.html", "x.webp", "webp", "image/webp", "C:\\a/b/x.webp"},
        ImageCase{"no_dot", "/b/p.html", "photo", "jpg", "image/jpeg", "/b/photo"},
        ImageCase{"trailing_dot", "/b/p.html", "photo.", "jpg", "image/jpeg", "/b/photo."},
        ImageCase{"dot_in_folder_only", "/b/p.html", "v1.2/photo", "jpg", "image/jpeg", "/b/v1.2/photo"},
        ImageCase{"tif", "/b/p.html", "s.tif", "tif", "image/tiff", "/b/s.tif"},
        ImageCase{"svg", "/b/p.html", "s.svg", "svg", "image/svg+xml", "/b/s.svg"},
        ImageCase{"other_ext", "/b/p.html", "s.jfif", "jfif", "image/jpeg", "/b/s.jfif"},
        ImageCase{"absolute_inside", "/b/p.html", "/b/pics/a.bmp", "bmp", "image/bmp", "/b/pics/a.bmp"},
        ImageCase{"up_and_back", "/b/p.html", "../b/a.avif", "avif", "image/avif", "/b/../b/a.avif"},
        ImageCase{"no_folder", "p.html", "a.png", "png", "image/png", "a.png"},
        ImageCase{"capital_scheme_is_local", "/b/p.html", "HTTP://x/y.png", "png", "image/png",
                  "/b/HTTP://x/y.png"}),
    kordo::testing::by_case_name);

// Only pictures inside the page's own folder: nothing a page names can pull
// the computer's files into a book.
TEST(HtmlReader, SkipsPicturesOutsideThePagesFolder) {
    auto doc = read_html("/b/p.html",
                         "<img src='/etc/passwd'><img src='/pics/a.bmp'><img src='D:\\pics\\a.avif'>"
                         "<img src='../a.png'><img src='x/../../a.png'><img src='/b'><img src='a.png'>");
    ASSERT_EQ(doc.images.size(), 1u);
    EXPECT_EQ(doc.images[0].origin, "/b/a.png");
    EXPECT_EQ(doc.images[0].origin_root, "/b");
    const std::string skipped = "图片不在网页所在的文件夹内，已跳过：";
    EXPECT_EQ(doc.warnings, (std::vector<std::string>{skipped + "/etc/passwd", skipped + "/pics/a.bmp",
                                                      skipped + "D:\\pics\\a.avif", skipped + "../a.png",
                                                      skipped + "x/../../a.png", skipped + "/b"}));
}

TEST(HtmlReader, KeepsPicturesWrittenIntoThePage) {
    const std::string src = "data:image/png;base64," + base64_encode(kordo::testing::PNG_3X2);
    auto doc = read_html("/b/p.html", "<p><img src='" + src + "'><img src=a.png></p>");
    ASSERT_EQ(doc.images.size(), 2u);
    EXPECT_EQ(doc.images[0].name, src);  // as the chapter names it, so the store points it at the stored file
    EXPECT_EQ(doc.images[0].bytes, kordo::testing::PNG_3X2);
    EXPECT_EQ(doc.images[0].ext, "png");
    EXPECT_FALSE(doc.images[0].origin);
    EXPECT_NE(doc.chapters.at(0).html.find(src), std::string::npos);
    EXPECT_TRUE(doc.warnings.empty());
}

TEST(HtmlReader, SkipsEmbeddedAndRemotePicturesWithAWarningEach) {
    auto doc = read_html("/b/p.html",
                         "<p><img src='data:image/png;base64,AAAA'><img><img src=''><img src='http://x/a.png'>"
                         "<img src='https://x/b.png'><img src='//x/c.png'><img src=a.png></p>");
    ASSERT_EQ(doc.images.size(), 1u);
    EXPECT_EQ(doc.images[0].name, "a.png");
    EXPECT_EQ(doc.warnings, (std::vector<std::string>{"内嵌 data URI 图片已跳过", "远程图片已跳过：http://x/a.png",
                                                      "远程图片已跳过：https://x/b.png", "远程图片已跳过：//x/c.png"}));
}

TEST(HtmlReader, DropsOnlyNeighbouringRepeats) {
    auto names = [](const ImportedDocument& d) {
        std::vector<std::string> out;
        for (const auto& i : d.images) out.push_back(i.name);
        return out;
    };
    EXPECT_EQ(names(read_html("/b/p.html", "<img src=a.png><p><img src=a.png></p><img src=b.png>")),
              (std::vector<std::string>{"a.png", "b.png"}));
    EXPECT_EQ(names(read_html("/b/p.html", "<img src=a.png><img src=b.png><img src=a.png>")),
              (std::vector<std::string>{"a.png", "b.png", "a.png"}));
    // Pictures outside the body count as well.
    EXPECT_EQ(names(read_html("/b/p.html", "<head><noscript><img src=h.png></noscript></head><p>x</p>")).size(),
              1u);
}

struct DispatchCase {
    const char* path;
    const char* message;  // empty: the HTML reader answered
};

class ImportFile : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(ImportFile, ChoosesByTheEndOfThePath) {
    const auto& c = GetParam();
    auto r = import_file(c.path, "<p>x</p>");
    if (std::string(c.message).empty()) {
        ASSERT_TRUE(r) << r.error();
        // The reader got the path as received: the title is its stem, case kept.
        EXPECT_EQ(r->meta.title, html_file_stem(c.path));
        EXPECT_EQ(r->chapters.size(), 1u);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ImportFile,
    ::testing::Values(DispatchCase{"/b/x.XHTML", ""}, DispatchCase{"/b/Page.Htm", ""}, DispatchCase{"a.html", ""},
                      DispatchCase{"/b/old.DOC", "旧版 .doc 请先在 Word 里另存为 .docx 再导入"},
                      DispatchCase{"/b/x.rtf", "暂不支持的文件类型：/b/x.rtf"},
                      DispatchCase{"/b/x.TXT", "暂不支持的文件类型：/b/x.TXT"},
                      DispatchCase{"/b/x.html.bak", "暂不支持的文件类型：/b/x.html.bak"},
                      DispatchCase{"C:\\my.books\\cover", "暂不支持的文件类型：C:\\my.books\\cover"}),
    kordo::testing::name_by([](const DispatchCase& c) { return c.path; }));

TEST(FileExtension, LooksAtTheLastDotOfTheWholeText) {
    EXPECT_EQ(file_extension("scan.jpeg"), "jpeg");
    EXPECT_EQ(file_extension("c:\\my.books\\cover"), "books\\cover");
    EXPECT_EQ(file_extension("a."), "");
    EXPECT_EQ(file_extension("noext"), "");
}

}  // namespace
}  // namespace kordo::core
