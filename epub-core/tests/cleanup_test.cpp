/*
 * Pins down the text cleanup tools, the line diff and the reading of tool options from JSON. A
 * ToolOptions value selects the tool; apply_tool returns either the new text with its counters or
 * an error text. The reader tests cover the step before that, where JSON becomes such a value, and
 * compare most failures with the exact wording. Tables carry the bulk of the cases, and the
 * helpers between them only build options for the rows. Both sides share defaults, so changing one
 * in the options structs can alter tool rows and reader rows alike.
 */
#include <gtest/gtest.h>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/cleanup.hpp"
#include "epub-core/tests/case_names.hpp"

namespace kordo::core {
namespace {

// The counters default to zero, so a row that leaves them out still asserts that nothing was
// counted.
struct ToolCase {
    const char* name;
    std::string text;
    ToolOptions options;
    std::string out;
    std::uint64_t changes = 0;
    std::uint64_t removed = 0;
    std::uint64_t inline_hits = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ToolCase. Without it a case would be printed as raw bytes, among them pointers that differ from
// run to run.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ApplyTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ApplyTool, RewritesAndCounts) {
    const auto& c = GetParam();
    auto r = apply_tool(c.text, c.options);
    // Stops here on an error, since the lines below read the result through `r->`.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, c.out);
    EXPECT_EQ(r->changes, c.changes);
    EXPECT_EQ(r->removed_lines, c.removed);
    EXPECT_EQ(r->inline_hits, c.inline_hits);
}

// A std::string and not a literal, so that rows can join it to literals with `+`.
const std::string IDEO = "\u3000";

WatermarkField field(std::string text, WatermarkMode mode, bool enabled = true) {
    return WatermarkField{"f", std::move(text), enabled, mode};
}

// Sets the fields alone. The rows built with it lean on the defaults for the rest: case and width
// are ignored, chapter headings are guarded and blank lines collapse.
RemoveWatermark watermark(std::vector<WatermarkField> fields) {
    RemoveWatermark o;
    o.fields = std::move(fields);
    return o;
}

// For the rows that need the heading guard or the blank line collapse switched away from its
// default.
RemoveWatermark watermark_with(std::vector<WatermarkField> fields, bool keep_heading, bool collapse_blank) {
    auto o = watermark(std::move(fields));
    o.keep_heading = keep_heading;
    o.collapse_blank = collapse_blank;
    return o;
}

// For watermarks, `changes` is inline hits plus removed lines: `a1b22c` gives two hits, `333` is
// left empty and removed, so 3, 1 and 2. Hits in a line that ends up removed are not counted, and
// neither are blank lines lost to collapsing. RemoveBlankLines with collapse counts each blank
// line it meets, also the one it keeps, hence 3 for `a\n\n\n\nb`. AddIndent puts the full indent
// in front of a shorter one, so one U+3000 becomes three. The heading guard needs a space after
// the chapter mark and a short line.
INSTANTIATE_TEST_SUITE_P(
    Tools, ApplyTool,
    ::testing::Values(
        // The empty text is one blank line.
        ToolCase{"empty_fix_wrap", "", FixWrap{}, "", 0},
        ToolCase{"empty_remove_blank", "", RemoveBlankLines{}, "", 1, 1},
        ToolCase{"empty_insert", "", InsertBlankLines{}, "", 0},
        ToolCase{"empty_add_indent", "", AddIndent{}, "", 0},
        ToolCase{"empty_remove_indent", "", RemoveIndent{}, "", 0},
        // CR LF comes back as LF, even without a change.
        ToolCase{"crlf_normalised", "a\r\nb\rc", RemoveIndent{}, "a\nb\nc", 0},
        // fixWrap
        ToolCase{"wrap_joins", "他说\n好的。", FixWrap{}, "他说好的。", 1, 1},
        ToolCase{"wrap_end_punct_stops", "好的。\n他说", FixWrap{}, "好的。\n他说", 0},
        ToolCase{"wrap_indent_starts_paragraph", "他说\n" + IDEO + "好的", FixWrap{}, "他说\n" + IDEO + "好的", 0},
        ToolCase{"wrap_run_and_trailing_lf", "a  \nb\n c\n\nd\n", FixWrap{}, "ab\n c\n\nd\n", 1, 1},
        ToolCase{"wrap_strips_merged_leading_space", "ab\n\tc", FixWrap{"", ""}, "abc", 1, 1},
        ToolCase{"wrap_blank_line_emptied", "a\n \t\nb", FixWrap{}, "a\n\nb", 0},
        // removeBlankLines
        ToolCase{"blank_remove_all", "a\n\n \n\nb\n", RemoveBlankLines{false}, "a\nb", 4, 4},
        ToolCase{"blank_collapse", "a\n\n\n\nb", RemoveBlankLines{true}, "a\n\nb", 3, 3},
        ToolCase{"blank_collapse_trailing_lf", "a\n", RemoveBlankLines{true}, "a\n", 1, 1},
        // insertBlankLines
        ToolCase{"insert_two", "a\nb\nc", InsertBlankLines{2}, "a\n\n\nb\n\n\nc", 2},
        ToolCase{"insert_zero_is_one", "a\nb", InsertBlankLines{0}, "a\n\nb", 1},
        ToolCase{"insert_keeps_separated", "a\n\nb\n", InsertBlankLines{}, "a\n\nb\n", 0},
        // addIndent
        ToolCase{"indent_adds_in_front", IDEO + "a\n" + IDEO + IDEO + "b\n  \nc", AddIndent{},
                 IDEO + IDEO + IDEO + "a\n" + IDEO + IDEO + "b\n\n" + IDEO + IDEO + "c", 2},
        ToolCase{"indent_empty_changes_nothing", "a\n \nb", AddIndent{""}, "a\n\nb", 0},
        // removeIndent
        ToolCase{"unindent", IDEO + " \ta\n\u00A0b\nc\n", RemoveIndent{}, "a\n\u00A0b\nc\n", 1},
        // removeFeatureLines
        ToolCase{"feature_lines", "第1章\n广告 QQ\nqq群\n正文", RemoveFeatureLines{"qq", true}, "第1章\n正文", 2, 2},
        ToolCase{"feature_anchors_per_line", "ab\nb\nba", RemoveFeatureLines{"^b", false}, "ab", 2, 2},
        ToolCase{"feature_empty_pattern_removes_all", "a\nb", RemoveFeatureLines{"", false}, "", 2, 2},
        // removeWatermark
        ToolCase{"wm_contains_full_width", "前面ｑｑ群后面\nQQ群", watermark({field("QQ群", WatermarkMode::Contains)}),
                 "前面后面", 2, 1, 1},
        ToolCase{"wm_line_mode", "正文\n  ＷＷＷ.X.COM \n正文2", watermark({field("www.x.com", WatermarkMode::Line)}),
                 "正文\n正文2", 1, 1},
        ToolCase{"wm_line_needs_whole_line", "see www.x.com", watermark({field("www.x.com", WatermarkMode::Line)}),
                 "see www.x.com", 0},
        ToolCase{"wm_regex_counts_matches", "a1b22c  \n333", watermark({field("\\d+", WatermarkMode::Regex)}),
                 "abc", 3, 1, 2},
        ToolCase{"wm_disabled_and_blank_fields_skipped", "x\n\n\ny",
                 watermark({field("x", WatermarkMode::Line, false), field("  ", WatermarkMode::Contains)}),
                 "x\n\n\ny", 0},
        ToolCase{"wm_collapse_blank", "a\n广告\n\nb\n\n\nc", watermark({field("广告", WatermarkMode::Line)}),
                 "a\nb\n\nc", 1, 1},
        ToolCase{"wm_no_collapse", "a\n广告\n\nb", watermark_with({field("广告", WatermarkMode::Line)}, true, false),
                 "a\n\nb", 1, 1},
        ToolCase{"wm_later_matchers_see_cut_text", "ab-c",
                 watermark({field("b", WatermarkMode::Contains), field("a-c", WatermarkMode::Line)}), "", 1, 1},
        ToolCase{"wm_heading_guard", "第十二章 广告\n第十二章" + IDEO + "广告\n第１２章\n第十二章节选广告",
                 watermark({field("广告", WatermarkMode::Contains)}),
                 "第十二章 广告\n第十二章" + IDEO + "广告\n第１２章\n第十二章节选", 1, 0, 1},
        ToolCase{"wm_heading_guard_off", "第十二章 广告", watermark_with({field("广告", WatermarkMode::Contains)}, false, true),
                 "第十二章", 1, 0, 1},
        ToolCase{"wm_long_heading_not_guarded", "第一章 " + std::string(50, 'x') + "广告",
                 watermark({field("广告", WatermarkMode::Contains)}), "第一章 " + std::string(50, 'x'), 1, 0, 1}),
    kordo::testing::by_case_name);

TEST(ApplyTool, InvalidPatternsFailWithTheirTexts) {
    auto feature = apply_tool("a", RemoveFeatureLines{"(", false});
    ASSERT_FALSE(feature);
    EXPECT_TRUE(feature.error().starts_with("特征行正则无效：")) << feature.error();
    // More than the fixed prefix must be there, so that the user also sees the reason the pattern
    // was refused.
    EXPECT_GT(feature.error().size(), std::string("特征行正则无效：").size());

    // The pattern is trimmed before it is compiled, and the message quotes the trimmed form.
    auto wm = apply_tool("a", watermark({field("  (  ", WatermarkMode::Regex)}));
    ASSERT_FALSE(wm);
    EXPECT_TRUE(wm.error().starts_with("正则表达式无效「(」：")) << wm.error();

    // A disabled regex field is never compiled.
    EXPECT_TRUE(apply_tool("a", watermark({field("(", WatermarkMode::Regex, false)})));
}

TEST(ApplyTool, RunawayUserPatternFailsInsteadOfHanging) {
    // Nested repeats can split forty letters in 2^39 ways before the "!" rules out a match, so
    // only a limit on matching ends this in reasonable time. The harmless first line shows that a
    // failure on a later line fails the whole call.
    const std::string text = "ok\n" + std::string(40, 'a') + "!";
    auto r = apply_tool(text, RemoveFeatureLines{"(a+)+$", false});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("特征行正则匹配失败：")) << r.error();

