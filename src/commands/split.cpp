/*
 * Cuts one chapter into several, either by a rule handed to the split engine or at points picked
 * by hand, and registers the commands that do so. A preview only reads and reports. Both commits
 * read the source once, cut its text while holding no database lock, and then call
 * write_split_chapters under with_pending_snapshot. That function stages the new chapters out of
 * sight and shows them in one last step, together with the renumbering, the book's figures and the
 * restore point. The source as first read travels along to that step, which refuses the split if
 * the stored row has changed since.
 */
#include "src/commands/split.hpp"

#include <algorithm>
#include <unordered_set>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/staging.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"
#include "src/commands/chapters.hpp"
#include "src/commands/snapshots.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

namespace json = core::json;

namespace {

// Shared by check_rule_pattern and split_preview, so an expression that does not compile and one
// that fails while matching are reported with the same opening; the engine's message is appended.
constexpr std::string_view INVALID_REGEX = "正则表达式无效：";

// The warning for an expression the user typed; the rule still goes to the
// engine as sent.
std::optional<std::string> check_rule_pattern(const core::SplitRule& rule) {
    // Feature rules and delimiter rules in "regex" mode are the ones checked; any other rule falls
    // through to no warning. The compiled expression is dropped, as it serves only to learn
    // whether compiling works.
    if (const auto* f = std::get_if<core::SplitRuleFeature>(&rule)) {
        // A blank feature pattern passes without a warning, unlike the blank delimiter expression
        // below.
        if (core::trim(f->pattern).empty()) return std::nullopt;
        auto re = core::Regex::user(f->pattern);
        if (!re) return std::string(INVALID_REGEX) + re.error();
    } else if (const auto* d = std::get_if<core::SplitRuleDelimiter>(&rule); d && d->mode == "regex") {
        if (core::trim(d->value).empty()) return std::string("正则表达式不能为空");
        auto re = core::Regex::user(d->value);
        if (!re) return std::string(INVALID_REGEX) + re.error();
    }
    return std::nullopt;
}

}  // namespace

store::AppResult<store::Chapter> read_chapter(store::AppState& state, std::string_view chapter_id) {
    return store::find_chapter(state, chapter_id);
}

// Makes the same cut and the same title adjustment as split_commit but writes nothing, so for an
// unchanged text the candidates are the pieces a commit would store. A bad expression does not
// fail the call: it comes back as a warning beside whatever the engine found.
store::AppResult<SplitPreview> split_preview(store::AppState& state, std::string_view chapter_id,
                                             const core::SplitRule& rule) {
    auto chapter = read_chapter(state, chapter_id);
    if (!chapter) return std::unexpected(std::move(chapter.error()));

    SplitPreview p;
    p.chapter_id = std::string(chapter_id);
    p.chapter_title = chapter->title;
    const std::string& text = chapter->content_text;
    // Set before the cut, because the later warnings fill in only when this one is empty: a
    // compile error wins over a matching error, and that one over the notice that no chapter was
    // found.
    p.warning = check_rule_pattern(rule);

    // The normalized copy serves the line count alone; the engine gets the text as stored. Lines
    // are newlines plus one, so "a\nb" counts 2, "a\n" also 2, and an empty text 1.
    const std::string normalized = core::normalize_newlines(text);
    p.total_lines = static_cast<std::uint64_t>(std::count(normalized.begin(), normalized.end(), '\n')) + 1;

    core::SplitResult split = core::split_text(text, rule);
    core::keep_title_on_opening(split.segments, chapter->title);
    // An expression that compiles but exhausts the match limits finds nothing;
    // say so rather than report a text without headings.
    if (!p.warning && split.pattern_error) p.warning = std::string(INVALID_REGEX) + *split.pattern_error;
    p.candidates.reserve(split.segments.size());
    for (auto& s : split.segments) {
        // Read before the next line moves the chapter out of the segment.
        if (s.chapter.has_heading) p.headings.push_back(s.chapter.heading_line);
        p.candidates.push_back(std::move(s.chapter));
    }

    // A fixed-length cut without headings is not reported as a miss, so it gets neither the flag
    // nor the notice below.
    if (std::holds_alternative<core::SplitRuleFixedChars>(rule)) {
        p.no_match = false;
    } else {
        p.no_match = p.headings.empty();
        if (!p.warning && p.headings.empty()) p.warning = "未识别章节，将整本书作为单章节";
    }
    // Both totals are taken over the whole source text, not summed from the candidates.
    p.total_chars = core::char_count(text);
    p.total_words = core::count_words(text);
    return p;
}

