#pragma once
// The line view and line search of one chapter, for picking manual cut lines:
// lines are those of the stored plain text with its line breaks normalised,
// numbered from 0 as split_commit_points takes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::app {

struct ChapterLine {
    std::uint64_t line_index = 0;
    std::string text;
};

struct ChapterLinesPage {
    std::uint64_t total_lines = 0;
    std::uint64_t start_line = 0;
    std::vector<ChapterLine> lines;
};

// A page of at most 500 lines from `start_line` on (a limit of 0 gives one).
store::AppResult<ChapterLinesPage> get_chapter_lines(store::AppState& state, std::string_view chapter_id,
                                                     std::uint64_t start_line, std::uint64_t limit);

// The lines holding `query`, case-insensitively, each trimmed and cut to 160
// characters; 50 hits when no limit is given, at most 200.
store::AppResult<std::vector<ChapterLine>> search_chapter_lines(store::AppState& state, std::string_view chapter_id,
                                                                std::string_view query,
                                                                std::optional<std::uint64_t> limit);

void write_chapter_line(core::json::Writer& w, const ChapterLine& line);
void write_chapter_lines_page(core::json::Writer& w, const ChapterLinesPage& page);

}  // namespace kordo::app
