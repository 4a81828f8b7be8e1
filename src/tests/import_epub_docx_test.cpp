// import_epub_* and import_docx_* through `kordo invoke`, on books written by
// pandoc and on hostile archives built here: preview, the book, nesting,
// pictures and cover written, and refusals that store nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/import_test_util.hpp"
#include "src/tests/epubcheck_util.hpp"
#include "src/tests/chapters_test_util.hpp"
#include "src/tests/import_test_util.hpp"

namespace kordo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

// Every source is written into the `in` folder of the test's own box before a command sees it, so
// a test never imports straight from the fixtures and may name a book as it likes. Only `call`
// runs the program; `books` looks at the database behind it.
class DocumentImport : public ChapterLibrary {
protected:
    // Copies a stored fixture into the box, under the name `as` if one is given. The name matters
    // because the import reports it: "book.epub" copied as "星河.epub" must come back as that
    // `fileName`.
    fs::path fixture(const std::string& name, const std::string& as = "") const {
        const fs::path p = box.dir() / "in" / (as.empty() ? name : as);
        write_file(p, import_fixture(name));
        return p;
    }
    fs::path file(const std::string& name, const std::string& bytes) const {
        const fs::path p = box.dir() / "in" / name;
        write_file(p, bytes);
        return p;
    }
    // `options` is spliced in as raw JSON and must be valid as it stands. Left empty, the key is
    // absent from the arguments, which is how the previews are called; "{}" sends an object with
    // nothing set, as the commits do.
    InvokeResult call(const std::string& cmd, const fs::path& path, const std::string& options = "") const {
        std::string args = R"({"sourcePath":)" + q(path.string());
        if (!options.empty()) args += R"(,"options":)" + options;
        return box.invoke(cmd, args + "}");
    }
    // Answers -1 when the query fails or yields no row, so that a broken database cannot pass for
    // the 0 books a refusal must leave.
    std::int64_t books() const {
        auto conn = db();
        auto n = conn.query_row<std::int64_t>("SELECT COUNT(*) FROM books",
                                              [](const store::Statement& s) { return s.int64(0); });
        return n && *n ? **n : -1;
    }
};

// Keeps the order of the preview's chapters, so that one comparison checks titles, count and order
// together.
std::vector<std::string> preview_titles(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& c : at(v, "chapters").array) out.push_back(at(c, "title").string);
    return out;
}

