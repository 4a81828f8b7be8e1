/*
 * Reads and changes a book's chapters for the command layer: it saves text, inserts, moves and
 * re-levels chapters, applies a whole tree, and searches titles and text. Arguments decoded from
 * JSON reach a command function, which works on the store's connection and returns records that
 * the registrations at the end turn into the answer. Changes, and the parent checks they depend
 * on, run inside store::with_write, so a check and its write see the same rows; the search takes
 * only the connection's lock. A chapter's place is kept in three separate stored fields: sort
 * number, parent id and level.
 */
#include "src/commands/chapters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "epub-core/src/base/crypto.hpp"
#include "epub-store/src/with_db.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/text.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace json = core::json;
using store::Connection;
using store::DbResult;

namespace {

// Turns a store result into the error type the commands return. The parameter is a plain rvalue
// reference, not a forwarding one, so a named result has to be moved in.
template <class T>
AppResult<T> db(DbResult<T>&& r) {
    return store::to_app_result(std::move(r));
}

using store::find_chapter;

// Reads a record by visit_record and checks its required fields: an array
// must hold at least `min_array` values, an object every field in `required`.
core::Result<void> read_record(const json::Value& v, std::span<const json::Field> fields, std::string_view name,
                               std::size_t min_array, std::initializer_list<std::size_t> required,
                               const std::function<core::Result<void>(std::size_t, const json::Value&)>& on_field) {
    // Filled by visit_record with one flag per entry of `fields`; the required check below indexes
    // it with the same positions.
    std::vector<bool> seen;
    auto shape = json::visit_record(v, fields, name, on_field, &seen);
    if (!shape) return core::fail(shape.error());
    // In array form a value's position says which field it is, so the length alone proves the
    // required fields are there. This holds only while every index in `required` is below
    // `min_array`, as with {0, 1} and 2, or {0, 2} and 3. The error text names the full field
    // count, not the minimum.
    if (shape->from_array) {
        if (shape->array_len < min_array) {
            return core::fail(json::invalid_length(shape->array_len, fmt::format("{} with {} elements", name,
                                                                                 fields.size())));
        }
        return {};
    }
    // Required fields are tested in the order listed, so an object lacking several of them is
    // reported for the first one only.
    for (std::size_t idx : required) {
        if (!seen[idx]) return core::fail(json::missing_field(fields[idx].name));
    }
    return {};
}

// Shared by check_parent and check_tree, so a single edit and a whole tree are refused with the
// same words.
constexpr std::string_view FOREIGN_PARENT = "上级章节不存在或不属于本书";
constexpr std::string_view PARENT_LOOP = "不能把章节移到它自己或它的下级章节之下";
// Built from the limit the checks compare with, so the number shown to the user follows any change
// of MAX_CHAPTER_DEPTH.
const std::string TOO_DEEP = fmt::format("章节层级过深（最多 {} 层）", core::MAX_CHAPTER_DEPTH);

// A parent for `chapter_id` must be another chapter of the same book that does
// not already hang below it: a parent in another book would tie the two books
// together (deleting one would delete the other's chapter), and a loop leaves
// chapters that belong to no tree.
AppResult<void> check_parent(Connection& conn, std::string_view book_id, std::string_view chapter_id,
                             const std::string& parent_id) {
    // Walks upwards from the proposed parent, one row per step. `seen` serves twice: it ends the
    // walk on a loop, and its size is the number of ancestors visited so far.
    std::optional<std::string> at = parent_id;
    std::unordered_set<std::string> seen;
    // Older broken links higher up (another book, a loop above) are not this
    // change's doing and stop the walk.
    while (at && seen.insert(*at).second) {
        // Tested before any row is loaded, so a chapter given as its own parent is reported as a
        // loop on the first step.
        if (*at == chapter_id) return store::app_fail("validation", PARENT_LOOP);
        // The chapter would sit one level below its deepest ancestor.
        if (static_cast<std::int64_t>(seen.size()) >= core::MAX_CHAPTER_DEPTH) {
            return store::app_fail("validation", TOO_DEEP);
        }
        auto row = db(store::load_chapter(conn, *at));
        if (!row) return std::unexpected(row.error());
        if (!*row || (*row)->book_id != book_id) {
            // A size of 1 means this row is the proposed parent itself, which the caller chose and
            // must correct. Further up, the broken link was already stored, so the walk just ends
            // and the parent is accepted.
            if (seen.size() == 1) return store::app_fail("validation", FOREIGN_PARENT);
            break;
        }
        at = (*row)->parent_id;
    }
    return {};
}

// The same for a whole tree: every parent is one of the book's chapters and
// following the parents from any chapter ends at the top.
AppResult<void> check_tree(const std::vector<ChapterTreeNode>& nodes,
                           const std::unordered_map<std::string, Chapter>& book_chapters) {
    // Keys and values are views into `nodes`, which therefore must not change while this runs. If
    // an id comes twice the later parent wins here; apply_chapter_tree refuses the repeat
    // afterwards.
    std::unordered_map<std::string_view, std::optional<std::string_view>> parent_of;
    for (const auto& n : nodes) {
        // Only parents are looked up in the book here. Whether each node's own id belongs to it is
        // left to apply_chapter_tree.
        if (n.parent_id && !book_chapters.contains(*n.parent_id)) return store::app_fail("validation", FOREIGN_PARENT);
        parent_of[n.id] = n.parent_id ? std::optional<std::string_view>(*n.parent_id) : std::nullopt;
    }
    // 1: on the path being followed, 2: known to reach the top at depth[id].
    std::unordered_map<std::string_view, int> state;
    // Depth counts from 1 at the top and is valid only for ids in state 2. Remembering it means
    // each chapter is walked through once, however many chapters hang below it.
    std::unordered_map<std::string_view, std::int64_t> depth;
    for (const auto& n : nodes) {
        std::vector<std::string_view> path;
        std::optional<std::string_view> at = std::string_view(n.id);
        // Follows unvisited ids upwards; operator[] gives 0 for an id not met before. The walk
        // ends past the top, at an id already settled, or at one on this very path.
        while (at && state[*at] == 0) {
            state[*at] = 1;
            path.push_back(*at);
            auto it = parent_of.find(*at);
            at = it == parent_of.end() ? std::nullopt : it->second;
        }
        // State 1 can only come from the current path, since each finished path is raised to 2
        // before the next node starts. With A under B and B under A, the walk marks A, then B, and
        // meets A again.
        if (at && state[*at] == 1) return store::app_fail("validation", PARENT_LOOP);
        // Starts from the settled ancestor's depth, or 0 past the top, then numbers the path from
        // its upper end down. For C under B under A with C listed first, the path is C, B, A and
        // the depths become A 1, B 2, C 3. When B's turn comes its path is empty and d is simply
        // 2.
        std::int64_t d = at ? depth[*at] : 0;
        for (auto id = path.rbegin(); id != path.rend(); ++id) {
            state[*id] = 2;
            depth[*id] = ++d;
        }
        if (d > core::MAX_CHAPTER_DEPTH) return store::app_fail("validation", TOO_DEEP);
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- records

core::Result<NewChapter> new_chapter_from_json(const json::Value& v) {
    // The order here is the contract: it gives the indexes used in the switch and in the required
    // list, and the positions of the array form.
    static const json::Field fields[] = {{"bookId"}, {"title"}, {"contentHtml"}, {"parentId"}, {"afterId"}};
    NewChapter out;
    // Two values are enough in array form, book id and title. The other three then keep their
    // defaults: empty content, no parent, and no chapter to follow.
    auto r = read_record(v, fields, "struct NewChapter", 2, {0, 1}, [&](std::size_t idx, const json::Value& item) {
        switch (idx) {
            case 0: return json::read_into(out.book_id, item);
            case 1: return json::read_into(out.title, item);
            case 2: return json::read_into(out.content_html, item);
            case 3: return json::read_into(out.parent_id, item);
            default: return json::read_into(out.after_id, item);
        }
    });
    if (!r) return core::fail(r.error());
    return out;
}

core::Result<ChapterTreeNode> chapter_tree_node_from_json(const json::Value& v) {
    static const json::Field fields[] = {{"id"}, {"parentId"}, {"level"}};
    ChapterTreeNode out;
    // `level` is required and comes last, so an array needs all three places, including the one
    // for parentId. An object may leave parentId out, which makes the chapter top-level.
    auto r = read_record(v, fields, "struct ChapterTreeNode", 3, {0, 2}, [&](std::size_t idx, const json::Value& item) {
        switch (idx) {
            case 0: return json::read_into(out.id, item);
            case 1: return json::read_into(out.parent_id, item);
            default: return json::read_into(out.level, item);
        }
    });
    if (!r) return core::fail(r.error());
    return out;
}

void write_chapter_search_hit(json::Writer& w, const ChapterSearchHit& hit) {
    w.begin_object();
    w.member("id", hit.id);
    w.member("bookId", hit.book_id);
    w.member("bookTitle", hit.book_title);
    w.member("title", hit.title);
    w.member("level", hit.level);
    w.member("sortNo", hit.sort_no);
    w.member("wordCount", hit.word_count);
    w.member("snippet", hit.snippet);
    w.end_object();
}

void write_chapter_search_hits(json::Writer& w, const std::vector<ChapterSearchHit>& hits) {
    w.begin_array();
    for (const auto& h : hits) write_chapter_search_hit(w, h);
    w.end_array();
}

// ---------------------------------------------------------------- order helpers

DbResult<std::vector<Chapter>> load_book_order(Connection& conn, std::string_view book_id) {
    return store::load_chapters_in_order(conn, book_id);
}

AppResult<void> write_chapter_order(Connection& conn, std::vector<Chapter>& chapters) {
    return store::to_app_result(store::renumber_chapters(conn, chapters));
}

std::string like_contains_pattern(std::string_view query) {
    std::string out = "%";
    for (char ch : query) {
        // The backslash has to be escaped along with the wildcards, because it is the escape
        // character itself. A query of 50%_a becomes %50\%\_a% and matches only that literal text.
        if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
        out += ch;
    }
    out += '%';
    return out;
}

std::string search_snippet(std::string_view text, std::string_view query) {
    if (text.empty()) return {};
    // Both sides are lowered so that the hit is found whatever its case; the snippet itself is cut
    // from the stored text and keeps its capitals.
    const std::string lower_text = core::to_lower(text);
    const std::string lower_query = core::to_lower(query);
    const std::size_t at = lower_text.find(lower_query);
    // A hit by title only starts the window at the beginning.
    const std::size_t i = at == std::string::npos ? 0 : core::char_count(std::string_view(lower_text).substr(0, at));
    const std::size_t n = core::char_count(text);
    // Up to 18 characters before the hit and 42 from its start. A hit at character 30 of 100 shows
    // characters 12 to 71 with an ellipsis at both ends; a hit at 5 starts at 0 without a leading
    // one. The first test also keeps the unsigned subtraction from wrapping.
    const std::size_t first = i > 18 ? i - 18 : 0;
    const std::size_t last = std::min(i + 42, n);
    if (first >= last) return {};

    // Byte range of characters [first, last) of the stored text.
    std::size_t pos = 0, begin = 0, end = text.size();
    // `idx` counts characters while `pos` counts bytes, so the cut falls between whole characters.
    // When the window reaches the end of the text, idx never equals `last` inside the loop and
    // `end` keeps its initial value.
    for (std::size_t idx = 0; pos < text.size(); ++idx) {
        if (idx == first) begin = pos;
        if (idx == last) {
            end = pos;
            break;
        }
        core::next_char(text, pos);
    }
    std::string out;
    if (i > 18) out += "…";
    // Line breaks become spaces one byte at a time, so a CR LF pair gives two. Bytes of multi-byte
    // UTF-8 characters never equal these two values, so they pass through untouched.
    for (char ch : text.substr(begin, end - begin)) out += (ch == '\n' || ch == '\r') ? ' ' : ch;
    if (i + 42 < n) out += "…";
    return out;
}

// ---------------------------------------------------------------- commands

AppResult<Chapter> save_chapter(AppState& state, std::string_view chapter_id, const std::optional<std::string>& title,
                                const std::string& content_html) {
    // The derived values need no row, so they are computed before the lock.
    std::string text = core::html_to_text(content_html);
    const auto words = static_cast<std::int64_t>(core::count_words(text));
    // Taken over the HTML, so a change of markup alone alters the checksum even when the plain
    // text and word count stay the same.
    std::string checksum = core::sha256_hex(content_html);
    std::string now = core::now_rfc3339();

    // The row is read and written in one transaction, so that the tree and
    // order fields written back are current and a chapter deleted meanwhile is
    // not brought back.
    return store::with_write(state, "save_chapter", [&](Connection& conn) -> AppResult<Chapter> {
        auto found = find_chapter(conn, chapter_id);
        if (!found) return std::unexpected(found.error());
        Chapter ch = std::move(*found);
        // Without a title the stored one stays; an empty string is a title like any other and
        // replaces it.
        if (title) ch.title = *title;
        ch.content_html = content_html;
        // The values prepared outside are moved into the row, so nothing later in this body may
        // read them again.
        ch.content_text = std::move(text);
        ch.word_count = words;
        ch.checksum = std::move(checksum);
        ch.updated_at = std::move(now);
        if (auto r = db(store::upsert_chapter_row(conn, ch)); !r) return std::unexpected(r.error());
        // Runs after the row is written, so the book's figures are drawn from the new text.
        if (auto r = db(store::refresh_book_stats(conn, ch.book_id)); !r) return std::unexpected(r.error());
        return ch;
    });
}

AppResult<Chapter> create_chapter(AppState& state, const NewChapter& input) {
    Chapter ch;
    ch.id = core::new_uuid_v4();
    ch.book_id = input.book_id;
    ch.parent_id = input.parent_id;
    // Level is 2 under any parent, however deep that parent lies; the real depth is tested
    // separately by check_parent.
    ch.level = input.parent_id ? 2 : 1;
    ch.title = input.title;
    ch.content_html = input.content_html;
    ch.content_text = core::html_to_text(ch.content_html);
    ch.word_count = static_cast<std::int64_t>(core::count_words(ch.content_text));
    ch.created_at = core::now_rfc3339();
    ch.updated_at = ch.created_at;

    return store::with_write(state, "create_chapter", [&](Connection& conn) -> AppResult<Chapter> {
        // Comes before a slot is opened, so a refused parent leaves the order alone. The id is
        // newly made, so what this really tests here is the parent's book and the depth.
        if (ch.parent_id) {
            if (auto r = check_parent(conn, ch.book_id, ch.id, *ch.parent_id); !r) return std::unexpected(r.error());
        }
        auto slot = db(store::open_chapter_slot(conn, input.book_id, input.after_id));
        if (!slot) return std::unexpected(slot.error());
        if (*slot) {
            ch.sort_no = **slot;
        } else {
            // Numbers with gaps or repeats: the whole book is numbered afresh.
            auto order = db(store::load_chapter_places(conn, input.book_id));
            if (!order) return std::unexpected(order.error());
            // Without after_id, or when that id is not in this book's list, the chapter goes to
            // the end.
            auto at = order->end();
            if (input.after_id) {
                auto after = std::find_if(order->begin(), order->end(),
                                          [&](const Chapter& c) { return c.id == *input.after_id; });
                if (after != order->end()) at = std::next(after);
            }
            // The index is taken before insert, which may move the storage and invalidate `at`. It
            // is also the way back to the record once write_chapter_order has given it its number.
            const auto index = static_cast<std::size_t>(at - order->begin());
            order->insert(at, std::move(ch));
            // The others move by their sort numbers alone; only the new row is written whole.
            if (auto r = write_chapter_order(conn, *order); !r) return std::unexpected(r.error());
            ch = std::move((*order)[index]);
        }
        if (auto r = db(store::upsert_chapter_row(conn, ch)); !r) return std::unexpected(r.error());
        // An empty chapter adds no word: the book's counts stand, and are not read again.
        if (ch.content_text.empty()) {
            if (auto r = db(store::touch_book(conn, input.book_id)); !r) return std::unexpected(r.error());
        } else if (auto r = db(store::refresh_book_stats(conn, input.book_id)); !r) {
            return std::unexpected(r.error());
        }
        return ch;
    });
}

AppResult<std::vector<ChapterSummary>> set_chapter_level(AppState& state, std::string_view chapter_id,
                                                         const std::optional<std::string>& parent_id,
                                                         std::int64_t level) {
    return store::with_write(state, "set_chapter_level", [&](Connection& conn) -> AppResult<std::vector<ChapterSummary>> {
        auto found = find_chapter(conn, chapter_id);
        if (!found) return std::unexpected(found.error());
        Chapter ch = std::move(*found);
        // No parent id means the chapter becomes top-level, which needs no check. The same
        // argument therefore also clears an existing parent.
        if (parent_id) {
            if (auto r = check_parent(conn, ch.book_id, ch.id, *parent_id); !r) return std::unexpected(r.error());
        }
        ch.parent_id = parent_id;
        // Only the lower bound is enforced: 0 or -3 is stored as 1. The level is not matched
        // against the parent here, unlike in apply_chapter_tree.
        ch.level = std::max<std::int64_t>(level, 1);
        ch.updated_at = core::now_rfc3339();
        if (auto r = db(store::write_chapter_place(conn, ch)); !r) return std::unexpected(r.error());
        return db(store::load_chapter_summaries(conn, ch.book_id));
    });
}

AppResult<std::vector<ChapterSearchHit>> search_chapters(AppState& state, std::string_view query,
                                                         std::optional<std::int64_t> limit) {
    const std::string_view q = core::trim(query);
    // A blank query would turn into the pattern %%, which matches every chapter, so it answers
    // with an empty list instead.
    if (q.empty()) return std::vector<ChapterSearchHit>{};
    // Defaults to 20 and is otherwise held between 1 and 100: 0 becomes 1 and 500 becomes 100.
    const std::int64_t max_rows = limit ? std::clamp<std::int64_t>(*limit, 1, 100) : 20;
    const std::string pattern = like_contains_pattern(q);

    // The guard must outlive the query, since `conn` refers to the connection it holds.
    auto g = state.conn.lock();
    if (!g) return std::unexpected(g.error());
    Connection& conn = **g;
    // The user's text only ever reaches the statement as the bound pattern.
    return db(conn.query<ChapterSearchHit>(
        "SELECT c.id, c.book_id, b.title, c.title, c.level, c.sort_no, c.word_count, "
        "COALESCE(c.content_text, '') "
        "FROM chapters c LEFT JOIN books b ON b.id = c.book_id "
        "WHERE COALESCE(b.import_pending, 0) = 0 AND c." + std::string(store::SHOWN_CHAPTER) + " "
        "AND (c.title LIKE ?1 ESCAPE '\\' OR COALESCE(c.content_text, '') LIKE ?1 ESCAPE '\\') "
        "ORDER BY (c.title LIKE ?1 ESCAPE '\\') DESC, c.book_id, c.sort_no "
        "LIMIT ?2",
        [&](const store::Statement& row) -> DbResult<ChapterSearchHit> {
            // The first column that fails to read fails the row.
            std::optional<store::DbError> err;
            // On failure it notes the first error and returns an empty value, so the columns can
            // be read in a row and tested once below. The hit is only returned when no error was
            // noted.
            auto take = [&err](auto&& r) {
                using V = typename std::remove_cvref_t<decltype(r)>::value_type;
                if (!r) {
                    if (!err) err = r.error();
                    return V{};
                }
                return V(std::move(*r));
            };
            ChapterSearchHit hit;
            hit.id = take(row.text(0));
            hit.book_id = take(row.text(1));
            hit.book_title = take(row.opt_text(2));
            hit.title = take(row.text(3));
            hit.level = take(row.int64(4));
            hit.sort_no = take(row.int64(5));
            hit.word_count = take(row.int64(6));
            std::string text = take(row.text(7));
            if (err) return std::unexpected(std::move(*err));
            // Uses the trimmed query and not the pattern, whose percent signs and escapes do not
            // occur in the text.
            hit.snippet = search_snippet(text, q);
            return hit;
        },
        pattern, max_rows));
}

namespace {

// The order after moving a top-level chapter one group up or down. Every
// top-level chapter opens a group; a child joins its parent's group when the
// parent opened an earlier group; other children (grandchildren, children
// before their parent, orphans) form one remainder group at the end.
std::vector<Chapter> move_top_level(std::vector<Chapter> order, std::string_view id, bool down) {
    std::vector<std::vector<Chapter>> groups;
    std::vector<Chapter> remainder;
    std::unordered_map<std::string, std::size_t> group_of;  // id of a group's first chapter -> group
    for (auto& c : order) {
        if (!c.parent_id) {
            // Must come before the push: the id is still in `c`, and the current size is the index
            // the new group will get.
            group_of.emplace(c.id, groups.size());
            groups.push_back({std::move(c)});
            continue;
        }
        auto it = group_of.find(*c.parent_id);
        if (it != group_of.end()) {
            groups[it->second].push_back(std::move(c));
        } else {
            remainder.push_back(std::move(c));
        }
    }
    if (!remainder.empty()) groups.push_back(std::move(remainder));

    auto self = std::find_if(groups.begin(), groups.end(), [&](const auto& grp) { return grp.front().id == id; });
    if (self != groups.end()) {
        if (down && std::next(self) != groups.end()) {
            std::iter_swap(self, std::next(self));
        } else if (!down && self != groups.begin()) {
            std::iter_swap(self, std::prev(self));
        }
    }
    std::vector<Chapter> out;
    // The chapters were moved out one by one, but the vector still has its length, so size() is
    // the right count.
    out.reserve(order.size());
    for (auto& grp : groups) {
        for (auto& c : grp) out.push_back(std::move(c));
    }
    return out;
}

// Exchanges a child with its next or previous sibling in the book's order;
// the two need not be adjacent and their own children stay where they are.
void move_child(std::vector<Chapter>& order, const Chapter& moved, bool down) {
    // Positions in the full list, in ascending order, so neighbours here are the nearest siblings
    // even with other chapters between them. For P, x, x1, y, where x and y share a parent, moving
    // x down gives P, y, x1, x. At either end nothing is exchanged.
    std::vector<std::size_t> siblings;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i].parent_id == moved.parent_id) siblings.push_back(i);
    }
    auto self = std::find_if(siblings.begin(), siblings.end(), [&](std::size_t i) { return order[i].id == moved.id; });
    if (self == siblings.end()) return;
    if (down && std::next(self) != siblings.end()) {
        std::swap(order[*self], order[*std::next(self)]);
    } else if (!down && self != siblings.begin()) {
        std::swap(order[*self], order[*std::prev(self)]);
    }
}

// Takes the lock on its own, so it is called only once with_write has returned. The list it gives
// is what is stored at that moment.
AppResult<std::vector<ChapterSummary>> read_back_summaries(AppState& state, std::string_view book_id) {
    auto g = state.conn.lock();
    if (!g) return std::unexpected(g.error());
    return db(store::load_chapter_summaries(**g, book_id));
}

}  // namespace

