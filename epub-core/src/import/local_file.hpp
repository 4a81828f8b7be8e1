#pragma once
// Files that an imported document names beside itself (a page's pictures, the
// pages of a comic folder). The document may be hostile: what it names is
// read only when it resolves, after "..", and symbolic links, to a regular
// file inside the document's own folder, and only up to a size bound, so that
// it can neither pull private files into a book nor hang or exhaust the
// import on a FIFO or a device.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "epub-core/src/base/result.hpp"

namespace kordo::core {

inline constexpr std::size_t MAX_REFERENCED_FILE_BYTES = std::size_t{32} << 20;

// `path` (absolute, or relative to the working folder) with "." and ".."
// resolved and every symbolic link of its existing part followed; none when
// the result is not strictly inside `root` (resolved the same way; an empty
// root is the working folder). Nothing is opened.
std::optional<std::string> resolve_inside(std::string_view root, std::string_view path);

// The whole content of the regular file `path` names inside `root`. The file
// is opened without following a final link and without blocking, is checked
// to be a regular file still inside `root` once open, and is refused past
// `max_bytes`. The error is a short Chinese reason for a warning.
Result<std::string> read_file_inside(std::string_view root, std::string_view path,
                                     std::size_t max_bytes = MAX_REFERENCED_FILE_BYTES);

// What a path that is no regular file is instead, for the user: "是一个文件夹，
// 不是文件", "是一个管道（FIFO），不是普通文件", "是一个设备文件，不是普通文件"
// …; `mode` is the st_mode of its stat.
std::string not_a_regular_file_text(unsigned mode);

// That text for what `path` names (links followed) when it exists and is no
// regular file; none for a regular file or nothing at all.
std::optional<std::string> non_regular_file_reason(std::string_view path);

// The whole content of the regular file at `path` (a file the user chose),
// opened without blocking and refused past `max_bytes`; the same reasons.
Result<std::string> read_regular_file(std::string_view path, std::size_t max_bytes);

}  // namespace kordo::core
