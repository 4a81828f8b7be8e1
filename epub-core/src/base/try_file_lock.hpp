#pragma once
// An exclusive lock on a file (flock), taken without waiting and held until
// destroyed. The kernel drops it when its holder dies, so a lock nobody holds
// means nobody is at work.

#include <filesystem>

namespace kordo::core {

class TryFileLock {
public:
    // Creates the lock file (0600, never through a symbolic link) if needed.
    explicit TryFileLock(const std::filesystem::path& path);
    ~TryFileLock();
    TryFileLock(const TryFileLock&) = delete;
    TryFileLock& operator=(const TryFileLock&) = delete;
    bool held() const { return fd_ >= 0; }
    explicit operator bool() const { return held(); }

private:
    int fd_ = -1;
};

}  // namespace kordo::core
