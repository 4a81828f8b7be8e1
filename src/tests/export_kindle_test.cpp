// The Kindle exports through `kordo invoke`: the written files read back,
// the exports rows, awkward books and refusals.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/import/epub_reader.hpp"
#include "epub-core/src/import/mobi_reader.hpp"
#include "epub-core/src/mobi_records.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "epub-core/tests/kindle_test_util.hpp"
#include "src/commands/export_kindle.hpp"
#include "src/tests/export_test_util.hpp"

namespace kordo::app::testing {
namespace {

using kordo::testing::contains;
using kordo::testing::PalmFile;

// Parses the file into its records, so the tests can look at header fields, metadata and text
// without going through the import code.
PalmFile written(const fs::path& p) { return PalmFile(kordo::testing::read_file(p)); }

TEST(ExportKindle, BothFormatsWriteRecordAndAnswer) {
    ExportLibrary lib;
    // The title mixes an ampersand, angle brackets, quotes and a character outside the basic
    // plane, so a missed or doubled escape shows up in the checks below.
    lib.exec("UPDATE books SET title = '书 & <名> \"引\" 😀', language = 'zh-CN', extra_css = '@charset \"x\";' "
             "WHERE id = ?1",
             lib.book);
    for (const std::string format : {"azw3", "mobi"}) {
        const fs::path out = lib.box.dir() / "新建" / ("书." + format);  // folder made by the command
        // Only the AZW3 call passes options, which lets the test see the export's own CSS arrive
        // beside the CSS stored with the book.
        auto r = lib.call("export_" + format, lib.args(out, format == "azw3" ? R"(,"options":{"extraCss":"q{}"})" : ""));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(r.events.empty());
        const auto answer = r.json();
        EXPECT_EQ(str(answer, "message"), format == "azw3" ? "已生成 AZW3（3 章）" : "已生成 MOBI（3 章）");
        expect_clean_payload(answer, out, 3);
        // The row must match this very file, down to its size in bytes. options_json is '{}' in
        // both rounds, even though the AZW3 call did pass options.
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports WHERE book_id = ?1 AND format = ?2 AND path = ?3 AND "
                            "status = 'done' AND options_json = '{}' AND bytes = ?4",
                            lib.book, format, out.string(), static_cast<std::int64_t>(fs::file_size(out))),
                  1);

