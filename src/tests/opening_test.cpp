// Opening paths, folders and links, with a recording stand-in for xdg-open
// first in PATH so that nothing is really opened.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "src/app/opening.hpp"

namespace fs = std::filesystem;
using namespace kordo::app;
using namespace std::chrono_literals;

namespace {

class OpeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kordo-opening-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        log_ = dir_ / "opened";
        std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log_.string() << "'\n";
        fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
        old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
        // No session bus: a file is shown by opening its folder.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kordo-bus", 1);
        set_shell_opener(std::nullopt);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        set_shell_opener(std::nullopt);
        fs::remove_all(dir_);
    }

    // What the stand-in received, once it has run.
    std::string opened() {
        for (int i = 0; i < 100 && !fs::exists(log_); ++i) std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(50ms);
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    kordo::store::AppState state() {
        auto conn = kordo::store::Connection::open_memory();
        return kordo::store::AppState(dir_ / "root", dir_ / "root" / "library.db", dir_ / "root" / "books",
                                      dir_ / "root" / "exports", dir_ / "root" / "logs", std::nullopt,
                                      std::move(*conn));
    }

    fs::path dir_, log_;
    std::string old_path_;
};

}  // namespace

TEST(OpeningUrl, RecognisesLinksByTheirStart) {
    struct Case {
        const char* text;
        bool link;
    };
    for (auto c : {Case{"http://", true}, Case{"  HTTPS://kordo.example/a ", true}, Case{"MailTo:x@y.z", true},
                   Case{"ftp://host/x", false}, Case{"kordo.example", false}, Case{"/home/u/http://x", false},
                   Case{"\u3000https://kordo.example", true}, Case{"", false}}) {
        EXPECT_EQ(is_web_url(c.text), c.link) << c.text;
    }
}

TEST_F(OpeningTest, RejectsBlankAndMissingTargets) {
    auto blank = open_path(" \t\u3000 ");
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().code, "validation");
    EXPECT_EQ(blank.error().message, "路径为空");

    auto missing = open_path("  kordo.example/no-such  ");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, "not_found");
    EXPECT_EQ(missing.error().message, "路径不存在：kordo.example/no-such");
    EXPECT_FALSE(fs::exists(log_));
}

TEST_F(OpeningTest, FoldersAndFilesGoToTheDesktopVerbatim) {
    // Characters a shell would act on reach the handler unchanged.
    fs::path folder = dir_ / "a b;$(touch x)";
    fs::create_directories(folder);
    ASSERT_TRUE(open_path("  " + folder.string() + "  ").has_value());
    // A folder goes with a closing slash, so that nothing but a folder opens.
    EXPECT_EQ(opened(), folder.string() + "/\n");
    EXPECT_FALSE(fs::exists(dir_ / "x"));

    fs::remove(log_);
    std::ofstream(folder / "book.epub") << "x";
    ASSERT_TRUE(open_path((folder / "book.epub").string()).has_value());
    EXPECT_EQ(opened(), folder.string() + "/\n");
}

TEST_F(OpeningTest, LinksUseTheShellOpenerFirst) {
    std::string seen;
    set_shell_opener(ShellOpener{[&](std::string_view url) -> std::expected<void, std::string> {
                                     seen = std::string(url);
                                     return {};
                                 },
                                 std::nullopt});
    ASSERT_TRUE(open_target(shell_opener(), " https://kordo.example/x ").has_value());
    EXPECT_EQ(seen, "https://kordo.example/x");
    // The path command opens no link: the paths it is handed (an export's
    // file) come from the library, which someone else may have written.
    seen.clear();
    for (const char* link : {" https://kordo.example/x ", "mailto:x@kordo.example"}) {
        auto refused = open_path(link);
        ASSERT_FALSE(refused.has_value()) << link;
        EXPECT_EQ(refused.error().code, "validation");
        EXPECT_TRUE(refused.error().message.ends_with(" 不是本机的文件或文件夹，没有打开")) << refused.error().message;
    }
    EXPECT_EQ(seen, "");
    EXPECT_FALSE(fs::exists(log_));
}

TEST_F(OpeningTest, FolderCommandsCreateAndAnswerTheirFolder) {
    auto st = state();
    auto logs = open_logs_dir(st);
    ASSERT_TRUE(logs.has_value());
    EXPECT_EQ(*logs, st.logs_dir.string());
    EXPECT_TRUE(fs::is_directory(st.logs_dir));
    EXPECT_EQ(opened(), st.logs_dir.string() + "\n");

    // Without a folder of the executable in the state, the shell's resource folder.
    set_shell_opener(ShellOpener{nullptr, dir_ / "res"});
    auto app = open_app_dir(st);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(*app, (dir_ / "res").string());
    set_shell_opener(std::nullopt);
    EXPECT_EQ(*open_app_dir(st), st.root.string());

    // A folder that cannot be made answers "io" and opens nothing.
    std::ofstream(dir_ / "file") << "x";
    kordo::store::AppState blocked(dir_ / "file" / "root", {}, {}, dir_ / "file" / "exports", {}, std::nullopt,
                                   std::move(*kordo::store::Connection::open_memory()));
    auto r = open_exports_dir(blocked);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "io");
    EXPECT_TRUE(r.error().message.starts_with("文件操作失败：")) << r.error().message;
}
