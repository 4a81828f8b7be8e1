/*
 * Keeps the pictures of a book as files named after their content, with one row each in the assets
 * table, and answers the commands that add, list, delete and read them or set the cover and
 * thumbnail. Each way of adding a picture ends in store_content, which checks the bytes, hashes
 * them, looks the hash up within the book, writes the file and then claims a row. Covers and
 * thumbnails then point a column of the books row at the asset. Since a row is found by content
 * whatever its kind, one row can serve as chapter image and cover at once, and deleting or
 * replacing has to allow for that.
 */
#include "src/commands/images.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/files.hpp"
#include "epub-store/src/paths.hpp"
#include "epub-store/src/with_db.hpp"
#include "epub-update/src/net/fetch_url.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace fs = std::filesystem;
using store::app_fail;
using store::Connection;
using store::DbResult;
using store::Statement;
using store::with_db;

void write_book_asset(core::json::Writer& w, const BookAsset& a) {
    w.begin_object();
    w.member("id", a.id);
    w.member("relPath", a.rel_path);
    w.member("mime", a.mime);
    w.member("bytes", a.bytes);
    w.member("kind", a.kind);
    w.member("createdAt", a.created_at);
    w.end_object();
}

// The answer is a pair of type and byte list: a PNG starting with the bytes 0x89 0x50 goes out as
// ["image/png",[137,80,...]]. The cast makes each byte a plain number instead of a character type.
void write_asset_content(core::json::Writer& w, const AssetContent& a) {
    w.begin_array();
    w.value(a.mime);
    w.begin_array();
    for (std::uint8_t b : a.bytes) w.value(static_cast<unsigned>(b));
    w.end_array();
    w.end_array();
}

// The type comes from the bytes alone, never from a file name or a claimed type. The checks run
// from cheap to thorough: an 11-byte input is refused before its signature is looked at, and the
// full check runs only for a format on the list.
AppResult<ImageType> sniff_image_type(Bytes c) {
    if (c.size() < 12) return app_fail("validation", "文件太小，不是有效图片");
    // Only formats every reader shows; SVG could carry script.
    const std::string_view content(reinterpret_cast<const char*>(c.data()), c.size());
    const auto kind = core::sniff_image(content);
    constexpr std::array<std::string_view, 5> SHOWN = {"png", "jpg", "gif", "webp", "bmp"};
    if (!kind || std::find(SHOWN.begin(), SHOWN.end(), kind->ext) == SHOWN.end()) {
        return app_fail("validation", "只支持 PNG / JPEG / GIF / WebP / BMP 图片");
    }
    // A picture's signature in front of anything else is no picture.
    if (auto checked = core::check_image(content); !checked) return app_fail("validation", checked.error());
    return *kind;
}

// With prefix "img", a hash starting 0123456789abcdef and extension "png" the path is
// assets/img-0123456789ab.png. The same content under the same prefix thus gets the same path
// again, while the prefix keeps a cover and a chapter image of equal content in separate files.
// The row holds the full hash, which is what look-ups compare.
std::string asset_rel_path(std::string_view prefix, std::string_view sha256, std::string_view ext) {
    std::string out = "assets/";
    out += prefix;
    out += '-';
    out += sha256.substr(0, 12);
    out += '.';
    out += ext;
    return out;
}

