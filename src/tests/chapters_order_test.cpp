// Moving chapters, applying a chapter tree and the renumbering, through `kordo invoke`.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {
namespace {

using Order = ChapterLibrary;

// Both values go through q, which writes them as JSON strings, so even a direction such as "" or "
// up" arrives in well-formed arguments and is judged by the command itself.
std::string move_json(const std::string& id, const std::string& direction) {
    return R"({"chapterId":)" + q(id) + R"(,"direction":)" + q(direction) + "}";
}

// ---------------------------------------------------------------- move_chapter

struct MoveCase {
    // Becomes the last part of the test's name through the lambda given to
    // INSTANTIATE_TEST_SUITE_P, so it must be unique in the list and hold only characters that
    // GoogleTest accepts in a name.
    const char* name;
    const char* chapter;
    const char* direction;
    // Ids in the order expected after the move; the position in this list also gives the expected
    // sort number.
    std::vector<std::string> order;
};

// Top-level A with children a1, a2; top-level B with child b1; and, when the
// case asks for it, a grandchild g under a1 placed right after a1.
class Moves : public ChapterLibrary, public ::testing::WithParamInterface<MoveCase> {};

// Every case starts from the same five rows. A top-level chapter moves with its children, while a
// child only trades places with a sibling under the same parent. A move past either end is not an
// error: it exits with 0 and answers the unchanged order.
TEST_P(Moves, MovesGroupsOrSiblingsAndRenumbers) {
    add_book("b");
    add_chapter("b", "A", 1);
    add_chapter("b", "a1", 2, "A");
    add_chapter("b", "a2", 3, "A");
    add_chapter("b", "B", 4);
    add_chapter("b", "b1", 5, "B");

    auto r = box.invoke("move_chapter", move_json(GetParam().chapter, GetParam().direction));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(answer_ids(r), GetParam().order);
    std::vector<std::string> want;
    // Sort numbers count from 1 without gaps. For TopUp this builds "B:1", "b1:2", "A:3", "a1:4",
    // "a2:5", which is compared with the stored rows, whereas the check before it looks at the
    // answer.
    for (std::size_t i = 0; i < GetParam().order.size(); ++i) want.push_back(GetParam().order[i] + ":" + std::to_string(i + 1));
    EXPECT_EQ(layout("b"), want);
    // Only the numbers move: no update time or tree field changes.
    for (const auto& c : chapters("b")) EXPECT_EQ(c.updated_at, "2026-01-01T00:00:00Z") << c.id;
    EXPECT_EQ(book("b").updated_at, "2026-01-01T00:00:00Z");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Moves,
    ::testing::Values(MoveCase{"TopUp", "B", "up", {"B", "b1", "A", "a1", "a2"}},
                      MoveCase{"TopDown", "A", "down", {"B", "b1", "A", "a1", "a2"}},
                      MoveCase{"FirstTopUpStays", "A", "up", {"A", "a1", "a2", "B", "b1"}},
                      MoveCase{"LastTopDownStays", "B", "down", {"A", "a1", "a2", "B", "b1"}},
                      MoveCase{"FirstChildUpStays", "a1", "up", {"A", "a1", "a2", "B", "b1"}},
                      MoveCase{"ChildDown", "a1", "down", {"A", "a2", "a1", "B", "b1"}},
                      MoveCase{"ChildUp", "a2", "up", {"A", "a2", "a1", "B", "b1"}},
                      MoveCase{"LastChildDownStays", "b1", "down", {"A", "a1", "a2", "B", "b1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Order, ChapterOutsideAnyGroupGoesToTheEnd) {
    add_book("b");
    add_chapter("b", "A", 1);
    add_chapter("b", "a1", 2, "A");
    // The level is passed because the helper would give any chapter with a parent level 2. The
    // parent a1 is itself a child, so g is neither top-level nor a direct child of a top-level
    // chapter.
    add_chapter("b", "g", 3, "a1", 3);  // grandchild: in no group
    add_chapter("b", "B", 4);
    add_chapter("b", "b1", 5, "B");

    // Any move of a top-level chapter sends the remainder to the end.
    auto r = box.invoke("move_chapter", move_json("A", "up"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // A is already first, so nothing swaps, yet the order is rebuilt as [A, a1], [B, b1] and then
    // the remainder [g]. That takes g from third place to fifth.
    EXPECT_EQ(answer_ids(r), (std::vector<std::string>{"A", "a1", "B", "b1", "g"}));

    // The remainder is a group of its own: the last top-level group moved
    // down swaps with it.
    r = box.invoke("move_chapter", move_json("B", "down"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The swap is between [B, b1] and [g], so a chapter that was last can still move down while a
    // remainder exists.
    EXPECT_EQ(answer_ids(r), (std::vector<std::string>{"A", "a1", "g", "B", "b1"}));

    // A child placed before its parent is in no group either.
    add_chapter("b", "early", 0, "B");
    r = box.invoke("move_chapter", move_json("A", "down"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The rows are read as early, A, a1, g, B, b1. The groups are [A, a1] and [B, b1], with early
    // and g left over in read order; moving A down then swaps the two groups and leaves the
    // remainder last.
    EXPECT_EQ(answer_ids(r), (std::vector<std::string>{"B", "b1", "A", "a1", "early", "g"}));
}

TEST_F(Order, SiblingsSwapAcrossOtherChaptersAndKeepTheirChildren) {
    add_book("b");
    add_chapter("b", "A", 1);
    add_chapter("b", "c1", 2, "A");
    add_chapter("b", "c1x", 3, "c1", 3);
    add_chapter("b", "B", 4);
    add_chapter("b", "b1", 5, "B");
    add_chapter("b", "c2", 6, "A");

    auto r = box.invoke("move_chapter", move_json("c2", "up"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Only the two siblings trade places, second and sixth. The child c1x stays third instead of
    // travelling with c1, and B and b1 between them do not shift.
    EXPECT_EQ(answer_ids(r), (std::vector<std::string>{"A", "c2", "c1x", "B", "b1", "c1"}));
}

TEST_F(Order, MoveRenumbersGapsAndTiesInReadOrder) {
    add_book("b");
    add_chapter("b", "p", 1);
    add_chapter("b", "q", 1);
    add_chapter("b", "r", 2);
    add_chapter("b", "s", 5);

    auto r = box.invoke("move_chapter", move_json("p", "up"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // p is already first, so the move swaps nothing but still rewrites the numbers 1, 1, 2, 5 as
    // 1, 2, 3, 4.
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"p:1", "q:2", "r:3", "s:4"}));
}

TEST_F(Order, MoveRefusals) {
    add_book("b");
    add_chapter("b", "A", 1);
    // The gap between 1 and 3 makes a stray renumbering visible: a refused call that still wrote
    // its numbers would leave B:2.
    add_chapter("b", "B", 3);

    // Directions match exactly, so a different case or a leading space is refused just like an
    // unknown word.
    for (const char* direction : {"Up", "DOWN", "left", "", " up"}) {
        auto r = box.invoke("move_chapter", move_json("B", direction));
        EXPECT_EQ(r.exit_code, 1) << direction;
        EXPECT_EQ(r.code(), "validation") << direction;
        EXPECT_EQ(r.message(), "未知的移动方向") << direction;
    }
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"A:1", "B:3"}));

    // The chapter is looked up before the direction.
    auto r = box.invoke("move_chapter", move_json("nope", "sideways"));
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "章节不存在");
}

TEST_F(Order, FailedMoveRollsBackEveryRow) {
    add_book("b");
    add_chapter("b", "A", 1);
    add_chapter("b", "B", 3);
    add_chapter("b", "C", 5);
    // C takes no part in the swap, but closing the gaps changes its number from 5 to 3, so the
    // move has to write it and runs into the trigger.
    fail_writes_of("C");

    auto r = box.invoke("move_chapter", move_json("B", "up"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "db");
    EXPECT_EQ(r.message(), "数据库操作失败：blocked");
    // The old numbers, gaps included, show that the writes of one move stand or fall together: a
    // new number for A or B must not outlive the failure on C.
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"A:1", "B:3", "C:5"}));
}

// ---------------------------------------------------------------- apply_chapter_tree

TEST_F(Order, ApplyTreeWritesOrderNestingAndOneTimeStamp) {
    add_book("b");
    add_chapter("b", "c1", 1, "", 0, "一");
    add_chapter("b", "c2", 2);
    add_chapter("b", "c3", 3);
    add_chapter("b", "c4", 4);
    {
        auto conn = db();
        // These totals do not come from the chapters' texts, so a recount made while applying the
        // tree would show in the checks at the end.
        ASSERT_TRUE(conn.execute("UPDATE books SET word_count = 9, reading_minutes = 4"));
    }

    // A node may be an object or an array in the order id, parentId, level, and an unknown key
    // such as "extra" is ignored. Three of the levels sent disagree with the nesting: c3 says 2,
    // c1 says 1 and c2 says 5.
    auto r = box.invoke("apply_chapter_tree", R"({"bookId":"b","nodes":[)"
                                              R"({"id":"c3","parentId":null,"level":2},)"
                                              R"({"id":"c1","parentId":"c3","level":1},)"
                                              R"({"id":"c4","parentId":"c1","level":3,"extra":true},)"
                                              R"(["c2",null,5]]})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(answer_ids(r), (std::vector<std::string>{"c3", "c1", "c4", "c2"}));

    struct Want {
        const char* id;
        std::optional<std::string> parent;
        std::int64_t level, sort_no;
    };
    // The stored level follows from the parents, not from the level sent: c3 has no parent and
    // gets 1, c1 under it 2, c4 under c1 3, and c2 goes back to 1. Sort numbers follow the order
    // of the nodes.
    const Want want[] = {{"c3", std::nullopt, 1, 1}, {"c1", "c3", 2, 2}, {"c4", "c1", 3, 3}, {"c2", std::nullopt, 1, 4}};
    const auto after = chapters("b");
    ASSERT_EQ(after.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(after[i].id, want[i].id);
        EXPECT_EQ(after[i].parent_id, want[i].parent) << want[i].id;
        EXPECT_EQ(after[i].level, want[i].level) << want[i].id;
        EXPECT_EQ(after[i].sort_no, want[i].sort_no) << want[i].id;
        // Comparing with the first row shows that one call stamps every chapter with the same
        // time.
        EXPECT_EQ(after[i].updated_at, after[0].updated_at);
        EXPECT_NE(after[i].updated_at, "2026-01-01T00:00:00Z");
    }
    EXPECT_EQ(book("b").word_count, 9);
    EXPECT_EQ(book("b").reading_minutes, 4);
    EXPECT_EQ(book("b").updated_at, "2026-01-01T00:00:00Z");
}

TEST_F(Order, ApplyTreeRefusalsLeaveTheBookAsItWas) {
    add_book("b");
    add_book("other");
    add_chapter("b", "c1", 1);
    add_chapter("b", "c2", 2);
    add_chapter("b", "c3", 3, "c2");
    add_chapter("other", "x", 1);
    // Whole rows are kept, so a refused call that changed any compared field, not just the order,
    // is noticed.
    const auto before = chapters("b");

    struct Case {
        const char* nodes;
        const char* code;
        const char* message;
    };
    // The number of nodes is checked first. The second case passes that check with three nodes but
    // names c2 twice and leaves out c3, which counts as an invalid id; x exists, but in the other
    // book. In the longer loop c1 is under c3, c3 under c2 and c2 under c1, while a chapter under
    // itself is the shortest loop.
    const Case cases[] = {
        {R"([{"id":"c1","level":1},{"id":"c2","level":1}])", "validation", "章节数量不匹配，请刷新后重试"},
        {R"([{"id":"c2","level":1},{"id":"c1","level":1},{"id":"c2","level":1}])", "not_found", "包含无效的章节 ID"},
        {R"([{"id":"c2","level":1},{"id":"c1","level":1},{"id":"x","level":1}])", "not_found", "包含无效的章节 ID"},
        // Parents must be chapters of this book, and never a loop.
        {R"([{"id":"c2","level":1},{"id":"c1","level":1},{"id":"c3","parentId":"ghost","level":2}])", "validation",
         "上级章节不存在或不属于本书"},
        {R"([{"id":"c2","level":1},{"id":"c1","level":1},{"id":"c3","parentId":"x","level":2}])", "validation",
         "上级章节不存在或不属于本书"},
        {R"([{"id":"c1","parentId":"c3","level":2},{"id":"c2","parentId":"c1","level":2},)"
         R"({"id":"c3","parentId":"c2","level":2}])",
         "validation", "不能把章节移到它自己或它的下级章节之下"},
        {R"([{"id":"c1","parentId":"c1","level":2},{"id":"c2","level":1},{"id":"c3","level":1}])", "validation",
         "不能把章节移到它自己或它的下级章节之下"},
    };
    for (const auto& c : cases) {
        auto r = box.invoke("apply_chapter_tree", std::string(R"({"bookId":"b","nodes":)") + c.nodes + "}");
        EXPECT_EQ(r.exit_code, 1) << c.nodes;
        EXPECT_EQ(r.code(), c.code) << c.nodes;
        EXPECT_EQ(r.message(), c.message) << c.nodes;
        // All cases share one library, so comparing after each one ties an unwanted write to the
        // case that made it.
        EXPECT_EQ(chapters("b"), before) << c.nodes;
    }

    // A node without a level, or with a fraction, is refused by the argument reader.
    auto r = box.invoke("apply_chapter_tree", R"({"bookId":"b","nodes":[{"id":"c1"}]})");
    // Errors from reading the arguments are a bare JSON string, not an object with a code and a
    // message. They come before the count check, which this single node for three chapters would
    // also fail.
    EXPECT_EQ(r.json().string, "invalid args `nodes` for command `apply_chapter_tree`: missing field `level`");
    r = box.invoke("apply_chapter_tree", R"({"bookId":"b","nodes":[["c1",null]]})");
    EXPECT_EQ(r.json().string,
              "invalid args `nodes` for command `apply_chapter_tree`: invalid length 2, expected struct "
              "ChapterTreeNode with 3 elements");
    // A number written as 1.0 is refused even though its value is whole.
    r = box.invoke("apply_chapter_tree", R"({"bookId":"b","nodes":[{"id":"c1","level":1.0}]})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.json().is_string());
    EXPECT_EQ(chapters("b"), before);
}

// Changes of place read the chapters without their texts and write places
// only: after each, every chapter keeps its text, and the list they answer
// says which chapters show a picture.
TEST_F(Order, PlaceChangesKeepEveryTextAndAnswerTheList) {
    add_book("b");
    add_chapter("b", "A", 1, "", 0, "甲<img src=\"a.png\"/>");
    add_chapter("b", "a1", 2, "A", 0, "乙");
    add_chapter("b", "B", 3, "", 0, "丙");
    add_chapter("b", "b1", 4, "B", 0, "丁<img src=\"b.png\"/>");
    std::map<std::string, std::pair<std::string, std::string>> texts;
    // Keyed by id, since the calls below change the order of the chapters.
    for (const auto& c : chapters("b")) texts[c.id] = {c.content_html, c.content_text};

    // The calls run in turn on one library, each starting from what the last one left. The tree
    // must come before create_chapter, because it lists exactly the four chapters present and a
    // fifth would fail the count check.
    const std::pair<const char*, std::string> calls[] = {
        {"move_chapter", move_json("B", "up")},
        {"move_chapter", move_json("a1", "up")},
        {"reorder_chapters", R"({"bookId":"b"})"},
        {"set_chapter_level", R"({"chapterId":"b1","parentId":null,"level":1})"},
        {"apply_chapter_tree", R"({"bookId":"b","nodes":[["A",null,1],["a1","A",2],["b1",null,1],["B","b1",2]]})"},
        {"create_chapter", R"({"input":{"bookId":"b","title":"新","afterId":"A"}})"},
        {"batch_delete_chapters", R"({"bookId":"b","chapterIds":["a1"]})"},
    };
    for (const auto& [name, args] : calls) {
        auto r = box.invoke(name, args);
        ASSERT_EQ(r.exit_code, 0) << name << r.out << r.err;
        for (const auto& c : chapters("b")) {
            const auto it = texts.find(c.id);
            if (it == texts.end()) continue;  // the new chapter
            EXPECT_EQ(c.content_html, it->second.first) << name << " " << c.id;
            EXPECT_EQ(c.content_text, it->second.second) << name << " " << c.id;
        }
        // The name is a plain character pointer; the string_view makes this compare the characters
        // rather than the addresses.
        if (name == std::string_view("create_chapter")) continue;  // answers the chapter
        for (const auto& item : r.json().array) {
            const std::string id = item.find("id")->string;
            // Only the texts of A and b1 contain an img tag, so the flag must be right for the
            // other chapters too, including the new one in the last answer.
            EXPECT_EQ(item.find("hasImage")->boolean, id == "A" || id == "b1") << name << " " << id;
        }
    }
    // Four chapters at the start, one created and one deleted leave four.
    EXPECT_EQ(answer_ids(box.invoke("list_chapters", R"({"bookId":"b"})")).size(), 4u);
}

// The book "none" was never added. It has no chapters, and an empty node list is accepted for it
// with an empty list as the answer, not a not_found error.
TEST_F(Order, EmptyBookTree) {
    auto r = box.invoke("apply_chapter_tree", R"({"bookId":"none","nodes":[]})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "[]");
}

}  // namespace
}  // namespace kordo::testing
