#pragma once
// The recognised text of a scanned PDF as a minimal Word document: a heading,
// one paragraph per non-blank line and an inline picture per image marker.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "src/commands/ocr/ocr_cache.hpp"

namespace kordo::app {

std::string escape_docx_xml(std::string_view text);
// The picture's extent in EMU: a PNG fitted into 5.5 × 7.5 inches, anything else 5 × 3.75 inches.
std::pair<std::uint64_t, std::uint64_t> docx_picture_size(const core::ImportedImage& image);
core::Result<void> write_ocr_docx(const std::filesystem::path& out, std::string_view title, std::string_view text,
                                  const std::vector<core::ImportedImage>& images);
store::AppResult<std::string> export_ocr_docx(store::AppState& state, std::string_view source_path,
                                              const std::optional<OcrOptions>& options, std::string_view out_path);

}  // namespace kordo::app
