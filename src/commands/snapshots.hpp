#pragma once
// Book snapshots: a saved copy of all chapters of a book, written as a JSON
// file in the book's folder and recorded in the `snapshots` table, so that an
// edit of the chapter set can be undone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/db.hpp"

namespace kordo::app {

struct SnapshotInfo {
    std::string id;
    std::string book_id;
    std::string reason;
    std::string created_at;

    bool operator==(const SnapshotInfo&) const = default;
};
void write_snapshot_info(core::json::Writer& w, const SnapshotInfo& info);

// How many snapshots of one book are kept.
inline constexpr int SNAPSHOTS_KEPT = 5;

// <books>/<bookId>/snapshots/<id>.json, or none when either id is not one
// plain path segment (so no id can reach outside its book's folder).
std::optional<std::filesystem::path> snapshot_file(const std::filesystem::path& books_dir, std::string_view book_id,
                                                   std::string_view snapshot_id);

store::AppResult<SnapshotInfo> create_book_snapshot(store::AppState& state, std::string_view book_id,
                                                    std::string_view reason);

// A snapshot taken before an edit that may yet stop or fail: its file is
// written at once, but it joins the book's snapshots (pushing the oldest
// beyond five out) only when recorded in the edit's own transaction, so that
// the edit and its restore point are saved together or not at all. Dropped
// unrecorded, it takes its file away and the book's snapshots stay as they
// were.
class PendingSnapshot {
public:
    static store::AppResult<PendingSnapshot> take(store::AppState& state, std::string_view book_id,
                                                  std::string_view reason);
    PendingSnapshot(PendingSnapshot&& other) noexcept;
    PendingSnapshot& operator=(PendingSnapshot&&) = delete;
    ~PendingSnapshot();

    const SnapshotInfo& info() const { return info_; }
    // Records the snapshot and prunes the book's oldest beyond five inside
    // the transaction open on `conn`.
    store::AppResult<void> record(store::Connection& conn);
    bool recorded() const { return recorded_; }
    // Once the transaction that recorded it committed: the pruned files go.
    void settle();
    // Records it in a transaction of its own, then settles.
    store::AppResult<void> keep();

private:
    PendingSnapshot(store::AppState& state, SnapshotInfo info, std::filesystem::path path, std::int64_t bytes)
        : state_(&state), info_(std::move(info)), path_(std::move(path)), bytes_(bytes) {}

    store::AppState* state_;
    SnapshotInfo info_;
    std::filesystem::path path_;
    std::int64_t bytes_ = 0;
    std::vector<std::string> pruned_;  // ids of the snapshots the record pushed out
    bool recorded_ = false;
    bool settled_ = false;  // kept, or moved away
};
// The event that tells the window a restore point was kept by an edit that
// took it itself (its payload a `SnapshotInfo`), so that the list of the
// book's snapshots shows it.
inline constexpr std::string_view SNAPSHOT_KEPT_EVENT = "book://snapshot";

// An edit that asked for a restore point and cannot have it is not made:
// this is the error that says so, with the reason.
store::AppError snapshot_refused(const store::AppError& why);

// While an edit runs inside with_pending_snapshot, the snapshot it asked for
// (none otherwise). The edit records it with record_edit_snapshot in its own
// transaction once it has changed something; an edit that changed nothing
// leaves it unrecorded and the book's restore points as they were.
class EditSnapshotScope {
public:
    explicit EditSnapshotScope(PendingSnapshot* snapshot) noexcept;
    ~EditSnapshotScope();
    EditSnapshotScope(const EditSnapshotScope&) = delete;
    EditSnapshotScope& operator=(const EditSnapshotScope&) = delete;

private:
    PendingSnapshot* outer_;
};
store::AppResult<void> record_edit_snapshot(store::Connection& conn);

// After the edit's transaction committed: the recorded snapshot settles and
// the window is told.
void announce_kept(PendingSnapshot& snapshot);

// Runs `edit` with a snapshot of the book taken first when `reason` is given;
// the snapshot joins the book's list only when the edit recorded it in its
// own transaction (record_edit_snapshot), so that an edit that fails, or
// changes nothing, leaves the restore points as they were, and one whose
// restore point cannot be written is not made.
template <class Edit>
auto with_pending_snapshot(store::AppState& state, std::string_view book_id,
                           const std::optional<std::string>& reason, Edit&& edit) -> decltype(edit()) {
    std::optional<PendingSnapshot> snapshot;
    if (reason) {
        auto taken = PendingSnapshot::take(state, book_id, *reason);
        if (!taken) return std::unexpected(snapshot_refused(taken.error()));
        snapshot.emplace(std::move(*taken));
    }
    EditSnapshotScope scope(snapshot ? &*snapshot : nullptr);
    auto done = edit();
    if (done && snapshot && snapshot->recorded()) announce_kept(*snapshot);
    return done;
}

store::AppResult<std::vector<store::ChapterSummary>> restore_book_snapshot(store::AppState& state,
                                                                           std::string_view snapshot_id);

}  // namespace kordo::app