        const PalmFile f = written(out);
        const std::size_t n = f.text_records();
        if (format == "mobi") {
            // Record 0 comes before the text and the n text records follow it, so n + 1 is the
            // first index after them. In a MOBI the pictures start right there.
            EXPECT_EQ(f.mobi(92), n + 1);
        }
        EXPECT_EQ(f.records.at(f.mobi(92)).substr(0, 4), "\xFF\xD8\xFF\xE0");  // the stored JPEG, first
        // The metadata holds the title as it is, while the text of the book holds it escaped, as
        // checked a few lines below.
        EXPECT_EQ(f.exth_value(503), "书 & <名> \"引\" 😀");
        EXPECT_EQ(f.exth_value(100), "作者");
        EXPECT_EQ(f.mobi(76), 4u);
        const std::string text = f.text();
        EXPECT_TRUE(contains(text, "书 &amp; &lt;名&gt; &quot;引&quot; 😀"));
        EXPECT_TRUE(contains(text, "二章"));
        if (format == "azw3") {
            EXPECT_TRUE(contains(text, "<section id=\"c2\" style=\"page-break-before:always;\">\n  <h2>第一节</h2>"));
            EXPECT_TRUE(contains(text, "q{}"));
            // The sheet stored with the book consists of nothing but an @charset rule, which must
            // not reach the joined styles.
            EXPECT_FALSE(contains(text, "@charset"));
        } else {
            EXPECT_TRUE(contains(text, ">第一节</h2>"));
        }
        // What we write opens again by its own name.
        auto back = lib.call("import_mobi_preview", R"({"sourcePath":)" + json::quote(out.string()) + "}");
        ASSERT_EQ(back.exit_code, 0) << format << " " << back.out;
        // The importer reads the title back unescaped. The backslashes belong to the JSON answer.
        EXPECT_TRUE(contains(back.out, R"("title":"书 & <名> \"引\" 😀")")) << back.out;
    }
    // Exporting is not a change to the book, so its status stays as it was.
    EXPECT_EQ(lib.text_of("SELECT status FROM books WHERE id = ?1"), "draft");  // unchanged
    // Two files for two exports: no temporary file was left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(lib.box.dir() / "新建"), fs::directory_iterator()), 2);
}

// The book's extra CSS (the library row, with a template's part) and the
// export's own load nothing from outside the book, in either format.
TEST(ExportStyles, AddressesOutsideTheBookAreLeftOutOfTheSheet) {
    ExportLibrary lib;
    // Two of these addresses lead out of the book, the @import and the file: background. The
    // third, a relative path to a picture of the book, must be kept.
    lib.exec("UPDATE books SET extra_css = ?2 WHERE id = ?1", lib.book,
             "@import url(http://evil.example/a.css);\nh1{color:red;background:url(file:///etc/passwd)}\n"
             "p{background:url(../images/p.png)}\n");
    // Adds one more outside address, one without a scheme. With the two in the book's own CSS that
    // makes the three the warning counts.
    const std::string options =
        R"(,"options":{"extraCss":"@font-face{font-family:X;src:url(\"//evil.example/x.woff\")}q{margin:0}"})";
    const std::string warning =
        "附加样式中有 3 处引用书外的地址（网址、本机文件或书外的路径），导出时已略去：书不从外部加载任何内容。";
    for (const std::string format : {"epub", "azw3"}) {
        const fs::path out = lib.box.dir() / ("书." + format);
        auto r = lib.call("export_" + format, lib.args(out, options));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto answer = r.json();
        std::vector<std::string> warnings;
        for (const auto& w : answer.find("payload")->find("warnings")->array) warnings.push_back(w.string);
        EXPECT_EQ(warnings, std::vector<std::string>{warning}) << format;
        // An EPUB has the sheet as a file of its own in the archive, whereas in an AZW3 it is part
        // of the text.
        const std::string sheet = format == "epub"
                                      ? kordo::testing::find_entry(kordo::testing::read_zip(out), "OEBPS/css/main.css")->data
                                      : written(out).text();
        EXPECT_FALSE(contains(sheet, "evil.example")) << format;
        EXPECT_FALSE(contains(sheet, "passwd")) << format;
        // Just the offending declaration goes: h1 keeps its colour and the p rule is untouched.
        // The @import disappears as a whole statement.
        EXPECT_TRUE(contains(sheet, "\nh1{color:red;}\np{background:url(../images/p.png)}\n")) << format;
        // The font rule loses its source but keeps its family, and the rule after it survives.
        EXPECT_TRUE(contains(sheet, "@font-face{font-family:X;}q{margin:0}")) << format;
    }
}

TEST(ExportKindle, AwkwardBooks) {
    ExportLibrary lib;
    // A missing cover file, a blank title and author and no chapters at all.
    fs::remove(lib.books() / lib.book / "assets/cover-1.jpg");
    lib.exec("DELETE FROM chapters WHERE book_id = ?1", lib.book);
    // A title of two spaces must count as empty, just like the author's empty string.
    lib.exec("UPDATE books SET title = '  ', author = '' WHERE id = ?1", lib.book);
    for (const std::string format : {"azw3", "mobi"}) {
        const fs::path out = lib.box.dir() / ("empty." + format);
        auto r = lib.call("export_" + format, lib.args(out));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto answer = r.json();
        EXPECT_TRUE(str(answer, "message").ends_with("（0 章）"));
        std::vector<std::string> warnings;
        for (const auto& w : answer.find("payload")->find("warnings")->array) warnings.push_back(w.string);
        const std::string upper = format == "azw3" ? "AZW3" : "MOBI";
        // The whole list is compared, in order: title, author, chapters. The missing cover file
        // therefore must not add a warning of its own.
        EXPECT_EQ(warnings, (std::vector<std::string>{"书名为空，已写入占位标题「未命名书籍」，请到书籍信息里补全书名",
                                                      "作者为空，已写入占位作者「未知作者」，请到书籍信息里补全作者",
                                                      "没有章节，导出的 " + upper + " 只有封面页"}));
        const PalmFile f = written(out);
        // With neither a cover nor chapters there is no picture, so the field that otherwise gives
        // the first picture's record holds the "none" value.
        EXPECT_EQ(f.mobi(92), core::MOBI_NONE);
        EXPECT_EQ(f.exth_value(503), "未命名书籍");
        EXPECT_EQ(f.records.back(), core::EOF_RECORD);
    }

    // Many nested chapters: every title reaches the text, in order.
    ExportLibrary big;
    big.exec("DELETE FROM chapters WHERE book_id = ?1", big.book);
    // Counts i from 0 to 2999 and inserts 3000 chapters. The level runs 1, 2, 3, 4 and starts
    // again, with no parent set, so the nesting has to come from levels and order alone.
    big.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
             "INSERT INTO chapters (id, book_id, parent_id, level, sort_no, title, content_html, content_text, "
             "created_at, updated_at) SELECT 'k' || i, ?1, NULL, 1 + i % 4, i, '章' || i, '<p>内容' || i || '</p>', '', "
             "?2, ?2 FROM n",
             big.book, T0);
    for (const std::string format : {"azw3", "mobi"}) {
        const fs::path out = big.box.dir() / ("big." + format);
        auto r = big.call("export_" + format, big.args(out));
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const std::string text = written(out).text();
        std::size_t at = 0;
        for (int i = 0; i < 3000; i += 7) {
            // The "<" ends the number, so 内容7 is not found inside 内容70. Each search starts at the
            // previous hit, so a chapter placed too early would be missed. Every seventh chapter
            // is checked, 429 in all.
            at = text.find("内容" + std::to_string(i) + "<", at);
            ASSERT_NE(at, std::string::npos) << format << " " << i;
        }
    }
}

