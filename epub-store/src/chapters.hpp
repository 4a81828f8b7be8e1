#pragma once
// Chapter rows and the book statistics that follow them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/result.hpp"
#include "epub-store/src/db.hpp"

namespace kordo::store {

struct Chapter {
    std::string id;
    std::string book_id;
    std::optional<std::string> parent_id;
    std::int64_t level = 1;
    std::int64_t sort_no = 0;
    std::string title;
    std::string content_html;
    std::string content_text;
    std::int64_t word_count = 0;
    std::optional<std::string> checksum;
    std::string created_at;
    std::string updated_at;

    bool operator==(const Chapter&) const = default;
};

// The condition that leaves out the chapters a long write keeps out of sight
// (table hidden_chapters): every statement that reads or changes the chapters
// of a book adds it.
inline constexpr std::string_view SHOWN_CHAPTER = "id NOT IN (SELECT chapter_id FROM hidden_chapters)";

// The twelve columns, in the order chapter_from_row reads them.
extern const std::string_view CHAPTER_SELECT;

DbResult<Chapter> chapter_from_row(const Statement& row);
DbResult<std::optional<Chapter>> load_chapter(Connection& conn, std::string_view chapter_id);
DbResult<std::vector<Chapter>> load_chapters(Connection& conn, std::string_view book_id);
DbResult<void> upsert_chapter_row(Connection& conn, const Chapter& chapter);
// Writes the chapter's place in its book (parent, level, sort number and time
// stamp) and nothing else.
DbResult<void> write_chapter_place(Connection& conn, const Chapter& chapter);
// Many rows through one prepared statement; the caller's savepoint makes them one change.
DbResult<void> upsert_chapter_rows(Connection& conn, std::span<const Chapter> chapters);
// The book's chapters sorted stably by sort number (equal numbers keep the order read).
DbResult<std::vector<Chapter>> load_chapters_in_order(Connection& conn, std::string_view book_id);
// The book's chapters without their texts (content_html and content_text
// empty), as load_chapters and load_chapters_in_order give them: for a change
// of place, never to be written back whole.
DbResult<std::vector<Chapter>> load_chapter_places(Connection& conn, std::string_view book_id);
DbResult<std::vector<Chapter>> load_chapter_places_in_order(Connection& conn, std::string_view book_id);
// Gives the chapters the sort numbers 1..n in the order given and writes the
// numbers that changed (the sort number only: a row not yet stored, or any
// other field changed in hand, is the caller's to write); stops at the first
// failure.
DbResult<void> renumber_chapters(Connection& conn, std::vector<Chapter>& chapters);
// Makes room for one new chapter right after `after_id` (or last, when that
// is not one of the book's chapters) in a book whose chapters are numbered
// 1..n without gap or repeat: the later ones move up by one in one statement,
// and the free sort number is answered. A book numbered otherwise is left as
// it is and answers nothing: the caller renumbers it whole.
DbResult<std::optional<std::int64_t>> open_chapter_slot(Connection& conn, std::string_view book_id,
                                                        const std::optional<std::string>& after_id);

// The words of the book's texts joined in their order, as count_words counts
// them (the word count a reading time is figured from).
DbResult<std::uint64_t> count_book_words(Connection& conn, std::string_view book_id);
// Recomputes the book's word count and reading time and stamps it; answers the total.
DbResult<std::int64_t> refresh_book_stats(Connection& conn, std::string_view book_id);
// Stamps the book as changed without counting again: for a change that
// leaves its texts as they were.
DbResult<void> touch_book(Connection& conn, std::string_view book_id);
// Reading minutes for a word count: words / 400 rounded half away from zero, at least 1.
std::int64_t reading_minutes_for(std::uint64_t words);

void write_chapter(core::json::Writer& w, const Chapter& c);
std::string chapter_to_json(const Chapter& c);
// Reads a chapter from its JSON object or array form (snapshot files).
core::Result<Chapter> chapter_from_json(const core::json::Value& v);

// One line of a chapter list: the chapter without its content.
struct ChapterSummary {
    std::string id;
    std::string book_id;
    std::optional<std::string> parent_id;
    std::int64_t level = 1;
    std::int64_t sort_no = 0;
    std::string title;
    std::int64_t word_count = 0;
    bool has_image = false;  // the content holds "<img", byte for byte
    std::string updated_at;

    bool operator==(const ChapterSummary&) const = default;
};

std::vector<ChapterSummary> chapter_summaries(const std::vector<Chapter>& chapters);
// The book's chapter list as chapter_summaries gives it from load_chapters,
// read without the chapters' texts.
DbResult<std::vector<ChapterSummary>> load_chapter_summaries(Connection& conn, std::string_view book_id);
void write_chapter_summary(core::json::Writer& w, const ChapterSummary& s);
// A JSON array of summaries.
void write_chapter_summaries(core::json::Writer& w, const std::vector<ChapterSummary>& list);

}  // namespace kordo::store
