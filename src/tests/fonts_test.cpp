// Fonts through the commands: the installed-font list, an EPUB with an
// embedded, shrunk and obfuscated CJK font that EPUBCheck accepts, and the
// export preflight.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include "epub-core/src/font.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "src/commands/preflight.hpp"
#include "src/tests/books_test_util.hpp"
#include "src/tests/epubcheck_util.hpp"

namespace kordo::app::testing {
namespace {

using kordo::testing::contains;
using kordo::testing::find_entry;
using kordo::testing::read_zip;

TEST(ListSystemFonts, ListsInstalledFamiliesAndChecksItsArgument) {
    Library lib;
    auto fonts = lib.ok("list_system_fonts", R"({"refresh":true})");
    ASSERT_TRUE(fonts.is_array());
    bool found = false;
    for (const auto& f : fonts.array) {
        ASSERT_EQ(f.object.size(), 4u);
        EXPECT_EQ(f.object[0].first, "family");
        EXPECT_EQ(f.object[3].first, "format");
        // Family and format must match on the same entry; |= keeps an earlier hit while the loop
        // goes on checking the shape of the rest.
        found |= str(f, "family") == "Noto Serif CJK SC" && str(f, "format") == "ttc";
    }
    EXPECT_TRUE(found) << "the CJK fonts come with the build's packages";
    // A null argument is accepted like a boolean, whereas the string "true" below is refused with
    // the field named in the output.
    EXPECT_EQ(lib.call("list_system_fonts", R"({"refresh":null})").exit_code, 0);
    auto bad = lib.call("list_system_fonts", R"({"refresh":"true"})");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(contains(bad.out, "`refresh`")) << bad.out;
}

TEST(ExportEpubFonts, EmbedsAShrunkObfuscatedFontThatReadersAccept) {
    Library lib;
    const std::string book = lib.create_book("静夜思");
    lib.exec("UPDATE books SET typography_json = ?2, identifier = 'urn:uuid:0f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f60', "
             "author = '李白', language = 'zh-CN' WHERE id = ?1",
             book, R"({"fontFamily":"'Noto Serif CJK SC', serif"})");
    const std::string text = "床前明月光，疑是地上霜。举头望明月，低头思故乡。";
    lib.exec("INSERT INTO chapters (id, book_id, level, sort_no, title, content_html, content_text, created_at, "
             "updated_at) VALUES ('c1', ?1, 1, 1, '第一章 夜', ?2, ?3, 'x', 'x')",
             book, "<p>" + text + "</p>", text);
    const fs::path out = lib.box.dir() / "fonts.epub";
    auto answer = lib.ok("export_epub", R"({"bookId":")" + book + R"(","outPath":)" + json::quote(out.string()) +
                                            R"(,"options":{"format":"epub_font"}})");
    const auto& warnings = answer.find("payload")->find("warnings")->array;
    // A successful embedding is itself reported among the warnings, so a count of one is the good
    // outcome here.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].string.starts_with("已内嵌 1 个字体（子集化：Noto Serif CJK SC ")) << warnings[0].string;

    auto entries = read_zip(out);
    // Points into `entries`, which must stay alive and unchanged for as long as `font` is used.
    const kordo::testing::ZipEntry* font = nullptr;
    for (const auto& e : entries) {
        if (e.name.starts_with("OEBPS/fonts/")) font = &e;
    }
    ASSERT_NE(font, nullptr);
    // The family's regular face, taken out of its collection: CFF outlines,
    // so an OpenType font declared as one.
    EXPECT_TRUE(font->name.ends_with(".otf")) << font->name;
    // The limit is 307200 bytes; it is what shows that the font was cut down to the characters in
    // use.
    EXPECT_LT(font->data.size(), 300u * 1024);
    EXPECT_TRUE(contains(find_entry(entries, "META-INF/encryption.xml")->data,
                         "<enc:CipherReference URI=\"" + font->name + "\"/>"));
    // The encryption record gives the path from the archive root, but the stylesheet sits in
    // OEBPS/css and needs a relative one. substr(12) drops "OEBPS/fonts/", which is 12 characters,
    // and leaves the file name to follow ../fonts/.
    EXPECT_TRUE(contains(find_entry(entries, "OEBPS/css/main.css")->data,
                         "@font-face { font-family: \"Noto Serif CJK SC\"; src: url(\"../fonts/" +
                             font->name.substr(12) + "\") format(\"opentype\"); }"));

    std::vector<std::uint8_t> plain(font->data.begin(), font->data.end());
    core::obfuscate_font(plain, core::obfuscation_key("urn:uuid:0f2b6a4e-3c1d-4f7a-9b8e-1d2c3b4a5f60"));
    FT_Library ft;
    ASSERT_EQ(FT_Init_FreeType(&ft), 0);
    FT_Face face;
    // FreeType reads from this buffer without copying it, so `plain` has to outlive `face`.
    ASSERT_EQ(FT_New_Memory_Face(ft, plain.data(), static_cast<FT_Long>(plain.size()), 0, &face), 0);
    ASSERT_EQ(FT_Select_Charmap(face, FT_ENCODING_UNICODE), 0);
    EXPECT_STREQ(face->style_name, "Regular");
    EXPECT_TRUE(contains(face->family_name ? face->family_name : "", "Noto Serif CJK SC")) << face->family_name;
    // The characters come from the body, the book title and the chapter title, with punctuation,
    // so shrinking must collect text from all three. Index 0 is the missing glyph.
    for (char32_t c : std::u32string(U"床前明月光疑是地上霜举头望低思故乡静夜第一章，。")) {
        EXPECT_NE(FT_Get_Char_Index(face, c), 0u) << std::uint32_t(c);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(ft);

    const auto report = epubcheck({out});
    EXPECT_TRUE(report.passed) << report.output;
}

// The default body does not open with any title used below, so a chapter made from a title alone
// adds nothing to the heading or alt counts.
store::Chapter chapter(std::string title, std::string html = "<p>正文</p>", std::string text = "正文") {
    store::Chapter c;
    c.title = std::move(title);
    c.content_html = std::move(html);
    c.content_text = std::move(text);
    return c;
}

// One string per item lets a single comparison check level, code, message and order together.
std::vector<std::string> lines(const std::vector<PreflightItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.level + " " + i.code + " " + i.message);
    return out;
}

TEST(ExportPreflight, ABookWithoutChaptersOrMetadata) {
    store::Book book;
    // An ideographic space followed by a plain one counts as an empty title, so trimming has to
    // cover more than ASCII blanks.
    book.title = "\u3000 ";
    // With no chapters the duplicate, heading and alt checks still report a pass, while the
    // zero_chapter and mixed_numerals items are left out. The flags false, true add no vertical or
    // font item; true, false in the next test adds both.
    EXPECT_EQ(lines(preflight_items(book, {}, false, true)),
              (std::vector<std::string>{
                  "error title 书名为空，EPUB 元数据会缺失",
                  "warn author 作者为空，建议在书籍信息里补全",
                  "warn language 语言（dc:language）为空，导出时会兜底为 zh-CN，建议在书籍信息里补全",
                  "warn identifier 标识符（dc:identifier）为空，导出时会自动生成 urn:uuid",
                  "error chapters 没有任何章节",
                  "warn cover 没有封面，建议补一张再发布",
                  "pass duplicate 章节标题没有重复",
                  "pass heading 正文开头没有与章节标题重复",
                  "pass alt 图片都带有替代文本",
                  "warn series 未设置系列名，Apple Books 书库不会分组",
              }));
}

TEST(ExportPreflight, ChapterChecksAndOptions) {
    store::Book book;
    book.title = "书";
    book.author = "某";
    book.language = "zh";
    book.identifier = "urn:x";
    book.cover_asset_id = "";
    book.series_name = "丛书";
    book.series_position = 2;
    const std::vector<store::Chapter> chapters = {
        chapter("第0章 序"),
        chapter("楔子", "<p>楔子。</p><p>正文</p>"),
        chapter("第零章 楔子"),
        chapter("楔子", "<p><img src=\"a.png\"/></p>"),
        chapter("第1十章"),
        chapter("尾声", "<p><IMG src=\"b.png\"/></p>", "\n尾声\n正文"),
        chapter("尾声", "<p><img src=\"a.png\" alt=\"\"/></p>"),
    };
    // Duplicates are 楔子 and 尾声, listed in code point order and not in order of appearance. 第0章 and
    // 第零章 make the two zero chapters, and the first is quoted. They also supply the one Arabic and
    // one Chinese numeral, with 第1十章 counted apart as mixed. The two heading hits come from
    // different sources: the second chapter's HTML, despite its added full stop, and the sixth
    // chapter's text, after a blank line. Three chapters hold images but one is counted, so the
    // empty alt and the upper-case IMG add nothing.
    EXPECT_EQ(lines(preflight_items(book, chapters, true, false)),
              (std::vector<std::string>{
                  "pass title 书名：书",
                  "pass author 作者：某",
                  "pass language 语言：zh",
                  "pass identifier 标识符：urn:x",
                  "pass chapters 共 7 章",
                  "pass cover 已设置封面",
                  "warn duplicate 有重复标题：尾声、楔子",
                  "warn zero_chapter 2 章出现第 0 章（如「第0章 序」），常见于番外或抓取脏标题，建议在编辑器核对",
                  "warn mixed_numerals 章节序号混用了中文数字与阿拉伯数字（中文 1 章 / 阿拉伯 1 章，另有 1 "
                  "章单标题内混写），可在编辑器检查统一",
                  "warn heading 2 章的正文开头与章节标题重复（导出时会自动去掉），建议回编辑器删掉重复的那一行",
                  "warn alt 1 章的图片缺少 alt，影响无障碍阅读",
                  "pass series 系列：丛书（第 2 部）",
                  "pass vertical 竖排古籍模式：page-progression-direction=rtl",
                  "warn font 已锁定字体，阅读器将无法调整字号与字体",
              }));
}

TEST(ExportPreflight, ThroughTheCommand) {
    Library lib;
    const std::string book = lib.create_book("书");
    auto items = lib.ok("export_preflight", R"({"bookId":")" + book + R"(","options":{"vertical":true}})");
    ASSERT_TRUE(items.is_array());
    // The vertical item comes last here because the font item, which would follow it, is absent
    // when the options do not ask for it.
    EXPECT_EQ(str(items.array.back(), "code"), "vertical");
    // An unknown book id fails the whole command with not_found instead of yielding a list of
    // items.
    auto missing = lib.call("export_preflight", R"({"bookId":"nope"})");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.code(), "not_found");
    EXPECT_EQ(missing.message(), "书籍不存在");
}

}  // namespace
}  // namespace kordo::app::testing
