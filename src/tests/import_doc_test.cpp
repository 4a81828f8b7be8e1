// import_html_preview and import_html_commit through `kordo invoke`, on small
// HTML pages written by the tests with pictures beside them: the preview, the
// book, chapters and assets written, the progress events, and the refusals.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/import_test_util.hpp"
#include "epub-core/tests/legacy_texts.hpp"
#include "src/commands/import_doc.hpp"
#include "src/tests/import_test_util.hpp"

namespace kordo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

// Text added after the image data makes the bytes differ from the bare fixture. The commit must
// store them unchanged, since the tests compare whole files and name them by the hash of these
// bytes.
const std::string PNG = kordo::testing::PNG_3X2 + "tiny picture";
const std::string GIF = kordo::testing::GIF_3X2 + " and more";

// Each oddity here feeds an assertion. The author line in the body disagrees with the author
// metadata, a.png is shown twice, and up.gif is reached through a path with a .. that still ends
// inside the page's folder. The last three pictures, one remote, one inline and one without a
// file, give one warning each. Changing this text changes the chapter, picture and character
// counts expected in several tests.
const std::string PAGE =
    "<!DOCTYPE html><html lang=zh-CN><head><title>星海</title><meta name=author content=王五>"
    "<meta name=description content=简介></head><body><p>作者：张三</p>"
    "<h2>第一章 启程</h2><p>甲乙丙丁</p><p><img src=\"img/a.png\"><img src=\"img/a.png\"></p>"
    "<h2>第二章 远航</h2><p>Hello world 2024</p><img src='img/../up.gif'>"
    "<img src='https://x.test/r.png'><img src='data:image/png;base64,AAAA'><img src='gone.png'></body></html>";

// Pages and their pictures are written under src in the box, while imported books are read back
// from the database and from the box's data directory. The two command helpers run the real
// command and return its exit code, output and events.
class HtmlImport : public ImportLibrary {
protected:
    // Writes both pictures and then the page, whatever the content, so a page that shows no
    // picture still has them beside it. The path is the same on every call, so a second call in
    // one test overwrites the first page. The file's stem matters too: it becomes the title when
    // the page gives none.
    fs::path page(const std::string& content = PAGE) const {
        write_file(box.dir() / "src" / "img" / "a.png", PNG);
        write_file(box.dir() / "src" / "up.gif", GIF);
        const fs::path p = box.dir() / "src" / "星海.html";
        write_file(p, content);
        return p;
    }

    // The path goes through q because it is spliced into JSON text without quotes of its own
    // around it.
    InvokeResult preview(const fs::path& path) const {
        return box.invoke("import_html_preview", R"({"sourcePath":)" + q(path.string()) + "}");
    }

    // The options are spliced in as raw JSON, so a caller must pass a complete object. The default
    // is an empty one, which asks for a new book with the page's own title and author.
    InvokeResult commit(const fs::path& path, const std::string& options = "{}") const {
        return box.invoke("import_html_commit",
                          R"({"sourcePath":)" + q(path.string()) + R"(,"options":)" + options + "}");
    }
};

