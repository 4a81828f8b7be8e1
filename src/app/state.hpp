#pragma once
// The registry of the one application state: the set-up hook registers it
// before any call can arrive; every command body reads it from here.

#include <memory>

#include "epub-store/src/app_state.hpp"

namespace kordo::app {

void set_app_state(std::shared_ptr<store::AppState> state);
// The registered state, or null before set-up.
std::shared_ptr<store::AppState> app_state();

}  // namespace kordo::app
