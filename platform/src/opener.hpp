#pragma once
// Handing files, folders and links to the desktop, never through a shell.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kordo::platform {

// The desktop's handler for a link, folder or file: `xdg-open TARGET`.
std::expected<void, std::string> open_with_desktop(std::string_view target);

// Shows a file selected in its folder through the file manager's FileManager1
// D-Bus interface when one is there, else opens the containing folder.
std::expected<void, std::string> show_in_folder(const std::filesystem::path& file);

}  // namespace kordo::platform
