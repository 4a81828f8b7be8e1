#pragma once
// The user's own configuration folder for this program
// ($XDG_CONFIG_HOME/com.kordo.epubcreator, else ~/.config/…): what the program
// trusts and the data folder must not be able to change (a password kept
// without the desktop's secret store, the mail server's own certificate
// authority) lives here. The data folder may lie on a shared drive or be
// written by someone else; this folder is the user's alone.

#include <filesystem>
#include <optional>
#include <string>

#include "epub-core/src/base/result.hpp"
#include "epub-update/src/apply/files.hpp"

namespace kordo::app {

// The folder's path: $XDG_CONFIG_HOME (an absolute path), else ~/.config,
// joined with the application identifier; none when neither can be found.
std::optional<std::filesystem::path> resolve_user_config_dir();

// The folder opened as the user's private one: a folder of this user (reached
// without following a link at its own name), open to no one else (made so when
// it is not), and neither the data folder `data_root` nor inside it. With
// `create`, it is made first when missing. None when it is missing and not to
// be made; an error, in words, when it cannot serve.
core::Result<std::optional<update::Folder>> open_user_config(const std::filesystem::path& data_root, bool create);

}  // namespace kordo::app
