// PDFs that other programs wrote from a known text (tests/fixtures/pdf/other-tools,
// each with a truth of what it holds), read back with the paragraphs of
// their source: one column, two or four, first-line indents or none, justified
// Latin text cut anywhere, glyph codes that look like a byte-order mark,
// verses whose lines show no measure under unnumbered headings, drop caps,
// scripts and words set larger or scaled inside lines.

#include <fmt/format.h>
#include <fmt/ranges.h>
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
#include "epub-core/src/import/pdf_notes.hpp"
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
             {"abi-list.pdf", "own-books-truth.json", "abi-list", true},
             {"tex-twoside.pdf", "own-books-truth.json", "tex-twoside", false},
             {"weasy-4col.pdf", "own-books-truth.json", "weasy-4col", true},
             {"tex-poem-a4.pdf", "own-books-truth.json", "tex-poem-a4", true},
             {"weasy-spans.pdf", "own-books-truth.json", "weasy-spans", true},
             {"chr-spans.pdf", "own-books-truth.json", "chr-spans", true},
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
// A raised mark joins the line it was drawn beside: a note's number before
// its text of words a space apart (as the reference reader reads it, and
// whether or not the note is read as one), before CJK text close; a
// citation's mark after its word close, the rest of the line it cut within
// after it.
TEST(PdfNotesAtTheFoot, RaisedMarksJoinTheirLines) {
    struct Case {
        std::string base, mark;
        bool before;
        std::string then, text;
    };
    for (const Case& c : std::vector<Case>{
             {"The orchard was sold.", "1", true, "", "1 The orchard was sold."},
             {"\u041F\u043E \u0441\u043B\u043E\u0432\u0430\u043C", "2", true, "", "2 \u041F\u043E \u0441\u043B\u043E\u0432\u0430\u043C"},
             {"\u8FD9\u662F\u6CE8\u91CA\u3002", "3", true, "", "3\u8FD9\u662F\u6CE8\u91CA\u3002"},
             {"the keeper", "4", false, "said so", "the keeper4 said so"},
         }) {
        EXPECT_EQ(with_raised_mark(c.base, c.mark, c.before, c.then), c.text) << c.base;
    }
}

// Notes or a list item run over onto the next page: the label that comes
// next after the one that began the page's last paragraph begins an item of
// its own at the next page's head, after a full line too; another number
// there may be the text's.
TEST(PdfNotesAtTheFoot, TheNextLabelBeginsItsItemOnTheNextPage) {
    struct Case {
        const char* name;
        std::string last, first;
        bool starts;
    };
    for (const Case& c : std::vector<Case>{
             {"the next note", "[6] 第一种形式返回特定于平台的标志和它们的值的一个列表", "[7] 这里没有输出。", true},
             {"the next item", "2. 第一种形式返回特定于平台的标志和它们的值的一个列表", "3. 这里没有输出。", true},
             {"a number further on", "[6] 第一种形式返回特定于平台的标志和它们的值的一个列表", "[9] 这里没有输出。",
              false},
             {"a number of another form", "[6] 第一种形式返回特定于平台的标志和它们的值的一个列表", "7. 这里没有输出。",
              false},
         }) {
        std::vector<PdfPlacedLine> first_page;
        for (int k = 0; k < 4; ++k) {
            first_page.push_back({"正文正文正文正文正文正文正文正文正文正文正文正文正文正文", 50,
                                  700 - 14.0f * static_cast<float>(k), 10, 330});
        }
        first_page.push_back({"[5] 一个字符串。", 50, 630, 10, 130});
        first_page.push_back({c.last, 50, 616, 10, 330});
        const std::vector<PdfPlacedLine> second_page = {{c.first, 50, 700, 10, 150}, {"正文正文。", 50, 686, 10, 100}};
        const std::vector<PdfMarkedPage> marked = mark_placed_pages({first_page, second_page});
        ASSERT_EQ(marked.size(), 2u);
        EXPECT_EQ(marked[1].edges.starts_at[0] == PdfLineStart::Starts, c.starts) << c.name;
    }
}

// A page of 420 by 760 points drawn by `content`, /F1 Helvetica (or the standard font named).
std::string helvetica_page(const std::string& content, const std::string& font = "Helvetica") {
    using namespace kordo::testing;
    return pdf_file({
        pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
        pdf_obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
        pdf_obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 760] /Contents 5 0 R /Resources << /Font << /F1 4 0 R >> >> >>"),
        pdf_obj(4, "<< /Type /Font /Subtype /Type1 /BaseFont /" + font + " /Encoding /WinAnsiEncoding >>"),
        pdf_stream(5, "", content),
    });
}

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
        const std::string pdf = helvetica_page(content);
        auto a = analyse_pdf(pdf);
        ASSERT_TRUE(a) << c.name;
        ASSERT_EQ(a->page_texts.size(), 1u) << c.name;
        EXPECT_NE(a->page_texts[0].find(c.expected), std::string::npos) << c.name << "\n" << a->page_texts[0];
    }
}

// A justified line spreads its room evenly over the spaces it draws, each
// gap as wide as the others however wide (also where the space stands
// after the gap, or between two); a table's cells stand apart where its
// columns put them, with no space drawn, or at gaps of their own widths.
TEST(PdfWideGaps, EvenGapsAfterDrawnSpacesAreWordSpaces) {
    struct Case {
        const char* name;
        const char* shown;  // the operand of TJ
        const char* expected;
    };
    for (const Case& c : std::vector<Case>{
             {"justified", "(allowed ) -3000 (only ) -3005 (occasionally ) -3000 (and)", "allowed only occasionally and"},
             {"justified, two words", "(physical ) -2500 (product)", "physical product"},
             // A writer that widens the room on both sides of the space it draws.
             {"space between two wide gaps", "(so.) -1100 ( ) -1050 (This) -1100 ( ) -1050 (is)", "so. This is"},
             {"two words, space between two wide gaps", "(The) -1200 ( ) -1150 (systematic)", "The systematic"},
             {"cells without spaces", "(Name) -3000 (Value) -3000 (Note)", "Name\tValue\tNote"},
             {"cells at gaps of their own", "(Name ) -3000 (Value ) -6000 (Note)", "Name\tValue\tNote"},
         }) {
        const std::string content = std::string("BT /F1 10 Tf 1 0 0 1 72 700 Tm [") + c.shown + "] TJ ET\n";
        const std::string pdf = helvetica_page(content);
        auto a = analyse_pdf(pdf);
        ASSERT_TRUE(a) << c.name;
        ASSERT_EQ(a->page_texts.size(), 1u) << c.name;
        EXPECT_EQ(trim(a->page_texts[0]), c.expected) << c.name;
    }
    auto a = analyse_pdf(helvetica_page("BT /F1 10 Tf 1 0 0 1 72 700 Tm [(so.) -3000 ( This) -3000 ( is)] TJ ET\n"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->page_texts[0].find('\t'), std::string::npos) << "space after the gap: " << a->page_texts[0];
}

// The note band of a page of columns: each column's notes stand under its
// own text, a note cut at one column's foot going on at the next one's top,
// beside the first column's next note; the right column's notes may begin
// above the left column's lowest line. A small line under the text of a page
// of one column (a caption) is no note.
TEST(PdfNotesAtTheFoot, NoteBandsOfColumns) {
    struct Line {
        std::string text;
        float y, x, size, end;
        std::string cites;
    };
    // Columns of body lines at 10 points from y = 242 down, 14 apart; the left runs lower.
    std::vector<Line> higher_right;
    for (float y = 242; y >= 144; y -= 14) {
        higher_right.push_back({"The left column's words that run on to its edge", y, 50, 10, 280,
                                y == 158 ? "1" : y == 144 ? "2" : ""});
    }
    for (float y = 242; y >= 186; y -= 14) {
        higher_right.push_back({"The right column's words that run to its edge", y, 320, 10, 545, y == 186 ? "3" : ""});
    }
    const char* const right[] = {"3 The right column's note, begun high up", "and running on", "down the column",
                                 "beside the left", "column's notes", "to the foot."};
    for (int k = 0; k < 6; ++k) higher_right.push_back({right[k], 160 - 10.0f * static_cast<float>(k), 320, 8, 500, ""});
    higher_right.push_back({"1 The first note.", 110, 50, 8, 140, ""});
    higher_right.push_back({"2 The second note.", 100, 50, 8, 150, ""});
    struct Case {
        const char* name;
        std::vector<Line> lines;
        float foot;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {"a note cut at the left column's foot",
         {{"The left column's text, its lines running full to", 228, 50, 10, 280, ""},
          {"the gutter, where the next goes on and at last", 214, 50, 10, 280, ""},
          {"it cites a first note.1", 200, 50, 10, 160, "1"},
          {"The right column's text that cites a note.2", 200, 320, 10, 550, "2"},
          {"And one more line that cites a third one.3", 186, 320, 10, 545, "3"},
          {"1 The first note.", 80, 50, 8, 140, ""},
          {"runs on at the right column's top.", 80, 320, 8, 470, ""},
          {"2 The second note, whose words run to the foot", 70, 50, 8, 280, ""},
          {"3 The third note.", 70, 320, 8, 410, ""}},
         70,
         {"1 The first note.", "2 The second note, whose words run to the foot\nruns on at the right column's top.",
          "3 The third note."}},
        {"the right column's notes begin higher", higher_right, 100,
         {"1 The first note.", "2 The second note.",
          "3 The right column's note, begun high up\nand running on\ndown the column\nbeside the left\ncolumn's "
          "notes\nto the foot."}},
        {"a caption in one column",
         {{"A text that cites a note at its end, and whose", 200, 50, 10, 280, ""},
          {"lines run on.1", 186, 50, 10, 120, "1"},
          {"a caption", 170, 200, 8, 240, ""},
          {"and its last line.", 156, 50, 10, 140, ""},
          {"1 The note.", 110, 50, 8, 120, ""}},
         110,
         {"1 The note."}},
    };
    for (const Case& c : cases) {
        std::vector<PdfNoteLine> lines;
        std::vector<std::string> cites;
        for (const Line& l : c.lines) {
            lines.push_back({l.text, l.y, l.x, l.size, l.end});
            cites.push_back(l.cites);
        }
        std::vector<std::string> texts;
        for (const PdfPageNote& n : find_page_notes(lines, cites, c.foot, 14)) texts.push_back(n.text);
        EXPECT_EQ(texts, c.notes) << c.name;
    }
}

// A note's wrapped lines join right away between characters of a script
// that does not space its words (its first line alone would read as a
// numbered heading); between words they stay lines, joined as the text's are.
TEST(PdfNotesAtTheFoot, ANotesWrappedLinesJoinAsTheTextsDo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"从 shell 的角度看，一个命令退出状态是 0 意味着成功退", "3 从 shell 的角度看，一个命令退出状态是 0 意味着成功退出。"},
        {"The note runs on", "3 The note runs on\n出。"},
    };
    for (const auto& [first, expected] : cases) {
        const std::string note = "3" + first;  // the lines hold views of their texts
        const std::vector<PdfNoteLine> lines = {
            {"正文正文正文正文正文正文正文正文正文正文正文正文", 228, 50, 10, 290},
            {"正文正文正文正文正文正文正文正文正文正文正文正文", 214, 50, 10, 290},
            {"正文正文正文正文正文正文正文正文正文正文正文正文", 200, 50, 10, 290},
            {"正文正文正文正文正文正文正文。3", 186, 50, 10, 210},
            {note, 80, 50, 8, 280},
            {"出。", 70, 50, 8, 66},
        };
        const std::vector<PdfPageNote> notes = find_page_notes(lines, {"", "", "", "3", "", ""}, 70, 14);
        ASSERT_EQ(notes.size(), 1u) << first;
        EXPECT_EQ(notes[0].text, expected);
    }
}

// A sentence of `n` wide characters, its stop the last.
std::string wide_chars(std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += k + 1 == n ? "。" : "字";
    return s;
}

// The paragraphs of a marked page text, each one line: its lines joined by spaces.
std::vector<std::string> marked_paragraphs(std::string_view marked) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < marked.size();) {
        std::size_t end = marked.find("\n\n", at);
        if (end == std::string::npos) end = marked.size();
        std::string p(trim(marked.substr(at, end - at)));
        std::replace(p.begin(), p.end(), '\n', ' ');
        if (!p.empty()) out.push_back(p);
        at = end + 2;
    }
    return out;
}

// On pages that indent first lines, in columns whose lines end anywhere
// near the edge, a line at the edge after a short one goes on with its
// paragraph (a line break within it), but a label there (a note's, a list
// item's) begins an item of its own: at the top of the next column as
// within one, and at the head of the next page.
TEST(PdfNotesAtTheFoot, ALabelAfterAShortLineBeginsAnItemOverColumnAndPageBreaks) {
    // A column of indented paragraphs at `x`, its last line short.
    auto column = [](float x, float right) {
        std::vector<PdfPlacedLine> out;
        float y = 700;
        for (int k = 0; k < 6; ++k, y -= 14) {
            out.push_back({fmt::format("words of a paragraph, line {}, set full to the column's edge", k),
                           x + (k % 3 == 0 ? 20.0f : 0.0f), y, 10,
                           k % 3 == 2 ? x + 100 : right - 1.5f * static_cast<float>(k % 3)});
        }
        out.back().text = "body of this License.";
        return out;
    };
    for (const bool label : {true, false}) {
        const std::string first = label ? "[3] Submission of Contributions. Unless You explicitly"
                                        : "and a line after a break within the paragraph, full";
        // Over a column break: the label stands at the right column's edge.
        std::vector<PdfPlacedLine> page = column(62, 296);
        std::vector<PdfPlacedLine> right = column(316, 550);
        right.insert(right.begin(), {{first, 316, 714, 10, 550}, {"state otherwise.", 316, 700, 10, 400}});
        for (std::size_t k = 2; k < right.size(); ++k) right[k].y -= 14;
        page.insert(page.end(), right.begin(), right.end());
        const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
        const bool apart = std::any_of(read.begin(), read.end(), [&](const std::string& p) { return p.starts_with(first); });
        EXPECT_EQ(apart, label) << first;
        // Over a page break.
        std::vector<PdfPlacedLine> next = column(62, 296);
        next.insert(next.begin(), {{first, 62, 730, 10, 296}, {"state otherwise.", 62, 716, 10, 150}});
        const std::vector<PdfMarkedPage> marked = mark_placed_pages({column(62, 296), next});
        ASSERT_EQ(marked.size(), 2u);
        EXPECT_EQ(marked[1].edges.starts_at[0], label ? PdfLineStart::Starts : PdfLineStart::Continues) << first;
    }
}

