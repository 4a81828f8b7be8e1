#pragma once
// Starting outside programs (file managers, browsers, xdg-open) without a shell.

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kordo::platform {

// Starts argv[0] (looked up in PATH's absolute folders when it holds no slash)
// with exactly these arguments. The program runs in its own process group, is never waited for and
// leaves no zombie behind: an intermediate child starts it and exits at once.
// Succeeds once exec has happened; the message is the system's error text when
// the program could not be started.
// `stdin_fd` and `cwd_fd`, when not -1, become the program's standard input
// (else /dev/null) and its working folder (an open folder). Each pair of
// `handed` gives the program the open file `first` as its descriptor `second`
// (`first` must lie above every `second`).
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv, int stdin_fd = -1,
                                                int cwd_fd = -1, std::span<const std::pair<int, int>> handed = {});

}  // namespace kordo::platform
