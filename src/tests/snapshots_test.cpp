// Taking and restoring book snapshots through `kordo invoke`.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/tests/chapter_ops_test_util.hpp"

namespace kordo::testing {
namespace {

// Drives the snapshot commands and the edits that take a snapshot first, each run as a `kordo
// invoke` command on a sandbox library holding book "b" with three chapters. Every test goes round
// the same path: take a point, change or spoil something, restore or edit, then compare database
// rows, files in the snapshots folder and the answer. Row and file belong together, so the tests
// look at both. The limit of five is shared state between steps: a test that fills a book with
// five points can tell a sixth by the loss of the oldest.
constexpr std::int64_t SNAPSHOTS_KEPT_IN_TEST = 5;  // the newest five of a book stay

// The fixture pairs commands sent through `box` with direct looks at the same library through the
// database and the file system, so a command's answer is checked against what it really stored.
class Snapshots : public ChapterOpsLibrary {
protected:
    // The rows are kept in sort order 1, 2, 3, because `originals` is compared whole with
    // `chapters("b")` and joined in that order into the expected file. c1a is a child of c1 and
    // holds an image, which gives the restore a parent link and an image flag to bring back.
    void SetUp() override {
        ChapterOpsLibrary::SetUp();
        add_book("b", "书");
        originals = {put("b", "c1", 1, "第一章", "<p>甲乙丙</p>"),
                     put("b", "c1a", 2, "小节", "<p>丁<img src=\"a.png\"/></p>", "c1"),
                     put("b", "c2", 3, "第二章", "<p>戊己</p>")};
        refresh("b");
    }

    // Gives back the raw result, so a test can look at a refusal as well as a success. Both
    // strings go through q(), since some tests send ids with a backslash in them.
    InvokeResult take(const std::string& book = "b", const std::string& reason = "合并前") const {
        return box.invoke("create_book_snapshot", R"({"bookId":)" + q(book) + R"(,"reason":)" + q(reason) + "}");
    }
    // For tests that need a point and expect no trouble. The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value; on failure the test is marked and goes
    // on.
    std::string take_id(const std::string& book = "b") const {
        auto r = take(book);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return str(r.json(), "id");
    }
    // A successful restore replaces the book's chapters, so a test that calls this just to see
    // whether a point still exists must expect it to fail.
    InvokeResult restore(const std::string& id) const {
        return box.invoke("restore_book_snapshot", R"({"snapshotId":)" + q(id) + "}");
    }
    // Builds the path from the two ids and not from the row's payload_path, so it stays right when
    // a test overwrites that column.
    std::filesystem::path file_of(const std::string& id, const std::string& book = "b") const {
        return box.data_dir() / "books" / book / "snapshots" / (id + ".json");
    }

    // The book's recorded points and the files in its snapshots folder.
    std::pair<std::int64_t, std::vector<std::string>> points_listed() const {
        // File names carry the snapshot ids. Comparing names and not just a number shows a point
        // that was swapped for another while the count stayed at five.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(box.data_dir() / "books" / "b" / "snapshots")) {
            names.push_back(e.path().filename().string());
        }
        // A directory is listed in no set order, so two listings of the same files could differ
        // without the sort.
        std::ranges::sort(names);
        return std::pair(count_rows("SELECT COUNT(*) FROM snapshots WHERE book_id = 'b'"), names);
    }

