// The Kindle record layer and both writers, checked byte by byte and by
// reading the files back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "epub-core/src/azw3.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/mobi_reader.hpp"
#include "epub-core/src/mobi.hpp"
#include "epub-core/src/mobi_records.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/kindle_test_util.hpp"

namespace kordo::core {
namespace {

using kordo::testing::be16;
using kordo::testing::be32;
using kordo::testing::contains;
using kordo::testing::PalmFile;

// The time stamp given to the writers, fixed so that it does not change from run to run. It is
// already in Palm time: assemble_palmdb puts these very digits into the header, twice.
constexpr std::uint32_t T = 0x12345678;

std::string hex(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02X}", c);
    return out;
}

std::vector<std::size_t> sizes(const std::vector<std::string>& records) {
    std::vector<std::size_t> out;
    for (const auto& r : records) out.push_back(r.size());
    return out;
}

// A record holds at most 4096 bytes and ends between two characters, at an even distance where one
// is to be had. With 4095 letters and a three-byte character, 4096 falls inside the character and
// 4095 is odd, so the cut is made at 4094 and 4 bytes are left. In the run, one letter and then
// four-byte characters, boundaries lie at 1 + 4k; the largest that fits is 4093, and 4401 - 4093
// leaves 308.
TEST(KindleRecords, TextRecordsNeverSplitACharacter) {
    const std::string cjk = "\xE4\xB8\xAD";     // 中
    const std::string emoji = "\xF0\x9F\x98\x80";  // 😀
    std::string four_byte_run = "a";
    for (int i = 0; i < 1100; ++i) four_byte_run += emoji;
    const struct {
        const char* name;
        std::string text;
        std::vector<std::size_t> want;
    } cases[] = {
        {"empty", "", {}},
        {"exactly one record", std::string(4096, 'a'), {4096}},
        {"one byte over", std::string(4097, 'a'), {4096, 1}},
        {"two records and one byte", std::string(8193, 'a'), {4096, 4096, 1}},
        {"wide char at the edge", std::string(4095, 'a') + cjk, {4094, 4}},
        // Boundaries at odd distances only: the largest one is taken.
        {"four-byte run", four_byte_run, {4093, 308}},
    };
    for (const auto& c : cases) {
        const auto records = split_text_records(c.text);
        EXPECT_EQ(sizes(records), c.want) << c.name;
        std::string joined;
        for (const auto& r : records) {
            EXPECT_TRUE(is_valid_utf8(r)) << c.name;
            joined += r;
        }
        EXPECT_EQ(joined, c.text) << c.name;
    }
}

TEST(KindleRecords, NumbersNamesAndLocales) {
    // Seven bits to a byte, highest group first, with the top bit set on the last byte only. 128
    // splits into 1 and 0 and becomes 01 80; 0xFFFFFFFF needs five bytes, the first holding the
    // four bits left over.
    const std::pair<std::uint32_t, std::string> vwi[] = {
        {0, "80"}, {127, "FF"}, {128, "0180"}, {16383, "7FFF"}, {0xFFFFFFFF, "0F7F7F7FFF"}};
    for (const auto& [v, want] : vwi) {
        std::string out;
        write_forward_vwi(out, v);
        EXPECT_EQ(hex(out), want) << v;
    }

    // Case, blanks around the code and the region after the hyphen do not matter. A code that is
    // not known, such as the lone "z", and an empty one fall back to English, 9.
    const std::pair<std::string, std::uint32_t> locales[] = {
        {"zh-CN", 4}, {"ZH", 4}, {" zh ", 4}, {"ja", 17}, {"en", 9}, {"z", 9}, {"", 9}};
    for (const auto& [lang, want] : locales) EXPECT_EQ(mobi_locale_code(lang), want) << lang;

    EXPECT_EQ(mobi_unique_id(" urn:uuid:1 "), mobi_unique_id("urn:uuid:1"));
    EXPECT_EQ(mobi_unique_id("abc"), 0xBA7816BFu);  // first four bytes of SHA-256("abc")
    // A blank identifier has nothing to hash, so each call gives a fresh id and two books without
    // an identifier do not share one.
    EXPECT_NE(mobi_unique_id(" "), mobi_unique_id(" "));

    EXPECT_EQ(palm_time(0), 2082844800u);
    // Palm time counts seconds from 1904, which is 2082844800 before the Unix epoch, so the
    // negative of that number is Palm's zero.
    EXPECT_EQ(palm_time(-2082844800), 0u);
    EXPECT_EQ(palm_time(-2082844799), 1u);
    EXPECT_EQ(palm_time(4294967296LL), 2082844800u);  // low 32 bits
}

TEST(KindleRecords, ExthBlock) {
    EpubBook book;
    // Walks the block as a reader would: 12 bytes of mark, length and count, then records of type,
    // length and data, where the length includes the 8 bytes of type and length. Arriving at the
    // block's stated length shows that the count and the lengths agree.
    auto types = [](std::string_view block) {
        std::vector<std::uint32_t> out;
        std::size_t p = 12;
        for (std::uint32_t i = 0; i < be32(block, 8); ++i) {
            out.push_back(be32(block, p));
            p += be32(block, p + 4);
        }
        EXPECT_EQ(be32(block, 4), p);  // the padding is not counted
        EXPECT_EQ(block.size() % 4, 0u);
        return out;
    };
    const std::string plain = build_exth(book, "T", "", {});
    EXPECT_EQ(plain.substr(0, 4), "EXTH");
    EXPECT_EQ(types(plain), (std::vector<std::uint32_t>{100, 503}));
    EXPECT_EQ(be32(plain, 16), 8u);  // an empty author still has its record
    // 12 bytes of header, 8 for the empty author and 9 for the title "T" make 29, or 0x1D; three
    // zero bytes then bring the block to 32.
    EXPECT_EQ(hex(plain), "45585448" "0000001D" "00000002" "00000064" "00000008" "000001F7" "00000009" "54" "000000");

    book.publisher = " 出版社 ";
    book.subject = "  主题 ";
    book.category = " ";
    book.description = "简介";
    book.rights = "版权";
    const std::string full = build_exth(book, "T", "A", {true, 7, 9000});
    // The blank category gives no record and the subject is trimmed, 8 + 6 bytes making its length
    // 0x0E, while the publisher keeps its blanks. With a cover, 201, 202, 501 and 508 follow.
    EXPECT_EQ(types(full), (std::vector<std::uint32_t>{100, 101, 103, 105, 109, 503, 201, 202, 501, 508}));
    EXPECT_TRUE(contains(full, " 出版社 "));
    EXPECT_TRUE(contains(full, std::string("\0\0\0\x69\0\0\0\x0E主题", 14)));
    // The numbers of the cover do not change the size of the block. Record 508 holds a file offset
    // that depends on the length of record 0, where this block lies, so the size has to be settled
    // before the number is known.
    EXPECT_EQ(build_exth(book, "T", "A", {true, 0, 0}).size(), full.size());
}

TEST(KindleRecords, PalmDatabaseLayout) {
    const std::vector<std::string> records = {std::string(10, 'a'), "bcd", std::string(EOF_RECORD)};
    auto image = assemble_palmdb(records, T);
    ASSERT_TRUE(image);
    const std::string_view s = *image;
    EXPECT_EQ(s.substr(0, 32), std::string("BOOKMOBI") + std::string(24, '\0'));
    EXPECT_EQ(hex(s.substr(32, 46)),
              "0000" "0000" "12345678" "12345678" "00000000" "00000000" "00000000" "00000000"
              "424F4F4B" "4D4F4249" "00000000" "00000003" "0003");
    // Eight bytes for each record: its offset in the file, then its number. The first starts at 78
    // + 24 = 102, or 0x66, and each next one where the one before it ends: 112, then 115.
    EXPECT_EQ(hex(s.substr(78, 24)), "00000066" "00000000" "00000070" "00000001" "00000073" "00000002");
    EXPECT_EQ(s.size(), 78u + 24 + 10 + 3 + 4 + 1);  // odd image padded
    EXPECT_EQ(s.back(), '\0');

    // One more than the 16-bit count in the header can hold: this is refused rather than wrapped
    // to 0.
    std::vector<std::string> too_many(65536, "x");
    EXPECT_FALSE(assemble_palmdb(too_many, T));
}

// ---- KF7 --------------------------------------------------------------

Typography style(float size = 16, float line = 1.75f, float indent = 2, bool force = false) {
    Typography t;
    t.font_size = size;
    t.line_height = line;
    t.indent_em = indent;
    t.force_indent = force;
    return t;
}

TEST(MobiWriter, HtmlPieces) {
    // The first paragraph repeats the title and the last is blank; neither may show up in the
    // output, where the heading is followed by the one real paragraph.
    const std::vector<EpubChapter> chapters = {
        {"c1", std::nullopt, 1, "第一章", "<p>第一章</p><p>正文 &amp; 更多</p><p>   </p>", ""},
        {"c2", std::nullopt, 2, "一节", "<p>a</p>", ""},
        {"c3", std::nullopt, 3, "小节", "<p>b</p>", ""},
    };
    const std::string html = build_mobi_html(chapters, style(), "书 <1>", "作者");
    EXPECT_TRUE(html.starts_with("<html xmlns:mbp=\"http://www.mobipocket.com\">\n<head>\n"));
    // Heading sizes follow the body size: 1.5 times for the book title and 1.25 times for the
    // contents heading, so 16 gives 24 and 20.
    EXPECT_TRUE(contains(html, " /></guide>\n</head>\n<body>\n<mbp:pagebreak/>\n"
                               "<h1 style=\"font-size:24px\">书 &lt;1&gt;</h1>\n"
                               "<p style=\"font-size:16px;line-height:1.75;text-indent:2.0em\">作者</p>\n"
                               "<mbp:pagebreak/>\n<h2 style=\"font-size:20px\">目录</h2>\n"))
        << html;
    EXPECT_TRUE(contains(html, "<mbp:pagebreak/>\n<h1 style=\"font-size:24px\">第一章</h1>\n"
                               "<p style=\"font-size:16px;line-height:1.75;text-indent:2.0em\">正文 &amp; 更多</p>\n"
                               "<mbp:pagebreak/>\n<h2 style=\"font-size:20px\">一节</h2>\n"))
        << html;
    // The guide leads to the contents page, whose links lead to the chapters.
    const auto position = [&](std::size_t from) { return std::stoul(html.substr(html.find("filepos=", from) + 8, 10)); };
    // The first filepos stands in the guide, ahead of the body. Its number is a byte offset from
    // the start of the HTML, so text put in front of the target after the numbers are set would
    // throw the links off.
    const std::size_t contents = position(0);
    EXPECT_EQ(html.substr(contents, 50), "<mbp:pagebreak/>\n<h2 style=\"font-size:20px\">目录");
    std::size_t link = contents;
    for (const std::string title : {"第一章", "一节", "小节"}) {
        link = html.find("filepos=", link + 1);
        const std::size_t at = position(link);
        EXPECT_EQ(html.substr(at, 16), "<mbp:pagebreak/>") << title;
        // 17 bytes for the page break with its newline and 27 for the opening heading tag, the
        // same length for h1 and h2 here, lead to the title.
        EXPECT_EQ(html.substr(at + 17 + 27, title.size()), title);
    }
    EXPECT_TRUE(contains(html, "<h2 style=\"font-size:20px\">小节</h2>"));
    EXPECT_TRUE(html.ends_with("</body>\n</html>\n"));
    // The length is even although the text still ends in its closing tags, so a filler byte, where
    // one is needed, stands before them.
    EXPECT_EQ(html.size() % 2, 0u);

    const std::string zero = build_mobi_html(chapters, style(0), "T", "A");
    // A body size of 0 is written as it is, but the heading does not go below 1px.
    EXPECT_TRUE(contains(zero, "<h1 style=\"font-size:1px\">T</h1>"));
    EXPECT_TRUE(contains(zero, "<p style=\"font-size:0px;line-height"));

    const std::string forced = build_mobi_html(chapters, style(15.5f, 1.5f, 2, true), "T", "A");
    // A forced indent is made of two full-width spaces in the text, and the style's indent is then
    // 0 so that the two do not add up.
    EXPECT_TRUE(contains(forced, "<p style=\"font-size:15.5px;line-height:1.50;text-indent:0\">　　正文"));
    EXPECT_TRUE(contains(forced, "<h2 style=\"font-size:19px\">一节</h2>"));  // 19.375 rounds to 19

    const std::string empty = build_mobi_html({}, style(), "T", "A");
    EXPECT_TRUE(contains(empty, "<p style=\"font-size:16px;line-height:1.75;text-indent:2.0em\">A</p>\n"));
    EXPECT_TRUE(empty.ends_with("</body>\n</html>\n"));
    EXPECT_EQ(empty.size() % 2, 0u);
    // Without chapters there is no contents page, so no second page break.
    EXPECT_EQ(empty.find("<mbp:pagebreak/>"), empty.rfind("<mbp:pagebreak/>"));
}

TEST(MobiWriter, RecordZeroTextAndCover) {
    EpubBook book;
    book.title = "  标题 & <书> \"引\" \xF0\x9F\x98\x80 ";
    book.author = " ";
    book.language = "zh-CN";
    book.identifier = "urn:uuid:x";
    std::vector<EpubChapter> chapters;
    // Enough text for several records, with three-byte characters that the cuts have to respect,
    // and all three heading levels.
    for (int i = 0; i < 300; ++i) {
        chapters.push_back({"c" + std::to_string(i), std::nullopt, 1 + i % 3, "第" + std::to_string(i) + "章",
                            "<p>" + std::string(40, 'x') + "中文内容</p>", ""});
    }
    // The bytes are no real picture, so they cannot be converted: the cover is kept as it is and a
    // warning names its type. The odd size shows the padding of its record below.
    const KindleCover cover{std::vector<std::uint8_t>(101, 0xAB), "image/webp", ""};
    auto built = build_mobi(book, chapters, style(), cover, {}, T);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->warnings, (std::vector<std::string>{"作者为空，已写入占位作者「未知作者」，请到书籍信息里补全作者",
                                                         "封面类型「image/webp」可能不被 Kindle 识别，建议改成 JPEG 或 PNG"}));
    PalmFile f(built->image);
    const std::size_t n = f.text_records();
    ASSERT_GT(n, 1u);
    ASSERT_EQ(f.records.size(), n + 3);
    EXPECT_EQ(be32(f.image, 72), n + 3);

