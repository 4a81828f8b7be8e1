#pragma once
// Book commands (list, get, create, update, delete) and the chapter list
// handlers that sit in the dispatcher (get, list, reorder).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-store/src/app_error.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/books.hpp"
#include "epub-store/src/chapters.hpp"

namespace kordo::app {

using store::AppResult;
using store::AppState;
using store::Book;
using store::Chapter;
using store::ChapterSummary;

// The `input` of create_book.
struct NewBook {
    std::string title;
    std::string author;
    std::string description;
    std::optional<std::string> language;
    std::optional<std::string> category;
    std::optional<std::string> series_name;
    std::optional<std::int64_t> series_position;
    std::optional<std::string> template_id;
};

// Reads a NewBook from its object form or an array of up to 8 values.
core::Result<NewBook> new_book_from_json(const core::json::Value& v);

// Applies the honoured keys of an update patch (an object) to the book.
void apply_book_patch(Book& book, const core::json::Value& patch);

AppResult<std::vector<Book>> list_books(AppState& state);
// None when no book has that id.
AppResult<std::optional<Book>> get_book(AppState& state, std::string_view book_id);
AppResult<Book> create_book(AppState& state, const NewBook& input);
AppResult<Book> update_book(AppState& state, std::string_view book_id, const core::json::Value& patch);
// Removes the book's rows in one savepoint and its folder on a short-lived
// thread; an unknown id, or one that is not a plain path segment, changes
// nothing. The process waits for running removals before it ends.
AppResult<void> delete_book(AppState& state, std::string_view book_id);
// Blocks until the folders of deleted books are gone (they are removed in
// the background; a process waits for them before it ends).
void wait_for_folder_removals();

AppResult<std::optional<Chapter>> get_chapter(AppState& state, std::string_view chapter_id);
AppResult<std::vector<ChapterSummary>> list_chapters(AppState& state, std::string_view book_id);
// Renumbers the chapters 1..n in their stable sort order.
AppResult<std::vector<ChapterSummary>> reorder_chapters(AppState& state, std::string_view book_id);

}  // namespace kordo::app
