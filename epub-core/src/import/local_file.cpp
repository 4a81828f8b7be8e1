/*
 * Resolves paths to their real location, decides by path components whether they lie strictly
 * under a root folder, and reads regular files whole up to a byte limit. Both readers end in
 * read_open, which takes an already resolved path and judges the open descriptor rather than the
 * name, so a change on disk between resolving and opening does not alter what is checked. With a
 * root given, containment is tested twice: on the resolved path before opening and on the
 * descriptor's path afterwards. Failures come back as short reasons fit for a warning.
 */
#include "epub-core/src/import/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include "epub-core/src/base/os_error.hpp"

namespace kordo::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view OUTSIDE = "不在文档所在的文件夹内";

// The path made absolute, "." and ".." resolved and the links of its existing
// part followed.
std::optional<fs::path> resolved(std::string_view p) {
    // The system calls stop at a NUL, so the path checked and the path opened could differ.
    if (p.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    const fs::path abs = fs::absolute(p.empty() ? fs::path(".") : fs::path(std::string(p)), ec);
    if (ec) return std::nullopt;
    // Unlike canonical, this accepts a missing tail, so a file that does not exist still resolves
    // and fails only when opened.
    fs::path out = fs::weakly_canonical(abs, ec);
    if (ec) return std::nullopt;
    return out;
}

std::vector<fs::path> parts(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
        // A trailing slash yields an empty last component; dropping it makes "/a/b/" and "/a/b"
        // compare equal.
        if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
}

bool strictly_inside(const fs::path& root, const fs::path& p) {
    const auto r = parts(root);
    const auto q = parts(p);
    // With root "/a/b", "/a/b/c" passes, while "/a/bc" fails because whole components are
    // compared, and the root itself fails on size. The size test must come first: it keeps
    // std::equal from running past the end of q.
    return q.size() > r.size() && std::equal(r.begin(), r.end(), q.begin());
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Where the open file really lies; none when the system cannot tell.
std::optional<fs::path> open_file_path(int fd) {
    std::array<char, PATH_MAX> buf{};
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // readlink cuts a long target silently and adds no terminator, so a full buffer counts as
    // truncated.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<std::string> resolve_inside(std::string_view root, std::string_view path) {
    const auto base = resolved(root);
    const auto target = resolved(path);
    if (!base || !target || !strictly_inside(*base, *target)) return std::nullopt;
    return target->string();
}

namespace {

// Opens and reads `path`; with `root`, what was opened must lie inside it.
Result<std::string> read_open(const fs::path& path, std::size_t max_bytes, const fs::path* root) {
    // O_NOFOLLOW refuses a link put at the final name after resolving; O_NONBLOCK keeps a FIFO
    // without a writer from stalling the open before fstat can reject it.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file_text(st.st_mode));
    // 32 << 20 reads "32 MiB", while 1000 is given in bytes.
    const std::string too_big = max_bytes % (std::size_t{1} << 20) == 0
                                    ? fmt::format("文件超过 {} MiB", max_bytes >> 20)
                                    : fmt::format("文件超过 {} 字节", max_bytes);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(too_big);
    // A folder on the way may have been swapped for a link since the path was
    // resolved: what was opened must itself lie inside.
    if (root) {
        if (auto real = open_file_path(fd.get()); real && !strictly_inside(*root, *real)) {
            return fail(std::string(OUTSIDE));
        }
    }

    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 1 << 16> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(too_big);
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::string not_a_regular_file_text(unsigned mode) {
    if (S_ISDIR(mode)) return "是一个文件夹，不是文件";
    if (S_ISFIFO(mode)) return "是一个管道（FIFO），不是普通文件";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "是一个设备文件，不是普通文件";
    if (S_ISSOCK(mode)) return "是一个套接字，不是普通文件";
    return "不是普通文件";
}

std::optional<std::string> non_regular_file_reason(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return not_a_regular_file_text(st.st_mode);
}

Result<std::string> read_file_inside(std::string_view root, std::string_view path, std::size_t max_bytes) {
    const auto base = resolved(root);
    const auto target = resolved(path);
    if (!base || !target || !strictly_inside(*base, *target)) return fail(std::string(OUTSIDE));
    // Passing the resolved target matters: the unresolved path could end in a link, which
    // read_open refuses.
    return read_open(*target, max_bytes, &*base);
}

Result<std::string> read_regular_file(std::string_view path, std::size_t max_bytes) {
    if (path.find('\0') != std::string_view::npos) return fail(os_error_text(ENOENT));
    // A final link is followed here: the user chose the path.
    std::error_code ec;
    // canonical requires the file to exist, so a missing one fails here.
    fs::path target = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) return fail(os_error_text(ec.value()));
    return read_open(target, max_bytes, nullptr);
}

}  // namespace kordo::core
