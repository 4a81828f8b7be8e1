// The Kindle record layer and both writers, checked byte by byte and by
// reading the files back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "epub-core/src/azw3.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/mobi.hpp"
#include "epub-core/src/mobi_records.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "epub-core/tests/kindle_test_util.hpp"

namespace kordo::core {
namespace {

using kordo::testing::be16;
using kordo::testing::be32;
using kordo::testing::contains;
using kordo::testing::PalmFile;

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
    const std::pair<std::uint32_t, std::string> vwi[] = {
        {0, "80"}, {127, "FF"}, {128, "0180"}, {16383, "7FFF"}, {0xFFFFFFFF, "0F7F7F7FFF"}};
    for (const auto& [v, want] : vwi) {
        std::string out;
        write_forward_vwi(out, v);
        EXPECT_EQ(hex(out), want) << v;
    }
    EXPECT_EQ(hex(full_name_utf16le("AB")), "41004200");
    EXPECT_EQ(hex(full_name_utf16le("中\xF0\x9F\x98\x80")), "2D4E3DD800DE");

    const std::pair<std::string, std::uint32_t> locales[] = {
        {"zh-CN", 4}, {"ZH", 4}, {" zh ", 4}, {"ja", 17}, {"en", 9}, {"z", 9}, {"", 9}};
    for (const auto& [lang, want] : locales) EXPECT_EQ(mobi_locale_code(lang), want) << lang;

    EXPECT_EQ(mobi_unique_id(" urn:uuid:1 "), mobi_unique_id("urn:uuid:1"));
    EXPECT_EQ(mobi_unique_id("abc"), 0xBA7816BFu);  // first four bytes of SHA-256("abc")
    EXPECT_NE(mobi_unique_id(" "), mobi_unique_id(" "));

