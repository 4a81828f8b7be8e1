/*
 * Checks the steps that cut a plain text into chapters, from line offsets up to the JSON written
 * for one chapter. The line index gives positions in characters and in bytes, and the other steps
 * look lines up through it. Heading candidates are thinned by drop_toc_heading_runs and given
 * titles by merge_heading_title; for both, a Doc collects text and candidates together, and its
 * finish() must run after the last add(). The build_split_chapters tests write their headings by
 * hand, so they do not depend on the two earlier steps. The remaining tests cover the small
 * helpers for titles, context lines, line kinds and cut points.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "epub-core/tests/split_test_util.hpp"

#include "epub-core/src/split_chapters.hpp"
#include "epub-core/tests/case_names.hpp"

namespace kordo::core {
namespace {

using testing::repeat;

// A line break ends one line and opens the next, so "a\nb\n" has a third, empty line, and even the
// empty text has one line. The total counts the breaks as well: two letters and two breaks make 4.
TEST(LineIndex, OffsetsInCharactersAndBytes) {
    auto idx = build_line_index("a\nb\n");
    ASSERT_EQ(idx.line_count(), 3u);
    EXPECT_EQ(idx.total_chars, 4u);
    EXPECT_EQ(idx.char_len[2], 0u);

    idx = build_line_index("");
    ASSERT_EQ(idx.line_count(), 1u);
    EXPECT_EQ(idx.total_chars, 0u);

    // Characters are scalar values: "中" is three bytes, "😀" four, each one character.
    idx = build_line_index("中文\n😀x\n");
    // A start includes the breaks before it, a length leaves out the line's own break. In
    // characters the second line starts at 0 + 2 + 1 = 3 and the third at 3 + 2 + 1 = 6; in bytes
    // at 0 + 6 + 1 = 7 and 7 + 5 + 1 = 13.
    EXPECT_EQ(idx.char_start, (std::vector<std::uint64_t>{0, 3, 6}));
    EXPECT_EQ(idx.char_len, (std::vector<std::uint64_t>{2, 2, 0}));
    EXPECT_EQ(idx.byte_start, (std::vector<std::uint64_t>{0, 7, 13}));
    EXPECT_EQ(idx.byte_len, (std::vector<std::uint64_t>{6, 5, 0}));
    EXPECT_EQ(idx.total_chars, 6u);
    EXPECT_EQ(idx.total_bytes, 13u);
}

// Candidates on the given lines of a text built line by line.
struct Doc {
    std::string text;
    LineIndex index;
    std::vector<HeadingCandidate> candidates;

    // Level 0 marks plain text; a higher level also records a candidate. The candidate takes
    // line_count before it is raised, which is the line's zero-based index. The line must not hold
    // a break itself, or later candidates would point at the wrong lines.
    void add(std::string line, std::int32_t level = 0) {
        if (level > 0) candidates.push_back({line, line_count, level});
        text += line;
        text += '\n';
        ++line_count;
    }
    // The index describes the text as it stands now, so lines added afterwards would be missing
    // from it.
    void finish() { index = build_line_index(text); }
    // Lines added so far, and so the index of the next one. The finished index has one line more,
    // the empty one after the last break.
    std::size_t line_count = 0;
};

// Reduces candidates to their line indexes. A contents entry and its chapter can carry the same
// title, so only the line shows which of the two was kept.
std::vector<std::size_t> lines_of(const std::vector<HeadingCandidate>& c) {
    std::vector<std::size_t> out;
    for (const auto& h : c) out.push_back(h.line_index);
    return out;
}

TEST(DropTocHeadingRuns, ContentsBlockDroppedRealChaptersKept) {
    Doc d;
    d.add("目录");
    for (int i = 1; i <= 30; ++i) d.add(fmt::format("第{}章 标题", i), 1);
    std::vector<std::size_t> real;
    for (int i = 1; i <= 30; ++i) {
        real.push_back(d.line_count);
        d.add(fmt::format("第{}章 标题", i), 1);
        d.add(repeat("正文", 200));
    }
    d.finish();
    EXPECT_EQ(lines_of(drop_toc_heading_runs(d.candidates, d.text, d.index)), real);
}

// Short chapters are only taken for contents entries when a long one stands beside them for
// comparison. Here all five are equally short, so dropping them would leave the book without
// chapters.
TEST(DropTocHeadingRuns, ShortChaptersKeptWhenNoneIsLong) {
    Doc d;
    for (int i = 1; i <= 5; ++i) {
        d.add(fmt::format("第{}章", i), 1);
        d.add(repeat("字", 299 - 1));  // gap 299 with the line break
    }
    d.finish();
    EXPECT_EQ(drop_toc_heading_runs(d.candidates, d.text, d.index).size(), 5u);
}

TEST(DropTocHeadingRuns, RunsBreakAtOtherLevelsAndAtTheEnd) {
    Doc d;
    // Contents listing volumes and chapters: volume entries survive as runs of one.
    d.add("第一卷", 1);
    d.add("第一章", 2);
    d.add("第二章", 2);
    d.add("第二卷", 1);
    d.add("第三章", 2);
    d.add("第四章", 2);
    // Taken before the heading is added, so it is that heading's own line, 6. It has the same
    // level as the run just above, and its long body is what keeps it out of that run.
    std::size_t body_heading = d.line_count;
    d.add("第一章 正文", 2);
    d.add(repeat("长", 400));
    // Two short chapters at the very end form a run and go; ...
    d.add("第五章", 2);
    d.add("短");
    d.add("第六章", 2);
    d.add("短");
    d.finish();
    EXPECT_EQ(lines_of(drop_toc_heading_runs(d.candidates, d.text, d.index)),
              (std::vector<std::size_t>{0, 3, body_heading}));

    // ... a single short last chapter survives.
    Doc e;
    e.add("第一章", 1);
    e.add(repeat("长", 400));
    e.add("第二章", 1);
    e.add("短");
    e.finish();
    EXPECT_EQ(drop_toc_heading_runs(e.candidates, e.text, e.index).size(), 2u);
}

// A short chapter whose lines make sentences (a few lines of dialogue, a
// page wrapped into short lines) is a chapter, not a contents entry.
TEST(DropTocHeadingRuns, ShortChaptersOfSentencesAreKept) {
    // Chapters two and three are neighbours of the same level, both short and between long ones,
    // so by length alone they would be dropped as a run of two.
    Doc d;
    d.add("第一章", 1);
    d.add(repeat("长", 400));
    d.add("第二章 对白", 1);
    d.add("“雨停了吗？”");
    d.add("“还没有。”");
    d.add("第三章 短行", 1);
    // Text wrapped in the middle of a sentence: neither line ends in a full stop, and the bracket
    // opened in the first closes in the second. Looking only for closing punctuation at the line
    // end would lose this chapter.
    d.add("指定在传输上确实应该要避开的字元（不管对");
    d.add("方是否有用），这些要被避开的字元是");
    d.add("第四章", 1);
    d.add(repeat("长", 400));
    d.finish();
    EXPECT_EQ(drop_toc_heading_runs(d.candidates, d.text, d.index).size(), 4u);
}

// The first line is the heading and the others are plain text. The title is the one expected after
// merging.
struct MergeCase {
    std::vector<std::string> lines;
    std::string title;
    // Zero-based index of the first body line: 1 when nothing is taken, 2 when the title is
    // directly below the heading, 3 when a blank line stands between them.
    std::size_t body_start_line;
};

class MergeHeadingTitle : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeHeadingTitle, TakesShortTitleLine) {
    Doc d;
    const auto& lines = GetParam().lines;
    d.add(lines[0], 1);
    for (std::size_t i = 1; i < lines.size(); ++i) d.add(lines[i]);
    d.finish();
    auto out = merge_heading_title(d.text, d.index, d.candidates);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].title, GetParam().title);
    EXPECT_EQ(out[0].body_start_line, GetParam().body_start_line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeHeadingTitle,
    ::testing::Values(MergeCase{{"第十二章", "", "　风起云涌", "正文。"}, "第十二章 风起云涌", 3},
                      MergeCase{{"第十二章", "他走了。"}, "第十二章", 1},
                      MergeCase{{"第十二章", "", "", "风起云涌"}, "第十二章", 1},  // third line below
                      MergeCase{{"Chapter 12", "The Storm"}, "Chapter 12 The Storm", 2},
                      MergeCase{{"Chapter 3: The Storm", "Rain"}, "Chapter 3: The Storm", 1},
                      MergeCase{{"제12장", "시작"}, "제12장 시작", 2},
                      MergeCase{{"第十二章", "「风起」"}, "第十二章", 1},
                      MergeCase{{"第十二章", "风起……………… 12"}, "第十二章", 1},
                      MergeCase{{"第十二章", repeat("字", 31)}, "第十二章", 1},
                      MergeCase{{"第十二章", repeat("字", 30)}, "第十二章 " + repeat("字", 30), 2},
                      // Short body lines with a sentence break stay in the body.
                      MergeCase{{"第五十章", "孟武伯问孝。子曰：父母唯其疾之忧。——论语，为政篇"}, "第五十章", 1},
                      MergeCase{{"第五十章", "子曰：温故而知新"}, "第五十章", 1},
                      MergeCase{{"Chapter 5", "Rain fell. It was late"}, "Chapter 5", 1},
                      MergeCase{{"第五十章", "风起，云涌"}, "第五十章 风起，云涌", 2},
                      MergeCase{{"Chapter 5", "Mr.Smith Returns"}, "Chapter 5 Mr.Smith Returns", 2},
                      // The first full line of a wrapped paragraph, a blank line below the heading.
                      MergeCase{{"第五十章", "", repeat("字", 28), repeat("文", 29), repeat("文", 6) + "。"}, "第五十章", 1},
                      MergeCase{{"Chapter 2", "", "Nearly ten years had passed since the", "Dursleys had woken up to find",
                                 "their nephew on the front step."},
                                "Chapter 2", 1},
                      // A name of any length, alone on its line above the text.
                      MergeCase{{"第五十章", "", repeat("风", 15), repeat("文", 30) + "。"},
                                "第五十章 " + repeat("风", 15), 3},
                      MergeCase{{"第五十章", "", repeat("字", 16), repeat("文", 30) + "。"},
                                "第五十章 " + repeat("字", 16), 3},
                      MergeCase{{"第五十章", "", "少年独自踏上了漫长的旅途，风雪夜归人", repeat("文", 60) + "。"},
                                "第五十章 少年独自踏上了漫长的旅途，风雪夜归人", 3},
                      MergeCase{{"Chapter 2", "", "The Vanishing Glass",
                                 "Nearly ten years had passed since the Dursleys had woken up to find their nephew."},
                                "Chapter 2 The Vanishing Glass", 3},
                      MergeCase{{"Chapter 2", "The Worst Birthday of the Summer Holidays",
                                 "Not for the first time, an argument had broken out over breakfast at number four."},
                                "Chapter 2 The Worst Birthday of the Summer Holidays", 2},
                      MergeCase{{"Chapter 2", "", "The Vanishing Glass", "",
                                 "Nearly ten years had passed since the Dursleys had woken up to find their nephew."},
                                "Chapter 2 The Vanishing Glass", 3},
                      MergeCase{{"第五十章", repeat("云", 16), repeat("文", 30) + "。"},
                                "第五十章 " + repeat("云", 16), 2}),
    kordo::testing::name_by([](const MergeCase& c) { return c.title; }));

// The line below the first heading is short enough for a title but is a candidate itself. Taking
// it would give "第一章 第二章" and swallow a chapter.
TEST(MergeHeadingTitle, StopsAtTheNextHeading) {
    Doc d;
    d.add("第一章", 1);
    d.add("第二章", 1);
    d.add("标题");
    d.finish();
    auto out = merge_heading_title(d.text, d.index, d.candidates);
    EXPECT_EQ(out[0].title, "第一章");
    EXPECT_EQ(out[1].title, "第二章 标题");
}

TEST(BuildSplitChapters, PrefaceHeadingsAndBodies) {
    std::string text = "序文一行\n第一章 出发\n正文一\n\n第二章\n正文二";
    auto idx = build_line_index(text);
    std::vector<SplitHeading> heads{{"第一章 出发", 1, 2, 1}, {"  ", 4, 5, 2}};
    auto segs = build_split_chapters(text, idx, heads, false);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].chapter.title, "前言");
    EXPECT_EQ(segs[0].chapter.line_index, std::optional<std::uint64_t>(0));
    EXPECT_FALSE(segs[0].chapter.has_heading);
    // body_start and body_end are byte offsets, fit for substr, while chapter.start and
    // chapter.end count characters. The preface ends at byte 13 but at character 5.
    EXPECT_EQ(text.substr(segs[0].body_start, segs[0].body_end - segs[0].body_start), "序文一行\n");
    EXPECT_EQ(segs[0].chapter.end, 5u);

    EXPECT_EQ(segs[1].chapter.title, "第一章 出发");
    EXPECT_EQ(text.substr(segs[1].body_start, segs[1].body_end - segs[1].body_start), "正文一\n\n");
    EXPECT_EQ(segs[1].chapter.start, 12u);
    EXPECT_EQ(segs[1].chapter.end, 17u);
    EXPECT_EQ(segs[1].chapter.chars, 3u);
    EXPECT_EQ(segs[1].chapter.context_before, (std::vector<std::string>{"序文一行"}));
    // Context skips the blank line and does not stop at the chapter's end, so the next heading
    // line appears in it.
    EXPECT_EQ(segs[1].chapter.context_after, (std::vector<std::string>{"正文一", "第二章"}));

    // A blank title is numbered by its position.
    EXPECT_EQ(segs[2].chapter.title, "章节 3");
    EXPECT_EQ(segs[2].chapter.level, 2);
    EXPECT_EQ(text.substr(segs[2].body_start), "正文二");

    // Keeping the heading line starts the body at it.
    segs = build_split_chapters(text, idx, heads, true);
    EXPECT_EQ(text.substr(segs[1].body_start, segs[1].body_end - segs[1].body_start), "第一章 出发\n正文一\n\n");
}

TEST(BuildSplitChapters, WholeTextBlankAndBlankPreface) {
    auto whole = build_split_chapters("一\n二", build_line_index("一\n二"), {}, false);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].chapter.title, "全文");
    EXPECT_FALSE(whole[0].chapter.line_index.has_value());
    EXPECT_EQ(whole[0].chapter.context_after, (std::vector<std::string>{"二"}));
    EXPECT_EQ(whole[0].chapter.end, 3u);

    // A text of nothing but white space gives no chapter at all, not an empty one.
    EXPECT_TRUE(build_split_chapters(" \n\t", build_line_index(" \n\t"), {}, false).empty());

    // The wide space counts as blank too, so no preface is made from the two lines above the
    // heading.
    std::string text = " \n　\n第一章\n正文";
    auto segs = build_split_chapters(text, build_line_index(text), {{"第一章", 2, 3, 1}}, false);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].chapter.title, "第一章");
}

TEST(ChapterText, TitleContextAndTake) {
    std::string s36 = repeat("字", 36);
    // The first line that is not blank becomes the title. Up to 36 characters it is kept whole; at
    // 37 it is cut to 24 and an ellipsis, not to 36.
    EXPECT_EQ(title_from_text("\n　 \n" + s36 + "\nx"), s36);
    EXPECT_EQ(title_from_text(s36 + "字"), repeat("字", 24) + "…");
    EXPECT_EQ(title_from_text("　\n \n"), std::nullopt);

    EXPECT_EQ(take_chars(repeat("a", 120), 120), repeat("a", 120));
    // The limit counts characters, not bytes: "é" takes two bytes, and 120 of them remain. The
    // ellipsis comes on top, so the result has 121 characters.
    EXPECT_EQ(take_chars(repeat("é", 121), 120), repeat("é", 120) + "…");

    std::string text = "a\n\n b \nc\nHEAD\n\nd\ne\nf";
    auto idx = build_line_index(text);
    EXPECT_EQ(context_before(text, idx, 4), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(context_after(text, idx, 4), (std::vector<std::string>{"d", "e"}));
    EXPECT_TRUE(context_before(text, idx, 0).empty());
}

TEST(LineClassifiers, TocSeparatorContentsQuoteImage) {
    // A contents line needs a page number at its end, set off by leader dots or a wide gap. One
    // space before the number is not enough, since a chapter title may end in a number.
    EXPECT_TRUE(is_toc_line("第一章 风起……………… 12"));
    EXPECT_TRUE(is_toc_line("……12"));
    EXPECT_TRUE(is_toc_line("第一章 出发    3 "));
    EXPECT_FALSE(is_toc_line("第一章 出发 3"));
    EXPECT_FALSE(is_toc_line("……"));

    // Dots without a number are a separator instead, and a single ellipsis character is too little
    // for one.
    EXPECT_TRUE(is_separator_line("……"));
    EXPECT_TRUE(is_separator_line(" - - - "));
    EXPECT_FALSE(is_separator_line("……12"));
    EXPECT_FALSE(is_separator_line("…"));

    EXPECT_TRUE(is_contents_heading("Contents"));
    EXPECT_TRUE(is_contents_heading("目 录"));
    EXPECT_TRUE(is_contents_heading("Table of Contents"));
    EXPECT_FALSE(is_contents_heading("Contents:"));
    // Lowercasing can lengthen a text: "İ" becomes "i" and a combining dot, two characters for
    // one.
    EXPECT_EQ(compact_lowercase(" İ B "), "i̇b");

    EXPECT_TRUE(starts_with_quote("「第一章」"));
    EXPECT_TRUE(starts_with_quote("\u201C好\u201D"));
    EXPECT_FALSE(starts_with_quote(""));
    EXPECT_FALSE(starts_with_quote("（注）"));

    // A marker needs a name and both closing brackets; spaces around the marker and around the
    // name are dropped.
    EXPECT_EQ(parse_image_marker("[[KORDO_IMG:]]"), std::nullopt);
    EXPECT_EQ(parse_image_marker("  [[KORDO_IMG: a.png ]] "), std::optional<std::string>("a.png"));
    EXPECT_EQ(parse_image_marker("[[KORDO_IMG:a.png]"), std::nullopt);

    std::vector<std::string> lines{"目录", "第一章……3", "-----", "[[KORDO_IMG:x.png]]", "  正文  "};
    std::size_t pos = 0;
    EXPECT_EQ(first_title_line(lines, pos), std::optional<std::string>("[[KORDO_IMG:x.png]]"));
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(first_title_line(lines, pos), std::optional<std::string>("  正文  "));
    EXPECT_EQ(first_title_line(lines, pos), std::nullopt);
}

TEST(ValidCutPoints, KeepsPointsInsideTheText) {
    // With 3 lines the valid indexes are 0 to 2, so the point at 3 goes. The others keep the order
    // they were given in, even though 2 stands before 0.
    std::vector<ManualCutPoint> points{{2, "a", 1, false}, {3, "b", 1, false}, {0, "c", 2, true}};
    auto kept = valid_cut_points(points, 3);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].title, "a");
    EXPECT_EQ(kept[1].title, "c");
}

TEST(SplitChapterJson, MembersInOrder) {
    SplitChapter c{"第一章", 1, 5, 3, true, "第一章", 2, 4, {"前"}, {}};
    json::Writer w;
    write_split_chapter(w, c);
    EXPECT_EQ(w.str(),
              R"({"title":"第一章","start":1,"end":5,"chars":3,"hasHeading":true,"headingLine":"第一章","level":2,)"
              R"("lineIndex":4,"contextBefore":["前"],"contextAfter":[]})");
    // A missing line index is still written, as null, so the member is present in both cases.
    c.line_index.reset();
    json::Writer w2;
    write_split_chapter(w2, c);
    EXPECT_NE(w2.str().find(R"("lineIndex":null)"), std::string::npos);
}

}  // namespace
}  // namespace kordo::core
