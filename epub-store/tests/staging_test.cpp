// Imports written in short steps into a book no listing shows until the last
// one: other writers get the library between steps, a cancelled or failed
// import leaves nothing, and what a killed import left is swept at start.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stop_token>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-store/src/import.hpp"
#include "epub-store/src/staging.hpp"
#include "store_test_util.hpp"

namespace kordo::store {
namespace {

namespace fs = std::filesystem;
using core::ImportedChapter;
using core::ImportedDocument;

const std::string PNG = kordo::testing::PNG_3X2 + "pixels";

// A library on disk, removed again at the end of the test. Members are built in the order they are
// declared, and opening conn needs dir, so dir must stay first.
struct Library {
    fs::path dir;
    fs::path books;
    Connection conn;

    static fs::path make_dir() {
        std::string tmpl = (fs::temp_directory_path() / "kordo-staging-XXXXXX").string();
        return ::mkdtemp(tmpl.data());
    }
    Library() : dir(make_dir()), books(dir / "books"), conn(open()) { fs::create_directories(books); }
    // The body runs before conn is destroyed, so the database file is still open when it is
    // removed, which POSIX allows. The error_code form keeps a failure from throwing out of the
    // destructor.
    ~Library() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Every call gives a separate connection to the same file, with its own locks and blind to
    // what others have not committed, as another process would be.
    Connection open() const {
        auto c = Connection::open(dir / "library.db");
        EXPECT_TRUE(c);
        EXPECT_TRUE(migrate_library(*c));
        return std::move(*c);
    }
    std::int64_t count(const std::string& sql) {
        return conn.query_row<std::int64_t>(sql, [](const Statement& s) { return s.int64(0); })->value_or(-1);
    }
    std::size_t listed() { return load_all_books(conn)->size(); }
};

// A lender that, before every step, has a second process-like connection
// write without waiting: it only succeeds when no step holds the write lock
// in between. It may also ask the import to stop after some steps.
class WatchingLender final : public DbLender {
public:
    WatchingLender(Connection& conn, Connection& other) : inner_(conn), other_(other) {
        // Everything runs on one thread, so waiting for a lock held by the import could not end in
        // success; with no timeout the probe fails at once and is counted.
        sqlite3_busy_timeout(other_.raw(), 0);
    }
    core::Result<void> write(const std::function<core::Result<void>(Connection&)>& step) override {
        ++steps;
        // An UPDATE takes the write lock even when it matches no row, so this probe alters no
        // value yet fails if the previous step left its transaction open.
        if (!other_.execute("UPDATE settings SET value_json = value_json WHERE key = 'none'")) ++blocked;
        listed_during.push_back(load_all_books(other_)->size());
        // The stop is requested before the step runs, and the step is still passed on: the import
        // itself has to notice the token.
        if (stop_after && steps == *stop_after) stop.request_stop();
        return inner_.write(step);
    }
    int steps = 0;
    int blocked = 0;
    std::vector<std::size_t> listed_during;
    std::optional<int> stop_after;
    std::stop_source stop;

private:
    DirectLender inner_;
    Connection& other_;
};

ImportedDocument big_document(std::size_t chapters) {
    ImportedDocument d;
    d.meta.title = "大书";
    // One picture serves as the cover, through index 0, and as the image in every chapter, so it
    // should be stored once however many chapters refer to it.
    d.images = {{"p.png", "image/png", "png", PNG, std::nullopt}};
    d.cover = 0;
    for (std::size_t i = 0; i < chapters; ++i) {
        const std::string n = std::to_string(i + 1);
        d.chapters.push_back({"第" + n + "章", "<p>正文" + n + "<img src=\"p.png\"/></p>", "k" + n, std::nullopt, 1});
    }
    return d;
}

TEST(StagedImport, BigImportWritesInShortStepsAndShowsOnlyAtTheEnd) {
    Library lib;
    Connection other = lib.open();
    WatchingLender db(lib.conn, other);
    // At IMPORT_STEP_ROWS chapters a step, this many take three full steps and a fourth for the
    // last 7; the step that shows the book makes five, the least accepted below.
    auto r = import_document(db, lib.books, big_document(3 * IMPORT_STEP_ROWS + 7), ImportTarget{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(db.steps, 5);
    EXPECT_EQ(db.blocked, 0);
    // No step before the last one let the book be seen.
    for (std::size_t n : db.listed_during) EXPECT_EQ(n, 0u);
    EXPECT_EQ(lib.listed(), 1u);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chapters"), 3 * IMPORT_STEP_ROWS + 7);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books WHERE import_pending <> 0"), 0);
    const Book b = **load_book(lib.conn, r->book.id);
    EXPECT_EQ(b.word_count, r->words);
    EXPECT_TRUE(b.cover_asset_id);
    EXPECT_EQ(b.reading_minutes, reading_minutes_for(static_cast<std::uint64_t>(r->words)));
    // The folder holds the pictures, and no lock is left behind.
    EXPECT_TRUE(fs::exists(lib.books / b.id / "assets"));
    EXPECT_FALSE(fs::exists(lib.books / b.id / std::string(IMPORT_LOCK_FILE)));
}

TEST(StagedImport, IntoAnExistingBookTheChaptersAndPicturesMoveAtTheEnd) {
    Library lib;
    ASSERT_TRUE(upsert_book_row(lib.conn, testing::sample_book("b1")));
    Chapter old;
    old.id = "c0";
    old.book_id = "b1";
    old.sort_no = 1;
    old.title = "旧章";
    old.created_at = old.updated_at = "t";
    ASSERT_TRUE(upsert_chapter_row(lib.conn, old));
    Connection other = lib.open();
    WatchingLender db(lib.conn, other);
    auto r = import_document(db, lib.books, big_document(IMPORT_STEP_ROWS + 1), ImportTarget{"b1", {}, {}, false});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(db.blocked, 0);
    for (std::size_t n : db.listed_during) EXPECT_EQ(n, 1u);
    EXPECT_EQ(lib.listed(), 1u);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books"), 1);
    // The old chapter plus IMPORT_STEP_ROWS + 1 new ones. The new sort numbers go on after the old
    // chapter's 1, so the highest equals the count.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chapters WHERE book_id = 'b1'"), IMPORT_STEP_ROWS + 2);
    EXPECT_EQ(lib.count("SELECT MAX(sort_no) FROM chapters WHERE book_id = 'b1'"), IMPORT_STEP_ROWS + 2);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE book_id = 'b1'"), 1);
    // Only the book's own folder is left.
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(lib.books)) folders.push_back(e.path().filename().string());
    EXPECT_EQ(folders, std::vector<std::string>{"b1"});
}

TEST(StagedImport, CancelledOrFailedImportLeavesNothing) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "into an existing book" : "new book");
        Library lib;
        if (existing) {
            ASSERT_TRUE(upsert_book_row(lib.conn, testing::sample_book("b1")));
        }
        Connection other = lib.open();
        WatchingLender db(lib.conn, other);
        // Four full steps of chapters are due, so a stop at the third falls in the middle, with
        // rows already written.
        db.stop_after = 3;
        const ImportTarget target{existing ? std::optional<std::string>("b1") : std::nullopt, {}, {}, false};
        auto r = import_document(db, lib.books, big_document(4 * IMPORT_STEP_ROWS), target, db.stop.get_token());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), IMPORT_CANCELLED);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books"), existing ? 1 : 0);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chapters"), 0);
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(lib.books)) left.push_back(e.path().string());
        std::sort(left.begin(), left.end());
        // For an existing book the two folders are expected to stay, empty: the import made them,
        // since storing the sample book wrote only a row. Any file in them, or a temporary folder
        // beside them, fails the comparison.
        const std::vector<std::string> expected =
            existing ? std::vector<std::string>{(lib.books / "b1").string(), (lib.books / "b1" / "assets").string()}
                     : std::vector<std::string>{};
        EXPECT_EQ(left, expected);
    }
    // A target deleted while the import ran: refused at the end, nothing kept.
    Library lib;
    ASSERT_TRUE(upsert_book_row(lib.conn, testing::sample_book("b1")));
    DirectLender direct(lib.conn);
    struct DeletingLender final : DbLender {
        DbLender& inner;
        Connection& conn;
        int steps = 0;
        DeletingLender(DbLender& i, Connection& c) : inner(i), conn(c) {}
        core::Result<void> write(const std::function<core::Result<void>(Connection&)>& step) override {
            // The target vanishes between two steps, once the import has begun, so a check made at
            // the start cannot catch it; the last step has to look again.
            if (++steps == 3) (void)conn.execute("DELETE FROM books WHERE id = 'b1'");
            return inner.write(step);
        }
    } db(direct, lib.conn);
    auto r = import_document(db, lib.books, big_document(10), ImportTarget{"b1", {}, {}, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "目标书籍不存在");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books"), 0);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chapters"), 0);
}

