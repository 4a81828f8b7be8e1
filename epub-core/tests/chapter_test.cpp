/*
 * Pins down how chapter bodies are read and rewritten: the text and bounds of a block, removal of
 * a title that the body repeats, paragraph indents, turning plain text into paragraphs, and line
 * breaks. The larger groups are tables, where each row of a small struct goes through one
 * parameterised body. Input that a function does not accept as a match is expected back byte for
 * byte, so many rows repeat their input as the result. Row names begin with the row's position, so
 * a row put in the middle renames those after it.
 */
#include <gtest/gtest.h>

#include "epub-core/src/chapter.hpp"
#include "epub-core/tests/case_names.hpp"

namespace kordo::core {
namespace {

constexpr const char* TITLE = "第一章 风雪";

TEST(BlockPlainText, DecodesEntitiesThenDropsTagsAndCollapses) {
    // The closing tag and the no-break space both turn into white space and collapse to one space.
    // The entity name is matched in any case.
    EXPECT_EQ(block_plain_text("  <b>a</b>&NBSP;&amp;&#39;\n\tb  "), "a &' b");
    // Entities are decoded first, so `&lt;i&gt;` becomes `<i>` and is then dropped as a tag,
    // leaving a space between "x" and "y".
    EXPECT_EQ(block_plain_text("x&lt;i&gt;y"), "x y");
    // Not every entity is decoded: these two come through as written, although `&#39;` above is
    // turned into an apostrophe.
    EXPECT_EQ(block_plain_text("&apos;&#40;"), "&apos;&#40;");
    EXPECT_EQ(block_plain_text("\xE3\x80\x80 "), "");
}

TEST(FindFirstBlock, TakesFirstParagraphOrHeadingAnywhere) {
    auto b = find_first_block("<div><P class=\"x\">a<p>b</p>c</P></div>");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->tag, "P class=\"x\"");
    EXPECT_EQ(b->name, "P");
    EXPECT_EQ(b->inner, "a<p>b");
    // Offsets count bytes in the whole input: 5 for `<div>`, then 13 for the opening tag, 5 for
    // `a<p>b` and 4 for `</p>` give 27, one past the closing tag.
    EXPECT_EQ(b->start, 5u);
    EXPECT_EQ(b->end, 27u);  // the first closing tag of that name ends it
    // `<pre>` starts with the letter of a paragraph but must not be taken for one.
    EXPECT_FALSE(find_first_block("<pre>x</pre><span>y</span>"));
    EXPECT_FALSE(find_first_block("<p>never closed"));
    // A line break ends the tag name just as a space does, and the closing tag may differ in case.
    auto h = find_first_block("<h2\nid=a>T</H2>");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->inner, "T");
}

// `kind` and `stripped` are separate expectations because a Prefix match does not promise a cut:
// with the title inside `<b>`, or spaced by `&nbsp;`, the kind is Prefix and the body still comes
// back whole.
struct StripCase {
    const char* body;
    const char* title;
    TitleMatch kind;
    const char* stripped;
};

class StripTitle : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTitle, MatchesAndStrips) {
    const auto& c = GetParam();
    EXPECT_EQ(title_match_kind(c.body, c.title), c.kind) << c.body;
    EXPECT_EQ(strip_title_from_body(c.body, c.title), c.stripped) << c.body;
}

// A Whole match takes the block, the blanks after it and one line break, so `<p>T</p>
// \t\n\n<p>x</p>` leaves `\n<p>x</p>`. A Prefix match cuts the title and its end mark; if nothing
// but tags is left, the block goes too, but the line break after it stays. The mark must follow
// the title directly, and a full-width colon is not one. Letter case counts, and a blank title
// matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripTitle,
    ::testing::Values(
        StripCase{"<p>第一章 风雪</p><p>正文</p>", TITLE, TitleMatch::Whole, "<p>正文</p>"},
        StripCase{"<h2>第一章  风雪</h2>", TITLE, TitleMatch::Whole, ""},
        StripCase{"<p>第一章 风雪。正文</p>", TITLE, TitleMatch::Prefix, "<p>正文</p>"},
        StripCase{"<p class=\"a\">第一章\n风雪 ！正文</p>x", TITLE, TitleMatch::NoMatch, "<p class=\"a\">第一章\n风雪 ！正文</p>x"},
        StripCase{"<p class=\"a\">第一章\n风雪！ 正文</p>x", TITLE, TitleMatch::Prefix, "<p class=\"a\"> 正文</p>x"},
        StripCase{"<p>第一章 风雪：正文</p>", TITLE, TitleMatch::NoMatch, "<p>第一章 风雪：正文</p>"},
        StripCase{"<p><b>第一章 风雪。</b>正文</p>", TITLE, TitleMatch::Prefix, "<p><b>第一章 风雪。</b>正文</p>"},
        StripCase{"<p>第一章&nbsp;风雪。正文</p>", TITLE, TitleMatch::Prefix, "<p>第一章&nbsp;风雪。正文</p>"},
        StripCase{"<p>第一章 风雪", TITLE, TitleMatch::NoMatch, "<p>第一章 风雪"},
        StripCase{"<div>第一章 风雪</div>", TITLE, TitleMatch::NoMatch, "<div>第一章 风雪</div>"},
        StripCase{"<div><p>第一章 风雪</p></div>", TITLE, TitleMatch::Whole, "<div></div>"},
        StripCase{"<p>T</p>\r\n<p>x</p>", "T", TitleMatch::Whole, "<p>x</p>"},
        StripCase{"<p>T</p> \t\n\n<p>x</p>", "T", TitleMatch::Whole, "\n<p>x</p>"},
        StripCase{"<p>T。</p>\n<p>x</p>", "T", TitleMatch::Prefix, "\n<p>x</p>"},
        StripCase{"a<p>T。<br/></p> b", "T", TitleMatch::Prefix, "a b"},
        StripCase{"<p>t</p>", "T", TitleMatch::NoMatch, "<p>t</p>"},
        StripCase{"<p></p>", "T", TitleMatch::NoMatch, "<p></p>"},
        StripCase{"<p>T</p>", " ", TitleMatch::NoMatch, "<p>T</p>"}),
    kordo::testing::name_by([](const StripCase& c) { return c.body; }));

