/*
 * Tests the process helpers against the real system: detached programs, the search along PATH, the
 * single-instance lock, the choice of user after sudo or pkexec, and children killed as a group.
 * Started programs report back through files or a pipe, and the tests wait for those before they
 * look. Environment variables and the working folder belong to the whole process, so tests that
 * change them cannot run beside one another in one process.
 */
#include "platform/src/child_process.hpp"
#include "platform/src/relaunch.hpp"
#include "platform/src/search_path.hpp"
#include "platform/src/single_instance.hpp"
#include "platform/src/spawn.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

using namespace kordo::platform;
namespace fs = std::filesystem;

namespace {

// The process id keeps simultaneous runs apart; a folder left by an earlier run with the same id
// is removed first.
fs::path temp_dir(const char* name) {
    fs::path d = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A detached program cannot be waited for, so its file is polled: 100 tries 50 ms apart, about
// five seconds, then false.
bool wait_for(const fs::path& p) {
    for (int i = 0; i < 100; ++i) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

TEST(SpawnTest, StartsWithAnArgumentListAndNoShell) {
    fs::path dir = temp_dir("kordo-spawn");
    // A shell would expand or split these; the program receives them verbatim.
    fs::path out = dir / "args";
    // The first word after the script becomes $0, the output path, and the rest become "$@". The
    // shell writes a .tmp file and renames it, so that the path wait_for looks for appears with
    // its full content.
    ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string(), "$HOME", "a b;rm -rf x", "`id`"})
                    .has_value());
    ASSERT_TRUE(wait_for(out));
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "$HOME|a b;rm -rf x|`id`|");
    // Not our child any more: nothing to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    fs::remove_all(dir);
}

TEST(SpawnTest, ChildRunsInItsOwnProcessGroup) {
    fs::path dir = temp_dir("kordo-pgrp");
    fs::path out = dir / "pgrp";
    ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", "{ ps -o pgid= -p $$ | tr -d ' '; echo $$; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string()}));
    ASSERT_TRUE(wait_for(out));
    std::ifstream in(out);
    std::string pgid, pid;
    in >> pgid >> pid;
    // The second line is $$, the shell's own process id; when it equals the group id, the program
    // leads its group.
    EXPECT_EQ(pgid, pid);
    // A signal sent to the test's group, such as the terminal's Ctrl+C, therefore does not reach
    // the program.
    EXPECT_NE(pgid, std::to_string(::getpgrp()));
    fs::remove_all(dir);
}