void write_split_preview(json::Writer& w, const SplitPreview& p) {
    w.begin_object();
    w.member("chapterId", p.chapter_id);
    w.member("chapterTitle", p.chapter_title);
    // Pieces without a heading add nothing here, so this list can be shorter than `candidates` and
    // the two must not be paired by index.
    w.key("headings").begin_array();
    for (const auto& h : p.headings) w.value(h);
    w.end_array();
    w.key("candidates").begin_array();
    for (const auto& c : p.candidates) core::write_split_chapter(w, c);
    w.end_array();
    w.member("totalChars", p.total_chars);
    w.member("totalWords", p.total_words);
    w.member("totalLines", p.total_lines);
    w.member("noMatch", p.no_match);
    w.member("warning", p.warning);
    w.end_object();
}

namespace {

using store::Chapter;

// The last new chapters placed at the first and second level of the split,
// under which deeper pieces hang.
struct LevelAnchors {
    // Id of the latest piece of level 1 or less; empty until one has been placed.
    std::optional<std::string> first;
    // Id of the latest second-level piece under `first`. Each new first-level piece clears it, so
    // a deeper piece cannot end up under a section of the chapter before.
    std::optional<std::string> second;
};

// Parent and level of a new chapter from its piece's level. `base` is the
// source's level: first-level pieces become siblings of the source.
void place_by_level(Chapter& c, std::int32_t piece_level, const Chapter& source, std::int64_t base,
                    LevelAnchors& anchors) {
    // Pieces must come in text order, since each is placed by the anchors the earlier ones left.
    // For a source of level 1 and piece levels 1, 2, 3, 1, 3: the first becomes a sibling of the
    // source, the second its child at level 2, the third a child of the second at level 3. The
    // fourth is a sibling again and clears `second`, so the fifth hangs directly under the fourth,
    // with level 3.
    if (piece_level <= 1) {
        c.parent_id = source.parent_id;
        c.level = base;
        anchors.first = c.id;
        anchors.second.reset();
    } else if (piece_level == 2) {
        if (anchors.first) {
            c.parent_id = anchors.first;
            c.level = base + 1;
        } else {
            // No first-level piece came before this one, so it goes beside the source; it still
            // becomes the anchor for deeper pieces that follow.
            c.parent_id = source.parent_id;
            c.level = 2;
        }
        anchors.second = c.id;
    } else if (anchors.second) {
        c.parent_id = anchors.second;
        c.level = base + 2;
    } else {
        c.parent_id = anchors.first ? anchors.first : source.parent_id;
        c.level = piece_level;
    }
}

// Turns the result of both commit commands into their JSON answer.
void write_chapter_list(json::Writer& w, const std::vector<Chapter>& chapters) {
    w.begin_array();
    for (const auto& c : chapters) store::write_chapter(w, c);
    w.end_array();
}

}  // namespace

