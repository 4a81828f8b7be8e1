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

#include "epub-core/src/base/file_bytes.hpp"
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
// earlier entry. The descriptor (read-write, close-on-exec), or the errno.
std::expected<int, int> create_new_file(const std::filesystem::path& path, mode_t mode);

// SHA-256 of what an open file holds, read from its start; `name` is for messages.
core::Result<std::string> sha256_fd(int fd, std::string_view name);

// An open folder that the update keeps its own files in. Everything below it
// is reached through the handle, one name at a time, never through a link:
// folders are opened O_DIRECTORY|O_NOFOLLOW, new files created O_EXCL|O_NOFOLLOW,
// so that a name swapped for a link between two steps leads nowhere. Errors
// are errno values.
class Folder {
public:
    Folder() = default;
    explicit Folder(int fd) : fd_(fd) {}
    ~Folder();
    Folder(Folder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Folder& operator=(Folder&& o) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The folder at `path` itself, following links there (the caller's own
    // choice of folder); with `create`, made first when missing.
    static std::expected<Folder, int> open(const std::filesystem::path& path, bool create);

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // The folder `rel` below this one, each part opened without following a
    // link. With `create`, missing parts are made, and whatever other than a
    // folder stands at a part's name (a link, a file) is removed first.
    std::expected<Folder, int> sub(const std::filesystem::path& rel, bool create) const;
    // Removes whatever stands at `name` (a folder with all it holds; a link
    // itself, never what it leads to). 0, or the errno; nothing there is no error.
    int remove(std::string_view name) const;
    // A new file at `name`, read-write, close-on-exec: what stood there is
    // removed first and the file created O_EXCL|O_NOFOLLOW.
    std::expected<int, int> create_file(std::string_view name, mode_t mode) const;
    // A regular file at `name` opened for reading, without following a link
    // and without waiting on a FIFO; `odd` as for open_regular_file.
    std::expected<int, int> open_file(std::string_view name, std::string* odd = nullptr) const;
    // Renames `from` over `to`, both names in this folder; 0 or the errno.
    int rename(std::string_view from, std::string_view to) const;
    // Flushes the folder's entries to disk.
    void sync() const;
    // What stands at `name` (not followed), as odd_entry_kind says it.
    std::optional<std::string> odd_entry(std::string_view name) const;

private:
    int fd_ = -1;
};

// As read_own_file, for the file `name` in `dir`.
core::Result<std::optional<std::string>> read_own_file_at(const Folder& dir, std::string_view name, std::size_t limit);

// Writes `text` under a temporary name in `dir` and renames it to `name`, so
// that the file is there whole or not at all, also after a power loss.
// 0, or the errno.
int write_whole_at(const Folder& dir, std::string_view name, std::string_view text);

using core::link_below;

// A plan path as a relative file-system path: no absolute path, drive, ".."
// or empty result; "/" and "\" both separate, empty and "." segments are skipped.
core::Result<std::filesystem::path> validate_plan_path(std::string_view path);

}  // namespace kordo::update