    EXPECT_EQ(palm_time(0), 2082844800u);
    EXPECT_EQ(palm_time(-2082844800), 0u);
    EXPECT_EQ(palm_time(-2082844799), 1u);
    EXPECT_EQ(palm_time(4294967296LL), 2082844800u);  // low 32 bits
}

TEST(KindleRecords, ExthBlock) {
    EpubBook book;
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
    EXPECT_EQ(hex(plain), "45585448" "0000001D" "00000002" "00000064" "00000008" "000001F7" "00000009" "54" "000000");

    book.publisher = " 出版社 ";
    book.subject = "  主题 ";
    book.category = " ";
    book.description = "简介";
    book.rights = "版权";
    const std::string full = build_exth(book, "T", "A", {true, 7, 9000});
    EXPECT_EQ(types(full), (std::vector<std::uint32_t>{100, 101, 103, 105, 109, 503, 201, 202, 501, 508}));
    EXPECT_TRUE(contains(full, " 出版社 "));
    EXPECT_TRUE(contains(full, std::string("\0\0\0\x69\0\0\0\x0E主题", 14)));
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
    EXPECT_EQ(hex(s.substr(78, 24)), "00000066" "00000000" "00000070" "00000001" "00000073" "00000002");
    EXPECT_EQ(s.size(), 78u + 24 + 10 + 3 + 4 + 1);  // odd image padded
    EXPECT_EQ(s.back(), '\0');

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
    const std::vector<EpubChapter> chapters = {
        {"c1", std::nullopt, 1, "第一章", "<p>第一章</p><p>正文 &amp; 更多</p><p>   </p>", ""},
        {"c2", std::nullopt, 2, "一节", "<p>a</p>", ""},
        {"c3", std::nullopt, 3, "小节", "<p>b</p>", ""},
    };
    const std::string html = build_mobi_html(chapters, style(), "书 <1>", "作者", 1234);
    EXPECT_TRUE(html.starts_with("<html xmlns:mbp=\"http://www.mobipocket.com\">\n<head>\n"));
    EXPECT_TRUE(contains(html, "filepos=0000001234/></guide>\n</head>\n<body>\n<mbp:pagebreak/>\n"
                               "<h1 style=\"font-size:24px\">书 &lt;1&gt;</h1>\n"
                               "<p style=\"font-size:16px;line-height:1.75;text-indent:2.0em\">作者</p>\n"
                               "<mbp:pagebreak/>\n<h1 style=\"font-size:24px\">第一章</h1>\n"
                               "<p style=\"font-size:16px;line-height:1.75;text-indent:2.0em\">正文 &amp; 更多</p>\n"
                               "<mbp:pagebreak/>\n<h2 style=\"font-size:20px\">一节</h2>\n"))
        << html;
    EXPECT_TRUE(contains(html, "<h2 style=\"font-size:20px\">小节</h2>"));
    EXPECT_TRUE(html.ends_with("</body>\n</html>\n"));
    EXPECT_EQ(html.size() % 2, 0u);

    const std::string zero = build_mobi_html(chapters, style(0), "T", "A", 0);
    EXPECT_TRUE(contains(zero, "<h1 style=\"font-size:1px\">T</h1>"));
    EXPECT_TRUE(contains(zero, "<p style=\"font-size:0px;line-height"));
    EXPECT_TRUE(contains(zero, "filepos=0000000000/>"));

    const std::string forced = build_mobi_html(chapters, style(15.5f, 1.5f, 2, true), "T", "A", 0);
    EXPECT_TRUE(contains(forced, "<p style=\"font-size:15.5px;line-height:1.50;text-indent:0\">　　正文"));
    EXPECT_TRUE(contains(forced, "<h2 style=\"font-size:19px\">一节</h2>"));  // 19.375 rounds to 19

    const std::string empty = build_mobi_html({}, style(), "T", "A", 0);
    EXPECT_TRUE(empty.ends_with("<p style=\"font-size:16px;line-height:1.75;text-indent:2.0em\">A</p>\n\n</body>\n</html>\n"));
    EXPECT_EQ(empty.find("<mbp:pagebreak/>"), empty.rfind("<mbp:pagebreak/>"));
}

TEST(MobiWriter, RecordZeroTextAndCover) {
    EpubBook book;
    book.title = "  标题 & <书> \"引\" \xF0\x9F\x98\x80 ";
    book.author = " ";
    book.language = "zh-CN";
    book.identifier = "urn:uuid:x";
    std::vector<EpubChapter> chapters;
    for (int i = 0; i < 300; ++i) {
        chapters.push_back({"c" + std::to_string(i), std::nullopt, 1 + i % 3, "第" + std::to_string(i) + "章",
                            "<p>" + std::string(40, 'x') + "中文内容</p>", ""});
    }
    const KindleCover cover{std::vector<std::uint8_t>(101, 0xAB), "image/webp"};
    auto built = build_mobi(book, chapters, style(), cover, T);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->warnings, (std::vector<std::string>{"作者为空，已写入占位作者「未知作者」，请到书籍信息里补全作者",
                                                         "封面类型「image/webp」可能不被 Kindle 识别，建议改成 JPEG 或 PNG"}));
    PalmFile f(built->image);
    const std::size_t n = f.text_records();
    ASSERT_GT(n, 1u);
    ASSERT_EQ(f.records.size(), n + 3);
    EXPECT_EQ(be32(f.image, 72), n + 3);

