#include "epub-store/src/paths.hpp"

namespace kordo::store {

bool is_plain_segment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_plain_relative_path(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = s.find('/', start);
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

std::optional<std::filesystem::path> book_file(const AppState& state, std::string_view book_id,
                                               std::string_view rel_path) {
    auto dir = book_dir(state, book_id);
    if (!dir || !is_plain_relative_path(rel_path)) return std::nullopt;
    return *dir / std::filesystem::path(rel_path);
}

}  // namespace kordo::store
