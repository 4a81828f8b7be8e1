// Chapter images, covers and thumbnails, and reading them back.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/commands/images.hpp"
#include "epub-update/tests/http_test_server.hpp"
#include "src/tests/books_test_util.hpp"

namespace kordo::app::testing {
namespace {

using namespace std::string_view_literals;

// The sniffer works in stages: a length check, a match on the leading bytes, then a read of the
// image header for its size. The table has rows that stop at each stage, so the expected message
// shows which stage refused the content.
TEST(ImageSniffing, TypesByFirstBytesThenTheHeaderMustRead) {
    struct Case {
        ByteVec content;
        std::string ext;  // "" when refused
        std::string error;
    };
    // The length limit lies between 11 and 12 bytes: a PNG signature padded to 11 gets this
    // message, while a 12-byte RIFF frame gets past it and is refused for its type.
    const std::string too_small = "文件太小，不是有效图片";
    const std::string unsupported = "只支持 PNG / JPEG / GIF / WebP / BMP 图片";
    const std::string script = "\n#!/bin/sh\nrm -rf ~\n";
    // The sv suffix matters for literals with embedded zeros: without it the string_view would end
    // at the first zero, and "RIFF\0\0\0\0WEBP" would be 4 bytes long instead of 12. Rows that
    // give no size are padded with zeros to 24 bytes, so short signatures such as "BM" are not
    // refused for length. "\x7F" "ELF" is split because E is a hex digit and would otherwise join
    // the escape.
    const Case cases[] = {
        {png(), "png", ""},
        {picture("\x89PNG\r\n\x1a\n", "", 11), "", too_small},
        {jpeg(), "jpg", ""},
        {picture(kordo::testing::GIF_3X2), "gif", ""},
        {picture("GIF88a"), "", unsupported},
        {picture(kordo::testing::WEBP_LOSSY_3X2), "webp", ""},
        // Twelve bytes of RIFF frame are no WebP; thirteen are, and must then read as one.
        {picture("RIFF\0\0\0\0WEBP"sv, "", 12), "", unsupported},
        {picture("RIFF\0\0\0\0WEBP"sv, "", 13), "", "WebP 图片已损坏或不完整，读不出尺寸"},
        {picture("RIFF\0\0\0\0WAVE"sv, "", 13), "", unsupported},
        {picture(kordo::testing::BMP_3X2), "bmp", ""},
        {picture("BM"), "", unsupported},
        {picture("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), "", unsupported},
        {picture("II*\0"sv), "", unsupported},
        {picture(kordo::testing::AVIF_3X2), "", unsupported},
        // A signature in front of a script or a program is no picture.
        {picture("\x89PNG\r\n\x1a\n", script), "", "PNG 图片已损坏或不完整，读不出尺寸"},
        {picture("\xFF\xD8\xFF", "\x7F" "ELF\x02\x01\x01"), "", "JPEG 图片已损坏或不完整，读不出尺寸"},
        {picture("GIF89a", script), "", "GIF 图片已损坏或不完整，读不出尺寸"},
    };
    for (const auto& c : cases) {
        auto t = sniff_image_type(c.content);
        // An empty ext marks a refusal row, and the message is then compared exactly, since the
        // code is "validation" for every kind of refusal here.
        if (c.ext.empty()) {
            // ASSERT rather than EXPECT, because the next lines read t.error(), which is only
            // there when sniffing failed.
            ASSERT_FALSE(t) << c.error;
            EXPECT_EQ(t.error().code, "validation");
            EXPECT_EQ(t.error().message, c.error);
        } else {
            ASSERT_TRUE(t) << c.ext << ": " << t.error().message;
            EXPECT_EQ(t->ext, c.ext);
            // jpg is the one extension in the table that differs from its MIME subtype; png, gif,
            // webp and bmp are used as they are.
            EXPECT_EQ(t->mime, c.ext == "jpg" ? "image/jpeg" : "image/" + c.ext);
        }
    }
}

// The library after each store: no book names a missing row.
void expect_no_dangling_pointers(const Library& lib) {
    // A NULL pointer is fine, meaning the book has no cover or thumbnail. A set pointer must match
    // the id of some asset row; the query does not ask which book that row belongs to.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM books b WHERE "
                        "(b.cover_asset_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM assets a WHERE a.id = b.cover_asset_id)) OR "
                        "(b.thumbnail_asset_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM assets a WHERE a.id = b.thumbnail_asset_id))"),
              0);
}

// Leaves the JSON object open on purpose: callers append either a closing brace or further members
// that start with a comma. The id goes in unescaped, so it must hold no quotes or backslashes.
std::string bid(const std::string& id) { return R"({"bookId":")" + id + R"(")"; }

TEST(ChapterImages, StoredOncePerContentAndListed) {
    Library lib;
    const std::string id = lib.create_book();
    // The salt follows the end of a real picture, so the content still sniffs as PNG or JPEG but
    // gets its own SHA-256, and with it its own file name and row.
    const ByteVec a = png("a"), b = jpeg("b");

    auto first = lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(a) + "}");
    // The stored name is built from the content: "img-", the first 12 hex digits of its SHA-256,
    // then the sniffed extension.
    EXPECT_EQ(str(first, "relPath"), "assets/img-" + sha12(a) + ".png");
    EXPECT_EQ(str(first, "mime"), "image/png");
    EXPECT_EQ(str(first, "kind"), "image");
    // In the answer "bytes" is the size of the picture as a number, whereas in the request it is
    // the content itself.
    EXPECT_EQ(json::to_string(*first.find("bytes")), std::to_string(a.size()));
    const fs::path file = lib.books() / id / str(first, "relPath");
    EXPECT_EQ(kordo::testing::read_file(file), as_string(a));

