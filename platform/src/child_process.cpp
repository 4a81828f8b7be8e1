#include "platform/src/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kordo::platform {

namespace {

// The process groups of running children, killed when the program ends.
std::mutex registry_mutex;
std::set<pid_t>& registry() {
    static std::set<pid_t> groups;
    return groups;
}

void kill_registered_groups() {
    std::lock_guard lock(registry_mutex);
    for (pid_t g : registry()) ::kill(-g, SIGKILL);
}

void register_group(pid_t pid) {
    static const bool hooked = [] {
        std::atexit(kill_registered_groups);
        return true;
    }();
    (void)hooked;
    std::lock_guard lock(registry_mutex);
    registry().insert(pid);
}

void unregister_group(pid_t pid) {
    std::lock_guard lock(registry_mutex);
    registry().erase(pid);
}

void write_errno(int fd, int e) {
    while (::write(fd, &e, sizeof e) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ChildSpec& spec) {
    if (spec.program.empty()) return std::unexpected(std::string("没有指定程序"));
    // Everything the child needs is built before fork: afterwards only
    // async-signal-safe calls are allowed.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
    for (const auto& e : spec.env) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::vector<int> pass = spec.pass_fds;
    const pid_t parent = ::getpid();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(std::string(std::strerror(e)));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // Dies with the thread that started it should the program crash.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Move the passed descriptors out of the way first, so that placing
        // them at 3, 4, ... never overwrites one still to be placed.
        int moved[16];
        const std::size_t n = pass.size() < 16 ? pass.size() : 16;
        for (std::size_t i = 0; i < n; ++i) moved[i] = ::fcntl(pass[i], F_DUPFD_CLOEXEC, 64);
        int keep_report = ::fcntl(report[1], F_DUPFD_CLOEXEC, 128);
        for (std::size_t i = 0; i < n; ++i) ::dup2(moved[i], static_cast<int>(3 + i));
        if (keep_report < 0) ::_exit(127);
        // Nothing else of ours leaks into the child (the report pipe closes at exec).
        if (::syscall(SYS_close_range, 3 + n, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
            for (int fd = static_cast<int>(3 + n); fd < 65536; ++fd) {
                if (fd != keep_report) ::close(fd);
            }
        }
        ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
        int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_out, 1);
        ::dup2(null_out, 2);
        ::execve(argv[0], argv.data(), envp.data());
        write_errno(keep_report, errno);
        ::_exit(127);
    }
    ::close(report[1]);
    // The group exists at once, whichever of the two runs first.
    ::setpgid(pid, pid);
    register_group(pid);
    ChildProcess child(pid);
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof child_errno)) return std::unexpected(std::string(std::strerror(child_errno)));
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_group();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_group(); }

std::optional<int> ChildProcess::poll_exit() {
    if (status_ || pid_ < 0) return status_;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = st;
    return status_;
}

std::optional<int> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
    while (!poll_exit()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildProcess::kill_group() {
    if (pid_ < 0) return;
    // The group may hold the program's helpers even after the leader ended.
    ::kill(-pid_, SIGKILL);
    if (!status_) {
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status_ = st;
    }
    unregister_group(pid_);
    pid_ = -1;
}

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return "退出码 " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "信号 " + std::to_string(WTERMSIG(status));
    return "状态 " + std::to_string(status);
}

}  // namespace kordo::platform
