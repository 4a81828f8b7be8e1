// The real OCR engine, as the build packs it (kordo-ocr-linux-x64.zip): the
// pages of short novels drawn here with ImageMagick and a Noto CJK font
// (150 dpi, greyscale, a little noise and a slight tilt), put into a PDF by
// img2pdf, read into a book that is held against the import of the novel's
// own text, and written out as DOCX; and the engine itself fed bad requests
// between good ones.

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

// A short novel as its plain text: chapter headings on lines of their own,
// paragraphs indented by two ideographic spaces, blank lines between.
const std::vector<std::string> NOVEL = {
    "第一章　山中的小屋",  // headings set with an ideographic space, as books do
    "清晨的阳光穿过薄雾，照在山坡上那座小木屋的窗台上。老人早早起身，在院子里劈好了柴，又提着木桶去溪边打水。",
    "溪水清澈见底，几条小鱼在石缝间游来游去，仿佛不知道寒冷。",
    "他蹲下身子，把手伸进水里，感受着那份熟悉的凉意。回到屋里，他生起炉火，煮了一锅小米粥。",
    "窗外的鸟儿叫个不停，远处的山峰在云雾中若隐若现。他想起年轻时走过的那些路，想起那些早已离开的朋友，心里泛起一阵说不清的滋味。",
    "第二章　远方的客人",
    "午后山路上走来一位背着行囊的年轻人，他说自己迷了路，想借宿一晚。",
    "老人给他倒了一碗热茶，两人坐在门前聊到了天黑。年轻人说他从南方来，要去北边的城里找一位多年不见的亲戚。",
    "夜里下起了小雨，雨点打在屋顶上，发出细细的声响。",
    "第二天一早，年轻人向老人道谢，背起行囊继续赶路。",
};

// A novel whose headings have a half-width space between number and title,
// which the recognition drops on a scanned page ("第一章谁吟杜若洲").
const std::vector<std::string> ISLAND = {
    "第一章 谁吟杜若洲",
    "江上起了风，渡船在浪里摇晃，船家把帆收了一半，口中念着听不懂的号子。",
    "沈青坐在船尾，望着对岸那片长满杜若的沙洲出神。她记得母亲说过，洲上住着一位会吟诗的老先生。",
    "船靠岸的时候天色已晚，洲上的人家点起了灯，星星点点地连成一线。",
    "她沿着石阶往上走，听见竹林深处有人在低声吟诵，声音忽高忽低，像是在和江水应答。",
    "第二章 风起青萍",
    "老先生姓顾，住在洲头一座旧书院里，院中有一口古井，井边种着几株青萍。",
    "他听沈青说明来意，沉默了很久，才从书架上取下一只落满灰尘的木匣。",
    "匣子里是一叠发黄的诗稿，最上面一页写着母亲的名字，字迹清秀，墨色已经淡了。",
    "第三章 归舟",
    "第二天清早，江面上的雾还没有散，沈青抱着木匣登上了回程的渡船。",
    "船家问她找到了要找的人没有，她点了点头，又摇了摇头，把木匣抱得更紧了。",
    "风从洲上吹过来，带着杜若的清香，她回头望去，书院的屋檐已经隐没在雾里。",
    "船行到江心，太阳终于出来了，照得水面一片金黄。沈青打开木匣，一页一页地读下去。",
    "读到最后一页，她才明白母亲当年为什么离开沙洲，又为什么至死都没有再回去。",
};

// How a heading is set on the page.
enum class HeadingSet {
    LargeCentred,    // larger, centred, with room above and below
    MarginAfterGap,  // the body's size at the margin, with room above
    Margin,          // the body's size at the margin, between two paragraphs
};

bool is_heading(const std::string& line) { return line.starts_with("第") && line.find("章") != std::string::npos; }

std::vector<std::string> chars_of(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t from = pos;
        core::next_char(text, pos);
        out.emplace_back(text.substr(from, pos - from));
    }
    return out;
}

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