    // The same content again answers the stored row; a lost file is written back.
    fs::remove(file);
    // The row is still there while its file is gone, so this call must find the row by content and
    // also repair the disk. Comparing the whole JSON shows that the id and the other answered
    // fields did not change.
    auto again = lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(a) + "}");
    EXPECT_EQ(json::to_string(again), json::to_string(first));
    EXPECT_EQ(kordo::testing::read_file(file), as_string(a));
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);

    // From a file: the content decides the type, not the name.
    const fs::path src = lib.box.dir() / "photo.png";
    // JPEG bytes go under a .png name, so trusting the name would give the wrong extension and
    // MIME type below.
    kordo::testing::write_file(src, as_string(b));
    // Backdates the first picture, because the list is expected newest first. Two rows stored
    // within the same clock tick could otherwise come back in either order.
    lib.exec("UPDATE assets SET created_at = '2000-01-01T00:00:00Z'");
    auto from_file = lib.ok("save_chapter_image", bid(id) + R"(,"imagePath":)" + json::quote(src.string()) + "}");
    EXPECT_EQ(str(from_file, "relPath"), "assets/img-" + sha12(b) + ".jpg");
    EXPECT_EQ(str(from_file, "mime"), "image/jpeg");

    // The cover has content of its own and so gets a separate row; a cover that shared a chapter
    // image's content would share that image's row and be listed.
    lib.ok("set_cover_bytes", bid(id) + R"(,"bytes":)" + bytes_json(png("cover")) + "}");
    auto list = lib.ok("list_book_assets", bid(id) + "}");
    // ASSERT stops the test here when the size is wrong, so the two index reads below stay within
    // the array.
    ASSERT_EQ(list.array.size(), 2u);  // the cover is not listed
    EXPECT_EQ(str(list.array[0], "id"), str(from_file, "id"));
    EXPECT_EQ(str(list.array[1], "id"), str(first, "id"));
    // Listing an unknown book answers an empty array, unlike storing into one, which is refused
    // with not_found.
    EXPECT_EQ(lib.call("list_book_assets", R"({"bookId":"nope"})").out, "[]");
}

