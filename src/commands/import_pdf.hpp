#pragma once
// The PDF commands of the import page: the check that tells a text PDF from a
// scanned, encrypted or comic-strip one, and the text-layer preview and commit
// through the shared document import.

#include <string_view>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-store/src/app_error.hpp"

namespace kordo::app {

// "io" when the file cannot be read, "import" with the analysis's message when it is no PDF.
store::AppResult<core::PdfAnalysis> import_pdf_check(std::string_view source_path);

// {"pageCount","textPages","charCount","imageCount","hasTextLayer","isScanned",
//  "encrypted","pageWidth","pageHeight","isLongStrip","sampleText","message"}
void write_pdf_check(core::json::Writer& w, const core::PdfAnalysis& a);

}  // namespace kordo::app