// Draws pages as a book prints the novel (A4 at 150 dpi, greyscale, a little
// noise and a slight tilt): the k-th heading set as `sets[k]`, paragraphs
// wrapped at 34 characters with a first-line indent of two; the first page
// ends below `first_page_end` (inside a paragraph); on the second page a gap
// parts the paragraphs as well.
std::vector<fs::path> print_novel(const fs::path& dir, const std::vector<std::string>& novel,
                                  const std::vector<HeadingSet>& sets, int first_page_end) {
    std::vector<std::vector<std::string>> pages(1);
    int y = 180;
    std::size_t headings = 0;
    auto draw = [&](const std::string& text, int x, int size) {
        pages.back().insert(pages.back().end(), {"-pointsize", std::to_string(size), "-annotate",
                                                 "+" + std::to_string(x) + "+" + std::to_string(y), text});
    };
    for (const auto& block : novel) {
        const bool second_page = pages.size() == 2;
        if (is_heading(block)) {
            switch (sets.at(headings++)) {
                case HeadingSet::LargeCentred:
                    if (y > 200) y += 50;
                    draw(block, 620 - 20 * static_cast<int>(chars_of(block).size()), 40);
                    y += 100;
                    break;
                case HeadingSet::MarginAfterGap:
                    if (y > 200) y += 50;
                    [[fallthrough]];
                case HeadingSet::Margin:
                    draw(block, 120, 26);
                    y += 46;
                    break;
            }
            continue;
        }
        const auto chars = chars_of(block);
        for (std::size_t from = 0; from < chars.size();) {
            const bool first = from == 0;
            const std::size_t n = std::min<std::size_t>(chars.size() - from, first ? 32 : 34);
            std::string line;
            for (std::size_t k = from; k < from + n; ++k) line += chars[k];
            draw(line, first ? 172 : 120, 26);
            from += n;
            y += 46;
            if (pages.size() == 1 && y > first_page_end) {
                pages.emplace_back();
                y = 180;
            }
        }
        if (second_page) y += 26;
    }
    std::vector<fs::path> out;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        std::vector<std::string> argv = {"convert", "-seed", "7", "-size", "1240x1754", "xc:white", "-font",
                                         "Noto-Serif-CJK-SC", "-fill", "black"};
        argv.insert(argv.end(), pages[p].begin(), pages[p].end());
        out.push_back(dir / ("page" + std::to_string(p + 1) + ".png"));
        argv.insert(argv.end(), {"-rotate", "0.6", "-gravity", "center", "-extent", "1240x1754", "-attenuate", "0.3",
                                 "+noise", "Gaussian", "-colorspace", "Gray", "-depth", "8", "-units",
                                 "PixelsPerInch", "-density", "150", out.back().string()});
        auto rc = platform::run_to_end(argv, std::chrono::seconds(60));
        EXPECT_TRUE(rc && *rc == 0) << "ImageMagick failed";
    }
    return out;
}

class RealOcrEngine : public ChapterLibrary {
protected:
    TempDir files;

    void install_engine() {
        auto r = box.invoke("install_ocr_engine_local", R"({"zipPath":)" + q(KORDO_OCR_PACKAGE) + "}");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        ASSERT_TRUE(at(r.json(), "installed").boolean);
        EXPECT_EQ(at(r.json(), "executablePath").string, (box.xdg_data_home() / "com.kordo.epubcreator" / "ocr-engine" / "kordo-ocr").string());
    }

    // The installed engine started by hand, its input and output piped.
    auto start_installed_engine() {
        const fs::path dir = box.xdg_data_home() / "com.kordo.epubcreator" / "ocr-engine";
        platform::ChildSpec spec;
        spec.argv = {(dir / "kordo-ocr").string()};
        spec.cwd = dir;
        spec.pipe_stdin = spec.pipe_stdout = true;
        return platform::Child::start(spec);
    }

    struct Chapter {
        std::string title;
        std::vector<std::string> paragraphs;  // the text of each <p>, white space left out
    };

    // The chapters of the book that an import answer names.
    std::vector<Chapter> chapters_of(const InvokeResult& r) {
        auto conn = db();
        auto rows = conn.query<Chapter>(
            "SELECT title, content_html FROM chapters WHERE book_id = ?1 ORDER BY sort_no",
            [](const store::Statement& st) -> store::DbResult<Chapter> {
                Chapter c{st.text(0).value_or(""), {}};
                const std::string html = st.text(1).value_or("");
                for (std::size_t at = html.find("<p"); at != std::string::npos; at = html.find("<p", at + 1)) {
                    const std::size_t open = html.find('>', at), close = html.find("</p>", at);
                    if (open == std::string::npos || close == std::string::npos || open > close) break;
                    std::string text;
                    for (char32_t ch : letters(html.substr(open + 1, close - open - 1))) core::append_utf8(text, ch);
                    if (!text.empty()) c.paragraphs.push_back(std::move(text));
                }
                return c;
            },
            at(at(r.json(), "payload"), "bookId").string);
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? *rows : std::vector<Chapter>{};
    }