// Paragraphs set ragged right, without indents or gaps, as a word processor
// sets them: a line ends its paragraph only where the next line's first word
// would have fitted after it. Lines are wrapped here at `measure` characters
// of 6 points each; every page's lines are given, the paragraphs expected
// (one string each, lines joined by spaces) and the column of each line.
TEST(PdfRaggedRight, ALineEndsItsParagraphWhereTheNextWordWouldHaveFitted) {
    struct Column {
        float x;
        std::vector<std::string> paragraphs;
    };
    // Words wrapped greedily at `measure` characters; a word that does not
    // fit breaks after its last hyphen that does ("2026-12-" "18.").
    auto wrap = [](const std::string& paragraph, std::size_t measure) {
        std::vector<std::string> lines;
        std::istringstream words(paragraph);
        for (std::string w; words >> w;) {
            if (!lines.empty() && lines.back().size() + 1 + w.size() <= measure) {
                lines.back() += " " + w;
                continue;
            }
            const std::size_t room = lines.empty() ? 0 : measure - std::min(measure, lines.back().size() + 1);
            const std::size_t hyphen = room > 0 ? w.rfind('-', room - 1) : std::string::npos;
            if (hyphen != std::string::npos && hyphen > 0 && hyphen + 1 < w.size()) {
                lines.back() += " " + w.substr(0, hyphen + 1);
                w.erase(0, hyphen + 1);
            }
            lines.push_back(w);
        }
        return lines;
    };
    const std::vector<std::string> text = {
        "In the following three paragraphs, a patent license is any express agreement or commitment, however "
        "denominated, not to enforce a patent. To grant such a patent license to a party means to make such an "
        "agreement or commitment not to enforce a patent against the party.",
        "In addition, mere aggregation of another work not based on the Library with the Library on a volume of a "
        "storage or distribution medium does not bring the other work under the scope of this License.",
        "A contributor's essential patent claims are all patent claims owned or controlled by the contributor, "
        "whether already acquired or hereafter acquired.",
        "The precise terms and conditions for copying, distribution and modification follow. Pay close attention "
        "to the difference between a work based on the library and a work that uses the library.",
    };
    struct Case {
        std::string name;
        std::vector<Column> columns;  // each from the top of the page
    };
    for (const Case& c : std::vector<Case>{
             {"one column", {{56, text}}},
             // Items wrapped at the edge: each label begins one, after a full line too.
             {"a list",
              {{56,
                {"Each Contributor represents that its Contributions are its own creation, conveyed by it.",
                 "1. If You choose to distribute Source Code Form that is Incompatible With Secondary Licenses.",
                 "2. This program is free software: you can redistribute it and modify it."}}}},
             // A number cut after its hyphen goes on in the next line: no label begins an item there.
             {"a date wrapped at its hyphen",
              {{56,
                {text[0], "The full board met on 2026-12-18. Its minutes were read out and kept.",
                 "1. If You choose to distribute Source Code Form that is Incompatible With Secondary Licenses.",
                 "2. The next falls on 2027-01-15. Members are asked to come."}}}},
             // The second paragraph runs from the foot of the first column to the head of the next.
             {"two columns, a paragraph carried over", {{40, {text[0], text[1]}}, {230, {text[2], text[3]}}}},
         }) {
        std::vector<PdfPlacedLine> page;
        std::vector<std::string> lines_of_paragraphs;
        for (const Column& col : c.columns) {
            float y = 560;
            for (const std::string& p : col.paragraphs) {
                for (const std::string& line : wrap(p, 30)) {
                    page.push_back({line, col.x, y, 12, col.x + 6.0f * static_cast<float>(line.size())});
                    y -= 14;
                }
            }
        }
        // The second case cuts text[1] in two: the expected paragraphs are the whole texts.
        const std::string marked = mark_placed_pages({page})[0].text;
        const std::vector<std::string> read = marked_paragraphs(marked);
        if (c.columns.size() == 2) {
            EXPECT_EQ(read, text) << c.name << ":\n" << marked;
        } else {
            // A line that ends in a hyphen joins the next without a space
            // when the paragraph's lines join; here they join by spaces.
            std::vector<std::string> joined = read;
            for (std::string& p : joined) {
                for (std::size_t at = p.find("- "); at != std::string::npos; at = p.find("- ", at)) {
                    if (at > 0 && std::isdigit(static_cast<unsigned char>(p[at - 1]))) p.erase(at + 1, 1);
                    else ++at;
                }
            }
            EXPECT_EQ(joined, c.columns[0].paragraphs) << c.name << ":\n" << marked;
        }
    }
}

// Wide characters: a line one character short of the measure is full (a
// closing mark may not begin the next line), three short ends its paragraph.
TEST(PdfRaggedRight, AWideLineOneCharacterShortGoesOn) {
    auto line = [](std::size_t n, float y) {
        std::string s;
        for (std::size_t k = 0; k < n; ++k) s += "字";
        return PdfPlacedLine{s, 50, y, 10, 50 + 10.0f * static_cast<float>(n)};
    };
    const std::vector<PdfPlacedLine> page = {line(20, 700), line(19, 686), line(20, 672), line(17, 658),
                                             line(20, 644), line(20, 630), line(5, 616)};
    const std::string marked = mark_placed_pages({page})[0].text;
    // One break, after the line of 17: 76 characters and 45.
    const std::size_t cut = marked.find("\n\n", 1);
    ASSERT_NE(cut, std::string::npos) << marked;
    EXPECT_EQ(marked.find("\n\n", cut + 2), std::string::npos) << marked;
    EXPECT_EQ(char_count(bare(marked.substr(0, cut))), 76u) << marked;
    EXPECT_EQ(char_count(bare(marked.substr(cut))), 45u) << marked;
}

// Wide characters again: a line may stop short by the characters the rules
// of where a line may not break pushed on together (one, and the marks after
// it that may not begin a line, or an opening quote and what it opens on),
// and by one more where the measure is no
// whole number of characters; a line that ends a sentence ends its paragraph
// when it stops short by more than two characters, or, where the column's
// full lines end flush at its edge, by more than one before a character
// that may begin a line.
TEST(PdfRaggedRight, AWideLineShortByWhatMayNotBreakGoesOn) {
    auto line = [](std::string_view last, std::size_t n, float y, std::string_view first = "") {
        std::string s(first);
        for (std::size_t k = char_count(s) + char_count(last); k < n; ++k) s += "字";
        s += last;
        return PdfPlacedLine{s, 50, y, 10, 50 + 10.0f * static_cast<float>(n)};
    };
    struct Case {
        const char* name;
        PdfPlacedLine short_line, next;
        bool ends;
    };
    for (const Case& c : std::vector<Case>{
             {"a character and its comma pushed on", line("变", 17, 686), line("", 20, 672, "量，"), false},
             {"a character pushed on", line("行", 17, 686), line("", 20, 672, "符"), true},
             {"a character and the quotation it opens pushed on", line("这", 17, 686), line("", 20, 672, "个“.”"),
              false},
             {"a character and the straight quotes after it pushed on", line("在", 17, 686),
              line("", 20, 672, "向\"上\"移"), false},
             // A version number is no list label that ends the item before it.
             {"a number with stops pushed on", line("在", 17, 686), line("", 20, 672, "0.9.5"), false},
             {"a sentence's end, three characters short", line("。", 17, 686), line("", 20, 672, "量，"), true},
             // Two short before a character that may begin a line: it would have fitted.
             {"a sentence's end, two characters short", line("。", 18, 686), line("", 20, 672, "它"), true},
             {"a sentence's end, one character short", line("。", 19, 686), line("", 20, 672, "它"), false},
             {"a sentence's end, two short before what may not be parted", line("。", 18, 686),
              line("", 20, 672, "它”。"), false},
         }) {
        const std::vector<PdfPlacedLine> page = {line("", 20, 714), line("", 20, 700), c.short_line, c.next,
                                                 line("", 20, 658), line("", 5, 644)};
        const std::string marked = mark_placed_pages({page})[0].text;
        EXPECT_EQ(marked_paragraphs(marked).size(), c.ends ? 2u : 1u) << c.name << ":\n" << marked;
    }
    // Where the lines near the edge end anywhere within a character or two
    // of it, a sentence's end two characters short tells nothing.
    std::vector<PdfPlacedLine> ragged = {line("", 20, 714), line("", 20, 700), line("。", 18, 686),
                                         line("", 20, 672, "它"), line("", 20, 658), line("", 5, 644)};
    for (std::size_t k : {1u, 3u, 4u}) ragged[k].end -= 4.0f * static_cast<float>(k);
    EXPECT_EQ(marked_paragraphs(mark_placed_pages({ragged})[0].text).size(), 1u);
}

// A maker that draws the space at which each line wraps, and none after a
// paragraph's last line: whether a line ends with a space tells, where the
// next word would not have fitted too; a line that wraps at its hyphen goes
// on; the last line of the page says whether its paragraph goes on.
TEST(PdfRaggedRight, DrawnBreakSpacesTellWhereParagraphsEnd) {
    struct Line {
        std::string text;
        float end;
    };
    const std::vector<Line> lines = {
        {"In the following three paragraphs, a patent license is any ", 340},
        {"express agreement or commitment, however denominated, not to ", 376},
        {"enforce a patent against the party, without reference to its conflict-of-", 368},
        {"law provisions or to the scope of this License.", 362},  // nearly full: ends by its missing space
        {"However, linking a work that uses the Library with the Library ", 370},
        {"creates an executable that is a derivative of the Library.", 250},
        {"Each Contributor represents that the Contributor believes its ", 350},
        {"Contributions are its original creation or it has sufficient ", 373},
    };
    for (const bool foot_ends : {false, true}) {
        std::vector<PdfPlacedLine> page;
        float y = 560;
        for (const Line& l : lines) {
            page.push_back({l.text, 45, y, 10.5f, l.end});
            y -= 14;
        }
        if (foot_ends) page.back().text.pop_back();
        const PdfMarkedPage marked = mark_placed_pages({page})[0];
        const std::vector<std::string> read = marked_paragraphs(marked.text);
        ASSERT_EQ(read.size(), 3u) << marked.text;
        EXPECT_TRUE(read[0].ends_with("conflict-of- law provisions or to the scope of this License.")) << read[0];
        EXPECT_TRUE(read[1].starts_with("However,")) << read[1];
        EXPECT_EQ(marked.edges.after_last, foot_ends ? PdfLineStart::Starts : PdfLineStart::Continues);
    }
}

// A column justified to the point, paragraphs apart by a gap: the page's
// last line, a point short of where the justified lines end, or more than
// a character, was set at its words' own spacing and ends its paragraph;
// one that ends where they do goes on. Where the maker lets lines end
// anywhere near the edge (marks hung past it), a line that near says
// nothing and the paragraph goes on, and one a character short tells
// nothing.
TEST(PdfRaggedRight, ALineJustShortOfAJustifiedColumnEndsAtTheFoot) {
    const std::vector<std::string> text = {
        "A program that contains no derivative of any portion of the Library, but is",
        "designed to work with the Library by being compiled or linked with it, is",
        "called a work that uses the Library.",
        "When you convey a copy of a covered work, you may at your option remove any",
        "additional permissions from that copy, or from any part of it. Additional",
        "permissions may be written to require their own removal in certain cases",
        "a covered work, for which you have or can give appropriate copyright permission.",
    };
    struct Case {
        const char* name;
        float last_end;
        bool exact;  // the column's full lines end at one place
        PdfLineStart after;
    };
    for (const Case& c : std::vector<Case>{{"short of the justified lines", 370.8f, true, PdfLineStart::Starts},
                                           {"justified", 372.0f, true, PdfLineStart::Continues},
                                           {"lines ending anywhere near the edge", 370.8f, false, PdfLineStart::Continues},
                                           {"more than a character short", 358.0f, true, PdfLineStart::Starts},
                                           {"as short, lines ending anywhere", 358.0f, false, PdfLineStart::Unknown}}) {
        std::vector<PdfPlacedLine> page;
        float y = 560;
        for (std::size_t k = 0; k < text.size(); ++k) {
            float end = k == 2 ? 230.0f : 372.0f - (c.exact ? 0.0f : 1.5f * static_cast<float>(k % 3));
            if (k + 1 == text.size()) end = c.last_end;
            page.push_back({text[k], 45, y, 10, end});
            y -= k == 2 ? 26 : 13;
        }
        const PdfMarkedPage marked = mark_placed_pages({page})[0];
        EXPECT_EQ(marked_paragraphs(marked.text).size(), 2u) << c.name << ":\n" << marked.text;
        EXPECT_EQ(marked.edges.after_last, c.after) << c.name;
    }
}

// Two columns justified to the point, paragraphs apart by a gap that the
// column break swallows: the left column's last line, short of where its
// justified lines end by less than two characters, ends its paragraph, and
// the right column's first line begins one; a full line there goes on. A
// column whose lines end anywhere near the edge tells nothing so.
TEST(PdfRaggedRight, AColumnsLastLineShortOfItsJustifiedEdgeEndsItsParagraph) {
    struct Case {
        const char* name;
        float foot_end;  // where the left column's last line ends
        bool exact;      // the columns' full lines end at one place
        std::size_t paragraphs;
    };
    for (const Case& c : std::vector<Case>{{"short of the justified edge", 278.2f, true, 3},
                                           {"full", 296.1f, true, 2},
                                           {"lines ending anywhere near the edge", 278.2f, false, 2}}) {
        std::vector<PdfPlacedLine> page;
        for (int column = 0; column < 2; ++column) {
            const float x = column == 0 ? 62.0f : 316.0f, right = column == 0 ? 296.1f : 549.8f;
            float y = 700;
            for (int k = 0; k < 7; ++k, y -= 16.5f) {
                const bool last = column == 1 && k == 6;
                const float end = last ? x + 90 : right - (c.exact ? 0.0f : 1.5f * static_cast<float>(k % 3));
                page.push_back({fmt::format("words of line {} in column {} set justified to the edge", k, column), x, y,
                                10.5f, end});
                if (column == 1 && k == 2) {
                    page.back().end = x + 120;  // a paragraph's last line, a gap under it
                    y -= 5;
                }
            }
            page.back().text = column == 0 ? "or an object code interpreter used to run it." : "the end.";
            if (column == 0) page.back().end = c.foot_end;
        }
        const PdfMarkedPage marked = mark_placed_pages({page})[0];
        EXPECT_EQ(marked_paragraphs(marked.text).size(), c.paragraphs) << c.name << ":\n" << marked.text;
    }
}

