#pragma once
// The OCR run over a scanned PDF (render, recognise page by page with
// checkpoints, join and split), the text of the latest run remembered for the
// preview, the commit and the DOCX export, and the preview and commit commands.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/import/document.hpp"
#include "epub-core/src/split_rule.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "src/commands/ocr/ocr_cache.hpp"
#include "src/commands/ocr/ocr_engine.hpp"

namespace kordo::app {

struct OcrTempText {
    std::filesystem::path temp_path;
    std::uint64_t modified_ms = 0;
    std::string source_path;
    std::string language;
    std::string layout;
    std::string title;
    std::string text;
    std::vector<core::ImportedImage> images;
    std::vector<std::string> notes;
    std::uint64_t file_len = 0;
    std::vector<std::string> set_apart;  // the headings the layout sets apart (see ocr_book_text)
};

struct OcrTempRequest {
    std::string_view source_path;
    SourceFingerprint fingerprint;
    std::string_view language;
    std::string_view layout;
};

void remember_ocr_temp_text(std::string_view source_path, std::string_view language, std::string_view layout,
                            std::string_view title, std::string_view text, const std::vector<core::ImportedImage>& images,
                            const std::vector<std::string>& notes, const std::filesystem::path& temp_path,
                            const std::vector<std::string>& set_apart = {});
void clear_ocr_temp_text();

// The slot under its lock; a poisoned slot finds nothing.
class OcrTempSlot {
public:
    OcrTempSlot();
    // A copy of the remembered text when it matches.
    std::optional<OcrTempText> find(const OcrTempRequest& r) const;
    // The remembered text taken out when it matches.
    std::optional<OcrTempText> take(const OcrTempRequest& r);

private:
    std::unique_lock<std::mutex> lock_;
};
OcrTempSlot lock_ocr_temp_slot();

// The text of a remembered run: its temporary file when that reads as UTF-8, else the copy in memory.
std::string read_ocr_temp_text(const OcrTempText& t);

// Once `stop` is requested the run ends between two steps (the engine is
// killed mid-page) and answers "cancelled"; the pages finished so far keep
// their checkpoints. An engine that does not answer a page by `deadline` is
// ended, and the page counts as a failed attempt.
store::AppResult<core::ImportedDocument> run_ocr_pipeline(const std::string& task_id, std::string_view source_path,
                                                          const std::optional<OcrOptions>& options,
                                                          const std::optional<core::SplitRule>& rule,
                                                          store::AppState& state, std::stop_token stop = {},
                                                          const OcrReplyDeadline& deadline = {});

}  // namespace kordo::app
