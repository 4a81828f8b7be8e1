#include "epub-update/src/apply/files.hpp"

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
        if (e == ELOOP && (extra & O_NOFOLLOW) && odd) *odd = kind_of(S_IFLNK);
        errno = e;
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (odd) *odd = kind_of(st.st_mode);
        ::close(fd);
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
    int fd = open_regular(path, 0, &odd);
    if (fd < 0 && !odd.empty())
        return core::fail(fmt::format("打开文件失败：{}：是一个{}，不是普通文件", path.string(), odd));
    if (fd < 0) return core::fail(fmt::format("打开文件失败：{}：{}", path.string(), core::os_error_text(errno)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(0x20000);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return core::fail(fmt::format("读取文件失败：{}：{}", path.string(), core::os_error_text(e)));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::array<std::uint8_t, 32> digest{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return core::to_hex(digest);
}

std::optional<std::string> odd_entry_kind(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return kind_of(st.st_mode);
}

core::Result<std::optional<std::string>> read_own_file(const fs::path& path, std::size_t limit) {
    std::string odd;
    int fd = open_regular(path, O_NOFOLLOW, &odd);
    if (fd < 0) {
        if (!odd.empty()) return core::fail(fmt::format("是一个{}，不是普通文件", odd));
        if (errno == ENOENT) return std::optional<std::string>();
        return core::fail(core::os_error_text(errno));
    }
    std::string text;
    std::vector<char> buf(0x10000);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return core::fail(core::os_error_text(e));
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return core::fail(fmt::format("超过 {} 字节", limit));
        }
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

std::expected<int, int> create_new_file(const fs::path& path, mode_t mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) return std::unexpected(errno);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

std::optional<fs::path> link_below(const fs::path& base, const fs::path& rel) {
    fs::path p = base;
    for (const auto& part : rel) {
        p /= part;
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return std::nullopt;  // nothing further exists
        if (S_ISLNK(st.st_mode)) return p;
    }
    return std::nullopt;
}

core::Result<fs::path> validate_plan_path(std::string_view raw) {
    std::string_view p = core::trim(raw);
    if (p.empty()) return core::fail("更新计划里有空的文件路径");
    if (p.front() == '/' || p.front() == '\\' || (p.size() > 1 && p[1] == ':'))
        return core::fail(fmt::format("更新计划里的路径必须是相对路径：{}", p));
    fs::path out;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = p.size();
        std::string_view seg = p.substr(start, end - start);
        if (seg == "..") return core::fail(fmt::format("更新计划里的路径不允许包含 ..：{}", p));
        if (!seg.empty() && seg != ".") out /= std::string(seg);
        start = end + 1;
    }
    if (out.empty()) return core::fail(fmt::format("更新计划里的路径不是有效的相对路径：{}", p));
    return out;
}

}  // namespace kordo::update