AppResult<std::vector<ChapterSummary>> move_chapter(AppState& state, std::string_view chapter_id,
                                                    std::string_view direction) {
    bool down = false;
    if (direction == "down") {
        down = true;
    } else if (direction != "up") {
        // A missing chapter is still reported before an unknown direction.
        auto found = find_chapter(state, chapter_id);
        if (!found) return std::unexpected(found.error());
        return store::app_fail("validation", "未知的移动方向");
    }
    // Filled inside the write and kept out here because the read-back needs it after the
    // transaction's records are gone.
    std::string book_id;
    auto written = store::with_write(state, "move_chapter", [&](Connection& conn) -> AppResult<void> {
        auto found = find_chapter(conn, chapter_id);
        if (!found) return std::unexpected(found.error());
        const Chapter& moved = *found;
        book_id = moved.book_id;
        auto order = db(store::load_chapter_places_in_order(conn, book_id));
        if (!order) return std::unexpected(order.error());
        if (moved.parent_id) {
            move_child(*order, moved, down);
        } else {
            *order = move_top_level(std::move(*order), moved.id, down);
        }
        // Renumbered even when nothing moved, so the book ends numbered 1..n.
        return write_chapter_order(conn, *order);
    });
    if (!written) return std::unexpected(written.error());
    return read_back_summaries(state, book_id);
}

