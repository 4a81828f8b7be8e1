// The set-up hook with temporary folders: the data-root choice, the two
// one-time migrations, the folders and the hook's errors.
// CI runs as root, so a folder is made unusable by a regular file in its place.

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/app/app_info.hpp"
#include "src/app/crash_hook.hpp"
#include "src/app/setup.hpp"
#include "src/app/state.hpp"
#include "src/app/user_config.hpp"
#include "src/tests/invoke_util.hpp"

namespace kordo::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A temp folder holding an "exe" folder and an XDG_DATA_HOME folder.
class SetupTest : public ::testing::Test {
protected:
    // The variable is process-wide, so its earlier value is kept for TearDown. The exe folder is
    // created here, while the data folder beside it and the one under xdg() stay absent: each test
    // starts with no library and decides for itself which roots exist.
    void SetUp() override {
        const char* old = std::getenv("XDG_DATA_HOME");
        // The text is copied because a later setenv may invalidate the pointer getenv returned. An
        // empty optional stands for "was not set", which TearDown must tell apart from a variable
        // set to an empty string.
        old_xdg_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_DATA_HOME", xdg().c_str(), 1);
        fs::create_directories(exe_dir());
    }
    // Puts the environment back exactly, unsetting the variable if it was unset before. It also
    // clears the global app state that a successful setup_app publishes, so the next test does not
    // see a state whose root lay in this test's folder.
    void TearDown() override {
        if (old_xdg_) ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
        set_app_state(nullptr);
    }
    fs::path exe_dir() const { return tmp_.path() / "app"; }
    fs::path xdg() const { return tmp_.path() / "xdg"; }
    // The portable root: a "data" folder inside the executable's own folder. Its absence after a
    // run shows that choose_data_root did not try it.
    fs::path portable() const { return exe_dir() / "data"; }
    // The per-user root, used when the portable one cannot be. In the migration tests it is also
    // the source of the first copy.
    fs::path default_root() const { return xdg() / "com.kordo.epubcreator" / "Kordo"; }
    // Source of the second migration, a differently named product's folder under the same XDG
    // base.
    fs::path legacy() const { return xdg() / "com.marlopress.desktop" / "marloPress"; }

    // Starts from the detected environment, which sees the XDG_DATA_HOME set in SetUp, then
    // overrides the two fields that would depend on the machine: where the test binary really
    // lies, and any KORDO_DATA_DIR the caller has set. Passing false plays a start where the
    // executable's folder is unknown.
    SetupEnv env(bool with_exe = true) const {
        SetupEnv e = detect_setup_env();
        e.exe_dir = with_exe ? std::optional<fs::path>(exe_dir()) : std::nullopt;
        e.data_dir = std::nullopt;
        return e;
    }

    testing::TempDir tmp_;
    std::optional<std::string> old_xdg_;
};

TEST_F(SetupTest, AppDataFolderFollowsXdgDataHome) {
    EXPECT_EQ(resolve_app_data_dir(), xdg() / "com.kordo.epubcreator");
    ::setenv("XDG_DATA_HOME", "relative/path", 1);
    // The relative value set above is ignored, and the path falls back to the one under HOME.
    // Without a HOME there is no expected path to compare with, so the check is skipped.
    const char* home = std::getenv("HOME");
    if (home && *home) {
        EXPECT_EQ(resolve_app_data_dir(), fs::path(home) / ".local/share/com.kordo.epubcreator");
    }
}

TEST_F(SetupTest, DataFolderNamedInTheEnvironmentWins) {
    ::setenv("KORDO_DATA_DIR", "", 1);
    // An empty value counts as not set, rather than as the current folder.
    EXPECT_EQ(data_dir_from_env(), std::nullopt);
    // A relative value is taken from the current folder.
    ::setenv("KORDO_DATA_DIR", "relative/./data", 1);
    // The "." segment is dropped as well: "relative/./data" gives the current folder plus
    // "relative/data".
    EXPECT_EQ(data_dir_from_env(), fs::current_path() / "relative" / "data");
    const fs::path named = tmp_.path() / "named";
    ::setenv("KORDO_DATA_DIR", named.c_str(), 1);
    EXPECT_EQ(data_dir_from_env(), named);
    EXPECT_EQ(crash_log_path(), named / "crash.log");
    // Detected while the variable is still set. The choice further down then works from the value
    // held in the struct, after the variable has been removed.
    SetupEnv e = detect_setup_env();
    ::unsetenv("KORDO_DATA_DIR");
    EXPECT_EQ(e.data_dir, named);
    e.exe_dir = exe_dir();
    EXPECT_EQ(choose_data_root(e), named);
    // The executable's folder was usable here, so a missing "data" folder shows the named root was
    // taken before the portable one was even created.
    EXPECT_FALSE(fs::exists(portable()));
}

