/*
 * Checks the plain-text helpers: turning HTML into text, counting words, trimming and splitting
 * lines, measuring the depth of a tree, stamping the time and spotting a CSS charset line. Two
 * tables drive the HTML and word checks, each row pairing an input with its expected result; the
 * remaining tests stand alone. Word counting is reached by three paths that must agree: one call
 * on the whole text, one counter fed pieces in order, and separate counters appended from left to
 * right.
 */
#include <gtest/gtest.h>

#include <regex>

#include "epub-core/src/text.hpp"
#include "epub-core/tests/case_names.hpp"

namespace kordo::core {
namespace {

struct HtmlCase {
    const char* html;
    const char* text;
};

class HtmlToText : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlToText, Converts) { EXPECT_EQ(html_to_text(GetParam().html), GetParam().text); }

// A tag runs from "<" to the next ">", so "a < b", which has no ">", loses everything after the
// "a", and a lone ">" is dropped. Block tags and pictures break the line while inline tags just
// vanish. A paragraph of blanks, U+3000 and a no-break space included, gives no line, yet a
// no-break space between letters stays. &AMP;, &#39; and &foo; remain as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    ::testing::Values(HtmlCase{"", ""}, HtmlCase{"a<br/>b", "a\nb"}, HtmlCase{"a<b>b</b>c", "abc"},
                      HtmlCase{"<p>\xE8\xBF\x99<STRONG class=\"x\">\xE7\xB2\x97</STRONG>, <a href=\"#n\"><sup>1</sup></a> <span>end</span></p><p>b</p>",
                               "\xE8\xBF\x99\xE7\xB2\x97, 1 end\nb"},
                      HtmlCase{"a<img src=\"x\"/>b<!-- c -->d<div>e</div>", "a\nb\nd\ne"},
                      HtmlCase{"a<bdo>b</bdo><body>c", "ab\nc"},
                      HtmlCase{"x &amp; y", "x & y"}, HtmlCase{"&AMP; &#39; &foo;", "&AMP; &#39; &foo;"},
                      HtmlCase{"a & b", "a & b"}, HtmlCase{"1 > 0", "1  0"},
                      HtmlCase{"&abcdefghij", "&abcdefghij"}, HtmlCase{"&abcdefghij;x", "&abcdefghij;x"},
                      HtmlCase{"a < b", "a"}, HtmlCase{"&lt;p&gt;", "<p>"},
                      HtmlCase{"<p>  \t</p><p>\xE3\x80\x80</p><p>&nbsp;</p>x", "x"},
                      HtmlCase{"<p>a&nbsp;b</p>", "a\xC2\xA0" "b"}, HtmlCase{"a\r\nb\rc", "a\nb\rc"},
                      HtmlCase{"&quot;&apos;", "\"'"}),
    kordo::testing::name_by([](const HtmlCase& c) { return c.html; }));

struct WordCase {
    const char* text;
    std::uint64_t words;
};

class CountWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(CountWords, Counts) { EXPECT_EQ(count_words(GetParam().text), GetParam().words); }

// Each Chinese, kana or Hangul character is a word, and a run of other letters or digits is one
// word: "第一章 Chapter 1" gives 3 + 1 + 1 = 5. Punctuation ends a run, so "3.14" and "don't" are two
// each.
INSTANTIATE_TEST_SUITE_P(Cases, CountWords,
                         ::testing::Values(WordCase{"", 0}, WordCase{"Hello, world", 2}, WordCase{"你好", 2},
                                           WordCase{"abc中def", 3}, WordCase{"3.14", 2}, WordCase{"don't", 2},
                                           WordCase{"第一章 Chapter 1", 5},
                                           WordCase{"\xEF\xBC\xA1\xEF\xBC\xA2", 1},  // full-width AB
                                           WordCase{"\xF0\xA0\x80\x80\xF0\xA0\x80\x81", 2},  // Extension B
                                           WordCase{"\xF0\xAA\x9C\x80\xF0\xAA\x9C\x81", 1},  // Extension C forms a run
                                           WordCase{"カタカナ한국", 6}, WordCase{"ªº", 1}),
    kordo::testing::name_by([](const WordCase& c) { return c.text; }));

