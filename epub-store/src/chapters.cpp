/*
 * Reads and writes chapter rows, keeps their order numbers within a book, derives the book's word
 * count and reading time from them, and turns chapters into JSON and back. Full rows and text-free
 * rows pass through one row reader, chapter_from_row, so the selects have to agree on column
 * order. The loads by book leave out hidden chapters and sort by sort_no. Structural changes use
 * open_chapter_slot, or renumber_chapters when the numbers have gaps or repeats.
 * refresh_book_stats reads what is stored, so it belongs after the chapter writes it should count.
 * Failures come back as values, and nothing here opens a transaction.
 */
#include "epub-store/src/chapters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "epub-core/src/text.hpp"

namespace kordo::store {

// Ends in a space and has no FROM, because the loaders append "FROM chapters WHERE ..." straight
// after it. chapter_from_row reads by position, so a column added or moved here must be moved
// there and in the select of load_chapter_places as well.
const std::string_view CHAPTER_SELECT =
    "SELECT id, book_id, parent_id, level, sort_no, title, content_html, content_text, "
    "word_count, checksum, created_at, updated_at ";

// Column types are checked strictly: a NULL in a column read with text or int64 fails the row, and
// only parent_id and checksum may be NULL. The first bad column ends the read, so no half-filled
// chapter is returned.
DbResult<Chapter> chapter_from_row(const Statement& row) {
    Chapter c;
// The return inside the macro leaves chapter_from_row itself with the column's error. The braces
// give each use its own scope, so that v can be declared again on the next line.
#define KORDO_COL(expr, field)                             \
    {                                                      \
        auto v = (expr);                                   \
        if (!v) return std::unexpected(std::move(v.error())); \
        field = std::move(*v);                             \
    }
    KORDO_COL(row.text(0), c.id)
    KORDO_COL(row.text(1), c.book_id)
    KORDO_COL(row.opt_text(2), c.parent_id)
    KORDO_COL(row.int64(3), c.level)
    KORDO_COL(row.int64(4), c.sort_no)
    KORDO_COL(row.text(5), c.title)
    KORDO_COL(row.text(6), c.content_html)
    KORDO_COL(row.text(7), c.content_text)
    KORDO_COL(row.int64(8), c.word_count)
    KORDO_COL(row.opt_text(9), c.checksum)
    KORDO_COL(row.text(10), c.created_at)
    KORDO_COL(row.text(11), c.updated_at)
#undef KORDO_COL
    return c;
}

// A hidden chapter is answered like an id that does not exist: an empty optional, not an error.
// Callers have to tell that apart from a failed read.
DbResult<std::optional<Chapter>> load_chapter(Connection& conn, std::string_view chapter_id) {
    return conn.query_row<Chapter>(std::string(CHAPTER_SELECT) + "FROM chapters WHERE id = ?1 AND " +
                                       std::string(SHOWN_CHAPTER),
                                   chapter_from_row, chapter_id);
}

namespace {

// The book's shown chapters in sort order, by a select of CHAPTER_SELECT's columns.
DbResult<std::vector<Chapter>> load_book_rows(Connection& conn, std::string_view select, std::string_view book_id) {
    // The select handed in must supply the twelve columns in chapter_from_row's order and end in a
    // space, since FROM is joined directly to it.
    return conn.query<Chapter>(std::string(select) + "FROM chapters WHERE book_id = ?1 AND " +
                                   std::string(SHOWN_CHAPTER) + " ORDER BY sort_no ASC",
                               chapter_from_row, book_id);
}

}  // namespace

DbResult<std::vector<Chapter>> load_chapters(Connection& conn, std::string_view book_id) {
    return load_book_rows(conn, CHAPTER_SELECT, book_id);
}

// The two empty string literals stand where content_html and content_text would be. They keep the
// later column positions unchanged and count as text, which a NULL would not, so chapter_from_row
// accepts these rows.
DbResult<std::vector<Chapter>> load_chapter_places(Connection& conn, std::string_view book_id) {
    // The texts are left in the database: a book's texts may be hundreds of
    // megabytes, and a change of place needs none of them.
    return load_book_rows(conn,
                          "SELECT id, book_id, parent_id, level, sort_no, title, '', '', word_count, checksum, "
                          "created_at, updated_at ",
                          book_id);
}

DbResult<std::vector<ChapterSummary>> load_chapter_summaries(Connection& conn, std::string_view book_id) {
    // Whether a chapter shows a picture is asked of the database, byte for
    // byte as `chapter_summaries` asks it, so that no text is copied out.
    return conn.query<ChapterSummary>(
        "SELECT id, book_id, parent_id, level, sort_no, title, word_count, "
        "instr(CAST(content_html AS BLOB), CAST('<img' AS BLOB)) > 0, updated_at FROM chapters "
        "WHERE book_id = ?1 AND " + std::string(SHOWN_CHAPTER) + " ORDER BY sort_no ASC",
        [](const Statement& row) -> DbResult<ChapterSummary> {
            ChapterSummary s;
            // The first column that fails to read fails the row.
            std::optional<DbError> err;
            // Keeps only the first error and lets the remaining reads go on, so the lambda checks
            // once at the end. A field whose read failed keeps its default, which is never seen
            // because the row is then refused.
            const auto take = [&err]<class V>(DbResult<V>&& r, V& field) {
                if (r) {
                    field = std::move(*r);
                } else if (!err) {
                    err = std::move(r.error());
                }
            };
            // SQLite has no boolean type: the comparison arrives as integer 0 or 1 and is turned
            // into has_image once the reads have succeeded.
            std::int64_t image = 0;
            take(row.text(0), s.id);
            take(row.text(1), s.book_id);
            take(row.opt_text(2), s.parent_id);
            take(row.int64(3), s.level);
            take(row.int64(4), s.sort_no);
            take(row.text(5), s.title);
            take(row.int64(6), s.word_count);
            take(row.int64(7), image);
            take(row.text(8), s.updated_at);
            if (err) return std::unexpected(std::move(*err));
            s.has_image = image != 0;
            return s;
        },
        book_id);
}

DbResult<void> upsert_chapter_row(Connection& conn, const Chapter& c) {
    return upsert_chapter_rows(conn, std::span(&c, 1));
}

// A row whose id already exists is updated in place and keeps its stored book_id and created_at,
// so this cannot move a chapter to another book. The texts are overwritten with what the chapter
// holds, which is why chapters from load_chapter_places must not come here. A failure stops the
// loop with the earlier rows already written.
DbResult<void> upsert_chapter_rows(Connection& conn, std::span<const Chapter> chapters) {
    auto st = conn.prepare(
        "INSERT INTO chapters (id, book_id, parent_id, level, sort_no, title, content_html, content_text, "
        "word_count, checksum, created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) "
        "ON CONFLICT(id) DO UPDATE SET parent_id=excluded.parent_id, level=excluded.level, "
        "sort_no=excluded.sort_no, title=excluded.title, content_html=excluded.content_html, "
        "content_text=excluded.content_text, word_count=excluded.word_count, checksum=excluded.checksum, "
        "updated_at=excluded.updated_at");
    if (!st) return std::unexpected(st.error());
    for (const Chapter& c : chapters) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before bind_all from the second chapter on.
        st->reset();
        // The two large texts are bound without a copy. SQLite reads them from the chapter's own
        // strings during run, so the span's chapters must stay alive and unchanged until this
        // function returns.
        st->bind_all(c.id, c.book_id, c.parent_id, c.level, c.sort_no, c.title, Statement::Borrowed{c.content_html},
                     Statement::Borrowed{c.content_text}, c.word_count, c.checksum, c.created_at, c.updated_at);
        if (auto r = st->run(); !r) return r;
    }
    return {};
}

