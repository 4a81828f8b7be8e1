#pragma once
// Imports write their book in short steps, so that a big one never holds the
// library's write lock for long and never locks the window or another process
// out. The book's row is marked as being imported and stays out of every
// listing until one last short step shows it, so an import is still all or
// nothing. While it runs, the importing process holds an advisory lock on a
// file in the staged book's folder; a staged book whose importer died (its
// lock is free) is removed at the next start, rows and folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/books.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/db.hpp"

namespace kordo::store {

// What an import answers when its stop token asked it to stop.
inline constexpr std::string_view IMPORT_CANCELLED = "已取消导入";

// One write transaction of an import holds at most this much chapter text
// (or this many rows): a step takes a small fraction of a second.
inline constexpr std::size_t IMPORT_STEP_BYTES = std::size_t{4} << 20;
inline constexpr std::size_t IMPORT_STEP_ROWS = 500;

// The file in a staged book's folder whose lock shows the import is alive.
inline constexpr std::string_view IMPORT_LOCK_FILE = ".import-lock";

// Lends the connection for one step at a time: its lock is held for the step
// only, and the step runs in one immediate transaction.
class DbLender {
public:
    virtual ~DbLender() = default;
    virtual core::Result<void> write(const std::function<core::Result<void>(Connection&)>& step) = 0;
};

// A connection the caller alone uses (tests, tools).
class DirectLender final : public DbLender {
public:
    explicit DirectLender(Connection& conn) : conn_(conn) {}
    core::Result<void> write(const std::function<core::Result<void>(Connection&)>& step) override;

private:
    Connection& conn_;
};

// The application's connection behind its mutex; a poisoned mutex fails the
// step with its message.
class StateLender final : public DbLender {
public:
    explicit StateLender(AppState& state) : state_(state) {}
    core::Result<void> write(const std::function<core::Result<void>(Connection&)>& step) override;

private:
    AppState& state_;
};

// How the last, showing step ends an import; both run inside it.
struct PublishSteps {
    // Into an existing book: checks it is still there and answers the sort
    // number after which the staged chapters go. Unused for a new book.
    std::function<core::Result<std::int64_t>(Connection&)> sort_base;
    // Runs once the chapters are where they belong (book row, figures).
    std::function<core::Result<void>(Connection&)> finish;
};

class StagedImport {
public:
    // Takes the import's lock in the staged folder, then writes the hidden row.
    // Without `target_id` the staged book is `book` itself (a new book); with
    // it, the rows are staged under a hidden book of their own and move into
    // the target when published.
    static core::Result<StagedImport> begin(DbLender& db, const std::filesystem::path& books_dir, const Book& book,
                                            std::optional<std::string> target_id, std::stop_token stop = {});

    StagedImport(StagedImport&& o) noexcept;
    StagedImport& operator=(StagedImport&&) = delete;
    ~StagedImport();

    // The id the staged rows carry.
    const std::string& staged_id() const { return staged_id_; }
    // The book the rows end up in.
    const std::string& final_id() const { return target_id_ ? *target_id_ : staged_id_; }
    bool into_existing() const { return target_id_.has_value(); }
    // Where picture files go: the final book's own folder.
    std::filesystem::path assets_dir() const;
    // A file this import added to an existing book's folder, removed should it fail.
    void note_file(std::filesystem::path file) { files_.push_back(std::move(file)); }

    // Fails with IMPORT_CANCELLED once stop was requested.
    core::Result<void> check_stop() const;
    // One short write step of the import's own.
    core::Result<void> step(const std::function<core::Result<void>(Connection&)>& body);
    // Queues a chapter (book id set here), writing a step's worth at a time.
    core::Result<void> add_chapter(Chapter chapter);
    // The same, with its text's words counted already (`counted` over its content_text).
    core::Result<void> add_chapter(Chapter chapter, const core::WordCounter& counted);

    // The staged chapters' words and the reading-time counter over their texts
    // in the order written, as the book's figures would count them.
    std::int64_t words() const { return words_; }
    std::uint64_t reading_words() const { return counter_.count(); }

    // Writes the queued chapters now.
    core::Result<void> flush();
    // Writes what is queued, then shows the import in one short step.
    core::Result<void> publish(const PublishSteps& steps);

    // Removes everything staged: rows in short steps, then the folder. Called
    // by the destructor of an import that was not published.
    void abandon() noexcept;

private:
    StagedImport(DbLender& db, std::filesystem::path books_dir, std::string staged_id,
                 std::optional<std::string> target_id, int lock_fd, std::stop_token stop);
    void release_lock(bool remove_file) noexcept;

    DbLender* db_;
    std::filesystem::path books_dir_;
    std::string staged_id_;
    std::optional<std::string> target_id_;
    int lock_fd_ = -1;
    std::stop_token stop_;
    std::vector<Chapter> queued_;
    std::size_t queued_bytes_ = 0;
    std::vector<std::filesystem::path> files_;
    std::int64_t words_ = 0;
    core::WordCounter counter_;
    bool done_ = false;
};

// The lock file of one staged set, held for as long as its writer lives: a
// set whose lock is free at a start belongs to a writer that is gone.
class StagingLock {
public:
    // A new set id with its lock taken.
    static core::Result<StagingLock> take(const std::filesystem::path& books_dir);
    StagingLock(StagingLock&& o) noexcept;
    StagingLock& operator=(StagingLock&&) = delete;
    ~StagingLock() { release(); }
    const std::string& set_id() const { return set_id_; }
    void release() noexcept;

private:
    StagingLock(std::filesystem::path file, std::string set_id, int fd)
        : file_(std::move(file)), set_id_(std::move(set_id)), fd_(fd) {}
    std::filesystem::path file_;
    std::string set_id_;
    int fd_ = -1;
};

// New texts for existing chapters (a clean-up of a whole book), written in
// short steps beside the chapters and put in place in one short last step: a
// kill at any moment leaves every chapter as it was or every one rewritten.
class StagedRewrite {
public:
    static core::Result<StagedRewrite> begin(DbLender& db, const std::filesystem::path& books_dir,
                                             std::stop_token stop = {});

