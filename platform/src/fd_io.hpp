#pragma once
// Writing to a file descriptor in full.

#include <cstddef>

namespace kordo::platform {

// Writes all of `len` bytes, retrying after EINTR; 0 on success, else the
// errno of the failed write (EIO for a write that wrote nothing). Safe to call
// in a forked child.
int write_all_fd(int fd, const void* buf, std::size_t len);

}  // namespace kordo::platform
