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

// A book written into the library: (title, paragraphs) per chapter.
using Written = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::string write_book(Library& lib, const std::string& name, const Written& chapters) {
    const std::string book = lib.create_book(name);
    int c = 0;
    for (const auto& [title, paragraphs] : chapters) {
        ++c;
        std::string html, text;
        for (const std::string& para : paragraphs) {
            html += "<p>" + para + "</p>";
            text += para + "\n";
        }
        lib.exec("INSERT INTO chapters (id, book_id, level, sort_no, title, content_html, content_text, created_at, "
                 "updated_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?7)",
                 fmt::format("c{}", c), book, c, title, html, text, T0);
    }
    return book;
}

struct ReadBack {
    std::vector<std::pair<std::string, std::string>> chapters;  // title, text without white space
    std::vector<std::string> warnings;
    std::string front;  // what comes before the first chapter
};

// The book's PDF imported back: its chapters from the first numbered one
// on (the title page and the contents come first), and the warnings of its
// preview.
ReadBack import_back(Library& lib, const fs::path& pdf) {
    ReadBack out;
    auto p = lib.call("import_pdf_preview", R"({"sourcePath":)" + json::quote(pdf.string()) + "}");
    EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
    const json::Value preview = p.exit_code == 0 ? p.json() : json::Value{};
    if (const auto* w = preview.find("warnings")) {
        for (const auto& item : w->array) out.warnings.push_back(item.string);
    }
    auto r = lib.call("import_pdf_commit", R"({"sourcePath":)" + json::quote(pdf.string()) + R"(,"options":{}})");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    if (r.exit_code != 0) return out;
    const std::string imported = str(*r.json().find("payload"), "bookId");
    // Title and text of each chapter, a line feed between them.
    auto rows = lib.db().query<std::string>(
        "SELECT title || char(10) || COALESCE(content_text, '') FROM chapters WHERE book_id = ?1 ORDER BY sort_no",
        [](const store::Statement& s) -> store::DbResult<std::string> { return s.text(0).value_or(""); }, imported);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const std::string& row : *rows) {
        const std::size_t nl = row.find('\n');
        if (out.chapters.empty() && !row.starts_with("第")) {
            out.front += row + "\n";
            continue;
        }
        out.chapters.emplace_back(row.substr(0, nl), without_white_space(std::string_view(row).substr(nl + 1)));
    }
    return out;
}

// Every title and every character of each chapter came back.
void expect_same_chapters(const ReadBack& read, const Written& written) {
    ASSERT_EQ(read.chapters.size(), written.size());
    for (std::size_t k = 0; k < read.chapters.size(); ++k) {
        EXPECT_EQ(read.chapters[k].first, written[k].first);
        std::string text;
        for (const std::string& p : written[k].second) text += without_white_space(p);
        const std::string& got = read.chapters[k].second;
        // Where the texts part, not the whole chapter.
        const auto& [a, b] = std::mismatch(got.begin(), got.end(), text.begin(), text.end());
        const std::size_t at = static_cast<std::size_t>(a - got.begin());
        const std::size_t from = at > 30 ? at - 30 : 0;
        EXPECT_TRUE(a == got.end() && b == text.end())
            << written[k].first << " parts at byte " << at << ":\n read:    " << got.substr(from, 90)
            << "\n written: " << text.substr(from, 90);
    }
}

TEST(ExportPdf, ExportedLongBookImportsBackWhole) {
    Library lib;
    Written written;
    std::uint32_t seed = 7;
    constexpr int CHAPTERS = 70;  // some 210 pages
    for (int c = 1; c <= CHAPTERS; ++c) {
        std::vector<std::string> paragraphs;
        for (int p = 0; p < 30; ++p) paragraphs.push_back(paragraph(seed, 2 + static_cast<int>(seed % 5)));
        written.emplace_back(fmt::format("第{}章 远航之{}", c, c % 7), std::move(paragraphs));
    }
    const std::string book = write_book(lib, "长书往返", written);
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

    expect_same_chapters(import_back(lib, out), written);
}

// A book of dialogue whose short lines recur from chapter to chapter, a
// chapter of nothing but dialogue, a poem with a 「……」 line, a chapter that
// lists poem titles: none of it is taken for a contents page, and only the
// book's own contents page is left out, said with its page.
TEST(ExportPdf, DialogueChaptersWithRecurringLinesImportBackWhole) {
    const std::vector<std::string> talk = {"“嗯。”", "“好。”", "“走吧。”", "“去哪儿？”", "“山上。”", "“现在？”",
                                           "“现在。”", "“为什么？”", "“不知道。”", "“那就走吧。”", "“等等。”",
                                           "“怎么了？”", "“没什么。”", "“真的？”", "“真的。”", "“好吧。”"};
    std::uint32_t seed = 11;
    Written written;
    for (int c = 1; c <= 12; ++c) {
        std::vector<std::string> paragraphs;
        if (c % 4 == 2) {
            // A whole chapter of dialogue, over more than one page.
            for (int k = 0; k < 60; ++k) paragraphs.push_back(talk[(static_cast<std::size_t>(k) * 7 + c) % talk.size()]);
        } else if (c % 4 == 3) {
            for (const char* line : {"春江潮水连海平", "海上明月共潮生", "滟滟随波千万里", "何处春江无月明", "……",
                                     "江天一色无纤尘", "皎皎空中孤月轮"}) {
                paragraphs.emplace_back(line);
            }
            for (const char* poem : {"《春江》", "《山居》", "《夜泊》", "《秋思》", "《别友》", "《归田》"}) {
                paragraphs.emplace_back(poem);
            }
            paragraphs.push_back(paragraph(seed, 2));
        } else {
            for (int p = 0; p < 8; ++p) {
                paragraphs.push_back(paragraph(seed, 3));
                for (int k = 0; k < 4; ++k) paragraphs.push_back(talk[(seed >> (k * 4)) % talk.size()]);
            }
        }
        written.emplace_back(fmt::format("第{}章 对白之{}", c, c), std::move(paragraphs));
    }
    Library lib;
    const std::string book = write_book(lib, "对白集", written);
    const fs::path out = lib.box.dir() / "对白集.pdf";
    auto r = lib.call("export_pdf", R"({"bookId":")" + book + R"(","outPath":)" + json::quote(out.string()) + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const ReadBack read = import_back(lib, out);
    expect_same_chapters(read, written);
    ASSERT_EQ(read.warnings.size(), 1u) << ::testing::PrintToString(read.warnings) << read.front;
    EXPECT_TRUE(read.warnings[0].starts_with("导入时略去了：第 2 页（目录）")) << read.warnings[0];
}

}  // namespace
}  // namespace kordo::app::testing
