/*
 * Checks the builders that turn a book and its table of contents into package files: the contents
 * tree, the NCX, the cover page, the OPF, the encryption list and the language tag. Tree results
 * are compared as indices into the entry list, while the XML is searched for exact fragments, so a
 * change of whitespace or attribute order in a writer can fail a test. No test leaves state behind
 * for another.
 */
#include "epub-core/src/epub_package.hpp"

#include <gtest/gtest.h>

#include "epub-core/src/chapter.hpp"
#include "epub-core/tests/epub_test_util.hpp"

namespace kordo::core {
namespace {

using kordo::testing::contains;
using kordo::testing::well_formed_xml;

// The id doubles as the title and as the file name, so entry("A", 1) is labelled A and points at
// text/A.xhtml. Level comes before parent here, the reverse of their order in TocEntry.
TocEntry entry(std::string id, std::int64_t level, std::optional<std::string> parent = std::nullopt) {
    return TocEntry{id, "text/" + id + ".xhtml", id, std::move(parent), level};
}

TEST(EpubPackage, TocTreeNesting) {
    struct Case {
        const char* name;
        std::vector<TocEntry> entries;
        std::vector<std::size_t> roots;
        std::vector<std::vector<std::size_t>> children;
        std::size_t depth;
    };
    // Roots and children hold positions in entries, with one child list per entry. A usable parent
    // wins over the level; otherwise an entry deeper than level 1 goes under the latest level 1
    // entry, or becomes a root if there is none. Hence C at level 3 with parent "nope" sits beside
    // B under A (depth 2), while C naming B makes three tiers. An empty list still has depth 1.
    const Case cases[] = {
        {"level rule", {entry("A", 1), entry("B", 2), entry("C", 1)}, {0, 2}, {{1}, {}, {}}, 2},
        {"level 2 before any level 1", {entry("A", 2), entry("B", 1)}, {0, 1}, {{}, {}}, 1},
        {"self parent and unknown parent fall back to level",
         {entry("A", 1), entry("B", 2, "B"), entry("C", 3, "nope")}, {0}, {{1, 2}, {}, {}}, 2},
        {"parent later in the list", {entry("B", 2, "C"), entry("C", 1)}, {1}, {{}, {0}}, 2},
        {"cycle placed by level", {entry("A", 1, "B"), entry("B", 2, "A")}, {0}, {{1}, {}}, 2},
        {"three deep", {entry("A", 1), entry("B", 2), entry("C", 3, "B")}, {0}, {{1}, {2}, {}}, 3},
        {"empty", {}, {}, {}, 1},
    };
    for (const auto& c : cases) {
        TocTree t = build_toc_tree(c.entries);
        EXPECT_EQ(t.roots, c.roots) << c.name;
        EXPECT_EQ(t.children, c.children) << c.name;
        EXPECT_EQ(t.depth, c.depth) << c.name;
    }
}

// A parent chain thousands of links long (which a tree edit or an import may
// carry in) is listed no deeper than the bound: entries past it become their
// parent's siblings, and the lists and their indentation stay small.
TEST(EpubPackage, DeepParentChainsAreFlattenedAtTheBound) {
    std::vector<TocEntry> chain;
    for (int i = 0; i < 5000; ++i) {
        // Entry i names entry i - 1 as its parent and only c0 has none. The optional type is
        // spelled out because a string and nullopt share no common type in a conditional.
        chain.push_back(entry("c" + std::to_string(i), i + 1,
                              i ? std::optional<std::string>("c" + std::to_string(i - 1)) : std::nullopt));
    }
    // A chain that runs into a loop is placed by level, as a loop is.
    chain.push_back(entry("x", 2, "y"));
    // y and z name each other, and x leads into that loop without being part of it.
    chain.push_back(entry("y", 2, "z"));
    chain.push_back(entry("z", 2, "y"));
    const TocTree t = build_toc_tree(chain);
    EXPECT_EQ(t.depth, static_cast<std::size_t>(MAX_CHAPTER_DEPTH));
    EXPECT_EQ(t.roots, std::vector<std::size_t>{0});
    std::size_t listed = t.roots.size();
    for (const auto& c : t.children) listed += c.size();
    // Roots and child lists together must add up to 5003 entries, so flattening may not drop one
    // or list one twice.
    EXPECT_EQ(listed, chain.size());
    // Entry 63 is the deepest link; the rest hang beside entry 63 under entry 62.
    EXPECT_EQ(t.children[62].size(), 5000u - 63);
    // Entry 1 is here through its parent link; x, y and z are here by level, since c0 is the only
    // level 1 entry in the list. The positions 62 and 63 above hold while the depth bound is 64,
    // as entry 0 stands at depth 1.
    EXPECT_EQ(t.children[0], (std::vector<std::size_t>{1, 5000, 5001, 5002}));

    EpubBook book;
    book.title = "深";
    const std::string ncx = build_toc_ncx(book, chain, std::nullopt, "id-1");
    EXPECT_TRUE(well_formed_xml(ncx));
    EXPECT_LT(ncx.size(), chain.size() * 1024);  // each entry a bounded indent
}

TEST(EpubPackage, NcxPlayOrderAndCover) {
    EpubBook book;
    book.title = "A<&";
    const std::vector<TocEntry> toc = {entry("A", 1), entry("B", 2), entry("C", 1)};
    const std::string plain = build_toc_ncx(book, toc, std::nullopt, "id-1");
    // B's navPoint opens before A's closes, which proves real nesting; numbering runs depth first,
    // so B is 2 and C is 3.
    EXPECT_TRUE(contains(plain, "<navPoint id=\"ch-0001\" playOrder=\"1\">\n"
                                "      <navLabel><text>A</text></navLabel>\n"
                                "      <content src=\"text/A.xhtml\"/>\n"
                                "      <navPoint id=\"ch-0002\" playOrder=\"2\">\n"))
        << plain;
    EXPECT_TRUE(contains(plain, "<navPoint id=\"ch-0003\" playOrder=\"3\">"));
    EXPECT_TRUE(contains(plain, "dtb:depth\" content=\"2\""));
    EXPECT_TRUE(contains(plain, "<docTitle><text>A&lt;&amp;</text></docTitle>"));
    EXPECT_TRUE(contains(plain, "<docAuthor><text>未知作者</text></docAuthor>"));
    EXPECT_TRUE(well_formed_xml(plain));

    // The cover takes play order 1 and moves the chapters along by one, but their ids keep their
    // own count: ch-0003 now plays fourth.
    const std::string with_cover = build_toc_ncx(book, toc, CoverPageItem{"text/cover.xhtml", "封面页"}, "id-1");
    EXPECT_TRUE(contains(with_cover, "<navPoint id=\"cover\" playOrder=\"1\">"));
    EXPECT_TRUE(contains(with_cover, "<navPoint id=\"ch-0003\" playOrder=\"4\">"));
}

TEST(EpubPackage, CoverPageLanguageAndAuthor) {
    // A language of spaces alone counts as none and gives zh-CN, and an empty author or
    // introduction leaves out its whole element.
    const std::string page = build_cover_xhtml("书", "", "", "  ", "../images/cover.png");
    EXPECT_TRUE(contains(page, "xml:lang=\"zh-CN\" lang=\"zh-CN\">"));
    EXPECT_FALSE(contains(page, "cover-author"));
    EXPECT_FALSE(contains(page, "cover-intro"));
    EXPECT_TRUE(well_formed_xml(page));
    // The author is tested for content but written as given, with its outer spaces.
    EXPECT_TRUE(contains(build_cover_xhtml("书", " 某 ", "", "en", "x"), "<h2 class=\"cover-author\"> 某 </h2>"));
}

TEST(EpubPackage, SeriesWithoutPositionAndEncryption) {
    EpubBook book;
    // A series name without a position still writes the collection and the calibre series, but
    // neither form of index.
    book.series_name = "S";
    // The ISBN is trimmed before it joins the urn:isbn: prefix, and a publisher of spaces alone is
    // left out.
    book.isbn = " 978 ";
    book.publisher = "  ";
    const std::vector<TocEntry> toc;
    const std::optional<CoverImageItem> no_cover;
    const std::optional<CoverPageItem> no_page;
    const std::vector<ImageItem> images;
    const std::vector<EmbeddedFont> fonts;
    const EpubWriteOptions options;
    const std::string opf = build_content_opf(book, {toc, no_cover, no_page, images, fonts, options, "id", 1});
    EXPECT_TRUE(contains(opf, "belongs-to-collection"));
    EXPECT_TRUE(contains(opf, "<meta name=\"calibre:series\" content=\"S\"/>"));
    EXPECT_FALSE(contains(opf, "group-position"));
    EXPECT_FALSE(contains(opf, "series_index"));
    EXPECT_FALSE(contains(opf, "dc:publisher"));
    EXPECT_TRUE(contains(opf, "<dc:identifier id=\"isbn\">urn:isbn:978</dc:identifier>"));
    EXPECT_FALSE(contains(opf, "<guide>"));
    EXPECT_TRUE(well_formed_xml(opf));

    // The last field decides whether a font is listed, so only a.ttf appears. Its URI starts at
    // the archive root, hence the OEBPS/fonts/ prefix.
    const std::string enc = build_encryption_xml({{"a.ttf", "A", "font/ttf", {}, "", true},
                                                  {"b.ttf", "B", "font/ttf", {}, "", false}});
    EXPECT_TRUE(contains(enc, "<enc:CipherReference URI=\"OEBPS/fonts/a.ttf\"/>"));
    EXPECT_FALSE(contains(enc, "b.ttf"));
    EXPECT_TRUE(well_formed_xml(enc));
}

// Checkers accept only well-formed language tags; the common locale spelling
// is mended, anything else leaves the default to the writer.
TEST(EpubLanguage, WellFormedTagsOnly) {
    // The refused rows each break one rule: letters outside ASCII, an inner space, an empty subtag
    // in the middle or at the end, a leading digit, a subtag over eight characters, a control
    // character.
    const struct {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {" zh-CN ", "zh-CN"}, {"zh_CN", "zh-CN"}, {"en", "en"}, {"zh-Hans-CN", "zh-Hans-CN"}, {"i-klingon", "i-klingon"},
        {"", std::nullopt}, {"中文", std::nullopt}, {"zh CN", std::nullopt}, {"zh--CN", std::nullopt},
        {"zh-", std::nullopt}, {"1zh", std::nullopt}, {"toolongtag", std::nullopt}, {"zh\x01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(epub_language(c.in), c.out) << c.in;
    // The same rule seen through a writer: zh_TW is mended to zh-TW, while a tag that can't be
    // mended falls back to zh-CN.
    EXPECT_TRUE(contains(build_cover_xhtml("t", "", "", "zh_TW", "a.jpg"), "xml:lang=\"zh-TW\" lang=\"zh-TW\""));
    EXPECT_TRUE(contains(build_cover_xhtml("t", "", "", "中文", "a.jpg"), "xml:lang=\"zh-CN\" lang=\"zh-CN\""));
}

}  // namespace
}  // namespace kordo::core
