// The one road for every path a user names: regular files only, opened
// without blocking, bounded in size.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "epub-store/src/files.hpp"

namespace kordo::store {
namespace {

namespace fs = std::filesystem;

TEST(PickedFile, RegularFilesOnlyWithinTheirBound) {
    std::string tmpl = (fs::temp_directory_path() / "kordo-picked-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir / "small.txt") << "正文";
    {
        std::ofstream big(dir / "big.bin");
    }
    fs::resize_file(dir / "big.bin", (std::uint64_t{2} << 20) + 1);  // sparse: nothing is written
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir / "small.txt", dir / "link.txt");

    struct Case {
        const char* name;
        fs::path path;
        const char* code;     // empty: read
        const char* message;  // or the content
    };
    const Case cases[] = {
        {"regular", dir / "small.txt", "", "正文"},
        {"link the user chose", dir / "link.txt", "", "正文"},
        {"missing", dir / "none.txt", "not_found", "没有"},
        {"over the bound", dir / "big.bin", "limit", "文件超过 2 MiB，无法导入"},
        {"fifo", dir / "pipe", "io", "文件操作失败：是一个管道（FIFO），不是普通文件"},
        {"endless device", "/dev/zero", "io", "文件操作失败：是一个设备文件，不是普通文件"},
        {"folder", dir, "io", "文件操作失败：是一个文件夹，不是文件"},
    };
    for (const auto& c : cases) {
        auto r = read_picked_file(c.path.string(), std::uint64_t{2} << 20, "没有");
        if (*c.code == '\0') {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, c.message) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().code, c.code) << c.name;
            EXPECT_EQ(r.error().message, c.message) << c.name;
        }
    }
    fs::remove_all(dir);
}

// The program's folders below the data folder: made one level at a time and
// never reached through a link someone put at a folder's name, which would
// take the files written there (and the sweeps that remove old ones) out of
// the data folder.
TEST(DataFolder, MadeWithoutFollowingALinkAtAnyLevel) {
    std::string tmpl = (fs::temp_directory_path() / "kordo-folder-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const fs::path root = dir / "data", outside = dir / "outside";
    fs::create_directories(root / "ocr-cache" / "k1");
    fs::create_directories(outside);
    fs::create_symlink(outside, root / "exports");
    fs::create_symlink(outside, root / "ocr-cache" / "k2");
    std::ofstream(root / "logs") << "a file";
    // The data folder itself may be reached through a link: it is the user's choice.
    fs::create_symlink(root, dir / "root-link");

    struct Case {
        const char* name;
        fs::path root;
        fs::path rel;
        const char* refused;  // the words, or empty: made
    };
    const auto link_words = [&](const fs::path& link) {
        return "数据目录里的 " + link.string() + " 是一个符号链接：程序不经链接读写数据目录以外的地方，已拒绝；请把它换成普通文件夹";
    };
    const std::string top = link_words(root / "exports"), below = link_words(root / "ocr-cache" / "k2");
    const Case cases[] = {
        {"new levels", root, "ocr-cache/k3/pages", ""},
        {"existing levels", root, "ocr-cache/k1", ""},
        {"through a linked data folder", dir / "root-link", "comic-sources", ""},
        {"link at the top", root, "exports", top.c_str()},
        {"link above", root, "exports/sub", top.c_str()},
        {"link below", root, "ocr-cache/k2/pages", below.c_str()},
        {"a file in the way", root, "logs/x", "路径中有一段不是文件夹 (os error 20)"},
    };
    for (const auto& c : cases) {
        auto r = data_folder(c.root, c.rel);
        if (std::string_view(c.refused).empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, c.root / c.rel) << c.name;
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / c.rel))) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().code, "io") << c.name;
            EXPECT_EQ(r.error().message, c.refused) << c.name;
        }
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing was made through a link";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kordo::store
