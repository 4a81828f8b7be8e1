// Merging chapters, splitting at the cursor and folding a book into one
// chapter, through `kordo invoke`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tests/chapter_ops_test_util.hpp"

namespace kordo::testing {
namespace {

using Merge = ChapterOpsLibrary;

// Each test writes chapters with real bodies, runs one restructuring command, and checks both the
// JSON answer and the rows left in the database. The three commands join chosen chapters, cut one
// in two, and fold a book into a single chapter. All of them renumber the book, so most checks
// compare whole layouts such as "id:sortNo" or "id:sortNo:parent:level". Refusals and forced write
// failures are tested by taking the chapters before the call and requiring equal ones afterwards.
// The put helper stamps rows with a fixed past time, which lets a test see whether a row was
// touched.
std::string merge_json(const std::string& book, const std::vector<std::string>& ids, bool keep) {
    return R"({"bookId":)" + q(book) + R"(,"chapterIds":)" + json_list(ids) + R"(,"keepTitlesAsParagraph":)" +
           (keep ? "true" : "false") + "}";
}

std::vector<std::string> ids_of(const core::json::Value& list) {
    std::vector<std::string> out;
    for (const auto& item : list.array) out.push_back(str(item, "id"));
    return out;
}

TEST_F(Merge, RefusalsWriteNothing) {
    add_book("b");
    add_book("o");
    put("b", "c1", 1, "一", "<p>甲</p>");
    put("b", "c2", 2, "二", "<p>乙</p>");
    put("o", "x1", 1, "外", "<p>丙</p>");
    // Whole rows are kept for comparison, so a changed stamp or number would show up as well as a
    // changed text.
    const auto before = chapters("b");

    auto r = box.invoke("merge_chapters", merge_json("b", {"c1"}, false));
    EXPECT_EQ(r.code(), "validation");
    EXPECT_EQ(r.message(), "至少需要选择 2 个章节才能合并");
    // Each list has two entries and so passes the minimum, but does not name two chapters of book
    // b: one repeats an id, one reaches into another book, one names no chapter. The first element
    // spells out its type because the type of the whole list is deduced from it.
    for (const auto& ids : {std::vector<std::string>{"c1", "c1"}, {"c1", "x1"}, {"c1", "nope"}}) {
        r = box.invoke("merge_chapters", merge_json("b", ids, false));
        EXPECT_EQ(r.code(), "not_found");
        EXPECT_EQ(r.message(), "待合并的章节不存在");
    }
    EXPECT_EQ(chapters("b"), before);
    EXPECT_EQ(layout("o"), std::vector<std::string>{"x1:1"});
}

TEST_F(Merge, JoinsIntoTheFirstInBookOrder) {
    add_book("b");
    const auto c1 = put("b", "c1", 1, "第一章", "<p>甲乙</p>");
    put("b", "c2", 2, "第二章", "<p>留</p>");
    // The blanks around the title are dropped and the ampersand is escaped when it becomes a
    // paragraph: "<p>A&amp;B</p>".
    put("b", "c3", 3, "  A&B　", "<p>丙丁</p>");
    // A body of nothing but blanks adds no text of its own, yet the chapter's title still becomes
    // a paragraph.
    put("b", "c4", 4, "空白", " \n　");
    // The reverse case: a blank title adds no paragraph, while the body is taken over.
    put("b", "c5", 5, "  ", "<p>戊</p>");
    refresh("b");

    // The ids are sent out of order on purpose. Book order decides, so c1 becomes the target and
    // c3, c4 and c5 follow it, whatever was selected first.
    auto r = box.invoke("merge_chapters", merge_json("b", {"c5", "c3", "c1", "c4"}, true));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The target's own title does not appear here, since it stays the title of the merged chapter;
    // the other titles are placed before their bodies.
    const std::string html = "<p>甲乙</p><p>A&amp;B</p><p>丙丁</p><p>空白</p><p>戊</p>";
    const auto answer = r.json();
    const auto* merged = answer.find("mergedChapter");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(str(*merged, "contentHtml"), html);
    EXPECT_EQ(str(*merged, "checksum"), core::sha256_hex(html));
    EXPECT_EQ(str(*merged, "contentText"), core::html_to_text(html));
    EXPECT_EQ(num(*merged, "wordCount"), 9);  // 甲乙 A B 丙丁 空白 戊

    const auto stored = chapter("c1");
    EXPECT_EQ(stored.content_html, html);
    EXPECT_EQ(stored.title, "第一章");
    EXPECT_EQ(stored.created_at, c1.created_at);
    // The creation time of the target is kept, but its update time must move away from the fixed
    // stamp written by put.
    EXPECT_NE(stored.updated_at, c1.updated_at);
    // c3, c4 and c5 are gone and c2, which was not selected, keeps its place after the target.
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"c1:1", "c2:2"}));
    EXPECT_EQ(ids_of(*answer.find("chapters")), (std::vector<std::string>{"c1", "c2"}));
    // 9 words of the merged chapter plus 1 of c2.
    EXPECT_EQ(book("b").word_count, 10);

    // Without titles only the bodies are added.
    put("b", "c6", 3, "丢掉的标题", "<p>己</p>");
    r = box.invoke("merge_chapters", merge_json("b", {"c2", "c6"}, false));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(chapter("c2").content_html, "<p>留</p><p>己</p>");
}