namespace {

// asset_from_row reads these columns by position, so the order here and the indexes there must
// change together. The trailing space lets callers append their WHERE clause directly.
constexpr std::string_view ASSET_SELECT = "SELECT id, rel_path, mime, bytes, kind, created_at FROM assets ";

DbResult<BookAsset> asset_from_row(const Statement& s) {
    BookAsset a;
    auto id = s.text(0);
    if (!id) return std::unexpected(id.error());
    auto rel = s.text(1);
    if (!rel) return std::unexpected(rel.error());
    auto mime = s.text(2);
    if (!mime) return std::unexpected(mime.error());
    auto bytes = s.int64(3);
    if (!bytes) return std::unexpected(bytes.error());
    auto kind = s.text(4);
    if (!kind) return std::unexpected(kind.error());
    auto created = s.text(5);
    if (!created) return std::unexpected(created.error());
    return BookAsset{std::move(*id), std::move(*rel), std::move(*mime), *bytes, std::move(*kind), std::move(*created)};
}

// The row that holds this content in the book, whatever its kind.
DbResult<std::optional<BookAsset>> find_by_content(Connection& c, std::string_view book_id, std::string_view sha) {
    // An empty optional means that the book does not hold the content; an error means that the
    // query itself failed.
    return c.query_row<BookAsset>(std::string(ASSET_SELECT) + "WHERE book_id = ?1 AND sha256 = ?2 LIMIT 1",
                                  asset_from_row, book_id, sha);
}

// `row` is filled only when `book_exists` is true; the default value stands for an unknown book.
struct Lookup {
    bool book_exists = false;
    std::optional<BookAsset> row;
};

// One lock hold: does the book exist, and which row holds the content.
AppResult<Lookup> look_up(AppState& state, std::string_view book_id, std::string_view sha) {
    if (!store::is_plain_segment(book_id)) return Lookup{};  // such an id can own no folder
    return with_db(state, [&](Connection& c) -> DbResult<Lookup> {
        // Only the presence of a row counts here, so the reader ignores the statement and returns
        // a constant.
        auto exists = c.query_row<int>("SELECT 1 FROM books WHERE id = ?1",
                                       [](const Statement&) -> DbResult<int> { return 1; }, book_id);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) return Lookup{};
        auto row = find_by_content(c, book_id, sha);
        if (!row) return std::unexpected(row.error());
        return Lookup{true, std::move(*row)};
    });
}