    // The novel printed and scanned into a PDF, imported by OCR and, as its
    // own text, by the TXT import with the automatic rule.
    struct Imported {
        fs::path pdf;
        std::string source;  // the novel's text
        std::vector<Chapter> scanned, typed;
    };

    Imported scan_and_type(const std::string& name, const std::vector<std::string>& novel,
                           const std::vector<HeadingSet>& sets, int first_page_end) {
        Imported out;
        const auto pages = print_novel(files.path(), novel, sets, first_page_end);
        EXPECT_EQ(pages.size(), 2u);
        out.pdf = files.path() / (name + ".pdf");
        std::vector<std::string> argv = {"img2pdf"};
        for (const auto& p : pages) argv.push_back(p.string());
        argv.insert(argv.end(), {"-o", out.pdf.string()});
        auto rc = platform::run_to_end(argv, std::chrono::seconds(60));
        EXPECT_TRUE(rc && *rc == 0) << "img2pdf failed";
        install_engine();

        auto ocr = box.invoke("import_pdf_ocr_commit", R"({"sourcePath":)" + q(out.pdf.string()) + R"(,"options":{}})");
        EXPECT_EQ(ocr.exit_code, 0) << ocr.out << ocr.err;
        for (const auto& block : novel) out.source += (is_heading(block) ? "" : "\u3000\u3000") + block + "\n\n";
        const fs::path txt_path = files.path() / (name + ".txt");
        write_file(txt_path, out.source);
        auto txt = box.invoke("import_txt_commit",
                              R"({"sourcePath":)" + q(txt_path.string()) + R"(,"options":{"rule":{"kind":"auto"}}})");
        EXPECT_EQ(txt.exit_code, 0) << txt.out << txt.err;
        if (ocr.exit_code == 0) out.scanned = chapters_of(ocr);
        if (txt.exit_code == 0) out.typed = chapters_of(txt);
        return out;
    }

    // The scan holds the chapters of the text under the titles its own import
    // finds, at least 90 % of its paragraphs and 95 % of its characters.
    // Titles are held letter by letter, or exactly with `exact_titles`.
    static std::string expect_same_book(const Imported& b, std::size_t chapters, bool exact_titles) {
        std::string book, titles;
        for (const auto& c : b.scanned) {
            titles += c.title + "|";
            book += c.title + "\n";
            for (const auto& p : c.paragraphs) book += p + "\n";
        }
        EXPECT_EQ(b.typed.size(), chapters);
        EXPECT_EQ(b.scanned.size(), b.typed.size()) << titles << "\n" << book;
        if (b.scanned.size() != b.typed.size()) return book;
        std::size_t wanted = 0, found = 0;
        for (std::size_t k = 0; k < b.typed.size(); ++k) {
            if (exact_titles) EXPECT_EQ(b.scanned[k].title, b.typed[k].title) << titles;
            else EXPECT_EQ(letters(b.scanned[k].title), letters(b.typed[k].title)) << titles;
            // A paragraph counts as found when one paragraph of the scan holds
            // nearly all of its characters and not much more (so two run together count as neither).
            for (const auto& want : b.typed[k].paragraphs) {
                ++wanted;
                const auto w = letters(want);
                found += std::any_of(b.scanned[k].paragraphs.begin(), b.scanned[k].paragraphs.end(),
                                     [&](const std::string& got) {
                                         const auto g = letters(got);
                                         return aligned(w, g) * 10 >= w.size() * 9 && g.size() * 10 <= w.size() * 11 + 20;
                                     });
            }
        }
        EXPECT_GE(wanted, 8u);
        EXPECT_GE(found * 10, wanted * 9) << found << " of " << wanted << " paragraphs:\n" << book;
        const auto all = letters(b.source);
        const std::size_t kept = aligned(all, letters(book));
        EXPECT_GE(kept * 100, all.size() * 95) << kept << " of " << all.size() << " characters:\n" << book;
        return book;
    }

