#pragma once
// Merging chosen chapters into the first of them, cutting one chapter in two
// at the editor's cursor, and folding a whole book into one plain chapter.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/chapters.hpp"

namespace kordo::app {

struct MergeChaptersResult {
    store::Chapter merged_chapter;
    std::vector<store::ChapterSummary> chapters;
};
void write_merge_chapters_result(core::json::Writer& w, const MergeChaptersResult& r);

struct SplitAtCursorResult {
    store::Chapter updated_chapter;
    store::Chapter created_chapter;
    std::vector<store::ChapterSummary> chapters;
};
void write_split_at_cursor_result(core::json::Writer& w, const SplitAtCursorResult& r);

// The book's list after a merge: removed chapters left out, the target
// replaced by its merged version, direct children of removed chapters moved
// under the target's parent (or the target when it is top-level) at level 2.
std::vector<store::Chapter> rebuild_after_merge(const std::vector<store::Chapter>& chapters,
                                                const std::unordered_set<std::string>& removed_ids,
                                                const store::Chapter& target);

store::AppResult<MergeChaptersResult> merge_selected_chapters(store::AppState& state, std::string_view book_id,
                                                              const std::vector<std::string>& chapter_ids,
                                                              bool keep_titles_as_paragraph);
store::AppResult<SplitAtCursorResult> split_chapter_content(store::AppState& state, std::string_view chapter_id,
                                                            const std::string& before_html,
                                                            const std::string& after_html,
                                                            std::string_view new_title);
store::AppResult<store::Chapter> merge_book_to_single_chapter(store::AppState& state, std::string_view book_id);

}  // namespace kordo::app
