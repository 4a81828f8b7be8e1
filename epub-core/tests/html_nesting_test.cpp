// Deeply nested pages are flattened before the HTML parser builds its tree
// (in time that grows with the square of the depth); ordinary pages, however
// long and however loosely written, are not.

#include <gumbo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "epub-core/src/import/html_dom.hpp"
#include "epub-core/src/import/html_nesting.hpp"
#include "epub-core/src/import/epub_reader.hpp"
#include "epub-core/src/import/html_reader.hpp"
#include "epub-core/src/import/mobi_reader.hpp"
#include "epub-core/tests/import_test_util.hpp"
#include "epub-core/tests/mobi_test_util.hpp"

namespace kordo::core {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The pattern N times, "{}" replaced by the count.
std::string numbered(std::string_view pattern, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string piece(pattern);
        piece.replace(piece.find("{}"), 2, std::to_string(i));
        out += piece;
    }
    return out;
}

// The deepest element of the parsed tree, counted from the document.
std::size_t tree_depth(const HtmlDocument& doc) {
    std::size_t deepest = 0;
    for (const HtmlNode* n : html_elements_below(doc.root())) {
        std::size_t d = 0;
        for (const GumboNode* p = n; p != nullptr; p = p->parent) ++d;
        deepest = std::max(deepest, d);
    }
    return deepest;
}

// The one chapter of an EPUB whose one page is `xhtml` (empty when the book
// fails or has another number of chapters, which the test reports).
ImportedChapter one_chapter_epub(const std::string& xhtml) {
    const auto book = read_epub(testing::make_epub(
        "<dc:title>书</dc:title>", R"(<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>)",
        R"(<itemref idref="c1"/>)", {{"OEBPS/c1.xhtml", xhtml}}));
    EXPECT_TRUE(book) << book.error();
    if (!book) return {};
    EXPECT_EQ(book->chapters.size(), 1u);
    return book->chapters.size() == 1 ? book->chapters[0] : ImportedChapter{};
}

struct NestingCase {
    const char* name;
    std::string html;
};

std::string case_name(const ::testing::TestParamInfo<NestingCase>& info) { return info.param.name; }

// Loosely written but ordinary: never flattened, parsed as written.
class OrdinaryPage : public ::testing::TestWithParam<NestingCase> {};

TEST_P(OrdinaryPage, IsLeftAlone) {
    EXPECT_FALSE(flatten_html_nesting(GetParam().html));
    EXPECT_FALSE(HtmlDocument::parse(GetParam().html).flattened());
}

constexpr std::size_t N = 3000;

INSTANTIATE_TEST_SUITE_P(
    Cases, OrdinaryPage,
    ::testing::Values(
        NestingCase{"UnclosedParagraphs", repeat("<p>段落", N)},
        NestingCase{"UnclosedListItems", "<ul>" + repeat("<li>项<li><b>粗</b>", N) + "</ul>"},
        NestingCase{"UnclosedDefinitions", "<dl>" + repeat("<dt>词<dd>义", N) + "</dl>"},
        NestingCase{"UnclosedTableCells", "<table>" + repeat("<tr><td>a<td>b<th>c", N) + "</table>"},
        NestingCase{"UnclosedCellsBeforeTableEnd", repeat("<table><tr><td><i>x</i></table>", N)},
        NestingCase{"UnclosedOptions", "<select>" + repeat("<option>一", N) + "</select>"},
        NestingCase{"HeadingsAndDivs", repeat("<div><h2>标题<h3>小节</h3><p>文<br/>字</div>", N)},
        NestingCase{"ParagraphsInsideDivs", repeat("<div><p>未闭合</div>", N)},
        NestingCase{"FormattingClosedLate", repeat("<p><b>粗</p><p>接着</b>", N)},
        NestingCase{"SvgShapes", "<svg>" + repeat("<path d='M0 0'/><g/>", N) + "</svg>"},
        NestingCase{"VoidAndSelfClosing", repeat("<img src=a.png><br/><hr><input value='>'>", N)},
        NestingCase{"TagsInScriptsAndComments",
                    repeat("<script>if(a<b)document.write('<div><div>')</script><!-- <div><div> -->"
                           "<style>p>b{}</style><textarea><div></textarea><title><b></title>",
                           N)},
        NestingCase{"LinksWithoutEnds", repeat("<a href=#x>链接", N)},
        NestingCase{"DeepButReal", repeat("<div>", 200) + "正文" + repeat("</div>", 200)},
        NestingCase{"AttributesUpToTheBound", repeat("<p " + numbered("a{}=1 ", MAX_HTML_ATTRIBUTES) + ">正文", 20)},
        NestingCase{"BodyAttributesUpToTheBound", numbered("<body a{}=1>", MAX_HTML_ATTRIBUTES) + "正文"}),
    case_name);

// Built to nest as deep as possible: flattened to the bound, the text kept.
class HostilePage : public ::testing::TestWithParam<NestingCase> {};

