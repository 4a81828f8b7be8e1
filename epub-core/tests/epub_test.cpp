/*
 * Exercises write_epub from input to finished archive: a test fills an EpubInput in memory, has
 * the book written into its own TempFolder, then opens the result with read_zip and compares entry
 * names, bytes and XML text. The builders at the top supply chapters and metadata, while pictures
 * come from shared constant byte strings. Warnings are compared as ordered text, so rewording or
 * reordering them in the writer breaks these tests. Other cases make the write fail and look at
 * what is left in the folder, and a few call small helpers such as rewrite_image_refs,
 * font_media_type and chapter_href directly.
 */
#include "epub-core/src/epub.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "epub-core/tests/image_fixtures.hpp"

namespace kordo::core {
namespace {

namespace fs = std::filesystem;
using kordo::testing::contains;
using kordo::testing::find_entry;
using kordo::testing::read_zip;
using kordo::testing::well_formed_xml;

using kordo::testing::TempFolder;
using kordo::testing::JPEG_3X2;
using kordo::testing::PNG_3X2;

// Copies by the view's length, so zero bytes inside a picture survive as long as the view comes
// from a std::string or carries an explicit size. The char values convert modulo 256, so "\xff"
// becomes 255 whether char is signed or not.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The parameters are not in the order of the struct's fields: level and parent come last here so
// that they can have defaults. The braces below fill EpubChapter by position, so a field added or
// moved there must be matched here.
EpubChapter chapter(std::string id, std::string title, std::string html, std::int64_t level = 1,
                    std::optional<std::string> parent = std::nullopt) {
    return EpubChapter{std::move(id), std::move(parent), level, std::move(title), std::move(html), ""};
}

// A book whose metadata gives no warnings of its own.
EpubInput complete_book() {
    // A blank title, author or language each adds a warning. Tests that compare the whole warnings
    // list start from this book, so that what remains in the list comes from their pictures or
    // chapters.
    EpubInput in;
    in.book.title = "t";
    in.book.author = "a";
    in.book.language = "zh-CN";
    return in;
}

// One book that touches many branches of the writer at once: markup characters in the title, a
// description with blank lines and stray spaces, a series, a cover and four different kinds of
// chapter. FailuresLeaveNothingBehind also uses it and counts its entries, so a change here has to
// be carried into both tests.
EpubInput sample_book() {
    EpubInput in;
    in.book.title = "山<海>&经";
    in.book.author = "佚名";
    in.book.description = "第一行\n\n  第二行  ";
    in.book.language = "zh-CN";
    in.book.identifier = "urn:uuid:11111111-2222-4333-8444-555555555555";
    in.book.category = "小说";
    in.book.subject = "武侠";
    in.book.series_name = "系列";
    in.book.series_position = 3;
    in.book.reading_minutes = 7;
    in.typography = typography_default();
    in.cover = EpubCover{bytes_of(JPEG_3X2), "image/jpeg", "jpg", ""};
    // Two pictures share the file name x.png and an empty one stands between them. The empty one
    // is not written but still holds its place in the list, so the third picture, at index 2,
    // becomes x-2.png. The letter appended to each PNG makes the two contents distinguishable.
    in.images = {
        {"a/x.png", "image/png", bytes_of(PNG_3X2 + "A")},
        {"empty.png", "image/png", {}},
        {"b/x.png", "image/png", bytes_of(PNG_3X2 + "B")},
    };
    // The first chapter repeats its title as a heading, the second is one level deeper and holds a
    // script, the third has only a picture named without its folder, and the last is empty. None
    // names a parent, so the nesting checked in the navigation comes from the level alone.
    in.chapters = {
        chapter("c1", "第一章", "<h1>第一章</h1><p>正文一<br>下一行</p><p><img src=\"a/x.png\"></p>"),
        chapter("c2", "第一节", "<p>正文二</p><script>alert(1)</script>", 2),
        chapter("c3", "插图", "<p><img src='x.png'/></p>"),
        chapter("c4", "第二章", ""),
    };
    return in;
}

// Checks the archive at three depths: the raw bytes at its start, the list and compression of its
// entries, and then the text of the single documents.
TEST(EpubWriter, WritesACompleteWellFormedContainer) {
    TempFolder dir;
    const fs::path target = dir.path() / "我的书.epub";
    auto r = write_epub(sample_book(), EpubWriteOptions{}, target);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, target.string());
    EXPECT_EQ(r->chapters, 4u);
    EXPECT_EQ(r->bytes, fs::file_size(target));
    EXPECT_TRUE(r->warnings.empty());
    EXPECT_EQ(dir.names(), std::vector<std::string>{"我的书.epub"});  // no temporary file left

    // The mimetype entry opens the file, stored and without extra fields.
    std::ifstream raw(target, std::ios::binary);
    // A ZIP local file header takes 30 bytes and the name "mimetype" 8, so the contents begin at
    // offset 38 when there is no extra field. The 20 further bytes are the length of
    // "application/epub+zip".
    std::string head(38 + 20, '\0');
    raw.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(head[8], 0);  // method: stored
    // The low byte of the name length, 8 for "mimetype"; the extra field's length follows in the
    // next two bytes. Were it not zero, the contents would no longer start at offset 38.
    EXPECT_EQ(head[26], 8);
    EXPECT_EQ(head[28], 0);  // no extra field
    EXPECT_EQ(head[29], 0);
    EXPECT_EQ(head.substr(30, 8), "mimetype");
    EXPECT_EQ(head.substr(38), "application/epub+zip");

