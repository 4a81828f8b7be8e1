// The OCR steps below the commands: option normalisation and cache identity,
// strict meta reading, page layout from engine replies, illustration
// cutting, engine arguments and process messages, and DOCX picture sizes.

#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "src/app/exe_path.hpp"
#include "src/commands/ocr/ocr_cache.hpp"
#include "src/commands/ocr/ocr_docx.hpp"
#include "src/commands/ocr/ocr_engine.hpp"
#include "src/commands/ocr/ocr_files.hpp"
#include "src/commands/ocr/ocr_layout.hpp"
#include "src/commands/ocr/ocr_png.hpp"
#include "src/commands/ocr/ocr_render.hpp"
#include "src/tests/invoke_util.hpp"
#include "src/tests/ocr_layout_test_util.hpp"

namespace kordo::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
using testing::line;
using testing::run;

std::optional<OcrOptions> opts(std::optional<std::string> language, std::optional<std::string> layout = {}) {
    return OcrOptions{std::move(language), std::move(layout)};
}

TEST(OcrOptions, NormaliseToTheFixedVocabulary) {
    struct Case {
        const char* in;
        const char* language;
    };
    for (const Case& c : {Case{" JP ", "ja"}, {"Japanese", "ja"}, {"ZH-HANT", "zh-hant"}, {"Traditional", "zh-hant"},
                          {"English", "en"}, {"zh-tw", "zh-hans"}, {"zh_hant", "zh-hans"}, {"en-us", "zh-hans"},
                          {"chs", "zh-hans"}, {"jpn", "zh-hans"}, {"", "zh-hans"}, {"\uFF2A\uFF21", "zh-hans"},
                          {"\u3000cht\u3000", "zh-hant"}}) {
        EXPECT_EQ(normalize_ocr_language(opts(c.in)), c.language) << c.in;
    }
    EXPECT_EQ(normalize_ocr_language(std::nullopt), "zh-hans");
    EXPECT_EQ(normalize_ocr_layout(std::nullopt), "auto");
    EXPECT_EQ(normalize_ocr_layout(opts(std::nullopt, "Vertical\n")), "vertical");
    for (const char* other : {"ttb", "rtl", ""}) EXPECT_EQ(normalize_ocr_layout(opts(std::nullopt, other)), "auto");

    auto read = [](std::string_view text) { return read_ocr_options(*core::json::parse(text)); };
    EXPECT_TRUE(read(R"({"language":null,"extra":1})"));
    EXPECT_FALSE(read(R"({"language":5})"));
    EXPECT_FALSE(read(R"({"language":"ja","language":"en"})"));
    EXPECT_EQ(read(R"(["ja","vertical"])")->layout, "vertical");
    EXPECT_FALSE(read(R"(["ja","vertical","x"])"));
    EXPECT_FALSE(read(R"("ja")"));
}

TEST(OcrCache, KeyAndStrictMeta) {
    EXPECT_EQ(ocr_cache_key("D:\\scan\\book.pdf", 512, 5, "zh-hans", "auto"),
              core::sha256_hex(std::string_view("D:\\scan\\book.pdf|512|5|zh-hans|auto")).substr(0, 16));
    EXPECT_NE(ocr_cache_key("D:\\Scan\\book.pdf", 512, 5, "zh-hans", "auto"),
              ocr_cache_key("D:/scan/book.pdf", 512, 5, "zh-hans", "auto"));

    TempDir dir;
    const fs::path pdf = dir.path() / "a.pdf";
    write_file(pdf, "%PDF");
    const SourceFingerprint fp = *source_fingerprint(pdf.string());
    EXPECT_EQ(fp.file_len, 4u);
    EXPECT_FALSE(source_fingerprint((dir.path() / "missing.pdf").string()));

    const fs::path entry = dir.path() / "entry";
    fs::create_directories(entry / "results");
    const OcrCheckpointMeta good{1, pdf.string(), fp.file_len, fp.modified_ms, "zh-hans", "auto", 3, true};
    const std::string text = write_ocr_checkpoint_meta_text(good);
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"sourcePath\": ")) << text;
    EXPECT_TRUE(text.ends_with("\"renderDone\": true\n}"));
    auto meta_with = [&](std::string_view from, std::string_view to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        write_file(entry / "meta.json", t);
        return read_ocr_checkpoint_meta(entry, pdf.string(), fp, "zh-hans", "auto").has_value();
    };
    EXPECT_TRUE(meta_with("\"version\": 1", "\"version\": 1, \"more\": 0"));
    EXPECT_FALSE(meta_with("\"version\": 1", "\"version\": 2"));
    EXPECT_FALSE(meta_with("\"version\": 1", "\"version\": \"1\""));
    EXPECT_FALSE(meta_with("\"zh-hans\"", "\"jp\""));
    EXPECT_FALSE(meta_with("\"totalPages\": 3", "\"totalPages\": 3, \"totalPages\": 3"));
    EXPECT_TRUE(meta_with("\"renderDone\": true", "\"renderDone\": false"));

    // Results for pages 1 and 3 of 3; a folder in place of page 2 and a page 4 do not count.
    write_file(entry / "meta.json", text);
    write_file(entry / "results" / "page_0001.json", "{}");
    fs::create_directories(entry / "results" / "page_0002.json");
    write_file(entry / "results" / "page_0003.json", "not json");
    write_file(entry / "results" / "page_0004.json", "{}");
    EXPECT_FALSE(read_page_checkpoint(entry, 2));
    EXPECT_EQ(page_result_name(10000), "page_10000.json");

    // A page result keeps the page's layout: its boxes and where its pictures stand.
    OcrPageLayout layout{false, {{"第一章", 10.5, 20, 110, 52}}, {{"x.png", 300, 400.25}}};
    write_page_checkpoint(entry, 5, "文字\n[[KORDO_IMG:x.png]]", {{"x.png", "image/png", "png", "PNG", std::nullopt}},
                          layout);
    auto page = read_page_checkpoint(entry, 4);
    ASSERT_TRUE(page);
    const std::string saved = read_file(entry / "results" / "page_0005.json");
    EXPECT_EQ(saved,
              R"({"text":"文字\n[[KORDO_IMG:x.png]]","images":[{"name":"x.png","mime":"image/png","ext":"png","file":"p0005_01.png"}],)"
              R"("layout":{"vertical":false,"boxes":[["第一章",10.5,20.0,110.0,52.0]],"figures":[["x.png",300.0,400.25]]}})");
    EXPECT_EQ(page->images.at(0).bytes, "PNG");
    ASSERT_EQ(page->layout.boxes.size(), 1u);
    EXPECT_EQ(page->layout.boxes[0].text, "第一章");
    EXPECT_EQ(page->layout.boxes[0].left, 10.5);
    EXPECT_EQ(page->layout.figures.at(0).centre_y, 400.25);
    // A result of an earlier version, without the layout, or with a box cut short, is read again.
    const std::string without = saved.substr(0, saved.find(",\"layout\"")) + "}";
    write_file(entry / "results" / "page_0005.json", without);
    EXPECT_FALSE(read_page_checkpoint(entry, 4));
    std::string short_box = saved;
    short_box.replace(short_box.find(",52.0]"), 5, "]");
    write_file(entry / "results" / "page_0005.json", short_box);
    EXPECT_FALSE(read_page_checkpoint(entry, 4));
    // A page result whose picture went missing reads as absent.
    write_file(entry / "results" / "page_0005.json", saved);
    ASSERT_TRUE(read_page_checkpoint(entry, 4));
    fs::remove(entry / "images" / "p0005_01.png");
    EXPECT_FALSE(read_page_checkpoint(entry, 4));
}

