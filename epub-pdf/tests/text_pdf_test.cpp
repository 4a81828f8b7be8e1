/*
 * Checks the PDF writer that sets text itself, without a browser, from its smallest parts up to
 * whole files. The first tests cover string encoding and line wrapping; the later ones build a
 * book and search the resulting bytes for objects, encoded text and coordinates. Those searches
 * work only while page content is written uncompressed.
 */
#include "epub-pdf/src/text_pdf.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kordo;

namespace {

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// Takes markup and plain text separately, so a test can leave either blank and see which one the
// writer uses.
core::EpubChapter chapter(std::string title, std::string html, std::string text) {
    core::EpubChapter c;
    c.title = std::move(title);
    c.content_html = std::move(html);
    c.content_text = std::move(text);
    return c;
}

}  // namespace

TEST(TextPdfTest, Utf16HexCoversBmpAndSurrogates) {
    EXPECT_EQ(pdf::pdf_utf16_hex(""), "<>");
    EXPECT_EQ(pdf::pdf_utf16_hex("中文"), "<4E2D6587>");
    // A character above U+FFFF takes two 16-bit units, D83D and DE00, so with the "a" there are
    // three units, or 12 hex digits.
    EXPECT_EQ(pdf::pdf_utf16_hex("a\xF0\x9F\x98\x80"), "<0061D83DDE00>");
}

TEST(TextPdfTest, WrapsCjkByWidthWithFirstLineIndent) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "字";
    const auto lines = pdf::wrap_pdf_lines(text, 11.5f, 23.0f);
    // A full line holds 41 characters of 11.5 points, and the indent of 23 takes the room of two,
    // leaving 39. The 200 characters thus fall into 39, three times 41, and 38. Sizes are in
    // bytes, three for each character.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text.size(), 39u * 3);
    EXPECT_EQ(lines[0].indent, 23.0f);
    EXPECT_EQ(lines[1].text.size(), 41u * 3);
    EXPECT_EQ(lines[1].indent, 0.0f);
    // Line feeds end lines (empty ones too); a trailing empty line is dropped.
    const auto split = pdf::wrap_pdf_lines("a\r\n\nb\n", 11.5f, 0.0f);
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[1].text, "");
    EXPECT_EQ(split[2].text, "b");
}

TEST(TextPdfTest, FileStructureTitlesAndPageLabels) {
    core::EpubBook book;
    book.title = "  ";
    const std::vector<core::EpubChapter> chapters = {chapter("一", "", "段落"),
                                                     chapter(" ", "<p>来自 HTML</p>", " \n ")};
    const std::string pdf = pdf::build_text_pdf(book, chapters);
    EXPECT_TRUE(pdf.starts_with("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n"));
    // Two chapters give three pages, because one page comes before the chapters.
    EXPECT_NE(pdf.find("/Kids [ 6 0 R 8 0 R 10 0 R ] /Count 3"), std::string::npos);
    EXPECT_NE(pdf.find("<< /Size 13 /Root 1 0 R >>"), std::string::npos);
    EXPECT_NE(pdf.find(pdf::pdf_utf16_hex("未命名书籍")), std::string::npos);
    EXPECT_NE(pdf.find(pdf::pdf_utf16_hex("第 2 章")), std::string::npos);
    EXPECT_NE(pdf.find(pdf::pdf_utf16_hex("来自 HTML")), std::string::npos);
    for (const char* label : {"- 1 -", "- 2 -", "- 3 -"}) EXPECT_EQ(count(pdf, pdf::pdf_utf16_hex(label)), 1u);
    // Every cross-reference entry points at its object.
    const std::size_t xref = std::stoul(pdf.substr(pdf.rfind("startxref\n") + 10));
    EXPECT_EQ(pdf.substr(xref, 5), "xref\n");
    for (int obj = 1; obj <= 12; ++obj) {
        // The table's two opening lines, "xref" and "0 13", take 10 bytes, and each entry takes
        // 20, beginning with object 0. Object 1 is therefore at xref + 30, and its first ten
        // digits are the offset.
        const std::size_t off = std::stoul(pdf.substr(xref + 10 + 20 * obj, 10));
        EXPECT_EQ(pdf.substr(off, std::to_string(obj).size() + 6), std::to_string(obj) + " 0 obj") << obj;
    }
}

TEST(TextPdfTest, LongChapterBreaksPagesAboveBottomMargin) {
    core::EpubBook book;
    book.title = "书";
    std::string text;
    for (int i = 0; i < 60; ++i) text += "第" + std::to_string(i) + "段\n\n";
    const std::string pdf = pdf::build_text_pdf(book, {chapter("长", "", text)});
    // 60 one-line paragraphs of 23 points each: 30 fit under the heading, the rest on a second page.
    EXPECT_NE(pdf.find("/Count 3"), std::string::npos);
    EXPECT_EQ(pdf.find(" 57."), std::string::npos);  // no baseline below 58
}