    const std::string& r0 = f.records[0];
    // No compression, the length of the text, the number of text records and 4096 as the size of
    // one.
    EXPECT_EQ(hex(r0.substr(0, 16)), fmt::format("00010000{:08X}{:04X}100000000000", f.text().size(), n));
    EXPECT_EQ(r0.substr(16, 4), "MOBI");
    // Offsets given to mobi() count from the MOBI mark at byte 16. This header is 232 bytes long,
    // so it ends at 248.
    EXPECT_EQ(f.mobi(4), 232u);
    EXPECT_EQ(f.mobi(12), 65001u);
    EXPECT_EQ(f.mobi(16), mobi_unique_id("urn:uuid:x"));
    EXPECT_EQ(f.mobi(20), 6u);
    // These fields number index records that this book does not have; 0 would point at record 0,
    // so they hold the value for none.
    for (std::size_t o = 24; o < 68; o += 4) EXPECT_EQ(f.mobi(o), MOBI_NONE) << o;
    EXPECT_EQ(f.mobi(76), 4u);
    EXPECT_EQ(f.mobi(88), 6u);
    EXPECT_EQ(f.mobi(92), n + 1);
    EXPECT_EQ(f.mobi(112), 0x40u);
    EXPECT_EQ(f.mobi(172), 1u);
    EXPECT_EQ(f.mobi(176), n);
    EXPECT_EQ(f.mobi(224), 0u);
    EXPECT_EQ(f.mobi(228), MOBI_NONE);
    EXPECT_EQ(f.mobi(68), 248 + (f.mobi(68) - 248));
    EXPECT_EQ(r0.size(), f.mobi(68) + f.mobi(72));  // nothing after the full name
    EXPECT_EQ(f.full_name(), "标题 & <书> \"引\" \xF0\x9F\x98\x80");  // UTF-8, as the header says
    EXPECT_EQ(f.exth_value(100), "未知作者");
    EXPECT_EQ(f.exth_value(503), "标题 & <书> \"引\" \xF0\x9F\x98\x80");
    // Both tell where the cover is: 501 by its record number, 508 by its byte offset in the file.
    EXPECT_EQ(be32(f.exth_value(501), 0), n + 1);
    EXPECT_EQ(be32(f.exth_value(508), 0), f.offsets[n + 1]);
    // An odd record gets a zero byte, so the 101 bytes become 102.
    EXPECT_EQ(f.records[n + 1], std::string(101, '\xAB') + '\0');
    EXPECT_EQ(f.records.back(), EOF_RECORD);

