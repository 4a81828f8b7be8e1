#include "src/commands/ocr/ocr_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/unicode.hpp"

namespace kordo::app {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    auto bytes = core::read_file_bytes(path, true);
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

int open_own_file(const std::filesystem::path& path, int how) {
    // Never through a link, nor into a FIFO, that someone put at the name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | how, 0644);
    if (fd < 0) return -errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    return fd;
}

int write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = open_own_file(path, 0);
    if (fd < 0) return -fd;
    int e = ::ftruncate(fd, 0) == 0 ? 0 : errno;
    if (!e)
        if (auto w = core::write_all_fd(fd, bytes); !w) e = w.error();
    if (::close(fd) != 0 && !e) e = errno;
    return e;
}

bool is_plain_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string path_text(const std::filesystem::path& path) { return core::to_valid_utf8(path.native()); }

}  // namespace kordo::app
