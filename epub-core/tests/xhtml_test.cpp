/*
 * Checks how HTML fragments become XHTML: the escaping of text, the decoding of character
 * references, and the sanitiser that filters tags, attributes and addresses and repairs nesting.
 * Sanitiser cases pair an input with its exact output and run through one parameterised test
 * shared by several suites; fragments that are already valid use a second test that wants the same
 * text back. The order behind the expected values is to decode, judge, then escape once. One test
 * begins earlier, with a whole page given to the HTML reader.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <ostream>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/html_entities.hpp"
#include "epub-core/src/import/html_reader.hpp"
#include "epub-core/src/xhtml.hpp"
#include "epub-core/tests/case_names.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "epub-core/tests/image_fixtures.hpp"

namespace kordo::core {
namespace {

// Escaping is not idempotent: "&amp;" becomes "&amp;amp;". Callers must therefore pass decoded
// text, and pass it once. The input with a NUL is built with an explicit length of 6, because a
// plain C string would end at the NUL and the characters after it would go untested.
TEST(EscapeXml, EscapesFiveCharactersAndDropsWhatXmlCannotHold) {
    EXPECT_EQ(escape_xml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(escape_xml("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_xml("中文\n\t\r"), "中文\n\t\r");
    // NUL, a form feed, the Ctrl-Z of DOS text, U+FFFE; an invalid byte becomes U+FFFD.
    EXPECT_EQ(escape_xml(std::string("a\0b\x0C\x1A\x7F", 6) + "\xEF\xBF\xBE" + "\xFF" + "c"), "ab\x7F\xEF\xBF\xBD" "c");
    // The same inside runs of text: U+FFFF, a lead byte cut short (each byte a U+FFFD), a stray continuation byte.
    EXPECT_EQ(escape_xml("中\xEF\xBF\xBF文\xE4\xB8" "é\x80\"<\xEF\xBC\x8C"), "中文\xEF\xBF\xBD\xEF\xBF\xBDé\xEF\xBF\xBD&quot;&lt;，");
    // The push form appends, so what the buffer already holds must survive.
    std::string buf = "x";
    push_escaped_xml("<", buf);
    EXPECT_EQ(buf, "x&lt;");
}

TEST(DecodeHtml, ReferencesAsBrowsersRead) {
    // Text and attributes get separate expectations because they differ for named references that
    // lack a semicolon. Text decodes the longest known name, so "&notit;" becomes "¬it;". An
    // attribute leaves such a name alone when a letter, digit or "=" follows; otherwise
    // "?a=1&copy=2" would lose its second query parameter. Numeric references decode without a
    // semicolon in both, and those for zero, surrogates or numbers above 0x10FFFF become U+FFFD.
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
        // The flag is true for attribute values, false for text.
        EXPECT_EQ(decode_html(c.in, false), c.text) << c.in;
        EXPECT_EQ(decode_html(c.in, true), c.attribute) << c.in;
    }
}

// Both pointers must refer to string literals: the cases outlive the expressions that build them,
// and an input with a NUL in it cannot be held here.
struct SanitizeCase {
    const char* in;
    const char* out;
};

// A readable, stable test name: the input's letters and digits, and a short
// hash of the whole input to tell similar inputs apart.
void PrintTo(const SanitizeCase& c, std::ostream* os) {
    // GoogleTest finds PrintTo by the argument's type and uses it to print a case. Without it the
    // struct would be shown as raw bytes, which are pointers and can change between runs. The
    // printed slug is cut to 32 characters, and an input with no ASCII letters or digits leaves
    // just the hash.
    std::string slug;
    // This is 32-bit FNV-1a: xor in a byte, then multiply, wrapping modulo 2^32. The result is the
    // same on each platform, which std::hash does not promise.
    std::uint32_t hash = 2166136261u;
    for (const char* p = c.in; *p; ++p) {
        // The cast keeps bytes from 0x80 up positive; with a signed char they would be
        // sign-extended and flip the upper bits of the hash.
        hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
        // Plain ASCII ranges instead of isalnum: no locale can change the result, and the bytes of
        // UTF-8 characters count as separators.
        const bool alnum = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        if (alnum) {
            slug.push_back(*p);
        } else if (!slug.empty() && slug.back() != '_') {
            // A run of other characters gives one underscore, and none at the front: "<br/>"
            // becomes "br_", to which the hash adds its own underscore and six hex digits.
            slug.push_back('_');
        }
    }
    *os << slug.substr(0, 32) << fmt::format("_{:06x}", hash & 0xFFFFFF);
}

// Several suites add rows to this one fixture, so the name that opens each
// INSTANTIATE_TEST_SUITE_P must be unique among them. To cover a new rule, add a row to the suite
// that fits it.
class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(Sanitize, Filters) {
    // Repair may move or copy tags while keeping text in order. An inline element around a block
    // is split: "<b>x<div>y</div>z</b>" gives three b elements, the middle one inside the div. A
    // split copies the class to each piece but leaves the id on the first, since ids must be
    // unique. That is why a span with id and class around an h2 leaves an empty span in front and
    // a span with just the class inside the heading.
    const std::string out = sanitize_xhtml(GetParam().in);
    EXPECT_EQ(out, GetParam().out) << GetParam().in;
    // The output is a fragment that may have several top elements, bare text or nothing at all,
    // while XML needs exactly one root; the div provides it. This check holds for each row, so a
    // mistaken expected value that is not well-formed fails too.
    EXPECT_TRUE(kordo::testing::well_formed_xml("<div>" + out + "</div>")) << out;
}

// Tags and comments alike end at the first ">". So "<!-- a > b -->c" leaves " b -->c" as text, and
// in "if (a<b) {}</script>" the "<b" opens a tag that swallows the script's closer, after which
// everything up to the end is dropped. Dropped elements do not nest: the first "</svg>" ends the
// skipping, so "tail" survives. Void ones such as input and embed skip no content. "< b" counts as
// a b tag despite the space, so "a < b and c > d" opens a b element that is closed at the end.
INSTANTIATE_TEST_SUITE_P(
    Elements, Sanitize,
    ::testing::Values(
        SanitizeCase{"<P CLASS=\"Note\" onclick=\"x()\" style=\"color:red\">Hi</P>", "<p class=\"Note\">Hi</p>"},
        SanitizeCase{"<img src=\"a.jpg\"/>", "<img src=\"a.jpg\" />"}, SanitizeCase{"<br>", "<br />"},
        SanitizeCase{"<br/>", "<br />"}, SanitizeCase{"<hr>", "<hr />"}, SanitizeCase{"</br>", "<br />"},
        SanitizeCase{"<table><col span=2></table><wbr>", "<table><colgroup><col /></colgroup></table><wbr />"}, SanitizeCase{"<div/>", "<div />"},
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

// An attribute survives if its element may have it and its value fits: start takes -2, colspan
// refuses 0, and scope and dir are lower-cased. A refused address costs a link its href but costs
// a picture the whole element, as an img without src is not valid. Runs of blanks in a value
// shrink to one. A quote followed directly by more characters does not end the value, which is why
// title="a b"c=d keeps the inner quote, escaped. Table parts also gain their missing row here, as
// in any other case.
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
        SanitizeCase{"<img src=\"data:image/png;base64,AAA=\">", ""},  // no picture in it
        SanitizeCase{"<p title='a   b'>", "<p title=\"a b\"></p>"},
        SanitizeCase{"<p title='say \"hi\"'>", "<p title=\"say &quot;hi&quot;\"></p>"},
        // Values are decoded, then escaped exactly once.
        SanitizeCase{"<a href=\"a?x=1&amp;y=2\">", "<a href=\"a?x=1&amp;y=2\"></a>"},
        SanitizeCase{"<img src=a.png alt=\"A &amp; B\" title='x&y&#1;'>",
                     "<img src=\"a.png\" alt=\"A &amp; B\" title=\"x&amp;y\" />"},
        SanitizeCase{"<table><td colspan=2 rowspan='3' hidden width=9 epub:type=x>",
                     "<table><tr><td colspan=\"2\" rowspan=\"3\"></td></tr></table>"},
        SanitizeCase{"<p\n  class=a\tid=b\r\n/>", "<p class=\"a\" id=\"b\" />"},
        // The first of duplicate attributes wins; an id is used once per fragment.
        SanitizeCase{"<p class=a class=b ONLOAD=x XML:LANG=zh>", "<p class=\"a\" xml:lang=\"zh\"></p>"},
        SanitizeCase{"<p id=x>1</p><p id=x>2</p>", "<p id=\"x\">1</p><p>2</p>"},
        SanitizeCase{"<p title=\"a b\"c=d>", "<p title=\"a b&quot;c=d\"></p>"},
        // Attributes only where XHTML has them, with values it accepts.
        SanitizeCase{"<p alt=x href=y start=3 colspan=2 scope=row datetime=1 type=a>", "<p></p>"},
        SanitizeCase{"<ol start=-2 type=i><li type=a>", "<ol start=\"-2\" type=\"i\"><li></li></ol>"},
        SanitizeCase{"<table><tr><th scope=COL colspan=0 dir=RTL>", "<table><tr><th scope=\"col\" dir=\"rtl\"></th></tr></table>"},
        SanitizeCase{"<table><tr><td rowspan=x dir=up id=''>", "<table><tr><td></td></tr></table>"}),
    kordo::testing::name_by([](const SanitizeCase& c) { return c.in; }));

// Each element where XHTML allows it: what a block splits goes on around the
// text after it, stray parts get their container or lose their tag, and text
// and its order stay.
INSTANTIATE_TEST_SUITE_P(
    ContentModels, Sanitize,
    ::testing::Values(
        SanitizeCase{"<span><p>a</p></span>", "<p><span>a</span></p>"},
        SanitizeCase{"<p><a href=\"#x\"><div>t</div></a></p>", "<div><a href=\"#x\">t</a></div>"},
        SanitizeCase{"<b>x<div>y</div>z</b>", "<b>x</b><div><b>y</b></div><b>z</b>"},
        SanitizeCase{"<span id=s class=c><h2>t</h2></span>", "<span id=\"s\" class=\"c\"></span><h2><span class=\"c\">t</span></h2>"},
        SanitizeCase{"<p>a<p>b</p></p>", "<p>a</p><p>b</p>"},
        SanitizeCase{"<h1>a<p>b</p></h1>", "<h1>a</h1><p>b</p>"},
        SanitizeCase{"<p>a<ul><li>b</li></ul>c</p>", "<p>a</p><ul><li>b</li></ul>c"},
        SanitizeCase{"<p><hr>x</p>", "<hr />x"},
        SanitizeCase{"<pre><p>x</p></pre>", "<p>x</p>"},
        SanitizeCase{"<p>a<p/>b", "<p>a</p><p />b"},
        SanitizeCase{"<a href=\"#1\">x<a href=\"#2\">y</a>z</a>", "<a href=\"#1\">x</a><a href=\"#2\">y</a>z"},
        // Lists and their items.
        SanitizeCase{"<li>a</li><li>b</li>", "<ul><li>a</li><li>b</li></ul>"},
        SanitizeCase{"<div><li>a</li>b</div>", "<div><ul><li>a</li></ul>b</div>"},
        SanitizeCase{"<ul>x<li>a</li><p>b</p></ul>", "<ul><li>x</li><li>a</li><li><p>b</p></li></ul>"},
        SanitizeCase{"<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>"},
        SanitizeCase{"<ol><ol><li>a</li></ol></ol>", "<ol><li><ol><li>a</li></ol></li></ol>"},
        SanitizeCase{"<dl><dd>d</dd><dt>t</dt></dl>", "<dl><dt></dt><dd>d</dd><dt>t</dt><dd></dd></dl>"},
        SanitizeCase{"<dt>t</dt>x", "<dl><dt>t</dt><dd></dd></dl>x"},
        SanitizeCase{"<dl>x<dt>t</dt></dl>", "<dl><dt></dt><dd>x</dd><dt>t</dt><dd></dd></dl>"},
        // Tables: parts outside a table mean nothing; inside, each part gets
        // its row and cell, and a part out of order starts a new table.
        SanitizeCase{"<td>a</td><tr>b<caption>c", "abc"},
        SanitizeCase{"<table>x<tr><td>a</td></tr></table>", "<table><tr><td>x</td></tr><tr><td>a</td></tr></table>"},
        SanitizeCase{"<table><tr><td>a<td>b</table>", "<table><tr><td>a</td><td>b</td></tr></table>"},
        SanitizeCase{"<table><tr><td><b>x<td>y</table>", "<table><tr><td><b>x</b></td><td>y</td></tr></table>"},
        SanitizeCase{"<table><tbody><tr><td>a</td></tr></tbody><tr><td>b</td></tr></table>",
                     "<table><tbody><tr><td>a</td></tr></tbody><tbody><tr><td>b</td></tr></tbody></table>"},
        SanitizeCase{"<table><tr><td>a</td></tr><caption>c</caption></table>",
                     "<table><tr><td>a</td></tr></table><table><caption>c</caption></table>"},
        SanitizeCase{"<table><caption>c<table><tr><td>x</td></tr></table></caption></table>",
                     "<table><caption>c</caption><tr><td><table><tr><td>x</td></tr></table></td></tr></table>"},
        SanitizeCase{"<table><tr><td><li>a</td></tr></table>", "<table><tr><td><ul><li>a</li></ul></td></tr></table>"},
        // Figures, ruby, and elements XHTML does not have or takes in one form.
        SanitizeCase{"<figure><img src=a.png><figcaption>c</figcaption><p>more</p></figure>",
                     "<figure><img src=\"a.png\" /><figcaption>c</figcaption></figure><p>more</p>"},
        SanitizeCase{"<figcaption>c</figcaption>", "<div>c</div>"},
        SanitizeCase{"<rt>x</rt>", "<span>x</span>"}, SanitizeCase{"<ruby>漢</ruby><ruby> </ruby>", "<ruby>漢<rt></rt></ruby> "},
        SanitizeCase{"<ruby><rt>a</rt>漢<rp>(</rp>b</ruby>", "<ruby><span>a</span>漢<rp>(</rp><rt></rt><rp></rp>b<rt></rt></ruby>"},
        SanitizeCase{"<strike>x</strike>", "<s>x</s>"}, SanitizeCase{"<bdo>x</bdo>", "<span>x</span>"},
        SanitizeCase{"<time>2020<b>x</b></time>", "<time>2020</time><b>x</b>"},
        SanitizeCase{"<time datetime=2020-01-02>a<time datetime=2021>b</time></time>",
                     "<time datetime=\"2020-01-02\">a<span>b</span></time>"},
        SanitizeCase{"<time datetime=\"yesterday\">x</time><del datetime=2021>y</del>", "<time>x</time><del>y</del>"},
        SanitizeCase{"<time datetime=\" 1W  2 D 3.5S \">x</time>", "<time datetime=\" 1W 2 D 3.5S \">x</time>"},
        SanitizeCase{"<time datetime=\"1W 1W 1W 1W 1W 1W 1W 1W 1W 1W 1W 1W 1W 1W 1W 1W 1W 1W 1W 1W x\">x</time>",
                     "<time>x</time>"},
        SanitizeCase{"<p lang=\"zh CN\" xml:lang=zh-Hans>", "<p xml:lang=\"zh-Hans\"></p>"},
        SanitizeCase{"<p lang=zh xml:lang=en>", "<p lang=\"zh\"></p>"}),
    kordo::testing::name_by([](const SanitizeCase& c) { return c.in; }));

// What XHTML already allows is written as it came.
class SanitizeValid : public ::testing::TestWithParam<const char*> {};

// The expected value is the input itself, so rows must already use the writer's spelling: double
// quotes, lower-case names, and a space before the "/>" of an empty element.
TEST_P(SanitizeValid, IsUnchanged) { EXPECT_EQ(sanitize_xhtml(GetParam()), GetParam()); }

// These rows show where repair must hold back. A table without a tbody does not get one, and the
// line breaks and indents between its parts are not wrapped in cells, although stray letters there
// would be. A link or a del may hold blocks when its parent may, so those around a div or p stay
// whole; inside a paragraph the same link would be split. A time without a datetime attribute is
// kept when its text is itself a valid value, as with P1D.
INSTANTIATE_TEST_SUITE_P(
    Chapters, SanitizeValid,
    ::testing::Values(
        "<section><h2>t</h2><p>a <a href=\"#n\">b</a><br />c<img src=\"x.png\" alt=\"\" /></p></section>",
        "<table><caption>c</caption><colgroup><col /></colgroup><thead><tr><th>h</th></tr></thead><tbody><tr><td>d</td>"
        "</tr></tbody><tfoot><tr><td>f</td></tr></tfoot></table>",
        "<table>\n  <tr>\n    <td><p>a</p><table><tr><td>b</td></tr></table></td>\n  </tr>\n</table>",
        "<dl><dt>a</dt><dt>b</dt><dd>c</dd><dd>d</dd></dl>",
        "<figure><figcaption>c</figcaption><img src=\"a.png\" alt=\"\" /></figure>",
        "<a href=\"#x\"><div><p>t</p></div></a>", "<del datetime=\"2020-01-01\"><p>x</p></del>",
        "<ruby>漢<rt>kan</rt>字<rp>(</rp><rt>ji</rt><rp>)</rp></ruby>",
        "<ol start=\"3\"><li><p>a</p><ul>\n<li>b</li>\n</ul></li></ol>",
        "<blockquote><p>q</p></blockquote><time datetime=\"2020-01-02T10:00Z\">x</time><time>P1D</time>",
        "<div><span><b>x</b></span><hr /><pre>a\n b</pre></div>"),
    kordo::testing::name_by([](const char* c) { return c; }));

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
                      // Characters the XML writer drops are dropped before the
                      // scheme is judged; those that break a scheme leave no
                      // address at all.
                      SanitizeCase{"<a href=\"java&#1;script:alert(1)\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"java\x01script:alert(1)\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"vb\x01script:x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"java&#xFFFE;script:alert(1)\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"java\xEF\xBF\xBEscript:x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"java&#11;script:x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"java\vscript:x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"java&#xFDD0;script:x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<a href=\"ja vascript:x\">x</a>", "<a>x</a>"},
                      SanitizeCase{"<img src=\"\xE5\x9B\xBE:1.png\">", ""},
                      SanitizeCase{"<a href=\"notes.xhtml#javascript:x\">x</a>",
                                   "<a href=\"notes.xhtml#javascript:x\">x</a>"},
                      SanitizeCase{"<a href=\"#n:1\">x</a>", "<a href=\"#n:1\">x</a>"},
                      SanitizeCase{"<a href=\"a/b:c.xhtml\">x</a>", "<a href=\"a/b:c.xhtml\">x</a>"},
                      SanitizeCase{"<a href=\"x\x01y.xhtml\">x</a>", "<a href=\"xy.xhtml\">x</a>"},
                      SanitizeCase{"<a href=\"mailto:a@b.c\">x</a>", "<a href=\"mailto:a@b.c\">x</a>"}),
    kordo::testing::name_by([](const SanitizeCase& c) { return c.in; }));

// Links stay only when they stay inside the book or write a mail; pictures
// only when they are files of the book or real pictures given inline.
TEST(SanitizeLinks, OnlyWhatABookMayCarry) {
    // Inside this namespace the bare name "testing" means kordo::testing, where the fixtures live;
    // GoogleTest's own names therefore need the leading "::". A real picture is encoded here
    // because an inline image is accepted on its decoded content, not on its label alone.
    const std::string png64 = base64_encode(testing::PNG_3X2);
    // The strings are owned here, unlike in SanitizeCase: several are joined from png64 at run
    // time, and a const char* into such a temporary would dangle.
    struct Case {
        std::string in;
        std::string out;
    };
    // Links and pictures follow different rules. A link may be relative, a bare query or fragment,
    // or mailto; even a valid inline PNG is refused there. A picture may be relative or a base64
    // data address whose bytes match the declared type, so PNG bytes labelled image/gif go, as do
    // SVG and data without base64. Schemes are compared without regard to case, yet an accepted
    // address keeps its spelling: "MailTo:" stays "MailTo:".
    const Case cases[] = {
        {"<a href=\"livescript:alert(1)\">x</a>", "<a>x</a>"},
        {"<a href=\"LiveScript:alert(1)\">x</a>", "<a>x</a>"},
        {"<a href=\"mocha:alert(1)\">x</a>", "<a>x</a>"},
        {"<a href=\"file:///etc/passwd\">x</a>", "<a>x</a>"},
        {"<a href=\"data:text/xml,&lt;x:script xmlns:x='http://www.w3.org/1999/xhtml'&gt;alert(1)&lt;/x:script&gt;\">x</a>",
         "<a>x</a>"},
        {"<a href=\"data:application/javascript,alert(1)\">x</a>", "<a>x</a>"},
        {"<a href=\"data:image/png;base64," + png64 + "\">x</a>", "<a>x</a>"},
        {"<a href=\"ftp://host/x\">x</a>", "<a>x</a>"},
        {"<a href=\"blob:abc\">x</a>", "<a>x</a>"},
        {"<a href=\"https://example.com/\">x</a>", "<a>x</a>"},
        {"<a href=\"MailTo:a@b.c\">x</a>", "<a href=\"MailTo:a@b.c\">x</a>"},
        {"<a href=\"#n1\">x</a>", "<a href=\"#n1\">x</a>"},
        {"<a href=\"c2.xhtml#n1\">x</a>", "<a href=\"c2.xhtml#n1\">x</a>"},
        {"<a href=\"?q=1\">x</a>", "<a href=\"?q=1\">x</a>"},
        {"<img src=\"file:///etc/a.png\">", ""},
        {"<img src=\"livescript:x.png\">", ""},
        {"<img src=\"data:image/svg+xml;base64,PHN2Zy8+\">", ""},
        {"<img src=\"data:image/png;base64," + png64 + "\">", "<img src=\"data:image/png;base64," + png64 + "\" />"},
        {"<img src=\"Data:Image/PNG;Base64," + png64 + "\">", "<img src=\"Data:Image/PNG;Base64," + png64 + "\" />"},
        // The media type must be the picture's own.
        {"<img src=\"data:image/gif;base64," + png64 + "\">", ""},
        {"<img src=\"data:image/png," + png64 + "\">", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_xhtml(c.in), c.out) << c.in;
}

// A NUL cannot stand in a test's C string: the same judgement, apart.
TEST(SanitizeSchemeSmuggling, NulInsideTheScheme) {
    // The length 36 counts the NUL and everything after it; without it the string would stop
    // inside the address. The NUL is a character the XML writer drops, so if the scheme were
    // judged with it still in place, the written address would turn into a working javascript one.
    EXPECT_EQ(sanitize_xhtml(std::string("<a href=\"javascript\0:alert(1)\">x</a>", 36)), "<a>x</a>");
}

// The HTML import writes what the parser read and the sanitiser keeps it:
// every value is escaped once, whatever the page wrote.
TEST(SanitizeImported, PageTextAndAttributesAreEscapedOnce) {
    // The page mixes raw and escaped ampersands on purpose: "x&y" and "a&amp;b" must both end with
    // a single "&amp;". The "&lt;b&gt;" shows that decoding happens once as well, since a second
    // round would turn it into a b element. The three links hold a control character in front of
    // or within the scheme, written as a reference or as a raw byte, and each must lose its href.
    auto doc = read_html("/b/p.html", "<html><body><h1>章</h1><p title=\"x&y\" class='a&amp;b'>AT&T&nbsp;&copy; &lt;b&gt;"
                                      "<a href=\"&#1;javascript:alert(1)\">x</a><a href=\"java&#1;script:alert(1)\">y</a>"
                                      "<a href=\"vb\x01script:x\">z</a></p></body></html>");
    // An assertion that stops the test, because the next line indexes the first chapter.
    ASSERT_EQ(doc.chapters.size(), 1u);
    EXPECT_EQ(doc.chapters[0].html,
              "<h1>章</h1><p title=\"x&amp;y\" class=\"a&amp;b\">AT&amp;T\u00A0\u00A9 &lt;b&gt;<a>x</a><a>y</a><a>z</a></p>");
}

// A value keeps the quotes of the other kind it holds, at its ends too:
// only the pair around it goes.
TEST(SanitizeAttributes, OnlyTheEnclosingQuotesGo) {
    // Trimming all quotes from both ends would be wrong: the first title ends in a double quote
    // that belongs to it, right before the closing single one. The second holds single quotes
    // inside double ones. In the third the value is a lone double quote after an opening single
    // quote that is never closed; the opener still goes and the content stays.
    EXPECT_EQ(sanitize_xhtml("<p title='江 \"山\"'>a</p><p title=\"'x'\">b</p><p title='\">c</p>"),
              "<p title=\"江 &quot;山&quot;\">a</p><p title=\"&apos;x&apos;\">b</p><p title=\"&quot;\">c</p>");
}

// Guards the cost of closing tags. Each "</i>" arrives with 100,000 b elements open and no i among
// them; searching the whole stack for each would take about 10^10 steps. No time is measured, so a
// quadratic version would show as a very slow run rather than a failed check.
TEST(SanitizeDeep, ManyOpenElementsAndStrayClosersStayLinear) {
    std::string html;
    for (int i = 0; i < 100000; ++i) html += "<b>";
    for (int i = 0; i < 100000; ++i) html += "</i>";
    const std::string out = sanitize_xhtml(html);
    EXPECT_TRUE(out.starts_with("<b><b>"));
    EXPECT_TRUE(out.ends_with("</b></b>"));
    // Each element is written as "<b>" plus "</b>", 3 + 4 = 7 bytes, so the total of 700,000 shows
    // that no element was lost and that the stray closers left nothing behind.
    EXPECT_EQ(out.size(), 100000u * 7);
}

}  // namespace
}  // namespace kordo::core
