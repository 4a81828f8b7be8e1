#include "platform/src/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/src/fd_io.hpp"
#include "platform/src/search_path.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace kordo::platform {

namespace {

constexpr std::size_t MAX_PASSED = 16;

// The process groups of running children, killed when the program ends.
std::mutex registry_mutex;
std::set<pid_t>& registry() {
    static auto* groups = new std::set<pid_t>;  // still there for late exit handlers
    return *groups;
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

void close_pair(int p[2]) {
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
}

// A parent-death signal reaches only the child itself, and only when the
// thread that started it ends: helpers the child starts (a browser's
// renderers) would outlive a crash of ours. So each group gets a watchdog:
// a process adopted by init that waits on a pipe whose only write end we
// hold. The pipe closes when we let the child go, or when this process ends
// in any way, SIGKILL included; the watchdog then kills the group. Answers
// the write end, or -1 when no watchdog could be started.
int start_group_watchdog(pid_t group) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    const pid_t mid = ::fork();
    if (mid < 0) {
        close_pair(p);
        return -1;
    }
    if (mid == 0) {
        const pid_t w = ::fork();
        if (w == 0) {
            ::setsid();  // no terminal's signals: it outlives us by design
            const unsigned keep = static_cast<unsigned>(p[0]);
            if (keep > 0) ::syscall(SYS_close_range, 0u, keep - 1, 0u);
            ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
            char c;
            for (;;) {
                const ssize_t n = ::read(p[0], &c, 1);
                if (n > 0 || (n < 0 && errno == EINTR)) continue;
                break;
            }
            ::kill(-group, SIGKILL);
            ::_exit(0);
        }
        ::_exit(w < 0 ? 1 : 0);
    }
    ::close(p[0]);
    int status = 0;
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(p[1]);
        return -1;
    }
    return p[1];
}

}  // namespace

