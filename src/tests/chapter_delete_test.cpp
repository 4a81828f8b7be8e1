// Deleting chapters and removing empty and duplicate ones, through `kordo invoke`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tests/chapter_ops_test_util.hpp"

namespace kordo::testing {
namespace {

using Delete = ChapterOpsLibrary;

std::string batch_json(const std::string& book, const std::vector<std::string>& ids) {
    return R"({"bookId":)" + q(book) + R"(,"chapterIds":)" + json_list(ids) + "}";
}

// ---------------------------------------------------------------- one chapter

TEST_F(Delete, OneChapterLeavesItsChildrenAndAGap) {
    // The deleted chapter sits in the middle with two children and a neighbour on either side, so
    // detaching and numbering can both be seen.
    add_book("b");
    put("b", "c1", 1, "一", "<p>甲</p>");
    put("b", "p", 2, "父", "<p>乙乙</p>");
    put("b", "k1", 3, "子一", "<p>丙</p>", "p");
    put("b", "k2", 4, "子二", "<p>丁</p>", "p");
    put("b", "c3", 5, "三", "<p>戊</p>");
    refresh("b");

    auto r = box.invoke("delete_chapter", R"({"chapterId":"p"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "null");
    // The entries read id, sort number, parent and level. The children lose their parent but stay
    // at level 2, and sort number 2 is left unused because a single delete does not renumber.
    EXPECT_EQ(tree(chapters("b")), (std::vector<std::string>{"c1:1:-:1", "k1:3:-:2", "k2:4:-:2", "c3:5:-:1"}));
    // The four remaining chapters hold one character each; the two characters of the deleted
    // parent no longer count.
    EXPECT_EQ(book("b").word_count, 4);

    r = box.invoke("delete_chapter", R"({"chapterId":"p"})");
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "章节不存在");
}

TEST_F(Delete, AFailedDeleteKeepsTheChildrenAttached) {
    add_book("b");
    put("b", "p", 1, "父", "<p>甲</p>");
    put("b", "k", 2, "子", "<p>乙</p>", "p");
    auto conn = db();
    // The trigger blocks only the DELETE itself, so detaching the children can succeed first. The
    // book stays unchanged only if both steps roll back together.
    ASSERT_TRUE(conn.exec_batch("CREATE TRIGGER no_delete BEFORE DELETE ON chapters "
                                "BEGIN SELECT RAISE(ABORT, 'blocked'); END;"));
    const auto before = chapters("b");

    auto r = box.invoke("delete_chapter", R"({"chapterId":"p"})");
    EXPECT_EQ(r.code(), "db");
    EXPECT_EQ(chapters("b"), before);
}

// ---------------------------------------------------------------- a chosen set

class BatchDelete : public ChapterOpsLibrary {
protected:
    // Book b has a three-level chain, c2 over k2 over g2, so deleting c2 affects a child directly
    // and a grandchild only through it. Book o has a parent and child of its own, to show any
    // effect across books.
    void SetUp() override {
        ChapterOpsLibrary::SetUp();
        add_book("b");
        add_book("o");
        put("b", "c1", 1, "一", "<p>一</p>");
        put("b", "c2", 2, "二", "<p>二</p>");
        put("b", "k2", 3, "二子", "<p>子</p>", "c2");
        put("b", "g2", 4, "二孙", "<p>孙</p>", "k2", 3);
        put("b", "c3", 5, "三", "<p>三</p>");
        put("b", "c4", 6, "四", "<p>四</p>");
        put("b", "c5", 7, "五", "<p>五</p>");
        put("o", "x1", 1, "外", "<p>外</p>");
        put("o", "xk", 2, "外子", "<p>外</p>", "x1");
        refresh("b");
        refresh("o");
    }
};

TEST_F(BatchDelete, RemovesTheSetAndRenumbers) {
    // The ids are out of book order, c2 comes twice and "nope" does not exist; none of this may
    // fail the call.
    auto r = box.invoke("batch_delete_chapters", batch_json("b", {"c4", "c2", "c2", "nope"}));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // k2 loses its deleted parent and moves up to level 1, unlike after a single delete, where the
    // level stays. g2 still has its parent k2 and keeps level 3. The numbers close up to 1 to 5.
    const std::vector<std::string> want = {"c1:1:-:1", "k2:2:-:1", "g2:3:k2:3", "c3:4:-:1", "c5:5:-:1"};
    EXPECT_EQ(tree(chapters("b")), want);
    EXPECT_EQ(answer_ids(r), (std::vector<std::string>{"c1", "k2", "g2", "c3", "c5"}));
    // The answer already carries the new numbering: k2 was at 3 and is now at 2.
    EXPECT_EQ(r.json().array.at(1).find("sortNo")->uint_value, 2u);
    EXPECT_EQ(book("b").word_count, 5);
}

TEST_F(BatchDelete, EmptyListChangesNothingAndUnknownIdsStillRenumber) {
    const auto before_book = book("b");
    auto r = box.invoke("batch_delete_chapters", batch_json("b", {}));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(answer_ids(r), (std::vector<std::string>{"c1", "c2", "k2", "g2", "c3", "c4", "c5"}));
    // With an empty list the call must not write to the book at all, so its timestamp stays the
    // same.
    EXPECT_EQ(book("b").updated_at, before_book.updated_at);

    auto conn = db();
    // Spreads the numbers to 10, 20 and so on up to 70, so that renumbering becomes visible even
    // though the next call deletes nothing.
    ASSERT_TRUE(conn.execute("UPDATE chapters SET sort_no = sort_no * 10 WHERE book_id = 'b'"));
    r = box.invoke("batch_delete_chapters", batch_json("b", {"nope"}));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"c1:1", "c2:2", "k2:3", "g2:4", "c3:5", "c4:6", "c5:7"}));
}