    auto entries = read_zip(target);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // The order matters as well as the names, since the vectors are compared whole. The package
    // document comes last, after the chapters, pictures and navigation it lists, and empty.png
    // does not appear.
    const std::vector<std::string> expected = {
        "mimetype",
        "META-INF/container.xml",
        "OEBPS/images/cover.jpg",
        "OEBPS/css/main.css",
        "OEBPS/images/x.png",
        "OEBPS/images/x-2.png",
        "OEBPS/text/chapter-0001.xhtml",
        "OEBPS/text/chapter-0002.xhtml",
        "OEBPS/text/chapter-0003.xhtml",
        "OEBPS/text/chapter-0004.xhtml",
        "OEBPS/text/cover.xhtml",
        "OEBPS/nav.xhtml",
        "OEBPS/toc.ncx",
        "OEBPS/content.opf",
    };
    EXPECT_EQ(names, expected);
    EXPECT_EQ(r->entries, expected.size());
    EXPECT_EQ(entries[0].method, ZIP_CM_STORE);
    // Only the mimetype entry is stored; the loop starts at 1 because the rest must be deflated,
    // pictures included.
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;

    EXPECT_EQ(find_entry(entries, "META-INF/container.xml")->data, container_xml());
    // The line above compares the entry with the function that also supplies the expected text, so
    // a change to that function would pass there. The fixed length makes many such changes show
    // up.
    EXPECT_EQ(container_xml().size(), 252u);
    EXPECT_EQ(find_entry(entries, "OEBPS/images/cover.jpg")->data, JPEG_3X2);
    EXPECT_EQ(find_entry(entries, "OEBPS/images/x.png")->data, PNG_3X2 + "A");
    EXPECT_EQ(find_entry(entries, "OEBPS/images/x-2.png")->data, PNG_3X2 + "B");
    // Parses the XML documents as a whole, which catches unescaped text or unclosed tags that the
    // substring checks further down would not notice.
    for (const auto& e : entries) {
        if (e.name.ends_with(".xhtml") || e.name.ends_with(".opf") || e.name.ends_with(".ncx") ||
            e.name.ends_with(".xml")) {
            EXPECT_TRUE(well_formed_xml(e.data)) << e.name << "\n" << e.data;
        }
    }

    // A reference into entries, like the ones below, so the vector must stay alive and unchanged
    // until the last of these checks.
    const std::string& ch1 = find_entry(entries, "OEBPS/text/chapter-0001.xhtml")->data;
    EXPECT_TRUE(ch1.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n<html xmlns=\""));
    EXPECT_TRUE(contains(ch1, "<section epub:type=\"chapter\" id=\"c1\">\n    <h1>第一章</h1>\n"));
    EXPECT_TRUE(contains(ch1, "src=\"../images/x.png\"")) << ch1;
    // The search begins one character after the first heading, so it finds only a second copy. The
    // title is already in the chapter's own HTML and must not be added again.
    EXPECT_EQ(ch1.find("<h1>第一章</h1>", ch1.find("<h1>") + 1), std::string::npos) << "title repeated";
    const std::string& ch2 = find_entry(entries, "OEBPS/text/chapter-0002.xhtml")->data;
    // This chapter's HTML has no heading, so the title is put in front of it, and level 2 makes it
    // an h2.
    EXPECT_TRUE(contains(ch2, "    <h2>第一节</h2>\n"));
    EXPECT_FALSE(contains(ch2, "script"));
    const std::string& ch3 = find_entry(entries, "OEBPS/text/chapter-0003.xhtml")->data;
    EXPECT_FALSE(contains(ch3, "<h1>")) << "a picture-only chapter has no heading";
    // The chapter asks for plain x.png, which fits both a/x.png and b/x.png. The later picture in
    // the list wins, hence x-2.png.
    EXPECT_TRUE(contains(ch3, "src=\"../images/x-2.png\"")) << ch3;
    const std::string& ch4 = find_entry(entries, "OEBPS/text/chapter-0004.xhtml")->data;
    // A chapter without any text still gets its title as a heading, but no page anchor.
    EXPECT_TRUE(contains(ch4, "<h1>第二章</h1>"));
    EXPECT_FALSE(contains(ch4, "page-"));

    const std::string& opf = find_entry(entries, "OEBPS/content.opf")->data;
    // Covers escaping in the title, category and subject as two separate subjects, the series
    // position in both its EPUB 3 and its calibre form, and the 7 minutes given as PT7M. The
    // fragments include line breaks and indentation, so a change of layout fails here too.
    for (std::string_view want : {
             "<dc:identifier id=\"pub-id\">urn:uuid:11111111-2222-4333-8444-555555555555</dc:identifier>\n",
             "<dc:title>山&lt;海&gt;&amp;经</dc:title>\n",
             "<dc:creator>佚名</dc:creator>\n",
             "<dc:language>zh-CN</dc:language>\n",
             "    <dc:subject>小说</dc:subject>\n    <dc:subject>武侠</dc:subject>\n",
             "<meta refines=\"#series\" property=\"group-position\">3</meta>\n",
             "<meta name=\"calibre:series_index\" content=\"3\"/>\n",
             "<meta property=\"schema:timeRequired\">PT7M</meta>\n",
             "<item id=\"cover-image\" href=\"images/cover.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>",
             "<item id=\"ch-0004\" href=\"text/chapter-0004.xhtml\" media-type=\"application/xhtml+xml\"/>",
             "<item id=\"img-0002\" href=\"images/x-2.png\" media-type=\"image/png\"/>",
             "  <spine toc=\"ncx\">\n    <itemref idref=\"cover-page\" linear=\"yes\"/>\n"
             "    <itemref idref=\"ch-0001\" linear=\"yes\"/>\n",
             "<reference type=\"cover\" title=\"封面页\" href=\"text/cover.xhtml\"/>",
         }) {
        EXPECT_TRUE(contains(opf, want)) << want << "\n" << opf;
    }
    // The modification time differs on each run, so only its shape is checked: a UTC time in whole
    // seconds ending in Z.
    EXPECT_TRUE(std::regex_search(opf, std::regex("<meta property=\"dcterms:modified\">\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ</meta>")));
    EXPECT_FALSE(contains(opf, "ibooks:"));

