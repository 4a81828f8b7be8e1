#include "epub-store/src/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <expected>
#include <string_view>
#include <vector>
#include <unordered_set>
#include <utility>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/quiet_cleanup.hpp"
#include "epub-store/src/files.hpp"
#include "epub-store/src/paths.hpp"

namespace kordo::store {

namespace fs = std::filesystem;
using core::fail;

namespace {

core::Result<void> db_result(DbResult<void> r) {
    if (!r) return fail(std::move(r.error().message));
    return {};
}

core::Result<void> db_result(DbResult<int> r) {
    if (!r) return fail(std::move(r.error().message));
    return {};
}

// The import lock of a staged folder, taken and held; -1 when it cannot be.
int take_file_lock(const fs::path& file);
bool file_lock_is_held(const fs::path& file);
int take_lock(const fs::path& folder) { return take_file_lock(folder / std::string(IMPORT_LOCK_FILE)); }

// A live import holds the lock of this folder.
bool lock_is_held(const fs::path& folder) { return file_lock_is_held(folder / std::string(IMPORT_LOCK_FILE)); }

// Lock files of staged rewrites live here, beside the book folders (the
// folder sweep only looks at names shaped like a book id).
fs::path staging_lock_dir(const fs::path& books_dir) { return books_dir / ".staging"; }

// The lock folder, open, reached from the data folder without following a
// link at the books folder's name or its own: a link put there, even while
// the sweep below runs, would have it remove lock files wherever it leads.
// The descriptor, or the errno (ENOENT when there is none).
std::expected<int, int> open_staging_dir(const fs::path& books_dir) {
    return core::open_stored_folder(books_dir.parent_path(), books_dir.filename() / ".staging", false);
}

// The lock of one file, taken and held; -1 when it cannot be.
int take_file_lock(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file `name` of the open folder `dir` (AT_FDCWD for a path).
bool lock_is_held_at(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // releases the lock when it was taken here
    return held;
}

bool file_lock_is_held(const fs::path& file) { return lock_is_held_at(AT_FDCWD, file.c_str()); }

// Runs `body` with deleted pages left as they are rather than overwritten
// with zeros: what these steps delete are copies (staged texts, a split
// source whose text lives on in its pieces), and zeroing a big row's pages
// would hold the write lock ten times as long.
template <class Body>
auto with_fast_delete(Connection& conn, Body&& body) -> decltype(body()) {
    auto mode = conn.query_row<std::int64_t>("PRAGMA secure_delete", [](const Statement& s) { return s.int64(0); });
    (void)conn.exec_batch("PRAGMA secure_delete = FAST;");
    auto r = body();
    const std::int64_t was = mode ? mode->value_or(1) : 1;
    (void)conn.exec_batch(was == 2 ? "PRAGMA secure_delete = FAST;" : was == 0 ? "PRAGMA secure_delete = 0;"
                                                                                : "PRAGMA secure_delete = 1;");
    return r;
}

// Runs `step`, which answers how many rows it removed, in short write steps
// until it removes none.
core::Result<void> remove_in_steps(DbLender& db, const std::function<DbResult<int>(Connection&)>& step) {
    for (;;) {
        int removed = 0;
        auto r = db.write([&](Connection& conn) {
            return with_fast_delete(conn, [&]() -> core::Result<void> {
                auto n = step(conn);
                if (!n) return fail(std::move(n.error().message));
                removed = *n;
                return {};
            });
        });
        if (!r) return r;
        if (removed == 0) return {};
    }
}

// The staged texts of a set.
core::Result<void> drop_staged_texts(DbLender& db, const std::string& set_id) {
    return remove_in_steps(db, [&](Connection& conn) {
        return conn.execute(
            "DELETE FROM staged_texts WHERE rowid IN (SELECT rowid FROM staged_texts WHERE set_id = ?1 LIMIT ?2)",
            set_id, static_cast<std::int64_t>(IMPORT_STEP_ROWS));
    });
}

// The chapters a set keeps out of sight, rows and marks.
core::Result<void> drop_hidden_chapters(DbLender& db, const std::string& set_id) {
    return remove_in_steps(db, [&](Connection& conn) -> DbResult<int> {
        static constexpr std::string_view SOME =
            "(SELECT chapter_id FROM hidden_chapters WHERE set_id = ?1 ORDER BY chapter_id LIMIT ?2)";
        const auto limit = static_cast<std::int64_t>(IMPORT_STEP_ROWS);
        auto rows = conn.execute("DELETE FROM chapters WHERE id IN " + std::string(SOME), set_id, limit);
        if (!rows) return rows;
        return conn.execute("DELETE FROM hidden_chapters WHERE chapter_id IN " + std::string(SOME), set_id, limit);
    });
}

// The rows of a staged book, chapters a step at a time (a dead import may
// have left a great many), then its assets and the book row itself. Only a
// row still marked as staged is removed.
core::Result<void> drop_staged_rows(DbLender& db, const std::string& id) {
    for (;;) {
        int removed = 0;
        auto r = db.write([&](Connection& conn) -> core::Result<void> {
            auto staged = conn.query_row<std::int64_t>("SELECT import_pending FROM books WHERE id = ?1",
                                                       [](const Statement& s) { return s.int64(0); }, id);
            if (!staged) return fail(std::move(staged.error().message));
            if (!*staged || **staged == 0) return {};
            auto n = conn.execute(
                "DELETE FROM chapters WHERE rowid IN (SELECT rowid FROM chapters WHERE book_id = ?1 LIMIT ?2)", id,
                static_cast<std::int64_t>(IMPORT_STEP_ROWS));
            if (!n) return fail(std::move(n.error().message));
            removed = *n;
            return {};
        });
        if (!r) return r;
        if (removed == 0) break;
    }
    return db.write([&](Connection& conn) -> core::Result<void> {
        return db_result(conn.execute("DELETE FROM books WHERE id = ?1 AND import_pending <> 0", id));
    });
}

void remove_folder(const fs::path& books_dir, std::string_view id) {
    if (!is_plain_segment(id)) return;
    (void)remove_in_books(books_dir, std::string(id));
}

// A UUID as the program makes book ids: 8-4-4-4-12 hexadecimal digits.
bool looks_like_book_id(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

core::Result<void> DirectLender::write(const std::function<core::Result<void>(Connection&)>& step) {
    return with_savepoint(conn_, "import_step", [&] { return step(conn_); });
}

core::Result<void> StateLender::write(const std::function<core::Result<void>(Connection&)>& step) {
    auto g = state_.conn.lock();
    if (!g) return fail(g.error().message);
    Connection& conn = **g;
    return with_savepoint(conn, "import_step", [&] { return step(conn); });
}

StagedImport::StagedImport(DbLender& db, fs::path books_dir, std::string staged_id,
                           std::optional<std::string> target_id, int lock_fd, std::stop_token stop)
    : db_(&db),
      books_dir_(std::move(books_dir)),
      staged_id_(std::move(staged_id)),
      target_id_(std::move(target_id)),
      lock_fd_(lock_fd),
      stop_(std::move(stop)) {}

StagedImport::StagedImport(StagedImport&& o) noexcept
    : db_(o.db_),
      books_dir_(std::move(o.books_dir_)),
      staged_id_(std::move(o.staged_id_)),
      target_id_(std::move(o.target_id_)),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      stop_(std::move(o.stop_)),
      queued_(std::move(o.queued_)),
      queued_bytes_(o.queued_bytes_),
      files_(std::move(o.files_)),
      words_(o.words_),
      counter_(o.counter_),
      done_(std::exchange(o.done_, true)) {}

StagedImport::~StagedImport() { abandon(); }

core::Result<StagedImport> StagedImport::begin(DbLender& db, const fs::path& books_dir, const Book& book,
                                               std::optional<std::string> target_id, std::stop_token stop) {
    if (target_id && target_id->empty()) target_id.reset();
    Book row = book;
    if (target_id) {
        // A hidden book of its own holds the rows until they move.
        row = new_draft_book(core::now_rfc3339());
        if (!is_plain_segment(*target_id)) return fail("书籍 id 不是合法的文件夹名");
    }
    auto folder = book_dir(books_dir, row.id);
    if (!folder) return fail("书籍 id 不是合法的文件夹名");
    std::error_code ec;
    fs::create_directories(target_id ? *folder : *folder / "assets", ec);
    if (ec) return fail(io_error_text(ec));
    // The lock is taken before the row exists: a row whose lock is free
    // belongs to an import that is gone.
    const int fd = take_lock(*folder);
    if (fd < 0) {
        const int err = errno;
        (void)remove_in_books(books_dir, row.id);
        return fail(io_error_text(err));
    }
    StagedImport staged(db, books_dir, row.id, std::move(target_id), fd, std::move(stop));
    auto r = db.write([&](Connection& conn) -> core::Result<void> {
        if (auto w = upsert_book_row(conn, row); !w) return fail(std::move(w.error().message));
        return db_result(conn.execute("UPDATE books SET import_pending = 1 WHERE id = ?1", row.id));
    });
    if (!r) {
        staged.done_ = true;
        staged.release_lock(false);
        (void)remove_in_books(books_dir, row.id);
        return fail(std::move(r.error()));
    }
    return staged;
}

fs::path StagedImport::assets_dir() const { return books_dir_ / final_id() / "assets"; }

core::Result<void> StagedImport::check_stop() const {
    if (stop_.stop_requested()) return fail(std::string(IMPORT_CANCELLED));
    return {};
}

core::Result<void> StagedImport::step(const std::function<core::Result<void>(Connection&)>& body) {
    if (auto r = check_stop(); !r) return r;
    return db_->write(body);
}

core::Result<void> StagedImport::add_chapter(Chapter chapter) {
    core::WordCounter counted;
    counted.add(chapter.content_text);
    return add_chapter(std::move(chapter), counted);
}

core::Result<void> StagedImport::add_chapter(Chapter chapter, const core::WordCounter& counted) {
    chapter.book_id = staged_id_;
    words_ += chapter.word_count;
    counter_.append(counted);
    queued_bytes_ += chapter.content_html.size() + chapter.content_text.size();
    queued_.push_back(std::move(chapter));
    if (queued_bytes_ >= IMPORT_STEP_BYTES || queued_.size() >= IMPORT_STEP_ROWS) return flush();
    return {};
}

core::Result<void> StagedImport::flush() {
    if (queued_.empty()) return {};
    auto r = step([&](Connection& conn) { return db_result(upsert_chapter_rows(conn, queued_)); });
    queued_.clear();
    queued_bytes_ = 0;
    return r;
}

core::Result<void> StagedImport::publish(const PublishSteps& steps) {
    if (auto r = flush(); !r) return r;
    auto r = step([&](Connection& conn) -> core::Result<void> {
        if (target_id_) {
            auto base = steps.sort_base(conn);
            if (!base) return fail(std::move(base.error()));
            auto moved = conn.execute(
                "UPDATE chapters SET book_id = ?2, sort_no = sort_no + ?3 WHERE book_id = ?1", staged_id_,
                *target_id_, *base);
            if (!moved) return fail(std::move(moved.error().message));
            // Content the book already holds keeps its own row; the staged
            // duplicate goes with the staged book.
            auto assets = conn.execute("UPDATE OR IGNORE assets SET book_id = ?2 WHERE book_id = ?1", staged_id_,
                                       *target_id_);
            if (!assets) return fail(std::move(assets.error().message));
            auto gone = conn.execute("DELETE FROM books WHERE id = ?1", staged_id_);
            if (!gone) return fail(std::move(gone.error().message));
        }
        if (steps.finish) {
            if (auto f = steps.finish(conn); !f) return f;
        }
        if (!target_id_) {
            return db_result(conn.execute("UPDATE books SET import_pending = 0 WHERE id = ?1", staged_id_));
        }
        return {};
    });
    if (!r) return r;
    done_ = true;
    files_.clear();
    if (target_id_) {
        release_lock(false);
        remove_folder(books_dir_, staged_id_);
    } else {
        release_lock(true);
    }
    return {};
}

void StagedImport::abandon() noexcept {
    if (done_) return;
    done_ = true;
    queued_.clear();
    core::clean_up_quietly([&] {
        // Rows first: should this process die on the way, a folder without a
        // row is swept at a later start.
        (void)drop_staged_rows(*db_, staged_id_);
        for (const auto& f : files_) ::unlink(f.c_str());
        remove_folder(books_dir_, staged_id_);
    });
    // Last, and without allocating: a held lock keeps the sweep away.
    release_lock(false);
}

void StagedImport::release_lock(bool remove_file) noexcept {
    if (lock_fd_ < 0) return;
    if (remove_file) {
        core::clean_up_quietly([&] { ::unlink((books_dir_ / staged_id_ / std::string(IMPORT_LOCK_FILE)).c_str()); });
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
}

core::Result<StagingLock> StagingLock::take(const fs::path& books_dir) {
    const fs::path rel = books_dir.filename() / ".staging";
    if (const int e = core::stored_folder(books_dir.parent_path(), rel, true))
        return fail(data_folder_words(books_dir.parent_path(), rel, e));
    std::string id = core::new_uuid_v4();
    fs::path file = staging_lock_dir(books_dir) / (id + ".lock");
    const int fd = take_file_lock(file);
    if (fd < 0) return fail(io_error_text(errno));
    return StagingLock(std::move(file), std::move(id), fd);
}

StagingLock::StagingLock(StagingLock&& o) noexcept
    : file_(std::move(o.file_)), set_id_(std::move(o.set_id_)), fd_(std::exchange(o.fd_, -1)) {}

void StagingLock::release() noexcept {
    if (fd_ < 0) return;
    ::unlink(file_.c_str());
    ::close(fd_);
    fd_ = -1;
}

StagedRewrite::StagedRewrite(StagedRewrite&& o) noexcept
    : db_(o.db_),
      lock_(std::move(o.lock_)),
      stop_(std::move(o.stop_)),
      queued_(std::move(o.queued_)),
      queued_bytes_(o.queued_bytes_),
      chapters_(std::move(o.chapters_)),
      done_(std::exchange(o.done_, true)) {}

StagedRewrite::~StagedRewrite() { abandon(); }

core::Result<StagedRewrite> StagedRewrite::begin(DbLender& db, const fs::path& books_dir, std::stop_token stop) {
    // Taken before any row exists: rows whose lock is free belong to a writer that is gone.
    auto lock = StagingLock::take(books_dir);
    if (!lock) return fail(std::move(lock.error()));
    return StagedRewrite(db, std::move(*lock), std::move(stop));
}

core::Result<void> StagedRewrite::check_stop() const {
    if (stop_.stop_requested()) return fail(std::string(REWRITE_CANCELLED));
    return {};
}

core::Result<void> StagedRewrite::add(const Chapter& seen, const Chapter& row) {
    queued_bytes_ += seen.content_text.size() + row.content_html.size() + row.content_text.size();
    chapters_.insert(seen.id);
    queued_.emplace_back(seen, row);
    if (queued_bytes_ >= IMPORT_STEP_BYTES || queued_.size() >= IMPORT_STEP_ROWS) return flush();
    return {};
}

core::Result<void> StagedRewrite::flush() {
    if (auto r = check_stop(); !r) return r;
    if (queued_.empty()) return {};
    auto r = db_->write([&](Connection& conn) -> core::Result<void> {
        for (const auto& [seen, row] : queued_) {
            auto w = conn.execute(
                "INSERT OR REPLACE INTO staged_texts (set_id, chapter_id, seen_updated_at, seen_checksum, seen_title, "
                "seen_text, content_html, content_text, word_count, checksum, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                set_id(), seen.id, seen.updated_at, seen.checksum, seen.title, seen.content_text, row.content_html,
                row.content_text, row.word_count, row.checksum, row.updated_at);
            if (!w) return fail(std::move(w.error().message));
        }
        return {};
    });
    queued_.clear();
    queued_bytes_ = 0;
    return r;
}

core::Result<void> StagedRewrite::publish(const std::function<core::Result<void>(Connection&, const Misses&)>& finish) {
    if (auto r = flush(); !r) return r;
    if (auto r = check_stop(); !r) return r;
    auto r = db_->write([&](Connection& conn) -> core::Result<void> {
        // Every staged row must be there: the set is put in place whole or not at all.
        auto staged = conn.query_row<std::int64_t>("SELECT COUNT(*) FROM staged_texts WHERE set_id = ?1",
                                                   [](const Statement& s) { return s.int64(0); }, set_id());
        if (!staged) return fail(std::move(staged.error().message));
        if (staged->value_or(0) != static_cast<std::int64_t>(chapters_.size())) return fail("暂存的章节文本不完整");
        // A chapter saved since it was read keeps that save: only rows still as
        // they were seen take their new text.
        auto moved = conn.execute(
            "UPDATE chapters SET content_html = s.content_html, content_text = s.content_text, "
            "word_count = s.word_count, checksum = s.checksum, updated_at = s.updated_at "
            "FROM staged_texts s WHERE s.set_id = ?1 AND chapters.id = s.chapter_id "
            "AND chapters.updated_at = s.seen_updated_at AND chapters.checksum IS s.seen_checksum "
            "AND chapters.title = s.seen_title AND chapters.content_text = s.seen_text",
            set_id());
        if (!moved) return fail(std::move(moved.error().message));
        // The others (rare) are told by what the update would have left.
        Misses misses;
        if (static_cast<std::int64_t>(*moved) != staged->value_or(0)) {
            auto ids = [&](std::string_view sql, std::vector<std::string>& out) -> core::Result<void> {
                auto r = conn.query<std::string>(std::string(sql), [](const Statement& s) { return s.text(0); },
                                                 set_id());
                if (!r) return fail(std::move(r.error().message));
                out = std::move(*r);
                return {};
            };
            if (auto r = ids("SELECT s.chapter_id FROM staged_texts s JOIN chapters c ON c.id = s.chapter_id "
                             "WHERE s.set_id = ?1 AND (c.updated_at <> s.updated_at OR c.checksum IS NOT s.checksum)",
                             misses.changed);
                !r) {
                return r;
            }
            if (auto r = ids("SELECT s.chapter_id FROM staged_texts s WHERE s.set_id = ?1 "
                             "AND NOT EXISTS (SELECT 1 FROM chapters c WHERE c.id = s.chapter_id)",
                             misses.gone);
                !r) {
                return r;
            }
        }
        return finish(conn, misses);
    });
    if (!r) return r;
    done_ = true;
    // What is left is only clean-up: should this process die now, the next start drops it.
    (void)drop_staged_texts(*db_, set_id());
    lock_.release();
    return {};
}

void StagedRewrite::abandon() noexcept {
    if (done_) return;
    done_ = true;
    queued_.clear();
    core::clean_up_quietly([&] { (void)drop_staged_texts(*db_, set_id()); });
    lock_.release();
}

StagedChapters::StagedChapters(StagedChapters&& o) noexcept
    : db_(o.db_),
      lock_(std::move(o.lock_)),
      stop_(std::move(o.stop_)),
      queued_(std::move(o.queued_)),
      queued_bytes_(o.queued_bytes_),
      count_(o.count_),
      words_(o.words_),
      counter_(o.counter_),
      done_(std::exchange(o.done_, true)) {}

StagedChapters::~StagedChapters() { abandon(); }

core::Result<StagedChapters> StagedChapters::begin(DbLender& db, const fs::path& books_dir, std::stop_token stop) {
    auto lock = StagingLock::take(books_dir);
    if (!lock) return fail(std::move(lock.error()));
    return StagedChapters(db, std::move(*lock), std::move(stop));
}

core::Result<void> StagedChapters::add(Chapter chapter) {
    words_ += chapter.word_count;
    counter_.add(chapter.content_text);
    queued_bytes_ += chapter.content_html.size() + chapter.content_text.size();
    queued_.push_back(std::move(chapter));
    ++count_;
    if (queued_bytes_ >= IMPORT_STEP_BYTES || queued_.size() >= IMPORT_STEP_ROWS) return flush();
    return {};
}

core::Result<void> StagedChapters::flush() {
    if (stop_.stop_requested()) return fail(std::string(REWRITE_CANCELLED));
    if (queued_.empty()) return {};
    auto r = db_->write([&](Connection& conn) -> core::Result<void> {
        // A book deleted meanwhile is said so, not left to its rows' book key.
        std::unordered_set<std::string_view> books;
        for (const Chapter& c : queued_) {
            if (!books.insert(c.book_id).second) continue;
            if (auto b = check_book_exists(conn, c.book_id); !b) return b;
        }
        if (auto w = upsert_chapter_rows(conn, queued_); !w) return fail(std::move(w.error().message));
        for (const Chapter& c : queued_) {
            auto h = conn.execute("INSERT INTO hidden_chapters (chapter_id, set_id, kind) VALUES (?1, ?2, 'staged')",
                                  c.id, lock_.set_id());
            if (!h) return fail(std::move(h.error().message));
        }
        return {};
    });
    queued_.clear();
    queued_bytes_ = 0;
    return r;
}

DbResult<void> StagedChapters::hide_removed(Connection& conn, std::string_view chapter_id) const {
    auto r = conn.execute("INSERT OR REPLACE INTO hidden_chapters (chapter_id, set_id, kind) VALUES (?1, ?2, 'removed')",
                          chapter_id, lock_.set_id());
    if (!r) return std::unexpected(r.error());
    return {};
}

core::Result<void> StagedChapters::publish(const std::function<core::Result<void>(Connection&)>& finish) {
    if (auto r = flush(); !r) return r;
    if (stop_.stop_requested()) return fail(std::string(REWRITE_CANCELLED));
    auto r = db_->write([&](Connection& conn) -> core::Result<void> {
        if (auto f = finish(conn); !f) return f;
        // Every staged chapter must still be there: the set shows whole or not at all.
        auto there = conn.query_row<std::int64_t>(
            "SELECT COUNT(*) FROM hidden_chapters h JOIN chapters c ON c.id = h.chapter_id "
            "WHERE h.set_id = ?1 AND h.kind = 'staged'",
            [](const Statement& s) { return s.int64(0); }, lock_.set_id());
        if (!there) return fail(std::move(there.error().message));
        if (there->value_or(0) != static_cast<std::int64_t>(count_)) return fail("暂存的章节不完整");
        auto shown = conn.execute("DELETE FROM hidden_chapters WHERE set_id = ?1 AND kind = 'staged'", lock_.set_id());
        if (!shown) return fail(std::move(shown.error().message));
        return {};
    });
    if (!r) return r;
    done_ = true;
    // The rows hidden for removal go now; should this process die first, the next start removes them.
    (void)drop_hidden_chapters(*db_, lock_.set_id());
    lock_.release();
    return {};
}

void StagedChapters::abandon() noexcept {
    if (done_) return;
    done_ = true;
    queued_.clear();
    core::clean_up_quietly([&] { (void)drop_hidden_chapters(*db_, lock_.set_id()); });
    lock_.release();
}

std::size_t sweep_abandoned_staging(Connection& conn, const fs::path& books_dir) {
    std::size_t removed = 0;
    DirectLender db(conn);
    auto sets = conn.query<std::string>(
        "SELECT set_id FROM staged_texts UNION SELECT set_id FROM hidden_chapters",
        [](const Statement& s) { return s.text(0); });
    if (!sets) return 0;
    // Without the folder no writer holds a lock; a link or anything else at
    // its name stops the sweep.
    const auto opened = open_staging_dir(books_dir);
    if (!opened && opened.error() != ENOENT) return 0;
    const int dir = opened.value_or(-1);
    for (const std::string& id : *sets) {
        const std::string name = id + ".lock";
        if (dir >= 0 && is_plain_segment(id) && lock_is_held_at(dir, name.c_str())) continue;
        if (!drop_staged_texts(db, id) || !drop_hidden_chapters(db, id)) continue;
        if (dir >= 0 && is_plain_segment(id)) (void)::unlinkat(dir, name.c_str(), 0);
        ++removed;
    }
    if (dir < 0) return removed;
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return removed;
    }
    // Lock files of writers killed before their first row; a fresh one may
    // belong to a writer between creating and locking it. The names first:
    // removing while reading may skip entries.
    std::vector<std::string> names;
    while (const dirent* ent = ::readdir(listing)) {
        const std::string_view n = ent->d_name;
        if (n.size() > 5 && n.ends_with(".lock")) names.emplace_back(n);
    }
    const auto now = std::chrono::system_clock::now();
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (now - modified < std::chrono::seconds(60) || lock_is_held_at(dir, n.c_str())) continue;
        (void)::unlinkat(dir, n.c_str(), 0);
    }
    ::closedir(listing);
    return removed;
}

core::Result<void> check_book_exists(Connection& conn, std::string_view book_id) {
    auto found = conn.query_row<std::int64_t>("SELECT 1 FROM books WHERE id = ?1",
                                              [](const Statement& s) { return s.int64(0); }, book_id);
    if (!found) return fail(std::move(found.error().message));
    if (!*found) return fail(std::string(BOOK_GONE));
    return {};
}

AppError staged_error(std::string message) {
    if (message == IMPORT_CANCELLED) return new_app_error_owned("cancelled", std::move(message));
    if (message == "目标书籍不存在") return new_app_error_owned("not_found", std::move(message));
    return new_app_error_owned("db", "数据库操作失败：" + message);
}

DbResult<void> set_book_stats(Connection& conn, std::string_view book_id, std::int64_t words,
                              std::uint64_t reading_words) {
    const std::int64_t minutes = words >= 1 ? reading_minutes_for(reading_words) : 0;
    auto r = conn.execute("UPDATE books SET word_count = ?2, reading_minutes = ?3, updated_at = ?4 WHERE id = ?1",
                          book_id, words, minutes, core::now_rfc3339());
    if (!r) return std::unexpected(r.error());
    return {};
}

std::size_t sweep_abandoned_imports(Connection& conn, const fs::path& books_dir, std::chrono::seconds min_age) {
    std::size_t removed = 0;
    DirectLender db(conn);
    auto staged = conn.query<std::string>("SELECT id FROM books WHERE import_pending <> 0",
                                          [](const Statement& s) { return s.text(0); });
    if (staged) {
        for (const std::string& id : *staged) {
            auto dir = book_dir(books_dir, id);
            if (dir && lock_is_held(*dir)) continue;
            if (!drop_staged_rows(db, id)) continue;
            remove_folder(books_dir, id);
            ++removed;
        }
    }

    auto ids = conn.query<std::string>("SELECT id FROM books", [](const Statement& s) { return s.text(0); });
    if (!ids) return removed;
    const std::unordered_set<std::string> known(ids->begin(), ids->end());
    std::error_code ec;
    fs::directory_iterator it(books_dir, ec);
    if (ec) return removed;
    const auto now = fs::file_time_type::clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& dir = it->path();
        const std::string name = dir.filename().string();
        if (!looks_like_book_id(name) || known.contains(name)) continue;
        std::error_code st_ec;
        if (!fs::is_directory(fs::symlink_status(dir, st_ec))) continue;
        const auto modified = fs::last_write_time(dir, st_ec);
        if (st_ec || now - modified < min_age) continue;
        if (lock_is_held(dir)) continue;
        if (remove_in_books(books_dir, name) == 0) ++removed;
    }
    return removed;
}

}  // namespace kordo::store
