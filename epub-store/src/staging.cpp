#include "epub-store/src/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include "epub-core/src/base/crypto.hpp"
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
int take_lock(const fs::path& folder) {
    const fs::path file = folder / std::string(IMPORT_LOCK_FILE);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A live import holds the lock of this folder.
bool lock_is_held(const fs::path& folder) {
    const fs::path file = folder / std::string(IMPORT_LOCK_FILE);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // releases the lock when it was taken here
    return held;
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
    auto dir = book_dir(books_dir, id);
    if (!dir) return;
    std::error_code ec;
    fs::remove_all(*dir, ec);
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
        fs::remove_all(*folder, ec);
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
        fs::remove_all(*folder, ec);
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
    chapter.book_id = staged_id_;
    words_ += chapter.word_count;
    counter_.add(chapter.content_text);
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

void StagedImport::abandon() {
    if (done_) return;
    done_ = true;
    queued_.clear();
    // Rows first: should this process die on the way, a folder without a row
    // is swept at a later start.
    (void)drop_staged_rows(*db_, staged_id_);
    std::error_code ec;
    for (const auto& f : files_) fs::remove(f, ec);
    remove_folder(books_dir_, staged_id_);
    release_lock(false);
}

void StagedImport::release_lock(bool remove_file) {
    if (lock_fd_ < 0) return;
    if (remove_file) {
        std::error_code ec;
        fs::remove(books_dir_ / staged_id_ / std::string(IMPORT_LOCK_FILE), ec);
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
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
        std::error_code rm_ec;
        fs::remove_all(dir, rm_ec);
        if (!rm_ec) ++removed;
    }
    return removed;
}

}  // namespace kordo::store
