// Font embedding, subsetting and the installed-font list.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/font.hpp"
#include "epub-core/src/fontlist.hpp"

namespace kordo::core {
namespace {

namespace fs = std::filesystem;

// A collection of several faces, which the subsetting, face-picking and listing tests read from
// this fixed path.
const fs::path CJK_FONT = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// On a read failure this records the failure and returns an empty vector. ASSERT macros cannot be
// used in a function that returns a value, so callers have to cope with empty bytes themselves.
std::vector<std::uint8_t> cjk_font() {
    auto bytes = read_file_bytes(CJK_FONT);
    EXPECT_TRUE(bytes) << "the Noto CJK fonts are installed with the build's packages";
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Reads four bytes, high byte first, as sfnt files store numbers: 'O','T','T','O' gives
// 0x4F54544F. Each shifted byte is widened first so that the top bit never lands in a signed int.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

CharSet chars_of(std::u32string_view s) { return CharSet(s.begin(), s.end()); }

// FreeType opens the font and maps each character to a glyph other than 0.
void expect_maps(const std::vector<std::uint8_t>& font, std::u32string_view chars) {
    // A failing ASSERT here leaves this helper but not the calling test.
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    // FreeType reads from the caller's buffer without copying it, so font must stay alive until
    // FT_Done_Face.
    ASSERT_EQ(FT_New_Memory_Face(lib, font.data(), static_cast<FT_Long>(font.size()), 0, &face), 0);
    ASSERT_EQ(FT_Select_Charmap(face, FT_ENCODING_UNICODE), 0);
    for (char32_t c : chars) EXPECT_NE(FT_Get_Char_Index(face, c), 0u) << std::hex << std::uint32_t(c);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

TEST(FontFaceRule, EscapesTheFamilyAndNamesTheFormat) {
    const struct {
        std::string_view family, media, rule;
    } cases[] = {
        {"思源宋体", "font/otf",
         "@font-face { font-family: \"思源宋体\"; src: url(\"../fonts/a.otf\") format(\"opentype\"); }\n"},
        {R"(A"B\C)", " Font/OTF ",
         "@font-face { font-family: \"A\\\"B\\\\C\"; src: url(\"../fonts/a.otf\") format(\"opentype\"); }\n"},
        {"F", "font/sfnt", "@font-face { font-family: \"F\"; src: url(\"../fonts/a.otf\") format(\"truetype\"); }\n"},
        {"F", "application/font-woff", "@font-face { font-family: \"F\"; src: url(\"../fonts/a.otf\") format(\"woff\"); }\n"},
        {"F", "font/woff2", "@font-face { font-family: \"F\"; src: url(\"../fonts/a.otf\") format(\"woff2\"); }\n"},
        {"F", "application/vnd.ms-opentype",
         "@font-face { font-family: \"F\"; src: url(\"../fonts/a.otf\") format(\"opentype\"); }\n"},
    };
    // The second case shows both halves of the cleaning: quote and backslash in the family gain a
    // backslash, and the media type matches despite its spaces and capitals. The format word
    // follows the media type, not the .otf in the URL, which is the same in all cases.
    for (const auto& c : cases) EXPECT_EQ(font_face_rule(c.family, "../fonts/a.otf", c.media), c.rule) << c.media;
}

TEST(EmbedFonts, SkipsBlankEmptyAndRepeatedFamilies) {
    FontEmbedding e;
    std::vector<std::string> warnings;
    // Constant bytes that are no real font. With an empty character set they are still embedded,
    // so the test is about names alone.
    const std::vector<std::uint8_t> data(600, 7);
    embed_fonts(e, warnings, {"   ", data, "font/ttf", "ttf"}, "id", {});
    embed_fonts(e, warnings, {"Foo", {}, "font/ttf", "ttf"}, "id", {});
    embed_fonts(e, warnings, {" Foo ", data, "font/ttf", "ttf"}, "id", {});
    embed_fonts(e, warnings, {"FOO", data, "font/ttf", "ttf"}, "id", {});
    embed_fonts(e, warnings, {"Foó", data, "font/ttf", ".TTF"}, "id", {});
    // The first three refusals come in call order. "FOO" counts as a repeat of "Foo" because case
    // is ignored, while "Foó" is a family of its own since accents are not folded.
    EXPECT_EQ(warnings, (std::vector<std::string>{"有字体的 font-family 为空，已跳过", "字体「Foo」没有内容，已跳过",
                                                  "字体「FOO」重复，已跳过"}));
    ASSERT_EQ(e.fonts.size(), 2u);
    EXPECT_EQ(e.families, (std::vector<std::string>{"Foo", "Foó"}));
    // An upper-case UUID and the cleaned format word.
    EXPECT_EQ(e.fonts[1].file_name.size(), 36u + 4);
    EXPECT_TRUE(e.fonts[1].file_name.ends_with(".ttf"));
    EXPECT_EQ(e.fonts[1].file_name.substr(0, 36).find_first_of("abcdef"), std::string::npos);
    EXPECT_TRUE(e.notes.empty());
}

TEST(EmbedFonts, ObfuscatesTheFirst1040BytesWithTheIdentifiersKey) {
    const auto key = obfuscation_key("urn:uuid:1234");
    // Spaces, tabs and line breaks are dropped from the identifier before the key is made, even in
    // its middle. The no-break space on the next line is kept and so changes the key.
    EXPECT_EQ(obfuscation_key(" urn:uuid:\t12\r\n34 "), key);
    EXPECT_NE(obfuscation_key("urn:uuid:1234\u00a0"), key);

    std::vector<std::uint8_t> data(5000);
    // 31 is odd, so the pattern repeats after 256 bytes and neighbours differ. A key applied at a
    // wrong position would therefore show.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    FontEmbedding e;
    std::vector<std::string> warnings;
    embed_fonts(e, warnings, {"F", data, "font/ttf", ""}, " urn:uuid:1234", {});
    ASSERT_EQ(e.fonts.size(), 1u);
    const auto& f = e.fonts[0];
    EXPECT_TRUE(f.obfuscated);
    EXPECT_EQ(f.file_name.size(), 36u);  // no format word, no extension
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The 20-byte key repeats 52 times over the 1040 bytes: byte 1039 uses key[19], and byte
        // 1040 is the first one left as it was.
        const std::uint8_t expected = i < 1040 ? data[i] ^ key[i % 20] : data[i];
        ASSERT_EQ(f.bytes[i], expected) << i;
    }
    auto round = f.bytes;
    obfuscate_font(round, key);
    EXPECT_EQ(round, data);
}

TEST(EmbedFonts, WoffGoesInWholeUnderItsFamilysName) {
    FontEmbedding e;
    std::vector<std::string> warnings;
    // Again no real font: WOFF2 data is passed through without being parsed, even at this size and
    // whatever the characters wanted.
    const std::vector<std::uint8_t> data(20000, 1);
    embed_fonts(e, warnings, {"Noto Sans SC", data, "font/woff2", "woff2"}, "id", {});
    embed_fonts(e, warnings, {"宋体", data, "font/woff2", "woff2"}, "id", {});
    embed_fonts(e, warnings, {"黑体", data, "font/woff2", "woff2"}, "id", {});
    ASSERT_EQ(e.fonts.size(), 3u);
    EXPECT_EQ(e.fonts[0].file_name, "Noto-Sans-SC.woff2");
    // Neither Chinese family leaves a usable character for the file name, so both fall back to
    // "font" and the second one gets a number.
    EXPECT_EQ(e.fonts[1].file_name, "font.woff2");
    EXPECT_EQ(e.fonts[2].file_name, "font-2.woff2");  // two names that reduce alike stay apart
    EXPECT_FALSE(e.fonts[0].obfuscated);
    EXPECT_EQ(e.fonts[0].bytes, data);
    EXPECT_EQ(e.fonts[0].font_face,
              "@font-face { font-family: \"Noto Sans SC\"; src: url(\"../fonts/Noto-Sans-SC.woff2\") format(\"woff2\"); }\n");
}

TEST(SubsetFont, ACollectionShrinksToAValidSingleFaceFont) {
    const auto source = cjk_font();
    ASSERT_FALSE(source.empty());
    const std::u32string text = U"春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。𠀋";
    // The last character lies beyond U+FFFF, so the set has to carry full 32-bit code points.
    auto subset = subset_font(source, chars_of(text));
    ASSERT_TRUE(subset) << subset.error();
    EXPECT_LT(subset->size(), 200u * 1024) << "a few dozen glyphs of a " << source.size() << "-byte font";
    EXPECT_EQ(be32(subset->data()), 0x4F54544Fu);  // "OTTO": CFF outlines, one face
    // The Latin letters, digits and space are not in the text above, so subset_font must add them
    // on its own.
    expect_maps(*subset, U"春眠不觉晓处闻啼鸟夜来风雨声花落知多少AZaz09 ");

    // Tables in tag order at 4-byte offsets with matching checksums, and the
    // whole file summing to the magic number.
    const std::uint8_t* p = subset->data();
    // The table count sits at byte 4. Records start at byte 12 and take 16 bytes each: tag,
    // checksum, offset, length.
    const std::size_t n = (std::size_t{p[4]} << 8) | p[5];
    std::uint32_t prev = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* rec = p + 12 + 16 * i;
        // Strictly greater, so a repeated tag fails as well as a misplaced one.
        EXPECT_GT(be32(rec), prev);
        prev = be32(rec);
        EXPECT_EQ(be32(rec + 8) % 4, 0u);
        // This has to be an ASSERT, because the copy below reads the range that the record claims.
        ASSERT_LE(be32(rec + 8) + be32(rec + 12), subset->size());
        std::uint32_t sum = 0;
        std::vector<std::uint8_t> table(p + be32(rec + 8), p + be32(rec + 8) + be32(rec + 12));
        // Bytes 8 to 11 of head hold the whole-file adjustment. It is worked out after the table
        // checksums, which count it as zero.
        if (be32(rec) == 0x68656164u) std::fill(table.begin() + 8, table.begin() + 12, 0);  // head
        // Checksums run over whole 32-bit words with zero padding: a 54-byte table becomes (54 +
        // 3) & ~3 = 56 bytes.
        table.resize((table.size() + 3) & ~std::size_t{3});
        for (std::size_t j = 0; j < table.size(); j += 4) sum += be32(table.data() + j);
        EXPECT_EQ(sum, be32(rec + 4)) << std::string(reinterpret_cast<const char*>(rec), 4);
    }
    // Here the adjustment in head is counted as stored, since its purpose is to bring the sum of
    // all words to this constant. The sum wraps at 32 bits by design.
    std::uint32_t total = 0;
    for (std::size_t j = 0; j + 4 <= subset->size(); j += 4) total += be32(p + j);
    EXPECT_EQ(subset->size() % 4, 0u);
    EXPECT_EQ(total, 0xB1B0AFBAu);
}

TEST(SubsetFont, RefusesWhatIsNoFont) {
    const struct {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string_view error_start;
    } cases[] = {
        {"short", {0, 1, 0, 0}, "解析字体失败："},
        {"woff2", {'w', 'O', 'F', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "解析字体失败："},
        {"truncated", [] {
             auto f = cjk_font();
             // Cutting the file leaves the header pointing at data past the end. The check for
             // empty keeps a failed read from turning into 20000 zero bytes.
             f.resize(f.empty() ? 0 : 20000);
             return f;
         }(), "解析字体失败："},
    };
    for (const auto& c : cases) {
        auto r = subset_font(c.bytes, chars_of(U"中文"));
        // Stops on success, since the next line reads the error, which exists only when subsetting
        // failed.
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    }
}

TEST(EmbedFonts, ABrokenLargeFontGoesInWholeWithoutANote) {
    auto font = cjk_font();
    font.resize(font.empty() ? 0 : 40000);
    // Overwrites the collection tag with the version number of a TrueType font. What follows is
    // still collection data, so it cannot be parsed as a face.
    font[0] = 0, font[1] = 1, font[2] = 0, font[3] = 0;  // a single face, not a collection
    FontEmbedding e;
    std::vector<std::string> warnings;
    embed_fonts(e, warnings, {"Broken", font, "font/ttf", "ttf"}, "id", chars_of(U"中"));
    ASSERT_EQ(e.fonts.size(), 1u);
    EXPECT_EQ(e.fonts[0].bytes.size(), font.size());
    // Notes report a subset that was made. Falling back to the whole font leaves neither a note
    // nor a warning.
    EXPECT_TRUE(e.notes.empty());
    EXPECT_TRUE(warnings.empty());

    // A collection no face can be taken from never goes in whole.
    font = cjk_font();
    // This time the collection tag stays in place. The same e and warnings are used again, so the
    // count of one below is the font from the first half.
    font.resize(font.empty() ? 0 : 40000);
    embed_fonts(e, warnings, {"Broken TTC", font, "font/ttf", "ttc"}, "id", chars_of(U"中"));
    EXPECT_EQ(e.fonts.size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "字体「Broken TTC」来自字体集合，无法取出其中的字形，已跳过");
}

TEST(EmbedFonts, ALargeFontIsSubsetAndNoted) {
    FontEmbedding e;
    std::vector<std::string> warnings;
    const auto font = cjk_font();
    embed_fonts(e, warnings, {"思源黑体", font, "font/ttf", "ttc"}, "urn:uuid:x", chars_of(U"你好世界"));
    ASSERT_EQ(e.fonts.size(), 1u);
    ASSERT_EQ(e.notes.size(), 1u);
    // The note opens with the family and the source size in whole KiB, rounded down, before the
    // arrow. The size after it is left unchecked.
    EXPECT_TRUE(e.notes[0].starts_with(fmt::format("思源黑体 {}→", font.size() / 1024))) << e.notes[0];
    auto plain = e.fonts[0].bytes;
    obfuscate_font(plain, obfuscation_key("urn:uuid:x"));
    expect_maps(plain, U"你好世界");
    // CFF outlines: an OpenType font, declared as one.
    EXPECT_TRUE(e.fonts[0].file_name.ends_with(".otf")) << e.fonts[0].file_name;
    EXPECT_EQ(e.fonts[0].media_type, "font/otf");
    EXPECT_TRUE(e.fonts[0].font_face.find("format(\"opentype\")") != std::string::npos) << e.fonts[0].font_face;
}

// The family names of the first face of an sfnt held in memory.
std::vector<std::string> families_of(std::vector<std::uint8_t> data) {
    std::vector<std::string> out;
    std::FILE* f = fmemopen(data.data(), data.size(), "rb");
    if (!f) return out;
    for (const auto& n : read_font_names(f, data.size(), 0)) out.push_back(n.name);
    std::fclose(f);
    return out;
}

TEST(EmbedFonts, TheFaceAskedForIsTakenFromACollection) {
    const auto font = cjk_font();
    ASSERT_FALSE(font.empty()) << CJK_FONT << " is missing (fonts-noto-cjk)";
    for (const auto& f : fonts_of_files({CJK_FONT.string()})) {
        if (f.family != "Noto Sans CJK SC" && f.family != "Noto Sans CJK KR") continue;
        FontEmbedding e;
        std::vector<std::string> warnings;
        // The face index comes from the listing, so this ties the two together: an index that
        // fonts_of_files reports must select the same face in embed_fonts.
        embed_fonts(e, warnings, {f.family, font, "font/ttf", "ttc", f.face_index}, "id", chars_of(U"中"));
        ASSERT_EQ(e.fonts.size(), 1u);
        auto plain = e.fonts[0].bytes;
        obfuscate_font(plain, obfuscation_key("id"));
        const auto names = families_of(plain);
        // The faces share one file and may all have a glyph for the character, so the family name
        // inside the subset is what tells them apart.
        EXPECT_NE(std::find(names.begin(), names.end(), f.family), names.end()) << f.family << " " << f.face_index;
    }
}

// --- the installed-font list ---------------------------------------------------

struct NameRecord {
    // The bytes must already be in the platform's encoding: big-endian UTF-16 for platform 3, one
    // byte per character for platform 1.
    std::uint16_t platform, language, name_id;
    std::vector<std::uint8_t> bytes;
};

// High byte first, as the name table stores it: 宋, U+5B8B, becomes 5B 8B.
std::vector<std::uint8_t> utf16(std::u16string_view s) {
    std::vector<std::uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

// Keeps the low 16 bits and drops the rest without complaint, so 0x12345 is written as 23 45.
void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, x >> 16);
    put16(v, x & 0xFFFF);
}

// A font file holding only a `name` table.
std::vector<std::uint8_t> name_only_font(const std::vector<NameRecord>& records) {
    std::vector<std::uint8_t> table;
    put16(table, 0);
    put16(table, static_cast<std::uint32_t>(records.size()));
    // Where the strings begin: a 6-byte header plus 12 bytes per record, so 54 for four records.
    put16(table, static_cast<std::uint32_t>(6 + 12 * records.size()));
    std::vector<std::uint8_t> storage;
    for (const auto& r : records) {
        put16(table, r.platform);
        // Windows names are marked as Unicode BMP (1), Macintosh names as Roman (0).
        put16(table, r.platform == 3 ? 1 : 0);
        put16(table, r.language);
        put16(table, r.name_id);
        put16(table, static_cast<std::uint32_t>(r.bytes.size()));
        // Offsets count from the start of the string storage, so the current size must be written
        // before this record's bytes are appended.
        put16(table, static_cast<std::uint32_t>(storage.size()));
        storage.insert(storage.end(), r.bytes.begin(), r.bytes.end());
    }
    table.insert(table.end(), storage.begin(), storage.end());
    std::vector<std::uint8_t> file;
    put32(file, 0x00010000);
    put16(file, 1);
    // These three search fields follow from the table count. For one table they are 16, 0 and 0.
    put16(file, 16);
    put16(file, 0);
    put16(file, 0);
    file.insert(file.end(), {'n', 'a', 'm', 'e'});
    // The checksum is left at 0. The tests below still expect the names to be read, so the listing
    // must not depend on it.
    put32(file, 0);
    // The table starts right after the 12-byte header and the single 16-byte record.
    put32(file, 28);
    put32(file, static_cast<std::uint32_t>(table.size()));
    file.insert(file.end(), table.begin(), table.end());
    return file;
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the function returns.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<std::streamsize>(bytes.size()));
}

