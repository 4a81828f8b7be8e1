// The MOBI reader on files built byte by byte here: headers, EXTH metadata,
// text and image records, chapters, and damaged or hostile files.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/mobi_reader.hpp"
#include "epub-core/src/import/reader.hpp"
#include "epub-core/tests/import_test_util.hpp"
#include "epub-core/tests/mobi_test_util.hpp"

namespace kordo::core {
namespace {

using namespace mobi_test;

std::vector<std::string> titles(const ImportedDocument& doc) {
    std::vector<std::string> out;
    for (const auto& c : doc.chapters) out.push_back(c.title);
    return out;
}

std::vector<std::string> image_names(const ImportedDocument& doc) {
    std::vector<std::string> out;
    for (const auto& i : doc.images) out.push_back(i.name);
    return out;
}

ImportedDocument read_ok(std::string_view path, const std::string& bytes) {
    auto doc = read_mobi(path, bytes);
    EXPECT_TRUE(doc) << doc.error();
    return doc ? std::move(*doc) : ImportedDocument{};
}

// A PalmDOC-compressed book with a title page, two page-break chapters (the
// UTF-8 text cut in the middle of a character between its two records), four
// EXTH fields given twice and a cover among non-image records.
std::string rich_book() {
    const std::string html =
        "<html><head><guide></guide></head><body><p>星海</p><p>张 三</p><mbp:pagebreak/>"
        "<h2>第一章</h2><p>甲乙 &amp; 丙</p><mbp:pagebreak />"
        "<p>这一段没有标题，它的第一行比四十个字符还要长，所以章节标题只取它的前四十个字符而已。</p></body></html>";
    const std::size_t cut = html.find("甲") + 1;  // inside the character
    Record0 r0;
    r0.compression = 2;
    r0.text_records = 2;
    r0.last_text = 2;
    r0.full_name = "Full Name";
    r0.first_image = 3;
    r0.exth_records = {{100, "  "},           {100, "张三"},     {100, "李四"},       {101, "出版社"},
                       {103, "简介"},         {104, "9787000000000"}, {105, "科幻"}, {106, "2020"},
                       {106, " 2021-01-02 "}, {109, "版权所有"}, {503, "星海"},       {201, be32(2)}};
    return palm_db({r0.build(), palmdoc_literals(html.substr(0, cut)), palmdoc_literals(html.substr(cut)), JPEG,
                    "FLIS\x00\x00\x00\x08", PNG, GIF});
}

TEST(MobiReader, ReadsMetadataChaptersImagesAndCover) {
    const ImportedDocument doc = read_ok("/books/ignored.mobi", rich_book());
    EXPECT_EQ(doc.meta.title, "星海");
    EXPECT_EQ(doc.meta.author, "张三");
    EXPECT_EQ(doc.meta.publisher, "出版社");
    EXPECT_EQ(doc.meta.description, "简介");
    EXPECT_EQ(doc.meta.isbn, "9787000000000");
    EXPECT_EQ(doc.meta.subject, "科幻");
    EXPECT_EQ(doc.meta.date, "2021-01-02");
    EXPECT_EQ(doc.meta.rights, "版权所有");
    EXPECT_EQ(doc.meta.language, "zh-CN");
    EXPECT_EQ(doc.meta.identifier, "");

    // The opening part only shows title and author: a title page, dropped.
    EXPECT_EQ(titles(doc), (std::vector<std::string>{
                               "第一章", "这一段没有标题，它的第一行比四十个字符还要长，所以章节标题只取它的前四十个字符而"}));
    ASSERT_EQ(doc.chapters.size(), 2u);
    EXPECT_EQ(doc.chapters[0].html, "<p>甲乙 &amp; 丙</p>\n");
    EXPECT_EQ(doc.chapters[0].key, "mobi-ch-1");
    EXPECT_EQ(doc.chapters[1].key, "mobi-ch-2");
    for (const auto& c : doc.chapters) {
        EXPECT_EQ(c.level, 1);
        EXPECT_FALSE(c.parent_key);
        EXPECT_EQ(c.html.find("<img"), std::string::npos);
    }

    EXPECT_EQ(image_names(doc),
              (std::vector<std::string>{"mobi-img-0001.jpg", "mobi-img-0002.png", "mobi-img-0003.gif"}));
    ASSERT_EQ(doc.images.size(), 3u);
    EXPECT_EQ(doc.images[1].mime, "image/png");
    EXPECT_EQ(doc.images[1].bytes, PNG);
    EXPECT_EQ(doc.cover, 1u);  // record 5 = first image record 3 + offset 2
    EXPECT_TRUE(doc.warnings.empty());
}

TEST(MobiReader, DispatchedByExtensionWithThePathUnchanged) {
    Record0 r0;
    r0.full_name = "";
    auto doc = import_file("/x/My Book.Mobi", palm_db({r0.build(), "<p>正文</p>"}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->meta.title, "My Book");
    EXPECT_TRUE(import_file("/x/b.PRC", palm_db({r0.build(), "x"})));
    EXPECT_TRUE(import_file("/x/b.AZW3", palm_db({r0.build(), "x"})));
    EXPECT_EQ(import_file("/x/b.azw3", "").error(), "不是有效的 MOBI 文件（文件过小）");
}

TEST(MobiReader, PlainPalmDocFileIsSplitByTheAutomaticRule) {
    Record0 r0;
    r0.mobi_header = false;
    r0.text_records = 2;
    const std::string text = "作者：王五\n\n第一章 开端\n内容一\n第二章 发展\n内容二\n";
    const ImportedDocument doc =
        read_ok("C:\\books\\旧书.prc", palm_db({r0.build(), text.substr(0, 20), text.substr(20), JPEG}, "TEXtREAd"));
    EXPECT_EQ(doc.meta.title, "旧书");
    EXPECT_EQ(doc.meta.author, "王五");
    EXPECT_TRUE(doc.images.empty());  // no header, so no first image record
    EXPECT_FALSE(doc.cover);
    const auto t = titles(doc);
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2], "第一章 开端");
    EXPECT_EQ(t.back(), "第二章 发展");
    EXPECT_EQ(doc.chapters.back().html, "<p>内容二</p>\n");
}

TEST(MobiReader, WithoutHeadingsOneChapterTakesTheBookTitle) {
    Record0 r0;
    r0.full_name = "无题";
    const ImportedDocument doc = read_ok("/a.mobi", palm_db({r0.build(), "<body><p>只有一段。</p><p>第二段。</p></body>"}));
    EXPECT_EQ(titles(doc), (std::vector<std::string>{"无题"}));
    ASSERT_EQ(doc.chapters.size(), 1u);
    EXPECT_EQ(doc.chapters[0].html, "<p>只有一段。</p>\n<p>第二段。</p>\n");
    EXPECT_EQ(doc.meta.author, FALLBACK_AUTHOR);
}

// A KF8 book keeps one skeleton document per file with its fragments after
// it, and its stylesheet behind the text: every file's text is read, in order,
// and neither the heads nor the stylesheet become text.
TEST(MobiReader, Kf8TextReadsEveryFileInOrder) {
    const std::string file = "<?xml version=\"1.0\"?><html><head><title>书名</title></head><body aid=\"0\"></body></html>";
    const std::string text = file + "<h1>第一章 起</h1><p>甲。</p>" + file + "<h1>第二章 落</h1><p>乙。</p>";
    const std::string css = ".calibre { display: block }";
    const auto end = static_cast<std::uint32_t>(text.size());
    const std::string fdst = "FDST" + be32(12) + be32(2) + be32(0) + be32(end) + be32(end) +
                             be32(end + static_cast<std::uint32_t>(css.size()));
    Record0 r0;
    r0.file_version = 8;
    r0.first_text = 0;  // KF8 keeps other numbers here
    r0.last_text = 2;   // the FDST record
    r0.full_name = "书名";
    const ImportedDocument doc = read_ok("/a.mobi", palm_db({r0.build(), text + css, fdst}));
    EXPECT_EQ(titles(doc), (std::vector<std::string>{"第一章 起", "第二章 落"}));
    ASSERT_EQ(doc.chapters.size(), 2u);
    EXPECT_EQ(doc.chapters[1].html, "<p>乙。</p>\n");
}

// In a file that holds several chapters, the text before the first of them
// is a part of its own, not that chapter's opening under its title; a file
// without a heading that opens with a note's link back is the rest of the
// notes before it; a heading's line is left out of its text however its
// title was spaced.
TEST(MobiReader, Kf8FilesKeepEachTextUnderItsOwnTitle) {
    const std::string file = "<?xml version=\"1.0\"?><html><head><title>书名</title></head><body aid=\"0\"></body></html>";
    const std::string text = file + "<p>卷首的话，写在开篇之前。</p><h1>第一章 起<sup>1</sup></h1><p>甲。</p>"
                                    "<h1>第二章 落</h1><p>乙。</p>" +
                             file + "<h1>注释</h1><p>[←1]</p><p>注一。</p>" + file + "<p>[←2]</p><p>注二。</p>";
    const auto end = static_cast<std::uint32_t>(text.size());
    const std::string fdst = "FDST" + be32(12) + be32(1) + be32(0) + be32(end);
    Record0 r0;
    r0.file_version = 8;
    r0.first_text = 0;
    r0.last_text = 2;
    r0.full_name = "书名";
    const ImportedDocument doc = read_ok("/a.azw3", palm_db({r0.build(), text, fdst}));
    EXPECT_EQ(titles(doc), (std::vector<std::string>{"前言", "第一章 起1", "第二章 落", "注释"}));
    ASSERT_EQ(doc.chapters.size(), 4u);
    EXPECT_EQ(doc.chapters[0].html, "<p>卷首的话，写在开篇之前。</p>\n");
    EXPECT_EQ(doc.chapters[1].html, "<p>甲。</p>\n");
    EXPECT_EQ(doc.chapters[3].html, "<p>[←1]</p>\n<p>注一。</p>\n<p>[←2]</p>\n<p>注二。</p>\n");
}

// Books a converter wrote from a Word document, as KF8 and as a plain MOBI:
// the document's one file or page holds both chapters, which the automatic
// rule finds; each note stands in a file or page of its own (the first under
// the notes' heading), opens with its link back ("[←2]") and goes to the
// chapter it links back to, its words in the paragraphs after that link;
// the notes' heading, left alone, makes no chapter; the contents page the
// converter added (links under an English title line) is left out.
TEST(MobiReader, BooksAConverterWroteFromAWordDocument) {
    for (const std::string name : {"dujiang-notes.azw3", "dujiang-notes.mobi"}) {
        SCOPED_TRACE(name);
        const ImportedDocument doc = read_ok("/" + name, testing::fixture_file("mobi", name));
        EXPECT_EQ(titles(doc), (std::vector<std::string>{"第一章 渡口", "第二章 山路"}));
        ASSERT_EQ(doc.chapters.size(), 2u);
        EXPECT_EQ(doc.chapters[0].html.find("<p>江水东流1，舟子未归2。</p>"), 0u) << doc.chapters[0].html;
        EXPECT_TRUE(doc.chapters[0].html.ends_with("<p>碑上刻着渡口二字。</p>\n<p>[←1]</p>\n<p>出自古诗。</p>\n"
                                                   "<p>[←2]</p>\n<p>舟子，船夫。</p>\n<p>又称艄公。</p>\n"))
            << doc.chapters[0].html;
        EXPECT_TRUE(doc.chapters[1].html.ends_with("<p>全文完。</p>\n<p>[←3]</p>\n<p>尾注一则。</p>\n"))
            << doc.chapters[1].html;
        for (const auto& c : doc.chapters) EXPECT_EQ(c.html.find("Table of Contents"), std::string::npos) << c.title;
    }
}

// Books a converter wrote from an EPUB whose contents nest parts, chapters
// and sections under titles without numbers: the KF8 book's contents index
// gives the levels, the plain MOBI's contents page nests its lists. The KF8
// book keeps the picture's alt text.
TEST(MobiReader, ContentsNestPartsChaptersAndSections) {
    for (const std::string name : {"levels.azw3", "levels.mobi"}) {
        SCOPED_TRACE(name);
        const ImportedDocument doc = read_ok("/" + name, testing::fixture_file("mobi", name));
        std::vector<std::pair<std::string, std::int64_t>> got;
        for (const auto& c : doc.chapters) got.emplace_back(c.title, c.level);
        EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"序幕之卷", 1},
                                                                          {"启程", 2},
                                                                          {"清晨", 3},
                                                                          {"午后", 3},
                                                                          {"途中", 2},
                                                                          {"归来之卷", 1},
                                                                          {"到家", 2}}));
        ASSERT_EQ(doc.chapters.size(), 7u);
        EXPECT_EQ(doc.chapters[2].parent_key, doc.chapters[1].key);
        EXPECT_EQ(doc.chapters[6].parent_key, doc.chapters[5].key);
        EXPECT_EQ(doc.chapters[3].html, "<p>午后的文字。</p>\n");
        if (name.ends_with("azw3")) EXPECT_NE(doc.chapters[1].html.find("alt=\"江上的帆\""), std::string::npos);
    }
}

