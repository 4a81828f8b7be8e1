#pragma once
// Small file steps shared by the OCR commands; errors are values or ignored
// where the caller treats the step as best effort.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kordo::app {

// The files these read and write mostly lie in the data folder, which someone
// else may have written: a link at a file's name is never followed, nor a
// FIFO waited on, and only regular files count.
// The whole file, or none when it cannot be read (a folder included).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// Creates or replaces the file; the errno on failure, 0 on success.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes);
// Whether the path is a regular file (links followed).
bool is_plain_file(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);
// Deletes a file or a folder with everything in it; errors ignored.
void remove_quietly(const std::filesystem::path& path);
// Removes `path`, a file or folder below the data folder `root`, as the data
// folder's own (core::remove_stored_tree): a link put in the place of any
// folder on the way, however late, never leads the removal elsewhere.
// Nothing is removed for a path outside `root`.
void remove_stored_quietly(const std::filesystem::path& root, const std::filesystem::path& path);
// A path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace kordo::app