    StagedRewrite(StagedRewrite&& o) noexcept;
    StagedRewrite& operator=(StagedRewrite&&) = delete;
    ~StagedRewrite();

    const std::string& set_id() const { return lock_.set_id(); }
    // Fails with REWRITE_CANCELLED once stop was requested.
    core::Result<void> check_stop() const;
    // Queues the new row of a chapter read as `seen`, writing a step's worth
    // at a time. A chapter queued twice keeps its last row.
    core::Result<void> add(const Chapter& seen, const Chapter& row);
    core::Result<void> flush();
    // The staged chapters that did not take their new text in the last step.
    struct Misses {
        std::vector<std::string> changed;  // saved by someone else meanwhile, left as they are
        std::vector<std::string> gone;     // deleted meanwhile (with their book, or merged away)
    };
    // Writes what is queued, then, in one short step, gives every staged
    // chapter that is still as it was seen its new text. `finish` runs in
    // the same step with the chapters that missed it; a failure of `finish`
    // undoes the whole step.
    core::Result<void> publish(const std::function<core::Result<void>(Connection&, const Misses&)>& finish);
    // Removes the staged rows in short steps; called by the destructor of a
    // set that was not published.
    void abandon() noexcept;

private:
    StagedRewrite(DbLender& db, StagingLock lock, std::stop_token stop)
        : db_(&db), lock_(std::move(lock)), stop_(std::move(stop)) {}

    DbLender* db_;
    StagingLock lock_;
    std::stop_token stop_;
    std::vector<std::pair<Chapter, Chapter>> queued_;  // (seen, new row)
    std::size_t queued_bytes_ = 0;
    std::unordered_set<std::string> chapters_;  // ids staged
    bool done_ = false;
};

// New chapters of a book (the pieces of a split) written in short steps but
// kept out of sight (hidden_chapters) until one short last step shows them:
// nothing moves in that step, so it stays short however big the chapters are.
class StagedChapters {
public:
    static core::Result<StagedChapters> begin(DbLender& db, const std::filesystem::path& books_dir,
                                              std::stop_token stop = {});

    StagedChapters(StagedChapters&& o) noexcept;
    StagedChapters& operator=(StagedChapters&&) = delete;
    ~StagedChapters();

    // Queues a chapter (written with its own book id and sort number), writing
    // a step's worth at a time.
    core::Result<void> add(Chapter chapter);
    core::Result<void> flush();

    // The staged chapters' words and the reading-time counter over their texts.
    std::int64_t words() const { return words_; }
    std::uint64_t reading_words() const { return counter_.count(); }

    // Writes what is queued; then, in one short step, runs `finish` and shows
    // the staged chapters. Chapters `finish` hid with hide_removed have their
    // rows removed after that step.
    core::Result<void> publish(const std::function<core::Result<void>(Connection&)>& finish);
    // Within `finish`: keeps a chapter out of sight from now on, until its row is removed.
    DbResult<void> hide_removed(Connection& conn, std::string_view chapter_id) const;
    // Removes the staged chapters in short steps; called by the destructor of
    // a set that was not published.
    void abandon() noexcept;

private:
    StagedChapters(DbLender& db, StagingLock lock, std::stop_token stop)
        : db_(&db), lock_(std::move(lock)), stop_(std::move(stop)) {}

    DbLender* db_;
    StagingLock lock_;
    std::stop_token stop_;
    std::vector<Chapter> queued_;
    std::size_t queued_bytes_ = 0;
    std::size_t count_ = 0;
    std::int64_t words_ = 0;
    core::WordCounter counter_;
    bool done_ = false;
};

// The message of a staged rewrite or staged chapters asked to stop.
inline constexpr std::string_view REWRITE_CANCELLED = "已取消";

// Start-up clean-up of staged texts and hidden chapters whose writer is gone.
// Answers the number of sets dropped.
std::size_t sweep_abandoned_staging(Connection& conn, const std::filesystem::path& books_dir);

// What a long write answers when its book was deleted while it ran.
inline constexpr std::string_view BOOK_GONE = "书籍不存在";

// Fails with BOOK_GONE when the library has no such book (any more).
core::Result<void> check_book_exists(Connection& conn, std::string_view book_id);

// A staged write's failure as the TXT imports answer it: "cancelled" for a
// stopped import, "not_found" for a target book that is gone, else "db".
AppError staged_error(std::string message);

// Sets the book's word count and reading time from figures counted while
// writing, without reading every chapter again.
DbResult<void> set_book_stats(Connection& conn, std::string_view book_id, std::int64_t words,
                              std::uint64_t reading_words);

// Start-up clean-up: staged books whose importer is gone (rows and folder),
// and book folders with no row that are older than `min_age` and not locked by
// a live import. Only folders named like a book id are looked at. Answers the
// number of books and folders removed.
std::size_t sweep_abandoned_imports(Connection& conn, const std::filesystem::path& books_dir,
                                    std::chrono::seconds min_age = std::chrono::seconds(60));

}  // namespace kordo::store
