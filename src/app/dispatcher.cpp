/*
 * Routes a front-end call to the body registered for its name and makes sure an answer comes back.
 * A call passes from dispatch_command, which joins the fixed table with the registry, through
 * run_command, which picks the thread, to execute, which runs the body and turns exceptions into
 * error answers. The registry and the count of running tasks are shared between threads, each
 * behind its own mutex. Registration has to come before dispatch, since a name without a body is
 * reported as unhandled.
 */
#include "src/app/dispatcher.hpp"

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/thread_pool.hpp"
#include "src/app/crash_hook.hpp"
#include "src/app/state.hpp"

namespace kordo::app {

namespace {

// The mode given here overrides the one a family registers, so moving a command between threads
// means changing this entry and the family's registration together.
constexpr CommandInfo TABLE[] = {
    {"app_info", Mode::Sync},
    {"get_settings", Mode::Sync},
    {"set_setting", Mode::Sync},
    {"list_templates", Mode::Sync},
    {"apply_template", Mode::Sync},
    {"open_path", Mode::Sync},
    {"open_exports_dir", Mode::Sync},
    {"open_data_dir", Mode::Sync},
    {"open_logs_dir", Mode::Sync},
    {"open_app_dir", Mode::Sync},
    {"cancel_task", Mode::Sync},
    {"split_preview", Mode::Async},
    {"split_commit", Mode::Async},
    {"split_commit_points", Mode::Async},
    {"get_chapter_lines", Mode::Async},
    {"search_chapter_lines", Mode::Async},
    {"tools_preview", Mode::Async},
    {"tools_apply", Mode::Async},
    {"create_book", Mode::Sync},
    {"get_book", Mode::Sync},
    {"update_book", Mode::Sync},
    {"get_chapter", Mode::Sync},
    {"list_chapters", Mode::Sync},
    {"read_asset", Mode::Sync},
    {"reorder_chapters", Mode::Sync},
    {"set_cover", Mode::Sync},
    {"set_cover_bytes", Mode::Sync},
    {"set_thumbnail_bytes", Mode::Sync},
    {"save_chapter", Mode::Sync},
    {"create_chapter", Mode::Sync},
    {"move_chapter", Mode::Sync},
    {"set_chapter_level", Mode::Sync},
    {"search_chapters", Mode::Sync},
    {"list_exports", Mode::Sync},
    {"estimate_reading_time", Mode::Sync},
    {"render_text_to_html", Mode::Sync},
    {"html_to_plain_text", Mode::Sync},
    {"count_text_words", Mode::Sync},
    {"escape_html_text", Mode::Sync},
    {"list_books", Mode::Async},
    {"delete_book", Mode::Async},
    {"delete_chapter", Mode::Async},
    {"delete_empty_chapters", Mode::Async},
    {"dedupe_duplicate_chapters", Mode::Async},
    {"create_book_snapshot", Mode::Async},
    {"restore_book_snapshot", Mode::Async},
    {"apply_book_drop_cap", Mode::Async},
    {"apply_chapter_tree", Mode::Async},
    {"batch_delete_chapters", Mode::Async},
    {"merge_chapters", Mode::Async},
    {"split_chapter_at_cursor", Mode::Async},
    {"merge_book_to_single_chapter", Mode::Async},
    {"list_book_assets", Mode::Async},
    {"delete_book_asset", Mode::Async},
    {"save_chapter_image", Mode::Async},
    {"save_chapter_image_bytes", Mode::Async},
    {"set_cover_from_url", Mode::Async},
    {"import_txt_preview", Mode::Async},
    {"import_txt_commit", Mode::Async},
    {"batch_txt_preview", Mode::Async},
    {"batch_txt_commit", Mode::Async},
    {"import_epub_preview", Mode::Async},
    {"import_epub_commit", Mode::Async},
    {"import_mobi_preview", Mode::Async},
    {"import_mobi_commit", Mode::Async},
    {"import_html_preview", Mode::Async},
    {"import_html_commit", Mode::Async},
    {"import_docx_preview", Mode::Async},
    {"import_docx_commit", Mode::Async},
    {"import_comic_preview", Mode::Async},
    {"import_comic_commit", Mode::Async},
    {"import_pdf_check", Mode::Async},
    {"import_pdf_preview", Mode::Async},
    {"import_pdf_commit", Mode::Async},
    {"extract_comic_sources", Mode::Async},
    {"import_comic_slices_commit", Mode::Async},
    {"export_preflight", Mode::Async},
    {"export_epub", Mode::Async},
    {"export_azw3", Mode::Async},
    {"export_mobi", Mode::Async},
    {"export_txt", Mode::Async},
    {"export_pdf", Mode::Async},
    {"print_book", Mode::Async},
    {"list_printers", Mode::Async},
    {"list_system_fonts", Mode::Async},
    {"get_ocr_status", Mode::Async},
    {"install_ocr_engine", Mode::Async},
    {"install_ocr_engine_local", Mode::Async},
    {"remove_ocr_engine", Mode::Async},
    {"check_ocr_cache", Mode::Async},
    {"export_ocr_docx", Mode::Async},
    {"import_pdf_ocr_preview", Mode::Async},
    {"import_pdf_ocr_commit", Mode::Async},
    {"get_push_settings", Mode::Sync},
    {"save_push_settings", Mode::Sync},
    {"http_push_status", Mode::Sync},
    {"update_settings", Mode::Sync},
    {"open_update_manifest", Mode::Sync},
    {"restart_update", Mode::Sync},
    {"start_http_push", Mode::Async},
    {"stop_http_push", Mode::Async},
    {"test_webdav", Mode::Async},
    {"push_webdav", Mode::Async},
    {"push_kindle", Mode::Async},
    {"check_update", Mode::Async},
    {"apply_update", Mode::Async},
    {"get_changelog", Mode::Async},
};

// Adding or removing a command stops the build until this number is changed too, which keeps the
// count given in the header true.
static_assert(std::size(TABLE) == 107);

// The transparent comparator std::less<> lets find take a string_view without building a
// std::string for each lookup.
struct Registry {
    std::mutex mu;
    std::map<std::string, CommandSpec, std::less<>> specs;
};

// Constructed on first use: families register from static initializers,
// whose order across files is unspecified.
Registry& registry() {
    static Registry r;
    return r;
}

// Returns a copy, so the lock is held only for the lookup and a long-running body never blocks
// registration or other calls.
std::optional<CommandSpec> registered(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.specs.find(name);
    if (it == r.specs.end()) return std::nullopt;
    return it->second;
}

// `running` counts tasks from just before they are handed to a pool until they have ended. It
// changes only under `mu`, so a waiter on `cv` cannot miss the step to zero.
struct TaskCount {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
};

TaskCount& task_count() {
    static TaskCount* t = new TaskCount;  // outlives detached tasks at exit
    return *t;
}

// Running out of memory (or of room for a thread) is no bug: the call fails
// in words. Imports and exports write staged, so nothing half-made is left.
Answer out_of_memory() { return Answer::error(store::new_app_error_owned("memory", std::string(OUT_OF_MEMORY))); }

// Runs the body and answers; an exception out of the body is a bug: it is
// reported like any uncaught failure and the call still gets its answer, so
// the front end never waits for ever.
void execute(const CommandSpec& spec, const Call& call) {
    Answer answer;
    try {
        // This local reference keeps the state alive until the body has returned, even if the
        // process-wide one is cleared meanwhile.
        std::shared_ptr<AppState> state = app_state();
        if (!state) {
            answer = Answer::arg_error(fmt::format("invalid args `state` for command `{}`: {}", spec.name,
                                                   "the application state is not registered"));
        } else {
            // Built inside the try block, so an exception thrown while the arguments are set up is
            // answered like one from the body.
            Args args(spec.name, call.payload);
            answer = spec.body(args, *state);
        }
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler must stand before the general
        // one. Otherwise running out of memory would be reported as a panic, with a crash log and
        // a dialog.
        answer = out_of_memory();
    } catch (const core::NoRandomSource&) {
        answer = Answer::error(store::new_app_error_owned("internal", std::string(NO_RANDOM)));
    } catch (const std::exception& e) {
        answer = panic_answer(spec.name, e.what());
    } catch (...) {
        // Catches thrown values that are not std::exception and so carry no text to show.
        answer = panic_answer(spec.name, "unknown exception");
    }
    // Every branch above has filled `answer` by now, so there is one place that responds. An empty
    // responder is skipped because calling an empty std::function throws.
    if (call.respond) call.respond(answer.ok, std::move(answer.json));
}

}  // namespace

Answer panic_answer(std::string_view command, std::string_view what) {
    // For get_book failing with "bad index" the log describes "panicked in command get_book:" and
    // then "bad index" on the next line. The front end's answer leaves the command name out.
    report_caught_failure(fmt::format("panicked in command {}:\n{}", command, what));
    return Answer::error(store::new_app_error_owned("panic", "程序内部错误：" + std::string(what)));
}

std::span<const CommandInfo> command_table() { return TABLE; }

std::optional<CommandInfo> find_command(std::string_view name) {
    // A linear scan is enough for a table this small. The returned copy holds a view of a string
    // literal, so its name stays valid for the whole run.
    for (const auto& c : TABLE) {
        if (c.name == name) return c;
    }
    return std::nullopt;
}

void register_command(CommandSpec spec) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // The key is copied out first because the spec itself is moved into the map. Registering a
    // name twice replaces the earlier spec without notice.
    std::string name = spec.name;
    r.specs.insert_or_assign(std::move(name), std::move(spec));
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

void task_started() {
    auto& tc = task_count();
    std::lock_guard lock(tc.mu);
    ++tc.running;
}

void task_ended() {
    auto& tc = task_count();
    std::lock_guard lock(tc.mu);
    --tc.running;
    tc.cv.notify_all();
}

// Synchronous bodies of the window's calls: one thread of their own, taking
// the calls in the order they came, as the window's event loop would have
// run them, while the loop itself only hands them over.
core::ThreadPool& sync_lane() {
    static auto* lane = new core::ThreadPool(1, 1);  // its thread runs until the process ends
    return *lane;
}
// Read in two places: run_command uses it to choose the lane for Sync bodies, and run_on uses it
// to decide whether the calling thread may run a task itself. Nothing here sets it back to false.
std::atomic<bool> sync_off_thread{false};

// Runs the body as a task of `pool`; the call is answered from there. With
// no thread for it, a call that may wait (not the window's) runs here.
void run_on(core::ThreadPool& pool, const CommandSpec& spec, Call call) {
    // Counted before the hand-over. Counted afterwards, a quick task could end first and take the
    // unsigned count below zero, or wait_for_tasks could return while the task is still queued.
    task_started();
    // The task owns its own spec, since the caller's may be a local that is gone once
    // dispatch_command returns. Sharing the pair also leaves the responder within reach below
    // after `body` has been moved away.
    auto task = std::make_shared<std::pair<CommandSpec, Call>>(spec, std::move(call));
    auto body = [task] {
        execute(task->first, task->second);
        // The order matters: answer, release the responder with whatever it captured, then lower
        // the count. When wait_for_tasks returns, no finished task still holds a caller's
        // responder.
        task->second.respond = nullptr;
        task_ended();
    };
    std::optional<Answer> refused;
    try {
        // With the window's flag set, Async calls take this branch too, so a pool that cannot
        // start a thread leads to an error answer instead of a body running on the event loop.
        if (sync_off_thread) pool.spawn(std::move(body));
        else pool.spawn_or_run(std::move(body));
    } catch (const std::bad_alloc&) {
        refused = out_of_memory();
    } catch (const std::exception&) {
        // Not even one worker could be started, for want of room for a thread.
        refused = Answer::error(store::new_app_error_owned("system", std::string(NO_THREAD)));
    }
    // Does what the body would have done: answers the call and lowers the count, without which
    // wait_for_tasks would block for ever.
    if (refused) {
        if (task->second.respond) task->second.respond(refused->ok, std::move(refused->json));
        task_ended();
    }
}

}  // namespace

