// Deeply nested pages are flattened before the HTML parser builds its tree
// (in time that grows with the square of the depth); ordinary pages, however
// long and however loosely written, are not.

#include <gumbo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "epub-core/src/import/html_dom.hpp"
#include "epub-core/src/import/html_nesting.hpp"
#include "epub-core/src/import/html_reader.hpp"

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
        NestingCase{"DeepButReal", repeat("<div>", 200) + "正文" + repeat("</div>", 200)}),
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
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePage,
    ::testing::Values(NestingCase{"Bold", repeat("<b>", N)},
                      NestingCase{"Divs", repeat("<div>", N)},
                      NestingCase{"SelfClosedDivs", repeat("<div/>", N)},
                      NestingCase{"BoldSelfClosedInSvg", "<svg>" + repeat("<b/>", N)},
                      NestingCase{"SpansInForeignObject", "<svg><foreignObject>" + repeat("<span/>", N)},
                      NestingCase{"EndTagsThatCannotReach", repeat("<span><div></span>", N)},
                      NestingCase{"FormattingLeftInTables", repeat("<b><table><td></b></td></table>", N)},
                      NestingCase{"FormattingReopened", numbered("<p><b class={}>a</p>", N)},
                      NestingCase{"ListItemsInDefinitions", repeat("<li><dd>", N)},
                      NestingCase{"OptionGroups", repeat("<optgroup>", N)},
                      NestingCase{"RubyParts", repeat("<rb>", N)},
                      NestingCase{"UnknownTags", repeat("<x-y a='>'>", N)}),
    case_name);

// The page that took the program down: 400,000 nested <b> (1.2 MB).
TEST(HtmlNesting, ReaderWarnsAndKeepsTheText) {
    const ImportedDocument doc = read_html("/b/deep.html", repeat("<b>", 400000) + "深处的字");
    ASSERT_EQ(doc.chapters.size(), 1u);
    EXPECT_NE(doc.chapters[0].html.find("深处的字"), std::string::npos);
    EXPECT_EQ(doc.warnings, std::vector<std::string>{"网页标签嵌套过深，超出的层级已忽略"});
}

}  // namespace
}  // namespace kordo::core
