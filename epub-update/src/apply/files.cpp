/*
 * Opens, hashes, reads, writes and removes files through POSIX descriptors, and turns plan paths
 * into relative ones. Readers check the file type with fstat on the descriptor they already hold,
 * so what was checked is what gets read, even if the name changes meanwhile. Folder methods
 * resolve single names against an open directory descriptor, and `sub` walks down one part at a
 * time. Failures travel as errno values in the lower layer and become messages in the functions
 * that return core::Result. A small file is replaced by writing a temporary beside it and
 * renaming.
 */
#include "epub-update/src/apply/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/unicode.hpp"

namespace kordo::update {

namespace fs = std::filesystem;

namespace {

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "文件夹";
    if (S_ISLNK(mode)) return "符号链接";
    if (S_ISFIFO(mode)) return "命名管道（FIFO）";
    if (S_ISSOCK(mode)) return "套接字";
    return "设备文件";
}

// Opens for reading without waiting on a FIFO or a device; only a regular file
// is kept open (blocking again). The errno, or -1 with `odd` set to what was found.
int open_regular(const fs::path& path, int extra, std::string* odd) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra);
    if (fd < 0) {
        int e = errno;
        // With O_NOFOLLOW, ELOOP is how open reports a link as the last part. Without that flag it
        // means too long a chain of links, so `odd` stays untouched.
        if (e == ELOOP && (extra & O_NOFOLLOW) && odd) *odd = kind_of(S_IFLNK);
        // Building the string above may change errno, so the saved value is put back for the
        // callers, which read errno right after the return.
        errno = e;
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (odd) *odd = kind_of(st.st_mode);
        ::close(fd);
        // Set after the close, which could overwrite errno itself.
        errno = EINVAL;
        return -1;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::expected<int, int> open_regular_file(const fs::path& path, bool follow, std::string* odd) {
    int fd = open_regular(path, follow ? 0 : O_NOFOLLOW, odd);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

core::Result<std::string> sha256_file(const fs::path& path) {
    std::string odd;
    // No O_NOFOLLOW here: a link to a regular file is hashed through to its target.
    int fd = open_regular(path, 0, &odd);
    // Tested before the plain errno case, because a refused type also sets EINVAL, whose text
    // would say nothing about what was found.
    if (fd < 0 && !odd.empty())
        return core::fail(fmt::format("打开文件失败：{}：是一个{}，不是普通文件", path.string(), odd));
    if (fd < 0) return core::fail(fmt::format("打开文件失败：{}：{}", path.string(), core::os_error_text(errno)));
    auto digest = sha256_fd(fd, path.string());
    ::close(fd);
    return digest;
}

core::Result<std::string> sha256_fd(int fd, std::string_view name) {
    // The offset belongs to the open file, so it must be rewound before hashing. It is left at the
    // end afterwards: a caller that wants to read the content must seek back first.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return core::fail(fmt::format("读取文件失败：{}：{}", name, core::os_error_text(errno)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(0x20000);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal that interrupts the read before any byte arrives is no failure; the same
            // read is tried again.
            if (errno == EINTR) continue;
            return core::fail(fmt::format("读取文件失败：{}：{}", name, core::os_error_text(errno)));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return core::to_hex(digest);
}

std::optional<std::string> odd_entry_kind(const fs::path& path) {
    struct stat st{};
    // Every lstat failure gives none, not just a missing entry, so an empty result does not prove
    // that a regular file exists.
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return kind_of(st.st_mode);
}

namespace {

// Reads all of `fd` (closed here) up to `limit` bytes.
core::Result<std::optional<std::string>> read_limited(int fd, std::size_t limit) {
    std::string text;
    std::vector<char> buf(0x10000);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno before the message is built.
            int e = errno;
            ::close(fd);
            return core::fail(core::os_error_text(e));
        }
        if (n == 0) break;
        // Checked before appending, so `text` never grows past the limit. With a limit of 100, a
        // file of exactly 100 bytes passes and one of 101 fails.
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return core::fail(fmt::format("超过 {} 字节", limit));
        }
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

// Shared end of both own-file readers. A missing file yields an empty optional, while an existing
// file of zero bytes yields an empty string, so callers can tell the two apart. An `fd` with a
// value is handed to read_limited, which closes it.
core::Result<std::optional<std::string>> opened_own_file(std::expected<int, int> fd, const std::string& odd,
                                                         std::size_t limit) {
    if (!fd) {
        if (!odd.empty()) return core::fail(fmt::format("是一个{}，不是普通文件", odd));
        if (fd.error() == ENOENT) return std::optional<std::string>();
        return core::fail(core::os_error_text(fd.error()));
    }
    return read_limited(*fd, limit);
}

}  // namespace

core::Result<std::optional<std::string>> read_own_file(const fs::path& path, std::size_t limit) {
    std::string odd;
    int fd = open_regular(path, O_NOFOLLOW, &odd);
    return opened_own_file(fd < 0 ? std::expected<int, int>(std::unexpected(errno)) : fd, odd, limit);
}

std::expected<int, int> create_new_file(const fs::path& path, mode_t mode) {
    // unlink refuses a folder with EISDIR or EPERM. Those pass on to the open below, where O_EXCL
    // fails with EEXIST, so a folder at this path is never removed and the caller gets an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) return std::unexpected(errno);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Nothing the update makes is nested this deep; a planted tree may be.
constexpr int MAX_REMOVE_DEPTH = 256;

// Tries a plain unlink first, which also removes a link without touching its target. Only when
// that reports EISDIR or EPERM is the name treated as a folder, emptied recursively and then
// removed. An entry that vanishes on the way counts as removed.
int remove_at(int dirfd, const char* name, int depth) {
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    // The starting call has depth 0, so folders at depths 0 to 255 are opened and one at 256 ends
    // in ELOOP. Each level keeps a descriptor open and uses stack, which this bounds.
    if (depth >= MAX_REMOVE_DEPTH) return ELOOP;
    int sub = ::openat(dirfd, name, FOLDER_FLAGS);
    if (sub < 0) return errno == ENOENT ? 0 : errno;
    // On success the stream owns `sub` and closedir closes it; only the failure branch may close
    // it by hand.
    DIR* d = ::fdopendir(sub);
    if (!d) {
        int e = errno;
        ::close(sub);
        return e;
    }
    int err = 0;
    // Names are collected before anything is deleted, since POSIX leaves it unspecified whether
    // readdir still returns entries changed during the scan.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    // One failure does not stop the loop: the remaining entries are still removed, and the first
    // error is the one reported.
    for (const auto& n : names)
        if (int e = remove_at(::dirfd(d), n.c_str(), depth + 1); e && !err) err = e;
    ::closedir(d);
    // If a child could not be removed this fails too, but the child's earlier error is kept
    // because it names the cause.
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !err) err = errno;
    return err;
}

}  // namespace

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