AppResult<std::vector<ChapterSummary>> apply_chapter_tree(AppState& state, std::string_view book_id,
                                                          const std::vector<ChapterTreeNode>& nodes) {
    return store::with_write(state, "apply_chapter_tree", [&](Connection& conn) -> AppResult<std::vector<ChapterSummary>> {
        auto chapters = db(store::load_chapter_places(conn, book_id));
        if (!chapters) return std::unexpected(chapters.error());
        // Together with the extraction below this makes the tree complete: as many nodes as
        // chapters, each using up a different id, leaves no chapter without a place.
        if (nodes.size() != chapters->size()) return store::app_fail("validation", "章节数量不匹配，请刷新后重试");

        std::unordered_map<std::string, Chapter> by_id;
        // The id is passed as a reference and copied into the key before the chapter is moved,
        // because a pair builds its first member before its second.
        for (auto& c : *chapters) by_id.emplace(c.id, std::move(c));
        // Has to run before the loop, which empties the index the parents are looked up in.
        if (auto r = check_tree(nodes, by_id); !r) return std::unexpected(r.error());
        const std::string now = core::now_rfc3339();

        std::int64_t k = 0;
        for (const auto& node : nodes) {
            ++k;
            // Taking the chapter out of the index also refuses an id used twice.
            auto entry = by_id.extract(node.id);
            // Earlier nodes have already been written when this is found, so the loop must stay
            // within the one transaction.
            if (entry.empty()) return store::app_fail("not_found", "包含无效的章节 ID");
            Chapter& c = entry.mapped();
            c.parent_id = node.parent_id;
            // The level sent is made to agree with the parent: level 1 under a parent is stored as
            // 2, and any level without a parent as 1. Greater levels under a parent are kept as
            // sent.
            c.level = node.parent_id ? std::max<std::int64_t>(node.level, 2) : 1;
            c.sort_no = k;
            c.updated_at = now;
            if (auto r = db(store::write_chapter_place(conn, c)); !r) return std::unexpected(r.error());
        }

        return db(store::load_chapter_summaries(conn, book_id));
    });
}

