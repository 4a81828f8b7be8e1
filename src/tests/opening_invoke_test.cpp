// The opening commands through the dispatcher, as the front end calls them.

#include <gtest/gtest.h>

#include "src/tests/invoke_util.hpp"

using kordo::testing::Sandbox;
using kordo::testing::write_file;

// Sends open_path and open_logs_dir through one Sandbox, two failures and then a success, checking
// exit codes and JSON output. PATH has to be set before the first invoke.
TEST(OpeningCommands, AnswerThroughTheDispatcher) {
    Sandbox box;
    // A recording stand-in for the desktop's handler, first in PATH.
    const auto bin = box.dir() / "bin";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (box.dir() / "opened").string() + "\"\n");
    // Without the execute bit the PATH search would pass over this script and could reach a real
    // xdg-open in /usr/bin.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    box.with_env("PATH", bin.string() + ":/usr/bin:/bin");

    auto blank = box.invoke("open_path", R"({"target":"  "})");
    EXPECT_EQ(blank.exit_code, 1);
    EXPECT_EQ(blank.code(), "validation");
    EXPECT_EQ(blank.message(), "路径为空");

    // With the key absent, the output is a bare JSON string without a code, so it is compared
    // whole.
    auto missing_arg = box.invoke("open_path", "{}");
    EXPECT_EQ(missing_arg.exit_code, 1);
    EXPECT_EQ(missing_arg.out, R"("invalid args `target` for command `open_path`: command open_path missing required key target")");

    auto logs = box.invoke("open_logs_dir");
    ASSERT_EQ(logs.exit_code, 0) << logs.err;
    EXPECT_EQ(logs.json().string, (box.data_dir() / "logs").string());
    EXPECT_TRUE(std::filesystem::is_directory(box.data_dir() / "logs"));
}
