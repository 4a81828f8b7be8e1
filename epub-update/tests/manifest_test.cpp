/*
 * Pins down the rules of the update code for manifests, version numbers, URLs, size texts, plan
 * paths, digests and the reading and creating of files. Several tests walk a table of inputs and
 * compare the exact error text, so a reworded message fails here. The manifest tests build their
 * JSON with fmt, where a doubled brace stands for a single one. The file tests use real entries in
 * the temporary folder, with the process id in the name so that parallel runs keep apart.
 */
#include "epub-update/src/apply/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "epub-core/src/base/crypto.hpp"
#include "epub-update/src/apply/files.hpp"

namespace kordo::update {
namespace {

// The right length for a SHA-256 in hex and already lower case, so it also serves as the expected
// form of an upper-case digest.
const std::string A64(64, 'a');

// The path goes into the JSON text as it stands, so the caller must escape it first.
std::string manifest_with_path(std::string_view path) {
    return fmt::format(R"({{"version":"3.1","files":[{{"path":"{}","sha256":"{}","size":1}}]}})", path, A64);
}

TEST(Manifest, ValidatesPathsWithTheirMessages) {
    struct Case {
        std::string path;  // JSON-escaped
        std::string message;  // "" when it passes
    };
    // The source text a\\\\b is a\\b in the JSON and a\b once parsed, which is how the message
    // shows it. Spaces around a path are accepted, while a path of spaces alone counts as empty.
    const Case cases[] = {
        {"c", ""},
        {" lib/a.so ", ""},
        {"a\\\\b", "更新清单里的路径必须用 / 分隔：a\\b"},
        {"C:x", "更新清单里的路径必须是相对路径：C:x"},
        {"/x", "更新清单里的路径必须是相对路径：/x"},
        {"a//b", "更新清单里的路径有空路径段：a//b"},
        {"a/b/", "更新清单里的路径有空路径段：a/b/"},
        {"a/./b", "更新清单里的路径不允许包含 . 或 .. 段：a/./b"},
        {"../etc/passwd", "更新清单里的路径不允许包含 . 或 .. 段：../etc/passwd"},
        {"a/\\tb", "更新清单里的路径包含非法字符：a/\tb"},
        {"   ", "更新清单里有空的文件路径"},
    };
    for (const auto& c : cases) {
        auto m = parse_update_manifest(manifest_with_path(c.path));
        if (c.message.empty()) {
            ASSERT_TRUE(m) << c.path << ": " << m.error();
        } else {
            // Stops the test here on a wrong success, because error() may only be read after a
            // failure.
            ASSERT_FALSE(m) << c.path;
            EXPECT_EQ(m.error(), c.message);
        }
    }
}

TEST(Manifest, ReadsFieldsOrdersAndMergesFiles) {
    std::string upper(64, 'A');
    // Mixes what the parser must tolerate: spaces around values, a blank installer that counts as
    // none, unknown keys, and files given as objects or as [path, sha256, size] arrays. The files
    // arrive as b, a, b and must come out as a, b.
    auto m = parse_update_manifest(fmt::format(
        R"({{"version":" 3.1.0 ","notes":"n","pubDate":"d","installer":"  ","extra":1,"program":" kordo ",)"
        R"("platform":"linux-x64","files":[)"
        R"({{"path":"b","sha256":" {0} ","size":5}},{{"path":"a","sha256":"{1}","size":1,"x":0}},)"
        R"(["b","{1}",9]]}})",
        upper, A64));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "3.1.0");
    EXPECT_EQ(m->notes, "n");
    EXPECT_EQ(m->pub_date, "d");
    EXPECT_FALSE(m->installer);
    EXPECT_EQ(m->program, "kordo");
    EXPECT_EQ(m->platform, "linux-x64");
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files[0].path, "a");
    EXPECT_EQ(m->files[1].path, "b");
    EXPECT_EQ(m->files[1].sha256, A64);  // the later entry wins
    // The size tells the two entries for b apart, 5 in the first and 9 in the second; their
    // digests are equal once lowered.
    EXPECT_EQ(m->files[1].size, 9u);