// Counted in pieces, a run of letters that crosses a cut is still one word.
TEST(Text, WordCounterCountsPiecesAsOneText) {
    WordCounter counter;
    for (std::string_view piece : {"ab", "c 中", "文d", "", "e1"}) counter.add(piece);
    EXPECT_EQ(counter.count(), count_words("abc 中文de1"));
    // The literal 4 (abc, 中, 文, de1) guards against both paths being wrong in the same way.
    EXPECT_EQ(counter.count(), 4u);
}

// Counters of pieces counted apart, appended, count as the pieces joined:
// every way of cutting these texts between characters gives the count of the whole.
TEST(Text, AppendedCountersCountTheJoinedText) {
    // UTF-8 continuation bytes look like 10xxxxxx, so a cut in front of one would split a
    // character. The end of the text is tested first because s[at] must not be read there.
    const auto between_chars = [](std::string_view s, std::size_t at) {
        return at == s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
    };
    for (std::string_view text : {"abc 中文de1", "a b", "中文", "x\xE3\x80\x82y", " ab ", "ab"}) {
        // Both bounds are inclusive and the cuts may coincide, so empty pieces occur at the start,
        // middle and end. "ab" cut at 1 and 1 gives "a", "", "b" and must still count 1: an empty
        // part may not break the run.
        for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
            for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
                if (!between_chars(text, cut1) || !between_chars(text, cut2)) continue;
                WordCounter whole;
                for (auto piece : {text.substr(0, cut1), text.substr(cut1, cut2 - cut1), text.substr(cut2)}) {
                    WordCounter part;
                    part.add(piece);
                    whole.append(part);
                }
                EXPECT_EQ(whole.count(), count_words(text)) << text << " cut at " << cut1 << ", " << cut2;
            }
        }
    }
}

TEST(Text, NowRfc3339HasWholeSecondsAndZ) {
    std::string t = now_rfc3339();
    // regex_match needs the whole string to fit, so a fraction of a second or a numeric offset
    // would fail.
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << t;
}

TEST(Text, KeepCssLine) {
    // The rule is dropped in any letter case and after leading blanks, but only at the start of a
    // line; further along, the line is kept.
    EXPECT_FALSE(keep_css_line("  @CHARSET \"utf-8\";"));
    EXPECT_FALSE(keep_css_line("@charset 'x';"));
    EXPECT_TRUE(keep_css_line("p { color: red; } @charset"));
    EXPECT_TRUE(keep_css_line(""));
}

TEST(Text, TreeDepth) {
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> m;
    EXPECT_EQ(tree_depth(1, m), 1u);
    m[1] = {2, 5};
    m[2] = {3};
    m[5] = {};
    // Depth counts nodes, not edges: 1 → 2 → 3 is 3. A node with no entry, like 3 or 7, and one
    // with an empty list, like 5, are both leaves of depth 1.
    EXPECT_EQ(tree_depth(1, m), 3u);
    EXPECT_EQ(tree_depth(7, m), 1u);
}

TEST(Text, Trims) {
    EXPECT_EQ(trim_quotes("'\"a\"'"), "a");
    EXPECT_EQ(trim_char("--a-b--", U'-'), "a-b");
    EXPECT_EQ(trim_start_char("///p", U'/'), "p");
    // The three trims of the start differ in reach: trim_indent also takes the ideographic space
    // U+3000, trim_start_blanks stops at a line break, and trim_start_breaks goes through breaks
    // and blanks alike.
    EXPECT_EQ(trim_indent("\t \xE3\x80\x80x \t"), "x \t");
    EXPECT_EQ(trim_start_blanks(" \t\nx"), "\nx");
    EXPECT_EQ(trim_start_breaks("\r\n \t\xE3\x80\x80x"), "x");
    EXPECT_EQ(trim("\xC2\xA0 x \xE2\x80\xAF"), "x");
    EXPECT_TRUE(is_blank("\xE3\x80\x80 \t"));
}

TEST(Text, TrimmedLines) {
    // Empty and blank lines are skipped, not returned as empty strings, so nullopt can only mean
    // the end. The final "\r" is trimmed off "b".
    TrimmedLines lines(" a \r\n\n  \nb\r");
    EXPECT_EQ(next_trimmed_line(lines), "a");
    EXPECT_EQ(next_trimmed_line(lines), "b");
    EXPECT_EQ(next_trimmed_line(lines), std::nullopt);
}

}  // namespace
}  // namespace kordo::core
