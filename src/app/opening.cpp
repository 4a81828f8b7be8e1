/*
 * Opens folders, files and web addresses through the desktop and registers the commands for it. A
 * path from the front end goes through open_path, which turns web addresses away, to open_target,
 * which tells addresses, folders and files apart. The commands for the program's own folders go
 * through open_folder, which creates the folder first. The window shell may supply an opener, kept
 * behind a mutex, which is tried before the fallback browsers.
 */
#include "src/app/opening.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "platform/src/opener.hpp"
#include "platform/src/spawn.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
using store::AppError;
using store::new_app_error;

namespace {

std::mutex g_opener_mutex;
std::optional<ShellOpener> g_opener;

bool path_exists(const fs::path& p) {
    // The error_code overload does not throw on a file system error, so a path that cannot be
    // examined counts as not there.
    std::error_code ec;
    return fs::exists(p, ec);
}

std::expected<std::string, AppError> open_folder(const fs::path& dir) {
    std::error_code ec;
    // A folder that already exists is no error, so opening it a second time works the same way.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(store::from_io_error(ec));
    // The answer becomes JSON and so needs valid UTF-8, while the opener below gets the path's
    // original bytes.
    std::string text = core::to_valid_utf8(dir.string());
    if (auto r = open_with_shell(dir.string()); !r) return std::unexpected(new_app_error("system", r.error()));
    return text;
}

}  // namespace

void set_shell_opener(std::optional<ShellOpener> opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

const ShellOpener* shell_opener() {
    std::lock_guard lock(g_opener_mutex);
    return g_opener ? &*g_opener : nullptr;
}

// The order is the order of preference. The browser in the home folder comes last, and only when
// HOME is set and not empty.
std::vector<fs::path> fallback_browsers() {
    std::vector<fs::path> list = {
        "/usr/bin/x-www-browser", "/usr/bin/firefox-esr",    "/usr/bin/firefox",
        "/usr/bin/chromium",      "/usr/bin/google-chrome", "/usr/bin/microsoft-edge",
    };
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        list.push_back(fs::path(home) / ".local/bin/firefox");
    }
    return list;
}

bool is_web_url(std::string_view text) {
    std::string t(core::trim(text).substr(0, 8));
    for (char& c : t) {
        // Only ASCII capitals change: 'H' is 72 and becomes 104, 'h'. The result does not depend
        // on the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return t.starts_with("http://") || t.starts_with("https://") || t.starts_with("mailto:");
}

std::expected<void, std::string> open_with_shell(std::string_view target) {
    if (is_web_url(target)) {
        for (const auto& browser : fallback_browsers()) {
            if (!path_exists(browser)) continue;
            // A browser that is there but fails to start does not end the search, and the next one
            // is tried. The address is passed as an argument of its own.
            if (platform::spawn_detached({browser.string(), std::string(target)})) return {};
        }
        return std::unexpected(std::string("系统默认浏览器不可用，且未找到备用浏览器"));
    }
    // A path: absolute, so that the handler never reads it as an option.
    std::error_code ec;
    // With /home/u as the working folder, "-x" becomes "/home/u/-x".
    fs::path p = fs::absolute(fs::path(std::string(target)), ec);
    if (ec) p = fs::path(std::string(target));
    if (auto r = platform::open_with_desktop(p.string()); !r) {
        return std::unexpected("调用系统开始菜单失败：" + r.error());
    }
    return {};
}

// The checks run from cheap to costly: empty text, web address, then the file system. `shell` may
// be null, in which case addresses go straight to the fallback browsers.
std::expected<void, AppError> open_target(const ShellOpener* shell, std::string_view target) {
    std::string_view trimmed = core::trim(target);
    if (trimmed.empty()) return std::unexpected(new_app_error("validation", "路径为空"));
    if (is_web_url(trimmed)) {
        if (shell != nullptr && shell->open_url && shell->open_url(trimmed)) return {};
        if (auto r = open_with_shell(trimmed); !r) return std::unexpected(new_app_error("system", r.error()));
        return {};
    }
    const fs::path path{std::string(trimmed)};
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    // A status that cannot be read is answered as "not_found", just like a path that does not
    // exist.
    if (ec || !fs::exists(st)) {
        return std::unexpected(new_app_error("not_found", "路径不存在：" + std::string(trimmed)));
    }
    if (fs::is_directory(st)) {
        // Handed on with a closing slash, so that a file put in the folder's
        // place since the check does not open (and run through its handler).
        std::string folder(trimmed);
        // "/data/out" is handed on as "/data/out/", and a path already ending in a slash stays as
        // it is.
        if (!folder.ends_with('/')) folder += '/';
        if (auto r = open_with_shell(folder); !r) return std::unexpected(new_app_error("system", r.error()));
        return {};
    }
    fs::path abs = fs::absolute(path, ec);
    // A file is not opened itself but passed to show_in_folder. If no absolute path can be formed,
    // the path goes on as given.
    if (auto r = platform::show_in_folder(ec ? path : abs); !r) {
        return std::unexpected(new_app_error("system", "打开资源管理器失败：" + r.error()));
    }
    return {};
}

std::expected<void, AppError> open_path(std::string_view target) {
    // The front end hands this the files and folders it lists, such as an
    // export's file as the library records it: a web address found there is
    // someone else's link, not one the program opens.
    if (is_web_url(target)) {
        return std::unexpected(new_app_error("validation", fmt::format("{} 不是本机的文件或文件夹，没有打开", core::trim(target))));
    }
    return open_target(shell_opener(), target);
}

std::expected<std::string, AppError> open_exports_dir(const store::AppState& state) {
    return open_folder(state.exports_dir);
}

std::expected<std::string, AppError> open_data_dir(const store::AppState& state) { return open_folder(state.root); }

std::expected<std::string, AppError> open_logs_dir(const store::AppState& state) {
    return open_folder(state.logs_dir);
}

std::expected<std::string, AppError> open_app_dir(const store::AppState& state) {
    // Falls back step by step: the application folder in the state, then the shell's resource
    // folder, then the data root, so there is always a folder to try.
    if (state.app_dir) return open_folder(*state.app_dir);
    const ShellOpener* shell = shell_opener();
    if (shell != nullptr && shell->resource_dir) return open_folder(*shell->resource_dir);
    return open_folder(state.root);
}

namespace {

// The folder commands answer with the opened path as a JSON string, whereas open_path answers null
// on success.
Answer folder_answer(const std::expected<std::string, AppError>& r) {
    if (!r) return Answer::error(r.error());
    return Answer::success(core::json::quote(*r));
}

// The constant exists so that its initializer runs the registrations while statics are set up.
// This relies on the registry being built on first use.
const bool registered = [] {
    register_command({"open_path", Mode::Sync, [](const Args& args, AppState&) {
                          auto target = args.text("target");
                          // A bad `target` argument is answered as an argument error before
                          // anything is opened.
                          if (!target) return Answer::arg_error(target.error());
                          auto r = open_path(*target);
                          return r ? Answer::null() : Answer::error(r.error());
                      }});
    register_command({"open_exports_dir", Mode::Sync,
                      [](const Args&, AppState& state) { return folder_answer(open_exports_dir(state)); }});
    register_command({"open_data_dir", Mode::Sync,
                      [](const Args&, AppState& state) { return folder_answer(open_data_dir(state)); }});
    register_command({"open_logs_dir", Mode::Sync,
                      [](const Args&, AppState& state) { return folder_answer(open_logs_dir(state)); }});
    register_command({"open_app_dir", Mode::Sync,
                      [](const Args&, AppState& state) { return folder_answer(open_app_dir(state)); }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