class FontFolder : public ::testing::Test {
protected:
    // The process id keeps test programs running at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / fmt::format("kordo-fonts-{}", ::getpid());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    std::string add(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        write_bytes(dir / name, bytes);
        return (dir / name).string();
    }
};

TEST_F(FontFolder, NamesPreferTypographicFamiliesAndWindowsEnglish) {
    // The name with id 2 is a style, not a family, and must not be listed. The byte 0xE9 in the
    // Macintosh name is dropped, which leaves "Mac Font".
    const std::string a = add("a.TTF", name_only_font({
                                           {1, 0, 1, {'M', 'a', 'c', 0xE9, ' ', 'F', 'o', 'n', 't'}},
                                           {3, 0x0804, 1, utf16(u"宋体")},
                                           {3, 0x0409, 1, utf16(u"SimSun")},
                                           {3, 0x0409, 2, utf16(u"Regular")},
                                       }));
    // Id 16, the typographic family, takes the place of id 1, so "Family Bold" does not appear.
    // The placeholder "UNTITLED" and the name of 121 characters are rejected.
    const std::string b = add("b.otf", name_only_font({
                                           {3, 0x0409, 1, utf16(u"Family Bold")},
                                           {3, 0x0409, 16, utf16(u"Family")},
                                           {3, 0x0409, 16, utf16(u"UNTITLED")},
                                           {3, 0x0409, 16, utf16(std::u16string(121, u'x'))},
                                       }));
    const std::string c = add("c.ttf", name_only_font({{3, 0x0409, 1, utf16(u"simsun")}}));  // same family
    // The content is built like that of the other files, so it is the .woff extension that keeps
    // this one out.
    const std::string d = add("d.woff", name_only_font({{3, 0x0409, 1, utf16(u"Woff")}}));
    // Five bytes are too few for a header, and the next file has a name table without records.
    // Both must be passed over without disturbing the rest.
    const std::string e = add("e.ttf", {0, 1, 0, 0, 0});
    const std::string f = add("f.ttf", name_only_font({}));

    const auto fonts = fonts_of_files({a, b, c, d, e, f});
    std::vector<std::string> families;
    for (const auto& font : fonts) families.push_back(font.family + "|" + font.file + "|" + font.format);
    // "simsun" from c.ttf adds nothing, as the spelling of the earlier file stands. The format is
    // lower-cased while the file name keeps its capitals.
    EXPECT_EQ(families, (std::vector<std::string>{"Family|b.otf|otf", "Mac Font|a.TTF|ttf", "SimSun|a.TTF|ttf",
                                                  "宋体|a.TTF|ttf"}));
    EXPECT_EQ(fonts[0].path, b);
}

