#include <gtest/gtest.h>

#include "epub-core/src/xhtml.hpp"
#include "epub-core/tests/case_names.hpp"

namespace kordo::core {
namespace {

TEST(EscapeXml, EscapesFiveCharactersOnly) {
    EXPECT_EQ(escape_xml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(escape_xml("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_xml("中文\n\t"), "中文\n\t");
    std::string buf = "x";
    push_escaped_xml("<", buf);
    EXPECT_EQ(buf, "x&lt;");
}

struct SanitizeCase {
    const char* in;
    const char* out;
};

class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(Sanitize, Filters) { EXPECT_EQ(sanitize_xhtml(GetParam().in), GetParam().out) << GetParam().in; }

INSTANTIATE_TEST_SUITE_P(
    Elements, Sanitize,
    ::testing::Values(
        SanitizeCase{"<P CLASS=\"Note\" onclick=\"x()\" style=\"color:red\">Hi</P>", "<p class=\"Note\">Hi</p>"},
        SanitizeCase{"<img src=\"a.jpg\"/>", "<img src=\"a.jpg\" />"}, SanitizeCase{"<br>", "<br />"},
        SanitizeCase{"<br/>", "<br />"}, SanitizeCase{"<hr>", "<hr />"}, SanitizeCase{"</br>", "</br>"},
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
        SanitizeCase{"<?xml version=\"1.0\"?>x", "x"}, SanitizeCase{"<!-- a > b -->c", " b -->c"},
        SanitizeCase{"<!DOCTYPE html>x<!-- open", "x"}, SanitizeCase{"<script><!-- </script> -->x", ""},
        SanitizeCase{"abc<p cla", "abc"}, SanitizeCase{"abc<", "abc"}, SanitizeCase{"a<>b", "ab"},
        SanitizeCase{"a < b and c > d", "a <b> d"}, SanitizeCase{"x &amp; y > \"z\" &", "x &amp; y > \"z\" &"}),
    kordo::testing::name_by([](const SanitizeCase& c) { return c.in; }));

INSTANTIATE_TEST_SUITE_P(
    Attributes, Sanitize,
    ::testing::Values(
        SanitizeCase{"<img src=\"https://x/a.png\" alt=\"A\"/>", "<img alt=\"A\" />"},
        SanitizeCase{"<a href=\"JavaScript:alert(1)\">x</a>", "<a>x</a>"},
        SanitizeCase{"<a href=\" //evil\">x</a>", "<a>x</a>"},
        SanitizeCase{"<a href=\"vbscript:x\" id=k>", "<a id=\"k\">"},
        SanitizeCase{"<a href=\"DATA:text/html;x\">", "<a>"},
        SanitizeCase{"<a href=\"#n1\">", "<a href=\"#n1\">"},
        SanitizeCase{"<a href=\"../Text/c2.xhtml\">", "<a href=\"../Text/c2.xhtml\">"},
        SanitizeCase{"<a href=\"mailto:a@b\">", "<a href=\"mailto:a@b\">"},
        SanitizeCase{"<span src=\"a.png\">", "<span>"}, SanitizeCase{"<a src=\"a.png\">", "<a>"},
        SanitizeCase{"<img src=\"data:image/png;base64,AAA=\">",
                     "<img src=\"data:image/png;base64,AAA=\" />"},
        SanitizeCase{"<p title='a   b'>", "<p title=\"a b\">"},
        SanitizeCase{"<p title='say \"hi\"'>", "<p title=\"say &quot;hi\">"},
        SanitizeCase{"<a href=\"a?x=1&amp;y=2\">", "<a href=\"a?x=1&amp;amp;y=2\">"},
        SanitizeCase{"<td colspan=2 rowspan='3' hidden width=9 epub:type=x>",
                     "<td colspan=\"2\" rowspan=\"3\">"},
        SanitizeCase{"<p\n  class=a\tid=b\r\n/>", "<p class=\"a\" id=\"b\" />"},
        SanitizeCase{"<p class=a class=b ONLOAD=x XML:LANG=zh>", "<p class=\"a\" class=\"b\" xml:lang=\"zh\">"},
        SanitizeCase{"<p title=\"a b\"c=d>", "<p title=\"a b&quot;c=d\">"},
        SanitizeCase{"<img/src=a.png>", "<img />"}),
    kordo::testing::name_by([](const SanitizeCase& c) { return c.in; }));

}  // namespace
}  // namespace kordo::core
