// PDFs that other programs wrote from a known text (tests/fixtures/pdf/other-tools,
// each with a truth of what it holds), read back with the paragraphs of
// their source: one column or two, first-line indents or none, justified
// Latin text cut anywhere, glyph codes that look like a byte-order mark.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"
#include "epub-core/tests/pdf_test_util.hpp"

namespace kordo::core {
namespace {

using kordo::testing::pdf_fixture;

struct Chapter {
    std::string title;
    std::vector<std::string> paragraphs;
};

// The chapters of a truth: `[title, [paragraph…]]` each, the whole file or
// the member `key` of it.
std::vector<Chapter> truth(const std::string& file, const std::string& key) {
    const auto value = json::parse(pdf_fixture("other-tools/" + file));
    EXPECT_TRUE(value) << file;
    if (!value) return {};
    const json::Value* list = key.empty() ? &*value : value->find(key);
    EXPECT_TRUE(list && list->is_array()) << file << " " << key;
    std::vector<Chapter> out;
    if (!list) return out;
    for (const auto& c : list->array) {
        Chapter ch{c.array.at(0).string, {}};
        for (const auto& p : c.array.at(1).array) ch.paragraphs.push_back(p.string);
        out.push_back(std::move(ch));
    }
    return out;
}

// The letters, digits and ideographs of a text: the writers leave out a
// full stop or a comma they hang past a line's end, and white space is
// theirs to choose.
std::string bare(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_char(text, pos);
        if (is_alphanumeric(c)) append_utf8(out, c);
    }
    return out;
}

std::vector<std::string> html_paragraphs(const std::string& html) {
    std::vector<std::string> out;
    for (std::size_t at = html.find("<p>"); at != std::string::npos; at = html.find("<p>", at + 3)) {
        const std::size_t end = html.find("</p>", at);
        if (end == std::string::npos) break;
        const std::string text = html_to_text(html.substr(at, end + 4 - at));
        if (!trim(text).empty()) out.push_back(text);
    }
    return out;
}

ImportedDocument import(const std::string& pdf) {
    auto doc = read_pdf_text(pdf_fixture("other-tools/" + pdf), pdf);
    EXPECT_TRUE(doc) << pdf << ": " << doc.error();
    return doc ? std::move(*doc) : ImportedDocument{};
}

TEST(PdfOtherTools, ParagraphsOfTheSourceWithinTwoPercent) {
    struct Case {
        std::string pdf, truth_file, key;
        bool titles;  // whether the titles are this reader's to get right here
    };
    for (const Case& c : std::vector<Case>{
             {"lo-novella.pdf", "lo-novella-truth.json", "lo-novella", false},
             {"lo-v5.pdf", "lo-truth.json", "lo-v5", true},
             {"lo-2col.pdf", "lo-truth.json", "lo-2col", true},
             {"lo-en.pdf", "lo-truth.json", "lo-en", true},
             {"lo-chhdr.pdf", "lo-truth.json", "lo-chhdr", false},
             {"heading-margin.pdf", "heading-margin-truth.json", "", true},
         }) {
        const std::vector<Chapter> want = truth(c.truth_file, c.key);
        const ImportedDocument doc = import(c.pdf);
        std::vector<std::string> want_titles, titles;
        std::size_t paragraphs = 0;
        for (const Chapter& ch : want) {
            want_titles.push_back(ch.title);
            paragraphs += ch.paragraphs.size();
        }
        std::unordered_multiset<std::string> read;
        for (const auto& ch : doc.chapters) {
            titles.push_back(ch.title);
            for (const auto& p : html_paragraphs(ch.html)) read.insert(bare(p));
        }
        if (c.titles) {
            EXPECT_EQ(titles, want_titles) << c.pdf;
        }
        // As many paragraphs as the source had, and those paragraphs.
        EXPECT_LE(100 * std::max(read.size(), paragraphs), 102 * std::min(read.size(), paragraphs))
            << c.pdf << ": " << read.size() << " paragraphs read of " << paragraphs;
        std::size_t found = 0;
        std::string missing;
        for (const Chapter& ch : want) {
            for (const auto& p : ch.paragraphs) {
                auto it = read.find(bare(p));
                if (it != read.end()) {
                    read.erase(it);
                    ++found;
                } else if (missing.size() < 2000) {
                    missing += "\n  " + p;
                }
            }
        }
        EXPECT_GE(100 * found, 98 * paragraphs) << c.pdf << ": " << found << " of " << paragraphs << missing;
    }
}

// LibreOffice cuts the justified English lines anywhere, words included, and
// draws no hyphen: the lines join into words again, not into "fr eedom".
TEST(PdfOtherTools, JustifiedLatinTextHasNoSpacesInsideItsWords) {
    std::unordered_set<std::string> words;
    auto each_word = [](std::string_view text, auto on_word) {
        for (std::size_t k = 0; k < text.size();) {
            const auto letter = [&](std::size_t i) {
                return (text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z');
            };
            if (!letter(k)) {
                ++k;
                continue;
            }
            std::size_t end = k;
            while (end < text.size() && letter(end)) ++end;
            on_word(std::string(text.substr(k, end - k)));
            k = end;
        }
    };
    for (const Chapter& ch : truth("lo-truth.json", "lo-en")) {
        each_word(ch.title, [&](std::string w) { words.insert(std::move(w)); });
        for (const auto& p : ch.paragraphs) each_word(p, [&](std::string w) { words.insert(std::move(w)); });
    }
    std::size_t read = 0, wrong = 0;
    std::string examples;
    for (const auto& ch : import("lo-en.pdf").chapters) {
        each_word(html_to_text(ch.html), [&](const std::string& w) {
            ++read;
            if (words.contains(w)) return;
            ++wrong;
            if (examples.size() < 400) examples += " " + w;
        });
    }
    ASSERT_GT(read, 3000u);
    // Where the book never shows a word whole, nothing tells its pieces from two words.
    EXPECT_LE(100 * wrong, read) << wrong << " of " << read << " words are no words of the source:" << examples;
}

// Glyph codes that begin with the bytes FE FF are the font's codes, not a
// byte-order mark before UTF-16 text.
TEST(PdfOtherTools, GlyphCodesThatLookLikeAByteOrderMark) {
    std::string text;
    for (const auto& ch : import("lo-2col.pdf").chapters) text += html_to_text(ch.html);
    EXPECT_NE(text.find("而它的内容和长度保持不变。"), std::string::npos);
    EXPECT_EQ(text.find("潡"), std::string::npos);
}

// A heading in the body's size at the left margin, after a paragraph's short
// last line ending in 。, stands alone and is a chapter; on a page without
// indents, a line ending well short of the margin ends its paragraph.
TEST(PdfOtherTools, HeadingsAtTheMarginStandAlone) {
    const ImportedDocument doc = import("heading-margin.pdf");
    ASSERT_EQ(doc.chapters.size(), 7u);
    EXPECT_EQ(doc.chapters[1].title, "第一卷 玉颜不及寒鸦色");
    EXPECT_EQ(doc.chapters[2].parent_key, std::optional<std::string>(doc.chapters[1].key));
    EXPECT_EQ(html_paragraphs(doc.chapters[0].html).back(), "她说客栈她说她说江湖灯火钟声。");
    EXPECT_EQ(doc.chapters[4].title, "第二卷 风雪夜归人");
    EXPECT_EQ(html_paragraphs(doc.chapters[5].html).size(), 5u);
}

// Each note at a page's foot begins at its own number, also the one whose
// mark the line's break set on a line of its own; a line of a note that
// begins with that number where the note's lines run on goes on.
TEST(PdfNotesAtTheFoot, EachNoteBeginsAtItsNumber) {
    using namespace kordo::testing;
    struct Case {
        const char* name;
        std::string line;  // the note area's second line
        int x;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"next number where notes begin", "2 The second note.", 84, "\n\n2 The second note."},
        {"next number where lines run on", "2024 is when it ran on.", 72, "first note runs\n2024 is when it ran on."},
    };
    for (const Case& c : cases) {
        std::string content = "BT\n";
        auto show = [&](int size, int x, double y, const std::string& text) {
            content += "/F1 " + std::to_string(size) + " Tf 1 0 0 1 " + std::to_string(x) + " " + std::to_string(y) +
                       " Tm (" + text + ") Tj\n";
        };
        const char* const lines[] = {"Some words of the body to read on this page, and more",
                                     "and a line that cites a note.",
                                     "Then a paragraph whose line runs to the very end of it",
                                     "and ends full right at the margin of the text block to",
                                     "A new paragraph begins here and it runs on a little",
                                     "until it stops."};
        double y = 700;
        for (int k = 0; k < 6; ++k, y -= 14) {
            show(10, k == 0 || k == 2 || k == 4 ? 84 : 72, y, lines[k]);
            if (k == 1) show(6, 212, y + 4, "1");
            if (k == 3) {
                y -= 14;
                show(6, 72, y + 4, "2");  // its line full: the mark on a line of its own
            }
        }
        show(8, 84, 80, "1 The first note runs");
        show(8, c.x, 70, c.line);
        content += "ET\n";
        const std::string pdf = pdf_file({
            pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
            pdf_obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
            pdf_obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents 5 0 R /Resources << /Font << /F1 4 0 R >> >> >>"),
            pdf_obj(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
            pdf_stream(5, "", content),
        });
        auto a = analyse_pdf(pdf);
        ASSERT_TRUE(a) << c.name;
        ASSERT_EQ(a->page_texts.size(), 1u) << c.name;
        EXPECT_NE(a->page_texts[0].find(c.expected), std::string::npos) << c.name << "\n" << a->page_texts[0];
    }
}

}  // namespace
}  // namespace kordo::core