TEST(ChapterImages, Refusals) {
    Library lib;
    const std::string id = lib.create_book();
    // The rows cover an empty array, content that is too short, a missing source file and book ids
    // that match no book. An id with path parts such as "../x" gets the same not_found answer as
    // an ordinary unknown id.
    const Refusal cases[] = {
        {"save_chapter_image_bytes", bid(id) + R"(,"bytes":[]})", R"({"code":"validation","message":"图片内容为空"})"},
        {"save_chapter_image_bytes", bid(id) + R"(,"bytes":[1,2,3]})",
         R"({"code":"validation","message":"文件太小，不是有效图片"})"},
        {"save_chapter_image", bid(id) + R"(,"imagePath":"/nonexistent/x.png"})",
         R"({"code":"not_found","message":"图片文件不存在"})"},
        {"save_chapter_image_bytes", bid("nope") + R"(,"bytes":)" + bytes_json(png()) + "}",
         R"({"code":"not_found","message":"书籍不存在"})"},
        {"save_chapter_image_bytes", bid("../x") + R"(,"bytes":)" + bytes_json(png()) + "}",
         R"({"code":"not_found","message":"书籍不存在"})"},
    };
    expect_refusals(lib, cases);
    // A refused store must not leave a folder behind. The second path is where "../x" would land
    // when joined to the books folder: books/../x is x in the data folder.
    EXPECT_FALSE(fs::exists(lib.books() / "nope"));
    EXPECT_FALSE(fs::exists(lib.box.data_dir() / "x"));
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
}

TEST(Covers, FromFileAndBytes) {
    Library lib;
    const std::string id = lib.create_book();
    const ByteVec one = png("one"), two = jpeg("two");
    // The .bin name gives no hint of the type, so the .png in the stored path must come from the
    // content.
    const fs::path src = lib.box.dir() / "cover.bin";
    kordo::testing::write_file(src, as_string(one));

    auto b1 = lib.ok("set_cover", bid(id) + R"(,"imagePath":)" + json::quote(src.string()) + "}");
    const std::string cover1 = str(b1, "coverAssetId");
    ASSERT_FALSE(cover1.empty());
    // Matching id, kind and path in one query proves that the book's pointer names the new cover
    // row, not merely that such a row exists somewhere.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND kind = 'cover' AND rel_path = ?2", cover1,
                        "assets/cover-" + sha12(one) + ".png"),
              1);
    EXPECT_EQ(kordo::testing::read_file(lib.books() / id / ("assets/cover-" + sha12(one) + ".png")), as_string(one));

    // A different cover moves the pointer; the old row and file stay.
    auto b2 = lib.ok("set_cover_bytes", bid(id) + R"(,"bytes":)" + bytes_json(two) + "}");
    const std::string cover2 = str(b2, "coverAssetId");
    EXPECT_NE(cover2, cover1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE kind = 'cover'"), 2);
    // Cover files are named by content too, so the second cover lands beside the first instead of
    // overwriting it.
    EXPECT_TRUE(fs::exists(lib.books() / id / ("assets/cover-" + sha12(one) + ".png")));
    EXPECT_TRUE(fs::exists(lib.books() / id / ("assets/cover-" + sha12(two) + ".jpg")));
    // Reads the book again through another command, which shows that the new pointer was stored
    // and not just echoed in the answer.
    EXPECT_EQ(str(lib.ok("get_book", bid(id) + "}"), "coverAssetId"), cover2);

    auto thumb = lib.ok("set_thumbnail_bytes", bid(id) + R"(,"bytes":)" + bytes_json(png("thumb")) + "}");
    const std::string t = str(thumb, "thumbnailAssetId");
    // Cover and thumbnail are separate pointers: setting the thumbnail must leave the cover on the
    // second picture.
    EXPECT_EQ(str(thumb, "coverAssetId"), cover2);
    // The file prefix is "thumb-" although the kind is 'thumbnail'. Building png("thumb") again
    // gives the same bytes, so the hash can be recomputed here.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND kind = 'thumbnail' AND rel_path = ?2", t,
                        "assets/thumb-" + sha12(png("thumb")) + ".png"),
              1);
    expect_no_dangling_pointers(lib);
}

