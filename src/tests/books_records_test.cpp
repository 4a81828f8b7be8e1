// The create_book input record and the update patch rules.

#include <gtest/gtest.h>

#include <functional>

#include "epub-core/src/styles.hpp"
#include "epub-store/src/books.hpp"
#include "src/commands/books.hpp"

namespace kordo::app {
namespace {

namespace json = core::json;

// The texts are valid JSON, so a refusal in these tests comes from the record reader and not from
// the parser. The value keeps repeated keys, which is what lets the reader report a duplicate
// title.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return *v;
}

TEST(NewBookRecord, ReadsObjectsAndArrays) {
    // The title keeps its blanks, null leaves an optional field unset, and the unknown key "extra"
    // is ignored.
    auto full = new_book_from_json(parse(
        R"({"title":" T ","author":"A","description":"D","language":null,"category":"C",)"
        R"("seriesName":null,"seriesPosition":3,"templateId":"t","extra":1})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->title, " T ");
    EXPECT_EQ(full->category, "C");
    EXPECT_FALSE(full->language);
    EXPECT_FALSE(full->series_name);
    EXPECT_EQ(full->series_position, 3);
    EXPECT_EQ(full->template_id, "t");

    // An array is read by position, title first and then author. Trailing fields may be left out,
    // and the absent description becomes an empty string.
    auto arr = new_book_from_json(parse(R"(["T","A"])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->author, "A");
    EXPECT_EQ(arr->description, "");
}

TEST(NewBookRecord, Refusals) {
    struct Case {
        const char* json;
        const char* error;
    };
    // A missing title and a null title give different messages. Author may be left out, but null
    // is refused for it. An empty array fails because even the first position, the title, is
    // absent.
    const Case cases[] = {
        {R"({"author":"A"})", "missing field `title`"},
        {R"({"title":null})", "invalid type: null, expected a string"},
        {R"({"title":"T","author":null})", "invalid type: null, expected a string"},
        {R"({"title":"T","title":"U"})", "duplicate field `title`"},
        {R"({"title":"T","seriesPosition":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"([])", "invalid length 0, expected struct NewBook with 8 elements"},
        {R"("T")", "invalid type: string \"T\", expected struct NewBook"},
    };
    for (const auto& c : cases) {
        auto r = new_book_from_json(parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

// Starts from values that differ from an empty record, such as isbn "111" and position 4, so a
// patch that wrongly clears a field is noticed.
Book base_book() {
    Book b;
    b.id = "b1";
    b.title = "旧书名";
    b.isbn = "111";
    b.series_position = 4;
    b.status = "converted";
    b.typography = core::typography_default();
    return b;
}

TEST(BookPatch, HonouredKeysAndTypes) {
    struct Case {
        const char* patch;
        std::function<void(Book&)> expect;  // changes the base book the way the patch should
    };
    // Text fields take strings only: null or a number is ignored, while "" is stored as a present,
    // empty value. Keys are case-sensitive, and id, status and wordCount cannot be patched. For
    // seriesPosition a string is ignored, but null, a boolean or a number that is no i64 clears
    // it. Even 2.0 clears it, and so does 9223372036854775808, one above the largest i64.
    const Case cases[] = {
        {R"({})", [](Book&) {}},
        {R"({"title":""})", [](Book& b) { b.title = ""; }},
        {R"({"title":null,"author":5,"Title":"x","id":"other","status":"draft","wordCount":9})", [](Book&) {}},
        {R"({"isbn":null})", [](Book&) {}},
        {R"({"isbn":""})", [](Book& b) { b.isbn.emplace(); }},
        {R"({"rights":" ","category":"","extraCss":"p{}","templateId":"t"})",
         [](Book& b) {
             b.rights.emplace(" ");
             b.category.emplace();
             b.extra_css = "p{}";
             b.template_id.emplace("t");
         }},
        {R"({"seriesPosition":-2})", [](Book& b) { b.series_position = -2; }},
        {R"({"seriesPosition":"7"})", [](Book&) {}},
        {R"({"seriesPosition":null})", [](Book& b) { b.series_position.reset(); }},
        {R"({"seriesPosition":2.0})", [](Book& b) { b.series_position.reset(); }},
        {R"({"seriesPosition":2.5})", [](Book& b) { b.series_position.reset(); }},
        {R"({"seriesPosition":true})", [](Book& b) { b.series_position.reset(); }},
        {R"({"seriesPosition":9223372036854775808})", [](Book& b) { b.series_position.reset(); }},
        {R"({"seriesPosition":9223372036854775807})", [](Book& b) { b.series_position = INT64_MAX; }},
        {R"({"typography":"big"})", [](Book&) {}},
        {R"({"typography":{"fontSize":"x"}})", [](Book&) {}},
        {R"({"typography":{"fontSize":18}})",
         [](Book& b) {
             // The expected typography is built from a fresh struct, not from the base book: a
             // patch with only fontSize replaces the whole setting, and the family falls back to
             // the default stack.
             b.typography = core::Typography{};
             b.typography.font_family = core::default_font_stack();
             b.typography.font_size = 18;
         }},
        {R"({"typography":["serif",20]})",
         [](Book& b) {
             // The array form is positional, with the font family first and the size second.
             b.typography = core::Typography{};
             b.typography.font_family = "serif";
             b.typography.font_size = 20;
         }},
    };
    for (const auto& c : cases) {
        // Patch and expectation start from separate copies, and whole books are compared, so a
        // change to a field the patch should not touch fails as well.
        Book got = base_book();
        apply_book_patch(got, parse(c.patch));
        Book want = base_book();
        c.expect(want);
        EXPECT_EQ(got, want) << c.patch;
    }
}

}  // namespace
}  // namespace kordo::app
