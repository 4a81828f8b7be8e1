/*
 * Guards against a second instance with a non-blocking flock on a file that is created when
 * missing and left in place afterwards. The lock, not the file's existence, is what counts, so a
 * leftover file does no harm.
 */
#include "platform/src/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace kordo::platform {

std::filesystem::path instance_lock_path(std::string_view name) {
    std::filesystem::path dir;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
        dir = run;
    } else {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
    }
    return dir / std::string(name);
}

InstanceLock acquire_instance_lock(std::string_view name) {
    const auto path = instance_lock_path(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return InstanceLock::unavailable;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Closing the descriptor would release the lock.
    if (rc == 0) return InstanceLock::acquired;  // fd deliberately kept open
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? InstanceLock::already_running : InstanceLock::unavailable;
}

}  // namespace kordo::platform
