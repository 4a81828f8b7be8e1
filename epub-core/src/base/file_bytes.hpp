#pragma once
// Reading a whole file the program was handed, and writing bytes out whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kordo::core {

// The file's bytes, or the errno of the failed step (EISDIR for a folder).
std::expected<std::vector<std::uint8_t>, int> read_file_bytes(const std::filesystem::path& path);

// Writes every byte to `fd`, going on after short writes and interruptions;
// the errno of a failed write.
std::expected<void, int> write_all_fd(int fd, std::string_view bytes);

}  // namespace kordo::core