    // The recognised pages as DOCX, read back by pandoc as plain text.
    std::string docx_text(const fs::path& pdf) {
        const fs::path docx = files.path() / "识别结果.docx";
        auto r = box.invoke("export_ocr_docx", R"({"sourcePath":)" + q(pdf.string()) + R"(,"outPath":)" + q(docx.string()) + "}");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        const fs::path plain = files.path() / "docx.txt";
        auto rc = platform::run_to_end({"pandoc", "-f", "docx", "-t", "plain", docx.string(), "-o", plain.string()},
                                       std::chrono::seconds(60));
        EXPECT_TRUE(rc && *rc == 0) << "pandoc could not read the DOCX";
        return read_file(plain);
    }
};

TEST_F(RealOcrEngine, AScannedNovelGivesTheChaptersAndParagraphsOfItsTextAndADocx) {
    const auto b = scan_and_type("山居", NOVEL, {HeadingSet::LargeCentred, HeadingSet::LargeCentred}, 620);
    expect_same_book(b, 2, false);
    const auto all = letters(b.source);
    const std::string docx = docx_text(b.pdf);
    EXPECT_GE(aligned(all, letters(docx)) * 100, all.size() * 95) << docx;
}

TEST_F(RealOcrEngine, HeadingsWhoseSpaceTheScanLostAreStillChapters) {
    const auto b = scan_and_type("杜若洲", ISLAND,
                                 {HeadingSet::LargeCentred, HeadingSet::MarginAfterGap, HeadingSet::Margin}, 1050);
    const std::string book = expect_same_book(b, 3, true);
    // The engine reads the headings glued to their titles; the recognised
    // pages, as the DOCX holds them, have their spaces back.
    const std::string docx = docx_text(b.pdf);
    for (const auto& block : ISLAND) {
        if (is_heading(block)) {
            EXPECT_NE(docx.find(block + "\n"), std::string::npos) << block << ":\n" << docx;
        }
    }
}

// A scan made by other tools (LibreOffice, pdftoppm, img2pdf) whose one-line
// paragraphs read like headings whose space the recognition dropped
// (「第五节体育课」, 「第一篇文章」, 「第1章节课」) or like headings (「第三集」),
// set at the body's indent and size: they stay paragraphs of the text, and the
// real headings around them are chapters.
TEST_F(RealOcrEngine, OneLineParagraphsThatReadLikeGluedHeadingsStayText) {
    install_engine();
    const fs::path pdf = fs::path(KORDO_SOURCE_DIR) / "epub-core/tests/fixtures/pdf/other-tools/scan-traps.pdf";
    auto ocr = box.invoke("import_pdf_ocr_commit", R"({"sourcePath":)" + q(pdf.string()) + R"(,"options":{}})");
    ASSERT_EQ(ocr.exit_code, 0) << ocr.out << ocr.err;
    std::vector<std::vector<char32_t>> titles;
    std::string text, listed;
    for (const auto& c : chapters_of(ocr)) {
        titles.push_back(letters(c.title));
        listed += c.title + " / ";
        for (const auto& p : c.paragraphs) text += p + "\n";
    }
    auto has_title = [&](std::string_view t) {
        return std::find(titles.begin(), titles.end(), letters(t)) != titles.end();
    };
    for (std::string_view heading : {"第1章 山中", "第十二回 风雪夜归人", "第十回"}) {
        EXPECT_TRUE(has_title(heading)) << heading << " is no chapter: " << listed;
    }
    for (std::string_view line : {"第五节体育课", "第一篇文章", "第1章节课", "第三集"}) {
        EXPECT_FALSE(has_title(line)) << line << " became a chapter: " << listed;
        std::string bare;
        for (char32_t ch : letters(line)) core::append_utf8(bare, ch);
        EXPECT_NE(text.find(bare + "\n"), std::string::npos) << line << " is no paragraph of its own:\n" << text;
    }
}

