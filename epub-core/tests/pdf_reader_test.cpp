// The PDF analysis, the text import and the embedded pictures: real PDFs
// written by other tools (tests/fixtures/pdf), hand-made edge cases and
// hostile files.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_images.hpp"
#include "epub-core/src/import/pdf_left_out.hpp"
#include "epub-core/src/import/ocr_headings.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/reader.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/split.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/pdf_test_util.hpp"

namespace kordo::core {
namespace {

using kordo::testing::pdf_file;
using kordo::testing::pdf_fixture;
using kordo::testing::pdf_obj;
using kordo::testing::pdf_stream;
using kordo::testing::text_pdf;

std::string testing_repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string all_text(const ImportedDocument& doc) {
    std::string out;
    for (const auto& c : doc.chapters) out += c.title + "\n" + html_to_text(c.html) + "\n";
    return out;
}

// One document written with and without compressed object streams reads the same.
TEST(PdfRealFiles, WordProcessorBookWithAndWithoutObjectStreams) {
    auto plain = read_pdf_text(pdf_fixture("voyage-plain.pdf"), "/books/voyage-plain.pdf");
    auto packed = read_pdf_text(pdf_fixture("voyage-objstm.pdf"), "/books/voyage-objstm.pdf");
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(*plain, *packed);

    EXPECT_EQ(plain->meta.title, "星海远航");
    EXPECT_EQ(plain->meta.author, "张三");
    std::vector<std::string> titles;
    for (const auto& c : plain->chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"第一章 启程", "第二章 远航", "第三章 归来"}));
    // What the clean-up left out is said: the header and the page number of each page.
    EXPECT_EQ(plain->warnings, std::vector<std::string>{"导入时略去了：页眉页脚 14 行（第 1–7 页）。"});

    const std::string first = html_to_text(plain->chapters[0].html);
    EXPECT_TRUE(first.starts_with("清晨的港口笼罩在薄雾之中，林远背着行囊走上码头。他回头望了一眼沉睡的小城，"
                                  "心里默念着父亲临行前的嘱托。\n船长是个沉默的老人"))
        << first.substr(0, 300);
    // Every paragraph of the source stays one, also where a page break cuts
    // through it: the first lines are indented, the others are not.
    for (const auto& c : plain->chapters) {
        std::size_t paragraphs = 0;
        for (std::size_t at = c.html.find("<p>"); at != std::string::npos; at = c.html.find("<p>", at + 1)) ++paragraphs;
        EXPECT_EQ(paragraphs, 18u) << c.title;
    }
    EXPECT_NE(html_to_text(plain->chapters[2].html).find("手里的汤勺掉在了地上。"), std::string::npos);
    // The running header and the page numbers of the footer are gone.
    const std::string text = all_text(*plain);
    EXPECT_EQ(text.find("航海故事集"), std::string::npos);
    for (const char* number : {"1", "2", "3", "7"}) {
        EXPECT_EQ(text.find(number), std::string::npos) << number;
    }

    auto check = analyse_pdf(pdf_fixture("voyage-objstm.pdf"));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->page_count, 7u);
    EXPECT_EQ(check->text_pages, 7u);
    EXPECT_TRUE(check->has_text_layer);
    EXPECT_FALSE(check->is_scanned);
    EXPECT_NEAR(check->page_width, 419.56, 0.01);
    EXPECT_EQ(check->message, fmt::format("检测到文字层：共约 7 页，7 段内容流含可提取文本（约 {} 字），可直接导入。",
                                          check->char_count));
    // The sample is the text the import keeps: the running header is no part of it.
    EXPECT_TRUE(check->sample_text.starts_with("第一章 启程 清晨的港口")) << check->sample_text;
}

std::string without_space(std::string_view s) {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        if (!is_white_space(next_char(s, pos))) out.append(s.substr(start, pos - start));
    }
    return out;
}

// One Chinese book written by three other tools, each with its own way with
// fonts: simple Type 1 subsets with ToUnicode maps behind references
// (LibreOffice), a composite and a simple TrueType font (cairo), a CFF font
// with a custom encoding (Ghostscript). Each reads back as written.
TEST(PdfRealFiles, CjkBooksOfOtherWritersReadBackAsWritten) {
    const std::string book = pdf_fixture("cjk-book.txt");
    std::vector<std::pair<std::string, std::string>> written;  // title, body
    for (std::size_t at = book.find("第"); at != std::string::npos;) {
        const std::size_t title_end = book.find('\n', at);
        const std::size_t next = book.find("\n第", title_end);
        written.emplace_back(book.substr(at, title_end - at), without_space(book.substr(title_end, next - title_end)));
        at = next == std::string::npos ? next : next + 1;
    }
    ASSERT_EQ(written.size(), 3u);
    for (const char* file : {"libreoffice-cjk.pdf", "cairo-cjk.pdf", "ghostscript-cjk.pdf"}) {
        SCOPED_TRACE(file);
        const std::string bytes = pdf_fixture(file);
        auto check = analyse_pdf(bytes);
        ASSERT_TRUE(check);
        EXPECT_TRUE(check->has_text_layer) << check->message;
        auto doc = read_pdf_text(bytes, file);
        ASSERT_TRUE(doc) << doc.error();
        std::vector<std::pair<std::string, std::string>> read;
        for (const auto& c : doc->chapters) read.emplace_back(c.title, without_space(html_to_text(c.html)));
        if (file == std::string("libreoffice-cjk.pdf")) {
            EXPECT_EQ(read, written);
        } else {
            // The small book of the other two.
            ASSERT_EQ(read.size(), 3u);
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(read[k].first, written[k].first);
            EXPECT_EQ(read[0].second, "春天来了，河边的柳树发出了新芽。小明每天早上沿着河岸散步，看见渔夫在垂钓。");
            EXPECT_EQ(read[2].second, "秋天的田野一片金黄，农民们忙着收割稻谷，脸上露出了丰收的喜悦。");
        }
    }
}

// Paragraphs of a chapter's HTML, without white space.
std::vector<std::string> paragraphs_of(const std::string& html) {
    std::vector<std::string> out;
    for (std::size_t at = html.find("<p>"); at != std::string::npos; at = html.find("<p>", at + 1)) {
        out.push_back(without_space(html_to_text(html.substr(at, html.find("</p>", at) + 4 - at))));
    }
    return out;
}

// Every line of a LibreOffice page in a text object of its own, placed with
// "Td": each heading on a line of its own, so the three chapters are found
// (not the six items of a numbered list, which outnumber them), and every
// paragraph stays one, told by its indented first line.
TEST(PdfRealFiles, HeadingsAndParagraphsOfAWordProcessorBook) {
    const std::string source = pdf_fixture("libreoffice-book.txt");
    std::vector<std::pair<std::string, std::vector<std::string>>> written;
    for (std::string_view rest = source; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        const std::string line(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.starts_with("第")) {
            written.push_back({line, {}});
        } else if (!written.empty()) {
            written.back().second.push_back(without_space(line));
        }
    }
    ASSERT_EQ(written.size(), 3u);

    const std::string bytes = pdf_fixture("libreoffice-book.pdf");
    auto doc = read_pdf_text(bytes, "/books/libreoffice-book.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::pair<std::string, std::vector<std::string>>> read;
    for (const auto& c : doc->chapters) read.push_back({c.title, paragraphs_of(c.html)});
    EXPECT_EQ(read, written);

    auto check = analyse_pdf(bytes);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->page_count, 4u);
    EXPECT_TRUE(check->message.ends_with("可直接导入。")) << check->message;
}

// A word processor's book whose paragraphs have a 24 pt first-line indent and
// 4 pt before each, many of one line: every paragraph of the source is one
// paragraph of the book, a line of symbols among them, and Latin lines join
// with a space.
TEST(PdfRealFiles, ParagraphsFromWhereTheLinesStand) {
    const std::string source = pdf_fixture("indent-book.html");
    std::vector<std::pair<std::string, std::vector<std::string>>> written;
    for (std::size_t at = source.find("<h1>"); at != std::string::npos;) {
        const std::size_t end = source.find("<h1>", at + 1);
        const std::string chapter = source.substr(at, end == std::string::npos ? std::string::npos : end - at);
        written.push_back({html_to_text(chapter.substr(0, chapter.find("</h1>"))), paragraphs_of(chapter)});
        at = end;
    }
    ASSERT_EQ(written.size(), 3u);

    auto doc = read_pdf_text(pdf_fixture("indent-book.pdf"), "/books/indent-book.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::pair<std::string, std::vector<std::string>>> read;
    for (const auto& c : doc->chapters) read.push_back({c.title, paragraphs_of(c.html)});
    // The word processor does not draw a full stop that it hangs past the end of a line.
    for (auto* side : {&read, &written}) {
        for (auto& [title, paragraphs] : *side) {
            for (auto& p : paragraphs) replace_all(p, "。", "");
        }
    }
    EXPECT_EQ(read, written);
    EXPECT_TRUE(doc->warnings.empty()) << doc->warnings.front();
    const std::string text = all_text(*doc);
    EXPECT_NE(text.find("+ 空白字符：<空格> <tab> <换行符>"), std::string::npos);
    EXPECT_NE(text.find("in the rain. It rained all week, and the road to the old town"), std::string::npos);
}

// A file saved again with an incremental update (page 2 now draws a new
// content stream without its first paragraph), and a file merged from
// several documents whose catalogs and page trees it still holds: each
// reads as its final version shows it, pages in the order of the tree the
// trailer names.
TEST(PdfRealFiles, UpdatedAndMergedFilesReadAsTheyShow) {
    const std::string updated = pdf_fixture("incremental-update.pdf");
    auto check = analyse_pdf(updated);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->page_count, 2u);
    EXPECT_EQ(check->text_pages, 2u);
    auto doc = read_pdf_text(updated, "/books/update.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    for (const auto& c : doc->chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"第一章 起", "第二章 改"}));
    EXPECT_EQ(all_text(*doc).find("OLD TEXT"), std::string::npos);
    EXPECT_NE(all_text(*doc).find("NEW TEXT 这一段留了下来。"), std::string::npos);

    auto merged = analyse_pdf(pdf_fixture("calibre-merged.pdf"));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->page_count, 11u);
    EXPECT_EQ(merged->text_pages, 11u);
    std::string pages;
    for (const auto& p : merged->page_texts) pages += p + "\n";
    std::size_t at = 0;
    for (const char* heading : {"Chapter 1", "Chapter 2", "Chapter 3", "Chapter 4"}) {
        const std::size_t found = pages.find(heading);
        EXPECT_GE(found, at) << heading;
        EXPECT_EQ(pages.find(heading, found + 1), std::string::npos) << heading;
        at = found;
    }
}

// Codes that only a merged map of several fonts could read, with no font
// saying which: the check says the text is garbage instead of promising an import.
TEST(PdfAnalysis, MostlyGuessedTextIsNoTextLayer) {
    std::vector<std::string> objects;
    std::string chars_a, chars_b;
    for (int k = 1; k <= 30; ++k) {
        chars_a += fmt::format("<{:02X}> <{:04X}>\n", k, 0x4E00 + k);
        chars_b += fmt::format("<{:02X}> <{:04X}>\n", k, 0x5E00 + k);
    }
    objects.push_back(pdf_stream(7, "", kordo::testing::cmap_text({chars_a})));
    objects.push_back(pdf_stream(8, "", kordo::testing::cmap_text({chars_b})));
    std::string codes;
    for (int k = 1; k <= 30; ++k) codes += fmt::format("{:02X}", k);
    objects.push_back(pdf_stream(4, "", "BT /F9 12 Tf <" + codes + "> Tj ET"));
    objects.push_back(pdf_obj(3, "<< /Type /Page /Contents 4 0 R >>"));
    auto a = analyse_pdf(pdf_file(objects));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->has_text_layer);
    EXPECT_TRUE(a->is_scanned);
    EXPECT_TRUE(a->message.starts_with("检测到文字层，但其中约 100% 的文字没有字体映射")) << a->message;
    EXPECT_FALSE(read_pdf_text(pdf_file(objects), "x.pdf"));

    // The same codes through the page's own font read right.
    objects.back() = pdf_obj(3, "<< /Type /Page /Contents 4 0 R /Resources << /Font << /F9 5 0 R >> >> >>");
    objects.push_back(pdf_obj(5, "<< /Type /Font /Subtype /Type1 /ToUnicode 8 0 R >>"));
    a = analyse_pdf(pdf_file(objects));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->has_text_layer) << a->message;
    EXPECT_TRUE(a->sample_text.starts_with("\u5E01\u5E02")) << a->sample_text;
}

