#pragma once
// The system's text for an error number, as every file error of the program
// shows it.

#include <string>

namespace kordo::core {

// A full disk (or quota) and a read-only one, as every road says them: the
// file system's and the database's alike.
inline constexpr const char* DISK_FULL_WORDS = "磁盘空间不足，请腾出空间后重试";
inline constexpr const char* READ_ONLY_WORDS = "磁盘或文件是只读的，无法写入";

// The failure in words (strerror text for rare ones), then " (os error N)".
std::string os_error_text(int errno_value);

}  // namespace kordo::core
