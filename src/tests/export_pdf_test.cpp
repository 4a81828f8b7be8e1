// The PDF export through `kordo invoke`: the browser road and the text-only
// road, each file read back with poppler (pdfinfo, pdftotext).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "epub-core/src/import/image_check.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "src/commands/export_pdf.hpp"
#include "src/tests/export_test_util.hpp"

namespace kordo::app::testing {
namespace {

using kordo::testing::contains;

// Standard output of a poppler tool (the tests' own temp paths hold no quote).
std::string run_tool(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& a : argv) command += "'" + a + "' ";
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

std::string info_field(const std::string& info, std::string_view name) {
    const std::size_t at = info.find(std::string(name) + ":");
    if (at == std::string::npos) return {};
    std::size_t v = info.find_first_not_of(' ', at + name.size() + 1);
    return info.substr(v, info.find('\n', v) - v);
}

TEST(ExportPdf, BrowserRoadWritesA4WithTitleTextAndPictures) {
    ExportLibrary lib;
    const fs::path runtime = lib.box.dir() / "run";
    fs::create_directories(runtime);
    lib.box.with_env("XDG_RUNTIME_DIR", runtime.string());
    const fs::path out = lib.box.dir() / "新建" / "书.pdf";
    auto r = lib.call("export_pdf", lib.args(out));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto answer = r.json();
    EXPECT_EQ(str(answer, "message"), "已生成 PDF（3 章）");
    // One scale for the task, only ever moving forward, from preparing to writing.
    std::vector<std::string> phases;
    std::uint64_t last = 0;
    for (const auto& [name, body] : r.events) {
        auto ev = json::parse(body);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->find("total")->uint_value, 100u);
        EXPECT_GE(ev->find("current")->uint_value, last) << body;
        last = ev->find("current")->uint_value;
        phases.push_back(str(*ev, "phase"));
    }
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), "render");
    EXPECT_EQ(phases[1], "print");
    EXPECT_EQ(phases.back(), "write");
    EXPECT_EQ(last, 100u);
    const auto* payload = answer.find("payload");
    ASSERT_NE(payload, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload->object) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "path", "warnings"}));
    EXPECT_EQ(payload->find("bytes")->uint_value, fs::file_size(out));
    EXPECT_EQ(str(*payload, "path"), out.string());
    EXPECT_TRUE(payload->find("warnings")->array.empty()) << r.out;  // the chapter's picture is in the book

    const std::string info = run_tool({"pdfinfo", out.string()});
    EXPECT_EQ(info_field(info, "Title"), "导出<测试>");
    EXPECT_TRUE(contains(info_field(info, "Page size"), "(A4)")) << info;
    const std::string text = run_tool({"pdftotext", "-enc", "UTF-8", out.string(), "-"});
    for (const char* s : {"导出<测试>", "作者", "目录", "第一章", "一节", "二章"}) {
        EXPECT_TRUE(contains(text, s)) << s << "\n" << text;
    }
    EXPECT_FALSE(contains(text, "[图片")) << text;
    // The cover and the chapter's picture are both drawn.
    const std::string images = run_tool({"pdfimages", "-list", out.string()});
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2 + 2) << images;
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports WHERE book_id = ?1 AND format = 'pdf' AND path = ?2 AND "
                        "bytes = ?3 AND status = 'done' AND options_json = '{}'",
                        lib.book, out.string(), static_cast<std::int64_t>(fs::file_size(out))),
              1);
    // The browser's private folder is gone once the job ends, and nothing
    // of it went into the data folder.
    for (const auto& e : fs::directory_iterator(runtime)) {
        EXPECT_FALSE(e.path().filename().string().starts_with("kordo-pdf-")) << e.path();
    }
    EXPECT_FALSE(fs::exists(lib.box.data_dir() / "pdf-profile"));
}

// A Unix socket's path holds 108 bytes at most, and the browser makes one
// below its folders: long data, runtime and temporary folders must not make
// it fail (and fall back to the text-only PDF).
TEST(ExportPdf, LongDataAndTemporaryFoldersStillUseTheBrowser) {
    ExportLibrary lib;
    fs::path deep = lib.box.dir();
    while (deep.native().size() < 200) deep /= "长路径文件夹";
    fs::create_directories(deep);
    const fs::path data = deep / "data";
    fs::rename(lib.box.data_dir(), data);
    fs::create_directories(lib.box.data_dir());
    lib.box.with_env("KORDO_DATA_DIR", data.string());
    lib.box.with_env("XDG_RUNTIME_DIR", deep.string());
    lib.box.with_env("TMPDIR", deep.string());
    const fs::path out = lib.box.dir() / "书.pdf";
    auto r = lib.call("export_pdf", lib.args(out));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(r.json().find("payload")->find("warnings")->array.empty()) << r.out;
    const std::string images = run_tool({"pdfimages", "-list", out.string()});
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2 + 2) << images;  // drawn by the browser
}