// A scan of the book printed to trap the clean-up (traps.pdf: a contents
// page, letters signed at the foot of five pages, a song whose refrain
// stands under the header of six, a book-title header and page numbers on
// every page after the first): the recognised book loses only running
// lines, and the import says which pages they were on.
TEST_F(RealOcrEngine, AScanLosesOnlyItsRunningLines) {
    const fs::path source = fs::path(KORDO_SOURCE_DIR) / "epub-core/tests/fixtures/pdf/other-tools/traps.pdf";
    auto rc = platform::run_to_end(
        {"pdftoppm", "-r", "150", "-gray", "-jpeg", source.string(), (files.path() / "page").string()},
        std::chrono::seconds(120));
    ASSERT_TRUE(rc && *rc == 0) << "pdftoppm failed";
    std::vector<std::string> argv = {"img2pdf"};
    std::vector<std::string> scans;
    for (const auto& e : fs::directory_iterator(files.path())) {
        if (e.path().extension() == ".jpg") scans.push_back(e.path().string());
    }
    std::sort(scans.begin(), scans.end());
    ASSERT_EQ(scans.size(), 19u);
    argv.insert(argv.end(), scans.begin(), scans.end());
    const fs::path pdf = files.path() / "陷阱小集.pdf";
    argv.insert(argv.end(), {"-o", pdf.string()});
    rc = platform::run_to_end(argv, std::chrono::seconds(60));
    ASSERT_TRUE(rc && *rc == 0) << "img2pdf failed";
    install_engine();

    auto preview = box.invoke("import_pdf_ocr_preview", R"({"sourcePath":)" + q(pdf.string()) + "}");
    ASSERT_EQ(preview.exit_code, 0) << preview.out << preview.err;
    std::vector<std::string> warnings;
    const json::Value answer = preview.json();
    for (const auto& w : at(answer, "warnings").array) warnings.push_back(w.string);
    // The contents page goes, its entries matched to the headings they name
    // though the recognition misreads a character; the header goes from
    // every page, and the page numbers it read as numbers.
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
        return w.starts_with("导入时略去了：第 2 页（目录）、页眉页脚 ") && w.ends_with(" 行（第 2–19 页）。");
    })) << preview.out;

    auto ocr = box.invoke("import_pdf_ocr_commit", R"({"sourcePath":)" + q(pdf.string()) + R"(,"options":{}})");
    ASSERT_EQ(ocr.exit_code, 0) << ocr.out << ocr.err;
    std::vector<char32_t> book;
    for (const auto& c : chapters_of(ocr)) {
        for (const auto& p : c.paragraphs) {
            const auto l = letters(p);
            book.insert(book.end(), l.begin(), l.end());
        }
    }
    auto count = [&](std::string_view s) {
        const auto want = letters(s);
        std::size_t n = 0;
        for (auto at = std::search(book.begin(), book.end(), want.begin(), want.end()); at != book.end();
             at = std::search(at + 1, book.end(), want.begin(), want.end())) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("儿 明远 叩上"), 5u);
    EXPECT_EQ(count("月亮走，我也走"), 6u);
    EXPECT_EQ(count("陷阱小集"), 1u);  // the title page's
}