TEST_F(SetupTest, WritableExecutableFolderGetsThePortableRoot) {
    EXPECT_EQ(choose_data_root(env()), portable());
    EXPECT_TRUE(fs::is_directory(portable()));
    // The write test must clean up after itself, or its file would stay in the user's data folder.
    EXPECT_FALSE(fs::exists(portable() / ".write-test"));
}

TEST_F(SetupTest, UnusablePortableFolderFallsBackToTheDefaultRoot) {
    // A regular file where the folder must go blocks even root, which permission bits would not.
    write_file(portable(), "not a folder");
    EXPECT_EQ(choose_data_root(env()), default_root());
    EXPECT_EQ(choose_data_root(env(false)), default_root());
}

TEST_F(SetupTest, ProbeFailureLeavesTheEmptyPortableFolderBehind) {
    // A folder named like the probe file makes the write fail.
    fs::create_directories(portable() / ".write-test");
    // The "data" folder can be entered but not written to under the probe's name, so it is
    // rejected although it exists.
    EXPECT_EQ(choose_data_root(env()), default_root());
    EXPECT_TRUE(fs::is_directory(portable()));
}

TEST_F(SetupTest, TheProbeNeverWritesThroughALinkAtItsName) {
    const fs::path mine = tmp_.path() / "mine.txt";
    write_file(mine, "mine");
    fs::create_directories(portable());
    fs::create_symlink(mine, portable() / ".write-test");
    // The link does not make the probe fail: the portable root is still chosen, the link itself is
    // gone afterwards and the file it pointed to keeps its text.
    EXPECT_EQ(choose_data_root(env()), portable());
    EXPECT_EQ(read_file(mine), "mine");
    // symlink_status looks at the name itself, so a leftover link would be found whatever it
    // points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(portable() / ".write-test")));
}

TEST_F(SetupTest, ExistingPortableLibraryIsKeptWithoutAProbe) {
    // An empty file is enough: the choice goes by the library's presence, not its content.
    write_file(portable() / "library.db", "");
    fs::create_directories(portable() / ".write-test");  // a probe would fail
    EXPECT_EQ(choose_data_root(env()), portable());
}

TEST_F(SetupTest, FirstStartCreatesFoldersAndLibrary) {
    auto state = setup_app(env());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)->root, portable());
    for (const char* name : {"books", "exports", "logs", "library.db"}) {
        EXPECT_TRUE(fs::exists(portable() / name)) << name;
    }
    EXPECT_FALSE(fs::exists(portable() / "webview2")) << "the web view keeps nothing in the data folder";
    // The returned state and the globally published one must be the same object, since other code
    // reads it through app_state().
    EXPECT_EQ(app_state(), *state);
    auto info = build_app_info(**state);
    // Portable is true because the data root, app/data, lies within the executable's folder, app.
    EXPECT_TRUE(info.portable);
    EXPECT_EQ(info.app_dir, exe_dir().string());
    EXPECT_EQ(info.data_dir, portable().string());
}

// Whoever wrote the data folder may have put a link at the name of one of
// the program's folders or at the library: the start refuses it in words and
// nothing is written, swept or migrated through it.
TEST_F(SetupTest, ALinkAtAFolderOrTheLibraryStopsTheStartInWords) {
    const fs::path outside = tmp_.path() / "outside";
    write_file(outside / "keep" / "mine.txt", "mine");
    write_file(tmp_.path() / "other.db", "another database of the user's");
    for (const char* name : {"books", "exports", "logs", "library.db"}) {
        // Each round rebuilds the data folder with a single link in it, so the error can come from
        // that one name alone.
        fs::remove_all(portable());
        fs::create_directories(portable());
        const bool db = std::string_view(name) == "library.db";
        fs::create_symlink(db ? tmp_.path() / "other.db" : outside, portable() / name);
        auto state = setup_app(env());
        ASSERT_FALSE(state) << name;
        EXPECT_NE(state.error().find((portable() / name).string() + " 是一个符号链接"), std::string::npos) << state.error();
        // The prefix tells which step refused: a linked library is caught when the database is
        // opened, the three folders when they are created.
        EXPECT_TRUE(state.error().starts_with(db ? "无法打开数据库：" : "无法创建数据目录：")) << state.error();
        set_app_state(nullptr);
    }
    EXPECT_EQ(read_file(tmp_.path() / "other.db"), "another database of the user's");
    EXPECT_EQ(read_file(outside / "keep" / "mine.txt"), "mine");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(outside)) ++entries;
    // The two entries are "keep" and "keep/mine.txt", both made by the test itself.
    EXPECT_EQ(entries, 2u) << "nothing was made in the folder a link led to";
}