    // The manifest itself may be an array too, with its values told apart by position.
    auto positional = parse_update_manifest(R"(["4.0","","",[],null])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_TRUE(positional->files.empty());
    auto upper_digest = parse_update_manifest(fmt::format(R"({{"version":"4","files":[["x"," {} ",1]]}})", upper));
    ASSERT_TRUE(upper_digest);
    EXPECT_EQ(upper_digest->files[0].sha256, A64);
}

TEST(Manifest, RefusesBrokenManifests) {
    // Notes may be left out but not be null, and a repeated key is refused instead of one value
    // winning. The two bad digests fail for different reasons: 63 digits are too few, and 63
    // digits with a g have the right length but are not hex.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"version":"  "})", "更新清单缺少 version"},
        {R"({"notes":"x"})", "更新清单 JSON 解析失败："},
        {R"({"version":"1","notes":null})", "更新清单 JSON 解析失败："},
        {R"({"version":"1","pubDate":null})", "更新清单 JSON 解析失败："},
        {R"({"version":"1","version":"2"})", "更新清单 JSON 解析失败："},
        {R"({"version":"1","files":[{"path":"a","size":1}]})", "更新清单 JSON 解析失败："},
        {R"({"version":"1"} x)", "更新清单 JSON 解析失败："},
        {fmt::format(R"({{"version":"1","files":[["a","{}",1]]}})", std::string(63, 'a')),
         fmt::format("更新清单里的 sha256 不合法：{}（a）", std::string(63, 'a'))},
        {fmt::format(R"({{"version":"1","files":[["a","{}g",1]]}})", std::string(63, 'a')),
         fmt::format("更新清单里的 sha256 不合法：{}g（a）", std::string(63, 'a'))},
    };
    for (const auto& [text, message] : cases) {
        auto m = parse_update_manifest(text);
        ASSERT_FALSE(m) << text;
        // Only the start is compared, which leaves the parser's detail after the colon open.
        EXPECT_TRUE(m.error().starts_with(message)) << m.error();
    }
}

TEST(Versions, CompareByNumbers) {
    EXPECT_EQ(compare_versions("V3.1", "3.0.6"), std::strong_ordering::greater);
    // Missing parts count as 0.
    EXPECT_EQ(compare_versions("3.0.6.0", "3.0.6"), std::strong_ordering::equal);
    // The parts compare as numbers, so 10 is above 9 where text order would put it below. The
    // suffix does not matter here.
    EXPECT_EQ(compare_versions("3.0.10-beta", "3.0.9"), std::strong_ordering::greater);
    EXPECT_EQ(compare_versions("", "0"), std::strong_ordering::equal);
    // Text that does not start with a number counts as 0.
    EXPECT_EQ(compare_versions("release-3", "0"), std::strong_ordering::equal);
    EXPECT_EQ(compare_versions("3.0.5", "3.0.6"), std::strong_ordering::less);
    // A part too large for 64 bits is held at the maximum, 18446744073709551615, so both sides are
    // equal.
    EXPECT_EQ(compare_versions("99999999999999999999999", "18446744073709551615"), std::strong_ordering::equal);
}

TEST(Urls, JoinAndQuery) {
    // Slashes on both sides of the seam shrink to one, and one is put in even when a side is
    // empty.
    EXPECT_EQ(join_url_path("a//", "//b"), "a/b");
    EXPECT_EQ(join_url_path("a", ""), "a/");
    EXPECT_EQ(join_url_path("", "b"), "/b");
    EXPECT_EQ(join_url_path("", ""), "/");
    // The value is trimmed, and joined with ? or, if the URL has a query already, with &. A blank
    // value leaves the URL alone.
    EXPECT_EQ(append_query_param("http://h/u.json", "t", " 12 "), "http://h/u.json?t=12");
    EXPECT_EQ(append_query_param("http://h/u.json?x=1", "h", "ab"), "http://h/u.json?x=1&h=ab");
    EXPECT_EQ(append_query_param("http://h/u", "t", "  "), "http://h/u");
}

TEST(Sizes, CountAndHumanText) {
    // The "same" file is not counted. The sum 10 + UINT64_MAX must stop at the maximum; wrapping
    // round would give 9.
    std::vector<ChangedFile> files{{"a", "", 10, "new"}, {"b", "", 5, "same"}, {"c", "", UINT64_MAX, "changed"}};
    auto [n, total] = count_changed_files(files);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(total, UINT64_MAX);
    EXPECT_EQ(human_size(1023), "1023 B");
    EXPECT_EQ(human_size(1024), "1.0 KB");
    // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, still KB, and prints as
    // 1024.0.
    EXPECT_EQ(human_size(1048575), "1024.0 KB");
    EXPECT_EQ(human_size(1048576), "1.0 MB");
}

