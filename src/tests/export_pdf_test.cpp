// The PDF export through `kordo invoke`: the browser road and the text-only
// road, each file read back with poppler (pdfinfo, pdftotext).

#include <gtest/gtest.h>

#include <cstdio>

#include "epub-core/tests/epub_test_util.hpp"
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

TEST(ExportPdf, BrowserRoadWritesA4WithTitleTextAndImageWarning) {
    ExportLibrary lib;
    const fs::path out = lib.box.dir() / "新建" / "书.pdf";
    auto r = lib.call("export_pdf", lib.args(out));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto answer = r.json();
    EXPECT_EQ(str(answer, "message"), "已生成 PDF（3 章）");
    const auto* payload = answer.find("payload");
    ASSERT_NE(payload, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload->object) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "path", "warnings"}));
    EXPECT_EQ(payload->find("bytes")->uint_value, fs::file_size(out));
    EXPECT_EQ(str(*payload, "path"), out.string());
    const auto& warnings = payload->find("warnings")->array;
    ASSERT_EQ(warnings.size(), 1u) << r.out;  // the browser road: only the image line
    EXPECT_EQ(warnings[0].string, "正文中有 1 处图片未内联到 PDF，已用「[图片：文件名]」占位代替。");

    const std::string info = run_tool({"pdfinfo", out.string()});
    EXPECT_EQ(info_field(info, "Title"), "导出<测试>");
    EXPECT_TRUE(contains(info_field(info, "Page size"), "(A4)")) << info;
    const std::string text = run_tool({"pdftotext", "-enc", "UTF-8", out.string(), "-"});
    for (const char* s : {"导出<测试>", "作者", "目录", "第一章", "一节", "二章", "[图片：img-1.png]"}) {
        EXPECT_TRUE(contains(text, s)) << s << "\n" << text;
    }
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports WHERE book_id = ?1 AND format = 'pdf' AND path = ?2 AND "
                        "bytes = ?3 AND status = 'done' AND options_json = '{}'",
                        lib.book, out.string(), static_cast<std::int64_t>(fs::file_size(out))),
              1);
    // The browser's private profile is gone once the job ends.
    EXPECT_TRUE(fs::is_empty(lib.box.data_dir() / "pdf-profile"));
}

TEST(ExportPdf, WithoutBrowserFallsBackToTextPdfThatPopplerReads) {
    ExportLibrary lib;
    lib.box.with_env("KORDO_CHROMIUM", (lib.box.dir() / "no-such-browser").string());
    lib.exec("UPDATE chapters SET title = '  ', content_text = '' WHERE id = 'c3'");
    const fs::path out = lib.box.dir() / "书.pdf";
    auto r = lib.call("export_pdf", lib.args(out));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto answer = r.json();
    const auto& warnings = answer.find("payload")->find("warnings")->array;
    ASSERT_EQ(warnings.size(), 2u) << r.out;
    EXPECT_EQ(warnings[0].string, "正文中有 1 处图片未内联到 PDF，已用「[图片：文件名]」占位代替。");
    EXPECT_TRUE(warnings[1].string.starts_with("本机 Chromium 浏览器无法排版 PDF（")) << warnings[1].string;
    EXPECT_TRUE(contains(warnings[1].string, "no-such-browser")) << warnings[1].string;

    const std::string info = run_tool({"pdfinfo", out.string()});
    EXPECT_EQ(info_field(info, "Pages"), "4");  // title page and three chapters
    EXPECT_TRUE(contains(info_field(info, "Page size"), "(A4)")) << info;
    const std::string text = run_tool({"pdftotext", "-enc", "UTF-8", out.string(), "-"});
    // The blank-titled third chapter gets a numbered heading and its text from the HTML.
    for (const char* s : {"导出<测试>", "作者", "第一章", "正文", "一节", "第 3 章", "二章", "- 4 -"}) {
        EXPECT_TRUE(contains(text, s)) << s << "\n" << text;
    }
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
