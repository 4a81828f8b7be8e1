// import_pdf_check, import_pdf_preview and import_pdf_commit through
// `kordo invoke`, on real PDFs written by other tools (the PDF reader's
// fixtures): the verdicts, the preview and the book written, and the refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "epub-core/tests/pdf_test_util.hpp"
#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using kordo::testing::pdf_file;
using kordo::testing::pdf_obj;
using kordo::testing::pdf_stream;
using kordo::testing::zlib_compress;

// Sends PDF paths to the check, preview and commit commands and compares the answers, the progress
// events and the rows in the library. The check answers with a verdict even for a PDF that cannot
// be imported, while preview and commit refuse such a file, the commit with the check's own
// message. Good and refused samples come from the epub-core fixtures, found by going up from this
// program's fixture folder; damaged or false PDFs are written into the sandbox by the test that
// needs them.
fs::path pdf(const char* name) {
    return fs::path(KORDO_TEST_FIXTURES) / ".." / ".." / ".." / "epub-core" / "tests" / "fixtures" / "pdf" / name;
}

std::string source(const fs::path& path) { return R"({"sourcePath":)" + q(path.string()) + "}"; }

class PdfImport : public ChapterLibrary {
protected:
    // The options are pasted in as they stand, so they must be a complete JSON value.
    InvokeResult commit(const fs::path& path, const std::string& options = "{}") const {
        return box.invoke("import_pdf_commit",
                          R"({"sourcePath":)" + q(path.string()) + R"(,"options":)" + options + "}");
    }
    // Answers -1 when the query fails or gives no row, so a broken read cannot pass for an empty
    // library.
    std::int64_t books() const {
        auto conn = db();
        auto n = conn.query_row<std::int64_t>("SELECT COUNT(*) FROM books",
                                              [](const store::Statement& s) { return s.int64(0); });
        return n && *n ? **n : -1;
    }
};

TEST_F(PdfImport, CheckAnswersTheVerdict) {
    auto r = box.invoke("import_pdf_check", source(pdf("voyage-objstm.pdf")));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The check sends no progress, unlike the commit with its three phases.
    EXPECT_TRUE(r.events.empty());
    const json::Value v = r.json();
    // Comparing lists pins the order of the keys as well as their names.
    EXPECT_EQ(keys(v), (std::vector<std::string>{"pageCount", "textPages", "charCount", "imageCount", "hasTextLayer",
                                                 "isScanned", "encrypted", "pageWidth", "pageHeight", "isLongStrip",
                                                 "sampleText", "message"}));
    EXPECT_EQ(at(v, "pageCount").uint_value, 7u);
    EXPECT_EQ(at(v, "textPages").uint_value, 7u);
    EXPECT_TRUE(at(v, "hasTextLayer").boolean);
    EXPECT_FALSE(at(v, "isScanned").boolean);
    EXPECT_NEAR(at(v, "pageHeight").float_value, 595.30, 0.01);
    // The prefix stops just before the character count, so that number is left open.
    EXPECT_TRUE(at(v, "message").string.starts_with("检测到文字层：共约 7 页，7 段内容流含可提取文本（约 "));
    // size() counts bytes: 180 characters at three bytes each, the UTF-8 length of common Chinese
    // characters, make 540.
    EXPECT_LE(at(v, "sampleText").string.size(), 180u * 3);

    struct Case {
        const char* file;
        bool scanned, strip, encrypted;
        const char* message;  // prefix
    };
    // The flags are independent: the strip is also scanned, while the encrypted file is not called
    // scanned although it has no text layer either.
    for (const Case& c : {
             Case{"scanned.pdf", true, false, false, "未检测到文字层（共约 2 页，含 2 处图像对象）"},
             Case{"strip.pdf", true, true, false, "检测到超长条漫 PDF（画布约 45 × 450 pt"},
             Case{"encrypted.pdf", false, false, true, "该 PDF 已加密或受密码保护"},
         }) {
        SCOPED_TRACE(c.file);
        auto a = box.invoke("import_pdf_check", source(pdf(c.file)));
        ASSERT_EQ(a.exit_code, 0) << a.out;
        const json::Value w = a.json();
        EXPECT_EQ(at(w, "isScanned").boolean, c.scanned);
        EXPECT_EQ(at(w, "isLongStrip").boolean, c.strip);
        EXPECT_EQ(at(w, "encrypted").boolean, c.encrypted);
        EXPECT_FALSE(at(w, "hasTextLayer").boolean);
        EXPECT_EQ(at(w, "sampleText").string, "");
        EXPECT_TRUE(at(w, "message").string.starts_with(c.message)) << at(w, "message").string;
    }
}