TEST(SpawnTest, ReportsAProgramThatCannotStart) {
    auto r = spawn_detached({"/nonexistent/kordo-no-such-program", "x"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory");
    EXPECT_FALSE(spawn_detached({}).has_value());
}

// A program named without a folder (xdg-open, a browser) runs only from an
// absolute folder of PATH: a tool of that name in the folder the program was
// started in (a data folder, a download folder) is never run, whether PATH
// reaches it through ".", a relative name or an empty entry.
TEST(SpawnTest, ABareNameRunsOnlyFromAnAbsoluteFolderOfPath) {
    const fs::path dir = temp_dir("kordo-path");
    fs::create_directories(dir / "here" / "sub");
    fs::create_directories(dir / "system");
    const std::string tool = "kordo-path-probe";
    for (const fs::path& d : {dir / "here", dir / "here" / "sub", dir / "system"}) {
        // Each copy leaves a file named "ran" beside itself, which tells later which of the three
        // was started.
        std::ofstream(d / tool) << "#!/bin/sh\n: > \"" << (d / "ran").string() << "\"\n";
        fs::permissions(d / tool, fs::perms::owner_all);
    }
    const char* old_path = std::getenv("PATH");
    // Copied, because setenv may invalidate the pointer that getenv gave.
    const std::string kept = old_path ? old_path : "";
    const fs::path old_cwd = fs::current_path();
    // From here on "." and an empty entry mean "here", and "sub" means "here/sub"; both hold a
    // copy of the tool that must not run.
    fs::current_path(dir / "here");

    // Of the seven entries, two of them empty, just the two absolute ones are kept, in their
    // order.
    EXPECT_EQ(absolute_path_folders(":.:sub::/usr/bin:bin/../x:/opt/a"), (std::vector<fs::path>{"/usr/bin", "/opt/a"}));
    for (const std::string path : {".", "", ":", "sub", "./sub:", "/nonexistent/kordo:"}) {
        ::setenv("PATH", path.c_str(), 1);
        EXPECT_FALSE(find_program(tool)) << path;
        const auto started = spawn_detached({tool});
        EXPECT_FALSE(started.has_value()) << path;
        if (!started) {
            EXPECT_EQ(started.error(), "No such file or directory") << path;
        }
        EXPECT_FALSE(Child::start({.argv = {tool}}).has_value()) << path;
    }
    ::setenv("PATH", (".:" + (dir / "system").string()).c_str(), 1);
    // The relative entry is passed over and the search goes on to the absolute one.
    EXPECT_EQ(find_program(tool), dir / "system" / tool);
    EXPECT_TRUE(spawn_detached({tool}).has_value());
    EXPECT_TRUE(wait_for(dir / "system" / "ran"));

    ::setenv("PATH", kept.c_str(), 1);
    fs::current_path(old_cwd);
    EXPECT_FALSE(fs::exists(dir / "here" / "ran"));
    EXPECT_FALSE(fs::exists(dir / "here" / "sub" / "ran"));
    fs::remove_all(dir);
}

TEST(SingleInstanceTest, SecondHolderSeesTheFirst) {
    fs::path dir = temp_dir("kordo-lock");
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_EQ(instance_lock_path("Kordo.Test.Lock"), dir / "Kordo.Test.Lock");
    // The lock belongs to the process: take it in a child and ask from here.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    // The child holds the lock by staying alive in pause until it is killed below.
    if (child == 0) {
        char c = acquire_instance_lock("Kordo.Test.Lock") == InstanceLock::acquired ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has tried the lock; asking sooner could find it still free.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(acquire_instance_lock("Kordo.Test.Lock"), InstanceLock::already_running);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The killed child released nothing itself: the lock ended with its process, and waitpid made
    // sure that the process was gone.
    EXPECT_EQ(acquire_instance_lock("Kordo.Test.Lock"), InstanceLock::acquired);
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/kordo", 1);
    EXPECT_EQ(acquire_instance_lock("Kordo.Test.Lock"), InstanceLock::unavailable);
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir);
}

TEST(RelaunchTest, TargetUserFromSudoOrPkexec) {
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    ::unsetenv("PKEXEC_UID");
    EXPECT_FALSE(deelevation_target(0).has_value());
    ::setenv("SUDO_UID", "1000", 1);
    ::setenv("SUDO_GID", "1001", 1);
    auto t = deelevation_target(0);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->uid, 1000u);
    EXPECT_EQ(t->gid, 1001u);
    EXPECT_FALSE(deelevation_target(1000).has_value());  // not root: nothing to hand over
    ::setenv("SUDO_UID", "0", 1);
    // Root as the target would give up no rights, so 0 is refused. "12x" below is refused because
    // the whole text has to be a number.
    EXPECT_FALSE(deelevation_target(0).has_value());
    ::setenv("SUDO_UID", "12x", 1);
    EXPECT_FALSE(deelevation_target(0).has_value());
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    ::setenv("PKEXEC_UID", "65534", 1);  // nobody, whose group comes from the passwd entry
    t = deelevation_target(0);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->uid, 65534u);
    EXPECT_EQ(t->gid, 65534u);
    ::unsetenv("PKEXEC_UID");
}

TEST(RelaunchTest, NoCopyWhenTheFlagIsPresentEvenEmpty) {
    ::setenv("SUDO_UID", "65534", 1);
    ::setenv("KORDO_DEELEVATED", "", 1);
    char arg0[] = "kordo";
    char* argv[] = {arg0, nullptr};
    // The flag counts by its presence, not its value. SUDO_UID names a user, so a missing target
    // cannot be the reason for the refusal.
    EXPECT_FALSE(relaunch_deelevated(1, argv));
    EXPECT_STREQ(std::getenv("KORDO_DEELEVATED"), "");
    ::unsetenv("KORDO_DEELEVATED");
    ::unsetenv("SUDO_UID");
    clear_deelevated_flag();
}

TEST(ChildProcessTest, PassesDescriptorsAndKillsTheWholeGroup) {
    fs::path dir = temp_dir("kordo-child");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // The child sees the pipe as its fd 3 and leaves a grandchild running.
    auto child = Child::start({.argv = {"/bin/sh", "-c", "echo $$ >&3; sleep 60 3>&- & echo $! >&3; exec 3>&-; wait"},
                               .pass_fds = {p[1]}});
    ::close(p[1]);
    ASSERT_TRUE(child) << child.error();
    // Reading ends when no writer is left: the shell closes its fd 3, sleep starts without it, and
    // the test has closed its own end.
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    // The shell's id comes first and the grandchild's second: from "812\n815\n" the part after the
    // first line break is taken, and stoi reads 815.
    const pid_t grandchild = std::stoi(got.substr(got.find('\n') + 1));
    EXPECT_EQ(::kill(grandchild, 0), 0);
    child->kill_group();
    // A killed process still answers signal 0 until its new parent has collected it, hence up to
    // 100 tries 20 ms apart.
    for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(grandchild, 0), 0);

    auto missing = Child::start({.argv = {(dir / "none").string()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}
