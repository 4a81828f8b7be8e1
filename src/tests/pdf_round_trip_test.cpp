// A long book exported as PDF by the browser and read back by the PDF import:
// the export compresses every page's content and every font's ToUnicode map,
// and among hundreds of them some end in a carriage return byte; lines may
// begin with "——。" or end in "……2024" like entries of a contents page.
// Nothing may be lost on the way: every character and every chapter title
// comes back.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_objects.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "src/tests/export_test_util.hpp"

namespace kordo::app::testing {
namespace {

std::string without_white_space(std::string_view s) {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        if (!core::is_white_space(core::next_char(s, pos))) out.append(s.substr(start, pos - start));
    }
    return out;
}

// Sentences of common characters and the punctuation books use most,
// picked by a fixed sequence so that every run writes the same book.
std::string paragraph(std::uint32_t& seed, int sentences) {
    static const std::vector<std::string> words = {
        "清晨", "港口", "薄雾", "林远", "行囊", "码头", "小城", "父亲", "嘱托", "船长", "沉默", "老人", "海风",
        "甲板", "水手", "歌谣", "星空", "银河", "日记", "岛屿", "居民", "水果", "故乡", "母亲", "汤勺", "泪水",
        "《航海记》", "「启航」", "『远方』", "（注）", "Kordo", "2024", "——", "……", "·"};
    static const std::vector<std::string> marks = {"，", "、", "；", "："};
    static const std::vector<std::string> ends = {"。", "！", "？", "”", "」"};
    std::string out;
    for (int s = 0; s < sentences; ++s) {
        const int n = 3 + static_cast<int>(seed % 6);
        for (int w = 0; w < n; ++w) {
            seed = seed * 1103515245u + 12345u;
            out += words[(seed >> 8) % words.size()];
            if (w + 1 < n && (seed >> 20) % 3 == 0) out += marks[(seed >> 4) % marks.size()];
        }
        out += ends[(seed >> 12) % ends.size()];
    }
    return out;
}

TEST(ExportPdf, ExportedLongBookImportsBackWhole) {
    Library lib;
    const std::string book = lib.create_book("长书往返");
    std::vector<std::pair<std::string, std::string>> written;  // title, text without white space
    std::uint32_t seed = 7;
    constexpr int CHAPTERS = 70;  // some 210 pages
    for (int c = 1; c <= CHAPTERS; ++c) {
        const std::string title = fmt::format("第{}章 远航之{}", c, c % 7);
        std::string html, text;
        for (int p = 0; p < 30; ++p) {
            const std::string para = paragraph(seed, 2 + static_cast<int>(seed % 5));
            html += "<p>" + para + "</p>";
            text += para + "\n";
        }
        lib.exec("INSERT INTO chapters (id, book_id, level, sort_no, title, content_html, content_text, created_at, "
                 "updated_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?7)",
                 fmt::format("c{}", c), book, c, title, html, text, T0);
        written.emplace_back(title, without_white_space(text));
    }
    const fs::path out = lib.box.dir() / "长书.pdf";
    auto r = lib.call("export_pdf", R"({"bookId":")" + book + R"(","outPath":)" + json::quote(out.string()) + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // Some of the compressed streams end in a carriage return byte.
    const std::string bytes = kordo::testing::read_file(out);
    std::size_t ending_in_cr = 0;
    for (std::size_t from = 0; auto span = core::pdf::next_stream(bytes, from);) {
        from = span->next;
        ending_in_cr += span->data_end > span->data_start && bytes[span->data_end - 1] == '\r';
    }
    EXPECT_GE(ending_in_cr, 1u);

    // The check promises a good import only when nothing is lost.
    auto check = core::analyse_pdf(bytes);
    ASSERT_TRUE(check) << check.error();
    EXPECT_GE(check->page_count, 200u);
    EXPECT_EQ(check->lost_chars, 0u);
    EXPECT_EQ(check->damaged_streams, 0u);
    EXPECT_TRUE(check->message.ends_with("可直接导入。")) << check->message;

    r = lib.call("import_pdf_commit", R"({"sourcePath":)" + json::quote(out.string()) + R"(,"options":{}})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string imported = str(*r.json().find("payload"), "bookId");
    // Title and text of each chapter, a line feed between them.
    auto rows = lib.db().query<std::string>(
        "SELECT title || char(10) || COALESCE(content_text, '') FROM chapters WHERE book_id = ?1 ORDER BY sort_no",
        [](const store::Statement& s) -> store::DbResult<std::string> { return s.text(0).value_or(""); }, imported);
    ASSERT_TRUE(rows);
    std::vector<std::pair<std::string, std::string>> read;
    for (const std::string& row : *rows) {
        const std::size_t nl = row.find('\n');
        if (!row.starts_with("第")) continue;  // the title page and the contents come first
        read.emplace_back(row.substr(0, nl), without_white_space(std::string_view(row).substr(nl + 1)));
    }
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t k = 0; k < read.size(); ++k) {
        EXPECT_EQ(read[k].first, written[k].first);
        // Where the texts part, not the whole chapter.
        const auto& [a, b] = std::mismatch(read[k].second.begin(), read[k].second.end(), written[k].second.begin(),
                                           written[k].second.end());
        const std::size_t at = static_cast<std::size_t>(a - read[k].second.begin());
        const std::size_t from = at > 30 ? at - 30 : 0;
        EXPECT_TRUE(a == read[k].second.end() && b == written[k].second.end())
            << read[k].first << " parts at byte " << at << ":\n read:    " << read[k].second.substr(from, 90)
            << "\n written: " << written[k].second.substr(from, 90);

    }
}

}  // namespace
}  // namespace kordo::app::testing