// A book mostly of short verses, whose pages of prose show the measure: a
// page of longer verses takes it from the prose, however far off, not from
// the verse pages around it, and keeps each verse a paragraph.
TEST(PdfRaggedRight, VersesTakeTheMeasureFromProseFurtherOff) {
    std::vector<std::vector<PdfPlacedLine>> pages;
    // Prose: an indented first line, full lines, a short last line.
    pages.push_back({{wide_chars(38), 82, 700, 10, 462}, {wide_chars(40), 62, 686, 10, 462}, {wide_chars(10), 62, 672, 10, 162},
                     {wide_chars(38), 82, 658, 10, 462}, {wide_chars(40), 62, 644, 10, 462}, {wide_chars(12), 62, 630, 10, 182}});
    // Short verses, a title at the left over each poem set in.
    for (int p = 0; p < 10; ++p) {
        pages.push_back({{wide_chars(6), 62, 700, 10, 122}, {wide_chars(12), 94, 686, 10, 214}, {wide_chars(12), 94, 672, 10, 214},
                         {wide_chars(6), 62, 640, 10, 122}, {wide_chars(12), 94, 626, 10, 214}, {wide_chars(12), 94, 612, 10, 214}});
    }
    // Longer verses, the last one longer still.
    std::vector<PdfPlacedLine> verses;
    for (int k = 0; k < 8; ++k) verses.push_back({wide_chars(16), 94, 700 - 14.0f * static_cast<float>(k), 10, 254});
    verses.push_back({wide_chars(18), 94, 588, 10, 274});
    pages.insert(pages.begin() + 8, verses);
    const std::string marked = mark_placed_pages(pages)[8].text;
    EXPECT_EQ(marked_paragraphs(marked).size(), 9u) << marked;
}

// A book mostly of poems set in from the text's edge, verses of one length
// on each page, and a few pages of prose at the edge, not indented: the
// column the verse pages share stands within the prose's, and each verse is
// a paragraph of its own, the longest too.
TEST(PdfRaggedRight, VersesSetInWithinTheProseColumn) {
    auto prose = [&] {
        return std::vector<PdfPlacedLine>{{wide_chars(40), 62, 700, 10, 462}, {wide_chars(40), 62, 686, 10, 462},
                                          {wide_chars(10), 62, 672, 10, 162}, {wide_chars(40), 62, 658, 10, 462},
                                          {wide_chars(12), 62, 644, 10, 182}};
    };
    auto verses = [&] {
        std::vector<PdfPlacedLine> page;
        for (int k = 0; k < 4; ++k) page.push_back({wide_chars(16), 94, 700 - 14.0f * static_cast<float>(k), 10, 254});
        for (int k = 0; k < 4; ++k) page.push_back({wide_chars(12), 94, 630 - 14.0f * static_cast<float>(k), 10, 214});
        return page;
    };
    const std::vector<std::vector<PdfPlacedLine>> pages = {prose(), verses(), verses(), prose(), verses(), verses()};
    const std::vector<PdfMarkedPage> marked = mark_placed_pages(pages);
    ASSERT_EQ(marked.size(), pages.size());
    for (std::size_t p : {1u, 2u, 4u, 5u}) EXPECT_EQ(marked_paragraphs(marked[p].text).size(), 8u) << marked[p].text;
    EXPECT_EQ(marked_paragraphs(marked[0].text).size(), 2u) << marked[0].text;
}

// A book that indents its first lines and sets poems in it: a verse, a
// poet's name under the title, is a line of wide characters ended on
// purpose, and the line at the edge after it begins a paragraph, on its page
// and over the page break. A page of verses of one length takes its measure
// from the book's pages of prose, not from where its verses all end.
TEST(PdfRaggedRight, VersesInABookThatIndentsFirstLines) {
    auto prose = [&](float y) {
        return std::vector<PdfPlacedLine>{{wide_chars(38), 82, y, 10, 462}, {wide_chars(40), 62, y - 14, 10, 462},
                                          {wide_chars(10), 62, y - 28, 10, 162}};
    };
    std::vector<std::vector<PdfPlacedLine>> pages;
    for (int p = 0; p < 2; ++p) {
        std::vector<PdfPlacedLine> page = prose(700);
        page.push_back({"《" + wide_chars(4) + "》", 82, 658, 10, 142});
        page.push_back({wide_chars(3), 62, 644, 10, 92});
        page.push_back({wide_chars(8), 62, 630, 10, 142});
        page.push_back({wide_chars(3), 62, 616, 10, 92});  // a poet's name: the page ends on it
        pages.push_back(page);
    }
    // Verses of one length only, and the title of the next poem.
    std::vector<PdfPlacedLine> verses;
    for (int k = 0; k < 4; ++k) verses.push_back({wide_chars(16), 62, 700 - 14.0f * static_cast<float>(k), 10, 222});
    verses.push_back({"《" + wide_chars(4) + "》", 82, 644, 10, 142});
    verses.push_back({wide_chars(3), 62, 630, 10, 92});
    for (int k = 0; k < 4; ++k) verses.push_back({wide_chars(16), 62, 616 - 14.0f * static_cast<float>(k), 10, 222});
    pages.push_back(verses);
    const std::vector<PdfMarkedPage> marked = mark_placed_pages(pages);
    ASSERT_EQ(marked.size(), 3u);
    EXPECT_EQ(marked_paragraphs(marked[0].text).size(), 5u) << marked[0].text;
    EXPECT_EQ(marked_paragraphs(marked[2].text).size(), 10u) << marked[2].text;
    EXPECT_EQ(marked[2].edges.starts_at[0], PdfLineStart::Starts);
}

// A justified book that indents first lines, with a list: a line set past
// the measure (an overfull line) moves no edge, so the full lines of an
// item stay one item; an item's short last line, hanging under its text,
// ends the item, and the line back at the edge after it (on its page or on
// the next) begins a paragraph.
TEST(PdfHangingIndent, AListEndsWhereTheLinesGoBackToTheEdge) {
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 10, end}; };
    const std::string words = "words of the book set full to the measure";
    const std::vector<std::vector<PdfPlacedLine>> pages = {
        {line(words, 82, 700, 462), line(words, 62, 686, 462), line("ends here.", 62, 672, 140),
         line("1. " + words, 70, 658, 462), line(words, 84, 644, 462), line(words + " far", 84, 630, 478),
         line(words, 84, 616, 462), line("used.", 84, 602, 110), line("Back at the edge, " + words, 62, 588, 462),
         line("and on.", 62, 574, 110), line("2. " + words, 70, 560, 462), line("used.", 84, 546, 110)},
        {line("Each of them " + words, 62, 700, 462), line(words, 62, 686, 462), line("ends.", 62, 672, 100),
         line(words, 82, 658, 462), line("the end.", 62, 644, 120)},
    };
    const std::vector<PdfMarkedPage> marked = mark_placed_pages(pages);
    ASSERT_EQ(marked.size(), 2u);
    const std::vector<std::string> read = marked_paragraphs(marked[0].text);
    ASSERT_EQ(read.size(), 4u) << marked[0].text;
    EXPECT_TRUE(read[1].starts_with("1. ") && read[1].ends_with("used.")) << read[1];
    EXPECT_TRUE(read[2].starts_with("Back at the edge")) << read[2];
    EXPECT_EQ(marked[1].edges.starts_at[0], PdfLineStart::Starts);
}

// A justified column that indents first lines, one of whose lines ran on
// far past where half the column's lines end (a recognised line that took
// in words of the column beside it): that line moves no edge, neither on
// its page nor on the pages that take their edges from it, so the lines
// full to the measure go on in their paragraphs there.
TEST(PdfColumnEdges, OneLineFarPastTheMeasureMovesNoEdge) {
    // Four paragraphs of three lines: set in, full, short.
    auto page = [&](float overrun) {
        std::vector<PdfPlacedLine> lines;
        float y = -67;
        for (int p = 0; p < 4; ++p) {
            lines.push_back({wide_chars(17), 81.7f, y, 12, p == 1 && overrun > 0 ? overrun : 283.0f});
            lines.push_back({wide_chars(18), 61.2f, y - 23.3f, 12, 282.4f - 0.6f * static_cast<float>(p % 2)});
            lines.push_back({wide_chars(6), 61.2f, y - 46.6f, 12, 133.2f});
            y -= 69.9f;
        }
        return lines;
    };
    for (const float overrun : {0.0f, 411.2f}) {
        // The third page's lines are the edges of the first, on its side of the spread.
        const std::vector<PdfMarkedPage> marked = mark_placed_pages({page(0), page(0), page(overrun)}, 23.3);
        ASSERT_EQ(marked.size(), 3u);
        for (std::size_t p = 0; p < marked.size(); ++p) {
            const std::vector<std::string> read = marked_paragraphs(marked[p].text);
            EXPECT_EQ(read.size(), 4u) << "overrun " << overrun << ", page " << p << ":\n" << marked[p].text;
        }
    }
}

// A list item cut at the foot of a page's left column goes on at the top of
// the right one, hanging in as far from that column's edge as under its
// label; a label at that column's edge begins the next item, and a
// paragraph's indented first line there begins one.
TEST(PdfHangingIndent, AnItemGoesOnAtTheNextColumnsTop) {
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 10, end}; };
    struct Case {
        const char* name;
        std::vector<PdfPlacedLine> right_top;
        std::vector<std::string> starts;  // how the paragraphs after the first begin
        bool after_label = false;         // the left column ends with the item's label line
    };
    const std::vector<Case> cases = {
        {"the item's rest",
         {line("right.", 317, 700, 345), line("2. The next item, whose text runs on to the full", 300, 686, 520)},
         {"1. ", "2. ", "A paragraph again"}},
        {"the next item",
         {line("2. The next item, whose text runs on to the full", 300, 700, 520), line("right edge, and on it goes to the", 317, 686, 520)},
         {"1. ", "2. ", "A paragraph again"}},
        {"the rest of an item cut after its label's line",
         {line("right edge and wraps under its own text.", 317, 700, 480),
          line("2. The next item, whose text runs on to the full", 300, 686, 520)},
         {"1. ", "2. ", "A paragraph again"},
         true},
    };
    for (const Case& c : cases) {
        std::vector<PdfPlacedLine> page = {
            line("A paragraph begins here, its first line set in", 64, 700, 270),
            line("from the edge, and it goes on to the full width", 50, 686, 270),
            line("and ends.", 50, 672, 100),
            line("1. An item of a list whose text runs on to the", 50, 658, 270),
            line("right edge and wraps under its own text until", 67, 644, 270),
            line("the column ends with a line that is full at the", 67, 630, 270),
        };
        if (c.after_label) page.resize(page.size() - 2);
        page.insert(page.end(), c.right_top.begin(), c.right_top.end());
        page.push_back(line("edge too.", 317, 672, 360));
        page.push_back(line("A paragraph again, its first line set in, runs", 314, 658, 520));
        page.push_back(line("on to the end.", 300, 644, 380));
        const std::string text = mark_placed_pages({page}).at(0).text;
        const std::vector<std::string> read = marked_paragraphs(text);
        ASSERT_EQ(read.size(), c.starts.size() + 1) << c.name << "\n" << text;
        for (std::size_t k = 0; k < c.starts.size(); ++k) {
            EXPECT_TRUE(read[k + 1].starts_with(c.starts[k])) << c.name << ": " << read[k + 1];
        }
    }
}

// A page of two columns whose right column begins with one line at its edge
// (the rest of a paragraph), alone or over lines set in (lines of a
// dialogue): it begins a column there, and the left column's full lines,
// which end where it begins no more, keep their paragraphs whole.
TEST(PdfRaggedRight, OneLineAtTheNextColumnsEdge) {
    auto wide = [](int n) {
        std::string out;
        for (int k = 0; k < n; ++k) out += "文";
        return out;
    };
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 10, end}; };
    const std::vector<std::vector<PdfPlacedLine>> right_columns = {
        {line("结果。", 307.7f, 720, 337.7f)},
        {line("结果。", 307.7f, 720, 337.7f), line("“好。”", 327.7f, 706, 367.7f),
         line("“清溪深不测。”", 327.7f, 692, 417.7f)},
    };
    for (const auto& right : right_columns) {
        std::vector<PdfPlacedLine> page = {
            line(wide(20), 82.5f, 700, 282.5f), line(wide(22), 62.5f, 686, 282.5f), line(wide(22), 62.5f, 672, 282.5f),
            line(wide(8) + "。", 62.5f, 658, 152.5f), line(wide(20), 82.5f, 644, 282.5f), line(wide(22), 62.5f, 630, 282.5f),
            line("码。", 62.5f, 616, 82.5f),
        };
        page.insert(page.end(), right.begin(), right.end());
        const std::string text = mark_placed_pages({page}).at(0).text;
        const std::vector<std::string> read = marked_paragraphs(text);
        ASSERT_GE(read.size(), 2u) << text;
        EXPECT_EQ(read[0], wide(20) + " " + wide(22) + " " + wide(22) + " " + wide(8) + "。") << text;
        EXPECT_TRUE(read[1].starts_with(wide(20) + " " + wide(22) + " 码。")) << text;
    }
}