// A contents page that nests each level in two block quotes, as one
// converter writes it: the levels are the ranks of the depths it uses.
TEST(MobiReader, ContentsPageDepthsGiveLevelsByRank) {
    std::string text = "<html><body><p>一</p><p>甲文。</p><mbp:pagebreak/><p>二</p><p>乙文。</p><mbp:pagebreak/>"
                       "<p>三</p><p>丙文。</p><mbp:pagebreak/><p>Table of Contents</p>"
                       "<p><a filepos=@1>一</a></p><blockquote><blockquote><a filepos=@2>二</a></blockquote>"
                       "</blockquote><p><a filepos=@3>三</a></p></body></html>";
    std::vector<std::size_t> pages = {text.find("<p>一")};
    for (std::size_t at = text.find("<mbp:pagebreak/>"); pages.size() < 3; at = text.find("<mbp:pagebreak/>", at + 1)) {
        pages.push_back(at);
    }
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t at = text.find(fmt::format("@{}", k + 1));
        text.replace(at, 2, fmt::format("{:010}", pages[k] + (k == 0 ? 0 : 16)));
    }
    Record0 r0;
    r0.full_name = "书";
    const ImportedDocument doc = read_ok("/a.mobi", palm_db({r0.build(), text}));
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& c : doc.chapters) got.emplace_back(c.title, c.level);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"一", 1}, {"二", 2}, {"三", 1}}));
}

