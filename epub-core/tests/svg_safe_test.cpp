// SVG pictures written again without what could run, load or link outside:
// each hostile form loses exactly its harm, what draws stays, entities are
// refused, and writing a result again changes nothing.

#include <gtest/gtest.h>

#include <string>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/svg_safe.hpp"
#include "epub-core/tests/hostile_pictures.hpp"
#include "epub-core/tests/image_fixtures.hpp"

namespace kordo::core {
namespace {

using namespace std::string_literals;

const std::string& OPEN = testing::SVG_OPEN;
const std::string HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string svg(const std::string& attributes, const std::string& inner) {
    return OPEN + attributes + ">" + inner + "</svg>";
}

// What the sanitiser writes for a document `svg(attributes, inner)`.
std::string written(const std::string& attributes, const std::string& inner) {
    return HEAD + svg(attributes, inner) + "\n";
}

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(SafeSvg, HostileSvgLosesItsHarmAndKeepsWhatDraws) {
    const std::string png = "data:image/png;base64,"s + base64_encode(testing::PNG_3X2);
    const std::string rect = R"(<rect width="10" height="5" fill="red"/>)";
    const Case cases[] = {
        {"script", svg("", "<script>alert(1)</script>" + rect), written("", rect)},
        {"script_in_cdata", svg("", "<script><![CDATA[alert(1)]]></script>" + rect), written("", rect)},
        {"event_attributes", svg(R"~( onload="alert(1)")~", R"~(<rect ONCLICK="x()" width="1"/>)~"),
         written("", R"(<rect width="1"/>)")},
        {"javascript_link", svg("", R"~(<a xlink:href="javascript:alert(1)">)~" + rect + "</a>"),
         written("", rect)},
        {"javascript_link_hidden", svg("", "<a href=\" jav&#x09;ascript:alert(1)\">" + rect + "</a>"),
         written("", rect)},
        {"file_picture", svg("", R"(<image href="file:///etc/passwd" width="1" height="1"/>)"),
         written("", R"(<image width="1" height="1"/>)")},
        {"remote_picture", svg("", R"(<image xlink:href="https://example.org/a.png"/>)"), written("", "<image/>")},
        {"other_file_of_the_book", svg("", R"(<use href="other.svg#a"/>)"), written("", "<use/>")},
        {"inline_picture_and_inner_reference",
         svg("", R"(<image xlink:href=")" + png + R"("/><use href="#a"/>)"),
         written("", R"(<image xlink:href=")" + png + R"("/><use href="#a"/>)")},
        {"svg_given_inline", svg("", R"(<image href="data:image/svg+xml;base64,PHN2Zy8+"/>)"), written("", "<image/>")},
        {"foreign_object_frame",
         svg("", R"(<foreignObject><iframe xmlns="http://www.w3.org/1999/xhtml" src="https://x"/></foreignObject>)" + rect),
         written("", rect)},
        {"html_by_namespace", svg("", R"(<g><div xmlns="http://www.w3.org/1999/xhtml"><p>x</p></div></g>)"),
         written("", "<g></g>")},
        {"animation_sets_a_link",
         svg("", R"~(<a><animate attributeName="href" to="javascript:alert(1)"/>)~" + rect + "</a>"),
         written("", rect)},
        {"style_attribute_loads", svg("", R"~(<rect style="fill:url(https://x/a.svg#p)" fill="url(#g)"/>)~"),
         written("", R"~(<rect fill="url(#g)"/>)~")},
        {"style_sheet_imports", svg("", "<style>@import url(https://x/a.css);</style>" + rect),
         written("", "<style></style>" + rect)},
        // Styles keep what draws: the properties on the list, with values
        // whose functions only compute and whose url() names a place inside.
        {"style_functions_that_load",
         svg("", R"~(<rect style="fill:red; background-image:url(#g); mask:image-set('http://x/a.png' 1x);)~"
                 R"~( cursor:url(http://x/c.cur),auto; stroke:-webkit-image-set(url(http://x/b.png) 1x);)~"
                 R"~( filter:cross-fade(url(http://x/c.png),red 50%); fill:image(http://x/d.png);)~"
                 R"~( --v:url(http://x/e.png); stroke:var(--v); stroke-width:calc(1px + 2%); opacity:.5 !important"/>)~"),
         written("", R"~(<rect style="fill:red; stroke-width:calc(1px + 2%); opacity:.5 !important"/>)~")},
        {"presentation_attributes_that_load",
         svg("", R"~(<rect mask="image-set(&quot;http://x/a.png&quot; 1x)" cursor="url(http://x/c.cur), auto")~"
                 R"~( fill="url('#p')" clip-path="url(#c)" transform="rotate(9) translate(1,2)")~"
                 R"~( stroke="url(#a) red" x="image(http://x)" width="10"/>)~"),
         written("", R"~(<rect fill="url(&apos;#p&apos;)" clip-path="url(#c)" transform="rotate(9) translate(1,2)")~"
                     R"~( stroke="url(#a) red" width="10"/>)~")},
        {"style_sheet_rules_that_load",
         svg("", "<style>@font-face{font-family:f;src:url(http://x/f.woff)} @media print{rect{fill:blue}}"
                 "/* c */ rect{fill:red;background:url(http://x/a.png)} @import 'http://x/b.css'; "
                 "g{mask:-webkit-image-set(url(http://x/m.png) 1x)}</style>"),
         written("", "<style> rect{fill:red} g{}</style>")},
        // A link without its address keeps what it holds, in a group when
        // it also drew; inside text it only goes.
        {"links_without_address",
         svg("", R"~(<a href="http://x/" transform="scale(2)">)~" + rect +
                     R"(</a><text>a<a href="http://x/">b</a></text><a href="#t">)" + rect + "</a>"),
         written("", R"~(<g transform="scale(2)">)~" + rect + R"(</g><text>ab</text><a href="#t">)" + rect + "</a>")},
        {"style_sheet_kept", svg("", "<style>rect > g { fill: url(#g) }</style>"),
         written("", "<style>rect &gt; g { fill: url(#g) }</style>")},
        {"editor_data_and_comments",
         svg(R"( xmlns:ed="urn:editor" ed:version="1")", "<!-- note --><ed:view/><?pi x?>" + rect),
         written("", rect)},
        {"doctype_without_entities",
         R"(<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">)" +
             svg("", rect),
         written("", rect)},
        {"text_and_white_space",
         svg(R"( viewBox="0 0 10&#10;5" aria-label="图&#9;一")", "<text>a &lt; b &amp; 中文&#13;</text>"),
         written(R"( viewBox="0 0 10&#10;5" aria-label="图&#9;一")", "<text>a &lt; b &amp; 中文&#13;</text>")},
        {"inner_svg_declaring_its_namespace",
         svg("", R"(<svg xmlns="http://www.w3.org/2000/svg" width="1">)" + rect + "</svg>"),
         written("", R"(<svg width="1">)" + rect + "</svg>")},
        // SVG named by a prefix is SVG; written without one.
        {"prefixed_root",
         R"(<s:svg xmlns:s="http://www.w3.org/2000/svg" xmlns:l="http://www.w3.org/1999/xlink" width="4">)"
         R"(<s:rect width="1" style="fill:red"/><s:use l:href="#a" l:title="t"/><x:g xmlns:x="urn:x"/></s:svg>)",
         HEAD + OPEN + R"( width="4"><rect width="1" style="fill:red"/><use xlink:href="#a"/></svg>)" + "\n"},
    };
    for (const Case& c : cases) {
        auto out = safe_svg(c.in);
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        EXPECT_EQ(*out, c.out) << c.name;
        // Stored files are named by their content: a second pass must give
        // the same bytes.
        auto again = safe_svg(*out);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(*again, *out) << c.name;
        // What the check lets through is an SVG.
        auto kept = safe_picture(c.in);
        ASSERT_TRUE(kept) << c.name;
        EXPECT_EQ(kept->kind.ext, "svg");
        EXPECT_EQ(kept->rewritten, c.out) << c.name;
    }
}

// Styles are read as a browser reads CSS: a string ends at a line break, an
// escape spells what it spells, a comment splits tokens. Whatever the text
// looks like, no address reaches what is written, and what is kept is
// written back from the tokens it read as.
TEST(SafeSvg, StylesAreJudgedOnTheTokensABrowserReads) {
    const std::string address = "evil.example";
    const Case cases[] = {
        // A line break (in any of CSS's forms) ends the string early: what
        // follows would be declarations of their own.
        {"line_feed_in_string",
         R"~(<rect style='font-family:"x&#10;;mask-image:url(http://evil.example/m.png);cursor:url(http://evil.example/c.cur)"' width="1"/>)~",
         R"(<rect width="1"/>)"},
        {"carriage_return_in_string",
         R"~(<rect style='fill:red;font-family:"x&#13;;mask-image:url(http://evil.example/m.png)"'/>)~",
         R"(<rect style="fill:red"/>)"},
        // An escaped line break stays inside its string; a font's name
        // holds no such thing, nor an address.
        {"escaped_line_break_in_string",
         R"~(<rect style='font-family:"x\a;mask-image:url(http://evil.example/m.png)";fill:red'/>)~",
         R"(<rect style="fill:red"/>)"},
        {"escape_spelling_url", R"~(<rect style="fill:\75 rl(http://evil.example/f.png);stroke:\000075rl(http://evil.example/s.png)"/>)~",
         "<rect/>"},
        {"escaped_property_name", R"~(<rect style="m\61sk-image:url(http://evil.example/m.png);f\69ll:red"/>)~",
         R"(<rect style="fill:red"/>)"},
        {"comment_inside_url", R"~(<rect style="cursor:u/**/rl(http://evil.example/c.cur);fill:u/**/rl(#g)"/>)~", "<rect/>"},
        {"bad_url", R"~(<rect style="fill:url(#a b);stroke:url(http://evil.example/x.png"/>)~", "<rect/>"},
        {"quoted_fragment_and_font_names",
         R"~(<rect style="fill:url( '#g' );font-family:'Noto Serif CJK SC', serif;f\69ll-opacity:.5/* c */!important"/>)~",
         R"~(<rect style="fill:url( &quot;#g&quot; );font-family:&quot;Noto Serif CJK SC&quot;, serif;fill-opacity:.5/**/!important"/>)~"},
        {"presentation_attribute_with_line_break",
         R"~(<text font-family="'x&#10;;cursor:url(http://evil.example/c.cur)" fill="= rl(http://evil.example/f.png)">t</text>)~",
         "<text>t</text>"},
        {"sheet_with_line_break_in_string",
         "<style>@\\69mport url(http://evil.example/i.css);"
         "text{font-family:\"x\n;background:url(http://evil.example/b.png)}rect{fill:red}"
         "[id=\"a\nb\"]{fill:url(http://evil.example/c.png)}</style>",
         "<style>text{}rect{fill:red}</style>"},
    };
    for (const Case& c : cases) {
        auto out = safe_svg(svg("", c.in));
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        EXPECT_EQ(out->find(address), std::string::npos) << c.name << ": " << *out;
        EXPECT_EQ(*out, written("", c.out)) << c.name;
        auto again = safe_svg(*out);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(*again, *out) << c.name;
    }
}

TEST(SafeSvg, EntitiesAndWhatIsNoSvgAreRefused) {
    const std::string bomb = testing::svg_entity_bomb();
    const std::string entities = "SVG 图片无法安全读取：文档自定义了 XML 实体，出于安全考虑不予读取";
    const Case cases[] = {
        {"external_entity", R"(<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/passwd">]>)" + svg("", "<text>&x;</text>"),
         entities},
        {"root_is_html", "<html><svg/></html>", "SVG 图片无法安全读取：根元素不是 svg"},
        {"root_in_another_namespace", R"(<svg xmlns="urn:other"/>)", "SVG 图片无法安全读取：根元素不属于 SVG 命名空间"},
    };
    for (const Case& c : cases) {
        auto out = check_image(c.in);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), c.out) << c.name;
    }
    // libxml2 stops the bomb itself, before any expansion; so would we.
    for (const std::string& in : {bomb, svg("", "<g>")}) {
        auto out = check_image(in);
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().starts_with("SVG 图片无法安全读取：")) << out.error();
    }
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A page of a PDF as MuPDF writes it in SVG (glyphs as paths used by
// reference, clipping paths, groups): made harmless, it keeps every shape.
TEST(SafeSvg, SvgWrittenByMuPdfKeepsEveryShape) {
    const std::string svg = testing::mupdf_svg();
    ASSERT_GT(count(svg, "<use"), 100u);
    auto safe = safe_svg(svg);
    ASSERT_TRUE(safe) << safe.error();
    for (const char* shape : {"<path", "<use", "<clipPath", "<g", "xlink:href=\"#"}) {
        EXPECT_EQ(count(*safe, shape), count(svg, shape)) << shape;
    }
    EXPECT_TRUE(safe_svg(*safe) == safe);
    // The text each glyph stands for, given by reference, stays that text.
    EXPECT_EQ(count(svg, "data-text=\"&#x7b2c;\""), count(*safe, "data-text=\"第\""));
    EXPECT_GT(count(*safe, "data-text=\"第\""), 0u);
}

}  // namespace
}  // namespace kordo::core
