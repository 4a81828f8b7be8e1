#pragma once
// Reading a whole file the program was handed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

namespace kordo::core {

// The file's bytes, or the errno of the failed step (EISDIR for a folder).
std::expected<std::vector<std::uint8_t>, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace kordo::core
