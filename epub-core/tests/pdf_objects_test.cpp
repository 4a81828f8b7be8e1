// The PDF byte-level layer, the ToUnicode maps and font resolution, and the
// content-stream interpreter, on hand-made bytes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "epub-core/src/base/inflate.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_fonts.hpp"
#include "epub-core/src/import/pdf_objects.hpp"
#include "epub-core/tests/pdf_test_util.hpp"

namespace kordo::core::pdf {
namespace {

using kordo::testing::cmap_text;
using kordo::testing::pdf_file;
using kordo::testing::pdf_obj;
using kordo::testing::pdf_stream;

TEST(PdfObjects, HeaderNeedsPdfMarkWithinFirst64Bytes) {
    EXPECT_TRUE(has_pdf_header(std::string(63, ' ') + "%PDF-1.7\n"));
    EXPECT_FALSE(has_pdf_header(std::string(64, ' ') + "%PDF-1.7\n"));
    EXPECT_FALSE(has_pdf_header("%PDF-1."));
    EXPECT_TRUE(has_encrypt_marker("<< /Encrypt 5 0 R >>"));
}

TEST(PdfObjects, NameValueMatchingStopsAtDelimiters) {
    EXPECT_EQ(count_name_value("/Type /Page /Type/Page>> /Type\n/Page /Type /Pages /Type /PageX", "/Type", "/Page"),
              3u);
    EXPECT_TRUE(find_name_value("/Subtype/Image", "/Subtype", "/Image"));
    EXPECT_FALSE(find_name_value("/Subtype /Images", "/Subtype", "/Image"));
}

TEST(PdfObjects, LargestMediaBoxByArea) {
    EXPECT_EQ(largest_media_box("no box").width, 0);
    const PageSize s = largest_media_box("/MediaBox [0 0 612 792] /MediaBox[0 0 100 2000] /MediaBox [5 0 5 900]");
    EXPECT_EQ(s.width, 612);
    EXPECT_EQ(s.height, 792);
    EXPECT_EQ(largest_media_box("/MediaBox [0 0 1 1]", PageSize{10, 10}).width, 10);
}

TEST(PdfObjects, StreamScanSkipsPicturesFontsAndBrokenData) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg";
    const std::string file = pdf_file({
        pdf_stream(4, "", "BT (plain) Tj ET"),
        pdf_stream(5, "/Subtype /Image /Width 40", "pixels"),
        pdf_stream(6, "/Filter /DCTDecode", "dct"),
        pdf_stream(7, "", jpeg),
        pdf_stream(8, "/Length1 300", "font program"),
        pdf_obj(9, "<< /Filter /FlateDecode /Length 5 >>\nstream\nbroken\nendstream"),
        pdf_stream(10, "", "inflated text", true),
        pdf_obj(11, "<< >>\nstreamXno line end\nendstream"),
    });
    std::vector<UnreadStream> unread;
    const auto streams = scan_pdf_streams(file, MAX_STREAM_INFLATE, MAX_TOTAL_INFLATE, &unread);
    ASSERT_EQ(streams.size(), 2u);
    // Content streams are read again from the file when their turn comes.
    EXPECT_TRUE(streams[0].deferred);
    EXPECT_EQ(stream_data(file, streams[0]), "BT (plain) Tj ET");
    EXPECT_EQ(streams[0].object_number, 4u);
    EXPECT_EQ(stream_data(file, streams[1]), "inflated text");
    EXPECT_EQ(streams[1].object_number, 10u);
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].object_number, 9u);
    EXPECT_FALSE(unread[0].too_large);
}

// A stream goes through every filter its dictionary names, in order, under
// their full names or short ones: deflated twice, hex text, hex of deflated
// data. One it names a filter of this reader does not know stays as it is.
TEST(PdfObjects, StreamsGoThroughTheirChainOfFilters) {
    const std::string text = "BT (chained) Tj ET";
    auto hex = [](std::string_view data) {
        std::string out;
        for (const char c : data) out += fmt::format("{:02X}", static_cast<unsigned char>(c));
        return out + ">";
    };
    auto stream = [](int n, std::string_view filter, const std::string& body) {
        return pdf_obj(n, fmt::format("<< /Filter {} /Length {} >>\nstream\n{}\nendstream", filter, body.size(), body));
    };
    using kordo::testing::zlib_compress;
    const std::string file = pdf_file({
        stream(1, "[/FlateDecode /FlateDecode]", zlib_compress(zlib_compress(text))),
        stream(2, "/ASCIIHexDecode", hex(text)),
        stream(3, "[ /AHx/Fl ]", hex(zlib_compress(text))),
        stream(4, "/Crypt", text),
    });
    const auto streams = scan_pdf_streams(file);
    ASSERT_EQ(streams.size(), 4u);
    for (const auto& s : streams) EXPECT_EQ(stream_data(file, s), text) << *s.object_number;
}

