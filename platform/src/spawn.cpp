/*
 * Starts a program through two forks, so that the caller reaps only the short-lived middle process
 * and the program itself is left to the system. A close-on-exec pipe tells the outcome: the inner
 * child writes its errno when a step before exec, or exec itself, fails, and a successful exec
 * closes the pipe without a byte.
 */
#include "platform/src/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/src/fd_io.hpp"
#include "platform/src/search_path.hpp"

namespace kordo::platform {

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv, int stdin_fd, int cwd_fd,
                                                std::span<const std::pair<int, int>> handed) {
    if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("empty command"));
    // A bare name is found in PATH's absolute folders only.
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        auto found = find_program(program);
        if (!found) return std::unexpected(std::string(std::strerror(ENOENT)));
        program = found->string();
    }

    // Built before fork: the children may only call async-signal-safe functions.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));

    pid_t mid = ::fork();
    if (mid < 0) {
        int e = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return std::unexpected(std::string(std::strerror(e)));
    }
    if (mid == 0) {
        ::close(pipefd[0]);
        pid_t pid = ::fork();
        if (pid < 0) {
            int e = errno;
            (void)write_all_fd(pipefd[1], &e, sizeof e);
            ::_exit(1);
        }
        if (pid == 0) {
            ::setpgid(0, 0);
            // A blocked signal mask and ignored signals survive exec, so both are reset here to
            // keep the caller's SIGPIPE setting and mask out of the program.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            bool ready = true;
            if (stdin_fd >= 0) {
                ready = ::dup2(stdin_fd, 0) == 0;
            } else if (int devnull = ::open("/dev/null", O_RDWR); devnull >= 0) {
                ::dup2(devnull, 0);
                if (devnull > 0) ::close(devnull);
            }
            // Each dup2 overwrites its target, which is why the sources must lie above the
            // targets: with pairs (3, 4) and (4, 5), the second would copy what the first had just
            // put on 4.
            for (const auto& [from, to] : handed)
                if (ready) ready = ::dup2(from, to) == to;  // the copy is not closed on exec
            if (ready && cwd_fd >= 0) ready = ::fchdir(cwd_fd) == 0;
            if (ready) ::execv(program.c_str(), args.data());
            int e = errno;
            (void)write_all_fd(pipefd[1], &e, sizeof e);
            ::_exit(127);
        }
        ::_exit(0);
    }

    ::close(pipefd[1]);
    int status = 0;
    // Returns soon, as the middle process exits right after its fork; only a signal makes it go
    // round again.
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    int child_errno = 0;
    ssize_t n;
    do {
        // Blocks until the inner child has executed the program or reported an error, because its
        // copy of the write end stays open until then.
        n = ::read(pipefd[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        return std::unexpected(std::string(std::strerror(child_errno)));
    }
    return {};
}

}  // namespace kordo::platform