// A font whose /Differences name its glyphs by names that say no character
// ("cid23612", as a re-distiller names a CJK font's glyphs) and give no map:
// its codes read as they stand are a guess, and a file of such text goes to
// the OCR. Glyph names made of a code's own number ("a65" at 65, a bitmap
// font's) are that code, and read.
TEST(PdfAnalysis, GlyphNamesThatSayNothingAreGuessed) {
    struct Case {
        const char* prefix;
        int offset;  // the name's number, less the code
        bool text;
    };
    for (const Case& c : {Case{"cid", 9000, false}, Case{"a", 0, true}}) {
        SCOPED_TRACE(c.prefix);
        std::string names, codes;
        for (int k = 65; k < 95; ++k) {
            names += fmt::format(" /{}{}", c.prefix, k + c.offset);
            codes += fmt::format("{:02X}", k);
        }
        const std::vector<std::string> objects = {
            pdf_obj(5, "<< /Type /Font /Subtype /Type3 /FontMatrix [0.001 0 0 0.001 0 0] /FirstChar 65 /LastChar 94 "
                       "/Encoding << /Differences [65" + names + "] >> >>"),
            pdf_stream(4, "", "BT /F1 12 Tf 72 700 Td <" + codes + "> Tj ET"),
            pdf_obj(3, "<< /Type /Page /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>")};
        auto a = analyse_pdf(pdf_file(objects));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->has_text_layer, c.text) << a->message;
        if (c.text) {
            EXPECT_TRUE(a->sample_text.starts_with("ABCDEF")) << a->sample_text;
        } else {
            EXPECT_TRUE(a->message.starts_with("检测到文字层，但其中约 100% 的文字没有字体映射")) << a->message;
        }
    }
}

TEST(PdfRealFiles, ScannedStripAndEncryptedVerdicts) {
    struct Case {
        const char* file;
        bool scanned, strip, encrypted;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"scanned.pdf", true, false, false,
              "未检测到文字层（共约 2 页，含 2 处图像对象），判定为纯扫描版 PDF，可使用本地 OCR 识别或作为漫画图片导入。"},
             {"strip.pdf", true, true, false,
              "检测到超长条漫 PDF（画布约 45 × 450 pt，含 1 张内嵌图片），建议使用「条漫切分」模式按白边拆分为一图一章。"},
             {"encrypted.pdf", false, false, true, std::string(PDF_ENCRYPTED_MESSAGE)},
         }) {
        SCOPED_TRACE(c.file);
        const std::string bytes = pdf_fixture(c.file);
        auto a = analyse_pdf(bytes);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->is_scanned, c.scanned);
        EXPECT_EQ(a->is_long_strip, c.strip);
        EXPECT_EQ(a->encrypted, c.encrypted);
        EXPECT_FALSE(a->has_text_layer);
        EXPECT_EQ(a->message, c.message);
        // Never a silent empty book: the import refuses with the verdict.
        auto doc = import_file(std::string("/x/") + c.file, bytes);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error(), c.message);
    }
}

TEST(PdfRealFiles, PicturesOfAScannedFile) {
    auto images = extract_pdf_images(pdf_fixture("scanned.pdf"));
    ASSERT_TRUE(images) << images.error();
    ASSERT_EQ(images->size(), 2u);
    EXPECT_EQ((*images)[0].name, "pdf-img-0001.jpg");
    EXPECT_EQ((*images)[1].name, "pdf-img-0002.jpg");
    EXPECT_EQ((*images)[0].mime, "image/jpeg");
    EXPECT_EQ((*images)[0].width, 64u);
    EXPECT_EQ((*images)[0].height, 80u);
    EXPECT_TRUE((*images)[1].bytes.starts_with("\xFF\xD8"));
    EXPECT_EQ(extract_pdf_images(pdf_fixture("encrypted.pdf")).error(), "该 PDF 已加密或受密码保护，无法提取图片。");
    EXPECT_EQ(extract_pdf_images(pdf_fixture("voyage-plain.pdf")).error(), "未能从该 PDF 中提取到可用的内嵌图片。");
}

// Deflated data whose last byte is a carriage return: the text with a
// comment line after it, as long as it takes (its checksum ends the data).
std::pair<std::string, std::string> deflated_ending_in_cr(const std::string& text) {
    for (std::string comment = "%";; comment += ' ') {
        for (char c = '!'; c <= '~'; ++c) {
            const std::string data = text + comment + c + "\n";
            std::string z = kordo::testing::zlib_compress(data);
            if (z.back() == '\r') return {data, z};
        }
    }
}

// A stream object with the given dictionary entries around deflated data,
// the last glued to the end of the dictionary as some writers do.
std::string raw_stream(int number, const std::string& entries, const std::string& z) {
    return fmt::format("{} 0 obj\n<</Filter /FlateDecode {}>> stream\n", number, entries) + z +
           "\nendstream\nendobj\n";
}

// Compressed data may end in a line end byte of their own: the stream's
// /Length (a number or a reference) says where they end, and nothing is lost.
// Where it cannot be used, the stream does not inflate; what it held is
// counted as lost and said in words, never promised as a good import.
TEST(PdfAnalysis, StreamsEndingInCarriageReturnReadByTheirLength) {
    const std::string cmap = kordo::testing::cmap_text({"<01> <300C>", "<02> <FF0C>", "<03> <300D>"});
    const auto [cmap_data, cmap_z] = deflated_ending_in_cr(cmap);
    const auto [page_data, page_z] = deflated_ending_in_cr("BT /F2 12 Tf 72 720 Td (Chapter one begins here) Tj ET\n");
    const std::string other =
        "BT /F1 12 Tf 72 720 Td <010203> Tj /F2 12 Tf 0 -14 Td (and more words of the second page) Tj ET";
    auto file = [&](const std::string& page_length, const std::string& cmap_length) {
        return pdf_file({
            pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
            pdf_obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"),
            pdf_obj(3, "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Resources 11 0 R >>"),
            pdf_obj(4, "<< /Type /Page /Parent 2 0 R /Contents 6 0 R /Resources 11 0 R >>"),
            pdf_obj(11, "<< /Font << /F1 7 0 R /F2 12 0 R >> >>"),
            pdf_obj(12, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
            raw_stream(5, "/Length " + page_length, page_z),
            pdf_stream(6, "", other, true),
            pdf_obj(7, "<< /Type /Font /Subtype /Type1 /ToUnicode 8 0 R >>"),
            raw_stream(8, "/Length " + cmap_length, cmap_z),
            pdf_obj(9, std::to_string(page_z.size())),
            pdf_obj(10, std::to_string(cmap_z.size())),
        });
    };
    for (const auto& [page_length, cmap_length] : std::vector<std::pair<std::string, std::string>>{
             {std::to_string(page_z.size()), std::to_string(cmap_z.size())}, {"9 0 R", "10 0 R"}}) {
        SCOPED_TRACE(page_length);
        auto a = analyse_pdf(file(page_length, cmap_length));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->page_texts,
                  (std::vector<std::string>{"\nChapter one begins here", "\n\u300C\uFF0C\u300D\n\nand more words of the second page"}));
        EXPECT_TRUE(a->message.ends_with("可直接导入。")) << a->message;
    }

    // Lengths that do not end at "endstream": the data are cut at the
    // keyword less its line end, one byte short, and do not inflate.
    const std::string broken = file(std::to_string(page_z.size() + 3), "13 0 R");
    auto a = analyse_pdf(broken);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->page_texts, (std::vector<std::string>{"\nand more words of the second page"}));
    EXPECT_EQ(a->damaged_streams, 2u);
    EXPECT_EQ(a->lost_chars, 20u + 3u);  // the first page's letters and the three codes of the lost map
    EXPECT_TRUE(a->has_text_layer);
    EXPECT_EQ(a->message, fmt::format("检测到文字层：共约 2 页，1 段内容流含可提取文本（约 {} 字），但有 2 个数据流已损坏、"
                                      "无法解压，约 23 字无法读取；直接导入会缺少这部分文字。",
                                      a->char_count));
    auto doc = read_pdf_text(broken, "x.pdf");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->warnings, (std::vector<std::string>{"PDF 中部分文字未能读取：有 2 个数据流已损坏、无法解压，"
                                                       "约 23 字无法读取；导入的书会缺少这部分文字。"}));
}

// The text follows the page tree, not the order of the objects in the file;
// a tree that loops back on itself still ends, and counts its pages once.
// Pages whose own lines cannot show where their edge is take it from the
// pages near them: a page of one-line dialogue paragraphs, indented all, is
// as many paragraphs; a page within one long paragraph set at a margin of
// its own (a right-hand page) stays one paragraph, its full lines say so.
TEST(PdfAnalysis, PagesTooShortToTellTakeTheirEdgesFromThePagesNearThem) {
    auto han = [](std::size_t n) { return testing_repeat("山", n); };
    auto page = [](const std::vector<std::pair<double, std::string>>& lines) {
        std::string content;
        double y = 760;
        for (const auto& [x, text] : lines) {
            content += fmt::format("BT /F1 12 Tf 1 0 0 1 {} {} Tm ({}) Tj ET\n", x, y, text);
            y -= 14;
        }
        return content;
    };
    const std::vector<std::string> contents = {
        page({{96, han(35)}, {72, han(37)}, {72, han(10) + "。"}, {96, han(35)}, {72, han(20) + "。"}}),
        page({{96, "“嗯。”"}, {96, "“走吧。”"}, {96, "“去哪儿？”"}, {96, "“山上。”"}}),
        page({{96, han(35)}, {72, han(12) + "。"}, {96, han(35)}, {72, han(37)}, {72, han(8) + "。"}}),
        page({{86, han(37)}, {86, han(37)}, {86, han(37)}, {86, han(37)}, {86, han(37)}}),
    };
    std::vector<std::string> objects;
    std::string kids;
    for (std::size_t k = 0; k < contents.size(); ++k) {
        const int n = 10 + 2 * static_cast<int>(k);
        kids += fmt::format("{} 0 R ", n);
        objects.push_back(pdf_obj(n, fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents {} 0 R >>",
                                                 n + 1)));
        objects.push_back(pdf_stream(n + 1, "", contents[k]));
    }
    objects.push_back(pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"));
    objects.push_back(pdf_obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count 4 >>"));
    auto a = analyse_pdf(pdf_file(objects, "/Root 1 0 R"));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->page_texts.size(), 4u);
    EXPECT_EQ(a->page_texts[1], "\n“嗯。”\n\n“走吧。”\n\n“去哪儿？”\n\n“山上。”");
    const std::string full = han(37);
    EXPECT_EQ(a->page_texts[3], "\n" + full + "\n" + full + "\n" + full + "\n" + full + "\n" + full);
}

