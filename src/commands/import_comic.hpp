#pragma once
// The comic page's two steps: the pictures of the chosen files handed to the
// front end, as data URLs in a bounded answer or (as the window asks) checked
// and written as page files in a folder of their own under the data folder,
// and the pages it chose handed back (by those files, or as Base64 slices),
// one page chapter each, committed as a comic book.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "src/commands/import_options.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

// One picture of the chosen files, checked, lying in its page file.
struct ComicSourcePage {
    std::string name;
    std::string mime;
    std::string ext;
    std::string file;  // "FOLDER/NNNN.EXT" under the data folder's COMIC_SOURCES_DIR
    std::uint64_t size = 0;
};

struct ComicSources {
    std::vector<ComicSourcePage> pages;
    std::vector<std::string> warnings;  // a picture left out, each with its reason
};

// A page handed back: its picture either as a page file that
// extract_comic_sources wrote (`file`) or as Base64 text.
struct ComicSliceInput {
    std::string name;
    std::string mime;
    std::string ext;
    std::string data_base64;
    std::optional<std::string> file;
};

// Everything read for one call together; more is refused before reading.
inline constexpr std::uint64_t MAX_COMIC_SOURCE_BYTES = std::uint64_t{1} << 30;

// The folder, in the data folder, of every call's page files. A call's own
// folder goes once its pages are committed (or the call fails); one left
// behind by a window closed in between goes a day later.
inline constexpr std::string_view COMIC_SOURCES_DIR = "comic-sources";

// The answer of the extraction as data URLs, at most this long; a larger one
// is refused in words that point to the page files.
inline constexpr std::uint64_t MAX_COMIC_DATA_URL_BYTES = std::uint64_t{256} << 20;

// The pictures of the files, each checked as it is taken out (a PDF's one at
// a time) and written to a page file: no more than one picture is held at
// once. Sends "第 N/M 页" under the task's id and stops when it is cancelled,
// leaving no page file behind.
store::AppResult<ComicSources> extract_comic_pages(const std::vector<std::string>& source_paths,
                                                   const std::filesystem::path& data_root, const TaskScope& task);

// The same pictures as the JSON array of {name, mime, ext, dataUrl}, typed as
// their reader (or a loose file's extension) says and not checked (the slice
// import checks what comes back). Writes nothing.
store::AppResult<std::string> extract_comic_data_urls(const std::vector<std::string>& source_paths,
                                                      const TaskScope& task);

// The page file a slice names, when the name is one extract_comic_sources
// gives ("FOLDER/NNNN.EXT", each part of the form it writes); none otherwise.
std::optional<std::filesystem::path> comic_page_file(const std::filesystem::path& data_root, std::string_view ref);

store::AppResult<TaskResult> import_comic_slices_commit(std::string_view default_title,
                                                        const std::vector<ComicSliceInput>& slices,
                                                        const ImportOptions& options, store::AppState& state,
                                                        const TaskScope* task = nullptr);

core::Result<ComicSliceInput> read_comic_slice(const core::json::Value& v);

}  // namespace kordo::app