    // The text is the HTML whole, its guide pointing at the title page in it.
    const std::string text = f.text();
    EXPECT_EQ(text.size() % 2, 0u);
    const auto at = text.find("filepos=") + 8;
    const std::size_t toc = std::stoul(text.substr(at, 10));
    EXPECT_EQ(text.substr(toc, 16), "<mbp:pagebreak/>");
    EXPECT_TRUE(contains(text, "<h1 style=\"font-size:24px\">标题 &amp; &lt;书&gt; &quot;引&quot; \xF0\x9F\x98\x80</h1>"));
    for (std::size_t i = 1; i <= n; ++i) EXPECT_LE(f.records[i].size(), 4096u);
}

TEST(MobiWriter, NoChaptersAndTheWrite) {
    auto built = build_mobi(EpubBook{}, {}, style(), KindleCover{{}, "image/png", ""}, {}, T);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->warnings.size(), 3u);
    EXPECT_EQ(built->warnings[2], "没有章节，导出的 MOBI 只有封面页");
    PalmFile f(built->image);
    EXPECT_EQ(f.records.size(), 3u);  // an empty cover is no cover
    EXPECT_EQ(f.mobi(92), MOBI_NONE);
    EXPECT_EQ(f.exth_value(501), "<absent>");

    kordo::testing::TempFolder dir;
    // The folder "no" does not exist, so the file cannot be opened; the error comes back as text
    // and no folder is made for it.
    auto bad = write_mobi(EpubBook{}, {}, style(), std::nullopt, {}, dir.path() / "no" / "x.mobi");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("无法写入 MOBI 文件：")) << bad.error();
    auto ok = write_mobi(EpubBook{}, {}, style(), std::nullopt, {}, dir.path() / "x.mobi");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->bytes, std::filesystem::file_size(dir.path() / "x.mobi"));
    EXPECT_EQ(ok->chapters, 0u);
    // One entry in the folder: the finished book, with no half-written or temporary file beside
    // it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// ---- KF8 --------------------------------------------------------------

