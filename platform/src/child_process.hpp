#pragma once
// Outside programs that the program waits on (the off-screen browser): started
// with an argument list, never through a shell, each in its own process group,
// killed with that group when their owner lets go of them, when their deadline
// passes and when the program ends.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kordo::platform {

struct ChildSpec {
    std::string program;            // a full path; PATH is not searched
    std::vector<std::string> args;  // argv[1..]
    // Descriptors handed to the child as its fds 3, 4, ... in this order.
    std::vector<int> pass_fds;
    // Extra environment entries ("NAME=value"), added to the program's own.
    std::vector<std::string> env;
};

class ChildProcess {
public:
    // Starts the program; the message is the system's text when it could not be started.
    static std::expected<ChildProcess, std::string> start(const ChildSpec& spec);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills the whole group and reaps the child.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The exit status once the child has ended (waitpid status), without blocking.
    std::optional<int> poll_exit();
    // Waits until the child ends or the deadline passes; its status when it ended.
    std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
    // SIGKILL to the whole group, then reaps the child.
    void kill_group();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A readable text for a waitpid status: "退出码 N" or "信号 N".
std::string exit_status_text(int status);

}  // namespace kordo::platform
