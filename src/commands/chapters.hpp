#pragma once
// Chapter commands: saving, creating, re-levelling and searching chapters, and
// the book's order and tree (moving one chapter, applying a whole tree, and the
// renumbering shared with the merge, split and delete commands).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/chapters.hpp"

namespace kordo::app {

using store::AppError;
using store::AppResult;
using store::AppState;
using store::Chapter;
using store::ChapterSummary;

// ---------------------------------------------------------------- records

// The input of create_chapter.
struct NewChapter {
    std::string book_id;
    std::string title;
    std::string content_html;
    std::optional<std::string> parent_id;
    std::optional<std::string> after_id;
};
core::Result<NewChapter> new_chapter_from_json(const core::json::Value& v);

// One chapter of the tree sent by apply_chapter_tree.
struct ChapterTreeNode {
    std::string id;
    std::optional<std::string> parent_id;
    std::int64_t level = 1;
};
core::Result<ChapterTreeNode> chapter_tree_node_from_json(const core::json::Value& v);

struct ChapterSearchHit {
    std::string id;
    std::string book_id;
    std::optional<std::string> book_title;  // none when the book row is missing
    std::string title;
    std::int64_t level = 1;
    std::int64_t sort_no = 0;
    std::int64_t word_count = 0;
    std::string snippet;
};
void write_chapter_search_hit(core::json::Writer& w, const ChapterSearchHit& hit);
void write_chapter_search_hits(core::json::Writer& w, const std::vector<ChapterSearchHit>& hits);

// ---------------------------------------------------------------- order helpers

// The book's chapters by sort number, ties kept in the order read.
store::DbResult<std::vector<Chapter>> load_book_order(store::Connection& conn, std::string_view book_id);

// Numbers the chapters 1..n in list order (in the records too) and writes each
// row; runs inside the caller's lock and savepoint. Stops at the first failing
// write, leaving the rows before it written.
AppResult<void> write_chapter_order(store::Connection& conn, std::vector<Chapter>& chapters);

// The text shown around the first hit of `query` in `text`.
std::string search_snippet(std::string_view text, std::string_view query);

// The LIKE pattern that finds `query` literally as a substring (escape '\').
std::string like_contains_pattern(std::string_view query);

// ---------------------------------------------------------------- commands

AppResult<Chapter> save_chapter(AppState& state, std::string_view chapter_id, const std::optional<std::string>& title,
                                const std::string& content_html);
AppResult<Chapter> create_chapter(AppState& state, const NewChapter& input);
AppResult<std::vector<ChapterSummary>> set_chapter_level(AppState& state, std::string_view chapter_id,
                                                         const std::optional<std::string>& parent_id,
                                                         std::int64_t level);
AppResult<std::vector<ChapterSearchHit>> search_chapters(AppState& state, std::string_view query,
                                                         std::optional<std::int64_t> limit);
AppResult<std::vector<ChapterSummary>> move_chapter(AppState& state, std::string_view chapter_id,
                                                    std::string_view direction);
AppResult<std::vector<ChapterSummary>> apply_chapter_tree(AppState& state, std::string_view book_id,
                                                          const std::vector<ChapterTreeNode>& nodes);

}  // namespace kordo::app
