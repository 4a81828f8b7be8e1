#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "epub-core/tests/split_test_util.hpp"

#include "epub-core/src/split.hpp"

namespace kordo::core {
namespace {

using testing::repeat;

std::string lines(std::initializer_list<std::string> ls) {
    std::string out;
    for (const auto& l : ls) {
        out += l;
        out += '\n';
    }
    return out;
}

// title|level for each chapter, "*" marking chapters without a heading.
std::vector<std::string> outline(const std::vector<SplitSegment>& segs) {
    std::vector<std::string> out;
    for (const auto& s : segs) {
        out.push_back(fmt::format("{}|{}{}", s.chapter.title, s.chapter.level, s.chapter.has_heading ? "" : "*"));
    }
    return out;
}

std::vector<std::string> outline(std::string text, const SplitRule& rule) {
    return outline(split_text(std::move(text), rule).segments);
}

std::string body(const SplitResult& r, std::size_t i) {
    const auto& s = r.segments.at(i);
    return r.text.substr(s.body_start, s.body_end - s.body_start);
}

using V = std::vector<std::string>;

const std::string BODY = repeat("他走了很远的路。", 5);

TEST(AutoSplit, ChineseChaptersNestedInVolumes) {
    std::string text = lines({"第一卷 风云", "第一章 出发", BODY, "第一节 清晨", BODY, "第二章 归来", BODY, "第二卷",
                              "第3章 再会", BODY, "序章", BODY});
    // Front and back matter after a volume's heading is that volume's.
    EXPECT_EQ(outline(text, SplitRuleAuto{}),
              (V{"第一卷 风云|1", "第一章 出发|2", "第一节 清晨|3", "第二章 归来|2", "第二卷|1", "第3章 再会|2",
                 "序章|2"}));

    // Without volume lines the text is flat.
    text = lines({"第一章 出发", BODY, "第一节 清晨", BODY, "第二章 归来", BODY, "序章", BODY});
    EXPECT_EQ(outline(text, SplitRuleAuto{}), (V{"第一章 出发|1", "第一节 清晨|2", "第二章 归来|1", "序章|1"}));
}

// Parts and volumes over chapters in each language's forms, their front and
// back matter inside them; and where headings in words and numbered or Roman
// lines both head text, the many are chapters and the few their parts, while
// a numbered list inside a chapter makes none.
TEST(AutoSplit, PartsOverChapters) {
    const auto numbered = [](int from, int to, std::string_view form) {
        std::vector<std::string> out;
        for (int n = from; n <= to; ++n) {
            out.push_back(fmt::format(fmt::runtime(form), n));
            out.push_back(BODY);
        }
        return out;
    };
    const auto roman = [](int n) {
        static const char* r[] = {"", "I", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX", "X"};
        return std::string(r[n]);
    };
    const auto joined = [](std::vector<std::vector<std::string>> parts) {
        std::string out;
        for (const auto& p : parts) {
            for (const auto& l : p) out += l + "\n\n";
        }
        return out;
    };
    std::vector<std::string> part_one{"PART ONE"}, part_two{"PART TWO"};
    V roman_outline{"PART ONE|1"};
    for (int n = 1; n <= 10; ++n) {
        (n <= 5 ? part_one : part_two).insert((n <= 5 ? part_one : part_two).end(), {roman(n), "It was late. " + BODY});
        if (n == 6) roman_outline.push_back("PART TWO|1");
        roman_outline.push_back(roman(n) + "|2");
    }
    V bu{"第一部 风起|1"};
    for (int n = 1; n <= 24; ++n) {
        if (n == 13) bu.push_back("第二部 云涌|1");
        bu.push_back(fmt::format("{}. 第{}段路|2", n, n));
    }
    struct Case {
        std::string name;
        std::string text;
        V outline;
    };
    const std::vector<Case> cases{
        {"PartsOverRomanChapters", joined({part_one, part_two}), roman_outline},
        {"ChineseBuOverNumberedChapters",
         joined({{"第一部 风起"}, numbered(1, 12, "{0}. 第{0}段路"), {"第二部 云涌"}, numbered(13, 24, "{0}. 第{0}段路")}), bu},
        {"NumberedListInsideAChapter",
         lines({"第一章 规矩", BODY, "1. 不得迟到", "2. 不得早退", "3. 不得喧哗", "4. 按时交作业", "5. 爱护公物", BODY,
                "第二章 开学", BODY}),
         {"第一章 规矩|1", "第二章 开学|1"}},
        // Items set as paragraphs, each wrapped onto a line of its own.
        {"WrappedNumberedListItems",
         lines({"第一章 规矩", BODY, "", "1. " + repeat("迟", 20), "到。", "", "2. " + repeat("早", 20), "退。", "",
                "3. " + repeat("喧", 20), "哗。", "", BODY, "第二章 开学", BODY}),
         {"第一章 规矩|1", "第二章 开学|1"}},
        // Items whose first lines wrap by turns: the long ones match no
        // numbered line, and the short ones between them stay items.
        {"ListItemsWhoseFirstLinesWrapByTurns",
         lines({"Chapter 1", BODY, "", "1. Submission of contributions shall be under the terms and", "conditions.", "",
                "2. You may extract a single document from", "such a collection.", "",
                "3. It may happen that this requirement contradicts the license", "restrictions.", "",
                "4. The System Libraries of an executable", "work include anything.", "",
                "5. For the developers and authors protection the license explains", "no warranty.", "",
                "6. A separable portion of the object code", "need not be included.", "", "Chapter 2", BODY}),
         {"Chapter 1|1", "Chapter 2|1"}},
        {"NumberedListItemsEndingSentences",
         lines({"第一章 规矩", BODY, "1. 不得迟到。", BODY, "2. 不得早退。", BODY, "3. 不得喧哗。", BODY, "第二章 开学", BODY}),
         {"第一章 规矩|1", "第二章 开学|1"}},
        {"EnglishPartsAndBooks",
         lines({"Prologue", BODY, "Part One", "Chapter 1", BODY, "Chapter 2", BODY, "Epilogue", BODY, "Book II",
                "Chapter 3", BODY}),
         {"Prologue|1", "Part One|1", "Chapter 1|2", "Chapter 2|2", "Epilogue|2", "Book II|1", "Chapter 3|2"}},
        {"ChineseVolumeKeepsItsMatter",
         lines({"第一卷 风云", "序章", BODY, "第一章 出发", BODY, "尾声", BODY, "第二卷 归来", "第二章 重逢", BODY, "后记",
                BODY}),
         {"第一卷 风云|1", "序章|2", "第一章 出发|2", "尾声|2", "第二卷 归来|1", "第二章 重逢|2", "后记|2"}},
        {"EnglishPartsAlone", lines({"Part One", BODY, "Part Two", BODY}), {"Part One|1", "Part Two|1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(outline(c.text, SplitRuleAuto{}), c.outline) << c.name;
}

// The lines the automatic rule takes for a heading of its strong forms,
// wherever they stand (the PDF reader keeps them apart from the text).
TEST(AutoSplit, AutoHeadingLines) {
    for (const auto& [line, heading] : std::vector<std::pair<std::string, bool>>{
             {"第一卷 玉颜不及寒鸦色", true}, {"　第十二回 风雪夜归人", true}, {"第三节", true}, {"序章", true},
             {"Chapter 3 The Storm", true}, {"제3장 시작", true},
             {"第三章里他说过的那些话", false}, {"第五节体育课", false}, {"“第一章 出发”", false},
             {"第一章 " + repeat("很长", 20), false}, {"IV", false}, {"3. 参数", false}, {"第一章 出发……12", false},
         }) {
        EXPECT_EQ(is_auto_heading_line(line), heading) << line;
    }
    // A volume heading right after a paragraph's short last line, with no blank line between.
    const std::string text = lines({"第一章 出发", BODY, "她说。", "第一卷 玉颜不及寒鸦色", "第二章 春水", BODY});
    EXPECT_EQ(outline(text, SplitRuleAuto{}), (V{"第一章 出发|2", "第一卷 玉颜不及寒鸦色|1", "第二章 春水|2"}));
}

TEST(AutoSplit, ContentsBlockDroppedAndLeadingTextBecomesPreface) {
    std::string text = lines({"书名", "目录"});
    for (int i = 1; i <= 5; ++i) text += fmt::format("第{}章 标题{}\n", i, i);
    for (int i = 1; i <= 5; ++i) text += fmt::format("第{}章 标题{}\n{}\n", i, i, repeat("正文内容。", 80));
    auto r = split_text(text, SplitRuleAuto{});
    EXPECT_EQ(outline(r.segments),
              (V{"前言|1*", "第1章 标题1|1", "第2章 标题2|1", "第3章 标题3|1", "第4章 标题4|1", "第5章 标题5|1"}));
    EXPECT_EQ(r.segments[0].chapter.line_index, std::optional<std::uint64_t>(0));
    EXPECT_EQ(r.segments[1].chapter.line_index, std::optional<std::uint64_t>(7));
    // The heading line is left out of the body by default.
    EXPECT_EQ(body(r, 1), repeat("正文内容。", 80) + "\n");
}

TEST(AutoSplit, BareHeadingsTakeTheNextLineAsTitle) {
    std::string text = lines({"第十二章", "", "风起云涌", BODY, "第十三章", "他走了。", BODY});
    auto r = split_text(text, SplitRuleAuto{});
    EXPECT_EQ(outline(r.segments), (V{"第十二章 风起云涌|1", "第十三章|1"}));
    EXPECT_EQ(body(r, 0), BODY + "\n");
    EXPECT_EQ(body(r, 1), "他走了。\n" + BODY + "\n");

    SplitRuleAuto keep{true, true};
    r = split_text(text, keep);
    EXPECT_EQ(body(r, 0), "第十二章\n\n风起云涌\n" + BODY + "\n");
}

TEST(AutoSplit, OtherLanguageProfiles) {
    struct Case {
        std::string text;
        V outline;
    };
    std::vector<Case> cases{
        {lines({"Prologue", "It began.", "Chapter 1", "The Start", "Text.", "CHAPTER TWO: Onward", "Text.",
                "Section 1", "Text."}),
         {"Prologue|1", "Chapter 1 The Start|1", "CHAPTER TWO: Onward|1", "Section 1|2"}},
        // A dotted section number opening a wrapped line is a reference, not a section.
        {lines({"Chapter 1", "Text.", "Section 10.2) or under the terms", "of a Secondary License.", "Chapter 2",
                "Text.", "Section 3. Terms", "Text."}),
         {"Chapter 1|1", "Chapter 2|1", "Section 3. Terms|2"}},
        {lines({"I", "Text one.", "II", "Text two.", "III", "Text three."}), {"I|1", "II|1", "III|1"}},
        {lines({"I", "Text one.", "II", "Text two."}), {"全文|1*"}},
        {lines({"제1장 시작", "본문", "제2장", "끝"}), {"제1장 시작|1", "제2장 끝|1"}},
        {lines({"บทที่ 1", "ข้อความ", "บทที่ ๒", "ข้อความ"}), {"บทที่ 1|1", "บทที่ ๒|1"}},
        {lines({"Chapitre 1", "Texte.", "Chapitre II", "Texte."}), {"Chapitre 1|1", "Chapitre II|1"}},
        {lines({"1. 开始", "正文", "2. 继续", "正文", "（三）、结束", "正文", "（四）不算", "正文"}), {"1. 开始|1", "2. 继续|1", "（三）、结束|1"}},
        // Dotted section numbers in the body are no chapters.
        {lines({"9.7.5. 把大文件分成多个小文件", "正文", "9.7.6. 合并小文件", "正文", "9.8 收尾", "正文"}), {"全文|1*"}},
        // A tie goes to the earlier profile.
        {lines({"第一章", "正文。", "Chapter 1", "Text.", "第二章", "正文。", "Chapter 2", "Text."}),
         {"第一章|1", "第二章|1"}},
        // Section lines alone never win.
        {lines({"第一节", "正文。", "第二节", "正文。"}), {"全文|1*"}},
        {lines({"第一章 出发", "正文。"}), {"全文|1*"}},
    };
    for (const auto& c : cases) EXPECT_EQ(outline(c.text, SplitRuleAuto{}), c.outline) << c.text;
}

// A line the layout sets apart (larger, centred) is a heading in any
// language's form, though the book's headings are of another; a line of
// another form that the layout does not set apart stays text.
TEST(AutoSplit, HeadingsTheLayoutSetsApartInAnyForm) {
    const auto apart = [](std::initializer_list<std::string_view> set) {
        return HeadingLayout([set = std::vector<std::string_view>(set)](std::string_view line) {
            return std::find(set.begin(), set.end(), line) != set.end();
        });
    };
    const HeadingLayout any = [](std::string_view) { return true; };
    auto split = [&](const std::string& text, const HeadingLayout& set) {
        return outline(split_text_auto(text, SplitRuleAuto{}, any, set).segments);
    };
    const std::string text = lines({"第1章 山中", BODY, "第十二回 风雪", BODY, "Chapter 3 The Storm", BODY,
                                    "Part 2 of it", BODY, "第十回", BODY});
    EXPECT_EQ(split(text, apart({"Chapter 3 The Storm", BODY})),
              (V{"第1章 山中|1", "第十二回 风雪|1", "Chapter 3 The Storm|1", "第十回|1"}));
    EXPECT_EQ(split(text, apart({})), (V{"第1章 山中|1", "第十二回 风雪|1", "第十回|1"}));
    // Under volumes a chapter of another form is a chapter; without any
    // heading of the book's own, the one set apart still is one.
    EXPECT_EQ(split(lines({"第一卷 风云", "第一章 出发", BODY, "Chapter 2", BODY, "第二章 归来", BODY}), apart({"Chapter 2"})),
              (V{"第一卷 风云|1", "第一章 出发|2", "Chapter 2|2", "第二章 归来|2"}));
    EXPECT_EQ(split(lines({"前面的话。", "Chapter 1 Rain", BODY}), apart({"Chapter 1 Rain"})),
              (V{"前言|1*", "Chapter 1 Rain|1"}));
    // A volume's name run on after its number with no gap is a volume where
    // the page sets the line apart, over the chapters; in the text it is the
    // start of a sentence.
    const std::string volumes =
        lines({"第一卷乡书不可寄", "第1章 山中", BODY, "第2章 风雪", BODY, "第二卷长安一片月", "第3章 归来", BODY});
    EXPECT_EQ(split(volumes, apart({"第一卷乡书不可寄", "第二卷长安一片月"})),
              (V{"第一卷乡书不可寄|1", "第1章 山中|2", "第2章 风雪|2", "第二卷长安一片月|1", "第3章 归来|2"}));
    EXPECT_EQ(split(volumes, apart({})), (V{"前言|1*", "第1章 山中|1", "第2章 风雪|1", "第3章 归来|1"}));
    // Numbered lists of wrapped items outnumber the book's one chapter and
    // its front and back matter: they head no text and make no chapters;
    // the headings set apart are the book's.
    const std::string items = lines({"", "1. " + repeat("迟", 20), "到。", "", "2. " + repeat("早", 20), "退。", "",
                                     "3. " + repeat("喧", 20), "哗。", ""});
    EXPECT_EQ(split(lines({"序章", BODY, items, "第一章 规矩", BODY, items, "尾声", BODY, items}),
                    apart({"序章", "第一章 规矩", "尾声"})),
              (V{"序章|1", "第一章 规矩|1", "尾声|1"}));
    // A book of named chapters, too few numbered ones among them to win,
    // and a numbered list of one-line items: the headings the page sets
    // apart are its chapters, the items none.
    const std::string named = lines({"序章", BODY, "", "1. 若模式是行缓冲。", "", "2. 因此应该只在需要时采用。", "",
                                     "3. 这个选项越过了默认域。", "", BODY, "第一章 开学", BODY, "尾声", BODY});
    EXPECT_EQ(split(named, apart({"序章", "第一章 开学", "尾声"})), (V{"序章|1", "第一章 开学|1", "尾声|1"}));
}

TEST(AutoSplit, CandidateLinesLengthQuotesAndContentsLines) {
    std::string h80 = "第一章 " + repeat("字", 76);
    std::string h81 = "第二章 " + repeat("字", 77);
    EXPECT_EQ(outline(lines({h80, BODY, h81, BODY, "第三章", BODY}), SplitRuleAuto{}), (V{h80 + "|1", "第三章|1"}));
    // Quoted lines and contents lines are never headings.
    EXPECT_EQ(outline(lines({"「第一章」", BODY, "第二章……5", BODY, "第三章", BODY}), SplitRuleAuto{}), (V{"全文|1*"}));
}

TEST(AutoSplit, EmptyBlankAndLineBreaks) {
    EXPECT_TRUE(split_text("", SplitRuleAuto{}).segments.empty());
    EXPECT_TRUE(split_text(" \n　\n", SplitRuleAuto{}).segments.empty());
    auto r = split_text("正文\r\n第一章 出发\r\n甲\r第二章 归来\r\n乙", SplitRuleAuto{});
    EXPECT_EQ(r.text, "正文\n第一章 出发\n甲\n第二章 归来\n乙");
    ASSERT_EQ(r.segments.size(), 3u);
    EXPECT_EQ(r.segments[1].chapter.start, 10u);
    EXPECT_EQ(r.segments[1].chapter.end, 12u);
    EXPECT_EQ(body(r, 2), "乙");
}

TEST(SmartSplit, LevelsAndHeadingOnlyLines) {
    SplitRuleSmart rule{"第", "章", NumeralKind::chinese, false, false, true, std::nullopt};
    std::string text = lines({"第十二章 风起", BODY, "第十三章", BODY, "第14章", BODY});
    EXPECT_EQ(outline(text, rule), (V{"第十二章 风起|1", "第十三章|1"}));
    rule.only_heading_line = true;
    EXPECT_EQ(outline(text, rule), (V{"前言|1*", "第十三章|1"}));

    SplitRuleSmart nested{"第", "卷", NumeralKind::any, false, false, true, std::string("章")};
    text = lines({"第一卷", BODY, "第三章", BODY, "第一节", BODY});
    EXPECT_EQ(outline(text, nested), (V{"第一卷|1", "第三章|2", "第一节|3"}));
    // A sub-suffix equal to the suffix gives no level 2 and so no level 3.
    SplitRuleSmart same{"第", "章", NumeralKind::any, false, false, true, std::string(" 章")};
    EXPECT_EQ(outline(lines({"第一章", BODY, "第一节", BODY}), same), (V{"第一章|1"}));
}

TEST(SmartSplit, LiteralPrefixAndQuotes) {
    SplitRuleSmart bracket{"[", "]", NumeralKind::arabic, false, false, true, std::nullopt};
    EXPECT_EQ(outline(lines({"[1] 起", BODY, "[2] 终", BODY, "1] x"}), bracket), (V{"[1] 起|1", "[2] 终|1"}));

    SplitRuleSmart quoted{"“第", "章", NumeralKind::any, false, false, true, std::nullopt};
    std::string text = lines({"“第一章”", BODY, "“第二章”", BODY});
    EXPECT_EQ(outline(text, quoted).size(), 2u);
    quoted.ignore_quotes = true;
    EXPECT_EQ(outline(text, quoted), (V{"全文|1*"}));
}

TEST(FeatureSplit, PatternCaseAndErrors) {
    std::string text = lines({"CHAPTER one", BODY, "chapter two", BODY});
    EXPECT_EQ(outline(text, SplitRuleFeature{"^chapter", false}), (V{"前言|1*", "chapter two|1"}));
    EXPECT_EQ(outline(text, SplitRuleFeature{"^chapter", true}), (V{"CHAPTER one|1", "chapter two|1"}));
    // Headings are kept in the body in this mode.
    auto r = split_text(text, SplitRuleFeature{"chapter", true});
    EXPECT_EQ(body(r, 1), "chapter two\n" + BODY + "\n");

    r = split_text(text, SplitRuleFeature{"(", false});
    EXPECT_TRUE(r.segments.empty());
    ASSERT_TRUE(r.pattern_error.has_value());
    EXPECT_FALSE(r.pattern_error->empty());
}

TEST(FeatureSplit, CatastrophicPatternFailsInsteadOfHanging) {
    std::string text = lines({"第一章", repeat("a", 5000) + "!", "第二章"});
    auto r = split_text(text, SplitRuleFeature{"(a+)+$", false});
    EXPECT_TRUE(r.segments.empty());
    EXPECT_TRUE(r.pattern_error.has_value());

    SplitRuleDelimiter d{"regex", "(a+)+$", false, false, false, true};
    r = split_text(text, d);
    EXPECT_EQ(outline(r.segments), (V{"整本书（未拆分）|1*"}));
    EXPECT_TRUE(r.pattern_error.has_value());
}

TEST(DelimiterSplit, StandaloneLinesAndTitles) {
    SplitRuleDelimiter rule{"text", " *** ", true, true, false, true};
    std::string text = lines({"序幕的文字", "***", "第一段", "　***", "*** ", "a *** b", "***", "***"});
    auto r = split_text(text, rule);
    EXPECT_EQ(outline(r.segments), (V{"序幕的文字|1*", "第一段|1", "*** |1", "第 4 章|1", "第 5 章|1"}));
    EXPECT_EQ(r.segments[0].chapter.line_index, std::optional<std::uint64_t>(0));
    EXPECT_EQ(r.segments[1].chapter.heading_line, "***");
    EXPECT_EQ(r.segments[2].chapter.heading_line, "***");
    EXPECT_EQ(body(r, 1), "第一段\n");
    EXPECT_EQ(body(r, 2), "*** \na *** b\n");
    EXPECT_EQ(body(r, 3), "");

    // A line that holds more than the delimiter is text: it stays, first in
    // the body after the cut, by text and by expression alike.
    rule.only_standalone_line = false;
    const std::string inside = lines({"x", "他走了。*** 后事如何", "y", "***"});
    r = split_text(inside, rule);
    EXPECT_EQ(outline(r.segments), (V{"x|1*", "他走了。*** 后事如何|1", "第 3 章|1"}));
    EXPECT_EQ(body(r, 1), "他走了。*** 后事如何\ny\n");
    EXPECT_EQ(body(r, 2), "");
    r = split_text(inside, SplitRuleDelimiter{"regex", "\\*{3}", false, true, false, true});
    EXPECT_EQ(body(r, 1), "他走了。*** 后事如何\ny\n");
    EXPECT_EQ(body(r, 2), "");

    rule.keep_delimiter_as_heading = true;
    EXPECT_EQ(outline(lines({"x", "a *** b", "y"}), rule), (V{"x|1*", "a *** b|1"}));
    // Quoted lines are skipped unless asked otherwise.
    EXPECT_EQ(outline(lines({"“a *** b”", "y"}), rule), (V{"整本书（未拆分）|1*"}));
    rule.ignore_quotes = false;
    EXPECT_EQ(outline(lines({"“a *** b”", "y"}), rule), (V{"“a *** b”|1"}));
}

TEST(DelimiterSplit, RegexFallbackAndBlankValue) {
    SplitRuleDelimiter rule{"regex", "^-{3,}$", true, true, false, true};
    EXPECT_EQ(outline(lines({"甲", "  ----", "乙"}), rule), (V{"甲|1*", "乙|1"}));

    rule.mode = "Regex";  // only "regex" reads the value as an expression
    EXPECT_EQ(outline(lines({"甲", "----", "乙"}), rule), (V{"整本书（未拆分）|1*"}));

    rule.mode = "regex";
    rule.value = "(";
    auto r = split_text(lines({"甲", "(", "乙"}), rule);
    EXPECT_EQ(outline(r.segments), (V{"整本书（未拆分）|1*"}));
    EXPECT_TRUE(r.pattern_error.has_value());

    rule.fallback_to_single_chapter = false;
    EXPECT_TRUE(split_text(lines({"甲", "(", "乙"}), rule).segments.empty());
    rule.mode = "text";
    rule.value = "  ";
    rule.fallback_to_single_chapter = true;
    EXPECT_EQ(outline(lines({"甲", "  ", "乙"}), rule), (V{"整本书（未拆分）|1*"}));
}

TEST(FixedSplit, LimitsSentenceEndsAndParagraphs) {
    auto r = split_text(repeat("字", 120), SplitRuleFixedChars{10, true});
    ASSERT_EQ(outline(r.segments), (V{"第 1 节|1*", "第 2 节|1*", "第 3 节|1*"}));
    EXPECT_EQ(r.segments[1].chapter.start, 50u);
    EXPECT_EQ(r.segments[2].chapter.end, 120u);
    EXPECT_EQ(r.segments[2].chapter.chars, 20u);
    EXPECT_FALSE(r.segments[0].chapter.line_index.has_value());

    // After the last "。" before the limit.
    std::string text = repeat("字", 20) + "。" + repeat("字", 20) + "。" + repeat("字", 30);
    r = split_text(text, SplitRuleFixedChars{50, true});
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(body(r, 0), repeat("字", 20) + "。" + repeat("字", 20) + "。");
    EXPECT_EQ(r.segments[1].chapter.start, 42u);

    // Between two line breaks: the chunk keeps the first.
    text = repeat("字", 30) + "\n\n" + repeat("字", 30);
    r = split_text(text, SplitRuleFixedChars{50, true});
    EXPECT_EQ(body(r, 0), repeat("字", 30) + "\n");
    EXPECT_EQ(body(r, 1), "\n" + repeat("字", 30));

    // A sentence end at the limit itself counts; a text ending at the limit is one chunk.
    r = split_text(repeat("字", 49) + "。" + "尾", SplitRuleFixedChars{50, true});
    EXPECT_EQ(body(r, 0), repeat("字", 49) + "。");
    EXPECT_EQ(split_text(repeat("字", 50), SplitRuleFixedChars{50, true}).segments.size(), 1u);

    EXPECT_TRUE(split_text("", SplitRuleFixedChars{50, true}).segments.empty());
    EXPECT_EQ(split_text("   ", SplitRuleFixedChars{50, true}).segments.size(), 1u);
}

TEST(SplitText, EmptyAndBlankTextInEveryMode) {
    std::vector<SplitRule> rules{SplitRuleAuto{}, SplitRuleSmart{"第", "章", NumeralKind::any, false, false, true, std::nullopt}, SplitRuleFeature{"x"},
                                 SplitRuleDelimiter{"text", "***"}};
    for (const auto& rule : rules) {
        EXPECT_TRUE(split_text("", rule).segments.empty());
        EXPECT_TRUE(split_text(" \n\t\n", rule).segments.empty());
    }
    auto chapters = split_text_chapters(lines({"第一章", "甲", "第二章", "乙"}), SplitRuleAuto{});
    ASSERT_EQ(chapters.size(), 2u);
    EXPECT_EQ(chapters[1].context_before, (V{"第一章", "甲"}));
}

// A flood of heading lines with nothing between them (a few bytes each, a
// tiny compressed file) would make one empty chapter per line: past the bound
// the empty ones go, and a text that still cuts into too many is refused.
TEST(SplitBound, EmptyChaptersOfAHeadingFloodGoAndTooManyAreRefused) {
    SplitRuleDelimiter rule;
    rule.value = "#";
    rule.only_standalone_line = true;
    rule.keep_delimiter_as_heading = true;
    const std::size_t n = MAX_SPLIT_CHAPTERS + 1;
    std::string flood = "前言\n";
    for (std::size_t i = 0; i < n; ++i) flood += "#\n";
    flood += "#\n尾声\n";
    const SplitResult kept = split_text(flood, rule);
    ASSERT_EQ(kept.segments.size(), 2u);  // the preface and the one chapter with a body
    EXPECT_EQ(body(kept, 1), "尾声\n");
    EXPECT_FALSE(chapter_limit_error(kept.segments.size()));

    std::string full;
    for (std::size_t i = 0; i < n; ++i) full += "#\nx\n";
    const SplitResult many = split_text(full, rule);
    EXPECT_EQ(many.segments.size(), n);
    EXPECT_EQ(chapter_limit_error(many.segments.size()).value_or(""),
              "章节数超过 100000，无法导入：请调整切分规则或拆分文件");
    EXPECT_FALSE(chapter_limit_error(MAX_SPLIT_CHAPTERS));

    // Headings alone: nothing is left, and the bound is what to say.
    std::string bare;
    for (std::size_t i = 0; i < n; ++i) bare += "#\n";
    const SplitResult none = split_text(bare, rule);
    EXPECT_TRUE(none.segments.empty());
    EXPECT_EQ(none.cut, n);
    EXPECT_EQ(chapter_limit_error(none).value_or(""), "章节数超过 100000，无法导入：请调整切分规则或拆分文件");
    EXPECT_FALSE(chapter_limit_error(kept));
}

// The heading modes leave the empty chapters of a flood out while cutting,
// not after: what they keep and how many they say they cut are the same.
TEST(SplitBound, HeadingModesLeaveOutEmptyChaptersOfAFlood) {
    SplitRuleAuto automatic;
    automatic.keep_heading = false;
    SplitRuleSmart smart;
    smart.prefix = "第";
    smart.suffix = "章";
    smart.keep_heading = false;
    const std::size_t n = MAX_SPLIT_CHAPTERS + 1;
    std::string flood = "开头的话\n";
    for (std::size_t i = 1; i <= n; ++i) flood += fmt::format("第{}章\n", i);
    flood += "第一百万章 终\n最后一段\n";
    for (const SplitRule& rule : {SplitRule{automatic}, SplitRule{smart}}) {
        SCOPED_TRACE(rule.index());
        const SplitResult kept = split_text(flood, rule);
        ASSERT_EQ(kept.segments.size(), 2u);
        EXPECT_EQ(kept.segments[0].chapter.title, "前言");
        EXPECT_EQ(kept.segments[1].chapter.title, "第一百万章 终");
        EXPECT_EQ(body(kept, 1), "最后一段\n");
        EXPECT_EQ(kept.cut, n + 2);
        EXPECT_FALSE(chapter_limit_error(kept));
    }
}

}  // namespace
}  // namespace kordo::core