std::expected<Child, std::string> Child::start(const ChildSpec& spec) {
    if (spec.argv.empty() || spec.argv[0].empty()) return std::unexpected(std::string("empty command"));
    if (spec.pass_fds.size() > MAX_PASSED) return std::unexpected(std::string("too many descriptors to pass"));
    std::vector<char*> args;
    args.reserve(spec.argv.size() + 1);
    for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
    // A bare name is found in PATH's absolute folders only.
    std::string program = spec.argv[0];
    if (program.find('/') == std::string::npos) {
        auto found = find_program(program);
        if (!found) return std::unexpected(std::string(std::strerror(ENOENT)));
        program = found->string();
    }
    // Everything the child needs is built before fork: afterwards only
    // async-signal-safe calls are allowed.
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    if (!spec.env.empty()) {
        // An entry given for the child replaces the program's own of that name: a
        // name listed twice would leave the choice to each reader.
        auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
        for (char** e = environ; e && *e; ++e) {
            const auto same_name = [&](const std::string& s) { return name_of(s) == name_of(*e); };
            if (!std::ranges::any_of(spec.env, same_name)) env_store.emplace_back(*e);
        }
        for (const auto& e : spec.env) env_store.push_back(e);
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    char** const child_env = envp.empty() ? environ : envp.data();
    const std::vector<int> pass = spec.pass_fds;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    auto fail = [&](int e) {
        close_pair(in);
        close_pair(out);
        close_pair(err);
        close_pair(report);
        return std::unexpected(std::string(std::strerror(e)));
    };
    if ((spec.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (spec.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (spec.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
        return fail(errno);
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return fail(errno);
    if (pid == 0) {
        ::setpgid(0, 0);
        // The stand-in for a kill-on-close job: the child dies with the thread that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Passed descriptors move out of the way first, so that placing them
        // at 3, 4, ... never overwrites one still to be placed.
        int moved[MAX_PASSED];
        for (std::size_t i = 0; i < pass.size(); ++i) moved[i] = ::fcntl(pass[i], F_DUPFD_CLOEXEC, 64);
        const int keep_report = pass.empty() ? report[1] : ::fcntl(report[1], F_DUPFD_CLOEXEC, 128);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(spec.pipe_stdin ? in[0] : devnull, 0);
        ::dup2(spec.pipe_stdout ? out[1] : devnull, 1);
        ::dup2(spec.pipe_stderr ? err[1] : devnull, 2);
        for (std::size_t i = 0; i < pass.size(); ++i) ::dup2(moved[i], static_cast<int>(3 + i));
        // Nothing else of ours leaks into the child (the report pipe closes at exec).
        ::syscall(SYS_close_range, static_cast<unsigned>(3 + pass.size()), ~0u, CLOSE_RANGE_CLOEXEC);
        int e = 0;
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            e = errno;
        } else {
            ::execve(program.c_str(), args.data(), child_env);
            e = errno;
        }
        (void)write_all_fd(keep_report, &e, sizeof e);
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from here, so the group exists before anyone signals it
    register_group(pid);
    ::close(report[1]);
    report[1] = -1;
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    report[0] = -1;

    Child c;
    c.pid_ = pid;
    if (n != static_cast<ssize_t>(sizeof child_errno)) c.watchdog_fd_ = start_group_watchdog(pid);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        c.wait();
        close_pair(in);
        close_pair(out);
        close_pair(err);
        return std::unexpected(std::string(std::strerror(child_errno)));
    }
    if (spec.pipe_stdin) {
        ::close(in[0]);
        c.stdin_fd = in[1];
    }
    if (spec.pipe_stdout) {
        ::close(out[1]);
        c.stdout_fd = out[0];
    }
    if (spec.pipe_stderr) {
        ::close(err[1]);
        c.stderr_fd = err[0];
    }
    return c;
}

Child::Child(Child&& o) noexcept
    : stdin_fd(o.stdin_fd), stdout_fd(o.stdout_fd), stderr_fd(o.stderr_fd), pid_(o.pid_), reaped_(o.reaped_),
      status_(o.status_), watchdog_fd_(o.watchdog_fd_) {
    o.pid_ = -1;
    o.watchdog_fd_ = -1;
    o.stdin_fd = o.stdout_fd = o.stderr_fd = -1;
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        this->~Child();
        new (this) Child(std::move(o));
    }
    return *this;
}

Child::~Child() {
    close_fds();
    if (pid_ > 0 && !reaped_) {
        kill_group();
        wait();
    }
}

void Child::close_fds() {
    for (int* fd : {&stdin_fd, &stdout_fd, &stderr_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::optional<int> Child::try_wait() {
    if (reaped_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = status;
        on_reaped();
        return status;
    }
    return std::nullopt;
}

int Child::wait(std::optional<std::chrono::milliseconds> deadline) {
    if (reaped_) return status_.value_or(0);
    if (pid_ <= 0) return 0;
    if (deadline) {
        const auto end = std::chrono::steady_clock::now() + *deadline;
        while (!try_wait()) {
            if (std::chrono::steady_clock::now() >= end) {
                kill_group();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (reaped_) return *status_;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    on_reaped();
    return status;
}

void Child::on_reaped() {
    reaped_ = true;
    unregister_group(pid_);
    // The watchdog ends what is left of the group: helpers never outlive their child.
    if (watchdog_fd_ >= 0) ::close(watchdog_fd_);
    watchdog_fd_ = -1;
}

void Child::kill_group() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exit code: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::expected<int, std::string> run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
    auto child = Child::start({argv, std::nullopt, false, false, false});
    if (!child) return std::unexpected(child.error());
    const auto start = std::chrono::steady_clock::now();
    const int status = child->wait(deadline);
    if (std::chrono::steady_clock::now() - start >= deadline && !WIFEXITED(status)) {
        return std::unexpected(std::string("timed out"));
    }
    if (!WIFEXITED(status)) return std::unexpected(describe_wait_status(status));
    return WEXITSTATUS(status);
}

}  // namespace kordo::platform
