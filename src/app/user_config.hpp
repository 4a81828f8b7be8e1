#pragma once
// The user's own configuration folder for this program
// ($XDG_CONFIG_HOME/com.kordo.epubcreator, else ~/.config/…): what the program
// trusts and the data folder must not be able to change (a password kept
// without the desktop's secret store, the mail server's own certificate
// authority) lives here. The data folder may lie on a shared drive or be
// written by someone else; this folder is the user's alone.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "epub-core/src/base/result.hpp"
#include "epub-update/src/apply/files.hpp"

namespace kordo::app {

// The folder's path: $XDG_CONFIG_HOME (an absolute path), else ~/.config,
// joined with the application identifier; none when neither can be found.
std::optional<std::filesystem::path> resolve_user_config_dir();

// How a private folder is named to the user: its name, the variable that
// places it, and what it keeps.
struct PrivateKind {
    std::string_view name;      // "个人配置目录"
    std::string_view variable;  // "XDG_CONFIG_HOME"
    std::string_view holds;     // "设置"
};

// The folder `dir` opened as the user's private one: as open_user_config
// says for the configuration folder.
core::Result<std::optional<update::Folder>> open_private_folder(const std::optional<std::filesystem::path>& dir,
                                                                const PrivateKind& kind,
                                                                const std::filesystem::path& data_root, bool create);

// The folder opened as the user's private one: a folder of this user (reached
// without following a link at its own name), open to no one else (made so when
// it is not), and neither the data folder `data_root` nor inside it. With
// `create`, it is made first when missing. None when it is missing and not to
// be made; an error, in words, when it cannot serve.
core::Result<std::optional<update::Folder>> open_user_config(const std::filesystem::path& data_root, bool create);

// The user's own settings (settings.json in the configuration folder, one
// JSON object): what the data folder must not choose, such as the addresses
// the program fetches from and opens. A text value, trimmed; none when the
// file, the key or a text there is missing or empty. An error, in words, when
// the folder or the file cannot serve.
inline constexpr std::string_view USER_SETTINGS_FILE = "settings.json";
core::Result<std::optional<std::string>> read_user_setting(const std::filesystem::path& data_root, std::string_view key);
// The file's place, for words to the user.
std::string user_settings_place();
// Stores a text value there (an empty one removes the key), the file
// replaced whole under the folder's lock (change_user_config).
core::Result<void> write_user_setting(const std::filesystem::path& data_root, std::string_view key, std::string_view value);
// A switch kept there: on where it holds "true" (a file that cannot be read
// counts as off); switched off, its key goes.
bool read_user_switch(const std::filesystem::path& data_root, std::string_view key);
core::Result<void> write_user_switch(const std::filesystem::path& data_root, std::string_view key, bool on);

// Runs `change` on the configuration folder (made when missing) while this
// process holds the folder's lock: a change that reads a file there, changes
// it and replaces it whole keeps what another process (another library's
// window, a `kordo invoke` call) wrote meanwhile, and no two writers replace
// one file at once. An error, in words, when the folder cannot serve.
core::Result<void> change_user_config(const std::filesystem::path& data_root,
                                      const std::function<core::Result<void>(const update::Folder&)>& change);

// What names a library in the user's own folder (its settings' keys, its
// files there): a digest of the data folder's place, which the environment
// gives, not the data folder.
std::string library_scope_key(const std::filesystem::path& data_root);

// The window's web view profile (the front end's local storage, caches,
// service workers, cookies): in the user's own app-data and cache folders
// ($XDG_DATA_HOME and $XDG_CACHE_HOME, each with the application identifier
// and "webview"), made private like the configuration folder, never in the
// data folder, which someone else may have written. An error, in words, when
// either cannot serve: the caller keeps the profile in memory then.
struct WebViewProfile {
    std::filesystem::path data;
    std::filesystem::path cache;
};
core::Result<WebViewProfile> web_view_profile(const std::filesystem::path& data_root);

}  // namespace kordo::app