TEST(Covers, Refusals) {
    Library lib;
    const std::string id = lib.create_book();
    const std::string pic = bytes_json(png());
    // The order of the checks shows in the answers. An empty thumbnail for an unknown book is
    // refused for its content, so that check comes before the book lookup. The value 256 does not
    // fit a u8 and fails while arguments are read, so its answer is a plain JSON string and not an
    // object with code and message. The longer byte list has 13 entries, enough for the length
    // check, and is therefore refused for its type.
    const Refusal cases[] = {
        {"set_cover", bid(id) + R"(,"imagePath":"/nonexistent/c.png"})",
         R"({"code":"not_found","message":"封面文件不存在"})"},
        {"set_cover_bytes", bid(id) + R"(,"bytes":[]})", R"({"code":"validation","message":"封面内容为空"})"},
        {"set_cover_bytes", bid(id) + R"(,"bytes":[60,115,118,103,32,120,109,108,110,115,61,34,104]})",
         R"({"code":"validation","message":"只支持 PNG / JPEG / GIF / WebP / BMP 图片"})"},
        {"set_cover_bytes", bid(id) + R"(,"bytes":[256]})",
         json::quote("invalid args `bytes` for command `set_cover_bytes`: invalid value: integer `256`, expected u8")},
        {"set_cover_bytes", bid("nope") + R"(,"bytes":)" + pic + "}", R"({"code":"not_found","message":"书籍不存在"})"},
        {"set_cover_bytes", bid("..") + R"(,"bytes":)" + pic + "}", R"({"code":"not_found","message":"书籍不存在"})"},
        {"set_thumbnail_bytes", bid("nope") + R"(,"bytes":[]})", R"({"code":"validation","message":"缩略图内容为空"})"},
        {"set_thumbnail_bytes", bid("nope") + R"(,"bytes":)" + pic + "}",
         R"({"code":"not_found","message":"书籍不存在"})"},
    };
    expect_refusals(lib, cases);
    // Nothing was written for the missing books.
    EXPECT_FALSE(fs::exists(lib.books() / "nope"));
    // The book id ".." would turn books/../assets into an assets folder directly under the data
    // folder, so that folder must not exist.
    EXPECT_FALSE(fs::exists(lib.box.data_dir() / "assets"));
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
}