TEST(SystemFonts, EachFamilyGetsItsRegularFace) {
    // The last two numbers of a face decide: 80 with 0 beats 200, 50, and 80 with 100. The regular
    // file stands third, so input order cannot be what selects it.
    const std::vector<FontFace> faces = {
        {{"Serif CJK SC", "Serif CJK JP"}, "/f/SerifCJK-Bold.ttc", 2, 200, 0},
        {{"Serif CJK SC"}, "/f/SerifCJK-Light.ttc", 2, 50, 0},
        {{"Serif CJK SC", "Serif CJK JP"}, "/f/SerifCJK-Regular.ttc", 2, 80, 0},
        {{"Serif CJK JP"}, "/f/SerifCJK-Italic.ttc", 0, 80, 100},
        {{"Only Bold"}, "/f/OnlyBold.otf", 0, 200, 0},
        {{"Type1"}, "/f/t1.pfb", 0, 80, 0},
    };
    std::vector<std::string> got;
    for (const auto& f : regular_faces(faces)) got.push_back(fmt::format("{}|{}|{}", f.family, f.file, f.face_index));
    // A family with nothing but a bold face still gets that one, and the .pfb file is left out
    // altogether.
    EXPECT_EQ(got, (std::vector<std::string>{"Only Bold|OnlyBold.otf|0", "Serif CJK JP|SerifCJK-Regular.ttc|2",
                                             "Serif CJK SC|SerifCJK-Regular.ttc|2"}));
}

