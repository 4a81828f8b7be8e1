// The comic reader on ZIP archives built here and on single pictures: page
// order, which entries count as pages, the page chapters, and broken or
// hostile archives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/comic_reader.hpp"
#include "epub-core/src/import/reader.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/zip_test_util.hpp"

namespace kordo::core {
namespace {

using testing::make_zip;
using testing::ZipPart;

// The words after the picture's end make the bytes recognisable and show that trailing data
// neither spoils a page nor gets cut off, since later tests compare the imported bytes with this
// whole string.
const std::string PNG = testing::PNG_3X2 + "png page";
// A JPEG page made distinct by `tail` after its end.
std::string jpg(std::string_view tail) { return testing::JPEG_3X2 + std::string(tail); }

std::vector<std::string> image_names(const ImportedDocument& doc) {
    std::vector<std::string> out;
    for (const auto& i : doc.images) out.push_back(i.name);
    return out;
}

// A helper that returns a value cannot use ASSERT, so a failed read is recorded here and an empty
// document goes back. A caller that indexes into the result should check the size first. The error
// is only evaluated when the expectation fails, so a good result is never asked for one.
ImportedDocument read_ok(const std::string& bytes, std::string_view path) {
    auto doc = read_comic(bytes, path);
    EXPECT_TRUE(doc) << doc.error();
    return doc ? std::move(*doc) : ImportedDocument{};
}

TEST(ComicReader, PagesInNaturalOrderEachItsOwnChapter) {
    // Stored as 10, 2, 1 so that archive order cannot pass by luck. Plain byte order would give
    // Page1, page10, page2; natural order compares 2 with 10 as numbers and ignores case.
    const std::string zip = make_zip({{"page10.jpg", jpg("ten")}, {"page2.jpg", jpg("two")}, {"Page1.JPG", jpg("one")}});
    // The title is what follows the last backslash, less the last extension only, so "My
    // Comic.v2.ZIP" keeps its ".v2". The upper-case extension must still be taken for a ZIP.
    const ImportedDocument doc = read_ok(zip, "C:\\comics\\My Comic.v2.ZIP");
    EXPECT_EQ(image_names(doc), (std::vector<std::string>{"Page1.JPG", "page2.jpg", "page10.jpg"}));
    // The loop indexes the chapters, so a wrong count has to stop the test here.
    ASSERT_EQ(doc.chapters.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        EXPECT_EQ(doc.chapters[i].title, "第 " + n + " 页");
        EXPECT_EQ(doc.chapters[i].key, "ch" + n);
        EXPECT_EQ(doc.chapters[i].level, 1);
        EXPECT_FALSE(doc.chapters[i].parent_key);
        EXPECT_EQ(doc.images[i].ext, "jpg");
        EXPECT_EQ(doc.images[i].mime, "image/jpeg");
    }
    // The src repeats the image's name exactly; that name is what ties a chapter to its picture.
    EXPECT_EQ(doc.chapters[0].html, "<p><img src=\"Page1.JPG\" alt=\"第 1 页\"/></p>");
    EXPECT_EQ(doc.images[0].bytes, jpg("one"));
    // The cover is the first page in sorted order, although that page is stored last in the
    // archive.
    EXPECT_EQ(doc.cover, 0u);
    EXPECT_EQ(doc.meta.title, "My Comic.v2");
    EXPECT_EQ(doc.meta.author, FALLBACK_AUTHOR);
    EXPECT_EQ(doc.meta.language, "");
    EXPECT_TRUE(doc.warnings.empty());
}

TEST(ComicReader, PassesOverEverythingThatIsNoPage) {
    // The hidden PNG holds a good picture, so only its name can rule it out. The Mac resource
    // folder has to be recognised in any letter case and below another folder.
    const std::string zip = make_zip({
        {"__MACOSX/._p1.jpg", "resource fork"},
        {"Extras/__MacOSX/p0.jpg", "fork"},
        {".DS_Store", "finder"},
        {"sub/.hidden.png", PNG},
        {"dir/", ""},
        {"notes.txt", "text"},
        {"noext", "x"},
        {"trailing.", "x"},
        {".\\scans\\001.webp", testing::WEBP_LOSSY_3X2},
        {"p1.jpg", jpg("jpeg")},
    });
    const ImportedDocument doc = read_ok(zip, "/c/a.zip");
    // The leading ".\" is dropped and the remaining backslashes become "/", so ".\scans\001.webp"
    // is listed as "scans/001.webp".
    EXPECT_EQ(image_names(doc), (std::vector<std::string>{"p1.jpg", "scans/001.webp"}));
    EXPECT_EQ(doc.images[1].mime, "image/webp");
}

TEST(ComicReader, ContentDecidesTheTypeNotTheName) {
    const ImportedDocument doc = read_ok(make_zip({{"p1.jpg", PNG}}), "/a.zip");
    ASSERT_EQ(doc.images.size(), 1u);
    EXPECT_EQ(doc.images[0].mime, "image/png");
    EXPECT_EQ(doc.images[0].ext, "png");
}

// Whatever is no picture a book can show is no page, and never the cover,
// however it is named; the pages after it are numbered on.
TEST(ComicReader, APageNameThatReadsAsASchemeIsReferredToAsAPath) {
    // A colon in the first path part would make a browser read what precedes it as a scheme, so
    // that name gets "./" in front. Sorting goes by the name without the prefix: "a" comes before
    // "j", whereas "./" would have put this page first.
    const ImportedDocument doc = read_ok(make_zip({{"javascript:alert(1).png", PNG}, {"a/vb:x.jpg", jpg("x")}}), "c.zip");
    // Pages in natural order; the colon of the second is past its first part.
    EXPECT_EQ(image_names(doc), (std::vector<std::string>{"a/vb:x.jpg", "./javascript:alert(1).png"}));
    ASSERT_EQ(doc.chapters.size(), 2u);
    EXPECT_NE(doc.chapters[1].html.find("src=\"./javascript:alert(1).png\""), std::string::npos);
}

TEST(ComicReader, PagesThatAreNoPicturesAreSkippedWithAWarning) {
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
    const std::string script = "\n#!/bin/sh\nrm -rf ~\n";
    // The literal is split after \x7F because the E of "ELF" is a hex digit and would be drawn
    // into the escape. The length of 20 is given because the string holds zero bytes, at which a
    // plain literal would end.
    const std::string elf = std::string("\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3E\0", 20);
    const ImportedDocument doc = read_ok(make_zip({{"p0.jpg", elf},
                                                   {"p1.png", "<html><body>x</body></html>"},
                                                   {"p2.jpg", svg},
                                                   {"p3.avif", std::string("\0\0\0\x1C" "ftypavif", 12)},
                                                   {"p4.gif", testing::GIF_3X2 + ".."},
                                                   {"p5.bmp", "BM not really"},
                                                   // A real signature in front of a script or a program.
                                                   {"p6.png", std::string("\x89PNG\r\n\x1A\n", 8) + script},
                                                   {"p7.jpg", "\xFF\xD8\xFF" + elf},
                                                   {"p8.gif", "GIF89a" + script},
                                                   {"p9.webp", "RIFF\x04\0\0\0WEBP" + script},
                                                   {"p10.bmp", testing::BMP_3X2.substr(0, 30) + script}}),
                                         "/a.zip");
    // Two stray bytes after a complete GIF do no harm.
    EXPECT_EQ(image_names(doc), std::vector<std::string>{"p4.gif"});
    EXPECT_EQ(doc.cover, 0u);
    EXPECT_EQ(doc.chapters.size(), 1u);
    // Pages are numbered by what was accepted, so the fifth entry becomes page 1.
    EXPECT_EQ(doc.chapters[0].title, "第 1 页");
    // Eleven entries less the one accepted leave ten warnings, in page order. As p4 gives none,
    // index 5 belongs to p6, and p10 comes last, after p9.
    ASSERT_EQ(doc.warnings.size(), 10u);
    EXPECT_EQ(doc.warnings[0], "漫画页不是可用的图片（PNG、JPEG、GIF、WebP、BMP、AVIF），已跳过：p0.jpg（不是可识别的图片格式）");
    EXPECT_EQ(doc.warnings[2], "漫画页不是可用的图片（PNG、JPEG、GIF、WebP、BMP、AVIF），已跳过：p2.jpg（image/svg+xml 不能作为漫画页）");
    EXPECT_EQ(doc.warnings[5], "漫画页不是可用的图片（PNG、JPEG、GIF、WebP、BMP、AVIF），已跳过：p6.png（PNG 图片已损坏或不完整，读不出尺寸）");

    // Here an entry is named like a picture but none proves to be one, which has its own message,
    // distinct from that of an archive without any picture names.
    auto none = read_comic(make_zip({{"a.jpg", "\x7F" "ELF"}}), "/a.zip");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "ZIP 里没有可识别的图片文件");
    // A single picture leaves nothing to go on with, so what would be a warning in an archive is
    // an error here, with the same reason in brackets.
    auto single = import_file("/p/x.png", "<svg onload=\"x\"/>");
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error(), "不是可识别的图片文件：/p/x.png（image/svg+xml 不能作为漫画页）");
    EXPECT_FALSE(import_file("/p/x.png", std::string("\x89PNG\r\n\x1A\n", 8) + script));
}

