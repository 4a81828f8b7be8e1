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
    auto r = std::forward<Step>(step)(**g);
    if (!r) return std::unexpected(from_db_error(std::move(r.error())));
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
        return {};
    } else {
        return std::move(*r);
    }
}

}  // namespace kordo::store