    // The chapters of "b" as set up, in book order; the yardstick for "restored exactly" and for
    // "nothing changed".
    std::vector<store::Chapter> originals;
};

TEST_F(Snapshots, WritesTheChaptersAndRecordsTheSnapshot) {
    auto r = take("b", "合并前");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto info = r.json();
    const std::string id = str(info, "id");
    // Compared as text, so the order of the fields and the absence of others count too. The id and
    // the time differ on each run and are therefore taken from the answer itself.
    EXPECT_EQ(r.out, R"({"id":)" + q(id) + R"(,"bookId":"b","reason":"合并前","createdAt":)" +
                         q(str(info, "createdAt")) + "}");

    std::string expected = "[";
    // The file is one JSON array with commas and no spaces or line ends between the chapters,
    // which is why the expected text can be built by plain joining.
    for (std::size_t i = 0; i < originals.size(); ++i) expected += (i ? "," : "") + store::chapter_to_json(originals[i]);
    expected += "]";
    EXPECT_EQ(read_file(file_of(id)), expected);

    auto conn = db();
    // The size is cast to text so that the five columns can be read in one loop, and a null shows
    // up as "?" in the comparison.
    auto row = conn.query_row<std::vector<std::string>>(
        "SELECT book_id, reason, payload_path, CAST(bytes AS TEXT), created_at FROM snapshots WHERE id = ?1",
        [](const store::Statement& s) -> store::DbResult<std::vector<std::string>> {
            std::vector<std::string> out;
            for (int i = 0; i < 5; ++i) out.push_back(s.text(i).value_or("?"));
            return out;
        },
        id);
    // The outer test is for the query having worked, the inner one for a row having been found.
    ASSERT_TRUE(row && *row);
    // `expected.size()` counts UTF-8 bytes, so the recorded size is that of the file and not its
    // number of characters.
    EXPECT_EQ(**row, (std::vector<std::string>{"b", "合并前", file_of(id).string(), std::to_string(expected.size()),
                                               str(info, "createdAt")}));
}

TEST_F(Snapshots, RestorePutsTheChapterSetBackExactly) {
    const std::string id = take_id();
    // Change, delete and add chapters after the snapshot.
    ASSERT_EQ(box.invoke("save_chapter", R"({"chapterId":"c2","contentHtml":"<p>改过</p>"})").exit_code, 0);
    // With c1 gone its child c1a loses its parent, so the restore has a tree link to rebuild
    // besides the missing row.
    ASSERT_EQ(box.invoke("delete_chapter", R"({"chapterId":"c1"})").exit_code, 0);
    // Not in the snapshot, so the restore has to remove it; putting the old rows back would not be
    // enough.
    put("b", "new", 9, "新章", "<p>新</p>");

    // The second round restores onto a book that already matches the snapshot. It shows that rows
    // with the same ids are replaced without a clash and that the first restore did not use the
    // point up.
    for (int round = 0; round < 2; ++round) {
        auto r = restore(id);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(chapters("b"), originals) << "round " << round;
        EXPECT_EQ(answer_ids(r), (std::vector<std::string>{"c1", "c1a", "c2"}));
        // Index 1 is c1a, the chapter with the img tag; index 0 is c1, which has text alone.
        EXPECT_TRUE(r.json().array.at(1).find("hasImage")->boolean);
        EXPECT_FALSE(r.json().array.at(0).find("hasImage")->boolean);
        // 甲乙丙, 丁 and 戊己 give 3 + 1 + 2; the image adds nothing.
        EXPECT_EQ(book("b").word_count, 6);
    }
    // The snapshot stays after being restored.
    EXPECT_TRUE(std::filesystem::exists(file_of(id)));
}

// A book without chapters is a valid thing to snapshot, and an empty array is a valid thing to
// restore, not a broken file.
TEST_F(Snapshots, EmptyBookGivesAnEmptyArrayAndRestoresToNoChapters) {
    add_book("e");
    auto r = take("e", "");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string id = str(r.json(), "id");
    EXPECT_EQ(str(r.json(), "reason"), "");
    EXPECT_EQ(read_file(file_of(id, "e")), "[]");
    // The two bytes are the brackets of "[]".
    EXPECT_EQ(count_rows("SELECT bytes FROM snapshots WHERE book_id = 'e'"), 2);

    // Gives the restore a row to remove and totals to bring back to zero.
    put("e", "x", 1, "后加", "<p>一二三</p>");
    refresh("e");
    r = restore(id);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "[]");
    EXPECT_TRUE(chapters("e").empty());
    EXPECT_EQ(book("e").word_count, 0);
    EXPECT_EQ(book("e").reading_minutes, 0);
}