// AVIF pages are named by their "ftyp" brand, "avif" or "avis" (an image
// sequence, which a picture alone under that brand is not: it is taken for an
// AVIF and refused as one).
TEST(ComicReader, AvifPagesAreRecognised) {
    std::string sequence = testing::AVIF_3X2;
    // An AVIF file opens with a four-byte box size and "ftyp", so the brand is at bytes 8 to 11.
    // The new brand is as long as the old, which leaves every later offset valid.
    sequence.replace(8, 4, "avis");
    const ImportedDocument doc = read_ok(make_zip({{"p1.avif", testing::AVIF_3X2}, {"p2.avif", sequence}}), "/a.zip");
    EXPECT_EQ(image_names(doc), (std::vector<std::string>{"p1.avif"}));
    EXPECT_EQ(doc.images[0].mime, "image/avif");
    EXPECT_EQ(doc.images[0].ext, "avif");
    EXPECT_EQ(doc.warnings, std::vector<std::string>{"漫画页不是可用的图片（PNG、JPEG、GIF、WebP、BMP、AVIF），已跳过："
                                                     "p2.avif（AVIF 图片已损坏或不完整，无法解码）"});
    EXPECT_TRUE(import_file("/p/cover.avif", testing::AVIF_3X2));
}

TEST(ComicReader, SinglePictureIsOnePageNamedByItsPath) {
    auto doc = import_file("/home/u/cover.PNG", PNG);
    ASSERT_TRUE(doc) << doc.error();
    // The image keeps the whole path as its name, while the title is only the file name without
    // its extension.
    EXPECT_EQ(image_names(*doc), std::vector<std::string>{"/home/u/cover.PNG"});
    EXPECT_EQ(doc->images[0].mime, "image/png");
    EXPECT_EQ(doc->images[0].bytes, PNG);
    ASSERT_EQ(doc->chapters.size(), 1u);
    EXPECT_EQ(doc->chapters[0].title, "第 1 页");
    EXPECT_EQ(doc->meta.title, "cover");
    EXPECT_EQ(doc->cover, 0u);
    EXPECT_TRUE(import_file("scan.JPEG", jpg("x")));
}

