// Books that other tools wrote (LibreOffice, Chromium), held against what
// they hold (tests/fixtures/pdf/other-tools, each with its truth): every
// chapter title in order, every line of text, and only the contents page
// and the running lines left out, said with their pages.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_left_out.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/split.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/tests/pdf_test_util.hpp"

namespace kordo::core {
namespace {

using kordo::testing::pdf_fixture;

// The letters and digits of a text: what is lost or kept shows in them,
// whatever becomes of spaces and punctuation (which other tests hold).
std::string bare(std::string_view s) {
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        if (is_alphanumeric(next_char(s, pos))) out.append(s.substr(start, pos - start));
    }
    return out;
}

struct Chapter {
    std::string title;
    std::vector<std::string> lines;
};

// A truth file's book: [[title, [paragraph, …]], …].
std::vector<Chapter> chapters_of(const nlohmann::json& book) {
    std::vector<Chapter> out;
    for (const auto& c : book) {
        Chapter chapter{c[0].get<std::string>(), {}};
        for (const auto& p : c[1]) chapter.lines.push_back(p.get<std::string>());
        out.push_back(std::move(chapter));
    }
    return out;
}

// Every line, in order, somewhere in the text (letters and digits); the
// first that is not there, or nothing.
std::string first_missing(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = text.find(bare(line), at);
        if (found == std::string::npos) return line;
        at = found + bare(line).size();
    }
    return {};
}

struct Imported {
    std::vector<std::string> titles;
    std::string text;  // titles and paragraphs, letters and digits only
    std::vector<std::string> warnings;
};

Imported import(const std::string& file) {
    auto doc = read_pdf_text(pdf_fixture("other-tools/" + file), "/books/" + file);
    EXPECT_TRUE(doc) << file << ": " << doc.error();
    Imported out;
    if (!doc) return out;
    for (const auto& c : doc->chapters) {
        out.titles.push_back(c.title);
        out.text += bare(c.title) + bare(html_to_text(c.html));
    }
    out.warnings = doc->warnings;
    return out;
}

struct Case {
    const char* file;
    const char* truth;
    const char* book;  // the member of the truth file, or none for the whole
    const char* left_out;
};

// Each book imports with its titles, its lines and what it left out.
void expect_whole_books(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto all = nlohmann::json::parse(pdf_fixture(std::string("other-tools/") + c.truth));
        const auto truth = chapters_of(c.book ? all[c.book] : all);
        const Imported got = import(c.file);
        std::vector<std::string> titles, lines;
        for (const auto& ch : truth) {
            titles.push_back(ch.title);
            lines.push_back(ch.title);
            lines.insert(lines.end(), ch.lines.begin(), ch.lines.end());
        }
        std::vector<std::string> got_titles;
        for (const auto& t : got.titles) got_titles.push_back(bare(t));
        for (auto& t : titles) t = bare(t);
        EXPECT_EQ(got.titles.size(), titles.size());
        EXPECT_EQ(got_titles, titles);
        EXPECT_EQ(first_missing(lines, got.text), "");
        EXPECT_EQ(got.warnings, std::vector<std::string>{c.left_out});
    }
}

// LibreOffice books: a running header of the chapter's name over each page
// (the heading under it stays), a book-title header, page numbers.
TEST(PdfOtherTools, WordProcessorBooksKeepEveryTitleAndLine) {
    const std::vector<Case> cases = {
        {"lo-chhdr.pdf", "lo-truth.json", "lo-chhdr", "导入时略去了：页眉页脚 24 行（第 1–12 页）。"},
        {"lo-novella.pdf", "lo-novella-truth.json", "lo-novella", "导入时略去了：页眉页脚 82 行（第 1–41 页）。"},
        {"lo-v5.pdf", "lo-truth.json", "lo-v5", "导入时略去了：页眉页脚 82 行（第 1–41 页）。"},
        {"lo-en.pdf", "lo-truth.json", "lo-en", "导入时略去了：页眉页脚 32 行（第 1–16 页）。"},
    };
    expect_whole_books(cases);
}

// A printed book's two-sided header: the book's title over left-hand pages,
// the chapter's name over right-hand ones (each chapter's heading under it on
// its first page), blank left-hand pages before chapters. The headers go and
// each chapter is one, not one for every right-hand page.
TEST(PdfOtherTools, BookTitleLeftChapterNameRight) {
    expect_whole_books({{"lr-header.pdf", "lr-header-truth.json", nullptr,
                         "导入时略去了：页眉页脚 30 行（第 1–15 页）。"}});
}

// Two columns: narrow columns wrap the long headings, and page 3 draws
// 「保持不变。」 with glyph codes that begin with the bytes FE FF.
TEST(PdfOtherTools, TwoColumnBookKeepsEveryTitleAndLine) {
    expect_whole_books({{"lo-2col.pdf", "lo-truth.json", "lo-2col", "导入时略去了：页眉页脚 38 行（第 1–19 页）。"}});
}