// The one-time move copies the old folder's own files: a link there could
// bring any file of the user's into the new data folder.
TEST_F(SetupTest, TheOneTimeMoveLeavesLinksBehind) {
    const fs::path secret = tmp_.path() / "secret.txt", outside = tmp_.path() / "outside";
    write_file(secret, "not for the data folder");
    write_file(outside / "x.epub", "elsewhere");
    write_file(default_root() / "library.db", "old library");
    write_file(default_root() / "books" / "b1" / "a.png", "png");
    // Two cases are covered: a link to a file deep inside a copied folder, and below it a link to
    // a whole folder at the top level.
    fs::create_symlink(secret, default_root() / "books" / "b1" / "b.png");
    fs::create_symlink(outside, default_root() / "exports");
    ::testing::internal::CaptureStderr();
    migrate_old_data(env(), portable());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(portable() / "books" / "b1" / "a.png"), "png");
    EXPECT_EQ(read_file(portable() / "library.db"), "old library");
    for (const fs::path& left : {portable() / "books" / "b1" / "b.png", portable() / "exports"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
    EXPECT_NE(err.find((default_root() / "exports").string() + " 不是普通文件（可能是符号链接），没有复制"), std::string::npos) << err;
    // A skipped link is reported by its path but does not count as a failed migration; the
    // ordinary files around it are still copied.
    EXPECT_EQ(err.find("迁移失败"), std::string::npos) << err;
}

TEST_F(SetupTest, WithoutExecutableFolderTheDefaultRootIsNotPortable) {
    auto state = setup_app(env(false));
    ASSERT_TRUE(state) << state.error();
    auto info = build_app_info(**state);
    EXPECT_EQ(info.data_dir, default_root().string());
    EXPECT_EQ(info.app_dir, "");
    EXPECT_FALSE(info.portable);
}

// Whole path components are compared, not characters: "/a/bc/data" begins with the text "/a/b",
// yet "bc" is another folder. A folder lies within itself, and case matters.
TEST(AppInfoPortable, IsAComponentPrefixTest) {
    EXPECT_TRUE(path_within("/a/b/data", "/a/b"));
    EXPECT_TRUE(path_within("/a/b", "/a/b"));
    EXPECT_FALSE(path_within("/a/bc/data", "/a/b"));
    EXPECT_FALSE(path_within("/a", "/a/b"));
    EXPECT_FALSE(path_within("/A/b/data", "/a/b"));
}

TEST_F(SetupTest, PortableStartCopiesTheDefaultRootWithoutOverwriting) {
    write_file(default_root() / "library.db", "old library");
    write_file(default_root() / "books" / "b1" / "assets" / "a.png", "png");
    write_file(default_root() / "exports" / "x.epub", "old export");
    write_file(portable() / "exports" / "x.epub", "newer export");
    // Both sources hold a library here. The result "old library" shows that the default root takes
    // precedence over the older product's folder.
    write_file(legacy() / "library.db", "legacy");

    migrate_old_data(env(), portable());
    EXPECT_EQ(read_file(portable() / "library.db"), "old library");
    EXPECT_EQ(read_file(portable() / "books" / "b1" / "assets" / "a.png"), "png");
    // A file already at the target wins over the copy, so a repeated or partial migration cannot
    // undo newer work.
    EXPECT_EQ(read_file(portable() / "exports" / "x.epub"), "newer export");
    EXPECT_EQ(read_file(default_root() / "library.db"), "old library") << "the source stays";
}

TEST_F(SetupTest, AFolderNamedInTheEnvironmentGetsNoMigration) {
    write_file(default_root() / "library.db", "the user's library");
    write_file(legacy() / "library.db", "legacy");
    SetupEnv e = env();
    // Both old libraries exist and the new root has none, which would otherwise start a copy.
    // Naming the folder explicitly is what turns it off.
    e.data_dir = tmp_.path() / "private";
    auto state = setup_app(e);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)->root, *e.data_dir);
    // A fresh library of its own, not a copy of either.
    EXPECT_NE(read_file(*e.data_dir / "library.db"), "the user's library");
    EXPECT_NE(read_file(*e.data_dir / "library.db"), "legacy");
    EXPECT_EQ(read_file(default_root() / "library.db"), "the user's library");
}

TEST_F(SetupTest, OlderProductsFolderIsCopiedWhenNoLibraryExists) {
    write_file(legacy() / "library.db", "legacy library");
    write_file(legacy() / "books" / "b" / "c.jpg", "jpg");
    // The target is the default root itself, so there is nothing to bring from there and the older
    // product's folder is the remaining source.
    migrate_old_data(env(false), default_root());
    EXPECT_EQ(read_file(default_root() / "library.db"), "legacy library");
    EXPECT_EQ(read_file(default_root() / "books" / "b" / "c.jpg"), "jpg");
    EXPECT_TRUE(fs::exists(legacy() / "library.db"));
}

