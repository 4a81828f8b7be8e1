#include "src/commands/snapshots.hpp"

#include <unistd.h>

#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/files.hpp"
#include "epub-store/src/paths.hpp"
#include "epub-store/src/staging.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"
#include "src/app/events.hpp"
#include "src/commands/chapter_ops_util.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
namespace json = core::json;
using store::AppResult;
using store::Chapter;
using store::Connection;

namespace {

AppError snapshot_gone() { return store::new_app_error("not_found", "快照不存在或已过期"); }

AppError parse_failed(std::string_view why) {
    return store::new_app_error_owned("parse", "快照解析失败：" + std::string(why));
}

// The file's chapters. Every chapter must belong to the snapshot's book: a
// file edited to name another book would otherwise change that book.
AppResult<std::vector<Chapter>> parse_snapshot(std::string_view text, std::string_view book_id) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(parse_failed(v.error()));
    if (!v->is_array()) return std::unexpected(parse_failed(json::invalid_type(*v, "a sequence")));
    std::vector<Chapter> out;
    out.reserve(v->array.size());
    for (const auto& item : v->array) {
        auto c = store::chapter_from_json(item);
        if (!c) return std::unexpected(parse_failed(c.error()));
        if (c->book_id != book_id) {
            return std::unexpected(parse_failed("章节 " + c->id + " 不属于快照所在的书籍"));
        }
        out.push_back(std::move(*c));
    }
    return out;
}

// The snapshot's chapters in an order that stores every parent before its
// children (the parent link is checked as each row goes in). A chapter whose
// parent is not in the snapshot, or that sits in a loop of parents, comes back
// at the top level, keeping its level, as deleted parents leave children.
std::vector<Chapter> parents_first(std::vector<Chapter> chapters) {
    std::unordered_set<std::string> ids;
    for (const auto& c : chapters) ids.insert(c.id);
    for (auto& c : chapters) {
        if (c.parent_id && (*c.parent_id == c.id || !ids.contains(*c.parent_id))) c.parent_id.reset();
    }
    std::vector<Chapter> out;
    out.reserve(chapters.size());
    std::unordered_set<std::string> placed;
    std::vector<bool> done(chapters.size(), false);
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < chapters.size(); ++i) {
            if (done[i] || (chapters[i].parent_id && !placed.contains(*chapters[i].parent_id))) continue;
            done[i] = true;
            progress = true;
            placed.insert(chapters[i].id);
            out.push_back(std::move(chapters[i]));
        }
    }
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        if (done[i]) continue;
        chapters[i].parent_id.reset();
        out.push_back(std::move(chapters[i]));
    }
    return out;
}

}  // namespace

void write_snapshot_info(json::Writer& w, const SnapshotInfo& info) {
    w.begin_object();
    w.member("id", info.id);
    w.member("bookId", info.book_id);
    w.member("reason", info.reason);
    w.member("createdAt", info.created_at);
    w.end_object();
}

std::optional<fs::path> snapshot_file(const fs::path& books_dir, std::string_view book_id,
                                      std::string_view snapshot_id) {
    if (!store::is_plain_segment(snapshot_id)) return std::nullopt;
    return store::book_file(books_dir, book_id, "snapshots/" + std::string(snapshot_id) + ".json");
}

AppResult<PendingSnapshot> PendingSnapshot::take(store::AppState& state, std::string_view book_id,
                                                 std::string_view reason) {
    SnapshotInfo info{core::new_uuid_v4(), std::string(book_id), std::string(reason), {}};
    auto path = snapshot_file(state.books_dir, book_id, info.id);
    if (!path && store::is_plain_segment(book_id))
        return store::app_fail("validation", "书籍文件夹中有指向别处的符号链接，没有保存快照");
    if (!path) return store::app_fail("not_found", "书籍不存在");  // such an id can own no folder

    // A deleted book gets no snapshot (nor a folder made anew for one).
    std::optional<std::string> gone;
    auto chapters = store::with_db(state, [&](Connection& c) -> store::DbResult<std::vector<Chapter>> {
        if (auto b = store::check_book_exists(c, book_id); !b) gone = std::move(b.error());
        return store::load_chapters(c, book_id);
    });
    if (!chapters) return std::unexpected(chapters.error());
    if (gone) return std::unexpected(staged_write_error(std::move(*gone)));
    info.created_at = core::now_rfc3339();

    json::Writer w;
    w.begin_array();
    for (const auto& c : *chapters) store::write_chapter(w, c);
    w.end_array();
    const std::string text = w.take();
    // Creates the snapshots folder as needed; a partly written file goes again.
    if (auto r = store::write_book_bytes(state.books_dir, *path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                          text.size()));
        !r) {
        store::remove_book_file(state.books_dir, *path);
        return std::unexpected(r.error());
    }
    return PendingSnapshot(state, std::move(info), std::move(*path), static_cast<std::int64_t>(text.size()));
}