struct LeadingCase {
    const char* body;
    const char* out;
};

class StripLeadingTitleElement : public ::testing::TestWithParam<LeadingCase> {};

TEST_P(StripLeadingTitleElement, Strips) {
    // The title is passed with spaces around it, so each row also relies on the title being
    // trimmed before it is compared.
    EXPECT_EQ(strip_leading_title_element(GetParam().body, " T "), GetParam().out) << GetParam().body;
}

// Only lower-case `h1`, `h2` and `p` rows are cut, and only when their whole text equals the
// title: `T2` stays. White space on both sides of the cut element goes with it.
INSTANTIATE_TEST_SUITE_P(Cases, StripLeadingTitleElement,
                         ::testing::Values(LeadingCase{"  <h1>T</h1>\n<p>x</p>", "<p>x</p>"},
                                           LeadingCase{"<p class=\"t\"><b>T</b></p>x", "x"},
                                           LeadingCase{"<h2>\nT\n</h2>", ""},
                                           LeadingCase{"<h3>T</h3>", "<h3>T</h3>"},
                                           LeadingCase{"<P>T</P>", "<P>T</P>"},
                                           LeadingCase{"<pre>T</pre>", "<pre>T</pre>"},
                                           LeadingCase{"<p>T", "<p>T"},
                                           LeadingCase{"<p>T2</p>", "<p>T2</p>"}),
    kordo::testing::name_by([](const LeadingCase& c) { return c.body; }));

// A heading whose words a line break parts (as a writer that wraps its
// lines leaves it) is the title spaced once; one without the space is not.
TEST(StripLeadingTitleElement, WhiteSpaceRunsReadAsOneSpace) {
    EXPECT_EQ(strip_leading_title_element("<h1><a></a><span>第一章\n出山</span></h1><p>x</p>", "第一章 出山"), "<p>x</p>");
    EXPECT_EQ(strip_leading_title_element("<h1>第一章出山</h1><p>x</p>", "第一章 出山"), "<h1>第一章出山</h1><p>x</p>");
}

// A title of blanks trims to nothing and would equal the text of an empty paragraph, so it must be
// refused before the comparison.
TEST(StripLeadingTitleElement, EmptyTitleKeepsBody) { EXPECT_EQ(strip_leading_title_element("<p></p>", " "), "<p></p>"); }

struct IndentCase {
    const char* in;
    const char* out;
};

class IndentPlainParagraphs : public ::testing::TestWithParam<IndentCase> {};

TEST_P(IndentPlainParagraphs, Indents) { EXPECT_EQ(indent_plain_paragraphs(GetParam().in), GetParam().out); }