// Books a converter wrote from an EPUB whose one page holds two chapters and
// the notes of both at its end: the converter links notes by places in the
// text (kindle:pos, filepos), not by ids. Each note goes to the chapter that
// cites it first, and a second citation elsewhere moves it no further; a
// link to another chapter's heading moves nothing.
TEST(MobiReader, NotesGoWithTheChapterThatCitesThemFirst) {
    const std::string back = "\u21A9\uFE0E";
    for (const std::string name : {"notes.azw3", "notes.mobi"}) {
        SCOPED_TRACE(name);
        const ImportedDocument doc = read_ok("/" + name, testing::fixture_file("mobi", name));
        std::vector<std::pair<std::string, std::int64_t>> got;
        for (const auto& c : doc.chapters) got.emplace_back(c.title, c.level);
        EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                           {"上卷", 1}, {"第一章 出发", 2}, {"第二章 归来", 2}}));
        ASSERT_EQ(doc.chapters.size(), 3u);
        EXPECT_EQ(doc.chapters[1].html, "<p>出发的正文，这里有一个注释。1 还有第二个。2</p>\n"
                                        "<p>第一条注释的文字。" + back + "</p>\n<p>第二条注释的文字。" + back + "</p>\n");
        EXPECT_EQ(doc.chapters[2].html, "<p>归来的正文，也有注释。3 回头再看第一条。1 另见第一章。</p>\n"
                                        "<p>第三条注释的文字。" + back + "</p>\n");
    }
}

