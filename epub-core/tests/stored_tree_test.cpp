// Removing a folder of the data folder, which someone else may write: a link
// on the way or inside is never followed, however late it was put there.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "epub-core/src/base/file_bytes.hpp"

namespace kordo::core {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

class StoredTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "stored-tree-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path data() const { return dir_ / "data"; }
    fs::path outside() const { return dir_ / "outside"; }
    fs::path dir_;
};

TEST_F(StoredTree, LinksInsideAreRemovedThemselvesNotWhatTheyLeadTo) {
    touch(data() / "books" / "b1" / "assets" / "a.png");
    touch(outside() / "keep.txt");
    fs::create_directory_symlink(outside(), data() / "books" / "b1" / "assets" / "out");
    fs::create_symlink(outside() / "keep.txt", data() / "books" / "b1" / "file-link");
    EXPECT_EQ(remove_stored_tree(data(), "books/b1"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "books" / "b1")));
    EXPECT_TRUE(fs::exists(data() / "books"));
    EXPECT_TRUE(fs::exists(outside() / "keep.txt"));
    // Nothing there is nothing to do.
    EXPECT_EQ(remove_stored_tree(data(), "books/b1"), 0);
    EXPECT_EQ(remove_stored_tree(data(), "none/b1"), 0);
}

TEST_F(StoredTree, ALinkOnTheWayStopsTheRemoval) {
    // The books folder swapped for a link to a folder of the user's that
    // holds a folder of the book's name.
    touch(outside() / "b1" / "keep.txt");
    fs::create_directories(data());
    fs::create_directory_symlink(outside(), data() / "books");
    EXPECT_NE(remove_stored_tree(data(), "books/b1"), 0);
    EXPECT_TRUE(fs::exists(outside() / "b1" / "keep.txt"));
    // A link at the last name goes itself.
    fs::create_directory_symlink(outside() / "b1", data() / "last");
    EXPECT_EQ(remove_stored_tree(data(), "last"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "last")));
    EXPECT_TRUE(fs::exists(outside() / "b1" / "keep.txt"));
    for (const char* bad : {"", ".", "../outside/b1", "books/../../outside"}) {
        EXPECT_EQ(remove_stored_tree(data(), bad), EINVAL) << bad;
    }
    EXPECT_TRUE(fs::exists(outside() / "b1" / "keep.txt"));
}

// A book's file read, written or removed after its path was checked: a link
// put since at any folder on the way (the books folder, the book's, one of
// its own) leads none of the three to the user's file of the same name.
TEST_F(StoredTree, ABooksFileIsReachedOnlyThroughItsOwnFolders) {
    const fs::path rel = "books/b1/assets/notes.txt";
    for (const fs::path linked : {"books", "books/b1", "books/b1/assets"}) {
        SCOPED_TRACE(linked.string());
        fs::remove_all(dir_);
        const fs::path user_file = outside() / rel.lexically_relative(linked);
        fs::create_directories(user_file.parent_path());
        std::ofstream(user_file) << "the user's";
        fs::create_directories(data() / linked.parent_path());
        fs::create_directory_symlink(outside(), data() / linked);

        auto read = read_stored_file(data(), rel);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), ELOOP);
        auto written = write_stored_file(data(), rel, "picture");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), ELOOP);
        EXPECT_NE(remove_stored_file(data(), rel), 0);
        std::ifstream in(user_file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's");
    }
    // Without a link: made with its folders, read back, replaced, removed;
    // a FIFO at its name is neither waited on nor written.
    fs::remove_all(dir_);
    fs::create_directories(data());
    ASSERT_TRUE(write_stored_file(data(), rel, "a longer picture"));
    ASSERT_TRUE(write_stored_file(data(), rel, "short"));
    auto back = read_stored_file(data(), rel);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "short");
    EXPECT_EQ(remove_stored_file(data(), rel), 0);
    EXPECT_FALSE(fs::exists(data() / rel));
    EXPECT_EQ(remove_stored_file(data(), rel), 0);
    ASSERT_EQ(::mkfifo((data() / rel).c_str(), 0600), 0);
    EXPECT_FALSE(read_stored_file(data(), rel));
    EXPECT_FALSE(write_stored_file(data(), rel, "x"));
    for (const char* bad : {"", "books/..", "../outside/x"}) {
        auto r = read_stored_file(data(), bad);
        auto w = write_stored_file(data(), bad, "x");
        EXPECT_TRUE(!r && r.error() == EINVAL) << bad;
        EXPECT_TRUE(!w && w.error() == EINVAL) << bad;
    }
}

TEST_F(StoredTree, NestingDeeperThanTheBoundIsLeftNotFollowedForEver) {
    fs::path deep = data() / "t";
    for (int i = 0; i < MAX_REMOVED_DEPTH + 4; ++i) deep /= "d";
    touch(deep / "f");
    touch(data() / "t" / "shallow.txt");
    EXPECT_EQ(remove_stored_tree(data(), "t"), ELOOP);
    EXPECT_TRUE(fs::exists(deep / "f"));
    EXPECT_FALSE(fs::exists(data() / "t" / "shallow.txt"));
}

}  // namespace
}  // namespace kordo::core