TEST_F(DocumentImport, EpubPreviewAndCommit) {
    const fs::path path = fixture("book.epub", "星河.epub");
    auto p = call("import_epub_preview", path);
    ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
    const json::Value pv = p.json();
    EXPECT_EQ(at(pv, "kind").string, "epub");
    EXPECT_EQ(at(pv, "fileName").string, "星河.epub");
    EXPECT_EQ(at(pv, "title").string, "星河旅人");
    EXPECT_EQ(at(pv, "author").string, "林远舟");
    EXPECT_EQ(at(pv, "publisher").string, "测试出版社");
    EXPECT_EQ(at(pv, "images").uint_value, 2u);
    // The navigation document the spine lists is no chapter; the warning says
    // so. The two sections the contents nests under the first chapter are
    // chapters of their own.
    EXPECT_EQ(at(pv, "chapterCount").uint_value, 7u);
    // The title must arrive as plain text, with a bare ampersand and not the escaped form that
    // XHTML needs.
    EXPECT_EQ(preview_titles(pv).back(), "第三章 尾声 & 余音");
    ASSERT_EQ(at(pv, "warnings").array.size(), 1u);
    EXPECT_EQ(at(pv, "warnings").array[0].string, "导入时略去了：目录页（EPUB/nav.xhtml）。");

    // The commit gets the same path again, and its counts must agree with what the preview
    // promised: 7 chapters and 2 pictures.
    auto r = call("import_epub_commit", path, "{}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value payload = at(r.json(), "payload");
    EXPECT_EQ(at(payload, "kind").string, "epub");
    EXPECT_EQ(at(payload, "chapters").uint_value, 7u);
    EXPECT_EQ(at(payload, "images").uint_value, 2u);
    const std::string id = at(payload, "bookId").string;
    const store::Book b = book(id);
    EXPECT_EQ(b.title, "星河旅人");
    EXPECT_EQ(b.author, "林远舟");
    ASSERT_TRUE(b.cover_asset_id);
    const auto rows = chapters(id);
    ASSERT_EQ(rows.size(), 7u);
    // Two rows stand before the first chapter, so it is row 2 and its first section row 3. Nesting
    // is stored both as a level and as a link to the parent's id, and the two must agree.
    EXPECT_EQ(rows[2].title, "第一章 启程");
    EXPECT_EQ(rows[3].title, "第一节 码头");
    EXPECT_EQ(rows[3].level, 2);
    EXPECT_EQ(rows[3].parent_id, rows[2].id);
    // The chapter points at the stored picture, which lies in the book folder.
    const auto at_src = rows[2].content_html.find("src=\"assets/");
    ASSERT_NE(at_src, std::string::npos) << rows[2].content_html;
    // The 5 skips `src="`, so `rel` starts at "assets/" and ends before the closing quote. With
    // the attribute found at 10 and `assets/ab.png` as its value, the start is 15, the quote is at
    // 28, and the length is 28 - 10 - 5 = 13.
    const std::string rel = rows[2].content_html.substr(at_src + 5, rows[2].content_html.find('"', at_src + 5) - at_src - 5);
    EXPECT_TRUE(fs::is_regular_file(box.data_dir() / "books" / id / rel)) << rel;
    // Pictures are written under a temporary name first: none is left.
    for (const auto& e : fs::directory_iterator(box.data_dir() / "books" / id / "assets")) {
        // A leading dot is what marks a temporary name here; a finished picture has none.
        EXPECT_FALSE(e.path().filename().string().starts_with('.')) << e.path();
    }
}

TEST_F(DocumentImport, DocxCommitNestsSectionsAndStoresThePicture) {
    const fs::path path = fixture("book.docx");
    auto p = call("import_docx_preview", path);
    ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
    const json::Value pv = p.json();
    EXPECT_EQ(at(pv, "kind").string, "docx");
    // The preview lists sections flat, in reading order; only `level` tells a section from a
    // chapter.
    EXPECT_EQ(preview_titles(pv), (std::vector<std::string>{"前言", "第一章 启程", "第一节 码头", "第二节 海风",
                                                            "第二章 归来", "第三章 尾声 & 余音"}));
    // Index 2 is "第一节 码头", the first section under the first chapter.
    EXPECT_EQ(at(at(pv, "chapters").array[2], "level").uint_value, 2u);

    // A `bookTitle` in the options wins over the title the document would give.
    auto r = call("import_docx_commit", path, R"({"bookTitle":"新书名"})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string id = at(at(r.json(), "payload"), "bookId").string;
    EXPECT_EQ(book(id).title, "新书名");
    const auto rows = chapters(id);
    ASSERT_EQ(rows.size(), 6u);
    // Both sections hang from row 1, the first chapter: the second is a sibling of the first and
    // not its child.
    EXPECT_EQ(rows[2].parent_id, rows[1].id);
    EXPECT_EQ(rows[3].parent_id, rows[1].id);
    EXPECT_EQ(rows[2].level, 2);
    // Row 4 is the second chapter. It must be back at the top, so the parent of the sections
    // before it may not carry over.
    EXPECT_FALSE(rows[4].parent_id);
    EXPECT_NE(rows[1].content_html.find("src=\"assets/"), std::string::npos) << rows[1].content_html;
    // `media/` is where a Word package keeps its pictures. Such a path means nothing once the book
    // is stored, so none may remain beside the rewritten one.
    EXPECT_EQ(rows[1].content_html.find("media/"), std::string::npos);
}

TEST_F(DocumentImport, UntitledBookIsCalledByItsFile) {
    const fs::path path =
        file("雾中 城.epub", make_epub("", R"(<item id="a" href="a.xhtml" media-type="application/xhtml+xml"/>)",
                                      R"(<itemref idref="a"/>)", {{"OEBPS/a.xhtml", xhtml("甲", "<p>x</p>")}}));
    auto p = call("import_epub_preview", path);
    ASSERT_EQ(p.exit_code, 0) << p.out;
    // The title is the file name without its extension, the space inside it kept.
    EXPECT_EQ(at(p.json(), "title").string, "雾中 城");
    // The commit has to arrive at the same title by itself, since nothing of the preview's answer
    // is passed to it.
    auto r = call("import_epub_commit", path, "{}");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(book(at(at(r.json(), "payload"), "bookId").string).title, "雾中 城");
}

TEST_F(DocumentImport, HostileArchivesAreRefusedOrContained) {
    // A picture path that climbs out of the archive is a missing picture.
    const std::string manifest = R"(<item id="a" href="a.xhtml" media-type="application/xhtml+xml"/>)";
    // The path is contained and not refused: the preview still succeeds, counts no picture, and
    // quotes the path in its warning just as the chapter wrote it.
    const fs::path climb = file("climb.epub", make_epub("<dc:title>书</dc:title>", manifest, R"(<itemref idref="a"/>)",
                                                        {{"OEBPS/a.xhtml", xhtml("甲", "<p>x</p><img src=\"../../../../../../etc/hostname\"/>")}}));
    auto p = call("import_epub_preview", climb);
    ASSERT_EQ(p.exit_code, 0) << p.out;
    EXPECT_EQ(at(p.json(), "images").uint_value, 0u);
    EXPECT_EQ(at(p.json(), "warnings").array.at(0).string, "图片缺失：../../../../../../etc/hostname");

    struct Case {
        const char* cmd;
        fs::path path;
        const char* message;  // prefix
    };
    // Each file fails at a different stage. The first is a readable ZIP without the container file
    // an EPUB must have. The second holds a chapter of 65 << 20 = 68,157,440 bytes, to exceed a
    // size limit. The third starts with the signature of a ZIP entry and has no archive behind it,
    // so a look at the first bytes alone would let it through.
    const Case cases[] = {
        {"import_epub_commit", file("broken.epub", make_zip({{"mimetype", "application/epub+zip"}})),
         "EPUB 里缺少文件：META-INF/container.xml"},
        {"import_epub_commit",
         file("bomb.epub", make_epub("", manifest, R"(<itemref idref="a"/>)", {{"OEBPS/a.xhtml", std::string(65 << 20, 'a')}})),
         "EPUB 超出安全限制："},
        {"import_docx_commit", file("broken.docx", "PK\x03\x04 truncated"), "不是有效的 Word 文档（.docx）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        auto r = call(c.cmd, c.path, "{}");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.code(), "parse");
        EXPECT_TRUE(r.message().starts_with(c.message)) << r.message();
    }
    // Counted once after the loop, this covers the three commits and the preview before them.
    EXPECT_EQ(books(), 0);
}

// Books as other tools write them (pandoc's EPUB 3, EPUB 2 and Word files,
// an office suite's EPUB with its headings set as paragraphs, pages saved
// from a word processor (one with headings set by hand), an EPUB whose chapters nest blocks in
// inline elements) imported and exported again: every EPUB passes EPUBCheck.
TEST_F(DocumentImport, ImportedBooksExportAsValidEpubs) {
    // HTML as a browser would forgive it: paragraphs inside a heading's span, list items left
    // open, a caption after the rows, links within links, a bold run around a paragraph, a
    // definition without its term. XHTML allows none of this, so the import has to rebuild the
    // structure for the exported book to validate.
    const std::string word_page =
        "<html><head><meta charset=\"utf-8\"><title>另存的网页</title><style>p{}</style></head><body>"
        "<h1>第一章 <span style=\"x\"><p class=MsoNormal>标题里的段落</p></span></h1>"
        "<p class=MsoNormal><span lang=EN-US><o:p>&nbsp;</o:p></span><div>段中块</div>续</p>"
        "<ul><p>列表里的段</p><li>项<li>又一项<ul><li>子项</ul></ul><li>列表外的项</li>"
        "<table border=1><tr><td><p>格一<td><h2>格中标题</h2></tr><caption>迟到的表题</caption></table>"
        "<h1>第二章</h1><a name=x href=\"#x\"><h3>链接里的标题</h3><p>链<a href=\"#y\">中链</a></p></a>"
        "<font face=宋体><b>粗<p>粗中段</p>体</b></font><dl><dd>无词的释义</dd></dl></body></html>";
    // Here the tags all match, since an EPUB chapter is read as XML, and it is the nesting that is
    // invalid: a paragraph in a paragraph, a cell outside any row, two captions in one figure,
    // ruby without its reading, a `datetime` that is no date.
    const std::string chapter_body =
        "<h1>第一章</h1><span><p>行内里的段</p></span><p>段<p>套段</p></p><em><ul><li>项</li></ul></em>"
        "<table><td>格</td><p>表中段</p></table><figure><figcaption>一</figcaption><p>图</p><figcaption>二</figcaption>"
        "</figure><ruby>無注</ruby><strike>删</strike><time datetime=\"某天\">某天</time>";
    const std::string manifest = R"(<item id="a" href="a.xhtml" media-type="application/xhtml+xml"/>)";
    // Pictures whose signature is real and whose body is a script or a
    // program: left out, so that no reader finds a corrupted picture.
    const std::string script_png = std::string("\x89PNG\r\n\x1A\n", 8) + "\n#!/bin/sh\nrm -rf ~\n";
    // The length 13 is needed because the literal ends in zero bytes, at which a plain conversion
    // from a C string would stop. The literal is split after \x7F because E is a hex digit too and
    // would be read into the escape.
    const std::string elf_jpeg = std::string("\xFF\xD8\xFF\x7F" "ELF\x02\x01\x01\0\0\0", 13);
    const std::string pictures_manifest =
        manifest + R"(<item id="p" href="p.png" media-type="image/png"/>)" +
        R"(<item id="cover" href="cover.jpg" media-type="image/jpeg"/><item id="s" href="s.png" media-type="image/png"/>)";
    // Building this list writes the files, so all of them exist before the first import. Between
    // them they cover the EPUB, Word, HTML and comic imports, and the last two mix usable pictures
    // with the two false ones; in `pictures.epub` the declared cover itself is a false one.
    const std::vector<fs::path> sources = {
        fixture("book.epub"),  fixture("book-epub2.epub"), fixture("book.docx"),
        fixture("rich.epub"),  fixture("rich.docx"),       file("word.html", word_page),
        fixture("office-styled.epub"),
        file("hand-set.html", "<p><font style=\"font-size: 22pt\"><b>书</b></font></p><p><font style=\"font-size: "
                              "16pt\"><b>第一章</b></font></p><p>甲乙。</p><p><font style=\"font-size: 16pt\"><b>第二章"
                              "</b></font></p><p>丙丁。</p>"),
        file("nested.epub", make_epub("<dc:title>嵌套</dc:title>", manifest, R"(<itemref idref="a"/>)",
                                      {{"OEBPS/a.xhtml", xhtml("嵌套", chapter_body)}})),
        file("pictures.epub",
             make_epub(R"(<dc:title>图</dc:title><meta name="cover" content="cover"/>)", pictures_manifest,
                       R"(<itemref idref="a"/>)",
                       {{"OEBPS/a.xhtml", xhtml("图", "<p><img src=\"cover.jpg\"/><img src=\"p.png\"/>"
                                                     "<img src=\"s.png\"/></p>")},
                        {"OEBPS/p.png", PNG_3X2}, {"OEBPS/cover.jpg", elf_jpeg}, {"OEBPS/s.png", script_png}})),
        file("pages.zip", make_zip({{"p1.jpg", elf_jpeg}, {"p2.png", PNG_3X2}, {"p3.png", script_png},
                                    {"p4.jpg", JPEG_3X2}})),
    };
    // The exports are gathered here so that EPUBCheck runs once over all the books and not once
    // for each.
    std::vector<fs::path> written;
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.filename().string());
        // `extension()` includes the dot, which has to go before the text can serve in a command
        // name.
        const std::string ext = source.extension().string().substr(1);
        // The extension names the command, as in `import_docx_commit`; only a ZIP differs, being
        // imported as a comic.
        auto r = call("import_" + std::string(ext == "zip" ? "comic" : ext) + "_commit", source, "{}");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string id = at(at(r.json(), "payload"), "bookId").string;
        // The extension is part of the output name because sources share stems: `book.epub` and
        // `book.docx` become "book-epub" and "book-docx" and do not overwrite each other.
        export_epub_into(box, id, source.stem().string() + "-" + ext, written);
    }
    const auto report = app::testing::epubcheck(written);
    EXPECT_TRUE(report.passed) << report.output;
}

}  // namespace
}  // namespace kordo::testing
