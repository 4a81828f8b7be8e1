// Book commands and the chapter list handlers, through `kordo invoke`.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "epub-core/src/base/thread_pool.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/typography.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/schema.hpp"
#include "src/commands/books.hpp"
#include "src/tests/books_test_util.hpp"

namespace kordo::app::testing {
namespace {

// Typography as a free JSON value (members in byte order), for comparing.
std::string typography_of(const json::Value& book) {
    // A book without the member gives an empty string instead of a null dereference, so a
    // comparison with typography_value fails with readable text.
    const auto* t = book.find("typography");
    return t ? json::to_string(*t) : "";
}
std::string typography_value(const core::Typography& t) {
    // Parsing and printing again puts the core's text through the same printer as typography_of,
    // so key order and spacing cannot make equal values differ.
    return json::to_string(*json::parse(core::typography_to_json(t)));
}

TEST(BookCommands, CreateAndGet) {
    Library lib;
    auto made = lib.call("create_book", R"({"input":{"title":" 三体 ","author":" 刘 ","category":""}})");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    auto b = made.json();
    const std::string id = str(b, "id");
    EXPECT_EQ(str(b, "title"), "三体");
    EXPECT_EQ(str(b, "author"), "刘");
    // No series was sent: the trimmed title becomes the series name, and the position below starts
    // at 1.
    EXPECT_EQ(str(b, "seriesName"), "三体");
    EXPECT_EQ(json::to_string(*b.find("seriesPosition")), "1");
    EXPECT_EQ(str(b, "category"), "");  // answered as given, stored as "其他"
    EXPECT_EQ(str(b, "rights"), store::default_rights_notice());
    EXPECT_EQ(str(b, "status"), "draft");
    EXPECT_EQ(str(b, "language"), "zh-CN");
    // rfind with position 0 can match at the very start alone, so 0 here means "begins with".
    EXPECT_EQ(str(b, "identifier").rfind("urn:uuid:", 0), 0u);
    EXPECT_NE(str(b, "identifier"), "urn:uuid:" + id);
    EXPECT_EQ(typography_of(b), typography_value(core::typography_default()));
    EXPECT_EQ(str(b, "createdAt"), str(b, "updatedAt"));
    EXPECT_TRUE(fs::is_directory(lib.books() / id / "assets"));

    // A second call reads the stored row, which is where the category default shows; the equal
    // createdAt means that create answered with the time it stored.
    auto got = lib.ok("get_book", R"({"bookId":")" + id + R"("})");
    EXPECT_EQ(str(got, "category"), "其他");
    EXPECT_EQ(str(got, "createdAt"), str(b, "createdAt"));

    // An unknown id is answered with JSON null, not with a refusal.
    EXPECT_EQ(lib.call("get_book", R"({"bookId":"nope"})").out, "null");
}

// A title of 200 characters is taken; 201 (counted as characters, not bytes) is refused.
std::string chinese(std::size_t n) {
    std::string s;
    // The character takes three bytes in UTF-8, so chinese(200) is 600 bytes long and a limit
    // counted in bytes would refuse it.
    for (std::size_t k = 0; k < n; ++k) s += "书";
    return s;
}
// Create and update must both answer with this text. A change of the limit also needs the 200 and
// 201 passed to chinese changed.
const std::string too_long = R"({"code":"validation","message":"书名太长：最多 200 个字"})";

TEST(BookCommands, CreateRefusals) {
    Library lib;
    // Refusals come in two shapes: an object with code and message when the command rejects a
    // value, and a plain JSON string when the arguments do not fit the command, as with the absent
    // title.
    const Refusal cases[] = {
        {"create_book", R"({"input":{"title":"   "}})", R"({"code":"validation","message":"书名不能为空"})"},
        {"create_book", R"({"input":{"title":")" + chinese(201) + R"("}})", too_long},
        {"create_book", R"({"input":{"author":"a"}})",
         json::quote("invalid args `input` for command `create_book`: missing field `title`")},
    };
    expect_refusals(lib, cases);
    // No refused call may leave a row behind.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books"), 0);
    // Spaces around the title are trimmed before it is measured.
    auto made = lib.ok("create_book", R"({"input":{"title":"  )" + chinese(200) + R"(  "}})");
    // With its four spaces the input has 204 characters, so measuring it untrimmed would have
    // refused it.
    EXPECT_EQ(str(made, "title"), chinese(200));
}

TEST(BookCommands, UpdateAppliesPatchAndStoresWholeRow) {
    Library lib;
    const std::string id = lib.create_book("旧名");
    // The text stops right after "patch":, so what is appended must supply the patch value and the
    // brace that closes the arguments.
    const std::string key = R"({"bookId":")" + id + R"(","patch":)";
    // One patch mixes new text, empty strings, nulls, a partial typography and two members, status
    // and wordCount, that a patch cannot set.
    auto b = lib.ok("update_book", key +
                                       R"({"title":"新名","rights":"","isbn":"","publisher":null,"seriesPosition":null,)"
                                       R"("typography":{"fontSize":18},"status":"x","wordCount":99}})");
    EXPECT_EQ(str(b, "title"), "新名");
    EXPECT_EQ(str(b, "rights"), "");
    EXPECT_EQ(str(b, "isbn"), "");
    // The answer keeps null and the empty string apart, and a cleared member is still present as
    // null; find would otherwise give nothing to dereference.
    EXPECT_TRUE(b.find("publisher")->is_null());
    EXPECT_TRUE(b.find("seriesPosition")->is_null());
    // The patch asked for "x" and 99; both are passed over without an error.
    EXPECT_EQ(str(b, "status"), "draft");
    EXPECT_EQ(json::to_string(*b.find("wordCount")), "0");
    // With fontSize alone in the patch, the other members are expected at the struct's initial
    // values, plus the default font stack.
    core::Typography want;
    want.font_family = core::default_font_stack();
    want.font_size = 18;
    EXPECT_EQ(typography_of(b), typography_value(want));

    // The store puts its defaults in place of the blank and absent values.
    auto stored = lib.ok("get_book", R"({"bookId":")" + id + R"("})");
    EXPECT_EQ(str(stored, "rights"), store::default_rights_notice());
    EXPECT_EQ(json::to_string(*stored.find("seriesPosition")), "1");
    EXPECT_EQ(typography_of(stored), typography_of(b));

    // A typography string is ignored and the call succeeds.
    auto same = lib.ok("update_book", key + R"({"typography":"big"}})");
    // The size of 18 from the first patch must survive.
    EXPECT_EQ(typography_of(same), typography_of(b));
}

TEST(BookCommands, UpdateRefusals) {
    Library lib;
    const std::string id = lib.create_book();
    const std::string key = R"({"bookId":")" + id + R"(",)";
    const std::string not_object = R"({"code":"validation","message":"更新内容格式不正确"})";
    // The first case is wrong twice, with an unknown book and an array as patch, and the answer is
    // not_found: the book is looked up before the patch is judged. A null patch is a value of the
    // wrong kind, while a missing one fails earlier, as an argument error.
    const Refusal cases[] = {
        {"update_book", R"({"bookId":"nope","patch":[1]})", R"({"code":"not_found","message":"书籍不存在"})"},
        {"update_book", key + R"("patch":[1]})", not_object},
        {"update_book", key + R"("patch":"x"})", not_object},
        {"update_book", key + R"("patch":null})", not_object},
        {"update_book", R"({"bookId":")" + id + R"("})",
         json::quote("invalid args `patch` for command `update_book`: command update_book missing required key patch")},
        {"update_book", key + R"("patch":{"title":")" + chinese(201) + R"("}})", too_long},
        // A second title key cannot slip a long one past the check.
        {"update_book", key + R"("patch":{"title":"短","title":")" + chinese(201) + R"("}})", too_long},
    };
    expect_refusals(lib, cases);
    // The title from create_book still stands, so the patch with two title keys did not store its
    // short one either.
    EXPECT_EQ(str(lib.ok("get_book", R"({"bookId":")" + id + R"("})"), "title"), "书");
    EXPECT_EQ(str(lib.ok("update_book", key + R"("patch":{"title":")" + chinese(200) + R"("}})"), "title"), chinese(200));
}

TEST(BookCommands, StatusFromFinishedEpubExports) {
    Library lib;
    const std::string epub = lib.create_book("甲");
    const std::string mobi = lib.create_book("乙");
    // The path does not exist, so a "converted" status cannot depend on the exported file still
    // being there.
    auto add_export = [&](const std::string& book, const char* format, const char* status) {
        lib.exec("INSERT INTO exports (id, book_id, format, path, bytes, status, options_json, created_at) "
                 "VALUES (?1, ?2, ?3, '/nowhere', 1, ?4, '{}', '2026-01-01T00:00:00Z')",
                 core::new_uuid_v4(), book, format, status);
    };
    // "EPUB_apple" counts as EPUB although it differs in case and has a suffix. The other book has
    // a finished export of another format and an unfinished EPUB: each row meets half of the
    // condition, which must hold within one row.
    add_export(epub, "EPUB_apple", "done");
    add_export(mobi, "mobi", "done");
    add_export(mobi, "epub", "queued");

    auto list = lib.ok("list_books");
    ASSERT_EQ(list.array.size(), 2u);
    for (const auto& b : list.array) {
        EXPECT_EQ(str(b, "status"), str(b, "id") == epub ? "converted" : "draft") << str(b, "title");
    }

    // A whole-row write keeps what was read.
    lib.ok("update_book", R"({"bookId":")" + epub + R"(","patch":{}})");
    // The count reads the table directly: after an empty patch the status derived from the exports
    // must be a stored value, and in one row alone.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books WHERE status = 'converted'"), 1);
}

TEST(BookCommands, ListNewestUpdatedFirst) {
    Library lib;
    EXPECT_EQ(lib.call("list_books").out, "[]");
    const std::string a = lib.create_book("甲");
    const std::string b = lib.create_book("乙");
    // The book created last gets the oldest update time, so an order by creation would give the
    // opposite result and the test does not hang on how fast the two calls ran.
    lib.exec("UPDATE books SET updated_at = '2000-01-01T00:00:00Z' WHERE id = ?1", b);
    auto list = lib.ok("list_books");
    ASSERT_EQ(list.array.size(), 2u);
    EXPECT_EQ(str(list.array[0], "id"), a);
    EXPECT_EQ(str(list.array[1], "id"), b);
}

void add_chapter(const Library& lib, const std::string& book, const std::string& id, std::int64_t sort,
                 std::optional<std::string> parent = std::nullopt, const char* html = "<p>x</p>") {
    // The row goes in by SQL, past the commands. The id serves as the title too (?1 is used
    // twice), the level is 2 with a parent and 1 without, and the fixed 'c' and 'u' stand for
    // times, so tests can compare whole answers.
    lib.exec("INSERT INTO chapters (id, book_id, parent_id, level, sort_no, title, content_html, content_text, "
             "word_count, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?1, ?6, 'x', 1, 'c', 'u')",
             id, book, parent, std::int64_t(parent ? 2 : 1), sort, html);
}

TEST(BookCommands, DeleteRemovesRowsAndFolder) {
    Library lib;
    const std::string id = lib.create_book();
    // This second book must come through untouched, which shows that the deletion is limited to
    // one book id.
    const std::string other = lib.create_book("留下");
    add_chapter(lib, id, "c1", 1);
    // A chapter with a parent checks that links between chapters do not block the deletion.
    add_chapter(lib, id, "c2", 2, "c1");
    add_chapter(lib, other, "o1", 1);
    lib.ok("set_cover_bytes", R"({"bookId":")" + id + R"(","bytes":)" + bytes_json(png()) + "}");
    lib.exec("INSERT INTO exports (id, book_id, format, path, status, created_at) VALUES ('e', ?1, 'txt', '/x', "
             "'done', 't')",
             id);
    lib.exec("INSERT INTO snapshots (id, book_id, reason, payload_path, created_at) VALUES ('s', ?1, 'r', 'p', 't')",
             id);
    // Without this check, a folder that was never there would pass for a removed one.
    ASSERT_TRUE(fs::exists(lib.books() / id / "assets"));

    auto r = lib.call("delete_book", R"({"bookId":")" + id + R"("})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "null");
    for (const char* table : {"chapters", "assets", "exports", "snapshots"}) {
        // SQL cannot bind a table name as a parameter, so it is joined into the text; the id is
        // bound.
        EXPECT_EQ(lib.count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE book_id = ?1", id), 0) << table;
    }
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books WHERE id = ?1", id), 0);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chapters"), 1);
    EXPECT_FALSE(fs::exists(lib.books() / id));
    EXPECT_TRUE(fs::exists(lib.books() / other / "assets"));

    // Deleting an unknown book gives the same null as a real deletion.
    EXPECT_EQ(lib.call("delete_book", R"({"bookId":"nope"})").out, "null");
}

TEST(BookCommands, DeleteWithoutRoomForAThreadRemovesTheFolderItself) {
    Library lib;
    const std::string id = lib.create_book();
    {
        // While this object lives, thread starts fail, so the folder must already be gone when the
        // call returns. The block ends before the test starts a thread of its own.
        core::FailingThreadStarts failing;
        EXPECT_EQ(lib.call("delete_book", R"({"bookId":")" + id + R"("})").out, "null");
        EXPECT_FALSE(fs::exists(lib.books() / id));
    }
    // No removal is counted that never started: waiting for them returns.
    auto waited = std::make_shared<std::promise<void>>();
    auto answer = waited->get_future();
    std::thread([waited] {
        wait_for_folder_removals();
        waited->set_value();
    }).detach();
    // A wait that never returns becomes a failure after ten seconds; joining the thread would hang
    // the whole run instead.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(BookCommands, DeleteNeverFollowsALinkPutAtTheBooksFolderSinceTheStart) {
    Library lib;
    const std::string id = lib.create_book();
    const fs::path root = lib.box.data_dir();
    auto conn = store::Connection::open(root / "library.db");
    ASSERT_TRUE(conn);
    // The state is built here and delete_book called on it directly, so that the folder can be
    // swapped between the two steps. The connection is moved into the state and must not be used
    // afterwards.
    store::AppState state(root, root / "library.db", root / "books", root / "exports", root / "logs", std::nullopt,
                          std::move(*conn));
    // After the start's check, the books folder swapped for a link to a
    // folder of the user's that holds one of the book's name.
    const fs::path mine = lib.box.dir() / "mine";
    kordo::testing::write_file(mine / id / "keep.txt", "keep");
    // The real folder has to give up its name first, because a link cannot be created over an
    // existing path.
    fs::rename(lib.books(), root / "books.moved");
    fs::create_directory_symlink(mine, lib.books());
    ASSERT_TRUE(delete_book(state, id));
    // The removal may still be running when delete_book returns; without this wait the file could
    // be found merely because nothing had been removed yet.
    wait_for_folder_removals();
    EXPECT_TRUE(fs::exists(mine / id / "keep.txt"));
    // The row goes even though the folder behind the link is left alone.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books WHERE id = ?1", id), 0);
}

TEST(BookCommands, DeleteWithHostileIdTouchesNothing) {
    Library lib;
    const std::string id = lib.create_book();
    // This is where books/../x leads, so joining the planted id to the books folder without a
    // check would remove it.
    const fs::path outside = lib.box.data_dir() / "x";
    kordo::testing::write_file(outside / "keep.txt", "keep");
    // A row whose id is a path would be an attack on the folder, not a book.
    lib.exec("INSERT INTO books (id, title, author, created_at, updated_at) VALUES ('../x', 't', 'a', 'c', 'u')");
    // Joined to the books folder, ".." is the data folder, while ".", "" and "x/.." lead back to
    // the books folder itself. An absolute path such as "/tmp" replaces the base altogether.
    for (const char* hostile : {"../x", "..", ".", "", "x/..", "..\\x", "/tmp"}) {
        auto r = lib.call("delete_book", "{\"bookId\":" + json::quote(hostile) + "}");
        EXPECT_EQ(r.exit_code, 0) << hostile;
        EXPECT_EQ(r.out, "null") << hostile;
    }
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(lib.books() / id / "assets"));
    // Both rows remain, the real book's and the planted one: an id of this kind is not even
    // deleted from the table.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books"), 2);
}

TEST(ChapterLists, ListGetAndReorder) {
    Library lib;
    const std::string id = lib.create_book();
    // A book without chapters and an unknown book are answered alike, with an empty list.
    EXPECT_EQ(lib.call("list_chapters", R"({"bookId":")" + id + R"("})").out, "[]");
    EXPECT_EQ(lib.call("reorder_chapters", R"({"bookId":")" + id + R"("})").out, "[]");
    EXPECT_EQ(lib.call("list_chapters", R"({"bookId":"nope"})").out, "[]");

    // The numbers hold a tie (3 and 3), a gap (7) and a negative value (-1), so renumbering has
    // something to change in each row.
    add_chapter(lib, id, "a", 3, std::nullopt, "<p><img src=\"x\"/></p>");
    add_chapter(lib, id, "b", 3, std::nullopt, "<IMG>");
    add_chapter(lib, id, "c", 7, "a");
    add_chapter(lib, id, "z", -1);

    auto list = lib.ok("list_chapters", R"({"bookId":")" + id + R"("})");
    ASSERT_EQ(list.array.size(), 4u);
    // The chapter at -1 comes first, which puts "a" at index 1. Comparing the whole text also pins
    // that the list leaves out the chapter's content.
    EXPECT_EQ(json::to_string(list.array[1]),
              R"({"bookId":")" + id + R"(","hasImage":true,"id":"a","level":1,"parentId":null,"sortNo":3,)"
                                      R"("title":"a","updatedAt":"u","wordCount":1})");

    auto re = lib.ok("reorder_chapters", R"({"bookId":")" + id + R"("})");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : re.array) got.emplace_back(str(s, "id"), json::to_string(*s.find("sortNo")));
    // Equal numbers keep the order in which they were read.
    const auto first_three = std::vector<std::pair<std::string, std::string>>{{"z", "1"}, {"a", "2"}, {"b", "3"}};
    ASSERT_EQ(got.size(), 4u);
    // The parentheses matter: they build a vector from the range, where braces would make a vector
    // of two iterators.
    EXPECT_EQ(std::vector(got.begin(), got.begin() + 3), first_three);
    // The child is numbered in the same run as the top-level chapters: -1, 3, 3, 7 become 1, 2, 3,
    // 4, with no fresh start under the parent.
    EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"c", "4"}));
    EXPECT_EQ(str(re.array[2], "updatedAt"), "u");  // only the numbers change
    EXPECT_EQ(re.array[3].find("hasImage")->boolean, false);

    auto ch = lib.ok("get_chapter", R"({"chapterId":"c"})");
    EXPECT_EQ(str(ch, "parentId"), "a");
    EXPECT_EQ(str(ch, "contentHtml"), "<p>x</p>");
    EXPECT_EQ(lib.call("get_chapter", R"({"chapterId":"nope"})").out, "null");
}

}  // namespace
}  // namespace kordo::app::testing