// The counterpart of load_chapter_places: a chapter loaded without its texts can be moved and
// stored this way, because the stored texts, title and word count are not named in the update.
DbResult<void> write_chapter_place(Connection& conn, const Chapter& c) {
    auto r = conn.execute(
        "UPDATE chapters SET parent_id = ?2, level = ?3, sort_no = ?4, updated_at = ?5 WHERE id = ?1", c.id,
        c.parent_id, c.level, c.sort_no, c.updated_at);
    if (!r) return std::unexpected(r.error());
    return {};
}

namespace {

DbResult<std::vector<Chapter>> in_order(DbResult<std::vector<Chapter>> chapters) {
    // A failed load is handed on as it is, so the two callers need no check of their own.
    if (!chapters) return chapters;
    std::stable_sort(chapters->begin(), chapters->end(),
                     [](const Chapter& a, const Chapter& b) { return a.sort_no < b.sort_no; });
    return chapters;
}

}  // namespace

DbResult<std::vector<Chapter>> load_chapters_in_order(Connection& conn, std::string_view book_id) {
    return in_order(load_chapters(conn, book_id));
}

DbResult<std::vector<Chapter>> load_chapter_places_in_order(Connection& conn, std::string_view book_id) {
    return in_order(load_chapter_places(conn, book_id));
}