TEST(Covers, FromAWebAddress) {
    const ByteVec pic = png("web");
    // 20 * 1024 * 1024 is 20,971,520 bytes, and a run of 'x' matches no picture signature. An
    // accepted size therefore shows up as the type refusal, and a rejected one as the size
    // refusal.
    const std::string limit(20 * 1024 * 1024, 'x');
    // The handler captures pic and limit by reference. They are declared before the server and so
    // are destroyed after it, which keeps them valid for as long as requests can arrive.
    kordo::testing::HttpTestServer server([&](const kordo::testing::HttpSeen& req) {
        if (req.target == "/c.png") return kordo::testing::HttpReply{200, {}, as_string(pic)};
        // The Location is a path without a host, so the client has to resolve it against the
        // address it asked for.
        if (req.target == "/moved") return kordo::testing::HttpReply{302, {{"Location", "/c.png"}}, ""};
        // Exactly 20 MiB passes the size rule (then fails as no picture); one byte more does not.
        if (req.target == "/limit") return kordo::testing::HttpReply{200, {}, limit};
        if (req.target == "/over") return kordo::testing::HttpReply{200, {}, limit + "x"};
        // Any other target, such as /gone below, answers 404 and drives the network error row.
        return kordo::testing::HttpReply{404, {}, ""};
    });
    Library lib;
    const std::string id = lib.create_book();
    // Adds blanks around the address to check that they are trimmed. The expected 404 message
    // below quotes server.url("/gone") without them.
    auto url = [&](std::string_view path) { return json::quote("  " + server.url(path) + " "); };
    auto b = lib.ok("set_cover_from_url", bid(id) + R"(,"url":)" + url("/moved") + "}");
    // The stored hash is that of the picture behind the redirect, so the download followed /moved
    // to /c.png before storing.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE id = ?1 AND rel_path = ?2", str(b, "coverAssetId"),
                      "assets/cover-" + sha12(pic) + ".png"),
              1);

    const Refusal cases[] = {
        {"set_cover_from_url", bid(id) + R"(,"url":"  "})", R"({"code":"validation","message":"请填写封面图片地址"})"},
        {"set_cover_from_url", bid(id) + R"(,"url":"HTTPS://x/c.png"})",
         R"({"code":"validation","message":"封面地址必须以 http:// 或 https:// 开头"})"},
        {"set_cover_from_url", bid(id) + R"(,"url":"ftp://x/c.png"})",
         R"({"code":"validation","message":"封面地址必须以 http:// 或 https:// 开头"})"},
        {"set_cover_from_url", bid("nope") + R"(,"url":)" + url("/c.png") + "}",
         R"({"code":"not_found","message":"书籍不存在"})"},
        {"set_cover_from_url", bid(id) + R"(,"url":)" + url("/gone") + "}",
         json::to_string(json::Value::make_object(
             {{"code", json::Value::make_string("network")},
              {"message", json::Value::make_string("下载封面失败：下载失败：HTTP 404 " + server.url("/gone"))}}))},
        {"set_cover_from_url", bid(id) + R"(,"url":)" + url("/limit") + "}",
         R"({"code":"validation","message":"只支持 PNG / JPEG / GIF / WebP / BMP 图片"})"},
        {"set_cover_from_url", bid(id) + R"(,"url":)" + url("/over") + "}",
         R"({"code":"validation","message":"封面图片超过 20 MB，请换一张更小的图片"})"},
    };
    expect_refusals(lib, cases);
    // The one row is the cover stored before the refusals; none of the refused calls added
    // another.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
}

// Content already held by the book keeps its row: covers, thumbnails and
// chapter images of the same picture never take one another's row away.
TEST(Covers, SharedContentKeepsEveryRow) {
    Library lib;
    const std::string id = lib.create_book();
    // Two contents are enough for both directions: pic starts as a chapter image and becomes a
    // cover, while other starts as a cover and becomes a chapter image.
    const ByteVec pic = png("same"), other = png("other");
    const std::string pic_json = bytes_json(pic);

    // A chapter image that becomes the cover and the thumbnail.
    auto img = lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + pic_json + "}");
    // The content is already held as a chapter image, so the cover pointer is expected to take
    // that row's id. Inserting a second row, or replacing the first under a new id, would break
    // the id checks below.
    auto book = lib.ok("set_cover_bytes", bid(id) + R"(,"bytes":)" + pic_json + "}");
    expect_no_dangling_pointers(lib);
    book = lib.ok("set_thumbnail_bytes", bid(id) + R"(,"bytes":)" + pic_json + "}");
    expect_no_dangling_pointers(lib);
    EXPECT_EQ(str(book, "coverAssetId"), str(img, "id"));
    EXPECT_EQ(str(book, "thumbnailAssetId"), str(img, "id"));
    auto list = lib.ok("list_book_assets", bid(id) + "}");
    ASSERT_EQ(list.array.size(), 1u);
    // Equality with the first answer shows that being used as cover and thumbnail changed nothing
    // in the listed row: it keeps its kind and its img- path.
    EXPECT_EQ(json::to_string(list.array[0]), json::to_string(img));
    // The assetId argument also accepts a relative path. The answer is a pair: the MIME type, then
    // the content as an array of numbers.
    auto by_path = lib.ok("read_asset", bid(id) + R"(,"assetId":")" + str(img, "relPath") + R"("})");
    EXPECT_EQ(json::to_string(by_path), R"(["image/png",)" + pic_json + "]");

    // A cover that later becomes a chapter image keeps its id for the book.
    auto b2 = lib.ok("set_cover_bytes", bid(id) + R"(,"bytes":)" + bytes_json(other) + "}");
    const std::string cover = str(b2, "coverAssetId");
    // Here the row does change: its kind becomes 'image' and its path moves to the img- name, but
    // its id must stay. The book's cover pointer holds that id and would otherwise name a missing
    // row.
    auto img2 = lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(other) + "}");
    expect_no_dangling_pointers(lib);
    EXPECT_EQ(str(img2, "id"), cover);
    EXPECT_EQ(str(img2, "kind"), "image");
    EXPECT_EQ(str(img2, "relPath"), "assets/img-" + sha12(other) + ".png");
    // The row now names a new path, so the picture must really be present there and not only under
    // the earlier cover name.
    EXPECT_EQ(kordo::testing::read_file(lib.books() / id / str(img2, "relPath")), as_string(other));
    EXPECT_EQ(lib.ok("list_book_assets", bid(id) + "}").array.size(), 2u);
    // Reading through the unchanged cover id must follow the row to its new path.
    auto cover_read = lib.ok("read_asset", bid(id) + R"(,"assetId":")" + cover + R"("})");
    EXPECT_EQ(json::to_string(cover_read), R"(["image/png",)" + bytes_json(other) + "]");

    // The same cover twice names the same row.
    auto b3 = lib.ok("set_cover_bytes", bid(id) + R"(,"bytes":)" + bytes_json(other) + "}");
    EXPECT_EQ(str(b3, "coverAssetId"), cover);
    // Six stores of two contents leave two rows, one for each content.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 2);
    expect_no_dangling_pointers(lib);
}