TEST(OcrCache, LinksPlantedInAnEntryLeadNowhere) {
    // The cache lies in the data folder: whoever wrote it may have put links
    // at the names a run writes and reads, to files of the user's.
    TempDir dir;
    const fs::path pdf = dir.path() / "a.pdf";
    write_file(pdf, "%PDF");
    const SourceFingerprint fp = *source_fingerprint(pdf.string());
    const fs::path entry = dir.path() / "entry", mine = dir.path() / "mine.txt";
    write_file(mine, "echo mine\n");
    fs::create_directories(entry / "results");
    fs::create_directories(entry / "images");
    for (const fs::path& at : {entry / "meta.json", entry / "results" / "page_0001.json.tmp",
                               entry / "images" / "p0001_01.png"})
        fs::create_symlink(mine, at);
    write_ocr_checkpoint_meta(entry, pdf.string(), fp, "zh-hans", "auto", 1, true);
    write_page_checkpoint(entry, 1, "文字", {{"x.png", "image/png", "png", "PNG", std::nullopt}}, {});
    EXPECT_EQ(read_file(mine), "echo mine\n");
    EXPECT_FALSE(read_ocr_checkpoint_meta(entry, pdf.string(), fp, "zh-hans", "auto"));
    // Nor is a FIFO waited on.
    fs::remove(entry / "meta.json");
    ASSERT_EQ(::mkfifo((entry / "meta.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_ocr_checkpoint_meta(entry, pdf.string(), fp, "zh-hans", "auto"));
    EXPECT_NE(write_whole_file(entry / "meta.json", "{}"), 0);

    // A folder of the entry swapped for a link since the run checked it: a
    // result naming a picture of the user's there reads nothing of it, and
    // no page's picture is written there.
    const fs::path pictures = dir.path() / "pictures";
    write_file(pictures / "private.png", "PNG");
    fs::remove_all(entry / "images");
    write_file(entry / "images" / "private.png", "PNG");
    write_file(entry / "results" / "page_0002.json",
               R"({"text":"","images":[{"name":"x.png","mime":"image/png","ext":"png","file":"private.png"}],)"
               R"("layout":{"vertical":false,"boxes":[],"figures":[]}})");
    ASSERT_TRUE(read_page_checkpoint(entry, 1));
    fs::remove_all(entry / "images");
    fs::create_directory_symlink(pictures, entry / "images");
    EXPECT_FALSE(read_page_checkpoint(entry, 1));
    write_page_checkpoint(entry, 3, "文字", {{"x.png", "image/png", "png", "PNG", std::nullopt}}, {});
    EXPECT_FALSE(fs::exists(pictures / "p0003_01.png"));
}

std::string box_json(std::string_view text, double x0, double y0, double x1, double y1, double score = 0.9) {
    return fmt::format(R"({{"text":{},"score":{},"box":[[{},{}],[{},{}],[{},{}],[{},{}]]}})", core::json::quote(text),
                       score, x0, y0, x1, y0, x1, y1, x0, y1);
}

std::string reply(const std::vector<std::string>& boxes) {
    std::string data;
    for (const auto& b : boxes) data += (data.empty() ? "" : ",") + b;
    return R"({"code":100,"data":[)" + data + "]}";
}

std::string layout(const std::string& r, std::string_view mode = "auto", std::string_view language = "zh-hans") {
    return parse_ocr_page_result("/nonexistent/page.png", 0, r, language, mode).text;
}

TEST(OcrLayout, RepliesBecomeTextInReadingOrder) {
    struct Case {
        const char* name;
        std::string reply;
        std::string mode;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"not json", "oops", "auto", ""},
        {"other code", R"({"code":101,"data":[{"text":"x"}]})", "auto", ""},
        {"fraction code", R"({"code":100.0,"data":[{"text":"xy"}]})", "auto", ""},
        {"synthetic rows join into one paragraph",
         R"({"code":100,"data":[{"text":"一"},{"text":"二"},{"text":"三"}]})", "horizontal", "一\n二\n三"},
        {"score filter", reply({box_json("a", 0, 0, 10, 20, 0.2), box_json("bc", 0, 100, 10, 120, 0.2),
                                box_json("d", 0, 200, 10, 220, 0.35), box_json("  ", 0, 300, 10, 320)}),
         "horizontal", "bc\n\nd"},
        {"boxes on one line by left edge, a wide gap kept", reply({box_json("右", 100, 0, 140, 20), box_json("左", 0, 2, 40, 22)}),
         "horizontal", "左\t右"},
        {"lines 30 apart stay one paragraph", reply({box_json("一", 0, 0, 100, 20), box_json("二", 0, 30, 100, 50)}),
         "horizontal", "一\n二"},
        {"a gap wider than the spacing parts paragraphs",
         reply({box_json("一", 0, 0, 100, 20), box_json("二", 0, 30, 100, 50), box_json("三", 0, 90, 100, 110)}),
         "horizontal", "一\n二\n\n三"},
        {"columns right to left", reply({box_json("左列", 0, 0, 20, 100), box_json("右列", 30, 0, 50, 100)}), "auto",
         "右列\n左列"},
        {"a column ending a sentence parts paragraphs",
         reply({box_json("右列。", 30, 0, 50, 100), box_json("左列", 0, 0, 20, 100)}), "vertical", "右列。\n\n左列"},
        {"three tall single letters and three wide ones stay horizontal",
         reply({box_json("a", 0, 0, 10, 30), box_json("b", 0, 100, 10, 130), box_json("c", 0, 200, 10, 230),
                box_json("d", 0, 300, 30, 310), box_json("e", 0, 400, 30, 410), box_json("f", 0, 500, 30, 510)}),
         "auto", "a\nb\nc\nd\ne\nf"},
    };
    for (const Case& c : cases) EXPECT_EQ(layout(c.reply, c.mode), c.text) << c.name;
    // A box placed far off any page loses no text.
    const std::string far = layout(reply({box_json("远", 1e300, 0, 1e300, 20), box_json("近", 0, 30, 100, 50)}), "horizontal");
    EXPECT_NE(far.find("远"), std::string::npos) << far;
    EXPECT_NE(far.find("近"), std::string::npos) << far;

    // A page of a novel: lines 30 apart with characters 20 wide. A paragraph
    // begins at a first-line indent of two characters, which it keeps, or
    // after a wider gap; the larger, centred heading stands alone, and so does
    // the one in the body's size set at the margin between two paragraphs,
    // which gets its lost space back.
    auto run = [](const char* c, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += c;
        return s;
    };
    const std::string page = reply({
        box_json("第一章　山中", 280, 0, 420, 40), box_json(run("甲", 33), 40, 60, 700, 80),
        box_json(run("乙", 35), 0, 90, 700, 110), box_json("丙丙丙。", 0, 120, 80, 140),
        box_json(run("丁", 32) + "，", 41, 150, 700, 170), box_json("戊。", 1, 180, 41, 200),
        box_json(run("己", 35), 2, 240, 702, 260), box_json("庚。", 2, 270, 42, 290),
        box_json("第二章风起", 2, 300, 102, 320), box_json(run("辛", 33), 42, 330, 702, 350),
        box_json("壬壬", 2, 360, 42, 380), box_json("第五节体育课", 42, 390, 162, 410),
        box_json(run("癸", 33), 42, 420, 702, 440), box_json("子子", 2, 450, 42, 470),
    });
    // A one-line paragraph that reads like a glued heading keeps its indent
    // as every paragraph does: no chapter rule takes it.
    const std::string in = "\u3000\u3000";
    EXPECT_EQ(layout(page, "horizontal"), "第一章　山中\n\n" + in + run("甲", 33) + "\n" + run("乙", 35) +
                                              "\n丙丙丙。\n\n" + in + run("丁", 32) + "，\n戊。\n\n" + run("己", 35) +
                                              "\n庚。\n\n第二章 风起\n\n" + in + run("辛", 33) + "\n壬壬\n\n" + in +
                                              "第五节体育课\n\n" + in + run("癸", 33) + "\n子子");

    // A space the engine read into a Chinese number goes; the one after the number stays.
    EXPECT_EQ(layout(reply({box_json("第一百 二十 三章 远方", 0, 0, 300, 40)}), "horizontal"), "第一百二十三章 远方");
    EXPECT_EQ(layout(reply({box_json("東京, 大阪.", 0, 0, 100, 20)}), "auto", "ja"), "東京、 大阪。");
    EXPECT_EQ(layout(reply({box_json("東京, 大阪.", 0, 0, 100, 20)}), "auto", "en"), "東京, 大阪.");
    EXPECT_EQ(normalize_japanese_punctuation("「 東"), "「東");
    EXPECT_EQ(normalize_japanese_punctuation("」 東"), "」 東");
    EXPECT_EQ(normalize_japanese_punctuation("、 東"), "、東");
}

// A book of four scanned pages laid out together: lines 30 apart with
// characters 20 wide on a text block 700 wide, first lines indented by two.
TEST(OcrLayout, ABookTakesHeadingsAndParagraphsFromWhereItsLinesStand) {
    std::vector<OcrPageLayout> pages(4);
    // A larger heading centred on the block, its space lost; a paragraph that
    // runs on over the page break, its last line on this page a full one.
    pages[0].boxes = {line("第一章感遇", 250, 0, 450, 40), line(run("甲", 33) + "，", 40, 80, 700),
                      line(run("乙", 35), 0, 110, 700), line(run("丙", 35), 0, 140, 700),
                      line(run("丁", 35), 0, 170, 700)};
    // The paragraph goes on at the margin and ends short; a one-line
    // paragraph at the body's indent and size reads like a glued heading.
    pages[1].boxes = {line(run("戊", 35), 0, 0, 700), line("己己。", 0, 30, 60),
                      line("第三节数学课", 40, 60, 160), line(run("庚", 33), 40, 90, 700),
                      line(run("辛", 35), 0, 120, 700), line("壬。", 0, 150, 40)};
    // A heading alone on its page, then a paragraph on the next.
    pages[2].boxes = {line("第二章孤灯", 250, 300, 450, 40)};
    pages[3].boxes = {line(run("癸", 33), 40, 0, 700), line(run("子", 35), 0, 30, 700), line("丑丑。", 0, 60, 60),
                      line(run("寅", 33), 40, 90, 700), line("卯。", 0, 120, 40)};
    core::PdfLeftOut left_out;
    const std::string text = ocr_book_text({"", "", "", ""}, pages, "zh-hans", &left_out);
    const std::string in = "\u3000\u3000";
    EXPECT_EQ(text, "第一章 感遇\n\n" + in + run("甲", 33) + "，\n" + run("乙", 35) + "\n" + run("丙", 35) + "\n" +
                        run("丁", 35) + "\n" + run("戊", 35) + "\n己己。\n\n" + in + "第三节数学课\n\n" + in +
                        run("庚", 33) + "\n" + run("辛", 35) + "\n壬。\n\n第二章 孤灯\n\n" + in + run("癸", 33) +
                        "\n" + run("子", 35) + "\n丑丑。\n\n" + in + run("寅", 33) + "\n卯。");
    // The chapters are those of the headings; the line that only reads like one is text.
    const auto doc = core::ocr_text_to_document(text, "扫描书", {}, std::nullopt, {});
    ASSERT_EQ(doc.chapters.size(), 2u);
    EXPECT_EQ(doc.chapters[0].title, "第一章 感遇");
    EXPECT_EQ(doc.chapters[1].title, "第二章 孤灯");
    EXPECT_NE(doc.chapters[0].html.find("<p>第三节数学课</p>"), std::string::npos) << doc.chapters[0].html;
    EXPECT_EQ(doc.chapters[0].html.find("\u200B"), std::string::npos);

    // Where the layout cannot tell (a line of the body's size at the margin,
    // between two paragraphs set flush), the text stays as read.
    std::vector<OcrPageLayout> flush(1);
    flush[0].boxes = {line(run("甲", 35), 0, 0, 700), line("乙乙。", 0, 30, 60), line("第三节数学课", 0, 60, 120),
                      line(run("丙", 35), 0, 90, 700), line("丁。", 0, 120, 40)};
    EXPECT_NE(ocr_book_text({""}, flush, "zh-hans", nullptr).find("\n第三节数学课\n"), std::string::npos);
}

// What a scanner adds to a page changes nothing of the book: the pages of
// each side of the spread shifted apart, a fleck of dust before a heading, a
// page number alone at a page's foot; and a numbered item set with a hanging
// indent stays one paragraph.
TEST(OcrLayout, WhatTheScannerAddsIsNotTheBooks) {
    auto book = [](double shift) {
        std::vector<OcrPageLayout> pages(3);
        for (std::size_t p = 0; p < pages.size(); ++p) {
            const double dx = p % 2 == 0 ? shift : -shift;
            auto at = [&](std::string text, double left, double top, double right, double height = 20) {
                return line(std::move(text), left + dx, top, right + dx, height);
            };
            auto& b = pages[p].boxes;
            if (p == 0) {
                b = {at("第三章远方", 250, 0, 450, 40), at(run("甲", 33), 40, 80, 700), at(run("乙", 35), 0, 110, 700),
                     at("乙乙。", 0, 140, 60), at("1. " + run("丙", 33), 0, 170, 700), at(run("丁", 33), 40, 200, 700),
                     at("丁丁。", 40, 230, 100), at(run("戊", 33), 40, 260, 700), at("12", 340, 400, 360)};
            } else if (p == 1) {
                b = {at(run("己", 35), 0, 0, 700), at("己。", 0, 30, 40), at("\u00B7 第四章遠方", 220, 90, 450, 40),
                     at(run("庚", 33), 40, 170, 700), at(run("辛", 35), 0, 200, 700), at(run("壬", 35), 0, 230, 700),
                     at(run("癸", 35), 0, 260, 700), at("- 13 -", 330, 400, 370)};
            } else {
                b = {at(run("子", 35), 0, 0, 700), at("子。", 0, 30, 40), at(run("丑", 33), 40, 60, 700),
                     at(run("寅", 35), 0, 90, 700), at(run("卯", 35), 0, 120, 700), at(run("辰", 35), 0, 150, 700),
                     at("巳。", 0, 180, 40), at("14", 340, 400, 360)};
            }
        }
        core::PdfLeftOut left_out;
        std::string text = ocr_book_text({"", "", ""}, pages, "zh-hans", &left_out);
        return std::pair{text, left_out.running_lines};
    };
    const std::string in = "\u3000\u3000";
    const auto [straight, running] = book(0);
    EXPECT_EQ(straight, "第三章 远方\n\n" + in + run("甲", 33) + "\n" + run("乙", 35) + "\n乙乙。\n\n1. " + run("丙", 33) +
                            "\n" + run("丁", 33) + "\n丁丁。\n\n" + in + run("戊", 33) + "\n" + run("己", 35) +
                            "\n己。\n\n第四章 遠方\n\n" + in + run("庚", 33) + "\n" + run("辛", 35) + "\n" +
                            run("壬", 35) + "\n" + run("癸", 35) + "\n" + run("子", 35) + "\n子。\n\n" + in +
                            run("丑", 33) + "\n" + run("寅", 35) + "\n" + run("卯", 35) + "\n" + run("辰", 35) +
                            "\n巳。");
    EXPECT_EQ(running, 3u);
    EXPECT_EQ(book(30), book(0));
}

// A page turned 1.5° reads like the straight page: its lines' heights are
// those across the line, and their places those on the page turned straight.
// The engine gives some short lines of a turned page as upright boxes
// around them, which the long lines outweigh; a page of two long lines
// shows its turn too.
TEST(OcrLayout, ATurnedPageIsTurnedStraightAboutItsCentre) {
    // `turned_lines` long lines given as the turned boxes they are, then
    // `upright` short ones as the upright boxes around them.
    auto turned = [](double slope, int turned_lines, int upright) {
        std::vector<std::string> boxes;
        // Turned about the middle of what is read, as the page about its own.
        const double a = std::atan(slope), cx = 450, cy = 212 + 20.0 * (turned_lines + upright - 1);
        auto turn = [&](double x, double y) {
            return std::pair{cx + (x - cx) * std::cos(a) - (y - cy) * std::sin(a),
                             cy + (x - cx) * std::sin(a) + (y - cy) * std::cos(a)};
        };
        auto point = [](std::pair<double, double> p) { return fmt::format("[{},{}]", p.first, p.second); };
        for (int k = 0; k < turned_lines + upright; ++k) {
            const double x0 = 100, x1 = k < turned_lines ? 800 : 300, y = 200 + 40.0 * k;
            const auto p0 = turn(x0, y), p1 = turn(x1, y), p2 = turn(x1, y + 24), p3 = turn(x0, y + 24);
            std::string box = point(p0) + "," + point(p1) + "," + point(p2) + "," + point(p3);
            if (k >= turned_lines) {
                const double l = std::min(p0.first, p3.first), r = std::max(p1.first, p2.first);
                const double t = std::min(p0.second, p1.second), b = std::max(p2.second, p3.second);
                box = fmt::format("[{},{}],[{},{}],[{},{}],[{},{}]", l, t, r, t, r, b, l, b);
            }
            boxes.push_back(fmt::format(R"({{"text":{},"score":0.9,"box":[{}]}})", core::json::quote(run("字", 35)), box));
        }
        return parse_ocr_page_result("/nonexistent/page.png", 0, reply(boxes), "zh-hans", "auto").layout.boxes;
    };
    const double slope = std::tan(1.5 * 3.14159265 / 180);
    for (auto [turned_lines, upright] : {std::pair{4, 0}, std::pair{3, 4}, std::pair{2, 0}}) {
        const auto straight = turned(0, turned_lines, upright), tilted = turned(slope, turned_lines, upright);
        ASSERT_EQ(tilted.size(), static_cast<std::size_t>(turned_lines + upright));
        for (std::size_t k = 0; k < tilted.size(); ++k) {
            const auto mid = [](const OcrPageBox& b) { return (b.top + b.bottom) / 2; };
            if (k < static_cast<std::size_t>(turned_lines)) {
                EXPECT_NEAR(tilted[k].bottom - tilted[k].top, 24, 1) << turned_lines << " " << k;
                EXPECT_NEAR(tilted[k].left - tilted[0].left, 0, 1) << turned_lines << " " << k;
            }
            EXPECT_NEAR(mid(tilted[k]) - mid(tilted[0]), mid(straight[k]) - mid(straight[0]), 1) << turned_lines << " " << k;
        }
    }
}

// A page photographed at a slant reads like the flat page. Its lines
// converge to a side and its columns' edges up or down, so that a line's
// start drifts by a character or more down the page; straightened from what
// its lines show, a paragraph's first line is indented and the others flush,
// in one column or two. A page turned, or level with its edges upright,
// keeps its boxes as they were read.
TEST(OcrLayout, APagePhotographedAtASlantReadsLikeTheFlatPage) {
    // The page's mapping about its centre (500, 700): (a u + b v, c u + d v) / (1 + k u + l v).
    struct Slant {
        const char* name;
        double a, b, c, d, k, l;
    };
    const auto page = [](const Slant& s, int columns) {
        auto map = [&](double x, double y) {
            const double u = x - 500, v = y - 700, w = 1 + s.k * u + s.l * v;
            return std::pair{500 + (s.a * u + s.b * v) / w, 700 + (s.c * u + s.d * v) / w};
        };
        auto point = [](std::pair<double, double> p) { return fmt::format("[{:.2f},{:.2f}]", p.first, p.second); };
        const char* chars[] = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛"};
        const int full = columns == 1 ? 26 : 12;  // characters 30 pixels wide
        std::vector<std::string> boxes;
        for (int col = 0, paragraph = 0; col < columns; ++col) {
            const double x0 = 100 + 420 * col;
            for (int k = 0; k < 28; ++k, paragraph += k % 6 == 0) {
                const bool first = k % 6 == 0, last = k % 6 == 5;
                const std::string text =
                    last ? run(chars[paragraph % 8], 4) + "。" : run(chars[paragraph % 8], first ? full - 2 : full);
                const double left = first ? x0 + 60 : x0, right = x0 + 30 * (last ? 5 : full), y = 100 + 42 * k;
                boxes.push_back(fmt::format(R"({{"text":{},"score":0.9,"box":[{},{},{},{}]}})", core::json::quote(text),
                                            point(map(left, y)), point(map(right, y)), point(map(right, y + 28)),
                                            point(map(left, y + 28))));
            }
        }
        return parse_ocr_page_result("/nonexistent/page.png", 0, reply(boxes), "zh-hans", "auto");
    };
    const double turn = 1.2 * 3.14159265 / 180, cs = std::cos(turn), sn = std::sin(turn);
    const std::vector<Slant> slants = {
        {"edges converging downwards", 1, 0, 0, 1, 0, 8e-5},
        {"edges converging upwards", 1, 0, 0, 1, 0, -7e-5},
        {"lines converging to the right", 1, 0, 0, 1, 6e-5, 0},
        {"edges leaning", 1, 0.04, 0, 1, 0, 0},
        {"both ways and turned", cs, -sn, sn, cs, -4e-5, 6e-5},
        {"turned only", cs, -sn, sn, cs, 0, 0},
    };
    for (int columns : {1, 2}) {
        const OcrPageResult flat = page({"flat", 1, 0, 0, 1, 0, 0}, columns);
        ASSERT_NE(flat.text.find("\u3000\u3000" + run("乙", columns == 1 ? 24 : 10)), std::string::npos) << flat.text;
        for (const Slant& s : slants) EXPECT_EQ(page(s, columns).text, flat.text) << s.name << ", " << columns;
    }
    // Level lines whose ends follow no edge (centred verse) keep their boxes.
    std::vector<std::string> verse;
    for (int k = 0; k < 12; ++k) {
        const double half = 45.0 * (3 + (k * 7) % 5);
        verse.push_back(box_json(run("诗", static_cast<int>(half / 15)), 500 - half, 100 + 42 * k, 500 + half, 128 + 42 * k));
    }
    const auto boxes = parse_ocr_page_result("/nonexistent/page.png", 0, reply(verse), "zh-hans", "auto").layout.boxes;
    ASSERT_EQ(boxes.size(), verse.size());
    for (int k = 0; k < 12; ++k) EXPECT_NEAR(boxes[static_cast<std::size_t>(k)].top, 100 + 42 * k, 1e-9);
}

// A book whose headings are 第N章 and 第N回 has one in English: set larger
// and centred like the others, it is a chapter too. A line of a heading's
// form at the margin between two paragraphs stands apart by a gap only, as a
// one-line paragraph may, and one at the body's indent and size is text.
TEST(OcrLayout, AHeadingSetApartIsAChapterInAnyLanguagesForm) {
    std::vector<OcrPageLayout> pages(2);
    pages[0].boxes = {line("第1章山中", 250, 0, 450, 40),          line(run("甲", 33), 40, 80, 700),
                      line("甲甲。", 0, 110, 60),                  line("第一次见面", 40, 140, 140),
                      line(run("乙", 33), 40, 170, 700),           line("乙。", 0, 200, 40),
                      line("第十二回风雪夜归人", 190, 260, 510, 40), line(run("丙", 33), 40, 340, 700),
                      line("丙。", 0, 370, 40),                    line("Part 2 of it", 0, 400, 130),
                      line(run("丁", 33), 40, 430, 700),           line("丁。", 0, 460, 40)};
    pages[1].boxes = {line("Chapter 3The Storm", 220, 0, 480, 40), line(run("戊", 33), 40, 80, 700),
                      line("戊。", 0, 110, 40),                    line("第二集团军", 40, 140, 140),
                      line("第十回", 290, 200, 410, 40),           line(run("己", 33), 40, 280, 700),
                      line("己。", 0, 310, 40)};
    std::vector<std::string> apart;
    const std::string text = ocr_book_text({"", ""}, pages, "zh-hans", nullptr, &apart);
    const auto doc = core::ocr_text_to_document(text, "扫描书", {}, std::nullopt, {}, apart);
    std::vector<std::string> titles;
    for (const auto& c : doc.chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"第1章 山中", "第十二回 风雪夜归人", "Chapter 3 The Storm", "第十回"}))
        << text;
    EXPECT_NE(doc.chapters[0].html.find("<p>第一次见面</p>"), std::string::npos) << doc.chapters[0].html;
    EXPECT_NE(doc.chapters[1].html.find("<p>Part 2 of it</p>"), std::string::npos) << doc.chapters[1].html;
    EXPECT_NE(doc.chapters[2].html.find("<p>第二集团军</p>"), std::string::npos) << doc.chapters[2].html;
}

