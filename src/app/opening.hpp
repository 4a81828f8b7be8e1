#pragma once
// Opening files, folders and links from the front end in the desktop's tools.
// Every outside program is started with an argument list (never through a
// shell), in its own process group, and not waited for.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"

namespace kordo::app {

// The window shell's opener: hands an address to the desktop's default handler.
struct ShellOpener {
    std::function<std::expected<void, std::string>(std::string_view url)> open_url;
    // The folder of the running executable as the shell reports it.
    std::optional<std::filesystem::path> resource_dir;
};

// Set by the windowed start; absent for `kordo invoke`, whose links then go to
// the fallback browsers.
void set_shell_opener(std::optional<ShellOpener> opener);
const ShellOpener* shell_opener();

// Browsers tried in order when a link must be opened without the shell's opener.
std::vector<std::filesystem::path> fallback_browsers();

bool is_web_url(std::string_view text);

// Starts the desktop's handler (folders, files) or a fallback browser (links).
std::expected<void, std::string> open_with_shell(std::string_view target);

// Opens a link, a folder or a file (shown selected in its folder).
std::expected<void, store::AppError> open_target(const ShellOpener* shell, std::string_view target);

// The commands. `open_path` answers null and opens files and folders only
// (a web address is refused); the folder commands answer the path.
std::expected<void, store::AppError> open_path(std::string_view target);
std::expected<std::string, store::AppError> open_exports_dir(const store::AppState& state);
std::expected<std::string, store::AppError> open_data_dir(const store::AppState& state);
std::expected<std::string, store::AppError> open_logs_dir(const store::AppState& state);
std::expected<std::string, store::AppError> open_app_dir(const store::AppState& state);

}  // namespace kordo::app
