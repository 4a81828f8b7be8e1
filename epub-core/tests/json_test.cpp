/*
 * Pins the exact output and error texts of the JSON layer, from writing through parsing to typed
 * reading. Text goes through parse into a Value tree; the read functions turn one Value into a C++
 * type, and visit_record matches an object or an array against a table of fields. Failures come
 * back as results whose texts are compared word for word, so a change of wording breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "epub-core/src/base/json.hpp"
#include "epub-core/tests/case_names.hpp"

namespace kordo::core::json {
namespace {

TEST(JsonWriter, CompactWithOrderAndEscapes) {
    Writer w;
    w.begin_object()
        .member("b", "中文\"\\\n\x01")
        .member("a", std::int64_t{-3})
        .key("list")
        .begin_array()
        .value(true)
        .null()
        .begin_object()
        .end_object()
        .end_array()
        .member("opt", std::optional<std::string>{})
        .end_object();
    EXPECT_EQ(w.str(), R"({"b":"中文\"\\\n\u0001","a":-3,"list":[true,null,{}],"opt":null})");
}

struct FloatCase {
    float value;
    const char* text;
};

class FloatFormat : public ::testing::TestWithParam<FloatCase> {};

// The notation changes with size: 1e12 is still written out in full while 1e13 takes an exponent,
// and 0.000001 stays plain while 1.5e-7 does not. Whole numbers keep a ".0", and infinity and NaN,
// which JSON cannot express, become null.
TEST_P(FloatFormat, Shortest) { EXPECT_EQ(format_f32(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FloatFormat,
    ::testing::Values(FloatCase{16.0f, "16.0"}, FloatCase{0.0f, "0.0"}, FloatCase{1.4f, "1.4"},
                      FloatCase{1.75f, "1.75"}, FloatCase{15.5f, "15.5"}, FloatCase{-2.5f, "-2.5"},
                      FloatCase{1e20f, "1e+20"}, FloatCase{1.5e-7f, "1.5e-7"}, FloatCase{0.000001f, "0.000001"},
                      FloatCase{1e12f, "1000000000000.0"}, FloatCase{1e13f, "1e+13"},
                      FloatCase{0.1f, "0.1"}, FloatCase{std::numeric_limits<float>::infinity(), "null"},
                      FloatCase{std::numeric_limits<float>::quiet_NaN(), "null"}),
    kordo::testing::name_by([](const FloatCase& c) { return c.text; }));

// The kind follows from the spelling: no sign gives UInt, a minus sign Int, and a fraction or an
// exponent Float, so 1e2 is a Float although it is whole. The object keeps both entries of "z" in
// their order, and find returns the later one.
TEST(JsonValue, KeepsOrderDuplicatesAndNumberKinds) {
    auto v = parse(R"( {"z":1,"a":-2,"z":1.5,"big":18446744073709551615,"e":1e2} )");
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->object.size(), 5u);
    EXPECT_EQ(v->object[0].first, "z");
    EXPECT_EQ(v->object[0].second.kind, Kind::UInt);
    EXPECT_EQ(v->object[1].second.kind, Kind::Int);
    EXPECT_EQ(v->object[2].second.kind, Kind::Float);
    EXPECT_EQ(v->object[3].second.uint_value, 18446744073709551615ull);
    EXPECT_EQ(v->object[4].second.kind, Kind::Float);
    EXPECT_EQ(v->find("z")->kind, Kind::Float);
    // Free values are written with sorted keys, the last duplicate winning.
    EXPECT_EQ(to_string(*v), R"({"a":-2,"big":18446744073709551615,"e":100.0,"z":1.5})");
}

TEST(JsonValue, RejectsBadText) {
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\"\\ud800\"", "1e400"}) {
        EXPECT_FALSE(parse(bad)) << bad;
    }
}

// Values are copied and freed recursively: outside JSON may nest only so deep.
TEST(JsonValue, NestingIsBounded) {
    auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(parse(nested(MAX_DEPTH, '[', ']')));
    EXPECT_TRUE(parse(R"({"a":)" + nested(MAX_DEPTH - 1, '[', ']') + "}"));
    // The error must name the depth even where the brackets are never closed, so the depth has to
    // be judged before the missing closers are noticed.
    for (const std::string& text : {nested(MAX_DEPTH + 1, '[', ']'), nested(50000, '[', ']'),
                                    std::string(50000, '[') /* never closed */, R"({"value":)" + nested(50000, '[', ']') + "}"}) {
        auto v = parse(text);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), "JSON 嵌套超过 127 层");
    }

    EXPECT_TRUE(depth_within(nested(MAX_DEPTH, '[', ']')));
    EXPECT_FALSE(depth_within(std::string(MAX_DEPTH + 1, '{')));
    // Brackets inside strings, escaped quotes included, do not count.
    EXPECT_TRUE(depth_within(R"(["\"[[[[", "]]]"])", 1));
    // Here the backslash itself is escaped, so the next quote ends the string and the inner []
    // counts as a second level.
    EXPECT_FALSE(depth_within(R"(["\\", []])", 1));
}