// Lines of a page read a pixel or two off their spacing are set at it; a
// footer far under the text still stands where it was read, where the pages
// around have theirs, and goes as a running line. A paragraph set without
// indents whose line begins with a quotation mark (its box starts at the
// mark's ink, half a character in) is no indented page: a page's first line
// after a short last line on the page before begins a paragraph.
TEST(OcrLayout, RunningFootersAndBlockParagraphsOverPageBreaks) {
    std::vector<OcrPageLayout> pages(3);
    const std::vector<double> steps = {28, 32, 30};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        auto& boxes = pages[p].boxes;
        for (int i = 0; i < 18; ++i) {
            const double top = steps[p] * i;
            if (p == 1 && i == 1) boxes.push_back(line("\u201C到\u201D" + run("乙", 32), 10, top, 700));
            else boxes.push_back(line(run(p == 1 ? "乙" : "甲", 35), 0, top, 700));
        }
        boxes.push_back(line("丙丙。", 0, steps[p] * 18, 60));
        boxes.push_back(line("http://example.test/book.html", 0, 1000, 300));
        boxes.push_back(line(fmt::format("{}/3", p + 1), 650, 1000, 700));
    }
    const std::string text = ocr_book_text({"", "", ""}, pages, "zh-hans", nullptr);
    EXPECT_EQ(text.find("http"), std::string::npos) << text;
    EXPECT_EQ(text.find("/3"), std::string::npos) << text;
    EXPECT_NE(text.find("丙丙。\n\n" + run("乙", 35)), std::string::npos) << text;
}