TEST(SystemFonts, ListsEveryFaceOfAnInstalledCollection) {
    const auto fonts = fonts_of_files({CJK_FONT.string()});
    std::vector<std::string> families;
    for (const auto& f : fonts) families.push_back(f.family);
    // Looks for a few families instead of comparing the whole list, because the collection holds
    // others too.
    for (const char* want : {"Noto Sans CJK SC", "Noto Sans CJK JP", "Noto Sans CJK TC"}) {
        EXPECT_NE(std::find(families.begin(), families.end(), want), families.end()) << want;
    }
    // The order ignores case, so the check has to compare lower-cased names as well.
    EXPECT_TRUE(std::is_sorted(families.begin(), families.end(), [](const auto& x, const auto& y) {
        return to_lower(x) < to_lower(y);
    }));
    // This reads the fonts of the machine running the test, so the checks below name just the Noto
    // families.
    const auto installed = scan_system_fonts();
    EXPECT_TRUE(std::any_of(installed.begin(), installed.end(),
                            [](const SystemFont& f) { return f.family == "Noto Sans CJK SC" && f.format == "ttc"; }));
    // With the bold collection installed beside it, the family still means its regular face.
    for (const auto& f : installed) {
        if (f.family == "Noto Serif CJK SC" || f.family == "Noto Sans CJK SC") {
            EXPECT_TRUE(f.file.find("Regular") != std::string::npos) << f.family << " " << f.file;
        }
    }
}

}  // namespace
}  // namespace kordo::core