TEST_P(HostilePage, IsFlattenedToTheBound) {
    const std::string html = GetParam().html + "尾";
    ASSERT_TRUE(flatten_html_nesting(html));
    const HtmlDocument doc = HtmlDocument::parse(html);
    EXPECT_TRUE(doc.flattened());
    // A few levels for html, body and what the tree builder adds itself.
    EXPECT_LE(tree_depth(doc), MAX_HTML_NESTING + 8);
    // Nor does formatting opened again and again blow the tree up.
    EXPECT_LE(html_elements_below(doc.root()).size(), 8 * N);
    EXPECT_TRUE(html_text_content(doc.root()).ends_with("尾"));
    // Names of unknown and foreign elements come from the text the parser
    // read: it must outlive the flattening.
    for (const HtmlNode* n : doc.select("g, mrow, x-y, b")) EXPECT_FALSE(html_element_name(n).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePage,
    ::testing::Values(NestingCase{"Bold", repeat("<b>", N)},
                      NestingCase{"Divs", repeat("<div>", N)},
                      NestingCase{"BoldSelfClosedInSvg", "<svg>" + repeat("<b/>", N)},
                      NestingCase{"SpansInForeignObject", "<svg><foreignObject>" + repeat("<span>", N)},
                      NestingCase{"EndTagsThatCannotReach", repeat("<span><div></span>", N)},
                      NestingCase{"FormattingLeftInTables", repeat("<b><table><td></b></td></table>", N)},
                      NestingCase{"FormattingReopened", numbered("<p><b class={}>a</p>", N)},
                      NestingCase{"ListItemsInDefinitions", repeat("<li><dd>", N)},
                      NestingCase{"OptionGroups", repeat("<optgroup>", N)},
                      NestingCase{"RubyParts", repeat("<rb>", N)},
                      NestingCase{"UnknownTags", repeat("<x-y a='>'>", N)},
                      NestingCase{"SvgGroups", "<svg>" + repeat("<g>", N)},
                      NestingCase{"MathRows", "<math>" + repeat("<mrow>", N)},
                      NestingCase{"NestedSvg", repeat("<svg>", N)},
                      NestingCase{"MathTextInRows", "<math>" + repeat("<mrow><mtext>", N)},
                      NestingCase{"GroupsInForeignObject", "<svg><foreignObject><svg>" + repeat("<g>", N)}),
    case_name);

// The page that took the program down: 400,000 nested <b> (1.2 MB).
TEST(HtmlNesting, ReaderWarnsAndKeepsTheText) {
    const ImportedDocument doc = read_html("/b/deep.html", repeat("<b>", 400000) + "深处的字");
    ASSERT_EQ(doc.chapters.size(), 1u);
    EXPECT_NE(doc.chapters[0].html.find("深处的字"), std::string::npos);
    EXPECT_EQ(doc.warnings, std::vector<std::string>{"网页标签嵌套过深，超出的层级已忽略"});
}

// 512 nested SVG or MathML elements, just past the bound, in each reader
// that parses HTML: the page, an EPUB chapter and its navigation document,
// and a MOBI book's text.
TEST(HtmlNesting, ForeignContentPastTheBoundInEveryReader) {
    for (const std::string& open : {"<svg>" + repeat("<g>", 512), "<math>" + repeat("<mrow>", 512)}) {
        SCOPED_TRACE(open.substr(0, 12));
        const std::string body = "<h1>第一章</h1><p>正文</p>" + open;

        const ImportedDocument page = read_html("/b/p.html", "<html><body>" + body + "</body></html>");
        ASSERT_EQ(page.chapters.size(), 1u);
        EXPECT_NE(page.chapters[0].html.find("正文"), std::string::npos);

        const std::string nav = testing::xhtml("目录", "<nav><ol><li><a href=\"c1.xhtml\">第一章</a>" + open +
                                                         "</li></ol></nav>");
        const std::string epub = testing::make_epub(
            "<dc:title>书</dc:title>",
            R"(<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>)"
            R"(<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>)",
            R"(<itemref idref="c1"/>)",
            {{"OEBPS/nav.xhtml", nav}, {"OEBPS/c1.xhtml", testing::xhtml("c", body)}});
        const auto book = read_epub(epub);
        ASSERT_TRUE(book) << book.error();
        ASSERT_EQ(book->chapters.size(), 1u);
        EXPECT_EQ(book->chapters[0].title, "第一章");

        mobi_test::Record0 r0;
        const std::string mobi = mobi_test::palm_db({r0.build(), "<html><body>" + body + "</body></html>"});
        const auto m = read_mobi("/b/m.mobi", mobi);
        ASSERT_TRUE(m) << m.error();
        ASSERT_FALSE(m->chapters.empty());
    }
}

// Tags of more attributes than the parser can compare in time keep the first
// MAX_HTML_ATTRIBUTES (over all their tags for <html> and <body>, which the
// parser merges into one element) and their text.
TEST(HtmlAttributes, PastTheBoundAreLeftOut) {
    constexpr std::size_t many = 100'000;
    const struct {
        const char* name;
        std::string html;
        const char* element;
        const char* first;  // the value its first attribute keeps ("" for none)
    } cases[] = {
        {"OneTag", "<p " + numbered("a{}='x>y' ", many) + "/>正文", "p", "x>y"},
        {"SelfClosedImage", "<svg><image " + numbered("a{}=\"1\" ", many) + "/></svg>正文", "image", "1"},
        {"EndTag", "<p>正文</p " + numbered("a{}=1 ", many) + ">", "p", ""},
        {"RepeatedBody", numbered("<body a{}=1>", many) + "正文", "body", "1"},
        {"RepeatedHtml", numbered("<html a{}=1>", many) + "正文", "html", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HtmlBoundsHit hit;
        ASSERT_TRUE(flatten_html_nesting(c.html, MAX_HTML_NESTING, &hit));
        EXPECT_TRUE(hit.attributes);
        EXPECT_FALSE(hit.nesting);
        const HtmlDocument doc = HtmlDocument::parse(c.html);
        EXPECT_TRUE(doc.attributes_dropped());
        EXPECT_FALSE(doc.flattened());
        const HtmlNode* element = doc.select_first(c.element);
        ASSERT_NE(element, nullptr);
        EXPECT_LE(element->v.element.attributes.length, MAX_HTML_ATTRIBUTES);
        EXPECT_EQ(html_attribute(element, "a0").value_or(""), c.first);
        EXPECT_EQ(html_text_content(doc.select_first("body")), "正文");
    }
    const ImportedDocument page = read_html("/b/attrs.html", cases[0].html);
    EXPECT_EQ(page.warnings, std::vector<std::string>{"网页标签的属性过多，超出的属性已忽略"});
}

// XHTML closes an element in its start tag; read as HTML it would stay open:
// a raw-text one taking the rest of the page for its text, one the clean-up
// drops taking the text after it along, thousands of them nesting.
TEST(HtmlSelfClosed, ElementsEndWhereTheyStand) {
    for (const std::string tag : {"<title/>", "<script src=\"a.js\"/>", "<style />", "<iframe src=\"x.html\"/>",
                                  "<textarea/>", "<noscript/>", "<xmp/>", "<object data=\"x\"/>", "<video src=\"v\"/>",
                                  "<audio/>", "<form/>", "<a id=\"x\"/>"}) {
        SCOPED_TRACE(tag);
        const HtmlDocument doc = HtmlDocument::parse("<html><head>" + tag + "</head><body>" + tag +
                                                     "<p>正文</p></body></html>");
        const HtmlNode* p = doc.select_first("p");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(html_text_content(p), "正文");
        EXPECT_EQ(html_element_name(static_cast<const HtmlNode*>(p->parent)), "body");
    }
    for (const std::string& deep : {repeat("<div/>", N), "<svg><foreignObject>" + repeat("<span/>", N)}) {
        const HtmlDocument doc = HtmlDocument::parse(deep + "尾");
        EXPECT_FALSE(doc.flattened());
        EXPECT_LE(tree_depth(doc), 8u);
        EXPECT_EQ(html_text_content(doc.select_first("body")), "尾");
    }
    // SVG elements close themselves.
    const HtmlDocument svg = HtmlDocument::parse("<svg/><svg><title/><text>图</text></svg><p>正文</p>");
    EXPECT_EQ(html_text_content(svg.select_first("body")), "图正文");
    // An EPUB chapter whose head writes <title/>, whose body a self-closed video.
    const ImportedChapter chapter =
        one_chapter_epub("<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title/>"
                         "</head><body><h1>第一章</h1><video src=\"v.mp4\"/><p>正文</p></body></html>");
    EXPECT_EQ(chapter.title, "第一章");
    EXPECT_NE(chapter.html.find("<p>正文</p>"), std::string::npos);
}

// A document type with an internal subset ends at its own "]>", not at the
// first ">" inside it.
TEST(HtmlDocumentType, InternalSubsetLeavesNoText) {
    for (const char* page :
         {"<?xml version=\"1.0\"?>\n<!DOCTYPE html [ <!ENTITY x \"a>b\"> <!-- ]> --> ]>\n<html><body><p>正文</p></body></html>",
          "\xEF\xBB\xBF<!-- c --><!doctype html PUBLIC \"[x\" \"y\"[<!ENTITY a 'b'>]><p>正文</p>"}) {
        const HtmlDocument doc = HtmlDocument::parse(page);
        EXPECT_EQ(html_text_content(doc.select_first("body")), "正文") << page;
    }
    EXPECT_EQ(one_chapter_epub("<?xml version=\"1.0\"?><!DOCTYPE html [<!ENTITY nbsp \"&#160;\">]>"
                               "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>正文</p></body></html>")
                  .html,
              "<p>正文</p>");
}

}  // namespace
}  // namespace kordo::core
