#pragma once
// Small pieces shared by the chapter-changing command families (snapshots,
// merge and split, deletion, drop caps): the chapter lookup and the argument
// reads of their registrations.

#include <utility>

#include "epub-store/src/app_error.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/db.hpp"

namespace kordo::app::ops {

// The chapter, or "not_found" "章节不存在".
inline store::AppResult<store::Chapter> find_chapter(store::Connection& conn, std::string_view chapter_id) {
    auto found = store::to_app_result(store::load_chapter(conn, chapter_id));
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
