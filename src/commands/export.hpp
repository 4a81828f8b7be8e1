#pragma once
// The export commands: the options the front end sends, the result every
// export answers with, the EPUB export and the TXT export.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-core/src/epub.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/books.hpp"
#include "epub-store/src/chapters.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

struct ExportOptions {
    std::optional<std::string> format;
    bool include_cover_page = true;
    bool include_ncx = true;
    bool vertical = false;
    bool allow_font_override = true;
    std::string extra_css;
    bool embed_fonts = false;
    std::optional<bool> force_indent;

    bool operator==(const ExportOptions&) const = default;
};

// Reads the `options` object; absent keys keep their defaults, unknown keys are ignored.
core::Result<ExportOptions> read_export_options(const core::json::Value& v);

// "epub_apple" → Apple Books, "epub_font" → font embedding, anything else plain.
std::uint8_t epub_flavour(const std::optional<std::string>& format);
// The exports row's format name of a flavour: "epub", "epub_apple", "epub_font".
std::string_view epub_format_name(std::uint8_t flavour);

// The payload of an export's TaskResult; absent members are left out.
struct ExportResult {
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> chapters;
    std::string path;
    std::optional<std::vector<std::string>> warnings;
};
core::json::Value export_result_payload(const ExportResult& r);

// An installed font: its family name and file.
struct InstalledFont {
    std::string family;
    std::string path;
    std::uint32_t face_index = 0;
};

// The installed fonts named in a CSS font-family list, in the installed
// list's order; generic families are never looked up.
std::vector<core::EpubFontFile> resolve_font_files(std::string_view font_family,
                                                   const std::vector<InstalledFont>& installed);

// The book's metadata and chapters as the EPUB writer takes them.
core::EpubBook epub_book_of(const store::Book& book);
std::vector<core::EpubChapter> epub_chapters_of(const std::vector<store::Chapter>& chapters);
std::vector<core::EpubChapter> epub_chapters_of(std::vector<store::Chapter>&& chapters);

struct AssetRow {
    std::string rel_path;
    std::string mime;
};

// What an export reads of a book under one lock hold.
struct LoadedBook {
    store::Book book;
    std::vector<store::Chapter> chapters;
    std::optional<AssetRow> cover;
    std::vector<AssetRow> images;  // only when asked for
};

// The book, its chapters, its cover row and, with `with_images`, its image
// rows; "not_found" for an unknown book. The chapters come with their HTML
// alone with `with_images` (the books made from it), else with their plain
// text alone (the TXT export); without `with_texts`, with neither (an export
// that reads them a batch at a time).
store::AppResult<LoadedBook> load_for_export(store::AppState& state, std::string_view book_id, bool with_images,
                                             bool with_texts = true);

// A stored file of the book; none when its path would leave the book's folder
// or it cannot be read.
std::optional<std::vector<std::uint8_t>> read_book_file(const store::AppState& state, std::string_view book_id,
                                                        std::string_view rel_path);

// Records a finished export in the library (with `converted`, the book is
// marked converted in the same step) and, in the user's own configuration
// folder, as one this program wrote on this computer.
store::AppResult<void> record_export(store::AppState& state, std::string_view book_id, std::string_view format,
                                     std::string_view out_path, std::uint64_t bytes, bool converted = false);
// Whether the program wrote the export at `path` on this computer. The
// library's export records may be anyone's who writes the data folder, naming
// any file of the user's; a push offers from them only the files made here.
// The list is kept one file per library, the newest MAX_OWN_EXPORTS, by
// their paths' digests.
inline constexpr std::size_t MAX_OWN_EXPORTS = 200;
struct OwnExports {
    std::vector<std::string> digests;  // newest first
    bool holds(std::string_view path) const;
};
OwnExports own_exports(const store::AppState& state);

// Makes the folders above an export's target.
store::AppResult<void> create_parent_folders(const std::filesystem::path& target);
// Refuses a target inside the program's data folder, then makes its folder.
store::AppResult<void> prepare_target(const store::AppState& state, const std::filesystem::path& target);

// Every export runs as a task that may be cancelled: a cancelled export
// answers "cancelled" and leaves no file under the target's name.
store::AppResult<TaskResult> run_export_epub(store::AppState& state, std::string_view book_id,
                                             std::string_view out_path,
                                             const std::optional<ExportOptions>& options, const TaskScope& task);

// The whole TXT file of a book: header, separator, then each chapter.
std::string build_txt_export(const store::Book& book, const std::vector<store::Chapter>& chapters);

store::AppResult<TaskResult> run_export_txt(store::AppState& state, std::string_view book_id,
                                            std::string_view out_path, const TaskScope& task);

}  // namespace kordo::app