TEST_F(PdfImport, CheckRefusals) {
    // The name ends in .pdf but the content has no PDF header, so the refusal rests on the bytes.
    write_file(box.dir() / "notes.pdf", "just some text");
    auto r = box.invoke("import_pdf_check", source(box.dir() / "notes.pdf"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "import");
    EXPECT_EQ(r.message(), "不是有效的 PDF 文件（缺少 %PDF- 文件头）");
    auto missing = box.invoke("import_pdf_check", source(box.dir() / "gone.pdf"));
    EXPECT_EQ(missing.code(), "io");
    EXPECT_TRUE(missing.message().starts_with("文件操作失败：")) << missing.message();
    // A missing argument is answered with a bare JSON string, where the refusals above carry a
    // code and a message.
    EXPECT_TRUE(box.invoke("import_pdf_check", "{}").json().is_string());
}

TEST_F(PdfImport, PreviewListsTheChapters) {
    auto r = box.invoke("import_pdf_preview", source(pdf("voyage-plain.pdf")));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    EXPECT_EQ(at(v, "kind").string, "pdf");
    EXPECT_EQ(at(v, "fileName").string, "voyage-plain.pdf");
    EXPECT_EQ(at(v, "title").string, "星海远航");
    EXPECT_EQ(at(v, "author").string, "张三");
    EXPECT_EQ(at(v, "language").string, "zh-CN");
    EXPECT_EQ(at(v, "chapterCount").uint_value, 3u);
    std::vector<std::string> titles;
    for (const auto& c : at(v, "chapters").array) titles.push_back(at(c, "title").string);
    EXPECT_EQ(titles, (std::vector<std::string>{"第一章 启程", "第二章 远航", "第三章 归来"}));
    // The preview begins with the body, not with the heading 第二章 远航 that became the title.
    EXPECT_TRUE(at(at(v, "chapters").array[1], "preview").string.starts_with("海面一望无际，船在浪涛中起伏。"));
}

TEST_F(PdfImport, CommitWritesTheBook) {
    auto r = commit(pdf("voyage-objstm.pdf"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    std::vector<std::string> phases;
    // Joining event name and phase lets one comparison check the names, the order and the number
    // of events.
    for (const auto& [name, payload] : r.events) phases.push_back(name + " " + at(*json::parse(payload), "phase").string);
    EXPECT_EQ(phases, (std::vector<std::string>{"task://progress read", "task://progress parse",
                                                "task://progress write"}));
    const json::Value& payload = at(v, "payload");
    EXPECT_EQ(at(payload, "kind").string, "pdf");
    EXPECT_EQ(at(payload, "chapters").uint_value, 3u);
    EXPECT_EQ(at(payload, "bookTitle").string, "星海远航");
    const auto rows = chapters(at(payload, "bookId").string);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].title, "第三章 归来");
    EXPECT_TRUE(rows[2].content_text.starts_with("一年以后，林远回到了故乡。")) << rows[2].content_text;
    // The whole text is searched, because the check of its beginning would miss this phrase
    // further down.
    EXPECT_EQ(rows[2].content_text.find("航海故事集"), std::string::npos);
}

// A page whose compressed content is damaged: the check does not promise a
// good import, and the preview says what is lost.
TEST_F(PdfImport, LostTextIsSaidInCheckAndPreview) {
    // A zlib stream ends in a four-byte checksum. Cutting three bytes below leaves the compressed
    // text whole but its end missing, so the stream is damaged and yet the size of the loss can be
    // told.
    const std::string broken = zlib_compress("BT 72 720 Td (the second page is lost) Tj ET");
    // Each page has its own content stream, 5 for the first and 6 for the second, so the damage to
    // 6 leaves the first page readable.
    const std::string file = pdf_file({
        pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
        pdf_obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"),
        pdf_obj(3, "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>"),
        pdf_obj(4, "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>"),
        pdf_stream(5, "", "BT 72 720 Td (the first page reads well) Tj ET", true),
        pdf_obj(6, "<< /Filter /FlateDecode >>\nstream\n" + broken.substr(0, broken.size() - 3) + "\nendstream"),
    });
    write_file(box.dir() / "damaged.pdf", file);
    auto r = box.invoke("import_pdf_check", source(box.dir() / "damaged.pdf"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string message = at(r.json(), "message").string;
    // The counts leave out spaces: "the first page reads well" has 3+5+4+5+4 = 21 letters and "the
    // second page is lost" has 3+6+4+2+4 = 19.
    EXPECT_EQ(message, "检测到文字层：共约 2 页，1 段内容流含可提取文本（约 21 字），但有 1 个数据流已损坏、无法解压，"
                       "约 19 字无法读取；直接导入会缺少这部分文字。");

    auto p = box.invoke("import_pdf_preview", source(box.dir() / "damaged.pdf"));
    ASSERT_EQ(p.exit_code, 0) << p.out << p.err;
    const json::Value preview = p.json();
    std::vector<std::string> warnings;
    for (const auto& w : at(preview, "warnings").array) warnings.push_back(w.string);
    // The preview reports the same loss, one stream and 19 characters, in its own words and as the
    // only warning.
    EXPECT_EQ(warnings, (std::vector<std::string>{"PDF 中部分文字未能读取：有 1 个数据流已损坏、无法解压，约 19 "
                                                  "字无法读取；导入的书会缺少这部分文字。"}));
}

// A scanned or encrypted file is refused with its verdict and leaves no book behind.
TEST_F(PdfImport, CommitRefusesFilesWithoutText) {
    for (const char* file : {"scanned.pdf", "encrypted.pdf"}) {
        SCOPED_TRACE(file);
        auto r = commit(pdf(file));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.code(), "parse");
        auto check = box.invoke("import_pdf_check", source(pdf(file)));
        // The user must read the same reason in both places, so the commit's message is compared
        // with the check's answer and not with a fixed text.
        EXPECT_EQ(r.message(), at(check.json(), "message").string);
        auto p = box.invoke("import_pdf_preview", source(pdf(file)));
        EXPECT_EQ(p.code(), "parse");
    }
    // Counted after both files, so a book left by either one would show.
    EXPECT_EQ(books(), 0);
}

}  // namespace
}  // namespace kordo::testing