TEST(ReadAsset, ByIdOrPathWithinTheBook) {
    Library lib;
    const std::string id = lib.create_book();
    // A second book, so that an asset id that exists can be asked for under the wrong owner.
    const std::string other = lib.create_book("别的");
    const ByteVec pic = jpeg("r");
    auto a = lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(pic) + "}");
    const std::string want = R"(["image/jpeg",)" + bytes_json(pic) + "]";

    EXPECT_EQ(lib.call("read_asset", bid(id) + R"(,"assetId":")" + str(a, "id") + R"("})").out, want);
    EXPECT_EQ(lib.call("read_asset", bid(id) + R"(,"assetId":")" + str(a, "relPath") + R"("})").out, want);
    // The row exists but belongs to the first book. The lookup answers null, the same as for an id
    // that does not exist at all.
    EXPECT_EQ(lib.call("read_asset", bid(other) + R"(,"assetId":")" + str(a, "id") + R"("})").out, "null");
    EXPECT_EQ(lib.call("read_asset", bid(id) + R"(,"assetId":"nope"})").out, "null");

    // A stored path that would leave the book's folder is never read.
    lib.exec("INSERT INTO assets (id, book_id, kind, rel_path, mime, sha256, created_at) "
             "VALUES ('evil', ?1, 'image', '../../library.db', 'x', 'h', 't')",
             id);
    // From books/<id>/ the stored path climbs two levels to library.db in the data folder. That
    // file exists, so null here comes from the path rule and not from a failed open.
    EXPECT_EQ(lib.call("read_asset", bid(id) + R"(,"assetId":"evil"})").out, "null");

    // A row whose file has vanished is an error with exit code 1, whereas an unknown id is a
    // normal null answer.
    fs::remove(lib.books() / id / str(a, "relPath"));
    auto gone = lib.call("read_asset", bid(id) + R"(,"assetId":")" + str(a, "id") + R"("})");
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.code(), "io");
    // rfind with start position 0 can only match at the very beginning, so this checks the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(gone.message().rfind("文件操作失败：", 0), 0u) << gone.out;
}

TEST(ReadAsset, NothingPlantedInTheBookFolderLeadsOutOfIt) {
    // Whoever can write the data folder puts links and a FIFO in a book's folder.
    Library lib;
    const std::string id = lib.create_book();
    const ByteVec pic = png("mine"), private_pic = png("private");
    auto a = lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(pic) + "}");
    // These arguments are kept for reuse: the same stored row is read once with a link at its path
    // and once with a FIFO there.
    const std::string read_a = bid(id) + R"(,"assetId":")" + str(a, "id") + R"("})";
    const fs::path assets = lib.books() / id / "assets";
    const fs::path file = lib.books() / id / str(a, "relPath");
    const fs::path outside = lib.box.dir() / "outside";
    kordo::testing::write_file(outside / "private.png", as_string(private_pic));

    // A link at a stored picture's name: neither read nor written through
    // when the same picture is stored again.
    fs::remove(file);
    // The link points to a genuine PNG, so the null answer cannot come from the content failing to
    // read as a picture.
    fs::create_symlink(outside / "private.png", file);
    EXPECT_EQ(lib.call("read_asset", read_a).out, "null");
    // Storing must still succeed with the link at the target name. Writing through it would
    // replace the file outside, which the next line rules out.
    lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(pic) + "}");
    EXPECT_EQ(kordo::testing::read_file(outside / "private.png"), as_string(private_pic));

    // A link in place of the pictures' folder: a new picture is refused.
    fs::remove_all(assets);
    // The new picture has a name that does not exist yet, so only a check on the folder itself can
    // catch this case; checking the final file would find nothing.
    fs::create_directory_symlink(outside, assets);
    auto refused = lib.call("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(png("new")) + "}");
    EXPECT_EQ(refused.code(), "validation") << refused.out;
    EXPECT_NE(refused.message().find("符号链接"), std::string::npos) << refused.message();
    // The folder outside still holds its one file, so the refused store left neither the picture
    // nor a temporary file there.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

    // A FIFO at the picture's name is not waited on.
    fs::remove(assets);
    fs::create_directories(assets);
    // ASSERT, because a missing file also answers "io": if the FIFO were not created, the check
    // below would pass without testing it.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // here.
    auto fifo = lib.call("read_asset", read_a);
    EXPECT_EQ(fifo.code(), "io") << fifo.out;
}