// Streams that each inflate past the per-stream cap are refused, but what
// inflating them cost counts against the file's total: once it is spent, no
// further stream is inflated, so many such streams cannot cost without bound.
TEST(PdfObjects, RefusedStreamsCountAgainstTheInflateTotal) {
    std::size_t spent = 0;
    EXPECT_FALSE(inflate_zlib(kordo::testing::zlib_compress(std::string(5000, 'a')), 1000, &spent));
    EXPECT_GE(spent, 1000u);
    EXPECT_EQ(inflate_zlib(kordo::testing::zlib_compress("abc"), 1000, &spent).value_or(""), "abc");
    EXPECT_EQ(spent, 3u);

    // The file's bounds scaled down: 4 KiB a stream, 16 KiB in all.
    const std::size_t per_stream = 4096;
    const std::size_t total = 4 * per_stream;
    std::vector<std::string> objects;
    for (int n = 1; n <= 4; ++n) objects.push_back(pdf_stream(n, "", std::string(per_stream + 1, ' '), true));
    objects.push_back(pdf_stream(99, "", "BT (late) Tj ET", true));
    EXPECT_TRUE(scan_pdf_streams(pdf_file(objects), per_stream, total).empty());
    // Within the bounds the same file's last stream is read.
    EXPECT_EQ(scan_pdf_streams(pdf_file(objects), per_stream, 5 * per_stream).size(), 1u);
}

TEST(PdfObjects, StreamKeepsItsNumberAfterBinaryNeighbour) {
    // The tail of the stream before lies inside the 1024-byte window.
    const std::string binary = "\xFF\xFE\x80\x81 binary";
    const auto streams =
        scan_pdf_streams(pdf_file({pdf_stream(3, "", binary), pdf_stream(4, "", "BT (x) Tj ET")}));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1].object_number, 4u);
}

TEST(PdfObjects, StringTokens) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {R"((a\(b\)c))", "a(b)c"},
             {R"((\101))", "A"},
             {R"((\q))", "q"},
             {"(x(y)z)", "x(y)z"},
             {"(line\\\ncont)", "linecont"},
             {"(unterminated", "unterminated"},
         }) {
        EXPECT_EQ(parse_literal_string(c.in, 0).first, c.out) << c.in;
    }
    EXPECT_EQ(hex_to_bytes(read_hex_digits("<48 65 6C>", 0).first), "Hel");
    EXPECT_EQ(hex_to_bytes("F"), "\xF0");
    EXPECT_EQ(hex_to_bytes(""), std::nullopt);
    EXPECT_EQ(hex_to_text("D835"), std::nullopt);
    EXPECT_EQ(decode_pdf_string("\xFE\xFF\x4E\x2D"), "中");
    EXPECT_EQ(decode_pdf_string("\xD6\xD0"), "中");
    EXPECT_EQ(decode_pdf_string("abc"), "abc");
}

TEST(PdfObjects, InfoStringLooksAtFirstKeyOnly) {
    EXPECT_EQ(info_string("/Title 5 0 R /Title (Later)", "/Title"), std::nullopt);
    EXPECT_EQ(info_string("/Title (   )", "/Title"), std::nullopt);
    EXPECT_EQ(info_string("/Title <FEFF004100420043>", "/Title"), "ABC");
    EXPECT_EQ(info_string("/Author (\xFE\xFF\x5F\x20\x4E\x09)", "/Author"), "张三");
}