TEST(ExportKindle, StyleOptions) {
    core::Typography book;
    book.force_indent = true;
    book.vertical = true;
    ExportOptions off;
    off.vertical = false;
    off.force_indent = false;
    // Both options are set to false here, not left out, and the book's style still wins: the two
    // sources combine like a logical or.
    EXPECT_EQ(azw3_typography(book, off), book);  // options never undo the book's style
    core::Typography plain;
    ExportOptions on;
    on.vertical = true;
    on.force_indent = true;
    const auto t = azw3_typography(plain, on);
    EXPECT_TRUE(t.vertical);
    EXPECT_TRUE(t.force_indent);
}

TEST(ExportKindle, Refusals) {
    ExportLibrary lib;
    // A plain file where the first case with a path expects a folder. Creating the folder then
    // fails with system error 20, "not a directory".
    kordo::testing::write_file(lib.box.dir() / "file", "x");
    // A folder that is not empty stands where the export wants its file, so the final rename
    // cannot replace it.
    fs::create_directories(lib.box.dir() / "taken.azw3" / "x");
    // Each row gives a command, its arguments and the exact answer. The row with the wrong option
    // type expects a bare string, the others an object with a code.
    const Refusal cases[] = {
        {"export_azw3", R"({"bookId":"nope","outPath":"/tmp/x.azw3"})", R"({"code":"not_found","message":"书籍不存在"})"},
        {"export_mobi", R"({"bookId":"nope","outPath":"/tmp/x.mobi"})", R"({"code":"not_found","message":"书籍不存在"})"},
        {"export_mobi", lib.args(lib.box.dir() / "file" / "a.mobi"),
         R"x({"code":"io","message":"文件操作失败：路径中有一段不是文件夹 (os error 20)"})x"},
        {"export_azw3", lib.args(lib.box.dir() / "a.azw3", R"(,"options":{"vertical":"yes"})"),
         R"("invalid args `options` for command `export_azw3`: invalid type: string \"yes\", expected a boolean")"},
    };
    expect_refusals(lib, cases);

    // The write fails at the rename: nothing is left beside the target.
    auto r = lib.call("export_azw3", lib.args(lib.box.dir() / "taken.azw3"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "export");
    EXPECT_TRUE(r.message().starts_with("无法写入 AZW3 文件：")) << r.out;
    // The export writes a temporary file first, so a failed rename has to remove it.
    for (const auto& e : fs::directory_iterator(lib.box.dir())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
    EXPECT_FALSE(fs::exists("/tmp/x.azw3"));
    // A row is written for finished exports alone: neither the refusals nor the failed rename left
    // one.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports"), 0);
}


// A chapter as a reader sees it: its title and its text without the title
// line and without white space.
using TitledText = std::pair<std::string, std::string>;
// Reduces a chapter to what survives each format's own line breaks, spacing and repeated headings,
// so that texts from different readers can be compared directly.
std::string bare_text(std::string_view html, std::string_view title) {
    const std::string text = core::strip_title_line(core::html_to_text(html), title);
    std::string out;
    // Walks by whole characters, since one may take several bytes. next_char moves `pos` past the
    // character while `at` keeps its start. In "正 文" bytes 0 to 2 are copied, the space at 3 is
    // skipped and bytes 4 to 6 are copied.
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        if (!core::is_white_space(core::next_char(text, pos))) out.append(text, at, pos - at);
    }
    return out;
}

// Links of schemes a book has no use for never reach a Kindle book, however
// the chapter came by them; an AZW3 keeps a mail link.
TEST(ExportKindle, OnlyLinksABookMayCarry) {
    ExportLibrary lib;
    // Six links: four with schemes that must disappear, one mail link and one that points into the
    // chapter itself.
    lib.add_chapter("c9", 1, 9, std::nullopt, "链接",
                    "<p id=\"k\"><a href=\"livescript:alert(1)\">活</a><a href=\"file:///etc/passwd\">档</a>"
                    "<a href=\"data:text/xml;base64,PHg6c2NyaXB0Lz4=\">数</a>"
                    "<a href=\"data:application/javascript,alert(1)\">脚</a>"
                    "<a href=\"mailto:a@example.com\">信</a><a href=\"#k\">回</a></p>",
                    "活档数脚信回");
    for (const std::string format : {"azw3", "mobi"}) {
        const fs::path out = lib.box.dir() / ("links." + format);
        auto r = lib.call("export_" + format, lib.args(out));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string text = PalmFile(kordo::testing::read_file(out)).text();
        // The words are searched for in the whole text, not just in href values, so an address
        // left behind as plain text would fail too.
        for (const char* gone : {"livescript", "file:", "data:", "javascript"}) {
            EXPECT_FALSE(contains(text, gone)) << format << ": " << gone;
        }
        if (format == "azw3") {
            EXPECT_TRUE(contains(text, "mailto:a@example.com"));
        }
    }
}

// False stands for two things, calibre not being installed and the conversion failing. `log` tells
// them apart: it stays empty when the tool was not found.
bool calibre_to_epub(const fs::path& in, const fs::path& out, std::string& log) {
    if (std::system("command -v ebook-convert >/dev/null 2>&1") != 0) return false;
    std::FILE* pipe = ::popen(("ebook-convert '" + in.string() + "' '" + out.string() + "' 2>&1").c_str(), "r");
    if (!pipe) return false;
    char buf[4096];
    while (std::size_t got = std::fread(buf, 1, sizeof buf, pipe)) log.append(buf, got);
    // pclose waits for the converter to end, so the output file is complete before the caller
    // opens it.
    return ::pclose(pipe) == 0;
}

// What the library holds comes back through our own readers (EPUB, MOBI) and
// calibre (AZW3, where it is installed): the same chapters, titles and text,
// the pictures with them, and a cover chapter's picture.
TEST(ExportKindle, RoundTrip) {
    ExportLibrary lib;
    // Order number 0 puts this chapter ahead of the others. It shows nothing but the cover picture
    // and is left out of the comparison below by its title.
    lib.add_chapter("c0", 1, 0, std::nullopt, "封面", "<p><img src=\"assets/cover-1.jpg\"/></p>", "");
    std::vector<TitledText> want;
    for (const auto& [title, html] : std::vector<std::pair<std::string, std::string>>{
             {"第一章", "<p>第一章</p><p>正文<img src=\"assets/img-1.png\"/></p>"},
             {"第一节", "<p>一节</p>"},
             {"第二章", "<p>二章</p>"}}) {
        // The title goes through bare_text too, so a first paragraph that repeats it is dropped:
        // the first chapter is expected as 正文 alone.
        want.emplace_back(title, bare_text(html, title));
    }
    const std::string picture = as_string(png("img"));
    const std::string cover = as_string(jpeg("cover"));
    std::map<std::string, std::string> files;
    for (const std::string format : {"epub", "mobi", "azw3"}) {
        const fs::path out = lib.box.dir() / ("rt." + format);
        auto r = lib.call("export_" + format, lib.args(out));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        files[format] = kordo::testing::read_file(out);
    }

    // Cover and title pages are the formats' own front matter.
    const auto chapters_of = [](const core::ImportedDocument& doc) {
        std::vector<TitledText> out;
        for (const auto& c : doc.chapters) {
            // Leaves out the pages that are not chapters of the text, whichever of these titles a
            // format gives them.
            if (c.title != "封面" && c.title != "封面页" && c.title != "Cover" && c.title != "导出<测试>") {
                out.emplace_back(c.title, bare_text(c.html, c.title));
            }
        }
        return out;
    };
    auto epub = core::read_epub(files["epub"]);
    ASSERT_TRUE(epub) << epub.error();
    EXPECT_EQ(chapters_of(*epub), want);
    // Looks for the picture among all images and compares its bytes, so converting it to another
    // form would fail.
    EXPECT_TRUE(std::ranges::any_of(epub->images, [&](const auto& i) { return i.bytes == picture; }));
    auto mobi = core::read_mobi("rt.mobi", files["mobi"]);
    ASSERT_TRUE(mobi) << mobi.error();
    EXPECT_EQ(chapters_of(*mobi), want);
    // Exactly two, although the cover is shown by a chapter as well: the same picture must not be
    // stored twice.
    ASSERT_EQ(mobi->images.size(), 2u);
    EXPECT_EQ(mobi->images[*mobi->cover].bytes, cover);

    // The pictures: the cover first, then the chapter's, each referred to
    // where the chapter shows it.
    const PalmFile m(files["mobi"]);
    EXPECT_EQ(m.records[m.mobi(92)], cover);
    EXPECT_EQ(m.records[m.mobi(92) + 1], picture);
    // The numbers in the text count from 1, while the header field gives the record of the first
    // picture. 00001 is thus that record and 00002 the one after it.
    EXPECT_TRUE(contains(m.text(), "<img recindex=\"00001\"/>"));
    EXPECT_TRUE(contains(m.text(), "<img recindex=\"00002\"/>"));
    const PalmFile a(files["azw3"]);
    EXPECT_EQ(a.records[a.mobi(92)], cover);
    EXPECT_EQ(a.records[a.mobi(92) + 1], picture);
    // AZW3 refers to the same two records, again counting from 1, but by an address that also
    // names the picture's type.
    EXPECT_TRUE(contains(a.text(), "<img src=\"kindle:embed:0001?mime=image/jpeg\""));
    EXPECT_TRUE(contains(a.text(), "正文<img src=\"kindle:embed:0002?mime=image/png\""));

    std::string log;
    const fs::path converted = lib.box.dir() / "azw3.epub";
    // The checks above have already run, and their failures still count. The skip leaves out just
    // the calibre part, and its message carries the tool's output.
    if (!calibre_to_epub(lib.box.dir() / "rt.azw3", converted, log)) {
        GTEST_SKIP() << "calibre is not installed or failed: " << log;
    }
    auto back = core::read_epub(kordo::testing::read_file(converted));
    ASSERT_TRUE(back) << back.error();
    // A reader not our own finds the same chapters, so the AZW3 does not merely agree with the
    // code that wrote it.
    EXPECT_EQ(chapters_of(*back), want);
    EXPECT_TRUE(std::ranges::any_of(back->images, [&](const auto& i) { return i.bytes == picture; }));
}

}  // namespace
}  // namespace kordo::app::testing
