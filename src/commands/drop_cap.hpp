#pragma once
// Drop caps: the class "drop-cap" on a chapter's first real paragraph (the
// first one with text that does not merely repeat the chapter's title),
// switched on or off for every chapter of a book at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::app {

// The chapter HTML with the drop cap switched on or off; unchanged when no
// paragraph qualifies.
std::string drop_cap_html(std::string_view html, std::string_view title, bool enable);

// Answers the number of chapters whose HTML changed.
store::AppResult<std::int64_t> apply_book_drop_cap(store::AppState& state, std::string_view book_id, bool enable);

}  // namespace kordo::app