    const std::string& nav = find_entry(entries, "OEBPS/nav.xhtml")->data;
    // The level 2 chapter sits in a list inside the entry of the level 1 chapter before it, and
    // the next level 1 chapter closes that list again.
    EXPECT_TRUE(contains(nav,
                         "    <ol>\n"
                         "      <li>\n"
                         "        <a href=\"text/chapter-0001.xhtml\">第一章</a>\n"
                         "        <ol>\n"
                         "          <li><a href=\"text/chapter-0002.xhtml\">第一节</a></li>\n"
                         "        </ol>\n"
                         "      </li>\n"
                         "      <li><a href=\"text/chapter-0003.xhtml\">插图</a></li>\n"))
        << nav;
    EXPECT_TRUE(contains(nav, "<a epub:type=\"bodymatter\" href=\"text/chapter-0001.xhtml\">正文</a>"));

    const std::string& cover = find_entry(entries, "OEBPS/text/cover.xhtml")->data;
    EXPECT_TRUE(contains(cover, "<div class=\"cover\"><img src=\"../images/cover.jpg\" alt=\"山&lt;海&gt;&amp;经\"/></div>"));
    // The description is split at line breaks, its blank line dropped and the spaces around the
    // second line trimmed, leaving one paragraph for each line with text.
    EXPECT_TRUE(contains(cover, "    <p class=\"cover-intro\">第一行</p>\n    <p class=\"cover-intro\">第二行</p>\n"));
}

// Leaves title and language as mere spaces and the author unset, then checks both the warnings and
// the values written in their place. The options differ from the defaults at the same time, so the
// package, the navigation and the stylesheet are checked for their effects as well.
TEST(EpubWriter, MetadataWarningsPlaceholdersAndReadingTime) {
    TempFolder dir;
    EpubInput in;
    in.book.title = " ";
    in.book.language = "  ";
    std::string text;
    // No reading time is given, so the writer works it out from the text: these 401 characters
    // must come out as two minutes, PT2M below.
    for (int i = 0; i < 401; ++i) text += "字";
    in.chapters = {chapter("a", "甲", "<p>" + text + "</p>")};
    EpubWriteOptions opt;
    opt.include_ncx = false;
    opt.allow_font_override = false;
    opt.vertical = true;
    opt.flavour = EPUB_FLAVOUR_APPLE;
    auto r = write_epub(in, opt, dir.path() / "b.epub");
    ASSERT_TRUE(r) << r.error();
    // The warnings come in the order title, author, language. Spaces alone count as empty.
    EXPECT_EQ(r->warnings, (std::vector<std::string>{
                               "书名为空，EPUB 元数据不完整",
                               "作者为空，已写入占位作者「未知作者」，请到书籍信息里补全作者",
                               "语言为空，已写入默认语言 zh-CN，请到书籍信息里补全语言",
                           }));
    auto entries = read_zip(dir.path() / "b.epub");
    // find_entry gives null for a name that is not in the archive, and here that is the wanted
    // result. With the NCX turned off, the spine must lose its toc attribute and the package must
    // not mention the file, or it would refer to something that is not there.
    EXPECT_EQ(find_entry(entries, "OEBPS/toc.ncx"), nullptr);
    const std::string& opf = find_entry(entries, "OEBPS/content.opf")->data;
    EXPECT_TRUE(contains(opf, "PT2M"));
    EXPECT_TRUE(contains(opf, "<dc:creator>未知作者</dc:creator>"));
    EXPECT_TRUE(contains(opf, "<dc:language>zh-CN</dc:language>"));
    // Without an identifier in the input one is generated. The 4 that opens the third group is the
    // version digit of a random UUID.
    EXPECT_TRUE(std::regex_search(opf, std::regex("pub-id\">urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-")));
    EXPECT_TRUE(contains(opf, "  <spine>\n"));
    EXPECT_FALSE(contains(opf, "toc.ncx"));
    // The Apple Books properties as EPUB 3 properties, their prefix declared.
    EXPECT_TRUE(contains(opf, "<package version=\"3.0\" unique-identifier=\"pub-id\" xmlns=\"http://www.idpf.org/2007/opf\" "
                              "prefix=\"ibooks: http://vocabulary.itunes.apple.com/rdf/ibooks/vocabulary-extensions-1.0/\">"));
    EXPECT_TRUE(contains(opf, "<meta property=\"ibooks:specified-fonts\">true</meta>"));
    EXPECT_TRUE(contains(opf, "<meta property=\"ibooks:font-embedding\">false</meta>"));
    // A blank title still gives the package a title.
    EXPECT_TRUE(contains(opf, "<dc:title>未命名书籍</dc:title>"));
    EXPECT_TRUE(contains(find_entry(entries, "OEBPS/text/chapter-0001.xhtml")->data,
                         "<section epub:type=\"chapter\" id=\"a\">\n    <span id=\"page-1\"></span>\n"));
    // The link's fragment has to match the id of the span checked just above, otherwise the page
    // list would lead nowhere.
    EXPECT_TRUE(contains(find_entry(entries, "OEBPS/nav.xhtml")->data,
                         "<nav epub:type=\"page-list\" hidden=\"hidden\">\n    <ol>\n"
                         "      <li><a href=\"text/chapter-0001.xhtml#page-1\">1</a></li>\n"));
    EXPECT_TRUE(contains(find_entry(entries, "OEBPS/css/main.css")->data, "writing-mode"));
}