TEST_F(Snapshots, KeepsTheNewestFivePerBook) {
    // Book "b" gets seven points, this one and the six of the loop below. With five kept, this one
    // and ids[0] have to go.
    const std::string other = take_id();  // another book's snapshots are not counted
    add_book("o");
    // Taken before the loop, so it is older than the six that follow. A limit counted over the
    // whole library would have pushed it out.
    const std::string of_other = take_id("o");
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(take_id());
    (void)other;

    // Taken within one second: the order of taking decides, not the time stamp.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM snapshots WHERE book_id = 'b'"), 5);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM snapshots WHERE book_id = 'o'"), 1);
    // The files are counted apart from the rows, because a pruned point has to lose both.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(box.data_dir() / "books" / "b" / "snapshots")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 5u);
    EXPECT_FALSE(std::filesystem::exists(file_of(other)));
    EXPECT_FALSE(std::filesystem::exists(file_of(ids[0])));
    EXPECT_TRUE(std::filesystem::exists(file_of(of_other, "o")));
    // Starts at 1: ids[1] to ids[5] are the five survivors.
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(std::filesystem::exists(file_of(ids[i])));

    // A pruned point answers as one that never existed, while the newest can still be restored.
    auto r = restore(ids[0]);
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "快照不存在或已过期");
    EXPECT_EQ(restore(ids.back()).exit_code, 0);
}

TEST_F(Snapshots, StoredPathsAreNeverFollowedOutOfTheBooksFolder) {
    // An empty array is a readable snapshot. Were the stored path followed, the restore would
    // succeed and empty the book, and the comparison with `originals` would show it.
    const auto victim = box.dir() / "victim.json";
    write_file(victim, "[]");
    std::vector<std::string> ids;
    // Five points fill the book, so the next one taken prunes exactly ids[0].
    for (int i = 0; i < 5; ++i) ids.push_back(take_id());
    {
        auto conn = db();
        // There is no WHERE, so the row that is restored and the row that is pruned both point at
        // the victim file.
        ASSERT_TRUE(conn.execute("UPDATE snapshots SET payload_path = ?1", victim.string()));
    }
    // Restoring reads the snapshot's own file, not the stored path.
    auto r = restore(ids[1]);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(chapters("b"), originals);
    // Pruning removes the pruned snapshot's own file and nothing else.
    take_id();
    EXPECT_TRUE(std::filesystem::exists(victim));
    EXPECT_FALSE(std::filesystem::exists(file_of(ids[0])));
}