TEST(PdfAnalysis, PagesInPageTreeOrder) {
    auto page = [](int number, int contents) {
        return pdf_obj(number, fmt::format("<< /Type /Page /Parent 2 0 R /Contents {} 0 R >>", contents));
    };
    const std::vector<std::string> objects = {
        pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
        page(12, 22),
        pdf_stream(22, "", "BT 72 720 Td (page three of the book) Tj ET", true),
        page(10, 20),
        pdf_stream(20, "", "BT 72 720 Td (page one of the book) Tj ET", true),
        pdf_obj(2, "<< /Type /Pages /Kids [10 0 R 3 0 R] /Count 3 >>"),
        pdf_obj(3, "<< /Type /Pages /Parent 2 0 R /Kids [11 0 R 2 0 R 12 0 R] >>"),  // 2 again: a loop
        page(11, 21),
        pdf_stream(21, "", "BT 72 720 Td (page two of the book) Tj ET", true),
        // A page of an earlier version of the file, no longer in the tree.
        pdf_obj(13, "<< /Type /Page /Contents 23 0 R >>"),
        pdf_stream(23, "", "BT 72 720 Td (left over) Tj ET", true),
    };
    auto a = analyse_pdf(pdf_file(objects));
    ASSERT_TRUE(a);
    // The page no longer in the tree is no part of the book.
    EXPECT_EQ(a->page_texts, (std::vector<std::string>{"\npage one of the book", "\npage two of the book",
                                                       "\npage three of the book"}));
    EXPECT_EQ(a->page_count, 3u);

    // Without a tree the pages keep the order of the file.
    std::vector<std::string> flat;
    for (const auto& o : objects) {
        if (!o.starts_with("1 0 obj") && !o.starts_with("2 0 obj") && !o.starts_with("3 0 obj")) flat.push_back(o);
    }
    a = analyse_pdf(pdf_file(flat));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->page_texts.front(), "\npage three of the book");
    EXPECT_EQ(a->page_count, 4u);
}

// Older Chinese tools show GB18030 bytes with a simple font that has neither
// an encoding nor a ToUnicode map: text that reads cleanly is imported, bytes
// that read as nothing sensible still are no text layer.
TEST(PdfAnalysis, CleanGb18030WithoutFontMappingIsText) {
    const std::string gb = "\xB5\xDA\xD2\xBB\xD5\xC2 \xC6\xF4\xB3\xCC";  // 第一章 启程
    const std::string body = "\xC7\xE5\xB3\xBF\xB5\xC4\xB8\xDB\xBF\xDA\xA3\xAC\xC1\xD6\xD4\xB6\xD7\xDF\xC9\xCF\xC2\xEB\xCD\xB7\xA1\xA3";
    auto file = [](const std::string& a, const std::string& b) {
        return pdf_file({pdf_obj(3, "<< /Type /Page /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>"),
                         pdf_stream(4, "", "BT /F1 12 Tf 72 720 Td (" + a + ") Tj 0 -20 Td <" +
                                               [&] {
                                                   std::string hex;
                                                   for (unsigned char c : b) hex += fmt::format("{:02X}", c);
                                                   return hex;
                                               }() + "> Tj ET"),
                         pdf_obj(5, "<< /Type /Font /Subtype /TrueType /BaseFont /SimSun >>")});
    };
    auto a = analyse_pdf(file(gb, body));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->has_text_layer) << a->message;
    // The heading ends well before the right edge: it stands alone.
    EXPECT_EQ(a->page_texts, (std::vector<std::string>{"\n第一章 启程\n\n清晨的港口，林远走上码头。"}));
    auto doc = read_pdf_text(file(gb, body), "x.pdf");
    ASSERT_TRUE(doc) << doc.error();

    // Accented letters of a single-byte encoding, each before an ASCII
    // letter, read as codes of the GB18030 extension: no clean text.
    const std::string latin = "caf\xE9s cr\xE8me br\xFBl\xE9" "e na\xEFve fa\xE7" "ade \xE9t\xE9s";
    a = analyse_pdf(file(latin, ""));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->has_text_layer) << a->page_texts[0];

    // Control bytes and codes outside any CJK block: a guess, refused.
    const std::string junk = "\x01\x02\x81\x30\x81\x30\x03\x04\x05\x06\x07\x08\x0B\x0C\x0E\x0F\x10\x11\x12\x13\x14\x15";
    a = analyse_pdf(file(junk, junk));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->has_text_layer);
    EXPECT_TRUE(a->message.starts_with("检测到文字层，但其中约")) << a->message;
}

TEST(PdfAnalysis, TextThresholdDependsOnPageCount) {
    struct Case {
        std::vector<std::vector<std::string>> pages;
        bool text;
    };
    for (const Case& c : std::vector<Case>{
             {{{"123456789"}}, false},
             {{{"1234567890"}}, true},
             {{{"1234567"}, {"1234567"}, {"12345"}}, false},
             {{{"1234567"}, {"1234567"}, {"123456"}}, true},
         }) {
        auto a = analyse_pdf(text_pdf(c.pages));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->has_text_layer, c.text) << a->message;
        EXPECT_EQ(a->is_scanned, !c.text);
    }
    EXPECT_EQ(analyse_pdf("plain text, not a PDF").error(), "不是有效的 PDF 文件（缺少 %PDF- 文件头）");
}

// A line of symbols is the book's own where its font says how to read every
// glyph (a manual's "|| & && ;;"), and garbage only where the bytes were read
// through no font's map.
TEST(PdfAnalysis, SymbolLinesStayWhereTheFontMapsThem) {
    const std::string symbols = "|| & && ; ;; ;& ;;& ( ) | |& <>";
    const std::string content = "BT /F1 12 Tf 72 720 Td (A token that performs a control function:) Tj 0 -14 Td (" +
                                symbols + ") Tj 0 -14 Td (and more words after it.) Tj ET\n";
    for (const bool with_font : {true, false}) {
        const std::string resources =
            with_font ? " /Resources << /Font << /F1 5 0 R >> >>" : std::string();
        auto a = analyse_pdf(pdf_file({
            pdf_obj(3, "<< /Type /Page /MediaBox [0 0 595 842] /Contents 4 0 R" + resources + " >>"),
            pdf_stream(4, "", content, true),
            pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
        }));
        ASSERT_TRUE(a);
        ASSERT_EQ(a->page_texts.size(), 1u);
        EXPECT_EQ(a->page_texts[0].find(symbols) != std::string::npos, with_font) << a->page_texts[0];
        EXPECT_NE(a->page_texts[0].find("and more words"), std::string::npos);
    }
}

// Characters a font's map reads as unreadable (a re-distiller's broken
// surrogate pairs), and the glyphs of a composite font that says nothing of
// its codes, on a page whose other text was read through no map: a line of
// them that is mostly letters is text, one of them and signs is not.
TEST(PdfAnalysis, UnreadableCharactersAmongWordsStay) {
    const std::string content =
        "BT /F1 12 Tf 72 720 Td (A first line read through no map at all.) Tj ET "
        "BT /F2 12 Tf 72 706 Td <0102020203> Tj ET BT /F1 12 Tf 72 692 Td (and the last line of it.) Tj ET "
        "BT /F2 12 Tf 72 678 Td <02040204020402> Tj ET "
        "BT /F1 12 Tf 72 664 Td (Astral ) Tj /F3 12 Tf (\\000\\001\\000\\002\\000\\003) Tj /F1 12 Tf ( letters here.) Tj ET";
    auto a = analyse_pdf(pdf_file({
        pdf_obj(3, "<< /Type /Page /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F2 5 0 R /F3 7 0 R >> "
                   ">> >>"),
        pdf_obj(7, "<< /Type /Font /Subtype /Type0 /BaseFont /M /Encoding /Identity-H /DescendantFonts [8 0 R] >>"),
        pdf_obj(8, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /M /CIDSystemInfo << /Registry (Adobe) /Ordering "
                   "(Identity) /Supplement 0 >> >>"),
        pdf_stream(4, "", content, true),
        pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /ToUnicode 6 0 R >>"),
        pdf_stream(6, "", kordo::testing::cmap_text({"<01> <0042006F006C0064002000680065007200650020>", "<02> <D8353565>",
                                                      "<03> <00200061006E00640020006D006F00720065002E>",
                                                      "<04> <002B>"})),
    }));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->page_texts.size(), 1u);
    EXPECT_NE(a->page_texts[0].find("Bold here \uFFFD\uFFFD\uFFFD and more."), std::string::npos) << a->page_texts[0];
    EXPECT_EQ(a->page_texts[0].find("+"), std::string::npos) << a->page_texts[0];
    EXPECT_NE(a->page_texts[0].find("and the last line of it."), std::string::npos);
    EXPECT_NE(a->page_texts[0].find("Astral \uFFFD\uFFFD\uFFFD letters here."), std::string::npos) << a->page_texts[0];
}

TEST(PdfAnalysis, LongStripRule) {
    struct Case {
        int pages;
        std::string box;
        bool strip;
    };
    for (const Case& c : std::vector<Case>{
             {1, "0 0 600 3000", true},
             {5, "0 0 600 3000", true},
             {3, "0 0 600 1400", false},
             {2, "0 0 1000 2100", true},
             {3, "0 0 1000 2100", false},
         }) {
        std::vector<std::string> objects;
        for (int p = 0; p < c.pages; ++p) objects.push_back(pdf_obj(10 + p, "<< /Type /Page /MediaBox [" + c.box + "] >>"));
        objects.push_back(pdf_stream(30, "/Subtype /Image /Width 600 /Height 3000", "x"));
        auto a = analyse_pdf(pdf_file(objects));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->is_long_strip, c.strip) << c.pages << " " << c.box;
    }
    auto a = analyse_pdf(pdf_file({pdf_obj(3, "<< /Type /Page /MediaBox [0 0 600.4 2999.5] >>"),
                                   pdf_stream(4, "/Subtype /Image", "x")}));
    EXPECT_NE(a->message.find("画布约 600 × 3000 pt"), std::string::npos) << a->message;
}

