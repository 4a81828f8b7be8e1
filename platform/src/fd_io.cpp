/*
 * Loops because one write may take only part of the buffer, as on pipes; the pointer and length
 * advance by what went through.
 */
#include "platform/src/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace kordo::platform {

int write_all_fd(int fd, const void* buf, std::size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace kordo::platform
