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

// The cover and the pictures of a loaded book for its print HTML, the
// pictures by the src its chapters give them. Pictures go as the picture
// check reads them: their type from their content, an SVG made harmless; one
// that cannot be read or is no picture is left out (the cover then none, a
// chapter's picture printed as a placeholder and counted with the pictures
// the book lacks), and why it was refused goes to `skipped`.
struct PrintPictures {
    std::optional<pdf::PrintCover> cover;
    pdf::PrintImages images;
};
PrintPictures print_pictures_of(const store::AppState& state, const LoadedBook& loaded,
                                std::vector<std::string>* skipped = nullptr);

store::AppResult<TaskResult> run_export_pdf(store::AppState& state, std::string_view book_id,
                                            std::string_view out_path, const TaskScope& task);

}  // namespace kordo::app
