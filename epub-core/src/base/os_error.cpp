#include "epub-core/src/base/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kordo::core {

std::string os_error_text(int errno_value) {
    char buf[256];
    const char* msg = strerror_r(errno_value, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, errno_value);
}

}  // namespace kordo::core