TEST(EpubWriter, NoChaptersAndFontsRequestedWithoutFonts) {
    TempFolder dir;
    EpubInput in;
    in.book.title = "空";
    in.book.author = "某";
    in.book.language = "en";
    EpubWriteOptions opt;
    opt.flavour = EPUB_FLAVOUR_FONT;
    // Two ways for a font to drop out: the first has a blank family name and is rejected for that,
    // so its path need not exist; the second has a name but no file behind it. With both gone, a
    // final warning says that no font was usable, and the book is still written.
    opt.font_files = {{" ", "/x.ttf"}, {"Missing", (dir.path() / "none.ttf").string()}};
    auto r = write_epub(in, opt, dir.path() / "c.epub");
    ASSERT_TRUE(r) << r.error();
    // Fatal, because the lines below index into the list and would read past its end if it were
    // shorter.
    ASSERT_EQ(r->warnings.size(), 4u);
    EXPECT_EQ(r->warnings[0], "没有章节，导出的 EPUB 只有封面页");
    EXPECT_EQ(r->warnings[1], "字体文件 /x.ttf 没有 font-family，已跳过");
    // Only the beginning is compared, since the part in brackets gives the reason for the failed
    // read.
    EXPECT_TRUE(r->warnings[2].starts_with("字体文件读取失败，已跳过：" + (dir.path() / "none.ttf").string() + "（"));
    EXPECT_EQ(r->warnings[3], "启用了内嵌字体，但没有可用的字体文件");
    EXPECT_EQ(r->chapters, 0u);
    // Without chapters and without a cover the book gets a title page to read
    // and to list, so that its spine and table of contents are not empty.
    auto entries = read_zip(dir.path() / "c.epub");
    // The seven are the mimetype, container.xml, the stylesheet, the title page, the navigation,
    // the NCX and the package document. There are no picture, font or chapter entries.
    EXPECT_EQ(entries.size(), 7u);
    const std::string& page = find_entry(entries, "OEBPS/text/title.xhtml")->data;
    EXPECT_TRUE(contains(page, "<section epub:type=\"titlepage\" id=\"title\">\n    <h1 class=\"cover-title\">空</h1>"));
    EXPECT_FALSE(contains(page, "<img"));
    const std::string& nav = find_entry(entries, "OEBPS/nav.xhtml")->data;
    EXPECT_TRUE(contains(nav, "    <ol>\n      <li><a href=\"text/title.xhtml\">书名页</a></li>\n    </ol>\n"));
    EXPECT_TRUE(contains(nav, "<a epub:type=\"titlepage\" href=\"text/title.xhtml\">书名页</a>"));
    EXPECT_FALSE(contains(nav, "bodymatter"));
    EXPECT_TRUE(contains(find_entry(entries, "OEBPS/toc.ncx")->data, "dtb:depth\" content=\"1\""));
    const std::string& opf = find_entry(entries, "OEBPS/content.opf")->data;
    // The title page takes the manifest id cover-page, the same one the cover page has in a book
    // with a cover, although its file is title.xhtml.
    EXPECT_TRUE(contains(opf, "<itemref idref=\"cover-page\" linear=\"yes\"/>"));
    EXPECT_TRUE(contains(opf, "<reference type=\"title-page\" title=\"书名页\" href=\"text/title.xhtml\"/>"));
    for (const auto& e : entries) {
        // The ending "l" takes in both .xhtml and .xml names.
        if (e.name.ends_with("l") || e.name.ends_with(".opf") || e.name.ends_with(".ncx")) {
            EXPECT_TRUE(well_formed_xml(e.data)) << e.name;
        }
    }
}

// The file is built under a temporary name and renamed onto the target at the end, so there are
// two points of failure to provoke: creating the temporary file and renaming it. In the second
// case the finished temporary file must also be removed.
TEST(EpubWriter, FailuresLeaveNothingBehind) {
    TempFolder dir;
    // No folder to put the temporary file in.
    auto r = write_epub(sample_book(), EpubWriteOptions{}, dir.path() / "missing" / "a.epub");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法创建 EPUB 临时文件：文件或文件夹不存在")) << r.error();

    // The target's name is taken by a folder: the rename fails.
    fs::create_directories(dir.path() / "taken.epub" / "inside");
    r = write_epub(sample_book(), EpubWriteOptions{}, dir.path() / "taken.epub");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("写入目标 EPUB 文件失败：")) << r.error();
    EXPECT_EQ(dir.names(), std::vector<std::string>{"taken.epub"});

    // An existing file is replaced whole.
    const fs::path target = dir.path() / "old.epub";
    // The stream is a temporary object that is closed at the end of this statement, so the old
    // text is on disk before the book is written over it.
    std::ofstream(target) << "old";
    ASSERT_TRUE(write_epub(sample_book(), EpubWriteOptions{}, target));
    // The same 14 entries that the first test lists by name; nothing of the old text remains in
    // front of them or behind.
    EXPECT_EQ(read_zip(target).size(), 14u);
}

