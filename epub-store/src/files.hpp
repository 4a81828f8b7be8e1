#pragma once
// Whole-file reads and writes for the commands, with the "io" error of the
// command interface ("文件操作失败：" + the system's text).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "epub-store/src/app_error.hpp"

namespace kordo::store {

// A file of a book's own (a picture, a snapshot), `file` as book_file names it
// below `books_dir`: reached from the data folder (the books folder's parent)
// through folder handles, one name at a time and never through a link, so a
// link put at the books folder or any folder below since book_file looked
// never takes the step elsewhere (core::read_stored_file and its kin). Read
// as a regular file only, without waiting on a FIFO.
AppResult<std::vector<std::uint8_t>> read_book_bytes(const std::filesystem::path& books_dir,
                                                     const std::filesystem::path& file);

// The largest file the user may pick for a document import: the whole file is
// held in memory while its reader works.
inline constexpr std::uint64_t MAX_PICKED_FILE_BYTES = std::uint64_t{1} << 30;

// The whole content of a file the user named (an import's source, a cover, a
// picture). Every such path goes through here: it is opened as a regular file
// only and without blocking, so a FIFO or a device never hangs the command and
// an endless one never exhausts memory. "not_found" with `missing_text` when
// nothing is there (with an empty `missing_text`, the "io" error of the
// system), "limit" "文件超过 N MiB，无法导入" past `max_bytes`, "io" when it
// cannot be read or is no regular file.
AppResult<std::string> read_picked_file(std::string_view path, std::uint64_t max_bytes,
                                        std::string_view missing_text = "文件不存在或已被移动");

// Creates the missing folders above the file, then writes it, replacing any
// regular file of that name; a link or anything else there is an error, never
// written through.
AppResult<void> write_book_bytes(const std::filesystem::path& books_dir, const std::filesystem::path& file,
                                 std::span<const std::uint8_t> bytes);
// Removes the file (or a link there itself); a failure is dropped.
void remove_book_file(const std::filesystem::path& books_dir, const std::filesystem::path& file);

// The folder `rel` below the data folder `root`, made when missing and
// reached without following a link at any folder's name (see
// core::stored_folder): `root / rel`, or "io" in words.
AppResult<std::filesystem::path> data_folder(const std::filesystem::path& root, const std::filesystem::path& rel);
// Those words, for a caller with errors of its own: a link is named as one.
std::string data_folder_words(const std::filesystem::path& root, const std::filesystem::path& rel, int errno_value);

}  // namespace kordo::store
