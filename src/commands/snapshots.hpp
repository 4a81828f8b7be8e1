#pragma once
// Book snapshots: a saved copy of all chapters of a book, written as a JSON
// file in the book's folder and recorded in the `snapshots` table, so that an
// edit of the chapter set can be undone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
store::AppResult<std::vector<store::ChapterSummary>> restore_book_snapshot(store::AppState& state,
                                                                           std::string_view snapshot_id);

}  // namespace kordo::app