PendingSnapshot::PendingSnapshot(PendingSnapshot&& other) noexcept
    : state_(other.state_),
      info_(std::move(other.info_)),
      path_(std::move(other.path_)),
      bytes_(other.bytes_),
      pruned_(std::move(other.pruned_)),
      recorded_(other.recorded_),
      settled_(std::exchange(other.settled_, true)) {}

PendingSnapshot::~PendingSnapshot() {
    if (!settled_) store::remove_book_file(state_->books_dir, path_);
}

AppResult<void> PendingSnapshot::record(Connection& conn) {
    auto done = [&]() -> AppResult<void> {
        if (auto b = store::check_book_exists(conn, info_.book_id); !b) {
            return std::unexpected(staged_write_error(std::move(b.error())));
        }
        KORDO_OPS_TRY(store::to_app_result(conn.execute(
            "INSERT INTO snapshots (id, book_id, reason, payload_path, bytes, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            info_.id, info_.book_id, info_.reason, path_.string(), bytes_, info_.created_at)));
        // Time stamps have whole seconds; among equal ones the later insert
        // (the higher rowid) is the newer, so the new snapshot is never pruned.
        auto old = store::to_app_result(conn.query<std::string>(
            "SELECT id FROM snapshots WHERE book_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET 5",
            [](const store::Statement& row) { return row.text(0); }, info_.book_id));
        if (!old) return std::unexpected(old.error());
        for (const auto& id : *old) {
            KORDO_OPS_TRY(store::to_app_result(conn.execute("DELETE FROM snapshots WHERE id = ?1", id)));
        }
        pruned_ = std::move(*old);
        return {};
    }();
    if (!done) return std::unexpected(std::move(done.error()));
    recorded_ = true;
    return {};
}

void PendingSnapshot::settle() {
    settled_ = true;
    // Only files inside this book's own snapshots folder, named by their ids,
    // are ever removed.
    for (const auto& id : pruned_) {
        if (auto old = snapshot_file(state_->books_dir, info_.book_id, id)) {
            store::remove_book_file(state_->books_dir, *old);
        }
    }
    pruned_.clear();
}

AppResult<void> PendingSnapshot::keep() {
    // The new row and the pruning are one unit, so a failure leaves the
    // library as it was (the new file goes with this object); the pruned
    // files go after the lock.
    {
        auto g = state_->conn.lock();
        if (!g) return std::unexpected(g.error());
        Connection& conn = **g;
        auto recorded = store::with_savepoint(conn, "create_book_snapshot", [&] { return record(conn); });
        if (!recorded) return std::unexpected(recorded.error());
    }
    settle();
    return {};
}

AppError snapshot_refused(const AppError& why) {
    // A book or chapter that is not there is said as every edit says it.
    if (why.code == "not_found") return why;
    return store::new_app_error_owned(why.code, "无法保存快照，本次修改没有进行：" + std::string(store::io_error_reason(why)));
}

namespace {

// One edit at a time runs on a thread, so one pointer per thread is enough.
thread_local PendingSnapshot* edit_snapshot = nullptr;

}  // namespace

EditSnapshotScope::EditSnapshotScope(PendingSnapshot* snapshot) noexcept : outer_(edit_snapshot) {
    edit_snapshot = snapshot;
}

EditSnapshotScope::~EditSnapshotScope() { edit_snapshot = outer_; }

AppResult<void> record_edit_snapshot(Connection& conn) {
    if (!edit_snapshot) return {};
    if (auto r = edit_snapshot->record(conn); !r) return std::unexpected(snapshot_refused(r.error()));
    return {};
}

void announce_kept(PendingSnapshot& snapshot) {
    snapshot.settle();
    json::Writer w;
    write_snapshot_info(w, snapshot.info());
    emit_event(SNAPSHOT_KEPT_EVENT, w.take());
}

AppResult<SnapshotInfo> create_book_snapshot(store::AppState& state, std::string_view book_id,
                                             std::string_view reason) {
    auto pending = PendingSnapshot::take(state, book_id, reason);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (auto kept = pending->keep(); !kept) return std::unexpected(std::move(kept.error()));
    return pending->info();
}

AppResult<std::vector<store::ChapterSummary>> restore_book_snapshot(store::AppState& state,
                                                                    std::string_view snapshot_id) {
    std::string book_id;
    {
        auto g = state.conn.lock();
        if (!g) return std::unexpected(g.error());
        auto row = (**g).query_row<std::string>("SELECT book_id, payload_path FROM snapshots WHERE id = ?1",
                                                [](const store::Statement& r) { return r.text(0); }, snapshot_id);
        if (!row || !*row) return std::unexpected(snapshot_gone());
        book_id = std::move(**row);
    }

    // The file is found by the ids, inside the book's own snapshots folder.
    auto path = snapshot_file(state.books_dir, book_id, snapshot_id);
    if (!path) return std::unexpected(snapshot_gone());
    auto bytes = store::read_book_bytes(state.books_dir, *path);
    if (!bytes) {
        // The file error's own text, without the generic "io" lead-in.
        return std::unexpected(store::new_app_error_owned(
            "not_found", "快照文件读取失败：" + std::string(store::io_error_reason(bytes.error()))));
    }
    auto stored = parse_snapshot(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                 book_id);
    if (!stored) return std::unexpected(stored.error());
    *stored = parents_first(std::move(*stored));

    auto g = state.conn.lock();
    if (!g) return std::unexpected(g.error());
    Connection& conn = **g;
    auto restored = store::with_savepoint(conn, "restore_snapshot", [&]() -> AppResult<void> {
        // Deleted since the snapshot was looked up: its chapters have no book to go to.
        if (auto b = store::check_book_exists(conn, book_id); !b) {
            return std::unexpected(staged_write_error(std::move(b.error())));
        }
        KORDO_OPS_TRY(store::to_app_result(conn.execute("DELETE FROM chapters WHERE book_id = ?1", book_id)));
        for (const auto& c : *stored) {
            // The book's own rows are gone now: an id still present belongs to
            // another book, whose row the upsert would otherwise rewrite.
            auto owner = store::to_app_result(conn.query_row<std::string>("SELECT book_id FROM chapters WHERE id = ?1",
                                                        [](const store::Statement& r) { return r.text(0); }, c.id));
            if (!owner) return std::unexpected(owner.error());
            if (*owner && **owner != book_id) {
                return std::unexpected(parse_failed("章节 " + c.id + " 属于其他书籍"));
            }
            KORDO_OPS_TRY(store::to_app_result(store::upsert_chapter_row(conn, c)));
        }
        KORDO_OPS_TRY(store::to_app_result(store::refresh_book_stats(conn, book_id)));
        return {};
    });
    if (!restored) return std::unexpected(restored.error());

    auto after = store::to_app_result(store::load_chapters(conn, book_id));
    if (!after) return std::unexpected(after.error());
    return store::chapter_summaries(*after);
}

namespace {

const bool registered = [] {
    register_command({"create_book_snapshot", Mode::Async, [](const Args& a, store::AppState& s) {
                          KORDO_ARG(book_id, a.text("bookId"));
                          KORDO_ARG(reason, a.text("reason"));
                          return Answer::from(create_book_snapshot(s, *book_id, *reason), write_snapshot_info);
                      }});
    register_command({"restore_book_snapshot", Mode::Async, [](const Args& a, store::AppState& s) {
                          KORDO_ARG(id, a.text("snapshotId"));
                          return Answer::from(restore_book_snapshot(s, *id), store::write_chapter_summaries);
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