// ---------------------------------------------------------------- registration

namespace {


// The readers are held as std::function objects for the life of the program, so calls share them
// and do not wrap the functions anew.
const std::function<core::Result<NewChapter>(const json::Value&)> read_new_chapter = new_chapter_from_json;
const std::function<core::Result<ChapterTreeNode>(const json::Value&)> read_tree_node = chapter_tree_node_from_json;

// The initialiser runs the registrations during static initialisation; the bool exists only to
// give them a place to run. register_command must therefore work before main, and this object file
// has to be linked in for the commands to exist.
const bool registered = [] {
    register_command({"save_chapter", Mode::Sync, [](const Args& a, AppState& s) {
                          KORDO_ARG(id, a.text("chapterId"));
                          KORDO_ARG(title, a.opt_text("title"));
                          KORDO_ARG(html, a.text("contentHtml"));
                          return Answer::from(save_chapter(s, *id, *title, *html), store::write_chapter);
                      }});
    register_command({"create_chapter", Mode::Sync, [](const Args& a, AppState& s) {
                          KORDO_ARG(input, a.record("input", read_new_chapter));
                          return Answer::from(create_chapter(s, *input), store::write_chapter);
                      }});
    register_command({"move_chapter", Mode::Sync, [](const Args& a, AppState& s) {
                          KORDO_ARG(id, a.text("chapterId"));
                          KORDO_ARG(direction, a.text("direction"));
                          return Answer::from(move_chapter(s, *id, *direction), store::write_chapter_summaries);
                      }});
    register_command({"set_chapter_level", Mode::Sync, [](const Args& a, AppState& s) {
                          KORDO_ARG(id, a.text("chapterId"));
                          KORDO_ARG(parent, a.opt_text("parentId"));
                          KORDO_ARG(level, a.i64("level"));
                          return Answer::from(set_chapter_level(s, *id, *parent, *level),
                                              store::write_chapter_summaries);
                      }});
    register_command({"search_chapters", Mode::Sync, [](const Args& a, AppState& s) {
                          KORDO_ARG(query, a.text("query"));
                          KORDO_ARG(limit, a.opt_i64("limit"));
                          return Answer::from(search_chapters(s, *query, *limit), write_chapter_search_hits);
                      }});
    register_command({"apply_chapter_tree", Mode::Async, [](const Args& a, AppState& s) {
                          KORDO_ARG(book_id, a.text("bookId"));
                          KORDO_ARG(nodes, a.record_list("nodes", read_tree_node));
                          return Answer::from(apply_chapter_tree(s, *book_id, *nodes),
                                              store::write_chapter_summaries);
                      }});
    return true;
}();

#undef KORDO_ARG

}  // namespace

}  // namespace kordo::app
