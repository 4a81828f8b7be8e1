// get_chapter_lines and search_chapter_lines through `kordo invoke`: line
// numbering of the normalised text, paging, matching and the limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {
namespace {

using ChapterLines = ChapterLibrary;

// Each test lays out a small library, sends one JSON argument object to a command through
// box.invoke, and compares the exit code and the answer, often down to the exact text. page_json
// and search_json splice numbers in as raw text, so a test can send null, -1, 2.5 or a value too
// large for a signed type. The paging tests fix how a text is cut into numbered lines and how a
// window over them is clipped. The search tests rely on the same numbering, since a hit is named
// by its lineIndex, which line_numbers extracts for comparison.
std::string page_json(const std::string& chapter, const std::string& start, const std::string& limit) {
    return R"({"chapterId":)" + q(chapter) + R"(,"startLine":)" + start + R"(,"limit":)" + limit + "}";
}

// An empty limit leaves the member out, while "null" sends a JSON null, so the two can be tested
// apart. The limit goes in unquoted and must therefore be valid JSON text.
std::string search_json(const std::string& chapter, const std::string& query, const std::string& limit = "") {
    std::string s = R"({"chapterId":)" + q(chapter) + R"(,"query":)" + q(query);
    if (!limit.empty()) s += R"(,"limit":)" + limit;
    return s + "}";
}

// The lineIndex of each element of an array of lines.
std::vector<std::uint64_t> line_numbers(const core::json::Value& lines) {
    std::vector<std::uint64_t> out;
    for (const auto& l : lines.array) out.push_back(l.find("lineIndex")->uint_value);
    return out;
}

// ---------------------------------------------------------------- get_chapter_lines

struct PageCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and made of letters
    // and digits.
    const char* name;
    // Kept as text because it is pasted into the JSON and later compared with the echoed
    // startLine. It has to fit an unsigned 64-bit number for that comparison.
    const char* start;
    const char* limit;
    // The lineIndex values expected in the window, empty when the window starts past the last
    // line.
    std::vector<std::uint64_t> lines;
};

// WithParamInterface adds just the parameter, because ChapterLibrary already brings the test base
// class; TestWithParam would bring in a second one.
class Pages : public ChapterLibrary, public ::testing::WithParamInterface<PageCase> {};