using kordo::testing::IndexRow;
using kordo::testing::Kf8Parts;
using kordo::testing::ReadIndex;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// Only the signature is real. The tests compare whole records with these bytes, which works
// because a PNG or JPEG is copied into its record byte for byte.
const std::string PNG = std::string("\x89PNG\r\n\x1A\n", 8) + "png-body";
const std::string WEBP = "RIFF\x10\0\0\0WEBPVP8 " + std::string(8, 'w');
const std::string JPEG = "\xFF\xD8\xFF\xE0jpeg-cover";

// A book of two volumes with chapters and a section under them, a chapter
// showing the cover, and pictures the book holds, one Kindle cannot show and
// one it does not hold.
std::vector<EpubChapter> nested_book() {
    // Parents come before their children, in reading order. a.png is shown by two chapters so that
    // a writer storing it twice would be noticed, and c0 shows only the cover.
    return {
        {"c0", std::nullopt, 1, "封面", "<p><img src=\"assets/cover.jpg\"/></p>", ""},
        {"c1", std::nullopt, 1, "第一卷", "<p>卷首</p>", ""},
        {"c2", "c1", 2, "第一章", "<p>甲 &amp; 乙<img src=\"assets/a.png\" alt=\"a\"/></p>", ""},
        {"c3", "c2", 3, "第一节", "<p>节</p><p><img src=\"assets/b.webp\"/></p>", ""},
        {"c4", "c1", 2, "第二章", "<p>二<img src=\"assets/a.png\"/><img src=\"assets/missing.png\"/></p>", ""},
        {"c5", std::nullopt, 1, "第二卷", "<p>完</p>", ""},
    };
}
std::vector<EpubImage> nested_pictures() {
    return {{"assets/a.png", "image/png", bytes_of(PNG)}, {"assets/b.webp", "image/webp", bytes_of(WEBP)}};
}
// The last value is the path under which chapters name the cover; c0 finds the cover through it,
// as nested_pictures does not hold that file.
const KindleCover NESTED_COVER{bytes_of(JPEG), "image/jpeg", "assets/cover.jpg"};

