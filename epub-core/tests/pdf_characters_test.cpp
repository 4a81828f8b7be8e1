// Which characters a PDF's strings stand for: ToUnicode CMaps in full, the
// encoding CMaps and character collections of composite fonts, encodings
// and glyph names, and the presentation forms folded. Each case is a page
// drawn with one font, read by the analysis.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/fontlist.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_cmaps.hpp"
#include "epub-core/tests/pdf_test_util.hpp"

namespace kordo::core {
namespace {

using namespace pdf;
using kordo::testing::cmap_text;
using kordo::testing::pdf_file;
using kordo::testing::pdf_obj;
using kordo::testing::pdf_stream;

constexpr std::string_view CODESPACE_2 = "1 begincodespacerange <0000> <FFFF> endcodespacerange\n";

// A ToUnicode CMap with a codespace and its name, as writers give them.
std::string tounicode(std::string_view head, const std::vector<std::string>& chars,
                      const std::vector<std::string>& ranges = {}) {
    std::string text = cmap_text(chars, ranges);
    text.insert(text.find("begincmap") + 10, std::string(head));
    return text;
}

// A composite font (object 5) with its CID font (6) and what `extra` adds.
std::string composite_font(std::string_view encoding, std::string_view ordering, std::string_view extra = "") {
    return pdf_obj(5, "<< /Type /Font /Subtype /Type0 /BaseFont /F /Encoding " + std::string(encoding) +
                          " /DescendantFonts [6 0 R] " + std::string(extra) + " >>") +
           pdf_obj(6, "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /F /CIDSystemInfo << /Registry (Adobe) /Ordering (" +
                          std::string(ordering) + ") /Supplement 0 >> /DW 1000 >>");
}

struct CharCase {
    std::string name;
    std::vector<std::string> objects;  // the font as object 5, and what it names
    std::string shown;                  // the operands of one Tj (an array: of one TJ)
    std::string text;                   // what the page reads
};

std::string page_text(const CharCase& c) {
    std::vector<std::string> objects = {
        pdf_obj(3, "<< /Type /Page /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>"),
        pdf_stream(4, "", "BT /F1 12 Tf 72 720 Td " + c.shown + (c.shown.starts_with('[') ? " TJ ET" : " Tj ET"))};
    objects.insert(objects.end(), c.objects.begin(), c.objects.end());
    auto a = analyse_pdf(pdf_file(objects));
    if (!a || a->page_texts.empty()) return "(nothing)";
    return std::string(trim(a->page_texts[0]));
}

TEST(PdfCharacters, CodesReadAsTheFileSays) {
    const std::string identity = composite_font("/Identity-H", "Identity", "/ToUnicode 7 0 R");
    const std::vector<CharCase> cases = {
        // Ghostscript's ligature: one code, a range whose destination is two characters.
        {"range of two characters",
         {identity, pdf_stream(7, "", tounicode(CODESPACE_2, {"<0001> <006C>", "<0002> <0065>", "<0003> <0076>",
                                                              "<0004> <006E>", "<0005> <0074>"},
                                                {"<e5fd> <e5fd> <00660069>"}))},
         "<e5fd0001000200020003000200040005>", "fileevent"},
        // A re-distiller's ligatures written low byte first: letters, not ideographs.
        {"ligatures low byte first",
         {identity, pdf_stream(7, "", tounicode(CODESPACE_2, {"<0001> <66006900>", "<0002> <006E>"},
                                                {"<0003> <0003> <660066006C00>"}))},
         "<000100020003>", "finffl"},
        // A re-distiller's ligatures of three letters: the first letter's unit, then one adding up the other two.
        {"three-letter ligatures low byte first",
         {identity, pdf_stream(7, "", tounicode(CODESPACE_2, {"<0001> <6600D200>", "<0002> <0061>", "<0003> <0065>"},
                                                {"<0004> <0004> <6600CF00>"}))},
         "<0002000100030002000400030002>", "affleaffiea"},
        // ... and its surrogate pairs whose second unit lost two bits: one unreadable character in the glyph's place.
        {"broken surrogate pairs",
         {identity, pdf_stream(7, "", tounicode(CODESPACE_2, {"<0001> <0041>", "<0002> <D8353565>"},
                                                {"<0003> <0004> <D8353500>"}))},
         "<000100010002000100010003000100010004>", "AA\uFFFDAA\uFFFDAA\uFFFD"},
        // A shaper draws the .notdef glyph (CID 0) for a letter the font lacks: a character lost in its place.
        {"notdef glyph of a composite font",
         {identity, pdf_stream(7, "", tounicode(CODESPACE_2, {"<0001> <0072>", "<0002> <0073>"}))},
         "<0001000000020001>", "r\uFFFDsr"},
        {"surrogate pair counting up in a range",
         {identity, pdf_stream(7, "", tounicode(CODESPACE_2, {}, {"<0010> <0012> <D83DDE00>"}))},
         "<001000110012>", "\U0001F600\U0001F601\U0001F602"},
        {"array destination",
         {identity, pdf_stream(7, "", tounicode(CODESPACE_2, {}, {"<0020> <0021> [<4E2D> <00660066>]"}))},
         "<00200021>", "中ff"},
        // A CMap builds on another of the file by name, and on a published one.
        {"usecmap",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /ToUnicode 7 0 R >>"),
          pdf_stream(7, "", tounicode("/Base usecmap\n", {"<02> <6587>"})),
          pdf_stream(8, "", tounicode("/CMapName /Base def\n", {"<01> <4E2D>", "<02> <0041>"}))},
         "<0102>", "中文"},
        {"usecmap of a published CMap",
         {composite_font("/Identity-H", "GB1", "/ToUnicode 7 0 R"),
          pdf_stream(7, "", tounicode("/Adobe-GB1-UCS2 usecmap\n", {"<0001> <0041>"}))},
         "<000111CF0ED3>", "A中文"},
        // An embedded encoding CMap of one- and two-byte codes; the ToUnicode CMap by code.
        {"codes of one and two bytes",
         {composite_font("9 0 R", "Identity", "/ToUnicode 7 0 R"),
          pdf_stream(9, "/Type /CMap /CMapName /Mixed",
                     "/CIDInit /ProcSet findresource begin begincmap 2 begincodespacerange <00> <7F> <8140> <FEFE> "
                     "endcodespacerange 1 begincidrange <20> <7E> 1 endcidrange 1 begincidchar <8140> 100 endcidchar endcmap"),
          pdf_stream(7, "", tounicode("", {"<41> <0041>", "<42> <0042>", "<8140> <4E2D>"}))},
         "<41814042>", "A中B"},
        {"codes of three bytes",
         {composite_font("9 0 R", "Identity", "/ToUnicode 7 0 R"),
          pdf_stream(9, "/Type /CMap",
                     "begincmap 1 begincodespacerange <000000> <FFFFFF> endcodespacerange "
                     "1 begincidrange <000000> <FFFFFF> 0 endcidrange endcmap"),
          pdf_stream(7, "", tounicode("", {"<010203> <4E2D>", "<010204> <6587>"}))},
         "<010203010204>", "中文"},
        // A published CMap and collection, without any ToUnicode CMap.
        {"predefined CMap", {composite_font("/GBK-EUC-H", "GB1")}, "<d6d0cec4>", "中文"},
        {"Identity CIDs of a published collection", {composite_font("/Identity-H", "GB1")}, "<11CF0ED3>", "中文"},
        {"CMap of Unicode", {composite_font("/UniGB-UCS2-H", "GB1")}, "<4E2D6587D83DDE00>", "中文\U0001F600"},
        // Glyph names of the whole list and by the naming rules.
        {"glyph names",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /Encoding << /Differences [1 /Aring /Ccedilla /Eacute "
                     "/guillemotleft /guillemotright /dagger /uni4E00 /u1F600 /f_i /a.sc /quotedblleft] >> >>")},
         "<0102030405060708090A0B>", "ÅÇÉ«»†一\U0001F600fia\u201C"},
        // Their hexadecimal written in lower case, as some fonts write it: the same characters.
        {"glyph names in lower-case hexadecimal",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /Encoding << /Differences [1 /uni4e00 /u1f600 "
                     "/uni4e2d6587 /ucircumflex /uniFB01] >> >>")},
         "<0102030405>", "一\U0001F600中文ûfi"},
        // A name no list knows reads as its code does in Latin-1: a character kept where one is drawn.
        {"names of a typesetter's own",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /Encoding << /Differences [65 /csA 255 "
                     "/csquotedblright] >> >>")},
         "(A\xFF)", "A\u00FF"},
        {"differences over WinAnsi",
         {pdf_obj(5, "<< /Type /Font /Subtype /TrueType /BaseFont /F /Encoding << /BaseEncoding /WinAnsiEncoding "
                     "/Differences [66 /Euro] >> >>")},
         "(caf\xE9 \x93" "B\x94)", "café \u201C€\u201D"},
        // Differences without a base: the other codes by the standard encoding.
        {"differences over the standard encoding",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /Encoding << /Differences [1 /eacute] >> >>")},
         "(caf\x01 \xAB" "x\xBB)", "café «x»"},
        // A standard font of the reader's own that names no encoding has the standard one.
        {"standard font without an encoding",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>")}, "(It's `x' na\xEFve)",
         "It’s ‘x’ nave"},
        // U+FFFF, a writer's text for the .notdef glyph, is no character.
        {"noncharacter destination",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /ToUnicode 7 0 R >>"),
          pdf_stream(7, "", tounicode("", {"<01> <0041>", "<02> <FFFF>"}))},
         "<010201>", "A�A"},
        {"MacRoman", {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /Encoding /MacRomanEncoding >>")},
         "(\x81\x82\x83\xA0)", "ÅÇÉ†"},
        {"symbol font", {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>")}, "(\x61\x62\xA5)",
         "αβ∞"},
        // Presentation forms become the characters they stand for; full-width punctuation stays.
        {"presentation forms",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /ToUnicode 7 0 R >>"),
          pdf_stream(7, "", tounicode("", {"<01> <FB01>", "<02> <2F00>", "<03> <F900>", "<04> <FF0C>", "<05> <2F64>",
                                           "<06> <FB00>", "<07> <0041>", "<08> <2EE2>"}))},
         "<0701020704030506070108>", "Afi一A，豈用ffAfi马"},
        // The radical DOOR stands for the door of the text's own writing.
        {"door radical in simplified text",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /ToUnicode 7 0 R >>"),
          pdf_stream(7, "", tounicode("", {"<01> <7528>", "<02> <2F3E>", "<03> <4EEC>", "<04> <8FD9>"}))},
         "<01020304>", "用户们这"},
        {"door radical in traditional text",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /ToUnicode 7 0 R >>"),
          pdf_stream(7, "", tounicode("", {"<01> <7528>", "<02> <2F3E>", "<03> <5011>", "<04> <9019>"}))},
         "<01020304>", "用戶們這"},
        {"door radical in Japanese text",
         {pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /ToUnicode 7 0 R >>"),
          pdf_stream(7, "", tounicode("", {"<01> <2F3E>", "<02> <306E>", "<03> <9589>"}))},
         "<010203>", "戸の閉"},
    };
    for (const CharCase& c : cases) EXPECT_EQ(page_text(c), c.text) << c.name;
}

