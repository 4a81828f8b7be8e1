#pragma once
// The PDF export: the book's print HTML rendered by the off-screen browser, or
// the text-only PDF when the browser cannot do it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-pdf/src/print_html.hpp"
#include "src/commands/export.hpp"

namespace kordo::app {

// The cover of a loaded book for its print HTML; none when it cannot be read
// or is no picture. Pictures go as the picture check reads them: their type
// from their content, an SVG made harmless; why one was refused goes to
// `skipped`.
std::optional<pdf::PrintCover> print_cover_of(const store::AppState& state, const LoadedBook& loaded,
                                              std::vector<std::string>* skipped = nullptr);

// The book's pictures for its print HTML, by the src its chapters give them;
// a picture that cannot be read or is no picture is left out (and printed as
// a placeholder, counted with the pictures the book lacks).
pdf::PrintImages print_images_of(const store::AppState& state, const LoadedBook& loaded,
                                 std::vector<std::string>* skipped = nullptr);

store::AppResult<TaskResult> run_export_pdf(store::AppState& state, std::string_view book_id,
                                            std::string_view out_path, const TaskScope& task);

}  // namespace kordo::app