DbResult<void> renumber_chapters(Connection& conn, std::vector<Chapter>& chapters) {
    std::int64_t n = 0;
    for (auto& c : chapters) {
        // The increment runs for each chapter, also for those skipped, so n is the chapter's
        // position counted from 1. Numbers 1, 2, 2, 5 become 1, 2, 3, 4, and only the third and
        // fourth rows are written. The number in hand is changed before the write, so after a
        // failure that chapter already differs from its row.
        if (c.sort_no == ++n) continue;
        c.sort_no = n;
        // The order column only: the rest of the row may be newer than the
        // copy in hand.
        auto r = conn.execute("UPDATE chapters SET sort_no = ?2 WHERE id = ?1", c.id, n);
        if (!r) return std::unexpected(r.error());
    }
    return {};
}

// Works in three steps: prove the numbering is 1..n, find the place, then move the later chapters
// up. The new chapter is not inserted here. Until the caller stores it under the number answered,
// a slot opened in the middle leaves a gap, so both writes belong in one transaction.
DbResult<std::optional<std::int64_t>> open_chapter_slot(Connection& conn, std::string_view book_id,
                                                        const std::optional<std::string>& after_id) {
    struct Numbers {
        std::int64_t count = 0, distinct = 0, low = 0, high = 0;
    };
    // Read from the order index alone: the rows and their texts stay on disk.
    auto numbers = conn.query_row<Numbers>(
        "SELECT COUNT(*), COUNT(DISTINCT sort_no), COALESCE(MIN(sort_no), 1), COALESCE(MAX(sort_no), 0) "
        "FROM chapters WHERE book_id = ?1 AND " + std::string(SHOWN_CHAPTER),
        [](const Statement& s) -> DbResult<Numbers> {
            Numbers n;
            std::int64_t* fields[] = {&n.count, &n.distinct, &n.low, &n.high};
            for (int i = 0; i < 4; ++i) {
                auto v = s.int64(i);
                if (!v) return std::unexpected(std::move(v.error()));
                *fields[i] = *v;
            }
            return n;
        },
        book_id);
    if (!numbers) return std::unexpected(std::move(numbers.error()));
    // An empty book gives count 0, low 1 and high 0, which passes the test below and leads to slot
    // 1. The fallback Numbers{} has low 0 and would be turned down.
    const Numbers n = numbers->value_or(Numbers{});
    // Distinct integers that start at 1 and end at their own count can only be 1..n. Numbers 1, 2,
    // 4 fail because high is 4 and count 3; 1, 3, 3 fail because only 2 are distinct. The empty
    // optional means "renumber first" and is not an error.
    if (n.distinct != n.count || n.low != 1 || n.high != n.count) return std::optional<std::int64_t>{};

    std::int64_t at = n.count + 1;
    if (after_id) {
        auto after = conn.query_row<std::int64_t>(
            "SELECT sort_no FROM chapters WHERE id = ?1 AND book_id = ?2 AND " + std::string(SHOWN_CHAPTER),
            [](const Statement& s) { return s.int64(0); }, *after_id, book_id);
        if (!after) return std::unexpected(std::move(after.error()));
        if (*after) at = **after + 1;
    }
    // With three chapters and after_id at number 1, at is 2, and chapters 2 and 3 become 3 and 4.
    // When the new chapter goes last, at is 4 and no row has to move.
    if (at <= n.count) {
        // The sort number only: the rest of each row may be newer than anything in hand.
        auto moved = conn.execute("UPDATE chapters SET sort_no = sort_no + 1 WHERE book_id = ?1 AND sort_no >= ?2 AND " +
                                      std::string(SHOWN_CHAPTER),
                                  book_id, at);
        if (!moved) return std::unexpected(moved.error());
    }
    return std::optional<std::int64_t>(at);
}

