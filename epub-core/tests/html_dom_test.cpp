/*
 * Checks an HTML tree wrapper against small literal pages: finding nodes by selector, writing a
 * node's contents back as HTML, and reading names, attributes and text. Each test parses its own
 * page and keeps the document in a local while it uses the nodes, since queries hand out plain
 * pointers. Expected strings show the tree after parser repair, so they differ from the source in
 * case, quoting and implied tags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "epub-core/src/import/html_dom.hpp"
#include "epub-core/tests/case_names.hpp"

namespace kordo::core {
namespace {

std::vector<std::string> names_of(const std::vector<const HtmlNode*>& nodes) {
    std::vector<std::string> out;
    for (const HtmlNode* n : nodes) {
        // A node without an id gives its bare name, so the title reads "title" while the first
        // paragraph reads "p#p1".
        auto id = html_attribute(n, "id");
        out.push_back(html_element_name(n) + (id ? "#" + std::string(*id) : ""));
    }
    return out;
}

struct SelectCase {
    const char* selector;
    std::vector<std::string> found;
};

class HtmlSelect : public ::testing::TestWithParam<SelectCase> {};

// The page mixes upper and lower case, unquoted values and a double space in a class list, so the
// selectors meet normalised names and split classes.
TEST_P(HtmlSelect, FindsInDocumentOrder) {
    const auto doc = HtmlDocument::parse(
        "<title>t</title><div id=a class='x  y'><p id=p1>1</p><section id=s><p id=p2 data-k=v>2</p></section></div>"
        "<P ID=p3 class=y>3</P>");
    EXPECT_EQ(names_of(doc.select(GetParam().selector)), GetParam().found) << GetParam().selector;
}

// Results follow the page, not the selector: "#p3, title" gives the title first. A malformed
// selector finds nothing, and "p ," does not fall back to its valid half.
INSTANTIATE_TEST_SUITE_P(
    Selectors, HtmlSelect,
    ::testing::Values(SelectCase{"p", {"p#p1", "p#p2", "p#p3"}}, SelectCase{"TITLE", {"title"}},
                      SelectCase{"div p", {"p#p1", "p#p2"}}, SelectCase{"div > p", {"p#p1"}},
                      SelectCase{".y", {"div#a", "p#p3"}}, SelectCase{"p.y", {"p#p3"}},
                      SelectCase{"#p2", {"p#p2"}}, SelectCase{"[data-k]", {"p#p2"}},
                      SelectCase{"p[data-k='v']", {"p#p2"}}, SelectCase{"p[data-k=w]", {}},
                      SelectCase{"#p3, title", {"title", "p#p3"}}, SelectCase{"body>div>section>p", {"p#p2"}},
                      SelectCase{"p[", {}}, SelectCase{"", {}}, SelectCase{"p ,", {}}, SelectCase{"a + b", {}}),
    kordo::testing::name_by([](const SelectCase& c) { return c.selector; }));

TEST(HtmlDom, InnerHtmlFollowsTheHtml5Serialisation) {
    const auto doc = HtmlDocument::parse(
        "<body><p class='a\"b' title=\"x&amp;y\">1 &lt; 2&nbsp;&gt; 0 &amp; <br><IMG SRC=a.png>"
        "<script>if (a<b && c) {}</script><!-- note --><svg viewBox='0 0 1 1'><foreignObject/></svg></p>"
        "<unknown-Tag>x</unknown-Tag></body>");
    EXPECT_EQ(html_inner_html(doc.select_first("body")),
              "<p class=\"a&quot;b\" title=\"x&amp;y\">1 &lt; 2&nbsp;&gt; 0 &amp; <br><img src=\"a.png\">"
              "<script>if (a<b && c) {}</script><!-- note --><svg viewBox=\"0 0 1 1\"><foreignObject>"
              "</foreignObject></svg></p><unknown-tag>x</unknown-tag>");
}

TEST(HtmlDom, InnerHtmlCanEscapeRawText) {
    const auto doc =
        HtmlDocument::parse("<script>a<b&&c>d</script><!--x>y--><textarea title='<h1>'>&lt;</textarea>");
    // With the flag set, script text and comments are escaped too, as are angle brackets in
    // attribute values. The textarea's text reads the same either way, because it is escaped even
    // without the flag.
    EXPECT_EQ(html_inner_html(doc.select_first("head"), true), "<script>a&lt;b&amp;&amp;c&gt;d</script><!--x&gt;y-->");
    EXPECT_EQ(html_inner_html(doc.select_first("head")), "<script>a<b&&c>d</script><!--x>y-->");
    EXPECT_EQ(html_inner_html(doc.select_first("body"), true), "<textarea title=\"&lt;h1&gt;\">&lt;</textarea>");
    EXPECT_EQ(html_inner_html(doc.select_first("body")), "<textarea title=\"<h1>\">&lt;</textarea>");
}

TEST(HtmlDom, RepairsBrokenMarkupAsBrowsersDo) {
    const auto doc = HtmlDocument::parse("<p>one<p>two<b>bold<i>both</b>italic</i>");
    // The second p ends the first. The b closes while i is open, so i is closed inside it and
    // opened again for "italic".
    EXPECT_EQ(html_inner_html(doc.select_first("body")),
              "<p>one</p><p>two<b>bold<i>both</i></b><i>italic</i></p>");
    EXPECT_EQ(html_text_content(doc.select_first("body")), "onetwoboldbothitalic");
}

TEST(HtmlDom, AttributesAndTextOfElementsOnly) {
    const auto doc = HtmlDocument::parse("<html LANG=zh-CN><title> a <b>b</b> </title>");
    const HtmlNode* html = doc.select_first("html");
    EXPECT_EQ(html_attribute(html, "lang"), "zh-CN");
    EXPECT_EQ(html_attribute(html, "dir"), std::nullopt);
    // Title is raw text: the tags inside it are text.
    EXPECT_EQ(html_text_content(doc.select_first("title")), " a <b>b</b> ");
    EXPECT_EQ(html_element_name(doc.root()), "");
    // The b inside the title adds no element, and the document node itself is not counted.
    EXPECT_EQ(html_elements_below(doc.root()).size(), 4u);  // html, head, title, body
}

}  // namespace
}  // namespace kordo::core