TEST_F(HtmlImport, PreviewListsChaptersMetadataAndWarnings) {
    const fs::path path = page();
    auto r = preview(path);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // A preview reports no progress; only a commit sends events.
    EXPECT_TRUE(r.events.empty());
    const json::Value v = r.json();
    // Vectors compare in order, so this fixes the order of the keys as well as their names.
    EXPECT_EQ(keys(v), (std::vector<std::string>{"sourcePath", "fileName", "kind", "title", "author", "language",
                                                 "description", "publisher", "date", "isbn", "chapterCount",
                                                 "totalWords", "images", "chapters", "warnings", "doubt"}));
    EXPECT_EQ(at(v, "sourcePath").string, path.string());
    EXPECT_EQ(at(v, "fileName").string, "星海.html");
    EXPECT_EQ(at(v, "kind").string, "html");
    EXPECT_EQ(at(v, "title").string, "星海");
    EXPECT_EQ(at(v, "author").string, "张三");  // the labelled line outranks the metadata
    EXPECT_EQ(at(v, "language").string, "zh-CN");
    EXPECT_EQ(at(v, "description").string, "简介");
    EXPECT_EQ(at(v, "publisher").string, "");
    EXPECT_EQ(at(v, "chapterCount").uint_value, 3u);
    EXPECT_EQ(at(v, "images").uint_value, 2u);  // a.png once, up.gif; gone.png has no file

    // The line before the first chapter's heading is a chapter of its own.
    const auto& chapters = at(v, "chapters").array;
    // The size is asserted, not merely expected, because the lines below index the array and must
    // not run on a shorter one.
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(keys(chapters[0]), (std::vector<std::string>{"title", "chars", "preview", "level"}));
    // Text ahead of the first heading has no title in the page, so the importer supplies this one.
    EXPECT_EQ(at(chapters[0], "title").string, "前言");
    EXPECT_EQ(at(chapters[0], "preview").string, "作者：张三");
    EXPECT_EQ(at(chapters[1], "title").string, "第一章 启程");
    // The preview text begins with the heading itself, joined to the paragraph by a newline.
    EXPECT_EQ(at(chapters[1], "preview").string, "第一章 启程\n甲乙丙丁");
    // Only the ideographs count, not the colon or the space: 4 in the opening line, then 5 in the
    // heading and 4 in the paragraph, which makes 4 + 9 = 13.
    EXPECT_EQ(at(chapters[0], "chars").uint_value + at(chapters[1], "chars").uint_value, 13u);
    // The heading is an h2, yet the level is 1: it does not simply repeat the number in the tag.
    EXPECT_EQ(at(chapters[1], "level").uint_value, 1u);
    EXPECT_EQ(at(chapters[2], "chars").uint_value, 8u);  // five ideographs and three runs of letters or digits
    EXPECT_EQ(at(v, "totalWords").uint_value, at(chapters[0], "chars").uint_value +
                                                  at(chapters[1], "chars").uint_value +
                                                  at(chapters[2], "chars").uint_value);

    std::vector<std::string> warnings;
    for (const auto& w : at(v, "warnings").array) warnings.push_back(w.string);
    // The warnings follow the order of the pictures in the page. Only the missing file's warning
    // carries the system's error text.
    EXPECT_EQ(warnings, (std::vector<std::string>{"远程图片已跳过：https://x.test/r.png", "内嵌 data URI 图片已跳过",
                                                  "图片已跳过：gone.png（文件或文件夹不存在 (os error 2)）"}));
}

// A page or an EPUB chapter that changes encoding part-way is imported as a
// text file is: the preview names each part, and the commit asks first.
TEST_F(HtmlImport, AMixedFileNeedsTheUsersWord) {
    const fs::path html = box.dir() / "src" / "mixed.html";
    write_file(html, charset_fixture("gbk-utf8-big5.html"));
    const fs::path epub = box.dir() / "src" / "mixed.epub";
    // The EPUB is built around a single chapter in mixed encoding, so the doubt can only come from
    // that chapter's bytes.
    write_file(epub, make_epub("<dc:title>书</dc:title>",
                               R"(<item id="a" href="a.xhtml" media-type="application/xhtml+xml"/>)",
                               R"(<itemref idref="a"/>)", {{"OEBPS/a.xhtml", charset_fixture("epub-gbk-then-big5.xhtml")}}));
    for (const auto& [kind, path, part] : std::vector<std::tuple<std::string, fs::path, std::string>>{
             {"html", html, "第 3 行起有一段是 Big5（繁体中文） 编码"},
             {"epub", epub, "第 2 行起有一段是 Big5（繁体中文） 编码"}}) {
        // The kind is part of the command's name, so one loop body drives import_html_preview and
        // import_epub_preview, and the matching commits below.
        auto r = box.invoke("import_" + kind + "_preview", R"({"sourcePath":)" + q(path.string()) + "}");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string doubt = at(r.json(), "doubt").string;
        EXPECT_NE(doubt.find(part), std::string::npos) << kind << ": " << doubt;
        // The object is left open on purpose: the first commit closes it as it is, the second adds
        // importAnyway before the brace. That flag stands beside options, not inside it.
        const std::string args = R"({"sourcePath":)" + q(path.string()) + R"(,"options":{})";
        r = box.invoke("import_" + kind + "_commit", args + "}");
        EXPECT_EQ(r.code(), "low_confidence") << kind << " " << r.out;
        // The refusal must open with the very words the preview gave, so the user is asked about
        // the same finding.
        EXPECT_TRUE(r.message().starts_with(doubt)) << r.message();
        // A refused commit adds no book. On the html round there is none yet; on the epub round
        // the one book is the html page accepted at the end of the round before.
        EXPECT_EQ(count("SELECT COUNT(*) FROM books"), kind == "html" ? 0 : 1) << kind;
        r = box.invoke("import_" + kind + "_commit", args + R"(,"importAnyway":true})");
        ASSERT_EQ(r.exit_code, 0) << kind << " " << r.out << r.err;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 2);
    // A page that reads cleanly has nothing to confirm.
    auto clean = preview(page());
    // A clean page keeps the doubt key but gives it a null value, not an empty string.
    EXPECT_TRUE(at(clean.json(), "doubt").is_null()) << clean.out;
}

