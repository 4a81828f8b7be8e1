/*
 * Runs migrate_library on fresh, current, older and newer libraries and checks the resulting
 * tables, columns and stored values. The two helpers turn a query into a list of strings that can
 * be compared whole. Databases in memory serve where one connection is enough; the lock test uses
 * a file, because its connections must share one library. The last test goes past migration and
 * tries what the schema itself enforces: unique asset content in a book, and child rows deleted
 * with it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store_test_util.hpp"

namespace kordo::store {
namespace {

std::vector<std::string> names(Connection& c, const char* sql) {
    return *c.query<std::string>(sql, [](const Statement& s) { return s.text(0); });
}

std::vector<std::string> book_columns(Connection& c) {
    return *c.query<std::string>("PRAGMA table_info(books)", [](const Statement& s) { return s.text(1); });
}

TEST(Schema, FreshLibraryHasEveryTableAndIndexAndRerunsCleanly) {
    Connection c = testing::migrated_memory_db();
    EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"assets", "books", "chapters", "exports", "hidden_chapters", "settings",
                                        "snapshots",
                                        "staged_texts", "templates"}));
    // The name pattern leaves out the indexes SQLite makes by itself for keys, whose names begin
    // with sqlite_autoindex_.
    EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
              (std::vector<std::string>{"idx_assets_sha", "idx_chapters_book_order", "idx_chapters_book_sort",
                                        "idx_chapters_parent",
                                        "idx_chapters_parent_id", "idx_exports_book_id", "idx_hidden_chapters_set",
                                        "idx_snapshots_book_id"}));
    auto before = book_columns(c);
    EXPECT_EQ(before.size(), 33u);
    ASSERT_TRUE(migrate_library(c));
    EXPECT_EQ(book_columns(c), before);
}

// Start-up on a library that needs no change writes nothing, so it goes on
// while another connection holds the write lock; a library that does need a
// change still gets it once that lock is free.
TEST(Schema, UpToDateLibraryMigratesWithoutTheWriteLock) {
    auto dir = std::filesystem::temp_directory_path() / ("kordo-schema-" + core::new_uuid_v4());
    std::filesystem::create_directories(dir);
    const auto path = dir / "library.db";
    {
        // This block closes the connections before the folder that holds their database is
        // removed.
        auto first = Connection::open(path);
        ASSERT_TRUE(first);
        ASSERT_TRUE(migrate_library(*first));
        ASSERT_TRUE(upsert_book_row(*first, testing::sample_book("b1")));

        auto writer = Connection::open(path);
        ASSERT_TRUE(writer);
        // BEGIN IMMEDIATE takes the write lock at once and holds it until the COMMIT, so the
        // migration on the second connection runs against a locked library.
        ASSERT_TRUE(writer->exec_batch("BEGIN IMMEDIATE; INSERT INTO settings (key, value_json) VALUES ('k', '1');"));
        auto second = Connection::open(path);
        ASSERT_TRUE(second);
        sqlite3_busy_timeout(second->raw(), 0);  // any wait would fail at once
        auto r = migrate_library(*second);
        EXPECT_TRUE(r) << r.error().message;

        ASSERT_TRUE(writer->exec_batch("COMMIT;"));

        // A book without its category needs a write: it waits for the lock.
        ASSERT_TRUE(first->execute("UPDATE books SET category = NULL"));
        ASSERT_TRUE(writer->exec_batch("BEGIN IMMEDIATE;"));
        auto locked = migrate_library(*second);
        ASSERT_FALSE(locked);
        // Extended SQLite codes keep the primary code in the low byte, so the mask accepts every
        // kind of SQLITE_BUSY.
        EXPECT_EQ(locked.error().code & 0xFF, SQLITE_BUSY);
        EXPECT_EQ(locked.error().message, DB_BUSY_WORDS);
        ASSERT_TRUE(writer->exec_batch("COMMIT;"));
        // The same connection tries again, so the refused attempt must not have left a transaction
        // open on it.
        ASSERT_TRUE(migrate_library(*second));
        auto b = load_book(*first, "b1");
        ASSERT_TRUE(b && *b);
        EXPECT_EQ((*b)->category, std::optional<std::string>("其他"));
    }
    std::filesystem::remove_all(dir);
}

// A library a newer version wrote (a version number of its own, a table and
// columns this one does not know) opens and takes writes; its additions stay
// as they were, and the start writes nothing to it.
TEST(Schema, ALibraryANewerVersionWroteOpensAndKeepsItsAdditions) {
    Connection c = testing::migrated_memory_db();
    ASSERT_TRUE(c.exec_batch(
        "PRAGMA user_version = 9;"
        "CREATE TABLE reading_marks (id TEXT PRIMARY KEY, chapter_id TEXT NOT NULL);"
        "INSERT INTO reading_marks VALUES ('m1', 'c1');"
        "ALTER TABLE books ADD COLUMN shelf TEXT NOT NULL DEFAULT '书架';"
        "ALTER TABLE chapters ADD COLUMN mood TEXT NOT NULL DEFAULT 'calm';"));
    ASSERT_TRUE(upsert_book_row(c, testing::sample_book("b1")));
    ASSERT_TRUE(c.execute("UPDATE books SET shelf = '收藏' WHERE id = 'b1'"));
    // sqlite3_total_changes counts rows inserted, updated or deleted on this connection, so an
    // equal count after the migration means it rewrote no row, not even with the same value.
    const auto changes_before = sqlite3_total_changes(c.raw());
    auto r = migrate_library(c);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(sqlite3_total_changes(c.raw()), changes_before);

    Book b = **load_book(c, "b1");
    b.title = "新书名";
    // The upsert must update the columns it knows in place. Deleting and inserting the row again
    // would put shelf back to its default, 书架.
    ASSERT_TRUE(upsert_book_row(c, b));
    // The insert has to name its columns: mood is NOT NULL, and gets its default just because the
    // statement leaves it out.
    ASSERT_TRUE(upsert_chapter_row(c, testing::sample_chapter("c1", "b1", 1, "第一章")));

    EXPECT_EQ(names(c, "SELECT title || '/' || shelf FROM books"), std::vector<std::string>{"新书名/收藏"});
    EXPECT_EQ(names(c, "SELECT mood FROM chapters"), std::vector<std::string>{"calm"});
    EXPECT_EQ(names(c, "SELECT chapter_id FROM reading_marks"), std::vector<std::string>{"c1"});
    EXPECT_EQ(*c.query_row<std::int64_t>("PRAGMA user_version", [](const Statement& s) { return s.int64(0); }),
              std::optional<std::int64_t>(9));
}

TEST(Schema, OlderLibraryGainsColumnsAndDefaults) {
    auto conn = Connection::open_memory();
    ASSERT_TRUE(conn);
    // A books table from before extra_css, template_id and category existed.
    ASSERT_TRUE(conn->exec_batch(
        "CREATE TABLE books (id TEXT PRIMARY KEY, title TEXT NOT NULL, author TEXT NOT NULL, "
        "description TEXT NOT NULL DEFAULT '', language TEXT NOT NULL DEFAULT 'zh-CN', "
        "identifier TEXT NOT NULL DEFAULT '', isbn TEXT, publisher TEXT, pubdate TEXT, subject TEXT, "
        "rights TEXT, source TEXT, coverage TEXT, relation TEXT, format TEXT, contributor TEXT, "
        "series_name TEXT, series_position INTEGER, status TEXT NOT NULL DEFAULT 'draft', "
        "reading_minutes INTEGER NOT NULL DEFAULT 0, word_count INTEGER NOT NULL DEFAULT 0, "
        "cover_asset_id TEXT, thumbnail_asset_id TEXT, typography_json TEXT NOT NULL DEFAULT '{}', "
        "metadata_json TEXT NOT NULL DEFAULT '{}', legacy_zqe_path TEXT, legacy_schema TEXT, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO books (id, title, author, rights, created_at, updated_at) VALUES "
        "('a', 't', 'x', '   ', 'c', 'u'), ('b', 't', 'x', '\t', 'c', 'u'), ('c', 't', 'x', ' mine ', 'c', 'u');"));
    ASSERT_TRUE(migrate_library(*conn));
    auto cols = book_columns(*conn);
    ASSERT_GE(cols.size(), 4u);
    // ALTER TABLE adds columns at the end, so the last four names show the columns this migration
    // added and their order.
    EXPECT_EQ(std::vector<std::string>(cols.end() - 4, cols.end()),
              (std::vector<std::string>{"extra_css", "template_id", "category", "import_pending"}));

    // In SQL, joining with NULL gives NULL, so a single default left unset would spoil the whole
    // string and show up here.
    auto rows = *conn->query<std::string>(
        "SELECT id || '|' || extra_css || '|' || rights || '|' || category || '|' || series_position FROM books "
        "ORDER BY id",
        [](const Statement& s) { return s.text(0); });
    EXPECT_EQ(rows[0], "a||" + default_rights_notice() + "|其他|1");
    EXPECT_EQ(rows[1], "b||\t|其他|1");  // SQLite's trim() removes spaces only
    EXPECT_EQ(rows[2], "c|| mine |其他|1");
}

TEST(Schema, AssetContentIsUniquePerBookAndDeletesCascade) {
    Connection c = testing::migrated_memory_db();
    ASSERT_TRUE(upsert_book_row(c, testing::sample_book("b1")));
    auto add_asset = [&](const char* id, const char* kind) {
        return c.execute("INSERT INTO assets (id, book_id, kind, rel_path, mime, sha256, created_at) "
                         "VALUES (?1, 'b1', ?2, 'assets/x.png', 'image/png', 'abc', 'now')",
                         id, kind);
    };
    ASSERT_TRUE(add_asset("a1", "image"));
    // Only the id and the kind differ from the first row, so a cover with the same content as an
    // image of that book is refused too.
    EXPECT_FALSE(add_asset("a2", "cover"));
    ASSERT_TRUE(c.execute("INSERT INTO chapters (id, book_id, sort_no, title, created_at, updated_at) "
                          "VALUES ('c1', 'b1', 1, 't', 'n', 'n')"));
    ASSERT_TRUE(c.execute("INSERT INTO exports (id, book_id, format, path, created_at) VALUES ('e', 'b1', 'epub', "
                          "'/x', 'n')"));
    // SQLite enforces foreign keys per connection and has them off by default, so this also
    // depends on how the connection was set up.
    ASSERT_TRUE(c.execute("DELETE FROM books WHERE id = 'b1'"));
    for (const char* t : {"chapters", "assets", "exports"}) {
        auto n = c.query_row<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + t,
                                           [](const Statement& s) { return s.int64(0); });
        EXPECT_EQ(**n, 0) << t;
    }
}

}  // namespace
}  // namespace kordo::store
