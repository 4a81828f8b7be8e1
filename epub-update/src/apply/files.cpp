#include "epub-update/src/apply/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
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

core::Result<std::string> sha256_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
