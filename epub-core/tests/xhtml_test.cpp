#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <ostream>

#include "epub-core/src/html_entities.hpp"
#include "epub-core/src/import/html_reader.hpp"
#include "epub-core/src/xhtml.hpp"
#include "epub-core/tests/case_names.hpp"
#include "epub-core/tests/epub_test_util.hpp"

namespace kordo::core {
namespace {

TEST(EscapeXml, EscapesFiveCharactersAndDropsWhatXmlCannotHold) {
    EXPECT_EQ(escape_xml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(escape_xml("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_xml("中文\n\t\r"), "中文\n\t\r");
    // NUL, a form feed, the Ctrl-Z of DOS text, U+FFFE; an invalid byte becomes U+FFFD.
    EXPECT_EQ(escape_xml(std::string("a\0b\x0C\x1A\x7F", 6) + "\xEF\xBF\xBE" + "\xFF" + "c"), "ab\x7F\xEF\xBF\xBD" "c");
    std::string buf = "x";
    push_escaped_xml("<", buf);
    EXPECT_EQ(buf, "x&lt;");
}

TEST(DecodeHtml, ReferencesAsBrowsersRead) {
    const struct {
        const char* in;
        const char* text;
        const char* attribute;
    } cases[] = {
        {"&nbsp;&copy;&mdash;&hellip;", "\u00A0\u00A9\u2014\u2026", "\u00A0\u00A9\u2014\u2026"},
        {"AT&T 公司 & 朋友", "AT&T 公司 & 朋友", "AT&T 公司 & 朋友"},
        {"&#20013;&#x6587;&#X41;&#65", "中文AA", "中文AA"},
        {"&#0;&#xD800;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"&#x80;&#150;", "\u20AC\u2013", "\u20AC\u2013"},  // windows-1252 numbers
        {"&#;&#x;&unknown;&", "&#;&#x;&unknown;&", "&#;&#x;&unknown;&"},
        {"&copy2024 &notit; &ampx", "\u00A92024 \u00ACit; &x", "&copy2024 &notit; &ampx"},
        {"?a=1&copy=2&lt;", "?a=1\u00A9=2<", "?a=1&copy=2<"},
        {"&NotNestedGreaterGreater;&fjlig;", "\u2AA2\u0338fj", "\u2AA2\u0338fj"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_html(c.in, false), c.text) << c.in;
        EXPECT_EQ(decode_html(c.in, true), c.attribute) << c.in;
    }
}

struct SanitizeCase {
    const char* in;
    const char* out;
};

// A readable, stable test name: the input's letters and digits, and a short
// hash of the whole input to tell similar inputs apart.
void PrintTo(const SanitizeCase& c, std::ostream* os) {
    std::string slug;
    std::uint32_t hash = 2166136261u;
    for (const char* p = c.in; *p; ++p) {
        hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
        const bool alnum = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        if (alnum) {
            slug.push_back(*p);
        } else if (!slug.empty() && slug.back() != '_') {
            slug.push_back('_');
        }
    }
    *os << slug.substr(0, 32) << fmt::format("_{:06x}", hash & 0xFFFFFF);
}

class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(Sanitize, Filters) {
    const std::string out = sanitize_xhtml(GetParam().in);
    EXPECT_EQ(out, GetParam().out) << GetParam().in;
    EXPECT_TRUE(kordo::testing::well_formed_xml("<div>" + out + "</div>")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Elements, Sanitize,
    ::testing::Values(
        SanitizeCase{"<P CLASS=\"Note\" onclick=\"x()\" style=\"color:red\">Hi</P>", "<p class=\"Note\">Hi</p>"},
        SanitizeCase{"<img src=\"a.jpg\"/>", "<img src=\"a.jpg\" />"}, SanitizeCase{"<br>", "<br />"},
        SanitizeCase{"<br/>", "<br />"}, SanitizeCase{"<hr>", "<hr />"}, SanitizeCase{"</br>", "<br />"},
        SanitizeCase{"<col span=2><wbr>", "<col /><wbr />"}, SanitizeCase{"<div/>", "<div />"},
        SanitizeCase{"<script>var a = 1;</script>after", "after"},
        SanitizeCase{"<script>if (a<b) {}</script>after", ""},
        SanitizeCase{"<svg><svg></svg>tail</svg>", "tail"},
        SanitizeCase{"<STYLE type=x>p{}</Style >x", "x"},
        SanitizeCase{"<input type=\"text\"/>x", "x"},
        // Void elements that are dropped end where they stand.
        SanitizeCase{"a<input type=\"text\">b<p>c</p>", "ab<p>c</p>"},
        SanitizeCase{"<embed src=\"x.swf\">rest</embed>more", "restmore"},
        SanitizeCase{"</script>x", "x"},
        SanitizeCase{"<font color=\"red\">x</font>", "x"}, SanitizeCase{"<body>x", "x"},
        SanitizeCase{"<?xml version=\"1.0\"?>x", "x"}, SanitizeCase{"<!-- a > b -->c", " b --&gt;c"},
        SanitizeCase{"<!DOCTYPE html>x<!-- open", "x"}, SanitizeCase{"<script><!-- </script> -->x", ""},
        SanitizeCase{"abc<p cla", "abc"}, SanitizeCase{"abc<", "abc"}, SanitizeCase{"a<>b", "ab"},
        // Nesting is repaired: stray closing tags go, open elements are closed.
        SanitizeCase{"a < b and c > d", "a <b> d</b>"},
        SanitizeCase{"</p>x<p><b>y</p>z</b>", "x<p><b>y</b></p>z"},
        SanitizeCase{"<div><span>a</div></span></img>", "<div><span>a</span></div>"},
        // Text: references decoded and escaped once, stray "&" escaped.
        SanitizeCase{"x &amp; y > \"z\" &", "x &amp; y &gt; \"z\" &amp;"},
        SanitizeCase{"<p>AT&T 公司&nbsp;&copy;&mdash;&lt;b&gt;</p>", "<p>AT&amp;T 公司\u00A0\u00A9\u2014&lt;b&gt;</p>"},
        SanitizeCase{"a\x01\x0B\x0C" "b\x1A", "ab"}),
    kordo::testing::name_by([](const SanitizeCase& c) { return c.in; }));

INSTANTIATE_TEST_SUITE_P(
    Attributes, Sanitize,
    ::testing::Values(
        // A picture without an address is no picture.
        SanitizeCase{"<img src=\"https://x/a.png\" alt=\"A\"/>", ""}, SanitizeCase{"<img alt=x>", ""},
        SanitizeCase{"<img src=\"\">", ""}, SanitizeCase{"<img/src=a.png>", ""},
        SanitizeCase{"<a href=\"JavaScript:alert(1)\">x</a>", "<a>x</a>"},
        SanitizeCase{"<a href=\" //evil\">x</a>", "<a>x</a>"},
        SanitizeCase{"<a href=\"vbscript:x\" id=k>", "<a id=\"k\"></a>"},
        SanitizeCase{"<a href=\"DATA:text/html;x\">", "<a></a>"},
        SanitizeCase{"<a href=\"#n1\">", "<a href=\"#n1\"></a>"},
        SanitizeCase{"<a href=\"../Text/c2.xhtml\">", "<a href=\"../Text/c2.xhtml\"></a>"},
        SanitizeCase{"<a href=\"mailto:a@b\">", "<a href=\"mailto:a@b\"></a>"},
        SanitizeCase{"<span src=\"a.png\">", "<span></span>"}, SanitizeCase{"<a src=\"a.png\">", "<a></a>"},
        SanitizeCase{"<img src=\"data:image/png;base64,AAA=\">", "<img src=\"data:image/png;base64,AAA=\" />"},
        SanitizeCase{"<p title='a   b'>", "<p title=\"a b\"></p>"},
        SanitizeCase{"<p title='say \"hi\"'>", "<p title=\"say &quot;hi\"></p>"},
        // Values are decoded, then escaped exactly once.
        SanitizeCase{"<a href=\"a?x=1&amp;y=2\">", "<a href=\"a?x=1&amp;y=2\"></a>"},
        SanitizeCase{"<img src=a.png alt=\"A &amp; B\" title='x&y&#1;'>",
                     "<img src=\"a.png\" alt=\"A &amp; B\" title=\"x&amp;y\" />"},
        SanitizeCase{"<td colspan=2 rowspan='3' hidden width=9 epub:type=x>", "<td colspan=\"2\" rowspan=\"3\"></td>"},
        SanitizeCase{"<p\n  class=a\tid=b\r\n/>", "<p class=\"a\" id=\"b\" />"},
        // The first of duplicate attributes wins; an id is used once per fragment.
        SanitizeCase{"<p class=a class=b ONLOAD=x XML:LANG=zh>", "<p class=\"a\" xml:lang=\"zh\"></p>"},
        SanitizeCase{"<p id=x>1</p><p id=x>2</p>", "<p id=\"x\">1</p><p>2</p>"},
        SanitizeCase{"<p title=\"a b\"c=d>", "<p title=\"a b&quot;c=d\"></p>"},
        // Attributes only where XHTML has them, with values it accepts.
        SanitizeCase{"<p alt=x href=y start=3 colspan=2 scope=row datetime=1 type=a>", "<p></p>"},
        SanitizeCase{"<ol start=-2 type=i><li type=a>", "<ol start=\"-2\" type=\"i\"><li></li></ol>"},
        SanitizeCase{"<th scope=COL colspan=0 dir=RTL>", "<th scope=\"col\" dir=\"rtl\"></th>"},
        SanitizeCase{"<td rowspan=x dir=up id=''>", "<td></td>"}),
    kordo::testing::name_by([](const SanitizeCase& c) { return c.in; }));

// Script addresses hidden from a plain prefix test: the scheme is decided on
// the address as browsers read it.
INSTANTIATE_TEST_SUITE_P(
    SchemeSmuggling, Sanitize,
    ::testing::Values(SanitizeCase{"<a href=\"&#1;javascript:alert(1)\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"java&#x09;script:alert(1)\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"jav&#10;a&#13;script:x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"&#x20;&#x1F;JaVaScRiPt&colon;x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"&#106;avascript:x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<img src=\"\\\\evil.example/a.png\">", ""},
                      SanitizeCase{"<img src=\"https:&#x2F;&#x2F;evil.example/a.png\">", ""},
                      SanitizeCase{"<img src=\"http:evil.example/a.png\">", ""},
                      SanitizeCase{"<a href=\"data: Text/HTML ,x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"data:image/svg+xml,x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"ja vascript:x\">x</a>", "<a href=\"ja vascript:x\">x</a>"},
                      SanitizeCase{"<a href=\"notes.xhtml#javascript:x\">x</a>",
                                   "<a href=\"notes.xhtml#javascript:x\">x</a>"}),
    kordo::testing::name_by([](const SanitizeCase& c) { return c.in; }));

// The HTML import writes what the parser read and the sanitiser keeps it:
// every value is escaped once, whatever the page wrote.
TEST(SanitizeImported, PageTextAndAttributesAreEscapedOnce) {
    auto doc = read_html("/b/p.html", "<html><body><h1>章</h1><p title=\"x&y\" class='a&amp;b'>AT&T&nbsp;&copy; &lt;b&gt;"
                                      "<a href=\"&#1;javascript:alert(1)\">x</a></p></body></html>");
    ASSERT_EQ(doc.chapters.size(), 1u);
    EXPECT_EQ(doc.chapters[0].html,
              "<h1>章</h1><p title=\"x&amp;y\" class=\"a&amp;b\">AT&amp;T\u00A0\u00A9 &lt;b&gt;<a>x</a></p>");
}

TEST(SanitizeDeep, ManyOpenElementsAndStrayClosersStayLinear) {
    std::string html;
    for (int i = 0; i < 100000; ++i) html += "<b>";
    for (int i = 0; i < 100000; ++i) html += "</i>";
    const std::string out = sanitize_xhtml(html);
    EXPECT_TRUE(out.starts_with("<b><b>"));
    EXPECT_TRUE(out.ends_with("</b></b>"));
    EXPECT_EQ(out.size(), 100000u * 7);
}

}  // namespace
}  // namespace kordo::core