// Runs a table of picture names through the writer and compares the names in the archive, then
// tests rewrite_image_refs on its own with two pictures of the same file name.
TEST(EpubWriter, ImageNamesAndReferences) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> written;
        std::string content = PNG_3X2;  // of every picture, its name appended
    };
    // A clashing name gets the picture's zero-based place in the list as its suffix: b/x.png at
    // index 1 becomes x-1.png. If that is taken too, the number goes up, so with x-2.png already
    // present the picture at index 2 becomes x-3.png. The cover's cover.jpg counts as taken, which
    // is why a first picture of that name turns into cover-0.jpg. The extension follows the actual
    // bytes.
    const Case cases[] = {
        {{"a/x.png", "b/x.png"}, {"x.png", "x-1.png"}},
        {{"a/x.png", "", "b/x.png"}, {"x.png", "x-2.png"}},  // "" stands for an image without data
        // Names never end in a dot, never collide (also not by case) and hold
        // no character a URL or the container would trip over.
        {{"scan", "d/scan"}, {"scan.png", "scan-1.png"}},  // by the media type
        {{"scan-4."}, {"scan-4.png"}},
        {{"a/x.png", "x-2.png", "b/x.png"}, {"x.png", "x-2.png", "x-3.png"}},
        {{"X.PNG", "x.png"}, {"X.PNG", "x-1.png"}},
        {{"a b?#%.png", "\x01.png", "...", "图 1.png"}, {"a_b___.png", "_.png", "image.png", "图_1.png"}},
        {{"assets/cover.jpg"}, {"cover-0.jpg"}, JPEG_3X2},  // the cover keeps its own entry
        // A picture is written as what it is, whatever its name and type say.
        {{"assets/cover.jpg", "p.JPEG", "x.gif"}, {"cover.png", "p.png", "x.png"}},
        {{"a.png", "b.jpeg"}, {"a.jpg", "b.jpeg"}, JPEG_3X2},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        EpubInput in;
        in.book.title = "t";
        in.cover = EpubCover{bytes_of(JPEG_3X2), "image/jpeg", "jpg", ""};
        for (const auto& n : c.names) {
            // The media type given is PNG for all, also in the cases whose content is a JPEG, so a
            // correct extension can only come from the bytes. Appending the name gives each
            // picture contents of its own.
            in.images.push_back({n.empty() ? "e.png" : n, "image/png", n.empty() ? std::vector<std::uint8_t>{} : bytes_of(c.content + n)});
        }
        auto r = write_epub(in, EpubWriteOptions{}, dir.path() / "i.epub");
        ASSERT_TRUE(r) << r.error();
        auto entries = read_zip(dir.path() / "i.epub");
        std::vector<std::string> written;
        for (const auto& e : entries) {
            // 13 is the length of "OEBPS/images/", which leaves the bare file name.
            if (e.name.starts_with("OEBPS/images/") && e.name != "OEBPS/images/cover.jpg") written.push_back(e.name.substr(13));
        }
        EXPECT_EQ(written, c.written) << c.names[0];
        const std::string& opf = find_entry(entries, "OEBPS/content.opf")->data;
        for (const auto& w : written) {
            // Lower-cased first because X.PNG keeps its capitals in the archive. The manifest's
            // type must agree with the extension that was written.
            const char* type = ascii_lower(w).ends_with(".png") ? "image/png" : "image/jpeg";
            EXPECT_TRUE(contains(opf, "href=\"images/" + w + "\" media-type=\"" + type + "\"")) << w << opf;
        }
        EXPECT_EQ(find_entry(entries, "OEBPS/images/cover.jpg")->data, JPEG_3X2);
    }

    const std::vector<ImageItem> items = {{"images/x.png", "image/png", "a/x.png"},
                                          {"images/x-1.png", "image/png", "b/x.png"}};
    // A full path is matched exactly. A bare x.png goes to the last picture with that file name,
    // here x-1.png, and the quotes stay as they were. The unquoted attribute is left untouched.
    EXPECT_EQ(rewrite_image_refs(R"(<img src="b/x.png"><img src='x.png'><img src="a/x.png"><img src=x.png>)", items),
              R"(<img src="../images/x-1.png"><img src='../images/x-1.png'><img src="../images/x.png"><img src=x.png>)");
}