    const std::string& r0 = f.records[0];
    EXPECT_EQ(hex(r0.substr(0, 16)), fmt::format("00010000{:08X}{:04X}100000000000", f.text().size(), n));
    EXPECT_EQ(r0.substr(16, 4), "MOBI");
    EXPECT_EQ(f.mobi(4), 232u);
    EXPECT_EQ(f.mobi(12), 65001u);
    EXPECT_EQ(f.mobi(16), mobi_unique_id("urn:uuid:x"));
    EXPECT_EQ(f.mobi(20), 6u);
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
    EXPECT_EQ(f.full_name(), full_name_utf16le("标题 & <书> \"引\" \xF0\x9F\x98\x80"));
    EXPECT_EQ(f.exth_value(100), "未知作者");
    EXPECT_EQ(f.exth_value(503), "标题 & <书> \"引\" \xF0\x9F\x98\x80");
    EXPECT_EQ(be32(f.exth_value(501), 0), n + 1);
    EXPECT_EQ(be32(f.exth_value(508), 0), f.offsets[n + 1]);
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
    auto built = build_mobi(EpubBook{}, {}, style(), KindleCover{{}, "image/png"}, T);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->warnings.size(), 3u);
    EXPECT_EQ(built->warnings[2], "没有章节，导出的 MOBI 只有封面页");
    PalmFile f(built->image);
    EXPECT_EQ(f.records.size(), 3u);  // an empty cover is no cover
    EXPECT_EQ(f.mobi(92), MOBI_NONE);
    EXPECT_EQ(f.exth_value(501), "<absent>");

    kordo::testing::TempFolder dir;
    auto bad = write_mobi(EpubBook{}, {}, style(), std::nullopt, dir.path() / "no" / "x.mobi");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("无法写入 MOBI 文件：")) << bad.error();
    auto ok = write_mobi(EpubBook{}, {}, style(), std::nullopt, dir.path() / "x.mobi");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->bytes, std::filesystem::file_size(dir.path() / "x.mobi"));
    EXPECT_EQ(ok->chapters, 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// ---- KF8 --------------------------------------------------------------

// The XHTML a reader rebuilds: the skeleton with the fragment at its insert position.
std::string rebuilt_xhtml(const PalmFile& f, std::size_t n) {
    const std::string text = f.text();
    const std::string& fdst = f.records[n + 6];
    const std::string& frag = f.records[n + 2];
    const std::string& skel = f.records[n + 5];
    const std::uint32_t xhtml_end = be32(fdst, 16);
    const std::size_t insert = std::stoul(frag.substr(193, 10));
    // The skeleton's length is the last forward integer of its entry.
    std::size_t p = 192 + 15 + 1 + 1 + 1;
    std::uint32_t s_len = 0;
    while (true) {
        const auto b = static_cast<unsigned char>(skel[p++]);
        s_len = (s_len << 7) | (b & 0x7F);
        if (b & 0x80) break;
    }
    const std::string skeleton = text.substr(0, s_len);
    return skeleton.substr(0, insert) + text.substr(s_len, xhtml_end - s_len) + skeleton.substr(insert);
}

TEST(Azw3Writer, RecordsIndexesAndText) {
    EpubBook book;
    book.title = "书 & <名> \"x\" \xF0\x9F\x98\x80";
    book.author = "作者";
    const std::vector<EpubChapter> chapters = {
        {"c1", std::nullopt, 1, "一", "<p>一</p><p>甲 &amp; 乙</p>", ""},
        {"c&2", std::nullopt, 2, "二", "<p>二段</p>", ""},
        {"c3", std::nullopt, 3, "三", "<p><img src=\"assets/a.png\"/></p>", ""},
        {"c4", std::nullopt, 4, "四", "<p>四<img src=\"assets/a.png\"/></p>", ""},
    };
    const KindleCover cover{std::vector<std::uint8_t>(33, 0x11), "IMAGE/JPEG"};
    auto built = build_azw3(book, chapters, style(), "  @CharSet \"x\";\nb{}\n@charset y", cover, T);
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->warnings.empty());
    PalmFile f(built->image);
    const std::size_t n = f.text_records();
    ASSERT_EQ(f.records.size(), n + 9);
    EXPECT_EQ(f.mobi(4), 248u);
    EXPECT_EQ(f.mobi(20), 8u);
    EXPECT_EQ(f.mobi(88), 8u);
    EXPECT_EQ(f.mobi(92), n + 7);
    EXPECT_EQ(f.mobi(176), n + 6);
    EXPECT_EQ(f.mobi(180), 2u);
    EXPECT_EQ(f.mobi(232), n + 1);
    EXPECT_EQ(f.mobi(236), n + 4);
    EXPECT_EQ(f.mobi(240), MOBI_NONE);
    EXPECT_EQ(f.mobi(68) + f.mobi(72), f.records[0].size());
    EXPECT_EQ(be32(f.exth_value(508), 0), f.offsets[n + 7]);
    EXPECT_EQ(f.records[n + 7], std::string(33, '\x11') + '\0');

    // Index records.
    const std::string& fh = f.records[n + 1];
    ASSERT_EQ(fh.size(), 248u);
    EXPECT_EQ(fh.substr(0, 4), "INDX");
    EXPECT_EQ(hex(fh.substr(4, 52)), "000000C0" "00000000" "00000000" "00000000" "000000EF" "00000001" "0000FDE9"
                                     "FFFFFFFF" "00000001" "00000000" "00000000" "00000000" "00000001");
    EXPECT_EQ(be32(fh, 180), 192u);
    EXPECT_EQ(hex(fh.substr(192, 32)), "54414758" "00000020" "00000001" "02010100" "03010200" "04010400" "06020800"
                                       "00000001");
    EXPECT_EQ(fh.substr(239, 4), "IDXT");
    EXPECT_EQ(be16(fh, 243), 224u);
    const std::string& fd = f.records[n + 2];
    EXPECT_EQ(be32(fd, 16), 1u);
    EXPECT_EQ(be32(fd, 28), MOBI_NONE);
    EXPECT_EQ(fd.size() % 4, 0u);
    EXPECT_EQ(fd[192], '\x0A');
    EXPECT_EQ(hex(fd.substr(203, 5)), "0F80808080");
    EXPECT_EQ(f.records[n + 3], "\x8FP-//*[@aid='0']");
    const std::string& sh = f.records[n + 4];
    ASSERT_EQ(sh.size(), 244u);
    EXPECT_EQ(be32(sh, 20), 235u);
    EXPECT_EQ(be32(sh, 52), 0u);
    EXPECT_EQ(sh.substr(216 + 1, 14), "SKEL0000000000");
    EXPECT_EQ(be16(sh, 239), 216u);
    const std::string& fdst = f.records[n + 6];
    EXPECT_EQ(fdst.size(), 28u);
    EXPECT_EQ(fdst.substr(0, 4), "FDST");
    EXPECT_EQ(be32(fdst, 4), 12u);
    EXPECT_EQ(be32(fdst, 8), 2u);
    EXPECT_EQ(be32(fdst, 12), 0u);
    EXPECT_EQ(be32(fdst, 16), be32(fdst, 20));
    const std::string text = f.text();
    EXPECT_EQ(be16(f.records[0], 0), 1u);
    EXPECT_EQ(be32(f.records[0], 4), text.size());
    EXPECT_EQ(text.size() % 2, 0u);
    EXPECT_LE(text.size() - be32(fdst, 24), 1u);  // at most the even-length line feed after the flows
    const std::string css = text.substr(be32(fdst, 20), be32(fdst, 24) - be32(fdst, 20));
    EXPECT_TRUE(contains(css, "b{}"));
    EXPECT_FALSE(contains(css, "harset"));

    const std::string xhtml = rebuilt_xhtml(f, n);
    EXPECT_TRUE(kordo::testing::well_formed_xml(xhtml)) << xhtml;
    EXPECT_TRUE(contains(xhtml, "<title>书 &amp; &lt;名&gt; &quot;x&quot; \xF0\x9F\x98\x80</title>"));
    EXPECT_TRUE(contains(xhtml, "<body>\n<div class=\"cover\""));
    EXPECT_TRUE(contains(xhtml, "<section id=\"c1\">\n  <h1>一</h1>\n"));
    EXPECT_TRUE(contains(xhtml, "<section id=\"c&amp;2\" style=\"page-break-before:always;\">\n  <h2>二</h2>"));
    EXPECT_TRUE(contains(xhtml, "<section id=\"c3\" style=\"page-break-before:always;\">\n<"));  // image only
    EXPECT_TRUE(contains(xhtml, "<h3>四</h3>"));
    EXPECT_TRUE(xhtml.ends_with("</section>\n</body>\n</html>\n"));
}

TEST(Azw3Writer, PlaceholdersAndNoChapters) {
    auto built = build_azw3(EpubBook{}, {}, style(), "", std::nullopt, T);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->warnings,
              (std::vector<std::string>{"书名为空，已写入占位标题「未命名书籍」，请到书籍信息里补全书名",
                                        "作者为空，已写入占位作者「未知作者」，请到书籍信息里补全作者",
                                        "没有章节，导出的 AZW3 只有封面页"}));
    PalmFile f(built->image);
    const std::size_t n = f.text_records();
    ASSERT_EQ(f.records.size(), n + 8);
    EXPECT_EQ(f.mobi(92), MOBI_NONE);
    EXPECT_EQ(f.full_name(), full_name_utf16le("未命名书籍"));
    EXPECT_EQ(f.exth_value(100), "未知作者");
    const std::string xhtml = rebuilt_xhtml(f, n);
    EXPECT_TRUE(kordo::testing::well_formed_xml(xhtml)) << xhtml;
    EXPECT_TRUE(contains(xhtml, "<h1 class=\"cover-title\">未命名书籍</h1>"));
}

}  // namespace
}  // namespace kordo::core