// Pages that declare no charset: honest Western pages in windows-1252 are
// imported without a word and read exactly; a GBK page with a part in UTF-8
// in the middle of its one line is said, with the line it is on.
TEST_F(HtmlImport, UndeclaredPagesAsTheirBytesAre) {
    // One paragraph of each language's text.
    std::vector<std::string> western;
    // Only the text up to the first newline is taken, so each sample fits in one paragraph. If a
    // text had no newline, find would return npos and substr would take it whole.
    for (const std::string* text : {&FRENCH_TYPESET, &GERMAN_TYPESET, &ENGLISH_TYPESET}) {
        western.push_back(text->substr(0, text->find('\n')));
    }
    for (const std::string& text : western) {
        const fs::path path = box.dir() / "src" / "west.html";
        // The page declares no charset, so the importer has only the bytes to go by. Two headings
        // make two chapters, each holding the same sample.
        write_file(path, encoded("<html><head><title>T</title></head><body><h2>Chapter 1</h2><p>" + text + "</p>"
                                 "<h2>Chapter 2</h2><p>" + text + "</p></body></html>", "WINDOWS-1252"));
        auto r = preview(path);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // The message is read as a string, so this holds for a null doubt as well as for an empty
        // one.
        EXPECT_TRUE(at(r.json(), "doubt").string.empty()) << text << ": " << at(r.json(), "doubt").string;
        r = commit(path);
        ASSERT_EQ(r.exit_code, 0) << text << " " << r.out;
        const auto rows = chapters(at(at(r.json(), "payload"), "bookId").string);
        ASSERT_EQ(rows.size(), 2u);
        // The stored text is the paragraph alone, without the heading, unlike the preview's text,
        // which starts with it. An exact match means that no character was lost or replaced in
        // decoding.
        EXPECT_EQ(rows[1].content_text, text) << text;
    }

    const fs::path mixed = box.dir() / "src" / "mixed-line.html";
    write_file(mixed, encoded("<html><head><title>书</title></head><body><h2>第一章 启程</h2><p>北风呼啸着穿过山谷。</p>",
                              "GBK") +
                          "<p>远处的村庄里亮起了点点灯火，母亲站在门口等着我们。</p>" +
                          encoded("<h2>第二章 远航</h2><p>我们走在回家的路上。</p></body></html>\n", "GBK"));
    auto r = preview(mixed);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string doubt = at(r.json(), "doubt").string;
    EXPECT_NE(doubt.find("第 1 行起有一段是 UTF-8 编码"), std::string::npos) << doubt;
    // The preview's doubt does not stop anything by itself; it is the commit without importAnyway
    // that refuses.
    r = commit(mixed);
    EXPECT_EQ(r.code(), "low_confidence") << r.out;
}