TEST(PdfObjects, ObjectStreamsUnpackAsObjects) {
    const std::string first = "<< /Type /Page /Contents 9 0 R >> ";
    const std::string header = "7 0 8 " + std::to_string(first.size()) + " ";
    const std::string file =
        pdf_file({pdf_stream(20, "/Type /ObjStm /N 2 /First " + std::to_string(header.size()),
                             header + first + "<< /F1 4 0 R >>", true)});
    const auto streams = scan_pdf_streams(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(unpack_object_streams(streams),
              "\n7 0 obj\n" + first + "\nendobj\n\n8 0 obj\n<< /F1 4 0 R >>\nendobj\n");

    // Counts beyond the header, offsets that fall back or run past the end: no object twice.
    const std::vector<PdfStream> hostile = {
        {1, "1 0 2 0 3 5 4 2 5 99999 abcdefgh", ObjectStreamHeader{4000000000u, 24}}};
    EXPECT_EQ(unpack_object_streams(hostile), "\n2 0 obj\nabcde\nendobj\n");
}

TEST(PdfFonts, ToUnicodeEntries) {
    const std::string cmap =
        cmap_text({"<0003> <0041>", "<0004> <D835DC00>", "<0005> <D835>"},
                  {"<0010> <0012> <4E00>", "<0020> <0020> <D835>", "<1000> <FFFF> <0041>"});
    const auto maps = build_tounicode_maps(std::vector<PdfStream>{{7, cmap, {}}});
    const ToUnicodeMap& m = maps.by_object.at(7);
    EXPECT_EQ(m.at(3), "A");
    EXPECT_EQ(m.at(4), "\xF0\x9D\x90\x80");  // U+1D400
    EXPECT_FALSE(m.contains(5));
    EXPECT_EQ(m.at(16) + m.at(17) + m.at(18), "一丁丂");
    EXPECT_FALSE(m.contains(0x20));
    EXPECT_TRUE(m.contains(0x1000 + 4096));
    EXPECT_FALSE(m.contains(0x1000 + 4097));

    // A whole map on one line, a range with one text per code, a name where a text should be.
    const std::string one_line =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
        "/Ordering (UCS) /Supplement 0 >> def 1 begincodespacerange <00> <FF> endcodespacerange 3 beginbfchar "
        "<01> <4E2D> <02> /space <03> <6587> endbfchar 1 beginbfrange <10> <12> [<0041> <00660069> <0043>] "
        "endbfrange endcmap";
    const auto line = build_tounicode_maps(std::vector<PdfStream>{{8, one_line, {}}}).by_object.at(8);
    EXPECT_EQ(line.at(1) + line.at(3), "中文");
    EXPECT_FALSE(line.contains(2));
    EXPECT_EQ(line.at(0x10) + line.at(0x11) + line.at(0x12), "AfiC");
}

TEST(PdfFonts, UnionKeepsFirstDefinition) {
    const auto maps = build_tounicode_maps(std::vector<PdfStream>{
        {std::nullopt, cmap_text({"<05> <0041>"}), {}}, {9, cmap_text({"<05> <0042>"}), {}}});
    EXPECT_EQ(maps.unified.at(5), "A");
    EXPECT_EQ(maps.by_object.at(9).at(5), "B");
}

TEST(PdfFonts, AbsurdRangesStayBounded) {
    std::vector<std::string> ranges(200);
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        ranges[k] = fmt::format("<{:08X}> <FFFFFFFF> <0041>", k * 4097);
    }
    const auto maps = build_tounicode_maps(std::vector<PdfStream>{{1, cmap_text({}, ranges), {}}});
    EXPECT_LE(maps.unified.size(), MAX_CMAP_CODES);
}