// ---------------------------------------------------------------- chapters kept out of sight

Chapter small_chapter(std::string id, std::int64_t sort_no, std::string text, std::int64_t words) {
    Chapter c;
    c.id = std::move(id);
    c.book_id = "b1";
    c.sort_no = sort_no;
    c.title = c.id;
    c.content_text = std::move(text);
    c.word_count = words;
    c.created_at = c.updated_at = "t";
    return c;
}

// Book b1 with its one chapter "src" of ten words; a second connection writes
// between the steps.
class StagedChapters : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(upsert_book_row(lib.conn, testing::sample_book("b1")));
        ASSERT_TRUE(upsert_chapter_row(lib.conn, small_chapter("src", 1, "原文原文原文原文原文", 10)));
    }
    // Order matters here: other is opened from lib, and db keeps references to both, so lib must
    // be built first and destroyed last.
    Library lib;
    Connection other = lib.open();
    WatchingLender db{lib.conn, other};
};

// The new chapters of a split: written in steps that let another writer in,
// seen by no listing, count or figure until the last step, and the chapter
// hidden for removal in that step is gone after it.
TEST_F(StagedChapters, WrittenInStepsOutOfSightUntilShownInOneStep) {
    auto staged = store::StagedChapters::begin(db, lib.books);
    ASSERT_TRUE(staged) << staged.error();
    const std::size_t n = 2 * IMPORT_STEP_ROWS + 3;
    for (std::size_t k = 0; k < n; ++k) {
        ASSERT_TRUE(staged->add(small_chapter("n" + std::to_string(k), static_cast<std::int64_t>(k) + 1, "字\n", 1)));
    }
    // add writes a step when enough chapters have gathered; the 3 left over from 2 *
    // IMPORT_STEP_ROWS + 3 wait until flush.
    ASSERT_TRUE(staged->flush());
    EXPECT_EQ(load_chapters(other, "b1")->size(), 1u);
    EXPECT_FALSE(load_chapter(other, "n0")->has_value());
    // The 10 words are those of "src" alone: with the staged chapters counted, the figure would be
    // 10 + n.
    EXPECT_EQ(*refresh_book_stats(other, "b1"), 10);
    EXPECT_EQ(staged->words(), static_cast<std::int64_t>(n));

    // The callback runs inside the last step, before the new chapters are shown: with "src"
    // hidden, b1 has none at that moment. Both changes are committed together, so no other
    // connection sees the book empty.
    ASSERT_TRUE(staged->publish([&](Connection& conn) -> core::Result<void> {
        if (auto r = staged->hide_removed(conn, "src"); !r) return core::fail(r.error().message);
        EXPECT_EQ(load_chapters(conn, "b1")->size(), 0u) << "the source is out of sight at once";
        return {};
    }));
    EXPECT_EQ(db.blocked, 0);
    EXPECT_GE(db.steps, 4);
    EXPECT_EQ(load_chapters(other, "b1")->size(), n);
    // Counts the raw table, hidden rows included, so it proves the source was deleted and not
    // merely kept out of the lists.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chapters"), static_cast<std::int64_t>(n)) << "the source's row is gone";
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM hidden_chapters"), 0);
}

