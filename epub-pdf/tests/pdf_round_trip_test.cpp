// A long book exported through the browser and imported back: what the PDF
// shows is what the import gives, chapter by chapter and line by line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/xhtml.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "epub-pdf/src/browser.hpp"
#include "epub-pdf/src/html_to_pdf.hpp"
#include "epub-pdf/src/print_html.hpp"
#include "epub-pdf/src/printing.hpp"

namespace kordo::pdf {
namespace {

const char* const NUMERALS[] = {"一", "二", "三", "四"};

// A paragraph of several Latin lines: joined again with a space at each line end.
const std::string LATIN =
    "The letters were written today. It rained all week, and the road to the old town was closed for days; "
    "nobody came, and nobody left, until the bells rang again at noon. Then the carts came back with flour, "
    "salt and lamp oil, 12 barrels in all, and the inn opened its doors to travellers once more.";

// Chinese sentences from a small stock of characters, the same every run.
struct Writer {
    unsigned seed = 12345;
    unsigned next(unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    }
    std::string sentence() {
        static const char* const WORDS[] = {"山风", "夜色", "城门", "旧事", "他们", "她说", "远处", "灯火", "长街", "雨声",
                                            "少年", "剑光", "客栈", "掌柜", "马蹄", "江湖", "故人", "月下", "书信", "钟声"};
        std::string out;
        const unsigned words = 4 + next(12);
        for (unsigned k = 0; k < words; ++k) {
            out += WORDS[next(20)];
            if (k + 1 < words && next(5) == 0) out += "，";
        }
        return out + (next(6) == 0 ? "！" : "。");
    }
    std::string paragraph(unsigned sentences) {
        std::string out;
        for (unsigned k = 0; k < sentences; ++k) out += sentence();
        return out;
    }
};

struct Book {
    std::vector<core::EpubChapter> chapters;
    std::vector<std::vector<std::string>> paragraphs;  // per chapter, as printed
};

// Four volumes of twelve chapters: the printed contents fill several pages.
// Paragraphs of one line and of many, a line of symbols closing one, a line
// that reads like a page number and some Latin text among them.
Book long_book() {
    Book book;
    Writer w;
    auto add = [&](std::string title, std::vector<std::string> paras) {
        core::EpubChapter c;
        c.title = std::move(title);
        for (const auto& p : paras) c.content_html += "<p>" + core::escape_xml(p) + "</p>\n";
        book.chapters.push_back(std::move(c));
        book.paragraphs.push_back(std::move(paras));
    };
    for (int v = 0; v < 4; ++v) {
        add(std::string("第") + NUMERALS[v] + "卷 风起" + NUMERALS[v], {w.paragraph(3)});
        for (int c = 0; c < 12; ++c) {
            std::vector<std::string> paras;
            const int n = 6 + static_cast<int>(w.next(8));
            for (int p = 0; p < n; ++p) paras.push_back(w.paragraph(1 + w.next(9)));
            if (c == 3) paras.insert(paras.begin() + 2, "分隔符有三种，写法如下：" + w.paragraph(2));
            if (c == 3) paras.insert(paras.begin() + 3, "+ 空白字符：<空格> <tab> <换行符>");
            if (c == 5) paras.push_back("2024");
            if (c == 7) paras.push_back(LATIN);
            add("第" + std::to_string(v * 12 + c + 1) + "章 " + w.sentence().substr(0, 6), std::move(paras));
        }
    }
    return book;
}

std::string without_spaces(std::string s) {
    std::erase_if(s, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
    return s;
}

// The paragraphs of an imported chapter's HTML, as text.
std::vector<std::string> html_paragraphs(const std::string& html) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        auto open = html.find("<p>", from);
        if (open == std::string::npos) break;
        auto close = html.find("</p>", open);
        out.push_back(core::html_to_text(html.substr(open, close + 4 - open)));
        from = close + 4;
    }
    return out;
}

// Lays the book out with the print parameters and imports it back: every
// chapter title in order, every line, its paragraphs.
void round_trip(const nlohmann::json& print_params) {
    const Book book = long_book();
    core::EpubBook meta;
    meta.title = "长街夜雨";
    meta.author = "无名";
    const std::string html = build_print_html(meta, book.chapters, core::typography_default(), std::nullopt);
    auto pdf = render_pdf(html, print_params, job_limits(html.size()));
    ASSERT_TRUE(pdf) << pdf.error();
    if (const char* keep = std::getenv("KORDO_KEEP_ROUND_TRIP")) std::ofstream(keep, std::ios::binary) << *pdf;

    auto doc = core::read_pdf_text(*pdf, "book.pdf");
    ASSERT_TRUE(doc) << doc.error();

    // Every chapter title in order, none twice and none from the contents pages.
    std::vector<std::string> titles, expected;
    for (const auto& c : book.chapters) expected.push_back(c.title);
    std::size_t first = 0;
    if (!doc->chapters.empty() && doc->chapters[0].title != expected[0]) first = 1;  // the cover page
    for (std::size_t k = first; k < doc->chapters.size(); ++k) titles.push_back(doc->chapters[k].title);
    EXPECT_EQ(titles, expected);

    // Every line of every chapter, and its paragraphs as written.
    std::size_t paragraphs = 0, kept = 0;
    for (std::size_t k = 0; k < book.chapters.size() && first + k < doc->chapters.size(); ++k) {
        const auto& got = doc->chapters[first + k];
        const std::string text = without_spaces(core::html_to_text(got.html));
        std::vector<std::string> imported;
        for (const auto& p : html_paragraphs(got.html)) imported.push_back(without_spaces(p));
        std::size_t at = 0;
        for (const auto& p : book.paragraphs[k]) {
            ++paragraphs;
            const std::string want = without_spaces(p);
            const auto found = text.find(want, at);
            EXPECT_NE(found, std::string::npos) << got.title << " lacks: " << p;
            if (found != std::string::npos) at = found + want.size();
            kept += std::find(imported.begin(), imported.end(), want) != imported.end();
        }
    }
    EXPECT_GE(kept * 100, paragraphs * 95) << kept << " of " << paragraphs << " paragraphs";
    // Latin lines joined with a space where a word ends a line.
    std::size_t latin = 0;
    for (const auto& c : doc->chapters) {
        for (const auto& p : html_paragraphs(c.html)) latin += p == LATIN;
    }
    EXPECT_EQ(latin, 4u);
}

TEST(PdfRoundTrip, OwnExportOfALongBookImportsBackAsWritten) {
    if (!find_browser()) GTEST_SKIP() << "no Chromium to lay out the pages (Debian package chromium)";
    round_trip(export_print_params());
}

// Printed directly, each page carries the book's title above and its number
// below: they go, and nothing of the text goes with them.
TEST(PdfRoundTrip, DirectPrintWithHeaderAndFooterImportsBackAsWritten) {
    if (!find_browser()) GTEST_SKIP() << "no Chromium to lay out the pages (Debian package chromium)";
    round_trip(direct_print_params(PrintOptionsInput{}));
}

}  // namespace
}  // namespace kordo::pdf