// Pages, resources and fonts as objects in the file, the way writers lay them
// out: every part may be a reference, resources come down the page tree.
TEST(PdfFonts, PageFontsThroughIndirectResourcesFontsAndEncodings) {
    const std::string file = pdf_file({
        pdf_obj(3, "<< /Type /Page /Resources 10 0 R /Contents [4 0 R 5 0 R] >>"),
        pdf_obj(10, "<< /Font << /F1 6 0 R >> /XObject << /X1 20 0 R >> >>"),
        pdf_obj(6, "<< /Type /Font /Subtype /Type1 /ToUnicode 7 0 R /Encoding 30 0 R >>"),
        pdf_obj(30, "<< /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences 31 0 R >>"),
        pdf_obj(31, "[ 1 /uni4E2D /a 65 /space ]"),
        pdf_stream(20, "/Type /XObject /Subtype /Form", "BT /F1 1 Tf (x) Tj ET"),
        // A page of a tree: its resources, font dictionary and composite font all references.
        pdf_obj(1, "<< /Type /Pages /Kids [13 0 R] /Resources 14 0 R >>"),
        pdf_obj(13, "<< /Type /Page /Parent 1 0 R /Contents 12 0 R >>"),
        pdf_obj(14, "<< /Font 15 0 R /ProcSet [/PDF /Text] >>"),
        pdf_obj(15, "<< /F1 16 0 R /F#32 17 0 R >>"),
        pdf_obj(16, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts 18 0 R /ToUnicode 8 0 R >>"),
        pdf_obj(17, "<< /Type /Font /Subtype /Type0 /Encoding 19 0 R >>"),
        pdf_obj(19, "/UniGB-UCS2-H"),
        // A loop of parents leads nowhere and ends.
        pdf_obj(40, "<< /Type /Page /Parent 40 0 R /Contents 41 0 R >>"),
    });
    const std::array<std::string_view, 1> texts = {file};
    const PageFonts fonts = resolve_page_fonts(texts);
    const PdfFont& simple = *fonts.content_fonts.at(4)->at("F1");
    EXPECT_FALSE(simple.two_byte);
    EXPECT_EQ(simple.to_unicode, 7u);
    ASSERT_EQ(simple.encoding.size(), 256u);
    EXPECT_EQ(simple.encoding[1], "中");
    EXPECT_EQ(simple.encoding[2], "a");
    EXPECT_EQ(simple.encoding[65], " ");
    EXPECT_EQ(simple.encoding[0x93], "\u201C");  // from the base encoding
    EXPECT_EQ(fonts.content_fonts.at(5)->at("F1")->to_unicode, 7u);
    EXPECT_EQ(fonts.content_fonts.at(20)->at("F1")->to_unicode, 7u);  // the form draws with the page's fonts
    const PdfFont& composite = *fonts.content_fonts.at(12)->at("F1");
    EXPECT_TRUE(composite.two_byte);
    EXPECT_EQ(composite.to_unicode, 8u);
    EXPECT_EQ(fonts.content_fonts.at(12)->at("F2")->predefined, PdfFont::Predefined::Ucs2);
    EXPECT_FALSE(fonts.content_fonts.contains(41));
    // The first page wins: the tree's page, before page 3 that lies outside the tree.
    EXPECT_EQ(fonts.fallback.at("F1")->to_unicode, 8u);
    EXPECT_TRUE(fonts.from_tree);
    EXPECT_EQ(fonts.pages, (std::vector<std::vector<std::uint32_t>>{{12}}));
}

// A rewriter's comment before each object ("%% Original object ID: 9 0",
// as qpdf's QDF form writes) hides none of them.
TEST(PdfFonts, ObjectsAfterCommentsThatSayObject) {
    const std::string file = pdf_file({
        "%% Original object ID: 9 0\n" + pdf_obj(3, "<< /Type /Page /Resources 10 0 R /Contents 4 0 R >>"),
        "%% Original object ID: 2 0\n" + pdf_obj(10, "<< /Font << /F1 6 0 R >> >>"),
        "%% Original object ID: 12 0\n" + pdf_obj(6, "<< /Type /Font /Subtype /TrueType /ToUnicode 7 0 R >>"),
    });
    const std::array<std::string_view, 1> texts = {file};
    const PageFonts fonts = resolve_page_fonts(texts);
    ASSERT_TRUE(fonts.content_fonts.contains(4));
    EXPECT_EQ(fonts.content_fonts.at(4)->at("F1")->to_unicode, 7u);
}

TEST(PdfFonts, GlyphNames) {
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"A", "A"}, {"uni4E2D", "中"}, {"uni4E2D6587", "中文"}, {"u1F600", "\U0001F600"}, {"seven", "7"},
             {"a.sc", "a"}, {"uniD835", ""}, {"uni4e2d", "中"}, {"g123", ""}}) {
        EXPECT_EQ(glyph_name_text(name), text) << name;
    }
}

TEST(PdfValues, ParsesNestedValuesAndStopsAtItsBounds) {
    const PdfValue v = parse_pdf_value("<< /A [1 2 0 R (x\\)) <41>] /B#20C /N /D << /E true >> >>");
    ASSERT_TRUE(v.is(PdfValue::Kind::Dict));
    const PdfValue* a = v.get("A");
    ASSERT_TRUE(a && a->items.size() == 4);
    EXPECT_TRUE(a->items[1].is(PdfValue::Kind::Ref));
    EXPECT_EQ(a->items[1].ref, 2u);
    EXPECT_EQ(a->items[2].text, "x)");
    EXPECT_EQ(a->items[3].text, "A");
    EXPECT_EQ(v.get("B C")->text, "N");
    EXPECT_TRUE(v.get("D")->get("E")->is(PdfValue::Kind::Bool));
    // Deep nesting ends the parse instead of the stack.
    const PdfValue deep = parse_pdf_value(std::string(100000, '[') + "1");
    EXPECT_TRUE(deep.is(PdfValue::Kind::Array));
}

