// The file written beside its target and renamed over it: while it is being
// written nothing new has a name in the folder, so a process killed then
// leaves nothing behind; an abandoned file vanishes; the old file is replaced
// only at the end.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "epub-core/src/base/replacing_file.hpp"

namespace kordo::core {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A new folder of its own under the temporary folder; empty when none could be made.
fs::path fresh_dir(const std::string& prefix) {
    std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return ::mkdtemp(templ.data()) ? fs::path(templ) : fs::path();
}

TEST(ReplacingFile, ReplacesOnlyAtTheEndAndLeavesNothingWhenAbandoned) {
    const fs::path dir = fresh_dir("kordo-replace");
    ASSERT_FALSE(dir.empty());
    const fs::path target = dir / "书.txt";
    std::ofstream(target) << "old";

    {
        ReplacingFile f(target);
        ASSERT_TRUE(f.open());
        ASSERT_TRUE(f.write_all("half"));
        EXPECT_EQ(names(dir), std::vector<std::string>{"书.txt"});  // nothing named while writing
        EXPECT_EQ(content(target), "old");
    }
    EXPECT_EQ(names(dir), std::vector<std::string>{"书.txt"});
    EXPECT_EQ(content(target), "old");

    ASSERT_TRUE(replace_file(target, "new"));
    EXPECT_EQ(content(target), "new");
    EXPECT_EQ(names(dir), std::vector<std::string>{"书.txt"});

    // A name at the file system's limit of 255 bytes still has room for the
    // temporary file beside it.
    const fs::path longest = dir / (std::string(251, 'n') + ".txt");
    ASSERT_TRUE(replace_file(longest, "long"));
    EXPECT_EQ(content(longest), "long");
    fs::remove(longest);

    // No folder to write in: the errno comes back and nothing is made.
    auto missing = replace_file(dir / "missing" / "a.txt", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    fs::remove_all(dir);
}

// A start sweeps away what a killed process listed and left: only files named
// like ours, only those of processes that are gone.
TEST(ReplacingFile, SweepRemovesWhatDeadProcessesLeft) {
    const fs::path dir = fresh_dir("kordo-sweep");
    ASSERT_FALSE(dir.empty());
    const fs::path journal = dir / "logs";
    fs::create_directories(journal);
    const std::string id(32, 'a');
    const fs::path stale = dir / (".kordo-" + id + ".tmp");
    const fs::path stale_older = dir / (".书.epub.kordo-" + id + ".tmp");  // as earlier versions named them
    const fs::path live = dir / (".活.epub.kordo-" + id + ".tmp");
    const fs::path keep = dir / "keep.txt";
    for (const auto& p : {stale, stale_older, live, keep}) std::ofstream(p) << "x";

    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    int status = 0;
    ::waitpid(dead, &status, 0);
    const fs::path dead_list = journal / ("temp-" + std::to_string(dead) + ".list");
    const fs::path own_list = journal / ("temp-" + std::to_string(::getpid()) + ".list");
    std::ofstream(dead_list) << stale.string() << "\n" << stale_older.string() << "\n" << keep.string() << "\n";
    std::ofstream(own_list) << live.string() << "\n";
    // Planted in the journal's folder, which others may write: a FIFO is not
    // waited on, a link to a list elsewhere is not read.
    ASSERT_EQ(::mkfifo((journal / "temp-999999999.list").c_str(), 0600), 0);
    const fs::path planted_stale = dir / (".kordo-" + std::string(32, 'b') + ".tmp");
    std::ofstream(planted_stale) << "x";
    std::ofstream(dir / "list") << planted_stale.string() << "\n";
    fs::create_symlink(dir / "list", journal / "temp-999999998.list");

    sweep_stale_temp_files(journal);
    EXPECT_TRUE(fs::exists(planted_stale));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale_older));
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_FALSE(fs::exists(dead_list));
    EXPECT_TRUE(fs::exists(own_list));
    fs::remove_all(dir);
}

// The journal's folder may be written by others: a link planted at this
// process's list is not followed, and the file is replaced all the same.
TEST(ReplacingFile, AListPlantedAsALinkIsNotWrittenThrough) {
    const fs::path dir = fresh_dir("kordo-journal");
    ASSERT_FALSE(dir.empty());
    const fs::path journal = dir / "logs";
    fs::create_directories(journal);
    const fs::path outside = dir / "profile";
    std::ofstream(outside) << "mine\n";
    fs::create_symlink(outside, journal / ("temp-" + std::to_string(::getpid()) + ".list"));

    set_temp_journal(journal);
    const auto written = replace_file(dir / "书.txt", "new");
    set_temp_journal({});
    ASSERT_TRUE(written);
    EXPECT_EQ(content(dir / "书.txt"), "new");
    EXPECT_EQ(content(outside), "mine\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kordo::core
