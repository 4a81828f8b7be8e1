/*
 * Opens folders that belong to the user alone and keeps a small JSON object of text settings in
 * one of them. Each such folder passes through open_private_folder, which judges its place, kind
 * and owner, narrows its mode and hands back an open handle. The settings are then read and
 * written through that handle, not by looking the path up again. Writers hold an exclusive lock
 * across reading, changing and replacing the file; readers take no lock. The web view folders use
 * the same gate, but only their paths are handed out.
 */
#include "src/app/user_config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <tuple>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-store/src/app_error.hpp"
#include "src/app/setup.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
namespace json = core::json;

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
    // parent_path only cuts the last part off the text, so "." and ".." are folded first:
    // /a/b/../c is climbed as /a/c, /a and /.
    p = p.lexically_normal();
    // Bounded by the path's own parts.
    for (;;) {
        struct stat st {};
        // A part that does not exist yet fails the stat and the climb goes on. For a root of /data
        // and a folder /data/x/new where "new" is missing, "new" fails, x differs and /data
        // matches.
        if (::stat(p.c_str(), &st) == 0 && st.st_dev == r.st_dev && st.st_ino == r.st_ino) return true;
        // "/" has been compared by now. Its parent_path is "/" again, so without this exit the
        // loop would not end.
        if (!p.has_relative_path()) return false;
        p = p.parent_path();
    }
}

// For messages only: a path may hold bytes that are not UTF-8, and the repaired text need not open
// the same file.
std::string place(const fs::path& p) { return core::to_valid_utf8(p.string()); }

// A few addresses; anything longer was not written by the program.
constexpr std::size_t MAX_USER_SETTINGS = 64 * 1024;

// The settings file's object in the open folder; an empty one when the file
// is missing.
core::Result<json::Value> read_user_settings_at(const update::Folder& dir) {
    auto text = update::read_own_file_at(dir, USER_SETTINGS_FILE, MAX_USER_SETTINGS);
    if (!text) return core::fail(fmt::format("无法读取个人设置文件 {}：{}", user_settings_place(), text.error()));
    if (!*text) return json::Value::make_object();
    auto v = json::parse(**text);
    // Broken content is an error, not an empty object: a write would otherwise replace everything
    // the user had put there with a single key.
    if (!v || !v->is_object()) {
        return core::fail(fmt::format("个人设置文件 {} 不是一个 JSON 对象，请改正或删除它", user_settings_place()));
    }
    return std::move(*v);
}

// The file's object; an empty one when the folder or the file is missing.
core::Result<json::Value> read_user_settings(const fs::path& data_root) {
    auto dir = open_user_config(data_root, false);
    if (!dir) return core::fail(dir.error());
    if (!*dir) return json::Value::make_object();
    return read_user_settings_at(**dir);
}

}  // namespace

std::optional<fs::path> resolve_user_config_dir() { return resolve_base_dir("XDG_CONFIG_HOME", ".config"); }

