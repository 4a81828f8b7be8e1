#pragma once
// What an update that finished after a restart left for this start.

#include <optional>
#include <string>

#include "epub-store/src/app_state.hpp"

namespace kordo::app {

// Takes up the update script's outcome, once: a finished update records its
// version; a refused one (every file put back) answers the words to tell the
// user. None when there is nothing to tell.
std::optional<std::string> settle_finished_update(store::AppState& state);

}  // namespace kordo::app
