// The export commands, run through `kordo invoke` against a library the test
// arranges, and the written files read back.

#include <gtest/gtest.h>

#include "epub-core/tests/epub_test_util.hpp"
#include "src/commands/export.hpp"
#include "src/tests/export_test_util.hpp"

namespace kordo::app::testing {
namespace {

using kordo::testing::contains;
using kordo::testing::find_entry;
using kordo::testing::read_zip;
using kordo::testing::well_formed_xml;

TEST(ExportEpub, WritesTheBookRecordsItAndReportsSteps) {
    ExportLibrary lib;
    const fs::path out = lib.box.dir() / "out" / "新建" / "书.epub";  // folders made by the command
    auto r = lib.call("export_epub", lib.args(out, R"(,"options":{"format":"epub_apple","unknown":1})"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto answer = r.json();
    ASSERT_EQ(answer.object.size(), 3u);
    EXPECT_EQ(answer.object[0].first, "taskId");
    const std::string task = str(answer, "taskId");
    EXPECT_EQ(task.size(), 36u);
    EXPECT_EQ(str(answer, "message"), "已生成 导出<测试>");
    expect_clean_payload(answer, out, 3);

    std::vector<std::string> progress;
    for (const auto& [name, body] : r.events) {
        ASSERT_EQ(name, "task://progress");
        auto ev = json::parse(body);
        ASSERT_TRUE(ev);
        EXPECT_EQ(str(*ev, "taskId"), task);
        EXPECT_EQ(ev->find("total")->uint_value, 3u);
        progress.push_back(str(*ev, "phase") + std::to_string(ev->find("current")->uint_value) + str(*ev, "message"));
    }
    EXPECT_EQ(progress, (std::vector<std::string>{"render0准备章节", "pack1生成 EPUB 包", "write3写入文件"}));

    auto entries = read_zip(out);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "mimetype");
    EXPECT_EQ(entries[0].method, ZIP_CM_STORE);
    EXPECT_EQ(entries[0].data, "application/epub+zip");
    EXPECT_EQ(entries[1].name, "META-INF/container.xml");
    EXPECT_TRUE(contains(entries[1].data, "full-path=\"OEBPS/content.opf\""));
    EXPECT_EQ(find_entry(entries, "OEBPS/images/img-1.png")->data, as_string(png("img")));
    EXPECT_EQ(find_entry(entries, "OEBPS/images/cover-1.jpg"), nullptr);
    EXPECT_EQ(find_entry(entries, "OEBPS/images/cover.jpg")->data, as_string(jpeg("cover")));
    for (const auto& e : entries) {
        if (e.name != "mimetype" && !e.name.starts_with("OEBPS/images/") && !e.name.ends_with(".css")) {
            EXPECT_TRUE(well_formed_xml(e.data)) << e.name << "\n" << e.data;
        }
    }
    const std::string& opf = find_entry(entries, "OEBPS/content.opf")->data;
    EXPECT_TRUE(contains(opf, "<dc:title>导出&lt;测试&gt;</dc:title>"));
    EXPECT_TRUE(contains(opf, "<dc:creator>作者</dc:creator>"));
    EXPECT_TRUE(contains(opf, "<item id=\"img-0001\" href=\"images/img-1.png\" media-type=\"image/png\"/>"));
    EXPECT_TRUE(contains(opf, "<itemref idref=\"ch-0003\" linear=\"yes\"/>"));
    const std::string& ch1 = find_entry(entries, "OEBPS/text/chapter-0001.xhtml")->data;
    EXPECT_TRUE(contains(ch1, "src=\"../images/img-1.png\"")) << ch1;
    EXPECT_TRUE(contains(ch1, "<span id=\"page-1\"></span>"));
    EXPECT_TRUE(contains(find_entry(entries, "OEBPS/nav.xhtml")->data,
                         "        <ol>\n          <li><a href=\"text/chapter-0002.xhtml\">第一节</a></li>\n"));
    EXPECT_TRUE(contains(find_entry(entries, "OEBPS/css/main.css")->data, "p{}"));

    EXPECT_EQ(lib.text_of("SELECT format || '|' || status || '|' || options_json || '|' || bytes || '|' || path "
                          "FROM exports WHERE book_id = ?1"),
              "epub_apple|done|{}|" + std::to_string(fs::file_size(out)) + "|" + out.string());
    EXPECT_EQ(lib.text_of("SELECT status FROM books WHERE id = ?1"), "converted");
    EXPECT_EQ(fs::directory_iterator(out.parent_path()) == fs::directory_iterator(), false);
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

TEST(ExportEpub, FlavourNamesAndAMissingCoverFile) {
    ExportLibrary lib;
    fs::remove(lib.books() / lib.book / "assets/cover-1.jpg");
    const struct {
        std::string options;
        std::string format;
    } cases[] = {{"", "epub"}, {R"(,"options":null)", "epub"}, {R"(,"options":{"format":"EPUB_APPLE"})", "epub"},
                 {R"(,"options":{"format":"epub_font","includeNcx":false})", "epub_font"}};
    int n = 0;
    for (const auto& c : cases) {
        const fs::path out = lib.box.dir() / ("f" + std::to_string(n++) + ".epub");
        auto r = lib.call("export_epub", lib.args(out, c.options));
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports WHERE book_id = ?1 AND format = ?2 AND path = ?3", lib.book,
                            c.format, out.string()),
                  1)
            << c.options;
        auto entries = read_zip(out);
        EXPECT_EQ(find_entry(entries, "OEBPS/images/cover.jpg"), nullptr);
        EXPECT_EQ(find_entry(entries, "OEBPS/text/cover.xhtml"), nullptr);
        const auto answer = r.json();
        const auto& warnings = answer.find("payload")->find("warnings")->array;
        if (c.format == "epub_font") {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].string, "启用了内嵌字体，但没有可用的字体文件");
            EXPECT_EQ(find_entry(entries, "OEBPS/toc.ncx"), nullptr);
        } else {
            EXPECT_TRUE(warnings.empty()) << c.options;
        }
    }
}