// Rows go back parents first, whatever order the file lists them in; a parent
// the snapshot does not hold, or a loop of parents, leaves the chapter at the
// top level rather than failing the restore.
TEST_F(Snapshots, RestoreStoresParentsBeforeTheirChildren) {
    // `tree` lists the rows expected after the restore as id, order, parent and level, with "-"
    // for no parent: "k:2:m:2" is k, second in the book, under m, at level 2.
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> tree;
    };
    // In ChildFirst, k and g are listed around their parents' proper order and m comes last
    // without a level, which becomes 1. In the other two cases the parent link is dropped but the
    // level is kept, so k, x and y stay at level 2 with no parent.
    const Case cases[] = {
        {"ChildFirst",
         R"([{"id":"k","bookId":"b","parentId":"m","level":2,"sortNo":2,"title":"子"},)"
         R"({"id":"g","bookId":"b","parentId":"k","level":3,"sortNo":3,"title":"孙"},)"
         R"({"id":"m","bookId":"b","sortNo":1,"title":"父"}])",
         {"m:1:-:1", "k:2:m:2", "g:3:k:3"}},
        {"ParentNotInTheSnapshot", R"([{"id":"k","bookId":"b","parentId":"c2","level":2,"sortNo":1,"title":"子"}])",
         {"k:1:-:2"}},
        {"Loop",
         R"([{"id":"x","bookId":"b","parentId":"y","level":2,"sortNo":1,"title":"甲"},)"
         R"({"id":"y","bookId":"b","parentId":"x","level":2,"sortNo":2,"title":"乙"}])",
         {"x:1:-:2", "y:2:-:2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A real point is taken first so that its row exists; then its file is overwritten with
        // the case's text. A restore replaces the whole set, so a case does not depend on the one
        // before it.
        const std::string id = take_id();
        write_file(file_of(id), c.file);
        auto r = restore(id);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(tree(chapters("b")), c.tree);
    }
}

TEST_F(Snapshots, RestoreOfAMissingOrBrokenFileChangesNothing) {
    // The chapter of another book is there for the last two cases, which try to claim it through a
    // snapshot of "b".
    add_book("o");
    put("o", "foreign", 1, "别的书", "<p>别</p>");

    // `spoil` is handed the path of the fresh snapshot file. `message_start` is compared as a
    // prefix, so the rest of a parser's message may vary.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
        const char* code;
        const char* message_start;
    };
    // A file that cannot be read is "not_found" and one that can be read but not used is "parse".
    // The last two cases are well-formed JSON: one names book "o" openly, the other says "b" but
    // uses the id of a chapter that belongs to "o".
    const std::vector<Case> cases = {
        {"FileDeleted", [](const auto& p) { std::filesystem::remove(p); }, "not_found",
         "快照文件读取失败：文件或文件夹不存在 (os error 2)"},
        {"NotJson", [](const auto& p) { write_file(p, "[{"); }, "parse", "快照解析失败："},
        {"NotAnArray", [](const auto& p) { write_file(p, R"({"id":"c1"})"); }, "parse", "快照解析失败：invalid type"},
        {"TextAfterTheArray", [](const auto& p) { write_file(p, "[] x"); }, "parse", "快照解析失败："},
        {"NoTitle", [](const auto& p) { write_file(p, R"([{"id":"z","bookId":"b","sortNo":1}])"); }, "parse",
         "快照解析失败：missing field `title`"},
        {"FractionLevel",
         [](const auto& p) { write_file(p, R"([{"id":"z","bookId":"b","sortNo":1,"title":"t","level":1.5}])"); },
         "parse", "快照解析失败：invalid type: floating point `1.5`"},
        {"OtherBooksChapter",
         [](const auto& p) { write_file(p, R"([{"id":"foreign","bookId":"o","sortNo":1,"title":"夺"}])"); }, "parse",
         "快照解析失败："},
        {"OtherBooksIdUnderThisBook",
         [](const auto& p) { write_file(p, R"([{"id":"foreign","bookId":"b","sortNo":1,"title":"夺"}])"); }, "parse",
         "快照解析失败："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight cases take eight points, so the sixth prunes the first, whose file FileDeleted has
        // already removed. take_id expects success, so pruning has to put up with a missing file.
        const std::string id = take_id();
        c.spoil(file_of(id));
        // Read after the snapshot was taken, so the comparison below covers the restore alone.
        const auto before_book = book("b");
        auto r = restore(id);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.code(), c.code);
        EXPECT_TRUE(r.message().starts_with(c.message_start)) << r.message();
        EXPECT_EQ(chapters("b"), originals);
        EXPECT_EQ(book("b").updated_at, before_book.updated_at);
        // Checked by id: a restore that inserted or replaced by id would have moved this chapter
        // into "b" or changed its title.
        EXPECT_EQ(chapter("foreign").book_id, "o");
        EXPECT_EQ(chapter("foreign").title, "别的书");
        EXPECT_EQ(count_rows("SELECT COUNT(*) FROM snapshots WHERE id = '" + id + "'"), 1) << "the row stays";
    }
}

TEST_F(Snapshots, BookIdsThatCannotNameAFolderAreRefused) {
    // As parts of books/<id>/snapshots, "" and "." would both lead to books/snapshots, and ".." to
    // a snapshots folder beside books. The two checks after the loop look for exactly those.
    for (const std::string bad : {"", ".", "..", "../b", "a/b", "a\\b"}) {
        auto r = take(bad);
        EXPECT_EQ(r.code(), "not_found") << bad;
        EXPECT_EQ(r.message(), "书籍不存在") << bad;
    }
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM snapshots"), 0);
    EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "snapshots"));
    EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "books" / "snapshots"));
}