// Notes at the foot of scanned pages, set smaller (narrower characters,
// closer lines), their numbers glued to their text; a mark read glued to its
// line's end, its box reaching higher, cites; a mark the recognition lost
// leaves its note with the one before, and a page that shows no mark keeps
// its notes when they go on with the book's run of notes. The paragraph the
// notes cut runs on over the page.
TEST(OcrLayout, NotesAtAScannedPagesFootFollowTheirParagraphs) {
    std::vector<OcrPageLayout> pages(3);
    pages[0].boxes = {line(run("甲", 33) + "，", 40, 0, 700), line("乙乙。1", 0, 24, 80, 26),
                      line(run("丙", 33), 40, 60, 700),       line(run("丁", 35), 0, 90, 700),
                      line("1" + run("注", 20), 0, 150, 330, 16), line("2" + run("释", 20), 0, 170, 330, 16)};
    pages[1].boxes = {line(run("戊", 35), 0, 0, 700),  line("己己。", 0, 30, 60), line(run("庚", 33), 40, 60, 700),
                      line("辛。", 0, 90, 40),          line("3" + run("备", 20), 0, 150, 330, 16)};
    // The first note's mark lost, the second's seen: the first goes with the second.
    pages[2].boxes = {line(run("癸", 33), 40, 0, 700), line("子子。", 0, 30, 60), line(run("丑", 33), 40, 60, 700),
                      line("寅寅。5", 0, 84, 80, 26), line("4" + run("附", 20), 0, 150, 330, 16),
                      line("5" + run("录", 20), 0, 170, 330, 16)};
    const std::string text = ocr_book_text({"", "", ""}, pages, "zh-hans", nullptr);
    const std::string in = "\u3000\u3000";
    EXPECT_EQ(text, in + run("甲", 33) + "，\n乙乙。1\n\n1 " + run("注", 20) + "\n\n2 " + run("释", 20) + "\n\n" + in +
                        run("丙", 33) + "\n" + run("丁", 35) + "\n" + run("戊", 35) + "\n己己。\n\n3 " + run("备", 20) +
                        "\n\n" + in + run("庚", 33) + "\n辛。\n\n" + in + run("癸", 33) + "\n子子。\n\n" + in +
                        run("丑", 33) + "\n寅寅。5\n\n4 " + run("附", 20) + "\n\n5 " + run("录", 20));

    // A line that ends in a number no mark is (no box reaching higher, no
    // note citing it) stays as read; lines at the foot that begin with no
    // number the page or the book's run of notes tells are text.
    std::vector<OcrPageLayout> plain(1);
    plain[0].boxes = {line(run("甲", 33) + "，", 40, 0, 700), line("乙乙第12", 0, 30, 80),
                      line(run("丙", 33), 40, 60, 700), line("丁。", 0, 90, 40),
                      line("5" + run("注", 20), 0, 150, 330, 16)};
    EXPECT_EQ(ocr_book_text({""}, plain, "zh-hans", nullptr),
              in + run("甲", 33) + "，\n乙乙第12\n\n" + in + run("丙", 33) + "\n丁。\n\n5" + run("注", 20));

    // A line that carries a mark stands lower by the mark's height: its paragraph goes on.
    std::vector<OcrPageLayout> lower(1);
    lower[0].boxes = {line(run("甲", 33), 40, 0, 700), line(run("乙", 35), 0, 30, 700),
                      line(run("丙", 20) + "。7", 0, 64, 440, 28), line(run("丁", 33), 40, 100, 700),
                      line("戊。", 0, 130, 40)};
    EXPECT_EQ(ocr_book_text({""}, lower, "zh-hans", nullptr),
              in + run("甲", 33) + "\n" + run("乙", 35) + "\n" + run("丙", 20) + "。7\n\n" + in + run("丁", 33) + "\n戊。");
}

