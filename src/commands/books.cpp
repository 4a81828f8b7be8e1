/*
 * Carries out the book commands and the plain chapter lists on the store, and registers them under
 * their command names. Each registered handler reads its arguments, calls the matching function
 * and hands the result to a JSON writer; a bad argument is answered before the database is
 * touched. A new book gets its folder before its row, and a deleted one loses its rows before its
 * folder, so a failure between the two leaves a spare folder and not a row without one. Folder
 * removals run on detached threads that share one counter, and the process waits for that counter
 * to reach zero.
 */
#include "src/commands/books.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/thread_pool.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/typography.hpp"
#include "epub-store/src/paths.hpp"
#include "epub-store/src/schema.hpp"
#include "epub-store/src/with_db.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

namespace json = core::json;
namespace fs = std::filesystem;
using store::app_fail;
using store::Connection;
using store::from_db_error;
using store::with_db;

// ---------------------------------------------------------------- records


core::Result<NewBook> new_book_from_json(const json::Value& v) {
    // The order is part of the contract: a field's index here is both the case number in `take`
    // and its place in the array form. A new field goes at the end, with its own case, and the "8
    // elements" text below changes with it.
    static const json::Field fields[] = {{"title"},    {"author"},     {"description"},    {"language"},
                                         {"category"}, {"seriesName"}, {"seriesPosition"}, {"templateId"}};
    NewBook b;
    std::vector<bool> seen;
    auto take = [&](std::size_t idx, const json::Value& item) -> core::Result<void> {
        switch (idx) {
            case 0: return json::read_into(b.title, item);
            case 1: return json::read_into(b.author, item);
            case 2: return json::read_into(b.description, item);
            case 3: return json::read_into(b.language, item);
            case 4: return json::read_into(b.category, item);
            case 5: return json::read_into(b.series_name, item);
            case 6:
                // emplace() makes the position present before the value is read, so null has to be
                // answered first to leave it absent. create_book then falls back to 1.
                if (item.is_null()) return {};
                return json::read_into(b.series_position.emplace(), item);
            default: return json::read_into(b.template_id, item);
        }
    };
    auto shape = json::visit_record(v, fields, "struct NewBook", take, &seen);
    if (!shape) return core::fail(shape.error());
    // Only the title is required. In array form it is the first element, so ["A"] is enough and []
    // fails; in object form its key must have been seen, wherever it stands.
    if (shape->from_array) {
        if (shape->array_len < 1) return core::fail(json::invalid_length(0, "struct NewBook with 8 elements"));
    } else if (!seen[0]) {
        return core::fail(json::missing_field("title"));
    }
    return b;
}

// Lenient by design of its branches: an unknown key or a value of the wrong type is passed over
// without an error. id, status, created_at and updated_at have no branch, so a patch cannot reach
// them. Should a key occur twice, the later value wins.
void apply_book_patch(Book& book, const json::Value& patch) {
    for (const auto& [key, value] : patch.object) {
        const std::string* s = value.is_string() ? &value.string : nullptr;
        auto set_text = [&](std::string& field) {
            if (s) field = *s;
        };
        // null leaves the field as it was. An empty string is stored as an empty string, which is
        // not the same as an absent value.
        auto set_opt = [&](std::optional<std::string>& field) {
            if (s) field = *s;
        };
        if (key == "title") set_text(book.title);
        else if (key == "author") set_text(book.author);
        else if (key == "description") set_text(book.description);
        else if (key == "language") set_text(book.language);
        else if (key == "identifier") set_text(book.identifier);
        else if (key == "extraCss") set_text(book.extra_css);
        else if (key == "isbn") set_opt(book.isbn);
        else if (key == "publisher") set_opt(book.publisher);
        else if (key == "pubdate") set_opt(book.pubdate);
        else if (key == "subject") set_opt(book.subject);
        else if (key == "category") set_opt(book.category);
        else if (key == "rights") set_opt(book.rights);
        else if (key == "source") set_opt(book.source);
        else if (key == "coverage") set_opt(book.coverage);
        else if (key == "relation") set_opt(book.relation);
        else if (key == "format") set_opt(book.format);
        else if (key == "contributor") set_opt(book.contributor);
        else if (key == "seriesName") set_opt(book.series_name);
        else if (key == "templateId") set_opt(book.template_id);
        else if (key == "seriesPosition") {
            // Any non-string value counts: a 64-bit integer sets it, anything else clears it.
            if (s) continue;
            if (value.kind == json::Kind::Int) {
                book.series_position = value.int_value;
            } else if (value.kind == json::Kind::UInt && value.uint_value <= static_cast<std::uint64_t>(INT64_MAX)) {
                // The range test keeps this cast from wrapping to a negative number:
                // 9223372036854775807 is stored, while 9223372036854775808 fails the test and
                // clears the position.
                book.series_position = static_cast<std::int64_t>(value.uint_value);
            } else {
                book.series_position.reset();
            }
        } else if (key == "typography") {
            if (!value.is_object() && !value.is_array()) continue;
            auto t = core::deserialize_typography(value);
            // Two checks, because reading can fail or can succeed with nothing in it; in both
            // cases the book keeps the typography it had.
            if (t && *t) book.typography = std::move(**t);
        }
    }
}