    // The watermark tool reports the same failure with its own text, which also names the pattern,
    // since one request can hold several.
    auto wm = apply_tool(text, watermark({field("(a+)+$", WatermarkMode::Regex)}));
    ASSERT_FALSE(wm);
    EXPECT_TRUE(wm.error().starts_with("正则表达式匹配失败「(a+)+$」：")) << wm.error();
}

TEST(FoldWidthCase, FoldsOnlyWhatItIsAskedTo) {
    // The first flag folds case and the second folds width. Case folding stays within ASCII once
    // the width is folded, so "Ä" keeps its case.
    EXPECT_EQ(fold_width_case("ＡＢｃ\u3000Ä", true, true), "abc Ä");
    EXPECT_EQ(fold_width_case("ＡＢ\u3000", false, true), "AB ");
    // Without width folding the full-width letter is no ASCII letter yet, so only the plain "B" is
    // lowered.
    EXPECT_EQ(fold_width_case("ＡB", true, false), "Ａb");
}

// In the expected diff `=` marks a line found in both texts, `-` one only in `before` and `+` one
// only in `after`.
struct DiffCase {
    const char* before;
    const char* after;
    std::vector<DiffLine> diff;
};

class DiffLines : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffLines, ListsEveryLine) { EXPECT_EQ(diff_lines(GetParam().before, GetParam().after), GetParam().diff); }

