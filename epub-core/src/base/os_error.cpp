/*
 * Turns an errno value into the words shown to the user, with the number kept at the end. Failures
 * common with files have fixed wording; for the rest words_for answers null and os_error_text
 * takes the system's own text.
 */
#include "epub-core/src/base/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kordo::core {

namespace {

// The failures a user meets with files, in words; the rest keep the system's text.
const char* words_for(int e) {
    switch (e) {
        case ENOENT: return "文件或文件夹不存在";
        case EACCES:
        case EPERM: return "没有访问权限";
        case ENOSPC: return DISK_FULL_WORDS;
        case EDQUOT: return "磁盘配额已用完";
        case EROFS: return READ_ONLY_WORDS;
        case EEXIST: return "同名的文件或文件夹已存在";
        case ENOTDIR: return "路径中有一段不是文件夹";
        case EISDIR: return "这是一个文件夹，不是文件";
        case ENOTEMPTY: return "文件夹不是空的";
        case ENAMETOOLONG: return "文件名或路径太长";
        case EBUSY:
        case ETXTBSY: return "文件正被其他程序使用";
        case EIO: return "磁盘读写出错";
        case EMFILE:
        case ENFILE: return "同时打开的文件太多";
        case EXDEV: return "不能跨磁盘移动";
        case ELOOP: return "路径中的链接太多或成环";
        case EFBIG: return "文件太大";
        default: return nullptr;
    }
}

}  // namespace

std::string os_error_text(int errno_value) {
    // ENOENT, which is 2 on Linux, comes out as "文件或文件夹不存在 (os error 2)".
    if (const char* words = words_for(errno_value)) return fmt::format("{} (os error {})", words, errno_value);
    char buf[256];
    // This is the GNU strerror_r: the text may lie in a fixed string instead of buf, so the
    // returned pointer is what must be read.
    const char* msg = strerror_r(errno_value, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, errno_value);
}

}  // namespace kordo::core