// ---------------------------------------------------------------- books

namespace {

// A title shows in lists, the window's title bar and messages: a pasted page
// of text would cover the window.
constexpr std::size_t MAX_TITLE_CHARS = 200;

AppResult<void> check_title_length(std::string_view title) {
    // Characters are counted, not bytes: 200 Chinese characters pass although they take about 600
    // bytes in UTF-8, and the 201st is refused.
    if (core::char_count(title) > MAX_TITLE_CHARS) {
        return app_fail("validation", fmt::format("书名太长：最多 {} 个字", MAX_TITLE_CHARS));
    }
    return {};
}

}  // namespace

AppResult<std::vector<Book>> list_books(AppState& state) { return with_db(state, store::load_all_books); }

AppResult<std::optional<Book>> get_book(AppState& state, std::string_view book_id) {
    return with_db(state, [&](Connection& c) { return store::load_book(c, book_id); });
}

AppResult<Book> create_book(AppState& state, const NewBook& input) {
    // Trimmed before the checks, so a title of spaces is refused as empty and the limit applies to
    // the text that is stored.
    std::string title(core::trim(input.title));
    if (title.empty()) return app_fail("validation", "书名不能为空");
    if (auto r = check_title_length(title); !r) return std::unexpected(r.error());

    // Taken once, so that a new book has the same creation and update time to the last digit.
    const std::string now = core::now_rfc3339();
    Book b;
    b.id = core::new_uuid_v4();
    b.title = title;
    b.author = std::string(core::trim(input.author));
    b.description = input.description;
    b.language = input.language.value_or("zh-CN");
    // A second UUID, apart from `id`. A patch may change the identifier, while `id` names the row
    // and the folder and has to stay.
    b.identifier = "urn:uuid:" + core::new_uuid_v4();
    b.category = input.category.value_or("其他");
    b.rights = store::default_rights_notice();
    // A book without a series starts one under its own title, at position 1. value_or only steps
    // in for an absent value; an empty string from the caller is kept.
    b.series_name = input.series_name.value_or(title);
    b.series_position = input.series_position.value_or(1);
    b.status = "draft";
    b.template_id = input.template_id;
    b.typography = core::typography_default();
    b.created_at = now;
    b.updated_at = now;

    auto dir = store::book_dir(state, b.id);  // a fresh UUID is always one plain segment
    std::error_code ec;
    // Makes the missing folders above it as well. This comes before the row: if it fails, no book
    // exists yet, and if the row fails afterwards, the leftover folder belongs to no book.
    fs::create_directories(*dir / "assets", ec);
    if (ec) return std::unexpected(store::from_io_error(ec));

    if (auto r = with_db(state, [&](Connection& c) { return store::upsert_book_row(c, b); }); !r) {
        return std::unexpected(r.error());
    }
    return b;
}

AppResult<Book> update_book(AppState& state, std::string_view book_id, const json::Value& patch) {
    // Read, patched and written in one transaction: the row is written whole,
    // so a copy read earlier would undo another process's change (a new cover).
    return store::with_write(state, "update_book", [&](Connection& c) -> AppResult<Book> {
        auto current = store::to_app_result(store::load_book(c, book_id));
        if (!current) return std::unexpected(current.error());
        // The book is looked up before the patch is judged, so a malformed patch for an unknown id
        // answers not_found and not validation.
        if (!*current) return app_fail("not_found", "书籍不存在");
        if (!patch.is_object()) return app_fail("validation", "更新内容格式不正确");
        // The whole patch is checked before any of it is applied. A title that is not text is
        // skipped here because apply_book_patch ignores it too, and a book whose stored title is
        // already longer can still have its other fields changed.
        for (const auto& [key, value] : patch.object) {
            if (key != "title" || !value.is_string()) continue;
            if (auto r = check_title_length(value.string); !r) return std::unexpected(r.error());
        }

        Book b = std::move(**current);
        apply_book_patch(b, patch);
        // Set for any accepted patch, even {} or one with no honoured key.
        b.updated_at = core::now_rfc3339();
        if (auto r = store::to_app_result(store::upsert_book_row(c, b)); !r) return std::unexpected(r.error());
        return b;
    });
}

