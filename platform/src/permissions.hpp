#pragma once
// Which of the shell's own functions ("plugin:MODULE|COMMAND") the pages may call.

#include <span>
#include <string_view>

namespace kordo::platform {

// The granted names; every grant admits only the application's own pages in
// the window labelled "main".
std::span<const std::string_view> granted_shell_commands();

// True when `command` is granted and the call came from the window "main"
// showing one of our own pages.
bool shell_command_allowed(std::string_view command, std::string_view window_label, bool own_page);

}  // namespace kordo::platform