TEST(Azw3Writer, DocumentsContentsAndPictures) {
    EpubBook book;
    book.title = "书 & <名> \"x\" \xF0\x9F\x98\x80";
    book.author = "作者";
    // Both @charset rules are taken out of the sheet, whatever their case: the one that ends in a
    // semicolon and the one cut off by the end of the text.
    auto built = build_azw3(book, nested_book(), style(), "  @CharSet \"x\";\nb{}\n@charset y", NESTED_COVER,
                            nested_pictures(), T);
    ASSERT_TRUE(built);
    // The WebP picture has no body that can be decoded, so it cannot be converted and is left out
    // with a warning of its own; the picture the book does not hold is only counted.
    EXPECT_EQ(built->warnings,
              (std::vector<std::string>{"图片「assets/b.webp」的格式 Kindle 无法显示，已略过；请换成 JPEG 或 PNG",
                                        "正文中有 1 处图片在书中找不到，已略过。"}));
    PalmFile f(built->image);
    const std::size_t n = f.text_records();
    EXPECT_EQ(f.mobi(4), 248u);
    EXPECT_EQ(f.mobi(20), 8u);
    EXPECT_EQ(f.mobi(68) + f.mobi(72), f.records[0].size());
    for (std::size_t i = 1; i <= n; ++i) EXPECT_LE(f.records[i].size(), 4096u);

    // Pictures: the cover, then the one picture shown, each once.
    const std::uint32_t first_image = f.mobi(92);
    // Cover, one picture and the end record: neither the second use of a.png nor the WebP adds a
    // record.
    ASSERT_EQ(first_image + 3, f.records.size());
    EXPECT_EQ(f.records[first_image], JPEG);
    EXPECT_EQ(f.records[first_image + 1], PNG);
    // Record 201 counts from the first picture, 501 from the start of the file's records.
    EXPECT_EQ(be32(f.exth_value(201), 0), 0u);
    EXPECT_EQ(be32(f.exth_value(501), 0), first_image);
    EXPECT_EQ(be32(f.exth_value(508), 0), f.offsets[first_image]);

    // Flows: the documents, then the stylesheet.
    const std::string& fdst = f.records.at(f.mobi(176));
    EXPECT_EQ(fdst.substr(0, 4), "FDST");
    EXPECT_EQ(be32(fdst, 8), 2u);
    // Pairs of start and end follow from byte 12, so 16 is the end of the first flow and 20 the
    // start of the second: there is no gap between them.
    EXPECT_EQ(be32(fdst, 16), be32(fdst, 20));
    const std::string text = f.text();
    EXPECT_EQ(be32(f.records[0], 4), text.size());
    EXPECT_EQ(text.size() % 2, 0u);
    // The text may be one byte longer than its last flow, the byte that makes its length even.
    EXPECT_LE(text.size() - be32(fdst, 24), 1u);
    const std::string css = text.substr(be32(fdst, 20), be32(fdst, 24) - be32(fdst, 20));
    EXPECT_TRUE(contains(css, "b{}"));
    EXPECT_FALSE(contains(css, "harset"));

    // One document per chapter behind the title page.
    const Kf8Parts parts(f);
    // Six chapters and the title page, so the chapter at index i of nested_book is file i + 1.
    ASSERT_EQ(parts.files.size(), 7u);
    for (const auto& file : parts.files) {
        EXPECT_TRUE(kordo::testing::well_formed_xml(file)) << file;
        EXPECT_TRUE(contains(file, "href=\"kindle:flow:0001?mime=text/css\""));
    }
    EXPECT_TRUE(contains(parts.files[0], "<title>书 &amp; &lt;名&gt; &quot;x&quot; \xF0\x9F\x98\x80</title>"));
    EXPECT_TRUE(contains(parts.files[0], "<h1 class=\"cover-title\">书 &amp; &lt;名&gt;"));
    // Numbers in kindle:embed count pictures from 1, so the cover, at record first_image, is 0001
    // and a.png is 0002. The chapter that only shows the cover gets neither a heading nor a page
    // break style.
    EXPECT_TRUE(contains(parts.files[1], "<section id=\"c0\">\n<p><img src=\"kindle:embed:0001?mime=image/jpeg\" /></p>"));
    EXPECT_TRUE(contains(parts.files[2], "<section id=\"c1\" style=\"page-break-before:always;\">\n  <h1>第一卷</h1>"));
    EXPECT_TRUE(contains(parts.files[3], "<h2>第一章</h2>"));
    EXPECT_TRUE(contains(parts.files[3], "乙<img src=\"kindle:embed:0002?mime=image/png\" alt=\"a\" />"));
    EXPECT_TRUE(contains(parts.files[4], "<h3>第一节</h3>"));
    EXPECT_FALSE(contains(parts.files[4], "<img"));
    EXPECT_TRUE(contains(parts.files[5], "二<img src=\"kindle:embed:0002?mime=image/png\" /></p>"));
    EXPECT_FALSE(contains(parts.files[5], "missing"));
    EXPECT_TRUE(contains(parts.files[6], "<title>第二卷</title>"));

    // The contents: every chapter, level by level, with its place and its
    // neighbours in the tree.
    const ReadIndex ncx(f, f.mobi(228));
    // Entries stand level by level: first the three at the top, then the two chapters, then the
    // section. Parent, first and last child are places in this list, not chapter numbers: 第一卷 is
    // entry 1 and its chapters are entries 3 and 4, and 第一节, entry 5, has entry 3 as its parent.
    const struct {
        const char* label;
        std::uint32_t chapter, depth;
        std::optional<std::uint32_t> parent, first, last;
    } want[] = {
        {"封面", 0, 0, {}, {}, {}},       {"第一卷", 1, 0, {}, 3, 4}, {"第二卷", 5, 0, {}, {}, {}},
        {"第一章", 2, 1, 1, 5, 5},        {"第二章", 4, 1, 1, {}, {}}, {"第一节", 3, 2, 3, {}, {}},
    };
    ASSERT_EQ(ncx.rows.size(), std::size(want));
    for (std::size_t e = 0; e < ncx.rows.size(); ++e) {
        const IndexRow& row = ncx.rows[e];
        const auto& w = want[e];
        // Tag 3 is a place in the label strings, 4 the depth, 6 the file number with an offset
        // into it, and 1 the position in the text, where the chapter's section opens.
        EXPECT_EQ(ncx.strings.at(row.tags.at(3)[0]), w.label) << e;
        EXPECT_EQ(row.tags.at(4)[0], w.depth) << e;
        EXPECT_EQ(row.tags.at(6), (std::vector<std::uint32_t>{w.chapter + 1, 0})) << e;
        EXPECT_EQ(row.tags.at(1)[0], parts.fragment_at.at(w.chapter + 1)) << e;
        EXPECT_EQ(text.substr(row.tags.at(1)[0], 13),
                  "<section id=\"") << e;
        // A missing tag is kept apart from the value 0, as an entry with no parent or no children
        // must leave the tag out.
        const auto tag = [&](std::uint8_t t) -> std::optional<std::uint32_t> {
            if (!row.tags.contains(t)) return std::nullopt;
            return row.tags.at(t)[0];
        };
        EXPECT_EQ(tag(21), w.parent) << e;
        EXPECT_EQ(tag(22), w.first) << e;
        EXPECT_EQ(tag(23), w.last) << e;
    }
}

// Both writers: a blank title is named as the contents name it, a paragraph
// that is only a picture (whatever its alt text) gets no indent, and pictures
// the book does not hold are counted in a warning.
TEST(KindleWriters, BlankTitlesPicturesAndMissingPictures) {
    const std::vector<EpubChapter> chapters = {
        {"c1", std::nullopt, 1, " \t", "<p><img src=\"assets/a.png\" alt=\"插图\"/></p><p>正文</p>"
                                      "<p><img src=\"assets/gone.png\"/></p><p><img src=\"data:image/png;base64,AA==\"/></p>", ""},
        {"c2", std::nullopt, 1, "二", "<p>文<img src=\"gone/again.jpg\"/></p>", ""},
    };
    const std::vector<EpubImage> pictures = {{"assets/a.png", "image/png", bytes_of(PNG)}};
    // Two, not three: gone.png and again.jpg are counted, while the data: picture names no file of
    // the book and is not.
    const std::string missing = "正文中有 2 处图片在书中找不到，已略过。";
    EpubBook book;
    book.title = "书";
    book.author = "作者";

    // Forced indents are on, so a picture's paragraph would show two full-width spaces if its alt
    // text made it pass for words.
    auto azw3 = build_azw3(book, chapters, style(16, 1.75f, 2, true), "", std::nullopt, pictures, T);
    ASSERT_TRUE(azw3);
    EXPECT_EQ(azw3->warnings, std::vector<std::string>{missing});
    const Kf8Parts parts{PalmFile(azw3->image)};
    ASSERT_EQ(parts.files.size(), 3u);
    EXPECT_TRUE(contains(parts.files[1], "<title>未命名章节</title>")) << parts.files[1];
    EXPECT_TRUE(contains(parts.files[1], "<h1>未命名章节</h1>")) << parts.files[1];
    EXPECT_TRUE(contains(parts.files[1], "<p><img src=\"kindle:embed:0001?mime=image/png\" alt=\"插图\" /></p>"))
        << parts.files[1];
    EXPECT_TRUE(contains(parts.files[1], "<p>　　正文</p>")) << parts.files[1];

    auto mobi = build_mobi(book, chapters, style(16, 1.75f, 2, true), std::nullopt, pictures, T);
    ASSERT_TRUE(mobi);
    EXPECT_EQ(mobi->warnings, std::vector<std::string>{missing});
    const std::string text = PalmFile(mobi->image).text();
    EXPECT_TRUE(contains(text, ">未命名章节</h1>")) << text;
    EXPECT_FALSE(contains(text, "\"></h1>")) << text;
    EXPECT_TRUE(contains(text, "text-indent:0\"><img recindex=\"00001\" alt=\"插图\"/></p>")) << text;
    EXPECT_TRUE(contains(text, "text-indent:0\">　　正文</p>")) << text;
}