namespace {

// Folder removals run on their own short-lived threads. The count keeps the
// process from ending halfway through one (a display-less run answers and
// exits at once).
struct Removals {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;

    void wait() {
        std::unique_lock lk(mu);
        // The condition is tested before the first sleep and after each wake, so the call returns
        // at once when nothing runs and a stray wake does no harm.
        cv.wait(lk, [&] { return running == 0; });
    }
    // Runs when the static object in removals() is destroyed at a normal exit, so the mutex and
    // the counter outlive the threads that still use them.
    ~Removals() { wait(); }
};

Removals& removals() {
    // Made on first use, and the same object afterwards. Detached threads keep a reference to it,
    // which a local object could not offer.
    static Removals r;
    return r;
}

// The book's folder `id` under `books`, reached at the moment of the removal
// without a link (one put in the place of the books folder since the start
// would otherwise take the removal to a folder of the same name elsewhere).
void remove_folder_later(fs::path books, std::string id) {
    Removals& r = removals();
    // Captures nothing, so it can be copied into the thread and still be called here when no
    // thread starts.
    auto remove = [](const fs::path& b, const std::string& i) {
        (void)store::remove_in_books(b, i);  // what cannot be removed stays on disk
    };
    // Counted before the start so that a quick end never goes below zero;
    // taken back when no thread could be started, and the folder goes now.
    {
        std::lock_guard lk(r.mu);
        ++r.running;
    }
    try {
        // The path and the id are copied because this function returns while the thread may still
        // be working; `r` can go by reference since it is static.
        core::start_detached([books, id, &r, remove] {
            remove(books, id);
            // The count drops and the waiters are told under the lock. A waiter can't return, and
            // so can't destroy the condition variable, before notify_all is done.
            std::lock_guard lk(r.mu);
            --r.running;
            r.cv.notify_all();
        });
        return;
    } catch (const std::exception&) {
        std::lock_guard lk(r.mu);
        --r.running;
        r.cv.notify_all();
    }
    // Reached only when no thread was started: the success path has returned above. The caller
    // then waits for the removal itself and needs no count.
    remove(books, id);
}

}  // namespace

void wait_for_folder_removals() { removals().wait(); }

AppResult<void> delete_book(AppState& state, std::string_view book_id) {
    // An id that is not one plain segment cannot name a book folder; it answers
    // like an unknown book and touches nothing.
    auto dir = store::book_dir(state, book_id);
    if (!dir) return {};
    {
        // The connection is held for this block only, so other commands can use it again while the
        // folder is looked at and removed.
        auto g = state.conn.lock();
        if (!g) return std::unexpected(g.error());
        store::Connection& c = **g;
        auto r = store::with_savepoint(c, "delete_book", [&]() -> AppResult<void> {
            // What refers to a row goes before the row: the parent links between chapters are cut
            // first, then the tables that carry a book_id are emptied, and the book comes last. A
            // new table with a book_id needs its own step ahead of the last one.
            static constexpr std::string_view steps[] = {
                "UPDATE chapters SET parent_id = NULL WHERE book_id = ?1",
                "DELETE FROM chapters WHERE book_id = ?1",
                "DELETE FROM assets WHERE book_id = ?1",
                "DELETE FROM exports WHERE book_id = ?1",
                "DELETE FROM snapshots WHERE book_id = ?1",
                "DELETE FROM books WHERE id = ?1",
            };
            // Each statement gets the book's id as its single bound value. For an unknown id they
            // all match no rows and succeed, so deleting such a book is not an error.
            for (auto sql : steps) {
                if (auto e = c.execute(sql, book_id); !e) return std::unexpected(from_db_error(e.error()));
            }
            return {};
        });
        // If the rows could not be removed, the folder stays as well, since the book still needs
        // its files.
        if (!r) return r;
    }
    std::error_code ec;
    // The name itself is examined, not what a link there points to, and without an entry no thread
    // is started. The id is copied into a string because the caller's view may be gone when the
    // thread runs. Success is answered without waiting for the removal.
    if (fs::exists(fs::symlink_status(*dir, ec))) remove_folder_later(state.books_dir, std::string(book_id));
    return {};
}

