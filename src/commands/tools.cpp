// The clean-up tool commands: run one tool over a set of chapters, answer what
// changed with a line diff per chapter, and (tools_apply) write the changed
// chapters back.
//
// Both report their progress in chapters and may be cancelled by their task
// id (the optional argument `taskId`). The optional argument `diffLimit`
// keeps the diff lines to that many changed chapters (see write_report).
//
// Applying a tool rebuilds a changed chapter's HTML from its new plain text, one
// paragraph per line: images, headings, emphasis and links of that chapter are
// not carried over. The tools page warns about it before applying.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/chapter.hpp"
#include "epub-core/src/cleanup.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/staging.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"
#include "src/commands/snapshots.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

namespace {

namespace json = core::json;
using store::Chapter;
using store::Connection;
using store::DbResult;

struct ChapterOutcome {
    std::string text;
    std::uint64_t changes = 0;
    std::uint64_t chars_before = 0;
    std::uint64_t chars_after = 0;
    std::uint64_t removed_lines = 0;
    std::uint64_t inline_hits = 0;
};

struct ChapterEntry {
    std::string chapter_id;
    std::string title;
    ChapterOutcome outcome;
    std::vector<core::DiffLine> diff;
};

struct ToolsReport {
    std::vector<ChapterEntry> chapters;
    std::uint64_t affected_chapters = 0;
    std::uint64_t total_changes = 0;
    std::optional<SnapshotInfo> snapshot;  // taken before an apply that wrote
};

// The chapters to visit, by id, in visiting order.
DbResult<std::vector<std::string>> tool_chapter_ids(Connection& conn, const core::ToolsRequest& req) {
    if (req.scope == "chapter") {
        if (req.chapter_ids.empty()) return store::db_fail(SQLITE_RANGE, "Invalid parameter name: 缺少章节 id");
        return std::vector<std::string>{req.chapter_ids.front()};
    }
    if (req.scope == "selected") return req.chapter_ids;
    return conn.query<std::string>("SELECT id FROM chapters WHERE book_id = ?1 AND " +
                                       std::string(store::SHOWN_CHAPTER) + " ORDER BY sort_no ASC",
                                   [](const store::Statement& st) { return st.text(0); }, req.book_id.value_or(""));
}

// Every chapter is read before the first one is cleaned, a batch at a time so
// that a whole book never holds the library for long; a chapter deleted
// meanwhile is left out.
AppResult<std::vector<Chapter>> load_tool_chapters(AppState& state, const core::ToolsRequest& req) {
    auto ids = store::with_db(state, [&](Connection& conn) { return tool_chapter_ids(conn, req); });
    if (!ids) return std::unexpected(std::move(ids.error()));
    static constexpr std::size_t BATCH = 100;
    std::vector<Chapter> out;
    out.reserve(ids->size());
    for (std::size_t first = 0; first < ids->size(); first += BATCH) {
        auto read = store::with_db(state, [&](Connection& conn) -> DbResult<void> {
            for (std::size_t k = first; k < std::min(ids->size(), first + BATCH); ++k) {
                auto ch = store::load_chapter(conn, (*ids)[k]);
                if (!ch) return std::unexpected(ch.error());
                if (*ch) out.push_back(std::move(**ch));
            }
            return {};
        });
        if (!read) return std::unexpected(std::move(read.error()));
    }
    return out;
}

// The title line stays out of the tool's reach and first in the new text.
AppResult<ChapterOutcome> apply_tool_to_chapter(const Chapter& chapter, const core::ToolOptions& options) {
    const std::string& text = chapter.content_text;
    std::optional<std::string> title_line;
    std::string body;
    if (core::first_line_is_title(text, chapter.title)) {
        std::string_view rest = core::trim_start_char(text, U'\n');
        title_line = std::string(core::trim_end(rest.substr(0, rest.find('\n'))));
        body = core::strip_title_line(text, chapter.title);
    } else {
        body = text;
    }
    auto tool = core::apply_tool(body, options);
    if (!tool) return store::app_fail("tool", tool.error());

    ChapterOutcome o;
    if (!title_line) o.text = std::move(tool->text);
    else if (tool->text.empty()) o.text = std::move(*title_line);
    else o.text = *title_line + "\n" + tool->text;
    o.changes = tool->changes;
    o.removed_lines = tool->removed_lines;
    o.inline_hits = tool->inline_hits;
    o.chars_before = core::count_words(core::normalize_newlines(text));
    o.chars_after = core::count_words(o.text);
    return o;
}

// The row a changed chapter is written as, made before the database is
// locked so that writing is only the statement.
Chapter changed_row(const Chapter& loaded, const ChapterOutcome& o) {
    Chapter c = loaded;
    c.content_html = core::text_to_paragraph_html(o.text, c.title).html;
    c.content_text = o.text;
    c.checksum = core::sha256_hex(o.text);
    c.updated_at = core::now_rfc3339();
    c.word_count = static_cast<std::int64_t>(o.chars_after);
    return c;
}

struct Pending {
    std::size_t entry;  // index into the report
    Chapter loaded;     // as read at the start
    Chapter row;        // what is written
};

constexpr std::string_view CHAPTERS_GONE = "章节在清理期间已被删除或合并，请重新预览后再应用";

// The chapters that someone else saved while the new texts were staged are
// cleaned again from their saved text in the last step (an edit is never
// undone by an apply); a chapter deleted meanwhile stays deleted.
AppResult<void> reclean_changed(Connection& conn, const core::ToolsRequest& req, ToolsReport& report,
                                std::vector<Pending>& pending, const std::vector<std::string>& changed) {
    for (const std::string& id : changed) {
        auto current = store::load_chapter(conn, id);
        if (!current) return std::unexpected(store::from_db_error(std::move(current.error())));
        if (!*current) continue;
        auto o = apply_tool_to_chapter(**current, req.options);
        if (!o) return std::unexpected(o.error());
        bool written = false;
        for (Pending& p : pending) {
            if (p.loaded.id != id) continue;
            ChapterEntry& e = report.chapters[p.entry];
            report.total_changes = report.total_changes - e.outcome.changes + o->changes;
            if (e.outcome.changes >= 1 && o->changes < 1) --report.affected_chapters;
            if (e.outcome.changes < 1 && o->changes >= 1) ++report.affected_chapters;
            e.diff = core::diff_lines((*current)->content_text, o->text);
            e.title = (*current)->title;
            e.outcome = *o;
            if (e.outcome.changes < 1 || written) continue;
            written = true;
            if (auto r = store::upsert_chapter_row(conn, changed_row(**current, e.outcome)); !r) {
                return std::unexpected(store::from_db_error(std::move(r.error())));
            }
        }
    }
    return {};
}

// Chapters deleted while their new texts were staged (one by one, or merged
// away) got nothing: their entries leave the report, which tells only what
// was written. Fails when not one changed chapter is left to write.
core::Result<void> drop_gone(ToolsReport& report, const std::vector<Pending>& pending,
                             const std::vector<std::string>& gone) {
    if (gone.empty()) return {};
    std::vector<bool> dropped(report.chapters.size(), false);
    std::size_t left = 0;
    for (const Pending& p : pending) {
        if (std::find(gone.begin(), gone.end(), p.loaded.id) == gone.end()) ++left;
        else dropped[p.entry] = true;
    }
    if (left == 0) return core::fail(std::string(CHAPTERS_GONE));
    std::vector<ChapterEntry> kept;
    kept.reserve(report.chapters.size());
    for (std::size_t k = 0; k < report.chapters.size(); ++k) {
        ChapterEntry& e = report.chapters[k];
        if (!dropped[k]) {
            kept.push_back(std::move(e));
            continue;
        }
        report.total_changes -= e.outcome.changes;
        if (e.outcome.changes >= 1) --report.affected_chapters;
    }
    report.chapters = std::move(kept);
    return {};
}

// The new texts are staged in short steps, so that other calls and processes
// reach the library between them, and put in place in one short last step
// with the books' figures: a kill leaves the book as before or as after, and
// 取消 is honoured until that step.
AppResult<void> write_changed(AppState& state, const core::ToolsRequest& req, ToolsReport& report,
                              std::vector<Pending>& pending, const TaskScope& task, StepProgress& progress,
                              PendingSnapshot* snapshot) {
    store::StateLender db(state);
    auto staged = store::StagedRewrite::begin(db, state.books_dir, task.token());
    if (!staged) return std::unexpected(staged_write_error(std::move(staged.error())));
    std::vector<std::string> books;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const Pending& p = pending[k];
        if (auto r = staged->add(p.loaded, p.row); !r) return std::unexpected(staged_write_error(std::move(r.error())));
        if (std::find(books.begin(), books.end(), p.row.book_id) == books.end()) books.push_back(p.row.book_id);
        if (k == 0) {
            if (auto r = staged->flush(); !r) return std::unexpected(staged_write_error(std::move(r.error())));
            automation_hold("tools_apply.first_step");
        }
        progress.report(k + 1);
    }
    automation_hold("tools_apply.last_step");
    std::optional<AppError> failed;
    auto r = staged->publish([&](Connection& conn, const store::StagedRewrite::Misses& misses) -> core::Result<void> {
        // A book deleted meanwhile: nothing of the apply may stay.
        for (const auto& book : books) {
            if (auto b = store::check_book_exists(conn, book); !b) return b;
        }
        if (auto c = reclean_changed(conn, req, report, pending, misses.changed); !c) {
            failed = std::move(c.error());
            return core::fail(failed->message);
        }
        if (auto g = drop_gone(report, pending, misses.gone); !g) {
            failed = store::new_app_error_owned("conflict", std::move(g.error()));
            return core::fail(failed->message);
        }
        for (const auto& book : books) {
            if (auto s = store::refresh_book_stats(conn, book); !s) return core::fail(std::move(s.error().message));
        }
        // The restore point asked for goes in with the new texts, or neither does.
        if (snapshot && report.affected_chapters > 0) {
            if (auto k = snapshot->record(conn); !k) {
                failed = snapshot_refused(k.error());
                return core::fail(failed->message);
            }
        }
        return {};
    });
    if (!r) return std::unexpected(failed ? std::move(*failed) : staged_write_error(std::move(r.error())));
    return {};
}

