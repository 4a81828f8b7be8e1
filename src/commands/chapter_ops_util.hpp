#pragma once
// Small pieces shared by the chapter-changing command families (snapshots,
// merge and split, deletion, drop caps): the chapter lookup and the argument
// reads of their registrations.

#include <utility>

#include "epub-store/src/app_error.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/db.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"

namespace kordo::app::ops {

using store::find_chapter;

}  // namespace kordo::app::ops


// Propagates the error of an AppResult expression.
#define KORDO_OPS_TRY(expr)                                  \
    if (auto kordo_ops_r = (expr); !kordo_ops_r) return std::unexpected(std::move(kordo_ops_r.error()))
