#pragma once
// OCR choices, the identity of a scanned PDF, and the checkpoint cache that
// lets an OCR run stop anywhere and go on later: one entry folder per source
// path, file state and normalised options, holding meta.json, the rendered
// pages, one result per recognised page and the cut-out illustrations.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/document.hpp"
#include "src/app/command.hpp"
#include "src/commands/ocr/ocr_layout.hpp"

namespace kordo::app {

namespace fs = std::filesystem;

// The most pages one OCR run or cache entry handles: a bound on hostile files
// and hand-edited meta files alike.
inline constexpr std::uint64_t MAX_OCR_PAGES = 5000;

struct OcrOptions {
    std::optional<std::string> language;
    std::optional<std::string> layout;
};

// The object form (keys "language", "layout"; null absent; others ignored) or
// an array of at most two texts.
core::Result<OcrOptions> read_ocr_options(const core::json::Value& v);
// The optional argument `ocrOptions`.
core::Result<std::optional<OcrOptions>> arg_ocr_options(const Args& args);

std::optional<OcrOptions> clone_ocr_options(const std::optional<OcrOptions>& o);
// "zh-hans", "zh-hant", "ja" or "en".
std::string normalize_ocr_language(const std::optional<OcrOptions>& o);
// "auto", "horizontal" or "vertical".
std::string normalize_ocr_layout(const std::optional<OcrOptions>& o);

struct SourceFingerprint {
    std::uint64_t file_len = 0;
    std::uint64_t modified_ms = 0;  // whole milliseconds since 1970, 0 for earlier times
};

// Absent when the file's metadata cannot be read (links followed).
std::optional<SourceFingerprint> source_fingerprint(std::string_view path);

// 16 lowercase hex digits naming the cache entry.
std::string ocr_cache_key(std::string_view source_path, std::uint64_t file_len, std::uint64_t modified_ms,
                          std::string_view language, std::string_view layout);

fs::path ocr_cache_dir(const fs::path& root);
fs::path ocr_tmp_dir(const fs::path& root);
fs::path ocr_entry_dir(const fs::path& root, std::string_view key);

// The normalised pair and, when the file has one, its fingerprint and entry.
struct OcrIdentity {
    std::string language;
    std::string layout;
    std::optional<SourceFingerprint> fingerprint;
    std::optional<fs::path> entry;
};
OcrIdentity ocr_identity(const fs::path& root, std::string_view source_path, const std::optional<OcrOptions>& o);

struct OcrCheckpointMeta {
    std::uint32_t version = 1;
    std::string source_path;
    std::uint64_t file_len = 0;
    std::uint64_t modified_ms = 0;
    std::string language;
    std::string layout;
    std::uint64_t total_pages = 0;
    bool render_done = true;
};

// Whether the remembered identity is the current one, texts byte for byte.
bool ocr_meta_matches(std::string_view meta_path, std::uint64_t meta_len, std::uint64_t meta_ms,
                      std::string_view meta_language, std::string_view meta_layout, std::string_view source_path,
                      const SourceFingerprint& fp, std::string_view language, std::string_view layout);

// The entry's meta.json when it reads strictly and matches the identity.
std::optional<OcrCheckpointMeta> read_ocr_checkpoint_meta(const fs::path& entry, std::string_view source_path,
                                                          const SourceFingerprint& fp, std::string_view language,
                                                          std::string_view layout);
std::string write_ocr_checkpoint_meta_text(const OcrCheckpointMeta& m);
// Best effort: a failure to write is ignored. A meta written while the pages
// are still being drawn says so (`render_done` false): it gives the page count
// of the checkpoints, and the next run draws the pages again.
void write_ocr_checkpoint_meta(const fs::path& entry, std::string_view source_path, const SourceFingerprint& fp,
                               std::string_view language, std::string_view layout, std::uint64_t total_pages,
                               bool render_done = true);

// "page_0007.json" (at least four digits).
std::string page_result_name(std::uint64_t page_number);

struct PageCheckpoint {
    std::string text;
    std::vector<core::ImportedImage> images;
    OcrPageLayout layout;
};
// The result of page index + 1 with its illustrations loaded; absent when the
// result or any of its image files cannot be read, and when it holds no
// layout (a result of an earlier version, read again).
std::optional<PageCheckpoint> read_page_checkpoint(const fs::path& entry, std::uint64_t index);
// Writes the crops, then the result under a temporary name moved into place.
// Best effort throughout.
void write_page_checkpoint(const fs::path& work, std::uint64_t page_number, std::string_view text,
                           const std::vector<core::ImportedImage>& images, const OcrPageLayout& layout);

struct OcrCacheStatus {
    bool exists = false;
    bool complete = false;
    std::uint64_t completed_pages = 0;
    std::uint64_t total_pages = 0;
};
OcrCacheStatus check_ocr_cache(const fs::path& root, std::string_view source_path,
                               const std::optional<OcrOptions>& options);
void write_ocr_cache_status(core::json::Writer& w, const OcrCacheStatus& s);

}  // namespace kordo::app
