#include "src/app/user_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "epub-core/src/base/unicode.hpp"
#include "epub-store/src/app_error.hpp"
#include "src/app/setup.hpp"

namespace kordo::app {

namespace fs = std::filesystem;

namespace {

// True when `folder` (or, while it is missing, the nearest folder above it) is
// `root` or lies below it, by device and inode, so that no second name of the
// data folder (a link, a bind mount) hides it.
bool inside(const fs::path& folder, const fs::path& root) {
    struct stat r {};
    if (::stat(root.c_str(), &r) != 0) return false;
    std::error_code ec;
    fs::path p = fs::absolute(folder, ec);
    if (ec) return false;
    p = p.lexically_normal();
    // Bounded by the path's own parts.
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && st.st_dev == r.st_dev && st.st_ino == r.st_ino) return true;
        if (!p.has_relative_path()) return false;
        p = p.parent_path();
    }
}

std::string place(const fs::path& p) { return core::to_valid_utf8(p.string()); }

}  // namespace

std::optional<fs::path> resolve_user_config_dir() { return resolve_base_dir("XDG_CONFIG_HOME", ".config"); }

core::Result<std::optional<update::Folder>> open_user_config(const fs::path& data_root, bool create) {
    const auto dir = resolve_user_config_dir();
    if (!dir) return core::fail(std::string("找不到个人配置目录（未设置 HOME 或 XDG_CONFIG_HOME）"));
    if (inside(*dir, data_root)) {
        return core::fail(fmt::format("个人配置目录 {} 位于数据目录之内，不能存放只属于你的设置", place(*dir)));
    }
    std::error_code ec;
    if (!create && !fs::exists(fs::symlink_status(*dir, ec))) return std::optional<update::Folder>();
    auto parent = update::Folder::open(dir->parent_path(), create);
    if (!parent) {
        if (!create && parent.error() == ENOENT) return std::optional<update::Folder>();
        return core::fail(fmt::format("无法打开个人配置目录 {}：{}", place(dir->parent_path()),
                                      store::io_error_text(parent.error())));
    }
    // The program's own folder is reached without following a link at its
    // name, and whatever else stands there is left as it is.
    struct stat at {};
    if (::fstatat(parent->fd(), dir->filename().c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(at.st_mode)) {
        return core::fail(fmt::format("无法使用个人配置目录 {}：它{}", place(*dir),
                                      S_ISLNK(at.st_mode) ? "是一个符号链接" : "不是文件夹"));
    }
    auto own = parent->sub(dir->filename(), create);
    if (!own) {
        if (!create && own.error() == ENOENT) return std::optional<update::Folder>();
        return core::fail(fmt::format("无法打开个人配置目录 {}：{}", place(*dir), store::io_error_text(own.error())));
    }
    struct stat st {};
    if (::fstat(own->fd(), &st) != 0) {
        return core::fail(fmt::format("无法读取个人配置目录 {}：{}", place(*dir), store::io_error_text(errno)));
    }
    if (st.st_uid != ::geteuid()) {
        return core::fail(fmt::format("个人配置目录 {} 不属于当前用户，不能存放只属于你的设置", place(*dir)));
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(own->fd(), st.st_mode & 0700) != 0) {
        return core::fail(fmt::format("无法把个人配置目录 {} 设为仅当前用户可用：{}", place(*dir),
                                      store::io_error_text(errno)));
    }
    return std::optional<update::Folder>(std::move(*own));
}

}  // namespace kordo::app
