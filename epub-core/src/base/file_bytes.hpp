#pragma once
// Reading a whole file the program was handed, writing bytes out whole, and
// finding links on the way to a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kordo::core {

// Bytes seen as text, for the readers and writers that take a string_view.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The file's bytes, or the errno of the failed step (EISDIR for a folder).
// With `stored`, a file of the data folder, which someone else may have
// written: a link at its name is not followed (ELOOP), a FIFO is not waited
// on, and anything but a regular file is refused (EINVAL).
std::expected<std::vector<std::uint8_t>, int> read_file_bytes(const std::filesystem::path& path, bool stored = false);

// A file of the data folder, which someone else may have written, opened for
// writing (with the extra open flags `how`, such as O_APPEND) and created when
// missing: never through a link at its name nor into a FIFO, a regular file
// only. The descriptor, or the errno (EINVAL for anything but a regular file).
std::expected<int, int> open_stored_for_writing(const std::filesystem::path& path, int how = 0);

// Creates or replaces such a file with `bytes`; the errno of a failed step.
std::expected<void, int> write_stored_file(const std::filesystem::path& path, std::string_view bytes);

// The first entry from `base` down to `base / rel` (each existing one, `rel`'s
// last part included) that is a symbolic link; none when none is.
std::optional<std::filesystem::path> link_below(const std::filesystem::path& base, const std::filesystem::path& rel);

// Makes sure the folder `base / rel` is reached without a link: each part of
// `rel` is opened from the one above it with O_DIRECTORY|O_NOFOLLOW (made
// first when missing and `create`), so a link someone put at a folder's name
// never takes the program's files elsewhere. `base` itself is followed: it
// is the caller's own choice. 0, or the errno: ELOOP where a link stands,
// ENOTDIR where something else than a folder does.
int stored_folder(const std::filesystem::path& base, const std::filesystem::path& rel, bool create);
// The folder so reached, open (read-only, close-on-exec): its descriptor, or the errno.
std::expected<int, int> open_stored_folder(const std::filesystem::path& base, const std::filesystem::path& rel,
                                           bool create);

// The file `base / rel` of the data folder, reached as stored_folder reaches
// its folder (each folder of `rel` opened from the one above it without
// following a link), so that a link put at any folder's name between a check
// and the step never takes the read, the write or the removal elsewhere: read
// as read_file_bytes(…, true) reads; opened for writing or written as
// open_stored_for_writing and write_stored_file do, the missing folders made;
// removed (a file or a link itself, never a folder; nothing there is no
// error). The errno of the failed step; EINVAL when `rel` names no file below
// `base`.
std::expected<std::vector<std::uint8_t>, int> read_stored_file(const std::filesystem::path& base,
                                                               const std::filesystem::path& rel);
std::expected<int, int> open_stored_for_writing(const std::filesystem::path& base, const std::filesystem::path& rel,
                                                int how = 0);
std::expected<void, int> write_stored_file(const std::filesystem::path& base, const std::filesystem::path& rel,
                                           std::string_view bytes);
int remove_stored_file(const std::filesystem::path& base, const std::filesystem::path& rel);

// Removes `base / rel` and everything below it as the data folder's own: the
// folders of `rel` are opened one from another without following a link, and
// the tree below is walked through folder handles, so a link put at any name,
// before or during the removal, is removed itself and never leads the removal
// elsewhere. `base` itself is followed (the caller's own choice). Nothing
// deeper than `MAX_REMOVED_DEPTH` folders below is removed (nor the folders
// holding it). 0 when nothing is left (or nothing was there), else the errno
// of the first failed step.
inline constexpr int MAX_REMOVED_DEPTH = 64;
int remove_stored_tree(const std::filesystem::path& base, const std::filesystem::path& rel);

// Writes every byte to `fd`, going on after short writes and interruptions;
// the errno of a failed write.
std::expected<void, int> write_all_fd(int fd, std::string_view bytes);

}  // namespace kordo::core