// List items whose wrapped lines hang under the text after their label, on
// pages that indent first lines by as much: the label's line begins an item,
// a line at the place of its text goes on with it, a label there begins the
// next one, and an indented line after a short one begins a paragraph.
TEST(PdfHangingIndent, WrappedLinesOfAnItemGoOnWithIt) {
    struct Line {
        std::string text;
        float x, end;
    };
    struct Case {
        std::string name;
        std::vector<Line> lines;
        std::vector<std::string> paragraphs;  // the lines of each joined by spaces
    };
    for (const Case& c : std::vector<Case>{
             {"labels set in a little",
              {{"The laws of most jurisdictions", 61.1f, 375}, {"grant creators exclusive rights", 45, 375},
               {"of their works.", 45, 180}, {"1. The Free Software Foundation", 49.6f, 375},
               {"may publish revised versions", 61.1f, 375}, {"from time to time.", 61.1f, 225},
               {"2. If the work has interfaces", 49.6f, 375}, {"each must display them.", 61.1f, 207},
               {"This License does not permit", 61.1f, 375}, {"incorporating your program", 45, 375},
               {"into others.", 45, 235}},
              {"The laws of most jurisdictions grant creators exclusive rights of their works.",
               "1. The Free Software Foundation may publish revised versions from time to time.",
               "2. If the work has interfaces each must display them.",
               "This License does not permit incorporating your program into others."}},
             {"labels at the indent, one full line each",
              {{"Each Contributor grants rights", 61.1f, 375}, {"to the work.", 45, 160},
               {"1.13. Source Code Form means the form", 61.1f, 375},
               {"1.14. You means an individual or a", 61.1f, 375}, {"legal entity under this License.", 45, 300}},
              {"Each Contributor grants rights to the work.", "1.13. Source Code Form means the form",
               "1.14. You means an individual or a legal entity under this License."}},
             {"Chinese numerals at the edge",
              {{"本章所说的规则如下所列，每条各占一段，不可混淆。", 65, 375}, {"以下分条说明。", 45, 140},
               {"一、凡是导入的文件都可能有害，读取时须限定大小与深度", 45, 375},
               {"与比例，不可越界。", 65, 200}, {"二、出错时给出清楚的中文提示。", 45, 330}},
              {"本章所说的规则如下所列，每条各占一段，不可混淆。 以下分条说明。",
               "一、凡是导入的文件都可能有害，读取时须限定大小与深度 与比例，不可越界。",
               "二、出错时给出清楚的中文提示。"}},
         }) {
        std::vector<PdfPlacedLine> page;
        float y = 560;
        for (const Line& l : c.lines) {
            page.push_back({l.text, l.x, y, 10, l.end});
            y -= 12.7f;
        }
        const std::string marked = mark_placed_pages({page})[0].text;
        const std::vector<std::string> read = marked_paragraphs(marked);
        EXPECT_EQ(read, c.paragraphs) << c.name << ":\n" << marked;
    }
}

// Verses set in as a block on a page of prose that sets its first lines in
// by less: each verse is a paragraph, and a verse the column's edge wrapped
// (its next character would not have fitted, 「宅，」 going as one) goes on
// in the next line at the block's place. The prose's full lines show the
// edge, a fraction of a character past their last.
TEST(PdfVerses, AVerseGoesOnWhereItsNextCharacterWouldNotHaveFitted) {
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 11, end}; };
    const std::vector<PdfPlacedLine> page = {
        line("当交互式的调用时，它通常为每条命令提示", 83.5f, 730, 287.6f),
        line("所有余下的参数是输入文件的名称，如果没有", 62.5f, 706, 287.7f),
        line("指定输入文件，那么就会读取标准输入。操作", 62.5f, 682, 287.7f),
        line("符根据优先级顺序进行求值。", 62.5f, 658, 205.5f),
        line("大历二年十月十九日，夔府别驾元持", 96.5f, 626, 272.5f),
        line("宅，见临颍李十二娘", 96.5f, 602, 195.5f),
        line("玉楼天半起笙歌，风送宫嫔笑语和。", 96.5f, 578, 272.5f),
        line("月殿影开闻夜漏，水晶帘卷近秋河。", 96.5f, 554, 272.5f),
        line("开元三载，余尚童稚，记于郾城观公孙", 96.5f, 530, 283.5f),
        line("氏，舞剑器浑脱。", 96.5f, 506, 184.5f),
    };
    const std::string marked = mark_placed_pages({page})[0].text;
    const std::vector<std::string> read = marked_paragraphs(marked);
    const std::vector<std::string> expected = {
        "当交互式的调用时，它通常为每条命令提示 所有余下的参数是输入文件的名称，如果没有 "
        "指定输入文件，那么就会读取标准输入。操作 符根据优先级顺序进行求值。",
        "大历二年十月十九日，夔府别驾元持 宅，见临颍李十二娘",
        "玉楼天半起笙歌，风送宫嫔笑语和。",
        "月殿影开闻夜漏，水晶帘卷近秋河。",
        "开元三载，余尚童稚，记于郾城观公孙 氏，舞剑器浑脱。",
    };
    EXPECT_EQ(read, expected) << marked;
}

// A book that indents first lines and sets a poem's verses at the edge
// under an indented title: in a column justified to the point, a verse
// short of the edge with room for the next line's first word ended there,
// and each verse is a paragraph. A line that left less room than that word
// takes (a long address wrapped whole) goes on; a column whose lines end
// anywhere near the edge shows no such edge, and its short lines at the
// edge go on as a line break within a paragraph.
TEST(PdfVerses, VersesAtTheEdgeOfAJustifiedPageThatIndentsFirstLines) {
    for (const bool justified : {true, false}) {
        float y = 700;
        std::vector<PdfPlacedLine> page;
        auto line = [&](const std::string& text, float x, float end) {
            page.push_back({text, x, y, 10, justified || end < 390 ? end : end - 1.5f * static_cast<float>(page.size() % 3)});
            y -= 13;
        };
        line("We protect your rights with two steps: copyright the software, and", 82, 400);
        line("offer you this license which gives you legal permission to copy it,", 62, 400);
        line("distribute and modify it, as set out at", 62, 230);
        line("http://www.example.org/licenses/the-longer-address-of-its-text/full", 62, 392);
        line("and no further restriction at all.", 62, 220);
        line("You may", 82, 122);
        line("You may charge a reasonable copying", 62, 236);
        line("fee for any distribution of this", 62, 214);
        line("Package. You may charge a fee", 62, 196);
        line("The hypothetical commands should show the appropriate parts of the", 82, 400);
        line("General Public License, and the commands you use may be called", 62, 400);
        line("something other than commands; they could even be mouse-clicks", 62, 400);
        line("or menu items.", 62, 140);
        const std::string marked = mark_placed_pages({page})[0].text;
        const std::string prose =
            "We protect your rights with two steps: copyright the software, and offer you this license which gives "
            "you legal permission to copy it, distribute and modify it, as set out at "
            "http://www.example.org/licenses/the-longer-address-of-its-text/full and no further restriction at all.";
        const std::string last =
            "The hypothetical commands should show the appropriate parts of the General Public License, and the "
            "commands you use may be called something other than commands; they could even be mouse-clicks or menu "
            "items.";
        const std::vector<std::string> expected =
            justified ? std::vector<std::string>{prose, "You may", "You may charge a reasonable copying",
                                                 "fee for any distribution of this", "Package. You may charge a fee", last}
                      : std::vector<std::string>{prose,
                                                 "You may You may charge a reasonable copying fee for any distribution "
                                                 "of this Package. You may charge a fee",
                                                 last};
        EXPECT_EQ(marked_paragraphs(marked), expected) << (justified ? "justified" : "ragged") << "\n" << marked;
        // A poem's verses over the page break, as within the page.
        std::vector<PdfPlacedLine> before = page, next(page.begin() + 7, page.end());
        for (std::size_t k : {5u, 6u}) before.push_back({page[k].text, page[k].x, y - 13 * static_cast<float>(k - 5), 10, page[k].end});
        for (PdfPlacedLine& l : next) l.y += 91;
        const std::vector<PdfMarkedPage> pages = mark_placed_pages({before, next});
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[1].edges.starts_at[0], justified ? PdfLineStart::Starts : PdfLineStart::Continues);
    }
}

// A page of verses at the edge under indented titles, with too few full
// lines of its own to show that its column is justified to the point: where
// the book's other pages with that edge show it, each verse that left room
// for the next line's first word is a paragraph, as on a page that shows
// it. A book whose pages end their lines anywhere near the edge shows no
// such edge, and the short lines go on as line breaks within a paragraph.
TEST(PdfVerses, VersesOnAPageOfFewFullLinesEndWhereTheBookJustifiesItsLines) {
    for (const bool justified : {true, false}) {
        std::vector<PdfPlacedLine> prose, poem;
        float y = 700;
        auto line = [&](std::vector<PdfPlacedLine>& page, const std::string& text, float x, float end) {
            page.push_back({text, x, y, 10, end});
            y -= 13;
        };
        for (int k = 0; k < 12; ++k) {
            const float end = k % 6 == 5 ? 210 : justified ? 400 : 400 - 1.5f * static_cast<float>(k % 3);
            line(prose, fmt::format("words of a paragraph set full to the column's edge, line {}", k), k % 6 ? 62 : 82, end);
        }
        y = 700;
        line(poem, "the words of a short paragraph set full to the column's edge", 82, justified ? 400 : 398.5f);
        line(poem, "and its last line.", 62, 160);
        line(poem, "You may", 82, 122);
        line(poem, "You may charge a reasonable copying", 62, 236);
        line(poem, "fee for any distribution of this", 62, 214);
        line(poem, "Package. You may charge a fee", 62, 196);
        line(poem, "It is", 82, 110);
        line(poem, "It is not the purpose of", 62, 170);
        line(poem, "this section to induce you", 62, 190);
        const std::vector<PdfMarkedPage> pages = mark_placed_pages({prose, poem});
        ASSERT_EQ(pages.size(), 2u);
        const std::string head = "the words of a short paragraph set full to the column's edge and its last line.";
        const std::vector<std::string> expected =
            justified ? std::vector<std::string>{head, "You may", "You may charge a reasonable copying",
                                                 "fee for any distribution of this", "Package. You may charge a fee",
                                                 "It is", "It is not the purpose of", "this section to induce you"}
                      : std::vector<std::string>{head,
                                                 "You may You may charge a reasonable copying fee for any distribution "
                                                 "of this Package. You may charge a fee",
                                                 "It is It is not the purpose of this section to induce you"};
        EXPECT_EQ(marked_paragraphs(pages[1].text), expected) << (justified ? "justified" : "ragged") << "\n"
                                                              << pages[1].text;
    }
}

// A heading the column break cut: its first line at the foot of the left
// column, the rest at the top of the right one in its size, read as one.
TEST(PdfVerses, AHeadingCutByTheColumnBreakIsOne) {
    auto line = [](const std::string& text, float x, float y, float size, float end) {
        return PdfPlacedLine{text, x, y, size, end};
    };
    std::vector<PdfPlacedLine> page;
    for (float y = 700; y > 600; y -= 16.5f) page.push_back(line("words of the text set full to the column", 62, y, 10.5f, 287.8f));
    page.push_back(line("the end.", 62, 584, 10.5f, 120));
    page.push_back(line("Chapter 6 COMBINING", 99.6f, 550, 14, 250.5f));
    page.push_back(line("DOCUMENTS", 376.5f, 774, 14, 464.4f));
    page.push_back(line("Most GNU software, including some", 328.7f, 745, 10.5f, 533.2f));
    for (float y = 728.5f; y > 630; y -= 16.5f) page.push_back(line("words of the text set full to the column", 307.7f, y, 10.5f, 533.2f));
    const std::string marked = mark_placed_pages({page})[0].text;
    const std::vector<std::string> read = marked_paragraphs(marked);
    ASSERT_EQ(read.size(), 3u) << marked;
    EXPECT_EQ(read[1], "Chapter 6 COMBINING DOCUMENTS");
}

// A chapter's last page, its notes under its last lines in more lines than
// the text: the text's size is the book's, and its first lines set in
// begin its paragraphs.
TEST(PdfNotesAtTheFoot, NotesOutnumberingTheTextLeaveItsParagraphs) {
    auto line = [](const std::string& text, float x, float y, float size, float end) {
        return PdfPlacedLine{text, x, y, size, end};
    };
    std::vector<PdfPlacedLine> before;
    for (int k = 0; k < 12; ++k) {
        const float y = 780 - 16.6f * static_cast<float>(k);
        before.push_back(line("前面一页的正文，每行排满到栏的右边为止", k % 4 == 0 ? 83.2f : 62.2f, y, 10.5f,
                              k % 4 == 3 ? 300.0f : 533.2f));
    }
    std::vector<PdfPlacedLine> page = {
        line("接受当前行，加以执行，从历史中取出相对当前行的下一行进行编辑。", 83.2f, 776.9f, 10.5f, 408.7f),
        line("在解压缩时，如果存在原始文件名和时间信息则恢复之。产生长列表；默认列表格式使用波浪线", 83.2f, 760.2f, 10.5f, 533.2f),
        line("来表示个人目录。", 62.2f, 743.7f, 10.5f, 146.2f),
        line("这里给出的数字不一定必须为整数。对服务项名字设定这样的宏值。如果被转换的参数包含的", 83.2f, 726.4f, 10.5f, 533.2f),
        line("字符比这个最小字段宽度少，则填充它来达到这个最小的字段宽度。从当前行开始向后，使用非增量", 62.2f, 709.9f, 10.5f, 533.2f),
        line("搜索来查找用户给出的字符串。", 62.2f, 693.3f, 10.5f, 209.2f),
    };
    for (int k = 1; k <= 11; ++k) {
        page.push_back(line(fmt::format("[{}] 第{}条注释的文字。", k, k), 62.2f, 667.2f - 13.5f * static_cast<float>(k - 1), 8.5f, 200));
    }
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({before, page}).at(1).text);
    ASSERT_EQ(read.size(), 14u) << fmt::format("{}", fmt::join(read, "\n"));
    EXPECT_TRUE(read[0].starts_with("接受当前行") && read[0].ends_with("编辑。")) << read[0];
    EXPECT_TRUE(read[1].starts_with("在解压缩时") && read[1].ends_with("目录。")) << read[1];
    EXPECT_TRUE(read[2].starts_with("这里给出的数字")) << read[2];
}

// On a page that indents first lines, a short line that ends a sentence
// and a line at the edge that opens a speech with a dash: a speech a
// paragraph (dialogue set without indent). A line at the edge after a short
// one that opens none goes on with its paragraph (a line broken on purpose).
TEST(PdfParagraphs, SpeechesOpeningWithADashAreParagraphs) {
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 10.0f, end}; };
    const std::vector<PdfPlacedLine> page = {
        line("An indented first line of a paragraph set full to the edge of", 62.7f, 700, 356.8f),
        line("the column, and its next line back at the left edge, and its", 47.7f, 686, 356.8f),
        line("last line, short.", 47.7f, 672, 140),
        line("\u2014 Where are the boats tonight?", 47.7f, 658, 210),
        line("\u2014 Out past the harbour lights.", 47.7f, 644, 200),
        line("\u2014 Then we wait.", 47.7f, 630, 130),
        line("An indented first line of a paragraph set full to the edge of", 62.7f, 616, 356.8f),
        line("the column, broken short on purpose here", 47.7f, 602, 250),
        line("and going on at the edge to its last line.", 47.7f, 588, 240),
    };
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    ASSERT_EQ(read.size(), 5u) << fmt::format("{}", fmt::join(read, "\n"));
    EXPECT_TRUE(read[0].ends_with("last line, short.")) << read[0];
    EXPECT_EQ(read[1], "\u2014 Where are the boats tonight?");
    EXPECT_EQ(read[2], "\u2014 Out past the harbour lights.");
    EXPECT_EQ(read[3], "\u2014 Then we wait.");
    EXPECT_TRUE(read[4].ends_with("to its last line.")) << read[4];
}