TEST_F(StagedChapters, StoppedOrFailedLeavesTheBookAsItWas) {
    db.stop_after = 2;
    {
        auto staged = store::StagedChapters::begin(db, lib.books, db.stop.get_token());
        ASSERT_TRUE(staged);
        core::Result<void> r;
        for (std::size_t k = 0; r && k < 3 * IMPORT_STEP_ROWS; ++k) {
            r = staged->add(small_chapter("n" + std::to_string(k), 2, "字", 1));
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), REWRITE_CANCELLED);
    }
    {
        // The last step finds a staged chapter gone (a book-wide delete meanwhile): nothing shows.
        auto staged = store::StagedChapters::begin(db, lib.books);
        ASSERT_TRUE(staged);
        ASSERT_TRUE(staged->add(small_chapter("a", 2, "字", 1)));
        ASSERT_TRUE(staged->add(small_chapter("b", 3, "字", 1)));
        ASSERT_TRUE(staged->flush());
        ASSERT_TRUE(other.execute("DELETE FROM chapters WHERE id = 'b'"));
        // The callback hides "src" and then the step fails over the missing "b", so the hiding has
        // to be undone with it: the last checks find "src" listed and hidden_chapters empty.
        auto r = staged->publish([&](Connection& conn) -> core::Result<void> {
            if (auto h = staged->hide_removed(conn, "src"); !h) return core::fail(h.error().message);
            return {};
        });
        EXPECT_FALSE(r);
    }
    // Just "src" is left, so chapter "a", which had been written and was never shown, is gone as
    // well once both handles have been destroyed.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chapters"), 1);
    EXPECT_EQ(load_chapters(lib.conn, "b1")->size(), 1u);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM hidden_chapters"), 0);
}

