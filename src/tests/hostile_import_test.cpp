// Imports and pictures named by the user, through `kordo invoke`: paths that
// are no regular file fail at once instead of blocking or growing without end,
// a book still being imported shows nowhere, what a killed import left is
// removed at the next start, and chapter trees stay a bounded depth.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "epub-core/src/chapter.hpp"
#include "epub-store/src/staging.hpp"
#include "src/tests/import_test_util.hpp"

namespace kordo::testing {
namespace {

namespace fs = std::filesystem;

class HostileImport : public ImportLibrary {};

TEST_F(HostileImport, PickedPathsThatAreNoRegularFileFailAtOnce) {
    add_book("b");
    const fs::path fifo = box.dir() / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string p = q(fifo.string());
    // Every command that reads a path the user named; a FIFO would block a
    // plain read for ever and the test with it.
    const std::pair<const char*, std::string> calls[] = {
        {"import_txt_preview", R"({"sourcePath":)" + p + "}"},
        {"import_txt_commit", R"({"sourcePath":)" + p + R"(,"options":{}})"},
        {"import_pdf_check", R"({"sourcePath":)" + p + "}"},
        {"extract_comic_sources", R"({"sourcePaths":[)" + p + "]}"},
        {"set_cover", R"({"bookId":"b","imagePath":)" + p + "}"},
    };
    for (const auto& [command, args] : calls) {
        auto r = box.invoke(command, args);
        EXPECT_EQ(r.exit_code, 1) << command << r.out;
        EXPECT_EQ(r.message(), "文件操作失败：是一个管道（FIFO），不是普通文件") << command;
    }
    // Each says what the path is, never that nothing is there.
    const std::pair<std::string, std::string> others[] = {
        {"/dev/zero", "文件操作失败：是一个设备文件，不是普通文件"},
        {box.dir().string(), "文件操作失败：是一个文件夹，不是文件"},
    };
    for (const auto& [path, message] : others) {
        for (const char* command : {"save_chapter_image", "set_cover"}) {
            auto r = box.invoke(command, R"({"bookId":"b","imagePath":)" + q(path) + "}");
            EXPECT_EQ(r.message(), message) << command << " " << path;
        }
        auto r = box.invoke("import_html_preview", R"({"sourcePath":)" + q(path) + "}");
        EXPECT_EQ(r.message(), message) << path;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
}

// The lock a live import holds in its staged folder.
struct HeldImportLock {
    int fd;
    explicit HeldImportLock(const fs::path& folder) {
        fs::create_directories(folder);
        fd = ::open((folder / std::string(store::IMPORT_LOCK_FILE)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldImportLock() { ::close(fd); }
};

TEST_F(HostileImport, BooksBeingImportedShowNowhereAndDeadOnesAreSweptAtStart) {
    const std::string live = "1f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f61";
    const std::string dead = "2f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f62";
    const std::string orphan = "3f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f63";
    add_book("shown", "看得见");
    for (const auto& id : {live, dead}) {
        add_book(id, "导入中");
        add_chapter(id, "c-" + id, 1, "", 0, "秘密正文");
        auto conn = db();
        ASSERT_TRUE(conn.execute("UPDATE books SET import_pending = 1 WHERE id = ?1", id));
        fs::create_directories(box.data_dir() / "books" / id / "assets");
    }
    const HeldImportLock lock(box.data_dir() / "books" / live);
    // A folder a killed import left without a row, a while ago.
    const fs::path left = box.data_dir() / "books" / orphan;
    write_file(left / "assets" / "p1.png", "x");
    fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::minutes(5));

    auto listed = box.invoke("list_books");
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    ASSERT_EQ(listed.json().array.size(), 1u);
    EXPECT_EQ(at(listed.json().array[0], "id").string, "shown");
    auto found = box.invoke("search_chapters", R"({"query":"秘密"})");
    ASSERT_EQ(found.exit_code, 0) << found.out;
    EXPECT_TRUE(found.json().array.empty()) << found.out;
    auto got = box.invoke("get_book", "{\"bookId\":" + q(live) + "}");
    EXPECT_EQ(got.out, "null");

    // The dead import went, rows and folder; the live one is left alone.
    EXPECT_FALSE(fs::exists(box.data_dir() / "books" / dead));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(box.data_dir() / "books" / live));
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chapters WHERE book_id = '" + dead + "'"), 0);
}

TEST_F(HostileImport, ChapterTreesDeeperThanTheBoundAreRefused) {
    add_book("b");
    const int n = static_cast<int>(core::MAX_CHAPTER_DEPTH) + 1;
    std::string nodes = "[";
    for (int i = 0; i < n; ++i) {
        add_chapter("b", "c" + std::to_string(i), i + 1);
        if (i) nodes += ",";
        nodes += R"({"id":"c)" + std::to_string(i) + R"(","level":2,"parentId":)" +
                 (i ? q("c" + std::to_string(i - 1)) : std::string("null")) + "}";
    }
    nodes += "]";
    const auto before = chapters("b");
    auto r = box.invoke("apply_chapter_tree", R"({"bookId":"b","nodes":)" + nodes + "}");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.code(), "validation");
    EXPECT_EQ(r.message(), "章节层级过深（最多 64 层）");
    EXPECT_EQ(chapters("b"), before);
}

}  // namespace
}  // namespace kordo::testing