TEST(PdfAnalysis, SampleTextIsCutAt180Characters) {
    auto a = analyse_pdf(text_pdf({{std::string(200, 'a')}, {"b"}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sample_text, std::string(180, 'a'));
    a = analyse_pdf(text_pdf({{"first line", "second line"}}));
    EXPECT_EQ(a->sample_text, "first line second line");
}

// Hostile files end in a verdict or a clear message: no crash, no hang, bounded memory.
TEST(PdfAnalysis, HostileFiles) {
    const std::string bomb = kordo::testing::zlib_compress(std::string(pdf::MAX_STREAM_INFLATE + 1, 'B'));
    struct Case {
        std::string name, bytes;
    };
    const std::vector<Case> cases = {
        {"inflates past the limit",
         pdf_file({pdf_obj(4, "<< /Filter /FlateDecode /Length 10 >>\nstream\n" + bomb + "\nendstream")})},
        {"length that lies",
         pdf_file({pdf_obj(4, "<< /Length 999999999 >>\nstream\nBT (lying length text) Tj ET\nendstream")})},
        {"unterminated string", "%PDF-1.4\n4 0 obj\n<< >>\nstream\nBT (never closed \\"},
        {"unterminated dictionary", "%PDF-1.4\n1 0 obj\n<< /Type /Page /Contents 4 0 R /MediaBox [0 0"},
        {"unterminated hex", "%PDF-1.4\n4 0 obj\n<<>>\nstream\nBT <0041 Tj\nendstream\n"},
        {"stream without end", "%PDF-1.4\n4 0 obj\n<< >>\nstream\nBT (x) Tj ET"},
        {"references in a circle",
         pdf_file({pdf_obj(1, "<< /Type /Page /Resources 2 0 R /Contents 1 0 R /Font 2 0 R >>"),
                   pdf_obj(2, "<< /Font 1 0 R /ToUnicode 2 0 R >>"),
                   pdf_stream(2, "", kordo::testing::cmap_text({"<01> <0041>"})),
                   pdf_stream(3, "/Type /ObjStm /N 1 /First 4 /Extends 3 0 R", "3 0 << /Type /ObjStm >>", true)})},
        {"only a header", "%PDF-1.7\n"},
        {"unfinished headers", "%PDF-1.7\n" + testing_repeat("\n2 0 obj", 100000) + "\ntrailer << /Info 2 0 R >>"},
        {"no line breaks", "%PDF-1.7 " + std::string(200000, 'x') + " 1 0 obj << >> endobj"},
    };
    for (const Case& c : cases) {
        auto a = analyse_pdf(c.bytes);
        ASSERT_TRUE(a) << c.name;
        auto doc = read_pdf_text(c.bytes, "x.pdf");
        if (!doc) {
            EXPECT_TRUE(doc.error().starts_with(c.name == "inflates past the limit" ? "该 PDF 过大，超出导入上限" : "未检测到"))
                << c.name << ": " << doc.error();
        }
        (void)extract_pdf_images(c.bytes);
    }
    // Past the bounds is no scan: the check says the file is too large.
    auto large = analyse_pdf(cases[0].bytes);
    EXPECT_FALSE(large->is_scanned);
    EXPECT_EQ(large->message, "该 PDF 过大，超出导入上限：有 1 个数据流解压后超出大小上限（单个 64 MB，合计 256 MB），"
                              "无法读取其文字层，暂不支持直接导入。");
    auto lying = read_pdf_text(cases[1].bytes, "x.pdf");
    ASSERT_TRUE(lying) << lying.error();
    EXPECT_EQ(html_to_text(lying->chapters[0].html), "lying length text");
}

// More headings than a book may have are refused in the words of the other
// imports, not read as one chapter.
TEST(PdfImport, TooManyHeadingsAreRefused) {
    std::vector<std::vector<std::string>> pages(101);
    for (std::size_t n = 0; n <= MAX_SPLIT_CHAPTERS; ++n) pages[n / 1000].push_back(fmt::format("第{}章", n + 1));
    auto doc = read_pdf_text(text_pdf(pages), "x.pdf");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), *chapter_limit_error(MAX_SPLIT_CHAPTERS + 1));
}

TEST(PdfImport, PageNumberAndHeadingLines) {
    for (const char* yes : {"12", "- 12 -", "[3]", "3 / 120", "第 5 页", "Page 7", "p. 9", "·12·"}) {
        EXPECT_TRUE(is_page_number_line(yes)) << yes;
    }
    for (const char* no : {"12a", "第五页", "1234567890123456789012345", ""}) {
        EXPECT_FALSE(is_page_number_line(no)) << no;
    }
    EXPECT_TRUE(is_chapter_heading_line("第十二章 风起"));
    EXPECT_FALSE(is_chapter_heading_line("第十二"));
    EXPECT_FALSE(is_chapter_heading_line("第" + std::string(39, 'x') + "章"));
}

TEST(PdfImport, FigureHtml) {
    EXPECT_EQ(pdf_figure_html({"Hello", "world", "", "你好"}), "<p>Hello world</p>\n<p>你好</p>\n");
    EXPECT_EQ(pdf_figure_html({"中", "文"}), "<p>中文</p>\n");
    // A sentence mark that ends a Latin line is followed by a space too; Chinese runs on.
    EXPECT_EQ(pdf_figure_html({"written today.", "It rained,", "so \"we\"", "stayed", "1999", "年。", "Next"}),
              "<p>written today. It rained, so &quot;we&quot; stayed 1999年。Next</p>\n");
    EXPECT_EQ(pdf_figure_html({}), "<p></p>");
    EXPECT_EQ(pdf_figure_html({"a<b", "[[KORDO_IMG:p&1.png]]", "c"}),
              "<p>a&lt;b</p>\n<figure class=\"ocr-figure\"><img src=\"p&amp;1.png\" alt=\"插图\" /></figure>\n<p>c</p>\n");
}

TEST(PdfImport, RunningHeadersFootersAndContentsPages) {
    std::vector<std::string> pages;
    for (int p = 1; p <= 10; ++p) {
        const std::string header = p % 2 ? "长 夜 行" : "长夜行";  // spacing varies
        pages.push_back("我的书\n" + header + "\n正文第" + std::to_string(p) + "页的内容。\n" + std::to_string(p));
    }
    pages[1] = "偶尔的页眉\n" + pages[1];
    pages[2] = "偶尔的页眉\n" + pages[2];
    PdfLeftOut left_out;
    const auto blocks = pdf_pages_to_paragraphs(pages, &left_out);
    ASSERT_EQ(blocks.size(), 10u);
    EXPECT_EQ(blocks[0], "正文第1页的内容。");
    EXPECT_EQ(blocks[1], "偶尔的页眉\n我的书\n长夜行\n正文第2页的内容。");  // a header on 2 of 10 pages stays
    EXPECT_EQ(pdf_left_out_note(left_out), "导入时略去了：页眉页脚 26 行（第 1–10 页）。");

    // A line at the top of pages all over the book goes; one that only tops
    // the pages of one stretch (a song's refrain) or a few far apart stays.
    for (const auto& [on, goes] : std::vector<std::pair<std::vector<int>, bool>>{
             {{0, 2, 4, 6, 8, 10, 12}, true}, {{1, 3, 5, 7, 9, 11}, true}, {{3, 4, 5, 6, 7, 8}, false},
             {{0, 6, 12}, false}}) {
        std::vector<std::string> thirteen;
        for (int p = 0; p < 13; ++p) {
            const bool with = std::find(on.begin(), on.end(), p) != on.end();
            thirteen.push_back((with ? "月亮走，我也走\n" : "") + fmt::format("正文内容{}", p));
        }
        const auto b = pdf_pages_to_paragraphs(thirteen);
        EXPECT_EQ(b[static_cast<std::size_t>(on[1])], goes ? fmt::format("正文内容{}", on[1])
                                                           : fmt::format("月亮走，我也走\n正文内容{}", on[1]))
            << on[1];
    }

    // A contents page goes; its last entry spilt onto the first page of text
    // goes too, as it names a heading that follows. A line with leaders and
    // a number that names no heading (a table of years) stays.
    const auto toc = pdf_pages_to_paragraphs(
        {"目录\n第一章 起 ........ 1\n第二章 承 ........ 9",
         "第二章 承 ........ 9\n这是一段很长的正文，它讲述了一个很长很长的故事，远远超过二十个字。\n唐朝 ........ 618",
         "第一章 起\n正文。", "第二章 承\n正文。"},
        &left_out);
    ASSERT_EQ(toc.size(), 3u);
    EXPECT_EQ(toc[0], "这是一段很长的正文，它讲述了一个很长很长的故事，远远超过二十个字。\n唐朝 ........ 618");
    EXPECT_EQ(pdf_left_out_note(left_out), "导入时略去了：第 1 页（目录）、目录条目 1 行（第 2 页）。");
    // Entries whose leaders lead to a page the writer could not tell ("?"),
    // the book's text right under them: they go all the same.
    const auto unknown = pdf_pages_to_paragraphs(
        {"目录\n第一章 起........ ?\n第二章 承........ ?\n第三章 转........ 3\n第一章 起\n山下有一条河。",
         "第二章 承\n河上有一座桥。", "第三章 转\n桥边有一棵树。"});
    EXPECT_EQ(unknown, (std::vector<std::string>{"第一章 起\n\n山下有一条河。", "第二章 承\n\n河上有一座桥。",
                                                 "第三章 转\n\n桥边有一棵树。"}));
    // A book's title on its title page is the book's text.
    EXPECT_EQ(pdf_pages_to_paragraphs({"12", "我的书"}), std::vector<std::string>{"我的书"});
}

// A contents page whose entries the layout wrapped, with a hyphen inside a
// word or between words, or under their leaders and page numbers, is a
// contents page still; an entry whose page number stands apart by a tab
// goes like one with leaders.
TEST(PdfImport, WrappedAndTabbedContentsEntries) {
    PdfLeftOut left_out;
    const auto blocks = pdf_pages_to_paragraphs(
        {"Contents\nChapter 1 The Begin-\nning of It\nChapter 2 The Long\nJourney Home\nChapter 3 Home",
         "Chapter 1 The Beginning of It\nIt began on a cold morning.",
         "Chapter 2 The Long Journey Home\nThe road was long.\n后记\t14",
         "Chapter 3 Home\nWe were home at last.", "后记\n写完了。"},
        &left_out);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_TRUE(blocks[0].starts_with("Chapter 1 The Beginning of It")) << blocks[0];
    EXPECT_EQ(blocks[1].find("14"), std::string::npos) << blocks[1];
    EXPECT_EQ(pdf_left_out_note(left_out), "导入时略去了：第 1 页（目录）、目录条目 1 行（第 3 页）。");
    // Titles wrapped in a narrow box under their leaders and page numbers.
    PdfLeftOut under;
    const auto boxed = pdf_pages_to_paragraphs(
        {"目录\n第一回 永日........2\n方戚戚 女子\n今有行\n第二回 我本........3\n楚狂人 手持\n绿玉杖",
         "第一回 永日方戚戚 女子今有行\n山下有一条河。", "第二回 我本楚狂人 手持绿玉杖\n河上有一座桥。"},
        &under);
    ASSERT_EQ(boxed.size(), 2u);
    EXPECT_TRUE(boxed[0].starts_with("第一回 永日方戚戚 女子今有行")) << boxed[0];
    EXPECT_EQ(pdf_left_out_note(under), "导入时略去了：第 1 页（目录）。");
    // Headings of a bare number: the number before the leaders is the title's
    // own, and only the number after the last leader goes; the first chapter
    // begins under the list.
    PdfLeftOut bare;
    const auto numbered = pdf_pages_to_paragraphs(
        {"Contents\nChapter 1 ........ ?\nChapter 2 The Road ........ 2\nChapter 3 . . . . 3\nChapter 1\n"
         "It began on a cold morning.",
         "Chapter 2 The Road\nThe road was long.", "Chapter 3\nWe were home at last."},
        &bare);
    ASSERT_EQ(numbered.size(), 3u);
    EXPECT_TRUE(numbered[0].starts_with("Chapter 1") && numbered[0].find("....") == std::string::npos) << numbered[0];
    EXPECT_EQ(pdf_left_out_note(bare), "导入时略去了：目录条目 4 行（第 1 页）。");
    // Entries as a scan's recognition reads them: a leader or none before the
    // gap it kept as a tab, the page reference after it, in full-width form
    // or not; they go as the entries with their leaders do.
    PdfLeftOut read;
    const auto scanned = pdf_pages_to_paragraphs(
        {"Contents\nChapter 1.\t\uFF1F\nChapter 2 The Road\t?\nChapter 3 ..\t\uFF13\nChapter 1\n"
         "It began on a cold morning.",
         "Chapter 2 The Road\nThe road was long.", "Chapter 3\nWe were home at last."},
        &read);
    ASSERT_EQ(scanned.size(), 3u);
    EXPECT_TRUE(scanned[0].starts_with("Chapter 1") && scanned[0].find("\uFF1F") == std::string::npos) << scanned[0];
    EXPECT_EQ(pdf_left_out_note(read), "导入时略去了：目录条目 4 行（第 1 页）。");
}

