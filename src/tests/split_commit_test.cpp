// split_commit and split_commit_points through `kordo invoke`, on books laid
// out in the sandbox's library: where the new chapters land, what they hold,
// the tree they form, and what a refused or failed commit leaves.

#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {
namespace {

using SplitCommit = ChapterLibrary;

// Checks how a chapter is split and written back, by a rule or by hand-picked lines. Most tests
// lay out one small book in which the source S stands between other chapters and has a child, send
// a split command, and then compare the answer, the stored rows, their order and their parents.
// Laid-out rows carry the fixed time below, so a row with another time was rewritten by the
// command. Refused or failed commits are compared with the rows read just before them, which must
// not have changed.
const char* const OLD_TIME = "2026-01-01T00:00:00Z";

// The rule and the options go in as raw JSON and just the chapter id is quoted here. Empty options
// leave the key out altogether, which is a different request from passing "null".
std::string commit_json(const std::string& chapter, const std::string& rule, const std::string& options = "") {
    std::string s = R"({"chapterId":)" + q(chapter) + R"(,"rule":)" + rule;
    if (!options.empty()) s += R"(,"options":)" + options;
    return s + "}";
}

// The points are raw JSON too, so a test can mix the object form and the array form in one list.
std::string points_json(const std::string& chapter, const std::string& points, const std::string& options = "") {
    std::string s = R"({"chapterId":)" + q(chapter) + R"(,"points":)" + points;
    if (!options.empty()) s += R"(,"options":)" + options;
    return s + "}";
}

// Book "b": P, then the source S with its child s1, then Z.
class SplitBook : public ChapterLibrary {
protected:
    // s1 sits at level 3 directly under S, an odd level on purpose: when S is deleted, a test can
    // see that the child's parent is cleared and its level is not recomputed. The laid-out titles
    // are the ids, so "S" is the source's title unless a test changes it.
    void lay_out(const std::string& source_text, const std::string& source_parent = "", std::int64_t level = 1) {
        add_book("b");
        add_chapter("b", "P", 1, "", 1, "前文");
        add_chapter("b", "S", 2, source_parent, level, source_text);
        add_chapter("b", "s1", 3, "S", 3, "子章");
        add_chapter("b", "Z", 4, "", 1, "后文");
    }

    // The ids the answer gives, checked against the rows written.
    std::vector<std::string> check_answer(const InvokeResult& r) {
        // The ids come back in the order of the answer, which the tests take as book order and use
        // to name the new chapters.
        std::vector<std::string> ids = answer_ids(r);
        for (const auto& item : r.json().array) {
            auto answered = store::chapter_from_json(item);
            // An item that cannot be read as a chapter is reported here and skipped, as there
            // would be no id to look its row up by.
            EXPECT_TRUE(answered) << answered.error();
            if (answered) {
                EXPECT_EQ(*answered, chapter(answered->id)) << "the answer differs from the row written";
            }
        }
        return ids;
    }
};

// ---------------------------------------------------------------- split_commit

TEST_F(SplitBook, RuleCommitReplacesTheSourceAndRefreshesTheBook) {
    // One line before the first heading and two headings give three chapters. The indent, the
    // blank line and the Latin words are there for the paragraph, checksum and word count checks
    // below.
    lay_out("序言一句\n第一章 出发\n　　甲乙丙\n\n第二章 归来\nabc def\n");
    auto r = box.invoke("split_commit", commit_json("S", R"({"kind":"auto"})"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto ids = check_answer(r);
    ASSERT_EQ(ids.size(), 3u);

    // The new chapters take the source's place; its child stays, at top level.
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"P:1", ids[0] + ":2", ids[1] + ":3", ids[2] + ":4", "s1:5",
                                                      "Z:6"}));
    // The child was moved from place 3 to 5 and lost its parent, yet its update time stays:
    // renumbering does not count as an edit of the chapter.
    store::Chapter s1 = chapter("s1");
    EXPECT_EQ(s1.parent_id, std::nullopt);
    EXPECT_EQ(s1.level, 3);
    EXPECT_EQ(s1.updated_at, OLD_TIME);