// The metadata of the path can be read (the file is there and reachable).
bool has_metadata(const fs::path& path) {
    // stat follows symbolic links, so a link whose target is gone counts as a missing file.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Writes the content at a row's path when its file has gone missing.
AppResult<void> ensure_file(AppState& state, std::string_view book_id, std::string_view rel_path, Bytes content) {
    auto path = store::book_file(state, book_id, rel_path);
    if (!path) return {};  // a stored path that would leave the book folder is never written
    // A file that is there stays untouched, so storing the same picture again does not rewrite it.
    if (has_metadata(*path)) return {};
    return store::write_book_bytes(state.books_dir, *path, content);
}

// One transaction: the row that holds the content after this store. New
// content gets a new row. Content already held keeps its row and id; only a
// chapter image turns a cover or thumbnail row into an image row at its own
// relative path, so that it is listed and found by that path.
AppResult<BookAsset> claim_row(AppState& state, std::string_view book_id, std::string_view kind,
                               const std::string& rel_path, std::string_view mime, std::int64_t length,
                               const std::string& sha) {
    return store::with_write(state, "claim_asset_row", [&](Connection& c) -> AppResult<BookAsset> {
        // Looks the content up a second time because the lock was released after look_up and the
        // file was written in between. If another store has added the row meanwhile, that row is
        // used instead of inserting a second one for the same content.
        auto row = store::to_app_result(find_by_content(c, book_id, sha));
        if (!row) return std::unexpected(row.error());
        const std::string now = core::now_rfc3339();
        if (!*row) {
            // The id is made here and not by the database, so the finished row can be returned
            // without reading it back.
            BookAsset a{core::new_uuid_v4(), rel_path, std::string(mime), length, std::string(kind), now};
            auto r = c.execute(
                "INSERT INTO assets (id, book_id, kind, rel_path, mime, bytes, sha256, alt_text, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '', ?8)",
                a.id, book_id, a.kind, a.rel_path, a.mime, a.bytes, sha, a.created_at);
            if (!r) return std::unexpected(store::from_db_error(r.error()));
            return a;
        }
        BookAsset a = std::move(**row);
        // If a cover stored as assets/cover-... is now saved as a chapter image, its row becomes
        // an image at assets/img-..., and since the id stays the same, the book's cover still
        // points at it. The other way round nothing changes: a cover whose content is already an
        // image row just uses that row.
        if (kind == "image" && a.kind != "image") {
            auto r = c.execute(
                "UPDATE assets SET kind = 'image', rel_path = ?2, mime = ?3, bytes = ?4, created_at = ?5 WHERE id = ?1",
                a.id, rel_path, mime, length, now);
            if (!r) return std::unexpected(store::from_db_error(r.error()));
            // The new value copies `a.id` before the assignment replaces `a`, so the id survives.
            a = BookAsset{a.id, rel_path, std::string(mime), length, "image", now};
        }
        return a;
    });
}

// The shared store of all three kinds: answers the row that holds the content.
// Nothing is written for a book that does not exist.
AppResult<BookAsset> store_content(AppState& state, std::string_view book_id, std::string_view prefix,
                                   std::string_view kind, Bytes content) {
    // Runs before any hashing or database work, so refused content leaves neither a file nor a
    // row.
    auto type = sniff_image_type(content);
    if (!type) return std::unexpected(type.error());
    const std::string sha = core::sha256_hex(content);

    auto found = look_up(state, book_id, sha);
    if (!found) return std::unexpected(found.error());
    if (!found->book_exists) return app_fail("not_found", "书籍不存在");
    // Already stored: bring its file back if it went missing and answer the row
    // as stored. A chapter image takes over a cover or thumbnail row below.
    if (found->row && (kind != "image" || found->row->kind == "image")) {
        // The file is restored at the path the row holds, not at one built from the caller's
        // prefix: a cover that matches an existing image row brings back the assets/img-... file.
        if (auto r = ensure_file(state, book_id, found->row->rel_path, content); !r) return std::unexpected(r.error());
        return std::move(*found->row);
    }

    const std::string rel = asset_rel_path(prefix, sha, type->ext);
    auto path = store::book_file(state, book_id, rel);
    if (!path) return app_fail("validation", "书籍文件夹中有指向别处的符号链接，图片没有保存");
    // The file comes before the row: if writing fails, the store ends here and no row is added for
    // a picture that was never saved.
    if (auto r = store::write_book_bytes(state.books_dir, *path, content); !r) return std::unexpected(r.error());
    // Two cases arrive here: content new to the book, and a chapter image whose content so far
    // belongs to a cover or thumbnail row. claim_row tells them apart by its own look-up.
    return claim_row(state, book_id, kind, rel, type->mime, static_cast<std::int64_t>(content.size()), sha);
}

// A picture the user named: a regular file of bounded size, read without blocking.
AppResult<std::string> read_named_file(const std::string& path, std::string_view missing_text) {
    return store::read_picked_file(path, MAX_PICKED_IMAGE_BYTES, missing_text);
}

// The result only borrows the string's memory, so the string must outlive every use of it; the
// callers keep theirs in a local until the store has returned.
Bytes as_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Serves both as the final answer of a change and as an existence check before one: an empty
// result from the database turns into "not_found".
AppResult<Book> reload_book(AppState& state, std::string_view book_id) {
    auto book = with_db(state, [&](Connection& c) { return store::load_book(c, book_id); });
    if (!book) return std::unexpected(book.error());
    if (!*book) return app_fail("not_found", "书籍不存在");
    return std::move(**book);
}

// Points the book's cover or thumbnail at an asset row.
AppResult<void> point_book_at(AppState& state, std::string_view book_id, std::string_view column,
                              const std::string& asset_id) {
    return with_db(state, [&](Connection& c) -> DbResult<void> {
        // A column name cannot be bound as a parameter, so it is joined into the statement. It
        // must therefore stay a fixed name from the code, as in the one call below, and never come
        // from a command's arguments. An unknown book id matches no row and is not an error.
        auto r = c.execute("UPDATE books SET " + std::string(column) + " = ?2, updated_at = ?3 WHERE id = ?1", book_id,
                           asset_id, core::now_rfc3339());
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

}  // namespace

// ---------------------------------------------------------------- chapter images

AppResult<BookAsset> save_image_asset(AppState& state, std::string_view book_id, Bytes content) {
    // Without this check empty content would be refused further down as a file that is too small,
    // a less fitting message.
    if (content.empty()) return app_fail("validation", "图片内容为空");
    // "img" becomes part of the file name, while "image" is the kind that list_book_assets selects
    // by.
    return store_content(state, book_id, "img", "image", content);
}

AppResult<BookAsset> save_chapter_image(AppState& state, std::string_view book_id, const std::string& image_path) {
    auto content = read_named_file(image_path, "图片文件不存在");
    if (!content) return std::unexpected(content.error());
    return save_image_asset(state, book_id, as_bytes(*content));
}

AppResult<std::vector<BookAsset>> list_book_assets(AppState& state, std::string_view book_id) {
    // Newest first by `created_at`. A cover row that claim_row turned into an image carries the
    // time of that change, so it is listed as newly added; one turned by replace_cover keeps its
    // old time. An unknown book gives an empty list.
    return with_db(state, [&](Connection& c) {
        return c.query<BookAsset>(
            std::string(ASSET_SELECT) + "WHERE book_id = ?1 AND kind = 'image' ORDER BY created_at DESC",
            asset_from_row, book_id);
    });
}

// Deleting something that is not there counts as success, so the command can be repeated. The row
// is changed or removed in one transaction, which also finds out whether the file is still needed;
// the file itself is removed only afterwards.
AppResult<void> delete_book_asset(AppState& state, std::string_view book_id, std::string_view asset_id) {
    if (!store::is_plain_segment(book_id)) return {};  // names no book: nothing to delete
    // The file to remove once the row is gone and nothing else refers to it.
    std::optional<std::string> unused_file;
    auto deleted = store::with_write(state, "delete_book_asset", [&](Connection& c) -> AppResult<void> {
        // The id and the book must both match, so an asset id of another book deletes nothing.
        auto row = c.query_row<std::string>("SELECT rel_path FROM assets WHERE id = ?1 AND book_id = ?2",
                                            [](const Statement& s) { return s.text(0); }, asset_id, book_id);
        if (!row || !*row) return {};  // a failed look-up only means nothing to delete
        // An image that is also the cover or thumbnail (the same content) leaves
        // the image list but keeps its row and file for them.
        auto uses = c.query_row<std::pair<bool, bool>>(
            "SELECT cover_asset_id IS ?1, thumbnail_asset_id IS ?1 FROM books WHERE id = ?2",
            [](const Statement& s) -> DbResult<std::pair<bool, bool>> {
                // The query compares with IS rather than =, so a book without a cover or thumbnail
                // yields 0 and not NULL, and both columns can be read as integers.
                auto cover = s.int64(0);
                if (!cover) return std::unexpected(cover.error());
                auto thumb = s.int64(1);
                if (!thumb) return std::unexpected(thumb.error());
                return std::pair<bool, bool>(*cover != 0, *thumb != 0);
            },
            asset_id, book_id);
        if (!uses) return std::unexpected(store::from_db_error(uses.error()));
        // When the image is both cover and thumbnail it becomes "cover", as a row has only one
        // kind; the thumbnail still finds it by its id.
        if (*uses && ((*uses)->first || (*uses)->second)) {
            auto r = c.execute("UPDATE assets SET kind = ?2 WHERE id = ?1", asset_id,
                               std::string_view((*uses)->first ? "cover" : "thumbnail"));
            if (!r) return std::unexpected(store::from_db_error(r.error()));
            return {};
        }
        if (auto r = c.execute("DELETE FROM assets WHERE id = ?1 AND book_id = ?2", asset_id, book_id); !r) {
            return std::unexpected(store::from_db_error(r.error()));
        }
        // Has to follow the DELETE, or it would find the row being deleted and the file would
        // always seem to be in use. A hit means that another row of the book names the same path,
        // and then the file stays.
        auto shared = c.query_row<std::int64_t>("SELECT 1 FROM assets WHERE book_id = ?1 AND rel_path = ?2 LIMIT 1",
                                                [](const Statement& s) { return s.int64(0); }, book_id, **row);
        if (!shared) return std::unexpected(store::from_db_error(shared.error()));
        if (!*shared) unused_file = std::move(**row);
        return {};
    });
    if (!deleted) return deleted;
    if (unused_file) {
        // A stored path that does not resolve inside the book's folder is left alone, and the
        // delete still succeeds.
        if (auto path = store::book_file(state, book_id, *unused_file)) {
            store::remove_book_file(state.books_dir, *path);  // a failure to remove is dropped
        }
    }
    return {};
}

// ---------------------------------------------------------------- covers and thumbnails

AppResult<std::string> store_image_asset(AppState& state, std::string_view book_id, std::string_view prefix,
                                         std::string_view kind, Bytes content) {
    // The id may belong to an older row of another kind when the book already holds the content,
    // so callers must not assume that the row has the kind they passed.
    auto row = store_content(state, book_id, prefix, kind, content);
    if (!row) return std::unexpected(row.error());
    return std::move(row->id);
}

namespace {

// Points the book's cover at `asset_id`. A cover that an imported chapter
// shows as well (a comic's first page, an EPUB's cover page) stays a picture of
// that chapter when another cover takes its place: its row becomes an image
// row, so that the exports still find it.
AppResult<void> replace_cover(AppState& state, std::string_view book_id, const std::string& asset_id) {
    // Both updates share one transaction, so the old cover cannot turn into an image without the
    // new one taking its place.
    return store::with_write(state, "replace_cover", [&](Connection& c) -> AppResult<void> {
        // Must run before the books row is updated, because it finds the old cover through
        // `cover_asset_id`. It yields nothing when there is no cover, when the same asset is set
        // again, when the row is not of kind "cover", or when no chapter's HTML contains its path
        // as plain text.
        auto shown = c.query_row<std::string>(
            "SELECT a.id FROM books b JOIN assets a ON a.id = b.cover_asset_id AND a.book_id = b.id "
            "WHERE b.id = ?1 AND a.id <> ?2 AND a.kind = 'cover' AND EXISTS (SELECT 1 FROM chapters ch "
            "WHERE ch.book_id = b.id AND instr(ch.content_html, a.rel_path) > 0)",
            [](const Statement& s) { return s.text(0); }, book_id, asset_id);
        if (!shown) return std::unexpected(store::from_db_error(shown.error()));
        if (*shown) {
            if (auto r = c.execute("UPDATE assets SET kind = 'image' WHERE id = ?1", **shown); !r) {
                return std::unexpected(store::from_db_error(r.error()));
            }
        }
        auto r = c.execute("UPDATE books SET cover_asset_id = ?2, updated_at = ?3 WHERE id = ?1", book_id, asset_id,
                           core::now_rfc3339());
        if (!r) return std::unexpected(store::from_db_error(r.error()));
        return {};
    });
}

}  // namespace

// A failure while storing leaves the old cover in place, since the book is pointed at the new row
// only afterwards. The book is read again at the end so that the answer carries the new cover id
// and update time.
AppResult<Book> apply_cover_bytes(AppState& state, std::string_view book_id, Bytes content) {
    auto id = store_image_asset(state, book_id, "cover", "cover", content);
    if (!id) return std::unexpected(id.error());
    if (auto r = replace_cover(state, book_id, *id); !r) return std::unexpected(r.error());
    return reload_book(state, book_id);
}

AppResult<Book> set_cover(AppState& state, std::string_view book_id, const std::string& image_path) {
    auto content = read_named_file(image_path, "封面文件不存在");
    if (!content) return std::unexpected(content.error());
    // `content` stays alive until the call returns, which the borrowed bytes rely on.
    return apply_cover_bytes(state, book_id, as_bytes(*content));
}

AppResult<Book> set_cover_bytes(AppState& state, std::string_view book_id, Bytes content) {
    if (content.empty()) return app_fail("validation", "封面内容为空");
    return apply_cover_bytes(state, book_id, content);
}

AppResult<Book> set_cover_from_url(AppState& state, std::string_view book_id, std::string_view url) {
    // That is 20,971,520 bytes: a picture of exactly this size passes, one byte more is refused.
    constexpr std::uint64_t max_cover = 20ull * 1024 * 1024;
    std::string_view trimmed = core::trim(url);
    if (trimmed.empty()) return app_fail("validation", "请填写封面图片地址");
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
        return app_fail("validation", "封面地址必须以 http:// 或 https:// 开头");
    // The loaded book is thrown away; the call is there so that an unknown book is answered before
    // anything is downloaded.
    if (auto b = reload_book(state, book_id); !b) return std::unexpected(b.error());
    auto content = update::fetch_url_bytes(trimmed, max_cover);
    if (!content) return app_fail("network", fmt::format("下载封面失败：{}", content.error()));
    // Holds the limit here as well, so an oversized picture gets its own message whatever the
    // fetch does with the limit it was given.
    if (content->size() > max_cover) return app_fail("validation", "封面图片超过 20 MB，请换一张更小的图片");
    return apply_cover_bytes(state, book_id, *content);
}

AppResult<Book> set_thumbnail_bytes(AppState& state, std::string_view book_id, Bytes content) {
    if (content.empty()) return app_fail("validation", "缩略图内容为空");
    // Checked before the picture, so an unknown book answers "not_found" even when the bytes are
    // no valid image.
    if (auto b = reload_book(state, book_id); !b) return std::unexpected(b.error());
    auto id = store_image_asset(state, book_id, "thumb", "thumbnail", content);
    if (!id) return std::unexpected(id.error());
    // Only the pointer changes. Unlike replace_cover, this does not touch the row of the previous
    // thumbnail, which keeps its kind.
    if (auto r = point_book_at(state, book_id, "thumbnail_asset_id", *id); !r) return std::unexpected(r.error());
    return reload_book(state, book_id);
}

// ---------------------------------------------------------------- reading

AppResult<std::optional<AssetContent>> read_asset(AppState& state, std::string_view book_id,
                                                  std::string_view asset_id) {
    struct Found {
        std::string rel_path, mime;
    };
    std::optional<Found> found;
    {
        // The lock covers only the row look-up and is released at the end of this block, so
        // reading a large file does not hold up other work on the database.
        auto g = state.conn.lock();
        if (!g) return std::unexpected(g.error());
        // The caller may give the asset's id or its relative path, the form in which a chapter's
        // HTML names a picture. The book id must match in either case.
        auto row = (*g)->query_row<Found>(
            "SELECT rel_path, mime FROM assets WHERE (id = ?1 OR rel_path = ?1) AND book_id = ?2 LIMIT 1",
            [](const Statement& s) -> DbResult<Found> {
                auto rel = s.text(0);
                if (!rel) return std::unexpected(rel.error());
                auto mime = s.text(1);
                if (!mime) return std::unexpected(mime.error());
                return Found{std::move(*rel), std::move(*mime)};
            },
            asset_id, book_id);
        if (!row || !*row) return std::optional<AssetContent>{};  // a failed look-up reads as no asset
        found = std::move(**row);
    }
    auto path = store::book_file(state, book_id, found->rel_path);
    // A path outside the book's folder reads as no asset, like an unknown id, whereas a file that
    // cannot be read is answered as an error.
    if (!path) return std::optional<AssetContent>{};
    auto bytes = store::read_book_bytes(state.books_dir, *path);
    if (!bytes) return std::unexpected(bytes.error());
    return AssetContent{std::move(found->mime), std::move(*bytes)};
}

// ---------------------------------------------------------------- registration

namespace {

void write_assets(core::json::Writer& w, const std::vector<BookAsset>& list) {
    w.begin_array();
    for (const auto& a : list) write_book_asset(w, a);
    w.end_array();
}

// An asset that was not found is sent as null, so the front end can tell it from a failed read.
void write_opt_content(core::json::Writer& w, const std::optional<AssetContent>& a) {
    if (a) write_asset_content(w, *a); else w.null();
}

// A command taking `bookId` and one more argument read by `read`.
template <class Read, class Run>
CommandBody book_command(const char* second, Read read, Run run) {
    // Everything is captured by value because the returned body is kept by the command table and
    // runs long after this call. `second` is only a pointer, so it must be a string literal, as it
    // is in the registrations below. A bad `bookId` is reported before the second argument is
    // read.
    return [second, read, run](const Args& args, AppState& state) -> Answer {
        auto id = args.text("bookId");
        if (!id) return Answer::arg_error(id.error());
        auto arg = read(args, second);
        if (!arg) return Answer::arg_error(arg.error());
        return run(state, *id, *arg);
    };
}

// These give two member functions of Args the same shape, arguments and key, so that book_command
// can take either as its reader.
const auto text_arg = [](const Args& a, const char* key) { return a.text(key); };
const auto bytes_arg = [](const Args& a, const char* key) { return a.bytes(key); };

// Runs during static initialisation, like the registrations of the other commands. The second
// argument's name is both the key the front end must send and the key the reader looks up.
const bool registered = [] {
    using store::write_book;
    register_command({"save_chapter_image", Mode::Async,
                      book_command("imagePath", text_arg, [](AppState& s, const std::string& id, const std::string& p) {
                          return Answer::from(save_chapter_image(s, id, p), write_book_asset);
                      })});
    register_command({"save_chapter_image_bytes", Mode::Async,
                      book_command("bytes", bytes_arg, [](AppState& s, const std::string& id, const auto& b) {
                          return Answer::from(save_image_asset(s, id, b), write_book_asset);
                      })});
    // Written out by hand because it takes `bookId` alone, while book_command always reads a
    // second argument.
    register_command({"list_book_assets", Mode::Async, [](const Args& args, AppState& state) {
                          auto id = args.text("bookId");
                          if (!id) return Answer::arg_error(id.error());
                          return Answer::from(list_book_assets(state, *id), write_assets);
                      }});
    register_command({"delete_book_asset", Mode::Async,
                      book_command("assetId", text_arg, [](AppState& s, const std::string& id, const std::string& a) {
                          auto r = delete_book_asset(s, id, a);
                          // A delete has no value to return, so success is sent as null.
                          return r ? Answer::null() : Answer::error(r.error());
                      })});
    register_command({"set_cover", Mode::Sync,
                      book_command("imagePath", text_arg, [](AppState& s, const std::string& id, const std::string& p) {
                          return Answer::from(set_cover(s, id, p), write_book);
                      })});
    register_command({"set_cover_bytes", Mode::Sync,
                      book_command("bytes", bytes_arg, [](AppState& s, const std::string& id, const auto& b) {
                          return Answer::from(set_cover_bytes(s, id, b), write_book);
                      })});
    register_command({"set_cover_from_url", Mode::Async,
                      book_command("url", text_arg, [](AppState& s, const std::string& id, const std::string& u) {
                          return Answer::from(set_cover_from_url(s, id, u), write_book);
                      })});
    register_command({"set_thumbnail_bytes", Mode::Sync,
                      book_command("bytes", bytes_arg, [](AppState& s, const std::string& id, const auto& b) {
                          return Answer::from(set_thumbnail_bytes(s, id, b), write_book);
                      })});
    register_command({"read_asset", Mode::Sync,
                      book_command("assetId", text_arg, [](AppState& s, const std::string& id, const std::string& a) {
                          return Answer::from(read_asset(s, id, a), write_opt_content);
                      })});
    return true;
}();

}  // namespace

}  // namespace kordo::app
