#pragma once
// Whole-file reads and writes for the commands, with the "io" error of the
// command interface ("文件操作失败：" + the system's text).

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "epub-store/src/app_error.hpp"

namespace kordo::store {

AppResult<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

// Creates the missing folders above the file, then writes it, replacing any
// file of that name.
AppResult<void> write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace kordo::store