// A page is decoded before it is taken: a JPEG whose frame header claims
// 6000 × 9000 but holds no picture data is refused, and so is one that claims
// more pixels than any page has, before they are decoded.
TEST(ComicReader, PageThatDoesNotDecodeOrIsTooLargeIsSkipped) {
    // The frame header gives the height first: 0x2328 is 9000 and 0x1770 is 6000. That makes 54
    // million pixels, under the limit of 100 million, so this page passes the size check and fails
    // only in decoding.
    std::string empty("\xFF\xD8\xFF\xC0\x00\x11\x08\x23\x28\x17\x70\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21);
    empty += std::string(64, '\x55') + "\xFF\xD9";
    std::string huge = testing::JPEG_3X2;
    // The height and width start five bytes past the marker, after its two bytes, a two-byte
    // length and one byte of precision. 0x7FFF in both gives 32767 × 32767, over a thousand
    // million pixels.
    huge.replace(huge.find("\xFF\xC0") + 5, 4, "\x7F\xFF\x7F\xFF");
    const ImportedDocument doc =
        read_ok(make_zip({{"1.jpg", empty}, {"2.jpg", huge}, {"3.jpg", testing::JPEG_3X2}}), "/a.zip");
    EXPECT_EQ(image_names(doc), std::vector<std::string>{"3.jpg"});
    const std::string skipped = "漫画页不是可用的图片（PNG、JPEG、GIF、WebP、BMP、AVIF），已跳过：";
    EXPECT_EQ(doc.warnings, (std::vector<std::string>{skipped + "1.jpg（JPEG 图片已损坏或不完整，无法解码）",
                                                      skipped + "2.jpg（JPEG 图片有 32767 × 32767 像素，超过 1 亿像素的上限）"}));
}

TEST(ComicReader, NamesNeverBreakOutOfTheMarkup) {
    const ImportedDocument doc =
        read_ok(make_zip({{"a\"onerror=\"x<b>&.jpg", jpg("1")}, {"../../etc/hostname.png", PNG}}), "/a.zip");
    ASSERT_EQ(doc.chapters.size(), 2u);
    // The image list keeps the raw name; escaping is applied only where the name enters the
    // markup. This page is second because "." sorts before "a".
    EXPECT_EQ(doc.images[1].name, "a\"onerror=\"x<b>&.jpg");
    EXPECT_EQ(doc.chapters[1].html,
              "<p><img src=\"a&quot;onerror=&quot;x&lt;b&gt;&amp;.jpg\" alt=\"第 2 页\"/></p>");
    // The name is only a label inside the document; no file is read by it.
    EXPECT_EQ(doc.images[0].name, "../../etc/hostname.png");
    EXPECT_EQ(doc.images[0].bytes, PNG);
}

TEST(ComicReader, DamagedPageIsSkippedWithAWarning) {
    // The page text must lie uncompressed in the archive, or the search below would not find it.
    std::string zip = make_zip({{"p1.jpg", jpg("first page"), false}, {"p2.jpg", jpg("second page"), false}});
    // The changed byte is past the JPEG's end, so the picture itself would still decode; only the
    // checksum reveals the damage.
    zip[zip.find("second page")] = 'S';  // the stored checksum no longer matches
    const ImportedDocument doc = read_ok(zip, "/a.zip");
    EXPECT_EQ(image_names(doc), std::vector<std::string>{"p1.jpg"});
    ASSERT_EQ(doc.warnings.size(), 1u);
    EXPECT_TRUE(doc.warnings[0].starts_with("漫画图片读取失败，已跳过：p2.jpg（")) << doc.warnings[0];
}

struct RefusalCase {
    const char* name;
    std::string bytes;
    const char* path;
    std::string message;  // prefix
};
// Without this GoogleTest would print the raw archive bytes in its messages. It is found through
// the type's namespace, so it has to stay beside the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ComicRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ComicRefusal, FailsWithItsMessage) {
    auto doc = read_comic(GetParam().bytes, GetParam().path);
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().starts_with(GetParam().message)) << doc.error();
}