TEST(PlanPaths, StayInsideTheInstallation) {
    // Plan paths are looser than manifest paths: a backslash separates folders and a "." segment
    // is dropped, where the manifest refuses both.
    EXPECT_EQ(*validate_plan_path(" a/./b\\c "), std::filesystem::path("a/b/c"));
    const std::pair<std::string, std::string> bad[] = {
        {"", "更新计划里有空的文件路径"},
        {"/etc/passwd", "更新计划里的路径必须是相对路径：/etc/passwd"},
        {"\\x", "更新计划里的路径必须是相对路径：\\x"},
        {"C:x", "更新计划里的路径必须是相对路径：C:x"},
        {"a/../../x", "更新计划里的路径不允许包含 ..：a/../../x"},
        {"a\\..\\x", "更新计划里的路径不允许包含 ..：a\\..\\x"},
        {"./.", "更新计划里的路径不是有效的相对路径：./."},
    };
    for (const auto& [path, message] : bad) {
        auto r = validate_plan_path(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), message);
    }
}

TEST(FileDigest, HashesInBlocksAndReportsMissingFiles) {
    auto p = std::filesystem::temp_directory_path() / fmt::format("kordo-digest-{}", ::getpid());
    {
        // The block closes the stream, so all bytes are in the file before it is hashed.
        std::ofstream out(p, std::ios::binary);
        out << std::string(300000, 'z');
    }
    EXPECT_EQ(*sha256_file(p), core::sha256_hex(std::string(300000, 'z')));
    std::filesystem::remove(p);
    auto missing = sha256_file(p);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("打开文件失败：" + p.string() + "：")) << missing.error();
}

TEST(OwnFiles, OnlyRegularFilesAreReadAndNewFilesWriteThroughNothing) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / fmt::format("kordo-own-{}", ::getpid());
    fs::create_directories(dir / "folder");
    const auto write = [](const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; };
    write(dir / "file", "state");
    // One byte over the limit of 99 used below.
    write(dir / "big", std::string(100, 'x'));
    fs::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string error;  // "" when it reads
    };
    const Case cases[] = {
        {"file", ""},
        {"link", "是一个符号链接，不是普通文件"},
        {"fifo", "是一个命名管道（FIFO），不是普通文件"},  // answers at once: nobody writes it
        {"folder", "是一个文件夹，不是普通文件"},
        {"big", "超过 99 字节"},
    };
    for (const auto& c : cases) {
        auto r = read_own_file(dir / c.name, 99);
        if (c.error.empty()) EXPECT_EQ(r.value(), "state") << c.name;
        else EXPECT_EQ(r ? "read" : r.error(), c.error) << c.name;
    }
    EXPECT_FALSE(read_own_file(dir / "none", 99).value()) << "nothing there is no error";
    EXPECT_FALSE(sha256_file(dir / "fifo")) << "a FIFO is never waited on";

    // A second name of a file and a link: removed, and the new file is a file of its own.
    fs::create_hard_link(dir / "file", dir / "second");
    // Both names lead to the contents of "file", one as a hard link and one as a symbolic link.
    // Opening either for truncation would empty it.
    for (const char* name : {"second", "link"}) {
        auto fd = create_new_file(dir / name, 0600);
        ASSERT_TRUE(fd) << name;
        ::close(*fd);
        // symlink_status looks at the entry itself, so a link left in place would fail here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
        EXPECT_EQ(fs::file_size(dir / name), 0u) << name;
    }
    std::ifstream in(dir / "file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "state");
    // Back to 1, which shows that "second" was unlinked and not reused.
    EXPECT_EQ(fs::hard_link_count(dir / "file"), 1u);

    fs::create_directory_symlink(dir / "folder", dir / "lib");
    // The answer is the link met on the way down; a and b below it need not exist.
    EXPECT_EQ(link_below(dir, "lib/a/b"), dir / "lib");
    EXPECT_EQ(link_below(dir, "folder/a/b"), std::nullopt);
    EXPECT_EQ(odd_entry_kind(dir / "lib"), "符号链接");
    EXPECT_EQ(odd_entry_kind(dir / "file"), std::nullopt);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kordo::update