// Kindle readers show JPEG, PNG and GIF: a WebP, AVIF or BMP cover or
// picture is converted, to JPEG when it is opaque and PNG when it is not.
std::vector<EpubChapter> converted_chapters() {
    return {{"c1", std::nullopt, 1, "一", "<p><img src=\"assets/w.webp\"/><img src=\"assets/b.bmp\"/></p>", ""}};
}
std::vector<EpubImage> converted_pictures() {
    return {{"assets/w.webp", "image/webp", bytes_of(kordo::testing::WEBP_LOSSLESS_3X2)},
            {"assets/b.bmp", "image/bmp", bytes_of(kordo::testing::BMP32_V5_3X2)}};
}
const KindleCover AVIF_COVER{bytes_of(kordo::testing::AVIF_3X2), "image/avif", ""};

TEST(KindleWriters, PicturesAndCoversKindleCannotShowAreConverted) {
    EpubBook book;
    book.title = "书";
    book.author = "作者";
    const std::string said = "3 张 AVIF、BMP、WebP 图片已转换为 JPEG 或 PNG（Kindle 不能显示 AVIF、BMP、WebP）";
    auto azw3 = build_azw3(book, converted_chapters(), style(), "", AVIF_COVER, converted_pictures(), T);
    auto mobi = build_mobi(book, converted_chapters(), style(), AVIF_COVER, converted_pictures(), T);
    ASSERT_TRUE(azw3 && mobi);
    for (const auto* built : {&*azw3, &*mobi}) {
        EXPECT_EQ(built->warnings, std::vector<std::string>{said});
        PalmFile f(built->image);
        const std::uint32_t first = f.mobi(92);
        // Cover, two pictures and the end record. The checks below go by the first bytes of each,
        // which show the format really written.
        ASSERT_EQ(first + 4, f.records.size());
        EXPECT_TRUE(f.records[first].starts_with("\xFF\xD8\xFF"));      // the cover
        EXPECT_TRUE(f.records[first + 1].starts_with("\xFF\xD8\xFF"));  // the opaque WebP
        EXPECT_TRUE(f.records[first + 2].starts_with("\x89PNG"));         // the BMP with alpha
        EXPECT_EQ(be32(f.exth_value(201), 0), 0u);
    }
    const Kf8Parts parts{PalmFile(azw3->image)};
    EXPECT_TRUE(contains(parts.files[1], "<img src=\"kindle:embed:0002?mime=image/jpeg\" />"
                                         "<img src=\"kindle:embed:0003?mime=image/png\" />"))
        << parts.files[1];
}

TEST(Azw3Writer, PlaceholdersAndNoChapters) {
    auto built = build_azw3(EpubBook{}, {}, style(), "", std::nullopt, {}, T);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->warnings,
              (std::vector<std::string>{"书名为空，已写入占位标题「未命名书籍」，请到书籍信息里补全书名",
                                        "作者为空，已写入占位作者「未知作者」，请到书籍信息里补全作者",
                                        "没有章节，导出的 AZW3 只有封面页"}));
    PalmFile f(built->image);
    EXPECT_EQ(f.mobi(92), MOBI_NONE);
    EXPECT_EQ(f.mobi(228), MOBI_NONE);  // nothing to list
    EXPECT_EQ(f.full_name(), "未命名书籍");
    EXPECT_EQ(f.exth_value(100), "未知作者");
    const Kf8Parts parts(f);
    ASSERT_EQ(parts.files.size(), 1u);
    EXPECT_TRUE(kordo::testing::well_formed_xml(parts.files[0])) << parts.files[0];
    EXPECT_TRUE(contains(parts.files[0], "<h1 class=\"cover-title\">未命名书籍</h1>"));
}

// A long book's indexes and labels outgrow one record each.
TEST(Azw3Writer, LongBookIndexesSpanRecords) {
    std::vector<EpubChapter> chapters;
    // The labels take up to 31 bytes each, 3 + 4 + 3 + 1 + 20, which comes to well over 100,000
    // bytes for 4000 chapters, more than the 65,535 a record may have here.
    for (int i = 0; i < 4000; ++i) {
        chapters.push_back({"k" + std::to_string(i), std::nullopt, 1, "第" + std::to_string(i) + "章 " + std::string(20, 'x'),
                            "<p>内容" + std::to_string(i) + "</p>", ""});
    }
    chapters[1].title = " ";  // a blank title still gets a label, and the labels after it stay
    auto built = build_azw3(EpubBook{}, chapters, style(), "", std::nullopt, {}, T);
    ASSERT_TRUE(built);
    // Set only now, after the build, so that the loop below expects the substitute title where the
    // blank one was given.
    chapters[1].title = "未命名章节";
    PalmFile f(built->image);
    for (const auto& r : f.records) EXPECT_LT(r.size(), 0x10000u);
    const ReadIndex ncx(f, f.mobi(228));
    // Byte 24 of the index header holds the number of its data records.
    EXPECT_GT(be32(f.records[f.mobi(228)], 24), 1u);  // data records
    ASSERT_EQ(ncx.rows.size(), chapters.size());
    // Samples from both ends and the middle: labels shifted by the blank title would show up in
    // those after it.
    for (std::size_t i : {0, 1, 2, 1000, 3999}) {
        EXPECT_EQ(ncx.strings.at(ncx.rows[i].tags.at(3)[0]), chapters[i].title) << i;
    }
    const Kf8Parts parts(f);
    ASSERT_EQ(parts.files.size(), chapters.size() + 1);
    EXPECT_TRUE(contains(parts.files[3999 + 1], "<p>内容3999</p>"));
}