TEST(PdfInterpreter, LinesFromPositions) {
    ToUnicodeMaps maps;
    const FontCMapTable none;
    struct Case {
        std::string content, text;
    };
    for (const Case& c : std::vector<Case>{
             {"BT /F1 12 Tf 72 720 Td (Hello) Tj ET", "Hello"},
             {"BT 1 0 0 1 72 700 Tm (a) Tj 1 0 0 1 72 699.5 Tm (b) Tj ET", "ab"},
             {"BT 1 0 0 1 72 700 Tm (a) Tj 1 0 0 1 72 686 Tm (b) Tj ET", "a\nb"},
             {"BT (a) Tj 0 -14 Td (b) Tj 5 0.5 Td (c) Tj ET", "a\nbc"},
             {"BT [(Ke) -120 (rn)] TJ ET", "Kern"},
             {"BT (a) Tj T* (b) Tj ET", "a\nb"},
             // Runs of one line in text objects of their own stay one line.
             {"BT 56 542 Td (left) Tj ET BT 95 542 Td ( right) Tj ET BT 56 520 Td (next) Tj ET",
              "left right\nnext"},
             // A changed coordinate system between them keeps them apart.
             {"q 1 0 0 1 0 50 cm BT 0 0 Td (a) Tj ET Q q 1 0 0 1 0 10 cm BT 0 0 Td (b) Tj ET Q", "a\nb"},
             {"(outside) Tj BT % (comment)\n(in) Tj ET", "in"},
             {"BT <48656C6C6F> Tj ET", "Hello"},
             {"BT <FEFF4E2D6587> Tj ET", "中文"},
             {"BT /P <</MCID 0>> BDC (x) Tj EMC ET", "x"},
             // A span's actual text stands for the glyphs it shows.
             {"BT /Span <</ActualText <FEFF4E00>>> BDC <43> Tj EMC (b) Tj ET", "\u4E00b"},
             {"/Span <</ActualText (AB) /Lang (en)>>BDC BT (x) Tj /P BMC (y) Tj EMC ET EMC BT 0 -20 Td (z) Tj ET", "AB\nz"},
             // ... standing where its first glyph is placed.
             {"BT /Span <</ActualText (A)>> BDC 1 0 0 1 8 700 Tm (x) Tj EMC 5 0 Td (b) Tj ET", "Ab"},
             // A line break it stands for parts the words beside it, on one line.
             {"BT (vim) Tj /Span <</ActualText <FEFF000A>>> BDC ( ) Tj EMC ($ apt) Tj ET", "vim $ apt"},
             // "'" moves to the next line before it shows its string.
             {"BT 14 TL (a) Tj (b)' [(c)] TJ 0 0 (d)\" ET", "a\nbc\nd"},
         }) {
        EXPECT_EQ(filter_text_lines(extract_stream_text(c.content, none, maps)), c.text) << c.content;
    }
    // ... also on a sheet turned a quarter, whose lines step across the page's width.
    std::istringstream turned(extract_stream_text("BT 0 1 -1 0 300 72 Tm 14 TL (a) Tj (b)' (c)' ET", none, maps));
    std::vector<std::string> lines;
    for (std::string l; std::getline(turned, l);) {
        if (!trim(l).empty()) lines.emplace_back(trim(l));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
}

// Paragraphs from where the lines stand on the page, whatever its margin,
// font size or indent.
TEST(PdfInterpreter, ParagraphsFromWhereLinesStand) {
    ToUnicodeMaps maps;
    const FontCMapTable none;
    auto at = [](double x, double y, std::string_view text) {
        return fmt::format("BT {} {} Td ({}) Tj ET\n", x, y, text);
    };
    struct Case {
        std::string content, text;
    };
    for (const Case& c : std::vector<Case>{
             // Indented first lines, most paragraphs of one line: the edge is
             // where the other lines start, not where most lines start.
             {at(80, 700, "a1") + at(56, 680, "a2") + at(80, 650, "b") + at(80, 620, "c") + at(80, 590, "d1") +
                  at(56, 570, "d2"),
              "a1\na2\n\nb\n\nc\n\nd1\nd2"},
             // No indent: a gap a quarter wider than the line spacing.
             {at(72, 700, "a") + at(72, 679, "b") + at(72, 658, "c") + at(72, 631.6, "d") + at(72, 610.6, "e") +
                  at(72, 584.2, "f"),
              "a\nb\nc\n\nd\ne\n\nf"},
             // Lines moved by the leading the text state sets.
             {"BT 14 TL 72 700 Td (a) Tj T* (b) Tj T* (c) Tj 0 -30 Td (d) Tj T* (e) Tj ET", "a\nb\nc\n\nd\ne"},
             // An indent of ideographic spaces.
             {"BT 14 TL 72 700 Td (\u3000\u3000a) Tj T* (b) Tj T* (\u3000\u3000c) Tj T* (d) Tj ET", "a\nb\n\nc\nd"},
         }) {
        EXPECT_EQ(extract_stream_text(c.content, none, maps), c.text) << c.content;
    }
}

TEST(PdfInterpreter, CodesThroughTheCurrentMap) {
    ToUnicodeMaps maps;
    maps.unified[3] = "A";
    maps.unified[0x41] = "x";
    maps.unified[0x42] = "y";
    maps.by_object[9][3] = "Z";
    PdfFont f2;
    f2.to_unicode = 9;
    const FontCMapTable table = {{"F2", std::make_shared<const PdfFont>(f2)}};
    EXPECT_EQ(extract_stream_text("BT <0003> Tj ET", table, maps), "A");
    EXPECT_EQ(extract_stream_text("BT /F2 10 Tf <0003> Tj ET", table, maps), "Z");
    EXPECT_EQ(extract_stream_text("BT <99990003> Tj ET", table, maps), "A");
    EXPECT_EQ(extract_stream_text("BT <4142> Tj ET", table, maps), "xy");  // code 4142 is missing: bytes
    EXPECT_EQ(extract_stream_text("BT <0003> Tj ET", table, ToUnicodeMaps{}), "");
}

// Glyph codes that happen to begin with the bytes FE FF are codes of the
// font, not a byte-order mark, with a font of one byte or of two.
TEST(PdfInterpreter, GlyphCodesBeginningWithFeFfAreTheFontsCodes) {
    ToUnicodeMaps maps;
    for (const auto& [code, text] : std::vector<std::pair<std::uint32_t, std::string>>{
             {0xFE, "保"}, {0xFF, "持"}, {0x01, "不"}, {0x02, "变"}, {0xFEFF, "保持"}, {0x0102, "不变"}}) {
        maps.by_object[9][code] = text;
    }
    PdfFont simple;
    simple.to_unicode = 9;
    PdfFont composite = simple;
    composite.two_byte = true;
    const FontCMapTable table = {{"F1", std::make_shared<const PdfFont>(simple)},
                                 {"F2", std::make_shared<const PdfFont>(composite)}};
    EXPECT_EQ(extract_stream_text("BT /F1 10 Tf <FEFF0102> Tj ET", table, maps), "保持不变");
    EXPECT_EQ(extract_stream_text("BT /F2 10 Tf <FEFF0102> Tj ET", table, maps), "保持不变");
    // Through the file's merged map when the font is not known.
    maps.unified = maps.by_object[9];
    EXPECT_EQ(extract_stream_text("BT /F9 10 Tf <FEFF0102> Tj ET", {}, maps), "保持不变");
}

TEST(PdfInterpreter, GarbageLinesAreDropped) {
    struct Case {
        std::string line;
        bool kept;
    };
    for (const Case& c : std::vector<Case>{
             {"!#$%&*+/<=>@", false},
             {"#$&*+/<", true},  // too short to tell
             {"abcdefgh##", true},
             {"see https://example.com/a", true},
             {"a////b", false},
             {"if (x && y)", true},
             {"+ 空白字符：<空格> <tab> <换行符>", true},
             {"\xEF\xBF\xBD ok \xEF\xBF\xBD", false},
         }) {
        EXPECT_EQ(filter_text_lines(c.line) == c.line, c.kept) << c.line;
    }
}

}  // namespace
}  // namespace kordo::core::pdf
