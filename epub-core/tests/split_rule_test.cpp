/*
 * Checks the readers that turn parsed JSON into split rules, commit options and manual cut points.
 * A rule names its variant by a tag, either as the "kind" member of an object or as the first
 * element of an array, and the remaining values fill that variant's fields. Options and cut points
 * have no tag but accept the same two forms. Successful reads are compared as whole structs, so a
 * changed default shows up, and failures are compared by their exact message.
 */
#include <gtest/gtest.h>

#include "epub-core/src/split_rule.hpp"
#include "epub-core/tests/case_names.hpp"

namespace kordo::core {
namespace {

// The text must be well-formed JSON, so that an error in the result comes from read_split_rule and
// not from the parser.
Result<SplitRule> read(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return read_split_rule(*v);
}

TEST(SplitRuleReader, DefaultsPerVariant) {
    EXPECT_EQ(std::get<SplitRuleAuto>(*read(R"({"kind":"auto"})")), (SplitRuleAuto{true, false}));

    // The variant is copied out, because the result it is read from is a temporary that ends with
    // the statement. Only prefix and suffix are given here; the other five fields show their
    // defaults.
    auto smart = std::get<SplitRuleSmart>(*read(R"({"kind":"smart","prefix":"第","suffix":"章"})"));
    EXPECT_EQ(smart, (SplitRuleSmart{"第", "章", NumeralKind::any, false, false, true, std::nullopt}));

    // The tag stands after a field here: members may come in any order.
    auto delim = std::get<SplitRuleDelimiter>(*read(R"({"value":"***","kind":"delimiter"})"));
    EXPECT_EQ(delim, (SplitRuleDelimiter{"text", "***", true, true, false, true}));

    auto fixed = std::get<SplitRuleFixedChars>(*read(R"({"kind":"fixedChars","maxChars":30})"));
    EXPECT_EQ(fixed, (SplitRuleFixedChars{30, true}));

    auto feature = std::get<SplitRuleFeature>(*read(R"({"kind":"feature","pattern":"^x","ignoreCase":true})"));
    EXPECT_EQ(feature, (SplitRuleFeature{"^x", true}));
}

TEST(SplitRuleReader, AliasesUnknownKeysAndOptionalSubSuffix) {
    // Keys are accepted in camelCase and in snake_case, even mixed in one object. A field of
    // another variant, such as "pattern", is ignored like an unknown key.
    auto a = std::get<SplitRuleAuto>(*read(R"({"kind":"auto","ignoreQuotes":false,"keep_heading":true,"pattern":"x","zzz":1})"));
    EXPECT_EQ(a, (SplitRuleAuto{false, true}));

    // The numeral may also be an object whose single key is the name; the value beside it can be
    // null or an empty object. A null subSuffix counts as not given.
    auto s = std::get<SplitRuleSmart>(*read(
        R"({"kind":"smart","prefix":"第","suffix":"卷","numeral":{"roman":null},"onlyHeadingLine":true,"subSuffix":null})"));
    EXPECT_EQ(s.numeral, NumeralKind::roman);
    EXPECT_TRUE(s.only_heading_line);
    EXPECT_FALSE(s.sub_suffix.has_value());

    s = std::get<SplitRuleSmart>(*read(R"({"kind":"smart","prefix":"第","suffix":"卷","numeral":{"arabic":{}},"sub_suffix":""})"));
    EXPECT_EQ(s.numeral, NumeralKind::arabic);
    // Given as a string, the field is set, unlike the null above.
    EXPECT_EQ(s.sub_suffix, std::optional<std::string>(""));
}

TEST(SplitRuleReader, ArrayForm) {
    // After the tag the values follow the order of the struct's fields, and those left off at the
    // end take their defaults: two values for the smart rule, three for the delimiter rule.
    auto s = std::get<SplitRuleSmart>(*read(R"(["smart","第","章"])"));
    EXPECT_EQ(s, (SplitRuleSmart{"第", "章", NumeralKind::any, false, false, true, std::nullopt}));
    auto d = std::get<SplitRuleDelimiter>(*read(R"(["delimiter","regex","^\\*+$",false])"));
    EXPECT_EQ(d, (SplitRuleDelimiter{"regex", "^\\*+$", false, true, false, true}));
    EXPECT_EQ(std::get<SplitRuleAuto>(*read(R"(["auto"])")), (SplitRuleAuto{}));
}

// An input that parses as JSON but is not a valid rule, and the whole message expected for it.
struct RuleError {
    const char* json;
    const char* error;
};

class SplitRuleErrors : public ::testing::TestWithParam<RuleError> {};

TEST_P(SplitRuleErrors, ExactText) {
    auto r = read(GetParam().json);
    // Stops here if the read succeeded, since there would be no error to compare.
    ASSERT_FALSE(r) << GetParam().json;
    EXPECT_EQ(r.error(), GetParam().error);
}

// Messages name fields in snake_case whatever the key was, so a missing "maxChars" is reported as
// `max_chars`, and both spellings of one field count as a duplicate. For arrays the length has two
// meanings. Too short: the values before the first missing required field, without the tag, so
// ["smart","第"] gives 1, and ["delimiter"] also gives 1 because its mode has a default and only
// the value after it is missed. Too long: the whole array with its tag, so
// ["auto",true,false,true] gives 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitRuleErrors,
    ::testing::Values(
        RuleError{R"({"prefix":"第"})", "missing field `kind`"},
        RuleError{"[]", "missing field `kind`"},
        RuleError{R"({"kind":"auto","kind":"smart"})", "duplicate field `kind`"},
        RuleError{R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        RuleError{R"({"kind":"Auto"})",
                  "unknown variant `Auto`, expected one of `auto`, `smart`, `fixedChars`, `feature`, `delimiter`"},
        // Tag errors come first, wherever the tag stands.
        RuleError{R"({"keepHeading":1,"kind":"nope"})",
                  "unknown variant `nope`, expected one of `auto`, `smart`, `fixedChars`, `feature`, `delimiter`"},
        RuleError{R"({"kind":"smart","prefix":"第"})", "missing field `suffix`"},
        RuleError{R"({"kind":"fixedChars"})", "missing field `max_chars`"},
        RuleError{R"({"kind":"feature"})", "missing field `pattern`"},
        RuleError{R"({"kind":"delimiter","mode":"text"})", "missing field `value`"},
        RuleError{R"({"kind":"auto","ignoreQuotes":true,"ignore_quotes":false})", "duplicate field `ignore_quotes`"},
        RuleError{R"({"kind":"auto","keepHeading":null})", "invalid type: null, expected a boolean"},
        RuleError{R"({"kind":"auto","keepHeading":"true"})", "invalid type: string \"true\", expected a boolean"},
        RuleError{R"({"kind":"feature","pattern":1})", "invalid type: integer `1`, expected a string"},
        RuleError{R"({"kind":"fixedChars","maxChars":1.5})", "invalid type: floating point `1.5`, expected usize"},
        RuleError{R"({"kind":"fixedChars","maxChars":"50"})", "invalid type: string \"50\", expected usize"},
        RuleError{R"({"kind":"fixedChars","maxChars":-1})", "invalid value: integer `-1`, expected usize"},
        RuleError{R"({"kind":"smart","prefix":"第","suffix":"章","numeral":"hex"})",
                  "unknown variant `hex`, expected one of `chinese`, `arabic`, `roman`, `any`"},
        RuleError{R"({"kind":"smart","prefix":"第","suffix":"章","numeral":{}})",
                  "invalid value: map, expected map with a single key"},
        RuleError{R"({"kind":"smart","prefix":"第","suffix":"章","numeral":{"roman":null,"any":null}})",
                  "invalid value: map, expected map with a single key"},
        RuleError{R"({"kind":"smart","prefix":"第","suffix":"章","numeral":null})",
                  "invalid type: null, expected string or map"},
        RuleError{R"(["smart","第"])", "invalid length 1, expected struct variant SplitRule::Smart with 7 elements"},
        RuleError{R"(["smart"])", "invalid length 0, expected struct variant SplitRule::Smart with 7 elements"},
        RuleError{R"(["fixedChars"])", "invalid length 0, expected struct variant SplitRule::FixedChars with 2 elements"},
        RuleError{R"(["feature"])", "invalid length 0, expected struct variant SplitRule::Feature with 2 elements"},
        RuleError{R"(["delimiter"])", "invalid length 1, expected struct variant SplitRule::Delimiter with 6 elements"},
        RuleError{R"(["auto",true,false,true])", "invalid length 4, expected fewer elements in array"},
        RuleError{R"("auto")", "invalid type: string \"auto\", expected internally tagged enum SplitRule"}),
    kordo::testing::name_by([](const RuleError& c) { return c.json; }));

TEST(SplitCommitOptionsReader, FormsAndErrors) {
    auto read_opts = [](std::string_view t) { return read_split_commit_options(*json::parse(t)); };
    // The struct lists insert_before first and delete_source second, the reverse of the array
    // form. Both are true unless given.
    EXPECT_EQ(*read_opts("{}"), (SplitCommitOptions{true, true}));
    EXPECT_EQ(*read_opts(R"({"deleteSource":false,"x":1})"), (SplitCommitOptions{true, false}));
    // The array order is deleteSource, insertBefore.
    EXPECT_EQ(*read_opts("[false]"), (SplitCommitOptions{true, false}));
    // The first element sets delete_source to true and the second sets insert_before to false,
    // hence {false, true} in the struct's order.
    EXPECT_EQ(*read_opts("[true,false]"), (SplitCommitOptions{false, true}));
    // The snake_case key is passed over as unknown, so its false has no effect and the default
    // stays. The rule reader would accept both spellings.
    EXPECT_EQ(read_opts(R"({"delete_source":false})")->delete_source, true);  // camelCase keys only
    EXPECT_EQ(read_opts(R"({"insertBefore":true,"insertBefore":false})").error(), "duplicate field `insertBefore`");
    // There is no tag here, so 3 is simply the number of values.
    EXPECT_EQ(read_opts("[true,true,true]").error(), "invalid length 3, expected fewer elements in array");
}

TEST(ManualCutPointReader, FormsAndErrors) {
    auto read_point = [](std::string_view t) { return read_manual_cut_point(*json::parse(t)); };
    // Line index and title are required; the other two fields default to 1 and false.
    EXPECT_EQ(*read_point(R"({"lineIndex":3,"title":"x"})"), (ManualCutPoint{3, "x", 1, false}));
    // The third field may be negative, unlike the line index, which is refused below zero.
    EXPECT_EQ(*read_point(R"([4,"y",-2,true])"), (ManualCutPoint{4, "y", -2, true}));
    // This reader names missing fields by their camelCase key, where the rule reader uses
    // snake_case.
    EXPECT_EQ(read_point(R"({"title":"x"})").error(), "missing field `lineIndex`");
    EXPECT_EQ(read_point(R"({"lineIndex":3})").error(), "missing field `title`");
    EXPECT_EQ(read_point(R"({"lineIndex":-1,"title":"x"})").error(), "invalid value: integer `-1`, expected usize");
    // One value was read before the missing title, hence length 1. In the next case all five
    // elements are counted, one more than the struct has fields.
    EXPECT_EQ(read_point("[1]").error(), "invalid length 1, expected struct ManualCutPoint with 4 elements");
    EXPECT_EQ(read_point(R"([1,"a",1,true,5])").error(), "invalid length 5, expected fewer elements in array");
}

}  // namespace
}  // namespace kordo::core
