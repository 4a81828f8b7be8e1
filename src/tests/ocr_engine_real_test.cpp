// The real OCR engine, as the build packs it (kordo-ocr-linux-x64.zip): a
// scanned page drawn here with ImageMagick and a Noto CJK font (150 dpi,
// greyscale, a little noise and a slight tilt), put into a PDF by img2pdf,
// read into a book and written out as DOCX; and the engine itself fed bad
// requests between good ones.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "platform/src/child_process.hpp"
#include "platform/src/fd_io.hpp"
#include "src/commands/ocr/ocr_png.hpp"
#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

const std::vector<std::string> PAGE_LINES = {
    "第一章　山中的小屋",  // headings set with an ideographic space, as books do
    "清晨的阳光穿过薄雾，照在山坡上那座小木屋的窗台上。",
    "老人早早起身，在院子里劈好了柴，又提着木桶去溪边打水。",
    "溪水清澈见底，几条小鱼在石缝间游来游去，仿佛不知道寒冷。",
    "他蹲下身子，把手伸进水里，感受着那份熟悉的凉意。",
    "第二章　远方的客人",
    "午后山路上走来一位背着行囊的年轻人，他说自己迷了路。",
    "老人给他倒了一碗热茶，两人坐在门前聊到了天黑。",
};

bool is_heading(const std::string& line) { return line.starts_with("第"); }

// Unicode scalar values of the text, white space left out.
std::vector<char32_t> letters(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = core::next_char(text, pos);
        if (!core::is_white_space(c)) out.push_back(c);
    }
    return out;
}