// 600 words give 1.5 and so 2 minutes; 599 give 1 minute. Zero words would also give 1, which is
// why refresh_book_stats does not call this for a book without words.
std::int64_t reading_minutes_for(std::uint64_t words) {
    double minutes = std::round(static_cast<double>(words) / 400.0);  // halves away from zero
    if (minutes >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(minutes));
}

DbResult<std::uint64_t> count_book_words(Connection& conn, std::string_view book_id) {
    // Counted row by row rather than joined in memory: a book's texts may be
    // hundreds of megabytes.
    auto st = conn.prepare("SELECT content_text FROM chapters WHERE book_id = ?1 AND " + std::string(SHOWN_CHAPTER) +
                           " ORDER BY sort_no ASC");
    if (!st) return std::unexpected(st.error());
    st->bind_all(book_id);
    // One counter takes all the rows in turn, so the result is that of the joined text and may
    // differ from the sum of the chapters' own counts. The sort order of the select is therefore
    // part of the result.
    core::WordCounter counter;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // The pointer belongs to SQLite and holds only until the next step, so the text is counted
        // before the loop goes on. The byte length is asked after the text, since fetching the
        // text may convert the value and change its length. A NULL text is skipped.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 0));
        if (text != nullptr) counter.add({text, static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 0))});
    }
    return counter.count();
}

// The two figures have different sources: the word count is the sum of the stored word_count
// values, while the minutes come from counting the texts afresh. A book whose sum is 0 gets 0
// minutes and its texts are not read. The new figures and time stamp are written together in one
// update.
DbResult<std::int64_t> refresh_book_stats(Connection& conn, std::string_view book_id) {
    auto total = conn.query_row<std::int64_t>(
        "SELECT COALESCE(SUM(word_count), 0) FROM chapters WHERE book_id = ?1 AND " + std::string(SHOWN_CHAPTER),
        [](const Statement& s) { return s.int64(0); }, book_id);
    if (!total) return std::unexpected(total.error());
    std::int64_t words = total->value_or(0);
    std::int64_t minutes = 0;
    if (words >= 1) {
        auto counted = count_book_words(conn, book_id);
        if (!counted) return std::unexpected(counted.error());
        minutes = reading_minutes_for(*counted);
    }
    auto r = conn.execute("UPDATE books SET word_count = ?2, reading_minutes = ?3, updated_at = ?4 WHERE id = ?1",
                          book_id, words, minutes, core::now_rfc3339());
    if (!r) return std::unexpected(r.error());
    return words;
}

DbResult<void> touch_book(Connection& conn, std::string_view book_id) {
    auto r = conn.execute("UPDATE books SET updated_at = ?2 WHERE id = ?1", book_id, core::now_rfc3339());
    if (!r) return std::unexpected(r.error());
    return {};
}

// The member names and their order match the field list in chapter_from_json, so a chapter written
// here can be read back there. A renamed member has to change in both.
void write_chapter(core::json::Writer& w, const Chapter& c) {
    w.begin_object();
    w.member("id", c.id);
    w.member("bookId", c.book_id);
    w.member("parentId", c.parent_id);
    w.member("level", c.level);
    w.member("sortNo", c.sort_no);
    w.member("title", c.title);
    w.member("contentHtml", c.content_html);
    w.member("contentText", c.content_text);
    w.member("wordCount", c.word_count);
    w.member("checksum", c.checksum);
    w.member("createdAt", c.created_at);
    w.member("updatedAt", c.updated_at);
    w.end_object();
}