// The newline between paragraphs counts towards the limit: 30 + 1 + 49 = 80, so 49 of the 100
// letters in the second paragraph remain.
TEST_F(HtmlImport, PreviewCutsTheTextToEightyCharacters) {
    const std::string body(100, 'a');
    auto r = preview(page("<p>" + std::string(30, 'x') + "</p><p>" + body + "</p>"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const json::Value v = r.json();
    const auto& ch = at(v, "chapters").array;
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(at(ch[0], "title").string, "星海");  // no title element, no h1: the file's stem
    EXPECT_EQ(at(ch[0], "preview").string, std::string(30, 'x') + "\n" + std::string(49, 'a'));
    // An unbroken run of letters counts as one, however long, so 130 letters in two paragraphs
    // give 2. The count is taken on the text, not on its shortened preview.
    EXPECT_EQ(at(ch[0], "chars").uint_value, 2u);
}

// Each bad source goes through both commands, which must give the same code and the same opening
// words. The html commands are also handed other file types here, and the answer depends on the
// type of the file.
TEST_F(HtmlImport, Refusals) {
    struct Case {
        const char* name;
        fs::path path;
        const char* code;
        const char* message;  // prefix
    };
    // One byte is enough for these files: the .doc and the .cbz are refused for their type, and
    // the .epub because its content is no ZIP archive.
    write_file(box.dir() / "old.doc", "x");
    write_file(box.dir() / "book.epub", "x");
    write_file(box.dir() / "book.cbz", "x");
    fs::create_directories(box.dir() / "folder.html");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // If the importer opened it like a regular file, the test would hang instead of failing.
    ASSERT_EQ(::mkfifo((box.dir() / "pipe.html").c_str(), 0600), 0);
    // Sparse: its size is refused before anything is read.
    write_file(box.dir() / "huge.epub", "");
    // One byte above the bound, so the file is over it by the least possible amount.
    fs::resize_file(box.dir() / "huge.epub", app::MAX_IMPORT_SOURCE_BYTES + 1);
    const Case cases[] = {
        {"missing", box.dir() / "nowhere.html", "not_found", "文件不存在或已被移动"},
        {"folder", box.dir() / "folder.html", "io", "文件操作失败："},
        {"fifo", box.dir() / "pipe.html", "io", "文件操作失败：是一个管道（FIFO），不是普通文件"},
        {"huge", box.dir() / "huge.epub", "limit", "文件超过 1024 MiB，无法导入"},
        {"doc", box.dir() / "old.doc", "parse", "旧版 .doc 请先在 Word 里另存为 .docx 再导入"},
        {"unsupported", box.dir() / "book.cbz", "parse", "暂不支持的文件类型："},
        {"broken epub", box.dir() / "book.epub", "parse", "不是有效的 EPUB（ZIP）文件：不是 ZIP 压缩包"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = preview(c.path);
        EXPECT_EQ(p.exit_code, 1);
        EXPECT_EQ(p.code(), c.code);
        EXPECT_TRUE(p.message().starts_with(c.message)) << p.message();
        auto m = commit(c.path);
        EXPECT_EQ(m.code(), c.code);
        EXPECT_TRUE(m.message().starts_with(c.message)) << m.message();
        // The commit announces the reading step before it looks at the file, so even a missing
        // file gives this one event, and no later step is reported.
        EXPECT_EQ(progress(m), std::vector<std::string>{"read 0/3 读取文件"});
    }
    // An argument error is a bare JSON string, without the code and message that a failed import
    // carries.
    EXPECT_EQ(box.invoke("import_html_preview", "{}").json().string,
              "invalid args `sourcePath` for command `import_html_preview`: command import_html_preview missing "
              "required key sourcePath");
    // Here append is text where a boolean belongs. The call is turned down while its arguments are
    // decoded, before the import starts, which is why there is not even a reading event.
    auto bad = box.invoke("import_html_commit", R"({"sourcePath":"x.html","options":{"append":"yes"}})");
    EXPECT_TRUE(bad.json().is_string());
    EXPECT_TRUE(bad.events.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
}

// A commit that fails after the pictures were written takes them away again:
// a new book leaves no folder, an existing one keeps only what it had.
TEST_F(HtmlImport, FailedCommitLeavesNoFiles) {
    {
        // The trigger is stored in the database, so it outlives this connection and also acts in
        // the process started by invoke. The inner scope closes the connection before the commit
        // runs.
        auto conn = db();
        auto r = conn.exec_batch("CREATE TRIGGER block BEFORE INSERT ON chapters BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
        ASSERT_TRUE(r) << r.error().message;
    }
    const fs::path books = box.data_dir() / "books";
    auto r = commit(page());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.code(), "import");
    // The book's row goes as well, although only the insert of a chapter was blocked: all the rows
    // of one commit stand or fall together.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
    // Either state is accepted: the common folder may never have been made, or it may remain with
    // nothing in it.
    EXPECT_TRUE(!fs::exists(books) || fs::is_empty(books));

    // The trigger is still in force, so this commit fails too, now with a book that has a picture
    // of its own. The clean-up must remove just what this commit added and not the whole assets
    // folder.
    add_book("b", "旧书");
    write_file(books / "b" / "assets" / "keep.png", PNG);
    auto into = commit(page(), R"({"bookId":"b"})");
    EXPECT_EQ(into.exit_code, 1) << into.out;
    std::vector<std::string> left;
    // The walk yields folders as well as files, and a folder before its contents. With a single
    // entry at each level the order is fixed, so no sort is needed.
    for (const auto& e : fs::recursive_directory_iterator(books / "b")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"assets", "keep.png"}));
}

TEST_F(HtmlImport, CommitWritesTheBookItsChaptersAndPictures) {
    auto r = commit(page());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    const std::string task_id = at(v, "taskId").string;
    EXPECT_EQ(task_id.size(), 36u);
    // The number is the count of steps already done, so the last event reads 2/3; the end is told
    // by the command's result, not by a 3/3 event.
    EXPECT_EQ(progress(r), (std::vector<std::string>{"read 0/3 读取文件", "parse 1/3 解析到 3 章、2 张图片",
                                                    "write 2/3 写入数据库"}));
    // Each event's payload is itself JSON text. It carries the same task id as the final result,
    // which lets a listener match the two.
    for (const auto& [_, payload] : r.events) EXPECT_EQ(at(*json::parse(payload), "taskId").string, task_id);

    const json::Value& payload = at(v, "payload");
    EXPECT_EQ(keys(payload), (std::vector<std::string>{"bookId", "bookTitle", "chapters", "images", "kind",
                                                       "warnings", "words"}));
    EXPECT_EQ(at(payload, "warnings").array.size(), 3u);  // those of the preview
    const std::string book_id = at(payload, "bookId").string;
    EXPECT_EQ(at(payload, "bookTitle").string, "星海");
    EXPECT_EQ(at(payload, "kind").string, "html");
    EXPECT_EQ(at(payload, "chapters").uint_value, 3u);
    EXPECT_EQ(at(payload, "images").uint_value, 2u);  // gone.png has no file
    const store::Book b = book(book_id);
    EXPECT_EQ(at(v, "message").string, "已导入 3 章（" + std::to_string(b.word_count) + " 字）");
    EXPECT_EQ(static_cast<std::int64_t>(at(payload, "words").uint_value), b.word_count);
    EXPECT_EQ(b.author, "张三");
    EXPECT_EQ(b.language, "zh-CN");
    EXPECT_EQ(b.description, "简介");

    // Pictures are stored by content inside the book's folder, and the
    // chapters point at the stored files.
    const std::string png = "assets/" + core::sha256_hex(PNG).substr(0, 12) + ".png";
    // The name depends only on the content: 12 hex digits of the hash, then the extension. The
    // original names a.png and up.gif are not kept.
    const std::string gif = "assets/" + core::sha256_hex(GIF).substr(0, 12) + ".gif";
    const fs::path dir = box.data_dir() / "books" / book_id;
    EXPECT_EQ(read_file(dir / png), PNG);
    EXPECT_EQ(read_file(dir / gif), GIF);
    std::vector<std::string> stored;
    // The walk covers the folder of all books, but paths are taken relative to this book's. A file
    // left anywhere else would appear with a leading .. and break the comparison.
    for (const auto& e : fs::recursive_directory_iterator(box.data_dir() / "books")) {
        if (e.is_regular_file()) stored.push_back(fs::relative(e.path(), dir).string());
    }
    // The order in which a directory is walked is unspecified, so the list is sorted before it is
    // compared.
    std::sort(stored.begin(), stored.end());
    // The expected list is written by hand with the PNG first, which holds only while its hash
    // sorts before the GIF's. After a change to either constant the two may have to be swapped.
    EXPECT_EQ(stored, (std::vector<std::string>{png, gif}));
    // The page shows a.png twice, but it has one row, like its one file.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE kind = 'image'"), 2);

    const auto rows = chapters(book_id);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].title, "前言");
    EXPECT_EQ(rows[1].title, "第一章 启程");
    // Both uses of the picture point at the same stored file.
    EXPECT_NE(rows[1].content_html.find("<img src=\"" + png + "\" /><img src=\"" + png + "\" />"), std::string::npos)
        << rows[1].content_html;
    EXPECT_NE(rows[2].content_html.find("<img src=\"" + gif + "\" />"), std::string::npos) << rows[2].content_html;
    // A picture that could not be taken keeps its tag and its original src.
    EXPECT_NE(rows[2].content_html.find("<img src=\"gone.png\" />"), std::string::npos);
    EXPECT_EQ(rows[2].level, 1);
    // Chapters are numbered from 1, so the third one has 3.
    EXPECT_EQ(rows[2].sort_no, 3);
}