Folder& Folder::operator=(Folder&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        // The source gives up its descriptor, otherwise both destructors would close the same
        // number.
        o.fd_ = -1;
    }
    return *this;
}

std::expected<Folder, int> Folder::open(const fs::path& path, bool create) {
    if (create) {
        std::error_code ec;
        // The error is ignored on purpose of flow: if the folder is still not there, the open
        // below reports why.
        fs::create_directories(path, ec);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Folder(fd);
}

std::expected<Folder, int> Folder::sub(const fs::path& rel, bool create) const {
    if (fd_ < 0) return std::unexpected(EBADF);
    // The walk starts from a duplicate, so `here` can close its descriptor at each step while this
    // object keeps its own. An empty `rel` simply returns that duplicate.
    int cur = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (cur < 0) return std::unexpected(errno);
    Folder here(cur);
    for (const auto& part : rel) {
        const std::string name = part.string();
        // These parts are skipped, not followed: "a/../b" leads to "a/b", and a leading "/" does
        // not leave this folder.
        if (name.empty() || name == "." || name == ".." || name == "/") continue;
        // Only EEXIST needs work here. After any other mkdirat failure the openat below decides
        // and supplies the errno.
        if (create && ::mkdirat(here.fd(), name.c_str(), 0700) != 0 && errno == EEXIST) {
            struct stat st{};
            if (::fstatat(here.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
                if (int e = remove_at(here.fd(), name.c_str(), 0)) return std::unexpected(e);
                // EEXIST is accepted because something may have created the name since the
                // removal; openat with O_DIRECTORY and O_NOFOLLOW still refuses anything but a
                // real folder.
                if (::mkdirat(here.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
            }
        }
        int next = ::openat(here.fd(), name.c_str(), FOLDER_FLAGS);
        if (next < 0) return std::unexpected(errno);
        // The move assignment closes the parent level, which is no longer needed once the child is
        // open.
        here = Folder(next);
    }
    return here;
}

int Folder::remove(std::string_view name) const {
    if (fd_ < 0) return EBADF;
    return remove_at(fd_, std::string(name).c_str(), 0);
}

std::expected<int, int> Folder::create_file(std::string_view name, mode_t mode) const {
    if (fd_ < 0) return std::unexpected(EBADF);
    // The copy supplies the terminating zero that a string_view does not promise and the system
    // calls need.
    const std::string n(name);
    if (::unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        return std::unexpected(errno);
    int fd = ::openat(fd_, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

std::expected<int, int> Folder::open_file(std::string_view name, std::string* odd) const {
    if (fd_ < 0) return std::unexpected(EBADF);
    int fd = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        int e = errno;
        // No flag test is needed as in open_regular, since O_NOFOLLOW is part of this open.
        if (e == ELOOP && odd) *odd = kind_of(S_IFLNK);
        return std::unexpected(e);
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (odd) *odd = kind_of(st.st_mode);
        ::close(fd);
        return std::unexpected(EINVAL);
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int Folder::rename(std::string_view from, std::string_view to) const {
    if (fd_ < 0) return EBADF;
    return ::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) == 0 ? 0 : errno;
}

void Folder::sync() const {
    if (fd_ >= 0) (void)::fsync(fd_);
}

std::optional<std::string> Folder::odd_entry(std::string_view name) const {
    struct stat st{};
    if (fd_ < 0 || ::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode))
        return std::nullopt;
    return kind_of(st.st_mode);
}

core::Result<std::optional<std::string>> read_own_file_at(const Folder& dir, std::string_view name, std::size_t limit) {
    std::string odd;
    auto fd = dir.open_file(name, &odd);
    return opened_own_file(fd, odd, limit);
}

int write_whole_at(const Folder& dir, std::string_view name, std::string_view text) {
    // A temporary left by an interrupted run does no harm to the next one, as create_file unlinks
    // it first.
    const std::string tmp = std::string(name) + ".tmp";
    auto created = dir.create_file(tmp, 0600);
    if (!created) return created.error();
    const int fd = *created;
    int err = 0;
    if (auto w = core::write_all_fd(fd, text); !w) err = w.error();
    // The content must reach the disk before the rename; otherwise a power loss could leave the
    // new name pointing at incomplete data.
    if (!err && ::fsync(fd) != 0) err = errno;
    // Runs even after an error so the descriptor is not leaked, and reports its own failure only
    // when there was none before.
    if (::close(fd) != 0 && !err) err = errno;
    if (!err) err = dir.rename(tmp, name);
    // Any failure up to and including the rename leaves an earlier file at `name` as it was; only
    // the temporary is dropped.
    if (err) {
        (void)::unlinkat(dir.fd(), tmp.c_str(), 0);
        return err;
    }
    dir.sync();
    return 0;
}

core::Result<fs::path> validate_plan_path(std::string_view raw) {
    std::string_view p = core::trim(raw);
    if (p.empty()) return core::fail("更新计划里有空的文件路径");
    // The second test catches drive forms such as "C:\x" and "C:x", which a POSIX path would take
    // for ordinary names.
    if (p.front() == '/' || p.front() == '\\' || (p.size() > 1 && p[1] == ':'))
        return core::fail(fmt::format("更新计划里的路径必须是相对路径：{}", p));
    fs::path out;
    std::size_t start = 0;
    // `<=` lets the loop see the empty segment after a trailing separator; `start` then becomes
    // size + 1 and ends it. For "a\./b" the segments are "a", "." and "b", giving "a/b".
    while (start <= p.size()) {
        std::size_t end = p.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = p.size();
        std::string_view seg = p.substr(start, end - start);
        if (seg == "..") return core::fail(fmt::format("更新计划里的路径不允许包含 ..：{}", p));
        if (!seg.empty() && seg != ".") out /= std::string(seg);
        start = end + 1;
    }
    // Reached by input made only of skipped segments, such as "." or "./".
    if (out.empty()) return core::fail(fmt::format("更新计划里的路径不是有效的相对路径：{}", p));
    return out;
}

}  // namespace kordo::update