// A note's mark read as a box of its own, higher than the line it was set
// against and apart from it, cites its note: the note follows that mark's
// paragraph in the chapter that begins on the page, not the note before it
// at the end of the chapter before.
TEST(OcrLayout, AMarkReadApartFromItsLineCitesItsNote) {
    std::vector<OcrPageLayout> pages(1);
    pages[0].boxes = {line(run("甲", 33), 40, 0, 700),       line("乙乙。1", 0, 24, 80, 26),
                      line("第二章 山山山山", 200, 80, 500, 36), line(run("丙", 33), 40, 150, 700),
                      line("丁丁丁", 0, 186, 60),              line("2", 70, 178, 80, 11),
                      line(run("戊", 33), 40, 210, 700),       line("己。", 0, 240, 40),
                      line("1" + run("注", 20), 0, 300, 330, 16), line("2" + run("释", 20), 0, 320, 330, 16)};
    const std::string text = ocr_book_text({""}, pages, "zh-hans", nullptr);
    const std::size_t second = text.find("2 " + run("释", 20));
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_GT(second, text.find("丁丁丁")) << text;
    EXPECT_LT(text.find("1 " + run("注", 20)), text.find("山山")) << text;
}

// The book's first notes, their marks lost, over each page's number read
// at its foot: the number is looked past, so the smaller lines over it are
// the page's notes (the first numbered 1, the book's run of notes begins
// there), each after the paragraph that holds its page's first line.
TEST(OcrLayout, NotesOverAPageNumberWithTheirMarksLostAreNotes) {
    std::vector<OcrPageLayout> pages(2);
    const char* body[2][2] = {{"甲", "乙"}, {"丙", "丁"}};
    const char* note[2] = {"注", "释"};
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const std::string n = std::to_string(p + 1);
        pages[p].boxes = {line(run(body[p][0], 33), 40, 0, 700), line(std::string(body[p][0]) + "。", 0, 30, 40),
                          line(run(body[p][1], 33), 40, 60, 700), line(std::string(body[p][1]) + "。", 0, 90, 40),
                          line(n + run(note[p], 20), 0, 150, 330, 16), line(n, 345, 220, 355, 18)};
    }
    core::PdfLeftOut left_out;
    const std::string text = ocr_book_text({"", ""}, pages, "zh-hans", &left_out);
    const std::string in = "\u3000\u3000";
    EXPECT_EQ(text, in + run("甲", 33) + "\n甲。\n\n1 " + run("注", 20) + "\n\n" + in + run("乙", 33) + "\n乙。\n\n" + in +
                        run("丙", 33) + "\n丙。\n\n2 " + run("释", 20) + "\n\n" + in + run("丁", 33) + "\n丁。");
    EXPECT_EQ(left_out.running_lines, 2u);
}

