/*
 * Deletes chapters in four ways: one by id, a list of ids, those that are empty, and those that
 * repeat another's title. Each way is one write unit that removes the rows, refreshes the book's
 * statistics and then records an edit snapshot. Where a removed chapter may have children, their
 * parent link is cut before the row goes, so no chapter points at a missing parent. The registered
 * commands can wrap this in a restore point of the book.
 */
#include "src/commands/chapter_delete.hpp"

#include <unordered_map>
#include <unordered_set>

#include "epub-core/src/base/unicode.hpp"
#include "src/app/command.hpp"
#include "src/commands/chapter_ops_util.hpp"
#include "src/commands/chapters.hpp"
#include "src/commands/snapshots.hpp"

namespace kordo::app {

using store::AppResult;
using store::Chapter;
using store::Connection;

AppResult<void> delete_chapter(store::AppState& state, std::string_view chapter_id) {
    // One unit, so a failed step never leaves the children detached from a
    // chapter that is still there.
    return store::with_write(state, "delete_chapter", [&](Connection& conn) -> AppResult<void> {
        // An unknown id ends the call with an error, unlike batch_delete_chapters, which passes
        // over ids it can't find.
        auto found = ops::find_chapter(conn, chapter_id);
        if (!found) return std::unexpected(found.error());
        // The caller gives only the chapter's id, and the refresh below needs the book's. It is
        // taken now because the row can't be asked once it is deleted.
        const std::string book_id = found->book_id;
        // Detached children keep their level.
        KORDO_OPS_TRY(store::to_app_result(conn.execute("UPDATE chapters SET parent_id = NULL WHERE parent_id = ?1", chapter_id)));
        KORDO_OPS_TRY(store::to_app_result(conn.execute("DELETE FROM chapters WHERE id = ?1", chapter_id)));
        KORDO_OPS_TRY(store::to_app_result(store::refresh_book_stats(conn, book_id)));
        // Last, so that it runs only when the delete and the refresh went through. No count is
        // needed as in the other functions: the lookup above has shown that the chapter exists.
        KORDO_OPS_TRY(record_edit_snapshot(conn));
        return {};
    });
}

AppResult<std::vector<store::ChapterSummary>> batch_delete_chapters(store::AppState& state, std::string_view book_id,
                                                                    const std::vector<std::string>& chapter_ids) {
    return store::with_write(state, "batch_delete_chapters",
                             [&](Connection& conn) -> AppResult<std::vector<store::ChapterSummary>> {
        // Places only: the texts stay in the database, and the list is read back.
        auto order = store::to_app_result(store::load_chapter_places_in_order(conn, book_id));
        if (!order) return std::unexpected(order.error());
        // Nothing to delete: the present list is answered without renumbering, new statistics or a
        // snapshot.
        if (chapter_ids.empty()) return store::to_app_result(store::load_chapter_summaries(conn, book_id));

        // A repeated id counts once here. The loop further down still visits it twice, but its
        // second DELETE matches no row and adds 0.
        const std::unordered_set<std::string> removed(chapter_ids.begin(), chapter_ids.end());
        std::vector<Chapter> remaining;
        remaining.reserve(order->size());
        for (auto& c : *order) {
            if (removed.contains(c.id)) continue;
            // Must agree with the UPDATE below, because write_chapter_order takes its places from
            // this list. Say A has the child B, and B has the child D. Removing A puts B at level
            // 1 without a parent, while D stays under B with the level it had; removing A and B
            // detaches D as well.
            if (c.parent_id && removed.contains(*c.parent_id)) {
                c.parent_id.reset();
                c.level = 1;
            }
            // The entry is moved out, so `order` must not be read after this loop.
            remaining.push_back(std::move(c));
        }

        // Scoped to the book: an id of another book's chapter deletes nothing.
        int deleted = 0;
        for (const auto& id : chapter_ids) {
            KORDO_OPS_TRY(store::to_app_result(conn.execute(
                "UPDATE chapters SET parent_id = NULL, level = 1 WHERE parent_id = ?1 AND book_id = ?2", id,
                book_id)));
            auto gone = store::to_app_result(conn.execute("DELETE FROM chapters WHERE id = ?1 AND book_id = ?2", id, book_id));
            if (!gone) return std::unexpected(gone.error());
            // Counts rows, not ids: a list with one chapter of this book, the same id again and an
            // id from another book gives 1 + 0 + 0 = 1.
            deleted += *gone;
        }
        // Written after the deletes, so the order covers just the chapters that are left.
        KORDO_OPS_TRY(write_chapter_order(conn, remaining));
        KORDO_OPS_TRY(store::to_app_result(store::refresh_book_stats(conn, book_id)));
        // When no id matched, the order has been written again but no chapter is gone, so there is
        // no edit to record.
        if (deleted > 0) KORDO_OPS_TRY(record_edit_snapshot(conn));
        // Read inside the same unit, so the answer is the state this call has just written.
        return store::to_app_result(store::load_chapter_summaries(conn, book_id));
    });
}

// A chapter goes only if it passes every test: no words, SHOWN_CHAPTER, no "<img" in its text and
// no child. The image test keeps a page that holds only a picture, since its word count can be 0.
// Childless rows also explain why no parent link is cut here.
AppResult<std::int64_t> delete_empty_chapters(store::AppState& state, std::string_view book_id) {
    return store::with_write(state, "delete_empty_chapters", [&](Connection& conn) -> AppResult<std::int64_t> {
        // Judged on the rows as they were: a parent whose children all go in
        // this statement stays until the next run.
        auto deleted = store::to_app_result(conn.execute(
            "DELETE FROM chapters WHERE book_id = ?1 AND word_count <= 0 AND " + std::string(store::SHOWN_CHAPTER) +
                "\n"
            "                 AND content_html NOT LIKE '%<img%'\n"
            "                 AND NOT EXISTS (SELECT 1 FROM chapters child WHERE child.parent_id = chapters.id)",
            book_id));
        if (!deleted) return std::unexpected(deleted.error());
        KORDO_OPS_TRY(store::to_app_result(store::refresh_book_stats(conn, book_id)));
        if (*deleted > 0) KORDO_OPS_TRY(record_edit_snapshot(conn));
        return static_cast<std::int64_t>(*deleted);
    });
}

namespace {

// What the choice between chapters of one title needs; the title is left out because the group
// already stands for it.
struct DedupeEntry {
    std::string id;
    std::int64_t sort_no = 0;
    std::int64_t word_count = 0;
};

struct DedupeRow {
    std::string title;
    DedupeEntry entry;
};

// "?,?,…" for n bound values.
std::string placeholders(std::size_t n) {
    // 3 gives "?,?,?". 0 gives an empty text, but the callers below pass at least one id.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// Runs one statement with the ids bound in order; answers the changed rows.
store::DbResult<int> execute_with_ids(Connection& conn, const std::string& sql, std::span<const std::string> ids) {
    // The statement must hold as many marks as there are ids, with nothing else to bind, as the
    // ids take the positions from 1 upward.
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    int i = 1;
    for (const auto& id : ids) st->bind(i++, id);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // Read straight after the run, because the next statement on this connection that changes rows
    // would overwrite the number.
    return conn.changes();
}

}  // namespace

AppResult<std::int64_t> dedupe_duplicate_chapters(store::AppState& state, std::string_view book_id) {
    return store::with_write(state, "dedupe_chapters", [&](Connection& conn) -> AppResult<std::int64_t> {
        // Only the four columns the choice needs; the texts are never read.
        auto rows = store::to_app_result(conn.query<DedupeRow>(
            "SELECT id, title, sort_no, word_count FROM chapters WHERE book_id = ?1 AND " +
                std::string(store::SHOWN_CHAPTER) + " ORDER BY sort_no ASC",
            [](const store::Statement& row) -> store::DbResult<DedupeRow> {
                // The numbers are positions in the SELECT above, so the two have to change
                // together.
                DedupeRow r;
                auto id = row.text(0);
                if (!id) return std::unexpected(id.error());
                auto title = row.text(1);
                if (!title) return std::unexpected(title.error());
                auto sort_no = row.int64(2);
                if (!sort_no) return std::unexpected(sort_no.error());
                auto words = row.int64(3);
                if (!words) return std::unexpected(words.error());
                r.title = std::move(*title);
                r.entry = DedupeEntry{std::move(*id), *sort_no, *words};
                return r;
            },
            book_id));
        if (!rows) return std::unexpected(rows.error());

        // Groups by trimmed title, compared byte for byte, in the order first seen.
        std::vector<std::vector<DedupeEntry>> groups;
        std::unordered_map<std::string, std::size_t> group_of;
        for (auto& row : *rows) {
            const std::string_view key = core::trim(row.title);
            // Chapters without a title are not duplicates of one another, so they are left out.
            if (key.empty()) continue;
            // The map holds positions in `groups`, not references, since the vector moves its
            // elements as it grows. For the titles "A", "B" and " A ", the first gets 0, the
            // second 1, and the third finds 0 again and joins the first.
            auto [it, fresh] = group_of.try_emplace(std::string(key), groups.size());
            if (fresh) groups.emplace_back();
            groups[it->second].push_back(std::move(row.entry));
        }

        std::vector<std::string> doomed;
        for (auto& group : groups) {
            if (group.size() < 2) continue;
            // Most words, then the lowest sort number, then the one read last.
            std::size_t keep = 0;
            for (std::size_t i = 1; i < group.size(); ++i) {
                const auto& a = group[i];
                const auto& k = group[keep];
                // Take sort numbers 1, 2, 3 with 100, 250, 250 words: the second beats the first,
                // and the third ties on words but has a higher number, so the second stays. The
                // rows arrive in ascending order, so on equal words `<=` holds only for an equal
                // sort number, and the later row then takes over.
                if (a.word_count > k.word_count || (a.word_count == k.word_count && a.sort_no <= k.sort_no)) keep = i;
            }
            for (std::size_t i = 0; i < group.size(); ++i) {
                // The ids are moved out, which is fine as the group is not read again.
                if (i != keep) doomed.push_back(std::move(group[i].id));
            }
        }
        // No title occurs twice: the call ends before the first write, without a refresh or a
        // snapshot.
        if (doomed.empty()) return std::int64_t{0};

        std::int64_t total = 0;
        const std::span<const std::string> all(doomed);
        // Limits how many values one statement has to bind. With a DEDUPE_CHUNK of n, 2n + 5 ids
        // run as n, n and 5; min() cuts the last piece to what is left.
        for (std::size_t at = 0; at < all.size(); at += DEDUPE_CHUNK) {
            const auto chunk = all.subspan(at, std::min(DEDUPE_CHUNK, all.size() - at));
            const std::string marks = placeholders(chunk.size());
            // Detached children keep their level.
            KORDO_OPS_TRY(store::to_app_result(execute_with_ids(conn, "UPDATE chapters SET parent_id = NULL WHERE parent_id IN (" +
                                                        marks + ")",
                                              chunk)));
            // Needs no book_id in its condition, because the ids were read from this book within
            // the same unit. A doomed child whose parent goes in an earlier piece has lost its
            // link by then and is deleted in its own turn.
            auto deleted = store::to_app_result(execute_with_ids(conn, "DELETE FROM chapters WHERE id IN (" + marks + ")", chunk));
            if (!deleted) return std::unexpected(deleted.error());
            total += *deleted;
        }
        KORDO_OPS_TRY(store::to_app_result(store::refresh_book_stats(conn, book_id)));
        if (total > 0) KORDO_OPS_TRY(record_edit_snapshot(conn));
        return total;
    });
}

namespace {

const bool registered = [] {
    // Each delete may be asked to keep a restore point of the book before it
    // ("snapshotReason"), kept only once something was deleted.
    register_command({"delete_chapter", Mode::Async, [](const Args& a, store::AppState& s) {
                          KORDO_ARG(id, a.text("chapterId"));
                          KORDO_ARG(reason, a.opt_text("snapshotReason"));
                          auto remove = [&] { return delete_chapter(s, *id); };
                          auto r = [&]() -> AppResult<void> {
                              // A restore point needs the book's id, which this request does not
                              // carry, so the chapter is looked up first, and only when a reason
                              // was given. Without one, the lookup in delete_chapter is enough.
                              if (!*reason) return remove();
                              auto found = store::find_chapter(s, *id);
                              if (!found) return std::unexpected(found.error());
                              return with_pending_snapshot(s, found->book_id, *reason, remove);
                          }();
                          return r ? Answer::null() : Answer::error(r.error());
                      }});
    register_command({"batch_delete_chapters", Mode::Async, [](const Args& a, store::AppState& s) {
                          KORDO_ARG(book_id, a.text("bookId"));
                          KORDO_ARG(ids, a.text_list("chapterIds"));
                          KORDO_ARG(reason, a.opt_text("snapshotReason"));
                          // The request names the book here, so the reason, given or not, goes
                          // straight to with_pending_snapshot together with the delete to run.
                          return Answer::from(with_pending_snapshot(s, *book_id, *reason,
                                                                    [&] {
                                                                        return batch_delete_chapters(s, *book_id,
                                                                                                     *ids);
                                                                    }),
                                              store::write_chapter_summaries);
                      }});
    // Captured by value in the two handlers below: this local is gone once registration ends,
    // while the handlers run later.
    auto write_count = [](core::json::Writer& w, std::int64_t n) { w.value(n); };
    register_command({"delete_empty_chapters", Mode::Async, [write_count](const Args& a, store::AppState& s) {
                          KORDO_ARG(book_id, a.text("bookId"));
                          KORDO_ARG(reason, a.opt_text("snapshotReason"));
                          return Answer::from(with_pending_snapshot(s, *book_id, *reason,
                                                                    [&] { return delete_empty_chapters(s, *book_id); }),
                                              write_count);
                      }});
    register_command({"dedupe_duplicate_chapters", Mode::Async, [write_count](const Args& a, store::AppState& s) {
                          KORDO_ARG(book_id, a.text("bookId"));
                          KORDO_ARG(reason, a.opt_text("snapshotReason"));
                          return Answer::from(
                              with_pending_snapshot(s, *book_id, *reason,
                                                    [&] { return dedupe_duplicate_chapters(s, *book_id); }),
                              write_count);
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
