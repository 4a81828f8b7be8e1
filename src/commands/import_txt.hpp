#pragma once
// Importing one TXT file: the preview (decode, split, outline; nothing stored)
// and the commit (the same again, written as a new book or appended to one).

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/decode.hpp"
#include "epub-core/src/split_rule.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/chapters.hpp"
#include "src/commands/import_options.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

// One chapter of an import preview's outline. `chars` is the word count of its
// plain text; `preview` its first 80 characters.
struct PreviewChapter {
    std::string title;
    std::uint64_t chars = 0;
    std::string preview;  // the body's first 80 characters as they stand
    std::int64_t level = 1;

    bool operator==(const PreviewChapter&) const = default;
};

// The outline as a JSON array of {title, chars, preview, level}.
void write_preview_chapters(core::json::Writer& w, const std::vector<PreviewChapter>& chapters);

struct TxtPreview {
    std::string source_path;
    std::string file_name;
    core::DecodedText encoding;  // without its text
    std::uint64_t total_chars = 0;
    std::uint64_t total_words = 0;
    std::uint64_t chapter_count = 0;  // all chapters, before the cut at 500 entries
    std::vector<PreviewChapter> chapters;
    std::vector<std::string> detected_titles;
    // Why the decoded text looks wrong (binary data, an encoding guessed at
    // low confidence); the commit then needs `importAnyway`.
    std::optional<std::string> warning;
};

// The largest TXT file read for a preview or an import: its decoded text is
// held in memory twice while it is split.
inline constexpr std::uint64_t MAX_TXT_SOURCE_BYTES = std::uint64_t{256} << 20;

inline constexpr std::size_t TXT_PREVIEW_MAX_CHAPTERS = 500;
inline constexpr std::size_t TXT_PREVIEW_MAX_TITLES = 10;
inline constexpr std::size_t TXT_PREVIEW_CHARS = 80;

// The rule of a preview called without one: "第…章" headings with "节"
// sections, the heading line kept out of the body.
core::SplitRule default_split_rule();

// {"encoding","label","confidence","chars","hasBom","isTraditional"}: what
// decoding found, without the text.
void write_decoded_text_info(core::json::Writer& w, const core::DecodedText& d);

store::AppResult<TxtPreview> import_txt_preview(std::string_view source_path, const core::SplitRule& rule);
void write_txt_preview(core::json::Writer& w, const TxtPreview& p);

// Decodes and splits the file and writes its chapters into the library, all or
// nothing, in short steps (a book no listing shows until the last one),
// sending four progress events. A requested `stop` ends it between two steps
// with "cancelled" and nothing stored. A text the preview warns about is
// refused ("low_confidence", with the warning) unless `import_anyway` says the
// user has seen it.
store::AppResult<TaskResult> import_txt_commit(store::AppState& state, std::string_view source_path,
                                               const ImportOptions& options, bool import_anyway = false,
                                               const TaskScope* task = nullptr);

// Parents by level, in text order: a first-level chapter starts a branch, a
// second-level one hangs under it, deeper ones under the last second-level
// chapter (else the last first-level one). Chapters already in the book play
// no part.
void nest_by_level(std::vector<store::Chapter>& chapters);

// The book's information at the head of a TXT this program exported: the
// title line, the author and description lines when there were any, then the
// separator line. Only a head of exactly that form counts; any other text is
// the book's text.
struct TxtExportHead {
    std::string title;
    std::string author;
    std::string description;
    std::size_t body_start = 0;
};

// Leaves the text after an exported TXT's head; answers the head.
std::optional<TxtExportHead> take_txt_export_head(std::string& text);

// The author the user typed when not blank, else the one the head names,
// else what was typed (blank or none): what author detection starts from.
std::optional<std::string_view> typed_or_head_author(const std::optional<std::string>& typed,
                                                     const std::optional<TxtExportHead>& head);

// The last component of a path when it is a real name in valid UTF-8.
std::optional<std::string> path_file_name(std::string_view path);
// That name without its last extension (a leading dot starts none).
std::optional<std::string> path_file_stem(std::string_view path);

}  // namespace kordo::app