core::Result<Chapter> chapter_from_json(const core::json::Value& v) {
    namespace json = core::json;
    // The position in this list is the index given to take, and in the array form also the place
    // of the element. The list and the switch below must therefore stay in the same order.
    static const json::Field fields[] = {{"id"},          {"bookId"},      {"parentId"},  {"level"},
                                         {"sortNo"},      {"title"},       {"contentHtml"}, {"contentText"},
                                         {"wordCount"},   {"checksum"},    {"createdAt"}, {"updatedAt"}};
    Chapter c;
    c.level = 1;
    std::vector<bool> seen;
    auto take = [&](std::size_t idx, const json::Value& item) -> core::Result<void> {
        switch (idx) {
            case 0: return json::read_into(c.id, item);
            case 1: return json::read_into(c.book_id, item);
            case 2: return json::read_into(c.parent_id, item);
            case 3: return json::read_into(c.level, item);
            case 4: return json::read_into(c.sort_no, item);
            case 5: return json::read_into(c.title, item);
            case 6: return json::read_into(c.content_html, item);
            case 7: return json::read_into(c.content_text, item);
            case 8: return json::read_into(c.word_count, item);
            case 9: return json::read_into(c.checksum, item);
            case 10: return json::read_into(c.created_at, item);
            default: return json::read_into(c.updated_at, item);
        }
    };
    auto shape = json::visit_record(v, fields, "struct Chapter", take, &seen);
    if (!shape) return core::fail(shape.error());
    if (shape->from_array) {
        // An array has no names to check, so its length decides: title is the sixth element, and
        // anything shorter lacks it. An array of 5 ends at sortNo and is refused.
        if (shape->array_len < 6) return core::fail(json::invalid_length(shape->array_len, "struct Chapter with 12 elements"));
    } else {
        // An object must hold id, bookId, sortNo and title. The others may be absent and keep
        // their defaults: level 1, word count 0, empty texts and time stamps, no parent and no
        // checksum.
        for (std::size_t required : {0, 1, 4, 5}) {
            if (!seen[required]) return core::fail(json::missing_field(fields[required].name));
        }
    }
    return c;
}

// Needs chapters loaded with their texts: given the result of load_chapter_places, has_image would
// be false throughout. The search is case-sensitive, so "<IMG" does not count, just as in
// load_chapter_summaries.
std::vector<ChapterSummary> chapter_summaries(const std::vector<Chapter>& chapters) {
    std::vector<ChapterSummary> out;
    out.reserve(chapters.size());
    for (const auto& c : chapters) {
        out.push_back(ChapterSummary{c.id, c.book_id, c.parent_id, c.level, c.sort_no, c.title, c.word_count,
                                     c.content_html.find("<img") != std::string::npos, c.updated_at});
    }
    return out;
}

// Uses write_chapter's names for the members both share; hasImage is the only trace of the
// content, which is left out to keep lists small.
void write_chapter_summary(core::json::Writer& w, const ChapterSummary& s) {
    w.begin_object();
    w.member("id", s.id);
    w.member("bookId", s.book_id);
    w.member("parentId", s.parent_id);
    w.member("level", s.level);
    w.member("sortNo", s.sort_no);
    w.member("title", s.title);
    w.member("wordCount", s.word_count);
    w.member("hasImage", s.has_image);
    w.member("updatedAt", s.updated_at);
    w.end_object();
}

void write_chapter_summaries(core::json::Writer& w, const std::vector<ChapterSummary>& list) {
    w.begin_array();
    for (const auto& s : list) write_chapter_summary(w, s);
    w.end_array();
}

std::string chapter_to_json(const Chapter& c) {
    core::json::Writer w;
    write_chapter(w, c);
    return w.take();
}

}  // namespace kordo::store
