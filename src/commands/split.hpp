#pragma once
// The split commands: cutting a stored chapter into several by a SplitRule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/split.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"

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

}  // namespace kordo::app