TEST_F(BatchDelete, AnotherBooksChaptersAreNotTouched) {
    auto r = box.invoke("batch_delete_chapters", batch_json("b", {"x1", "c1"}));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // x1 is a real chapter, but of book o. It must survive, and its child xk must stay attached to
    // it.
    EXPECT_EQ(tree(chapters("o")), (std::vector<std::string>{"x1:1:-:1", "xk:2:x1:2"}));
    EXPECT_EQ(answer_ids(r), (std::vector<std::string>{"c2", "k2", "g2", "c3", "c4", "c5"}));
}

TEST_F(BatchDelete, AFailedWriteLeavesTheBookAsItWas) {
    const auto before = chapters("b");
    // c5 is not in the deleted set, but removing c2 and c3 moves it from 7 to 5. Its failed write
    // must therefore undo the deletes as well.
    fail_writes_of("c5");
    auto r = box.invoke("batch_delete_chapters", batch_json("b", {"c2", "c3"}));
    EXPECT_EQ(r.code(), "db");
    EXPECT_EQ(chapters("b"), before);
}

// ---------------------------------------------------------------- empty chapters

TEST_F(Delete, EmptyChaptersWithoutImagesOrChildren) {
    // The chapters without text differ in what may save them: an image, with its tag in lower or
    // upper case, or a child. Blanks alone, as in "tail", do not count as content.
    add_book("b");
    put("b", "words", 1, "有字", "<p>字</p>");
    put("b", "empty", 2, "空", "<p></p>");
    put("b", "img", 3, "图", "<p><img src=\"a.png\"/></p>");
    put("b", "IMG", 4, "大写图", "<P><IMG SRC=\"a.png\"/></P>");
    put("b", "parent", 5, "父", "");
    put("b", "child", 6, "子", "", "parent");
    put("b", "tail", 7, "尾", "   ");
    refresh("b");

    auto r = box.invoke("delete_empty_chapters", R"({"bookId":"b"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The three are empty, child and tail. The parent stays because it still had a child when the
    // run began.
    EXPECT_EQ(r.out, "3");
    // The remaining chapters keep their old sort numbers, gaps included.
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"words:1", "img:3", "IMG:4", "parent:5"}));

    // The parent went empty of children only now: the next run takes it.
    r = box.invoke("delete_empty_chapters", R"({"bookId":"b"})");
    EXPECT_EQ(r.out, "1");
    r = box.invoke("delete_empty_chapters", R"({"bookId":"b"})");
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"words:1", "img:3", "IMG:4"}));
    EXPECT_EQ(book("b").word_count, 1);
}

// ---------------------------------------------------------------- duplicates

