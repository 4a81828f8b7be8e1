/*
 * Looks up a chapter by id and turns an absent row into an error; the overload taking the state
 * locks first and hands the guarded connection to the other.
 */
#include "epub-store/src/with_db.hpp"

namespace kordo::store {

AppResult<Chapter> find_chapter(Connection& conn, std::string_view chapter_id) {
    auto found = to_app_result(load_chapter(conn, chapter_id));
    if (!found) return std::unexpected(found.error());
    // The query worked but matched no row: the outer result holds a value, the inner one is empty.
    if (!*found) return app_fail("not_found", "章节不存在");
    return std::move(**found);
}

AppResult<Chapter> find_chapter(AppState& state, std::string_view chapter_id) {
    auto g = state.conn.lock();
    if (!g) return std::unexpected(g.error());
    return find_chapter(**g, chapter_id);
}

}  // namespace kordo::store