// Books a converter wrote from a web page whose contents list links its
// notes too: the books' contents list each note and each note's citation
// (the target of its link back) besides the chapters. Neither a note nor a
// citation begins a chapter: the paragraphs stay whole, and each note,
// which the page holds after the last chapter's text, goes to the chapter
// it links back to.
TEST(MobiReader, ContentsEntriesAtNotesBeginNoChapter) {
    for (const std::string name : {"contents-notes.azw3", "contents-notes.mobi"}) {
        SCOPED_TRACE(name);
        const ImportedDocument doc = read_ok("/" + name, testing::fixture_file("mobi", name));
        EXPECT_EQ(titles(doc), (std::vector<std::string>{"第一章 渡口", "第二章 山路", "第三章 夜泊"}));
        ASSERT_EQ(doc.chapters.size(), 3u);
        EXPECT_EQ(doc.chapters[0].html.find("<p>江水东流，渡口的船夫已经等了一个早上1。他看着对岸的山，山上有雾。</p>"), 0u)
            << doc.chapters[0].html;
        EXPECT_TRUE(doc.chapters[0].html.ends_with("<p>1 船夫，又称艄公，在江上撑船的人。</p>\n")) << doc.chapters[0].html;
        EXPECT_EQ(doc.chapters[1].html.find("<p>山路弯弯，行人稀少2。走到半山腰，天色已晚。</p>"), 0u)
            << doc.chapters[1].html;
        EXPECT_TRUE(doc.chapters[1].html.ends_with("<p>2 山路出自古诗，写行路之难。</p>\n")) << doc.chapters[1].html;
        EXPECT_EQ(doc.chapters[2].html, "<p>夜里船停在江边3，远处有渔火。</p>\n<p>全文完。</p>\n"
                                        "<p>3 夜泊，夜里停船靠岸。</p>\n");
    }
}