TEST_F(Snapshots, AnUnknownBookLeavesNoSnapshotBehind) {
    auto r = take("nobook");
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "书籍不存在");
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM snapshots"), 0);
    EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "books" / "nobook")) << "no folder made for it";
}

// The merges and splits take their own restore point ("snapshotReason") and
// keep it only once the edit is written: one that fails leaves the book's five
// points, rows and files, as they were; one that succeeds adds its point,
// pushes out the oldest and tells the window.
TEST_F(Snapshots, EditsKeepTheirOwnRestorePointOnlyOnceWritten) {
    // Four lines with headings at indexes 0 and 2, so the rule split and the split by points each
    // have a place to cut.
    put("b", "c3", 4, "第三章", "<p>第一回 甲</p><p>一</p><p>第二回 乙</p><p>二</p>");
    put("b", "c4", 5, "第四章", "<p>后文</p>");
    refresh("b");
    std::vector<std::string> points;
    // Fills the book to its limit, so a point wrongly kept would also push points[0] out and
    // change the listing.
    for (int i = 0; i < SNAPSHOTS_KEPT_IN_TEST; ++i) points.push_back(take_id());
    auto listed = [&] { return points_listed(); };
    const auto before = listed();

    // The order matters further down, where edits[2], the merge, is run again once the triggers
    // are gone.
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"split_commit", R"({"chapterId":"c3","rule":{"kind":"auto"},"snapshotReason":"拆分之前"})"},
        {"split_commit_points",
         R"({"chapterId":"c3","points":[{"lineIndex":2,"title":"","keepHeading":false}],"snapshotReason":"拆分之前"})"},
        {"merge_chapters", R"({"bookId":"b","chapterIds":["c1","c2"],"keepTitlesAsParagraph":true,)"
                           R"("snapshotReason":"合并之前"})"},
        {"split_chapter_at_cursor", R"({"chapterId":"c2","beforeHtml":"<p>戊</p>","afterHtml":"<p>己</p>",)"
                                    R"("newTitle":"下","snapshotReason":"拆分之前"})"},
        {"merge_book_to_single_chapter", R"({"bookId":"b","snapshotReason":"合并全书之前"})"},
    };
    {
        // Updates and deletes of chapters abort while inserts still pass, so the edits have valid
        // arguments and are refused by the database.
        auto conn = db();
        ASSERT_TRUE(conn.exec_batch("CREATE TRIGGER no_update BEFORE UPDATE ON chapters "
                                    "BEGIN SELECT RAISE(ABORT, 'blocked'); END;"
                                    "CREATE TRIGGER no_delete BEFORE DELETE ON chapters "
                                    "BEGIN SELECT RAISE(ABORT, 'blocked'); END;"));
    }
    for (const auto& [command, args] : edits) {
        auto r = box.invoke(command, args);
        EXPECT_EQ(r.exit_code, 1) << command << ": " << r.out;
        EXPECT_EQ(listed(), before) << command;
        EXPECT_TRUE(r.events.empty() || std::ranges::none_of(r.events, [](const auto& e) {
            return e.first == "book://snapshot";
        })) << command;
    }

    ASSERT_TRUE(db().exec_batch("DROP TRIGGER no_update; DROP TRIGGER no_delete;"));
    // The same arguments that failed above, so the triggers alone explain the difference.
    auto r = box.invoke("merge_chapters", edits[2].second);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM snapshots WHERE book_id = 'b'"), SNAPSHOTS_KEPT_IN_TEST);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM snapshots WHERE reason = '合并之前'"), 1);
    // The total is still five and one of them is the merge's own, so the oldest has made room for
    // it.
    EXPECT_EQ(restore(points[0]).code(), "not_found");
    auto told = std::ranges::find_if(r.events, [](const auto& e) { return e.first == "book://snapshot"; });
    // Fatal on purpose, as the next line reads through the iterator.
    ASSERT_NE(told, r.events.end()) << r.err;
    EXPECT_NE(told->second.find("\"reason\":\"合并之前\""), std::string::npos) << told->second;
}

