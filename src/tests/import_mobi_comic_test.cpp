// The MOBI and comic imports through `kordo invoke`: a MOBI written by an
// independent converter, hostile MOBIs, comic ZIPs built here, the comic
// page's source extraction and its slice commit.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/epub_test_util.hpp"
#include "epub-core/tests/pdf_test_util.hpp"
#include "epub-core/tests/zip_test_util.hpp"
#include "src/tests/import_test_util.hpp"

namespace kordo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

// Made once with ebook-convert 6.13 (Debian's calibre) from a three-chapter
// HTML page with one picture and a cover: a plain MOBI, a joint one with a
// KF8 (AZW3) part behind the MOBI part, and a KF8-only book named .mobi.
fs::path mobi_fixture(const char* name) {
    // The fixtures belong to epub-core's tests, so the path climbs three levels from this
    // program's own fixture folder and goes down again.
    return fs::path(KORDO_TEST_FIXTURES) / ".." / ".." / ".." / "epub-core" / "tests" / "fixtures" / "mobi" / name;
}

// `options` goes in as raw JSON, and the key is left out when it is empty. Previews pass nothing;
// commits pass at least "{}".
std::string args(const fs::path& path, const std::string& options = "") {
    return R"({"sourcePath":)" + q(path.string()) + (options.empty() ? "" : R"(,"options":)" + options) + "}";
}

// Without a key the array's items are taken as strings, as for warnings; with one, that field is
// taken from each object, as for the titles of chapters. Order is kept, so a comparison checks it
// as well.
std::vector<std::string> texts(const json::Value& array, std::string_view key = {}) {
    std::vector<std::string> out;
    for (const auto& v : array.array) out.push_back(key.empty() ? v.string : at(v, key).string);
    return out;
}

// Shared by the preview and the commit tests, so both are held to the same titles in the same
// order.
const std::vector<std::string> MOBI_CHAPTERS = {"第一章 雾中抵达", "第二章 灯塔", "第三章 归途"};

// Adds nothing to the base; it only gives these tests a suite of their own, with a box and a
// library for each test.
class MobiComicImport : public ImportLibrary {};

TEST_F(MobiComicImport, ConverterMobiPreviews) {
    // The three layouts carry the same book, so one set of expectations serves them all: which
    // part of the file the text was read from may not show in the answer.
    for (const char* name : {"wugang.mobi", "wugang-joint.mobi", "wugang-kf8.mobi"}) {
        SCOPED_TRACE(name);
        auto r = box.invoke("import_mobi_preview", args(mobi_fixture(name)));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const json::Value v = r.json();
        EXPECT_EQ(at(v, "fileName").string, name);
        EXPECT_EQ(at(v, "kind").string, "mobi");
        EXPECT_EQ(at(v, "title").string, "雾港纪事");
        EXPECT_EQ(at(v, "author").string, "沈青禾");
        EXPECT_EQ(at(v, "publisher").string, "山海出版社");
        EXPECT_EQ(at(v, "isbn").string, "9787111111111");
        // Only the day is compared; what may follow it is not pinned down.
        EXPECT_TRUE(at(v, "date").string.starts_with("2024-05-01")) << at(v, "date").string;
        EXPECT_NE(at(v, "description").string.find("一部关于雾港的短篇小说。"), std::string::npos);
        EXPECT_EQ(at(v, "language").string, "zh-CN");
        EXPECT_EQ(texts(at(v, "chapters"), "title"), MOBI_CHAPTERS);
        // The preview text joins paragraphs with a line break and begins after the chapter's
        // heading, which is already given as its title.
        EXPECT_EQ(at(at(v, "chapters").array.at(1), "preview").string,
                  "灯塔的守望人已经三年没有见过陌生人。\n他把一盏煤油灯递给林舟。");
        EXPECT_EQ(at(v, "images").uint_value, 3u);  // the picture, the cover and its thumbnail
        EXPECT_TRUE(at(v, "warnings").array.empty());
    }
}