// The place is judged before anything is created, so a refused path gets no new folder. The owner
// and mode are then read from the opened handle, which makes them those of the very folder
// returned, even if its name is moved meanwhile.
core::Result<std::optional<update::Folder>> open_private_folder(const std::optional<fs::path>& dir, const PrivateKind& kind,
                                                                const fs::path& data_root, bool create) {
    if (!dir) return core::fail(fmt::format("找不到{}（未设置 HOME 或 {}）", kind.name, kind.variable));
    if (inside(*dir, data_root)) {
        return core::fail(fmt::format("{} {} 位于数据目录之内，不能存放只属于你的{}", kind.name, place(*dir), kind.holds));
    }
    std::error_code ec;
    // symlink_status looks at the name itself, so a link pointing nowhere counts as present and
    // reaches the refusal below instead of passing for a missing folder.
    if (!create && !fs::exists(fs::symlink_status(*dir, ec))) return std::optional<update::Folder>();
    auto parent = update::Folder::open(dir->parent_path(), create);
    if (!parent) {
        // The folder can vanish after the test above; for a caller that does not create, that
        // still means missing.
        if (!create && parent.error() == ENOENT) return std::optional<update::Folder>();
        return core::fail(fmt::format("无法打开{} {}：{}", kind.name, place(dir->parent_path()),
                                      store::io_error_text(parent.error())));
    }
    // The program's own folder is reached without following a link at its
    // name, and whatever else stands there is left as it is.
    struct stat at {};
    // When the lookup fails, as for a name not there yet, nothing is refused here, and sub() makes
    // the folder or reports the error.
    if (::fstatat(parent->fd(), dir->filename().c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(at.st_mode)) {
        return core::fail(fmt::format("无法使用{} {}：它{}", kind.name, place(*dir),
                                      S_ISLNK(at.st_mode) ? "是一个符号链接" : "不是文件夹"));
    }
    auto own = parent->sub(dir->filename(), create);
    if (!own) {
        if (!create && own.error() == ENOENT) return std::optional<update::Folder>();
        return core::fail(fmt::format("无法打开{} {}：{}", kind.name, place(*dir), store::io_error_text(own.error())));
    }
    struct stat st {};
    if (::fstat(own->fd(), &st) != 0) {
        return core::fail(fmt::format("无法读取{} {}：{}", kind.name, place(*dir), store::io_error_text(errno)));
    }
    // Tested before the mode is changed, so a process with root's rights does not alter a folder
    // of another user.
    if (st.st_uid != ::geteuid()) {
        return core::fail(fmt::format("{} {} 不属于当前用户，不能存放只属于你的{}", kind.name, place(*dir), kind.holds));
    }
    // Rights are only taken away: 0755 has 055 for others and becomes 0700, 0550 becomes 0500, and
    // 0700 is left without a call.
    if ((st.st_mode & 077) != 0 && ::fchmod(own->fd(), st.st_mode & 0700) != 0) {
        return core::fail(fmt::format("无法把{} {} 设为仅当前用户可用：{}", kind.name, place(*dir),
                                      store::io_error_text(errno)));
    }
    return std::optional<update::Folder>(std::move(*own));
}

core::Result<std::optional<update::Folder>> open_user_config(const fs::path& data_root, bool create) {
    static constexpr PrivateKind config{"个人配置目录", "XDG_CONFIG_HOME", "设置"};
    return open_private_folder(resolve_user_config_dir(), config, data_root, create);
}

std::string user_settings_place() {
    const auto dir = resolve_user_config_dir();
    return dir ? place(*dir / std::string(USER_SETTINGS_FILE)) : std::string(USER_SETTINGS_FILE);
}

core::Result<std::optional<std::string>> read_user_setting(const fs::path& data_root, std::string_view key) {
    auto all = read_user_settings(data_root);
    if (!all) return core::fail(all.error());
    const json::Value* v = all->find(key);
    // A number, a boolean or a blank text counts as no setting, not as an error.
    if (v == nullptr || !v->is_string() || core::trim(v->string).empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(core::trim(v->string)));
}

core::Result<void> change_user_config(const fs::path& data_root,
                                      const std::function<core::Result<void>(const update::Folder&)>& change) {
    auto dir = open_user_config(data_root, true);
    if (!dir) return core::fail(dir.error());
    // The lock is the folder's own (flock on this handle of it): it goes with
    // the handle, and with the process when it is killed.
    while (::flock((*dir)->fd(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return core::fail(fmt::format("无法锁定个人配置目录 {}：{}", place(resolve_user_config_dir().value_or(fs::path())),
                                          store::io_error_text(errno)));
        }
    }
    // The lock lasts until `dir` goes at the return. `change` must not call change_user_config or
    // write_user_setting itself: that opens a second handle, whose flock would wait for this one
    // forever.
    return change(**dir);
}

core::Result<void> write_user_setting(const fs::path& data_root, std::string_view key, std::string_view value) {
    return change_user_config(data_root, [&](const update::Folder& dir) -> core::Result<void> {
        auto all = read_user_settings_at(dir);
        if (!all) return core::fail(all.error());
        // Removed and then appended, so a changed key moves to the end of the object, and a blank
        // value simply stays removed.
        std::erase_if(all->object, [&](const json::Value::Member& m) { return m.first == key; });
        if (!core::trim(value).empty()) {
            all->object.emplace_back(std::string(key), json::Value::make_string(std::string(core::trim(value))));
        }
        if (const int e = update::write_whole_at(dir, USER_SETTINGS_FILE, json::to_string(*all))) {
            return core::fail(fmt::format("无法保存个人设置文件 {}：{}", user_settings_place(), store::io_error_text(e)));
        }
        return {};
    });
}

std::string library_scope_key(const fs::path& data_root) {
    // The path's text is hashed as given and cut to 32 hex digits (128 bits). Another spelling of
    // the same folder gives another key, and a change to this formula loses touch with whatever
    // was stored under the old one.
    return core::sha256_hex(data_root.string()).substr(0, 32);
}

bool read_user_switch(const fs::path& data_root, std::string_view key) {
    auto v = read_user_setting(data_root, key);
    // Compared exactly after trimming: " true " is on, while "True", "1" and a bare JSON true are
    // off.
    return v && *v && **v == "true";
}

core::Result<void> write_user_switch(const fs::path& data_root, std::string_view key, bool on) {
    return write_user_setting(data_root, key, on ? "true" : "");
}

core::Result<WebViewProfile> web_view_profile(const fs::path& data_root) {
    static constexpr PrivateKind data{"个人数据目录", "XDG_DATA_HOME", "网页数据"};
    static constexpr PrivateKind cache{"个人缓存目录", "XDG_CACHE_HOME", "网页缓存"};
    WebViewProfile out;
    for (const auto& [kind, base, into] : {std::tuple{&data, resolve_app_data_dir(), &out.data},
                                           std::tuple{&cache, resolve_base_dir("XDG_CACHE_HOME", ".cache"), &out.cache}}) {
        // Without a base folder no path is passed on, and open_private_folder fails with the
        // variable's name. That is why `*dir` may be read after the error check.
        const auto dir = base ? std::optional<fs::path>(*base / "webview") : std::nullopt;
        auto folder = open_private_folder(dir, *kind, data_root, true);
        if (!folder) return core::fail(folder.error());
        *into = *dir;
    }
    return out;
}

}  // namespace kordo::app
