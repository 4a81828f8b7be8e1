#pragma once
// Installed files: their digest, and the rule that keeps a plan's path inside
// the installation folder; and the files an update keeps for itself, which
// anyone who can write the data folder could have put there.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "epub-core/src/base/result.hpp"

namespace kordo::update {

// SHA-256 of the file's content, 64 lower-case hexadecimal digits. Only a
// regular file is read (a FIFO is refused at once, never waited on).
core::Result<std::string> sha256_file(const std::filesystem::path& path);

// Opens a regular file for reading without waiting on a FIFO or a device
// (those are refused at once with EINVAL), following a final link only when
// `follow`. The descriptor (close-on-exec, blocking), or the errno; `odd`, when
// given, names what stood there instead of a regular file.
std::expected<int, int> open_regular_file(const std::filesystem::path& path, bool follow, std::string* odd = nullptr);

// What stands at `path` (a link is not followed), in words, when it is
// something other than a regular file: "文件夹", "符号链接", "命名管道（FIFO）",
// "设备文件", "套接字". None for a regular file or when nothing is there.
std::optional<std::string> odd_entry_kind(const std::filesystem::path& path);

// The bytes of a small file the program keeps for itself: opened without
// following a link and without waiting, read only when it is a regular file of
// at most `limit` bytes. None when nothing is there; the error says what stands
// there instead ("是一个命名管道（FIFO），不是普通文件", "超过 N 字节").
core::Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path, std::size_t limit);

// Opens `path` for writing as a file of its own, new: whatever name stands there
// is removed first (a link or a second name of another file is only unlinked)
// and the file is created O_EXCL|O_NOFOLLOW, so nothing is written through an
// earlier entry. The descriptor (close-on-exec), or the errno.
std::expected<int, int> create_new_file(const std::filesystem::path& path, mode_t mode);

// The first entry from `base` down to `base / rel` (each existing one, `rel`'s
// last part included) that is a symbolic link; none when none is.
std::optional<std::filesystem::path> link_below(const std::filesystem::path& base, const std::filesystem::path& rel);

// A plan path as a relative file-system path: no absolute path, drive, ".."
// or empty result; "/" and "\" both separate, empty and "." segments are skipped.
core::Result<std::filesystem::path> validate_plan_path(std::string_view path);

}  // namespace kordo::update
