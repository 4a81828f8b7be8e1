#pragma once
// The Kindle exports: AZW3 (KF8) with three of the export options, MOBI (KF7)
// with the book's own style.

#include <optional>
#include <string_view>

#include "src/commands/export.hpp"

namespace kordo::app {

// The reading style an AZW3 export uses: the book's, made vertical or
// force-indented by the options but never the other way round.
core::Typography azw3_typography(const core::Typography& book, const ExportOptions& options);

store::AppResult<TaskResult> run_export_azw3(store::AppState& state, std::string_view book_id,
                                             std::string_view out_path, const std::optional<ExportOptions>& options,
                                             const TaskScope& task);
store::AppResult<TaskResult> run_export_mobi(store::AppState& state, std::string_view book_id,
                                             std::string_view out_path, const TaskScope& task);

}  // namespace kordo::app