// Recognised pages: a chapter-title header read slightly differently on
// some pages (one character misread) still goes, and the chapter's own
// heading under it stays; a line that is no header, alike or not, stays.
TEST(PdfImport, RecognisedRunningLinesReadAlike) {
    const std::vector<std::string> pages = {
        "第九章 临洮城下\n第九章 临洮城下\n城头的旗在风里响。\n1",
        "第九章 临逃城下\n守城的人换了一班。\n2",
        "第九章 临洮城下\n夜里下起了雪。\n3",
        "第九章 临洮城丁\n天亮时雪停了。\n4",
        "第九章 临洮城下\n他们打开了城门。\n5",
    };
    PdfLeftOut left_out;
    const auto blocks = pdf_pages_to_paragraphs(pages, &left_out);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[0], "第九章 临洮城下\n\n城头的旗在风里响。");
    EXPECT_EQ(blocks[1], "守城的人换了一班。");
    EXPECT_EQ(blocks[3], "天亮时雪停了。");
    EXPECT_EQ(pdf_left_out_note(left_out), "导入时略去了：页眉页脚 10 行（第 1–5 页）。");
}

// Pages of lines placed where given: (x, y, text), literal strings in UTF-8.
// `flipped` draws them as browsers do, in a coordinate system upside down.
struct Placed {
    double x, y;
    std::string text;
    double size = 12;
};
std::string placed_pdf(const std::vector<std::vector<Placed>>& pages, bool flipped = false) {
    std::vector<std::string> objects;
    int n = 10;
    for (const auto& lines : pages) {
        std::string content = flipped ? "q 1 0 0 -1 0 842 cm\n" : "";
        for (const auto& l : lines) {
            content += flipped ? fmt::format("BT /F1 {} Tf 1 0 0 -1 {} {} Tm ({}) Tj ET\n", l.size, l.x, 842 - l.y, l.text)
                               : fmt::format("BT /F1 {} Tf {} {} Td ({}) Tj ET\n", l.size, l.x, l.y, l.text);
        }
        if (flipped) content += "Q\n";
        objects.push_back(pdf_obj(n, fmt::format("<< /Type /Page /MediaBox [0 0 595 842] /Contents {} 0 R >>", n + 1)));
        objects.push_back(pdf_stream(n + 1, "", content, true));
        n += 2;
    }
    return pdf_file(objects);
}

// A numbered list on a page of indented prose: each item is a paragraph,
// its wrapped lines hang under its text, and the prose around stays whole.
TEST(PdfImport, ListItemsAmongIndentedProse) {
    auto run = [](const char* c, int n) {
        std::string out;
        for (int k = 0; k < n; ++k) out += c;
        return out;
    };
    const std::vector<std::vector<Placed>> pages = {{
        {72, 740, "第一章 开始"},
        {96, 700, run("甲", 18)},
        {72, 682, run("乙", 20)},
        {72, 664, "丙丙丙。"},
        {72, 646, "1. " + run("丁", 18) + "，"},
        {90, 628, "戊戊。"},
        {72, 610, "2. 己己己。"},
        {72, 592, "3. " + run("庚", 18) + "，"},
        {72, 574, "4. 辛辛。"},
        {96, 556, run("壬", 18)},
        {72, 538, "癸癸。"},
    }, {{72, 740, "第二章 结束"}, {96, 700, "子丑。"}}};
    auto doc = read_pdf_text(placed_pdf(pages), "/books/清单.pdf");
    ASSERT_TRUE(doc) << doc.error();
    // The book's headings are its chapters: the numbered items make none.
    ASSERT_EQ(doc->chapters.size(), 2u);
    EXPECT_EQ(doc->chapters[0].title, "第一章 开始");
    EXPECT_EQ(paragraphs_of(doc->chapters[0].html),
              (std::vector<std::string>{run("甲", 18) + run("乙", 20) + "丙丙丙。", "1." + run("丁", 18) + "，戊戊。",
                                        "2.己己己。", "3." + run("庚", 18) + "，", "4.辛辛。", run("壬", 18) + "癸癸。"}));
}

// A bordered table drawn cell by cell among indented prose, its rows closer
// than the text's lines: a cell that wraps keeps its lines, and the rest of
// its row goes back up to the row's top. Each row is one paragraph of its
// cells apart, the wrapped cell whole; the prose around is not cut at every
// line by the rows' spacing, and neither joins the table.
TEST(PdfImport, TableRowsFromWhereTheirCellsStand) {
    auto run = [](const char* c, int n) { return testing_repeat(c, static_cast<std::size_t>(n)); };
    auto row = [](double y, std::vector<std::string> cells) {
        std::vector<Placed> out;
        const double xs[] = {74, 200, 300, 360};
        for (std::size_t k = 0; k < cells.size(); ++k) out.push_back({xs[k], y, cells[k]});
        return out;
    };
    std::vector<Placed> page = {{72, 760, "第一章 表"}, {96, 740, run("甲", 18)}, {72, 720, run("乙", 20)}, {72, 700, "丙丙。"}};
    for (const auto& r : {row(676, {"篇名", "作者", "行数", "字数"}), row(660, {"《春望》", "杜甫", "4", "40"})}) {
        page.insert(page.end(), r.begin(), r.end());
    }
    page.push_back({74, 644, "《在狱咏蝉・并"});
    page.push_back({74, 631, "序》"});
    for (const auto& r : {row(644, {"", "骆宾王", "24", "294"}), row(615, {"《登高》", "杜甫", "4", "56"})}) {
        page.insert(page.end(), r.begin() + (r[0].text.empty() ? 1 : 0), r.end());
    }
    page.insert(page.end(), {{96, 591, run("丁", 18)}, {72, 571, "戊戊。"}});
    auto doc = read_pdf_text(placed_pdf({page, {{72, 740, "第二章 完"}, {96, 700, "子丑。"}}}), "/books/表.pdf");
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->chapters.size(), 2u);
    std::vector<std::string> paragraphs;
    const std::string& html = doc->chapters[0].html;
    for (std::size_t at = html.find("<p>"); at != std::string::npos; at = html.find("<p>", at + 1)) {
        paragraphs.push_back(html_to_text(html.substr(at, html.find("</p>", at) + 4 - at)));
    }
    EXPECT_EQ(paragraphs, (std::vector<std::string>{run("甲", 18) + run("乙", 20) + "丙丙。", "篇名\t作者\t行数\t字数",
                                                    "《春望》\t杜甫\t4\t40", "《在狱咏蝉・并序》\t骆宾王\t24\t294",
                                                    "《登高》\t杜甫\t4\t56", run("丁", 18) + "戊戊。"}));
}

// Contents pages of chapter titles without page numbers, the second without
// a heading of its own, go as one run; a running header and page numbers go
// where they stand at the page's edge, page after page; a number that ends
// the text of a page, and a line of symbols, stay.
TEST(PdfImport, ContentsRunsAndRunningLinesByWhereTheyStand) {
    std::vector<std::vector<Placed>> pages = {
        {{260, 780, "目录"}, {72, 740, "第1章 出发"}, {72, 720, "第2章 远行"}, {72, 700, "第3章 归来"}},
        {{72, 780, "第4章 尾声"}, {72, 760, "第5章 余音"}, {72, 740, "后记"}},
    };
    const std::vector<std::string> headings = {"第1章 出发", "第2章 远行", "第3章 归来", "第4章 尾声", "第5章 余音", "后记"};
    for (std::size_t c = 0; c < headings.size(); ++c) {
        std::vector<Placed> page = {{72, 800, "长夜行"}, {240, 760, headings[c]}};
        for (int k = 0; k < 4; ++k) page.push_back({96.0 - (k % 2) * 24, 720.0 - 18 * k, fmt::format("第{}页第{}行的正文，写得很长很长。", c + 1, k + 1)});
        if (c == 2) page.push_back({72, 720.0 - 18 * 4, "2024"});
        if (c == 3) page.push_back({72, 720.0 - 18 * 4, "+ 空白字符：<空格> <tab> <换行符>"});
        page.push_back({290, 40, std::to_string(c + 1)});
        pages.push_back(std::move(page));
    }
    for (const bool flipped : {false, true}) {
        auto doc = read_pdf_text(placed_pdf(pages, flipped), "/books/长夜行.pdf");
        ASSERT_TRUE(doc) << doc.error();
        std::vector<std::string> titles;
        for (const auto& c : doc->chapters) titles.push_back(c.title);
        EXPECT_EQ(titles, headings) << flipped;
        const std::string text = all_text(*doc);
        EXPECT_EQ(text.find("目录"), std::string::npos) << flipped;
        EXPECT_EQ(text.find("长夜行"), std::string::npos) << flipped;
        EXPECT_NE(text.find("2024"), std::string::npos) << flipped;
        EXPECT_NE(text.find("+ 空白字符：<空格> <tab> <换行符>"), std::string::npos) << flipped;
        for (const auto& c : doc->chapters) EXPECT_FALSE(c.html.ends_with("</p>\n<p>4</p>\n")) << c.html;
        EXPECT_EQ(doc->warnings, std::vector<std::string>{"导入时略去了：第 1–2 页（目录）、页眉页脚 12 行（第 3–8 页）。"}) << flipped;
    }
}