// Chapters are packed and written a batch at a time: a book of many batches
// keeps every chapter in its place, its contents whole, and the pictures it
// misses counted over all of them, whether the book is held whole or its
// texts are read a batch at a time (never more than a batch's room, in
// order); both give the same book, its reading time counted over all.
TEST(EpubWriter, ManyChaptersKeepTheirOrderAcrossBatches) {
    TempFolder dir;
    EpubInput in = complete_book();
    in.book.reading_minutes = 0;
    // Without a fixed identifier each of the two runs would generate its own, and the package
    // documents compared at the end would differ.
    in.book.identifier = "urn:uuid:00000000-0000-4000-8000-000000000000";
    constexpr std::size_t N = 1500;  // many batches on a machine of a few dozen cores
    for (std::size_t i = 1; i <= N; ++i) {
        // The first and the last chapter each point to a picture the book does not have. They lie
        // in different batches, so the single warning for 2 pictures shows that the counts are
        // added up.
        const std::string missing = (i == 1 || i == N) ? "<p><img src=\"gone.png\"/></p>" : "";
        in.chapters.push_back(chapter("c" + std::to_string(i), "第" + std::to_string(i) + "章",
                                      "<p>正文" + std::to_string(i) + std::string(400, 'x') + "</p>" + missing));
    }
    std::vector<std::string> packages;
    for (const bool read_in_batches : {false, true}) {
        SCOPED_TRACE(read_in_batches ? "read in batches" : "held whole");
        EpubInput given = in;
        // Changed by the reader below without a lock, unlike the counter of finished chapters.
        // This relies on the batches being asked for one after another.
        std::size_t next = 0;  // where the next batch must begin
        std::size_t calls = 0;
        if (read_in_batches) {
            // With the texts removed, whatever ends up in the chapters must have come through the
            // reader, which takes it from the untouched original.
            for (auto& c : given.chapters) c.content_html.clear();
            given.chapter_texts = [&](std::size_t first, std::span<EpubChapter> room, std::size_t) -> Result<std::size_t> {
                EXPECT_EQ(first, next);
                EXPECT_LE(room.size(), N - first);
                // The reader may fill less than the room it is offered; the writer then has to
                // continue at first + n. With 50 at a time, 1500 chapters take 30 calls, which
                // holds as long as the room offered is never smaller than 50.
                const std::size_t n = std::min<std::size_t>(room.size(), 50);
                for (std::size_t k = 0; k < n; ++k) room[k].content_html = in.chapters[first + k].content_html;
                next = first + n;
                ++calls;
                return n;
            };
        }
        std::size_t done = 0;
        std::mutex counted;
        const fs::path target = dir.path() / (read_in_batches ? "batches.epub" : "whole.epub");
        auto r = write_epub(given, EpubWriteOptions{}, target,
                            EpubWriteControl{{}, [&] { std::lock_guard lock(counted); ++done; }});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->chapters, N);
        EXPECT_EQ(done, N);
        EXPECT_EQ(r->warnings, std::vector<std::string>{missing_pictures_warning(2)});
        if (read_in_batches) EXPECT_EQ(calls, N / 50);

        auto entries = read_zip(target);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.front().name, "mimetype");
        std::vector<std::string> chapters;
        for (const auto& e : entries) {
            if (e.name.starts_with("OEBPS/text/chapter-")) chapters.push_back(e.name);
        }
        ASSERT_EQ(chapters.size(), N);
        for (std::size_t i = 0; i < N; ++i) {
            // chapter_href counts from 1 and leaves out the OEBPS folder. The checks in this loop
            // are fatal, so a shifted order stops at the first wrong chapter instead of reporting
            // hundreds.
            ASSERT_EQ(chapters[i], "OEBPS/" + chapter_href(i + 1));
            const std::string& page = find_entry(entries, chapters[i])->data;
            // The x that follows the number in the text closes it off: "正文1x" does not match
            // chapter 10, whose text reads "正文10x".
            ASSERT_TRUE(contains(page, "正文" + std::to_string(i + 1) + "x")) << chapters[i];
        }
        const std::string& nav = find_entry(entries, "OEBPS/nav.xhtml")->data;
        EXPECT_LT(nav.find(chapter_href(1)), nav.find(chapter_href(N)));
        std::string opf = find_entry(entries, "OEBPS/content.opf")->data;
        const std::size_t modified = opf.find("<meta property=\"dcterms:modified\">");
        ASSERT_NE(modified, std::string::npos);
        // Cuts out the modification time, which differs between the two runs. The closing tag
        // stays behind in both, so the rest can be compared exactly.
        opf.erase(modified, opf.find("</meta>", modified) - modified);
        packages.push_back(std::move(opf));
    }
    EXPECT_TRUE(packages[0] == packages[1]);  // (some 200 kB each, not printed)
}

// A book whose texts cannot be read past a batch is not written: the error
// is the reader's, and the file of that name stays as it was.
TEST(EpubWriter, ATextThatCannotBeReadLeavesTheOldFile) {
    TempFolder dir;
    EpubInput in = complete_book();
    // The reader fails only when it is asked for a second batch, so the book needs more chapters
    // than fit into one batch.
    for (std::size_t i = 1; i <= 300; ++i) in.chapters.push_back(chapter("c" + std::to_string(i), "章", ""));
    in.chapter_texts = [](std::size_t first, std::span<EpubChapter> room, std::size_t) -> Result<std::size_t> {
        if (first > 0) return fail(std::string("导出期间书的章节有了变动，请重新导出"));
        for (auto& c : room) c.content_html = "<p>正文</p>";
        return room.size();
    };
    const fs::path target = dir.path() / "old.epub";
    std::ofstream(target) << "old";
    // The outcome has to be the same with and without embedded fonts: the reader's own message,
    // the old contents and no temporary file.
    for (const bool fonts : {false, true}) {
        EpubWriteOptions options;
        options.embed_fonts = fonts;
        auto r = write_epub(in, options, target);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "导出期间书的章节有了变动，请重新导出");
        std::string kept;
        std::getline(std::ifstream(target), kept);
        EXPECT_EQ(kept, "old");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"old.epub"});
    }
}