// The deletes take their restore point as the merges do, and keep it only
// once something went away: one that finds nothing to delete or fails leaves
// the book's five points as they were; one that deletes pushes out the oldest.
TEST_F(Snapshots, DeletesKeepTheirRestorePointOnlyOnceSomethingWent) {
    // c5 is empty and c6 has the title of c2 with different text. They are what
    // delete_empty_chapters and dedupe_duplicate_chapters find to remove.
    put("b", "c5", 4, "空章", "<p></p>");
    put("b", "c6", 5, "第二章", "<p>戊</p>");
    refresh("b");
    std::vector<std::string> points;
    for (int i = 0; i < SNAPSHOTS_KEPT_IN_TEST; ++i) points.push_back(take_id());
    auto listed = [&] { return points_listed(); };
    auto told = [](const InvokeResult& r) {
        return std::ranges::any_of(r.events, [](const auto& e) { return e.first == "book://snapshot"; });
    };
    // `nothing` holds arguments that match no chapter. It is empty for the two commands that take
    // a whole book, as at first the book does have something for them; their turn comes at the
    // end.
    struct Delete {
        std::string command, nothing, something;
    };
    // Run in this order, the deletes take the book from 5 chapters to 4, 3, 2 and 1, one chapter
    // each.
    const std::vector<Delete> deletes = {
        {"delete_chapter", R"({"chapterId":"nope","snapshotReason":"删除之前"})",
         R"({"chapterId":"c1a","snapshotReason":"删除之前"})"},
        {"batch_delete_chapters", R"({"bookId":"b","chapterIds":["nope"],"snapshotReason":"删除之前"})",
         R"({"bookId":"b","chapterIds":["c1"],"snapshotReason":"删除之前"})"},
        {"delete_empty_chapters", "", R"({"bookId":"b","snapshotReason":"删除空章节之前"})"},
        {"dedupe_duplicate_chapters", "", R"({"bookId":"b","snapshotReason":"章节去重之前"})"},
    };

    // Nothing to delete, then a delete the library refuses: no point kept.
    ASSERT_TRUE(db().exec_batch("CREATE TRIGGER no_delete BEFORE DELETE ON chapters "
                                "BEGIN SELECT RAISE(ABORT, 'blocked'); END;"));
    const auto before = listed();
    for (const auto& d : deletes) {
        if (!d.nothing.empty()) {
            auto r = box.invoke(d.command, d.nothing);
            EXPECT_EQ(listed(), before) << d.command << ": " << r.out;
            EXPECT_FALSE(told(r)) << d.command;
        }
        auto r = box.invoke(d.command, d.something);
        EXPECT_EQ(r.exit_code, 1) << d.command << ": " << r.out;
        EXPECT_EQ(listed(), before) << d.command;
        EXPECT_FALSE(told(r)) << d.command;
    }
    ASSERT_TRUE(db().exec_batch("DROP TRIGGER no_delete;"));
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chapters WHERE book_id = 'b'"), 5);

    // Each delete that removes something keeps its point and pushes out the oldest.
    for (std::size_t i = 0; i < deletes.size(); ++i) {
        // Each delete adds one point, so delete i pushes out points[i]: the first removes
        // points[0], the second points[1]. The restore at the end of the loop has to fail, or it
        // would bring chapters back and upset the next round.
        auto r = box.invoke(deletes[i].command, deletes[i].something);
        ASSERT_EQ(r.exit_code, 0) << deletes[i].command << ": " << r.out;
        EXPECT_TRUE(told(r)) << deletes[i].command;
        EXPECT_EQ(listed().first, SNAPSHOTS_KEPT_IN_TEST) << deletes[i].command;
        EXPECT_EQ(listed().second.size(), static_cast<std::size_t>(SNAPSHOTS_KEPT_IN_TEST)) << deletes[i].command;
        EXPECT_EQ(restore(points[i]).code(), "not_found") << deletes[i].command;
    }
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chapters WHERE book_id = 'b'"), 1);

    // Again, with nothing left to delete: the points stay.
    const auto after = listed();
    // With one chapter left, neither empty nor a duplicate, these two succeed with the answer 0.
    // Success alone must not keep a point.
    for (const auto& d : {deletes[2], deletes[3]}) {
        auto r = box.invoke(d.command, d.something);
        EXPECT_EQ(r.out, "0") << d.command;
        EXPECT_EQ(listed(), after) << d.command;
    }
}