// The book's first heading set under the contents list, on the same page:
// the list goes, the heading stays and is a chapter.
TEST(PdfImport, HeadingUnderTheContentsListStays) {
    auto text_page = [](const std::string& heading, const std::string& stem) {
        std::vector<Placed> page = {{240, 760, heading}};
        for (int k = 0; k < 3; ++k) page.push_back({96.0 - (k % 2) * 24, 720.0 - 18 * k, fmt::format("{}的正文第{}行，写得很长很长。", stem, k + 1)});
        return page;
    };
    const std::vector<std::string> headings = {"第一卷 江村", "第1章 出发", "第2章 远行"};
    std::vector<std::vector<Placed>> pages = {
        {{260, 780, "目录"},
         {72, 740, "第一卷 江村 .............. 1"},
         {72, 722, "第1章 出发 .............. 2"},
         {72, 704, "第2章 远行 .............. 3"},
         {200, 600, "第一卷 江村"}},
        text_page(headings[1], "出发"),
        text_page(headings[2], "远行"),
    };
    pages[1].insert(pages[1].begin(), {72, 790, "卷首的一句话。"});
    auto doc = read_pdf_text(placed_pdf(pages), "/books/江村.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    for (const auto& c : doc->chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, headings);
    EXPECT_EQ(all_text(*doc).find("目录"), std::string::npos);
    EXPECT_EQ(all_text(*doc).find("...."), std::string::npos);
    ASSERT_FALSE(doc->warnings.empty());
    EXPECT_NE(doc->warnings.back().find("第 1 页（目录）"), std::string::npos) << doc->warnings.back();
}

// A footer that draws its centred page number first and then, on the same
// baseline further left, the title of the chapter in force: two running
// lines, each found where it stands, neither glued to the other nor kept.
TEST(PdfImport, AFooterDrawnRightToLeftIsTwoRunningLines) {
    const std::vector<std::string> headings = {"第一章 出门", "第二章 远行", "第三章 归来", "第四章 尾声", "第五章 余音"};
    std::vector<std::vector<Placed>> pages;
    for (std::size_t c = 0; c < headings.size(); ++c) {
        std::vector<Placed> page = {{72, 780, headings[c]}};
        for (int k = 0; k < 4; ++k) page.push_back({96.0 - (k % 2) * 24, 740.0 - 18 * k, fmt::format("第{}页第{}行的正文，写得很长很长。", c + 1, k + 1)});
        page.push_back({290, 40, fmt::format("第 {} 页", c + 1)});
        page.push_back({72, 40, headings[c]});
        pages.push_back(std::move(page));
    }
    auto doc = read_pdf_text(placed_pdf(pages), "/books/页脚.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    for (const auto& c : doc->chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, headings);
    const std::string text = all_text(*doc);
    EXPECT_EQ(text.find("页 第"), std::string::npos) << text;
    EXPECT_EQ(text.find("第 3 页"), std::string::npos) << text;
    for (const auto& c : doc->chapters) EXPECT_EQ(paragraphs_of(c.html).size(), 2u) << c.html;
}

// Paragraphs told by gaps alone: at the top of a page nothing tells, and
// the last line of the page before does: a full line goes on, even after a
// full stop; a short one ends its paragraph, even inside a sentence.
TEST(PdfImport, ParagraphsOverPageBreaksByTheLastLineOfThePage) {
    const std::string full = "二三四五六七八九十一二三四五六七八九十";
    const std::vector<std::vector<Placed>> pages = {
        {{72, 700, "甲" + full}, {72, 682, "乙" + full}, {72, 664, "丙" + full.substr(0, full.size() - 3) + "。"}},
        {{72, 700, "接着写完这一段。"}, {72, 670, "丁" + full}, {72, 652, "戊" + full}, {72, 634, "短行"}},
        {{72, 700, "另起一段的文字。"}},
    };
    auto doc = read_pdf_text(placed_pdf(pages), "/books/段落.pdf");
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->chapters.size(), 1u);
    EXPECT_EQ(paragraphs_of(doc->chapters[0].html),
              (std::vector<std::string>{"甲" + full + "乙" + full + "丙" + full.substr(0, full.size() - 3) + "。接着写完这一段。",
                                        "丁" + full + "戊" + full + "短行", "另起一段的文字。"}));
}

// Pages set in two columns of eleven characters: a paragraph runs on from
// the foot of the left column to the top of the right one where it ended in
// a full line, on a page without indents as on one with; two lines at the
// top of the right column are a column of their own where a gutter runs
// down the page; a poem carried over into the right column, under a heading
// at that column's edge, keeps its lines apart. A bare heading does not take
// the short first line of the paragraph after it for its name.
TEST(PdfImport, TwoColumnPagesReadColumnByColumn) {
    auto run = [](const char* c, int n) {
        std::string out;
        for (int k = 0; k < n; ++k) out += c;
        return out;
    };
    const std::vector<std::vector<Placed>> pages = {
        {
            {72, 760, "第一章 开始", 16},
            {72, 730, run("甲", 11)}, {72, 712, run("乙", 11)}, {72, 694, "丙丙丙丙。"},
            {72, 664, run("丁", 11)}, {72, 646, run("戊", 11)},
            {230, 760, run("己", 11)}, {230, 742, "庚庚庚。"},
            {230, 712, run("辛", 11)}, {230, 694, "壬壬壬壬壬壬。"},
        },
        {
            {96, 760, run("子", 9)}, {72, 742, run("丑", 11)}, {72, 724, run("寅", 11)}, {72, 706, "卯卯卯卯。"},
            {96, 688, run("辰", 9)}, {72, 670, run("巳", 11)},
            {230, 760, run("午", 11)}, {230, 742, "未未未。"},
        },
        {
            {96, 760, run("申", 9)}, {72, 742, run("酉", 11)}, {72, 724, "亥亥。"},
            {108, 706, "春眠不觉晓，"}, {108, 688, "处处闻啼鸟。"}, {108, 670, "夜来风雨声，"},
            {266, 760, "花落知多少。"}, {266, 742, "白日依山尽，"}, {266, 724, "黄河入海流。"},
            {230, 690, "第二章 归来", 16},
        },
        {
            {96, 760, run("天", 9)}, {72, 742, "地地地地。"},
            {72, 700, "第三章", 16},
            {96, 670, run("甲", 9)}, {72, 652, run("乙", 11)}, {72, 634, "丙丙。"},
        },
    };
    auto doc = read_pdf_text(placed_pdf(pages), "/books/两栏.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    for (const auto& c : doc->chapters) titles.push_back(c.title);
    ASSERT_EQ(titles, (std::vector<std::string>{"第一章 开始", "第二章 归来", "第三章"}));
    EXPECT_EQ(paragraphs_of(doc->chapters[0].html),
              (std::vector<std::string>{
                  run("甲", 11) + run("乙", 11) + "丙丙丙丙。",
                  run("丁", 11) + run("戊", 11) + run("己", 11) + "庚庚庚。",
                  run("辛", 11) + "壬壬壬壬壬壬。",
                  run("子", 9) + run("丑", 11) + run("寅", 11) + "卯卯卯卯。",
                  run("辰", 9) + run("巳", 11) + run("午", 11) + "未未未。",
                  run("申", 9) + run("酉", 11) + "亥亥。",
                  "春眠不觉晓，", "处处闻啼鸟。", "夜来风雨声，", "花落知多少。", "白日依山尽，", "黄河入海流。",
              }));
    EXPECT_EQ(paragraphs_of(doc->chapters[2].html),
              (std::vector<std::string>{run("甲", 9) + run("乙", 11) + "丙丙。"}));
}

// A contents page whose entries end in a heading set at its foot (the
// book's text begins on the next page): the entries go, the heading stays.
TEST(PdfImport, AHeadingBelowTheContentsStays) {
    const std::vector<std::vector<Placed>> pages = {
        {{260, 780, "目录"}, {72, 740, "第一章 出发......2"}, {72, 720, "第二章 远行......3"},
         {72, 700, "第三章 归来......4"}, {72, 600, "第一卷 山河", 16}},
        {{96, 760, "卷首的话写在这里，写得很长很长。"}, {72, 720, "第一章 出发", 14}, {96, 690, "出发那天下着雨。"}},
        {{72, 720, "第二章 远行", 14}, {96, 690, "远行的人还没有回来。"}},
        {{72, 720, "第三章 归来", 14}, {96, 690, "归来时已是深秋。"}},
    };
    auto doc = read_pdf_text(placed_pdf(pages), "/books/目录.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    for (const auto& c : doc->chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"第一卷 山河", "第一章 出发", "第二章 远行", "第三章 归来"}));
    EXPECT_EQ(all_text(*doc).find("......"), std::string::npos);
    EXPECT_EQ(doc->warnings, std::vector<std::string>{"导入时略去了：第 1 页（目录）。"});
}

// A paragraph of four lines of text from `top`, its first line indented.
std::vector<Placed> paragraph_lines(const char* stem, double top) {
    std::vector<Placed> out;
    for (int k = 0; k < 4; ++k) {
        out.push_back({k == 0 ? 96.0 : 72.0, top - 18 * k, fmt::format("{} text of line {} runs on and on here.", stem, k + 1)});
    }
    return out;
}

// A long heading set larger than the text wraps onto three lines, and its
// contents entry onto two, in a contents list on a page whose text goes on
// under it: the heading is one chapter title, and the entry goes whole.
TEST(PdfImport, HeadingWrappedOntoThreeLinesAndItsWrappedEntry) {
    std::vector<std::vector<Placed>> pages = {
        {{260, 780, "Contents"}, {72, 750, "Chapter 1 Begin"}, {72, 732, "Chapter 2 The Long Road That"},
         {72, 714, "Runs Back Home"}, {72, 696, "Chapter 3 End"}, {200, 640, "Chapter 1 Begin", 16}},
        paragraph_lines("Second", 760),
        paragraph_lines("Third", 760),
        {{96, 760, "Fourth page of the text, the last line of its chapter."},
         {200, 720, "Chapter 2 The", 16}, {200, 700, "Long Road That", 16}, {200, 680, "Runs Back Home", 16}},
        paragraph_lines("Fifth", 760),
        {{200, 760, "Chapter 3 End", 16}},
    };
    for (const Placed& l : paragraph_lines("First", 600)) pages[0].push_back(l);
    for (const Placed& l : paragraph_lines("Sixth", 720)) pages[5].push_back(l);
    auto doc = read_pdf_text(placed_pdf(pages), "/books/road.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    for (const auto& c : doc->chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Chapter 1 Begin", "Chapter 2 The Long Road That Runs Back Home", "Chapter 3 End"}));
    const std::string all = all_text(*doc);
    EXPECT_EQ(all.find("Contents"), std::string::npos) << all;
    EXPECT_EQ(all.find("Long Road"), all.rfind("Long Road")) << all;  // the title's, once
}

// A contents page of bare entries, one of them naming a heading the layout
// cut with a hyphen ("Docu-" "ments"): the entry names it whole, and the
// page goes as a contents page.
TEST(PdfImport, AnEntryNamesAHeadingCutWithAHyphen) {
    std::vector<std::vector<Placed>> pages = {
        {{260, 780, "Contents"}, {72, 750, "Chapter 1 Begin"}, {72, 732, "Chapter 2 Collections of Documents"},
         {72, 714, "Chapter 3 End"}},
        {{200, 760, "Chapter 1 Begin", 16}},
        {{200, 760, "Chapter 2 Collections of Docu-", 16}, {200, 740, "ments", 16}},
        {{200, 760, "Chapter 3 End", 16}},
    };
    for (std::size_t p = 1; p < pages.size(); ++p) {
        for (const Placed& l : paragraph_lines("Some", 700)) pages[p].push_back(l);
    }
    auto doc = read_pdf_text(placed_pdf(pages), "/books/collections.pdf");
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->chapters.size(), 3u);
    EXPECT_EQ(doc->chapters[0].title, "Chapter 1 Begin");
    EXPECT_EQ(all_text(*doc).find("Contents"), std::string::npos) << all_text(*doc);
    EXPECT_EQ(doc->warnings, std::vector<std::string>{"导入时略去了：第 1 页（目录）。"});
}

TEST(PdfImport, ScannedPagesKeepTheirParagraphsAcrossPageBreaks) {
    // Blank lines inside a page part paragraphs; a running header between them goes.
    const auto blocks = pdf_pages_to_paragraphs(
        {"书名\n第一章　山中\n\n\n清晨的阳光穿过薄雾，照在\n小屋的窗台上。\n\n老人早早起身，",
         "书名\n在院子里劈好了柴。\n\n第二章　来客\n\n午后",
         "书名\n山路上走来一个人。\n\n[[KORDO_IMG:a.png]]", "书名\n图下的文字。"});
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0], "第一章　山中\n\n清晨的阳光穿过薄雾，照在\n小屋的窗台上。\n\n老人早早起身，");
    // A page that ends inside a sentence runs on into the next; one that ends a
    // sentence, a picture or a page before a heading does not.
    EXPECT_EQ(join_page_blocks(blocks),
              "第一章　山中\n\n清晨的阳光穿过薄雾，照在\n小屋的窗台上。\n\n老人早早起身，\n在院子里劈好了柴。\n\n"
              "第二章　来客\n\n午后\n山路上走来一个人。\n\n[[KORDO_IMG:a.png]]\n\n图下的文字。");
    EXPECT_EQ(join_page_blocks({"甲。", "乙"}), "甲。\n\n乙");
    EXPECT_EQ(join_page_blocks({"甲", "第二章 乙"}), "甲\n\n第二章 乙");
}

