#pragma once
// The export list, the reading-time estimate and the editor's text helpers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::app {

using store::AppResult;
using store::AppState;

struct ExportRecord {
    std::string id;
    std::string book_id;
    std::string format;
    std::string path;
    std::optional<std::int64_t> bytes;
    std::string status;
    std::string created_at;
    std::optional<std::string> book_title;
    // Written by this program on this computer (see own_exports); answers only.
    bool made_here = false;

    bool operator==(const ExportRecord&) const = default;
};

void write_export_record(core::json::Writer& w, const ExportRecord& r);

// The newest exports (20 when no limit is given) whose files still exist,
// looking at no more than max(3 × limit, 50) rows.
AppResult<std::vector<ExportRecord>> list_exports(AppState& state, std::optional<std::uint64_t> limit);

// Minutes for the book's chapter text taken as one: words / 400 rounded up, at least 1.
AppResult<std::int64_t> estimate_reading_time(AppState& state, std::string_view book_id);

std::string render_text_to_html(std::string_view text);
std::string html_to_plain_text(std::string_view html);
std::uint64_t count_text_words(std::string_view text);
std::string escape_html_text(std::string_view text);

}  // namespace kordo::app