// The chapters are read in short holds of the database and cleaned with it
// released; the progress counts chapters. An apply that stops has changed
// nothing. An apply asked for a snapshot takes it first, and the snapshot
// joins the book's list only once the new texts are in place: an apply that
// stops or fails, at any step, leaves the list as it was.
AppResult<ToolsReport> run_tools(AppState& state, const core::ToolsRequest& req, bool write, const TaskScope& task,
                                 const std::optional<std::string>& snapshot_reason,
                                 std::optional<std::uint64_t> diff_limit) {
    auto chapters = load_tool_chapters(state, req);
    if (!chapters) return std::unexpected(std::move(chapters.error()));
    std::optional<PendingSnapshot> snapshot;
    if (write && snapshot_reason && (req.book_id || !chapters->empty())) {
        const std::uint64_t steps = 2 * static_cast<std::uint64_t>(chapters->size());
        emit_progress({task.id(), "snapshot", 0, steps, "正在创建快照…"});
        const std::string& book = req.book_id ? *req.book_id : chapters->front().book_id;
        auto taken = PendingSnapshot::take(state, book, *snapshot_reason);
        if (!taken) return std::unexpected(snapshot_refused(taken.error()));
        snapshot.emplace(std::move(*taken));
        automation_hold("tools_apply.snapshot");
    }

    ToolsReport report;
    report.chapters.reserve(chapters->size());
    std::vector<Pending> pending;
    // One bar for the whole task: an apply's cleaning fills the first part of
    // it, leaving room for writing up to every chapter, so that the bar never
    // goes back when the writing begins.
    const std::uint64_t count = chapters->size();
    StepProgress cleaning(task.id(), "clean", count, "清理章节", 0, write ? count : 0);
    cleaning.report(0);
    std::uint64_t diffs = 0;
    for (Chapter& ch : *chapters) {
        if (task.cancelled()) return std::unexpected(cancelled_error());
        auto o = apply_tool_to_chapter(ch, req.options);
        if (!o) return std::unexpected(o.error());
        if (o->changes >= 1) ++report.affected_chapters;
        report.total_changes += o->changes;
        std::vector<core::DiffLine> diff;
        if (!diff_limit || (o->changes >= 1 && diffs++ < *diff_limit)) diff = core::diff_lines(ch.content_text, o->text);
        if (write && o->changes >= 1) {
            Chapter row = changed_row(ch, *o);
            pending.push_back({report.chapters.size(), std::move(ch), std::move(row)});
        }
        const Chapter& shown = write && o->changes >= 1 ? pending.back().loaded : ch;
        report.chapters.push_back({shown.id, shown.title, std::move(*o), std::move(diff)});
        cleaning.advance();
    }
    if (!write) automation_hold("tools_preview.answer");
    if (!write || pending.empty()) return report;
    if (task.cancelled()) return std::unexpected(cancelled_error());
    StepProgress writing(task.id(), "write", pending.size(), "写入章节", count);
    writing.report(0);
    if (auto r = write_changed(state, req, report, pending, task, writing, snapshot ? &*snapshot : nullptr); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (snapshot && snapshot->recorded()) {
        snapshot->settle();
        report.snapshot = snapshot->info();
    }
    return report;
}

// With a limit, only the first `diff_limit` changed chapters carry their diff
// lines and every other entry an empty diff (a real diff lists every line of
// both texts, so it is never empty): a whole book's lines make an answer of
// tens of megabytes that the page would have to read in one piece, holding
// its window for as long. The page asks for a few and fetches a chapter's
// diff when it is opened.
void write_report(json::Writer& w, const ToolsReport& r, std::optional<std::uint64_t> diff_limit) {
    w.begin_object().key("chapters").begin_array();
    std::uint64_t diffs = 0;
    for (const auto& e : r.chapters) {
        const bool with_diff = !diff_limit || (e.outcome.changes >= 1 && diffs++ < *diff_limit);
        w.begin_object()
            .member("chapterId", e.chapter_id)
            .member("title", e.title)
            .member("changes", e.outcome.changes)
            .member("removedLines", e.outcome.removed_lines)
            .member("inlineHits", e.outcome.inline_hits)
            .member("charsBefore", e.outcome.chars_before)
            .member("charsAfter", e.outcome.chars_after)
            .key("diff")
            .begin_array();
        if (with_diff) {
            for (const auto& d : e.diff) core::write_diff_line(w, d);
        }
        w.end_array().end_object();
    }
    w.end_array();
    w.member("affectedChapters", r.affected_chapters).member("totalChanges", r.total_changes);
    if (r.snapshot) {
        w.key("snapshot");
        write_snapshot_info(w, *r.snapshot);
    }
    w.end_object();
}

Answer tools_command(const Args& args, AppState& state, bool write) {
    auto req = args.record<core::ToolsRequest>("req", core::read_tools_request);
    if (!req) return Answer::arg_error(req.error());
    KORDO_ARG(task_id, args.opt_text("taskId"));
    // tools_apply: the snapshot to take before the first change, by its reason.
    KORDO_ARG(snapshot_reason, args.opt_text("snapshotReason"));
    KORDO_ARG(diff_limit, args.opt_u64("diffLimit"));
    TaskScope task(*task_id);
    return Answer::from(run_tools(state, *req, write, task, *snapshot_reason, *diff_limit),
                        [&](json::Writer& w, const ToolsReport& r) { write_report(w, r, *diff_limit); });
}

const bool registered = [] {
    register_command({"tools_preview", Mode::Async,
                      [](const Args& args, AppState& state) { return tools_command(args, state, false); }});
    register_command({"tools_apply", Mode::Async,
                      [](const Args& args, AppState& state) { return tools_command(args, state, true); }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