// A chapter's last paragraph of Latin text over its notes, set smaller and
// closer, each note's number in brackets: the notes' step parts none of the
// paragraph's lines, and each note is a paragraph of its own.
TEST(OcrLayout, NotesNumberedInBracketsUnderAChaptersEndKeepItsParagraphWhole) {
    const std::string in = "\u3000\u3000";
    for (const std::string label : {"[1]", "(1)"}) {
        std::vector<OcrPageLayout> pages(2);
        for (int i = 0; i < 12; ++i) pages[0].boxes.push_back(line(run("q", 70), 0, 30.0 * i, 700));
        auto& b = pages[1].boxes;
        for (int i = 0; i < 4; ++i) b.push_back(line(run("q", i == 0 ? 66 : 70), i == 0 ? 40 : 0, 30.0 * i, 700));
        b.push_back(line("qq.", 0, 120, 30));
        // Letters four fifths as wide as the body's, lines two thirds of its step apart.
        std::string notes;
        for (int k = 0; k < 4; ++k) {
            std::string note = label + " " + run("n", 40) + ".";
            note[1] = static_cast<char>('1' + k);
            b.push_back(line(note, 0, 170.0 + 20 * k, 8.0 * static_cast<double>(note.size()), 16));
            notes += "\n\n" + note;
        }
        const std::string text = ocr_book_text({"", ""}, pages, "zh-hans", nullptr);
        std::string paragraph = in + run("q", 66);
        for (int i = 1; i < 4; ++i) paragraph += "\n" + run("q", 70);
        EXPECT_TRUE(text.ends_with(paragraph + "\nqq." + notes)) << label << "\n" << text;
    }
}

// Scanned pages with a contents page that ends where the first chapter
// begins, a table's rows, a larger heading wrapped onto a second line and the
// chapter's title with its page number at the foot.
TEST(OcrLayout, ContentsTablesAndWrappedHeadingsOfAScan) {
    std::vector<OcrPageLayout> pages(3);
    // Bare titles (their leaders and numbers not read) under a contents
    // heading, then the first chapter's larger heading.
    pages[0].boxes = {line("目录", 300, 0, 380, 40),       line("第一章山中", 0, 60, 100),
                      line("第二章 长风万里送秋雁对此", 0, 90, 260), line("第三章归来", 0, 120, 100),
                      line("第一章 山中", 250, 200, 450, 40),
                      line("第一章山中", 0, 900, 100)};
    pages[1].boxes = {line(run("甲", 33), 40, 0, 700),   line(run("乙", 35), 0, 30, 700),
                      line("乙乙。", 0, 60, 60),         line("篇名", 0, 90, 40),
                      line("行数", 400, 90, 440),        line("《客至》", 0, 120, 80),
                      line("4", 400, 120, 410),          line("《寒食》", 0, 150, 80),
                      line("2", 400, 150, 410),          line(run("丙", 35), 0, 180, 700),
                      line(run("丁", 35), 0, 210, 700),  line("丁。", 0, 240, 40),
                      line("第二章长风万里送秋雁", 200, 330, 500, 40), line("对此", 310, 380, 390, 38),
                      line("第二章长风万里送秋雁对此", 0, 900, 240), line("- 2 -", 600, 900, 650)};
    pages[2].boxes = {line(run("戊", 33), 40, 0, 700), line(run("己", 35), 0, 30, 700), line("庚。", 0, 60, 40),
                      line(run("辛", 33), 40, 90, 700), line("壬。", 0, 120, 40),
                      line("第三章 归来", 250, 200, 450, 40), line(run("癸", 33), 40, 260, 700),
                      line("第二章长风万里送秋雁对此", 0, 900, 240), line("- 3 -", 600, 900, 650)};
    core::PdfLeftOut left_out;
    const std::string text = ocr_book_text({"", "", ""}, pages, "zh-hans", &left_out);
    const std::string in = "\u3000\u3000";
    EXPECT_EQ(text, "第一章 山中\n\n" + in + run("甲", 33) + "\n" + run("乙", 35) + "\n乙乙。\n\n篇名\t行数\n\n《客至》\t4\n\n"
                    "《寒食》\t2\n\n" + run("丙", 35) + "\n" + run("丁", 35) + "\n丁。\n\n第二章 长风万里送秋雁对此\n\n" + in +
                    run("戊", 33) + "\n" + run("己", 35) + "\n庚。\n\n" + in + run("辛", 33) + "\n壬。\n\n第三章 归来\n\n" + in +
                    run("癸", 33));
    EXPECT_EQ(core::pdf_left_out_note(left_out), "导入时略去了：第 1 页（目录）、页眉页脚 3 行（第 1–3 页）。");
}

// A white page with dark blocks at the given pixel rectangles.
std::string page_with(std::uint32_t w, std::uint32_t h, const std::vector<OcrTextRect>& blocks, int channels = 3) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 255);
    for (const auto& b : blocks) {
        for (auto y = std::uint32_t(b.top); y < std::uint32_t(b.bottom); ++y) {
            for (auto x = std::uint32_t(b.left); x < std::uint32_t(b.right); ++x) {
                for (int c = 0; c < 3; ++c) rgb[(std::size_t(y) * w + x) * 3 + c] = 20;
            }
        }
    }
    (void)channels;
    return *encode_rgb_png(w, h, rgb);
}

