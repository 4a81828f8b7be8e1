#pragma once
// Book rows: the record, the shared select list and the upsert.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/typography.hpp"
#include "epub-store/src/db.hpp"

namespace kordo::store {

struct Book {
    std::string id;
    std::string title;
    std::string author;
    std::string description;
    std::string language;
    std::string identifier;
    std::optional<std::string> isbn;
    std::optional<std::string> publisher;
    std::optional<std::string> pubdate;
    std::optional<std::string> subject;
    std::optional<std::string> category;
    std::optional<std::string> rights;
    std::optional<std::string> source;
    std::optional<std::string> coverage;
    std::optional<std::string> relation;
    std::optional<std::string> format;
    std::optional<std::string> contributor;
    std::optional<std::string> series_name;
    std::optional<std::int64_t> series_position;
    std::string status;
    std::int64_t reading_minutes = 0;
    std::int64_t word_count = 0;
    std::optional<std::string> cover_asset_id;
    std::optional<std::string> thumbnail_asset_id;
    std::optional<std::string> template_id;
    std::string extra_css;
    core::Typography typography;
    std::string created_at;
    std::string updated_at;

    bool operator==(const Book&) const = default;
};

// The select list of every book read; "status" is computed so that a draft
// with a finished EPUB export reads as "converted".
extern const std::string_view BOOK_COLUMNS;

DbResult<Book> book_from_row(const Statement& row);
// A book an import is still writing is none of these: it is not there yet.
DbResult<std::optional<Book>> load_book(Connection& conn, std::string_view book_id);
// Every book, most recently updated first.
DbResult<std::vector<Book>> load_all_books(Connection& conn);
// Writes the whole row. A stored typography text that the row's would lose
// something of (it did not read, or holds members unknown here) is first
// copied, as a JSON string, to the setting UNREADABLE_TYPOGRAPHY_KEY_PREFIX
// followed by the book's id.
inline constexpr std::string_view UNREADABLE_TYPOGRAPHY_KEY_PREFIX = "book.typography.unreadable.";
DbResult<void> upsert_book_row(Connection& conn, const Book& book);

// A new imported book before its texts are filled in: a fresh id, status
// "draft", template "sans", the default style, created and updated at `now`.
Book new_draft_book(std::string_view now);

// The 29 members in order, absent values as null.
void write_book(core::json::Writer& w, const Book& book);
std::string book_to_json(const Book& book);

}  // namespace kordo::store
