// Saving, creating, re-levelling and searching chapters through `kordo invoke`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-store/src/staging.hpp"
#include "src/commands/chapters.hpp"
#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {
namespace {

using Chapters = ChapterLibrary;

// Tests run a command on a small library and then look at the answer, the affected chapter rows
// and the figures of the book. Creating and nesting are checked for what they must leave alone as
// much as for what they change, which is why book figures are sometimes set to values that do not
// fit the chapters. Searching is checked for literal matching, the order of hits and limits, and
// the snippet function is called directly without a library. Refused calls are followed by a look
// at the rows to show that nothing was written. The fixture's add_chapter uses the id as title and
// stamps a fixed past time, and several expectations depend on both.
std::string create_json(const std::string& book, const std::string& title, const std::string& extra = "") {
    return R"({"input":{"bookId":)" + q(book) + R"(,"title":)" + q(title) + extra + "}}";
}

// ---------------------------------------------------------------- create_chapter

struct PlaceCase {
    const char* name;
    // A piece of JSON with its leading comma, appended as it stands, so an absent anchor and a
    // null one can both be sent.
    const char* after;  // the afterId member, or "" for none
    // The expected ids in book order, where "new" stands for the id that the command makes up.
    std::vector<std::string> order;
    // The one-based place of the new chapter, which must agree with where "new" stands in the
    // order.
    std::int64_t sort_no;
};

class CreatePlacement : public ChapterLibrary, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(CreatePlacement, PutsTheNewChapterAfterItsAnchorOrLast) {
    add_book("b");
    add_book("other");
    add_chapter("b", "c1", 1);
    add_chapter("b", "c2", 2);
    add_chapter("b", "c3", 3);
    add_chapter("other", "x1", 1);

    auto r = box.invoke("create_chapter", create_json("b", "新", GetParam().after));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto created = r.json();
    EXPECT_EQ(created.find("sortNo")->uint_value, static_cast<std::uint64_t>(GetParam().sort_no));
    // The id is generated by the command, so it is taken from the answer to recognise the row
    // later.
    const std::string new_id = created.find("id")->string;