TEST(OcrIllustrations, PictureAreasAreCutWhereNoTextIs) {
    auto sizes = [](const std::vector<OcrIllustration>& ills) {
        std::vector<std::string> out;
        for (const auto& i : ills) {
            auto s = png_header_size(i.image.bytes);
            out.push_back(i.image.name + " " + std::to_string(s->first) + "x" + std::to_string(s->second));
        }
        return out;
    };
    // Two pictures side by side; the one on the left is numbered first.
    auto ills = find_page_illustrations_in(page_with(600, 400, {{24, 24, 216, 216}, {300, 24, 492, 216}}), 3, {});
    EXPECT_EQ(sizes(ills), (std::vector<std::string>{"ocr-img-0003-01.png 204x204", "ocr-img-0003-02.png 204x204"}));
    EXPECT_DOUBLE_EQ(ills[0].centre_x, 120);

    // Ink cells two empty cells apart merge; three apart stay two.
    EXPECT_EQ(find_page_illustrations_in(page_with(600, 400, {{24, 24, 216, 216}, {240, 24, 432, 216}}), 1, {}).size(), 1u);
    EXPECT_EQ(find_page_illustrations_in(page_with(600, 400, {{24, 24, 216, 216}, {252, 24, 444, 216}}), 1, {}).size(), 2u);
    // A picture covered by a text box is no illustration; too small pages and pictures are none.
    EXPECT_TRUE(find_page_illustrations_in(page_with(600, 400, {{24, 24, 216, 216}}), 1, {{30, 30, 210, 210}}).empty());
    EXPECT_TRUE(find_page_illustrations_in(page_with(119, 2000, {{0, 0, 119, 1000}}), 1, {}).empty());
    EXPECT_TRUE(find_page_illustrations_in(page_with(600, 400, {{24, 24, 100, 100}}), 1, {}).empty());
    EXPECT_TRUE(find_page_illustrations_in("not a png", 1, {}).empty());

    // A table's rules around its recognised cells, straight or on a crooked
    // page (where they step a pixel every 40), and a contents page's leader
    // dots beside its titles, are no picture.
    std::vector<OcrTextRect> ink, cells;
    for (int y = 55; y < 340; y += 60) {
        for (int x = 55; x < 560; x += 130) cells.push_back({double(x), double(y), double(x + 60), double(y + 30)});
    }
    for (int step : {0, 1}) {
        ink = cells;
        for (int y = 40; y <= 340; y += 60) {
            for (int x = 40; x < 560; x += 40) {
                const double d = step * (x - 40) / 40;
                ink.push_back({double(x), y + d, double(x + 40), y + d + 2});
            }
        }
        for (int x = 40; x <= 560; x += 130) {
            for (int y = 40; y < 342; y += 40) {
                const double d = step * (y - 40) / 40;
                ink.push_back({x - d, double(y), x - d + 2, double(std::min(y + 40, 342))});
            }
        }
        EXPECT_TRUE(find_page_illustrations_in(page_with(600, 400, ink), 1, cells).empty()) << step;
    }
    // Leaders as a grey scan shows them, and bold as a one-bit scan prints
    // them: dense, but each dot far smaller than the titles' lines are high.
    struct Leaders {
        int step, title, dot, below;
    };
    for (const Leaders& l : {Leaders{40, 24, 3, 20}, Leaders{36, 30, 5, 24}}) {
        std::vector<OcrTextRect> dots, titles;
        for (int y = 40; y < 360; y += l.step) {
            titles.push_back({20, double(y), 200, double(y + l.title)});
            for (int x = 210; x < 560; x += 10) {
                dots.push_back({double(x), double(y + l.below), double(x + l.dot), double(y + l.below + l.dot)});
            }
        }
        ink = dots;
        ink.insert(ink.end(), titles.begin(), titles.end());
        EXPECT_TRUE(find_page_illustrations_in(page_with(600, 400, ink), 1, titles).empty()) << l.dot;
    }
}

// What a scanner adds at a page's edge (the gutter's shadow, fading into the
// page over its whole height) is no picture; a picture at the edge, with
// the rows of its own that a shadow lacks, still is. On yellowed paper (a
// phone's photo of a page) ink is measured from the paper's own shade, so
// the paper around the lines is no picture either.
TEST(OcrIllustrations, AGutterShadowIsNoPicture) {
    constexpr std::uint32_t W = 600, H = 800;
    struct Paper {
        std::uint8_t r, g, b;
    };
    auto page = [&](Paper paper, bool picture) {
        std::vector<std::uint8_t> rgb(std::size_t(W) * H * 3);
        for (std::uint32_t y = 0; y < H; ++y) {
            for (std::uint32_t x = 0; x < W; ++x) {
                // Dark at the edge, lighter 140 pixels in; a picture's stripes change down each column.
                double shade = x < 140 ? (90.0 + x) / 250 : 1;
                if (picture && x < 140 && (y / 10) % 2 == 0) shade = 0.12;
                // The text lines' ink, right of the shadow.
                if (x >= 180 && x < 560 && y >= 60 && y < 740 && (y - 60) % 40 < 24) shade = 0.2;
                std::uint8_t* q = rgb.data() + (std::size_t(y) * W + x) * 3;
                q[0] = static_cast<std::uint8_t>(paper.r * shade);
                q[1] = static_cast<std::uint8_t>(paper.g * shade);
                q[2] = static_cast<std::uint8_t>(paper.b * shade);
            }
        }
        return *encode_rgb_png(W, H, rgb);
    };
    std::vector<OcrTextRect> lines;
    for (double y = 60; y < 740; y += 40) lines.push_back({180, y, 560, y + 24});
    for (Paper paper : {Paper{250, 250, 250}, Paper{239, 224, 180}}) {
        EXPECT_TRUE(find_page_illustrations_in(page(paper, false), 2, lines).empty()) << int(paper.b);
        EXPECT_EQ(find_page_illustrations_in(page(paper, true), 2, lines).size(), 1u) << int(paper.b);
    }
}

TEST(OcrEngine, ArgumentsFollowTheModelsFolder) {
    TempDir dir;
    const fs::path exe = dir.path() / "kordo-ocr";
    write_file(exe, "");
    EXPECT_TRUE(ocr_engine_args(exe, "zh-hans", "auto").empty());
    const fs::path models = dir.path() / "models";
    write_file(models / "rec_ch_PP-OCRv4_infer.onnx", "m");
    EXPECT_TRUE(ocr_engine_args(exe, "zh-hans", "auto").empty());  // no dictionary
    write_file(models / "dict_chinese.txt", "d");
    EXPECT_EQ(ocr_engine_args(exe, "zh-hans", "auto"),
              (std::vector<std::string>{"--models=models", "--rec=rec_ch_PP-OCRv4_infer.onnx", "--keys=dict_chinese.txt",
                                        "--maxSideLen=2048", "--boxScoreThresh=0.45", "--unClipRatio=1.55"}));
    write_file(models / "ch_PP-OCRv3_det_infer.onnx", "m");
    write_file(models / "ch_PP-OCRv4_det_infer.onnx", "m");
    write_file(models / "ch_ppocr_mobile_v2.0_cls_infer.onnx", "m");
    write_file(models / "rec_en_PP-OCRv3_infer.onnx", "m");
    EXPECT_EQ(ocr_engine_args(exe, "zh-hans", "vertical"),
              (std::vector<std::string>{"--models=models", "--det=ch_PP-OCRv4_det_infer.onnx",
                                        "--cls=ch_ppocr_mobile_v2.0_cls_infer.onnx", "--rec=rec_ch_PP-OCRv4_infer.onnx",
                                        "--keys=dict_chinese.txt", "--maxSideLen=2048", "--boxScoreThresh=0.45",
                                        "--unClipRatio=1.55", "--doAngle=0", "--mostAngle=0"}));
    EXPECT_EQ(ocr_engine_args(exe, "en", "auto")[3], "--rec=rec_en_PP-OCRv3_infer.onnx");
    EXPECT_TRUE(ocr_engine_args(exe, "ja", "auto").empty());
}

