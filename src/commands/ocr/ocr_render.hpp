#pragma once
// Scanned PDF pages as numbered images: poppler in a child process of ours
// first (a page whose pictures are over the picture bound is not drawn but
// left blank, and said), then the outside renderers mutool and pdftoppm, then
// the page images embedded in the file itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::app {

namespace fs = std::filesystem;

struct RenderProgress {
    std::string task_id;
    // Rendering ends at once when this is requested.
    std::stop_token stop;
};

// The output size in pixels for a page of w × h device-independent pixels (1/96 inch).
std::pair<std::uint32_t, std::uint32_t> ocr_render_size(double w, double h);

core::Result<std::vector<fs::path>> render_pdf_pages(const fs::path& pdf, const fs::path& folder,
                                                     std::optional<std::uint64_t> page_limit,
                                                     const std::optional<RenderProgress>& progress);
// The document's page count as the in-process renderer reads it; none when it cannot.
std::optional<std::uint64_t> pdf_page_count(const fs::path& pdf);
// The first of the two names found beside the program (and its tools, pdf and
// data/ocr folders), then along PATH.
std::optional<fs::path> find_pdf_tool(std::string_view first, std::string_view second);
// What render_pdf_pages left blank in the folder and why, as notes for the user.
std::vector<std::string> refused_page_notes(const fs::path& folder);
// The PNG files of the folder, sorted by name bytes.
std::vector<fs::path> list_rendered_pages(const fs::path& folder);

}  // namespace kordo::app