// How many characters of `source` the longest common subsequence with `got` keeps.
std::size_t aligned(const std::vector<char32_t>& source, const std::vector<char32_t>& got) {
    std::vector<std::size_t> prev(got.size() + 1, 0), cur(got.size() + 1, 0);
    for (char32_t s : source) {
        for (std::size_t j = 1; j <= got.size(); ++j) {
            cur[j] = s == got[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        }
        std::swap(prev, cur);
    }
    return prev[got.size()];
}

class RealOcrEngine : public ChapterLibrary {
protected:
    TempDir files;
    fs::path page;
    fs::path pdf;

    void SetUp() override {
        ChapterLibrary::SetUp();
        page = files.path() / "page.png";
        std::vector<std::string> argv = {"convert", "-size", "1240x1754", "xc:white", "-font", "Noto-Serif-CJK-SC",
                                         "-fill", "black"};
        int y = 180;
        for (const auto& line : PAGE_LINES) {
            const bool heading = is_heading(line);
            if (heading && y > 200) y += 50;
            argv.insert(argv.end(), {"-pointsize", heading ? "40" : "26", "-annotate",
                                     "+120+" + std::to_string(y), line});
            y += heading ? 90 : 52;
        }
        argv.insert(argv.end(), {"-rotate", "0.6", "-gravity", "center", "-extent", "1240x1754", "-attenuate", "0.3",
                                 "+noise", "Gaussian", "-colorspace", "Gray", "-depth", "8", "-units",
                                 "PixelsPerInch", "-density", "150", page.string()});
        auto rc = platform::run_to_end(argv, std::chrono::seconds(60));
        ASSERT_TRUE(rc && *rc == 0) << "ImageMagick failed";
        pdf = files.path() / "山居.pdf";
        rc = platform::run_to_end({"img2pdf", page.string(), "-o", pdf.string()}, std::chrono::seconds(60));
        ASSERT_TRUE(rc && *rc == 0) << "img2pdf failed";
        auto r = box.invoke("install_ocr_engine_local", R"({"zipPath":)" + q(KORDO_OCR_PACKAGE) + "}");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        ASSERT_TRUE(at(r.json(), "installed").boolean);
        EXPECT_EQ(at(r.json(), "executablePath").string, (box.data_dir() / "ocr" / "kordo-ocr").string());
    }
};

TEST_F(RealOcrEngine, AScannedPageBecomesABookWithItsChaptersAndADocx) {
    auto r = box.invoke("import_pdf_ocr_commit", R"({"sourcePath":)" + q(pdf.string()) + R"(,"options":{}})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    auto conn = db();
    struct Row {
        std::string title, text;
    };
    auto rows = conn.query<Row>("SELECT title, content_text FROM chapters ORDER BY sort_no",
                                [](const store::Statement& st) -> store::DbResult<Row> {
                                    return Row{st.text(0).value_or(""), st.text(1).value_or("")};
                                });
    ASSERT_TRUE(rows) << rows.error().message;
    std::string book, titles;
    for (const auto& row : *rows) {
        book += row.title + "\n" + row.text + "\n";
        titles += row.title + "|";
    }
    std::string source;
    for (const auto& line : PAGE_LINES) source += line;
    const auto want = letters(source);
    const std::size_t kept = aligned(want, letters(book));
    EXPECT_GE(kept * 100, want.size() * 95) << kept << " of " << want.size() << " characters:\n" << book;
    // Both headings open chapters of their own.
    ASSERT_GE(rows->size(), 2u) << titles;
    EXPECT_TRUE(std::any_of(rows->begin(), rows->end(), [](const Row& c) { return c.title.starts_with("第一章"); }))
        << titles;
    EXPECT_TRUE(std::any_of(rows->begin(), rows->end(), [](const Row& c) { return c.title.starts_with("第二章"); }))
        << titles;

    // The recognised pages as DOCX, read back by pandoc.
    const fs::path docx = files.path() / "识别结果.docx";
    r = box.invoke("export_ocr_docx", R"({"sourcePath":)" + q(pdf.string()) + R"(,"outPath":)" + q(docx.string()) + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const fs::path plain = files.path() / "docx.txt";
    auto rc = platform::run_to_end({"pandoc", "-f", "docx", "-t", "plain", docx.string(), "-o", plain.string()},
                                   std::chrono::seconds(60));
    ASSERT_TRUE(rc && *rc == 0) << "pandoc could not read the DOCX";
    const auto docx_text = letters(read_file(plain));
    EXPECT_GE(aligned(want, docx_text) * 100, want.size() * 95) << read_file(plain);
}

// One reply line from the engine's output.
std::string read_reply(int fd, std::string& buffer) {
    for (;;) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.starts_with("{")) return line;
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return "";
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

TEST_F(RealOcrEngine, BadRequestsGetErrorRepliesAndTheEngineServesTheNextOne) {
    const fs::path engine_dir = box.data_dir() / "ocr";
    // A PNG header that claims 20000 × 20000 pixels, and the smallest image there is.
    std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20\x08\x00\0\0\0", 29);
    huge += std::string(64, '\0');
    write_file(files.path() / "huge.png", huge);
    write_file(files.path() / "tiny.png", *app::encode_rgb_png(1, 1, std::vector<std::uint8_t>(3, 255)));
    write_file(files.path() / "text.png", "这不是图片");

    platform::ChildSpec spec;
    spec.argv = {(engine_dir / "kordo-ocr").string()};
    spec.cwd = engine_dir;
    spec.pipe_stdin = spec.pipe_stdout = true;
    auto child = platform::Child::start(spec);
    ASSERT_TRUE(child) << child.error();
    std::string buffer;
    auto ask = [&](const std::string& line) {
        const std::string framed = line + "\n";
        EXPECT_EQ(platform::write_all_fd(child->stdin_fd, framed.data(), framed.size()), 0);
        auto v = json::parse(read_reply(child->stdout_fd, buffer));
        EXPECT_TRUE(v && v->is_object()) << line;
        return v ? *v : json::Value{};
    };
    auto request = [](const fs::path& p) { return R"({"image_path":)" + q(p.string()) + "}"; };

    struct Case {
        std::string request;
        std::uint64_t code;
    };
    for (const auto& c : {Case{"no json at all", 300}, Case{R"({"path":"x"})", 300},
                          Case{request(files.path() / "missing.png"), 200}, Case{request(files.path()), 202},
                          Case{request(files.path() / "text.png"), 203}, Case{request(files.path() / "huge.png"), 203},
                          Case{request(files.path() / "tiny.png"), 101}}) {
        const auto v = ask(c.request);
        EXPECT_EQ(at(v, "code").uint_value, c.code) << c.request;
        EXPECT_TRUE(at(v, "data").is_string()) << c.request;
    }
    const auto v = ask(request(page));
    ASSERT_EQ(at(v, "code").uint_value, 100u);
    const auto& boxes = at(v, "data").array;
    ASSERT_GE(boxes.size(), PAGE_LINES.size());
    // Reading order: the heading comes first, its box has four points and a score.
    EXPECT_TRUE(at(boxes[0], "text").string.starts_with("第一章")) << at(boxes[0], "text").string;
    EXPECT_EQ(at(boxes[0], "box").array.size(), 4u);
    EXPECT_GT(at(boxes[0], "score").float_value, 0.8);
    ::close(std::exchange(child->stdin_fd, -1));
    EXPECT_EQ(platform::describe_wait_status(child->wait(std::chrono::seconds(20))), "exit code: 0");
}

}  // namespace
}  // namespace kordo::testing