struct TreeCase {
    const char* name;
    // When true, a chapter P is added and the target A is placed under it, so the moved children
    // must land under P and not under A.
    bool target_is_child;
    // Rows as tree() writes them, "id:sortNo:parent:level", with "-" for no parent.
    std::vector<std::string> expected;
};

class MergeTree : public ChapterOpsLibrary, public ::testing::WithParamInterface<TreeCase> {};

// B's children C and D move under the target A (or A's parent); C's own
// child E stays under C.
TEST_P(MergeTree, ChildrenOfMergedChaptersMoveUnderTheTarget) {
    const auto& c = GetParam();
    add_book("b");
    // Number 0 puts P ahead of A; the renumbering after the merge starts at 1, so P ends up as 1.
    if (c.target_is_child) put("b", "P", 0, "P", "<p>p</p>");
    put("b", "A", 1, "A", "<p>a</p>", c.target_is_child ? "P" : "");
    put("b", "B", 2, "B", "<p>b</p>");
    // C is stored at level 4, deeper than its place under B calls for. It must come out at level 2
    // in both cases, so the old level is not simply carried along.
    put("b", "C", 3, "C", "<p>c</p>", "B", 4);
    put("b", "E", 4, "E", "<p>e</p>", "C", 3);
    put("b", "D", 5, "D", "<p>d</p>", "B");
    put("b", "Z", 6, "Z", "<p>z</p>");

    auto r = box.invoke("merge_chapters", merge_json("b", {"A", "B"}, false));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto after = chapters("b");
    EXPECT_EQ(tree(after), c.expected);
    // The answer's summaries carry the new numbers.
    const auto answer = r.json();
    // The answer is turned back into chapters so that the same tree() text can be compared for the
    // stored rows and for the reply.
    std::vector<store::Chapter> answered;
    for (const auto& item : answer.find("chapters")->array) {
        store::Chapter ch;
        ch.id = str(item, "id");
        ch.sort_no = num(item, "sortNo");
        ch.level = num(item, "level");
        // A top-level chapter has a null parentId. Leaving parent_id unset makes tree() print "-",
        // where an empty text would print nothing.
        if (!item.find("parentId")->is_null()) ch.parent_id = str(item, "parentId");
        answered.push_back(ch);
    }
    EXPECT_EQ(tree(answered), c.expected);
}

