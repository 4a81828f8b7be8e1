#include "platform/src/permissions.hpp"

#include <algorithm>
#include <array>

namespace kordo::platform {

namespace {

// Exactly the shell functions the front end calls, and nothing more: a grant
// the pages never use is one more thing a page gone wrong could call. Sorted,
// so that a lookup can bisect.
constexpr auto kGranted = [] {
    std::array<std::string_view, 10> names{
        "plugin:dialog|open",         "plugin:dialog|save",
        "plugin:event|listen",        "plugin:opener|open_url",
        "plugin:window|close",        "plugin:window|is_maximized",
        "plugin:window|minimize",     "plugin:window|set_title",
        "plugin:window|start_dragging", "plugin:window|toggle_maximize",
    };
    std::sort(names.begin(), names.end());
    return names;
}();

}  // namespace

std::span<const std::string_view> granted_shell_commands() { return kGranted; }

bool shell_command_allowed(std::string_view command, std::string_view window_label, bool own_page) {
    if (!own_page || window_label != "main") return false;
    return std::binary_search(kGranted.begin(), kGranted.end(), command);
}

}  // namespace kordo::platform