void run_sync_commands_off_thread() { sync_off_thread = true; }

void run_command(const CommandSpec& spec, Call call) {
    if (spec.mode == Mode::Sync) {
        // On the direct path the answer has been given by the time this returns, and the call
        // never enters the task count.
        if (sync_off_thread) run_on(sync_lane(), spec, std::move(call));
        else execute(spec, call);
        return;
    }
    run_on(core::ThreadPool::global(), spec, std::move(call));
}

bool dispatch_command(Call call) {
    auto info = find_command(call.command);
    if (!info) return false;
    auto spec = registered(info->name);
    // A name in the table without a body ends here as well, so the caller gives the same "not
    // found" answer as for an unknown name.
    if (!spec) return false;
    // The table decides how a command runs; a family that registered another
    // mode is caught by registration_problems() in the tests.
    spec->mode = info->mode;
    run_command(*spec, std::move(call));
    return true;
}

// Takes the specs as a parameter, so a list can be checked without touching the registry. Each
// spec yields at most one line, for the first rule it breaks: get_book registered as Async gives
// "get_book is registered as async but the table says sync". Table entries that nobody registered
// are not reported.
std::vector<std::string> check_registrations(std::span<const CommandSpec> specs) {
    std::vector<std::string> out;
    for (const auto& spec : specs) {
        auto info = find_command(spec.name);
        if (!info) {
            out.push_back(fmt::format("{} is registered but not in the command table", spec.name));
        } else if (info->mode != spec.mode) {
            out.push_back(fmt::format("{} is registered as {} but the table says {}", spec.name,
                                      spec.mode == Mode::Sync ? "sync" : "async",
                                      info->mode == Mode::Sync ? "sync" : "async"));
        } else if (!spec.body) {
            out.push_back(fmt::format("{} is registered without a body", spec.name));
        }
    }
    return out;
}

std::vector<std::string> registration_problems() {
    std::vector<CommandSpec> specs;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        // Copied under the lock and checked after its release, so the formatting does not hold up
        // other threads.
        for (const auto& [name, spec] : r.specs) specs.push_back(spec);
    }
    return check_registrations(specs);
}

std::vector<std::string> registered_commands() {
    std::vector<std::string> out;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // The names come out in the map's sorted order, not in the order of the table.
    for (const auto& [name, spec] : r.specs) out.push_back(name);
    return out;
}

void wait_for_tasks() {
    auto& tc = task_count();
    std::unique_lock lock(tc.mu);
    // Returns at once when nothing is running, and tasks started during the wait are waited for
    // too. A command body run as a task must not call this: it is counted itself, so zero would
    // never come.
    tc.cv.wait(lock, [&] { return tc.running == 0; });
}

}  // namespace kordo::app