    std::vector<std::string> got;
    std::int64_t k = 0;
    for (const auto& c : chapters("b")) {
        // Counting along requires the numbers 1, 2, 3 and so on, without gaps or repeats, besides
        // the right order.
        EXPECT_EQ(c.sort_no, ++k);
        got.push_back(c.id == new_id ? "new" : c.id);
    }
    EXPECT_EQ(got, GetParam().order);
    EXPECT_EQ(layout("other"), std::vector<std::string>{"x1:1"});
}

// An anchor at c1 gives place 2 and pushes c2 and c3 back. A null anchor, a missing one and one
// from another book are not errors; each puts the chapter last, at 4.
INSTANTIATE_TEST_SUITE_P(
    Anchors, CreatePlacement,
    ::testing::Values(PlaceCase{"AfterFirst", R"(,"afterId":"c1")", {"c1", "new", "c2", "c3"}, 2},
                      PlaceCase{"AfterLast", R"(,"afterId":"c3")", {"c1", "c2", "c3", "new"}, 4},
                      PlaceCase{"NullAnchor", R"(,"afterId":null)", {"c1", "c2", "c3", "new"}, 4},
                      PlaceCase{"NoAnchor", "", {"c1", "c2", "c3", "new"}, 4},
                      PlaceCase{"AnchorInOtherBook", R"(,"afterId":"x1")", {"c1", "c2", "c3", "new"}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chapters, CreateClosesGapsAndCountsTheBook) {
    add_book("b");
    add_chapter("b", "c1", 1, "", 0, "一二三");
    add_chapter("b", "c3", 3);
    // The numbers 1, 3 and 5 leave gaps. Creation closes them to 1, 2 and 3, so the new chapter
    // gets 4 and not 6.
    add_chapter("b", "c5", 5);

    auto r = box.invoke("create_chapter", create_json("b", "尾", R"(,"contentHtml":"<p>四五</p>")"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto c = r.json();
    EXPECT_EQ(c.find("sortNo")->uint_value, 4u);
    EXPECT_EQ(c.find("level")->uint_value, 1u);
    EXPECT_TRUE(c.find("parentId")->is_null());
    // A created chapter has no checksum yet; save_chapter is what stores one.
    EXPECT_TRUE(c.find("checksum")->is_null());
    EXPECT_EQ(c.find("contentText")->string, "四五");
    EXPECT_EQ(c.find("wordCount")->uint_value, 2u);
    EXPECT_EQ(c.find("createdAt")->string, c.find("updatedAt")->string);

    const std::string id = c.find("id")->string;
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"c1:1", "c3:2", "c5:3", id + ":4"}));
    // The other chapters keep their update time; only the numbers changed.
    EXPECT_EQ(chapter("c3").updated_at, "2026-01-01T00:00:00Z");
    // Stored counts are summed: 0 for c1 as laid out, 2 for the new one.
    EXPECT_EQ(book("b").word_count, 2);
    // Even 2 words make one whole minute, while a book without words has 0.
    EXPECT_EQ(book("b").reading_minutes, 1);
}

TEST_F(Chapters, CreateMovesOnlyTheLaterShownChaptersAndLeavesTheirRows) {
    add_book("b");
    add_chapter("b", "c1", 1);
    add_chapter("b", "c2", 2);
    add_chapter("b", "c3", 3);
    // A chapter a long write (alive: its lock is held) keeps out of sight keeps its number.
    auto held = store::StagingLock::take(box.data_dir() / "books");
    ASSERT_TRUE(held) << held.error();
    // It shares number 2 with c2. Renumbering that took in hidden rows would move it along with
    // c2.
    add_chapter("b", "staged", 2);
    {
        auto conn = db();
        // The row is tied to the id of the set whose lock is held above, which marks the chapter
        // as belonging to a write still in progress.
        ASSERT_TRUE(conn.execute("INSERT INTO hidden_chapters (chapter_id, set_id, kind) VALUES ('staged', ?1, 'staged')",
                                 held->set_id()));
        // These figures deliberately do not fit the chapters, which have no stored words. A
        // recount would replace the 7, so finding it unchanged later shows that none took place.
        ASSERT_TRUE(conn.execute("UPDATE books SET word_count = 7, reading_minutes = 3 WHERE id = 'b'"));
    }

    auto r = box.invoke("create_chapter", create_json("b", "空", R"(,"afterId":"c1")"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string id = r.json().find("id")->string;
    // The new chapter takes 2 and the shown c2 and c3 each move up by one; the staged chapter does
    // not appear in the layout.
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"c1:1", id + ":2", "c2:3", "c3:4"}));
    EXPECT_EQ(chapter("c3").updated_at, "2026-01-01T00:00:00Z");
    auto conn = db();
    // Read with plain SQL because the layout above does not show hidden chapters.
    auto staged = conn.query_row<std::int64_t>("SELECT sort_no FROM chapters WHERE id = 'staged'",
                                               [](const store::Statement& s) { return s.int64(0); });
    ASSERT_TRUE(staged && *staged);
    EXPECT_EQ(**staged, 2);
    // An empty chapter adds no word; the book is stamped as changed.
    EXPECT_EQ(book("b").word_count, 7);
    EXPECT_EQ(book("b").reading_minutes, 3);
    EXPECT_NE(book("b").updated_at, "2026-01-01T00:00:00Z");
}

TEST_F(Chapters, CreateUnderAParentIsLevelTwoWhateverTheParentsLevel) {
    add_book("b");
    add_chapter("b", "top", 1);
    // Level 4 under a top-level chapter is deeper than its nesting, so a level derived from the
    // parent's would come out as 5 and not 2.
    add_chapter("b", "deep", 2, "top", 4);

    auto r = box.invoke("create_chapter", create_json("b", "子", R"(,"parentId":"deep","afterId":"deep")"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.json().find("level")->uint_value, 2u);
    EXPECT_EQ(r.json().find("parentId")->string, "deep");
    EXPECT_EQ(r.json().find("sortNo")->uint_value, 3u);
}

TEST_F(Chapters, CreateReadsTheArrayForm) {
    add_book("b");
    // The elements stand in a fixed order, book and title first. The trailing ones may be left
    // off, and the body is then empty.
    auto r = box.invoke("create_chapter", R"({"input":["b","数组"]})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.json().find("title")->string, "数组");
    EXPECT_EQ(r.json().find("contentHtml")->string, "");

    r = box.invoke("create_chapter", R"({"input":["b","前",null,null,null]})");
    EXPECT_EQ(r.exit_code, 1) << "contentHtml may be left off but not null";

    const std::string first = chapters("b").at(0).id;
    // The third element is the body and the last two are parent and anchor. Both name the first
    // chapter, so the new one is its child and follows it at place 2.
    r = box.invoke("create_chapter", R"({"input":["b","子","<p>甲</p>",)" + q(first) + "," + q(first) + "]}");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.json().find("parentId")->string, first);
    EXPECT_EQ(r.json().find("sortNo")->uint_value, 2u);
}

TEST_F(Chapters, CreateRefusals) {
    add_book("b");
    add_chapter("b", "c1", 1);

    // No book row: the foreign key refuses the insert and nothing is written.
    auto r = box.invoke("create_chapter", create_json("missing", "孤"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "db");
    // The text after the colon is SQLite's own wording, passed on unchanged.
    EXPECT_EQ(r.message(), "数据库操作失败：FOREIGN KEY constraint failed");
    EXPECT_TRUE(chapters("missing").empty());

    // The parent is checked by the command itself, so it yields a validation error in place of the
    // database's foreign key message.
    r = box.invoke("create_chapter", create_json("b", "孤", R"(,"parentId":"nobody")"));
    EXPECT_EQ(r.code(), "validation");
    EXPECT_EQ(r.message(), "上级章节不存在或不属于本书");
    EXPECT_EQ(chapters("b").size(), 1u);

    // Argument errors come from the reader; the command does not run.
    r = box.invoke("create_chapter", R"({"input":{"bookId":"b"}})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.json().string, "invalid args `input` for command `create_chapter`: missing field `title`");
    r = box.invoke("create_chapter", R"({"input":{"bookId":"b","title":"t","contentHtml":null}})");
    EXPECT_EQ(r.json().string,
              "invalid args `input` for command `create_chapter`: invalid type: null, expected a string");
    // One element is too few because the title is required; the message nevertheless names the
    // full length of 5.
    r = box.invoke("create_chapter", R"({"input":["b"]})");
    EXPECT_EQ(r.json().string,
              "invalid args `input` for command `create_chapter`: invalid length 1, expected struct NewChapter "
              "with 5 elements");
    // Still just c1: none of the refused calls above left a row behind.
    EXPECT_EQ(chapters("b").size(), 1u);
}

// ---------------------------------------------------------------- save_chapter

TEST_F(Chapters, SaveRewritesTitleAndBodyAndTheBookFollows) {
    add_book("b");
    add_chapter("b", "top", 1);
    // Level 3 under a top-level parent is not what a new child would get, so a save that worked
    // the level out again would be noticed.
    add_chapter("b", "c", 2, "top", 3);
    const auto before = chapter("c");

    // 600 ideographs: 600 words, two minutes of reading.
    std::string body;
    // The source holds one character per turn, and each ideograph counts as one word.
    for (int i = 0; i < 600; ++i) body += "字";
    const std::string html = "<p>" + body + "</p>";
    auto r = box.invoke("save_chapter", R"({"chapterId":"c","title":"新题","contentHtml":)" + q(html) + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out;

    const auto after = chapter("c");
    EXPECT_EQ(after.title, "新题");
    EXPECT_EQ(after.content_html, html);
    EXPECT_EQ(after.content_text, body);
    EXPECT_EQ(after.word_count, 600);
    EXPECT_EQ(after.checksum, core::sha256_hex(html));
    EXPECT_NE(after.updated_at, before.updated_at);
    // Tree, order and creation are kept.
    EXPECT_EQ(after.parent_id, before.parent_id);
    EXPECT_EQ(after.level, 3);
    EXPECT_EQ(after.sort_no, 2);
    EXPECT_EQ(after.created_at, before.created_at);
    // The answer is the row as stored, which also proves that the new stamp in the reply is the
    // one in the database.
    EXPECT_EQ(r.out, store::chapter_to_json(after));

    const auto b = book("b");
    EXPECT_EQ(b.word_count, 600);
    EXPECT_EQ(b.reading_minutes, 2);
    EXPECT_NE(b.updated_at, "2026-01-01T00:00:00Z");
}

TEST_F(Chapters, SaveTitleRules) {
    add_book("b");
    add_chapter("b", "c", 1, "", 0, "旧文");

    // A null title keeps the present one, which is "c" because add_chapter uses the id as title.
    auto r = box.invoke("save_chapter", R"({"chapterId":"c","title":null,"contentHtml":"<p>甲</p>"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(chapter("c").title, "c");

    // Leaving the title out has the same effect as null.
    r = box.invoke("save_chapter", R"({"chapterId":"c","contentHtml":"<p>乙</p>"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(chapter("c").title, "c");

    // A title of blanks is a real value here and is stored as sent, neither trimmed nor replaced.
    r = box.invoke("save_chapter", R"({"chapterId":"c","title":"  ","contentHtml":""})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto c = chapter("c");
    EXPECT_EQ(c.title, "  ");
    EXPECT_EQ(c.content_text, "");
    EXPECT_EQ(c.word_count, 0);
    EXPECT_EQ(c.checksum, core::sha256_hex(""));
    EXPECT_EQ(book("b").word_count, 0);
    // Without words there is no reading time, so the one-minute minimum does not apply.
    EXPECT_EQ(book("b").reading_minutes, 0);
}

TEST_F(Chapters, SaveRefusals) {
    auto r = box.invoke("save_chapter", R"({"chapterId":"nope","contentHtml":"x"})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "章节不存在");

    // The chapter does not exist either, yet the type error is reported, because arguments are
    // read before the chapter is looked up.
    r = box.invoke("save_chapter", R"({"chapterId":"nope","contentHtml":5})");
    EXPECT_EQ(r.json().string,
              "invalid args `contentHtml` for command `save_chapter`: invalid type: integer `5`, expected a string");
}

// ---------------------------------------------------------------- set_chapter_level

TEST_F(Chapters, SetLevelNestsAndUnnestsOneChapter) {
    add_book("b");
    // The body has words while its stored count does not, and the book gets figures of its own
    // below. Any recount during the steps would thus alter the book.
    add_chapter("b", "a", 1, "", 0, "文字");
    add_chapter("b", "x", 2);
    add_chapter("b", "x1", 3, "x");
    {
        auto conn = db();
        ASSERT_TRUE(conn.execute("UPDATE books SET word_count = 7, reading_minutes = 3, updated_at = 'then'"));
    }

    struct Step {
        const char* args;
        // The parent expected after the step; no value means top level.
        std::optional<std::string> parent;
        std::int64_t level;
    };
    // The steps act on the same chapter one after the other. The level is taken as sent and not
    // worked out from the parent, so 4 is kept at the top level and 3 under a top-level chapter; 0
    // and -3 are raised to 1.
    const Step steps[] = {
        {R"("parentId":"a","level":3)", "a", 3},
        {R"("parentId":"a","level":0)", "a", 1},
        {R"("parentId":"a","level":-3)", "a", 1},
        {R"("parentId":null,"level":4)", std::nullopt, 4},
        {R"("level":2)", std::nullopt, 2},
    };
    for (const auto& s : steps) {
        auto r = box.invoke("set_chapter_level", std::string(R"({"chapterId":"x",)") + s.args + "}");
        ASSERT_EQ(r.exit_code, 0) << s.args << r.out;
        // Nesting x under a changes no places: the answer lists the chapters in the same order
        // after each step.
        EXPECT_EQ(answer_ids(r), (std::vector<std::string>{"a", "x", "x1"})) << s.args;
        const auto x = chapter("x");
        EXPECT_EQ(x.parent_id, s.parent) << s.args;
        EXPECT_EQ(x.level, s.level) << s.args;
        EXPECT_EQ(x.sort_no, 2);
    }
    // Its child and the book's figures are untouched.
    EXPECT_EQ(chapter("x1").parent_id, "x");
    EXPECT_EQ(chapter("x1").updated_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(book("b").updated_at, "then");
    EXPECT_EQ(book("b").word_count, 7);
    EXPECT_EQ(book("b").reading_minutes, 3);
}

TEST_F(Chapters, SetLevelRefusals) {
    add_book("b");
    add_chapter("b", "x", 1);

    auto r = box.invoke("set_chapter_level", R"({"chapterId":"nope","level":1})");
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "章节不存在");

    // A parent must be a chapter of the same book (another book's chapter
    // would tie the two books together), and no chapter may end up below
    // itself.
    add_chapter("b", "y", 2, "x");
    // z is two steps below x, by way of y. Moving x under z can be refused only by following the
    // parents upwards, not by looking at direct children.
    add_chapter("b", "z", 3, "y", 3);
    add_book("o");
    add_chapter("o", "foreign", 1);
    const auto before = chapters("b");
    struct Case {
        const char* chapter;
        const char* parent;
        const char* message;
    };
    // An unknown parent and one from another book give the same message. A chapter placed under
    // itself or under a descendant would form a loop, and has its own message.
    const Case cases[] = {
        {"x", "ghost", "上级章节不存在或不属于本书"},
        {"x", "foreign", "上级章节不存在或不属于本书"},
        {"x", "x", "不能把章节移到它自己或它的下级章节之下"},
        {"x", "z", "不能把章节移到它自己或它的下级章节之下"},
    };
    for (const auto& c : cases) {
        r = box.invoke("set_chapter_level", std::string(R"({"chapterId":")") + c.chapter + R"(","parentId":")" +
                                                c.parent + R"(","level":2})");
        EXPECT_EQ(r.code(), "validation") << c.parent;
        EXPECT_EQ(r.message(), c.message) << c.parent;
    }
    // Compares complete rows, so a refused move may not even change a stamp.
    EXPECT_EQ(chapters("b"), before);

    r = box.invoke("set_chapter_level", R"({"chapterId":"x","level":1.5})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.json().is_string());
    // Finding the text at position 0 means that the message begins with it; the reader's
    // explanation after it is left open.
    EXPECT_EQ(r.json().string.rfind("invalid args `level` for command `set_chapter_level`: ", 0), 0u);
}

// ---------------------------------------------------------------- search_chapters

std::string search_json(const std::string& query, const std::string& limit = "") {
    // The limit is pasted in unquoted, so "null" and "-5" reach the command as JSON values, and an
    // empty text leaves the member out.
    return R"({"query":)" + q(query) + (limit.empty() ? "" : R"(,"limit":)" + limit) + "}";
}

TEST_F(Chapters, SearchMatchesWildcardsLiterally) {
    add_book("b");
    // The rows come in near pairs. As a raw LIKE pattern "50%" would also hit "500", "a_b" would
    // also hit "axb", and a backslash read as an escape would turn the path into "C:temp".
    add_chapter("b", "pct", 1, "", 0, "涨了50%了");
    add_chapter("b", "five", 2, "", 0, "共500个");
    add_chapter("b", "under", 3, "", 0, "变量a_b的值");
    add_chapter("b", "axb", 4, "", 0, "变量axb的值");
    add_chapter("b", "slash", 5, "", 0, R"(路径C:\temp下)");
    add_chapter("b", "plain", 6, "", 0, "C:temp");

    struct Case {
        std::string query;
        std::vector<std::string> hits;
    };
    // Each query must find exactly one row, "%" and "_" on their own included. Blanks and line
    // breaks around a query are removed first.
    const Case cases[] = {
        {"50%", {"pct"}},
        {"a_b", {"under"}},
        {R"(C:\temp)", {"slash"}},
        {"%", {"pct"}},
        {"_", {"under"}},
        {"  50%\n", {"pct"}},
        {"AXB", {"axb"}},  // LIKE folds ASCII case
    };
    for (const auto& c : cases) {
        auto r = box.invoke("search_chapters", search_json(c.query));
        ASSERT_EQ(r.exit_code, 0) << c.query << r.out;
        EXPECT_EQ(answer_ids(r), c.hits) << c.query;
    }
}

TEST_F(Chapters, SearchAnswersTitleHitsFirstWithSnippetsAndBookTitles) {
    add_book("a-book", "甲书");
    add_book("z-book", "乙书");
    // The keyword is in the body alone, and the line break before it appears as a space in the
    // snippet.
    add_chapter("a-book", "text-hit", 1, "", 0, "前面的文字\n关键词在这里");
    // The id doubles as the title, so this is the title hit. Its book comes second by id and in
    // order of creation, which shows that the kind of hit decides the order.
    add_chapter("z-book", "关键词标题", 1, "", 0, "正文没有");

    auto r = box.invoke("search_chapters", search_json("关键词"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out,
              R"([{"id":"关键词标题","bookId":"z-book","bookTitle":"乙书","title":"关键词标题","level":1,"sortNo":1,)"
              R"("wordCount":0,"snippet":"正文没有"},)"
              R"({"id":"text-hit","bookId":"a-book","bookTitle":"甲书","title":"text-hit","level":1,"sortNo":1,)"
              R"("wordCount":0,"snippet":"前面的文字 关键词在这里"}])");
}

TEST_F(Chapters, SearchOfAChapterWithoutABookRow) {
    {
        auto conn = db();
        // SQLite keeps this setting per connection, so it allows the orphan row here without
        // switching the check off for the command's own connection.
        ASSERT_TRUE(conn.exec_batch("PRAGMA foreign_keys = OFF;"));
        store::Chapter c;
        c.id = "orphan";
        c.book_id = "gone";
        c.title = "孤儿";
        c.sort_no = 1;
        c.created_at = c.updated_at = "2026-01-01T00:00:00Z";
        ASSERT_TRUE(store::upsert_chapter_row(conn, c));
    }
    auto r = box.invoke("search_chapters", search_json("孤儿"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(r.json().array.size(), 1u);
    // The chapter is still found, and the member is present but null. The snippet is empty because
    // the chapter has no text.
    EXPECT_TRUE(r.json().array[0].find("bookTitle")->is_null());
    EXPECT_EQ(r.json().array[0].find("snippet")->string, "");
}

TEST_F(Chapters, SearchLimits) {
    add_book("b");
    {
        auto conn = db();
        // One transaction around the inserts spares a commit for each of the 105 rows.
        ASSERT_TRUE(conn.exec_batch("BEGIN;"));
        // 105 chapters are more than the cap of 100, so the case with limit 1000 is stopped by the
        // cap and not by a lack of hits.
        for (int i = 1; i <= 105; ++i) {
            store::Chapter c;
            c.id = "c" + std::to_string(i);
            c.book_id = "b";
            c.title = "第" + std::to_string(i) + "章";
            c.sort_no = i;
            c.created_at = c.updated_at = "2026-01-01T00:00:00Z";
            ASSERT_TRUE(store::upsert_chapter_row(conn, c));
        }
        ASSERT_TRUE(conn.exec_batch("COMMIT;"));
    }
    // Absent and null both mean 20, values below 1 are raised to 1 and 1000 is lowered to 100. A
    // negative limit is accepted here, whereas search_chapter_lines refuses it.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 20}, {"null", 20}, {"0", 1}, {"-5", 1}, {"7", 7}, {"1000", 100},
    };
    for (const auto& [limit, n] : cases) {
        auto r = box.invoke("search_chapters", search_json("章", limit));
        ASSERT_EQ(r.exit_code, 0) << limit << r.out;
        EXPECT_EQ(r.json().array.size(), n) << limit;
    }
    auto first = box.invoke("search_chapters", search_json("章", "3"));
    // Hits of the same kind follow the chapter number; sorted as text, c10 would come before c2.
    EXPECT_EQ(answer_ids(first), (std::vector<std::string>{"c1", "c2", "c3"}));

    // Blank, ideographic space and tab are all trimmed, and the empty query that remains finds
    // nothing.
    auto blank = box.invoke("search_chapters", search_json(" \u3000\t"));
    EXPECT_EQ(blank.out, "[]");
}

// The snippet window: at most 18 characters before the hit and 42 from it.
struct SnippetCase {
    const char* name;
    std::string text;
    std::string query;
    std::string snippet;
};

std::string digits(std::size_t from, std::size_t to) {  // characters from..to-1 of "0123456789" repeated
    std::string s;
    // Each character shows its own position modulo 10, so a window that is off by one gives a
    // different text.
    for (std::size_t i = from; i < to; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

// No library is needed, because the snippet function works on two texts alone.
class Snippets : public ::testing::TestWithParam<SnippetCase> {};

TEST_P(Snippets, Window) { EXPECT_EQ(app::search_snippet(GetParam().text, GetParam().query), GetParam().snippet); }

// Near the start, the hit at 5 has fewer than 18 characters before it, so the window runs from 0
// to 5 + 42 = 47 and just the end gets "…". Near the end, the hit at 30 starts the window at 12
// and 72 lies past the text, so just the front gets it. In the mixed text the hit is character 24
// and the window starts at 6, leaving 14 of the 20 letters. Without a hit the first 42 characters
// are shown. CR and LF each become a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, Snippets,
    ::testing::Values(
        SnippetCase{"HitNearStart", digits(0, 5) + "X" + digits(6, 100), "x", digits(0, 5) + "X" + digits(6, 47) + "…"},
        SnippetCase{"HitNearEnd", digits(0, 30) + "X" + digits(31, 60), "X", "…" + digits(12, 30) + "X" + digits(31, 60)},
        SnippetCase{"TitleOnlyLong", digits(0, 50), "zz", digits(0, 42) + "…"},
        SnippetCase{"TitleOnlyShort", "短文", "zz", "短文"},
        SnippetCase{"LineBreaks", "一\r\n二\n三", "二", "一  二 三"},
        SnippetCase{"Empty", "", "x", ""},
        SnippetCase{"CountsCharactersNotBytes", std::string(20, 'a') + "汉字汉字关键" + std::string(3, 'b'), "关键",
                    "…" + std::string(14, 'a') + "汉字汉字关键bbb"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kordo::testing
