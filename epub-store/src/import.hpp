#pragma once
// Writes one imported document into the library: a new book or more chapters of
// an existing one, each image stored once per content, all in one savepoint.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-store/src/books.hpp"
#include "epub-store/src/db.hpp"
#include "epub-store/src/staging.hpp"

namespace kordo::store {

// Where the document lands, as the import's commit resolved it.
struct ImportTarget {
    std::optional<std::string> book_id;  // absent or empty: a new book
    std::optional<std::string> title;
    std::optional<std::string> author;
    bool append = false;  // chapters always go after the existing ones
};

struct ImportSummary {
    Book book;  // as last written; its figures are those before the recount
    std::vector<std::string> warnings;
    std::uint64_t chapters = 0;
    std::int64_t words = 0;  // the book's total after the import
    std::uint64_t images = 0;
};

// Writes in short steps, each under the lender's lock, into a book no listing
// shows until the last step (see staging.hpp): the caller holds no lock and
// has no transaction open. Failures are the user-facing message of the failed
// step (IMPORT_CANCELLED once `stop` was requested); the library is left
// unchanged and the files the import wrote (a new book's whole folder) are
// removed. A chapter nested deeper than MAX_CHAPTER_DEPTH becomes its
// parent's sibling.
core::Result<ImportSummary> import_document(DbLender& db, const std::filesystem::path& books_dir,
                                            const core::ImportedDocument& doc, const ImportTarget& target,
                                            std::stop_token stop = {});
// The same on a connection the caller alone uses.
core::Result<ImportSummary> import_document(Connection& conn, const std::filesystem::path& books_dir,
                                            const core::ImportedDocument& doc, const ImportTarget& target);

// The text trimmed of Unicode white space, absent when nothing is left.
std::optional<std::string> non_empty_trimmed(std::string_view text);

}  // namespace kordo::store