TEST(OcrEngine, FindsTheProgramInTheFolderBeforeSubFolders) {
    TempDir dir;
    write_file(dir.path() / "sub" / "RapidOCR-json.exe", "");
    write_file(dir.path() / "sub" / "rapidocr.exe", "");
    EXPECT_EQ(ocr_engine_exe_in(dir.path())->filename(), "RapidOCR-json.exe");
    write_file(dir.path() / "rapidocr.exe", "");
    EXPECT_EQ(*ocr_engine_exe_in(dir.path()), dir.path() / "rapidocr.exe");
    TempDir deep;
    write_file(deep.path() / "a" / "b" / "RapidOCR-json.exe", "");
    fs::create_directories(deep.path() / "kordo-ocr.exe");
    EXPECT_FALSE(ocr_engine_exe_in(deep.path()));
    EXPECT_FALSE(read_ocr_manifest(R"({"version":1,"source":"s","installedAt":"t"})"));
    EXPECT_FALSE(read_ocr_manifest(R"({"version":"1","version":"1","source":"s","installedAt":"t"})"));
    EXPECT_EQ(read_ocr_manifest(R"({"version":"1.0.0","source":"s","installedAt":"t","x":1})")->version, "1.0.0");
}

TEST(OcrEngine, ProtocolSkipsBannersAndWordsAnEngineThatDied) {
    TempDir dir;
    const fs::path exe = dir.path() / "kordo-ocr";
    write_file(exe,
               "#!/bin/sh\necho banner\necho '[1]'\necho\nread line\n"
               "echo \"  {\\\"code\\\":100,\\\"telemetry\\\":\\\"off-$ORT_DISABLE_TELEMETRY\\\"}  \"\n"
               "read line\necho a >&2\necho >&2\necho b >&2\nexit 3\n");
    fs::permissions(exe, fs::perms::owner_all);
    auto engine = start_ocr_engine(exe, "zh-hans", "auto");
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ(registered_ocr_engines().size(), 1u);
    ASSERT_TRUE(send_ocr_request(**engine, 1, "/a\\b/页.png"));
    // Told to report nothing to its inference library's maker.
    EXPECT_EQ(*read_ocr_reply(**engine, 1), "{\"code\":100,\"telemetry\":\"off-1\"}");
    ASSERT_TRUE(send_ocr_request(**engine, 5, "/x.png"));
    auto gone = read_ocr_reply(**engine, 5);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "OCR 引擎在第 5 页意外退出（退出码: exit code: 3；stderr: a | b）");
    stop_ocr_engine(std::move(*engine));
    EXPECT_TRUE(registered_ocr_engines().empty());

    // An engine that never answers is killed when the program ends.
    write_file(exe, "#!/bin/sh\nsleep 100\n");
    auto sleeper = start_ocr_engine(exe, "zh-hans", "auto");
    ASSERT_TRUE(sleeper);
    kill_engines_on_exit();
    EXPECT_TRUE(registered_ocr_engines().empty());
    EXPECT_FALSE(read_ocr_reply(**sleeper, 1));
    release_ocr_engine(std::move(*sleeper));

    auto missing = start_ocr_engine(dir.path() / "none", "zh-hans", "auto");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("启动 OCR 引擎失败（")) << missing.error();
}

TEST(OcrRender, SizesAndPageOrder) {
    EXPECT_EQ(ocr_render_size(600, 800), (std::pair<std::uint32_t, std::uint32_t>{1500, 2000}));
    EXPECT_EQ(ocr_render_size(1500, 2000), (std::pair<std::uint32_t, std::uint32_t>{2250, 3000}));
    EXPECT_EQ(ocr_render_size(4000, 3000), (std::pair<std::uint32_t, std::uint32_t>{4000, 3000}));
    EXPECT_EQ(ocr_render_size(0, 0), (std::pair<std::uint32_t, std::uint32_t>{3, 3}));
    TempDir dir;
    write_file(dir.path() / "page_0001.png", "");
    write_file(dir.path() / "PAGE_0002.PNG", "");
    write_file(dir.path() / "notes.txt", "");
    const auto pages = list_rendered_pages(dir.path());
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].filename(), "PAGE_0002.PNG");
}

// The outside renderers run only from the program's side: not from "data"
// beside the program (a portable installation's data folder, which someone
// else may write), nor from a folder PATH names relative to wherever the
// program was started.
TEST(OcrRender, OutsideRenderersComeOnlyFromTheProgramsSide) {
    const fs::path portable = *executable_dir() / "data";
    const bool had_portable = fs::exists(portable);
    const fs::path planted = portable / "ocr";
    TempDir here;
    for (const fs::path& dir : {planted, here.path()}) write_file(dir / "pdftoppm", "#!/bin/sh\n");
    const char* old_path = std::getenv("PATH");
    const std::string kept = old_path != nullptr ? old_path : "";
    const std::string relative = fs::relative(here.path(), fs::current_path()).string();
    ::setenv("PATH", (relative + ":" + (here.path() / "none").string()).c_str(), 1);
    const auto found = find_pdf_tool("pdftoppm.exe", "pdftoppm");
    ::setenv("PATH", kept.c_str(), 1);
    fs::remove_all(had_portable ? planted : portable);
    EXPECT_EQ(found, std::nullopt) << *found;
}

TEST(OcrDocx, PictureSizesAndEscaping) {
    auto png = [](std::uint32_t w, std::uint32_t h) {
        return core::ImportedImage{"a", "image/png", "png", *encode_rgb_png(w, h, std::vector<std::uint8_t>(w * h * 3)),
                                   std::nullopt};
    };
    using Size = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(docx_picture_size(png(1000, 2000)), (Size{3429000, 6858000}));
    EXPECT_EQ(docx_picture_size(png(100, 50)), (Size{5029200, 2514600}));
    auto upper = png(100, 50);
    upper.ext = "PNG";
    EXPECT_EQ(docx_picture_size(upper), (Size{5029200, 2514600}));
    EXPECT_EQ(docx_picture_size({"b", "image/jpeg", "jpg", "\xff\xd8", std::nullopt}), (Size{4572000, 3429000}));
    EXPECT_EQ(escape_docx_xml("a&b<c>\"'\f\td"), "a&amp;b&lt;c&gt;&quot;&apos;\td");

    TempDir dir;
    const fs::path ro = dir.path() / "ro.docx";
    write_file(ro, "");
    fs::permissions(ro, fs::perms::owner_read);
    if (::geteuid() != 0) {
        auto r = write_ocr_docx(ro, "t", "x", {});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("创建 Word 文件失败：")) << r.error();
    }
    ASSERT_TRUE(write_ocr_docx(dir.path() / "new" / "a.docx", "  ", "x\n\n  \n[[KORDO_IMG:a ]]", {png(10, 10)}));
}

}  // namespace
}  // namespace kordo::app
