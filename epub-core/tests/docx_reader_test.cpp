#include "epub-core/src/import/docx_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "epub-core/src/import/reader.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/docx_test_util.hpp"
#include "epub-core/tests/import_test_util.hpp"

namespace kordo::core {
namespace {

using testing::chapter_titles;
using testing::make_docx;
using testing::para;
using testing::pic;
using testing::rel;
using testing::style;
using testing::make_zip;
using testing::ZipPart;
using Strings = std::vector<std::string>;

// A document written by pandoc, an independent DOCX writer, with a table of
// contents field in a content control, two Heading 1 … Heading 2 levels and a
// picture shown twice.
TEST(DocxReader, ReadsADocumentWrittenByPandoc) {
    auto doc = import_file("book.docx", testing::import_fixture("book.docx"));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->meta.title, "星河旅人");
    EXPECT_EQ(doc->meta.author, "林远舟");
    EXPECT_EQ(chapter_titles(*doc),
              (Strings{"前言", "第一章 启程", "第一节 码头", "第二节 海风", "第二章 归来", "第三章 尾声 & 余音"}));
    const auto& ch = doc->chapters;
    EXPECT_EQ(ch[2].level, 2);
    EXPECT_EQ(ch[2].parent_key, ch[1].key);
    EXPECT_EQ(ch[3].parent_key, ch[1].key);
    EXPECT_FALSE(ch[4].parent_key);
    EXPECT_EQ(ch[1].key, "ch2");
    for (const auto& c : ch) EXPECT_EQ(c.html.find("Table of Contents"), std::string::npos) << c.title;
    ASSERT_EQ(doc->images.size(), 1u);
    EXPECT_EQ(doc->images[0].mime, "image/png");
    // The picture shown twice, each time with what the document says it shows.
    const auto img = [&](const std::string& alt) {
        return "<p><img src=\"" + doc->images[0].name + "\" alt=\"" + alt + "\"/></p>";
    };
    EXPECT_NE(ch[1].html.find(img("港口")), std::string::npos) << ch[1].html;
    EXPECT_NE(ch[4].html.find(img("港口再现")), std::string::npos) << ch[4].html;
    EXPECT_EQ(ch[5].html, "<p>故事到这里就结束了。</p>");  // the heading is the title, not repeated
    EXPECT_FALSE(doc->cover);
    EXPECT_TRUE(doc->warnings.empty());

    auto plain = import_file("plain.docx", testing::import_fixture("plain.docx"));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(chapter_titles(*plain), Strings{"无题札记"});
    EXPECT_EQ(plain->chapters[0].key, "ch1");
    // Its title paragraph, set larger than the text, is the one heading.
    EXPECT_TRUE(plain->warnings.empty());
    EXPECT_EQ(plain->meta.author, "苏晚");  // the labelled line, not the generator's user name
    EXPECT_NE(plain->chapters[0].html.find("第二段文字 &amp; 符号。"), std::string::npos);
}

// Footnotes and endnotes follow the chapter that cites them, numbered in
// citing order through the document, the number raised where each is cited.
// Comments are no text: the import says how many it left out.
TEST(DocxReader, NotesFollowTheChapterCitingThem) {
    auto doc = import_file("notes.docx", testing::import_fixture("notes.docx"));  // written by pandoc
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), (Strings{"第一章 渡口", "第二章 山路"}));
    EXPECT_EQ(doc->chapters[0].html,
              "<p>江水东流<sup>1</sup>，舟子未归<sup>2</sup>。</p><p><sup>1</sup> 出自古诗。</p><p><sup>2</sup> 舟子，船夫。</p>");
    EXPECT_EQ(doc->chapters[1].html, "<p>山高水长<sup>3</sup>。</p><p><sup>3</sup> 第三条注释。</p>");
    EXPECT_TRUE(doc->warnings.empty()) << doc->warnings[0];

    // LibreOffice: a footnote of two paragraphs, an endnote, a text box written
    // as a shape and again as its fallback, a comment, a list and a table.
    auto lo = import_file("lo-notes.docx", testing::import_fixture("lo-notes.docx"));
    ASSERT_TRUE(lo) << lo.error();
    EXPECT_EQ(chapter_titles(*lo), (Strings{"第一章 渡口", "第二章 山路"}));
    EXPECT_EQ(lo->chapters[0].html,
              "<p>江水东流<sup>1</sup>，舟子未归<sup>2</sup>。</p><p>岸边有一块石碑。碑旁长满青苔。</p>"
              "<p>碑上刻着渡口二字。</p><p><sup>1</sup> 出自古诗。</p><p><sup>2</sup> 舟子，船夫。</p><p>又称艄公。</p>");
    EXPECT_EQ(lo->chapters[1].html,
              "<p>山高水长<sup>3</sup>，路远难行。</p><p>第一项</p><p>第二项</p><table><tr><td>甲</td><td>乙</td></tr>"
              "</table><p>全文完。</p>"
              "<p><sup>3</sup> 尾注一则。</p>");
    EXPECT_EQ(lo->warnings, Strings{"文档中的 1 条批注未导入"});
}

