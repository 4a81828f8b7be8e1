/*
 * Runs import_document on an in-memory library and temporary book folders, then compares its
 * result with the rows stored and the files written. The cases cover a new book, appending to an
 * existing one, a failure midway, image names and paths that point elsewhere, and a document
 * without chapters. Expected asset paths are computed from the image bytes, as the first twelve
 * hex digits of their SHA-256 plus an extension, because the names a document gives its images do
 * not decide where they are stored.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/import.hpp"
#include "store_test_util.hpp"

namespace kordo::store {
namespace {

namespace fs = std::filesystem;
using core::ImportedChapter;
using core::ImportedDocument;
using core::ImportedImage;
using testing::migrated_memory_db;
using testing::sample_book;

// Three different contents, each an image header with a tail added. Equal bytes share one asset,
// so the contents must stay distinct for the file counts below to hold.
const std::string PNG = kordo::testing::PNG_3X2 + "pixels";
const std::string JPG = kordo::testing::JPEG_3X2 + "jpeg";
const std::string GIF = kordo::testing::GIF_3X2 + "-other";

// A fresh folder for one test, removed when the test ends, including when a failed ASSERT returns
// early.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        std::string tmpl = (fs::temp_directory_path() / "kordo-import-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct AssetRow {
    std::string id, kind, rel_path, mime, sha;
    std::int64_t bytes;
};

// Rows created at the same time are ordered by path, which keeps the result stable. The query must
// succeed and the columns must not be NULL, as they are dereferenced unchecked.
std::vector<AssetRow> asset_rows(Connection& c, const std::string& book_id) {
    return *c.query<AssetRow>(
        "SELECT id, kind, rel_path, mime, sha256, bytes FROM assets WHERE book_id = ?1 ORDER BY created_at, rel_path",
        [](const Statement& s) -> DbResult<AssetRow> {
            return AssetRow{*s.text(0), *s.text(1), *s.text(2), *s.text(3), *s.text(4), *s.int64(5)};
        },
        book_id);
}

// The table name is joined in because it cannot be bound. The fallback of -1 can never equal a
// real count.
std::int64_t count(Connection& c, const std::string& table) {
    return c.query_row<std::int64_t>("SELECT COUNT(*) FROM " + table, [](const Statement& s) { return s.int64(0); })
        ->value_or(-1);
}

// Lists folders as well as files, relative to dir, so a comparison also catches anything left
// over. Sorting is needed because directory iteration has no defined order.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The key is the document's own name for the chapter, and parent refers to another chapter's key,
// not to a database id.
ImportedChapter chapter(std::string title, std::string html, std::string key,
                        std::optional<std::string> parent = std::nullopt, std::int64_t level = 1) {
    return ImportedChapter{std::move(title), std::move(html), std::move(key), std::move(parent), level};
}

// A document with nested chapters, a repeated image content, an image read from
// a file and one whose file is missing.
ImportedDocument nested_document(const fs::path& origin_dir) {
    {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the import reads them by path.
        std::ofstream(origin_dir / "c.gif", std::ios::binary) << GIF;
    }
    ImportedDocument d;
    // The padded title and ISBN should come out trimmed. The blank language should fall back to a
    // default, and the blank publisher and series name should end up absent.
    d.meta.title = "  导入的书  ";
    d.meta.author = "Microsoft Office User";
    d.meta.language = " ";
    d.meta.isbn = "  978-7 ";
    d.meta.publisher = " \u3000";
    d.meta.series_name = "  ";
    d.meta.series_position = 3;
    d.warnings = {"内嵌 data URI 图片已跳过"};
    // Five entries give three imported images and two files: a.png and b.png share their bytes,
    // and c.gif is read from disk. missing.jpg leads to a warning; empty.jpg, with neither bytes
    // nor a path, is dropped without one.
    d.images = {
        ImportedImage{"images/a.png", "image/png", "png", PNG, std::nullopt},
        ImportedImage{"images/b.png", "image/png", "png", PNG, std::nullopt},
        ImportedImage{"c.gif", "image/gif", "gif", "", (origin_dir / "c.gif").string()},
        ImportedImage{"missing.jpg", "image/jpeg", "jpg", "", (origin_dir / "nope.jpg").string()},
        ImportedImage{"empty.jpg", "image/jpeg", "jpg", "", std::nullopt},
    };
    d.cover = 0;
    // The level given here is not what gets stored: k2 says 1 but lands at 2 under k1. k4, k5 and
    // k6 say 2 but land at 1, because a parent that is unknown, the chapter itself or a later one
    // is not accepted. A parent has to come earlier in the list.
    d.chapters = {
        chapter("第一章", "<h1>第一章</h1><p>正文一</p><img src=\"images/a.png\"/><img src='images/b.png'/>", "k1"),
        chapter("第一节", "<p>节 <img src=\"c.gif\"/> <img src = \"images/a.png\"/> <a href=\"images/a.png\">x</a></p>",
                "k2", "k1"),
        chapter("小节", "<p>三级</p>", "k3", "k2", 3),
        chapter("孤儿", "<p>无父</p>", "k4", "nowhere", 2),
        chapter("自指", "<p>自己</p>", "k5", "k5", 2),
        chapter("后指", "<p>后面</p>", "k6", "k7", 2),
        chapter("后面", "<p>在后</p>", "k7"),
    };
    return d;
}

TEST(ImportDocument, NewBookWithNestedChaptersAndImages) {
    TempDir books, origin;
    Connection c = migrated_memory_db();
    ImportedDocument doc = nested_document(origin.path);

    // A blank target title counts as none, so the document's title is used. Both folders must
    // outlive this call, as images are read from origin and written to books.
    auto r = import_document(c, books.path, doc, ImportTarget{std::nullopt, "  ", std::nullopt, false});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(c.in_transaction());

    const Book& b = r->book;
    EXPECT_EQ(b.title, "导入的书");
    // The author name given by the document is a program's default and no person, so it is
    // replaced.
    EXPECT_EQ(b.author, core::FALLBACK_AUTHOR);
    EXPECT_EQ(b.language, "zh-CN");
    EXPECT_TRUE(b.identifier.starts_with("urn:uuid:"));
    EXPECT_EQ(b.isbn, "978-7");
    EXPECT_FALSE(b.publisher);
    EXPECT_FALSE(b.series_name);
    EXPECT_EQ(b.series_position, 3);
    EXPECT_EQ(b.format, "EPUB");
    EXPECT_EQ(b.status, "draft");
    EXPECT_EQ(b.template_id, "sans");
    EXPECT_EQ(b.word_count, 0);  // the figures before the recount

    // One row and one file per content; the cover is the first image's row.
    const std::string png_path = "assets/" + core::sha256_hex(PNG).substr(0, 12) + ".png";
    const std::string gif_path = "assets/" + core::sha256_hex(GIF).substr(0, 12) + ".gif";
    auto assets = asset_rows(c, b.id);
    ASSERT_EQ(assets.size(), 2u);
    std::map<std::string, AssetRow> by_path;
    for (auto& a : assets) by_path[a.rel_path] = a;
    // Checked first because operator[] would add an empty row for a missing path and blur the
    // failures that follow.
    ASSERT_TRUE(by_path.count(png_path) && by_path.count(gif_path));
    EXPECT_EQ(by_path[png_path].kind, "cover");
    EXPECT_EQ(by_path[png_path].bytes, static_cast<std::int64_t>(PNG.size()));
    EXPECT_EQ(by_path[png_path].sha, core::sha256_hex(PNG));
    EXPECT_EQ(by_path[gif_path].kind, "image");
    EXPECT_EQ(by_path[gif_path].mime, "image/gif");
    // Cover and thumbnail point at one shared row; no second asset is made for the thumbnail.
    EXPECT_EQ(b.cover_asset_id, by_path[png_path].id);
    EXPECT_EQ(b.thumbnail_asset_id, by_path[png_path].id);
    // files_in sorts by name, so which image comes first depends on the hashes. Changing the
    // fixture bytes may swap the two.
    EXPECT_EQ(files_in(books.path / b.id), (std::vector<std::string>{"assets", gif_path, png_path}));
    EXPECT_EQ(r->images, 3u);  // the repeated content counts twice

    // The document's own warnings come first and the import adds its own after them.
    ASSERT_EQ(r->warnings.size(), 2u);
    EXPECT_EQ(r->warnings[0], "内嵌 data URI 图片已跳过");
    // Only the frame of the message is checked, since the reason in the brackets comes from
    // reading the file.
    EXPECT_TRUE(r->warnings[1].starts_with("图片读取失败：" + (origin.path / "nope.jpg").string() + "（"))
        << r->warnings[1];
    EXPECT_TRUE(r->warnings[1].ends_with("）"));

    auto chapters = *load_chapters(c, b.id);
    ASSERT_EQ(chapters.size(), 7u);
    EXPECT_EQ(r->chapters, 7u);
    // Works because the titles in the fixture are unique. The pointers stay valid as long as
    // chapters is not changed.
    std::map<std::string, const Chapter*> by_title;
    for (const auto& ch : chapters) by_title[ch.title] = &ch;
    const Chapter& c1 = *by_title["第一章"];
    // The opening heading repeats the chapter title and is dropped from the body. Both images have
    // the same content, so both sources become the same path, each keeping its own quote style.
    EXPECT_EQ(c1.content_html, "<p>正文一</p><img src=\"" + png_path + "\"/><img src='" + png_path + "'/>");
    EXPECT_EQ(c1.content_text, "正文一");
    // The checksum covers the HTML as stored, after the heading is removed and the image paths are
    // rewritten.
    EXPECT_EQ(c1.checksum, core::sha256_hex(c1.content_html));
    // The three characters of 正文一 count as three words; the dropped heading adds nothing.
    EXPECT_EQ(c1.word_count, 3);
    EXPECT_FALSE(c1.parent_id);
    // Only the two exact attribute forms are rewritten.
    EXPECT_EQ(by_title["第一节"]->content_html,
              "<p>节 <img src=\"" + gif_path + "\"/> <img src = \"images/a.png\"/> <a href=\"images/a.png\">x</a></p>");

    struct Expect {
        const char* title;
        const char* parent;
        std::int64_t level;
        std::int64_t sort_no;
    };
    // sort_no runs from 1 in document order, regardless of nesting. A null parent means the
    // chapter must be stored at the top level.
    const Expect expected[] = {{"第一章", nullptr, 1, 1}, {"第一节", "第一章", 2, 2}, {"小节", "第一节", 3, 3},
                               {"孤儿", nullptr, 1, 4},   {"自指", nullptr, 1, 5},     {"后指", nullptr, 1, 6},
                               {"后面", nullptr, 1, 7}};
    for (const auto& e : expected) {
        const Chapter& ch = *by_title[e.title];
        EXPECT_EQ(ch.level, e.level) << e.title;
        EXPECT_EQ(ch.sort_no, e.sort_no) << e.title;
        if (e.parent) EXPECT_EQ(ch.parent_id, by_title[e.parent]->id) << e.title;
        else EXPECT_FALSE(ch.parent_id) << e.title;
    }

    // The returned book still holds the count from before the recount, while r->words matches the
    // row in the database.
    auto stored = **load_book(c, b.id);
    EXPECT_EQ(r->words, stored.word_count);
    EXPECT_GT(stored.word_count, 0);
}

TEST(ImportDocument, AppendsToAnExistingBook) {
    TempDir books, origin;
    Connection c = migrated_memory_db();
    // The target already has a cover and a thumbnail, so the test can tell whether they are kept
    // or replaced.
    Book target = sample_book("b1");
    target.status = "draft";
    target.cover_asset_id = "old-cover";
    target.thumbnail_asset_id = "old-thumb";
    ASSERT_TRUE(upsert_book_row(c, target));
    // Sort number 7 with only one chapter present tells two numbering rules apart: counting on
    // from the number of chapters gives 2, counting on from the highest number would give 8.
    Chapter existing{"c0", "b1", std::nullopt, 1, 7, "旧章", "<p>旧</p>", "旧", 1, std::nullopt, "t", "t"};
    ASSERT_TRUE(upsert_chapter_row(c, existing));

    ImportedDocument doc;
    doc.meta.title = "文档书名";
    doc.images = {ImportedImage{"x.png", "image/png", "png", PNG, std::nullopt},
                  ImportedImage{"y.jpg", "image/jpeg", "jpg", "", std::nullopt}};
    doc.cover = 1;  // an image without content gives no cover
    doc.chapters = {chapter("甲", "<p>甲文</p><img src=\"x.png\"/>", "a"), chapter("乙", "<p>乙文</p>", "b", "a", 1)};

    // Title and author apply only to a new book; the existing one keeps its own, as the checks
    // below show.
    ImportTarget to{"b1", "忽略的标题", "忽略的作者", true};
    auto first = import_document(c, books.path, doc, to);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->book.title, "书名");
    EXPECT_EQ(first->book.author, "作者");
    // The chosen cover has neither bytes nor a path, so there is no asset to point at and the old
    // ids remain.
    EXPECT_EQ(first->book.cover_asset_id, "old-cover");
    EXPECT_EQ(first->book.thumbnail_asset_id, "old-thumb");
    EXPECT_EQ(first->images, 1u);

    // The same document again: chapters continue after the count, assets stay one row.
    doc.cover = 0;
    auto second = import_document(c, books.path, doc, to);
    ASSERT_TRUE(second) << second.error();
    auto assets = asset_rows(c, "b1");
    ASSERT_EQ(assets.size(), 1u);
    // This content was first stored as an ordinary image. Using it as the cover now changes the
    // book's cover id but not the kind of the existing row.
    EXPECT_EQ(assets[0].kind, "image");  // the kind it got first
    EXPECT_EQ(second->book.cover_asset_id, assets[0].id);

    auto chapters = *load_chapters(c, "b1");
    std::vector<std::int64_t> sort_nos;
    for (const auto& ch : chapters) sort_nos.push_back(ch.sort_no);
    // The first import finds one chapter and adds 2 and 3; the second finds three and adds 4 and
    // 5. The old chapter keeps 7 and so stays last.
    EXPECT_EQ(sort_nos, (std::vector<std::int64_t>{2, 3, 4, 5, 7}));
    // Words cover the whole book: 1 for the old chapter plus four imported ones of 2 characters
    // each, 9 in all. The chapter figure below counts only this import.
    EXPECT_EQ(second->words, 1 + 4 * 2);
    EXPECT_EQ(second->chapters, 2u);

    // An empty book id makes a new book; the title comes from the target.
    auto fresh = import_document(c, books.path, doc, ImportTarget{"", " 新书 ", "  李四 ", false});
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE(fresh->book.id, "b1");
    EXPECT_EQ(fresh->book.title, "新书");
    EXPECT_EQ(fresh->book.author, "李四");
}

TEST(ImportDocument, FailureLeavesTheLibraryUnchanged) {
    TempDir books, origin;
    Connection c = migrated_memory_db();
    ASSERT_TRUE(upsert_book_row(c, sample_book("b1")));
    // The trigger refuses only the chapter titled BOOM. RAISE(ABORT) undoes just that one
    // statement, so the zero counts below hold only because import_document rolls back its other
    // writes as well.
    ASSERT_TRUE(c.exec_batch("CREATE TRIGGER boom BEFORE INSERT ON chapters WHEN NEW.title = 'BOOM' "
                             "BEGIN SELECT RAISE(ABORT, 'boom'); END;"));
    ImportedDocument doc;
    doc.images = {ImportedImage{"x.png", "image/png", "png", PNG, std::nullopt}};
    doc.cover = 0;
    doc.chapters = {chapter("好", "<p>好</p>", "a"), chapter("BOOM", "<p>坏</p>", "b")};

    // Once with a new book, which must vanish again, and once with b1, which must not change.
    for (std::optional<std::string> book_id : {std::optional<std::string>{}, std::optional<std::string>{"b1"}}) {
        auto r = import_document(c, books.path, doc, ImportTarget{book_id, std::nullopt, std::nullopt, false});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "写入章节失败：boom");
        EXPECT_FALSE(c.in_transaction());
        // The one remaining book is b1, stored before the import.
        EXPECT_EQ(count(c, "books"), 1);
        EXPECT_EQ(count(c, "assets"), 0);
        EXPECT_EQ(count(c, "chapters"), 0);
        // The whole book is compared, so a changed cover or word count would show too. The three
        // fields set here are those that come back filled in although sample_book leaves them
        // otherwise.
        EXPECT_EQ(**load_book(c, "b1"), [&] {
            Book b = sample_book("b1");
            b.rights = default_rights_notice();
            b.category = "其他";
            b.series_position = 1;
            return b;
        }());
    }

    // An id that matches no book is an error, unlike an empty id, which asks for a new book.
    auto missing = import_document(c, books.path, doc, ImportTarget{"nobody", std::nullopt, std::nullopt, false});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "目标书籍不存在");
    EXPECT_FALSE(c.in_transaction());
}

TEST(ImportDocument, HostileImageNamesStayInsideAssets) {
    TempDir root;
    // This folder does not exist yet; the import has to create it.
    const fs::path books = root.path / "books";
    Connection c = migrated_memory_db();
    ImportedDocument doc;
    // Names, types and extensions here contain path parts or do not fit the bytes. The stored
    // extension comes from the content: the entry with extension "sh\n" holds a GIF and is saved
    // as .gif.
    doc.images = {
        ImportedImage{"../../../x.png", "image/png", "../../../../evil", PNG, std::nullopt},
        ImportedImage{"/etc/passwd", "../x", "png/../../y", JPG, std::nullopt},
        ImportedImage{"z", "image/gif", "sh\n", GIF, std::nullopt},
    };
    doc.chapters = {chapter("章", "<img src=\"../../../x.png\"/><img src=\"/etc/passwd\"/>", "a")};
    auto r = import_document(c, books, doc, ImportTarget{});
    ASSERT_TRUE(r) << r.error();

    const std::string png = core::sha256_hex(PNG).substr(0, 12) + ".png";
    const std::string jpg = core::sha256_hex(JPG).substr(0, 12) + ".jpg";
    const std::string gif = core::sha256_hex(GIF).substr(0, 12) + ".gif";
    const std::string dir = "books/" + r->book.id;
    std::vector<std::string> expected = {"books", dir, dir + "/assets", dir + "/assets/" + gif,
                                         dir + "/assets/" + jpg, dir + "/assets/" + png};
    std::sort(expected.begin(), expected.end());
    // The listing starts one level above the books folder, so a file written beside that folder
    // would appear as well.
    EXPECT_EQ(files_in(root.path), expected);
    auto chapters = *load_chapters(c, r->book.id);
    ASSERT_EQ(chapters.size(), 1u);
    // The odd names still work as keys: each source is matched as written and replaced by the
    // stored path.
    EXPECT_EQ(chapters[0].content_html, "<img src=\"assets/" + png + "\"/><img src=\"assets/" + jpg + "\"/>");
}

// A file named by an imported page is read only when it is a picture in a
// regular file inside the page's folder; anything else is a missing image.
TEST(ImportDocument, ImageFilesComeOnlyFromInsideTheirFolder) {
    TempDir books, origin;
    const fs::path page = origin.path / "page";
    fs::create_directories(page);
    std::ofstream(page / "a.gif", std::ios::binary) << GIF;
    std::ofstream(page / "notes.txt", std::ios::binary) << "不是图片";
    std::ofstream(origin.path / "secret.png", std::ios::binary) << PNG;
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((page / "fifo.png").c_str(), 0600), 0);
    const std::string root = page.string();
    // Every entry claims to be a PNG without carrying bytes, so the import has to read the file
    // and judge by what it finds. The last argument is the folder the file must lie in.
    auto image = [&](std::string name, const fs::path& file, std::optional<std::string> in) {
        return ImportedImage{name, "image/png", "png", "", file.string(), std::move(in)};
    };
    ImportedDocument doc;
    // The path page/../secret.png begins with the text of the allowed folder, so comparing strings
    // alone would accept it; it has to be resolved first.
    doc.images = {
        image("a.gif", page / "a.gif", root),
        image("notes.txt", page / "notes.txt", root),
        image("fifo.png", page / "fifo.png", root),
        image("../secret.png", page / ".." / "secret.png", root),
        image("/etc/passwd", "/etc/passwd", root),
        image("own-folder", origin.path / "secret.png", std::nullopt),  // no root: the file's own folder
    };
    Connection c = migrated_memory_db();
    auto r = import_document(c, books.path, doc, ImportTarget{});
    ASSERT_TRUE(r) << r.error();
    // Only a.gif and own-folder are imported; the other four entries each leave one warning.
    EXPECT_EQ(r->images, 2u);
    const std::string failed = "图片读取失败：";
    // Warnings follow the order of the images and show each path as the document gave it, with
    // ".." still in place.
    EXPECT_EQ(r->warnings, (std::vector<std::string>{
                               failed + (page / "notes.txt").string() + "（不是可识别的图片格式）",
                               failed + (page / "fifo.png").string() + "（是一个管道（FIFO），不是普通文件）",
                               failed + (page / ".." / "secret.png").string() + "（不在文档所在的文件夹内）",
                               failed + "/etc/passwd（不在文档所在的文件夹内）",
                           }));
    const std::string dir = r->book.id + "/assets/";
    std::vector<std::string> expected = {r->book.id, r->book.id + "/assets",
                                         dir + core::sha256_hex(PNG).substr(0, 12) + ".png",
                                         // what it is, though the document called it a PNG
                                         dir + core::sha256_hex(GIF).substr(0, 12) + ".gif"};
    // The order by name depends on the hashes, so the expected list is sorted the same way as the
    // listing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(books.path), expected);
}

TEST(ImportDocument, DocumentWithoutChaptersStillMakesTheBook) {
    TempDir books;
    Connection c = migrated_memory_db();
    ImportedDocument doc;
    doc.images = {ImportedImage{"x.png", "image/png", "png", PNG, std::nullopt}};
    auto r = import_document(c, books.path, doc, ImportTarget{});
    ASSERT_TRUE(r) << r.error();
    // Neither the document nor the target gives a title, so a fixed placeholder is used.
    EXPECT_EQ(r->book.title, "未命名书籍");
    EXPECT_EQ(r->chapters, 0u);
    EXPECT_EQ(r->words, 0);
    // An image is stored even when no chapter shows it and it is not the cover.
    EXPECT_EQ(r->images, 1u);
    EXPECT_EQ(count(c, "books"), 1);
}

TEST(NonEmptyTrimmed, TrimsUnicodeWhiteSpace) {
    // The ideographic space and the no-break space lie outside ASCII and take several bytes in
    // UTF-8, so a byte-wise trim would miss them. The space between the letters stays.
    EXPECT_EQ(non_empty_trimmed("\u3000 a b\u00A0"), "a b");
    // Text made only of white space gives no value at all, not an empty string.
    EXPECT_EQ(non_empty_trimmed(" \u3000\t"), std::nullopt);
}

}  // namespace
}  // namespace kordo::store