TEST_F(HtmlImport, CommitTitleAndAuthorOfANewBook) {
    struct Case {
        const char* options;
        const char* title;
        const char* author;
    };
    // A blank title counts as none given, and a real one is trimmed at both ends. In the last case
    // a null title and the given author both yield to the page's values. The key book_id is not
    // read as bookId: an unknown book there would make the commit fail.
    const Case cases[] = {
        {R"({"bookTitle":" \t "})", "星海", "张三"},
        {R"({"bookTitle":" 新标题 ","author":"李四"})", "新标题", "李四"},
        {R"({"bookTitle":null,"author":"Calibre","book_id":"x","createBook":true,"append":false})", "星海", "张三"},
    };
    const fs::path path = page();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto r = commit(path, c.options);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const json::Value v = r.json();
        const store::Book b = book(at(at(v, "payload"), "bookId").string);
        EXPECT_EQ(b.title, c.title);
        EXPECT_EQ(b.author, c.author);
    }
    // The same page imported three times makes three books; nothing is merged by path, title or
    // content.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 3);
}

// With a bookId the chapters are added after those already there: c1 keeps number 1 and the page's
// three become 2, 3 and 4. The existing book keeps its title, and the bookTitle passed along is
// ignored.
TEST_F(HtmlImport, CommitIntoAnExistingBook) {
    add_book("b", "旧书");
    add_chapter("b", "c1", 1, "", 1, "旧文");
    const fs::path path = page();
    auto r = commit(path, R"({"bookId":"b","bookTitle":"不用"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const json::Value v = r.json();
    EXPECT_EQ(at(at(v, "payload"), "bookId").string, "b");
    EXPECT_EQ(at(at(v, "payload"), "bookTitle").string, "旧书");
    const auto rows = chapters("b");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, "c1");
    EXPECT_EQ(rows[3].sort_no, 4);
    EXPECT_EQ(rows[3].title, "第二章 远航");

    auto unknown = commit(path, R"({"bookId":"nobody"})");
    EXPECT_EQ(unknown.code(), "import");
    EXPECT_EQ(unknown.message(), "目标书籍不存在");
    // The target book is looked up only after the page has been parsed, so both earlier events are
    // sent, but the writing step is never announced.
    EXPECT_EQ(progress(unknown), (std::vector<std::string>{"read 0/3 读取文件", "parse 1/3 解析到 3 章、2 张图片"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 1);
}

// A hostile page cannot pull the computer's files into the book, nor hang the
// import on a FIFO or a device: only pictures in regular files inside its own
// folder are taken, everything else is a missing image.
TEST_F(HtmlImport, PicturesComeOnlyFromThePagesFolder) {
    const fs::path dir = box.dir() / "src";
    write_file(dir / "img" / "a.png", PNG);
    write_file(dir / "notes.txt", "root:x:0:0");
    // The extra text sets this picture's bytes apart from those of a.png, so a stored copy would
    // show in the comparison of contents at the end.
    write_file(box.dir() / "secret.png", PNG + "secret");
    // Both links have harmless names inside the folder but lead outside it. They are refused for
    // where they lead, so comparing the written path alone would not be enough. Reading /dev/zero
    // would never reach an end.
    fs::create_symlink(box.dir() / "secret.png", dir / "link.png");
    fs::create_symlink("/dev/zero", dir / "zero.png");
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    write_file(dir / "big.png", PNG);
    // Past the bound of a picture file on every road; sparse: nothing of it is written.
    fs::resize_file(dir / "big.png", std::uintmax_t{257} << 20);
    const fs::path path = dir / "evil.html";
    write_file(path,
               "<p>正文</p><img src='img/a.png'><img src='/etc/passwd'><img src='../secret.png'>"
               "<img src='../../../../../../etc/shadow'><img src='/proc/self/environ'><img src='/dev/zero'>"
               "<img src='link.png'><img src='zero.png'><img src='fifo.png'><img src='notes.txt'><img src='big.png'>"
               "<img src='fifo.png'>");

    auto p = preview(path);
    ASSERT_EQ(p.exit_code, 0) << p.out;
    const json::Value pv = p.json();
    EXPECT_EQ(at(pv, "images").uint_value, 1u);  // a.png: what the commit will store
    std::vector<std::string> warnings;
    for (const auto& w : at(pv, "warnings").array) warnings.push_back(w.string);
    const std::string outside = "图片不在网页所在的文件夹内，已跳过：";
    // The page has 12 image tags with 11 different sources. One is taken, and the other 10 are
    // listed in page order, 7 as outside the folder and 3 for what the file is. The source is
    // quoted as the page wrote it, so a link's target is not revealed.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            outside + "/etc/passwd", outside + "../secret.png",
                            outside + "../../../../../../etc/shadow", outside + "/proc/self/environ",
                            outside + "/dev/zero", outside + "link.png", outside + "zero.png",
                            // One word for each file left out, however often it is shown.
                            "图片已跳过：fifo.png（是一个管道（FIFO），不是普通文件）", "图片已跳过：notes.txt（不是可识别的图片格式）",
                            "图片已跳过：big.png（文件超过 256 MiB）"}));

    auto r = commit(path);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    EXPECT_EQ(at(at(v, "payload"), "images").uint_value, 1u);
    const std::string book_id = at(at(v, "payload"), "bookId").string;
    std::vector<std::string> stored;
    for (const auto& e : fs::recursive_directory_iterator(box.data_dir() / "books" / book_id)) {
        if (e.is_regular_file()) stored.push_back(read_file(e.path()));
    }
    // Contents are compared instead of names, which shows that the single stored file is a.png and
    // not one of the others under a new name.
    EXPECT_EQ(stored, std::vector<std::string>{PNG});
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
}