// Lines of wide characters set further apart than the page's Latin lines of
// the same size (another font's line height): a paragraph of them stays
// one, and the gap after it still parts it from the next.
TEST(PdfParagraphs, WideCharactersGoByTheirOwnLineSpacing) {
    auto line = [](const std::string& text, float y, float end) { return PdfPlacedLine{text, 62.7f, y, 10.0f, end}; };
    const std::string full = "天下大势分久必合合久必分周末七国分争并入于秦及秦灭之后楚汉分争又并";
    const std::vector<PdfPlacedLine> page = {
        line("Latin lines set full to the edge of the column, one after", 700, 356.8f),
        line("the other a line's height apart, and the paragraph's last.", 688, 300),
        line("A second paragraph of Latin lines set full to the edge, and", 676, 356.8f),
        line("its last line here.", 664, 150),
        line(full, 645, 356.8f),
        line(full, 630, 356.8f),
        line(full, 615, 356.8f),
        line("汉朝自高祖斩白蛇而起义。", 600, 182.7f),
        line("A Latin paragraph after it, set full to the edge as before", 582, 356.8f),
        line("and its last line.", 570, 150),
    };
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    ASSERT_EQ(read.size(), 4u) << fmt::format("{}", fmt::join(read, "\n"));
    EXPECT_TRUE(read[2].starts_with(full) && read[2].ends_with("起义。")) << read[2];
}

// Speeches of a play set with a hanging indent as deep as the first-line
// indent of the prose before them: a full line at the edge, the rest set
// in, the next speech back at the edge, however near the edge the speech
// before it ends. Each speech is one paragraph, up to the page's last.
TEST(PdfHangingIndent, SpeechesUnderTheirSpeakersAreParagraphs) {
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 10.0f, end}; };
    const std::vector<PdfPlacedLine> page = {
        line("An indented first line of a paragraph set full to the edge of", 77.7f, 700, 356.8f),
        line("the column, and its next line back at the left edge, and its", 62.7f, 688, 356.8f),
        line("last line, short.", 62.7f, 676, 140),
        line("HORATIO. Where are the boats tonight, and who will bring", 62.7f, 664, 352),
        line("them in before the storm?", 77.7f, 652, 200),
        line("OPHELIA. Out past the harbour lights, beyond the stone", 62.7f, 640, 356),
        line("bridge, where the long road meets the water and turns", 77.7f, 628, 356.8f),
        line("back to the town at the edge of the winter garden again.", 77.7f, 616, 338.8f),
        line("HORATIO. Then we wait here for the morning tide to come", 62.7f, 604, 355.6f),
        line("and bring them home.", 77.7f, 592, 180),
        line("OPHELIA. We wait, and the lamps are lit along the harbour", 62.7f, 580, 355),
        line("wall until the last of the boats is in, and the harbour", 77.7f, 568, 356.8f),
        line("is quiet again.", 77.7f, 556, 160),
    };
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    ASSERT_EQ(read.size(), 5u) << fmt::format("{}", fmt::join(read, "\n"));
    EXPECT_TRUE(read[1].starts_with("HORATIO.") && read[1].ends_with("storm?")) << read[1];
    EXPECT_TRUE(read[2].starts_with("OPHELIA.") && read[2].ends_with("again.")) << read[2];
    EXPECT_TRUE(read[3].starts_with("HORATIO.") && read[3].ends_with("home.")) << read[3];
    EXPECT_TRUE(read[4].starts_with("OPHELIA.") && read[4].ends_with("quiet again.")) << read[4];
}

// The rest of a list item the page before began, its lines hanging as the
// page's items do: one paragraph, up to the next label.
TEST(PdfHangingIndent, TheRestOfAnItemAtThePagesHeadIsOne) {
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 10.5f, end}; };
    const std::vector<PdfPlacedLine> first = {
        line("An indented first line of a paragraph set full to the edge of", 59.6f, 550, 373.6f),
        line("the column, and its next line back at the left edge of it, and", 45.5f, 528.6f, 373.6f),
        line("its last.", 45.5f, 507.1f, 100),
        line("3. You must cause any work that you distribute or publish, that", 45.5f, 485.7f, 373.8f),
        line("whole or in part contains or is derived from the Program or", 62.5f, 464.2f, 373.5f),
        line("third.", 62.5f, 442.8f, 90.2f),
        line("4. Once this change is made in a given copy, it is irreversible for", 45.5f, 421.3f, 373.6f),
    };
    const std::vector<PdfPlacedLine> second = {
        line("that copy, so the ordinary GNU General Public License applies", 62.5f, 550, 374),
        line("to all subsequent copies and derivative works made from", 62.5f, 528.6f, 373.6f),
        line("that.", 62.5f, 507.1f, 80),
        line("5. You are not required to accept this License, since you have not", 45.5f, 485.7f, 374),
        line("signed it. However, nothing else grants you permission to", 62.5f, 464.2f, 373.6f),
        line("actions are.", 62.5f, 442.8f, 120),
        line("An indented first line of a paragraph set full to the edge of", 59.6f, 421.3f, 373.6f),
        line("its last.", 45.5f, 399.9f, 100),
    };
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({first, second}).at(1).text);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_TRUE(read[0].starts_with("that copy") && read[0].ends_with("that.")) << read[0];
}

// An item the page break cut whose page shows no other item: its lines
// stand where the item's wrapped lines hung on the page before, as far in
// as the page's first lines are set, and go on with it; the paragraph after
// it begins at its own first line.
TEST(PdfHangingIndent, AnItemCutByThePageBreakGoesOnWhereItHung) {
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 10.5f, end}; };
    const std::vector<PdfPlacedLine> first = {
        line("An indented first line of a paragraph set full to the edge of", 59.6f, 550, 373.6f),
        line("its last.", 45.5f, 528.6f, 100),
        line("4. To modify a work means to copy from or adapt all or part of", 45.5f, 507.1f, 373.6f),
        line("the work in a fashion requiring copyright permission, other", 59.6f, 485.7f, 373.8f),
        line("than the making of an exact copy.", 59.6f, 464.2f, 200),
        line("5. This library is distributed in the hope that it will be useful,", 45.5f, 442.8f, 373.6f),
        line("but WITHOUT ANY WARRANTY; without even the implied", 59.6f, 421.3f, 373.6f),
    };
    const std::vector<PdfPlacedLine> second = {
        line("warranty of MERCHANTABILITY or FITNESS FOR A", 59.6f, 550, 373.6f),
        line("PARTICULAR PURPOSE. See the GNU Lesser.", 59.6f, 528.6f, 250),
        line("This License Agreement applies to any software library or", 59.6f, 507.1f, 373.6f),
        line("other program which contains a notice placed by the holder", 45.5f, 485.7f, 373.6f),
        line("saying it may be distributed.", 45.5f, 464.2f, 180),
    };
    const std::vector<PdfMarkedPage> marked = mark_placed_pages({first, second});
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_NE(marked[1].edges.starts_at[0], PdfLineStart::Starts);
    const std::vector<std::string> read = marked_paragraphs(marked[1].text);
    ASSERT_EQ(read.size(), 2u) << marked[1].text;
    EXPECT_EQ(read[0], "warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. See the GNU Lesser.");
    EXPECT_TRUE(read[1].starts_with("This License")) << read[1];
}

// Items of a list amid paragraphs that set their first lines in: an item
// stops a character short, and a paragraph's first line set in by a little
// more than the items hang their lines begins a paragraph; a label at the
// edge after a paragraph's full last line, the next label under it, opens
// the list; the next label never hangs under the one before; where no item
// of the page shows how far items hang, a line set in as far as the page's
// first lines after an item's full stop begins a paragraph.
TEST(PdfHangingIndent, WhereTheItemsHangTheirLinesAndWhereTheListBegins) {
    struct Line {
        const char* text;
        float x, end;
    };
    struct Case {
        const char* name;
        std::vector<Line> lines;
        std::vector<std::string> starts;  // how the paragraphs begin
    };
    const std::vector<Case> cases = {
        {"a paragraph after an item a character short",
         {{"你没有必要自己来设定验证方式，只要用了参数会", 66.5f, 374.3f},
          {"为你选择一个最佳方案。每个包含的目录都将被搜索，", 45.5f, 374.1f},
          {"查找被包含的文件。", 45.5f, 140},
          {"1. 接下来它切换到所给的本地目录并扫描之以取得本地档案", 45.5f, 374.2f},
          {"的细节。", 62.5f, 104.5f},
          {"2. 接受当前行，加以执行，从历史中取出相对当前行的下一行", 45.5f, 373.2f},
          {"辑。", 62.5f, 83.5f},
          {"3. 如果代表的值匹配中的一个值，那么这个子程序返回孔符", 45.5f, 374.2f},
          {"字符串。", 62.5f, 104.5f},
          {"4. 数据库服务器的主机名删去第一个点后面的部分剩下的。", 45.5f, 363.5f},
          {"转换定义都可以被忽略，但是不能同时忽略。一个对象的两个表示", 66.5f, 373.8f},
          {"是双重的。", 45.5f, 120}},
         {"你没有必要", "1. ", "2. ", "3. ", "4. ", "转换定义"}},
        {"a list after a paragraph's full last line",
         {{"在显示每个单元文件的内容之前，会额外显示一行单元文件的", 66.5f, 373.7f},
          {"路径。有时候，如果这些文件崩溃了，我们需要这个功能。组件", 45.5f, 374.3f},
          {"发送了一个信号，或者返回假，如果发生了错误或遇到了非法的选项。", 45.5f, 373.7f},
          {"1. 根据位掩码，设置路径搜索调试标志。", 45.5f, 235},
          {"2. 只显示最新的日志项，并且不断显示新生成的日志项。", 45.5f, 309.5f},
          {"3. 另一个值得注意的问题是关于小于一个数据块长度的文件的，也就", 45.5f, 373.3f},
          {"是说。", 62.5f, 100}},
         {"在显示每个", "1. ", "2. ", "3. "}},
        {"the next label a fraction of a point right of the one before",
         {{"如果对象未被共享，则命令过程拥有这个对象可以直", 66, 374.2f},
          {"接修改它。同时还可能在恢复的时候限制装载的数据。", 45, 374.2f},
          {"这些情况在下面会标出。", 45, 200},
          {"3. 并非每一个设备文件都需要一个单元，但是所有被", 54, 374.2f},
          {"规则标记的设备都必须作为一个单元。", 66, 331.2f},
          {"6. 主要用于修改单元的资源控制属性值而无需", 54, 360},
          {"7. 内建命令接受的帮助主题。", 54.1f, 220}},
         {"如果对象", "3. ", "6. ", "7. "}},
        {"a paragraph set in as the page's first lines are, after an item's sentence",
         {{"现在需要对象的字符串表示，要重新计算它这是段落的开头行", 66.5f, 374.2f},
          {"的第二行，结束于边缘处的文字继续排列下去的内容在这里", 45.5f, 374.2f},
          {"结束。", 45.5f, 120},
          {"另一个段落的首行缩进两个字符宽的位置开始排列的内容", 66.5f, 374.1f},
          {"列到此处。", 45.5f, 110},
          {"7. 如果设置为 On，readline 进行大小写不敏感的文件名匹配和补全。", 45.5f, 372.3f},
          {"如果找到了正确的值，将打印正确的文件名，命令将继续。count", 66.5f, 374.35f},
          {"典型的指定从数据中接受指定类型的多少个单项(item)。", 45.5f, 307.4f}},
         {"现在需要", "另一个", "7. ", "如果找到"}},
    };
    for (const Case& c : cases) {
        std::vector<PdfPlacedLine> page;
        float y = 780;
        for (const Line& l : c.lines) {
            page.push_back({l.text, l.x, y, 10.5f, l.end});
            y -= 22.6f;
        }
        const std::string marked = mark_placed_pages({page})[0].text;
        const std::vector<std::string> read = marked_paragraphs(marked);
        ASSERT_EQ(read.size(), c.starts.size()) << c.name << ":\n" << marked;
        for (std::size_t k = 0; k < read.size(); ++k) EXPECT_TRUE(read[k].starts_with(c.starts[k])) << c.name << ": " << read[k];
    }
}

// Verses of words set in as a block: a word the column's edge cut with a
// hyphen goes on in the next line, each verse else a paragraph. So does a
// verse the maker wrapped at a space it draws, the next line's first word
// too wide for the room left; one drawn so with room for that word, and
// one as full drawn without the space, end there.
TEST(PdfVerses, AVerseGoesOnAfterAWordCutWithAHyphenOrTheSpaceItWrappedAt) {
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 11, end}; };
    const std::vector<PdfPlacedLine> page = {
        line("In addition, mere aggregation of an-", 76.6f, 743.2f, 287.9f),
        line("other work not based on the Program with", 62.5f, 720.7f, 287.6f),
        line("work under the scope of this License.", 62.5f, 698.2f, 256.9f),
        line("In the combination, you must com-", 96.5f, 675.7f, 279.2f),
        line("bine", 96.5f, 653.2f, 119.7f),
        line("any sections Entitled History in", 96.5f, 630.7f, 261.6f),
        line("Entitled Acknowledgements, and", 96.5f, 608.2f, 269.4f),
        line("may be brought only in the ", 96.5f, 585.7f, 238.3f),
        line("courts of a jurisdiction where the", 96.5f, 563.2f, 270.6f),
        line("defendant maintains its principal ", 96.5f, 540.7f, 274.3f),
        line("place of", 96.5f, 518.2f, 137.3f),
        line("business and such litigation shall be", 96.5f, 495.7f, 284.9f),
    };
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    const std::vector<std::string> expected = {
        "In addition, mere aggregation of an- other work not based on the Program with work under the scope of this License.",
        "In the combination, you must com- bine", "any sections Entitled History in", "Entitled Acknowledgements, and",
        "may be brought only in the", "courts of a jurisdiction where the", "defendant maintains its principal place of",
        "business and such litigation shall be"};
    EXPECT_EQ(read, expected);
}

