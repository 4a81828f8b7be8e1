#pragma once
// The batch TXT import: many TXT files previewed at once (encoding, proposed
// title, whether headings are there; nothing stored), then committed either
// as the chapters of one book or as one book per file.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/decode.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

inline constexpr std::size_t BATCH_TXT_MAX_FILES = 200;
// Whole files are held in memory; a TXT book never comes near this.
inline constexpr std::size_t BATCH_TXT_MAX_FILE_BYTES = std::size_t{256} << 20;

struct BatchDecoded {
    core::DecodedText decoded;
    bool unrecognized = false;  // detection was used and is not to be trusted
};

// With a usable encoding name (not blank, not exactly "auto", a known label)
// that encoding, trusted whatever comes out; otherwise detection, judged
// unrecognized past 2 % replacement characters or below 0.5 confidence.
BatchDecoded batch_txt_decode(std::string_view bytes, const std::optional<std::string>& encoding);

// Line breaks to LF, then optionally hard wraps re-joined and blank lines
// collapsed ("collapse") or removed ("remove").
std::string batch_txt_clean(std::string_view text, bool fix_wrap, std::string_view blank_lines);

struct BatchTxtPreviewItem {
    std::string source_path;
    std::string file_name;
    std::uint64_t bytes = 0;
    std::optional<std::string> encoding;
    std::optional<std::string> encoding_label;
    float encoding_confidence = 0;
    std::uint64_t words = 0;
    std::string status;  // "ready", "no-chapters", "encoding-error"
    std::optional<std::string> error_code;
    std::optional<std::string> error;
    std::string chapter_title;
};

struct BatchTxtPreview {
    std::vector<BatchTxtPreviewItem> items;
    std::string mode;
    std::optional<std::string> book_title;
    std::uint64_t total_words = 0;
    std::uint64_t estimated_books = 0;
    std::vector<std::string> warnings;
};

store::AppResult<BatchTxtPreview> batch_txt_preview(const std::vector<std::string>& paths,
                                                    const std::map<std::string, std::string>& encoding_overrides,
                                                    const std::optional<std::string>& global_encoding,
                                                    const std::optional<std::string>& mode);
void write_batch_txt_preview(core::json::Writer& w, const BatchTxtPreview& p);

struct BatchTxtCommitItem {
    std::string source_path;
    std::string chapter_title;
    std::optional<std::string> encoding_override;
    bool included = true;

    bool operator==(const BatchTxtCommitItem&) const = default;
};

struct BatchTxtCommitOptions {
    std::vector<BatchTxtCommitItem> items;
    std::string mode = "merge";
    std::optional<std::string> book_id;
    bool create_book = true;
    std::optional<std::string> book_title;
    std::optional<std::string> author;
    std::optional<std::string> global_encoding;
    bool fix_wrap = false;
    std::string blank_lines = "keep";

    bool operator==(const BatchTxtCommitOptions&) const = default;
};

core::Result<BatchTxtCommitOptions> read_batch_txt_commit_options(const core::json::Value& v);

// Sends one progress event per imported file and, on success, "task://done"
// with the result it answers.
// The books (or the merged book's chapters) are written all or nothing, in
// short steps that no listing shows until the last; a requested `stop` ends it
// between two files or steps with "cancelled" and nothing stored.
store::AppResult<TaskResult> batch_txt_commit(store::AppState& state, const BatchTxtCommitOptions& options,
                                              const TaskScope* task = nullptr);

}  // namespace kordo::app