TEST(DeleteBookAsset, RemovesRowAndFile) {
    Library lib;
    const std::string id = lib.create_book();
    auto a = lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(png("d")) + "}");
    auto b = lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(png("e")) + "}");
    const fs::path fa = lib.books() / id / str(a, "relPath");
    const fs::path fb = lib.books() / id / str(b, "relPath");

    // The asset id is real but the book id matches no book. The call answers null as a successful
    // delete does, so the count of 2 further down is what proves nothing was removed.
    for (const char* hostile : {"../x", ".."}) {
        auto r = lib.call("delete_book_asset", "{\"bookId\":" + json::quote(hostile) + R"(,"assetId":")" +
                                                   str(a, "id") + R"("})");
        EXPECT_EQ(r.out, "null");
    }
    EXPECT_EQ(lib.call("delete_book_asset", bid(id) + R"(,"assetId":"nope"})").out, "null");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 2);

    EXPECT_EQ(lib.call("delete_book_asset", bid(id) + R"(,"assetId":")" + str(a, "id") + R"("})").out, "null");
    EXPECT_FALSE(fs::exists(fa));
    // Removes the second file beforehand: deleting an asset whose file is already gone must still
    // take its row and report no error.
    fs::remove(fb);
    EXPECT_EQ(lib.call("delete_book_asset", bid(id) + R"(,"assetId":")" + str(b, "id") + R"("})").out, "null");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
}

// The cover (or thumbnail) and a chapter image of one picture share a row:
// deleting the image from the list keeps the row and the file for them, and a
// file goes only when no row is left that names it.
TEST(DeleteBookAsset, SharedWithTheCoverKeepsRowAndFile) {
    Library lib;
    const std::string id = lib.create_book();
    const ByteVec pic = png("shared");
    auto img = lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(pic) + "}");
    auto book = lib.ok("set_cover_bytes", bid(id) + R"(,"bytes":)" + bytes_json(pic) + "}");
    // Sharing one row is the precondition of this test; if the ids differed, the delete below
    // would hit an ordinary image.
    ASSERT_EQ(str(book, "coverAssetId"), str(img, "id"));
    const fs::path file = lib.books() / id / str(img, "relPath");

    EXPECT_EQ(lib.call("delete_book_asset", bid(id) + R"(,"assetId":")" + str(img, "id") + R"("})").out, "null");
    expect_no_dangling_pointers(lib);
    EXPECT_TRUE(fs::exists(file));
    // The row leaves the list of chapter images yet can still be read by its id, so the book keeps
    // its cover.
    EXPECT_EQ(lib.ok("list_book_assets", bid(id) + "}").array.size(), 0u);
    auto cover = lib.ok("read_asset", bid(id) + R"(,"assetId":")" + str(img, "id") + R"("})");
    EXPECT_EQ(json::to_string(cover), R"(["image/png",)" + bytes_json(pic) + "]");

    // A second row naming the same file (as older imports stored them) keeps it too.
    auto other = lib.ok("save_chapter_image_bytes", bid(id) + R"(,"bytes":)" + bytes_json(png("twin")) + "}");
    // The row is inserted directly because the store command reuses the row of known content and
    // would not make a second one. The different sha256 with the same rel_path means that only a
    // check by path can tell that the file is still in use.
    lib.exec("INSERT INTO assets (id, book_id, kind, rel_path, mime, sha256, created_at) "
             "VALUES ('twin', ?1, 'image', ?2, 'image/png', 'other-sha', 't')",
             id, str(other, "relPath"));
    const fs::path twin_file = lib.books() / id / str(other, "relPath");
    // The first delete removes its own row but must leave the file to 'twin'. Deleting 'twin' then
    // removes the last row with that path, and the file goes with it.
    EXPECT_EQ(lib.call("delete_book_asset", bid(id) + R"(,"assetId":")" + str(other, "id") + R"("})").out, "null");
    EXPECT_TRUE(fs::exists(twin_file));
    EXPECT_EQ(lib.call("delete_book_asset", bid(id) + R"(,"assetId":"twin"})").out, "null");
    EXPECT_FALSE(fs::exists(twin_file));
}

}  // namespace
}  // namespace kordo::app::testing