// Verses set in two columns: a word the first column's foot cut with a
// hyphen goes on at the top of the second, as far in from its edge, and one
// the page's foot cut goes on at the next page's top; the verses around
// stay each a paragraph.
TEST(PdfVerses, AWordCutAtAColumnsOrAPagesFootGoesOnAtTheNextTop) {
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 11, end}; };
    const std::vector<PdfPlacedLine> columns = {
        line("If you", 79.5f, 326.0f, 111.6f),
        line("If you add terms to a", 96.5f, 303.5f, 204.7f),
        line("covered work in accord with this", 96.5f, 281.0f, 269.0f),
        line("section, you must place, in the", 96.5f, 258.5f, 253.9f),
        line("relevant source files, a statement of", 96.5f, 236.0f, 282.2f),
        line("the additional terms that apply to", 96.5f, 213.5f, 271.8f),
        line("those files, or a notice indicating", 96.5f, 191.0f, 265.7f),
        line("You may", 79.5f, 160.0f, 126.9f),
        line("You may not copy, modify, subli-", 96.5f, 137.5f, 264.4f),
        line("cense,", 96.5f, 115.0f, 128.4f),
        line("or distribute the Program except as", 96.5f, 92.5f, 281.1f),
        line("expressly provided under this Li-", 96.5f, 70.0f, 270.1f),
        line("cense. Any", 341.7f, 770.5f, 397.3f),
        line("attempt otherwise to copy, modify,", 341.7f, 748.0f, 521.5f),
        line("sublicense", 341.7f, 725.5f, 396.4f),
        line("or distribute the Program is void,", 341.7f, 703.0f, 515.2f),
        line("and will automatically terminate", 341.7f, 680.5f, 513.9f),
        line("your rights", 341.7f, 658.0f, 399.6f),
        line("When we", 324.7f, 627.0f, 375.9f),
        line("When we speak of free software,", 341.7f, 604.5f, 513.0f),
        line("we are referring to freedom, not", 341.7f, 582.0f, 511.1f),
    };
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({columns})[0].text);
    auto any = [&](auto&& holds) { return std::any_of(read.begin(), read.end(), holds); };
    EXPECT_TRUE(any([](const std::string& p) { return p.ends_with("under this Li- cense. Any"); }))
        << fmt::format("{}", fmt::join(read, "\n"));
    EXPECT_FALSE(any([](const std::string& p) { return p.starts_with("cense"); }));
    for (const char* first : {"attempt otherwise", "When we speak of free software,"}) {
        EXPECT_TRUE(any([&](const std::string& p) { return p.starts_with(first); })) << first;
    }

    const std::vector<PdfPlacedLine> foot = {
        line("You may", 324.7f, 371.0f, 372.1f),
        line("You may choose to offer, and", 341.7f, 348.5f, 490.6f),
        line("to charge a fee for, warranty,", 341.7f, 326.0f, 491.5f),
        line("only on Your own behalf, and", 341.7f, 303.5f, 495.9f),
        line("When you", 324.7f, 272.5f, 380.6f),
        line("When you convey a covered work,", 341.7f, 250.0f, 522.4f),
        line("you waive any legal power to", 341.7f, 227.5f, 494.8f),
        line("forbid circumvention of technologi-", 341.7f, 205.0f, 528.5f),
        line("cal measures to", 341.7f, 182.5f, 423.0f),
        line("the extent such circumvention is ef-", 341.7f, 160.0f, 528.9f),
    };
    const std::vector<PdfPlacedLine> top = {
        line("fected", 96.5f, 770.5f, 128.3f),
        line("by exercising rights under this Li-", 96.5f, 748.0f, 272.7f),
        line("cense", 96.5f, 725.5f, 125.7f),
        line("with respect to the covered work,", 96.5f, 703.0f, 271.4f),
        line("Gnomovision version", 79.5f, 672.0f, 198.2f),
        line("Gnomovision version 69, Copyright", 96.5f, 649.5f, 280.4f),
        line("If the Program specifies that a proxy", 76.6f, 618.5f, 287.5f),
        line("can decide which future versions of the", 62.5f, 596.0f, 287.6f),
        line("GNU General Public License can be used.", 62.5f, 573.5f, 287.4f),
        line("That is all.", 76.6f, 551.0f, 130.0f),
    };
    const std::string text = placed_pages_to_text(mark_placed_pages({foot, top}));
    EXPECT_NE(text.find("\n\nthe extent such circumvention is effected\n\nby exercising"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\nwith respect to the covered work,\n\n"), std::string::npos) << text;
}

// A recognised page's line in a heading's form that its layout kept within a
// paragraph, under a line that ran to the edge at the text's spacing, goes on
// in that paragraph; one that begins a paragraph stays a paragraph of its own.
TEST(PdfOcrPages, AHeadingsFormGoesOnInTheParagraphItWasReadIn) {
    auto line = [](const std::string& text, float x, float y, float end) { return PdfPlacedLine{text, x, y, 12, end}; };
    const std::vector<PdfPlacedLine> page = {
        line("content of the NOTICE file.", 52.1f, 700.0f, 165.7f),
        line("This License does not grant any rights in", 69.7f, 685.7f, 245.9f),
        line("the trademarks, service marks, or logos of", 52.1f, 671.4f, 247.7f),
        line("to comply with the notice requirements in", 52.1f, 657.1f, 245.6f),
        line("Section 3.4).", 52.1f, 642.8f, 103.7f),
        line("Each version is given a distinguishing", 69.7f, 628.5f, 246.6f),
        line("version number. If the Program specifies a", 52.1f, 614.2f, 248.4f),
        line("version number of this License which", 52.1f, 599.9f, 248.3f),
        line("applies to it and any later version.", 52.1f, 585.6f, 210.0f),
    };
    std::vector<PdfMarkedPage> marked = mark_placed_pages({page});
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_NE(placed_pages_to_text(marked).find("requirements in\nSection 3.4).\n\n"), std::string::npos)
        << placed_pages_to_text(marked);
    marked[0].text = "Chapter 4 Trademarks\n\nThis License does not grant any rights in the\ntrademarks of any Contributor.";
    EXPECT_NE(placed_pages_to_text(marked).find("Chapter 4 Trademarks\n\nThis License"), std::string::npos)
        << placed_pages_to_text(marked);
}

// A page that marks each paragraph and verse as a piece of its structure
// tells by it where they end: a line that fills the measure ends its
// paragraph where the next line is another piece's, and a verse wrapped at
// the measure still goes on within its piece. A page drawn as one piece, or
// a piece a line, reads as one without marks.
TEST(PdfVerses, PiecesOfTheStructureTellWhereParagraphsEnd) {
    struct Line {
        double x;
        const char* text;
        int piece;
    };
    // Courier at 10 points: every character 6 points wide, the measure from 72 to 384.
    const std::vector<Line> lines = {
        {72, "The text of this page runs on over full lines of the", 0},
        {72, "column and its last line stops well short of it.", 0},
        {72, "A paragraph of one line fills the measure at its end", 1},
        {72, "and the next one begins at the edge as this one did", 2},
        {72, "where it ends.", 2},
        {87, "A verse", 6},  // its title
        {102, "A verse set in that runs to its end here", 3},
        {102, "wrapped", 3},  // would not have fitted after it
        {102, "A second verse as long as the first one is", 4},
        {102, "verses go on at the place where it stood", 5},
    };
    const std::vector<std::string> unmarked = {
        "The text of this page runs on over full lines of the column and its last line stops well short of it.",
        "A paragraph of one line fills the measure at its end and the next one begins at the edge as this one did "
        "where it ends.",
        "A verse", "A verse set in that runs to its end here wrapped",
        "A second verse as long as the first one is verses go on at the place where it stood"};
    struct Case {
        const char* name;
        int (*piece)(int block, int line);  // the MCID a line is drawn in, -1 for none
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a piece each paragraph and verse", [](int block, int) { return block; },
         {"The text of this page runs on over full lines of the column and its last line stops well short of it.",
          "A paragraph of one line fills the measure at its end", "and the next one begins at the edge as this one did where it ends.",
          "A verse", "A verse set in that runs to its end here wrapped", "A second verse as long as the first one is",
          "verses go on at the place where it stood"}},
        {"the page one piece", [](int, int) { return 0; }, unmarked},
        {"a piece each line", [](int, int line) { return line; }, unmarked},
        {"no pieces", [](int, int) { return -1; }, unmarked},
    };
    for (const Case& c : cases) {
        std::string content;
        int open = -1;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const int piece = c.piece(lines[k].piece, static_cast<int>(k));
            if (piece != open && open >= 0) content += "EMC\n";
            if (piece != open && piece >= 0) content += fmt::format("/P <</MCID {}>> BDC\n", piece);
            open = piece;
            content += fmt::format("BT /F1 10 Tf {} {} Td ({}) Tj ET\n", lines[k].x, 700 - 14 * static_cast<double>(k),
                                   lines[k].text);
        }
        if (open >= 0) content += "EMC\n";
        auto a = analyse_pdf(helvetica_page(content, "Courier"));
        ASSERT_TRUE(a && a->page_texts.size() == 1) << c.name;
        EXPECT_EQ(marked_paragraphs(a->page_texts[0]), c.expected) << c.name << "\n" << a->page_texts[0];
    }
}

// A table whose writer set some rows' second cell a narrow gap after the
// first, so that the row reads a piece short of the others: a first cell
// wrapped under it joins its wrapped line before the rest of the row; a row
// whose first cell does not wrap stays as it reads, and the next row, drawn
// cell by cell, keeps its own first cell.
TEST(PdfTables, AFirstCellWrapsUnderARowThatLostItsFirstGap) {
    auto line = [](const std::string& text, float x, float y, float end, float size = 9.5f) {
        return PdfPlacedLine{text, x, y, size, end};
    };
    const std::vector<PdfPlacedLine> page = {
        line("Finally, every program is threatened constantly by", 62.5f, 503.5f, 287.6f, 11),
        line("software patents.", 62.5f, 481.0f, 150.2f, 11),
        line("Name\tLines\tWords\tYear", 64.7f, 457.9f, 253.9f),
        line("Definitions 43\t3993\t1999", 64.7f, 440.0f, 254.9f),
        line("Patents\t49\t2296\t2008", 64.7f, 422.0f, 254.9f),
        line("MODIFICA- 10\t5522\t2017", 64.7f, 404.1f, 254.9f),
        line("TIONS", 64.7f, 391.2f, 93.4f),
        line("Definitions 4\t3501\t2017", 64.7f, 373.2f, 254.9f),
        line("RELICENS-", 64.7f, 355.2f, 113.3f),
        line("ING", 64.7f, 342.3f, 82.2f),
        line("22\t4201\t2018", 121.0f, 355.2f, 254.9f),
        line("It may happen that this requirement contradicts the", 76.6f, 318.5f, 287.6f, 11),
        line("license restrictions.", 62.5f, 296.0f, 160.0f, 11),
    };
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    const std::vector<std::string> expected = {
        "Finally, every program is threatened constantly by software patents.",
        "Name\tLines\tWords\tYear",
        "Definitions 43\t3993\t1999",
        "Patents\t49\t2296\t2008",
        "MODIFICATIONS\t10\t5522\t2017",
        "Definitions 4\t3501\t2017",
        "RELICENSING\t22\t4201\t2018",
        "It may happen that this requirement contradicts the license restrictions."};
    EXPECT_EQ(read, expected);
    // Read from a scan, a line starts at its ink: the row's opening bracket
    // stands in by a third of a character from where its wrapped line starts.
    const std::vector<PdfPlacedLine> scanned = {
        line("篇名\t作者\t行数\t字数", 64.0f, 457.9f, 250.0f, 12),
        line("《兵车行》 杜甫\t17\t223", 68.0f, 440.0f, 250.0f, 12),
        line("《临洞庭上 孟浩然\t4\t40", 68.0f, 422.0f, 250.0f, 12),
        line("张丞相》", 64.0f, 410.0f, 112.0f, 12),
        line("《登鹳雀楼》\t王之涣\t2\t20", 68.0f, 392.0f, 250.0f, 12),
    };
    EXPECT_EQ(marked_paragraphs(mark_placed_pages({scanned})[0].text),
              (std::vector<std::string>{"篇名\t作者\t行数\t字数", "《兵车行》 杜甫\t17\t223", "《临洞庭上张丞相》\t孟浩然\t4\t40",
                                        "《登鹳雀楼》\t王之涣\t2\t20"}));
    // A scan reads a row whole, every cell apart: the first cell's wrapped
    // line under it, before the next row, is the cell's rest. Under the
    // table's last row such a line is no part of the table.
    const std::vector<PdfPlacedLine> whole_rows = {
        line("Name\tLines\tWords\tYear", 64.0f, 457.9f, 250.0f, 12),
        line("Source\t19\t5322\t2016", 64.0f, 440.0f, 250.0f, 12),
        line("Code", 64.0f, 427.0f, 92.0f, 12),
        line("Patents\t45\t953\t2023", 64.0f, 409.0f, 250.0f, 12),
        line("Object\t7\t120\t2001", 64.0f, 391.0f, 250.0f, 12),
        line("Form", 64.0f, 378.0f, 90.0f, 12),
    };
    // Rows whose first cell its text fills read their cells a space apart:
    // between rows of cells, a line of as many words as they have cells is
    // one too. A line of text of as many words after the table stays text.
    const std::vector<PdfPlacedLine> close_rows = {
        line("篇名\t作者\t行数\t字数", 64.0f, 457.9f, 250.0f, 12),
        line("《陇西行》\t陈陶\t2\t28", 64.0f, 440.0f, 250.0f, 12),
        line("《春泛若耶溪》 綦毋潜 5 50", 64.0f, 422.0f, 250.0f, 12),
        line("《寄李儋元锡》 韦应物  4 56", 64.0f, 404.0f, 250.0f, 12),
        line("《春词》\t刘禹锡\t2\t28", 64.0f, 386.0f, 250.0f, 12),
        line("See the table above.", 64.0f, 368.0f, 170.0f, 12),
    };
    EXPECT_EQ(marked_paragraphs(mark_placed_pages({close_rows})[0].text),
              (std::vector<std::string>{"篇名\t作者\t行数\t字数", "《陇西行》\t陈陶\t2\t28", "《春泛若耶溪》\t綦毋潜\t5\t50",
                                        "《寄李儋元锡》\t韦应物\t4\t56", "《春词》\t刘禹锡\t2\t28", "See the table above."}));
    EXPECT_EQ(marked_paragraphs(mark_placed_pages({whole_rows})[0].text),
              (std::vector<std::string>{"Name\tLines\tWords\tYear", "Source Code\t19\t5322\t2016",
                                        "Patents\t45\t953\t2023", "Object\t7\t120\t2001", "Form"}));
}