    const store::Chapter first = chapter(ids[0]);
    const store::Chapter second = chapter(ids[1]);
    const store::Chapter third = chapter(ids[2]);
    EXPECT_EQ(first.title, "S") << "the opening keeps the source's title";
    EXPECT_EQ(first.content_text, "序言一句\n");
    EXPECT_EQ(second.title, "第一章 出发");
    // One paragraph per non-blank line, indentation dropped; the heading line is not kept.
    EXPECT_EQ(second.content_html, "<p>甲乙丙</p>");
    EXPECT_EQ(second.content_text, "甲乙丙\n");
    // Chinese text is counted by character, so 甲乙丙 is 3, while "abc def" below is 2 words.
    EXPECT_EQ(second.word_count, 3);
    // The checksum is of the body as cut, before the paragraph conversion.
    EXPECT_EQ(second.checksum, core::sha256_hex("　　甲乙丙\n\n"));
    EXPECT_EQ(third.title, "第二章 归来");
    EXPECT_EQ(third.content_html, "<p>abc def</p>");
    EXPECT_EQ(third.word_count, 2);
    for (const auto& c : {first, second, third}) {
        EXPECT_EQ(c.book_id, "b");
        EXPECT_EQ(c.parent_id, std::nullopt);
        EXPECT_EQ(c.level, 1);
        // A new chapter gets one time for both fields, and it is the time of the commit, not one
        // copied from the source.
        EXPECT_EQ(c.created_at, c.updated_at);
        EXPECT_NE(c.created_at, OLD_TIME);
    }

    // The sum of the stored counts: the laid-out chapters carry 0, the new ones 4 + 3 + 2.
    store::Book b = book("b");
    EXPECT_EQ(b.word_count, 9);
    // Nine words still come to a whole minute, not to zero.
    EXPECT_EQ(b.reading_minutes, 1);
    EXPECT_NE(b.updated_at, OLD_TIME);
}

// A chapter cut inside, by rule or by hand: its opening is the chapter itself,
// so it keeps the chapter's title and place; only a blank title leaves the
// engine's "前言".
struct OpeningCase {
    // `title` is given to the source before the split and `opening_title` is expected on the first
    // new chapter. They are equal unless the title is blank.
    const char* name;
    const char* command;
    const char* args;  // after "chapterId"
    const char* title;
    const char* opening_title;
};

class Opening : public SplitBook, public ::testing::WithParamInterface<OpeningCase> {};

