#pragma once
// Removing chapters: one chapter, a chosen set (closing the gaps in the
// order), the chapters without words, images or children, and all but one of
// each group of chapters with the same title. Children of a removed chapter
// are detached first and stay in the book.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/chapters.hpp"

namespace kordo::app {

// The dedupe deletes in statements of at most this many bound ids.
inline constexpr std::size_t DEDUPE_CHUNK = 400;

store::AppResult<void> delete_chapter(store::AppState& state, std::string_view chapter_id);
store::AppResult<std::vector<store::ChapterSummary>> batch_delete_chapters(store::AppState& state,
                                                                           std::string_view book_id,
                                                                           const std::vector<std::string>& chapter_ids);
store::AppResult<std::int64_t> delete_empty_chapters(store::AppState& state, std::string_view book_id);
store::AppResult<std::int64_t> dedupe_duplicate_chapters(store::AppState& state, std::string_view book_id);

}  // namespace kordo::app