std::vector<RefusalCase> refusals() {
    std::string lying = make_zip({{"p0.jpg", "fine"}, {"p1.jpg", std::string(4096, 'a')}});
    // The first entry holds four bytes but now claims 2,147,483,647. Such a claim ends the whole
    // import instead of costing one page.
    testing::patch_declared_sizes(lying, 0x7FFFFFFF);
    std::string damaged = make_zip({{"p1.jpg", jpg("only page"), false}});
    // With no other page to fall back on, the read failure becomes the error itself, not a
    // warning.
    damaged[damaged.find("only page")] = 'O';
    const std::string zip = make_zip({{"a.jpg", "x"}});
    // The path's extension selects the treatment: ".zip" is opened as an archive, while ".tiff" is
    // refused as a type. A ZIP keeps its directory at the end, so the first half of one cannot be
    // opened.
    return {
        {"not_a_zip", "plain text, not an archive", "/c/x.zip", "不是有效的 ZIP（漫画）文件："},
        {"truncated_zip", zip.substr(0, zip.size() / 2), "/c/x.zip", "不是有效的 ZIP（漫画）文件："},
        {"no_pictures", make_zip({{"a.txt", "x"}, {"dir/", ""}, {"__MACOSX/p.jpg", "x"}}), "/c/x.zip",
         "ZIP 里没有找到图片文件"},
        {"bomb", lying, "/c/x.zip", "漫画压缩包超出安全限制：p0.jpg："},
        {"only_damaged_pictures", damaged, "/c/x.zip", "漫画图片读取失败：p1.jpg（"},
        {"unsupported_single_file", "x", "/c/x.tiff", "暂不支持的漫画文件类型：/c/x.tiff"},
    };
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, ComicRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

struct OrderCase {
    const char* a;
    const char* b;
    std::strong_ordering order;
};

TEST(ComicReader, NaturalOrder) {
    // Digit runs compare by value first, and equal values by length, so "007" follows "7". The
    // long runs exceed 64 bits, so they cannot be compared by converting them to integers. Letter
    // case is ignored, but an accent still counts.
    const OrderCase cases[] = {
        {"a01.png", "a1.png", std::strong_ordering::greater},  // equal runs, more characters
        {"a1.png", "a01.png", std::strong_ordering::less},
        {"x9", "x10", std::strong_ordering::less},
        {"007", "7", std::strong_ordering::greater},
        {"Page", "page", std::strong_ordering::equal},
        {"p2", "p2a", std::strong_ordering::less},
        {"b", "a", std::strong_ordering::greater},
        {"é", "e", std::strong_ordering::greater},
        {"99999999999999999999998", "99999999999999999999999", std::strong_ordering::less},
        {"", "", std::strong_ordering::equal},
    };
    for (const auto& c : cases) EXPECT_EQ(natural_cmp(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(ComicReader, ExtensionsAndTypes) {
    EXPECT_EQ(comic_image_ext("a.b/c.JPG"), "jpg");
    // A dot counts only after the last "/", so the one in the folder name gives no extension.
    EXPECT_EQ(comic_image_ext("a.b/c"), "");
    EXPECT_EQ(comic_image_ext("c."), "");
    EXPECT_EQ(comic_image_ext("dir\\x.png"), "png");  // "\" is no separator here
    EXPECT_EQ(comic_image_ext("x.d\\y"), "d\\y");
    EXPECT_TRUE(is_comic_image_ext("AVIF"));
    EXPECT_FALSE(is_comic_image_ext("tiff"));
    EXPECT_EQ(comic_image_mime("JPEG"), "image/jpeg");
    // A type that is not known gets the generic binary type, not an empty string.
    EXPECT_EQ(comic_image_mime("tif"), "application/octet-stream");
}

}  // namespace
}  // namespace kordo::core