// A scan with no running lines (scan-traps.pdf: four pages of headings and
// one-line paragraphs that only look like headings): nothing is left out,
// and the recognised book holds the text of its paragraphs as far as the
// recognition reads them (95 % of the characters, as for the novels above).
TEST_F(RealOcrEngine, AScanWithoutRunningLinesLosesNothing) {
    const fs::path dir = fs::path(KORDO_SOURCE_DIR) / "epub-core/tests/fixtures/pdf/other-tools";
    install_engine();
    auto preview = box.invoke("import_pdf_ocr_preview", R"({"sourcePath":)" + q((dir / "scan-traps.pdf").string()) + "}");
    ASSERT_EQ(preview.exit_code, 0) << preview.out << preview.err;
    const json::Value answer = preview.json();
    for (const auto& w : at(answer, "warnings").array) EXPECT_FALSE(w.string.starts_with("导入时略去了")) << w.string;
    auto ocr = box.invoke("import_pdf_ocr_commit",
                          R"({"sourcePath":)" + q((dir / "scan-traps.pdf").string()) + R"(,"options":{}})");
    ASSERT_EQ(ocr.exit_code, 0) << ocr.out << ocr.err;
    std::string book, titles;
    for (const auto& c : chapters_of(ocr)) {
        titles += c.title + "|";
        book += c.title + "\n";
        for (const auto& p : c.paragraphs) book += p + "\n";
    }
    const json::Value truth = json::parse(read_file(dir / "scan-traps-truth.json")).value();
    std::string source;
    for (const auto& chapter : truth.array) {
        source += chapter.array[0].string + "\n";
        for (const auto& p : chapter.array[1].array) source += p.string + "\n";
    }
    const auto all = letters(source);
    EXPECT_GE(aligned(all, letters(book)) * 100, all.size() * 95) << titles << "\n" << book;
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

// A strip of a page, enough for a request with text: a heading over two lines.
fs::path text_strip(const fs::path& folder) {
    const fs::path page = folder / "strip.png";
    auto rc = platform::run_to_end({"convert", "-size", "1240x300", "xc:white", "-font", "Noto-Serif-CJK-SC", "-fill",
                                    "black", "-pointsize", "40", "-annotate", "+480+80", NOVEL[0], "-pointsize", "26",
                                    "-annotate", "+172+180", "清晨的阳光穿过薄雾，照在山坡上那座小木屋的窗台上。",
                                    "-annotate", "+120+226", "老人早早起身，在院子里劈好了柴，又提着木桶去溪边打水。",
                                    "-colorspace", "Gray", "-depth", "8", page.string()},
                                   std::chrono::seconds(60));
    EXPECT_TRUE(rc && *rc == 0) << "ImageMagick failed";
    return page;
}

std::string image_request(const fs::path& p) { return R"({"image_path":)" + q(p.string()) + "}"; }

TEST_F(RealOcrEngine, BadRequestsGetErrorRepliesAndTheEngineServesTheNextOne) {
    const fs::path page = text_strip(files.path());
    install_engine();
    // A PNG header that claims 20000 × 20000 pixels, and the smallest image there is.
    std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20\x08\x00\0\0\0", 29);
    huge += std::string(64, '\0');
    write_file(files.path() / "huge.png", huge);
    write_file(files.path() / "tiny.png", *app::encode_rgb_png(1, 1, std::vector<std::uint8_t>(3, 255)));
    write_file(files.path() / "text.png", "这不是图片");

    auto child = start_installed_engine();
    ASSERT_TRUE(child) << child.error();
    std::string buffer;
    auto ask = [&](const std::string& line) {
        const std::string framed = line + "\n";
        EXPECT_EQ(platform::write_all_fd(child->stdin_fd, framed.data(), framed.size()), 0);
        auto v = json::parse(read_reply(child->stdout_fd, buffer));
        EXPECT_TRUE(v && v->is_object()) << line;
        return v ? *v : json::Value{};
    };
    const auto request = image_request;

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
    ASSERT_GE(boxes.size(), 3u);
    // Reading order: the heading comes first, its box has four points and a score.
    EXPECT_TRUE(at(boxes[0], "text").string.starts_with("第一章")) << at(boxes[0], "text").string;
    EXPECT_EQ(at(boxes[0], "box").array.size(), 4u);
    EXPECT_GT(at(boxes[0], "score").float_value, 0.8);
    ::close(std::exchange(child->stdin_fd, -1));
    EXPECT_EQ(platform::describe_wait_status(child->wait(std::chrono::seconds(20))), "exit code: 0");
}

TEST_F(RealOcrEngine, RequestsSentTogetherAreAnsweredInTheirOrderBeforeTheEngineEnds) {
    // The engine reads the next page while it recognises this one: the
    // replies still come in the order of the requests, a quick error reply
    // never overtakes a page, and the end of the input waits for the last page.
    const fs::path page = text_strip(files.path());
    write_file(files.path() / "tiny.png", *app::encode_rgb_png(1, 1, std::vector<std::uint8_t>(3, 255)));
    install_engine();
    auto child = start_installed_engine();
    ASSERT_TRUE(child) << child.error();
    std::string all;
    for (const auto& line : {image_request(page), std::string("no json at all"), image_request(files.path() / "tiny.png"),
                             image_request(page), image_request(page)}) {
        all += line + "\n";
    }
    ASSERT_EQ(platform::write_all_fd(child->stdin_fd, all.data(), all.size()), 0);
    ::close(std::exchange(child->stdin_fd, -1));
    std::string buffer;
    std::vector<std::uint64_t> codes;
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i) {
        auto v = json::parse(read_reply(child->stdout_fd, buffer));
        ASSERT_TRUE(v && v->is_object()) << "reply " << i;
        codes.push_back(at(*v, "code").uint_value);
        std::string text;
        if (codes.back() == 100) {
            for (const auto& b : at(*v, "data").array) text += at(b, "text").string + "\n";
        }
        texts.push_back(text);
    }
    EXPECT_EQ(codes, (std::vector<std::uint64_t>{100, 300, 101, 100, 100}));
    EXPECT_TRUE(texts[0].starts_with("第一章")) << texts[0];
    EXPECT_EQ(texts[3], texts[0]);
    EXPECT_EQ(texts[4], texts[0]);
    EXPECT_EQ(platform::describe_wait_status(child->wait(std::chrono::seconds(20))), "exit code: 0");
}

}  // namespace
}  // namespace kordo::testing