// A book of two pages in four narrow columns whose header and page numbers
// are set larger than its text (the maker's default size): they recur on
// the one other page only, over a chapter's heading on the first; they go.
TEST(PdfOtherTools, TwoPagesWithLargerRunningLines) {
    expect_whole_books({{"weasy-4col.pdf", "own-books-truth.json", "weasy-4col",
                         "导入时略去了：页眉页脚 4 行（第 1–2 页）。"}});
}

// A letter-spaced Latin title that wraps, its last word alone on the next
// line, over a CJK chapter heading in the same size: the lone word reads
// whole in the title's letter spacing, and the heading under the title is
// a chapter of its own, not the title's rest.
TEST(PdfOtherTools, LetterSpacedTitleOverAChapterHeading) {
    auto doc = read_pdf_text(pdf_fixture("other-tools/lo-spaced-heading.pdf"), "/books/lo-spaced-heading.pdf");
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    std::string text;
    for (const auto& c : doc->chapters) {
        titles.push_back(c.title);
        text += html_to_text(c.html) + "\n";
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"前言", "第一章 北斗七星高", "第二章 独坐幽篁里"}));
    EXPECT_NE(text.find("HARBOUR LIGHTS OVER THE LONG ROAD"), std::string::npos) << text;
    EXPECT_NE(text.find("WINTER GARDEN AND A QUIET HOUR"), std::string::npos) << text;
}

// A book printed by Chromium, made to trap the clean-up: a contents page with
// leaders, a page of short dialogue lines that recur later, a poem with a
// 「……」 line, letters signed at the foot of five pages, a refrain topping
// six pages, a table of years; a book-title header and page numbers drawn
// after the text. Only the contents page and the running lines go.
TEST(PdfOtherTools, TrapsForTheCleanUpKeepTheBook) {
    const auto pages = nlohmann::json::parse(pdf_fixture("other-tools/traps-truth.json"));
    std::vector<std::string> lines, titles;
    for (const auto& page : pages) {
        for (const auto& item : page) {
            const std::string kind = item[0].get<std::string>(), line = item[1].get<std::string>();
            if (kind == "toc" || is_contents_heading(line)) continue;
            lines.push_back(line);
            // The chapters are those the chapter rules know ("附录" is none).
            if (kind == "h" && (is_chapter_heading_line(line) || is_auto_heading_line(line))) titles.push_back(line);
        }
    }
    ASSERT_EQ(titles.size(), 6u);
    titles.insert(titles.begin(), "前言");  // the title page

    const Imported got = import("traps.pdf");
    EXPECT_EQ(got.titles, titles);
    EXPECT_EQ(first_missing(lines, got.text), "");
    EXPECT_EQ(got.warnings, std::vector<std::string>{"导入时略去了：第 2 页（目录）、页眉页脚 36 行（第 2–19 页）。"});
    // The five signatures and the six refrains are all there.
    auto count = [&](const std::string& s) {
        std::size_t n = 0;
        for (std::size_t at = got.text.find(bare(s)); at != std::string::npos; at = got.text.find(bare(s), at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("儿 明远 叩上"), 5u);
    EXPECT_EQ(count("月亮走，我也走"), 6u);
}

// The same book as the recognition of its scan gives it: each page's lines
// from the top, the header first and the page number last, paragraphs
// apart. The recognised pages go through the same clean-up: the signatures
// at the foot and the refrain under the header stay, and what went is said.
TEST(PdfOtherTools, RecognisedPagesOfTheTrapsKeepTheBook) {
    const auto truth = nlohmann::json::parse(pdf_fixture("other-tools/traps-truth.json"));
    std::vector<std::string> pages;
    std::size_t number = 0;
    for (const auto& page : truth) {
        std::string text = ++number > 1 ? "陷阱小集\n\n" : "";
        for (const auto& item : page) text += item[1].get<std::string>() + "\n\n";
        pages.push_back(text + (number > 1 ? std::to_string(number) : ""));
    }
    PdfLeftOut left_out;
    const std::string text = join_page_blocks(pdf_pages_to_paragraphs(pages, &left_out));
    EXPECT_EQ(pdf_left_out_note(left_out), "导入时略去了：第 2 页（目录）、页眉页脚 36 行（第 2–19 页）。");
    auto count = [&](std::string_view s) {
        std::size_t n = 0;
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("儿 明远 叩上"), 5u);
    EXPECT_EQ(count("月亮走，我也走"), 6u);
    EXPECT_EQ(count("陷阱小集"), 1u);  // the title page's
    EXPECT_EQ(count("第三章 山中诗"), 1u);
    EXPECT_EQ(count("“嗯。”"), 2u);
}

}  // namespace
}  // namespace kordo::core
