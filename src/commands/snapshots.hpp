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
// beyond five out) only when kept, once the edit went ahead. Dropped unkept,
// it takes its file away and the book's snapshots stay as they were.
class PendingSnapshot {
public:
    static store::AppResult<PendingSnapshot> take(store::AppState& state, std::string_view book_id,
                                                  std::string_view reason);
    PendingSnapshot(PendingSnapshot&& other) noexcept;
    PendingSnapshot& operator=(PendingSnapshot&&) = delete;
    ~PendingSnapshot();

    const SnapshotInfo& info() const { return info_; }
    // Records the snapshot and prunes the book's oldest beyond five. On a
    // failure nothing is recorded, and the file goes with this object.
    store::AppResult<void> keep();

private:
    PendingSnapshot(store::AppState& state, SnapshotInfo info, std::filesystem::path path, std::int64_t bytes)
        : state_(&state), info_(std::move(info)), path_(std::move(path)), bytes_(bytes) {}

    store::AppState* state_;
    SnapshotInfo info_;
    std::filesystem::path path_;
    std::int64_t bytes_ = 0;
    bool settled_ = false;  // kept, or moved away
};
// The event that tells the window a restore point was kept by an edit that
// took it itself (its payload a `SnapshotInfo`), so that the list of the
// book's snapshots shows it.
inline constexpr std::string_view SNAPSHOT_KEPT_EVENT = "book://snapshot";

// Keeps `snapshot` now that its edit went ahead, and says so to the window.
// A snapshot that cannot be recorded now costs the user no change, only its
// restore point.
void keep_after_edit(PendingSnapshot& snapshot);

// Runs `edit` with a snapshot of the book taken first when `reason` is given;
// the snapshot joins the book's list only when the edit succeeded, so that an
// edit that fails leaves the restore points as they were.
template <class Edit>
auto with_pending_snapshot(store::AppState& state, std::string_view book_id,
                           const std::optional<std::string>& reason, Edit&& edit) -> decltype(edit()) {
    std::optional<PendingSnapshot> snapshot;
    if (reason) {
        auto taken = PendingSnapshot::take(state, book_id, *reason);
        if (!taken) return std::unexpected(std::move(taken.error()));
        snapshot.emplace(std::move(*taken));
    }
    auto done = edit();
    if (done && snapshot) keep_after_edit(*snapshot);
    return done;
}

store::AppResult<std::vector<store::ChapterSummary>> restore_book_snapshot(store::AppState& state,
                                                                           std::string_view snapshot_id);

}  // namespace kordo::app