// Where a line is replaced, the removal comes before the addition. An empty text is one empty
// line, not none. Line breaks are not normalised here, so `a\r` and `a` differ, although
// apply_tool treats both endings alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiffLines,
    ::testing::Values(DiffCase{"a\nb\nc", "a\nx\nc", {{'=', "a"}, {'-', "b"}, {'+', "x"}, {'=', "c"}}},
                      DiffCase{"a", "a\nb", {{'=', "a"}, {'+', "b"}}},
                      DiffCase{"a\nb", "b", {{'-', "a"}, {'=', "b"}}},
                      DiffCase{"x\nx", "x\nx\nx", {{'=', "x"}, {'=', "x"}, {'+', "x"}}},
                      DiffCase{"", "", {{'=', ""}}},
                      DiffCase{"a\r\nb", "a\nb", {{'-', "a\r"}, {'+', "a"}, {'=', "b"}}}),
    kordo::testing::name_by([](const DiffCase& c) { return std::string(c.before) + " to " + c.after; }));

// ---------------------------------------------------------------- reading

Result<ToolOptions> options_from(std::string_view text) {
    auto v = json::parse(text);
    // GoogleTest's ASSERT macros need a function that returns void, so this can only be an EXPECT
    // and does not stop the call. The texts passed in must therefore be valid JSON.
    EXPECT_TRUE(v) << text;
    return read_tool_options(*v);
}

