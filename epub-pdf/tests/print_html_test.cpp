/*
 * Tests the print HTML and the picture helpers behind it. Most cases build a small book, call
 * `build_print_html` and look for exact fragments, including indentation and newlines, so a change
 * of whitespace in the templates can fail them. The placeholder and embedding helpers are also
 * called directly and their whole output compared, and `count_images` is checked against the same
 * kind of input.
 */
#include "epub-pdf/src/print_html.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kordo;

namespace {

bool has(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

}  // namespace

// Gives each style setting a value that is unusable or needs tidying, and puts markup characters
// into the book's own texts.
TEST(PrintHtmlTest, StyleFallbacksCoverAndEscaping) {
    core::EpubBook book;
    book.title = " A & <B> ";
    book.author = "\"作者\"";
    book.description = "第一行\r\n\r\n第二行\r\n";
    core::Typography t;
    t.font_family = " ";
    t.font_size = 0;
    t.line_height = -1;
    t.text_align = " Center ";
    t.indent_em = 1.75f;
    // The cover has no media type, so image/jpeg is expected in its place.
    const std::string html = pdf::build_print_html(book, {}, t, pdf::PrintCover{"", {1, 2, 3}});
    EXPECT_TRUE(has(html, "<title>A &amp; &lt;B&gt;</title>"));
    // A blank family falls back to serif, size 0 to 16px and a negative line height to 1.8, while
    // " Center " is trimmed and lowercased rather than replaced.
    EXPECT_TRUE(has(html, "font-family: serif; font-size: 16px; line-height: 1.8; text-align: center;"));
    EXPECT_TRUE(has(html, ".chapter p { text-indent: 1.75em;"));
    // Bytes 1, 2, 3 split into the six-bit values 0, 16, 8, 3, which base64 writes as AQID. The
    // alt text is the trimmed, escaped title.
    EXPECT_TRUE(has(html, "  <img src=\"data:image/jpeg;base64,AQID\" alt=\"A &amp; &lt;B&gt;\"/>\n"));
    EXPECT_TRUE(has(html, "  <h2 class=\"cover-author\">&quot;作者&quot;</h2>\n"));
    // Lines become paragraphs without their carriage returns, and the blank line between them
    // leaves no empty paragraph.
    EXPECT_TRUE(has(html, "  <p class=\"cover-intro\">第一行</p>\n  <p class=\"cover-intro\">第二行</p>\n</section>\n"));
    EXPECT_FALSE(has(html, "class=\"toc\""));  // no chapters, no contents
    // With no chapters, the cover section is the last thing in the body.
    EXPECT_TRUE(html.ends_with("</section>\n</body>\n</html>\n"));
}

// The book itself is empty here, so its cover section must come out with nothing inside. The
// second chapter has a blank title: it gets neither a contents entry nor a heading, but its body
// is still printed.
TEST(PrintHtmlTest, ChaptersContentsAndBlankTitles) {
    core::EpubBook book;
    std::vector<core::EpubChapter> chapters(2);
    chapters[0].title = "一";
    chapters[0].content_html = "<p>正文</p><script>x()</script>";
    chapters[1].title = "  ";
    chapters[1].content_html = "<p>二</p>";
    core::Typography t;
    t.text_align = "start";
    t.vertical = true;
    const std::string html = pdf::build_print_html(book, chapters, t, std::nullopt);
    // "start" is not passed through as an alignment; justify takes its place.
    EXPECT_TRUE(has(html, "text-align: justify;"));
    EXPECT_TRUE(has(html, "body { writing-mode: vertical-rl; }\n"));
    EXPECT_TRUE(has(html, "<section class=\"cover-page\">\n</section>\n"));
    EXPECT_TRUE(has(html, "  <ol>\n    <li>一</li>\n  </ol>\n"));
    EXPECT_TRUE(has(html, "<section class=\"chapter\">\n  <div class=\"chapter-body\">\n<p>二</p>\n  </div>\n"));
    // The script goes together with its text, not just its tags.
    EXPECT_FALSE(has(html, "x()"));
}

// The family goes into the document's <style>: quoted and escaped as the
// EPUB's stylesheet writes it, and never able to end the element.
TEST(PrintHtmlTest, FontFamilyIsQuotedAndCannotEndTheStyle) {
    core::Typography t;
    t.font_family = R"(My"Font</style><h1>坏</h1>, Noto Serif SC, serif)";
    const std::string html = pdf::build_print_html(core::EpubBook{}, {}, t, std::nullopt);
    // Each < turns into the CSS escape \3c, whose trailing space ends the escape so that the next
    // letter is not read as a hex digit. The inner quote is escaped, and the families without such
    // characters stay unquoted.
    EXPECT_TRUE(has(html, R"(font-family: "My\"Font\3c /style>\3c h1>坏\3c /h1>", Noto Serif SC, serif;)")) << html;
    EXPECT_FALSE(has(html, "<h1>坏")) << html;
    // First and last match at the same position: the style element is closed once.
    EXPECT_EQ(html.find("</style>"), html.rfind("</style>"));
}

// A chapter of pictures alone (a comic page) has no heading to push its
// picture onto a page of its own; a chapter with text keeps its heading.
TEST(PrintHtmlTest, PictureChaptersHaveNoHeading) {
    std::vector<core::EpubChapter> chapters(2);
    chapters[0].title = "第1页";
    chapters[0].content_html = "<p><img src=\"p1.png\" alt=\"第1页\"/></p>";
    chapters[1].title = "后记";
    chapters[1].content_html = "<p>文字<img src=\"p2.png\"/></p>";
    // No picture data is passed, so dropping the heading must not depend on the picture being
    // available.
    const std::string html = pdf::build_print_html(core::EpubBook{}, chapters, core::Typography{}, std::nullopt);
    EXPECT_FALSE(has(html, "<h1>第1页</h1>")) << html;
    EXPECT_TRUE(has(html, "<li>第1页</li>")) << html;  // still in the contents
    EXPECT_TRUE(has(html, "<h1>后记</h1>")) << html;
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct PlaceholderCase {
    const char* name;
    const char* in;
    const char* out;
};

class PlaceholderTest : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(PlaceholderTest, ReplacesOnlyImageTags) {
    EXPECT_EQ(pdf::replace_images_with_placeholders(GetParam().in), GetParam().out);
}

// The label is the last path segment after entities are decoded, escaped again for output; percent
// codes and queries stay as written. Without a src the label has no name. Longer tag names that
// begin like img, and a tag that never closes, must come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceholderTest,
    ::testing::Values(
        PlaceholderCase{"PercentKept", R"(<img src="../images/a%20b.png"/>)",
                        R"(<span class="img-placeholder">[图片：a%20b.png]</span>)"},
        PlaceholderCase{"QueryKept", "<img alt='x' src='images/cover.jpg?v=2'>",
                        R"(<span class="img-placeholder">[图片：cover.jpg?v=2]</span>)"},
        PlaceholderCase{"NoSrc", "a<img alt=\"x\"/>b", R"(a<span class="img-placeholder">[图片]</span>b)"},
        PlaceholderCase{"OtherTags", "<image src=\"a\"/><imgx src=\"b\">", "<image src=\"a\"/><imgx src=\"b\">"},
        PlaceholderCase{"EntityDecodedThenEscaped", R"(<img src="a&amp;b.png"/>)",
                        R"(<span class="img-placeholder">[图片：a&amp;b.png]</span>)"},
        PlaceholderCase{"Unclosed", "x<img src=\"a", "x<img src=\"a"},
        PlaceholderCase{"Unquoted", "<img src=p/q.png alt=1>", R"(<span class="img-placeholder">[图片：q.png]</span>)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintHtmlTest, CountsImagesAfterSanitising) {
    // With no pictures supplied, both img tags count as missing; imgx is not an image.
    EXPECT_EQ(pdf::count_images("<p><img src=\"a.png\"/>x<img src=\"b.png\"></p><imgx/>", {}).missing, 2u);
    EXPECT_EQ(pdf::count_images("<p>none</p>", {}).missing, 0u);
}

TEST(PrintHtmlTest, PageRuleCarriesPaperAndOrientation) {
    core::EpubBook book;
    core::Typography t;
    // Without a layout argument the rule is A4 portrait.
    EXPECT_TRUE(has(pdf::build_print_html(book, {}, t, std::nullopt), "@page { size: A4 portrait;"));
    EXPECT_TRUE(has(pdf::build_print_html(book, {}, t, std::nullopt, {"A5", true}), "@page { size: A5 landscape;"));
    // A name that is no page size keyword cannot break out of the rule.
    EXPECT_TRUE(has(pdf::build_print_html(book, {}, t, std::nullopt, {"A4;}body{", true}), "@page { size: A4 landscape;"));
}

TEST(PrintHtmlTest, BookPicturesAreEmbeddedOthersPlaceheld) {
    // The second entry has a name but no bytes, and must be treated like a picture that is not
    // there.
    const pdf::PrintImages images = {{"assets/a.png", pdf::PrintCover{"image/png", {1, 2, 3}}},
                                     {"assets/empty.png", pdf::PrintCover{"image/png", {}}}};
    const std::string html = pdf::embed_chapter_images(
        R"(<p>x</p><img src="assets/a.png" alt="图"/><img src="assets/b.png"/><img src="data:image/gif;base64,R0"/>)"
        R"(<img src="assets/empty.png"/><img src="/etc/passwd"/>)",
        images);
    // An embedded picture loses its alt text, and a data: source passes through untouched. Sources
    // not in the map become placeholders naming only the last path segment, so /etc/passwd is
    // never looked up as a file but shown as passwd.
    EXPECT_EQ(html,
              R"(<p>x</p><img src="data:image/png;base64,AQID" alt=""/>)"
              R"(<span class="img-placeholder">[图片：b.png]</span><img src="data:image/gif;base64,R0"/>)"
              R"(<span class="img-placeholder">[图片：empty.png]</span><span class="img-placeholder">[图片：passwd]</span>)");

    core::EpubBook book;
    std::vector<core::EpubChapter> chapters(1);
    chapters[0].title = "一";
    chapters[0].content_html = R"(<p>正文</p><img src="assets/a.png"/><img src="assets/c.png"/>)";
    const std::string doc = pdf::build_print_html(book, chapters, core::Typography{}, std::nullopt, {}, images);
    EXPECT_TRUE(has(doc, "data:image/png;base64,AQID"));
    // Chapter pictures must not be hidden by the stylesheet, or the embedded one would not print.
    EXPECT_FALSE(has(doc, ".chapter img { display: none"));
    // The counts must agree with the embedding: a.png is in the map, c.png is not.
    const auto counts = pdf::count_images(chapters[0].content_html, images);
    EXPECT_EQ(counts.shown, 1u);
    EXPECT_EQ(counts.missing, 1u);
}