// The notes parts are found through the document's relationships, inside the
// archive only; separators are no notes; a note cited again shows only its
// number, and one cited with a mark of its own ("*") shows that mark and
// takes no number; a note's picture is named through its part's
// relationships; a citation of a note the document does not hold is counted.
TEST(DocxReader, NotesResolveThroughRelationshipsInsideTheArchive) {
    auto cite = [](const std::string& kind, const std::string& id) {
        return "<w:r><w:" + kind + "Reference w:id=\"" + id + "\"/></w:r>";
    };
    auto note = [](const std::string& kind, const std::string& id, const std::string& text, const std::string& type = "") {
        return "<w:" + kind + (type.empty() ? "" : " w:type=\"" + type + "\"") + " w:id=\"" + id + "\">" +
               para("", text, "") + "</w:" + kind + ">";
    };
    auto part = [](const std::string& kind, const std::string& notes) {
        return "<w:" + kind + "s " + testing::DOCX_NAMESPACES + ">" + notes + "</w:" + kind + "s>";
    };
    auto link = [](const std::string& kind, const std::string& target) {
        return "<Relationship Id=\"r" + kind + "\" Type=\"http://x/relationships/" + kind + "s\" Target=\"" + target +
               "\"/>";
    };
    const std::string body = para("", "甲", cite("footnote", "1") + cite("endnote", "1")) +
                             para("", "乙", cite("footnote", "1") + cite("footnote", "9")) +
                             para("", "丙", cite("footnote", "0")) +
                             para("", "丁", "<w:r><w:footnoteReference w:customMarkFollows=\"1\" w:id=\"5\"/></w:r>"
                                            "<w:r><w:t>*</w:t></w:r>" + cite("footnote", "1"));
    const std::string footnotes =
        part("footnote", note("footnote", "0", "——", "separator") + note("footnote", "1", " 脚注甲 ") +
                             "<w:footnote w:id=\"5\">" + para("", "星注", pic("rP")) + "</w:footnote>");
    const std::string endnotes = part("endnote", note("endnote", "1", "尾注甲"));
    auto doc = read_docx(make_docx(body, "", link("footnote", "../notes/fn.xml") + link("endnote", "/word/en.xml"),
                                   {{"notes/fn.xml", footnotes},
                                    {"notes/_rels/fn.xml.rels", "<Relationships>" + rel("rP", "../fig.png") + "</Relationships>"},
                                    {"fig.png", testing::PNG_3X2},
                                    {"word/en.xml", endnotes}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->chapters[0].html,
              "<p>甲<sup>1</sup><sup>2</sup></p><p>乙<sup>1</sup></p><p>丙</p><p>丁*<sup>1</sup></p>"
              "<p><sup>1</sup> 脚注甲</p><p><sup>2</sup> 尾注甲</p><p><sup>*</sup> 星注</p>"
              "<p><img src=\"fig.png\" alt=\"\"/></p>");
    EXPECT_EQ(doc->warnings, (Strings{"文档里没有识别到标题样式，整篇作为一章", "文档中的 2 条脚注未导入"}));

    // A relationship that leaves the archive names nothing; without notes parts
    // every citation is counted.
    auto outside = read_docx(make_docx(body, "", link("footnote", "../../fn.xml"), {{"fn.xml", footnotes}}));
    ASSERT_TRUE(outside) << outside.error();
    EXPECT_EQ(outside->chapters[0].html, "<p>甲</p><p>乙</p><p>丙</p><p>丁*</p>");
    EXPECT_EQ(outside->warnings.back(), "文档中的 6 条脚注、1 条尾注未导入");
    const std::string all_kinds =
        para("", "甲", cite("footnote", "2") + cite("endnote", "1")) +
        para("", "乙", "<w:commentRangeStart w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r>");
    auto none = read_docx(make_docx(all_kinds));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->warnings.back(), "文档中的 1 条脚注、1 条尾注、1 条批注未导入");
}

// A heading's text leaves the chapter for its title: the marks of the notes
// it cites go with it, as numbers where they stand, while the chapter's text
// does not repeat the heading and the notes follow the chapter as ever.
TEST(DocxReader, ANoteCitedOnAHeadingKeepsItsMarkInTheTitle) {
    auto cite = [](const std::string& id) { return "<w:r><w:footnoteReference w:id=\"" + id + "\"/></w:r>"; };
    const std::string body = para("Heading1", "第一章 启程", cite("1")) + para("", "正文甲", cite("2")) +
                             "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>第二</w:t></w:r>" +
                             cite("3") + "<w:r><w:t>章</w:t></w:r></w:p>" + para("", "正文乙");
    std::string notes = "<w:footnotes " + testing::DOCX_NAMESPACES + ">";
    for (const char* id : {"1", "2", "3"}) {
        notes += std::string("<w:footnote w:id=\"") + id + "\">" + para("", std::string("注") + id) + "</w:footnote>";
    }
    notes += "</w:footnotes>";
    auto doc = read_docx(make_docx(body, style("Heading1", "heading 1"),
                                   "<Relationship Id=\"rF\" Type=\"http://x/relationships/footnotes\" "
                                   "Target=\"footnotes.xml\"/>",
                                   {{"word/footnotes.xml", notes}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), (Strings{"第一章 启程1", "第二3章"}));
    ASSERT_EQ(doc->chapters.size(), 2u);
    EXPECT_EQ(doc->chapters[0].html, "<p>正文甲<sup>2</sup></p><p><sup>1</sup> 注1</p><p><sup>2</sup> 注2</p>");
    EXPECT_EQ(doc->chapters[1].html, "<p>正文乙</p><p><sup>3</sup> 注3</p>");
}

// A text box inside a paragraph is read once, after the paragraph holding it,
// whichever alternative of the content comes first; text moved away or
// deleted by tracked changes is not read.
TEST(DocxReader, TextAsTheDocumentShowsIt) {
    auto box = [](const std::string& text) {
        return "<w:txbxContent>" + para("", text) + "</w:txbxContent>";
    };
    const std::string alternate = "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing>" + box("框中字") +
                                  "</w:drawing></mc:Choice><mc:Fallback><w:pict>" + box("框中字") +
                                  "</w:pict></mc:Fallback></mc:AlternateContent></w:r>";
    const std::string body = "<w:p><w:r><w:t>前文</w:t></w:r>" + alternate + "<w:r><w:t>后文</w:t></w:r></w:p>" +
                             "<w:p><w:r><w:pict>" + box("只有旧式框") + "</w:pict></w:r></w:p>" + para("", "下一段");
    auto doc = read_docx(make_docx(body));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->chapters[0].html, "<p>前文后文</p><p>框中字</p><p>只有旧式框</p><p>下一段</p>");

    // Paragraphs nested past sixteen deep go on the one holding them.
    std::string nested, html;
    for (int i = 1; i <= 20; ++i) nested += "<w:p><w:r><w:t>" + std::to_string(i) + "</w:t></w:r>";
    for (int i = 1; i <= 20; ++i) nested += "</w:p>";
    for (int i = 1; i < 16; ++i) html += "<p>" + std::to_string(i) + "</p>";
    auto deep = read_docx(make_docx(nested));
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(deep->chapters[0].html, html + "<p>1617181920</p>");

    // Tracked changes: the text as it stands after them. A symbol in a text
    // font is its character; a symbol font's pictures are no text. A
    // phonetic guide follows its base in brackets.
    const std::string tracked =
        "<w:p><w:moveFrom w:id=\"1\"><w:r><w:t>挪走的</w:t></w:r></w:moveFrom><w:r><w:t>留下</w:t></w:r>"
        "<w:del w:id=\"2\"><w:r><w:delText>删去</w:delText></w:r></w:del><w:ins w:id=\"3\"><w:r><w:t>补上</w:t></w:r>"
        "</w:ins><w:moveTo w:id=\"4\"><w:r><w:t>挪走的</w:t></w:r></w:moveTo><w:r><w:t>A</w:t><w:noBreakHyphen/>"
        "<w:t>B</w:t><w:sym w:font=\"宋体\" w:char=\"2460\"/><w:sym w:font=\"Wingdings\" w:char=\"F0E0\"/>"
        "<w:sym w:font=\"Arial\" w:char=\"F020\"/><w:sym w:font=\"Arial\" w:char=\"zz\"/></w:r><w:r><w:ruby><w:rubyPr/>"
        "<w:rt><w:r><w:t>hàn</w:t></w:r></w:rt><w:rubyBase><w:r><w:t>汉</w:t></w:r></w:rubyBase></w:ruby></w:r></w:p>";
    auto changes = read_docx(make_docx(tracked));
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(changes->chapters[0].html, "<p>留下补上挪走的A-B①汉（hàn）</p>");

    // A formula reads as TeX writes it: scripts, fractions, roots, large
    // operators and delimiters.
    const auto r = [](const std::string& t) { return "<m:r><m:t>" + t + "</m:t></m:r>"; };
    const std::string formula =
        "<w:p><w:r><w:t>式</w:t></w:r><m:oMath xmlns:m=\"m\"><m:sSup><m:e>" + r("x") + "</m:e><m:sup>" + r("10") +
        "</m:sup></m:sSup>" + r("+") + "<m:f><m:num>" + r("a") + "</m:num><m:den><m:rad><m:deg/><m:e>" + r("b") +
        "</m:e></m:rad></m:den></m:f><m:nary><m:naryPr><m:chr m:val=\"∑\"/></m:naryPr><m:sub>" + r("i=1") +
        "</m:sub><m:sup>" + r("n") + "</m:sup><m:e><m:d><m:dPr><m:begChr m:val=\"[\"/><m:endChr m:val=\"]\"/></m:dPr>"
        "<m:e>" + r("i") + "</m:e></m:d></m:e></m:nary><m:sSub><m:e>" + r("y") + "</m:e><m:sub>" + r("k") +
        "</m:sub></m:sSub></m:oMath></w:p>";
    auto math = read_docx(make_docx(formula));
    ASSERT_TRUE(math) << math.error();
    EXPECT_EQ(math->chapters[0].html, "<p>式x^{10}+(a)/(√(b))∑_{i=1}^n [i]y_k</p>");
}

// A table keeps its rows and cells: a cell's paragraphs are its lines, an
// empty cell stays one, a table inside a cell reads as that cell's lines, a
// picture stands where it stood; two tables one after another stay two.
TEST(DocxReader, TablesKeepTheirRowsAndCells) {
    const auto cell = [](const std::string& inner) { return "<w:tc>" + inner + "</w:tc>"; };
    const auto row = [](const std::string& cells) { return "<w:tr>" + cells + "</w:tr>"; };
    const std::string inner = "<w:tbl>" + row(cell(para("", "内甲")) + cell(para("", "内乙"))) + "</w:tbl>";
    const std::string body = para("", "表前") + "<w:tbl>" + row(cell(para("", "")) + cell(para("", "甲 &amp; 乙"))) +
                             row(cell(para("", "一") + para("", "二")) + cell(inner + para("", "图", pic("r1")))) +
                             "</w:tbl><w:tbl>" + row(cell(para("", "另")) + cell(para("", "表"))) + "</w:tbl>" + para("", "表后");
    auto doc = read_docx(make_docx(body, "", rel("r1", "media/a.png"), {{"word/media/a.png", testing::PNG_3X2}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->chapters.at(0).html,
              "<p>表前</p><table><tr><td></td><td>甲 &amp; 乙</td></tr><tr><td>一<br/>二</td><td>内甲<br/>内乙<br/>图"
              "<img src=\"media/a.png\" alt=\"\"/></td></tr></table><table><tr><td>另</td><td>表</td></tr></table><p>表后</p>");

    // A table that lays out the page reads as its paragraphs: one of a
    // single column, or one with headings in its cells (which still cut).
    const std::string column = "<w:tbl>" + row(cell(para("", "甲"))) + row(cell(para("", "乙"))) + "</w:tbl>";
    const std::string headed = "<w:tbl>" + row(cell(para("Heading1", "一")) + cell(para("", "子"))) +
                               row(cell(para("Heading1", "二")) + cell(para("", "丑"))) + "</w:tbl>";
    auto layout = read_docx(make_docx(column + headed, style("Heading1", "heading 1")));
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(chapter_titles(*layout), (Strings{"前言", "一", "二"}));
    EXPECT_EQ(layout->chapters.at(0).html, "<p>甲</p><p>乙</p>");
    EXPECT_EQ(layout->chapters.at(1).html, "<p>子</p>");
}

// Numbered paragraphs show the number the document's numbering counts for
// them, as its levels write it: chapter headings numbered by their style in
// Chinese numerals, a second level under them, a list started at nine in
// Roman numerals and two instances of its numbering that count on together
// apart from it; bullets show nothing. A crafted count is written in digits
// and a level text longer than any number's shows nothing.
TEST(DocxReader, NumberedParagraphsShowTheirNumbers) {
    auto level = [](int l, const std::string& format, const std::string& text, const std::string& more = "") {
        return "<w:lvl w:ilvl=\"" + std::to_string(l) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"" + format +
               "\"/><w:lvlText w:val=\"" + text + "\"/>" + more + "</w:lvl>";
    };
    const std::string numbering =
        "<w:numbering " + testing::DOCX_NAMESPACES + ">" + "<w:abstractNum w:abstractNumId=\"1\">" +
        level(0, "chineseCounting", "第%1章", "<w:suff w:val=\"nothing\"/>") + level(1, "decimal", "%1.%2") +
        "</w:abstractNum><w:abstractNum w:abstractNumId=\"2\">" + level(0, "bullet", "•") +
        "</w:abstractNum><w:abstractNum w:abstractNumId=\"3\">" + level(0, "upperRoman", "%1)") +
        "</w:abstractNum><w:abstractNum w:abstractNumId=\"4\">" + level(0, "lowerLetter", "%1.") +
        "</w:abstractNum><w:abstractNum w:abstractNumId=\"5\">" + level(0, "decimal", std::string(300, 'x') + "%1") +
        "</w:abstractNum><w:num w:numId=\"4\"><w:abstractNumId w:val=\"4\"/><w:lvlOverride w:ilvl=\"0\">"
        "<w:startOverride w:val=\"4000000000\"/></w:lvlOverride></w:num><w:num w:numId=\"5\">"
        "<w:abstractNumId w:val=\"5\"/></w:num><w:num w:numId=\"6\"><w:abstractNumId w:val=\"3\"/></w:num>"
        "<w:num w:numId=\"7\"><w:abstractNumId w:val=\"3\"/></w:num><w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\">"
        "<w:startOverride w:val=\"10\"/></w:lvlOverride></w:num><w:num w:numId=\"2\"><w:abstractNumId w:val=\"2\"/>"
        "</w:num><w:num w:numId=\"3\"><w:abstractNumId w:val=\"3\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride "
        "w:val=\"9\"/></w:lvlOverride></w:num></w:numbering>";
    auto numbered_style = [](const std::string& id, const std::string& name, int l) {
        return "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"><w:name w:val=\"" + name +
               "\"/><w:pPr><w:numPr><w:ilvl w:val=\"" + std::to_string(l) +
               "\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr></w:style>";
    };
    auto item = [](const std::string& num, const std::string& text) {
        return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" + num +
               "\"/></w:numPr></w:pPr><w:r><w:t>" + text + "</w:t></w:r></w:p>";
    };
    const std::string body = para("Heading1", "渡口") + para("", "江水东流。") + para("Heading1", "山路") +
                             para("Heading2", "石碑") + item("3", "甲项") + item("3", "乙项") + item("2", "丙项") +
                             item("0", "丁项") + item("4", "戊项") + item("5", "己项") +
                             item("6", "庚项") + item("7", "辛项");
    const std::string styles = numbered_style("Heading1", "heading 1", 0) + numbered_style("Heading2", "heading 2", 1);
    auto doc = read_docx(make_docx(body, styles,
                                   "<Relationship Id=\"rN\" Type=\"http://x/relationships/numbering\" "
                                   "Target=\"numbering.xml\"/>",
                                   {{"word/numbering.xml", numbering}}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), (Strings{"第十章渡口", "第十一章山路"}));
    ASSERT_EQ(doc->chapters.size(), 2u);
    EXPECT_EQ(doc->chapters[1].html, "<h2>十一.1 石碑</h2><p>IX) 甲项</p><p>X) 乙项</p><p>丙项</p><p>丁项</p>"
              "<p>4000000000. 戊项</p><p>己项</p><p>I) 庚项</p><p>II) 辛项</p>");
}

struct LevelCase {
    const char* name;
    std::string body;
    Strings titles;
    std::vector<std::int64_t> levels;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class DocxLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DocxLevels, CutsAtTheChosenHeadingLevels) {
    const std::string styles = style("Heading1", "heading 1") + style("Heading2", "heading 2") +
                               style("Heading3", "Heading 3") + style("a1", "一级标题") + style("b2", "标题2") +
                               style("2", "标题") + style("TOC1", "toc 1") + style("Outline", "x", "0");
    auto based = [](const std::string& id, const std::string& base) {
        return "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"><w:name w:val=\"" + id +
               "\"/><w:basedOn w:val=\"" + base + "\"/></w:style>";
    };
    const std::string bases = based("Chapter", "Heading2") + based("Loop1", "Loop2") + based("Loop2", "Loop1");
    const std::string big = "<w:style w:type=\"paragraph\" w:styleId=\"Big\"><w:name w:val=\"Big\"/><w:rPr>"
                            "<w:sz w:val=\"40\"/></w:rPr></w:style>";
    auto doc = read_docx(make_docx(GetParam().body, styles + bases + big));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(chapter_titles(*doc), GetParam().titles);
    std::vector<std::int64_t> levels;
    for (const auto& c : doc->chapters) levels.push_back(c.level);
    EXPECT_EQ(levels, GetParam().levels);
}

// A paragraph whose runs set its size and weight.
std::string sized(const std::string& text, int half_points, bool bold) {
    return "<w:p><w:r><w:rPr>" + std::string(bold ? "<w:b/>" : "<w:b w:val=\"0\"/>") + "<w:sz w:val=\"" +
           std::to_string(half_points) + "\"/></w:rPr><w:t>" + text + "</w:t></w:r></w:p>";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DocxLevels,
    ::testing::Values(
        // Without headings by style or outline level, short paragraphs set
        // clearly larger than the body text (by their runs, or by a style
        // of no heading name) are headings, ranked by size; bold text of
        // the body's size is no heading.
        LevelCase{"large_bold_runs",
                  sized("春日", 36, true) + para("", "甲甲甲甲甲") + sized("小节", 28, true) + para("", "乙乙乙") +
                      sized("夏夜", 36, true) + para("", "丙丙丙丙"),
                  {"春日", "夏夜"}, {1, 1}},
        LevelCase{"large_style", para("Big", "卷一") + para("", "正文正文正文") + para("Big", "卷二") + para("", "正文正文"),
                  {"卷一", "卷二"}, {1, 1}},
        LevelCase{"bold_body_size", sized("注意", 20, true) + para("", "正文正文正文正文") + sized("提示", 20, true),
                  {"正文"}, {1}},
        LevelCase{"one_h1_many_h2",
                  para("Heading1", "书名") + para("", "引言") + para("Heading2", "甲") + para("", "a") +
                      para("Heading2", "乙"),
                  {"前言", "甲", "乙"}, {1, 1, 1}},
        // The same a level lower, as a converter writes a document whose
        // first heading style has outline level 2.
        LevelCase{"one_h2_many_h3",
                  para("Heading2", "书名") + para("", "引言") + para("Heading3", "甲") + para("", "a") +
                      para("Heading3", "乙"),
                  {"前言", "甲", "乙"}, {1, 1, 1}},
        LevelCase{"one_h1_one_h2", para("Heading1", "上") + para("", "x") + para("Heading2", "下") + para("", "y"),
                  {"上", "下"}, {1, 1}},
        LevelCase{"h3_only", para("Heading3", "一") + para("", "x") + para("Heading3", "二"), {"一", "二"}, {1, 1}},
        LevelCase{"chinese_style_names",
                  para("a1", "卷一") + para("b2", "第一章") + para("2", "第二章") + para("a1", "卷二"),
                  {"卷一", "第一章", "第二章", "卷二"}, {1, 2, 2, 1}},
        LevelCase{"outline_level_and_toc_style",
                  para("TOC1", "目录里的一行") + para("Outline", "甲") + para("", "x") + para("Outline", "乙"),
                  {"甲", "乙"}, {1, 1}},
        LevelCase{"toc_field_paragraph",
                  "<w:p><w:r><w:instrText>TOC \\o \"1-3\"</w:instrText></w:r><w:r><w:t>目录</w:t></w:r></w:p>" +
                      para("Heading1", "甲") + para("Heading1", "乙"),
                  {"甲", "乙"}, {1, 1}},
        // A contents field over several paragraphs, as a converter writes
        // one under a heading of its own: the heading and every line go.
        LevelCase{"toc_field_over_several_paragraphs",
                  para("Heading1", "Table of Contents") +
                      "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> TOC \\h </w:instrText>"
                      "</w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>甲</w:t></w:r></w:p>" +
                      para("", "乙") + "<w:p><w:r><w:t>丙</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>" +
                      para("", "书名页") + para("Heading1", "甲") + para("", "x") + para("Heading1", "乙") +
                      para("Heading1", "丙"),
                  {"前言", "甲", "乙", "丙"}, {1, 1, 1, 1}},
        // One that never ends (a damaged document) leaves out nothing after it.
        LevelCase{"toc_field_that_never_ends",
                  "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> TOC </w:instrText></w:r>"
                  "</w:p>" +
                      para("Heading1", "甲") + para("", "x") + para("Heading1", "乙"),
                  {"甲", "乙"}, {1, 1}},
        LevelCase{"style_based_on_a_heading",
                  para("Chapter", "甲") + para("Loop1", "基于自身的样式") + para("Chapter", "乙"), {"甲", "乙"},
                  {1, 1}},
        LevelCase{"no_heading", para("", "只是一段"), {"正文"}, {1}},
        LevelCase{"empty", "", {"正文"}, {1}}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// Pictures drawn or, as older documents do, shown through a VML shape.
TEST(DocxReader, PicturesResolveInsideTheArchiveWithWarnings) {
    // Each picture takes what its drawing (or VML shape) says it shows.
    const std::string vml = "<w:r><w:pict><v:shape alt=\"旧式图\"><v:imagedata r:id=\"r1\" o:title=\"\"/></v:shape></w:pict></w:r>";
    const std::string described = "<w:r><w:drawing><wp:inline xmlns:wp=\"wp\"><wp:docPr id=\"1\" name=\"图片 1\" "
                                  "descr=\"乙 &amp; &quot;图&quot;\"/><a:blip r:embed=\"r2\"/></wp:inline></w:drawing></w:r>";
    const std::string body = para("", "图", pic("r1") + described + vml) + para("", "", pic("r3")) +
                             para("", "", pic("r4") + pic("missing") + pic("r5") + pic("r6")) +
                             para("", "", pic("r7") + pic("r7"));
    const std::string rels = rel("r1", "../media/a.png") + rel("r2", "/word/media/b.JPG") +
                             rel("r3", "..\\..\\..\\..\\etc\\hostname") + rel("r4", " ./ ") +
                             rel("r5", "media/c.tif") + rel("r6", "media/empty.png") +
                             rel("r7", "media/script.png");
    auto doc = read_docx(make_docx(body, "", rels,
                                   {{"word/media/a.png", testing::PNG_3X2},
                                    {"word/media/b.JPG", testing::JPEG_3X2},
                                    {"word/media/c.tif", std::string("II*\0C", 5)},
                                    {"word/media/empty.png", ""},
                                    {"word/media/script.png", std::string("\x89PNG\r\n\x1A\n", 8) + "#!/bin/sh"}}));
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->images.size(), 2u);
    EXPECT_EQ(doc->images[0].name, "media/a.png");
    EXPECT_EQ(doc->images[1].name, "word/media/b.JPG");
    EXPECT_EQ(doc->images[1].ext, "jpg");  // what it is, named by its content
    EXPECT_EQ(doc->images[1].mime, "image/jpeg");
    EXPECT_EQ(doc->chapters.at(0).html,
              "<p>图</p><p><img src=\"media/a.png\" alt=\"\"/></p><p><img src=\"word/media/b.JPG\" "
              "alt=\"乙 &amp; &quot;图&quot;\"/></p><p><img src=\"media/a.png\" alt=\"旧式图\"/></p>");
    EXPECT_EQ(doc->warnings, (Strings{"文档里没有识别到标题样式，整篇作为一章", "图片读取失败：etc/hostname",
                                      "图片关系 r4 的目标路径无效", "找不到图片关系：missing",
                                      "图片已跳过：media/c.tif（不支持 TIFF 图片（电子书阅读器不显示这种格式））",
                                      "图片读取失败：media/empty.png",
                                      "图片已跳过：media/script.png（PNG 图片已损坏或不完整，读不出尺寸）"}));
}

TEST(DocxReader, BrokenDocumentsStopWithAClearMessage) {
    const std::string good = make_docx(para("", "x"));
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;  // prefix
    };
    const Case cases[] = {
        {"not a zip", "hello", "不是有效的 Word 文档（.docx）"},
        {"truncated", good.substr(0, good.size() / 2), "不是有效的 Word 文档（.docx）"},
        {"no document part", make_zip({{"word/styles.xml", "<w:styles/>"}}), "不是有效的 Word 文档（.docx）"},
        {"malformed", make_zip({{"word/document.xml", "<w:document><w:body><w:p></w:body>"}}),
         "Word 文档内容解析失败：第 1 行："},
        {"bomb", make_zip({{"word/document.xml", std::string(65 << 20, ' ')}}),
         "Word 文档超出安全限制：word/document.xml：压缩比超过 300:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = read_docx(c.bytes);
        ASSERT_FALSE(doc);
        EXPECT_TRUE(doc.error().starts_with(c.message)) << doc.error();
    }
}

TEST(DocxHelpers, TocStylesAndTitleRepeats) {
    EXPECT_TRUE(is_toc_style("TOC1", ""));
    EXPECT_TRUE(is_toc_style("x", "TOC Heading"));
    EXPECT_TRUE(is_toc_style("x", "目录\u30002"));
    EXPECT_TRUE(is_toc_style("x", "Table Of Contents"));
    EXPECT_FALSE(is_toc_style("Heading1", "heading 1"));
    EXPECT_FALSE(is_toc_style("toc10", ""));

    std::unordered_map<std::string, std::string> rels;
    std::vector<ImportedImage> images;
    Strings warnings;
    auto archive = Archive::open(make_zip({{"x", "y"}}));
    ASSERT_TRUE(archive);
    DocxImages pics{*archive, rels, images, {}, {}, warnings};
    auto p = [](std::string text, std::optional<std::uint32_t> level = std::nullopt) {
        DocxParagraph d;
        d.text = std::move(text);
        d.heading_level = level;
        return d;
    };
    EXPECT_EQ(docx_chapter_html("第一章", {p(" "), p("第一章"), p("第一章")}, pics), "<p>第一章</p>");
    EXPECT_EQ(docx_chapter_html("第一章 开始", {p("开始"), p("A & B", 2), p("深", 9)}, pics),
              "<h2>A &amp; B</h2><h6>深</h6>");
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace kordo::core