// An imported cover page is a chapter showing the cover picture, which the
// library keeps as the cover rather than as one of the book's images.
TEST(EpubWriter, CoverChapterShowsTheCover) {
    TempFolder dir;
    EpubInput in = complete_book();
    // The last field is the name by which chapters refer to the cover. It is what lets the
    // reference in the first chapter be resolved although the book's list of images is empty.
    in.cover = EpubCover{bytes_of(JPEG_3X2), "image/jpeg", "jpg", "assets/c1.jpg"};
    in.chapters = {{"k1", std::nullopt, 1, "封面", "<p><img src=\"assets/c1.jpg\" alt=\"封面\"/></p>", ""},
                   {"k2", std::nullopt, 1, "一", "<p>正文<img src=\"assets/gone.png\"/></p>", ""}};
    auto r = write_epub(in, EpubWriteOptions{}, dir.path() / "c.epub");
    ASSERT_TRUE(r) << r.error();
    const auto entries = read_zip(dir.path() / "c.epub");
    EXPECT_TRUE(contains(find_entry(entries, "OEBPS/text/chapter-0001.xhtml")->data,
                         "<img src=\"../images/cover.jpg\" alt=\"封面\""));
    // A picture that cannot be found loses its whole tag rather than keeping a dead link, and the
    // warning below counts it.
    EXPECT_FALSE(contains(find_entry(entries, "OEBPS/text/chapter-0002.xhtml")->data, "<img"));
    EXPECT_EQ(r->warnings, std::vector<std::string>{"正文中有 1 处图片在书中找不到，已略过。"});
    const std::string& opf = find_entry(entries, "OEBPS/content.opf")->data;
    EXPECT_EQ(opf.find("images/cover.jpg"), opf.rfind("images/cover.jpg"));  // listed once
}

// 2 × 2 BMPs: red and green over blue and white; the 8-bit one indexes a
// palette and is stored top-down, the 32-bit one bottom-up.
const std::string BMP8_TOP_DOWN(
    "\x42\x4d\x4e\x00\x00\x00\x00\x00\x00\x00\x46\x00\x00\x00\x28\x00\x00\x00\x02\x00\x00\x00\xfe\xff\xff\xff\x01\x00"
    "\x08\x00\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\xff\x00\x00\xff\x00\x00\xff\x00\x00\x00\xff\xff\xff\x00\x00\x01\x00\x00\x02\x03\x00\x00",
    78);
// The length is passed explicitly because the data contains zero bytes, at which a plain C string
// would end.
const std::string BMP32(
    "\x42\x4d\x46\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00\x01\x00"
    "\x20\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\x00"
    "\x00\x00\xff\xff\xff\x00\x00\x00\xff\x00\x00\xff\x00\x00",
    70);
// The signature that opens a PNG file. It holds no zero byte, so the view covers the whole of it.
constexpr std::string_view PNG_MAGIC = "\x89PNG\r\n\x1A\n";