TEST(ReadToolOptions, DefaultsAndBothKeyForms) {
    EXPECT_EQ(options_from(R"({"kind":"fixWrap"})"), ToolOptions(FixWrap{}));
    EXPECT_EQ(std::get<FixWrap>(*options_from(R"({"kind":"fixWrap","endPunct":"。"})")).end_punct, "。");
    // The snake_case key is accepted too, and `kind` need not come first.
    EXPECT_EQ(std::get<FixWrap>(*options_from(R"({"end_punct":"。","kind":"fixWrap"})")).end_punct, "。");
    // Counted in characters, not bytes; a character outside ASCII takes two to four bytes in
    // UTF-8.
    EXPECT_EQ(char_count(default_no_merge_prefix()), 14u);
    EXPECT_EQ(char_count(default_end_punct()), 10u);

    auto wm = options_from(R"({"kind":"removeWatermark","fields":[],"ignoreCase":false})");
    ASSERT_TRUE(wm);
    RemoveWatermark expected;
    expected.ignore_case = false;
    EXPECT_EQ(std::get<RemoveWatermark>(*wm), expected);

    EXPECT_EQ(options_from(R"({"kind":"insertBlankLines"})"), ToolOptions(InsertBlankLines{1}));
    // The reader keeps an explicit 0 and uses 1 only when the key is absent. Treating 0 as one
    // blank line is left to apply_tool, as the row insert_zero_is_one shows.
    EXPECT_EQ(options_from(R"({"kind":"insertBlankLines","count":0})"), ToolOptions(InsertBlankLines{0}));
    // Keys the chosen tool does not have are skipped whatever their type, even when another tool
    // has a field of that name: `pattern` would need a string elsewhere.
    EXPECT_EQ(options_from(R"({"kind":"removeIndent","pattern":5,"extra":[1]})"), ToolOptions(RemoveIndent{}));
    EXPECT_EQ(options_from(R"({"kind":"addIndent","collapse":"x"})"), ToolOptions(AddIndent{}));

    // The first field shows the defaults, enabled and Line. The second gives its mode as an object
    // with a single key and a null value, which reads the same as the plain string `"regex"`.
    auto fields = options_from(
        R"({"kind":"removeWatermark","fields":[{"id":"1","text":"t","x":[]},{"id":"2","text":"r","enabled":false,"mode":{"regex":null}}]})");
    ASSERT_TRUE(fields) << fields.error();
    EXPECT_EQ(std::get<RemoveWatermark>(*fields).fields,
              (std::vector<WatermarkField>{{"1", "t", true, WatermarkMode::Line}, {"2", "r", false, WatermarkMode::Regex}}));

    // An array is read as the kind followed by that tool's fields in order; the missing second
    // field falls back to false.
    EXPECT_EQ(options_from(R"(["removeFeatureLines","x"])"), ToolOptions(RemoveFeatureLines{"x", false}));
}

struct ReadFailure {
    const char* json;
    const char* error;
};