// An edit that asked for a restore point is not made when the point cannot
// be saved, whether its file or its row is refused, and the error says why.
TEST_F(Snapshots, AnEditWhoseRestorePointIsRefusedIsNotMade) {
    const auto folder = box.data_dir() / "books" / "b" / "snapshots";
    struct Refusal {
        const char* what;
        std::function<void()> set, unset;
    };
    // "file" puts a plain file where the snapshots folder belongs, so nothing can be created below
    // it. "row" leaves the folder alone and has the database refuse the insert. Each `unset` must
    // undo its `set`, as the next refusal and the final merge use the same library.
    const std::vector<Refusal> refusals = {
        {"file",
         [&] {
             std::filesystem::remove_all(folder);
             write_file(folder, "not a folder");
         },
         [&] { std::filesystem::remove(folder); }},
        {"row",
         [&] {
             ASSERT_TRUE(db().exec_batch("CREATE TRIGGER no_snapshot BEFORE INSERT ON snapshots "
                                         "BEGIN SELECT RAISE(ABORT, 'blocked'); END;"));
         },
         [&] { ASSERT_TRUE(db().exec_batch("DROP TRIGGER no_snapshot;")); }},
    };
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"merge_book_to_single_chapter", R"({"bookId":"b","snapshotReason":"合并全书之前"})"},
        {"merge_chapters", R"({"bookId":"b","chapterIds":["c1","c2"],"keepTitlesAsParagraph":true,)"
                           R"("snapshotReason":"合并之前"})"},
        {"delete_empty_chapters", R"({"bookId":"b","snapshotReason":"删除空章节之前"})"},
        {"batch_delete_chapters", R"({"bookId":"b","chapterIds":["c2"],"snapshotReason":"删除之前"})"},
    };
    // The empty chapter gives delete_empty_chapters real work. Without it there would be nothing
    // to delete and the refused point would not matter. It also makes the four chapters counted in
    // the loop.
    put("b", "c5", 4, "空章", "<p></p>");
    for (const auto& k : refusals) {
        k.set();
        for (const auto& [command, args] : edits) {
            auto r = box.invoke(command, args);
            EXPECT_EQ(r.exit_code, 1) << k.what << " " << command << ": " << r.out;
            EXPECT_TRUE(r.message().starts_with("无法保存快照，本次修改没有进行：")) << r.message();
            EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chapters WHERE book_id = 'b'"), 4) << k.what << " " << command;
        }
        k.unset();
    }
    // Covers both refusals: a file without its row or a row without its file must not be left
    // recorded.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM snapshots"), 0);
    // The same merge goes through once nothing is in the way, which shows that the arguments were
    // good and the refusals caused the failures.
    auto r = box.invoke("merge_book_to_single_chapter", edits[0].second);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM chapters WHERE book_id = 'b'"), 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM snapshots WHERE reason = '合并全书之前'"), 1);
}

TEST_F(Snapshots, UnknownSnapshot) {
    // The same code and message as for a pruned point, so a caller cannot tell the two apart.
    auto r = restore("no-such-snapshot");
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "快照不存在或已过期");
}

}  // namespace
}  // namespace kordo::testing
