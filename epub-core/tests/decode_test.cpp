#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/decode.hpp"
#include "epub-core/tests/case_names.hpp"
#include "epub-core/tests/legacy_texts.hpp"

namespace kordo::core {
namespace {

using namespace std::string_literals;
using namespace kordo::testing;

const std::string SIMPLIFIED =
    "第一章 风雪夜归人\n"
    "这是一个寒冷的冬天，北风呼啸着穿过山谷。我们走在回家的路上，天色已经暗了下来。"
    "远处的村庄里亮起了点点灯火，让人感到温暖。母亲站在门口等着我们，她说饭已经做好了。"
    "我们围坐在火炉旁边，一边吃饭一边说着这一年发生的事情。父亲讲起了他年轻时的经历，"
    "那时候的生活虽然艰苦，但是大家都很快乐。\n";
const std::string TRADITIONAL =
    "第一章 風雪夜歸人\n"
    "這是一個寒冷的冬天，北風呼嘯著穿過山谷。我們走在回家的路上，天色已經暗了下來。"
    "遠處的村莊裡亮起了點點燈火，讓人感到溫暖。母親站在門口等著我們，她說飯已經做好了。"
    "我們圍坐在火爐旁邊，一邊吃飯一邊說著這一年發生的事情。父親講起了他年輕時的經歷，"
    "那時候的生活雖然艱苦，但是大家都很快樂。\n";
const std::string JAPANESE =
    "第一章 雪の夜\n"
    "これは寒い冬の話です。北風が谷を吹き抜けていきました。私たちは家に帰る道を歩いていましたが、"
    "空はもう暗くなっていました。遠くの村には明かりがともり、とても暖かく感じられました。"
    "母は玄関で私たちを待っていて、ご飯ができていると言いました。\n";
const std::string KOREAN =
    "제1장 눈 오는 밤\n"
    "이것은 추운 겨울의 이야기입니다. 북풍이 골짜기를 지나 불어왔습니다. 우리는 집으로 돌아가는 길을 "
    "걷고 있었고, 하늘은 이미 어두워졌습니다. 멀리 마을에는 불빛이 켜져 있어 따뜻하게 느껴졌습니다. "
    "어머니는 문 앞에서 우리를 기다리고 계셨습니다.\n";
const std::string FRENCH =
    "Chapitre premier. L'hiver était déjà là : le vent du nord soufflait à travers la vallée, "
    "et nous marchions sur le chemin du retour. Au loin, les fenêtres du village s'éclairaient ; "
    "notre mère nous attendait à la porte et disait que le dîner était prêt. « Déjà ! » répondit "
    "mon frère, à peine arrivé. Ça sentait bon le pâté et la crème brûlée.\n";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Encodes UTF-8 text with an ICU converter, as an editor of that encoding would.
std::string encode(const std::string& utf8, const char* converter) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(converter, &err);
    EXPECT_TRUE(U_SUCCESS(err)) << converter;
    std::string out(static_cast<std::size_t>(u.length()) * 4 + 16, '\0');
    int32_t n = ucnv_fromUChars(cnv, out.data(), static_cast<int32_t>(out.size()), u.getBuffer(), u.length(), &err);
    EXPECT_TRUE(U_SUCCESS(err)) << converter << " " << u_errorName(err);
    ucnv_close(cnv);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct AutoCase {
    const char* name;
    std::string bytes;
    std::string text;  // expected text
    const char* encoding;
    const char* label;
    float confidence;
    bool has_bom;
    bool traditional;
};

std::vector<AutoCase> auto_cases() {
    const std::string simp = repeat(SIMPLIFIED, 3);
    const std::string trad = repeat(TRADITIONAL, 3);
    const std::string gb18030_text = simp + "µ€😀ḿ\n";  // four-byte forms included
    return {
        {"Empty", "", "", "utf-8", "UTF-8", 1.0f, false, false},
        {"Ascii", "plain text\n", "plain text\n", "utf-8", "UTF-8", 1.0f, false, false},
        {"Utf8", simp, simp, "utf-8", "UTF-8", 0.9f, false, false},
        {"Utf8Traditional", trad, trad, "utf-8", "UTF-8", 0.9f, false, true},
        {"Utf8Bom", "\xEF\xBB\xBF" + simp, simp, "utf-8", "UTF-8（带 BOM）", 1.0f, true, false},
        {"Utf8BomOnly", "\xEF\xBB\xBF", "", "utf-8", "UTF-8（带 BOM）", 1.0f, true, false},
        {"Utf8BomThenInvalid", "\xEF\xBB\xBF" "a\xFF", "a\xEF\xBF\xBD", "utf-8", "UTF-8（带 BOM）", 1.0f, true,
         false},
        {"Utf16LeBom", "\xFF\xFE" + encode(trad, "UTF-16LE"), trad, "utf-16le", "UTF-16 LE", 1.0f, true, true},
        {"Utf16BeBom", "\xFE\xFF" + encode(simp, "UTF-16BE"), simp, "utf-16be", "UTF-16 BE", 1.0f, true, false},
        {"Utf16LeBomOnly", "\xFF\xFE", "", "utf-16le", "UTF-16 LE", 1.0f, true, false},
        // Without a byte-order mark UTF-16 is told by its zero bytes and clean code units.
        {"Utf16LeAsciiNoBom", encode("ab", "UTF-16LE"), "ab", "utf-16le", "UTF-16 LE", 0.8f, false, false},
        {"Utf16LeNoBom", encode(trad, "UTF-16LE"), trad, "utf-16le", "UTF-16 LE", 0.8f, false, true},
        {"Utf16BeNoBom", encode(simp, "UTF-16BE"), simp, "utf-16be", "UTF-16 BE", 0.8f, false, false},
        {"Gbk", encode(simp, "gb18030"), simp, "gb18030", "GB18030 / GBK（简体中文）", 0.8f, false, false},
        {"Gb18030", encode(gb18030_text, "gb18030"), gb18030_text, "gb18030", "GB18030 / GBK（简体中文）", 0.8f,
         false, false},
        {"Big5", encode(trad, "windows-950"), trad, "big5", "Big5（繁体中文）", 0.8f, false, true},
        // Kanji such as 話, 風, 遠 and 飯 are on the traditional list.
        {"ShiftJis", encode(repeat(JAPANESE, 3), "windows-31j"), repeat(JAPANESE, 3), "shift_jis", "shift_jis",
         0.8f, false, true},
        {"EucKr", encode(repeat(KOREAN, 3), "windows-949"), repeat(KOREAN, 3), "euc-kr", "euc-kr", 0.8f, false,
         false},
        // Read as a Western language in it: no doubt.
        {"Windows1252", encode(repeat(FRENCH, 3), "windows-1252"), repeat(FRENCH, 3), "windows-1252",
         "Windows-1252（西欧）", 0.8f, false, false},
        // UTF-8 with a damaged byte or a character cut short stays UTF-8.
        {"Utf8StrayByte", simp + "\xFF" + simp, simp + "\uFFFD" + simp, "utf-8", "UTF-8", 0.8f, false, false},
        {"Utf8CutCharacter", simp + "\xE4\xB8" + simp, simp + "\uFFFD" + simp, "utf-8", "UTF-8", 0.8f, false,
         false},
    };
}

class DecodeAuto : public ::testing::TestWithParam<AutoCase> {};

TEST_P(DecodeAuto, DetectsAndDecodes) {
    const AutoCase& c = GetParam();
    DecodedText d = decode_text_auto(c.bytes);
    EXPECT_EQ(d.encoding, c.encoding);
    EXPECT_EQ(d.label, c.label);
    EXPECT_FLOAT_EQ(d.confidence, c.confidence);
    EXPECT_EQ(d.has_bom, c.has_bom);
    EXPECT_EQ(d.is_traditional, c.traditional);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.chars, char_count(c.text));
    // The whole file is in the one encoding: no part of it is taken for another.
    EXPECT_TRUE(d.foreign.empty()) << d.foreign.front().line;
}

INSTANTIATE_TEST_SUITE_P(Samples, DecodeAuto, ::testing::ValuesIn(auto_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeAuto, LongValidPrefixWithInvalidTailIsUtf8) {
    std::string bytes;
    while (bytes.size() <= 66'000) bytes += SIMPLIFIED;
    bytes += "\xFF\xFE\xC3";
    DecodedText d = decode_text_auto(bytes);
    EXPECT_EQ(d.encoding, "utf-8");
    EXPECT_FLOAT_EQ(d.confidence, 0.8f);
    EXPECT_FALSE(d.has_bom);
    EXPECT_TRUE(d.text.ends_with("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
    EXPECT_EQ(d.text.size(), bytes.size() - 3 + 9);
}

TEST(DecodeAuto, CharacterCutByTheDetectorLimitIsNoError) {
    // The 65,536-byte limit falls inside a three-byte character.
    std::string bytes = "ab" + repeat("中文", 11'000) + "\x81";
    DecodedText d = decode_text_auto(bytes);
    EXPECT_EQ(d.encoding, "utf-8");
    EXPECT_FLOAT_EQ(d.confidence, 0.8f);
    EXPECT_TRUE(d.text == "ab" + repeat("中文", 11'000) + "\uFFFD");  // no dump of 66 kB on failure
}

TEST(DecodeAuto, Utf16WithoutBomNeedsItsShape) {
    // Long lines of Chinese: few zero bytes, all at one parity, and no warning.
    const std::string long_lines = repeat(SIMPLIFIED, 200);
    for (const char* cnv : {"UTF-16LE", "UTF-16BE"}) {
        const DecodedText d = decode_text_auto(encode(long_lines, cnv));
        EXPECT_EQ(d.text, long_lines) << cnv;
        EXPECT_FALSE(decode_warning(d).has_value()) << cnv;
    }
    // Random bytes do not read as UTF-16 however their zeros fall, and stay a doubtful text.
    std::mt19937 gen(7);
    for (int zeros_every : {0, 2, 50}) {
        std::string bytes(20000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(gen() & 0xFF);
            if (zeros_every != 0 && i % 2 == 1 && (i / 2) % static_cast<std::size_t>(zeros_every) == 0) bytes[i] = '\0';
        }
        const DecodedText d = decode_text_auto(bytes);
        EXPECT_NE(d.encoding.rfind("utf-16", 0), 0u) << zeros_every << " " << d.encoding;
        EXPECT_TRUE(decode_warning(d).has_value()) << zeros_every;
    }
    // A GBK text holds no zero byte: it stays GBK.
    EXPECT_EQ(decode_text_auto(encode(long_lines, "gb18030")).encoding, "gb18030");
}

// An English novel in plain ASCII: long enough for the UTF-16 test to look at
// the whole of its 64 KiB window.
std::string english_novel() {
    std::string text;
    for (int ch = 1; ch <= 13; ++ch) {
        text += "Chapter " + std::to_string(ch) + "\n\n";
        for (int p = 0; p < 40; ++p) {
            text += "The wind came down from the hills and the travellers walked on, talking of home. ";
            text += p % 3 == 0 ? "\n\n" : "";
        }
        text += "\n\n";
    }
    return text;
}

// A stray NUL (or a few, or a few malformed bytes besides) in UTF-8 text pairs
// ASCII bytes into what would pass for ideographs: that is no UTF-16.
TEST(DecodeAuto, StrayNulsLeaveUtf8AsItIs) {
    const std::string novel = english_novel();
    ASSERT_GT(novel.size(), 40'000u);
    const std::string chinese = repeat(SIMPLIFIED, 3);
    struct Case {
        const char* name;
        std::string bytes;
        const char* encoding;
    };
    const std::size_t mid = novel.size() / 2;
    for (const Case& c : std::vector<Case>{
             {"NulAtEvenOffset", novel.substr(0, mid) + '\0' + novel.substr(mid), "utf-8"},
             {"NulAtOddOffset", novel.substr(0, mid + 1) + '\0' + novel.substr(mid + 1), "utf-8"},
             {"NulsInOnePlace", novel.substr(0, mid) + std::string("\0a\0b\0c\0d\0e\0f\0"s) + novel.substr(mid), "utf-8"},
             {"ShortText", "Chapter 1\nIt was a dark night.\0\nChapter 2\nMorning came.\n"s, "utf-8"},
             {"NulAndMalformedBytes", novel.substr(0, mid) + "\0\xFF\xC3"s + novel.substr(mid) + "\x81", nullptr},
             {"ChineseWithNul", chinese.substr(0, chinese.find('\n')) + '\0' + chinese.substr(chinese.find('\n')), "utf-8"},
         }) {
        const DecodedText d = decode_text_auto(c.bytes);
        if (c.encoding) {
            EXPECT_EQ(d.encoding, c.encoding) << c.name;
            EXPECT_TRUE(d.text == c.bytes) << c.name;
        }
        EXPECT_NE(d.encoding.rfind("utf-16", 0), 0u) << c.name << " " << d.encoding;
        EXPECT_FALSE(decode_warning(d).has_value()) << c.name;
    }
}

// Real UTF-16 without a mark keeps being told, whatever its script and byte order.
TEST(DecodeAuto, Utf16WithoutBomInEitherOrder) {
    const std::string russian = repeat("Глава первая. Зима пришла рано, и ветер дул с гор всю ночь.\n", 300);
    for (const std::string& text : {english_novel(), russian, repeat(SIMPLIFIED, 200)}) {
        for (const auto& [cnv, name] : {std::pair{"UTF-16LE", "utf-16le"}, std::pair{"UTF-16BE", "utf-16be"}}) {
            const DecodedText d = decode_text_auto(encode(text, cnv));
            EXPECT_EQ(d.encoding, name) << text.substr(0, 20);
            EXPECT_TRUE(d.text == text) << name << " " << text.substr(0, 20);
            EXPECT_FALSE(decode_warning(d).has_value()) << name;
        }
    }
}

// A file that changes encoding part-way is looked at as a whole, not only
// where detection looked: the warning says on which line the other part starts.
TEST(DecodeAuto, APartInAnotherEncodingIsFound) {
    const std::string simp = repeat(SIMPLIFIED, 10);  // some 1,500 characters on 20 lines
    const std::string trad = repeat(TRADITIONAL, 10);
    const std::string long_utf8 = repeat(SIMPLIFIED, 170);  // 25,000 characters, past 64 KiB
    struct Case {
        const char* name;
        std::string bytes;
        const char* encoding;
        std::uint64_t line;
        bool utf8;
    };
    for (const Case& c : std::vector<Case>{
             {"GbkThenUtf8", encode(simp, "gb18030") + simp, "gb18030", 21, true},
             {"Utf8ThenGbk", simp + encode(simp, "gb18030"), "utf-8", 21, false},
             {"LongUtf8ThenGbkTail", long_utf8 + encode(SIMPLIFIED, "gb18030"), "utf-8", 341, false},
             {"GbkThenBig5", encode(simp, "gb18030") + encode(trad, "windows-950"), "gb18030", 21, false},
             {"Big5ThenUtf8", encode(trad + trad, "windows-950") + trad, "big5", 41, true},
         }) {
        const DecodedText d = decode_text_auto(c.bytes);
        if (c.encoding) {
            EXPECT_EQ(d.encoding, c.encoding) << c.name;
        }
        ASSERT_FALSE(d.foreign.empty()) << c.name << " " << d.encoding;
        EXPECT_EQ(d.foreign.front().line, c.line) << c.name;
        EXPECT_EQ(d.foreign.front().utf8, c.utf8) << c.name;
        const auto warning = decode_warning(d);
        ASSERT_TRUE(warning) << c.name;
        EXPECT_NE(warning->find(fmt::format("文件从第 {} 行起有一段", c.line)), std::string::npos) << *warning;
    }
}

// Western texts in windows-1252 or ISO-8859-1, accents, curly quotes and
// dashes and all, are read exactly and without doubt; bytes that only a
// wrong reading makes into Latin letters and signs stay doubtful. Ukrainian
// in KOI8-U is told from Russian in KOI8-R by the letters only it has.
TEST(DecodeAuto, HonestLegacyTextsAreReadWithoutDoubt) {
    struct Case {
        const char* name;
        std::string text;
        const char* converter;
        const char* encoding;
    };
    for (const Case& c : std::vector<Case>{
             {"French1252", FRENCH_TYPESET, "windows-1252", "windows-1252"},
             {"German1252", GERMAN_TYPESET, "windows-1252", "windows-1252"},
             {"English1252", ENGLISH_TYPESET, "windows-1252", "windows-1252"},
             {"FrenchLatin1", FRENCH_LATIN1, "ISO-8859-1", "windows-1252"},
             {"GermanLatin1", GERMAN_LATIN1, "ISO-8859-1", "windows-1252"},
             {"UkrainianKoi8u", UKRAINIAN, "KOI8-U", "koi8-u"},
             {"RussianKoi8r", RUSSIAN, "KOI8-R", "koi8-r"},
         }) {
        for (int times : {1, 20}) {
            const std::string text = repeat(c.text, times);
            const DecodedText d = decode_text_auto(encode(text, c.converter));
            EXPECT_EQ(d.encoding, c.encoding) << c.name;
            EXPECT_EQ(d.text, text) << c.name;
            EXPECT_FALSE(decode_warning(d)) << c.name << " " << *decode_warning(d);
        }
    }
    // Bytes with no language in them: signs and runs of odd letters.
    std::string noise;
    for (int i = 0; i < 40; ++i) noise += "\xA4\xB1 \xC3\xC4\xD5\xE6\xBE \xA6\xB5x ";
    const DecodedText d = decode_text_auto(noise);
    EXPECT_EQ(d.encoding, "windows-1252");
    EXPECT_LT(d.confidence, LOW_CONFIDENCE);
    EXPECT_TRUE(decode_warning(d));
}

// A part in UTF-8 in the middle of a line of a GBK file (a page on one
// line) is found where it is, and the GBK around it read as GBK.
TEST(DecodeAuto, APartInUtf8InsideALine) {
    const std::string before = "<p>北风呼啸着穿过山谷，我们走在回家的路上。</p>";
    const std::string inside = "<p>远处的村庄里亮起了点点灯火，母亲站在门口等着我们。</p>";
    const std::string bytes = encode(repeat(SIMPLIFIED, 2), "gb18030") + encode(before, "gb18030") + inside +
                              encode(before + "\n", "gb18030");
    const DecodedText d = decode_text_auto(bytes);
    EXPECT_EQ(d.encoding, "gb18030");
    ASSERT_EQ(d.foreign.size(), 1u);
    EXPECT_TRUE(d.foreign.front().utf8);
    EXPECT_EQ(d.foreign.front().line, 5u);
    const auto warning = decode_warning(d);
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("文件从第 5 行起有一段是 UTF-8 编码"), std::string::npos) << *warning;
    // A GBK text alone has no such part, however long.
    EXPECT_TRUE(decode_text_auto(encode(repeat(SIMPLIFIED + TRADITIONAL, 40), "gb18030")).foreign.empty());
}

// A file may change encoding more than once, and from one legacy encoding
// to another: every part is named, by the line it starts on and the
// encoding it is in.
TEST(DecodeAuto, EveryPartInAnotherEncodingIsNamed) {
    const std::string simp = repeat(SIMPLIFIED, 10);  // 20 lines
    const std::string trad = repeat(TRADITIONAL, 10);
    const std::string japanese = repeat(JAPANESE, 10);
    struct Part {
        std::uint64_t line;
        const char* encoding;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* encoding;
        std::vector<Part> parts;
    };
    for (const Case& c : std::vector<Case>{
             {"ShiftJisThenEucJp", encode(japanese, "windows-31j") + encode(japanese, "EUC-JP"), "shift_jis",
              {{21, "euc-jp"}}},
             {"GbkUtf8Big5Utf8Gbk",
              encode(simp, "gb18030") + simp + encode(trad, "windows-950") + simp + encode(simp, "gb18030"),
              "gb18030", {{21, "utf-8"}, {41, "big5"}, {61, "utf-8"}}},
             // The part starts on the line it starts on, after an ASCII line too.
             {"AfterAnAsciiLine", encode(simp, "gb18030") + "* * *\n" + encode(trad, "windows-950"), "gb18030",
              {{22, "big5"}}},
         }) {
        const DecodedText d = decode_text_auto(c.bytes);
        EXPECT_EQ(d.encoding, c.encoding) << c.name;
        ASSERT_EQ(d.foreign.size(), c.parts.size()) << c.name;
        const auto warning = decode_warning(d);
        ASSERT_TRUE(warning) << c.name;
        for (std::size_t k = 0; k < c.parts.size(); ++k) {
            EXPECT_EQ(d.foreign[k].line, c.parts[k].line) << c.name << " " << k;
            EXPECT_EQ(d.foreign[k].encoding, c.parts[k].encoding) << c.name << " " << k;
            const std::string named =
                fmt::format("第 {} 行起有一段是 {} 编码", c.parts[k].line, encoding_label(c.parts[k].encoding));
            EXPECT_NE(warning->find(named), std::string::npos) << named << "\n" << *warning;
        }
    }
}

// The first `n` characters of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_char(s, pos);
    return s.substr(0, pos);
}

// A short UTF-8 text with a damaged byte or two is UTF-8 with U+FFFD at the
// damage, not a legacy encoding's garbage, and needs no warning.
TEST(DecodeAuto, ShortDamagedUtf8StaysUtf8) {
    const std::string text = first_chars(repeat(SIMPLIFIED, 3), 350);
    const std::size_t a = text.find("母亲"), b = text.find("父亲");
    struct Case {
        const char* name;
        std::string bytes;
        std::string decoded;
    };
    const auto with = [&](std::size_t at, std::string_view put, std::size_t drop) {
        std::string s = text;
        return s.replace(at, drop, put);
    };
    // 150 ideographs among 200 Latin letters: the damaged places stay where they were.
    const std::string mixed = first_chars(text, 150) + std::string(200, 'x');
    ASSERT_NE(mixed.find("父亲"), std::string::npos);
    const auto mixed_with = [&](std::size_t at, std::string_view put, std::size_t drop) {
        std::string s = mixed;
        return s.replace(at, drop, put);
    };
    for (const Case& c : std::vector<Case>{
             // A continuation byte of 母 and one of 父 turned into ASCII letters.
             {"ContinuationsToAscii", with(b + 1, "x", 1).replace(a + 1, 1, "x"),
              with(b, "\uFFFDx\uFFFD", 3).replace(a, 3, "\uFFFDx\uFFFD")},
             // The lead bytes of 母 and 父 lost.
             {"LeadsLost", with(b, "", 1).replace(a, 1, ""), with(b, "\uFFFD\uFFFD", 3).replace(a, 3, "\uFFFD\uFFFD")},
             // In a text half in Latin letters, the lead bytes of 母 and 父
             // turned into continuation bytes: three malformed bytes each.
             {"LeadsToContinuations", mixed_with(a, "\x80", 1).replace(b, 1, "\x80"),
              mixed_with(a, "\uFFFD\uFFFD\uFFFD", 3).replace(b + 6, 3, "\uFFFD\uFFFD\uFFFD")},
             // Two bytes turned into 0xFF.
             {"BytesToFF", with(b + 2, "\xFF", 1).replace(a + 2, 1, "\xFF"),
              with(b, "\uFFFD\uFFFD", 3).replace(a, 3, "\uFFFD\uFFFD")},
         }) {
        const DecodedText d = decode_text_auto(c.bytes);
        EXPECT_EQ(d.encoding, "utf-8") << c.name;
        EXPECT_TRUE(d.text == c.decoded) << c.name;
        EXPECT_FALSE(decode_warning(d)) << c.name << " " << *decode_warning(d);
    }
}

// A declared encoding is taken when the bytes read cleanly in it; otherwise
// UTF-8 evidence or detection decides, and what nothing reads is warned of.
TEST(DecodeDeclared, TheDeclarationIsAHint) {
    const std::string simp = repeat(SIMPLIFIED, 2);
    const std::string trad = repeat(TRADITIONAL, 2);
    std::string damaged_gbk = encode(simp, "gb18030");
    damaged_gbk[damaged_gbk.size() / 2] = '\xFF';
    struct Case {
        const char* name;
        std::string bytes;
        const char* declared;
        const char* encoding;
        bool warned;
    };
    for (const Case& c : std::vector<Case>{
             {"TrueGbk", encode(simp, "gb18030"), "gb2312", "gbk", false},
             {"TrueLatin1", "caf\xE9 cr\xE8me", "latin1", "windows-1252", false},
             {"SevenBitIso2022Jp", encode(JAPANESE, "ISO-2022-JP"), "iso-2022-jp", "iso-2022-jp", false},
             {"Utf8SaysGbk", simp, "gbk", "utf-8", false},
             {"DamagedUtf8SaysBig5", simp.substr(0, 100) + "\xFF" + simp.substr(100), "big5", "utf-8", false},
             {"GbkSaysUtf8", encode(simp, "gb18030"), "utf-8", "gb18030", false},
             {"Big5SaysGbk", encode(trad, "windows-950"), "gbk", "big5", false},
             // A damaged byte in the declared encoding is no reason to leave it.
             {"DamagedGbk", damaged_gbk, "gbk", "gb18030", false},
             {"Utf16BomSaysGbk", "\xFF\xFE" + encode(simp, "UTF-16LE"), "gbk", "utf-16le", false},
             {"ControlsSayUtf8", std::string(200, '\x01'), "utf-8", nullptr, true},
         }) {
        const DecodedText d = decode_text_declared(c.bytes, encoding_for_label(c.declared));
        if (c.encoding) {
            EXPECT_EQ(d.encoding, c.encoding) << c.name;
        }
        EXPECT_EQ(decode_warning(d).has_value(), c.warned) << c.name << " " << decode_warning(d).value_or("");
        if (!c.warned && std::string_view(c.name) != "DamagedGbk" && std::string_view(c.name) != "DamagedUtf8SaysBig5") {
            EXPECT_EQ(d.text.find("\uFFFD"), std::string::npos) << c.name;
        }
    }
}

// A declaration the bytes plainly contradict loses to what they are:
// double-byte text read cleanly in its own encoding outweighs a single-byte
// declaration (which reads any bytes) and, when it shows its language, one of
// another double-byte family. True declarations stay as they are.
TEST(DecodeDeclared, LyingDeclarationsLoseToTheBytes) {
    const std::string simp = repeat(SIMPLIFIED, 2);
    const std::string trad = repeat(TRADITIONAL, 2);
    const std::string japanese = repeat(JAPANESE, 2);
    const std::string korean = repeat(KOREAN, 2);
    const std::string russian = repeat("Глава первая. Зима пришла рано, и ветер дул с гор всю ночь.\n", 4);
    struct Case {
        const char* name;
        const std::string& text;
        const char* converter;
        const char* declared;
        const char* encoding;
    };
    for (const Case& c : std::vector<Case>{
             {"ShiftJisSaysGbk", japanese, "windows-31j", "gbk", "shift_jis"},
             {"EucJpSaysGbk", japanese, "EUC-JP", "gbk", "euc-jp"},
             {"EucKrSaysGbk", korean, "windows-949", "gbk", "euc-kr"},
             {"EucKrSaysBig5", korean, "windows-949", "big5", "euc-kr"},
             {"GbkSaysLatin1", simp, "gb18030", "iso-8859-1", "gb18030"},
             {"GbkSaysWindows1252", simp, "gb18030", "windows-1252", "gb18030"},
             {"GbkSaysKoi8r", simp, "gb18030", "koi8-r", "gb18030"},
             {"GbkSaysIso88595", simp, "gb18030", "iso-8859-5", "gb18030"},
             {"GbkSaysMacintosh", simp, "gb18030", "macintosh", "gb18030"},
             {"GbkSaysUserDefined", simp, "gb18030", "x-user-defined", "gb18030"},
             {"Big5SaysWindows1252", trad, "windows-950", "windows-1252", "big5"},
             {"ShiftJisSaysLatin1", japanese, "windows-31j", "latin1", "shift_jis"},
             {"GbkSaysShiftJis", simp, "gb18030", "shift_jis", "gb18030"},
             {"GbkSaysEucKr", simp, "gb18030", "euc-kr", "gb18030"},
             // Declarations that are true.
             {"TrueGbk", simp, "gb18030", "gbk", "gbk"},
             {"TrueBig5", trad, "windows-950", "big5", "big5"},
             {"TrueShiftJis", japanese, "windows-31j", "shift_jis", "shift_jis"},
             {"TrueEucJp", japanese, "EUC-JP", "euc-jp", "euc-jp"},
             {"TrueEucKr", korean, "windows-949", "euc-kr", "euc-kr"},
             {"TrueKoi8r", russian, "KOI8-R", "koi8-r", "koi8-r"},
             {"TrueIso88595", russian, "ISO-8859-5", "iso-8859-5", "iso-8859-5"},
             {"TrueLatin1", FRENCH, "windows-1252", "latin1", "windows-1252"},
         }) {
        const DecodedText d = decode_text_declared(encode(c.text, c.converter), encoding_for_label(c.declared));
        EXPECT_EQ(d.encoding, c.encoding) << c.name;
        EXPECT_TRUE(d.text == c.text) << c.name;
        EXPECT_FALSE(decode_warning(d)) << c.name << " " << decode_warning(d).value_or("");
    }
}

struct LabelCase {
    const char* name;
    std::string bytes;
    const char* label;
    std::string text;
    const char* encoding;
    const char* display;
    float confidence;
    bool has_bom;
};

std::vector<LabelCase> label_cases() {
    return {
        {"Gb2312Blanks", encode(SIMPLIFIED, "gb18030"), "\xE3\x80\x80 GB2312\t", SIMPLIFIED, "gbk",
         "GB18030 / GBK（简体中文）", 1.0f, false},
        {"Latin1", "caf\xE9", "Latin1", "café", "windows-1252", "Windows-1252（西欧）", 1.0f, false},
        {"Utf16", "\xFF\xFE" "a\0"s, "utf-16", "a", "utf-16le", "UTF-16 LE", 1.0f, true},
        {"Utf16BeOwnBom", "\xFE\xFF\0a"s, "UTF-16BE", "a", "utf-16be", "UTF-16 BE", 1.0f, true},
        {"Utf8BomInvalid", "\xEF\xBB\xBF" "a\xFF", "utf-8", "a\xEF\xBF\xBD", "utf-8", "UTF-8", 0.45f, true},
        {"Utf8Plain", "abc", "utf8", "abc", "utf-8", "UTF-8", 1.0f, false},
        // A different mark still selects its encoding, but the chosen one is named.
        {"ForeignBom", "\xFF\xFE" "a\0"s, "utf-8", "a", "utf-8", "UTF-8", 1.0f, false},
        {"Big5", encode(TRADITIONAL, "windows-950"), "x-x-big5", TRADITIONAL, "big5", "Big5（繁体中文）", 1.0f,
         false},
        {"Malformed", "\x81", "gbk", "\xEF\xBF\xBD", "gbk", "GB18030 / GBK（简体中文）", 0.45f, false},
        {"Sjis", encode(JAPANESE, "windows-31j"), "sjis", JAPANESE, "shift_jis", "shift_jis", 1.0f, false},
    };
}

class DecodeWithLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(DecodeWithLabel, Decodes) {
    const LabelCase& c = GetParam();
    auto d = decode_text_with_label(c.bytes, c.label);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, c.text);
    EXPECT_EQ(d->encoding, c.encoding);
    EXPECT_EQ(d->label, c.display);
    EXPECT_FLOAT_EQ(d->confidence, c.confidence);
    EXPECT_EQ(d->has_bom, c.has_bom);
    EXPECT_EQ(d->chars, char_count(c.text));
}

INSTANTIATE_TEST_SUITE_P(Samples, DecodeWithLabel, ::testing::ValuesIn(label_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeWithLabel, UnknownOrEmptyLabelGivesNothing) {
    EXPECT_FALSE(decode_text_with_label("abc", "auto"));
    EXPECT_FALSE(decode_text_with_label("abc", ""));
    EXPECT_FALSE(decode_text_with_label("abc", " \xE3\x80\x80 "));
    EXPECT_FALSE(decode_text_with_label("abc", "utf-32"));
}

TEST(Labels, TheStandardsLabelsAndEncodings) {
    EXPECT_EQ(encoding_for_label("  UTF8\n"), &utf8_encoding());
    EXPECT_EQ(encoding_for_label("gb2312")->name, "gbk");
    EXPECT_EQ(encoding_for_label("ISO-8859-1")->name, "windows-1252");
    EXPECT_EQ(encoding_for_label("ascii")->name, "windows-1252");
    EXPECT_EQ(encoding_for_label("tis-620")->name, "windows-874");
    EXPECT_EQ(encoding_for_label("iso-8859-9")->name, "windows-1254");
    EXPECT_EQ(encoding_for_label("hz-gb-2312")->name, "replacement");
    EXPECT_EQ(encoding_for_label("unicodefffe")->name, "utf-16be");
    EXPECT_EQ(encoding_for_label("\xC2\xA0utf-8"), nullptr);  // only ASCII white space is trimmed
    EXPECT_EQ(encoding_for_label("utf-8x"), nullptr);
}

TEST(EncodingLabel, DisplayLabels) {
    EXPECT_EQ(encoding_label("GB2312"), "GB18030 / GBK（简体中文）");
    EXPECT_EQ(encoding_label("gbk"), "GB18030 / GBK（简体中文）");
    EXPECT_EQ(encoding_label("Big5"), "Big5（繁体中文）");
    EXPECT_EQ(encoding_label("ISO-8859-1"), "ISO-8859-1");
    EXPECT_EQ(encoding_label("windows-1252"), "Windows-1252（西欧）");
    EXPECT_EQ(encoding_label("Shift_JIS"), "shift_jis");
}

std::string decode_as(const char* label, std::string_view bytes, bool* errors = nullptr) {
    const Encoding* e = encoding_for_label(label);
    EXPECT_TRUE(e) << label;
    DecodeOutput d = decode_bytes(*e, bytes);
    if (errors) *errors = d.had_errors;
    return d.text;
}

struct BytesCase {
    const char* label;
    std::string bytes;
    std::string text;
};

class StandardBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(StandardBytes, DecodeAsTheStandardSays) {
    EXPECT_EQ(decode_as(GetParam().label, GetParam().bytes), GetParam().text)
        << GetParam().label << " " << ::testing::PrintToString(GetParam().bytes);
}

// Bytes where the standard's tables or error handling differ from ICU's own.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandardBytes,
    ::testing::Values(
        BytesCase{"gbk", "\x80", "€"}, BytesCase{"gb18030", "a\x80" "b", "a€b"}, BytesCase{"gbk", "\xFF", "\uFFFD"},
        BytesCase{"gb18030", "\xA6\xD9\xFE\x59", "\uFE10\u9FB4"},
        BytesCase{"gb18030", std::string("\x81\x30\x81\x30\x84\x31\xA4\x39\x90\x30\x81\x30", 12),
                  "\u0080\uFFFF\U00010000"},
        BytesCase{"gb18030", "\x81\x35\xF4\x37", "\uE7C7"},
        BytesCase{"gb18030", "\x81\x30\x41", "\uFFFD" "0A"},  // bad third byte: the rest is read again
        BytesCase{"gb18030", "\x81\x41\x81", "\u4E04\uFFFD"}, BytesCase{"gb18030", "\x81\x20", "\uFFFD "},
        BytesCase{"windows-1252", "\x80\x81\x8D\x8F\x90\x9D\x9F", "€\u0081\u008D\u008F\u0090\u009D\u0178"},
        BytesCase{"windows-1250", "\x81\x83", "\u0081\u0083"}, BytesCase{"windows-1255", "\xCA", "\u05BA"},
        BytesCase{"windows-1253", "\xAA", "\uFFFD"}, BytesCase{"windows-874", "\xDB\xFC", "\uFFFD\uFFFD"},
        BytesCase{"koi8-u", "\xAE\xBE", "ўЎ"}, BytesCase{"iso-8859-16", "\xA4\xAA\x85", "€Ș\u0085"},
        BytesCase{"macintosh", "\xF0\xDB", "\uF8FF€"}, BytesCase{"x-mac-cyrillic", "\xA2\xFF", "Ґ€"},
        BytesCase{"iso-8859-3", "\xA5", "\uFFFD"},
        BytesCase{"shift_jis", "\x80\xA0\xA1\xDF\xFD", "\u0080\uFFFD｡ﾟ\uFFFD"},
        BytesCase{"shift_jis", "\xF0\x40\x82\xA0\x81\x20", "\uE000あ\uFFFD "},
        BytesCase{"euc-kr", "\x80\xB0\xA1\xFF\xB0", "\uFFFD가\uFFFD\uFFFD"},
        BytesCase{"big5", "\x88\x62\x88\xA5\xA4\x40", "Ê̄ê̌一"}, BytesCase{"big5", "\x80\xA4\x20", "\uFFFD\uFFFD "},
        BytesCase{"big5", "\xF9\xF9\xA3\xE1", "═€"},
        BytesCase{"euc-jp", "\xA4\xA2\xA4", "あ\uFFFD"}, BytesCase{"iso-2022-jp", "\x1B$B$\"\x1B(Bx", "あx"},
        BytesCase{"x-user-defined", "a\x80\xFF", "a\uF780\uF7FF"},
        BytesCase{"replacement", "abc", "\uFFFD"}, BytesCase{"replacement", "", ""},
        BytesCase{"utf-8", "\xF0\x90\x80" "A\xC0\x80\xED\xA0\x80\xE2\x82", "\uFFFDA\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        BytesCase{"utf-16le", std::string("\x3D\xD8\x00\xDE\x00\xD8" "a\x00\x00\xDC\x41", 11),
                  "😀\uFFFDa\uFFFD\uFFFD"},
        BytesCase{"utf-16be", std::string("\x00" "a\xD8\x3D", 4), "a\uFFFD"},
        // A byte-order mark outranks the given encoding.
        BytesCase{"windows-1252", "\xEF\xBB\xBF\xC3\xA9", "é"}, BytesCase{"gbk", "\xFE\xFF\x4E\x00"s, "一"}),
    kordo::testing::name_by([](const BytesCase& c) { return c.label; }));

TEST(DecodeBytes, ReportsReplacementsAndTheEncodingUsed) {
    DecodeOutput d = decode_bytes(*encoding_for_label("gbk"), "\xFF\xFE" "a\0"s);
    EXPECT_EQ(d.encoding, &utf16le_encoding());
    EXPECT_FALSE(d.had_errors);
    bool errors = false;
    decode_as("big5", "\xA4\x40", &errors);
    EXPECT_FALSE(errors);
    decode_as("big5", "\xA4", &errors);
    EXPECT_TRUE(errors);
}

TEST(DecodeAuto, ControlCharactersMakeADoubtfulText) {
    struct Case {
        std::string bytes;
        bool warned;
    };
    for (const Case& c : std::vector<Case>{
             {std::string(1000, '\0'), true},                        // ASCII by bytes, text by no measure
             {"第一章\n\t" + std::string(100, 'x') + "\f\r\n" + std::string(3, '\x01'), false},  // a few stray bytes are no reason
             {std::string("ab\x01\x02\x03\x04\x05" "cdefghij"), true},
             {"plain text", false},
         }) {
        const DecodedText d = decode_text_auto(c.bytes);
        EXPECT_EQ(decode_warning(d).has_value(), c.warned) << d.label << " " << d.confidence;
        if (c.warned) {
            EXPECT_LT(d.confidence, LOW_CONFIDENCE);
        }
    }
    EXPECT_FLOAT_EQ(garbage_share("a\xEF\xBF\xBD\x7F\xC2\x85"), 0.75f);  // U+FFFD, DEL, NEL
    EXPECT_FLOAT_EQ(garbage_share(""), 0.0f);
}

// A long text's garbage is counted in stretches on every core; controls, a
// stray byte and U+FFFD right at the stretches' edges count as in one walk.
TEST(DecodeAuto, GarbageOfALongTextCountsEveryCharacterOnce) {
    std::string text;
    while (text.size() < (std::size_t{5} << 20)) text += repeat(SIMPLIFIED, 1);
    const auto stretches = text_stretches(text);
    ASSERT_GT(stretches.size(), 1u);
    for (const auto& [start, end] : stretches) {
        if (start == 0) continue;
        // Before the stretch's first byte, a lead byte whose sequence is cut; after it, a control.
        text[start - 1] = '\xE4';
        text[start + 1] = '\x01';
    }
    // One walk over the whole text: the text holds no other garbage.
    std::uint64_t chars = 0, bad = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_char(text, pos);
        ++chars;
        bad += c == REPLACEMENT_CHAR || c == 1;
    }
    EXPECT_GE(bad, 2 * (stretches.size() - 1));
    EXPECT_FLOAT_EQ(garbage_share(text), static_cast<float>(bad) / static_cast<float>(chars));
}

TEST(Traditional, CountsListedIdeographs) {
    EXPECT_TRUE(is_traditional_chinese("", "BIG5"));
    EXPECT_TRUE(is_traditional_chinese("道部都道部", "utf-8"));  // shared characters count as traditional
    EXPECT_FALSE(is_traditional_chinese("道部都道", "utf-8"));   // four hits are never enough
    EXPECT_FALSE(is_traditional_chinese("這說會國來这说会", "utf-8"));  // 5 > 2 * 3 fails
    EXPECT_TRUE(is_traditional_chinese("這說會國來这说", "utf-8"));
    // Only the first 4,000 ideographs are looked at.
    std::string late = repeat("中", 4000) + "這說會國來這說會國來";
    EXPECT_FALSE(is_traditional_chinese(late, "utf-8"));
    EXPECT_TRUE(is_traditional_chinese(repeat("中", 3995) + "abc這說會國來", "utf-8"));
}

}  // namespace
}  // namespace kordo::core