class ReadToolOptionsFails : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(ReadToolOptionsFails, WithTheReaderText) {
    auto r = options_from(GetParam().json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
}

// Both spellings of a key are one field, so giving both is a duplicate, reported under the
// snake_case name. Numbers are judged by how they are written: `2.0` is refused although it is
// whole. Names of kinds and modes are case-sensitive. In the array form the length leaves out the
// kind, so `["removeFeatureLines"]` has length 0 and `["addIndent","a","b"]` length 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadToolOptionsFails,
    ::testing::Values(
        ReadFailure{R"({"kind":"removeWatermark","fields":[],"ignore_case":true,"ignoreCase":false})",
                    "duplicate field `ignore_case`"},
        ReadFailure{R"({"kind":"insertBlankLines","count":-2})", "invalid value: integer `-2`, expected usize"},
        ReadFailure{R"({"kind":"insertBlankLines","count":1.5})", "invalid type: floating point `1.5`, expected usize"},
        ReadFailure{R"({"kind":"insertBlankLines","count":2.0})", "invalid type: floating point `2.0`, expected usize"},
        ReadFailure{R"({"kind":"removeFeatureLines"})", "missing field `pattern`"},
        ReadFailure{R"({"kind":"removeWatermark"})", "missing field `fields`"},
        ReadFailure{R"({"kind":"FixWrap"})",
                    "unknown variant `FixWrap`, expected one of `fixWrap`, `removeBlankLines`, `insertBlankLines`, "
                    "`addIndent`, `removeIndent`, `removeFeatureLines`, `removeWatermark`"},
        ReadFailure{R"({"collapse":true})", "missing field `kind`"},
        ReadFailure{R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
        ReadFailure{R"({"kind":"fixWrap","kind":"fixWrap"})", "duplicate field `kind`"},
        ReadFailure{R"("fixWrap")", "invalid type: string \"fixWrap\", expected internally tagged enum ToolOptions"},
        ReadFailure{R"({"kind":"removeBlankLines","collapse":"yes"})",
                    "invalid type: string \"yes\", expected a boolean"},
        ReadFailure{R"({"kind":"removeWatermark","fields":[{"id":"1","text":"t","mode":"Regex"}]})",
                    "unknown variant `Regex`, expected one of `line`, `contains`, `regex`"},
        ReadFailure{R"({"kind":"removeWatermark","fields":[{"id":"1"}]})", "missing field `text`"},
        ReadFailure{R"({"kind":"removeWatermark","fields":{}})", "invalid type: map, expected a sequence"},
        ReadFailure{R"({"kind":"removeWatermark","fields":[1]})",
                    "invalid type: integer `1`, expected struct WatermarkField"},
        ReadFailure{R"(["removeFeatureLines"])",
                    "invalid length 0, expected struct variant ToolOptions::RemoveFeatureLines with 2 elements"},
        ReadFailure{R"(["addIndent","a","b"])", "invalid length 2, expected 1 element in sequence"}),
    kordo::testing::name_by([](const ReadFailure& c) { return c.json; }));

TEST(ReadToolsRequest, ReadsFieldsAndDefaults) {
    // `chapterIds` is absent here and reads as an empty list, while a null `bookId` reads as no
    // value.
    auto v = json::parse(R"({"scope":"book","extra":[1,{"a":2}],"bookId":null,"options":{"kind":"removeIndent"}})");
    auto r = read_tools_request(*v);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->scope, "book");
    EXPECT_TRUE(r->chapter_ids.empty());
    EXPECT_FALSE(r->book_id);

    v = json::parse(R"({"scope":"selected","chapterIds":["a","b"],"bookId":"x","options":{"kind":"addIndent"}})");
    r = read_tools_request(*v);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->chapter_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->book_id, "x");
}

TEST(ReadToolsRequest, Failures) {
    // A null `chapterIds` is an error, though leaving the key out is not. `["book"]` holds one
    // element, yet the message says length 3: the two fields with defaults are passed over, and
    // the count stops at the missing `options`.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"options":{"kind":"removeIndent"}})", "missing field `scope`"},
        {R"({"scope":"book"})", "missing field `options`"},
        {R"({"scope":"book","chapterIds":null,"options":{"kind":"removeIndent"}})",
         "invalid type: null, expected a sequence"},
        {R"({"scope":"book","options":{"kind":"x"}})",
         "unknown variant `x`, expected one of `fixWrap`, `removeBlankLines`, `insertBlankLines`, `addIndent`, "
         "`removeIndent`, `removeFeatureLines`, `removeWatermark`"},
        {R"(5)", "invalid type: integer `5`, expected struct ToolsRequest"},
        {R"(["book"])", "invalid length 3, expected struct ToolsRequest with 4 elements"},
    };
    for (const auto& [text, error] : cases) {
        // The parse result is dereferenced unchecked, so each row must be valid JSON and fail only
        // in the request reader.
        auto r = read_tools_request(*json::parse(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

}  // namespace
}  // namespace kordo::core
