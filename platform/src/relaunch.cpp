/*
 * Works out from the environment which user is behind a root process, then forks a child that
 * drops to that user and executes the same binary. KORDO_DEELEVATED is set before the fork so that
 * the copy inherits it and does not relaunch again; a failed start removes it. The child reports
 * failure by writing its errno into a close-on-exec pipe, while a successful exec closes the pipe
 * and leaves the parent reading end of file.
 */
#include "platform/src/relaunch.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kordo::platform {

namespace {

constexpr const char* kFlag = "KORDO_DEELEVATED";

// Accepts only text that is a decimal number from end to end: "1000" gives 1000, while "", "-1"
// and "1000x" give none.
std::optional<unsigned long> env_number(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::string_view s(v);
    unsigned long n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<TargetUser> deelevation_target(uid_t euid) {
    if (euid != 0) return std::nullopt;
    std::optional<unsigned long> uid = env_number("SUDO_UID");
    std::optional<unsigned long> gid;
    if (uid) {
        gid = env_number("SUDO_GID");
    } else {
        uid = env_number("PKEXEC_UID");
    }
    // A SUDO_UID of 0 ends here as well: PKEXEC_UID is read only when SUDO_UID is absent or not a
    // number.
    if (!uid || *uid == 0) return std::nullopt;
    // Reached for pkexec, and for sudo when SUDO_GID is absent or malformed. The group then comes
    // from the user's passwd entry, and a uid without an entry gives no target.
    if (!gid) {
        struct passwd pw{};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwuid_r(static_cast<uid_t>(*uid), &pw, buf.data(), buf.size(), &found) != 0 ||
            found == nullptr) {
            return std::nullopt;
        }
        gid = found->pw_gid;
    }
    return TargetUser{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

void clear_deelevated_flag() {
    if (::unsetenv(kFlag) != 0) throw std::runtime_error("failed to remove KORDO_DEELEVATED");
}

bool relaunch_deelevated(int argc, char** argv) {
    if (std::getenv(kFlag) != nullptr) return false;
    auto target = deelevation_target(::geteuid());
    if (!target) return false;

    char exe[4096];
    // readlink adds no terminator, so one byte of the buffer is held back for it.
    ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return false;
    exe[len] = '\0';

    // The user's own identity for the copy; the rest of the environment is inherited.
    struct passwd pw{};
    struct passwd* found = nullptr;
    std::vector<char> pwbuf(16384);
    ::getpwuid_r(target->uid, &pw, pwbuf.data(), pwbuf.size(), &found);
    std::string home = found != nullptr && found->pw_dir != nullptr ? found->pw_dir : "";
    std::string name = found != nullptr && found->pw_name != nullptr ? found->pw_name : "";

    if (::setenv(kFlag, "1", 1) != 0) throw std::runtime_error("failed to set KORDO_DEELEVATED");

    std::vector<char*> args;
    args.push_back(exe);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "[integrity] CreateProcessAsUserW failed: %s\n", std::strerror(errno));
        clear_deelevated_flag();
        return false;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        int e = 0;
        // Groups change first, then the gid, then the uid: after setuid has given up root, the
        // others could no longer be changed. Without a user name the supplementary list is
        // emptied, so root's groups do not carry over. The first error skips the remaining steps
        // and the exec.
        if (!name.empty() && ::initgroups(name.c_str(), target->gid) != 0) e = errno;
        if (e == 0 && name.empty() && ::setgroups(0, nullptr) != 0) e = errno;
        if (e == 0 && ::setgid(target->gid) != 0) e = errno;
        if (e == 0 && ::setuid(target->uid) != 0) e = errno;
        if (e == 0) {
            if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
            if (!name.empty()) {
                ::setenv("USER", name.c_str(), 1);
                ::setenv("LOGNAME", name.c_str(), 1);
            }
            ::execv(exe, args.data());
            e = errno;
        }
        (void)!::write(pipefd[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    int child_errno = 0;
    ssize_t n = -1;
    if (pid > 0) {
        do {
            n = ::read(pipefd[0], &child_errno, sizeof child_errno);
        } while (n < 0 && errno == EINTR);
    } else {
        child_errno = errno;
        n = sizeof child_errno;
    }
    ::close(pipefd[0]);
    // A whole int arrives only on failure; a failed fork takes the same branch because n was set
    // by hand above.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        std::fprintf(stderr, "[integrity] CreateProcessAsUserW failed: %s\n", std::strerror(child_errno));
        clear_deelevated_flag();
        return false;
    }
    return true;
}

}  // namespace kordo::platform