// 400,000 nested tags once crashed the import in the parser's recursive
// clean-up: the page is flattened, imported, and says so.
TEST_F(HtmlImport, DeeplyNestedPageIsFlattened) {
    std::string html = "<title>深</title>";
    // The tags are never closed, so each one nests inside the one before and the text ends up at
    // the greatest depth.
    for (int i = 0; i < 400000; ++i) html += "<b>";
    html += "最深处";
    const fs::path path = page(html);
    auto p = preview(path);
    ASSERT_EQ(p.exit_code, 0) << p.out;
    EXPECT_EQ(at(p.json(), "warnings").array.at(0).string, "网页标签嵌套过深，超出的层级已忽略");
    auto r = commit(path);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto rows = chapters(at(at(r.json(), "payload"), "bookId").string);
    ASSERT_EQ(rows.size(), 1u);
    // Flattening drops levels, not content: the innermost text must still arrive.
    EXPECT_EQ(rows[0].content_text, "最深处");
}

// The body holds only a space, which makes no chapter. That is a warning and not an error, so the
// commit still creates a book, titled from the page.
TEST_F(HtmlImport, AnEmptyPageGivesABookWithoutChapters) {
    const fs::path path = page("<html><head><title>空页</title></head><body> </body></html>");
    auto p = preview(path);
    ASSERT_EQ(p.exit_code, 0);
    const json::Value pv = p.json();
    EXPECT_EQ(at(pv, "chapterCount").uint_value, 0u);
    EXPECT_EQ(at(pv, "warnings").array.at(0).string, "正文为空，没有解析出章节");
    auto r = commit(path);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const json::Value v = r.json();
    EXPECT_EQ(at(v, "message").string, "已导入 0 章（0 字）");
    EXPECT_EQ(book(at(at(v, "payload"), "bookId").string).title, "空页");
}

}  // namespace
}  // namespace kordo::testing