// ---------------------------------------------------------------- chapter lists

AppResult<std::optional<Chapter>> get_chapter(AppState& state, std::string_view chapter_id) {
    return with_db(state, [&](Connection& c) { return store::load_chapter(c, chapter_id); });
}

AppResult<std::vector<ChapterSummary>> list_chapters(AppState& state, std::string_view book_id) {
    return with_db(state, [&](Connection& c) { return store::load_chapter_summaries(c, book_id); });
}

AppResult<std::vector<ChapterSummary>> reorder_chapters(AppState& state, std::string_view book_id) {
    auto renumbered = store::with_write(state, "reorder_chapters", [&](Connection& c) -> AppResult<void> {
        auto chapters = store::to_app_result(store::load_chapter_places_in_order(c, book_id));
        if (!chapters) return std::unexpected(chapters.error());
        return store::to_app_result(store::renumber_chapters(c, *chapters));
    });
    if (!renumbered) return std::unexpected(renumbered.error());
    // Read after the write has ended, so a change made by another process in between shows up in
    // the answer.
    return list_chapters(state, book_id);
}

// ---------------------------------------------------------------- registration

namespace {

void write_books(json::Writer& w, const std::vector<Book>& books) {
    w.begin_array();
    for (const auto& b : books) store::write_book(w, b);
    w.end_array();
}

void write_opt_book(json::Writer& w, const std::optional<Book>& b) {
    // An unknown id is answered with null and not with an error; the front end has to tell the two
    // apart.
    if (b) store::write_book(w, *b); else w.null();
}

void write_opt_chapter(json::Writer& w, const std::optional<Chapter>& c) {
    if (c) store::write_chapter(w, *c); else w.null();
}

Answer answer_void(const AppResult<void>& r) { return r ? Answer::null() : Answer::error(r.error()); }

// The constant exists for its initialiser, which registers the commands during the program's
// static setup. It should not lean on globals of other source files, whose order of setup is not
// fixed.
const bool registered = [] {
    register_command({"list_books", Mode::Async,
                      [](const Args&, AppState& state) { return Answer::from(list_books(state), write_books); }});
    register_command({"get_book", Mode::Sync, [](const Args& args, AppState& state) {
                          auto id = args.text("bookId");
                          if (!id) return Answer::arg_error(id.error());
                          return Answer::from(get_book(state, *id), write_opt_book);
                      }});
    register_command({"create_book", Mode::Sync, [](const Args& args, AppState& state) {
                          // A wrong shape or a missing title is found by new_book_from_json and
                          // comes back as an argument error; a blank or overlong title passes here
                          // and is refused by create_book.
                          auto input = args.record<NewBook>("input", new_book_from_json);
                          if (!input) return Answer::arg_error(input.error());
                          return Answer::from(create_book(state, *input), store::write_book);
                      }});
    register_command({"update_book", Mode::Sync, [](const Args& args, AppState& state) {
                          auto id = args.text("bookId");
                          if (!id) return Answer::arg_error(id.error());
                          // Handed on as raw JSON: whether it is an object is decided in
                          // update_book, once the book is known to exist.
                          auto patch = args.json("patch");
                          if (!patch) return Answer::arg_error(patch.error());
                          return Answer::from(update_book(state, *id, *patch), store::write_book);
                      }});
    register_command({"delete_book", Mode::Async, [](const Args& args, AppState& state) {
                          auto id = args.text("bookId");
                          if (!id) return Answer::arg_error(id.error());
                          return answer_void(delete_book(state, *id));
                      }});
    register_command({"get_chapter", Mode::Sync, [](const Args& args, AppState& state) {
                          auto id = args.text("chapterId");
                          if (!id) return Answer::arg_error(id.error());
                          return Answer::from(get_chapter(state, *id), write_opt_chapter);
                      }});
    register_command({"list_chapters", Mode::Sync, [](const Args& args, AppState& state) {
                          auto id = args.text("bookId");
                          if (!id) return Answer::arg_error(id.error());
                          return Answer::from(list_chapters(state, *id), store::write_chapter_summaries);
                      }});
    register_command({"reorder_chapters", Mode::Sync, [](const Args& args, AppState& state) {
                          auto id = args.text("bookId");
                          if (!id) return Answer::arg_error(id.error());
                          // Written like the answer of list_chapters, so a caller can replace its
                          // list with this one.
                          return Answer::from(reorder_chapters(state, *id), store::write_chapter_summaries);
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
