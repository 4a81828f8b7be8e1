#pragma once
// Small pieces shared by the chapter-changing command families (snapshots,
// merge and split, deletion, drop caps): database results as command errors
// and the argument reads of their registrations.

#include <type_traits>
#include <utility>

#include "epub-store/src/app_error.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/db.hpp"

namespace kordo::app::ops {

// A database result as a command result ("db" on failure).
template <class T>
store::AppResult<T> db(store::DbResult<T>&& r) {
    if (!r) return std::unexpected(store::from_db_error(std::move(r.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// The chapter, or "not_found" "章节不存在".
inline store::AppResult<store::Chapter> find_chapter(store::Connection& conn, std::string_view chapter_id) {
    auto found = db(store::load_chapter(conn, chapter_id));
    if (!found) return std::unexpected(found.error());
    if (!*found) return store::app_fail("not_found", "章节不存在");
    return std::move(**found);
}

}  // namespace kordo::app::ops

// Reads one argument into `var`, or answers the argument error.
#define KORDO_OPS_ARG(var, expr) \
    auto var = (expr);           \
    if (!var) return ::kordo::app::Answer::arg_error(var.error())

// Propagates the error of an AppResult expression.
#define KORDO_OPS_TRY(expr)                                  \
    if (auto kordo_ops_r = (expr); !kordo_ops_r) return std::unexpected(std::move(kordo_ops_r.error()))
