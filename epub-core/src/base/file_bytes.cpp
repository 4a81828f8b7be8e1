/*
 * Reads, writes and removes files through descriptors, checking what was opened rather than what a
 * path named a moment earlier. The functions taking one path guard its last name only. Those
 * taking `base` and `rel` walk down one folder handle at a time and do the final step relative to
 * the last handle, so renaming or relinking a folder meanwhile cannot redirect them. Both kinds
 * then share the same helpers for reading, opening and writing. Errors travel as errno values,
 * which is why errno is often copied before a close that could change it.
 */
#include "epub-core/src/base/file_bytes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace kordo::core {

namespace {

// Owns one descriptor. Moving leaves -1 behind, so it is closed once, and assignment is deleted
// because it would lose the descriptor already held.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole of the open file `fd`; with `stored`, a regular file only.
std::expected<std::vector<std::uint8_t>, int> read_open_file(int fd, bool stored) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (stored && !S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    std::vector<std::uint8_t> out;
    // The reported size only saves reallocations. The loop reads until end of file, so a file that
    // grows meanwhile or reports size 0 is still read whole.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// The file `name` of the open folder `dir` (AT_FDCWD for a path) opened for
// writing as open_stored_for_writing says.
std::expected<int, int> open_for_writing_at(int dir, const char* name, int how) {
    // O_NONBLOCK makes a FIFO without a reader fail at once instead of waiting. Nothing is
    // truncated here: the type is checked first, and a caller passing O_APPEND keeps the old
    // content.
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | how, 0644);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(EINVAL);
    }
    return fd;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, int> read_file_bytes(const std::filesystem::path& path, bool stored) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | (stored ? O_NOFOLLOW | O_NONBLOCK : 0))};
    if (f.fd < 0) return std::unexpected(errno);
    return read_open_file(f.fd, stored);
}

std::expected<void, int> write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // A write may take only part: if 4 of 10 bytes went out, the next round offers the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<int, int> open_stored_for_writing(const std::filesystem::path& path, int how) {
    return open_for_writing_at(AT_FDCWD, path.c_str(), how);
}

namespace {

// Empties the open file and writes `bytes`; closes it.
std::expected<void, int> write_whole_fd(int fd, std::string_view bytes) {
    // The descriptor is closed whatever happens, and the first error is the one returned. A
    // failing close counts too, since some file systems report a delayed write error only there.
    int e = ::ftruncate(fd, 0) == 0 ? 0 : errno;
    if (!e)
        if (auto w = write_all_fd(fd, bytes); !w) e = w.error();
    if (::close(fd) != 0 && !e) e = errno;
    if (e) return std::unexpected(e);
    return {};
}

}  // namespace

std::expected<void, int> write_stored_file(const std::filesystem::path& path, std::string_view bytes) {
    const auto fd = open_stored_for_writing(path);
    if (!fd) return std::unexpected(fd.error());
    return write_whole_fd(*fd, bytes);
}

std::optional<std::filesystem::path> link_below(const std::filesystem::path& base, const std::filesystem::path& rel) {
    std::filesystem::path p = base;
    for (const auto& part : rel) {
        p /= part;
        struct stat st {};
        // lstat looks at the entry itself; stat would follow the link and hide it. With `rel`
        // "a/b", `base`/a is examined first, then `base`/a/b, but never `base` alone.
        if (::lstat(p.c_str(), &st) != 0) return std::nullopt;  // nothing further exists
        if (S_ISLNK(st.st_mode)) return p;
    }
    return std::nullopt;
}

// Between rounds `fd` is the deepest folder reached and the only descriptor held here. An empty
// `rel` yields `base` itself, and the caller must close the result.
std::expected<int, int> open_stored_folder(const std::filesystem::path& base, const std::filesystem::path& rel,
                                           bool create) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    for (const auto& part : rel) {
        if (part.empty() || part == ".") continue;
        // ".." would climb out of `base`, and openat ignores its folder handle when given an
        // absolute path.
        if (part == ".." || part.has_root_directory()) {
            ::close(fd);
            return std::unexpected(EINVAL);
        }
        // Without waiting on a FIFO someone put at a folder's name.
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is no failure: another process may have made the entry since the openat
            // above. The second openat, with the same flags, decides whether it is a real folder.
            if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
                const int e = errno;
                ::close(fd);
                return std::unexpected(e);
            }
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        }
        // Saved before fstatat and close can overwrite it; it has meaning only when `next` is
        // negative.
        int e = errno;
        // Linux says ENOTDIR for a link here too: told apart, for the words.
        struct stat st {};
        if (next < 0 && ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
        ::close(fd);
        if (next < 0) return std::unexpected(e);
        fd = next;
    }
    return fd;
}

