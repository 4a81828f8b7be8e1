#include "epub-store/src/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kordo::store {

namespace {

// Closes the descriptor when the scope ends.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

AppResult<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(from_io_error(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(from_io_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(from_io_error(EISDIR));
    std::vector<std::uint8_t> out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_io_error(errno));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

AppResult<void> write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(from_io_error(ec));
    }
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return std::unexpected(from_io_error(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_io_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(f.fd) != 0) {
        f.fd = -1;
        return std::unexpected(from_io_error(errno));
    }
    f.fd = -1;
    return {};
}

}  // namespace kordo::store
