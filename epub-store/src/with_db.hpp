#pragma once
// One database step of a command: lock the connection, run the step, unlock.

#include <type_traits>
#include <utility>

#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::store {

// Runs `step(Connection&)`, which answers DbResult<T>, under the database lock.
// A poisoned lock answers "internal" without running it; a database failure
// answers "db".
template <class Step>
auto with_db(AppState& state, Step&& step)
    -> AppResult<typename std::invoke_result_t<Step, Connection&>::value_type> {
    auto g = state.conn.lock();
    if (!g) return std::unexpected(g.error());
    return to_app_result(std::forward<Step>(step)(**g));
}

}  // namespace kordo::store