TEST(ExportEpub, Refusals) {
    ExportLibrary lib;
    fs::create_directories(lib.box.dir() / "taken.epub" / "x");
    kordo::testing::write_file(lib.box.dir() / "file", "x");
    const Refusal cases[] = {
        {"export_epub", R"({"bookId":"nope","outPath":"/tmp/x.epub"})", R"({"code":"not_found","message":"书籍不存在"})"},
        {"export_epub", lib.args(lib.box.dir() / "a.epub", R"(,"options":{"vertical":"yes"})"),
         R"("invalid args `options` for command `export_epub`: invalid type: string \"yes\", expected a boolean")"},
        {"export_epub", lib.args(lib.box.dir() / "file" / "a.epub"),
         R"x({"code":"io","message":"文件操作失败：Not a directory (os error 20)"})x"},
        {"export_txt", lib.args(lib.box.dir() / "file" / "a.txt"),
         R"x({"code":"io","message":"文件操作失败：Not a directory (os error 20)"})x"},
        {"export_txt", R"({"bookId":"nope","outPath":"/tmp/x.txt"})", R"({"code":"not_found","message":"书籍不存在"})"},
    };
    expect_refusals(lib, cases);

    // The writer fails at the last step: nothing is left beside the target.
    auto r = lib.call("export_epub", lib.args(lib.box.dir() / "taken.epub"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "export");
    EXPECT_TRUE(r.message().starts_with("写入目标 EPUB 文件失败：")) << r.out;
    for (const auto& e : fs::directory_iterator(lib.box.dir())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports"), 0);
    EXPECT_EQ(lib.text_of("SELECT status FROM books WHERE id = ?1"), "draft");
}

TEST(ExportTxt, WritesHeaderAndChapters) {
    ExportLibrary lib;
    const fs::path out = lib.box.dir() / "txt" / "书.txt";
    auto r = lib.call("export_txt", lib.args(out));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(kordo::testing::read_file(out),
              "『书名:导出<测试>』\n"
              "『作者: 作者 』\n"
              "『内容简介:\n简介一\n简介二』\n"
              "------章节内容开始-------\n"
              "第一章\n正文\n\n\n"
              "第一节\n\n一节\n\n"
              "第二章\n  \n第二章\n二章\n\n");
    const auto answer = r.json();
    EXPECT_EQ(str(answer, "message"), "已导出 3 章");
    EXPECT_EQ(json::to_string(*answer.find("payload")),
              R"({"bytes":)" + std::to_string(fs::file_size(out)) + R"(,"path":)" + json::quote(out.string()) + "}");
    EXPECT_EQ(lib.text_of("SELECT format || '|' || status || '|' || options_json || '|' || bytes FROM exports "
                          "WHERE book_id = ?1"),
              "txt|done|{}|" + std::to_string(fs::file_size(out)));
    EXPECT_EQ(lib.text_of("SELECT status FROM books WHERE id = ?1"), "draft");
}

TEST(ExportTxt, HeaderPieces) {
    store::Book book;
    book.title = "";
    book.author = "\u3000 ";
    book.description = " ";
    store::Chapter empty_title;
    empty_title.content_text = "\n正文";
    store::Chapter whole;
    whole.title = "题";
    whole.content_text = "题";
    EXPECT_EQ(build_txt_export(book, {}), "『书名:』\n------章节内容开始-------\n");
    EXPECT_EQ(build_txt_export(book, {empty_title, whole}),
              "『书名:』\n------章节内容开始-------\n\n\n正文\n\n题\n\n\n");
}

TEST(ExportOptionsAndFonts, ReadingAndResolution) {
    auto v = json::parse(R"({"format":null,"includeCoverPage":false,"extraCss":"a","forceIndent":null})");
    ASSERT_TRUE(v);
    auto o = read_export_options(*v);
    ASSERT_TRUE(o) << o.error();
    ExportOptions want;
    want.include_cover_page = false;
    want.extra_css = "a";
    EXPECT_EQ(*o, want);
    EXPECT_FALSE(read_export_options(*json::parse("[1]")));

    const std::vector<InstalledFont> installed = {
        {"Noto Serif SC", "/f/noto.otf"}, {"serif", "/f/serif.ttf"}, {"思源宋体", "/f/noto.otf"}};
    auto files = resolve_font_files(R"(思源宋体 , 'Noto Serif SC', serif, " ")", installed);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].family, "Noto Serif SC");
    EXPECT_EQ(files[1].family, "思源宋体");
    EXPECT_EQ(files[1].path, "/f/noto.otf");
}

}  // namespace
}  // namespace kordo::app::testing
