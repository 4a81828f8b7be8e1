#pragma once
// The split commands: cutting a stored chapter into several, by a SplitRule or
// at lines the user picked, and writing the pieces into the chapter's book.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/split.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/chapters.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

// What a rule would make of one chapter; nothing is written.
struct SplitPreview {
    std::string chapter_id;
    std::string chapter_title;
    std::vector<std::string> headings;
    std::vector<core::SplitChapter> candidates;
    std::uint64_t total_chars = 0;  // of the stored text, a CR counting
    std::uint64_t total_words = 0;
    std::uint64_t total_lines = 0;
    bool no_match = false;
    std::optional<std::string> warning;
};

store::AppResult<SplitPreview> split_preview(store::AppState& state, std::string_view chapter_id,
                                             const core::SplitRule& rule);

void write_split_preview(core::json::Writer& w, const SplitPreview& p);

// Reads one chapter under the lock and releases it; "not_found" "章节不存在".
store::AppResult<store::Chapter> read_chapter(store::AppState& state, std::string_view chapter_id);

// Cuts by the rule and writes the pieces as new chapters; answers them. With
// `snapshot_reason`, a snapshot of the book is taken first and kept only when
// the split is written.
store::AppResult<std::vector<store::Chapter>> split_commit(store::AppState& state, std::string_view chapter_id,
                                                           const core::SplitRule& rule,
                                                           const core::SplitCommitOptions& options,
                                                           const TaskScope& task,
                                                           const std::optional<std::string>& snapshot_reason = {});

// Cuts at the picked lines and writes the pieces as new chapters; answers them.
store::AppResult<std::vector<store::Chapter>> split_at_cut_points(store::AppState& state,
                                                                  std::string_view chapter_id,
                                                                  const std::vector<core::ManualCutPoint>& points,
                                                                  const core::SplitCommitOptions& options,
                                                                  const TaskScope& task,
                                                                  const std::optional<std::string>& snapshot_reason = {});

// The pieces of a normalised text cut at the given points: out-of-range points
// dropped, the rest ordered by line with the first received kept per line.
std::vector<core::SplitSegment> cut_at_points(std::string_view text, const core::LineIndex& index,
                                              const std::vector<core::ManualCutPoint>& points);

// Writes the pieces as chapters at the source's place, keeping or deleting the
// source, renumbering the book and refreshing its totals: staged in short
// steps and shown in one short last step, all or nothing; cancelled by
// `task` until that step. `source` is the chapter as read when the text was
// cut: a source saved since is not split ("conflict").
store::AppResult<std::vector<store::Chapter>> write_split_chapters(store::AppState& state,
                                                                   const store::Chapter& source,
                                                                   std::string_view text,
                                                                   const std::vector<core::SplitSegment>& pieces,
                                                                   bool delete_source, bool insert_before,
                                                                   const TaskScope& task);

}  // namespace kordo::app