namespace {

// A chapter's place in its book, read from the book's order index alone
// (however big the chapters are); chapters out of sight are left out.
struct Placed {
    std::string id;
    // The number as stored. It need not equal the row's position in the loaded list, so positions
    // are worked out from the index instead.
    std::int64_t sort_no = 0;
};

// Called twice for a split: before the writing, to choose the new chapters' numbers, and again in
// the last step, where the order may have changed. Callers take the index in the result as the
// position in the book, so the ORDER BY matters.
store::DbResult<std::vector<Placed>> load_places(store::Connection& conn, std::string_view book_id) {
    // In the order the book's chapter list reads them.
    return conn.query<Placed>(
        "SELECT id, sort_no FROM chapters WHERE book_id = ?1 AND " + std::string(store::SHOWN_CHAPTER) +
            " ORDER BY sort_no ASC",
        [](const store::Statement& s) -> store::DbResult<Placed> {
            Placed p;
            auto id = s.text(0);
            if (!id) return std::unexpected(id.error());
            p.id = std::move(*id);
            auto n = s.int64(1);
            if (!n) return std::unexpected(n.error());
            p.sort_no = *n;
            return p;
        },
        book_id);
}

// True when the chapter carries the stamps it had when it was read: every
// save stamps it anew.
store::DbResult<bool> unchanged_since(store::Connection& conn, const Chapter& read) {
    // The checksum is compared with IS because `=` against NULL yields NULL in SQL, while two NULL
    // checksums should count as equal. A row that no longer exists gives no value and so counts as
    // changed.
    auto same = conn.query_row<std::int64_t>(
        "SELECT updated_at = ?2 AND checksum IS ?3 AND title = ?4 FROM chapters WHERE id = ?1",
        [](const store::Statement& s) { return s.int64(0); }, read.id, read.updated_at, read.checksum, read.title);
    if (!same) return std::unexpected(same.error());
    return same->value_or(0) != 0;
}

constexpr std::string_view SPLIT_CONFLICT = "章节在切分期间已被修改，请重新预览后再切分";
constexpr std::string_view SPLIT_SOURCE_GONE = "章节不存在";

// Errors from the staged steps arrive as bare text, so the code is recovered by comparing the
// message with the two constants above. Whoever reports one of these cases must use the constant
// itself, or the error falls through to the general write error.
AppError split_failure(std::string message) {
    if (message == SPLIT_SOURCE_GONE) return store::new_app_error_owned("not_found", std::move(message));
    if (message == SPLIT_CONFLICT) return store::new_app_error_owned("conflict", std::move(message));
    return staged_write_error(std::move(message));
}

}  // namespace

