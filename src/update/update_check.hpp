#pragma once
// Checking the maker's download server for a newer version: the base address,
// the manifest fetch, the comparison of each listed file with the installed
// copy, and the settings the update commands share.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-update/src/apply/manifest.hpp"
#include "epub-update/src/net/http_client.hpp"

namespace kordo::app {

using store::AppResult;
using store::AppState;
using store::Connection;

// The built-in base address of the update manifest: none, until the maker runs
// an update server. Without an address nothing is checked or downloaded.
inline constexpr std::string_view BUILTIN_UPDATE_BASE_URL = "";

inline constexpr std::string_view NO_UPDATE_ADDRESS = "尚未设置更新地址：请先在“设置 → 更新”中填写更新服务器的地址";

// The key that signs "update.json" (Ed25519, Base64 of its raw bytes). An
// installation may trust one more: UPDATE_KEY_FILE_NAME beside the program.
// Nothing in the data folder names a key: whoever can write only that folder
// must not be able to have the program install what they signed.
inline constexpr std::string_view BUILTIN_UPDATE_PUBLIC_KEY = "mzNmRuUUNo9coLzzw8QZ+K93mnqpF+nmyzp7OjUOBm4=";
inline constexpr std::string_view UPDATE_KEY_FILE_NAME = "update-key.pub";
// The setting that once named a key; it is no longer read.
inline constexpr std::string_view RETIRED_KEY_SETTING = "update.publicKey";
// Update addresses and every redirect must be https (loopback excepted).
inline constexpr bool UPDATE_HTTPS_ONLY = true;

struct UpdatePlan {
    update::UpdateManifest manifest;
    std::vector<update::ChangedFile> files;  // one per manifest file, path order
    std::string base_url;                    // ends with "/"
    std::string manifest_url;                // without the "t" parameter
};

// A stored JSON string, or none (no row, an error, not JSON, not a string).
std::optional<std::string> read_setting_string(Connection& conn, std::string_view key);
// Whether the data folder still holds a non-blank text under `key` that the
// program no longer reads from there (its place is the user's own settings).
bool data_folder_holds(AppState& state, std::string_view key);
// Stores the value as compact JSON; a failure is dropped.
void write_setting_json(Connection& conn, std::string_view key, const core::json::Value& value);

// The trimmed argument when not empty, else default_update_base_url; "/" appended when missing.
// Empty when no address is configured.
std::string update_base_url(const AppState& state, const std::optional<std::string>& base_url);
// The update server's address: UPDATE_BASE_URL_KEY of the user's own settings
// when set, else the built-in address. The data folder's row of that name,
// from older versions, is not read: the program fetches from and opens this
// address, and someone else may have written the data folder.
std::string default_update_base_url(const AppState& state);
inline constexpr std::string_view UPDATE_BASE_URL_KEY = "update.baseUrl";
// Why there is no address, in words: NO_UPDATE_ADDRESS, and that the data
// folder's address is not used when it holds one.
std::string no_update_address_words(AppState& state);

// The folder of the installation: the state's, else the running executable's.
AppResult<std::filesystem::path> software_dir(const AppState& state);

// The running program's file name in the installation ("kordo").
std::string executable_name();

// The data folder and every folder in it, known by device and inode: an
// update never writes there, whichever folder holds which and whatever path
// (a link, a bind mount, another case of the name) leads there.
class DataFolder {
public:
    explicit DataFolder(const AppState& state);
    // True when `path` is one of these folders or lies in one.
    bool holds(const std::filesystem::path& path) const;

private:
    static constexpr std::size_t MAX_FOLDERS = 100000;
    // A case-insensitive volume mounted through FUSE may give another case of
    // the data folder's name an inode of its own: that name is compared as text.
    bool is_root_in_another_case(const std::filesystem::path& p) const;
    std::filesystem::path root_;
    std::string root_name_;
    std::set<std::pair<dev_t, ino_t>> folders_;
    std::optional<std::pair<dev_t, ino_t>> root_parent_;
};

// True when `name`, an entry of the folder that holds the data folder, is the
// data folder's name `data_name` in another case on a volume that folds case:
// the two are equal lower-cased, and the folder's listing `listed_exactly`
// does not spell an entry as `name` (a volume that keeps case lists both).
bool folded_data_name(std::string_view name, std::string_view data_name, bool listed_exactly);

// Said once when the settings still hold RETIRED_KEY_SETTING, which is then
// removed; none otherwise.
std::optional<std::string> retire_settings_key(AppState& state);

// A failed fetch of `what` ("更新清单", "文件 a.txt") at `address` (as the
// user gave it) in words: not found, no connection, or another answer, and
// where a redirect sent it; never the status line, nor the query parameter
// `param` ("t=STAMP") the request carried.
std::string update_fetch_failure_words(const update::GetFailure& f, std::string_view what, const std::string& address,
                                       std::string_view param);

// The manifest, fetched and its signature checked, and each listed file
// compared with the installation. A path that leads into the data folder
// refuses the whole manifest.
AppResult<UpdatePlan> fetch_update_plan(AppState& state, const std::optional<std::string>& base_url);

}  // namespace kordo::app
