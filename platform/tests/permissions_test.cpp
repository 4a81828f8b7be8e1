/*
 * Holds the list of granted shell commands against the front end's own sources and checks what is
 * refused. The source scan yields the names the pages mention, and the first test demands that
 * they equal the grants, so a change on one side alone fails. The other tests try near misses of
 * command names, window labels and addresses.
 */
#include "platform/src/permissions.hpp"
#include "platform/src/window_module.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

using namespace kordo::platform;

namespace {

// The shell functions the front end's sources name ('plugin:MODULE|COMMAND').
std::set<std::string> front_end_shell_calls() {
    std::set<std::string> out;
    // The quotes are matched but not captured, so group 1 is the bare name. A name put together at
    // run time would not be found.
    const std::regex call(R"(['"`](plugin:[a-z_]+\|[a-z_]+)['"`])");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(KORDO_SOURCE_DIR) / "web/src")) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".ts" && ext != ".vue")) continue;
        std::ifstream in(entry.path());
        // The match iterator points into this text, so it must be a variable that outlives the
        // loop.
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) out.insert((*it)[1].str());
    }
    return out;
}

}  // namespace

// Every grant is one the front end calls, and every call it makes is granted:
// a grant left behind when the pages stopped using it is refused here.
TEST(PermissionsTest, GrantsExactlyWhatTheFrontEndCalls) {
    const auto granted = granted_shell_commands();
    const std::set<std::string> grants(granted.begin(), granted.end());
    // A set drops duplicates, so unequal sizes mean that a command is granted twice.
    EXPECT_EQ(grants.size(), granted.size());
    const auto calls = front_end_shell_calls();
    // A scan that matched nothing is reported as such, and not as a difference between the two
    // sets.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(grants, calls);
    for (const auto& name : calls) EXPECT_TRUE(shell_command_allowed(name, "main", true)) << name;
}

TEST(PermissionsTest, RefusesEverythingElse) {
    for (std::string_view name : {"plugin:opener|open_path", "plugin:opener|reveal_item_in_dir", "plugin:event|emit",
                                  "plugin:dialog|message", "plugin:app|version", "plugin:window|set_size",
                                  "plugin:window|destroy", "plugin:fs|read_file", "plugin:shell|execute",
                                  "plugin:window|close ", "plugin:Window|close", "plugin:window", ""}) {
        // Matching is exact: a trailing space, a capital letter or a missing command part is
        // enough for refusal.
        EXPECT_FALSE(shell_command_allowed(name, "main", true)) << name;
    }
    // Granted names only for our own pages in the window "main".
    EXPECT_FALSE(shell_command_allowed("plugin:window|close", "other", true));
    EXPECT_FALSE(shell_command_allowed("plugin:window|close", "main", false));
    EXPECT_EQ(shell_refusal("plugin:window|set_size"), "plugin:window|set_size not allowed");
}

TEST(PermissionsTest, OwnPagesAndBrowserLinks) {
    EXPECT_TRUE(is_own_page("kordo://app/index.html"));
    // After the host anything may follow, a fragment route included, but the host must end after
    // "app", which it does not in "application" and "app.evil".
    EXPECT_TRUE(is_own_page("kordo://app/#/import"));
    EXPECT_FALSE(is_own_page("kordo://application/index.html"));
    EXPECT_FALSE(is_own_page("kordo://app.evil/index.html"));
    EXPECT_FALSE(is_own_page("https://kordo.example/"));
    EXPECT_FALSE(is_own_page("about:blank"));
    // The scheme is compared without regard to case.
    EXPECT_TRUE(is_browser_link("HTTPS://kordo.example/"));
    EXPECT_FALSE(is_browser_link("mailto:a@b.c?attach=/etc/passwd"));
    EXPECT_FALSE(is_browser_link("tel:123"));
    EXPECT_FALSE(is_browser_link("file:///etc/passwd"));
    EXPECT_FALSE(is_browser_link("javascript:alert(1)"));
}