TEST(JsonRead, ErrorTexts) {
    auto str = Value::make_string("x");
    EXPECT_EQ(read_bool(str).error(), "invalid type: string \"x\", expected a boolean");
    EXPECT_EQ(read_string(Value::make_uint(5)).error(), "invalid type: integer `5`, expected a string");
    // The right kind out of range is an invalid value; the wrong kind is an invalid type. So -2
    // fails by value and 1.5 by type.
    EXPECT_EQ(read_usize(Value::make_int(-2)).error(), "invalid value: integer `-2`, expected usize");
    EXPECT_EQ(read_usize(Value::make_float(1.5)).error(), "invalid type: floating point `1.5`, expected usize");
    EXPECT_EQ(read_u16(Value::make_uint(65536)).error(), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(read_string(Value{}).error(), "invalid type: null, expected a string");
    EXPECT_EQ(read_string(Value::make_array()).error(), "invalid type: sequence, expected a string");
    EXPECT_EQ(read_string(Value::make_object()).error(), "invalid type: map, expected a string");
    EXPECT_EQ(read_bytes(*parse("[1,256]")).error(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_i64(Value::make_float(20.0)).error(), "invalid type: floating point `20.0`, expected i64");
    EXPECT_EQ(missing_field("kind"), "missing field `kind`");
    std::string_view variants[] = {"auto", "smart", "fixedChars"};
    EXPECT_EQ(unknown_variant("x", variants), "unknown variant `x`, expected one of `auto`, `smart`, `fixedChars`");
    EXPECT_EQ(invalid_length(1, "struct X with 4 elements"), "invalid length 1, expected struct X with 4 elements");
}

TEST(JsonRead, F32RangeBecomesInfinite) {
    EXPECT_TRUE(std::isinf(*read_f32(Value::make_float(1e39))));
    EXPECT_EQ(*read_f32(Value::make_uint(18)), 18.0f);
}

TEST(JsonRecord, ObjectAndArrayForms) {
    const Field fields[] = {{"a"}, {"bC", "b_c", "b_c"}};
    std::vector<std::string> got;
    auto collect = [&](std::size_t i, const Value& v) -> Result<void> {
        got.push_back(std::to_string(i) + "=" + to_string(v));
        return {};
    };
    // Members are visited in the order of the text, not of the table: "b_c" reaches field 1 first,
    // then "a" field 0, and the unknown "x" is skipped.
    ASSERT_TRUE(visit_record(*parse(R"({"x":0,"b_c":2,"a":1})"), fields, "struct R", collect));
    EXPECT_EQ(got, (std::vector<std::string>{"1=2", "0=1"}));

    EXPECT_EQ(visit_record(*parse(R"({"bC":1,"b_c":2})"), fields, "struct R", collect).error(),
              "duplicate field `b_c`");
    EXPECT_EQ(visit_record(*parse("[1,2,3]"), fields, "struct R", collect).error(),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(visit_record(*parse("\"s\""), fields, "struct R", collect).error(),
              "invalid type: string \"s\", expected struct R");
    // An array shorter than the table is no error here: the shape tells the caller how many fields
    // were given.
    auto shape = visit_record(*parse("[1]"), fields, "struct R", collect);
    ASSERT_TRUE(shape);
    EXPECT_TRUE(shape->from_array);
    EXPECT_EQ(shape->array_len, 1u);
}

}  // namespace
}  // namespace kordo::core::json
