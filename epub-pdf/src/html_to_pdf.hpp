#pragma once
// One HTML document rendered to a PDF file by the off-screen browser.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "epub-pdf/src/browser.hpp"

namespace kordo::pdf {

struct PdfJobOutput {
    std::string path;
    std::vector<std::string> warnings;
    std::uint64_t bytes = 0;
    bool text_only = false;  // written by the text-only writer, the browser having failed
};

// Page.printToPDF parameters of a PDF export: A4, the export's margins,
// backgrounds printed, a page size from the document's CSS winning.
nlohmann::json export_print_params();

// Renders the document with these Page.printToPDF parameters within the job's
// limits; the PDF bytes or a failure text. The browser's profile is a private
// folder of the job (TempFolder), removed afterwards. When the browser refuses
// the page ranges and `pages` is given, it receives the number of pages the
// document has.
std::expected<std::string, std::string> render_pdf(const std::string& html, const nlohmann::json& print_params,
                                                   const JobLimits& limits, std::optional<std::size_t>* pages = nullptr);

// Whether a failure text of render_pdf is the browser refusing page ranges.
bool is_page_range_failure(std::string_view failure);

// The number of pages of a PDF the browser wrote (its page tree's count).
std::optional<std::size_t> pdf_page_count(std::string_view pdf);

// The whole job: renders (within job_limits of the document), writes `out` (an
// earlier file is replaced only by a complete new one) and checks that a
// non-empty file is there. A stop requested while it renders ends it at once
// and leaves `out` untouched.
std::expected<PdfJobOutput, std::string> html_to_pdf(const std::string& html, const std::filesystem::path& out,
                                                     std::stop_token stop = {});

}  // namespace kordo::pdf
