#pragma once
// Importing one document file (HTML and, as their readers arrive, EPUB, MOBI,
// DOCX, text-layer PDF and comics): the preview, which reads and parses the
// file and stores nothing, and the commit, which parses it again and writes it
// through the store's document writer.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/files.hpp"
#include "src/app/command.hpp"
#include "src/commands/import_options.hpp"
#include "src/commands/import_txt.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

struct LoadedSource {
    core::ImportedDocument doc;
    std::string file_name;  // the last path component, "未命名" when there is none or it is not UTF-8
};

// The largest document file read for an import: the whole file is held in
// memory while its reader works.
inline constexpr std::uint64_t MAX_IMPORT_SOURCE_BYTES = store::MAX_PICKED_FILE_BYTES;

// "not_found" when the file is missing, "limit" past MAX_IMPORT_SOURCE_BYTES,
// "io" when it cannot be read or is no regular file, "parse" with the
// reader's message when the reader refuses it. The file is opened without
// blocking, so a FIFO or a device never hangs the import.
store::AppResult<LoadedSource> load_import_source(std::string_view source_path);

using ImportPreviewChapter = PreviewChapter;

struct ImportPreview {
    std::string source_path;
    std::string file_name;
    std::string kind;
    std::string title;
    std::string author;
    std::string language;
    std::string description;
    std::string publisher;
    std::string date;
    std::string isbn;
    std::uint64_t chapter_count = 0;
    std::uint64_t total_words = 0;
    std::uint64_t images = 0;
    std::vector<ImportPreviewChapter> chapters;  // all of them
    std::vector<std::string> warnings;
    std::vector<std::string> doubts;  // the commit needs `importAnyway` for these
};

inline constexpr std::size_t IMPORT_PREVIEW_CHARS = 80;

ImportPreview build_import_preview(std::string_view source_path, std::string_view file_name, std::string_view kind,
                                   const core::ImportedDocument& doc);
void write_import_preview(core::json::Writer& w, const ImportPreview& p);
Answer respond_import_preview(const store::AppResult<ImportPreview>& outcome);

// Loads the file and previews it under the command's kind.
store::AppResult<ImportPreview> run_import_preview(std::string_view source_path, std::string_view kind);

// Steps "parse" and "write" of a document import and its result: resolves the
// title and author, writes the document with the store's writer (which takes
// the database lock step by step) and answers the writer's counts. Once
// `stop` is requested the import ends between two steps, leaves nothing
// behind and answers "cancelled" "已取消导入".
store::AppResult<TaskResult> commit_imported_document(const std::string& task_id, const core::ImportedDocument& doc,
                                                      const ImportOptions& options, store::AppState& state,
                                                      std::string_view kind, std::stop_token stop = {});

// The whole commit: task id, step "read", loading, then the above.
// `task` (the registry's entry of a window call) gives the task id and the
// cancel; without it the import makes its own id and is never cancelled.
// A file whose text reads doubtfully (ImportedDocument::doubts) is refused
// ("low_confidence", with the doubts) unless `import_anyway` says the user
// has seen them.
store::AppResult<TaskResult> run_import_commit(std::string_view source_path, const ImportOptions& options,
                                               store::AppState& state, std::string_view kind,
                                               const TaskScope* task = nullptr, bool import_anyway = false);

// A writer's failure as the commit answers it: "cancelled" for a stopped
// import, else "import" with the writer's message.
store::AppError import_failure(std::string message);

}  // namespace kordo::app
