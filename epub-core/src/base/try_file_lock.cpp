/*
 * Takes an exclusive flock without blocking when constructed, and gives it up by closing the
 * descriptor.
 */
#include "epub-core/src/base/try_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kordo::core {

TryFileLock::TryFileLock(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        // Otherwise the destructor would close it again.
        fd_ = -1;
    }
}

TryFileLock::~TryFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kordo::core
