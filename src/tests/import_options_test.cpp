// The `options` reader of the import commits.

#include <gtest/gtest.h>

#include <string>

#include "src/commands/import_options.hpp"

namespace kordo::app {
namespace {

namespace json = core::json;

// Turns JSON texts into ImportOptions and compares the fields or the exact refusal text. The
// helper parses first and hands the value to read_import_options; a text that does not parse fails
// the test and leaves an empty value to read, so a failed parse is never dereferenced. The later
// tests go one step out on each side: arg_import_options wraps the same errors with the argument
// and command names, and import_target turns the options into what the store takes.
core::Result<ImportOptions> read(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return read_import_options(v ? *v : json::Value{});
}

TEST(ImportOptions, EmptyObjectGivesTheDefaults) {
    auto o = read("{}");
    ASSERT_TRUE(o) << o.error();
    // Equality with a default object would hold whatever the defaults were, so the lines after it
    // pin the values themselves.
    EXPECT_EQ(*o, ImportOptions{});
    EXPECT_FALSE(o->create_book);
    EXPECT_TRUE(o->append);
    EXPECT_FALSE(o->rule);
    EXPECT_FALSE(o->target_book_id());
}

TEST(ImportOptions, ReadsEveryField) {
    auto o = read(R"({"bookId":"b1","createBook":true,"bookTitle":" 书 ","author":"某人",
                      "rule":{"kind":"auto"},"append":false})");
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->target_book_id(), std::optional<std::string_view>("b1"));
    EXPECT_TRUE(o->create_book);
    // The spaces around the title survive, so the reader does not trim.
    EXPECT_EQ(o->book_title, " 书 ");
    EXPECT_EQ(o->author, "某人");
    ASSERT_TRUE(o->rule);
    EXPECT_EQ(*o->rule, core::SplitRule(core::SplitRuleAuto{}));
    EXPECT_FALSE(o->append);
}

TEST(ImportOptions, NullsUnknownKeysAndEmptyIdMeanAbsent) {
    // The snake_case keys count as unknown: if `book_id` were taken, the target would be b1 and
    // not absent.
    auto o = read(R"({"book_id":"b1","book_title":"x","bookTitle":null,"author":null,"rule":null,"bookId":"","extra":[1]})");
    ASSERT_TRUE(o) << o.error();
    EXPECT_FALSE(o->target_book_id());
    // The field keeps the empty string; target_book_id() is what turns it into no target.
    EXPECT_EQ(o->book_id, "");
    EXPECT_FALSE(o->book_title);
    EXPECT_FALSE(o->author);
    EXPECT_FALSE(o->rule);
}

TEST(ImportOptions, ArrayFormInFieldOrder) {
    // The values fill bookId, createBook, bookTitle and author by position; append lies past the
    // end and keeps its default of true.
    auto o = read(R"(["b2",true,"题",null])");
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->book_id, "b2");
    EXPECT_TRUE(o->create_book);
    EXPECT_EQ(o->book_title, "题");
    EXPECT_FALSE(o->author);
    EXPECT_TRUE(o->append);
}

struct Refusal {
    const char* name;
    const char* json;
    const char* error;
};

class ImportOptionsRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ImportOptionsRefusal, NamesTheFault) {
    auto o = read(GetParam().json);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), GetParam().error);
}

// In TooLongArray the first six values suit the six fields, so the seventh alone causes the
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportOptionsRefusal,
    ::testing::Values(
        Refusal{"AppendAsText", R"({"append":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        Refusal{"TitleAsNumber", R"({"bookTitle":5})", "invalid type: integer `5`, expected a string"},
        Refusal{"DuplicateKey", R"({"bookId":"a","bookId":"b"})", "duplicate field `bookId`"},
        Refusal{"TooLongArray", R"([null,false,null,null,null,true,1])",
                "invalid length 7, expected fewer elements in array"},
        Refusal{"NotARecord", R"("b1")", R"(invalid type: string "b1", expected struct ImportOptions)"},
        Refusal{"BadRule", R"({"rule":{"kind":"nope"}})",
                "unknown variant `nope`, expected one of `auto`, `smart`, `fixedChars`, `feature`, `delimiter`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImportOptions, ArgumentErrorNamesTheArgumentAndCommand) {
    CallPayload payload;
    payload.json = R"({"sourcePath":"a.txt","options":{"append":"x"}})";
    Args args("import_txt_commit", payload);
    auto o = arg_import_options(args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), "invalid args `options` for command `import_txt_commit`: invalid type: string \"x\", "
                         "expected a boolean");

    // The object itself is required, although an empty one is accepted.
    payload.json = R"({"sourcePath":"a.txt"})";
    Args missing("import_txt_commit", payload);
    auto m = arg_import_options(missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "invalid args `options` for command `import_txt_commit`: command import_txt_commit missing "
                         "required key options");
}

TEST(ImportOptions, TargetOfTheDocumentWriter) {
    ImportOptions o;
    // An empty id must reach the store as no id, or it would be taken for the id of a book.
    o.book_id = "";
    o.book_title = "题";
    o.author = "人";
    store::ImportTarget t = import_target(o);
    EXPECT_FALSE(t.book_id);
    EXPECT_EQ(t.title, "题");
    EXPECT_EQ(t.author, "人");
    o.book_id = "b";
    EXPECT_EQ(import_target(o).book_id, "b");
}

}  // namespace
}  // namespace kordo::app
