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

}  // namespace
}  // namespace kordo::store