TEST(StagedImport, ChaptersNestNoDeeperThanTheBound) {
    Library lib;
    ImportedDocument d;
    d.meta.title = "深";
    for (int i = 0; i < 200; ++i) {
        const std::string key = "k" + std::to_string(i);
        d.chapters.push_back({"章" + std::to_string(i), "<p>x</p>", key,
                              i ? std::optional<std::string>("k" + std::to_string(i - 1)) : std::nullopt, i + 1});
    }
    auto r = import_document(lib.conn, lib.books, d, ImportTarget{});
    ASSERT_TRUE(r) << r.error();
    auto chapters = *load_chapters(lib.conn, r->book.id);
    std::map<std::string, std::optional<std::string>> parent;
    for (const auto& c : chapters) parent[c.id] = c.parent_id;
    std::int64_t deepest = 0;
    for (const auto& c : chapters) {
        std::int64_t depth = 1;
        // Depth is counted by walking up the parent links: a chapter without a parent has 1, its
        // child 2. It is worked out apart from the stored level, which is checked on its own.
        for (auto p = c.parent_id; p; p = parent[*p]) ++depth;
        deepest = std::max(deepest, depth);
        EXPECT_LE(c.level, core::MAX_CHAPTER_DEPTH);
    }
    // Equality and not just an upper bound: nesting up to the limit must survive, and chapters
    // beyond it are moved up and not dropped.
    EXPECT_EQ(deepest, core::MAX_CHAPTER_DEPTH);
    EXPECT_EQ(chapters.size(), 200u);
}

