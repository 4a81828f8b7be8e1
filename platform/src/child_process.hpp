#pragma once
// Outside programs run as children with pipes: the OCR engine, the page
// renderers, the off-screen browser. Each child gets a process group of its
// own and is killed (with its whole group) when its owner lets it go, when a
// deadline passes, when the program ends, by the kernel when the thread that
// started it ends, and by a watchdog process when the program dies (even by
// SIGKILL): no child, nor any helper it started, outlives the work that
// needed it. Nothing goes through a shell.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kordo::platform {

struct ChildSpec {
    std::vector<std::string> argv{};  // argv[0]: the program's path, or a name looked up in PATH's absolute folders
    std::optional<std::filesystem::path> cwd{};
    bool pipe_stdin = false;  // otherwise /dev/null, like every stream not piped
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    // Descriptors handed to the child as its fds 3, 4, ... in this order (at most 16).
    std::vector<int> pass_fds{};
    // Extra environment entries ("NAME=value"), added to the program's own
    // (replacing an entry of the same name).
    std::vector<std::string> env{};
};

class Child {
public:
    // Starts the program; the message is the system's error text (for a
    // program that cannot be executed too).
    static std::expected<Child, std::string> start(const ChildSpec& spec);

    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills the group and reaps the child when that has not happened yet.
    ~Child();

    pid_t pid() const { return pid_; }
    // The parent's pipe ends (-1 when not piped); the caller may take them over
    // by setting them to -1.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;

    // The wait status once the child has ended (reaped then), none while it runs.
    std::optional<int> try_wait();
    // Waits; with a deadline, kills the group once it passes (the status then
    // tells of the signal).
    int wait(std::optional<std::chrono::milliseconds> deadline = std::nullopt);
    // SIGKILL to the child's process group.
    void kill_group();
    bool reaped() const { return reaped_; }
    std::optional<int> status() const { return status_; }

private:
    Child() = default;
    void close_fds();
    void on_reaped();
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> status_;
    int watchdog_fd_ = -1;  // its closing makes the watchdog kill the group
};

// "exit code: N" for a normal end, "signal: N" for a child ended by a signal.
std::string describe_wait_status(int status);

// Runs a program to its end with every stream on /dev/null; the exit code, or
// the start failure's text. A run past the deadline is killed and fails.
std::expected<int, std::string> run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

}  // namespace kordo::platform
