#pragma once
// The set-up hook: chooses the data root, migrates older data once, creates
// the folders, opens and migrates library.db and registers the AppState.
// Creating the main window is the window shell's step after this.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "epub-core/src/base/result.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::app {

inline constexpr std::string_view APP_IDENTIFIER = "com.kordo.epubcreator";

// What the hook needs to know about its surroundings.
struct SetupEnv {
    // The executable's folder; none when it cannot be found.
    std::optional<std::filesystem::path> exe_dir;
    // The application's app-data folder ($XDG_DATA_HOME/com.kordo.epubcreator),
    // or "." when it cannot be resolved.
    std::filesystem::path app_data_dir;
    // A data root named outright ($KORDO_DATA_DIR, absolute): tests
    // give each run its own library this way instead of copying the program.
    std::optional<std::filesystem::path> data_dir;
};

// This program's folder under a base folder of the desktop's rules: the
// folder `variable` names (an absolute path; a relative one is ignored, as
// the rules say), else `under_home` in the home folder, joined with the
// application identifier; none when neither can be found.
std::optional<std::filesystem::path> resolve_base_dir(const char* variable, const std::filesystem::path& under_home);

// The app-data folder: $XDG_DATA_HOME, else ~/.local/share (see resolve_base_dir).
std::optional<std::filesystem::path> resolve_app_data_dir();

// The data root named by $KORDO_DATA_DIR, if any, made absolute: a relative
// value is taken from the current folder.
std::optional<std::filesystem::path> data_dir_from_env();

// The surroundings of this process.
SetupEnv detect_setup_env();

// The default root: `Kordo` in the app-data folder.
std::filesystem::path default_root(const SetupEnv& env);

// The data root: the one named in the environment when there is one; else
// `data` beside the executable when it holds library.db or can be created and
// written, else the default root.
std::filesystem::path choose_data_root(const SetupEnv& env);

// The one-time migration into `root` (only when it has no library.db yet, and
// never into a folder named by $KORDO_DATA_DIR): from the default root, else
// from the older product's folder. Failures are written to stderr and never
// stop the start.
void migrate_old_data(const SetupEnv& env, const std::filesystem::path& root);

// Copies the source tree's folders and regular files into the target without
// overwriting anything; a link or any other entry stays behind, said on
// stderr. Answers the first file-system error's text.
core::Result<void> copy_dir_missing(const std::filesystem::path& from, const std::filesystem::path& to);

// Steps 1 to 9 of set-up. Registers the state (set_app_state) and answers it,
// or the hook's error text ("无法创建数据目录：…", "无法打开数据库：…",
// "无法初始化数据库：…").
core::Result<std::shared_ptr<store::AppState>> setup_app(const SetupEnv& env);
core::Result<std::shared_ptr<store::AppState>> setup_app();

}  // namespace kordo::app
