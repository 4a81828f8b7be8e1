// Removing a folder of the data folder, which someone else may write: a link
// on the way or inside is never followed, however late it was put there.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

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