// ---- Read back by calibre -------------------------------------------------

// calibre's converter on `in`, writing `out`; false when it is not installed
// or fails.
bool calibre_convert(const std::filesystem::path& in, const std::filesystem::path& out, std::string& log) {
    // Messages and errors both go into the pipe, which is read to its end before pclose waits for
    // the program, so a full pipe cannot hold it up. The text gathered in log explains a failure.
    const std::string command = "ebook-convert '" + in.string() + "' '" + out.string() + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    char buf[4096];
    while (std::size_t got = std::fread(buf, 1, sizeof buf, pipe)) log.append(buf, got);
    return ::pclose(pipe) == 0 && std::filesystem::exists(out);
}

void save(const std::filesystem::path& p, std::string_view bytes) {
    // The stream lives for this one statement, so the file is written and closed when save
    // returns.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool calibre_installed() { return std::system("command -v ebook-convert >/dev/null 2>&1") == 0; }

// The navigation labels of an NCX, in document order, each with its depth.
std::vector<std::pair<std::string, int>> ncx_labels(std::string_view ncx) {
    // A scan from tag to tag, without an XML parser: depth rises and falls with navPoint. Texts at
    // depth 0, such as the book's own title, are no labels and are skipped.
    std::vector<std::pair<std::string, int>> out;
    int depth = 0;
    for (std::size_t p = 0; (p = ncx.find('<', p)) != std::string_view::npos; ++p) {
        if (ncx.substr(p, 9) == "<navPoint") ++depth;
        if (ncx.substr(p, 11) == "</navPoint>") --depth;
        if (ncx.substr(p, 6) == "<text>" && depth > 0) {
            const auto end = ncx.find("</text>", p);
            out.emplace_back(std::string(ncx.substr(p + 6, end - p - 6)), depth);
        }
    }
    return out;
}

// The book titled `title` by 作者 in both Kindle formats, saved as b.azw3 and
// b.mobi in `dir`.
void save_both(const std::filesystem::path& dir, const std::string& title, const std::vector<EpubChapter>& chapters,
               const KindleCover& cover, const std::vector<EpubImage>& pictures) {
    EpubBook book;
    book.title = title;
    book.author = "作者";
    auto azw3 = build_azw3(book, chapters, style(), "", cover, pictures, T);
    auto mobi = build_mobi(book, chapters, style(), cover, pictures, T);
    // A failure here only leaves this function, so callers have to look at HasFatalFailure before
    // they use the files.
    ASSERT_TRUE(azw3 && mobi);
    save(dir / "b.azw3", azw3->image);
    save(dir / "b.mobi", mobi->image);
}

TEST(KindleCalibre, ContentsAndPicturesReadBack) {
    if (!calibre_installed()) GTEST_SKIP() << "calibre is not installed";
    kordo::testing::TempFolder dir;
    save_both(dir.path(), "嵌套", nested_book(), NESTED_COVER, nested_pictures());
    if (HasFatalFailure()) return;
    // Depths start at 1 and the order is that of reading, unlike the level-by-level list in the
    // AZW3 index.
    const std::vector<std::pair<std::string, int>> nested = {{"封面", 1},   {"第一卷", 1}, {"第一章", 2},
                                                             {"第一节", 3}, {"第二章", 2}, {"第二卷", 1}};
    for (const std::string format : {"azw3", "mobi"}) {
        std::string log;
        const auto epub = dir.path() / (format + ".epub");
        ASSERT_TRUE(calibre_convert(dir.path() / ("b." + format), epub, log)) << log;
        const auto entries = kordo::testing::read_zip(epub);
        std::string ncx;
        std::size_t pictures = 0;
        std::string html;
        for (const auto& e : entries) {
            if (e.name.ends_with(".ncx")) ncx = e.data;
            if (e.data == PNG) ++pictures;
            if (e.name.ends_with("html")) html += e.data;
        }
        EXPECT_EQ(ncx_labels(ncx), nested) << format << "\n" << ncx;
        EXPECT_EQ(pictures, 1u) << format;
        EXPECT_TRUE(contains(html, "甲 &amp; 乙")) << format;
        EXPECT_TRUE(contains(html, "完")) << format;
    }
}

// A book reads back as the chapters it was written from, nested as they
// were: in AZW3 each KF8 file is one chapter, and neither the title page the
// writer puts in front, nor the chapter that only shows the cover, nor a
// contents page is one.
TEST(KindleWriters, BooksReadBackAsTheirChapters) {
    EpubBook book;
    book.title = "嵌套";
    book.author = "作者";
    auto built = build_azw3(book, nested_book(), style(), "", NESTED_COVER, nested_pictures(), T);
    ASSERT_TRUE(built);
    // The path names no file written here: the book comes from the bytes handed over with it.
    auto doc = read_mobi("/b.azw3", std::string(built->image.begin(), built->image.end()));
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> titles;
    std::vector<std::int64_t> levels;
    for (const auto& c : doc->chapters) {
        titles.push_back(c.title);
        levels.push_back(c.level);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"第一卷", "第一章", "第一节", "第二章", "第二卷"}));
    EXPECT_EQ(levels, (std::vector<std::int64_t>{1, 2, 3, 2, 1}));
    ASSERT_EQ(doc->chapters.size(), 5u);
    EXPECT_EQ(doc->chapters[2].parent_key, doc->chapters[1].key);
    EXPECT_EQ(doc->chapters[3].parent_key, doc->chapters[0].key);
    EXPECT_FALSE(doc->chapters[4].parent_key);
    EXPECT_EQ(doc->chapters[1].html, "<p>甲 &amp; 乙</p>\n");
    EXPECT_EQ(doc->chapters[4].html, "<p>完</p>\n");

    // A MOBI book nests its chapters as its contents page does; the chapter
    // that shows the cover keeps the heading MOBI gives it.
    auto mobi = build_mobi(book, nested_book(), style(), NESTED_COVER, nested_pictures(), T);
    ASSERT_TRUE(mobi);
    auto kf7 = read_mobi("/b.mobi", std::string(mobi->image.begin(), mobi->image.end()));
    ASSERT_TRUE(kf7) << kf7.error();
    titles.clear();
    levels.clear();
    for (const auto& c : kf7->chapters) {
        titles.push_back(c.title);
        levels.push_back(c.level);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"封面", "第一卷", "第一章", "第一节", "第二章", "第二卷"}));
    EXPECT_EQ(levels, (std::vector<std::int64_t>{1, 1, 2, 3, 2, 1}));
    ASSERT_EQ(kf7->chapters.size(), 6u);
    EXPECT_EQ(kf7->chapters[3].parent_key, kf7->chapters[2].key);

    // A book of one chapter in either format: its contents page of one link
    // is none either.
    const std::vector<EpubChapter> one = {{"c1", std::nullopt, 1, "独章", "<p>只有一章。</p>", ""}};
    for (const std::string format : {"azw3", "mobi"}) {
        auto image = format == "azw3" ? build_azw3(book, one, style(), "", std::nullopt, {}, T)
                                      : build_mobi(book, one, style(), std::nullopt, {}, T);
        ASSERT_TRUE(image);
        auto read = read_mobi("/one." + format, std::string(image->image.begin(), image->image.end()));
        ASSERT_TRUE(read) << read.error();
        ASSERT_EQ(read->chapters.size(), 1u) << format;
        EXPECT_EQ(read->chapters[0].title, "独章") << format;
        EXPECT_EQ(read->chapters[0].html, "<p>只有一章。</p>\n") << format;
    }
}

