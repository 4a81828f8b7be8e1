/*
 * Serves a handful of editor commands: the list of past exports, a reading-time estimate and
 * conversions of a single text. list_exports adds two facts from outside the database to its rows:
 * whether the file is still on disk, and whether own_exports holds its path. The text helpers only
 * forward to core functions and use no application state, so one template, text_command, wraps
 * them all. The commands are registered while static objects are initialised, and each reports a
 * bad argument before doing its work.
 */
#include "src/commands/editor_text.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "epub-core/src/chapter.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"
#include "src/commands/export.hpp"

namespace kordo::app {

using store::DbResult;
using store::Statement;
using store::with_db;

void write_export_record(core::json::Writer& w, const ExportRecord& r) {
    w.begin_object();
    w.member("id", r.id);
    w.member("bookId", r.book_id);
    w.member("format", r.format);
    w.member("path", r.path);
    w.member("bytes", r.bytes);
    w.member("status", r.status);
    w.member("createdAt", r.created_at);
    w.member("bookTitle", r.book_title);
    w.member("madeHere", r.made_here);
    w.end_object();
}

namespace {

// Reads by column number, so the order must match the SELECT in list_exports. Columns 4 and 7 may
// be NULL: the byte count, and the title when the LEFT JOIN finds no book. The first column that
// fails ends the read with its error. made_here does not come from the database and is filled in
// later.
DbResult<ExportRecord> export_from_row(const Statement& s) {
    ExportRecord r;
    auto text = [&](int i, std::string& out) -> DbResult<void> {
        auto v = s.text(i);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    };
    for (auto [i, field] : {std::pair<int, std::string*>{0, &r.id}, {1, &r.book_id}, {2, &r.format}, {3, &r.path},
                            {5, &r.status}, {6, &r.created_at}}) {
        if (auto ok = text(i, *field); !ok) return std::unexpected(ok.error());
    }
    auto bytes = s.opt_int64(4);
    if (!bytes) return std::unexpected(bytes.error());
    r.bytes = *bytes;
    auto title = s.opt_text(7);
    if (!title) return std::unexpected(title.error());
    r.book_title = std::move(*title);
    return r;
}

bool path_exists(const std::string& path) {
    // stat follows links, so a link whose target is gone counts as missing. So does a path that
    // cannot be reached, because every failure gives false.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

AppResult<std::vector<ExportRecord>> list_exports(AppState& state, std::optional<std::uint64_t> limit) {
    // Reading more rows than asked for leaves room for files deleted since: 20 wanted reads 60
    // rows, 5 wanted reads 50. Testing against INT64_MAX / 3 keeps n * 3 from overflowing, and
    // SQLite takes a negative LIMIT as no limit.
    const std::uint64_t n = limit.value_or(20);
    // 3 × n rows, at least 50; a limit beyond what SQLite can bind reads every row.
    const std::int64_t rows_read =
        n > static_cast<std::uint64_t>(INT64_MAX / 3) ? -1 : std::max<std::int64_t>(static_cast<std::int64_t>(n) * 3, 50);
    // Read once, before with_db is entered, and then asked for each listed row.
    const OwnExports own = own_exports(state);
    // The lock is held through the existence checks.
    return with_db(state, [&](store::Connection& c) -> DbResult<std::vector<ExportRecord>> {
        auto rows = c.query<ExportRecord>(
            "SELECT e.id, e.book_id, e.format, e.path, e.bytes, e.status, e.created_at, b.title "
            "FROM exports e LEFT JOIN books b ON b.id = e.book_id "
            "ORDER BY e.created_at DESC LIMIT ?1",
            export_from_row, rows_read);
        if (!rows) return std::unexpected(rows.error());
        std::vector<ExportRecord> out;
        for (auto& r : *rows) {
            // Tested before the disk is touched, so no further file is checked once enough are
            // found; a limit of 0 gives an empty list.
            if (out.size() >= n) break;
            if (!path_exists(r.path)) continue;
            // Must come before the move, which takes r.path away.
            r.made_here = own.holds(r.path);
            out.push_back(std::move(r));
        }
        return out;
    });
}

AppResult<std::int64_t> estimate_reading_time(AppState& state, std::string_view book_id) {
    return with_db(state, [&](store::Connection& c) -> DbResult<std::int64_t> {
        auto counted = store::count_book_words(c, book_id);
        if (!counted) return std::unexpected(counted.error());
        const std::uint64_t words = *counted;
        // Rounds up without adding to words first, so it cannot overflow: 400 words give 1, 401
        // give 2. No words give 0, which the next line lifts to 1.
        const std::uint64_t minutes = words / 400 + (words % 400 != 0 ? 1 : 0);
        return static_cast<std::int64_t>(std::max<std::uint64_t>(minutes, 1));
    });
}

std::string render_text_to_html(std::string_view text) { return core::text_to_paragraph_html(text, "").html; }

std::string html_to_plain_text(std::string_view html) { return core::html_to_text(html); }

std::uint64_t count_text_words(std::string_view text) { return core::count_words(text); }

std::string escape_html_text(std::string_view text) { return core::escape_xml(text); }

// ---------------------------------------------------------------- registration

namespace {

void write_exports(core::json::Writer& w, const std::vector<ExportRecord>& list) {
    w.begin_array();
    for (const auto& r : list) write_export_record(w, r);
    w.end_array();
}

// A stateless helper over one text argument.
template <class Fn>
CommandBody text_command(const char* key, Fn fn) {
    // The body keeps only the pointer key, so callers must pass a string that lives as long as the
    // command, as the literals below do.
    return [key, fn](const Args& args, AppState&) -> Answer {
        auto text = args.text(key);
        if (!text) return Answer::arg_error(text.error());
        core::json::Writer w;
        w.value(fn(*text));
        return Answer::success(w.take());
    };
}

const bool registered = [] {
    register_command({"list_exports", Mode::Sync, [](const Args& args, AppState& state) {
                          auto limit = args.opt_u64("limit");
                          if (!limit) return Answer::arg_error(limit.error());
                          // The limit is still an optional here; when it is empty, list_exports
                          // applies its own default.
                          return Answer::from(list_exports(state, *limit), write_exports);
                      }});
    register_command({"estimate_reading_time", Mode::Sync, [](const Args& args, AppState& state) {
                          auto id = args.text("bookId");
                          if (!id) return Answer::arg_error(id.error());
                          return Answer::from(estimate_reading_time(state, *id),
                                              [](core::json::Writer& w, std::int64_t m) { w.value(m); });
                      }});
    register_command({"render_text_to_html", Mode::Sync, text_command("text", render_text_to_html)});
    register_command({"html_to_plain_text", Mode::Sync, text_command("html", html_to_plain_text)});
    register_command({"count_text_words", Mode::Sync, text_command("text", count_text_words)});
    register_command({"escape_html_text", Mode::Sync, text_command("text", escape_html_text)});
    return true;
}();

}  // namespace

}  // namespace kordo::app
