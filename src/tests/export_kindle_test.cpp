// The Kindle exports through `kordo invoke`: the written files read back,
// the exports rows, awkward books and refusals.

#include <gtest/gtest.h>

#include "epub-core/src/mobi_records.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "epub-core/tests/kindle_test_util.hpp"
#include "src/commands/export_kindle.hpp"
#include "src/tests/export_test_util.hpp"

namespace kordo::app::testing {
namespace {

using kordo::testing::contains;
using kordo::testing::PalmFile;

PalmFile written(const fs::path& p) { return PalmFile(kordo::testing::read_file(p)); }

TEST(ExportKindle, BothFormatsWriteRecordAndAnswer) {
    ExportLibrary lib;
    lib.exec("UPDATE books SET title = '书 & <名> \"引\" 😀', language = 'zh-CN', extra_css = '@charset \"x\";' "
             "WHERE id = ?1",
             lib.book);
    for (const std::string format : {"azw3", "mobi"}) {
        const fs::path out = lib.box.dir() / "新建" / ("书." + format);  // folder made by the command
        auto r = lib.call("export_" + format, lib.args(out, format == "azw3" ? R"(,"options":{"extraCss":"q{}"})" : ""));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(r.events.empty());
        const auto answer = r.json();
        EXPECT_EQ(str(answer, "message"), format == "azw3" ? "已生成 AZW3（3 章）" : "已生成 MOBI（3 章）");
        expect_clean_payload(answer, out, 3);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports WHERE book_id = ?1 AND format = ?2 AND path = ?3 AND "
                            "status = 'done' AND options_json = '{}' AND bytes = ?4",
                            lib.book, format, out.string(), static_cast<std::int64_t>(fs::file_size(out))),
                  1);

        const PalmFile f = written(out);
        const std::size_t n = f.text_records();
        const std::size_t cover = n + (format == "azw3" ? 7 : 1);
        EXPECT_EQ(f.mobi(92), cover);
        EXPECT_EQ(f.records[cover].substr(0, 4), "\xFF\xD8\xFF\xE0");  // the stored JPEG
        EXPECT_EQ(f.exth_value(503), "书 & <名> \"引\" 😀");
        EXPECT_EQ(f.exth_value(100), "作者");
        EXPECT_EQ(f.mobi(76), 4u);
        const std::string text = f.text();
        EXPECT_TRUE(contains(text, "书 &amp; &lt;名&gt; &quot;引&quot; 😀"));
        EXPECT_TRUE(contains(text, "二章"));
        if (format == "azw3") {
            EXPECT_TRUE(contains(text, "<section id=\"c2\" style=\"page-break-before:always;\">\n  <h2>第一节</h2>"));
            EXPECT_TRUE(contains(text, "q{}"));
            EXPECT_FALSE(contains(text, "@charset"));
        } else {
            EXPECT_TRUE(contains(text, ">第一节</h2>"));
        }
    }
    EXPECT_EQ(lib.text_of("SELECT status FROM books WHERE id = ?1"), "draft");  // unchanged
    EXPECT_EQ(std::distance(fs::directory_iterator(lib.box.dir() / "新建"), fs::directory_iterator()), 2);
}

TEST(ExportKindle, AwkwardBooks) {
    ExportLibrary lib;
    // A missing cover file, a blank title and author and no chapters at all.
    fs::remove(lib.books() / lib.book / "assets/cover-1.jpg");
    lib.exec("DELETE FROM chapters WHERE book_id = ?1", lib.book);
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
        EXPECT_EQ(warnings, (std::vector<std::string>{"书名为空，已写入占位标题「未命名书籍」，请到书籍信息里补全书名",
                                                      "作者为空，已写入占位作者「未知作者」，请到书籍信息里补全作者",
                                                      "没有章节，导出的 " + upper + " 只有封面页"}));
        const PalmFile f = written(out);
        EXPECT_EQ(f.mobi(92), core::MOBI_NONE);
        EXPECT_EQ(f.exth_value(503), "未命名书籍");
        EXPECT_EQ(f.records.back(), core::EOF_RECORD);
    }

    // Many nested chapters: every title reaches the text, in order.
    ExportLibrary big;
    big.exec("DELETE FROM chapters WHERE book_id = ?1", big.book);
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
    kordo::testing::write_file(lib.box.dir() / "file", "x");
    fs::create_directories(lib.box.dir() / "taken.azw3" / "x");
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
    for (const auto& e : fs::directory_iterator(lib.box.dir())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
    EXPECT_FALSE(fs::exists("/tmp/x.azw3"));
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports"), 0);
}

}  // namespace
}  // namespace kordo::app::testing
