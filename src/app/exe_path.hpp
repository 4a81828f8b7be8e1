#pragma once
// Where the running executable lies: the portable data folder and the crash
// log sit beside it.

#include <filesystem>
#include <optional>

namespace kordo::app {

// The executable's path from /proc/self/exe; none when it cannot be read.
std::optional<std::filesystem::path> executable_path();
// Its parent folder; none when the path is unknown or has no parent.
std::optional<std::filesystem::path> executable_dir();

}  // namespace kordo::app