TEST(PdfImport, ChaptersNestByLevelAndTitleFallsBackToFileName) {
    auto doc = read_pdf_text(
        text_pdf({{"第一卷 风", "第一章 起", "甲乙丙丁戊己庚辛壬癸"}, {"第二章 承", "子丑寅卯辰巳午未申酉"},
                  {"第二卷 雨", "第三章 转", "东南西北中发白春夏秋"}},
                 "<< /Title (   ) /Author (李四) >>"),
        "/tmp/My Book.pdf");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->meta.title, "My Book");
    EXPECT_EQ(doc->meta.language, "zh-CN");
    std::vector<std::string> shape;
    for (const auto& c : doc->chapters) {
        shape.push_back(c.key + " " + c.title + " L" + std::to_string(c.level) + " ^" + c.parent_key.value_or("-"));
    }
    EXPECT_EQ(shape, (std::vector<std::string>{"pdf-ch-1 第一卷 风 L1 ^-", "pdf-ch-2 第一章 起 L2 ^pdf-ch-1",
                                               "pdf-ch-3 第二章 承 L2 ^pdf-ch-1", "pdf-ch-4 第二卷 雨 L1 ^-",
                                               "pdf-ch-5 第三章 转 L2 ^pdf-ch-4"}));

    // Without headings: one chapter named after the book, one paragraph per page.
    auto one = read_pdf_text(text_pdf({{"第一页的文字，没有标题，只有一些普通的句子。"}, {"第二页"}}), "/tmp/无题.pdf");
    ASSERT_TRUE(one) << one.error();
    ASSERT_EQ(one->chapters.size(), 1u);
    EXPECT_EQ(one->chapters[0].title, "无题");
    EXPECT_EQ(one->chapters[0].html, "<p>第一页的文字，没有标题，只有一些普通的句子。</p>\n<p>第二页</p>\n");
}

// A recognised line in a section's form that the layout ran on in a paragraph
// begun at its indent is that paragraph's text, though the line above ends a
// sentence; on a page set flush the same line may head what stands under it.
TEST(PdfImport, RecognisedLineRunOnInAnIndentedParagraphHeadsNothing) {
    const std::string in = "\u3000\u3000";
    const std::string indented =
        "Chapter 1\n\n" + in + "However, linking a work with the Library creates an executable that\n" +
        "is covered by this License. The executable is therefore covered by this License.\n" +
        "Section 6 states terms for distribution of such executables\n\n" + in +
        "No covered work shall be deemed part of an effective measure.\n\nChapter 2\n\n" + in + "More text.";
    std::vector<std::string> titles;
    for (const auto& c : ocr_text_to_document(indented, "扫描书", {}, std::nullopt, {}).chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Chapter 1", "Chapter 2"}));
}


// A heading whose capital the recognition read small still heads its
// chapter where it stands alone; a line in small letters within a paragraph
// ("section 7 of ...") still goes on the sentence above it.
TEST(PdfImport, RecognisedHeadingReadInSmallLettersStandsAlone) {
    const std::string text =
        "Chapter 1\n\nYou are not required to accept this License in order to run a copy.\n\n"
        "chapter 2 MODIFICATIONS\n\nIt may happen that this requirement contradicts the license of\n"
        "section 3 of the other libraries that do not normally accompany the system.\n\n"
        "Chapter 3 COMBINING\n\nMore text.";
    std::vector<std::string> titles;
    for (const auto& c : ocr_text_to_document(text, "扫描书", {}, std::nullopt, {}).chapters) titles.push_back(c.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Chapter 1", "chapter 2 MODIFICATIONS", "Chapter 3 COMBINING"}));
}
// Parts and volumes keep their level on the text-layer and OCR roads in each
// language's forms, and a volume's front and back matter stays inside it.
TEST(PdfImport, PartsAndVolumesKeepTheirLevels) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> pages;  // a heading or two, then the text
        std::vector<std::string> shape;
    };
    const std::string en = "It was a cold morning and the road was long.";
    const std::string zh = "清晨的阳光穿过薄雾，照在小屋的窗台上。";
    const std::vector<Case> cases{
        {"EnglishParts",
         {{"Part One", "Chapter 1", en}, {"Chapter 2", en}, {"Part Two", "Chapter 3", en}, {"Chapter 4", en}},
         {"Part One L1 ^-", "Chapter 1 L2 ^pdf-ch-1", "Chapter 2 L2 ^pdf-ch-1", "Part Two L1 ^-",
          "Chapter 3 L2 ^pdf-ch-4", "Chapter 4 L2 ^pdf-ch-4"}},
        {"EnglishBooks",
         {{"Book I", "Chapter 1", en}, {"Chapter 2", en}, {"Book II", "Chapter 3", en}},
         {"Book I L1 ^-", "Chapter 1 L2 ^pdf-ch-1", "Chapter 2 L2 ^pdf-ch-1", "Book II L1 ^-", "Chapter 3 L2 ^pdf-ch-4"}},
        {"VolumeMatter",
         {{"第一卷 风", "序章", zh}, {"第一章 起", zh}, {"尾声", zh}, {"第二卷 雨", "第二章 承", zh}, {"后记", zh}},
         {"第一卷 风 L1 ^-", "序章 L2 ^pdf-ch-1", "第一章 起 L2 ^pdf-ch-1", "尾声 L2 ^pdf-ch-1", "第二卷 雨 L1 ^-",
          "第二章 承 L2 ^pdf-ch-5", "后记 L2 ^pdf-ch-5"}},
    };
    const auto shape_of = [](const ImportedDocument& doc) {
        std::vector<std::string> shape;
        for (const auto& c : doc.chapters) {
            shape.push_back(c.title + " L" + std::to_string(c.level) + " ^" + c.parent_key.value_or("-"));
        }
        return shape;
    };
    for (const auto& c : cases) {
        // Headings set larger than the text, the text's paragraphs indented.
        std::vector<std::vector<Placed>> placed;
        for (const auto& page : c.pages) {
            double y = 740;
            placed.emplace_back();
            for (const auto& line : page) {
                const bool text = line == en || line == zh;
                placed.back().push_back({text ? 96.0 : 72.0, y, line, text ? 12.0 : 16.0});
                y -= 30;
            }
        }
        auto doc = read_pdf_text(placed_pdf(placed), "/tmp/book.pdf");
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(shape_of(*doc), c.shape) << c.name;
        std::string recognised;
        for (const auto& page : c.pages) {
            for (const auto& line : page) recognised += line + "\n\n";
        }
        EXPECT_EQ(shape_of(ocr_text_to_document(recognised, "扫描书", {}, std::nullopt, {})), c.shape) << c.name;
    }
}

// The book's title is the file's own, from its document information or its
// XMP metadata; a file without either (as merging tools write it) takes its
// file name, not its first bookmark, and keeps the heading the bookmark names.
TEST(PdfImport, TitleFromTheFilesOwnMetadataNeverABookmark) {
    const std::vector<std::vector<std::string>> pages = {{"第一卷 风", "第一章 起", "甲乙丙丁戊己庚辛壬癸"},
                                                         {"第二章 承", "子丑寅卯辰巳午未申酉"}};
    std::string merged = text_pdf(pages);
    merged.insert(merged.find("10 0 obj"), pdf_obj(3, "<< /Title (第一卷 风) /Parent 4 0 R /Dest [10 0 R /Fit] >>"));
    std::string described = merged;
    described.insert(described.find("10 0 obj"),
                     pdf_obj(5, "<< /Type /Metadata /Subtype /XML /Length 200 >>\nstream\n<x:xmpmeta><rdf:RDF>"
                                "<rdf:Description><dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">山&amp;海</rdf:li>"
                                "</rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>\nendstream"));
    for (const auto& [bytes, title] : std::vector<std::pair<std::string, std::string>>{
             {merged, "合订本"}, {described, "山&海"}, {text_pdf(pages, "<< /Title (风雨集) >>"), "风雨集"}}) {
        auto doc = read_pdf_text(bytes, "/tmp/合订本.pdf");
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->meta.title, title);
        std::vector<std::string> titles;
        for (const auto& c : doc->chapters) titles.push_back(c.title);
        EXPECT_EQ(titles, (std::vector<std::string>{"第一卷 风", "第一章 起", "第二章 承"})) << title;
    }
}

TEST(PdfImport, NestByLevel) {
    std::vector<ImportedChapter> chapters;
    for (int level : {1, 2, 3, 2, 1, 3}) {
        chapters.push_back({"t", "", "k" + std::to_string(chapters.size() + 1), std::nullopt, level});
    }
    nest_by_level(chapters);
    std::vector<std::string> parents;
    for (const auto& c : chapters) parents.push_back(c.parent_key.value_or("-"));
    EXPECT_EQ(parents, (std::vector<std::string>{"-", "k1", "k2", "k1", "-", "k5"}));
}

TEST(PdfImages, PixelDataBecomesPng) {
    const std::string grey(1600, '\x80');
    std::string rgb;
    for (int k = 0; k < 33 * 40; ++k) rgb += std::string("\x01\x02\x03", 3);
    const std::string file = pdf_file({
        pdf_stream(1, "/Type /XObject /Subtype /Image /Width 40 /Height 40 /ColorSpace /DeviceGray", grey),
        pdf_stream(2, "/Subtype /Image /Width 33 /Height 40 /ColorSpace /DeviceRGB", rgb, true),
        pdf_stream(3, "/Subtype /Image /Width 31 /Height 100", std::string(9300, 'x')),
        pdf_stream(4, "/Subtype /Image /ImageMask true /Width 40 /Height 40", grey),
        pdf_stream(5, "/Subtype /Image /Width 40 /Height 40 /BitsPerComponent 16 /ColorSpace /DeviceGray", grey),
        pdf_stream(6, "/Subtype /Image /Width 40 /Height 40 /DecodeParms << /Predictor 15 >>", grey),
        pdf_stream(7, "/DecodeParms << /Columns 40 >> /Subtype /Image /Width 640 /Height 480 /Filter /DCTDecode",
                   kordo::testing::JPEG_3X2),
        pdf_stream(8, "/Subtype /Image /Width 40 /Height 40 /Filter /DCTDecode", "not a jpeg"),
        pdf_stream(9, "/Subtype /Image /Width 40 /Height 40 /Filter /DCTDecode", "\xFF\xD8\xFF\xE0 cut short"),
    });
    std::vector<PdfImage> images;
    std::vector<std::string> warnings;
    auto kept = for_each_pdf_image(
        file,
        [&](PdfImage& img) -> Result<bool> {
            images.push_back(std::move(img));
            return true;
        },
        warnings);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(images.size(), 3u);
    const PdfImage& g = images[0];
    EXPECT_EQ(g.name, "pdf-img-0001.png");
    EXPECT_EQ(g.mime, "image/png");
    EXPECT_EQ(kordo::testing::png_pixels(g.bytes, PNG_FORMAT_GRAY), grey);
    EXPECT_EQ(kordo::testing::png_pixels(images[1].bytes, PNG_FORMAT_RGB), rgb);
    EXPECT_TRUE(check_image(images[1].bytes));
    EXPECT_EQ(images[2].name, "pdf-img-0003.jpg");
    EXPECT_EQ(images[2].width, 640u);
    // Masks and pictures under 32 pixels are no pages; every other picture
    // left out is said, counted over the pictures that could be pages.
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0], "图片已跳过：第 3 张内嵌图片（像素数据短于图片的尺寸）");
    EXPECT_EQ(warnings[1], "图片已跳过：第 4 张内嵌图片（图片没有声明颜色空间）");
    EXPECT_EQ(warnings[2], "图片已跳过：第 6 张内嵌图片（JPEG 数据无效）");
    // A JPEG passes the picture check before it is kept; that check's words say why not.
    EXPECT_TRUE(warnings[3].starts_with("图片已跳过：第 7 张内嵌图片（JPEG 图片已损坏")) << warnings[3];

    EXPECT_EQ(pdf_dict_int("/Width 5 0 R", "/Width"), 5u);
    EXPECT_EQ(pdf_dict_int("/Width 99999999999", "/Width"), std::nullopt);
    EXPECT_EQ(pdf_pixels_to_png("short", 40, 40, true), std::nullopt);
}

