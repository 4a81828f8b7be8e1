#include "platform/src/permissions.hpp"
#include "platform/src/window_module.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace kordo::platform;

TEST(PermissionsTest, GrantsExactlyTheListedShellCommands) {
    auto granted = granted_shell_commands();
    EXPECT_EQ(granted.size(), 107u);
    EXPECT_EQ(std::set<std::string_view>(granted.begin(), granted.end()).size(), 107u);
    for (std::string_view name : {"plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message",
                                  "plugin:opener|open_url", "plugin:opener|open_path", "plugin:window|start_dragging",
                                  "plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                                  "plugin:event|listen", "plugin:app|version"}) {
        EXPECT_TRUE(shell_command_allowed(name, "main", true)) << name;
    }
}

TEST(PermissionsTest, RefusesEverythingElse) {
    for (std::string_view name : {"plugin:window|set_size", "plugin:opener|reveal_item_in_dir", "plugin:fs|read_file",
                                  "plugin:shell|execute", "plugin:window|set_position", "plugin:dialog|ask",
                                  "plugin:window|close ", "plugin:Window|close", "plugin:window", ""}) {
        EXPECT_FALSE(shell_command_allowed(name, "main", true)) << name;
    }
    // Granted names only for our own pages in the window "main".
    EXPECT_FALSE(shell_command_allowed("plugin:window|close", "other", true));
    EXPECT_FALSE(shell_command_allowed("plugin:window|close", "main", false));
    EXPECT_EQ(shell_refusal("plugin:window|set_size"), "plugin:window|set_size not allowed");
}

TEST(PermissionsTest, OwnPagesAndBrowserLinks) {
    EXPECT_TRUE(is_own_page("kordo://app/index.html"));
    EXPECT_TRUE(is_own_page("kordo://app/#/import"));
    EXPECT_FALSE(is_own_page("kordo://application/index.html"));
    EXPECT_FALSE(is_own_page("kordo://app.evil/index.html"));
    EXPECT_FALSE(is_own_page("https://kordo.example/"));
    EXPECT_FALSE(is_own_page("about:blank"));
    EXPECT_TRUE(is_browser_link("HTTPS://kordo.example/"));
    EXPECT_TRUE(is_browser_link("mailto:a@b.c"));
    EXPECT_FALSE(is_browser_link("file:///etc/passwd"));
    EXPECT_FALSE(is_browser_link("javascript:alert(1)"));
}
