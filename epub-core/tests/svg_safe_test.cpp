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
         written("", "<a>" + rect + "</a>")},
        {"javascript_link_hidden", svg("", "<a href=\" jav&#x09;ascript:alert(1)\">" + rect + "</a>"),
         written("", "<a>" + rect + "</a>")},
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
         written("", "<a>" + rect + "</a>")},
        {"style_attribute_loads", svg("", R"~(<rect style="fill:url(https://x/a.svg#p)" fill="url(#g)"/>)~"),
         written("", R"~(<rect fill="url(#g)"/>)~")},
        {"style_sheet_imports", svg("", "<style>@import url(https://x/a.css);</style>" + rect),
         written("", "<style></style>" + rect)},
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