// `text` must be the very text the offsets in `pieces` were computed on, and `source` the chapter
// as read before the cut, since its stamps are checked at the end. Returns the new chapters with
// the numbers they finally got.
store::AppResult<std::vector<Chapter>> write_split_chapters(store::AppState& state, const Chapter& source,
                                                            std::string_view text,
                                                            const std::vector<core::SplitSegment>& pieces,
                                                            bool delete_source, bool insert_before,
                                                            const TaskScope& task) {
    // The source's place: the new chapters are written with the numbers they
    // will have, so that showing them changes no row of theirs.
    std::optional<std::string> gone;
    // A missing book leaves through `gone`, since its message has to pass through split_failure,
    // whereas the lambda's own error is a database error.
    auto places = store::with_db(state, [&](store::Connection& conn) -> store::DbResult<std::vector<Placed>> {
        if (auto b = store::check_book_exists(conn, source.book_id); !b) gone = std::move(b.error());
        return load_places(conn, source.book_id);
    });
    if (!places) return std::unexpected(std::move(places.error()));
    if (gone) return std::unexpected(split_failure(std::move(*gone)));
    auto at = std::find_if(places->begin(), places->end(), [&](const Placed& p) { return p.id == source.id; });
    if (at == places->end()) return store::app_fail("not_found", std::string(SPLIT_SOURCE_GONE));
    // Numbers count from 1. With the source third in the book its index is 2: the new chapters
    // start at 3 when they replace it or go before it, and at 4 when they follow it.
    const std::int64_t first_sort_no =
        static_cast<std::int64_t>(at - places->begin()) + (!delete_source && !insert_before ? 2 : 1);

    // One stamp for the whole split. A source that stays is stamped with it too, so another split
    // that read the source earlier is refused as a conflict.
    const std::string now = core::now_rfc3339();
    // A stored level below 1 is treated as 1.
    const std::int64_t base = std::max<std::int64_t>(source.level, 1);
    LevelAnchors anchors;
    std::vector<Chapter> fresh;
    fresh.reserve(pieces.size());
    for (const auto& piece : pieces) {
        // The offsets are byte positions, and substr throws if the start lies past the end of the
        // text.
        const std::string_view body = text.substr(piece.body_start, piece.body_end - piece.body_start);
        core::ParagraphHtml para = core::text_to_paragraph_html(body, "");
        Chapter c;
        c.id = core::new_uuid_v4();
        c.book_id = source.book_id;
        // The size before the push gives consecutive numbers: starting at 3, the pieces get 3, 4,
        // 5.
        c.sort_no = first_sort_no + static_cast<std::int64_t>(fresh.size());
        c.title = piece.chapter.title;
        c.content_html = std::move(para.html);
        c.content_text = std::move(para.text);
        // Holds the piece's character figure; the book's count of words is gathered separately in
        // the last step.
        c.word_count = static_cast<std::int64_t>(piece.chapter.chars);
        c.checksum = core::sha256_hex(body);
        c.created_at = now;
        c.updated_at = now;
        // Needs c.id already set, because the anchors store it. Parents are earlier pieces, so a
        // parent precedes its children in `fresh` and is handed to the staging first.
        place_by_level(c, piece.chapter.level, source, base, anchors);
        fresh.push_back(std::move(c));
    }

    // The new chapters are written in short steps, out of sight, and shown in
    // one short last step: a kill leaves the book as it was or split, and
    // other writers get the library between the steps.
    store::StateLender db(state);
    auto staged = store::StagedChapters::begin(db, state.books_dir, task.token());
    if (!staged) return std::unexpected(split_failure(std::move(staged.error())));
    StepProgress writing(task.id(), "write", fresh.size(), "写入章节");
    writing.report(0);
    for (std::size_t k = 0; k < fresh.size(); ++k) {
        if (auto r = staged->add(fresh[k]); !r) return std::unexpected(split_failure(std::move(r.error())));
        // The first chapter is flushed on its own, so the hold point is reached with one step
        // already written.
        if (k == 0) {
            if (auto r = staged->flush(); !r) return std::unexpected(split_failure(std::move(r.error())));
            automation_hold("split.first_step");
        }
        writing.report(k + 1);
    }

    // Keeps the whole error of a refused restore point, since the step's result can carry only its
    // message and the error code would be lost.
    std::optional<AppError> refused;
    // The last step, run by publish. The checks come before the first change, and any failure
    // returned from here makes the split fail as a whole.
    auto finish = [&](store::Connection& conn) -> core::Result<void> {
        // Reduces a database result to the text-only result used here and drops its value.
        auto run = [](auto r) -> core::Result<void> {
            if (!r) return core::fail(std::move(r.error().message));
            return {};
        };
        // A book deleted meanwhile took the staged chapters with it.
        if (auto b = store::check_book_exists(conn, source.book_id); !b) return b;
        // The book as it is now; the new chapters are not in it yet.
        auto current = load_places(conn, source.book_id);
        if (!current) return core::fail(std::move(current.error().message));
        std::vector<Placed>& order = *current;
        auto it = std::find_if(order.begin(), order.end(), [&](const Placed& p) { return p.id == source.id; });
        if (it == order.end()) return core::fail(std::string(SPLIT_SOURCE_GONE));
        // The text was cut from the source as read first: a save since then
        // would be lost.
        auto same = unchanged_since(conn, source);
        if (!same) return core::fail(std::move(same.error().message));
        if (!*same) return core::fail(std::string(SPLIT_CONFLICT));
        // Taken from the order just read, not from the one loaded before the writing: chapters may
        // have been added, moved or removed in between.
        const std::size_t pos = static_cast<std::size_t>(it - order.begin());
        if (delete_source) {
            // Unhooked first: the parent key cascades, so removing the source
            // would take its children with it. They stay where they are, at
            // top level. The source's row, however big, goes after this step.
            if (auto r = run(conn.execute("UPDATE chapters SET parent_id = NULL WHERE parent_id = ?1", source.id)); !r) {
                return r;
            }
            if (auto r = run(staged->hide_removed(conn, source.id)); !r) return r;
        } else if (auto r = run(conn.execute("UPDATE chapters SET updated_at = ?2 WHERE id = ?1", source.id, now));
                   !r) {
            return r;
        }
        // The book's figures: the chapters that stay, read now one by one, and
        // the new ones as counted while they were written.
        std::int64_t words = staged->words();
        core::WordCounter counter;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // `order` was loaded before the source was hidden and still lists it, so a source
            // being removed has to be skipped by position or its words would be counted.
            if (delete_source && i == pos) continue;
            auto row = conn.query_row<std::int64_t>(
                "SELECT word_count, content_text FROM chapters WHERE id = ?1",
                [&](const store::Statement& s) -> store::DbResult<std::int64_t> {
                    auto t = s.text(1);
                    if (!t) return std::unexpected(t.error());
                    // The text is fed to the counter as a side effect while the row's value is its
                    // stored word_count, so only one chapter's text is read at a time.
                    counter.add(*t);
                    return s.int64(0);
                },
                order[i].id);
            if (!row) return core::fail(std::move(row.error().message));
            words += row->value_or(0);
        }

        // Lays out the book as it will be. For A, S, B with S cut into x and y: A, x, y, B when S
        // is deleted; A, x, y, S, B when inserting before; A, S, x, y, B otherwise.
        std::vector<Placed*> next;
        next.reserve(order.size() + fresh.size());
        for (std::size_t i = 0; i < pos; ++i) next.push_back(&order[i]);
        // Sized up front: `next` holds pointers into this vector, and growing it later would leave
        // them dangling.
        std::vector<Placed> added(fresh.size());
        if (!delete_source && !insert_before) next.push_back(&order[pos]);
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            added[k].id = fresh[k].id;
            added[k].sort_no = fresh[k].sort_no;
            next.push_back(&added[k]);
        }
        if (!delete_source && insert_before) next.push_back(&order[pos]);
        for (std::size_t i = pos + 1; i < order.size(); ++i) next.push_back(&order[i]);
        std::int64_t n = 0;
        for (Placed* p : next) {
            // `n` advances for each chapter, but only rows whose number differs are written. With
            // A, S, B at 1, 2, 3 and S replaced by x and y at 2 and 3, the single update moves B
            // to 4. The new rows need one only if the order changed during the writing.
            if (p->sort_no == ++n) continue;
            p->sort_no = n;
            if (auto r = run(conn.execute("UPDATE chapters SET sort_no = ?2 WHERE id = ?1", p->id, n)); !r) return r;
        }
        // Carries any corrected number back, so the returned chapters agree with the stored rows.
        for (std::size_t k = 0; k < fresh.size(); ++k) fresh[k].sort_no = added[k].sort_no;
        if (auto r = run(store::set_book_stats(conn, source.book_id, words, counter.count() + staged->reading_words()));
            !r) {
            return r;
        }
        // The restore point asked for goes in with the chapters, or neither does.
        if (auto r = record_edit_snapshot(conn); !r) {
            refused = std::move(r.error());
            return core::fail(refused->message);
        }
        return {};
    };
    if (auto r = staged->publish(finish); !r) {
        // A refused restore point goes back with its own code; anything else is classified by its
        // message.
        return std::unexpected(refused ? std::move(*refused) : split_failure(std::move(r.error())));
    }
    return fresh;
}