std::string without_space(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
    }
    return out;
}

TEST(ExportPdf, WithoutBrowserFallsBackToTextPdfThatPopplerReads) {
    ExportLibrary lib;
    lib.box.with_env("KORDO_CHROMIUM", (lib.box.dir() / "no-such-browser").string());
    lib.exec("UPDATE chapters SET title = '  ', content_text = '' WHERE id = 'c3'");
    // Characters the font's collection lacks (a superscript, a Greek letter, a
    // rare character, an emoji) read back as themselves, in their places.
    lib.exec("UPDATE chapters SET content_html = content_html || '<p>甲ðª¥乙ð丙 x²+α</p>' WHERE id = 'c1'");
    const fs::path out = lib.box.dir() / "书.pdf";
    auto r = lib.call("export_pdf", lib.args(out));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto answer = r.json();
    // No plain success: the message says what the file lacks.
    EXPECT_EQ(str(answer, "message"), "已生成只含文字的 PDF（3 章）：浏览器未能排版，详见提示");
    const auto& warnings = answer.find("payload")->find("warnings")->array;
    ASSERT_EQ(warnings.size(), 2u) << r.out;
    EXPECT_TRUE(warnings[0].string.starts_with("本机 Chromium 浏览器无法排版 PDF（")) << warnings[0].string;
    EXPECT_TRUE(contains(warnings[0].string, "no-such-browser")) << warnings[0].string;
    // The cover and the chapter's picture are not in the file, and it says so.
    EXPECT_EQ(warnings[1].string, "内置 PDF 引擎只输出文字：书中的 2 张图片（含封面）未写入此 PDF。");

    const std::string info = run_tool({"pdfinfo", out.string()});
    EXPECT_EQ(info_field(info, "Pages"), "4");  // title page and three chapters
    EXPECT_TRUE(contains(info_field(info, "Page size"), "(A4)")) << info;
    const std::string text = run_tool({"pdftotext", "-enc", "UTF-8", out.string(), "-"});
    // The blank-titled third chapter gets a numbered heading and its text from the HTML.
    for (const char* s : {"导出<测试>", "作者", "第一章", "正文", "一节", "第 3 章", "二章", "- 4 -"}) {
        EXPECT_TRUE(contains(text, s)) << s << "\n" << text;
    }
    EXPECT_TRUE(contains(without_space(text), "甲ðª¥乙ð丙x²+α")) << text;
}