TEST_F(SetupTest, RootWithALibrarySkipsEveryMigration) {
    write_file(portable() / "library.db", "current");
    write_file(default_root() / "library.db", "old");
    write_file(default_root() / "extra.txt", "x");
    write_file(legacy() / "library.db", "legacy");
    migrate_old_data(env(), portable());
    EXPECT_EQ(read_file(portable() / "library.db"), "current");
    // The existing library.db stops the whole copy, not just its own overwriting: even a file the
    // root lacks is left out.
    EXPECT_FALSE(fs::exists(portable() / "extra.txt"));
}

TEST_F(SetupTest, FailedMigrationIsReportedAndTheStartGoesOn) {
    write_file(default_root() / "library.db", "old");
    write_file(default_root() / "books" / "b" / "a.png", "png");
    // Blocks the copy of books/b/a.png, because no folder can be made below a regular file.
    write_file(portable() / "books", "a file where a folder must go");
    ::testing::internal::CaptureStderr();
    auto state = setup_app(env());
    std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 is a starts-with test. The migration error goes to stderr and is not
    // returned, so setup_app carries on to the folder step.
    EXPECT_EQ(err.rfind("旧 AppData 数据迁移失败（不影响新库使用）：", 0), 0u) << err;
    EXPECT_NE(err.find("(os error "), std::string::npos) << err;
    // The folder step then fails on the same file.
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().rfind("无法创建数据目录：", 0), 0u) << state.error();
}

TEST_F(SetupTest, FolderAndDatabaseFailuresGiveTheHooksTexts) {
    {
        write_file(portable() / "logs", "file");
        auto state = setup_app(env());
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error(), "无法创建数据目录：路径中有一段不是文件夹 (os error 20)");
        // The blocking file has to go, or the second case would stop at the folder step again and
        // not reach the database.
        fs::remove(portable() / "logs");
    }
    {
        fs::remove(portable() / "library.db");
        // A folder at the library's name lets the folder step pass but cannot be opened as a
        // database file.
        fs::create_directories(portable() / "library.db");
        auto state = setup_app(env());
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error(), "无法打开数据库：unable to open database file: " + (portable() / "library.db").string());
    }
}

TEST_F(SetupTest, TheWebViewProfileLivesWithTheUserNotInTheDataFolder) {
    const fs::path cache = tmp_.path() / "cache";
    const char* was = std::getenv("XDG_CACHE_HOME");
    // The fixture looks after XDG_DATA_HOME but not this variable, so the test saves it here and
    // restores it at its end.
    const std::optional<std::string> old_cache = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const fs::path data = portable();
    fs::create_directories(data);
    auto profile = web_view_profile(data);
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(profile->data, xdg() / "com.kordo.epubcreator" / "webview");
    EXPECT_EQ(profile->cache, cache / "com.kordo.epubcreator" / "webview");
    // Both folders must be open to their owner alone (0700). The mask leaves the file type and
    // special bits out of the comparison.
    for (const auto& dir : {profile->data, profile->cache})
        EXPECT_EQ(fs::symlink_status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;

    // Base folders that lead into the data folder, or a link at the profile's
    // name: no profile, so the page's storage stays in memory.
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The real folder made by the first call is removed so that a link can take its name.
    fs::remove_all(profile->cache);
    fs::create_directory_symlink(elsewhere, profile->cache);
    auto linked = web_view_profile(data);
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("符号链接"), std::string::npos) << linked.error();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Both variables are reset to good values before one is pointed into the data folder, so each
    // round tests a single bad base. The link from above still stands at the cache profile in the
    // first round, yet the error is about the location.
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        ::setenv("XDG_DATA_HOME", xdg().c_str(), 1);
        ::setenv(variable, (data / "share").c_str(), 1);
        auto inside = web_view_profile(data);
        ASSERT_FALSE(inside) << variable;
        EXPECT_NE(inside.error().find("位于数据目录之内"), std::string::npos) << inside.error();
        // The refusal comes before any folder is made, so the data folder gains no "share".
        EXPECT_FALSE(fs::exists(data / "share")) << variable;
    }
    if (old_cache) ::setenv("XDG_CACHE_HOME", old_cache->c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
}

TEST_F(SetupTest, ABrokenLibraryFailsTheSchemaStep) {
    // SQLite does not read a file's header when opening it, so 4096 bytes of "x" pass the open
    // step and fail at the first real access, in the schema step. That is why the prefix differs
    // from the one for a library that cannot be opened.
    write_file(portable() / "library.db", std::string(4096, 'x'));
    auto state = setup_app(env());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "无法初始化数据库：file is not a database");
}

}  // namespace
}  // namespace kordo::app