store::AppResult<std::vector<Chapter>> split_commit(store::AppState& state, std::string_view chapter_id,
                                                    const core::SplitRule& rule,
                                                    const core::SplitCommitOptions& options,
                                                    const TaskScope& task,
                                                    const std::optional<std::string>& snapshot_reason) {
    auto source = read_chapter(state, chapter_id);
    if (!source) return std::unexpected(std::move(source.error()));
    // Cut without the lock: a long text can take a while.
    core::SplitResult split = core::split_text(source->content_text, rule);
    core::keep_title_on_opening(split.segments, source->title);
    // Hitting the chapter limit stops the commit only when no segments came back. It is tested
    // before the plain empty case, so the caller learns the real cause.
    if (auto e = core::chapter_limit_error(split); e && split.segments.empty()) return store::app_fail("limit", *e);
    if (split.segments.empty()) return store::app_fail("empty", "没有匹配到任何切分点");
    // The snapshot is taken only after the checks above, so a cut that yields nothing writes no
    // snapshot file.
    return with_pending_snapshot(state, source->book_id, snapshot_reason, [&] {
        // The engine's `split.text` is passed, not the chapter's stored text, because the segment
        // offsets refer to it.
        return write_split_chapters(state, *source, split.text, split.segments, options.delete_source,
                                    options.insert_before, task);
    });
}