// A paragraph that ends its column in a full line: where the page marks
// its pieces, the next column's first line, another piece's, begins the
// next paragraph; without marks it reads as going on.
TEST(PdfVerses, APieceAtTheNextColumnsTopBeginsAParagraph) {
    const char* const lines[] = {"The first paragraph runs over", "the whole of the first column",
                                 "and its last line there is as", "full as the lines before it is",
                                 "A new paragraph begins at the", "top of the next column with no",
                                 "indent and runs on to its end", "here.", "The end."};
    const int pieces[] = {0, 0, 0, 0, 1, 1, 1, 1, 2};
    for (const bool marked : {true, false}) {
        std::string content;
        for (int k = 0; k < 9; ++k) {
            if (marked && (k == 0 || pieces[k] != pieces[k - 1])) {
                content += fmt::format("{}/P <</MCID {}>> BDC\n", k > 0 ? "EMC\n" : "", pieces[k]);
            }
            content += fmt::format("BT /F1 10 Tf {} {} Td ({}) Tj ET\n", k < 4 ? 20 : 220, 700 - 14 * (k < 4 ? k : k - 4),
                                   lines[k]);
        }
        if (marked) content += "EMC\n";
        auto a = analyse_pdf(helvetica_page(content, "Courier"));
        ASSERT_TRUE(a && a->page_texts.size() == 1);
        const std::string first = "The first paragraph runs over the whole of the first column and its last line there "
                                  "is as full as the lines before it is";
        const std::string second = "A new paragraph begins at the top of the next column with no indent and runs on to "
                                   "its end here.";
        const std::vector<std::string> expected =
            marked ? std::vector<std::string>{first, second, "The end."}
                   : std::vector<std::string>{first + " " + second, "The end."};
        EXPECT_EQ(marked_paragraphs(a->page_texts[0]), expected) << marked << "\n" << a->page_texts[0];
    }
}

// A row at the foot of a column whose first cell the column break cut: the
// cell's rest stands alone at the next column's top, where the first cells
// of the rows there stand, and goes back into its row, whether the row kept
// the gap after its first cell or lost it. A line at that place over text,
// not over a row, is text.
TEST(PdfTables, AFirstCellCutByTheColumnBreakGoesOnInItsRow) {
    auto line = [](const std::string& text, float x, float y, float end, float size = 9.5f) {
        return PdfPlacedLine{text, x, y, size, end};
    };
    const PdfPlacedLine next_row = line("《登岳阳\t杜甫\t4\t40", 318.3f, 709.0f, 504.2f);
    const PdfPlacedLine text = line("正文正文正文正文正文正文正文正文正文正文", 318.3f, 709.0f, 549.0f, 10.5f);
    struct Case {
        const char* name;
        std::string row;           // the row at the column's foot
        PdfPlacedLine after_rest;  // the line under the next column's first
        std::vector<std::string> expected;
        std::string rest = "者不遇》";  // the next column's first line
    };
    const std::vector<Case> cases = {
        {"a row under it", "《寻西山隐\t邱为\t8\t80", next_row,
         {"《寻西山隐者不遇》\t邱为\t8\t80", "《登岳阳\t杜甫\t4\t40"}},
        {"the row lost its first gap", "《寻西山隐 邱为\t8\t80", next_row,
         {"《寻西山隐者不遇》\t邱为\t8\t80", "《登岳阳\t杜甫\t4\t40"}},
        // The table ends with the row: the rest closes the title the cell left open.
        {"text under it", "《寻西山隐\t邱为\t8\t80", text, {"《寻西山隐者不遇》\t邱为\t8\t80", "正文正文正文正文正文正文正文正文正文正文"}},
        {"text of the table's size under it", "《寻西山隐\t邱为\t8\t80", line(text.text, 318.3f, 709.0f, 549.0f),
         {"《寻西山隐者不遇》\t邱为\t8\t80", "正文正文正文正文正文正文正文正文正文正文"}},
        {"the last line of the page", "《寻西山隐\t邱为\t8\t80", {}, {"《寻西山隐者不遇》\t邱为\t8\t80"}},
        {"a word cut by its hyphen", "Moun-\tLi Bai\t8\t80", text, {"Mountains\tLi Bai\t8\t80", "正文正文正文正文正文正文正文正文正文正文"}, "tains"},
        // A whole first cell, and a short line of text at the next column's top: two paragraphs.
        {"the cell reads whole", "《寻西山隐者》\t邱为\t8\t80", text,
         {"《寻西山隐者》\t邱为\t8\t80", "好。 正文正文正文正文正文正文正文正文正文正文"}, "好。"},
    };
    for (const Case& c : cases) {
        std::vector<PdfPlacedLine> page = {
            line("篇名\t作者\t行数\t字数", 64.7f, 128.4f, 259.0f),
            line("《送友人》\t李白\t4\t40", 64.7f, 109.7f, 250.6f),
            line(c.row, 64.7f, 91.1f, 250.6f),
            line(c.rest, 318.3f, 727.6f, 356.3f),
        };
        if (!c.after_rest.text.empty()) page.push_back(c.after_rest);
        std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
        ASSERT_GE(read.size(), 2u) << c.name;
        read.erase(read.begin(), read.begin() + 2);  // the rows before
        EXPECT_EQ(read, c.expected) << c.name;
    }
}

}  // namespace

namespace {

// Wide characters of 10 pt, the last a full stop: `n` of them from `x`,
// spaced out to `spread` points more where the line is justified.
PdfPlacedLine wide_line(std::size_t n, float x, float y, float spread = 0) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += k + 1 == n ? "。" : "字";
    return {s, x, y, 10, x + 10 * static_cast<float>(n) + spread};
}

// The same, its last character no full stop: a line whose sentence goes on.
PdfPlacedLine wide_line_going_on(std::size_t n, float x, float y, float spread = 0) {
    PdfPlacedLine l = wide_line(n, x, y, spread);
    l.text.replace(l.text.size() - 3, 3, "字");
    return l;
}

// A paragraph of wide characters without its line breaks.
std::string unbroken(std::string paragraph) {
    std::erase_if(paragraph, [](char c) { return c == ' ' || c == '\n'; });
    return paragraph;
}

// The first column of a page of two, its measure 21.25 characters (edges
// 62 and 274.5): a paragraph of prose, then a title set in and verses set in
// further.
std::vector<PdfPlacedLine> prose_and_verses_column() {
    return {wide_line(19, 82, 700, 2.5f), wide_line(21, 62, 686, 2.5f), wide_line(21, 62, 672, 2.5f), wide_line(8, 62, 658),
            wide_line(6, 78, 640),  wide_line(12, 94, 626), wide_line(12, 94, 612)};
}

}  // namespace

// The columns of a page are alike. A column of a title and verses only,
// set in from its edge as the column before sets its own (the second
// column's edges are 300 and 510), shows neither edge: it is as wide as the
// column before, so a verse whose rest the column's edge pushed onto the
// next line goes on there, and the shorter verses end each a paragraph.
TEST(PdfColumnsAlike, AColumnOfVersesIsAsWideAsTheProseBesideIt) {
    std::vector<PdfPlacedLine> page = prose_and_verses_column();
    page.push_back(wide_line(6, 316, 700));
    page.push_back(wide_line_going_on(17, 332, 686));
    page.push_back(wide_line(2, 332, 672));
    for (int k = 0; k < 4; ++k) page.push_back(wide_line(16, 332, 658 - 14.0f * static_cast<float>(k)));
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    // Prose, title, two verses; title, the wrapped verse, four verses.
    ASSERT_EQ(read.size(), 10u) << mark_placed_pages({page})[0].text;
    EXPECT_EQ(unbroken(read[5]), wide_line(19, 0, 0).text) << read[5];
    // A paragraph's last line alone at the top of the second column stands
    // where a first line's indent would put it, and shows nothing: it goes
    // on with its paragraph.
    std::vector<PdfPlacedLine> carried = {wide_line(19, 82, 700, 2.5f), wide_line(21, 62, 686, 2.5f),
                                          wide_line(21, 62, 672, 2.5f)};
    carried.back().text.replace(carried.back().text.size() - 3, 3, "字");
    carried.push_back(wide_line(3, 320, 700));
    EXPECT_EQ(marked_paragraphs(mark_placed_pages({carried})[0].text).size(), 1u) << mark_placed_pages({carried})[0].text;
}

// A column whose lines all stand at one place, set in from where the pages
// around show its edge, takes that edge though the page's first column
// indents its own: its verses end each a paragraph, though they end a
// character short of its edge, as a full line of the column might. A page
// nearer by whose second column is a line of no known end (a note set
// beside the text) shows no edge.
TEST(PdfColumnsAlike, AColumnOfVersesAtOnePlaceTakesItsEdgeFromThePagesAround) {
    std::vector<PdfPlacedLine> prose_page = prose_and_verses_column();
    for (const PdfPlacedLine& l : {wide_line(19, 320, 700, 2.5f), wide_line(21, 300, 686, 2.5f),
                                   wide_line(21, 300, 672, 2.5f), wide_line(8, 300, 658), wide_line(19, 320, 644, 2.5f),
                                   wide_line(21, 300, 630, 2.5f), wide_line(5, 300, 616)}) {
        prose_page.push_back(l);
    }
    std::vector<PdfPlacedLine> verse_page = prose_and_verses_column();
    for (int k = 0; k < 6; ++k) verse_page.push_back(wide_line(17, 332, 700 - 14.0f * static_cast<float>(k)));
    std::vector<PdfPlacedLine> noted_page = prose_and_verses_column();
    noted_page.push_back({"see also", 375, 700, 10, NAN});
    const std::vector<std::vector<std::vector<PdfPlacedLine>>> books = {
        {prose_page, prose_page, verse_page, prose_page},
        {noted_page, prose_page, verse_page},
    };
    for (const auto& pages : books) {
        const std::vector<PdfMarkedPage> marked = mark_placed_pages(pages);
        // Prose, title, two verses; six verses.
        EXPECT_EQ(marked_paragraphs(marked[2].text).size(), 10u) << marked[2].text;
    }
}

// A column of verses that all stand at one place, on a page alone, takes
// its measure from the column before, set in as that one sets its verses:
// its verses a character short of their longest end each a paragraph, and
// a verse the first column's edge wrapped goes on at the second column's
// top, as far in from its edge.
TEST(PdfColumnsAlike, VersesAtOnePlaceInTheNextColumnAreSetInAsTheColumnBeforesAre) {
    std::vector<PdfPlacedLine> alone = prose_and_verses_column();
    for (int k = 0; k < 6; ++k) alone.push_back(wide_line(17, 332, 700 - 14.0f * static_cast<float>(k)));
    // Prose, title, two verses; six verses.
    EXPECT_EQ(marked_paragraphs(mark_placed_pages({alone})[0].text).size(), 10u) << mark_placed_pages({alone})[0].text;

    std::vector<PdfPlacedLine> carried = prose_and_verses_column();
    carried.push_back(wide_line_going_on(18, 94, 598));
    carried.push_back(wide_line(2, 332, 700));
    for (int k = 0; k < 4; ++k) carried.push_back(wide_line(16, 332, 686 - 14.0f * static_cast<float>(k)));
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({carried})[0].text);
    // Prose, title, three verses (the last over the break); four verses.
    ASSERT_EQ(read.size(), 9u) << mark_placed_pages({carried})[0].text;
    EXPECT_EQ(unbroken(read[4]), wide_line(20, 0, 0).text) << read[4];
}

// A first column of a heading at its edge and verses set in, none of its
// text at the edge, is as wide as the second column of prose beside it: a
// preface whose next piece (a character and its comma) would not have fitted
// goes on, and verses a character short of that measure end each a paragraph.
TEST(PdfColumnsAlike, VersesSetInTakeTheMeasureOfTheProseColumnAfter) {
    std::vector<PdfPlacedLine> page = {{"第一章字字字字", 62, 720, 14, 160}, {"字字", 62, 702, 14, 90},
                                       wide_line(17, 94, 686), wide_line_going_on(17, 94, 672),
                                       {"字，字字。", 94, 658, 10, 144}};
    for (int k = 0; k < 4; ++k) page.push_back(wide_line(17, 94, 644 - 14.0f * static_cast<float>(k)));
    for (const PdfPlacedLine& l : {wide_line(19, 320, 720, 2.5f), wide_line(21, 300, 706, 2.5f),
                                   wide_line(21, 300, 692, 2.5f), wide_line(8, 300, 678)}) {
        page.push_back(l);
    }
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    // The heading, a verse, the preface, four verses; the prose.
    ASSERT_EQ(read.size(), 8u) << mark_placed_pages({page})[0].text;
    EXPECT_EQ(unbroken(read[2]), wide_line_going_on(17, 0, 0).text + "字，字字。") << read[2];
}

