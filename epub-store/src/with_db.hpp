#pragma once
// One database step of a command: lock the connection, run the step, unlock.

#include <type_traits>
#include <utility>

#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/chapters.hpp"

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

// Runs `body(Connection&)`, which answers AppResult<T>, under the database lock
// and in one immediate transaction (with_savepoint): every read-modify-write of
// a command goes through here, so another process's save between its read and
// its write cannot be undone by it.
template <class Body>
auto with_write(AppState& state, std::string_view name, Body&& body)
    -> std::invoke_result_t<Body, Connection&> {
    auto g = state.conn.lock();
    if (!g) return std::unexpected(g.error());
    Connection& conn = **g;
    return with_savepoint(conn, name, [&] { return std::forward<Body>(body)(conn); });
}

// The chapter, or "not_found" "章节不存在".
AppResult<Chapter> find_chapter(Connection& conn, std::string_view chapter_id);
// The same under the database lock, released before answering.
AppResult<Chapter> find_chapter(AppState& state, std::string_view chapter_id);

}  // namespace kordo::store