TEST_F(MobiComicImport, ConverterMobiCommitsWithItsCover) {
    auto r = box.invoke("import_mobi_commit", args(mobi_fixture("wugang.mobi"), "{}"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The whole sequence is compared, so a step added, dropped or moved shows up here. The numbers
    // count steps begun from 0, which is why the last one reads 2/3.
    EXPECT_EQ(progress(r), (std::vector<std::string>{"read 0/3 读取文件", "parse 1/3 解析到 3 章、3 张图片",
                                                    "write 2/3 写入数据库"}));
    const json::Value payload = at(r.json(), "payload");
    EXPECT_EQ(at(payload, "kind").string, "mobi");
    EXPECT_EQ(at(payload, "images").uint_value, 3u);
    const store::Book b = book(at(payload, "bookId").string);
    EXPECT_EQ(b.title, "雾港纪事");
    EXPECT_EQ(b.author, "沈青禾");
    EXPECT_EQ(b.publisher, "山海出版社");
    std::vector<std::string> titles;
    for (const auto& c : chapters(b.id)) titles.push_back(c.title);
    EXPECT_EQ(titles, MOBI_CHAPTERS);

    // The converter's cover record: an asset of its own, pointed at by the book.
    ASSERT_TRUE(b.cover_asset_id);
    auto conn = db();
    // The result is tested twice: once for the query having run, and once for a row having been
    // found.
    auto cover = conn.query_row<std::string>("SELECT kind FROM assets WHERE id = ?1",
                                             [](const store::Statement& s) { return s.text(0); }, *b.cover_asset_id);
    ASSERT_TRUE(cover && *cover);
    EXPECT_EQ(**cover, "cover");
    // The converter's thumbnail has the cover's very bytes: stored once.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE rel_path LIKE 'assets/%.jpg'"), 2);
}

// Hostile files: each refused with its message, nothing stored.
TEST_F(MobiComicImport, BrokenFilesStoreNothing) {
    // A PalmDB header made by hand. Bytes 60 to 67 hold type and creator, the record count ends at
    // byte 77, and from 78 on each record has 8 bytes that begin with a big-endian 32-bit offset.
    // Byte 81 is thus the low byte of record 0's offset and gives 100; byte 88 is the third byte
    // of record 1's offset and gives 1 × 256.
    std::string mobi(200, '\0');
    mobi.replace(60, 8, "BOOKMOBI");
    mobi[77] = 2;
    mobi[78 + 3] = 100;  // record 0 at 100
    mobi[78 + 8 + 2] = 1;  // record 1 at 256, past the end
    // At 300 bytes both offsets, 100 and 256, lie inside the file, so the record check passes and
    // reading gets as far as the compression field. That field is the first two bytes of record 0,
    // hence positions 100 and 101.
    std::string huff = mobi;
    huff.resize(300);
    huff[100] = 0x44;
    huff[101] = 0x48;  // compression "DH"
    // The entry really holds 4096 bytes but declares 0x7FFFFFFF, one byte short of 2 GiB. The
    // limit is thus exceeded by what the archive claims and not by what it contains.
    const std::string lying = [] {
        std::string z = make_zip({{"p1.jpg", std::string(4096, 'a')}});
        patch_declared_sizes(z, 0x7FFFFFFF);
        return z;
    }();
    struct Case {
        const char* file;
        std::string bytes;
        const char* command;
        const char* message;
    };
    // The messages are prefixes, since some go on with details. The last archive is sound, but
    // everything in it is what macOS adds beside the real files, and none of that counts as a
    // page.
    const Case cases[] = {
        {"bad.mobi", mobi, "import_mobi_commit", "MOBI 记录 0 偏移越界"},
        {"huff.mobi", huff, "import_mobi_commit",
         "暂不支持 HuffDIC 高压缩格式的 MOBI/AZW 文件，请先用 Calibre 转为 EPUB 或标准 MOBI"},
        {"text.zip", "not a zip", "import_comic_commit", "不是有效的 ZIP（漫画）文件："},
        {"bomb.zip", lying, "import_comic_commit", "漫画压缩包超出安全限制：p1.jpg："},
        {"mac.zip", make_zip({{"__MACOSX/._p1.jpg", "x"}, {".DS_Store", "x"}}), "import_comic_commit",
         "ZIP 里没有找到图片文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path p = box.dir() / c.file;
        write_file(p, c.bytes);
        // Each file goes straight to a commit without a preview, so the commit has to make these
        // checks itself.
        auto r = box.invoke(c.command, args(p, "{}"));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.code(), "parse");
        EXPECT_TRUE(r.message().starts_with(c.message)) << r.message();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
    // The folder may be absent or present and empty; either way no book folder was left behind.
    EXPECT_FALSE(fs::exists(box.data_dir() / "books") && !fs::is_empty(box.data_dir() / "books"));
}

TEST_F(MobiComicImport, ComicZipPreviewsAndCommitsPagesInOrder) {
    // The text added after each picture makes its bytes, and so its hash, unique. Stored pictures
    // are named by their hash, and equal ones would be stored once, which would hide a mix-up of
    // pages. The added bytes neither make a picture unusable nor get trimmed.
    const std::string p1 = JPEG_3X2 + "page one";
    const fs::path zip = box.dir() / "雾港.zip";
    const std::string ten = PNG_3X2 + "ten";
    const std::string two = JPEG_3X2 + "two";
    const std::string quoted = GIF_3X2 + " quoted";
    // The entries are deliberately out of order. Numbers in names must sort by value, giving p1,
    // p2, p10 where plain text order would give p1, p10, p2. The `__MACOSX` entry is dropped
    // although its name ends in .jpg, so five entries make four pages.
    write_file(zip, make_zip({{"vol/p10.png", ten}, {"vol/p2.jpg", two}, {"vol/p1.jpg", p1},
                              {"__MACOSX/vol/._p1.jpg", "fork"}, {"vol/a\"b&c.gif", quoted}}));
    auto pv = box.invoke("import_comic_preview", args(zip));
    ASSERT_EQ(pv.exit_code, 0) << pv.out;
    const json::Value v = pv.json();
    EXPECT_EQ(at(v, "kind").string, "comic");
    EXPECT_EQ(at(v, "title").string, "雾港");
    EXPECT_EQ(at(v, "author").string, core::FALLBACK_AUTHOR);
    // Pages are titled by their position after sorting; the file names in the archive do not
    // appear.
    EXPECT_EQ(texts(at(v, "chapters"), "title"),
              (std::vector<std::string>{"第 1 页", "第 2 页", "第 3 页", "第 4 页"}));
    EXPECT_EQ(at(v, "images").uint_value, 4u);

    auto r = box.invoke("import_comic_commit", args(zip, R"({"bookTitle":"雾港画集"})"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(at(r.json(), "message").string, "已导入 4 页（4 张图片）");
    const json::Value payload = at(r.json(), "payload");
    EXPECT_EQ(at(payload, "kind").string, "comic");
    const store::Book b = book(at(payload, "bookId").string);
    EXPECT_EQ(b.title, "雾港画集");
    const auto rows = chapters(b.id);
    ASSERT_EQ(rows.size(), 4u);
    // Every page points at its stored picture, the quoted name included.
    const std::vector<std::string> contents = {quoted, p1, two, ten};  // a"b&c, p1, p2, p10
    const std::vector<std::string> exts = {"gif", "jpg", "jpg", "png"};
    for (std::size_t i = 0; i < 4; ++i) {
        // A stored name is the first 12 hex digits of the content's SHA-256 plus the extension, so
        // the test can work out each name from the bytes it put in.
        const std::string rel = "assets/" + core::sha256_hex(contents[i]).substr(0, 12) + "." + exts[i];
        // Neither the quote nor the ampersand of `a"b&c.gif` can break this markup: the source is
        // built from the hash and the alternative text from the page number.
        EXPECT_EQ(rows[i].content_html, "<p><img src=\"" + rel + "\" alt=\"第 " + std::to_string(i + 1) + " 页\"/></p>");
        EXPECT_EQ(read_file(box.data_dir() / "books" / b.id / rel), contents[i]);
    }
    auto conn = db();
    auto cover = conn.query_row<std::string>("SELECT rel_path FROM assets WHERE id = ?1",
                                             [](const store::Statement& s) { return s.text(0); }, *b.cover_asset_id);
    ASSERT_TRUE(cover && *cover);
    // The cover is the first page in sorted order, the GIF, and not p10, which comes first in the
    // archive.
    EXPECT_EQ(**cover, "assets/" + core::sha256_hex(quoted).substr(0, 12) + ".gif");
}

// A comic's first page is its cover too. Another cover chosen later leaves
// that page its picture: it is listed with the book's pictures and every
// export finds it.
TEST_F(MobiComicImport, ANewCoverLeavesTheFirstPageItsPicture) {
    // The endings differ so that the pages and the later cover are three distinct pictures.
    const std::string p1 = JPEG_3X2 + "page one", p2 = PNG_3X2 + "page two";
    const fs::path zip = box.dir() / "c.zip";
    write_file(zip, make_zip({{"p1.jpg", p1}, {"p2.png", p2}}));
    auto r = box.invoke("import_comic_commit", args(zip, "{}"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value imported = r.json();
    const std::string id = at(at(imported, "payload"), "bookId").string;
    const fs::path cover = box.dir() / "new-cover.png";
    write_file(cover, PNG_3X2 + "new cover");
    auto set = box.invoke("set_cover", R"({"bookId":")" + id + R"(","imagePath":)" + q(cover.string()) + "}");
    ASSERT_EQ(set.exit_code, 0) << set.out << set.err;

    const std::string first = "assets/" + core::sha256_hex(p1).substr(0, 12) + ".jpg";
    auto listed = box.invoke("list_book_assets", R"({"bookId":")" + id + R"("})");
    ASSERT_EQ(listed.exit_code, 0) << listed.out;
    const json::Value pictures_listed = listed.json();
    // Three pictures belong to the book by now, but two are listed. The next check makes sure that
    // the first page, which had also been the cover, is one of them.
    EXPECT_EQ(texts(pictures_listed, "relPath").size(), 2u);
    EXPECT_NE(listed.out.find(first), std::string::npos) << listed.out;

    for (const char* format : {"epub", "azw3", "mobi"}) {
        SCOPED_TRACE(format);
        const fs::path out = box.dir() / (std::string("c.") + format);
        auto e = box.invoke(std::string("export_") + format,
                            R"({"bookId":")" + id + R"(","outPath":)" + q(out.string()) + "}");
        ASSERT_EQ(e.exit_code, 0) << e.out << e.err;
        const json::Value answer = e.json();
        for (const auto& w : at(at(answer, "payload"), "warnings").array) {
            // An export that lacks a picture still succeeds and says so only in a warning, so the
            // exit code alone would prove nothing. "找不到" is the wording for something not found.
            EXPECT_EQ(w.string.find("找不到"), std::string::npos) << w.string;
        }
        // Only the EPUB is a ZIP whose entries can be counted; for the other two formats the
        // absence of such a warning has to do.
        if (std::string_view(format) != "epub") continue;
        std::size_t pictures = 0;
        // The comparison adds 1 for an entry in the picture folder and 0 for any other.
        for (const auto& entry : read_zip(out)) pictures += entry.name.starts_with("OEBPS/images/");
        EXPECT_EQ(pictures, 3u);  // the new cover and both pages
    }
}

// The page files' folder is the data folder's own: a link at its name, which
// would receive the pages and have the sweep of stale calls remove folders
// where it leads, is refused in words.
TEST_F(MobiComicImport, APageFolderThatIsALinkIsRefused) {
    const fs::path zip = box.dir() / "c.zip";
    write_file(zip, make_zip({{"p1.jpg", JPEG_3X2}}));
    const fs::path outside = box.dir() / "outside";
    // Thirty-two hex digits are the form of an extraction's folder name, so a sweep that followed
    // the link would take this folder for one of its own.
    const fs::path stale = outside / std::string(32, 'a');
    write_file(stale / "0001.jpg", "a folder of the user's that looks stale");
    // The age is set after the file is written, because creating a file in a folder renews the
    // folder's time. At 30 days it is meant to be old enough for the sweep.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    fs::create_directories(box.data_dir());
    // The link must be in place before the first extraction, which would otherwise create a real
    // folder under that name.
    fs::create_symlink(outside, box.data_dir() / "comic-sources");
    auto r = box.invoke("extract_comic_sources", R"({"pageFiles":true,"sourcePaths":[)" + q(zip.string()) + "]}");
    EXPECT_EQ(r.code(), "io") << r.out;
    EXPECT_EQ(r.message(), "数据目录里的 " + (box.data_dir() / "comic-sources").string() +
                               " 是一个符号链接：程序不经链接读写数据目录以外的地方，已拒绝；请把它换成普通文件夹");
    EXPECT_EQ(read_file(stale / "0001.jpg"), "a folder of the user's that looks stale");
    // The file's unchanged content shows that nothing was removed through the link; a count of 1,
    // the old folder alone, shows that nothing was written through it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(MobiComicImport, ExtractSourcesOfOneArchiveOrLoosePictures) {
    const fs::path zip = box.dir() / "c.zip";
    // `readme.txt` and `p3.gif` are both left out, but differently: the first is no picture by its
    // name and is passed over in silence, the second claims to be one and gets a warning. The
    // pages also come back in sorted order, p1 before p2.
    write_file(zip, make_zip({{"p2.png", PNG_3X2}, {"p1.jpg", JPEG_3X2}, {"readme.txt", "x"}, {"p3.gif", "xy"}}));
    auto one = box.invoke("extract_comic_sources", R"({"pageFiles":true,"sourcePaths":[)" + q(zip.string()) + "]}");
    ASSERT_EQ(one.exit_code, 0) << one.out;
    const json::Value a = one.json();
    // The keys are compared as a list, so their order in the answer counts as well as their names.
    EXPECT_EQ(keys(a), (std::vector<std::string>{"pages", "warnings"}));
    const json::Value& pages = at(a, "pages");
    ASSERT_EQ(pages.array.size(), 2u);
    EXPECT_EQ(keys(pages.array[0]), (std::vector<std::string>{"name", "mime", "ext", "file", "size"}));
    EXPECT_EQ(texts(pages, "name"), (std::vector<std::string>{"p1.jpg", "p2.png"}));
    EXPECT_EQ(texts(pages, "mime"), (std::vector<std::string>{"image/jpeg", "image/png"}));
    // Each picture lies in a page file of the call's own folder.
    EXPECT_EQ(read_file(box.data_dir() / "comic-sources" / at(pages.array[0], "file").string), JPEG_3X2);
    EXPECT_EQ(at(pages.array[1], "size").uint_value, PNG_3X2.size());
    // A page that is no usable picture is left out in words.
    EXPECT_EQ(texts(at(a, "warnings")),
              (std::vector<std::string>{"漫画页不是可用的图片（PNG、JPEG、GIF、WebP、BMP、AVIF），已跳过：p3.gif（不是可识别的图片格式）"}));

    // Loose pictures in byte order of their paths, typed by what they hold;
    // what is no picture is left out in words.
    const std::pair<const char*, std::string> loose_files[] = {
        {"b.png", JPEG_3X2}, {"a.JPG", JPEG_3X2}, {"C.gif", "xy"}, {"noext", PNG_3X2}};
    std::string list;
    for (const auto& [name, content] : loose_files) {
        write_file(box.dir() / name, content);
        list += (list.empty() ? "" : ",") + q((box.dir() / name).string());
    }
    auto loose = box.invoke("extract_comic_sources", R"({"pageFiles":true,"sourcePaths":[)" + list + "]}");
    ASSERT_EQ(loose.exit_code, 0) << loose.out;
    const json::Value l = loose.json();
    EXPECT_EQ(texts(at(l, "pages"), "name"), (std::vector<std::string>{"a.JPG", "b.png", "noext"}));
    EXPECT_EQ(texts(at(l, "pages"), "ext"), (std::vector<std::string>{"jpg", "jpg", "png"}));
    EXPECT_EQ(texts(at(l, "warnings")),
              (std::vector<std::string>{"漫画页不是可用的图片（PNG、JPEG、GIF、WebP、BMP、AVIF），已跳过：C.gif（不是可识别的图片格式）"}));

    write_file(box.dir() / "notes.txt", "x");
    struct Case {
        std::string args;
        const char* code;
        const char* message;  // prefix
    };
    // In the second case one file is fine and the other does not exist: a single unreadable path
    // fails the whole call, and the usable picture is not returned alone.
    const Case cases[] = {
        {R"({"sourcePaths":[]})", "import", "未提供任何文件"},
        {R"({"sourcePaths":[)" + q((box.dir() / "a.JPG").string()) + "," + q((box.dir() / "gone.png").string()) + "]}",
         "io", "文件操作失败："},
        {R"({"sourcePaths":[)" + q((box.dir() / "notes.txt").string()) + "]}", "import", "暂不支持的文件类型：notes.txt"},
    };
    for (const auto& c : cases) {
        auto r = box.invoke("extract_comic_sources", c.args);
        // `substr(1)` drops the opening brace so that another key can be put in front:
        // `{"sourcePaths":[]}` becomes `{"pageFiles":true,"sourcePaths":[]}`. A refusal must read
        // the same, byte for byte, in both modes.
        auto as_files = box.invoke("extract_comic_sources", R"({"pageFiles":true,)" + c.args.substr(1));
        EXPECT_EQ(as_files.out, r.out) << c.args;
        EXPECT_EQ(r.exit_code, 1) << c.args;
        EXPECT_EQ(r.code(), c.code) << c.args;
        EXPECT_TRUE(r.message().starts_with(c.message)) << r.message();
    }
    // The two calls that succeeded left a folder each; the failures none.
    std::size_t folders = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(box.data_dir() / "comic-sources")) ++folders;
    EXPECT_EQ(folders, 2u);
}

// The pages of a scanned PDF: each picture checked as it is taken out and
// handed over as a page file, so the answer stays small however large the
// pictures; the commit reads the files and then removes them.
TEST_F(MobiComicImport, PdfPagesGoByFileAndBecomeABook) {
    const std::string page(1500 * 2000, '\x60');  // 3 MB of grey, deflated to almost nothing
    const fs::path pdf = box.dir() / "扫描.pdf";
    // Four pictures, of which the first and last are usable. The second begins like a JPEG and is
    // junk after that. The third declares 20000 × 20000 = 400 million pixels, four times the
    // limit, with a single byte of data, so it has to be refused by its declared size.
    write_file(pdf, pdf_file({
                        pdf_stream(1, "/Subtype /Image /Width 1500 /Height 2000 /ColorSpace /DeviceGray", page, true),
                        pdf_stream(2, "/Subtype /Image /Width 40 /Height 40 /Filter /DCTDecode", "\xFF\xD8\xFF junk"),
                        pdf_stream(3, "/Subtype /Image /Width 20000 /Height 20000 /ColorSpace /DeviceGray", "x", true),
                        pdf_stream(4, "/Subtype /Image /Width 1500 /Height 2000 /ColorSpace /DeviceGray", page, true),
                    }));
    auto r = box.invoke("extract_comic_sources", R"({"sourcePaths":[)" + q(pdf.string()) + R"(],"pageFiles":true})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The two pages hold 3,000,000 bytes each before compression, so an answer below 2 KB can only
    // be carrying their names.
    EXPECT_LT(r.out.size(), 2048u);
    const json::Value answer = r.json();
    const json::Value& pages = at(answer, "pages");
    // Pages are numbered among those kept, so the PDF's fourth picture becomes 0002. The warnings
    // count differently, by position in the PDF, and therefore speak of pictures 2 and 3.
    EXPECT_EQ(texts(pages, "name"), (std::vector<std::string>{"pdf-img-0001.png", "pdf-img-0002.png"}));
    const auto warnings = texts(at(answer, "warnings"));
    ASSERT_EQ(warnings.size(), 2u);
    // A JPEG that does not decode is left out as the PDF's second picture.
    EXPECT_TRUE(warnings[0].starts_with("图片已跳过：第 2 张内嵌图片（JPEG 图片已损坏")) << warnings[0];
    EXPECT_EQ(warnings[1], "图片已跳过：第 3 张内嵌图片（PNG 图片有 20000 × 20000 像素，超过 1 亿像素的上限）");
    // Kept for later too: the parent of this path is the extraction's folder, which must be gone
    // after the commit.
    const fs::path first = box.data_dir() / "comic-sources" / at(pages.array[0], "file").string;
    EXPECT_TRUE(core::check_image(read_file(first)));

    // The slices hand the extraction's own `name` and `file` back unchanged, which is how the two
    // commands are meant to be chained.
    std::string slices;
    for (const auto& p : pages.array) {
        slices += std::string(slices.empty() ? "" : ",") + R"({"name":)" + q(at(p, "name").string) + R"(,"mime":"image/png","ext":"png","file":)" +
                  q(at(p, "file").string) + "}";
    }
    auto c = box.invoke("import_comic_slices_commit", R"({"defaultTitle":"扫描","slices":[)" + slices + R"(],"options":{}})");
    ASSERT_EQ(c.exit_code, 0) << c.out << c.err;
    const store::Book b = book(at(at(c.json(), "payload"), "bookId").string);
    const auto rows = chapters(b.id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].title, "第 2 页");
    EXPECT_TRUE(b.cover_asset_id);
    // The whole folder goes, not just the page files in it.
    EXPECT_FALSE(fs::exists(first.parent_path()));

    // Only a name of the form the extraction gives reaches the file system.
    for (const char* file : {"../../library.db", "0001.png", "0123456789abcdef0123456789abcdef/../x.png",
                             "0123456789abcdef0123456789abcdef/0001.png/x", "/etc/0001.png"}) {
        auto bad = box.invoke("import_comic_slices_commit", R"({"defaultTitle":"t","slices":[{"name":"a","mime":"m","ext":"png","file":)" +
                                                                 q(file) + R"(}],"options":{}})");
        EXPECT_EQ(bad.code(), "import") << file;
        // The message repeats the name and counts slices from 1. It speaks of an invalid name and
        // not of a file that is gone, so the form is judged first.
        EXPECT_EQ(bad.message(), std::string("切片 1 的页面文件名无效：") + file);
    }
    // The pages are spent: handing them in again says so, and stores nothing.
    auto again = box.invoke("import_comic_slices_commit", R"({"defaultTitle":"扫描","slices":[)" + slices + R"(],"options":{}})");
    EXPECT_EQ(again.message(), "切片 1 的页面文件已不在了：" + at(pages.array[0], "file").string + "，请重新读取所选文件");
    // The one book is that of the first commit; five bad names and the repeat added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 1);
}

// A page file swapped for an SVG after the extraction checked it is no page:
// the commit refuses it in words and stores nothing.
TEST_F(MobiComicImport, APageFileSwappedForAnSvgIsRefused) {
    // One byte for each grey pixel, 300 × 400 = 120,000 of them.
    const std::string page(300 * 400, '\x60');
    const fs::path pdf = box.dir() / "扫描.pdf";
    write_file(pdf, pdf_file({pdf_stream(1, "/Subtype /Image /Width 300 /Height 400 /ColorSpace /DeviceGray", page, true),
                              pdf_stream(2, "/Subtype /Image /Width 300 /Height 400 /ColorSpace /DeviceGray", page, true)}));
    auto r = box.invoke("extract_comic_sources", R"({"pageFiles":true,"sourcePaths":[)" + q(pdf.string()) + "]}");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const json::Value answer = r.json();
    const json::Value& pages = at(answer, "pages");
    ASSERT_EQ(pages.array.size(), 2u);
    const std::string second = at(pages.array[1], "file").string;
    // The SVG is a proper picture, but not of a kind a comic page may have. The slice sent below
    // still says image/png, so the refusal has to come from reading the file again and not from
    // the declared type.
    write_file(box.data_dir() / "comic-sources" / second,
               R"(<svg xmlns="http://www.w3.org/2000/svg"><rect width="4" height="3"/></svg>)");
    std::string slices;
    for (const auto& p : pages.array) {
        slices += std::string(slices.empty() ? "" : ",") + R"({"name":)" + q(at(p, "name").string) +
                  R"(,"mime":"image/png","ext":"png","file":)" + q(at(p, "file").string) + "}";
    }
    auto c = box.invoke("import_comic_slices_commit", R"({"defaultTitle":"扫描","slices":[)" + slices + R"(],"options":{}})");
    EXPECT_EQ(c.code(), "import") << c.out;
    EXPECT_EQ(c.message(), "切片 2（" + at(pages.array[1], "name").string +
                               "）的页面文件不是可用的图片：image/svg+xml 不能作为漫画页，未导入任何页面");
    // The first page was still good. It is not imported alone, as the commit takes either every
    // page file or none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
}

// Without `pageFiles` the pictures come back in the answer as data URLs,
// typed as their reader or their name says, and nothing is written.
TEST_F(MobiComicImport, ExtractSourcesAnswersDataUrlsByDefault) {
    // Builds the expected answer from the picture's bytes, so whole data URLs can be compared and
    // not just their beginnings.
    const auto data_url = [](std::string_view mime, std::string_view bytes) {
        return "data:" + std::string(mime) + ";base64," + core::base64_encode(bytes);
    };
    const fs::path zip = box.dir() / "c.zip";
    write_file(zip, make_zip({{"p2.png", PNG_3X2}, {"p1.jpg", JPEG_3X2}}));
    auto one = box.invoke("extract_comic_sources", R"({"sourcePaths":[)" + q(zip.string()) + "]}");
    ASSERT_EQ(one.exit_code, 0) << one.out;
    const json::Value a = one.json();
    // In this mode the answer is a bare array of pages, with no object around it and so no place
    // for warnings.
    ASSERT_TRUE(a.is_array()) << one.out;
    ASSERT_EQ(a.array.size(), 2u);
    EXPECT_EQ(keys(a.array[0]), (std::vector<std::string>{"name", "mime", "ext", "dataUrl"}));
    EXPECT_EQ(texts(a, "name"), (std::vector<std::string>{"p1.jpg", "p2.png"}));
    EXPECT_EQ(texts(a, "dataUrl"), (std::vector<std::string>{data_url("image/jpeg", JPEG_3X2), data_url("image/png", PNG_3X2)}));

    // A scan written by another tool: the extractor's names and types.
    const fs::path scan = fs::path(KORDO_TEST_FIXTURES) / ".." / ".." / ".." / "epub-core" / "tests" / "fixtures" / "pdf" / "scanned.pdf";
    auto pdf = box.invoke("extract_comic_sources", R"({"sourcePaths":[)" + q(scan.string()) + "]}");
    ASSERT_EQ(pdf.exit_code, 0) << pdf.out;
    EXPECT_EQ(texts(pdf.json(), "name"), (std::vector<std::string>{"pdf-img-0001.jpg", "pdf-img-0002.jpg"}));
    // "/9j/" is Base64 for FF D8 FF, the bytes a JPEG begins with, so the scan's pictures were
    // passed on as JPEGs.
    EXPECT_TRUE(pdf.json().array[0].find("dataUrl")->string.starts_with("data:image/jpeg;base64,/9j/"));

    // Loose files in byte order of their paths, typed by their names alone.
    const std::pair<const char*, std::string> loose_files[] = {
        {"b.png", "x"}, {"a.JPG", "xy"}, {"C.gif", "xyz"}, {"noext", "w"}, {"y.", "v"}};
    std::string list;
    for (const auto& [name, content] : loose_files) {
        write_file(box.dir() / name, content);
        list += (list.empty() ? "" : ",") + q((box.dir() / name).string());
    }
    auto loose = box.invoke("extract_comic_sources", R"({"sourcePaths":[)" + list + "]}");
    ASSERT_EQ(loose.exit_code, 0) << loose.out;
    const json::Value l = loose.json();
    // Byte order puts the capital C before the small letters, whatever order the files were given
    // in.
    EXPECT_EQ(texts(l, "name"), (std::vector<std::string>{"C.gif", "a.JPG", "b.png", "noext", "y."}));
    EXPECT_EQ(texts(l, "ext"), (std::vector<std::string>{"gif", "jpg", "png", "jpg", ""}));
    EXPECT_EQ(texts(l, "mime"), (std::vector<std::string>{"image/gif", "image/jpeg", "image/png", "image/jpeg", "image/jpeg"}));
    // The index follows the sorted list: 1 is a.JPG, which holds "xy", and 2 is b.png, which holds
    // "x".
    EXPECT_EQ(texts(l, "dataUrl")[1], "data:image/jpeg;base64,eHk=");
    EXPECT_EQ(texts(l, "dataUrl")[2], "data:image/png;base64,eA==");
    EXPECT_FALSE(fs::exists(box.data_dir() / "comic-sources"));

    // An answer too large to carry is refused in words, before anything is
    // read; the page files serve the same pick.
    for (const char* name : {"big1.png", "big2.png"}) {
        std::ofstream(box.dir() / name).put('x');
        // The two files come to 240 MiB, which is below the limit of 256. Base64 turns 3 bytes
        // into 4 characters, making 320 MiB, so the refusal shows that the limit applies to the
        // encoded size. Growing the files this way spares the test from writing that much data.
        fs::resize_file(box.dir() / name, std::uintmax_t{120} << 20);  // sparse
    }
    const std::string big = "[" + q((box.dir() / "big1.png").string()) + "," + q((box.dir() / "big2.png").string()) + "]";
    auto refused = box.invoke("extract_comic_sources", R"({"sourcePaths":)" + big + "}");
    EXPECT_EQ(refused.code(), "import");
    EXPECT_EQ(refused.message(),
              "所选图片的数据合计超过 256 MiB，无法直接随回答返回；请改用页面文件读取（参数 pageFiles 为 true）");
}

// A commit spends the extraction whose pages it took, and no other; a page
// that is no picture any more fails the whole commit in words.
TEST_F(MobiComicImport, ACommitSpendsOnlyItsOwnExtraction) {
    const fs::path zip = box.dir() / "c.zip";
    write_file(zip, make_zip({{"p1.jpg", JPEG_3X2}, {"p2.png", PNG_3X2}}));
    // Uses EXPECT because a fatal ASSERT returns without a value, which a lambda that returns one
    // cannot do. The pages are returned as a value of their own, independent of the call's result.
    const auto extract = [&] {
        auto r = box.invoke("extract_comic_sources", R"({"pageFiles":true,"sourcePaths":[)" + q(zip.string()) + "]}");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return at(r.json(), "pages");
    };
    // The type and extension are nonsense on purpose: for a page file the commit has to find out
    // from the content what it is.
    const auto slice = [](const json::Value& page) {
        return R"({"name":)" + q(at(page, "name").string) + R"(,"mime":"x","ext":"x","file":)" + q(at(page, "file").string) + "}";
    };
    // The folder that holds a page file stands for its extraction, so comparing or looking up this
    // path tells which extraction is meant and whether it still exists.
    const auto folder = [&](const json::Value& page) {
        return (box.data_dir() / "comic-sources" / at(page, "file").string).parent_path();
    };
    const auto commit = [&](const std::string& slices) {
        return box.invoke("import_comic_slices_commit", R"({"defaultTitle":"漫画","slices":[)" + slices + R"(],"options":{}})");
    };
    // The same archive is extracted twice. Each call must make a folder of its own, or spending
    // one would take the other's pages with it.
    const json::Value mine = extract();
    const json::Value other = extract();
    ASSERT_NE(folder(mine.array[0]), folder(other.array[0]));

    // Both pages of `mine` and one of `other` go into a single book. `mine` is used up and
    // removed; `other` has lent a page and must keep its folder, the page not taken included.
    auto r = commit(slice(mine.array[0]) + "," + slice(mine.array[1]) + "," + slice(other.array[0]));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(chapters(at(at(r.json(), "payload"), "bookId").string).size(), 3u);
    EXPECT_FALSE(fs::exists(folder(mine.array[0])));
    EXPECT_EQ(read_file(box.data_dir() / "comic-sources" / at(other.array[1], "file").string), PNG_3X2);
    // The other extraction is whole: its own commit still takes both pages.
    auto own = commit(slice(other.array[0]) + "," + slice(other.array[1]));
    ASSERT_EQ(own.exit_code, 0) << own.out;
    EXPECT_FALSE(fs::exists(folder(other.array[0])));

    // A page file that no longer holds a picture: no book, and the page named.
    const json::Value spoiled = extract();
    // Spoiled after the extraction, when the page had already been checked once: the commit may
    // not rely on that earlier check.
    write_file(box.data_dir() / "comic-sources" / at(spoiled.array[1], "file").string, "#!/bin/sh\n");
    auto bad = commit(slice(spoiled.array[0]) + "," + slice(spoiled.array[1]));
    EXPECT_EQ(bad.code(), "import");
    EXPECT_EQ(bad.message(), "切片 2（p2.png）的页面文件不是可用的图片：不是可识别的图片格式，未导入任何页面");
    // Two commits succeeded above, the mixed one and `other`'s own; the spoiled one adds nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 2);
}

TEST_F(MobiComicImport, SlicesBecomeAComicBook) {
    // The endings make the three pictures distinct, and so their stored names, and they must
    // survive decoding and storing byte for byte.
    const std::string png = PNG_3X2 + "abcd";
    const std::string y = JPEG_3X2 + "xy";
    const std::string z = JPEG_3X2 + "z";
    const std::string png64 = core::base64_encode(png);
    std::string z64 = core::base64_encode(z);
    while (z64.ends_with('=')) z64.pop_back();  // padding may be left out
    // Each slice tries one liberty. The first has spaces around its data and a line break after 8
    // characters, which the decoder must skip. The second has a key the command does not know. The
    // third comes without padding. The fourth decodes well but is no picture.
    const std::string slices =
        R"([{"name":"s1.png","mime":"image/png","ext":"png","dataBase64":" )" + png64.substr(0, 8) + "\\n" +
        png64.substr(8) + R"( "},)"
        R"({"name":"s2.jpg","mime":"image/jpeg","ext":"jpg","dataBase64":")" + core::base64_encode(y) +
        R"(","extra":1},)"
        R"({"name":"s3.jpg","mime":"image/jpeg","ext":"jpg","dataBase64":")" + z64 + R"("},)"
        R"({"name":"s4.jpg","mime":"image/jpeg","ext":"jpg","dataBase64":"f0VMRg=="}])";
    auto r = box.invoke("import_comic_slices_commit",
                        R"({"defaultTitle":"切片集","slices":)" + slices + R"(,"options":{"bookTitle":""}})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The fourth slice is a program, not a picture: skipped.
    EXPECT_EQ(progress(r), (std::vector<std::string>{"parse 1/3 解析到 3 章、3 张图片", "write 2/3 写入数据库"}));
    const json::Value payload = at(r.json(), "payload");
    EXPECT_EQ(at(payload, "kind").string, "comic");
    ASSERT_EQ(at(payload, "warnings").array.size(), 1u);
    // One bad slice among good ones costs only itself, unlike a bad page file, which fails the
    // whole commit.
    EXPECT_EQ(at(payload, "warnings").array[0].string,
              "漫画页不是可用的图片（PNG、JPEG、GIF、WebP、BMP、AVIF），已跳过：s4.jpg（不是可识别的图片格式）");
    const store::Book b = book(at(payload, "bookId").string);
    EXPECT_EQ(b.title, "切片集");
    EXPECT_EQ(b.author, core::FALLBACK_AUTHOR);
    const auto rows = chapters(b.id);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].title, "第 3 页");
    // The name is worked out from the decoded bytes, so it matches only if the spaces and the line
    // break left no trace.
    const std::string first = "assets/" + core::sha256_hex(png).substr(0, 12) + ".png";
    EXPECT_EQ(rows[0].content_html, "<p><img src=\"" + first + "\" alt=\"第 1 页\"/></p>");
    EXPECT_EQ(read_file(box.data_dir() / "books" / b.id / first), png);
    // Proves that the slice sent without padding was decoded to its last byte.
    EXPECT_EQ(read_file(box.data_dir() / "books" / b.id / "assets" / (core::sha256_hex(z).substr(0, 12) + ".jpg")), z);
    ASSERT_TRUE(b.cover_asset_id);

    struct Case {
        std::string args;
        const char* message;
    };
    // Here the full messages are compared, not just their beginnings. In the last case the data
    // comes with a data URL's header in front: the field takes bare Base64, and the colon in
    // "data:" is not part of that alphabet.
    const Case cases[] = {
        {R"({"defaultTitle":"t","slices":[],"options":{}})", "没有可导入的图片切片"},
        // Slices were sent, and none was a picture: which ones is said.
        {R"({"defaultTitle":"t","slices":[{"name":"a.jpg","mime":"image/jpeg","ext":"jpg","dataBase64":"f0VMRg=="},)"
         R"({"name":"b.png","mime":"image/png","ext":"png","dataBase64":"iVBORw0KGgojIS9iaW4vc2g="}],"options":{}})",
         "没有可导入的图片切片：切片 1（a.jpg）、切片 2（b.png）不是可用的图片"},
        {R"({"defaultTitle":"t","slices":[{"name":"a","mime":"image/png","ext":"png",)"
         R"("dataBase64":"data:image/png;base64,AAAA"}],"options":{}})",
         "切片 1 解码失败：非法 Base64 字符"},
    };
    for (const auto& c : cases) {
        auto bad = box.invoke("import_comic_slices_commit", c.args);
        EXPECT_EQ(bad.code(), "import");
        EXPECT_EQ(bad.message(), c.message);
        // These refusals come before the first progress report, so a caller never sees an import
        // begin that could not.
        EXPECT_TRUE(bad.events.empty());
    }
    // The slice has neither data nor a page file. The answer is then a plain JSON string, with no
    // code to read, so the test only asks that it name the absent field.
    auto missing = box.invoke("import_comic_slices_commit",
                              R"({"defaultTitle":"t","slices":[{"name":"a","mime":"m","ext":"e"}],"options":{}})");
    EXPECT_TRUE(missing.json().is_string());
    EXPECT_NE(missing.out.find("dataBase64"), std::string::npos) << missing.out;
    // The one book is the one imported at the start; none of the refused calls added another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 1);
}

}  // namespace
}  // namespace kordo::testing