// `index` must have been built from this same `text`. The result has one piece for each valid
// point, preceded by the leading piece if the engine makes one.
std::vector<core::SplitSegment> cut_at_points(std::string_view text, const core::LineIndex& index,
                                              const std::vector<core::ManualCutPoint>& points) {
    // Filtered against the line count first, because the loop below casts each line index to an
    // unsigned type and looks the line up without a check of its own.
    std::vector<core::ManualCutPoint> valid = core::valid_cut_points(points, index.line_count());
    // The stable sort keeps points on one line in the order received, and std::unique drops only
    // neighbours, so both are needed. Points 7a, 3b, 7c become 3b, 7a.
    std::stable_sort(valid.begin(), valid.end(),
                     [](const auto& a, const auto& b) { return a.line_index < b.line_index; });
    // Of several points on one line the first received stays.
    valid.erase(std::unique(valid.begin(), valid.end(),
                            [](const auto& a, const auto& b) { return a.line_index == b.line_index; }),
                valid.end());

    std::vector<core::SplitHeading> headings;
    headings.reserve(valid.size());
    for (const auto& p : valid) {
        const auto line = static_cast<std::size_t>(p.line_index);
        core::SplitHeading h;
        h.title = std::string(core::trim(core::trim_indent(index.line(text, line))));
        h.line_index = line;
        // The line leaves the body only when the title holds all of it: a
        // title typed or cut short must not take the rest of the line away.
        const std::string_view typed = core::trim(p.title);
        const bool line_is_title = typed.empty() || core::same_but_white_space(typed, h.title);
        h.body_start_line = p.keep_heading || !line_is_title ? line : line + 1;
        h.level = std::max<std::int32_t>(p.level, 1);
        headings.push_back(std::move(h));
    }
    // The engine's cut gives the leading piece, the sections and the titles of
    // blank heading lines; a title the user typed wins over the heading line.
    std::vector<core::SplitSegment> pieces = core::build_split_chapters(text, index, headings, false);
    // Pieces before the first heading, so that headings line up with their pieces: 4 pieces for 3
    // headings give 1, and valid[0] belongs to pieces[1]. This relies on the engine making exactly
    // one piece per heading.
    const std::size_t first = pieces.size() - headings.size();
    for (std::size_t k = 0; k < headings.size(); ++k) {
        const std::string_view typed = core::trim(valid[k].title);
        if (!typed.empty()) pieces[first + k].chapter.title = std::string(typed);
    }
    return pieces;
}

