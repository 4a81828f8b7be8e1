/*
 * Checks savepoints, the poisoning lock, error conversion and value binding, using real SQLite
 * databases in memory or in a temporary folder. The savepoint tests look both at what was stored
 * and at whether a transaction stayed open, since a leftover one would swallow later writes. The
 * error tests follow a failure from its source through from_db_error or from_io_error to the code
 * and message a caller sees.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "epub-core/src/base/os_error.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/poison_mutex.hpp"
#include "store_test_util.hpp"

namespace kordo::store {
namespace {

// A table name cannot be a bound parameter, so it is joined into the SQL. The table must exist:
// both layers of the result are dereferenced unchecked.
std::int64_t count(Connection& c, const char* table) {
    return **c.query_row<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table,
                                       [](const Statement& s) { return s.int64(0); });
}

TEST(Savepoint, CommitsOnSuccessAndRollsBackOnError) {
    Connection c = testing::migrated_memory_db();
    // The return type must be spelled out, because the two returns have different types and
    // deduction would fail.
    auto ok = with_savepoint(c, "sp_ok", [&]() -> DbResult<int> {
        if (auto r = c.execute("INSERT INTO settings (key, value_json) VALUES ('a', '1')"); !r) {
            return std::unexpected(r.error());
        }
        return 7;
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);

    // The insert goes through before the body reports failure, so there is a real write to undo.
    // The error is a plain string here and a DbError above; the body's own error type comes back.
    auto bad = with_savepoint(c, "sp_bad", [&]() -> std::expected<void, std::string> {
        (void)c.execute("INSERT INTO settings (key, value_json) VALUES ('b', '1')");
        return std::unexpected(std::string("stop"));
    });
    EXPECT_EQ(bad.error(), "stop");
    // Row 'a' was kept and 'b' undone. A missed rollback would give 2.
    EXPECT_EQ(count(c, "settings"), 1);
    EXPECT_FALSE(c.in_transaction());
}

TEST(Savepoint, FailedReleaseLeavesNoOpenTransaction) {
    // The database has to be a file, as the test closes and reopens it; the UUID keeps concurrent
    // runs apart.
    auto dir = std::filesystem::temp_directory_path() / ("kordo-sp-" + core::new_uuid_v4());
    std::filesystem::create_directories(dir);
    auto path = dir / "library.db";
    {
        auto c = Connection::open(path);
        ASSERT_TRUE(c);
        ASSERT_TRUE(migrate_library(*c));
        // A deferred foreign key makes the commit at RELEASE fail.
        ASSERT_TRUE(c->exec_batch("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                                  "CREATE TABLE child (pid TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
        // The insert succeeds and the body returns success, so the error asserted below can come
        // only from the release.
        auto r = with_savepoint(*c, "import_doc", [&]() -> std::expected<void, AppError> {
            if (auto e = c->execute("INSERT INTO child (pid) VALUES ('nobody')"); !e) {
                return std::unexpected(from_db_error(e.error()));
            }
            return {};
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "db");
        EXPECT_NE(r.error().message.find("FOREIGN KEY"), std::string::npos) << r.error().message;
        // SQLite keeps the transaction open when such a commit fails, so this holds only if
        // with_savepoint also rolls back.
        EXPECT_FALSE(c->in_transaction());
        // Later writes commit for real.
        ASSERT_TRUE(c->execute("INSERT INTO settings (key, value_json) VALUES ('after', '1')"));
    }
    // The first connection is gone by now, so this one sees only what reached the file: the later
    // setting, not the orphaned child.
    auto reopened = Connection::open(path);
    EXPECT_EQ(count(*reopened, "settings"), 1);
    EXPECT_EQ(count(*reopened, "child"), 0);
    std::filesystem::remove_all(dir);
}

// Each guard sits in its own block so that it unlocks before the next lock() call.
TEST(PoisonMutex, ExceptionWhileHeldPoisonsForGood) {
    PoisonMutex<int> m(5);
    {
        auto g = m.lock();
        ASSERT_TRUE(g);
        **g = 6;
    }
    {
        // An ordinary error return leaves it healthy.
        auto g = m.lock();
        ASSERT_TRUE(g);
        EXPECT_EQ(**g, 6);
    }
    try {
        // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
        auto g = m.lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    auto again = m.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "internal");
    EXPECT_EQ(again.error().message, "数据库锁已中毒，请重启应用");
}

TEST(AppError, ConversionsAndJson) {
    EXPECT_EQ(from_io_error(2).message, "文件操作失败：文件或文件夹不存在 (os error 2)");
    // An error_code and a raw errno end in the same form of message.
    EXPECT_EQ(from_io_error(std::make_error_code(std::errc::permission_denied)).message,
              "文件操作失败：没有访问权限 (os error 13)");
    EXPECT_EQ(from_db_error(DbError{19, "UNIQUE constraint failed: books.id"}).message,
              "数据库操作失败：UNIQUE constraint failed: books.id");
    // Out of memory gets its own wording in place of SQLite's text, unlike the constraint message
    // above.
    EXPECT_EQ(from_db_error(DbError{SQLITE_NOMEM, "out of memory"}).message, "数据库操作失败：内存不足");
    // Quote, newline and backslash are escaped, while the Chinese text stays as UTF-8.
    EXPECT_EQ(serialize_app_error(new_app_error("not_found", "书籍\"不\"存在\n\\")),
              R"({"code":"not_found","message":"书籍\"不\"存在\n\\"})");
}

// SQLite enforces foreign keys only when a connection turns them on, so this also shows that the
// test connection does.
TEST(AppError, ConstraintFailureReachesCallerAsDb) {
    Connection c = testing::migrated_memory_db();
    auto r = c.execute("INSERT INTO chapters (id, book_id, sort_no, title, created_at, updated_at) "
                       "VALUES ('c', 'no-such-book', 1, 't', 'n', 'n')");
    ASSERT_FALSE(r);
    AppError e = from_db_error(r.error());
    EXPECT_EQ(e.code, "db");
    EXPECT_EQ(e.message, "数据库操作失败：FOREIGN KEY constraint failed");
}

// A full disk and a read-only one are said in words wherever the database's
// answer goes: as a failed step, and as a command's error.
TEST(AppError, FullAndReadOnlyDiskInWords) {
    auto dir = std::filesystem::temp_directory_path() / ("kordo-full-" + core::new_uuid_v4());
    std::filesystem::create_directories(dir);
    struct Case {
        const char* pragma;  // makes the next write meet the disk's answer
        const char* words;
    };
    // A table needs a page besides the schema page, so a limit of one page answers "full".
    // query_only refuses the write outright. Each case opens its own file, named after its words.
    for (const Case& k : {Case{"PRAGMA max_page_count = 1", core::DISK_FULL_WORDS},
                          Case{"PRAGMA query_only = 1", core::READ_ONLY_WORDS}}) {
        auto c = Connection::open(dir / (std::string(k.words) + ".db"));
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec_batch(k.pragma));
        auto r = c->execute("CREATE TABLE t (v TEXT)");
        ASSERT_FALSE(r) << k.pragma;
        EXPECT_EQ(r.error().message, k.words);
        EXPECT_EQ(from_db_error(r.error()).message, std::string("数据库操作失败：") + k.words);
    }
    EXPECT_EQ(from_io_error(ENOSPC).message, std::string("文件操作失败：") + core::DISK_FULL_WORDS + " (os error 28)");
    std::filesystem::remove_all(dir);
}

// A value SQLite cannot take a copy of (out of memory, or over its length
// limit) fails the statement instead of running it with NULL in its place.
TEST(Statement, AValueThatCannotBeBoundFailsTheStep) {
    Connection c = testing::migrated_memory_db();
    ASSERT_TRUE(c.execute("CREATE TABLE t (v TEXT NOT NULL)"));
    sqlite3_limit(c.raw(), SQLITE_LIMIT_LENGTH, 16);
    auto r = c.execute("INSERT INTO t (v) VALUES (?1)", std::string(64, 'x'));
    ASSERT_FALSE(r);
    // The code matters: a value silently bound as NULL would also fail, but on the NOT NULL
    // constraint. Here 64 bytes exceed the limit of 16, while the 5 of "short" fit.
    EXPECT_EQ(r.error().code, SQLITE_TOOBIG);
    EXPECT_TRUE(c.execute("INSERT INTO t (v) VALUES (?1)", std::string("short")));
    EXPECT_EQ(count(c, "t"), 1);
}

}  // namespace
}  // namespace kordo::store