// The same where the first column's titles stand as far in from its edge as
// the next column's titles do, and its verses and a poem's preface as far in
// as that column's verses: its edge is left of all its lines, and its
// measure ends there and the next column's width on. The preface's lines a
// character short of it (the next character and its stop would not have
// fitted) go on; a line short by more ends its paragraph.
TEST(PdfColumnsAlike, TitlesAndVersesSetInAsTheNextColumnsSetTheMeasureFromTheEdgeLeftOfThem) {
    constexpr float BODY = 10.5f, TITLE = 11.5f;
    auto line = [&](std::string text, float x, float y, float end) { return PdfPlacedLine{text, x, y, BODY, end}; };
    std::vector<PdfPlacedLine> page = {{"《春宫怨》", 79.5f, 660, TITLE, 137}, line("杜荀鹤", 93.75f, 642, 125.25f)};
    for (int k = 0; k < 4; ++k) page.push_back(line("早被婵娟误，欲归临镜慵。", 93.75f, 626 - 16.5f * k, 219.75f));
    page.push_back({"《观公孙大娘弟子舞剑器行・并序》", 79.5f, 550, TITLE, 263.5f});
    page.push_back(line("杜甫", 93.75f, 532, 114.75f));
    const std::vector<std::pair<std::string, float>> preface = {
        {"大历二年十月十九日，夔府别驾元持宅，见", 293.25f}, {"临颍李十二娘", 156.75f},
        {"舞剑器，壮其蔚跂，问其所师，曰：“余公", 293.25f}, {"孙大娘弟子也。”", 177.75f},
        {"开元三载，余尚童稚，记于郾城观公孙氏，", 293.25f}, {"舞剑器浑脱，", 156.75f}};
    for (std::size_t k = 0; k < preface.size(); ++k) {
        page.push_back(line(preface[k].first, 93.75f, 516 - 16.5f * static_cast<float>(k), preface[k].second));
    }
    std::string prose;
    for (int k = 0; k < 22; ++k) prose += "字";
    page.push_back(line(prose.substr(0, 20 * 3), 336.93f, 700, 549.75f));
    page.push_back(line(prose, 315.93f, 683.5f, 549.75f));
    page.push_back(line(prose, 315.93f, 667, 549.75f));
    page.push_back(line(prose.substr(0, 14 * 3) + "。", 315.93f, 650.5f, 473.43f));
    page.push_back({"《白雪歌送武判官归京》", 333.18f, 620, TITLE, 459.63f});
    page.push_back(line("岑参", 347.43f, 602, 368.43f));
    for (int k = 0; k < 4; ++k) page.push_back(line("北风卷地白草折，胡天八月即飞雪。", 347.43f, 586 - 16.5f * k, 515.43f));
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    // Three titles, three poets, eight verses, the preface's three paragraphs and the prose.
    ASSERT_EQ(read.size(), 18u) << mark_placed_pages({page})[0].text;
    EXPECT_EQ(unbroken(read[8]), "大历二年十月十九日，夔府别驾元持宅，见临颍李十二娘") << read[8];
    EXPECT_EQ(unbroken(read[9]), "舞剑器，壮其蔚跂，问其所师，曰：“余公孙大娘弟子也。”") << read[9];
    EXPECT_EQ(unbroken(read[10]), "开元三载，余尚童稚，记于郾城观公孙氏，舞剑器浑脱，") << read[10];
}

// A poem's preface set in its verses' measure a line at a time, as its
// verses are: a line that fills the measure and ends at a comma is followed
// by a line as long that ends so too, and nearly every line set in there
// ends at a mark, so each line is one of the poet's. A line that ends short
// without one, and a prose preface that runs to the edge mid-phrase, go on.
TEST(PdfColumnsAlike, APrefaceInTheVersesLinesKeepsItsLines) {
    auto ending = [](std::size_t n, float x, float y, const char* mark) {
        PdfPlacedLine l = wide_line(n, x, y);
        l.text.replace(l.text.size() - 3, 3, mark);
        return l;
    };
    std::vector<PdfPlacedLine> page = prose_and_verses_column();
    page.resize(4);
    page.push_back({"《观公孙大娘弟子舞剑器行・并序》", 78, 640, 10, 238});
    page.push_back({"杜甫", 92, 626, 10, 112});
    for (const PdfPlacedLine& l : {wide_line_going_on(16, 92, 612), ending(18, 92, 598, "，"), ending(16, 92, 584, "，"),
                                   ending(18, 92, 570, "，"), ending(14, 92, 556, "。")}) {
        page.push_back(l);
    }
    for (int k = 0; k < 4; ++k) page.push_back(wide_line(14, 92, 542 - 14.0f * static_cast<float>(k)));
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    // The prose, the title, the poet, the preface's five lines, four verses.
    ASSERT_EQ(read.size(), 12u) << mark_placed_pages({page})[0].text;
    EXPECT_EQ(unbroken(read[4]), ending(18, 0, 0, "，").text) << read[4];

    // The same preface as prose, wrapped at the edge mid-phrase: one paragraph.
    page.erase(page.begin() + 6, page.begin() + 11);
    page.insert(page.begin() + 6, {wide_line_going_on(18, 92, 612), wide_line_going_on(18, 92, 598), wide_line(9, 92, 584)});
    EXPECT_EQ(marked_paragraphs(mark_placed_pages({page})[0].text).size(), 8u) << mark_placed_pages({page})[0].text;
}

// A heading set larger than the text at the top of the second column
// begins a paragraph of its own, though the first column ends in a full
// line that would run on into it.
TEST(PdfColumns, AHeadingAtTheTopOfTheNextColumnBeginsAParagraph) {
    std::vector<PdfPlacedLine> page = {wide_line(19, 82, 700, 2.5f), wide_line(21, 62, 686, 2.5f),
                                       wide_line(21, 62, 672, 2.5f)};
    page.back().text.replace(page.back().text.size() - 3, 3, "字");
    page.push_back({"第二章 归来", 300, 700, 16, 396});
    for (const PdfPlacedLine& l : {wide_line(19, 320, 670, 2.5f), wide_line(21, 300, 656, 2.5f), wide_line(5, 300, 642)}) {
        page.push_back(l);
    }
    const std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    ASSERT_EQ(read.size(), 3u) << mark_placed_pages({page})[0].text;
    EXPECT_EQ(read[1], "第二章 归来");
}

// The same heading where the left column ends in its notes, set smaller
// than the text; and a column of wide characters set to the point whose last
// line ends a sentence more than a character short, the right column's first
// line at its edge: a paragraph begins there.
TEST(PdfColumns, AfterNotesOrASentencesShortEndTheNextColumnBeginsAParagraph) {
    std::vector<PdfPlacedLine> page = {wide_line(19, 82, 700, 2.5f), wide_line(21, 62, 686, 2.5f),
                                       wide_line(12, 62, 672)};
    page.push_back({"[3] 注释的文字，比正文小，占了两行的", 62, 656, 8, 274});
    page.push_back({"位置，它的第二行也排满了整个栏的宽度", 62, 646, 8, 274});
    page.push_back({"第二章 归来", 300, 700, 16, 396});
    for (int k = 0; k < 5; ++k) page.push_back(wide_line_going_on(21, 300, 670 - 14.0f * static_cast<float>(k), 2.5f));
    page.push_back(wide_line(5, 300, 600));
    std::vector<std::string> read = marked_paragraphs(mark_placed_pages({page})[0].text);
    EXPECT_TRUE(std::find(read.begin(), read.end(), "第二章 归来") != read.end()) << mark_placed_pages({page})[0].text;

    // Blocks without indents: the left column's last line is 19 of 21 characters.
    page.clear();
    for (int k = 0; k < 5; ++k) page.push_back(wide_line_going_on(21, 62, 700 - 14.0f * static_cast<float>(k), 2.5f));
    page.push_back(wide_line(20, 62, 630));
    page.back().end -= 3;
    for (int k = 0; k < 3; ++k) page.push_back(wide_line_going_on(21, 300, 700 - 14.0f * static_cast<float>(k), 2.5f));
    page.push_back(wide_line(7, 300, 658));
    read = marked_paragraphs(mark_placed_pages({page})[0].text);
    EXPECT_EQ(read.size(), 2u) << mark_placed_pages({page})[0].text;
}

// A heading wrapped onto a centred line at the head of the left column: its
// start, shared by no line of text, measures no column, and the right
// column begins where its lines stand; each column's full lines go on.
TEST(PdfColumns, AHeadingsCentredLineStartsNoColumn) {
    std::vector<PdfPlacedLine> page = {{"第三回 澹然空水对斜晖 波上马嘶看棹", 63.6f, 725, 14, 294.7f},
                                       {"去", 172.2f, 702.8f, 14, 186.2f}};
    for (const PdfPlacedLine& l : {wide_line(21, 82, 672, 4), wide_line(23, 62, 658, 4), wide_line(8, 62, 644),
                                   wide_line(21, 82, 630, 4), wide_line(23, 62, 616, 4), wide_line(6, 62, 602)}) {
        page.push_back(l);
    }
    page.push_back({"第四回 繁华事散逐香尘 日暮东风怨啼", 63.6f, 192, 14, 294.7f});
    page.push_back({"鸟", 172.2f, 169.5f, 14, 186.2f});
    for (const PdfPlacedLine& l : {wide_line(23, 316, 729, 4), wide_line(7, 316, 715), wide_line(21, 336, 701, 4),
                                   wide_line(23, 316, 687, 4), wide_line(9, 316, 673)}) {
        page.push_back(l);
    }
    const std::string marked = mark_placed_pages({page})[0].text;
    const std::vector<std::string> read = marked_paragraphs(marked);
    ASSERT_EQ(read.size(), 6u) << marked;
    EXPECT_EQ(read[1], marked_paragraphs(wide_line(21, 82, 0).text + "\n" + wide_line(23, 62, 0).text + "\n" +
                                         wide_line(8, 62, 0).text)[0]);
}


// Four narrow columns to a page stand closer together than any share of the
// text's width tells: each is found by its lines ending at the measure of
// the column before, moved right as far as it starts; a paragraph carried
// from one column's foot goes on at the next one's head. A line of one long
// word short of the justified edge goes on where the next line's first word
// would not have fitted after it (it had no gaps to spread).
TEST(PdfColumns, FourNarrowColumnsAreFoundByTheirMeasure) {
    const std::vector<std::vector<std::string>> lines = {
        {"Some devices are made", "to deny users access", "to install or run", "changed versions of", "the software inside",
         "them, although the", "maker can do so."},
        {"Finally, every program", "is threatened by", "fundamentally", "incompatible patents", "states should not allow",
         "to restrict the", "use of software on", "computers in general,", "avoid at all costs."},
        {"All rights granted", "under this License", "are granted for the", "term of copyright on", "the Program, and",
         "are irrevocable."},
        {"You may make, run and", "propagate works that", "you do not convey,", "without conditions", "so long as your",
         "license remains."},
    };
    // Seven lines to a column, 110 points wide, 130 apart; 5 points a character.
    std::vector<PdfPlacedLine> page;
    std::size_t placed = 0;
    std::vector<std::string> expected;
    for (const auto& p : lines) {
        std::string joined;
        for (std::size_t k = 0; k < p.size(); ++k, ++placed) {
            const float x = 40 + 130 * static_cast<float>(placed / 7);
            const float y = 700 - 12 * static_cast<float>(placed % 7);
            const bool one_word = p[k].find(' ') == std::string::npos;
            const float end = k + 1 < p.size() && !one_word ? x + 110 : x + 5.0f * static_cast<float>(p[k].size());
            page.push_back({p[k], x, y, 10, end});
            joined += (joined.empty() ? "" : " ") + p[k];
        }
        expected.push_back(joined);
    }
    const std::string marked = mark_placed_pages({page})[0].text;
    EXPECT_EQ(marked_paragraphs(marked), expected) << marked;
}

// A book with mirrored margins: a page on the other side shows too few lines
// for an indent of its own, but its full lines are as wide from its own edge
// as the page before's measure is from that page's. Its lines stand at its
// edge, set in by nothing: its first begins no paragraph (the page before
// ended in a full line), and its lines go on together.
TEST(PdfColumns, APageOnTheOtherSideTakesTheMeasureFromItsOwnEdge) {
    const std::string full = "effected by exercising rights under this License with respect to the";
    std::vector<PdfPlacedLine> odd;
    for (int k = 0; k < 12; ++k) {
        const bool first = k % 4 == 0, last = k % 4 == 3;
        const float x = first ? 110.9f : 93.9f;
        odd.push_back({full, x, 700 - 13.5f * static_cast<float>(k), 10.9f, last ? 245.3f : 452.6f});
    }
    odd.back().end = 452.6f;  // the page's last line is full: its paragraph goes on over the page
    const std::vector<PdfPlacedLine> even = {
        {"work, and you disclaim any intention to limit operation or modification of", 141.7f, 700, 10.9f, 500.4f},
        {"the work as a means of enforcing, against the users, your or third", 141.7f, 686.5f, 10.9f, 500.4f},
        {"parties' legal rights to forbid circumvention of measures.", 141.7f, 673, 10.9f, 476.1f},
    };
    const auto marked = mark_placed_pages({odd, even, odd});
    ASSERT_EQ(marked.size(), 3u);
    ASSERT_FALSE(marked[1].edges.starts_at.empty());
    EXPECT_NE(marked[1].edges.starts_at[0], PdfLineStart::Starts) << marked[1].text;
    EXPECT_EQ(marked_paragraphs(marked[1].text).size(), 1u) << marked[1].text;
}

// Paragraphs set as blocks, at the edge with no indent, around a list whose
// items are set in, their wrapped lines hanging under their text: the
// items' lines are no first lines set in, so the page indents none, and a
// short line before a line at the edge ends its paragraph.
TEST(PdfHangingIndent, ItemsSetInMakeNoPageOfIndents) {
    struct Line {
        const char* text;
        float x;
        float end;
    };
    const std::vector<Line> lines = {
        {"Notwithstanding any other provision of this License, you have", 71.5f, 518},
        {"permission to link or combine any covered work with a work.", 71.5f, 344},
        {"1. You may add your own copyright statement to your changes", 85.5f, 512},
        {"and may provide additional or different license terms and", 107.5f, 509},
        {"conditions for use, reproduction, or distribution of them.", 107.5f, 470},
        {"2. Submission of contributions. Unless you explicitly state", 85.5f, 505},
        {"otherwise, any contribution intentionally submitted for the", 107.5f, 514},
        {"work shall be under the terms of this License.", 107.5f, 400},
        {"If the Program specifies that a proxy can decide which future", 71.5f, 516},
        {"versions of the License can be used, that proxy may do so.", 71.5f, 490},
        {"Later license versions may give you additional or different", 71.5f, 511},
        {"permissions; no additional obligations are imposed.", 71.5f, 394},
    };
    std::vector<PdfPlacedLine> page;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        page.push_back({lines[k].text, lines[k].x, 700 - 13 * static_cast<float>(k), 12, lines[k].end});
    }
    const std::string marked = mark_placed_pages({page})[0].text;
    const std::vector<std::string> read = marked_paragraphs(marked);
    ASSERT_EQ(read.size(), 5u) << marked;
    EXPECT_TRUE(read[3].starts_with("If the Program")) << marked;
    EXPECT_TRUE(read[4].starts_with("Later license")) << marked;
}

}  // namespace kordo::core