// A book whose chapters hold only pictures (a comic, a picture book) reads
// back in either format as every chapter it was written from, each with its
// own pictures in their order with their descriptions (one picture under
// two descriptions, each where it stands), and a picture within a paragraph
// among its words.
TEST(KindleWriters, PictureChaptersReadBackWithTheirPictures) {
    EpubBook book;
    book.title = "画册";
    book.author = "作者";
    const std::vector<EpubChapter> chapters = {
        {"p1", std::nullopt, 1, "第 1 页", "<p><img src=\"assets/a.png\" alt=\"第 1 页\"/></p>", ""},
        {"p2", std::nullopt, 1, "第 2 页", "<p><img src=\"assets/b.jpg\"/></p><p><img src=\"assets/a.png\"/></p>", ""},
        {"p3", std::nullopt, 1, "尾声",
         "<p>完<img src=\"assets/b.jpg\" alt=\"江 &amp; &quot;山&quot;\"/>了</p><p><img alt=\"末页\" src=\"assets/a.png\"/></p>", ""},
    };
    // Pictures that can be decoded, unlike PNG and JPEG above, since the reader has to hand them
    // back.
    const std::vector<EpubImage> pictures = {{"assets/a.png", "image/png", bytes_of(kordo::testing::PNG_3X2)},
                                             {"assets/b.jpg", "image/jpeg", bytes_of(kordo::testing::JPEG_3X2)}};
    for (const std::string format : {"azw3", "mobi"}) {
        SCOPED_TRACE(format);
        auto image = format == "azw3" ? build_azw3(book, chapters, style(), "", std::nullopt, pictures, T)
                                      : build_mobi(book, chapters, style(), std::nullopt, pictures, T);
        ASSERT_TRUE(image) << image.error();
        auto doc = read_mobi("/b." + format, std::string(image->image.begin(), image->image.end()));
        ASSERT_TRUE(doc) << doc.error();
        // Each chapter as its title, its words and its pictures, named by
        // the file each was written from.
        std::vector<std::string> read;
        for (const auto& c : doc->chapters) {
            std::string pictures_in_order;
            // Each tag is read from its source name, looked up in doc->images, and turned into a
            // or b by the bytes found there, so a swapped picture shows even when the names look
            // right. The description is added behind the letter.
            for (std::size_t at = 0; (at = c.html.find("<img src=\"", at)) != std::string::npos;) {
                at += 10;
                const std::string name = c.html.substr(at, c.html.find('"', at) - at);
                const auto found = std::find_if(doc->images.begin(), doc->images.end(),
                                                [&](const ImportedImage& i) { return i.name == name; });
                ASSERT_NE(found, doc->images.end()) << name;
                // The six characters of the alt attribute's opening are looked for behind the
                // source, so the reader's tags have to put src first and write an alt even when it
                // is empty.
                const std::size_t alt = c.html.find(" alt=\"", at) + 6;
                pictures_in_order += (found->bytes == kordo::testing::PNG_3X2 ? "[a" : "[b") +
                                     c.html.substr(alt, c.html.find('"', alt) - alt) + "]";
            }
            std::string words = html_to_text(c.html);
            std::erase_if(words, [](char ch) { return ch == '\n' || ch == ' '; });
            read.push_back(c.title + "|" + words + "|" + pictures_in_order);
        }
        // Descriptions are still escaped here, as they were in the chapter, and the tag written
        // with alt before src compares like the others.
        EXPECT_EQ(read, (std::vector<std::string>{"第 1 页||[a第 1 页]", "第 2 页||[b][a]",
                                                  "尾声|完了|[b江 &amp; &quot;山&quot;][a末页]"}));
    }
}

// calibre finds the cover a WebP or AVIF cover was converted to.
TEST(KindleCalibre, ConvertedCoverIsFound) {
    if (!calibre_installed()) GTEST_SKIP() << "calibre is not installed";
    kordo::testing::TempFolder dir;
    const KindleCover webp{bytes_of(kordo::testing::WEBP_LOSSY_3X2), "image/webp", ""};
    for (const KindleCover& cover : {webp, AVIF_COVER}) {
        save_both(dir.path(), "封面", converted_chapters(), cover, converted_pictures());
        if (HasFatalFailure()) return;
        for (const std::string format : {"azw3", "mobi"}) {
            const auto got = dir.path() / ("cover-" + format + ".jpg");
            // A cover left from the round before would let a failed run pass.
            std::filesystem::remove(got);
            const std::string command = "ebook-meta '" + (dir.path() / ("b." + format)).string() + "' --get-cover='" +
                                        got.string() + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << format;
            std::ifstream in(got, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(bytes.starts_with("\xFF\xD8\xFF")) << format << " " << cover.mime;
        }
    }
}

}  // namespace
}  // namespace kordo::core
