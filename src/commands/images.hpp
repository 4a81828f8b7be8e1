#pragma once
// A book's pictures: chapter images, the cover and the thumbnail, stored as
// files named after their content under <books>/<bookId>/assets, one `assets`
// row per content.
//
// The table holds one row per (book, SHA-256). A store of content the book
// already holds never replaces that row: a cover or thumbnail reuses it (the
// book points at the existing row), and a chapter image turns a cover or
// thumbnail row into an image row under its own "img-" name, keeping its id. So
// no store leaves a book pointing at a missing row or drops a chapter image.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/picture_decode.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/books.hpp"

namespace kordo::app {

using store::AppResult;
using store::AppState;
using store::Book;

using Bytes = std::span<const std::uint8_t>;

// The largest picture file a user may name for a cover or a chapter image:
// the bound every road shares.
inline constexpr std::uint64_t MAX_PICKED_IMAGE_BYTES = core::MAX_PICTURE_BYTES;

struct BookAsset {
    std::string id;
    std::string rel_path;
    std::string mime;
    std::int64_t bytes = 0;
    std::string kind;
    std::string created_at;

    bool operator==(const BookAsset&) const = default;
};

void write_book_asset(core::json::Writer& w, const BookAsset& a);

using ImageType = core::ImageKind;

// The picture type by its first bytes: PNG, JPEG, GIF, WebP or BMP
// ("validation" for anything else).
AppResult<ImageType> sniff_image_type(Bytes content);

// "assets/" + prefix + "-" + the first 12 digits of the SHA-256 + "." + ext.
std::string asset_rel_path(std::string_view prefix, std::string_view sha256, std::string_view ext);

// Chapter images.
AppResult<BookAsset> save_image_asset(AppState& state, std::string_view book_id, Bytes content);
AppResult<BookAsset> save_chapter_image(AppState& state, std::string_view book_id, const std::string& image_path);
AppResult<std::vector<BookAsset>> list_book_assets(AppState& state, std::string_view book_id);
AppResult<void> delete_book_asset(AppState& state, std::string_view book_id, std::string_view asset_id);

// Covers and thumbnails: the id of the row that holds the content.
AppResult<std::string> store_image_asset(AppState& state, std::string_view book_id, std::string_view prefix,
                                         std::string_view kind, Bytes content);
AppResult<Book> apply_cover_bytes(AppState& state, std::string_view book_id, Bytes content);
AppResult<Book> set_cover(AppState& state, std::string_view book_id, const std::string& image_path);
AppResult<Book> set_cover_bytes(AppState& state, std::string_view book_id, Bytes content);
// Downloads a picture from an http(s) address (at most 20 MiB) as the cover.
AppResult<Book> set_cover_from_url(AppState& state, std::string_view book_id, std::string_view url);
AppResult<Book> set_thumbnail_bytes(AppState& state, std::string_view book_id, Bytes content);

// A stored picture by asset id or relative path; none when no row matches.
struct AssetContent {
    std::string mime;
    std::vector<std::uint8_t> bytes;
};
AppResult<std::optional<AssetContent>> read_asset(AppState& state, std::string_view book_id,
                                                  std::string_view asset_id);
// [mime, [byte, …]]
void write_asset_content(core::json::Writer& w, const AssetContent& a);

}  // namespace kordo::app
