/*
 * Checks how typography settings travel to and from JSON. Writing must give an exact compact text
 * with fixed field order. Reading has two entrances: the one for stored text never reports an
 * error and falls back to a complete default record, while the one for command arguments returns
 * the error message.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "epub-core/src/styles.hpp"
#include "epub-core/src/typography.hpp"

namespace kordo::core {
namespace {

Typography member_defaults() {
    Typography t;
    t.font_family = default_font_stack();
    return t;
}

TEST(Typography, DefaultRecordWritesCompactInOrder) {
    // The length is that of the plain list; the quotes around font names gain backslashes only in
    // the JSON below.
    EXPECT_EQ(default_font_stack().size(), 86u);
    EXPECT_EQ(typography_to_json(typography_default()),
              R"({"fontFamily":"\"Noto Sans CJK SC\", \"Source Han Sans SC\", \"PingFang SC\", \"Microsoft YaHei\", sans-serif",)"
              R"("fontSize":16.0,"lineHeight":1.75,"indentEm":2.0,"marginTop":1.0,"marginBottom":1.0,)"
              R"("marginLeft":1.4,"marginRight":1.4,"textAlign":"left","darkMode":true,"vertical":false,)"
              R"("forceIndent":false})");
}

TEST(Typography, StoredTextUsesMemberDefaultsOrWholeFallback) {
    // An empty object or array is valid: absent fields take the struct's own initial values.
    EXPECT_EQ(parse_typography_json("{}"), member_defaults());
    EXPECT_EQ(parse_typography_json(" [] "), member_defaults());

    Typography t = member_defaults();
    t.font_size = 18.0f;
    EXPECT_EQ(parse_typography_json(R"({"fontSize":18})"), t);
    EXPECT_EQ(parse_typography_json(R"({"fontSize":18.0,"other":{"x":[1,null]}})"), t);
    // An array is read by position, and the font size is the second field.
    EXPECT_EQ(parse_typography_json(R"(["f",18])").font_size, 18.0f);

    // One bad field discards the whole record, good fields included. So do a repeated key, text
    // after the object, and a thirteenth element, since the record has twelve fields.
    for (const char* bad : {R"({"fontSize":"18"})", R"({"fontSize":null})", R"({"fontSize":1,"fontSize":2})",
                            R"({} x)", "", "null", R"([1,2,3,4,5,6,7,8,9,10,11,12,13])", R"({"darkMode":1})",
                            R"({"fontSize":1e400})"}) {
        EXPECT_EQ(parse_typography_json(bad), typography_default()) << bad;
    }
}

TEST(Typography, BeyondFloatRangeIsInfiniteAndWritesNull) {
    // 1e39 fits a double but not a float, whose limit is about 3.4e38. JSON has no infinity, so
    // null is written, and reading that null back yields the full default.
    Typography t = parse_typography_json(R"({"fontSize":1e39})");
    EXPECT_TRUE(std::isinf(t.font_size));
    std::string written = typography_to_json(t);
    EXPECT_NE(written.find(R"("fontSize":null)"), std::string::npos);
    EXPECT_EQ(parse_typography_json(written), typography_default());
}

TEST(Typography, CommandArgument) {
    // A null argument is a success that holds no record, distinct from an error.
    EXPECT_EQ(*deserialize_typography(json::Value{}), std::nullopt);
    EXPECT_EQ(deserialize_typography(json::Value::make_string("x")).error(),
              "invalid type: string \"x\", expected struct Typography");
    auto wrong = deserialize_typography(*json::parse(R"({"vertical":"yes"})"));
    EXPECT_EQ(wrong.error(), "invalid type: string \"yes\", expected a boolean");
    auto ok = deserialize_typography(*json::parse(R"({"textAlign":"center"})"));
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->text_align, "center");
    // Indexes run from 0 to 11; 12 means that no field has this name, and case matters.
    EXPECT_EQ(typography_field_index("forceIndent"), 11u);
    EXPECT_EQ(typography_field_index("ForceIndent"), 12u);
}

}  // namespace
}  // namespace kordo::core