// CR LF, a lone CR and a final LF: six lines, the last one empty.
TEST_P(Pages, WindowOfTheNormalisedLines) {
    add_book("b");
    add_chapter("b", "c", 1, "", 1, "l0\r\nl1\r\r\nl3\nl4\n");
    auto r = box.invoke("get_chapter_lines", page_json("c", GetParam().start, GetParam().limit));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto v = r.json();
    EXPECT_EQ(v.find("totalLines")->uint_value, 6u);
    // The requested start is echoed even when it lies beyond the text: 7 comes back as 7 although
    // there are 6 lines.
    EXPECT_EQ(std::to_string(v.find("startLine")->uint_value), GetParam().start);
    EXPECT_EQ(line_numbers(*v.find("lines")), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pages,
                         ::testing::Values(PageCase{"FromStart", "0", "3", {0, 1, 2}},
                                           PageCase{"LimitZeroGivesOne", "2", "0", {2}},
                                           PageCase{"RunsToTheEnd", "4", "10", {4, 5}},
                                           PageCase{"StartBeyondEnd", "7", "5", {}},
                                           PageCase{"StartAtLargestNumber", "18446744073709551615", "500", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChapterLines, LinesComeUnchangedInTheRecordOrder) {
    add_book("b");
    // The leading ideographic spaces and the trailing blank must survive in a page, unlike in
    // search answers, which are trimmed. The total is 4 because the final LF opens an empty line.
    add_chapter("b", "c", 1, "", 1, "l0\r\n\u3000\u3000缩进 \r\nl2\n");
    auto r = box.invoke("get_chapter_lines", page_json("c", "1", "2"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Comparing the raw output also fixes the order of the members, which a parsed comparison
    // would not notice.
    EXPECT_EQ(r.out, R"({"totalLines":4,"startLine":1,"lines":[{"lineIndex":1,"text":"　　缩进 "},)"
                     R"({"lineIndex":2,"text":"l2"}]})");
}

TEST_F(ChapterLines, PageHoldsAtMost500LinesAndEmptyTextHasOneLine) {
    add_book("b");
    std::string text;
    // Each of the 1200 lines ends in LF, so an empty line follows the last one and the total is
    // 1201.
    for (int i = 0; i < 1200; ++i) text += "行" + std::to_string(i) + "\n";
    add_chapter("b", "long", 1, "", 1, text);
    add_chapter("b", "empty", 2, "", 1, "");

    // The limit of 10000 is cut to 500, so the window runs from 100 to 100 + 500 - 1 = 599.
    auto r = box.invoke("get_chapter_lines", page_json("long", "100", "10000"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto v = r.json();
    EXPECT_EQ(v.find("totalLines")->uint_value, 1201u);
    auto numbers = line_numbers(*v.find("lines"));
    ASSERT_EQ(numbers.size(), 500u);
    EXPECT_EQ(numbers.front(), 100u);
    EXPECT_EQ(numbers.back(), 599u);

    r = box.invoke("get_chapter_lines", page_json("empty", "0", "5"));
    EXPECT_EQ(r.out, R"({"totalLines":1,"startLine":0,"lines":[{"lineIndex":0,"text":""}]})");
}

// ---------------------------------------------------------------- search_chapter_lines

TEST_F(ChapterLines, SearchMatchesLineByLineIgnoringCase) {
    add_book("b");
    // The line has 290 + 5 + 5 = 300 characters with the hit at position 290, far behind the cut
    // at 160. It can be found only if matching runs on the whole line before the text is
    // shortened.
    const std::string long_line = std::string(290, 'x') + "hello" + std::string(5, 'y');
    add_chapter("b", "c", 1, "", 1,
                "\u3000\u3000Say hello there\r\nnothing here\nHELLO\nhel\nlo\n" + long_line + "\nÄBC end");

    auto r = box.invoke("search_chapter_lines", search_json("c", " Hello "));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Trimmed on the way out, matched untrimmed; a 300-character line is cut to 160 + "…".
    EXPECT_EQ(r.out, R"([{"lineIndex":0,"text":"Say hello there"},{"lineIndex":2,"text":"HELLO"},)"
                     R"({"lineIndex":5,"text":")" + std::string(160, 'x') + R"(…"}])");

    // Full Unicode lowering on both sides; a query never spans two lines.
    r = box.invoke("search_chapter_lines", search_json("c", "äbc"));
    EXPECT_EQ(r.out, R"([{"lineIndex":6,"text":"ÄBC end"}])");
    r = box.invoke("search_chapter_lines", search_json("c", "hel\nlo"));
    EXPECT_EQ(r.out, "[]");
    // A query of blanks, the ideographic space included, is empty after trimming. It answers with
    // no hits and no error, rather than matching each line.
    r = box.invoke("search_chapter_lines", search_json("c", " \u3000 ", "5"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "[]");
}

struct HitCase {
    const char* name;
    const char* limit;  // "" absent
    // The number of lines expected back, after the limit has been defaulted or clamped.
    std::size_t hits;
};

class HitLimits : public ChapterLibrary, public ::testing::WithParamInterface<HitCase> {};

TEST_P(HitLimits, SearchStopsAtTheHitLimit) {
    add_book("b");
    std::string text;
    // Odd numbers give "match", so there are 230 possible hits. That is more than the cap of 200,
    // so the capped case is stopped by the cap and not by running out of lines.
    for (int i = 0; i < 460; ++i) text += (i % 2 ? "match " : "other ") + std::to_string(i) + "\n";
    add_chapter("b", "c", 1, "", 1, text);
    auto r = box.invoke("search_chapter_lines", search_json("c", "MATCH", GetParam().limit));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto numbers = line_numbers(r.json());
    ASSERT_EQ(numbers.size(), GetParam().hits);
    // The first hits in line order: the odd lines.
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], 2 * i + 1);
}

// An absent and a null limit both mean 50, 0 is raised to 1, and 500 is lowered to 200.
INSTANTIATE_TEST_SUITE_P(Cases, HitLimits,
                         ::testing::Values(HitCase{"Absent", "", 50}, HitCase{"Null", "null", 50},
                                           HitCase{"Zero", "0", 1}, HitCase{"Three", "3", 3},
                                           HitCase{"CappedAt200", "500", 200}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChapterLines, MissingChapterAndBadArguments) {
    // The chapter is read before the query is looked at.
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
             {"get_chapter_lines", page_json("nope", "0", "10")},
             {"search_chapter_lines", search_json("nope", "  ")}}) {
        auto r = box.invoke(cmd, args);
        EXPECT_EQ(r.exit_code, 1) << cmd;
        EXPECT_EQ(r.code(), "not_found") << cmd;
        EXPECT_EQ(r.message(), "章节不存在") << cmd;
    }
    // No chapter "c" exists here, yet the answer is an argument error and not not_found, so the
    // arguments are read before the library is consulted. The cases are a missing limit, a
    // negative start, a fractional limit and a negative limit.
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
             {"get_chapter_lines", R"({"chapterId":"c","startLine":0})"},
             {"get_chapter_lines", page_json("c", "-1", "10")},
             {"get_chapter_lines", page_json("c", "0", "2.5")},
             {"search_chapter_lines", search_json("c", "x", "-3")}}) {
        auto r = box.invoke(cmd, args);
        EXPECT_EQ(r.exit_code, 1) << args;
        auto v = r.json();
        // An argument error is a bare JSON string, while a failure of the command itself carries a
        // code and a message. The check is fatal because the next line reads the string.
        ASSERT_TRUE(v.is_string()) << r.out;
        EXPECT_NE(v.string.find("for command `" + cmd + "`"), std::string::npos) << v.string;
    }
}

}  // namespace
}  // namespace kordo::testing