TEST_F(Delete, DedupeKeepsTheLongestThenTheFirst) {
    add_book("b");
    add_book("o");
    // Overwrites the stored word count after the insert, so the lengths that decide which
    // duplicate survives can be chosen freely without writing long texts.
    auto with_words = [&](const std::string& id, std::int64_t sort, const std::string& title, std::int64_t words,
                          const std::string& parent = "", std::int64_t level = 0) {
        put("b", id, sort, title, "<p>x</p>", parent, level);
        auto conn = db();
        ASSERT_TRUE(conn.execute("UPDATE chapters SET word_count = ?2 WHERE id = ?1", id, words));
    };
    // Titles are compared after trimming, including the full-width space after a2's title. a2 wins
    // over a1 with 300 words to 120; b1 and b2 tie at 50, so the earlier one stays. Blank titles
    // are not treated as duplicates, and titles that differ in case or in full-width letters count
    // as different.
    with_words("a1", 1, "第一章", 120);
    with_words("b1", 2, "第二章", 50);
    with_words("blank1", 3, "  ", 1);
    with_words("kid", 4, "子节", 5, "a1", 2);
    with_words("a2", 5, " 第一章　", 300);
    with_words("b2", 6, "第二章", 50);
    with_words("blank2", 7, "", 1);
    with_words("case1", 8, "Chapter", 1);
    with_words("case2", 9, "chapter", 1);
    with_words("wide", 10, "Ｃｈａｐｔｅｒ", 1);
    with_words("b3", 11, "第二章", 10);
    put("o", "o1", 1, "第一章", "<p>x</p>");

    auto r = box.invoke("dedupe_duplicate_chapters", R"({"bookId":"b"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The three removed are a1, b2 and b3.
    EXPECT_EQ(r.out, "3");
    // kid has lost its parent a1 and is not handed over to the surviving a2. Its level stays 2,
    // and the sort numbers are not closed up.
    EXPECT_EQ(tree(chapters("b")),
              (std::vector<std::string>{"b1:2:-:1", "blank1:3:-:1", "kid:4:-:2", "a2:5:-:1", "blank2:7:-:1",
                                        "case1:8:-:1", "case2:9:-:1", "wide:10:-:1"}));
    EXPECT_EQ(layout("o"), std::vector<std::string>{"o1:1"});
    // The total is the sum of the stored counts of the survivors, 360, so the overwritten numbers
    // carry through to the book.
    EXPECT_EQ(book("b").word_count, 50 + 1 + 5 + 300 + 1 + 1 + 1 + 1);

    r = box.invoke("dedupe_duplicate_chapters", R"({"bookId":"b"})");
    EXPECT_EQ(r.out, "0");
}

TEST_F(Delete, DedupeOfManyDuplicatesRunsInChunks) {
    add_book("b");
    auto conn = db();
    // One transaction for the thousand inserts saves a commit per row. It has to be committed
    // before the command runs, since until then the rows are visible to this connection only.
    ASSERT_TRUE(conn.exec_batch("BEGIN;"));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(conn.execute("INSERT INTO chapters (id, book_id, parent_id, level, sort_no, title, content_html, "
                                 "content_text, word_count, checksum, created_at, updated_at) VALUES "
                                 "(?1, 'b', NULL, 1, ?2, '同名', '', '', 0, NULL, '', '')",
                                 "d" + std::to_string(i), i));
    }
    ASSERT_TRUE(conn.exec_batch("COMMIT;"));

    auto r = box.invoke("dedupe_duplicate_chapters", R"({"bookId":"b"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // All the word counts are 0, so the tie goes to the first chapter, d0, and the other 999 are
    // removed.
    EXPECT_EQ(r.out, "999");
    EXPECT_EQ(layout("b"), std::vector<std::string>{"d0:0"});
}

TEST_F(Delete, AFailedDedupeLeavesTheBookAsItWas) {
    add_book("b");
    put("b", "a1", 1, "同", "<p>甲</p>");
    put("b", "a2", 2, "同", "<p>甲</p>");
    // The child hangs on a2, the duplicate that loses the tie, so removing a2 requires a write to
    // k.
    put("b", "k", 3, "子", "<p>乙</p>", "a2");
    const auto before = chapters("b");
    fail_writes_of("k");  // detaching the child fails
    auto r = box.invoke("dedupe_duplicate_chapters", R"({"bookId":"b"})");
    EXPECT_EQ(r.code(), "db");
    // Both duplicates are still there and k is still attached, so the failed detach also undid
    // whatever the command had done before it.
    EXPECT_EQ(chapters("b"), before);
}

}  // namespace
}  // namespace kordo::testing
