#pragma once
// A book as a PDF: through the off-screen browser, or, when that fails for any
// reason, through the text-only writer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "epub-core/src/epub.hpp"
#include "epub-core/src/typography.hpp"
#include "epub-pdf/src/html_to_pdf.hpp"
#include "epub-pdf/src/print_html.hpp"

namespace kordo::pdf {

std::expected<PdfJobOutput, std::string> export_pdf_file(const core::EpubBook& book,
                                                         const std::vector<core::EpubChapter>& chapters,
                                                         const core::Typography& typography,
                                                         const std::optional<PrintCover>& cover,
                                                         const PrintImages& images,
                                                         const std::filesystem::path& out,
                                                         const std::filesystem::path& profile_parent);

}  // namespace kordo::pdf