int stored_folder(const std::filesystem::path& base, const std::filesystem::path& rel, bool create) {
    const auto fd = open_stored_folder(base, rel, create);
    if (!fd) return fd.error();
    ::close(*fd);
    return 0;
}

namespace {

// The folder of `rel`'s last part, opened below `base` as open_stored_folder
// does, and that part's name; EINVAL when `rel` names no file below `base`.
struct StoredPlace {
    Fd dir;
    std::string name;
};
std::expected<StoredPlace, int> stored_place(const std::filesystem::path& base, const std::filesystem::path& rel,
                                             bool create) {
    const std::filesystem::path name = rel.filename();
    // A trailing slash, as in "a/", leaves an empty filename and is refused here. A ".." further
    // up is refused by open_stored_folder.
    if (rel.empty() || rel.is_absolute() || name.empty() || name == "." || name == "..")
        return std::unexpected(EINVAL);
    auto dir = open_stored_folder(base, rel.parent_path(), create);
    if (!dir) return std::unexpected(dir.error());
    return StoredPlace{Fd{*dir}, name.native()};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, int> read_stored_file(const std::filesystem::path& base,
                                                               const std::filesystem::path& rel) {
    auto place = stored_place(base, rel, false);
    if (!place) return std::unexpected(place.error());
    Fd f{::openat(place->dir.fd, place->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (f.fd < 0) return std::unexpected(errno);
    return read_open_file(f.fd, true);
}

std::expected<int, int> open_stored_for_writing(const std::filesystem::path& base, const std::filesystem::path& rel,
                                                int how) {
    auto place = stored_place(base, rel, true);
    if (!place) return std::unexpected(place.error());
    return open_for_writing_at(place->dir.fd, place->name.c_str(), how);
}

std::expected<void, int> write_stored_file(const std::filesystem::path& base, const std::filesystem::path& rel,
                                           std::string_view bytes) {
    const auto fd = open_stored_for_writing(base, rel);
    if (!fd) return std::unexpected(fd.error());
    return write_whole_fd(*fd, bytes);
}

int remove_stored_file(const std::filesystem::path& base, const std::filesystem::path& rel) {
    auto place = stored_place(base, rel, false);
    // A missing folder on the way means the file is already gone, so this counts as success.
    if (!place) return place.error() == ENOENT ? 0 : place.error();
    if (::unlinkat(place->dir.fd, place->name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

namespace {

// Removes the entry `name` of the open folder `dir`: a file or a link goes at
// once; a folder is opened (no link followed) and emptied first.
int remove_entry_at(int dir, const char* name, int depth) {
    // Unlinking first, without asking for the type, leaves no gap in which the entry could be
    // swapped. Linux answers EISDIR for a folder and POSIX allows EPERM; if EPERM had another
    // cause, the O_DIRECTORY open below fails and its error is returned.
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    // Each level keeps a folder open during the recursion, so the limit also bounds descriptors
    // and stack. The starting entry has depth 0; a folder met at depth 64 stays, and so do its
    // parents.
    if (depth >= MAX_REMOVED_DEPTH) return ELOOP;
    const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (sub < 0) return errno == ENOENT ? 0 : errno;
    // On success the stream owns `sub` and closedir closes it; only after a failure must it be
    // closed by hand.
    DIR* d = ::fdopendir(sub);
    if (!d) {
        const int e = errno;
        ::close(sub);
        return e;
    }
    // The names first: removing while reading may skip entries.
    std::vector<std::string> names;
    while (const dirent* ent = ::readdir(d)) {
        const std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    // One failure does not stop the others from being removed, but the folder is then not empty,
    // so its own removal is skipped and the first error returned.
    int first = 0;
    for (const auto& n : names) {
        const int e = remove_entry_at(::dirfd(d), n.c_str(), depth + 1);
        if (e && !first) first = e;
    }
    ::closedir(d);
    if (first) return first;
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

int remove_stored_tree(const std::filesystem::path& base, const std::filesystem::path& rel) {
    std::vector<std::string> parts;
    for (const auto& part : rel) {
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.has_root_directory()) return EINVAL;
        parts.push_back(part.native());
    }
    // With no part left, as for "." or an empty path, the target would be `base` itself.
    if (parts.empty()) return EINVAL;
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    // Stops before the last part, which is passed on by name: "a/b/c" opens a and b, and c is
    // removed as an entry of b, even if it is a link.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        const int e = errno;
        ::close(fd);
        // Nothing there is nothing to remove; a link or a file there is not
        // the way to it.
        if (next < 0) return e == ENOENT ? 0 : e;
        fd = next;
    }
    const int e = remove_entry_at(fd, parts.back().c_str(), 0);
    ::close(fd);
    return e;
}

}  // namespace kordo::core
