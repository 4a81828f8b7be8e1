#include "epub-core/src/import/archive.hpp"

#include <gtest/gtest.h>

#include <string>

#include "epub-core/tests/zip_test_util.hpp"

namespace kordo::core {
namespace {

using testing::make_zip;

TEST(ArchivePaths, NormaliseAndResolveStayInsideTheArchive) {
    // `part` is what a reference that must name a part resolves to: none
    // ("-") where a ".." climbs past the root or nothing is left.
    struct Case {
        std::string_view base, href, want, part;
    };
    const Case cases[] = {
        {"OEBPS", "Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml"},
        {"OEBPS/Text", "../Images/a.jpg", "OEBPS/Images/a.jpg", "OEBPS/Images/a.jpg"},
        {"OEBPS", "/cover.xhtml", "cover.xhtml", "cover.xhtml"},
        {"", "./a//b.xhtml", "a/b.xhtml", "a/b.xhtml"},
        {"a", "../../x", "x", "-"},
        {"OEBPS", "../../../../etc/hostname", "etc/hostname", "-"},
        {"OEBPS", "..", "", "-"},
        {"OEBPS", "ch1.xhtml#p3", "OEBPS/ch1.xhtml#p3", "OEBPS/ch1.xhtml#p3"},
        {"OEBPS", "my%20file.xhtml", "OEBPS/my%20file.xhtml", "OEBPS/my%20file.xhtml"},
        {"OEBPS\\Text", "..\\Images\\a.png", "OEBPS/Images/a.png", "OEBPS/Images/a.png"},
        {"OEBPS", "\\abs\\x.png", "abs/x.png", "abs/x.png"},
        {"OEBPS", "C:/Windows/x.png", "OEBPS/C:/Windows/x.png", "OEBPS/C:/Windows/x.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_archive_href(c.base, c.href), c.want) << c.base << " + " << c.href;
        EXPECT_EQ(resolve_archive_part(c.base, c.href).value_or("-"), c.part) << c.base << " + " << c.href;
    }
    EXPECT_EQ(archive_parent_dir("OEBPS/content.opf"), "OEBPS");
    EXPECT_EQ(archive_parent_dir("content.opf"), "");
    EXPECT_EQ(archive_parent_dir("/content.opf"), "");
    EXPECT_EQ(archive_parent_dir("a/b/c.opf"), "a/b");
    EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
}

TEST(Archive, FindsEntriesByExactThenNormalisedName) {
    const std::string bytes = make_zip({{"OEBPS\\Text\\ch1.xhtml", "one"}, {"dir/", ""}, {"a/b.txt", "two"}});
    auto a = Archive::open(bytes);
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(a->entries().size(), 3u);
    EXPECT_TRUE(a->entries()[1].is_dir);
    EXPECT_EQ(a->find("OEBPS/Text/ch1.xhtml"), 0u);
    EXPECT_EQ(a->find("./a//b.txt"), 2u);
    EXPECT_FALSE(a->find("dir/"));
    EXPECT_FALSE(a->find("missing"));
    auto r = a->read("a/b.txt");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "two");
    EXPECT_EQ(a->total_read(), 3u);
    EXPECT_FALSE(a->read("nope"));
}

TEST(Archive, RefusesBrokenArchivesWithAReason) {
    const std::string good = make_zip({{"a.txt", std::string(5000, 'x')}});
    struct Case {
        std::string name, bytes, want;
    };
    // Sizes of 4 GB, marked as ZIP64 without the field that would hold them.
    std::string four_gb = good;
    testing::patch_declared_sizes(four_gb, 0xFFFFFFFF);
    const Case cases[] = {
        {"empty", "", "不是 ZIP 压缩包"},
        {"text", "hello, world", "不是 ZIP 压缩包"},
        {"truncated", good.substr(0, good.size() / 2), "不是 ZIP 压缩包"},
        {"four GB", four_gb, "压缩包结构不一致，文件可能已损坏"},
    };
    for (const Case& c : cases) {
        auto a = Archive::open(c.bytes);
        ASSERT_FALSE(a) << c.name;
        EXPECT_EQ(a.error(), c.want) << c.name;
    }
}

TEST(Archive, BoundsSizesRatioAndTotal) {
    const std::string zeros(2 << 20, '\0');  // 2 MiB deflates to a few KiB
    const std::string bytes = make_zip({{"bomb.bin", zeros}, {"plain.bin", zeros, false}, {"small", "abc"}});
    // In a book, 2 MiB is judged by its size, not its ratio.
    auto book = Archive::open(bytes, BOOK_ARCHIVE_LIMITS);
    ASSERT_TRUE(book);
    EXPECT_TRUE(book->read(*book->find("bomb.bin")));
    auto a = Archive::open(bytes);
    ASSERT_TRUE(a);
    auto bomb = a->read(*a->find("bomb.bin"));
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error(), "压缩比超过 300:1，疑似压缩炸弹");
    EXPECT_TRUE(a->read(*a->find("plain.bin")));  // stored: no ratio

    ArchiveLimits tight;
    tight.max_entry_bytes = 1 << 20;
    auto b = Archive::open(bytes, tight);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->read(*b->find("plain.bin")).error(), "解压后有 2 MiB，超过单个文件 1 MiB 的上限");

    ArchiveLimits total;
    total.max_total_bytes = 4;
    auto c = Archive::open(bytes, total);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->read(*c->find("small")));
    EXPECT_FALSE(c->limit_error());
    EXPECT_EQ(c->read(*c->find("small")).error(), "压缩包解压后的总大小超过 1 MiB 的上限");
    EXPECT_EQ(c->limit_error(), "small：压缩包解压后的总大小超过 1 MiB 的上限");

    ArchiveLimits few;
    few.max_entries = 2;
    EXPECT_EQ(Archive::open(bytes, few).error(), "压缩包里有 3 个文件，超过 2 个的上限");
}

TEST(Archive, AnEntryThatInflatesPastItsDeclaredSizeIsDamaged) {
    std::string bytes = make_zip({{"a.txt", std::string(10000, 'a')}});
    testing::patch_declared_sizes(bytes, 100);
    auto a = Archive::open(bytes);
    ASSERT_TRUE(a) << a.error();
    auto r = a->read(std::size_t{0});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace kordo::core
