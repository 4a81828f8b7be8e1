#pragma once
// One HTML document rendered to a PDF file by the off-screen browser.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kordo::pdf {

struct PdfJobOutput {
    std::string path;
    std::vector<std::string> warnings;
    std::uint64_t bytes = 0;
};

// Page.printToPDF parameters of a PDF export: A4, the export's margins,
// backgrounds printed, a page size from the document's CSS winning.
nlohmann::json export_print_params();

// Renders the document with these Page.printToPDF parameters; the PDF bytes or
// a failure text. `profile_parent` holds the job's private browser profile,
// which is removed afterwards.
std::expected<std::string, std::string> render_pdf(const std::string& html, const nlohmann::json& print_params,
                                                   const std::filesystem::path& profile_parent);

// The whole job: renders, writes `out` (an earlier file is replaced only by a
// complete new one) and checks that a non-empty file is there. A stop
// requested while it renders leaves `out` untouched.
std::expected<PdfJobOutput, std::string> html_to_pdf(const std::string& html, const std::filesystem::path& out,
                                                     const std::filesystem::path& profile_parent,
                                                     std::stop_token stop = {});

}  // namespace kordo::pdf
