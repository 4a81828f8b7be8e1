// Files an imported document names beside itself: only regular files inside
// its folder are read, never a private file, a device or a FIFO, and only up
// to the size bound.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/local_file.hpp"

namespace kordo::core {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary tree, rebuilt before it and removed after it: a `page` folder
// that stands for the document's folder, and beside it a file that must stay out of reach.
class LocalFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kordo-local-XXXXXX").string();
        // `mkdtemp` overwrites the X's in `templ` itself, so `top_` can be set only after this
        // call.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        top_ = templ;
        root_ = top_ / "page";
        fs::create_directories(root_ / "img");
        // 15 bytes, one below the bound of 16 used in the tests; `big.bin` has 17, one above it.
        write(root_ / "img" / "a.png", "\x89PNG\r\n\x1A\n pixels");
        write(root_ / "big.bin", std::string(17, 'x'));
        write(top_ / "secret.txt", "password");
        fs::create_symlink(top_ / "secret.txt", root_ / "out.png");
        fs::create_symlink(root_ / "img", root_ / "pictures");
        fs::create_symlink("/dev/zero", root_ / "zero.png");
        // Nobody writes to this FIFO, so a reader that opened it in blocking mode would hang the
        // test instead of failing it.
        ASSERT_EQ(::mkfifo((root_ / "fifo.png").c_str(), 0600), 0);
    }
    void TearDown() override {
        // The overload with an error code does not throw, and `remove_all` deletes the symlinks
        // themselves, never their targets.
        std::error_code ec;
        fs::remove_all(top_, ec);
    }
    static void write(const fs::path& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }

    fs::path top_, root_;
};

TEST_F(LocalFile, ReadsOnlyRegularFilesInsideTheFolder) {
    struct Case {
        std::string path;
        // Whether `resolve_inside` accepts the path. A folder, a missing file or a FIFO can be
        // inside and still fail to be read.
        bool inside;
        std::string outcome;  // the content, or "!" + the reason
    };
    const std::string root = root_.string();
    const std::string png = "\x89PNG\r\n\x1A\n pixels";
    const std::string outside = "!不在文档所在的文件夹内";
    // The last path is built with an explicit length, since its NUL byte would otherwise end the
    // literal after `/a`.
    const Case cases[] = {
        {root + "/img/a.png", true, png},
        {root + "/img/../img/./a.png", true, png},
        {root + "/pictures/a.png", true, png},  // a link that stays inside
        {root + "/big.bin", true, "!文件超过 16 字节"},
        {root + "/fifo.png", true, "!是一个管道（FIFO），不是普通文件"},  // and does not wait for a writer
        {root + "/img", true, "!是一个文件夹，不是文件"},
        {root + "/gone.png", true, "!文件或文件夹不存在 (os error 2)"},
        {"/etc/passwd", false, outside},
        {"/proc/self/environ", false, outside},
        {"/dev/zero", false, outside},
        {root + "/../secret.txt", false, outside},
        {root + "/img/../../secret.txt", false, outside},
        {root + "/out.png", false, outside},
        {root + "/zero.png", false, outside},
        {root, false, outside},
        {root + std::string("/a\0b", 4), false, outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolve_inside(root, c.path).has_value(), c.inside);
        auto r = read_file_inside(root, c.path, 16);
        EXPECT_EQ(r ? *r : "!" + r.error(), c.outcome);
    }
    // Within the bound, and relative to the working folder like any path.
    EXPECT_EQ(read_file_inside(root, root + "/big.bin").value_or(""), std::string(17, 'x'));
    // The working folder belongs to the whole process, so it is put back below; the checks between
    // are non-fatal, so a failing one still reaches that line.
    const fs::path cwd = fs::current_path();
    fs::current_path(top_);
    EXPECT_EQ(read_file_inside("page", "page/img/a.png").value_or(""), png);
    EXPECT_EQ(read_file_inside("", "page/img/a.png").value_or(""), png);
    // `secret.txt` does exist in the working folder, so the refusal comes from its lying outside
    // `page`.
    EXPECT_FALSE(read_file_inside("page", "secret.txt"));
    fs::current_path(cwd);
    // Devices are no regular files even where they may be read.
    EXPECT_EQ(read_file_inside("/dev", "/dev/zero").error(), "是一个设备文件，不是普通文件");
}

TEST(SniffImage, KnownFormatsOnly) {
    struct Case {
        std::string content;
        const char* ext;
    };
    // 2 + 12 + 4 = 18 bytes. "BM" alone is not enough, as the "BMW" text below shows.
    const std::string bmp_header = std::string("BM") + std::string(12, '\0') + std::string("\x28\0\0\0", 4);
    // The `avif` literal is split because `\x1C` would otherwise take the following `f` as another
    // hex digit.
    const Case cases[] = {
        {"\x89PNG\r\n\x1A\n...", "png"},
        {"\xFF\xD8\xFF\xE0", "jpg"},
        {"GIF89a..", "gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
        {bmp_header, "bmp"},
        {std::string("\0\0\0\x1C" "ftypavif", 12), "avif"},
        {std::string("II*\0", 4), "tif"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE svg><svg xmlns=\"http://www.w3.org/2000/svg\"/>", "svg"},
        {"BMW 是一家车厂", ""},
        {"root:x:0:0:root:/root:/bin/bash", ""},
        {"<html><body>no picture</body></html>", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_image_ext(c.content), c.ext) << c.content;
}

}  // namespace
}  // namespace kordo::core