// Nine indented paragraphs take the line indexes 0 to 8, so the heading 风云再起 is at index 9. That
// is where the point [9,""] cuts, at the same place as the pattern of the rule cases.
TEST_P(Opening, TheOpeningKeepsTheChaptersTitleAndLevel) {
    std::string text;
    for (int i = 1; i <= 9; ++i) text += "　　第" + std::to_string(i) + "段，大军渡河。\n";
    text += "风云再起\n　　鼓声震天。\n";
    // The source is nested under P at level 2, so the check on parent and level cannot pass by way
    // of a top-level default.
    lay_out(text, "P", 2);
    auto conn = db();
    // lay_out titles the source "S", so the case's title is written straight into the row before
    // the command runs.
    ASSERT_TRUE(conn.execute("UPDATE chapters SET title = ?1 WHERE id = 'S'", std::string(GetParam().title)));

    auto r = box.invoke(GetParam().command, std::string(R"({"chapterId":"S",)") + GetParam().args + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto ids = check_answer(r);
    ASSERT_EQ(ids.size(), 2u);
    const store::Chapter opening = chapter(ids[0]);
    EXPECT_EQ(opening.title, GetParam().opening_title);
    EXPECT_TRUE(opening.content_text.starts_with("第1段")) << opening.content_text;
    // The point by hand has a blank title, so its title comes from the line it cuts at, the same
    // one that the rule finds.
    EXPECT_EQ(chapter(ids[1]).title, "风云再起");
    for (const auto& id : ids) {
        EXPECT_EQ(chapter(id).level, 2) << id;
        EXPECT_EQ(chapter(id).parent_id, std::optional<std::string>("P")) << id;
    }
}

// A title of one space counts as blank just as the empty one does, and both ways of cutting then
// fall back to 前言.
INSTANTIATE_TEST_SUITE_P(
    Cases, Opening,
    ::testing::Values(
        OpeningCase{"ByRule", "split_commit", R"("rule":{"kind":"feature","pattern":"^风云再起"})",
                    "第三章 十四万众犹虎貔", "第三章 十四万众犹虎貔"},
        OpeningCase{"ByHandAtTheTenthLine", "split_commit_points", R"("points":[[9,""]])", "第三章 十四万众犹虎貔",
                    "第三章 十四万众犹虎貔"},
        OpeningCase{"BlankTitleByRule", "split_commit", R"("rule":{"kind":"feature","pattern":"^风云再起"})", " ",
                    "前言"},
        OpeningCase{"BlankTitleByHand", "split_commit_points", R"("points":[[9,""]])", "", "前言"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the rule or the cut, a split moves text and never loses it: read
// in book order, the new chapters hold every character of the source's text
// once, white space aside, a heading line either in its chapter's text or
// whole as its title. The first new chapter keeps the source's title and place.
struct KeptTextCase {
    // `args` is a std::string because some cases build their points at run time. `dropped` is left
    // out of the text that the new chapters have to add up to.
    const char* name;
    const char* command;
    std::string args;     // after "chapterId"
    const char* dropped;  // a line the cut takes away as a mere delimiter, or ""
};

// Begins like a heading but runs to 64 characters. A title made of its first 60 holds just part of
// the line, so a split that took the line out in favour of that title would lose the last four,
// 大的雨。
const std::string LONG_LINE =
    "第二节 他抬头望着远处的灯火，低声说起了那一年发生在渡口边上的许多旧事，说到后来连自己也记不清楚了，"
    "只记得那天夜里下着很大的雨。";
// Built from LONG_LINE, which must stay defined above it, as such strings are set up in the order
// of their definitions. The two 节 lines have the indexes 2 and 4, which the cases by hand use, and
// *** has the index 6.
const std::string KEPT_TEXT = "第八章 昨夜月同行\n　　夜色很深，众人沿着河岸慢慢走。\n第一节 渡口\n　　船家把灯挂在船头。\n" +
                              LONG_LINE + "\n　　众人都不说话。\n***\n　　天亮了。本章完，后事如何且听下回分解。\n　　尾声。\n";

// The text without its white space.
std::string shown(std::string_view s) {
    // next_char moves `pos` past one whole character, so `at` keeps its start and a character of
    // several bytes is copied in one piece. The full-width indents have to go as well, since the
    // stored text has none.
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        if (!core::is_white_space(core::next_char(s, pos))) out.append(s.substr(at, pos - at));
    }
    return out;
}

// The first `n` characters of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    // Walks character by character because a cut at a byte count could fall inside a character. A
    // text shorter than `n` comes back whole.
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < s.size(); ++k) core::next_char(s, pos);
    return std::string(s.substr(0, pos));
}

class KeptText : public SplitBook, public ::testing::WithParamInterface<KeptTextCase> {};

TEST_P(KeptText, EveryCharacterStaysAndTheFirstChapterKeepsTheTitle) {
    lay_out(KEPT_TEXT);
    auto conn = db();
    // The title repeats the first line of the text. If the cut leaves that line in the text as
    // well, the title does not count as part of it, and the comparison below has to handle both
    // outcomes.
    ASSERT_TRUE(conn.execute("UPDATE chapters SET title = '第八章 昨夜月同行' WHERE id = 'S'"));
    auto r = box.invoke(GetParam().command, R"({"chapterId":"S",)" + GetParam().args + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto ids = check_answer(r);
    // One chapter is a valid result, as when a rule finds nothing to cut at.
    ASSERT_GE(ids.size(), 1u);
    EXPECT_EQ(chapter(ids[0]).title, "第八章 昨夜月同行");
    EXPECT_EQ(chapter(ids[0]).sort_no, 2) << "the source's place";

    std::string before;
    for (std::string_view line : std::views::split(std::string_view(KEPT_TEXT), '\n') |
                                     std::views::transform([](auto l) { return std::string_view(l.begin(), l.end()); })) {
        // With `dropped` empty this skips blank lines, which have nothing to add anyway. For
        // DelimiterLineTaken it leaves out the *** line.
        if (line != GetParam().dropped) before += shown(line);
    }
    // Each chapter's text follows on, its title before it when the cut took
    // the heading line out of the text.
    std::size_t at = 0;
    // `at` is how much of the source has been accounted for. A chapter has to match exactly from
    // there on, so lost, doubled and reordered text all show up.
    for (const auto& id : ids) {
        const store::Chapter c = chapter(id);
        const std::string text = shown(c.content_text);
        const std::string titled = shown(c.title) + text;
        // The title is tried first. 第一节 渡口 with the text 船家把灯挂在船头。 matches as both together when
        // the heading line was taken out. When it was kept in the text, title and text would hold
        // it twice, so the match fails and the text alone has to follow on.
        if (before.compare(at, titled.size(), titled) == 0) at += titled.size();
        else if (before.compare(at, text.size(), text) == 0) at += text.size();
        else ADD_FAILURE() << c.title << " does not follow on at " << at << ": " << c.content_text;
    }
    // Catches text missing from the end, which no later chapter would have shown.
    EXPECT_EQ(at, before.size()) << "the rest is missing: " << before.substr(at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptText,
    ::testing::Values(
        KeptTextCase{"AutoFindsNoChapter", "split_commit", R"("rule":{"kind":"auto"})", ""},
        KeptTextCase{"SmartHeadingsTaken", "split_commit",
                     R"("rule":{"kind":"smart","prefix":"第","suffix":"节","keep_heading":false})", ""},
        KeptTextCase{"SmartHeadingsKept", "split_commit", R"("rule":{"kind":"smart","prefix":"第","suffix":"节"})",
                     ""},
        KeptTextCase{"Feature", "split_commit", R"("rule":{"kind":"feature","pattern":"^第.节"})", ""},
        KeptTextCase{"DelimiterLineTaken", "split_commit", R"("rule":{"kind":"delimiter","value":"***"})", "***"},
        KeptTextCase{"DelimiterLineAsTitle", "split_commit",
                     R"("rule":{"kind":"delimiter","value":"***","keep_delimiter_as_heading":true})", ""},
        KeptTextCase{"DelimiterInsideALongLine", "split_commit",
                     R"("rule":{"kind":"delimiter","value":"本章完","only_standalone_line":false})", ""},
        KeptTextCase{"DelimiterExpressionInsideALongLine", "split_commit",
                     R"("rule":{"kind":"delimiter","mode":"regex","value":"本章.","only_standalone_line":false})", ""},
        KeptTextCase{"DelimiterInsideALongLineAsTitle", "split_commit",
                     R"("rule":{"kind":"delimiter","value":"本章完","only_standalone_line":false,)"
                     R"("keep_delimiter_as_heading":true})",
                     ""},
        KeptTextCase{"ByLength", "split_commit", R"("rule":{"kind":"fixedChars","maxChars":50})", ""},
        KeptTextCase{"ByHandTitlesAsSent", "split_commit_points",
                     R"("points":[[2,"第一节 渡口"],[4,)" + core::json::quote(first_chars(LONG_LINE, 60)) + "]]", ""},
        KeptTextCase{"ByHandTitlesAsSentLinesKept", "split_commit_points",
                     R"("points":[[2,"第一节 渡口",1,true],[4,)" + core::json::quote(first_chars(LONG_LINE, 60)) +
                         ",1,true]]",
                     ""},
        KeptTextCase{"ByHandBlankTitles", "split_commit_points", R"("points":[[2,""],[4,"  "]])", ""},
        KeptTextCase{"ByHandTitleOfAnotherText", "split_commit_points", R"("points":[[4,"旧事"]])", ""},
        KeptTextCase{"ByHandTitleWithOtherSpacing", "split_commit_points", R"("points":[[2,"第一节渡口"]])", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// `options` is passed as raw JSON in either of its two forms, object or array.
struct KeepCase {
    const char* name;
    const char* options;
    bool new_first;  // the new chapters come before the kept source
};

class KeepSource : public SplitBook, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepSource, KeptSourceStandsBeforeOrAfterTheNewChapters) {
    // The text starts with a heading, so there is no opening and the split gives exactly two
    // chapters.
    lay_out("第一章 一\n甲\n第二章 二\n乙");
    auto r = box.invoke("split_commit", commit_json("S", R"({"kind":"auto"})", GetParam().options));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto ids = check_answer(r);
    ASSERT_EQ(ids.size(), 2u);
    std::vector<std::string> want = {"P:1"};
    // Where the new chapters go decides the numbers of S and of the two new ones. Either way three
    // chapters fill the places 2 to 4, and s1 and Z move on to 5 and 6.
    if (GetParam().new_first) {
        want.insert(want.end(), {ids[0] + ":2", ids[1] + ":3", "S:4"});
    } else {
        want.insert(want.end(), {"S:2", ids[0] + ":3", ids[1] + ":4"});
    }
    want.insert(want.end(), {"s1:5", "Z:6"});
    EXPECT_EQ(layout("b"), want);

    // The source keeps its text and its child; only its update time moves.
    store::Chapter s = chapter("S");
    EXPECT_EQ(s.content_text, "第一章 一\n甲\n第二章 二\n乙");
    EXPECT_NE(s.updated_at, OLD_TIME);
    // The source and the new chapters share one time, so a single commit can be recognised by it.
    EXPECT_EQ(s.updated_at, chapter(ids[0]).created_at);
    EXPECT_EQ(chapter("s1").parent_id, std::optional<std::string>("S"));
    // P comes before the split and keeps its number and its time.
    EXPECT_EQ(chapter("P").updated_at, OLD_TIME);
}

// insertBefore counts as true when it is left out, as the first case shows. In the array form the
// values stand for deleteSource and insertBefore, in that order.
INSTANTIATE_TEST_SUITE_P(Cases, KeepSource,
                         ::testing::Values(KeepCase{"InsertBefore", R"({"deleteSource":false})", true},
                                           KeepCase{"InsertAfter", R"({"deleteSource":false,"insertBefore":false})",
                                                    false},
                                           KeepCase{"ArrayForm", "[false,false]", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Options sent as null behave as if they were left out: the source is deleted and replaced. The
// result holds the same text under a new id, and s1 loses its parent although nothing was cut.
TEST_F(SplitBook, RuleWithoutHeadingsReplacesTheSourceWithTheWholeText) {
    lay_out("只有一段文字\n没有任何标题");
    auto r = box.invoke("split_commit", commit_json("S", R"({"kind":"auto"})", "null"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto ids = check_answer(r);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(chapter(ids[0]).title, "S") << "the whole text is the chapter's own";
    EXPECT_EQ(chapter(ids[0]).content_text, "只有一段文字\n没有任何标题\n");
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"P:1", ids[0] + ":2", "s1:3", "Z:4"}));
}

// `source_text` belongs to the case because most of these refusals depend on the text being blank,
// not on the arguments.
struct Refusal {
    const char* name;
    const char* command;
    const char* source_text;
    const char* args;  // after "chapterId"
    const char* code;
    const char* message;
};

class Refusals : public SplitBook, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, AnswerTheErrorAndWriteNothing) {
    lay_out(GetParam().source_text);
    // Read after the layout and compared whole, so a changed order, time or parent would show as
    // well as a lost chapter.
    const auto before = chapters("b");
    const store::Book book_before = book("b");
    auto r = box.invoke(GetParam().command, std::string(R"({"chapterId":"S",)") + GetParam().args + "}");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.code(), GetParam().code);
    EXPECT_EQ(r.message(), GetParam().message);
    EXPECT_EQ(chapters("b"), before);
    EXPECT_EQ(book("b").updated_at, book_before.updated_at);
}

// A point past the end is not an error by itself; here it is refused because the text is blank.
// The delimiter case has real text and is refused because the rule turns off the fallback to a
// single chapter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        Refusal{"BlankTextByRule", "split_commit", " \n\n　", R"("rule":{"kind":"auto"})", "empty",
                "没有匹配到任何切分点"},
        Refusal{"DelimiterWithoutFallback", "split_commit", "甲\n乙",
                R"("rule":{"kind":"delimiter","value":"###","fallback_to_single_chapter":false})", "empty",
                "没有匹配到任何切分点"},
        Refusal{"BlankTextByPoints", "split_commit_points", "\n  \n", R"("points":[{"lineIndex":9,"title":"x"}])",
                "empty", "没有有效的切分点"},
        Refusal{"BlankTextNoPoints", "split_commit_points", "", R"("points":[])", "empty", "没有有效的切分点"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SplitCommit, MissingChapterIsNotFound) {
    // Both commands get the same object with a rule and with points. The key that a command does
    // not use is ignored, or the answer would be about the arguments and not about the chapter.
    for (const char* cmd : {"split_commit", "split_commit_points"}) {
        auto r = box.invoke(cmd, R"({"chapterId":"nope","rule":{"kind":"auto"},"points":[]})");
        EXPECT_EQ(r.exit_code, 1) << cmd;
        EXPECT_EQ(r.code(), "not_found") << cmd;
        EXPECT_EQ(r.message(), "章节不存在") << cmd;
    }
}

TEST_F(SplitCommit, ArgumentReaderRejectsBadPointsAndOptions) {
    // The library holds no chapter S, yet the answer is not "not_found": the arguments are read in
    // full before the chapter is looked up. The cases are a negative line, a missing title, an
    // object in place of the list, a number for a boolean and a key given twice.
    for (const char* args : {R"({"chapterId":"S","points":[{"lineIndex":-1,"title":"x"}]})",
                             R"({"chapterId":"S","points":[{"lineIndex":1}]})",
                             R"({"chapterId":"S","points":{"lineIndex":1,"title":"x"}})",
                             R"({"chapterId":"S","points":[],"options":{"deleteSource":1}})",
                             R"({"chapterId":"S","points":[],"options":{"deleteSource":true,"deleteSource":false}})"}) {
        auto r = box.invoke("split_commit_points", args);
        EXPECT_EQ(r.exit_code, 1) << args;
        auto v = r.json();
        // An argument error is a bare JSON string, without the code and message of the other
        // errors. The check is fatal because the next line reads that string.
        ASSERT_TRUE(v.is_string()) << r.out;
        EXPECT_NE(v.string.find("for command `split_commit_points`"), std::string::npos) << v.string;
    }
}

TEST_F(SplitBook, FailedWriteRollsEverythingBack) {
    lay_out("第一章 一\n甲\n第二章 二\n乙");
    // Two chapters in place of one move Z from 4 to 5, so the commit has to write to Z and cannot
    // finish.
    fail_writes_of("Z");  // renumbering Z fails after the source was deleted
    const auto before = chapters("b");
    auto r = box.invoke("split_commit", commit_json("S", R"({"kind":"auto"})"));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // The prefix alone is compared, as the database's own words follow it.
    EXPECT_EQ(r.code(), "db");
    EXPECT_EQ(r.message().rfind("数据库操作失败：", 0), 0u) << r.message();
    EXPECT_EQ(chapters("b"), before);
    EXPECT_EQ(book("b").updated_at, OLD_TIME);
}

// ---------------------------------------------------------------- split_commit_points

TEST_F(SplitBook, ManualPointsCutTitleAndKeepHeadings) {
    lay_out("开头的话\n　　第一节 春\n春天的内容\n第二节\n夏天的内容\n\n秋天");
    // Out of order, a duplicate line (the first received wins) and one past the end.
    auto r = box.invoke("split_commit_points",
                        points_json("S", R"([{"lineIndex":3,"title":" 夏 ","keepHeading":true},)"
                                         R"({"lineIndex":1,"title":"  "},)"
                                         R"([3,"重复"],)"
                                         R"({"lineIndex":7,"title":"越界"},)"
                                         R"({"lineIndex":5,"title":""}])"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto ids = check_answer(r);
    ASSERT_EQ(ids.size(), 4u);
    struct Want {
        const char* title;
        const char* text;
    };
    const Want want[] = {
        {"S", "开头的话\n"},              // the opening keeps the source's title
        {"第一节 春", "春天的内容\n"},      // blank title: the heading line without its indent
        {"夏", "第二节\n夏天的内容\n"},     // typed title trimmed; heading line kept
        {"章节 4", "秋天\n"},               // blank title on a blank line: its position, the opening counted
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        store::Chapter c = chapter(ids[i]);
        EXPECT_EQ(c.title, want[i].title) << i;
        EXPECT_EQ(c.content_text, want[i].text) << i;
        // Numbering starts at 2, the place the source had after P.
        EXPECT_EQ(c.sort_no, static_cast<std::int64_t>(i) + 2) << i;
    }
    auto conn = db();
    // The loaded value has two layers: the read must succeed, and the chapter inside it must be
    // absent.
    auto source = store::load_chapter(conn, "S");
    ASSERT_TRUE(source);
    EXPECT_FALSE(*source) << "the source was not deleted";
}

TEST_F(SplitBook, AdjacentPointsWithoutHeadingsLeaveAnEmptyChapter) {
    lay_out("第一行\n第二行\n内容");
    auto r = box.invoke("split_commit_points", points_json("S", R"([[0,"第一行"],[1,"第二行"]])"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto ids = check_answer(r);
    ASSERT_EQ(ids.size(), 2u);
    // The empty chapter is still written, so the user's point does not vanish; its checksum is
    // that of an empty text.
    store::Chapter empty = chapter(ids[0]);
    EXPECT_EQ(empty.content_html, "");
    EXPECT_EQ(empty.content_text, "");
    EXPECT_EQ(empty.word_count, 0);
    EXPECT_EQ(empty.checksum, core::sha256_hex(""));
    EXPECT_EQ(chapter(ids[1]).content_text, "内容\n");
}

TEST_F(SplitBook, NoValidPointGivesTheWholeText) {
    // Two lines whatever the line end, so index 2 is out of range and no point is left. Text that
    // is not blank then becomes one chapter, and the \r is gone from the stored text.
    lay_out("甲\r\n乙");
    auto r = box.invoke("split_commit_points", points_json("S", R"([{"lineIndex":2,"title":"越界"}])"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto ids = check_answer(r);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(chapter(ids[0]).title, "S");
    EXPECT_EQ(chapter(ids[0]).content_text, "甲\n乙\n");
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"P:1", ids[0] + ":2", "s1:3", "Z:4"}));
}

// ---------------------------------------------------------------- levels

struct LevelCase {
    // `point_levels` are the levels sent with the points; `levels` and `parents` are what the new
    // rows must hold, one entry per point and in the same order. "#0" is the first new chapter.
    const char* name;
    const char* source_parent;  // "" top level
    std::int64_t source_level;
    std::vector<int> point_levels;
    std::vector<std::int64_t> levels;
    std::vector<std::string> parents;  // "" none, "#k" the k-th new chapter, else a chapter id
};

class Levels : public SplitBook, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(Levels, NewChaptersFormTheTreeOfTheirLevels) {
    const LevelCase& c = GetParam();
    lay_out("一\n二\n三\n四\n五", c.source_parent, c.source_level);
    std::string points = "[";
    // For the levels 1 and 2 this builds [[0,"t0",1],[1,"t1",2]].
    for (std::size_t i = 0; i < c.point_levels.size(); ++i) {
        if (i) points += ",";
        points += "[" + std::to_string(i) + ",\"t" + std::to_string(i) + "\"," + std::to_string(c.point_levels[i]) + "]";
    }
    points += "]";
    auto r = box.invoke("split_commit_points", points_json("S", points));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto ids = check_answer(r);
    ASSERT_EQ(ids.size(), c.levels.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        store::Chapter ch = chapter(ids[i]);
        EXPECT_EQ(ch.level, c.levels[i]) << i;
        std::string want = c.parents[i];
        // The new ids are known just now, so "#1" is turned into ids[1] here; other values are
        // compared as they stand.
        if (!want.empty() && want[0] == '#') want = ids[std::stoul(want.substr(1))];
        EXPECT_EQ(ch.parent_id.value_or(""), want) << i;
    }
}

// Sent levels count from the source's own once a first-level point exists: under a source at level
// 3, the points 2, 1, 2 become 2, 3, 4. The leading 2 has no first-level chapter to belong to, so
// it keeps its number and takes the source's parent. A new first-level point also ends the reach
// of the second-level one before it, so in 1, 2, 1, 3 the last goes under #2 and not under #1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Levels,
    ::testing::Values(
        LevelCase{"TopLevelOneTwoTwoOne", "", 1, {1, 2, 2, 1}, {1, 2, 2, 1}, {"", "#0", "#0", ""}},
        LevelCase{"NestedSourceAllFirstLevel", "P", 2, {1, 1}, {2, 2}, {"P", "P"}},
        LevelCase{"SecondLevelBeforeAnyFirst", "", 1, {2, 1}, {2, 1}, {"", ""}},
        LevelCase{"SecondLevelFirstUnderNestedSource", "P", 3, {2, 1, 2}, {2, 3, 4}, {"P", "P", "#1"}},
        LevelCase{"LevelsBelowOneAreOne", "", 1, {0, -3}, {1, 1}, {"", ""}},
        LevelCase{"ThirdLevelUnderSecond", "P", 2, {1, 2, 3, 3}, {2, 3, 4, 4}, {"P", "#0", "#1", "#1"}},
        LevelCase{"ThirdLevelUnderFirstOnly", "", 1, {1, 4}, {1, 4}, {"", "#0"}},
        LevelCase{"ThirdLevelWithoutAnchor", "P", 2, {3, 1}, {3, 2}, {"P", "P"}},
        LevelCase{"FirstLevelClearsSecondAnchor", "", 1, {1, 2, 1, 3}, {1, 2, 1, 3}, {"", "#0", "", "#2"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kordo::testing