// A book exported as PDF by the browser imports back through our own PDF
// reader with the same chapter titles and texts; a picture the book does not
// hold is named by its placeholder and warned about.
TEST(ExportPdf, ExportedBookImportsBackWithItsChapters) {
    Library lib;
    const std::string book = lib.create_book("往返之书");
    const std::vector<std::pair<std::string, std::string>> chapters = {
        {"第一章 启程", "清晨的港口笼罩在薄雾之中，林远背着行囊走上码头。他回头望了一眼沉睡的小城，心里默念着父亲的嘱托。"},
        {"第二章 远航", "海风吹过甲板，水手们唱起古老的歌谣。The ship sailed west for forty days and nights."},
        {"第三章 归来", "多年以后，他终于回到了故乡。母亲站在门口，手里的汤勺掉在了地上。"},
    };
    int sort = 0;
    for (const auto& [title, text] : chapters) {
        ++sort;
        lib.exec("INSERT INTO chapters (id, book_id, level, sort_no, title, content_html, content_text, created_at, "
                 "updated_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?7)",
                 "c" + std::to_string(sort), book, sort, title,
                 "<p>" + text + "</p>" + (sort == 2 ? "<img src=\"assets/gone.png\"/>" : ""), text, T0);
    }
    const fs::path out = lib.box.dir() / "往返.pdf";
    auto r = lib.call("export_pdf", R"({"bookId":")" + book + R"(","outPath":)" + json::quote(out.string()) + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto exported = r.json();
    const auto& warnings = exported.find("payload")->find("warnings")->array;
    ASSERT_EQ(warnings.size(), 1u) << r.out;
    EXPECT_EQ(warnings[0].string, "正文中有 1 处图片在书中找不到，已用「[图片：文件名]」占位代替。");

    r = lib.call("import_pdf_commit", R"({"sourcePath":)" + json::quote(out.string()) + R"(,"options":{}})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto answer = r.json();
    const std::string imported = str(*answer.find("payload"), "bookId");
    auto conn = lib.db();
    auto rows = conn.query<std::pair<std::string, std::string>>(
        "SELECT title, content_text FROM chapters WHERE book_id = ?1 ORDER BY sort_no",
        [](const store::Statement& s) -> store::DbResult<std::pair<std::string, std::string>> {
            return std::pair{s.text(0).value_or(""), s.text(1).value_or("")};
        },
        imported);
    ASSERT_TRUE(rows);
    std::vector<std::pair<std::string, std::string>> read;
    for (const auto& [title, text] : *rows) {
        if (!title.starts_with("第")) continue;  // the cover page's title and author come first
        read.emplace_back(title, without_space(text));
    }
    std::vector<std::pair<std::string, std::string>> written;
    for (const auto& [title, text] : chapters) written.emplace_back(title, without_space(text));
    written[1].second += "[图片：gone.png]";
    EXPECT_EQ(read, written);
}

// The pictures the page renderer gets are the ones the picture check reads:
// the type from the content whatever the name or the stored type says, an
// SVG without what runs or loads, and a file that is no picture not at all
// (its place printed as a placeholder and counted, the reason warned).
TEST(ExportPdf, PicturesGoAsThePictureCheckReadsThem) {
    ExportLibrary lib;
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                            R"~(width="4" height="4"><script>fetch('http://evil.example/')</script>)~"
                            R"(<image xlink:href="http://evil.example/i.png" width="4" height="4"/>)"
                            R"~(<rect width="4" height="4" fill="red" onload="alert(1)"/></svg>)~";
    kordo::testing::write_file(lib.books() / lib.book / "assets/img-1.png", svg);
    kordo::testing::write_file(lib.books() / lib.book / "assets/cover-1.jpg", "<html><script>alert(1)</script></html>");
    lib.add_asset("a3", "image", "assets/p.gif", "text/html", as_string(png("p")), T0);

    auto conn = store::Connection::open(lib.box.data_dir() / "library.db");
    ASSERT_TRUE(conn);
    const fs::path root = lib.box.data_dir();
    store::AppState state(root, root / "library.db", root / "books", root / "exports", root / "logs", std::nullopt,
                          std::move(*conn));
    auto loaded = load_for_export(state, lib.book, true);
    ASSERT_TRUE(loaded);
    std::vector<std::string> skipped;
    const PrintPictures pictures = print_pictures_of(state, *loaded, &skipped);
    EXPECT_FALSE(pictures.cover);
    const pdf::PrintImages& images = pictures.images;
    EXPECT_EQ(skipped, std::vector<std::string>{core::image_skipped("封面", "不是可识别的图片格式")});

    ASSERT_TRUE(images.contains("assets/img-1.png"));
    const auto& drawn = images.find("assets/img-1.png")->second;
    EXPECT_EQ(drawn.mime, "image/svg+xml");
    const std::string drawn_text(drawn.bytes.begin(), drawn.bytes.end());
    EXPECT_TRUE(contains(drawn_text, "<rect")) << drawn_text;
    for (const char* gone : {"evil.example", "script", "onload"}) EXPECT_FALSE(contains(drawn_text, gone)) << gone;
    ASSERT_TRUE(images.contains("assets/p.gif"));
    EXPECT_EQ(images.find("assets/p.gif")->second.mime, "image/png");
    EXPECT_FALSE(images.contains("assets/cover-1.jpg"));

    const std::string chapter = R"(<p>a</p><img src="assets/cover-1.jpg"/><img src="assets/p.gif"/>)";
    const pdf::ImageCounts n = pdf::count_images(chapter, images);
    EXPECT_EQ(n.shown, 1u);
    EXPECT_EQ(n.missing, 1u);
    const std::string printed = pdf::embed_chapter_images(chapter, images);
    EXPECT_TRUE(contains(printed, "[图片：cover-1.jpg]")) << printed;
    EXPECT_TRUE(contains(printed, "data:image/png;base64,")) << printed;
    EXPECT_FALSE(contains(printed, "text/html")) << printed;
}

TEST(ExportPdf, RefusesUnknownBookAndDataFolderTarget) {
    ExportLibrary lib;
    auto r = lib.call("export_pdf", R"({"bookId":"nope","outPath":")" + (lib.box.dir() / "x.pdf").string() + "\"}");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "not_found");
    r = lib.call("export_pdf", lib.args(lib.box.data_dir() / "library.db"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "validation");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports"), 0);
}

}  // namespace
}  // namespace kordo::app::testing