// gropdf names its glyphs in /Differences and writes no ToUnicode map.
TEST(PdfCharacters, GlyphNamesOfARealFile) {
    auto a = analyse_pdf(kordo::testing::pdf_fixture("groff-glyph-names.pdf"));
    ASSERT_TRUE(a && a->page_texts.size() == 1);
    const std::string& text = a->page_texts[0];
    for (std::string_view part : {"The Office of Fine Files", "fileevent affair: fifty fluffy waffles", "office \u2014 a",
                                  "\u00AB guillemets \u00BB, dagger \u2020,", "and \u00C5\u00C7\u00C9.", "baffle", "officer"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

// Ghostscript re-distilling a XeTeX page: its maps give the ff, fi and ffl
// ligatures low byte first (ffl as "f" and the sum of "f" and "l"), and the
// mathematical bold letters surrogate pairs whose second unit lost two bits.
TEST(PdfCharacters, LigaturesAndBrokenPairsOfARedistiller) {
    auto a = analyse_pdf(kordo::testing::pdf_fixture("ghostscript-ligatures-astral.pdf"));
    ASSERT_TRUE(a && a->page_texts.size() == 1);
    EXPECT_EQ(trim(a->page_texts[0]),
              "The baffled staff shuffle off the office waffles at fifty fjords, a difficult affix.\n"
              "Bold letters \uFFFD\uFFFD\uFFFD stand in the text.");
}

// pdfTeX's Computer Modern without ToUnicode: the program's own encoding
// names the ligatures, quotes and dashes at codes of their own; and the same
// font with a ToUnicode map that names only its ff ligature (as some writers
// make them), or as many codes as the font has widths but not those drawn,
// whose other codes still read by the program.
TEST(PdfCharacters, EncodingOfTheFontProgram) {
    for (const char* fixture : {"pdftex-builtin-encoding.pdf", "partial-tounicode.pdf", "tounicode-of-other-codes.pdf"}) {
        auto a = analyse_pdf(kordo::testing::pdf_fixture(fixture));
        ASSERT_TRUE(a && a->page_texts.size() == 1) << fixture;
        // The characters; where word gaps fall is the line builder's to say.
        std::string shown;
        for (char c : a->page_texts[0]) {
            if (c != ' ' && c != '\n') shown.push_back(c);
        }
        EXPECT_EQ(shown, "Thefileeventaffair:fifty\u201Cfluffy\u201Dwaffles\u2014baffledofficers\u2019office.") << fixture;
    }
    // A TrueType font that is no font of symbols reads its codes as WinAnsiEncoding names them, not by the
    // Mac codes of its program's only cmap.
    auto mac = analyse_pdf(kordo::testing::pdf_fixture("truetype-mac-cmap.pdf"));
    ASSERT_TRUE(mac && mac->page_texts.size() == 1);
    EXPECT_EQ(trim(mac->page_texts[0]), "caf\u00E9 \u201Cq");
}

// A writer that maps each glyph to the first code point the font's cmap
// gives it writes the radical ⼾ for the glyph of 户; the radical decomposes
// to 戶, another character. The font's own cmap settles it: a form reads as
// the unified ideograph drawn with the same glyph, and as its decomposition
// where none is or where the font cannot tell.
TEST(PdfCharacters, RadicalsReadAsTheFontDrawsThem) {
    const std::string map = tounicode(CODESPACE_2, {"<0001> <2F3E>", "<0002> <2F00>", "<0003> <F900>", "<0004> <6236>"});
    auto font = [&](std::string_view name, std::string_view descriptor) {
        return pdf_obj(5, "<< /Type /Font /Subtype /Type0 /BaseFont /" + std::string(name) +
                              " /Encoding /Identity-H /DescendantFonts [6 0 R] /ToUnicode 7 0 R >>") +
               pdf_obj(6, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /" + std::string(name) +
                              " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                              "/CIDToGIDMap /Identity /DW 1000 " + std::string(descriptor) + " >>");
    };
    const std::string program = kordo::testing::pdf_fixture("radical-glyphs.ttf");
    ASSERT_FALSE(program.empty());
    const std::string embedded = "/FontDescriptor 8 0 R";
    const std::vector<CharCase> cases = {
        {"the embedded program's cmap",
         {font("ABCDEF+RadicalGlyphs", embedded), pdf_stream(7, "", map),
          pdf_obj(8, "<< /Type /FontDescriptor /FontName /ABCDEF+RadicalGlyphs /Flags 4 /FontFile2 9 0 R >>"),
          pdf_stream(9, "", program, true)},
         "<00010002000300010004>", "户一豈户戶"},
        {"no program and no system font of the name", {font("NoSuchFontAnywhere", ""), pdf_stream(7, "", map)},
         "<00010002000300010004>", "戶一豈戶戶"},
    };
    for (const CharCase& c : cases) EXPECT_EQ(page_text(c), c.text) << c.name;
}

// A program without a cmap (wkhtmltopdf embeds its subsets so) draws the
// forms as the system's font of its name does.
TEST(PdfCharacters, RadicalsReadAsTheSystemFontOfTheName) {
    const std::string name = "NotoSerifCJKsc-Regular";
    const CharCase c = {
        "system font",
        {pdf_obj(5, "<< /Type /Font /Subtype /Type0 /BaseFont /" + name +
                        " /Encoding /Identity-H /DescendantFonts [6 0 R] /ToUnicode 7 0 R >>"),
         pdf_obj(6, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /" + name +
                        " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 1000 >>"),
         pdf_stream(7, "", tounicode(CODESPACE_2, {"<0001> <2F3E>", "<0002> <2F00>"}))},
        "<00010002>", ""};
    const auto fonts = scan_system_fonts();
    if (std::none_of(fonts.begin(), fonts.end(), [](const SystemFont& f) { return f.family == "Noto Serif CJK SC"; })) {
        GTEST_SKIP() << "the system has no font " << name << " (fonts-noto-cjk)";
    }
    EXPECT_EQ(page_text(c), "户一");
}

// TeX's fonts without accented letters draw the accent on its own and the
// letter over it (or the accent over the letter before it): the two are one
// accented letter, as the reference reader reads them. An accent standing
// apart stays as it is.
TEST(PdfCharacters, AccentsDrawnOverLetters) {
    std::string widths;
    for (int k = 0; k < 256; ++k) widths += " 500";
    const std::string font = pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /FirstChar 0 /Widths [" + widths +
                                            "] /Encoding << /Differences [127 /dieresis 1 /acute /uni0308] >> >>");
    const std::string stroke = pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /FirstChar 0 /Widths [" + widths +
                                              "] /Encoding << /BaseEncoding /WinAnsiEncoding /Differences [32 /suppress] >> >>");
    const std::string visible = pdf_obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /F /FirstChar 0 /Widths [" + widths +
                                               "] /Encoding << /BaseEncoding /WinAnsiEncoding /Differences [32 /visiblespace] >> >>");
    const std::vector<CharCase> cases = {
        {"accent, then the letter drawn back under it", {font}, "[(f)-28(\177)527(ur)]", "für"},
        {"letter, then the accent drawn back over it", {font}, "[(Mu)500(\177)(nche) 500 (\001)(n)]",
         "Münchén"},
        {"accent ending its string, the letter drawn back under it", {font}, "[(M\001)500(alaga)]", "Málaga"},
        {"an accent raised over a capital", {font}, "[(N)] TJ 6 3 Td (\177) Tj 0 -3 Td [(Eu)]", "NËu"},
        // A re-distiller steps back down to the baseline by its leading.
        {"an accent raised over a capital, T* back down", {font}, "[(N)] TJ 6 3 Td (\177) Tj 3 TL T* [(Eu)]", "NËu"},
        // The accent first on its line: raised over a capital, or on the letter's baseline.
        {"an accent raised over a line's first capital", {font}, "[(with)] TJ 0.3 -11 Td (\001) Tj -0.3 -3 Td [(Sud)]",
         "with\n\nŚud"},
        {"an accent over a line's first letter", {font}, "[(and)] TJ -0.3 -14 Td [(\001)470(ete)]", "and\n\néte"},
        {"an accent apart from the letters", {font}, "[(a)-500(\177)-500(b)]", "a ¨ b"},
        // A shaper draws the mark of a letter the font lacks as a glyph of its own, raised over the letter.
        {"a combining mark raised over the letter before it", {font}, "[(nai)] TJ 14 2 Td (\002) Tj 4 -2 Td [(ve)]",
         "naïve"},
        // A re-distiller draws the accent a little past the letter before, then the letter back under it.
        {"an accent past the letter drawn back under it", {font}, "[(rebi)-300(\001)800(e;)]", "rebié;"},
        // The space's code names TeX's stroke, drawn over the l after it (a ł): ink, no gap.
        {"a stroke at the space's code over a letter", {stroke}, "[(M )500(lynarz) -500 (z)]", "Mlynarz z"},
        // A typewriter font's visible space there is the open box it draws between the words.
        {"a visible space at the space's code", {visible}, "[(for i in 1)]", "for\u2423i\u2423in\u24231"},
    };
    for (const CharCase& c : cases) EXPECT_EQ(page_text(c), c.text) << c.name;
}

// A composite font's space is the code its map reads as one (a tab for
// some writers), as wide as its /W says: letters set 0.13 em apart (CSS
// letter-spacing) stay one word in a font whose space is 0.318 em.
TEST(PdfCharacters, SpaceWidthOfACompositeFont) {
    auto font = [](std::string_view space) {
        return std::vector<std::string>{
            pdf_obj(5, "<< /Type /Font /Subtype /Type0 /BaseFont /F /Encoding /Identity-H /DescendantFonts [6 0 R] "
                       "/ToUnicode 7 0 R >>"),
            pdf_obj(6, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /F /CIDSystemInfo << /Registry (Adobe) /Ordering "
                       "(Identity) /Supplement 0 >> /DW 1000 /W [3 [318] 4 6 600] >>"),
            pdf_stream(7, "", tounicode(CODESPACE_2, {"<0003> <" + std::string(space) + ">", "<0004> <004F>",
                                                      "<0005> <0066>", "<0006> <0069>"}))};
    };
    const std::string shown = "[<0004> -130 <0005> -130 <0005> -130 <0006> -130 <0003> -130 <0004> -130 <0005>]";
    for (std::string_view space : {"0020", "0009"}) {
        EXPECT_EQ(page_text({"space mapped to " + std::string(space), font(space), shown, ""}), "Offi Of") << space;
    }
    // A no-break space, where the map reads no plain one, is the font's space: a browser's heading spaces its
    // letters and that space alike.
    EXPECT_EQ(page_text({"space mapped to 00A0", font("00A0"),
                         "[<0004> -300 <0005> -300 <0005> -300 <0006> -300 <0003> -300 <0004> -300 <0005>]", ""}),
              "Offi\u00A0Of");
}

// A re-distiller's composite font whose encoding CMap reads one byte a
// code: each code is as wide as its CID's /W, so that a word drawn in two
// strings (the second placed where the first ends) stays one word.
TEST(PdfCharacters, WidthsOfOneByteCodesOfACompositeFont) {
    const std::vector<std::string> font = {
        pdf_obj(5, "<< /Type /Font /Subtype /Type0 /BaseFont /F /Encoding 9 0 R /DescendantFonts [6 0 R] "
                   "/ToUnicode 7 0 R >>"),
        pdf_obj(6, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /F /CIDSystemInfo << /Registry (Adobe) /Ordering "
                   "(Identity) /Supplement 0 >> /DW 300 /W [32 [250] 33 255 500] >>"),
        pdf_stream(9, "/Type /CMap /CMapName /OneByteIdentityH",
                   "begincmap 1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <00> <FF> 0 "
                   "endcidrange endcmap"),
        pdf_stream(7, "", tounicode("1 begincodespacerange <00> <FF> endcodespacerange\n", {}, {"<20> <7E> <0020>"}))};
    EXPECT_EQ(page_text({"a word in two strings", font, "(verbat) Tj 36 0 Td (im copies)", ""}), "verbatim copies");
}

// A map whose every entry reads as no text ("<>", a writer's map of a
// script it could not name) says the font's codes are lost: counted and
// said, never read as the bytes they are. One such entry among others only
// reads that code as nothing.
TEST(PdfCharacters, CodesMappedToNoText) {
    const auto page = [](std::string_view map, std::string_view shown) {
        return analyse_pdf(pdf_file({
            pdf_obj(3, "<< /Type /Page /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R /F2 8 0 R "
                       ">> >> >>"),
            pdf_stream(4, "", "BT /F2 12 Tf 72 740 Td (Plain words) Tj /F1 12 Tf 0 -20 Td " + std::string(shown) + " Tj ET"),
            composite_font("/Identity-H", "Identity", "/ToUnicode 7 0 R"),
            pdf_stream(7, "", tounicode(CODESPACE_2, {std::string(map), "<002c> <>"})),
            pdf_obj(8, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
        }));
    };
    auto lost = page("<002a> <>", "<002a002c002a>");
    ASSERT_TRUE(lost && lost->page_texts.size() == 1);
    EXPECT_EQ(trim(lost->page_texts[0]), "Plain words");
    EXPECT_EQ(lost->lost_chars, 3u);
    auto kept = page("<002a> <05D0>", "<002a002c002a>");
    ASSERT_TRUE(kept && kept->page_texts.size() == 1);
    EXPECT_EQ(trim(kept->page_texts[0]), "Plain words\n\n\u05D0\u05D0");
    EXPECT_EQ(kept->lost_chars, 0u);
}

// A shaper may give the text of a whole run of joined letters to one of its
// glyphs (the others read as nothing), and the same run's text, or more, to
// another glyph of it. The run reads once and as it is written, though the
// line it stands in is drawn from the left, as do a ligature's letters.
TEST(PdfCharacters, RunTextGivenToOneGlyph) {
    const std::string run =
        "0643062706460020062706440628062D0631002006470627062F0626062700200641064A002006270644063506280627062D00200648062E"
        "0631062C0020062706440635064A0627062F06480646";  // 39 letters and spaces, more than a range may give
    const std::string read = "كان البحر هادئا في الصباح وخرج الصيادون";
    const auto font = [](std::vector<std::string> chars) {
        chars.insert(chars.end(), {"<0002> <>", "<0003> <>", "<0011> <0041>", "<0012> <0020>"});
        return std::vector<std::string>{composite_font("/Identity-H", "Identity", "/ToUnicode 7 0 R"),
                                        pdf_stream(7, "", tounicode(CODESPACE_2, chars))};
    };
    const std::vector<CharCase> cases = {
        {"one glyph holds the run", font({"<0001> <" + run + ">"}), "<000100020003>", read},
        {"the last one holds it again and more", font({"<0001> <" + run + ">", "<0004> <" + run + "0020062506440649>"}),
         "<0001000200030004>", read + " إلى"},
        {"a word of one glyph in a Latin line", font({"<0001> <06450631062D06280627>"}), "<00110012000100120011>",
         "A مرحبا A"},
        {"a ligature of two right-to-left letters", font({"<0008> <06440627>", "<0009> <0645>", "<000A> <0633>"}),
         "<00090008000A>", "سلام"},
        {"ligatures, one the start of the other", font({"<0006> <00660066>", "<0007> <006600660069>"}), "<00060007>",
         "ffffi"},
    };
    for (const CharCase& c : cases) EXPECT_EQ(page_text(c), c.text) << c.name;
}

TEST(PdfCharacters, SplitCodesByCodespace) {
    const std::string cmap = "begincmap 3 begincodespacerange <00> <80> <8140> <FEFE> <81308130> <FE39FE39> endcodespacerange endcmap";
    std::size_t budget = 100;
    const ToUnicodeMap map = parse_tounicode_cmap(cmap, budget);
    ASSERT_EQ(map.codespace.size(), 3u);
    std::vector<std::pair<std::uint32_t, int>> got;
    for (const CharCode& c : split_codes("A\xD6\xD0\x81\x30\x81\x30\xFF", map.codespace, 1)) got.emplace_back(c.code, c.bytes);
    // A byte no range holds makes a code of the shortest range's length.
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, int>>{{0x41, 1}, {0xD6D0, 2}, {0x81308130, 4}, {0xFF, 1}}));
}

TEST(PdfCharacters, PublishedCMapsStayInTheirFolder) {
    EXPECT_FALSE(predefined_cmap("../../../../etc/passwd"));
    EXPECT_FALSE(predefined_cmap("No-Such-CMap"));
    EXPECT_FALSE(collection_unicode("../cMap/Adobe-GB1/GBK-EUC-H"));
    const auto gbk = predefined_cmap("GBK-EUC-V");  // builds on GBK-EUC-H
    ASSERT_TRUE(gbk);
    EXPECT_EQ(gbk->collection, "Adobe-GB1");
    EXPECT_EQ(gbk->cid({0xD6D0, 2}), 4559u);
}

}  // namespace
}  // namespace kordo::core