TEST(PdfImages, HandedOverOneAtATimeAndBoundedBeforeTheyAreRead) {
    const std::string grey(1600, '\x40');
    const std::string file = pdf_file({
        pdf_stream(1, "/Subtype /Image /Width 40 /Height 40 /ColorSpace /DeviceGray", grey),
        // Over the pixel bound: passed over without its data being inflated.
        pdf_stream(2, "/Subtype /Image /Width 10001 /Height 10000 /ColorSpace /DeviceGray", std::string(64, '\0'), true),
        pdf_stream(3, "/Subtype /Image /Width 40 /Height 40 /ColorSpace /DeviceGray", grey),
        pdf_stream(4, "/Subtype /Image /Width 40 /Height 40 /ColorSpace /DeviceGray", grey),
    });
    std::vector<std::string> names;
    std::vector<std::string> warnings;
    int offered = 0;
    // The sink refuses the second picture it is offered: the next one takes its number.
    auto kept = for_each_pdf_image(
        file,
        [&](PdfImage& img) -> Result<bool> {
            if (++offered == 2) return false;
            names.push_back(img.name);
            return true;
        },
        warnings);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, 2u);
    EXPECT_EQ(names, (std::vector<std::string>{"pdf-img-0001.png", "pdf-img-0002.png"}));
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "图片已跳过：第 2 张内嵌图片（PNG 图片有 10001 × 10000 像素，超过 1 亿像素的上限）"}));
    // A sink's error ends the extraction with its words; refusing all is
    // "none usable", with the reason of each picture the reader left out.
    EXPECT_EQ(for_each_pdf_image(file, [](PdfImage&) -> Result<bool> { return fail("磁盘已满"); }, warnings).error(),
              "磁盘已满");
    EXPECT_EQ(for_each_pdf_image(file, [](PdfImage&) -> Result<bool> { return false; }, warnings).error(),
              "未能从该 PDF 中提取到可用的内嵌图片：第 2 张（PNG 图片有 10001 × 10000 像素，超过 1 亿像素的上限）。");
}

TEST(PdfImages, DeflatedPixelsMayNotExpandBeyondTheirSize) {
    const std::string bomb = std::string(40 * 40 * 3 + 40 + 4096 + 1, '\0');
    auto r = extract_pdf_images(pdf_file({pdf_stream(1, "/Subtype /Image /Width 40 /Height 40", bomb, true)}));
    EXPECT_EQ(r.error(), "未能从该 PDF 中提取到可用的内嵌图片：第 1 张（/FlateDecode 数据已损坏或超出图片应有的大小）。");
}

TEST(OcrTextToDocument, ChaptersFiguresAndTitles) {
    const std::vector<ImportedImage> images = {{"ocr-img-0001-01.png", "image/png", "png", "PNG", std::nullopt}};
    const std::string text = "第一章 开始\n甲乙丙。\n[[KORDO_IMG:ocr-img-0001-01.png]]\n丁戊。\n第二章 继续\n己庚。";
    auto doc = ocr_text_to_document(text, "扫描书", {"注一", "注二"}, std::nullopt, images);
    ASSERT_EQ(doc.chapters.size(), 2u);
    EXPECT_EQ(doc.chapters[0].title, "第一章 开始");
    EXPECT_EQ(doc.chapters[0].key, "pdf-ch-1");
    EXPECT_EQ(doc.chapters[1].key, "pdf-ch-2");
    const std::string& html = doc.chapters[0].html;
    const auto figure = html.find("<figure");
    ASSERT_NE(figure, std::string::npos) << html;
    EXPECT_LT(html.find("甲乙丙"), figure);
    EXPECT_GT(html.find("丁戊"), figure);
    EXPECT_EQ(doc.images, images);
    EXPECT_EQ(doc.warnings, (std::vector<std::string>{"注一", "注二"}));
    EXPECT_FALSE(doc.cover);
    EXPECT_EQ(doc.meta.title, "扫描书");
    EXPECT_EQ(doc.meta.language, "zh-CN");

    // CR LF line ends change nothing.
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(ocr_text_to_document(crlf, "扫描书", {}, std::nullopt, {}).chapters,
              ocr_text_to_document(text, "扫描书", {}, std::nullopt, {}).chapters);

    // Text without headings is one chapter under the document's title.
    auto plain = ocr_text_to_document("只有正文。\n没有标题。", "扫描书", {}, std::nullopt, {});
    ASSERT_EQ(plain.chapters.size(), 1u);
    EXPECT_EQ(plain.chapters[0].title, "扫描书");
    EXPECT_FALSE(plain.chapters[0].parent_key);
    EXPECT_EQ(plain.chapters[0].level, 1);
}

// Two chapters as a scan comes back: each heading a paragraph of its own line.
std::string two_chapters(const std::string& first, const std::string& second) {
    return first + "\n\n　　山中无甲子，寒尽不知年。\n\n" + second + "\n\n　　他起身推开了门。\n";
}

std::vector<std::string> titles_of(const ImportedDocument& doc) {
    std::vector<std::string> out;
    for (const auto& c : doc.chapters) out.push_back(c.title);
    return out;
}

// The layout of a scanned page puts back the space of a heading it knows by
// where the heading stands; respaced so, the headings cut the chapters.
TEST(OcrTextToDocument, HeadingsWhoseSpaceTheRecognitionDroppedAreHeadings) {
    struct Case {
        std::string first, second;    // as recognised
        std::string typed1, typed2;   // as the book prints them
    };
    for (const auto& c : std::vector<Case>{
             {"第一章谁吟杜若洲", "第二章风起青萍", "第一章 谁吟杜若洲", "第二章 风起青萍"},
             {"第1回夜雨", "第2回晨钟", "第1回 夜雨", "第2回 晨钟"},
             {"第一卷江湖", "第二卷庙堂", "第一卷 江湖", "第二卷 庙堂"},
             {"Chapter 3Title", "Chapter4The Long Road", "Chapter 3 Title", "Chapter 4 The Long Road"},
             {"Chapter IVThe Storm", "Chapter XLove", "Chapter IV The Storm", "Chapter X Love"},
             {"Part oneThe Sea", "Part twoThe Land", "Part one The Sea", "Part two The Land"},
             {"其の三旅立ち", "其の四別れ", "其の三 旅立ち", "其の四 別れ"},
             {"제3장시작", "제4장끝", "제3장 시작", "제4장 끝"},
             {"Глава 1Начало", "Глава 2Конец", "Глава 1 Начало", "Глава 2 Конец"},
         }) {
        const std::string glued = two_chapters(c.first, c.second);
        const std::string typed = two_chapters(c.typed1, c.typed2);
        // The text's own import finds the printed headings and nothing in the recognised text.
        std::vector<std::string> want;
        for (const auto& ch : split_text_chapters(typed, SplitRule{SplitRuleAuto{}})) want.push_back(ch.title);
        ASSERT_EQ(want, (std::vector<std::string>{c.typed1, c.typed2})) << c.first;
        EXPECT_EQ(split_text_chapters(glued, SplitRule{SplitRuleAuto{}}).size(), 1u) << c.first;

        for (const auto& rule : {std::optional<SplitRule>{}, std::optional<SplitRule>{SplitRuleAuto{}}}) {
            const auto doc = ocr_text_to_document(respace_glued_headings(glued), "扫描书", {}, rule, {});
            EXPECT_EQ(titles_of(doc), want) << c.first;
            ASSERT_EQ(doc.chapters.size(), 2u);
            EXPECT_EQ(doc.chapters[1].html, "<p>他起身推开了门。</p>\n");
        }
    }

    // A volume over its chapters nests as the typed text does; CR LF change nothing.
    const std::string nested = "第一卷江湖\r\n\r\n第一章谁吟杜若洲\r\n\r\n正文一。\r\n\r\n第二章风起青萍\r\n\r\n正文二。";
    const auto doc = ocr_text_to_document(respace_glued_headings(nested), "扫描书", {}, std::nullopt, {});
    ASSERT_EQ(titles_of(doc), (std::vector<std::string>{"第一卷 江湖", "第一章 谁吟杜若洲", "第二章 风起青萍"}));
    EXPECT_EQ(doc.chapters[1].parent_key, "pdf-ch-1");
    EXPECT_EQ(doc.chapters[2].level, 2);

    // The smart rule's sub-chapters want a separator after the number as well.
    SplitRuleSmart smart;
    smart.prefix = "第";
    smart.suffix = "卷";
    smart.sub_suffix = "章";
    EXPECT_EQ(titles_of(ocr_text_to_document(respace_glued_headings(nested), "扫描书", {}, SplitRule{smart}, {})),
              titles_of(doc));
}

TEST(OcrTextToDocument, GluedHeadingsOnlyWhereTheyStandAloneAndReadAsTitles) {
    const std::string body = "\n\n　　正文。\n\n";
    for (const std::string& text : std::vector<std::string>{
             // inside a paragraph: a line of running text
             "前文\n第一章谁吟杜若洲\n后文" + body + "其他\n第二章风起青萍\n后文",
             // read as sentences
             "第一章谁吟杜若洲。" + body + "第二章风起青萍。",
             "第一章说的是他们如何在山中度过了那个漫长而寒冷的冬天直到第二年春天来临" + body +
                 "第二章说的是他们如何在春天到来之后离开了山中的小屋去往远方的那座繁华的城",
             "第一章「谁吟杜若洲」他问" + body + "第二章「风起青萍」她答",
             // words, not numbers with titles
             "第一部分概述" + body + "第二部分方法",
             "第三回合开始" + body + "第四回合结束",
             "第一集团军" + body + "第二集团军",
             // indented: the first line of a paragraph, as the layout writes one
             "\u3000\u3000第五节体育课" + body + "\u3000\u3000第一篇文章",
             // no heading to the automatic rule once respaced
             "第一章谁吟杜若洲谁吟杜若洲谁吟杜若洲谁吟杜若洲谁吟杜若洲谁吟杜若洲谁吟" + body +
                 "第二章风起青萍风起青萍风起青萍风起青萍风起青萍风起青萍风起青萍风起青",
             "Chapters 3Title" + body + "Chapters 4Title",
         }) {
        EXPECT_EQ(respace_glued_headings(text), text);
    }
    // A line whose indent the layout kept is text to every rule, however it reads.
    const std::string kept = "\u3000\u3000第一章 谁吟杜若洲" + body + "\u3000\u3000第二章 风起青萍";
    for (const auto& rule : {SplitRule{SplitRuleAuto{}}, SplitRule{SplitRuleFeature{"^第.章"}}}) {
        const auto doc = ocr_text_to_document(kept, "扫描书", {}, rule, {});
        EXPECT_EQ(titles_of(doc), std::vector<std::string>{"扫描书"});
        EXPECT_EQ(doc.chapters[0].html.find("\u200B"), std::string::npos);
        EXPECT_NE(doc.chapters[0].html.find("<p>第一章 谁吟杜若洲</p>"), std::string::npos) << doc.chapters[0].html;
    }
    // A rule of the user's own expression sees the text as it was recognised.
    const std::string glued = two_chapters("第一章谁吟杜若洲", "第二章风起青萍");
    EXPECT_EQ(titles_of(ocr_text_to_document(glued, "扫描书", {}, SplitRule{SplitRuleFeature{"^第.章\\S"}}, {})),
              (std::vector<std::string>{"第一章谁吟杜若洲", "第二章风起青萍"}));

    // A line the page sets apart as a heading gets its space back whatever
    // its title's length (a title in capitals whose spaces the recogniser
    // lost is one long word), but never when it reads as a sentence.
    const std::string capitals = "Chapter2AGGREGATIONWITHINDEPENDENTWORKS";
    EXPECT_EQ(respace_glued_heading(capitals), std::nullopt);
    EXPECT_EQ(respace_glued_heading(capitals, true), "Chapter 2 AGGREGATIONWITHINDEPENDENTWORKS");
    EXPECT_EQ(respace_glued_heading("第一章说的是他们如何在山中度过了那个漫长而寒冷的冬天。", true), std::nullopt);
}

}  // namespace
}  // namespace kordo::core
