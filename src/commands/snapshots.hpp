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
store::AppResult<std::vector<store::ChapterSummary>> restore_book_snapshot(store::AppState& state,
                                                                           std::string_view snapshot_id);

}  // namespace kordo::app
