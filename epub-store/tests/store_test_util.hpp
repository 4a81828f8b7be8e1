/*
 * Builds the fixtures that store tests start from: an in-memory database already run through the
 * library migration, plus a book and a chapter with fixed field values. A chapter belongs to a
 * book through `book_id`, so pass the id given to the book.
 */
#pragma once

#include <gtest/gtest.h>

#include "epub-store/src/books.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/db.hpp"
#include "epub-store/src/schema.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/base/crypto.hpp"

namespace kordo::store::testing {

inline Connection migrated_memory_db() {
    auto conn = Connection::open_memory();
    EXPECT_TRUE(conn);
    auto r = migrate_library(*conn);
    EXPECT_TRUE(r) << r.error().message;
    return std::move(*conn);
}

// Timestamps are constants, not the clock, so two books built with the same id carry equal values.
inline Book sample_book(std::string id = "b1") {
    Book b;
    b.id = std::move(id);
    b.title = "书名";
    b.author = "作者";
    b.language = "zh-CN";
    b.status = "draft";
    b.typography = core::typography_default();
    b.created_at = "2026-01-01T00:00:00Z";
    b.updated_at = "2026-01-01T00:00:00Z";
    return b;
}

// A chapter of `book_id` with no text.
inline Chapter sample_chapter(std::string id, std::string book_id, std::int64_t sort_no, std::string title) {
    Chapter ch;
    ch.id = std::move(id);
    ch.book_id = std::move(book_id);
    ch.sort_no = sort_no;
    ch.title = std::move(title);
    ch.created_at = ch.updated_at = "2026-01-01T00:00:00Z";
    return ch;
}

}  // namespace kordo::store::testing