// WebP, AVIF and BMP are no core media types of EPUB 3.2: pictures and the
// cover are written as PNG of the same pixels, chapters point at them, and
// one warning names the formats converted. A picture that cannot be
// decoded, and one whose header does not read (stored before pictures were
// checked on the way in), are left out with a warning naming them.
TEST(EpubWriter, PicturesOutsideTheCoreTypesBecomePng) {
    using namespace kordo::testing;
    // Three opaque red pixels of four bytes each, one row of a picture 3 wide; doubled below it
    // makes both rows. The length 4 keeps the zero bytes.
    const std::string red(std::string("\xff\x00\x00\xff", 4) + std::string("\xff\x00\x00\xff", 4) +
                          std::string("\xff\x00\x00\xff", 4));
    const std::string red_3x2 = red + red;
    const std::string four = std::string("\xff\x00\x00\xff\x00\xff\x00\xff\x00\x00\xff\xff\xff\xff\xff\xff", 16);
    struct Case {
        const char* name;
        std::string cover;  // the cover's extension and bytes
        std::string picture;
        std::string pixels;  // what the picture shows; empty: not compared (lossy)
        const char* warning;
    };
    // The count of 2 takes in the cover and the one good picture, but not the two damaged ones.
    // Two formats are named in a set order, not in the order they are met: a WebP cover with a BMP
    // picture still gives "BMP、WebP".
    const std::vector<Case> cases = {
        {"webp", WEBP_LOSSLESS_3X2, WEBP_LOSSLESS_3X2, red_3x2,
         "2 张 WebP 图片已转换为 PNG（EPUB 阅读器不一定能显示 WebP）"},
        {"avif", AVIF_3X2, AVIF_3X2, "", "2 张 AVIF 图片已转换为 PNG（EPUB 阅读器不一定能显示 AVIF）"},
        {"bmp", BMP_3X2, BMP_3X2, red_3x2, "2 张 BMP 图片已转换为 PNG（EPUB 阅读器不一定能显示 BMP）"},
        {"bmp", BMP_3X2, BMP8_TOP_DOWN, four, "2 张 BMP 图片已转换为 PNG（EPUB 阅读器不一定能显示 BMP）"},
        {"bmp", WEBP_LOSSLESS_3X2, BMP32, four, "2 张 BMP、WebP 图片已转换为 PNG（EPUB 阅读器不一定能显示 BMP、WebP）"},
        {"avif", AVIF_3X2, BMP8_TOP_DOWN, four,
         "2 张 AVIF、BMP 图片已转换为 PNG（EPUB 阅读器不一定能显示 AVIF、BMP）"},
        // As image editors write them by default: a version 5 header, 32 bits
        // and bit fields, here with alpha.
        {"bmp", BMP32_V5_3X2, BMP32_V5_3X2, HALF_RED_3X2, "2 张 BMP 图片已转换为 PNG（EPUB 阅读器不一定能显示 BMP）"},
    };
    // Here the header still reads but the pixels are incomplete, so the failure comes in decoding.
    // The PNG below already fails at its header, which gives a different message.
    const std::string cut_bmp = BMP_3X2.substr(0, BMP_3X2.size() - 8);  // rows missing
    std::string broken_png = PNG_3X2;
    // Offset 29 is the first byte of that checksum: 8 bytes of signature, 4 of length, 4 of chunk
    // type and 13 of header data come before it.
    broken_png[29] = '\0';  // the header's checksum no longer matches
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.warning);
        TempFolder dir;
        EpubInput in = complete_book();
        // Media type and extension are blank and the source name has no ending, so the cover's
        // format can only be told from its bytes.
        in.cover = EpubCover{bytes_of(c.cover), "", "", "assets/c"};
        const std::string pic = std::string("assets/p.") + c.name;
        in.images = {{pic, std::string("image/") + c.name, bytes_of(c.picture)},
                     {"assets/old.bmp", "image/bmp", bytes_of(cut_bmp)},
                     {"assets/old.png", "image/png", bytes_of(broken_png)}};
        in.chapters = {chapter("k1", "一", "<p><img src=\"" + pic + "\"/><img src=\"assets/c\"/></p>"
                                           "<p><img src=\"assets/old.bmp\"/><img src=\"assets/old.png\"/></p>")};
        auto r = write_epub(in, EpubWriteOptions{}, dir.path() / "w.epub");
        ASSERT_TRUE(r) << r.error();
        // The skipped pictures come first, then the conversions, then the references. The 2 at the
        // end are the chapter's links to the two skipped pictures, which now lead to nothing.
        EXPECT_EQ(r->warnings,
                  (std::vector<std::string>{
                      "图片已跳过：assets/old.bmp（BMP 图片已损坏或不完整，无法解码）",
                      "图片已跳过：assets/old.png（PNG 图片已损坏或不完整，读不出尺寸）", c.warning,
                      "正文中有 2 处图片在书中找不到，已略过。"}));
        const auto entries = read_zip(dir.path() / "w.epub");
        for (const char* name : {"OEBPS/images/cover.png", "OEBPS/images/p.png"}) {
            const auto* e = find_entry(entries, name);
            // Fatal, because the pointer is used right after and is null if the picture was left
            // out.
            ASSERT_NE(e, nullptr) << name;
            EXPECT_TRUE(e->data.starts_with(PNG_MAGIC)) << name;
            EXPECT_FALSE(png_pixels(e->data).empty()) << name;
        }
        if (!c.pixels.empty()) {
            EXPECT_EQ(png_pixels(find_entry(entries, "OEBPS/images/p.png")->data), c.pixels);
        }
        for (const auto& e : entries) {
            EXPECT_TRUE(e.name.find("images/") == std::string::npos || e.name.ends_with(".png")) << e.name;
        }
        const std::string& opf = find_entry(entries, "OEBPS/content.opf")->data;
        EXPECT_FALSE(contains(opf, "webp") || contains(opf, "avif") || contains(opf, "bmp")) << opf;
        EXPECT_TRUE(contains(opf, "href=\"images/cover.png\" media-type=\"image/png\" properties=\"cover-image\""))
            << opf;
        const std::string& ch = find_entry(entries, "OEBPS/text/chapter-0001.xhtml")->data;
        // References are rewritten to the converted names, both for the picture and for the cover.
        // The space before the closing slash comes from the writer; the input has none.
        EXPECT_TRUE(contains(ch, "<img src=\"../images/p.png\" /><img src=\"../images/cover.png\" />")) << ch;
        EXPECT_FALSE(contains(ch, "old")) << ch;
    }
}

// Forced indents go before text, not before a paragraph that is a picture,
// whatever its alt text says.
TEST(EpubWriter, ForcedIndentSkipsPictureParagraphs) {
    TempFolder dir;
    EpubInput in = complete_book();
    in.images = {{"a.png", "image/png", bytes_of(PNG_3X2)}};
    in.chapters = {chapter("k1", "一", "<p><img src=\"a.png\" alt=\"插图一\"/></p><p>正文</p>"
                                       "<p><img src=\"a.png\"/>图后的文字</p>")};
    EpubWriteOptions options;
    options.force_indent = true;
    ASSERT_TRUE(write_epub(in, options, dir.path() / "i.epub"));
    const auto entries = read_zip(dir.path() / "i.epub");
    const std::string& ch = find_entry(entries, "OEBPS/text/chapter-0001.xhtml")->data;
    EXPECT_TRUE(contains(ch, "<p><img src=\"../images/a.png\" alt=\"插图一\" /></p>")) << ch;
    EXPECT_TRUE(contains(ch, "<p>　　正文</p>")) << ch;
    // The indent is two full-width spaces. This paragraph begins with a picture but also holds
    // text, so it is indented, and the spaces go in front of the picture.
    EXPECT_TRUE(contains(ch, "<p>　　<img src=\"../images/a.png\" />图后的文字</p>")) << ch;
}

// The extension is matched without regard to case, surrounding space or a leading dot, and an
// empty one falls back to TrueType. Chapter numbers are padded to at least four digits, so number
// 10000 grows to five instead of being cut.
TEST(EpubWriter, FontMediaTypes) {
    EXPECT_EQ(font_media_type("WOFF2"), "font/woff2");
    EXPECT_EQ(font_media_type(" .woff"), "font/woff");
    EXPECT_EQ(font_media_type("otf"), "font/otf");
    EXPECT_EQ(font_media_type(""), "font/ttf");
    EXPECT_EQ(chapter_href(1), "text/chapter-0001.xhtml");
    EXPECT_EQ(chapter_href(10000), "text/chapter-10000.xhtml");
}

}  // namespace
}  // namespace kordo::core