// The lock of a live import, held as a separate open file would be.
struct HeldLock {
    int fd;
    explicit HeldLock(const fs::path& folder) {
        fs::create_directories(folder);
        // flock ties a lock to the open file and not to the process, so this separate open
        // conflicts with the sweep's own attempt although both run in one process.
        fd = ::open((folder / std::string(IMPORT_LOCK_FILE)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { ::close(fd); }
};

TEST(StagedImport, SweepRemovesWhatDeadImportsLeftAndNothingElse) {
    Library lib;
    const std::string dead = "0f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f60";
    const std::string live = "1f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f61";
    const std::string orphan = "2f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f62";
    const std::string live_orphan = "3f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f63";
    // Both books get the same rows and files; the lock taken below on the live one's folder is the
    // only difference the sweep can go by.
    for (const auto& id : {dead, live}) {
        ASSERT_TRUE(upsert_book_row(lib.conn, testing::sample_book(id)));
        ASSERT_TRUE(lib.conn.execute("UPDATE books SET import_pending = 1 WHERE id = ?1", id));
        Chapter c;
        c.id = "c-" + id;
        c.book_id = id;
        c.sort_no = 1;
        c.title = "t";
        c.created_at = c.updated_at = "t";
        ASSERT_TRUE(upsert_chapter_row(lib.conn, c));
        fs::create_directories(lib.books / id / "assets");
        std::ofstream(lib.books / id / "assets" / "p.png") << PNG;
    }
    ASSERT_TRUE(upsert_book_row(lib.conn, testing::sample_book("kept")));
    fs::create_directories(lib.books / "kept");
    fs::create_directories(lib.books / orphan / "assets");
    fs::create_directories(lib.books / "not-a-book-id");
    // The link has a name of the same form as a book id and no book row, so being a link is what
    // saves it even with the age bound at zero.
    fs::create_directory_symlink(lib.books / "kept", lib.books / "4f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f64");
    const HeldLock live_lock(lib.books / live);
    const HeldLock orphan_lock(lib.books / live_orphan);

    // Folders younger than the bound stay: an import may be making them.
    EXPECT_EQ(sweep_abandoned_imports(lib.conn, lib.books), 1u);
    EXPECT_FALSE(fs::exists(lib.books / dead));
    EXPECT_TRUE(fs::exists(lib.books / orphan));

    EXPECT_EQ(sweep_abandoned_imports(lib.conn, lib.books, std::chrono::seconds(0)), 1u);
    EXPECT_FALSE(fs::exists(lib.books / orphan));
    for (const std::string& kept : {live, live_orphan, std::string("kept"), std::string("not-a-book-id")}) {
        EXPECT_TRUE(fs::exists(lib.books / kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(lib.books / "4f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f64"));
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books"), 2);  // the live import and the kept book
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM chapters"), 1);
}

// The lock folder of staged rewrites lies in the books folder: a link at its
// name is refused, and the sweeps remove no lock file where it leads.
TEST(StagedImport, ALinkAtTheLockFolderLeadsNowhere) {
    Library lib;
    const fs::path outside = lib.dir / "outside";
    fs::create_directories(outside);
    for (const char* name : {"victim.lock", "old.lock"}) {
        std::ofstream(outside / name) << "the user's";
        // An hour of age, so being too new cannot be what keeps these files from the sweep.
        fs::last_write_time(outside / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    fs::create_directory_symlink(outside, lib.books / ".staging");
    // Gives "victim.lock" a matching set in the table, while "old.lock" has none, so both a lock
    // with staged rows and one without are tried.
    ASSERT_TRUE(lib.conn.execute(
        "INSERT INTO staged_texts (set_id, chapter_id, seen_updated_at, seen_title, seen_text, content_html, "
        "content_text, word_count, updated_at) VALUES ('victim', 'c', 't', 't', 't', 'h', 't', 1, 't')"));
    auto taken = StagingLock::take(lib.books);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "数据目录里的 " + (lib.books / ".staging").string() +
                                 " 是一个符号链接：程序不经链接读写数据目录以外的地方，已拒绝；请把它换成普通文件夹");
    (void)sweep_abandoned_staging(lib.conn, lib.books);
    for (const char* name : {"victim.lock", "old.lock"}) EXPECT_TRUE(fs::exists(outside / name)) << name;
    // Two entries as before, so neither the refused lock nor the sweep created a file through the
    // link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace kordo::store