// The same books with their links changed in place: a note whose citation
// points outside the text, at a fragment the book does not have or at a
// chapter's heading, or a note of the plain MOBI (which marks its notes by
// nothing else) whose link back points elsewhere, stays where it stood, as
// the book was read before its links were followed.
TEST(MobiReader, NoteLinksThatPointAstrayMoveNothing) {
    const auto changed = [](std::string bytes, const std::vector<std::pair<std::string, std::string>>& edits) {
        for (const auto& [from, to] : edits) {
            std::size_t count = 0;
            for (std::size_t at = 0; (at = bytes.find(from, at)) != std::string::npos; at += to.size(), ++count) {
                bytes.replace(at, from.size(), to);
            }
            EXPECT_GT(count, 0u) << from;
        }
        return bytes;
    };
    const auto citations = [](std::string_view mobi_to, std::string_view azw3_to, bool fid) {
        std::vector<std::pair<std::string, std::string>> edits;
        for (const char* at : {"1031", "1198", "1365"}) {
            if (mobi_to.empty()) continue;
            edits.emplace_back(fmt::format("filepos=000000{}", at), fmt::format("filepos={}", mobi_to));
        }
        for (const char* off : {"0000000141", "00000001AI", "00000001H3"}) {
            if (azw3_to.empty()) continue;
            const std::string to = fid ? fmt::format("fid:{}:off:{}", azw3_to, off) : fmt::format("fid:0001:off:{}", azw3_to);
            edits.emplace_back(fmt::format("fid:0001:off:{}", off), to);
        }
        return edits;
    };
    struct Case {
        const char* what;
        const char* file;
        std::vector<std::pair<std::string, std::string>> edits;
    };
    const Case cases[] = {
        {"past the text", "notes.mobi", citations("9999999999", "", false)},
        {"past the text", "notes.azw3", citations("", "VVVVVVVVVV", false)},
        {"a fragment the book lacks", "notes.azw3", citations("", "0VVV", true)},
        {"a chapter's heading", "notes.mobi", citations("0000000340", "", false)},
        {"a chapter's heading", "notes.azw3", citations("", "000000003A", false)},
        {"links back elsewhere", "notes.mobi",
         {{"filepos=0000000521", "filepos=0000000104"},
          {"filepos=0000000593", "filepos=0000000104"},
          {"filepos=0000000817", "filepos=0000000104"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}: {}", c.file, c.what));
        const std::string bytes = changed(testing::fixture_file("mobi", c.file), c.edits);
        const ImportedDocument doc = read_ok(std::string("/") + c.file, bytes);
        EXPECT_EQ(titles(doc), (std::vector<std::string>{"上卷", "第一章 出发", "第二章 归来"}));
        ASSERT_EQ(doc.chapters.size(), 3u);
        EXPECT_EQ(doc.chapters[1].html.find("注释的文字"), std::string::npos) << doc.chapters[1].html;
        const std::string& last = doc.chapters[2].html;
        EXPECT_LT(last.find("归来的正文"), last.find("第一条注释的文字")) << last;
        EXPECT_LT(last.find("第一条注释的文字"), last.find("第二条注释的文字")) << last;
        EXPECT_LT(last.find("第二条注释的文字"), last.find("第三条注释的文字")) << last;
        EXPECT_NE(last.find("第三条注释的文字"), std::string::npos) << last;
    }
}

TEST(MobiReader, TextRecordRangeFallsBackWhenOutOfOrder) {
    Record0 r0;
    r0.text_records = 5;  // more than there are
    r0.first_text = 3;
    r0.last_text = 2;
    const ImportedDocument doc = read_ok("/a.mobi", palm_db({r0.build(), "<p>一</p>", "<p>二</p>"}));
    ASSERT_EQ(doc.chapters.size(), 1u);
    EXPECT_EQ(doc.chapters[0].html, "<p>一</p>\n<p>二</p>\n");
}

TEST(MobiReader, FullNameInUtf16AndCodePage1252) {
    Record0 r0;
    r0.code_page = 1252;
    r0.full_name = std::string("C\0a\0f\0\xE9\0", 8);
    r0.exth_records = {{100, "Jos\xE9"}};
    const ImportedDocument doc = read_ok("/a.mobi", palm_db({r0.build(), "<p>caf\xE9</p>"}));
    EXPECT_EQ(doc.meta.title, "Café");
    EXPECT_EQ(doc.meta.author, "José");
    ASSERT_EQ(doc.chapters.size(), 1u);
    EXPECT_EQ(doc.chapters[0].html, "<p>café</p>\n");
}

// A header that lies about the compression is found out by the text it
// gives; text that stays garbled and an unknown code page are said.
TEST(MobiReader, LyingHeadersAreReadAndSaid) {
    const std::string text = "<p>第一章 星海之间的故事，从这里开始讲起。</p>";
    const std::string fixed = "MOBI 头声明的压缩方式与正文不符，已按正文实际的压缩方式读取";
    const std::string garbled = "MOBI 正文无法按声明的方式解码，部分文字可能显示为乱码";
    const std::string wrong_1252 = "MOBI 声明的文字编码（代码页 1252）与正文不符，已自动判断编码，部分文字可能显示为乱码";
    struct Case {
        const char* name;
        std::uint32_t compression;
        std::uint32_t code_page;
        std::string record;
        std::vector<std::string> warnings;
        bool text_read;
    };
    const std::vector<Case> cases = {
        {"honest", 2, 65001, palmdoc_literals(text), {}, true},
        {"says plain, is compressed", 1, 65001, palmdoc_literals(text), {fixed}, true},
        {"says compressed, is plain", 2, 65001, text, {fixed}, true},
        {"garbled either way", 1, 65001, std::string("ÿþ", 5) + text, {garbled}, false},
        {"unknown code page", 1, 936, "<p>ÕâÊÇÒ»¶ÎÖÐÎÄ£¬´ÓÕâÀï¿ª"
                                      "Ê¼½²Æð¡£</p>",
         {"MOBI 声明的文字编码（代码页 936）无法识别，已自动判断编码，部分文字可能显示为乱码"}, false},
        // The default code page over text that is none of it.
        {"says 1252, is UTF-8", 1, 1252, text, {wrong_1252}, true},
        {"says 1252, is GBK", 1, 1252,
         "<p>\xB5\xDA\xD2\xBB\xD5\xC2 \xD0\xC7\xBA\xA3\xD6\xAE\xBC\xE4\xB5\xC4\xB9\xCA\xCA\xC2\xA3\xAC\xB4\xD3"
         "\xD5\xE2\xC0\xEF\xBF\xAA\xCA\xBC\xBD\xB2\xC6\xF0\xA1\xA3</p>",
         {wrong_1252}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Record0 r0;
        r0.compression = c.compression;
        r0.code_page = c.code_page;
        const ImportedDocument doc = read_ok("/a.mobi", palm_db({r0.build(), c.record}));
        EXPECT_EQ(doc.warnings, c.warnings);
        ASSERT_FALSE(doc.chapters.empty());
        if (c.text_read) {
            EXPECT_EQ(doc.chapters[0].html, "<p>第一章 星海之间的故事，从这里开始讲起。</p>\n");
        }
    }
}

struct CoverCase {
    const char* name;
    std::vector<ExthRecord> exth;
    std::optional<std::size_t> cover;
};
void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

class MobiCover : public ::testing::TestWithParam<CoverCase> {};

TEST_P(MobiCover, ChosenByTheExthRecords) {
    Record0 r0;
    r0.first_image = 2;
    r0.exth_records = GetParam().exth;
    r0.exth_records.push_back({101, "p"});
    const ImportedDocument doc = read_ok("/a.mobi", palm_db({r0.build(), "<p>x</p>", "not an image", PNG, JPEG}));
    EXPECT_EQ(doc.images.size(), 2u);
    EXPECT_EQ(doc.cover, GetParam().cover);
}

INSTANTIATE_TEST_SUITE_P(
    Records, MobiCover,
    ::testing::Values(CoverCase{"none", {}, std::nullopt},
                      CoverCase{"offset_to_an_image", {{201, be32(2)}}, 1},
                      CoverCase{"offset_to_no_image_takes_the_first", {{201, be32(0)}}, 0},
                      CoverCase{"offset_past_the_records_takes_the_first", {{201, be32(0xFFFFFFF0)}}, 0},
                      CoverCase{"thumbnail_record_only", {{501, be32(7)}}, 0},
                      CoverCase{"short_thumbnail_record_is_ignored", {{508, "ab"}}, std::nullopt},
                      CoverCase{"offset_after_thumbnail_wins", {{501, be32(0)}, {201, be32(2)}}, 1},
                      CoverCase{"thumbnail_after_offset_changes_nothing", {{201, be32(2)}, {508, be32(0)}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MobiReader, MalformedExthEndsTheMetadataButKeepsWhatCameBefore) {
    Record0 r0;
    r0.raw_exth = exth({{101, "出版社"}});
    // One more record whose size (4) is below its own header.
    r0.raw_exth.replace(4, 4, be32(12 + 9 + 8 + 8));
    r0.raw_exth += be32(106) + be32(4) + "2020-01-01";
    const ImportedDocument doc = read_ok("/a.mobi", palm_db({r0.build(), "<p>x</p>"}));
    EXPECT_EQ(doc.meta.publisher, "出版社");
    EXPECT_EQ(doc.meta.date, "");

    // A block length beyond record 0 is cut to the record.
    Record0 r1;
    r1.raw_exth = exth({{101, "甲"}});
    r1.raw_exth.replace(4, 4, be32(0xFFFFFF00));
    EXPECT_EQ(read_ok("/a.mobi", palm_db({r1.build(), "<p>x</p>"})).meta.publisher, "甲");
}

// Pictures stand in the chapters where the text calls them up, by the
// image record's place counted from the first (recindex in MOBI, base-32
// kindle:embed in KF8); a part of pictures only is a chapter of its own,
// under its heading, else its KF8 file's title. A call to a record that is
// no picture, and the private-use marks the book's own text holds, make no
// picture.
struct PictureCase {
    const char* name;
    std::uint32_t file_version;
    std::string text;
    std::vector<std::string> titles;
    std::vector<std::string> htmls;
};

std::vector<PictureCase> picture_cases() {
    const std::string own_marks = "\xEE\x80\x80x.png\xEE\x80\x81";  // U+E000 x.png U+E001
    const auto file = [](std::string_view title) {
        return fmt::format("<?xml version=\"1.0\"?><html><head><title>{}</title></head><body aid=\"0\"></body></html>",
                           title);
    };
    return {
        {"mobi",
         6,
         "<html><body><p>画册</p><p>作者</p><p><img recindex=\"00001\"/></p><mbp:pagebreak/>"
         "<h1>第 1 页</h1><p><img recindex=\"00001\"/></p><mbp:pagebreak/><p><img recindex='3' /></p>"
         "<mbp:pagebreak/><p>甲<img recindex=\"00003\" alt='江 &amp; \"山\"'/>乙</p><p>丙" + own_marks + "</p>"
         "<p><img recindex=\"00002\"/><img recindex=\"00009\"/></p></body></html>",
         {"第 1 页", "章节", "甲乙"},
         {"<p><img src=\"mobi-img-0001.png\" alt=\"\"/></p>\n", "<p><img src=\"mobi-img-0002.jpg\" alt=\"\"/></p>\n",
          "<p><img src=\"mobi-img-0002.jpg\" alt=\"江 &amp; &quot;山&quot;\"/></p>\n<p>丙x.png</p>\n"}},
        {"azw3",
         8,
         file("画册") + "<h1>画册</h1><p>作者</p><p><img src=\"kindle:embed:0001?mime=image/png\"/></p>" +
             file("第 1 页") + "<p><img src=\"kindle:embed:0001?mime=image/png\" alt=\"第 1 页\"/></p>" +
             file("第 2 页") + "<section><p><img src=\"kindle:embed:0003?mime=image/jpeg\"/></p></section>" +
             file("") + "<h1>第三章</h1><p>正文<img src=\"kindle:embed:0002?mime=image/png\"/>完</p>" +
             "<figure><figcaption>江景</figcaption><img src=\"kindle:embed:0003?mime=image/jpeg\" alt=\" \"/></figure>",
         {"第 1 页", "第 2 页", "第三章"},
         {"<p><img src=\"mobi-img-0001.png\" alt=\"第 1 页\"/></p>\n", "<p><img src=\"mobi-img-0002.jpg\" alt=\"\"/></p>\n",
          "<p>正文完</p>\n<p>江景</p>\n<p><img src=\"mobi-img-0002.jpg\" alt=\"江景\"/></p>\n"}},
    };
}

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class MobiPictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(MobiPictures, StandInTheirChapters) {
    const PictureCase& c = GetParam();
    Record0 r0;
    r0.file_version = c.file_version;
    r0.full_name = "画册";
    r0.exth_records = {{100, "作者"}};
    r0.first_image = 2;
    std::vector<std::string> records = {"", c.text, PNG, "RESC junk", JPEG};
    if (c.file_version >= 8) {
        const auto end = static_cast<std::uint32_t>(c.text.size());
        r0.first_text = 0;
        r0.last_text = 5;
        records.push_back("FDST" + be32(12) + be32(1) + be32(0) + be32(end));
    }
    records[0] = r0.build();
    const ImportedDocument doc = read_ok("/a." + std::string(c.name), palm_db(records));
    EXPECT_EQ(image_names(doc), (std::vector<std::string>{"mobi-img-0001.png", "mobi-img-0002.jpg"}));
    EXPECT_EQ(titles(doc), c.titles);
    std::vector<std::string> htmls;
    for (const auto& ch : doc.chapters) htmls.push_back(ch.html);
    EXPECT_EQ(htmls, c.htmls);
}

INSTANTIATE_TEST_SUITE_P(Books, MobiPictures, ::testing::ValuesIn(picture_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MobiReader, TwelfthImageIsNumberedByRecognisedImages) {
    Record0 r0;
    r0.first_image = 2;
    std::vector<std::string> records = {"", "<p>x</p>"};
    for (int i = 0; i < 12; ++i) {
        records.push_back(i % 2 == 0 ? JPEG : PNG);
        records.push_back("RESC junk");
    }
    records[0] = r0.build();
    const ImportedDocument doc = read_ok("/a.mobi", palm_db(records));
    ASSERT_EQ(doc.images.size(), 12u);
    EXPECT_EQ(doc.images[11].name, "mobi-img-0012.png");
    EXPECT_FALSE(doc.cover);
}

TEST(MobiReader, TrailingEntriesAreCutBeforeDecompression) {
    Record0 r0;
    r0.compression = 2;
    r0.extra_flags = 0x3;
    // Text, a multibyte remainder "Z" + count byte 1 (two bytes), then a
    // trailing entry of three bytes whose size byte closes it.
    const ImportedDocument doc = read_ok("/a.mobi", palm_db({r0.build(), "<p>TEXT</p>Z\x01xy\x83"}));
    ASSERT_EQ(doc.chapters.size(), 1u);
    EXPECT_EQ(doc.chapters[0].html, "<p>TEXT</p>\n");
}

struct TrailingCase {
    const char* name;
    std::string record;
    std::uint32_t flags;
    std::string kept;
};
void PrintTo(const TrailingCase& c, std::ostream* os) { *os << c.name; }

class TrailingEntries : public ::testing::TestWithParam<TrailingCase> {};

TEST_P(TrailingEntries, Cut) {
    EXPECT_EQ(strip_trailing_entries(GetParam().record, GetParam().flags), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrailingEntries,
    ::testing::Values(TrailingCase{"no_flags", "abc\x81", 0, "abc\x81"},
                      TrailingCase{"one_entry", "abcxy\x83", 0x2, "abc"},
                      TrailingCase{"two_entries", "abcx\x82y\x82", 0x6, "abc"},
                      TrailingCase{"gap_in_flags", "abcx\x82y\x82", 0x8 | 0x2, "abc"},
                      TrailingCase{"size_beyond_record_cuts_nothing", "ab\x8F", 0x2, "ab\x8F"},
                      TrailingCase{"size_zero_cuts_nothing", "ab\x80", 0x2, "ab\x80"},
                      TrailingCase{"two_byte_size", "ab" + std::string(127, 'q') + "\x81\x01", 0x2, "ab"},
                      TrailingCase{"multibyte_only", "abcd\x02", 0x1, "ab"},
                      TrailingCase{"multibyte_longer_than_record", "\x03", 0x1, "\x03"},
                      TrailingCase{"empty_record", "", 0xFF, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct PalmDocCase {
    const char* name;
    std::string in;
    std::string out;
};
void PrintTo(const PalmDocCase& c, std::ostream* os) { *os << c.name; }

class PalmDoc : public ::testing::TestWithParam<PalmDocCase> {};

TEST_P(PalmDoc, Decompresses) { EXPECT_EQ(palmdoc_decompress(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PalmDoc,
    ::testing::Values(PalmDocCase{"literals", std::string("ab\0\t\x7F", 5), std::string("ab\0\t\x7F", 5)},
                      PalmDocCase{"literal_run", "\x03\xC1\x80\xFFz", "\xC1\x80\xFFz"},
                      PalmDocCase{"literal_run_past_the_end", "\x05\xC1z", "\xC1z"},
                      PalmDocCase{"space_pair", "a\xC1\xE2", "a A b"},
                      // distance 2, length 5: the copy reads what it writes
                      PalmDocCase{"overlapping_back_reference", "ab\x80\x12", "abababa"},
                      PalmDocCase{"distance_zero_copies_nothing", "a\x80\x02z", "az"},
                      PalmDocCase{"distance_beyond_output_copies_nothing", "a\x87\xFFz", "az"},
                      PalmDocCase{"reference_cut_by_the_record_end", "ab\x80", "ab"},
                      PalmDocCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MobiReader, TextLinesSkipOnlyTheFirstTitleLine) {
    EXPECT_EQ(text_lines_to_html("  序 \r\n\n a<b \n序\n", "序"), "<p>a&lt;b</p>\n<p>序</p>\n");
    EXPECT_EQ(text_lines_to_html("", "x"), "");
    // A title whose parts were joined by spaces still finds its line.
    EXPECT_EQ(text_lines_to_html("第一章 起1\n甲\n", "第一章 起 1"), "<p>甲</p>\n");
}

// A copy of `book` whose record `i` starts at `offset`.
std::string with_offset(std::string book, std::size_t i, std::uint32_t offset) {
    put32(book, 78 + 8 * i, offset);
    return book;
}

struct RefusalCase {
    const char* name;
    std::string bytes;
    std::string message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class MobiRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MobiRefusal, FailsWithItsMessage) {
    auto doc = read_mobi("/a.mobi", GetParam().bytes);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), GetParam().message);
}

std::vector<RefusalCase> refusals() {
    Record0 plain;
    plain.first_image = 2;
    const std::string book = palm_db({plain.build(), "<p>x</p>", JPEG});
    const std::size_t size = book.size();
    std::string many = book;
    put16(many, 76, 2000);
    Record0 huff;
    huff.compression = 17480;
    Record0 seven;
    seven.compression = 7;
    Record0 sparse;
    sparse.header_len = 300;
    std::string truncated_header = sparse.build().substr(0, 200);
    return {
        {"too_small", std::string(77, 'x'), "不是有效的 MOBI 文件（文件过小）"},
        {"wrong_type", palm_db({plain.build(), "x"}, "BOOKMOBX"), "不是有效的 MOBI / PalmDOC 文件（缺少 BOOKMOBI 标识）"},
        {"one_record", palm_db({plain.build()}), "MOBI 记录表不完整或已损坏"},
        {"table_beyond_the_file", many, "MOBI 记录表不完整或已损坏"},
        {"record0_ends_before_it_starts", with_offset(book, 0, static_cast<std::uint32_t>(size - 3)),
         "MOBI 记录 0 偏移越界"},
        {"record0_starts_beyond_the_file", with_offset(with_offset(book, 0, 0xFFFFFFF0), 1, 0xFFFFFFF8),
         "MOBI 记录 0 偏移越界"},
        {"text_record_ends_before_it_starts", with_offset(book, 2, 100), "MOBI 记录 1 偏移越界"},
        {"last_record_starts_beyond_the_file", with_offset(book, 2, static_cast<std::uint32_t>(size + 1)),
         "MOBI 记录 1 偏移越界"},
        {"record0_too_short", palm_db({std::string(15, '\0'), "x"}), "MOBI 记录 0 长度不足"},
        {"huffdic", palm_db({huff.build(), "x"}),
         "暂不支持 HuffDIC 高压缩格式的 MOBI/AZW 文件，请先用 Calibre 转为 EPUB 或标准 MOBI"},
        {"unknown_compression", palm_db({seven.build(), "x"}), "MOBI 头声明的压缩方式（7）未知，不支持读取"},
        {"header_longer_than_record0", palm_db({truncated_header, "x"}), "MOBI 头信息不完整"},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, MobiRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MobiReader, ImageRecordOutOfBoundsFailsTheBook) {
    Record0 r0;
    r0.first_image = 2;
    std::string book = palm_db({r0.build(), "<p>x</p>", JPEG, PNG});
    auto doc = read_mobi("/a.mobi", with_offset(book, 3, static_cast<std::uint32_t>(book.size() + 10)));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), "MOBI 记录 2 偏移越界");
}

// Every byte of a real-shaped book changed at random, many times over: the
// reader answers a document or a message and never reads outside the file
// (the sanitizers watch).
// The built book, and a converter's KF8 book damaged only in its indexes
// (contents, fragments, skeletons: records 3 to 13).
TEST(MobiReader, SurvivesRandomDamage) {
    const std::string kf8 = testing::fixture_file("mobi", "levels.azw3");
    const auto record_at = [&](std::size_t i) {
        std::size_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(kf8[78 + 8 * i + k]);
        return v;
    };
    for (const auto& [book, from, to] : std::vector<std::tuple<std::string, std::size_t, std::size_t>>{
             {rich_book(), 0, 0}, {kf8, record_at(3), record_at(14)}}) {
        std::mt19937 rng(20261214);
        std::uniform_int_distribution<std::size_t> pos(from, to > from ? to - 1 : book.size() - 1);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int round = 0; round < (to > from ? 500 : 3000); ++round) {
            std::string damaged = book;
            const int edits = 1 + round % 8;
            for (int e = 0; e < edits; ++e) damaged[pos(rng)] = static_cast<char>(byte(rng));
            if (round % 5 == 0) damaged.resize(pos(rng));
            auto doc = read_mobi("/a.mobi", damaged);
            if (doc) {
                for (const auto& c : doc->chapters) EXPECT_FALSE(c.key.empty());
                if (doc->cover) {
                    EXPECT_LT(*doc->cover, doc->images.size());
                }
            }
        }
    }
}

}  // namespace
}  // namespace kordo::core