// The indent is two U+3000, and white space already at the start is replaced, not added to, so a
// second run changes nothing. A class of `center` exempts a paragraph only as the whole value,
// since `a center` is indented, while `no-indent` also works beside another class. Paragraphs
// without text of their own, self-closing tags and unclosed ones stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndentPlainParagraphs,
    ::testing::Values(IndentCase{"<p>text</p>", "<p>　　text</p>"}, IndentCase{"<p>　　text</p>", "<p>　　text</p>"},
                      IndentCase{"<p>\n \t　text </p>", "<p>　　text </p>"},
                      IndentCase{"<p class=\"center\">x</p>", "<p class=\"center\">x</p>"},
                      IndentCase{"<p CLASS='Quote'>x</p>", "<p CLASS='Quote'>x</p>"},
                      IndentCase{"<p class=\"drop-cap\">x</p>", "<p class=\"drop-cap\">x</p>"},
                      IndentCase{"<p class=\"a no-indent\">x</p>", "<p class=\"a no-indent\">x</p>"},
                      IndentCase{"<p class=\"a center\">x</p>", "<p class=\"a center\">　　x</p>"},
                      IndentCase{"<p></p>", "<p></p>"}, IndentCase{"<p> \xC2\xA0</p>", "<p> \xC2\xA0</p>"},
                      IndentCase{"<p><img src=\"a.png\"/></p>", "<p><img src=\"a.png\"/></p>"},
                      IndentCase{"<p/>", "<p/>"}, IndentCase{"<p />x</p>", "<p />x</p>"},
                      IndentCase{"<p><img src=\"a.png\"/>图一</p>", "<p>　　<img src=\"a.png\"/>图一</p>"},
                      // An alt text is no text of the paragraph.
                      IndentCase{"<p><img src=\"a.png\" alt=\"插图\"/></p>", "<p><img src=\"a.png\" alt=\"插图\"/></p>"},
                      IndentCase{"<pre>code</pre>", "<pre>code</pre>"}, IndentCase{"<P>x</P>", "<P>x</P>"},
                      IndentCase{"a<p>b</p>c<p\nid=x>d</p>e", "a<p>　　b</p>c<p\nid=x>　　d</p>e"},
                      IndentCase{"<p>x", "<p>x"}, IndentCase{"<p x", "<p x"}, IndentCase{"", ""}),
    kordo::testing::name_by([](const IndentCase& c) { return c.in; }));

// Wide does not mean full-width here: the no-break space counts, while the ideographic space does
// not.
TEST(HasWideChar, IgnoresIdeographicSpace) {
    EXPECT_FALSE(has_wide_char("abc\xE3\x80\x80"));
    EXPECT_TRUE(has_wide_char("a\xC2\xA0"));
}

TEST(TitleLine, FirstLineIsTitle) {
    EXPECT_TRUE(first_line_is_title("\n\nT\nbody", "T"));
    EXPECT_TRUE(first_line_is_title(" T \r\nbody", " T"));
    // Empty lines before the title are skipped, but a line of spaces counts as the first line.
    EXPECT_FALSE(first_line_is_title("  \nT", "T"));
    // An empty title never matches, not even an empty text.
    EXPECT_FALSE(first_line_is_title("", ""));
    EXPECT_FALSE(first_line_is_title("x", " "));
}

TEST(TitleLine, StripTitleLine) {
    EXPECT_EQ(strip_title_line("T\nbody", "T"), "body");
    EXPECT_EQ(strip_title_line("T", "T"), "");
    // One line break goes with the title; a blank line after it stays.
    EXPECT_EQ(strip_title_line("T\n\nbody", "T"), "\nbody");
    EXPECT_EQ(strip_title_line("\nT\nbody", "T"), "body");
    EXPECT_EQ(strip_title_line("x\nT", "T"), "x\nT");
}

struct ParagraphCase {
    const char* text;
    const char* title;
    const char* html;
    const char* plain;
};

class TextToParagraphHtml : public ::testing::TestWithParam<ParagraphCase> {};

TEST_P(TextToParagraphHtml, Converts) {
    auto r = text_to_paragraph_html(GetParam().text, GetParam().title);
    EXPECT_EQ(r.html, GetParam().html);
    EXPECT_EQ(r.text, GetParam().plain);
}

// Each line loses its leading white space but keeps what trails, so `b ` stays; blank lines, also
// those of a no-break space, give no paragraph. The plain text is not escaped and ends each
// paragraph with a line break. The title is dropped only from the very first line: `\nT` keeps it,
// unlike in strip_title_line.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextToParagraphHtml,
    ::testing::Values(ParagraphCase{"T\n  a\n\n<b>&", "T", "<p>a</p><p>&lt;b&gt;&amp;</p>", "a\n<b>&\n"},
                      ParagraphCase{"x\nT", "T", "<p>x</p><p>T</p>", "x\nT\n"},
                      ParagraphCase{"", "T", "", ""}, ParagraphCase{"\n", "", "", ""},
                      ParagraphCase{" T \r\n\xE3\x80\x80\tb \r c\r\n", "T", "<p>b </p><p>c</p>", "b \nc\n"},
                      ParagraphCase{"\nT", "T", "<p>T</p>", "T\n"},
                      ParagraphCase{"a\n\xC2\xA0\n", "", "<p>a</p>", "a\n"}),
    kordo::testing::name_by([](const ParagraphCase& c) { return c.text; }));

TEST(NormalizeNewlines, ConvertsCrLfAndLoneCr) {
    EXPECT_EQ(normalize_newlines("a\r\nb\rc"), "a\nb\nc");
    // The first CR stands alone and the second belongs to the CR LF, which makes two breaks, not
    // three.
    EXPECT_EQ(normalize_newlines("a\r\r\nb"), "a\n\nb");
    EXPECT_EQ(normalize_newlines("\r"), "\n");
    std::string s = "x\ny";
    normalize_newlines_in_place(s);
    EXPECT_EQ(s, "x\ny");
}

}  // namespace
}  // namespace kordo::core
