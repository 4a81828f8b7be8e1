// The ZIP writer: what it writes must read back, through our reader and
// through Info-ZIP's `unzip -t`, and a failed write must say so.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "epub-core/src/base/thread_pool.hpp"
#include "epub-core/src/base/zip_writer.hpp"
#include "epub-core/src/import/archive.hpp"

namespace fs = std::filesystem;
using namespace kordo::core;

namespace {

// Bytes that deflate cannot shrink. The fixed seed, with a generator whose sequence the standard
// defines, gives the same bytes on each run, so a failure can be repeated.
std::string noise(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

struct Part {
    std::string name;
    std::string bytes;
    bool deflate;
};

std::string write_archive(const fs::path& file, const std::vector<Part>& parts) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    ZipWriter zip(fd, dos_stamp_now());
    // Packed on the pool, written in order, as the EPUB writer does.
    std::vector<ZipEntry> packed(parts.size());
    // Each task writes just its own slot of a vector sized beforehand, so no lock is needed.
    // Entries are added afterwards by index, so the archive's order is that of parts, whichever
    // task ends first.
    ThreadPool::global().for_each_index(
        parts.size(), [&](std::size_t i) { packed[i] = pack_zip_entry(parts[i].name, parts[i].bytes, parts[i].deflate); },
        4);
    for (const auto& e : packed) EXPECT_TRUE(zip.add(e).has_value());
    // Must come before the descriptor is closed and the file is read back: the archive is not
    // complete until then.
    EXPECT_TRUE(zip.finish().has_value());
    ::close(fd);
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(ZipWriter, EntriesReadBackExactly) {
    // The process id keeps test runs at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("kordo-zipw-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::vector<Part> parts = {
        {"mimetype", "application/epub+zip", false},
        {"OEBPS/text/chapter-0001.xhtml", std::string(200'000, 'a') + "第一章", true},
        {"OEBPS/images/noise.bin", noise(300'000), true},  // does not shrink
        {"OEBPS/empty.txt", "", true},
        {"OEBPS/图片/封面.jpg", noise(1000), false},
    };
    const std::string zip = write_archive(dir / "a.zip", parts);

    // The first entry's data sits right after its name: no extra field.
    EXPECT_EQ(zip.substr(30, 8), "mimetype");
    // A local header has 30 fixed bytes, then the name: 30 + 8 = 38. Finding the 20 bytes of the
    // type readable there also proves that the entry is stored, not deflated.
    EXPECT_EQ(zip.substr(38, 20), "application/epub+zip");

    auto archive = Archive::open(zip);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    ASSERT_EQ(archive->entries().size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(archive->entries()[i].name, parts[i].name);
        auto bytes = archive->read(i);
        ASSERT_TRUE(bytes.has_value()) << parts[i].name << ": " << bytes.error();
        EXPECT_EQ(*bytes, parts[i].bytes) << parts[i].name;
    }
    // The second part is 200,009 bytes, nearly all the same letter, so a size under 10,000 shows
    // that deflate was really applied.
    EXPECT_LT(archive->entries()[1].compressed, 10'000u);

    // An independent reader checks every CRC and header.
    const std::string cmd = "unzip -tq '" + (dir / "a.zip").string() + "' >/dev/null 2>&1";
    // Needs unzip on the path; without it the shell's exit status is not 0 and this check fails.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    fs::remove_all(dir);
}

TEST(ZipWriter, PackingIsDeterministic) {
    const std::string text = std::string(50'000, 'x') + noise(5000);
    const ZipEntry a = pack_zip_entry("a", text, true);
    const ZipEntry b = pack_zip_entry("a", text, true);
    // The long run of "x" saves far more than the 5,000 bytes of noise cost, so packing has to
    // choose deflate.
    EXPECT_TRUE(a.deflated);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.crc, b.crc);
    EXPECT_EQ(a.size, text.size());
}

TEST(ZipWriter, FailedWriteIsReported) {
    // On Linux this device opens normally but refuses each write as if the disk were full.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ZipWriter zip(fd, dos_stamp_now());
    // The failure may surface in add or, if bytes are still held back, in finish; the test accepts
    // either. The empty Result is a placeholder for when add has already failed and finish is not
    // called.
    auto added = zip.add(pack_zip_entry("big", noise(1 << 20), false));
    auto finished = added ? zip.finish() : Result<void>{};
    ::close(fd);
    // Stays empty if both steps claim success, which makes the search below fail.
    const std::string error = !added ? added.error() : (finished ? std::string() : finished.error());
    EXPECT_NE(error.find("写入文件失败"), std::string::npos) << error;
    // Nothing more is taken after a failure.
    EXPECT_FALSE(zip.add(pack_zip_entry("x", "y", false)).has_value());
}
