/*
 * Changes the chapter list of a book in three ways: it joins chosen chapters into the first of
 * them, cuts one chapter in two, or replaces the whole list with a single chapter. Each edit runs
 * inside one with_write callback, where it loads the ordered list, builds the new records in
 * memory, writes them, refreshes the book's figures and then records an edit snapshot. Merge and
 * split share the helpers that rewrite content and renumber the list, and answer with the new list
 * as summaries. The commands at the end can wrap an edit in a restore point.
 */
#include "src/commands/chapter_merge.hpp"

#include <algorithm>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"
#include "epub-store/src/books.hpp"
#include "src/app/command.hpp"
#include "src/commands/chapter_ops_util.hpp"
#include "src/commands/chapters.hpp"
#include "src/commands/snapshots.hpp"
#include "src/commands/split.hpp"

namespace kordo::app {

namespace json = core::json;
using store::AppResult;
using store::Chapter;
using store::Connection;

namespace {

// Rewrites the chapter's content with the values derived from it.
void set_content(Chapter& c, std::string html, bool with_checksum) {
    // The text, the word count and the checksum are derived before the HTML is moved into the
    // chapter; moving it earlier would leave the checksum nothing to hash.
    c.content_text = core::html_to_text(html);
    c.word_count = static_cast<std::int64_t>(core::count_words(c.content_text));
    // Without a checksum the field is cleared, so no hash of earlier content stays behind.
    c.checksum = with_checksum ? std::optional<std::string>(core::sha256_hex(html)) : std::nullopt;
    c.content_html = std::move(html);
}

// Renumbers the list 1..n, writes in full the rows named in `whole` (new or
// changed beyond their place) and refreshes the book's figures.
AppResult<void> write_chapter_order_with_stats(Connection& conn, std::vector<Chapter>& chapters,
                                               std::string_view book_id,
                                               const std::unordered_set<std::string>& whole) {
    // Callers must name in `whole` each chapter whose content, parent or level they changed, since
    // only those rows are upserted here.
    KORDO_OPS_TRY(write_chapter_order(conn, chapters));
    for (const auto& c : chapters) {
        if (whole.contains(c.id)) KORDO_OPS_TRY(store::to_app_result(store::upsert_chapter_row(conn, c)));
    }
    // Comes after the row writes so that the figures are refreshed against the finished list.
    KORDO_OPS_TRY(store::to_app_result(store::refresh_book_stats(conn, book_id)));
    return {};
}

// The stored row, or the record in hand when the row is missing.
AppResult<Chapter> reload(Connection& conn, const Chapter& fallback) {
    // The outer result carries a failed query, the inner optional a missing row; only the missing
    // row falls back to the record in hand.
    auto row = store::to_app_result(store::load_chapter(conn, fallback.id));
    if (!row) return std::unexpected(row.error());
    return *row ? std::move(**row) : fallback;
}

}  // namespace

void write_merge_chapters_result(json::Writer& w, const MergeChaptersResult& r) {
    w.begin_object();
    w.key("mergedChapter");
    store::write_chapter(w, r.merged_chapter);
    w.key("chapters");
    store::write_chapter_summaries(w, r.chapters);
    w.end_object();
}

void write_split_at_cursor_result(json::Writer& w, const SplitAtCursorResult& r) {
    w.begin_object();
    w.key("updatedChapter");
    store::write_chapter(w, r.updated_chapter);
    w.key("createdChapter");
    store::write_chapter(w, r.created_chapter);
    w.key("chapters");
    store::write_chapter_summaries(w, r.chapters);
    w.end_object();
}

// Returns a new list in the old order and leaves the input untouched, so the caller can still read
// the former parents from it. Example: in A, B, C, D, where C is a child of B, merging B into A
// gives A, C, D, with C now a child of A at level 2.
std::vector<Chapter> rebuild_after_merge(const std::vector<Chapter>& chapters,
                                         const std::unordered_set<std::string>& removed_ids, const Chapter& target) {
    std::vector<Chapter> out;
    out.reserve(chapters.size());
    for (const auto& c : chapters) {
        if (removed_ids.contains(c.id)) continue;
        // Matched by id because the list still holds the chapter as it was before the merge; the
        // rewritten record takes its place.
        if (c.id == target.id) {
            out.push_back(target);
            continue;
        }
        Chapter kept = c;
        if (kept.parent_id && removed_ids.contains(*kept.parent_id)) {
            // A child moves to the target only when the target has no parent. If the target is
            // itself a child of P, the adopted chapter also goes under P and becomes its sibling,
            // which keeps it at level 2 rather than a level deeper.
            kept.parent_id = target.parent_id ? *target.parent_id : target.id;
            kept.level = 2;
        }
        out.push_back(std::move(kept));
    }
    return out;
}

AppResult<MergeChaptersResult> merge_selected_chapters(store::AppState& state, std::string_view book_id,
                                                       const std::vector<std::string>& chapter_ids,
                                                       bool keep_titles_as_paragraph) {
    // Counts the ids as given, repeats included, so the same id twice passes here and is stopped
    // by the check on the chapters found.
    if (chapter_ids.size() < 2) return store::app_fail("validation", "至少需要选择 2 个章节才能合并");

    return store::with_write(state, "merge_chapters", [&](Connection& conn) -> AppResult<MergeChaptersResult> {
        auto order = store::to_app_result(load_book_order(conn, book_id));
        if (!order) return std::unexpected(order.error());

        const std::unordered_set<std::string> wanted(chapter_ids.begin(), chapter_ids.end());
        // Points into the loaded list, which must not be resized while these pointers are in use.
        std::vector<const Chapter*> selected;
        // Walking the book rather than the request puts the parts in reading order and drops
        // repeated ids and ids that are not in this book. A request for chapters 3 and 1 keeps
        // chapter 1 and appends chapter 3.
        for (const auto& c : *order) {
            if (wanted.contains(c.id)) selected.push_back(&c);
        }
        if (selected.size() < 2) return store::app_fail("not_found", "待合并的章节不存在");

        // The first chapter in book order survives with its id, title, parent and level. It is a
        // copy, so the loaded list keeps the old content.
        Chapter target = *selected.front();
        std::string html = target.content_html;
        std::vector<std::string> removed;
        for (std::size_t i = 1; i < selected.size(); ++i) {
            const Chapter& c = *selected[i];
            const std::string_view title = core::trim(c.title);
            // Only the appended chapters get a title paragraph; the first one's title remains the
            // title of the merged chapter. The title is escaped because it is placed into HTML.
            if (keep_titles_as_paragraph && !title.empty()) {
                html += "<p>";
                html += core::escape_xml(title);
                html += "</p>";
            }
            // A chapter with blank content adds nothing here but is still removed, and its title
            // may already have been added above.
            if (!core::is_blank(c.content_html)) html += c.content_html;
            removed.push_back(c.id);
        }
        set_content(target, std::move(html), true);
        target.updated_at = core::now_rfc3339();

        const std::unordered_set<std::string> removed_set(removed.begin(), removed.end());
        std::vector<Chapter> rebuilt = rebuild_after_merge(*order, removed_set, target);
        // The merged chapter and the children it takes over are written whole.
        std::unordered_set<std::string> whole{target.id};
        // Looks at the former parents in the loaded list, because the rebuilt one already has the
        // new ones. The test picks out the same chapters that rebuild_after_merge moved, so their
        // new parent and level reach the store.
        for (const auto& c : *order) {
            if (c.parent_id && removed_set.contains(*c.parent_id) && !removed_set.contains(c.id)) whole.insert(c.id);
        }

        for (const auto& id : removed) {
            // Children are detached before their parent's row is deleted, so no chapter refers to
            // it at that moment. Their new parent is stored by the full write below.
            KORDO_OPS_TRY(store::to_app_result(conn.execute("UPDATE chapters SET parent_id = NULL WHERE parent_id = ?1", id)));
            KORDO_OPS_TRY(store::to_app_result(conn.execute("DELETE FROM chapters WHERE id = ?1", id)));
        }
        KORDO_OPS_TRY(write_chapter_order_with_stats(conn, rebuilt, book_id, whole));
        KORDO_OPS_TRY(record_edit_snapshot(conn));

        // The record in the rebuilt list is the one passed through the renumbering, so it is a
        // better fallback for the reload than the local copy.
        auto it = std::find_if(rebuilt.begin(), rebuilt.end(), [&](const Chapter& c) { return c.id == target.id; });
        auto merged = reload(conn, it != rebuilt.end() ? *it : target);
        if (!merged) return std::unexpected(merged.error());
        return MergeChaptersResult{std::move(*merged), store::chapter_summaries(rebuilt)};
    });
}

// The caller supplies both halves as finished HTML. They are stored as given and are not compared
// with the chapter's former content.
AppResult<SplitAtCursorResult> split_chapter_content(store::AppState& state, std::string_view chapter_id,
                                                     const std::string& before_html, const std::string& after_html,
                                                     std::string_view new_title) {
    return store::with_write(state, "split_at_cursor", [&](Connection& conn) -> AppResult<SplitAtCursorResult> {
        auto found = ops::find_chapter(conn, chapter_id);
        if (!found) return std::unexpected(found.error());
        Chapter cut = std::move(*found);

        auto order = store::to_app_result(load_book_order(conn, cut.book_id));
        if (!order) return std::unexpected(order.error());
        // The position comes from the loaded book order, since the new chapter has to be placed
        // relative to the cut one and its children.
        auto self = std::find_if(order->begin(), order->end(), [&](const Chapter& c) { return c.id == cut.id; });
        if (self == order->end()) return store::app_fail("not_found", "章节不存在");

        const std::string now = core::now_rfc3339();
        // The first half keeps the existing record, and with it the id, title, parent and
        // children.
        set_content(cut, before_html, true);
        cut.updated_at = now;

        Chapter created;
        created.id = core::new_uuid_v4();
        created.book_id = cut.book_id;
        const std::string_view title = core::trim(new_title);
        created.title = title.empty() ? std::string("新拆分章节") : std::string(title);
        // The new chapter starts without a checksum, unlike the cut one, whose checksum is
        // recomputed.
        set_content(created, after_html, false);
        created.parent_id = cut.parent_id;
        // Both halves share a parent, so the new one takes the same level; values below 1 are
        // raised to 1.
        created.level = cut.level >= 2 ? cut.level : 1;
        created.created_at = now;
        created.updated_at = now;

        // The new chapter follows the cut one and the unbroken run of its direct
        // children.
        auto at = std::next(self);
        while (at != order->end() && at->parent_id == cut.id) ++at;
        *self = cut;
        // Positions are noted as numbers because the insertion can invalidate both iterators.
        // Example: cutting B in A, B, B1, B2, C, where B1 and B2 are children of B, gives 1 for B
        // and 4 for the new chapter, which lands between B2 and C.
        const auto cut_index = static_cast<std::size_t>(self - order->begin());
        const auto created_index = static_cast<std::size_t>(at - order->begin());
        order->insert(at, created);

        // Both halves are written whole: one has new content and the other has no row yet. The
        // chapters after them only move down a place.
        KORDO_OPS_TRY(write_chapter_order_with_stats(conn, *order, cut.book_id, {cut.id, created.id}));
        KORDO_OPS_TRY(record_edit_snapshot(conn));

        auto updated = reload(conn, (*order)[cut_index]);
        if (!updated) return std::unexpected(updated.error());
        auto fresh = reload(conn, (*order)[created_index]);
        if (!fresh) return std::unexpected(fresh.error());
        return SplitAtCursorResult{std::move(*updated), std::move(*fresh), store::chapter_summaries(*order)};
    });
}

AppResult<Chapter> merge_book_to_single_chapter(store::AppState& state, std::string_view book_id) {
    return store::with_write(state, "merge_book_single", [&](Connection& conn) -> AppResult<Chapter> {
        auto book = store::to_app_result(store::load_book(conn, book_id));
        if (!book) return std::unexpected(book.error());
        if (!*book) return store::app_fail("not_found", "书籍不存在");
        auto order = store::to_app_result(load_book_order(conn, book_id));
        if (!order) return std::unexpected(order.error());
        // Stops before anything is deleted, so a book without chapters is not given an empty one.
        if (order->empty()) return store::app_fail("empty", "当前书籍没有可合并的章节");

        // Chapters are separated by a blank line; a title is written only when the
        // chapter's text does not already start with it.
        std::string joined;
        // Example: "One" with text "abc", then "Two" with text "Two x", gives "One\nabc\n\nTwo
        // x\n". The second title is left out because its text already begins with it.
        for (std::size_t i = 0; i < order->size(); ++i) {
            const Chapter& c = (*order)[i];
            if (i > 0) joined += '\n';
            const std::string_view title = core::trim(c.title);
            const std::string_view text = core::trim(c.content_text);
            if (!title.empty() && !text.starts_with(title)) {
                joined += title;
                joined += '\n';
            }
            joined += text;
            joined += '\n';
        }
        // Works from the plain text alone, so the markup of the old chapters is not carried over.
        // HTML and text come from the same conversion and therefore match.
        core::ParagraphHtml body = core::text_to_paragraph_html(joined, "");

        const std::string now = core::now_rfc3339();
        Chapter single;
        single.id = core::new_uuid_v4();
        single.book_id = std::string(book_id);
        const std::string_view book_title = core::trim((*book)->title);
        single.title = book_title.empty() ? std::string("全书原文") : std::string(book_title) + "（合集原文）";
        single.content_html = std::move(body.html);
        single.content_text = std::move(body.text);
        single.word_count = static_cast<std::int64_t>(core::count_words(single.content_text));
        // Hashes the joined text, whereas set_content hashes the HTML.
        single.checksum = core::sha256_hex(joined);
        single.level = 1;
        // As the only chapter it takes place 1 directly, with no pass over the order.
        single.sort_no = 1;
        single.created_at = now;
        single.updated_at = now;

        // The joined text is complete by now, so the old rows are no longer needed. Deleting must
        // come before the insert, since it removes every row of this book and would take the new
        // one too.
        KORDO_OPS_TRY(store::to_app_result(conn.execute("DELETE FROM chapters WHERE book_id = ?1", book_id)));
        KORDO_OPS_TRY(store::to_app_result(store::upsert_chapter_row(conn, single)));
        KORDO_OPS_TRY(store::to_app_result(store::refresh_book_stats(conn, book_id)));
        KORDO_OPS_TRY(record_edit_snapshot(conn));
        // Returned as built, without reading the row back as the other two edits do.
        return single;
    });
}

namespace {

const bool registered = [] {
    // Each edit may be asked to keep a restore point of the book before it
    // ("snapshotReason"), kept only when the edit succeeded.
    register_command({"merge_chapters", Mode::Async, [](const Args& a, store::AppState& s) {
                          KORDO_ARG(book_id, a.text("bookId"));
                          KORDO_ARG(ids, a.text_list("chapterIds"));
                          KORDO_ARG(keep, a.boolean("keepTitlesAsParagraph"));
                          KORDO_ARG(reason, a.opt_text("snapshotReason"));
                          // The edit is handed over as a callback, so the restore point can be
                          // prepared before it runs and kept or dropped by its result.
                          return Answer::from(with_pending_snapshot(s, *book_id, *reason,
                                                                    [&] {
                                                                        return merge_selected_chapters(
                                                                            s, *book_id, *ids, *keep);
                                                                    }),
                                              write_merge_chapters_result);
                      }});
    register_command({"split_chapter_at_cursor", Mode::Async, [](const Args& a, store::AppState& s) {
                          KORDO_ARG(id, a.text("chapterId"));
                          KORDO_ARG(before, a.text("beforeHtml"));
                          KORDO_ARG(after, a.text("afterHtml"));
                          KORDO_ARG(title, a.text("newTitle"));
                          KORDO_ARG(reason, a.opt_text("snapshotReason"));
                          // Named once because it is used on both routes, with and without a
                          // restore point.
                          auto split = [&] { return split_chapter_content(s, *id, *before, *after, *title); };
                          if (!*reason) return Answer::from(split(), write_split_at_cursor_result);
                          // The request names only a chapter, while a restore point belongs to a
                          // book, so the chapter is read first to learn its book id. Without a
                          // reason this extra read is skipped.
                          auto source = read_chapter(s, *id);
                          if (!source) return Answer::error(source.error());
                          return Answer::from(with_pending_snapshot(s, source->book_id, *reason, split),
                                              write_split_at_cursor_result);
                      }});
    register_command({"merge_book_to_single_chapter", Mode::Async, [](const Args& a, store::AppState& s) {
                          KORDO_ARG(book_id, a.text("bookId"));
                          KORDO_ARG(reason, a.opt_text("snapshotReason"));
                          return Answer::from(with_pending_snapshot(s, *book_id, *reason,
                                                                    [&] {
                                                                        return merge_book_to_single_chapter(
                                                                            s, *book_id);
                                                                    }),
                                              store::write_chapter);
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