store::AppResult<std::vector<Chapter>> split_at_cut_points(store::AppState& state, std::string_view chapter_id,
                                                           const std::vector<core::ManualCutPoint>& points,
                                                           const core::SplitCommitOptions& options,
                                                           const TaskScope& task,
                                                           const std::optional<std::string>& snapshot_reason) {
    auto source = read_chapter(state, chapter_id);
    if (!source) return std::unexpected(std::move(source.error()));
    // Normalized once and used for the index, the cut and the write alike; the points' line
    // numbers are therefore looked up in this text, and the offsets stay valid in
    // write_split_chapters.
    const std::string text = core::normalize_newlines(source->content_text);
    const core::LineIndex index = core::build_line_index(text);
    std::vector<core::SplitSegment> pieces = cut_at_points(text, index, points);
    core::keep_title_on_opening(pieces, source->title);
    if (pieces.empty()) return store::app_fail("empty", "没有有效的切分点");
    return with_pending_snapshot(state, source->book_id, snapshot_reason, [&] {
        return write_split_chapters(state, *source, text, pieces, options.delete_source, options.insert_before,
                                    task);
    });
}

namespace {

// Initializing this constant runs the lambda, which registers the commands; the value itself
// carries nothing.
const bool registered = [] {
    register_command({"split_preview", Mode::Async, [](const Args& args, AppState& state) {
                          auto chapter_id = args.text("chapterId");
                          if (!chapter_id) return Answer::arg_error(chapter_id.error());
                          auto rule = args.record<core::SplitRule>("rule", core::read_split_rule);
                          if (!rule) return Answer::arg_error(rule.error());
                          auto r = split_preview(state, *chapter_id, *rule);
                          if (!r) return Answer::error(r.error());
                          json::Writer w;
                          write_split_preview(w, *r);
                          return Answer::success(w.take());
                      }});
    register_command({"split_commit", Mode::Async, [](const Args& args, AppState& state) {
                          auto chapter_id = args.text("chapterId");
                          if (!chapter_id) return Answer::arg_error(chapter_id.error());
                          auto rule = args.record<core::SplitRule>("rule", core::read_split_rule);
                          if (!rule) return Answer::arg_error(rule.error());
                          auto options = args.opt_record<core::SplitCommitOptions>(
                              "options", core::read_split_commit_options);
                          if (!options) return Answer::arg_error(options.error());
                          // Options left out altogether become a default-constructed
                          // SplitCommitOptions.
                          const auto flags = options->value_or(core::SplitCommitOptions{});
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          KORDO_ARG(snapshot_reason, args.opt_text("snapshotReason"));
                          // Lives until the answer has been built, so the task covers the cut as
                          // well as the writing.
                          TaskScope task(*task_id);
                          return Answer::from(split_commit(state, *chapter_id, *rule, flags, task, *snapshot_reason),
                                              write_chapter_list);
                      }});
    register_command({"split_commit_points", Mode::Async, [](const Args& args, AppState& state) {
                          auto chapter_id = args.text("chapterId");
                          if (!chapter_id) return Answer::arg_error(chapter_id.error());
                          // Unlike the options, the list of points must be readable: a failure
                          // here is answered as an argument error before any chapter is read.
                          auto points = args.record_list<core::ManualCutPoint>("points", core::read_manual_cut_point);
                          if (!points) return Answer::arg_error(points.error());
                          auto options = args.opt_record<core::SplitCommitOptions>(
                              "options", core::read_split_commit_options);
                          if (!options) return Answer::arg_error(options.error());
                          const auto flags = options->value_or(core::SplitCommitOptions{});
                          KORDO_ARG(task_id, args.opt_text("taskId"));
                          KORDO_ARG(snapshot_reason, args.opt_text("snapshotReason"));
                          TaskScope task(*task_id);
                          return Answer::from(split_at_cut_points(state, *chapter_id, *points, flags, task, *snapshot_reason),
                                              write_chapter_list);
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
