#pragma once
// A book as a PDF: through the off-screen browser, or, when that fails for any
// reason, through the text-only writer.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "epub-core/src/epub.hpp"
#include "epub-core/src/typography.hpp"
#include "epub-pdf/src/html_to_pdf.hpp"
#include "epub-pdf/src/print_html.hpp"

namespace kordo::pdf {

// What the caller of an export watches and may stop: `printing` is called
// once the print page is built and handed to the browser, then `laying_out`
// about once a second while the browser works, with the time it has taken and
// the time a document of this size is given; a stop ends the export with
// PDF_STOPPED and no file under the target's name.
struct PdfExportControl {
    std::stop_token stop;
    std::function<void()> printing;
    std::function<void(Clock::duration elapsed, Clock::duration expected)> laying_out;
};
inline constexpr std::string_view PDF_STOPPED = JOB_STOPPED;

std::expected<PdfJobOutput, std::string> export_pdf_file(const core::EpubBook& book,
                                                         const std::vector<core::EpubChapter>& chapters,
                                                         const core::Typography& typography,
                                                         const std::optional<PrintCover>& cover,
                                                         const PrintImages& images,
                                                         const std::filesystem::path& out,
                                                         const PdfExportControl& control = {});

}  // namespace kordo::pdf
