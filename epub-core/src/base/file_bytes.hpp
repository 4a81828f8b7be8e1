#pragma once
// Reading a whole file the program was handed, and writing bytes out whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace kordo::core {

// Bytes seen as text, for the readers and writers that take a string_view.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The file's bytes, or the errno of the failed step (EISDIR for a folder).
std::expected<std::vector<std::uint8_t>, int> read_file_bytes(const std::filesystem::path& path);

// Writes every byte to `fd`, going on after short writes and interruptions;
// the errno of a failed write.
std::expected<void, int> write_all_fd(int fd, std::string_view bytes);

}  // namespace kordo::core
