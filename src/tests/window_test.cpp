// Starts the real program under Xvfb in a temporary folder: the page's calls
// through the bridge, the single instance, and what the window shows.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "epub-store/src/db.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have_program(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a command line of the test's own making and answers its output.
std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
            const fs::path& cwd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0], &fa, &attr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// The exit status once the process ends within `limit`, else none.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    if (!wait_exit(pid, 5s)) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One X server for all window tests.
class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tools_ = have_program("Xvfb") && have_program("xdotool") && have_program("convert");
        if (!tools_) return;
        tmp_ = fs::temp_directory_path() / ("kordo-window-test-" + std::to_string(::getpid()));
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
        // A display of our own: try numbers from one taken from our pid until an
        // X server starts whose lock file names it (the server refuses a
        // display that is in use, and then we try the next).
        const int base = 200 + static_cast<int>(::getpid() % 700);
        for (int n = base; n < base + 40 && display_.empty(); ++n) {
            const std::string number = std::to_string(n);
            const std::string arg = ":" + number;
            pid_t pid = ::fork();
            if (pid == 0) {
                ::setpgid(0, 0);
                int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execlp("Xvfb", "Xvfb", arg.c_str(), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
                         static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (pid < 0) break;
            for (int i = 0; i < 300; ++i) {
                if (wait_exit(pid, 1ms)) break;  // display in use: next number
                if (std::atoi(read_text("/tmp/.X" + number + "-lock").c_str()) == pid &&
                    !capture("DISPLAY=:" + number + " xdotool getdisplaygeometry 2>/dev/null").empty()) {
                    display_ = ":" + number;
                    xvfb_ = pid;
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
            if (display_.empty() && !wait_exit(pid, 1ms)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }

    static void TearDownTestSuite() {
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            ::waitpid(xvfb_, nullptr, 0);
            xvfb_ = -1;
        }
        if (!tmp_.empty() && std::getenv("KORDO_KEEP_WINDOW_TEST") == nullptr) fs::remove_all(tmp_);
    }

    void SetUp() override {
        // scripts/install-deps.sh installs them: a missing one fails with its name.
        for (const char* tool : {"Xvfb", "xdotool", "convert"}) {
            ASSERT_TRUE(have_program(tool)) << tool << " is not installed (scripts/install-deps.sh installs it)";
        }
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    }

    void TearDown() override {
        for (pid_t p : started_) stop(p);
    }

    // A folder with its own copy of the program (and its window module beside
    // it), runtime folder and home.
    fs::path make_home(const std::string& name, const fs::path& exe) {
        fs::path dir = tmp_ / name;
        fs::remove_all(dir);
        fs::create_directories(dir / "app");
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
        fs::create_directories(dir / "home");
        // The desktop's opener, as the program finds it: it notes what it was handed.
        fs::create_directories(dir / "bin");
        {
            std::ofstream opener(dir / "bin" / "xdg-open");
            opener << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir / "opened.txt").string() << "'\n";
        }
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
        fs::copy_file(exe, dir / "app" / "kordo");
        fs::copy_file(KORDO_WINDOW_MODULE, dir / "app" / fs::path(KORDO_WINDOW_MODULE).filename());
        return dir;
    }

    std::vector<std::string> env_for(const fs::path& dir) const {
        std::vector<std::string> env = {
            "DISPLAY=" + display_,
            "XDG_RUNTIME_DIR=" + (dir / "run").string(),
            "HOME=" + (dir / "home").string(),
            "PATH=" + (dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
            "LANG=C.UTF-8",
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
            "ASAN_OPTIONS=detect_leaks=0",
            "UBSAN_OPTIONS=print_stacktrace=1",
        };
        // WebKit's sandbox cannot run as root; the product never turns it off.
        if (::geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
        return env;
    }

    pid_t launch(const fs::path& dir, const std::string& log) {
        pid_t pid = start({(dir / "app" / "kordo").string()}, env_for(dir), dir / log, dir);
        if (pid > 0) started_.push_back(pid);
        return pid;
    }

    // Share of the screen's pixels with this colour.
    double colour_share(const fs::path& shot, const std::string& colour) const {
        std::string out = capture("convert '" + shot.string() + "' -fill black +opaque '" + colour +
                                  "' -fill white -opaque '" + colour + "' -format '%[fx:mean]' info:");
        return out.empty() ? 0.0 : std::atof(out.c_str());
    }

    fs::path screenshot(const fs::path& dir, const std::string& name) const {
        fs::path shot = dir / name;
        capture("DISPLAY=" + display_ + " import -window root '" + shot.string() + "' 2>/dev/null");
        return shot;
    }

    std::string find_window(const std::string& title) const {
        return capture("DISPLAY=" + display_ + " xdotool search --name '" + title + "' 2>/dev/null | head -n 1");
    }

    static inline fs::path tmp_;
    static inline std::string display_;
    static inline pid_t xvfb_ = -1;
    static inline bool tools_ = false;
    std::vector<pid_t> started_;
};

std::optional<nlohmann::json> stored_setting(const fs::path& db_path, const std::string& key) {
    if (!fs::exists(db_path)) return std::nullopt;
    auto conn = kordo::store::Connection::open(db_path);
    if (!conn) return std::nullopt;
    auto row = conn->query_row<std::string>(
        "SELECT value_json FROM settings WHERE key = ?1",
        [](const kordo::store::Statement& st) { return st.text(0); }, key);
    if (!row || !*row) return std::nullopt;
    return nlohmann::json::parse(**row, nullptr, false);
}

}  // namespace

TEST_F(WindowTest, PageCallsComeBackAndASecondStartGivesWay) {
    fs::path dir = make_home("fixture", KORDO_FIXTURE_WINDOW_BINARY);
    pid_t first = launch(dir, "first.log");
    ASSERT_GT(first, 0);

    // The test page stores what its calls answered with set_setting; on the way
    // it opens a file dialog, which the test closes.
    std::optional<nlohmann::json> report;
    bool answered = false;
    for (int i = 0; i < 600 && !report; ++i) {
        std::this_thread::sleep_for(100ms);
        if (wait_exit(first, 1ms)) break;
        if (!answered) {
            if (std::string dialog = find_window("Kordo 对话框测试"); !dialog.empty()) {
                capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + dialog + " key Escape");
                answered = true;
            }
        }
        report = stored_setting(dir / "app" / "data" / "library.db", "test.bridge");
    }
    ASSERT_TRUE(report.has_value()) << read_text(dir / "first.log");
    const auto& r = *report;
    EXPECT_EQ(r["stayed"], true) << r.dump();
    EXPECT_EQ(r["appInfo"]["ok"], true) << r.dump();
    EXPECT_EQ(r["appInfo"]["value"]["version"], "3.0.6");
    EXPECT_EQ(r["appInfo"]["value"]["portable"], true);
    EXPECT_EQ(r["maximized"]["ok"], true) << r.dump();
    // Shell functions the front end never calls are refused, the opener's paths among them.
    ASSERT_EQ(r["refused"].size(), 5u) << r.dump();
    for (const auto& [cmd, answer] : r["refused"].items()) {
        EXPECT_EQ(answer["ok"], false) << cmd;
        EXPECT_EQ(answer["error"], cmd + " not allowed");
    }
    EXPECT_EQ(r["unknown"]["error"], "Command no_such_command not found");
    // The policy admits the page's inline script by its hash and nothing made at
    // run time; the page's style element carries the nonce.
    EXPECT_EQ(r["inlineScriptRan"], true);
    EXPECT_EQ(r["injectedScriptRan"], false);
    EXPECT_EQ(r["styleNonce"].get<std::string>().size(), 32u);
    EXPECT_EQ(r["event"]["name"], "task://progress") << r.dump();
    EXPECT_EQ(r["event"]["payload"]["taskId"], "0f0e0d0c-0b0a-4009-8807-060504030201") << r.dump();
    EXPECT_EQ(r["dialog"]["ok"], true) << r.dump();
    EXPECT_TRUE(r["dialog"]["value"].is_null()) << r.dump();
    EXPECT_EQ(r["bigAnswer"], true);
    EXPECT_EQ(r["bigAnswerInPieces"], true);
    // The page's own storage and caches are the user's, never the data folder's.
    for (const char* profile : {".local/share/com.kordo.epubcreator/webview", ".cache/com.kordo.epubcreator/webview"})
        EXPECT_TRUE(fs::is_directory(dir / "home" / profile)) << profile;
    for (const auto& entry : fs::directory_iterator(dir / "app" / "data"))
        EXPECT_EQ(entry.path().filename().string().find("webview"), std::string::npos) << entry.path();

    // A click on a link the page shows (as a book's text may hold one) leaves
    // the page where it is and hands nothing to the desktop.
    const std::string page = find_window("^Kordo书籍制作$");
    ASSERT_FALSE(page.empty());
    std::optional<nlohmann::json> clicked;
    for (int i = 0; i < 100 && !clicked; ++i) {
        if (i % 20 == 0) capture("DISPLAY=" + display_ + " xdotool mousemove --window " + page + " 300 300 click 1");
        std::this_thread::sleep_for(100ms);
        clicked = stored_setting(dir / "app" / "data" / "library.db", "test.clicked");
    }
    ASSERT_TRUE(clicked.has_value()) << read_text(dir / "first.log");
    EXPECT_EQ(*clicked, "kordo:");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(dir / "opened.txt")) << read_text(dir / "opened.txt");

    // The nonced style applies: the dark bar of the test page is on screen.
    double bar = 0;
    for (int i = 0; i < 40 && bar <= 0.02; ++i) {
        if (i > 0) std::this_thread::sleep_for(250ms);
        bar = colour_share(screenshot(dir, "fixture.png"), "#1f2430");
    }
    EXPECT_GT(bar, 0.02);

    // A second start shows the already-running box and exits 0 once it is dismissed.
    pid_t second = launch(dir, "second.log");
    ASSERT_GT(second, 0);
    std::string box;
    for (int i = 0; i < 300 && box.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        box = find_window("Kordo书籍制作 已在运行");
    }
    ASSERT_FALSE(box.empty()) << read_text(dir / "second.log");
    EXPECT_FALSE(wait_exit(second, 500ms).has_value()) << "the box must wait for the user";
    capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + box + " key Return");
    auto status = wait_exit(second, 15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // The first instance runs on undisturbed.
    EXPECT_FALSE(wait_exit(first, 500ms).has_value()) << read_text(dir / "first.log");
    EXPECT_FALSE(find_window("Kordo书籍制作").empty());
}

TEST_F(WindowTest, TheRealFrontEndShowsItsFirstPage) {
    fs::path dir = make_home("real", KORDO_BINARY);
    // One book in the library: the page must read it over the bridge and say so.
    std::string seeded = capture("cd '" + dir.string() + "' && ASAN_OPTIONS=detect_leaks=0 HOME='" +
                                 (dir / "home").string() + "' '" + (dir / "app" / "kordo").string() +
                                 "' invoke create_book '{\"input\":{\"title\":\"窗口测试\"}}'");
    ASSERT_NE(seeded.find("\"title\":\"窗口测试\""), std::string::npos) << seeded;
    pid_t pid = launch(dir, "kordo.log");
    ASSERT_GT(pid, 0);
    // The library page names itself and its count in the window title once it
    // has mounted and listed the books.
    std::string window;
    for (int i = 0; i < 120 && window.empty(); ++i) {
        std::this_thread::sleep_for(500ms);
        ASSERT_FALSE(wait_exit(pid, 1ms).has_value()) << read_text(dir / "kordo.log");
        window = find_window("^书库（1 本） - Kordo书籍制作$");
    }
    ASSERT_FALSE(window.empty()) << "title: " << capture("DISPLAY=" + display_ + " xdotool search --name Kordo getwindowname %@ 2>/dev/null")
                                 << "\n" << read_text(dir / "kordo.log");
    // The start-up cover is gone: the light page and the dark title bar show.
    fs::path shot;
    double page = 0, bar = 0;
    for (int i = 0; i < 20; ++i) {
        if (i > 0) std::this_thread::sleep_for(250ms);
        shot = screenshot(dir, "first-page.png");
        page = colour_share(shot, "#f5f6f8");
        bar = colour_share(shot, "#1f2430");
        if (page > 0.3 && bar > 0.02 && bar < 0.1) break;
    }
    EXPECT_GT(page, 0.3) << shot;
    EXPECT_GT(bar, 0.02) << shot;
    EXPECT_LT(bar, 0.1) << shot;
}

TEST_F(WindowTest, ARootStartThroughSudoHandsOverToTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    fs::path dir = make_home("relaunch", KORDO_FIXTURE_WINDOW_BINARY);
    fs::permissions(dir / "app", fs::perms::all);  // the user's copy keeps its data beside the program
    fs::permissions(dir / "home", fs::perms::all);
    std::vector<std::string> env = env_for(dir);
    env.push_back("SUDO_UID=65534");
    env.push_back("SUDO_GID=65534");
    pid_t first = start({(dir / "app" / "kordo").string()}, env, dir / "relaunch.log", dir);
    ASSERT_GT(first, 0);
    started_.push_back(first);  // its process group holds the copy too
    auto status = wait_exit(first, 30s);
    ASSERT_TRUE(status.has_value()) << read_text(dir / "relaunch.log");
    EXPECT_EQ(*status, 0);

    std::string window;
    for (int i = 0; i < 300 && window.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        window = find_window("Kordo书籍制作");
    }
    ASSERT_FALSE(window.empty()) << read_text(dir / "relaunch.log");
    std::string pid = capture("DISPLAY=" + display_ + " xdotool getwindowpid " + window);
    ASSERT_FALSE(pid.empty());
    std::string status_text = read_text("/proc/" + pid + "/status");
    EXPECT_NE(status_text.find("\nUid:\t65534\t65534\t65534\t65534"), std::string::npos) << status_text;
    std::string environ_text = read_text("/proc/" + pid + "/environ");
    EXPECT_NE(environ_text.find(std::string("KORDO_DEELEVATED=1\0", 19)), std::string::npos);
    ::kill(std::stoi(pid), SIGTERM);
}

TEST_F(WindowTest, AFailedSetupIsReportedInACrashBoxAndLog) {
    fs::path dir = make_home("setup-fails", KORDO_FIXTURE_WINDOW_BINARY);
    // A folder where the library file should be: the portable root is taken and cannot be opened.
    fs::create_directories(dir / "app" / "data" / "library.db");
    pid_t pid = launch(dir, "kordo.log");
    ASSERT_GT(pid, 0);
    std::string box;
    for (int i = 0; i < 300 && box.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(wait_exit(pid, 1ms).has_value()) << read_text(dir / "kordo.log");
        box = find_window("Kordo 发生错误");
    }
    ASSERT_FALSE(box.empty()) << read_text(dir / "kordo.log");
    const std::string log = read_text(dir / "app" / "data" / "crash.log");
    EXPECT_TRUE(log.starts_with("程序发生未捕获异常：\n")) << log;
    EXPECT_NE(log.find("Failed to setup app: error encountered during setup hook: 无法打开数据库："), std::string::npos)
        << log;
    // No main window was made; the program ends once the box is dismissed.
    EXPECT_TRUE(find_window("^Kordo书籍制作$").empty());
    capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + box + " key Return");
    auto status = wait_exit(pid, 15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
}
