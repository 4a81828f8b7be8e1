#pragma once
// Identifiers that become part of a path under the books folder. A book id,
// asset name or snapshot id from a call is joined only when it is one plain
// path segment, so nothing a caller sends can reach outside its book's folder.

#include <filesystem>
#include <optional>
#include <string_view>

#include "epub-store/src/app_state.hpp"

namespace kordo::store {

// Not empty, not "." or "..", and free of "/", "\" and NUL.
bool is_plain_segment(std::string_view s);

// A relative path of plain segments joined by "/" (such as "assets/img-….png").
bool is_plain_relative_path(std::string_view s);

// <books>/<bookId>, or none when the id is not a plain segment.
std::optional<std::filesystem::path> book_dir(const AppState& state, std::string_view book_id);
std::optional<std::filesystem::path> book_dir(const std::filesystem::path& books_dir, std::string_view book_id);

// The first symbolic link from the books folder itself (a link at its own
// name included) down to `rel` below it; none when none is.
std::optional<std::filesystem::path> link_in_books(const std::filesystem::path& books_dir, const std::filesystem::path& rel);

// Removes <books>/<rel> and everything below it (core::remove_stored_tree):
// the books folder and every folder under it reached without a link, at the
// moment of the removal, so a link put in the place of the books folder or of
// any folder below never leads the removal elsewhere. 0, or the errno.
int remove_in_books(const std::filesystem::path& books_dir, const std::filesystem::path& rel);

// <books>/<bookId>/<relPath>, or none when either part could leave the book's
// folder: not plain, or a symbolic link stands at the books folder, the
// book's folder or any part below it.
std::optional<std::filesystem::path> book_file(const AppState& state, std::string_view book_id,
                                               std::string_view rel_path);
std::optional<std::filesystem::path> book_file(const std::filesystem::path& books_dir, std::string_view book_id,
                                               std::string_view rel_path);

}  // namespace kordo::store