// With A at the top, B vanishes and its place is closed: C moves from 3 to 2, E from 4 to 3, D
// from 5 to 4 and Z from 6 to 5. With P in front, each number is one higher, and C and D become
// siblings of A.
INSTANTIATE_TEST_SUITE_P(
    Targets, MergeTree,
    ::testing::Values(TreeCase{"TopLevelTarget", false, {"A:1:-:1", "C:2:A:2", "E:3:C:3", "D:4:A:2", "Z:5:-:1"}},
                      TreeCase{"ChildTarget",
                               true,
                               {"P:1:-:1", "A:2:P:2", "C:3:P:2", "E:4:C:3", "D:5:P:2", "Z:6:-:1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Merge, AFailedWriteLeavesTheBookAsItWas) {
    add_book("b");
    put("b", "c1", 1, "一", "<p>甲</p>");
    put("b", "c2", 2, "二", "<p>乙</p>");
    put("b", "c3", 3, "三", "<p>丙</p>");
    refresh("b");
    const auto before = chapters("b");
    const auto before_book = book("b");
    // c3 is not merged itself, but the loss of c2 moves it from 3 to 2. The failure therefore hits
    // a row that is written just for its number, and the joined text must be undone with it.
    fail_writes_of("c3");

    auto r = box.invoke("merge_chapters", merge_json("b", {"c1", "c2"}, true));
    EXPECT_EQ(r.code(), "db");
    // The rest of the message comes from the database, so just the fixed beginning is compared.
    EXPECT_TRUE(r.message().starts_with("数据库操作失败：")) << r.message();
    EXPECT_EQ(chapters("b"), before);
    EXPECT_EQ(book("b").updated_at, before_book.updated_at);
}

// ---------------------------------------------------------------- split at the cursor

using SplitAtCursor = ChapterOpsLibrary;

std::string split_json(const std::string& id, const std::string& before, const std::string& after,
                       const std::string& title) {
    return R"({"chapterId":)" + q(id) + R"(,"beforeHtml":)" + q(before) + R"(,"afterHtml":)" + q(after) +
           R"(,"newTitle":)" + q(title) + "}";
}

TEST_F(SplitAtCursor, NewChapterFollowsTheCutChapterAndItsChildren) {
    add_book("b");
    put("b", "1", 1, "一", "<p>一</p>");
    // Kept to show later that the cut chapter retains its creation time.
    const auto two = put("b", "2", 2, "二", "<p>前后</p>");
    put("b", "2a", 3, "二甲", "<p>子</p>", "2");
    put("b", "2b", 4, "二乙", "<p>子</p>", "2");
    put("b", "3", 5, "三", "<p>三</p>");

    // Chapter 2 has children at 3 and 4, so the new chapter takes 5 and chapter 3 moves on to 6.
    // Placing it directly at 3 would put it between the cut chapter and its children.
    auto r = box.invoke("split_chapter_at_cursor", split_json("2", "<p>前</p>", "<p>后文</p>", "  新章  "));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto answer = r.json();
    const auto& created = *answer.find("createdChapter");
    const auto& updated = *answer.find("updatedChapter");
    const std::string new_id = str(created, "id");

    EXPECT_EQ(str(created, "title"), "新章");
    // The new chapter is stored without a checksum, while the cut chapter gets one for its
    // shortened HTML.
    EXPECT_TRUE(created.find("checksum")->is_null());
    EXPECT_TRUE(created.find("parentId")->is_null());
    EXPECT_EQ(num(created, "level"), 1);
    EXPECT_EQ(num(created, "sortNo"), 5);
    EXPECT_EQ(str(created, "contentHtml"), "<p>后文</p>");
    EXPECT_EQ(num(created, "wordCount"), 2);
    EXPECT_EQ(str(created, "createdAt"), str(created, "updatedAt"));
    EXPECT_EQ(str(updated, "contentHtml"), "<p>前</p>");
    EXPECT_EQ(str(updated, "checksum"), core::sha256_hex("<p>前</p>"));
    EXPECT_EQ(str(updated, "title"), "二");
    EXPECT_EQ(str(updated, "createdAt"), two.created_at);
    // Both halves carry the same moment: the creation time of the new chapter is the update time
    // of the old one.
    EXPECT_EQ(str(updated, "updatedAt"), str(created, "createdAt"));

    EXPECT_EQ(layout("b"), (std::vector<std::string>{"1:1", "2:2", "2a:3", "2b:4", new_id + ":5", "3:6"}));
    EXPECT_EQ(ids_of(*answer.find("chapters")), (std::vector<std::string>{"1", "2", "2a", "2b", new_id, "3"}));
    // In layout order: 一, 前, 子 and 子 with one word each, 后文 with two, and 三 with one.
    EXPECT_EQ(book("b").word_count, 1 + 1 + 1 + 1 + 2 + 1);
}

TEST_F(SplitAtCursor, TitlesAndLevelsOfTheNewChapter) {
    struct Case {
        const char* name;
        // A suffix and not a full id. It is joined to the case's name, because all cases share one
        // library and their ids must not collide.
        std::string parent;
        std::int64_t level;
        std::string title;
        std::string want_title;
        std::int64_t want_level;
    };
    // The new chapter takes over the parent and level of the cut one, except that level 0 is
    // raised to 1. A title that is empty or made of blanks is replaced by the default title.
    for (const Case& c : {Case{"ChildStaysASibling", "p", 2, "", "新拆分章节", 2},
                          Case{"SpacesOnly", "", 1, " 　 ", "新拆分章节", 1},
                          Case{"LevelZero", "", 0, "x", "x", 1}}) {
        SCOPED_TRACE(c.name);
        const std::string b = c.name;
        add_book(b);
        put(b, b + "p", 1, "父", "<p>父</p>");
        const std::string parent = c.parent.empty() ? "" : b + c.parent;
        put(b, b + "c", 2, "子", "<p>子</p>", parent, 1);
        if (c.level != 1) {
            auto conn = db();
            // The level is set by SQL because put reads level 0 as a request to choose one and
            // could not store it.
            ASSERT_TRUE(conn.execute("UPDATE chapters SET level = ?2 WHERE id = ?1", b + "c", c.level));
        }
        put(b, b + "z", 3, "尾", "<p>尾</p>");

        // Both halves are empty, and the split is still carried out.
        auto r = box.invoke("split_chapter_at_cursor", split_json(b + "c", "", "", c.title));
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const auto answer = r.json();
        const auto& created = *answer.find("createdChapter");
        EXPECT_EQ(str(created, "title"), c.want_title);
        EXPECT_EQ(num(created, "level"), c.want_level);
        // str() gives "" for a null parentId, which equals the "" used here for a top-level
        // chapter.
        EXPECT_EQ(str(created, "parentId"), parent);
        EXPECT_EQ(layout(b), (std::vector<std::string>{b + "p:1", b + "c:2", str(created, "id") + ":3", b + "z:4"}));
    }
}

TEST_F(SplitAtCursor, RefusalsAndFailuresWriteNothing) {
    auto r = box.invoke("split_chapter_at_cursor", split_json("nope", "a", "b", "c"));
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "章节不存在");

    add_book("b");
    put("b", "c1", 1, "一", "<p>甲乙</p>");
    put("b", "c2", 2, "二", "<p>丙</p>");
    const auto before = chapters("b");
    // c2 would have to move from 2 to 3 to make room. As that write fails, c1 must keep its full
    // body and no new chapter may remain.
    fail_writes_of("c2");
    r = box.invoke("split_chapter_at_cursor", split_json("c1", "<p>甲</p>", "<p>乙</p>", "新"));
    EXPECT_EQ(r.code(), "db");
    EXPECT_EQ(chapters("b"), before);
}

// ---------------------------------------------------------------- one chapter for the whole book

using SingleChapter = ChapterOpsLibrary;

TEST_F(SingleChapter, JoinsThePlainTextOfEveryChapter) {
    add_book("b", "  三国  ");
    // The body already starts with the chapter's title, so the title must not be put in front a
    // second time. The other two chapters lack theirs and get it added.
    put("b", "c1", 1, "第一章", "<h2>第一章</h2><p>正文</p>");
    // The image has no plain text and drops out; the nesting under c1 is lost too, since a single
    // chapter remains.
    put("b", "c1a", 2, "小节", "<p><img src=\"x.png\"/>图后</p>", "c1");
    put("b", "c2", 3, "第二章", "<p>正文二</p>");
    add_book("o");
    put("o", "x", 1, "外", "<p>外</p>");

    auto r = box.invoke("merge_book_to_single_chapter", R"({"bookId":"b"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto c = r.json();
    // The joined text separates chapters with a blank line. The checksum is taken from this text
    // and not from the HTML, and the stored contentText, without blank lines, differs from it as
    // well.
    const std::string joined = "第一章\n正文\n\n小节\n图后\n\n第二章\n正文二\n";
    EXPECT_EQ(str(c, "title"), "三国（合集原文）");
    EXPECT_EQ(str(c, "contentHtml"), "<p>第一章</p><p>正文</p><p>小节</p><p>图后</p><p>第二章</p><p>正文二</p>");
    EXPECT_EQ(str(c, "contentText"), "第一章\n正文\n小节\n图后\n第二章\n正文二\n");
    EXPECT_EQ(str(c, "checksum"), core::sha256_hex(joined));
    // 3 + 2 for the first chapter, 2 + 2 for the second and 3 + 3 for the third.
    EXPECT_EQ(num(c, "wordCount"), 15);
    EXPECT_EQ(num(c, "sortNo"), 1);
    EXPECT_EQ(num(c, "level"), 1);
    EXPECT_TRUE(c.find("parentId")->is_null());

    const auto after = chapters("b");
    ASSERT_EQ(after.size(), 1u);
    // The answer is the stored row itself, in the same JSON form, so no field may differ between
    // the two.
    EXPECT_EQ(store::chapter_to_json(after[0]), r.out);
    EXPECT_EQ(book("b").word_count, 15);
    EXPECT_EQ(layout("o"), std::vector<std::string>{"x:1"});
}

TEST_F(SingleChapter, BlankTitleAndRefusals) {
    // An ordinary blank and an ideographic one: after trimming nothing is left to put before the
    // suffix, so a fixed title is used instead.
    add_book("b", " 　");
    put("b", "c1", 1, "", "<p>文</p>");
    auto r = box.invoke("merge_book_to_single_chapter", R"({"bookId":"b"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(str(r.json(), "title"), "全书原文");
    EXPECT_EQ(str(r.json(), "contentHtml"), "<p>文</p>");

    r = box.invoke("merge_book_to_single_chapter", R"({"bookId":"nobook"})");
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "书籍不存在");
    // A book without chapters is told apart from a missing book: "empty" here, "not_found" above.
    add_book("e");
    r = box.invoke("merge_book_to_single_chapter", R"({"bookId":"e"})");
    EXPECT_EQ(r.code(), "empty");
    EXPECT_EQ(r.message(), "当前书籍没有可合并的章节");
}

}  // namespace
}  // namespace kordo::testing
