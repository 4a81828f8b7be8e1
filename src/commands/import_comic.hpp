#pragma once
// The comic page's two steps: the pictures of the chosen files handed to the
// front end as data URLs (nothing stored), and the pictures it cut handed
// back as Base64 slices, one page chapter each, committed as a comic book.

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

struct ComicSourceImage {
    std::string name;
    std::string mime;
    std::string ext;
    std::string data_url;  // "data:<mime>;base64,<bytes>"
};

struct ComicSliceInput {
    std::string name;
    std::string mime;
    std::string ext;
    std::string data_base64;
};

// Everything read for one call together; more is refused before reading.
inline constexpr std::uint64_t MAX_COMIC_SOURCE_BYTES = std::uint64_t{1} << 30;

store::AppResult<std::vector<ComicSourceImage>> extract_comic_sources(const std::vector<std::string>& source_paths);

// The pictures of one PDF file, for the comic page. Answers "import" with a
// message until PDF picture extraction is built.
store::AppResult<std::vector<ComicSourceImage>> pdf_comic_sources(std::string_view bytes);

store::AppResult<TaskResult> import_comic_slices_commit(std::string_view default_title,
                                                        const std::vector<ComicSliceInput>& slices,
                                                        const ImportOptions& options, store::AppState& state,
                                                        const TaskScope* task = nullptr);

core::Result<ComicSliceInput> read_comic_slice(const core::json::Value& v);

}  // namespace kordo::app
