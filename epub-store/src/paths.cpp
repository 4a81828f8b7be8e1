/*
 * Checks ids and relative names as text first and joins them to the books folder only when they
 * pass; a bad name is refused, never repaired. book_file then also looks on disk for symbolic
 * links, while book_dir judges the text alone. The AppState overloads only pass on its books_dir.
 */
#include "epub-store/src/paths.hpp"

#include "epub-core/src/base/file_bytes.hpp"

namespace kordo::store {

bool is_plain_segment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    // The length 3 is given because a plain literal would end at the NUL and leave it out of the
    // set.
    return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_plain_relative_path(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = s.find('/', start);
        // At the last segment slash is npos, and substr cuts the huge count to what remains. "a/b"
        // checks "a", then "b"; "/a", "a//b" and "a/" each yield an empty segment and fail.
        if (!is_plain_segment(s.substr(start, slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<std::filesystem::path> book_dir(const std::filesystem::path& books_dir, std::string_view book_id) {
    if (!is_plain_segment(book_id)) return std::nullopt;
    return books_dir / std::filesystem::path(book_id);
}

std::optional<std::filesystem::path> book_dir(const AppState& state, std::string_view book_id) {
    return book_dir(state.books_dir, book_id);
}

std::optional<std::filesystem::path> link_in_books(const std::filesystem::path& books_dir, const std::filesystem::path& rel) {
    if (!books_dir.has_parent_path()) return core::link_below(books_dir, rel);
    // Starting one level up makes the books folder's own name a checked part: "/d/books" with
    // "x/y" is searched as "books/x/y" below "/d".
    return core::link_below(books_dir.parent_path(), books_dir.filename() / rel);
}

int remove_in_books(const std::filesystem::path& books_dir, const std::filesystem::path& rel) {
    if (!books_dir.has_parent_path()) return core::remove_stored_tree(books_dir, rel);
    return core::remove_stored_tree(books_dir.parent_path(), books_dir.filename() / rel);
}

std::optional<std::filesystem::path> book_file(const std::filesystem::path& books_dir, std::string_view book_id,
                                               std::string_view rel_path) {
    if (!is_plain_segment(book_id) || !is_plain_relative_path(rel_path)) return std::nullopt;
    const std::filesystem::path rel = std::filesystem::path(book_id) / std::filesystem::path(rel_path);
    // A link in the book's folder, put there by whoever wrote the data folder,
    // could lead anywhere: the file is then not reached at all.
    if (link_in_books(books_dir, rel)) return std::nullopt;
    return books_dir / rel;
}

std::optional<std::filesystem::path> book_file(const AppState& state, std::string_view book_id,
                                               std::string_view rel_path) {
    return book_file(state.books_dir, book_id, rel_path);
}

}  // namespace kordo::store
