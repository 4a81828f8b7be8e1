#pragma once
// The settings commands: `get_settings` answers every stored value as one
// object, keys in byte order; `set_setting` stores one JSON value.

#include <string_view>

#include "epub-core/src/base/json.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/app_error.hpp"

namespace kordo::app {

// The object of every stored setting; a stored text that does not read as
// JSON (or nests 128 levels or more) is given as a JSON string.
store::AppResult<core::json::Value> get_settings(store::AppState& state);
store::AppResult<void> set_setting(store::AppState& state, std::string_view key, const core::json::Value& value);

// A stored value as JSON: the value it reads as, else the text as a string.
core::json::Value stored_setting_value(std::string_view text);

}  // namespace kordo::app
