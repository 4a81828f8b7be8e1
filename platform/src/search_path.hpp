#pragma once
// Where a program named without a folder is looked for: the folders of PATH
// that are absolute. An empty or relative entry names a folder relative to
// wherever the program was started (the data folder, a download folder), and
// whatever lies there must not run as the tool of that name.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kordo::platform {

// The absolute folders of `path_value` (a PATH text), in order.
std::vector<std::filesystem::path> absolute_path_folders(std::string_view path_value);
// Those of the environment's PATH; none when it is unset.
std::vector<std::filesystem::path> absolute_path_folders();

// The first `name` in those folders that is a file the user may run (links
// followed); none when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace kordo::platform
