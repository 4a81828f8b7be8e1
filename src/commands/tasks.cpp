/*
 * Keeps a process-wide list of running tasks and sends their progress and results as JSON events.
 * A TaskScope enters its id with a stop source when built and removes it when destroyed; in
 * between, cancel_task looks the id up and requests a stop, which the task sees through its own
 * token. StepProgress thins out step counts before they reach emit_progress. The list and each
 * StepProgress have separate mutexes, so counting steps never blocks a cancel. The rest turns
 * staged-write messages into error codes and lets automation pause a task at a named point.
 */
#include "src/commands/tasks.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-store/src/staging.hpp"
#include "src/app/events.hpp"

namespace kordo::app {

namespace json = core::json;

std::string new_task_id() { return core::new_uuid_v4(); }

void write_task_progress(json::Writer& w, const TaskProgress& p) {
    w.begin_object();
    w.member("taskId", p.task_id);
    w.member("phase", p.phase);
    w.member("current", p.current);
    w.member("total", p.total);
    w.member("message", p.message);
    w.end_object();
}

void serialize_task_result(json::Writer& w, const TaskResult& r) {
    w.begin_object();
    w.member("taskId", r.task_id);
    w.member("message", r.message);
    w.key("payload");
    // Free values keep their members in byte order of the keys, whatever order
    // the task added them in.
    json::write_value(w, r.payload);
    w.end_object();
}

std::string task_result_to_json(const TaskResult& r) {
    json::Writer w;
    serialize_task_result(w, r);
    return w.take();
}

void emit_progress(const TaskProgress& p) {
    json::Writer w;
    write_task_progress(w, p);
    emit_event(PROGRESS_EVENT, w.str());
}

void emit_progress_step(std::string_view task_id, std::string_view phase, std::uint64_t current,
                        std::string_view message) {
    emit_progress({std::string(task_id), std::string(phase), current, 3, std::string(message)});
}

void emit_task_done(const TaskResult& r) { emit_event(DONE_EVENT, task_result_to_json(r)); }

Answer respond_task_result(const store::AppResult<TaskResult>& outcome) {
    if (!outcome) return Answer::error(outcome.error());
    return Answer::success(task_result_to_json(*outcome));
}

namespace {

// Guards the ids of live scopes. The transparent std::less<> lets cancel_task search by
// string_view without building a string.
struct Running {
    std::mutex mu;
    std::map<std::string, std::stop_source, std::less<>> tasks;
};

Running& running() {
    static Running* r = new Running;  // outlives detached tasks at exit
    return *r;
}

}  // namespace

bool is_task_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t k = 0; k < id.size(); ++k) {
        const char c = id[k];
        if (k == 8 || k == 13 || k == 18 || k == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

TaskScope::TaskScope(std::optional<std::string> requested) {
    auto& r = running();
    std::lock_guard lock(r.mu);
    // The check and the emplace below share one lock, so two scopes asking for the same id cannot
    // both get it; the destructor can therefore erase by id without removing another task's entry.
    if (requested && is_task_id(*requested) && !r.tasks.contains(*requested)) {
        id_ = std::move(*requested);
    } else {
        do id_ = new_task_id();
        while (r.tasks.contains(id_));
    }
    // The map holds a copy of source_, and copies of a stop_source share one stop state: a request
    // made through the map shows in this scope's token() and cancelled().
    r.tasks.emplace(id_, source_);
}

TaskScope::~TaskScope() {
    auto& r = running();
    std::lock_guard lock(r.mu);
    r.tasks.erase(id_);
}

bool cancel_task(std::string_view id) {
    auto& r = running();
    std::lock_guard lock(r.mu);
    auto it = r.tasks.find(id);
    if (it == r.tasks.end()) return false;
    // Stop callbacks run inside request_stop, here with the list locked, so a callback must not
    // create or destroy a TaskScope. Asking twice is harmless and still answers true.
    it->second.request_stop();
    return true;
}

namespace {

// The hold file names the points to hold at, separated by white space; an
// empty file holds at every point.
bool holds_at(const std::filesystem::path& hold, std::string_view point) {
    std::ifstream in(hold);
    if (!in) return false;
    bool any = false;
    for (std::string name; in >> name;) {
        if (name == point) return true;
        any = true;
    }
    // A file of white space alone yields no name and so holds at every point, like an empty one.
    return !any;
}

}  // namespace

void automation_hold(std::string_view point) {
    const char* automation = std::getenv("KORDO_AUTOMATION");
    const char* file = std::getenv("KORDO_HOLD_FILE");
    if (automation == nullptr || std::string_view(automation) != "1" || file == nullptr || *file == '\0') return;
    namespace fs = std::filesystem;
    const fs::path hold(file);
    if (!holds_at(hold, point)) return;
    // Written whole, then renamed: a reader never sees half a name.
    const fs::path held = fs::path(hold).concat(".held");
    const fs::path part = fs::path(hold).concat(".held.part");
    // The temporary stream closes at the end of this statement, so the name is on file before the
    // rename.
    std::ofstream(part) << point;
    std::error_code ec;
    fs::rename(part, held, ec);
    // Bounded: a journey that died never leaves the task held for good.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The file is read again on each pass, so deleting it or naming only other points in it lets
    // the task go on.
    while (holds_at(hold, point) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

AppError cancelled_error() { return store::new_app_error("cancelled", "已取消"); }

bool is_cancelled(const AppError& e) { return e.code == "cancelled"; }

AppError staged_write_error(std::string message) {
    // The cause is told by comparing the message text, so the store's constants must arrive here
    // unaltered.
    if (message == store::REWRITE_CANCELLED) return cancelled_error();
    if (message == store::BOOK_GONE) return store::new_app_error_owned("not_found", std::move(message));
    return store::new_app_error_owned("db", "数据库操作失败：" + message);
}

StepProgress::StepProgress(std::string task_id, std::string phase, std::uint64_t total, std::string message,
                           std::uint64_t before, std::uint64_t after, std::string unit)
    : task_id_(std::move(task_id)),
      phase_(std::move(phase)),
      total_(total),
      message_(std::move(message)),
      unit_(std::move(unit)),
      before_(before),
      after_(after) {}

void StepProgress::report(std::uint64_t done) {
    std::unique_lock lock(mu_);
    // Drops a count that arrives late from another thread. An equal count goes on to send, so
    // report(0) still produces the opening event.
    if (done < done_) return;
    done_ = done;
    send(lock);
}

void StepProgress::advance() {
    std::unique_lock lock(mu_);
    ++done_;
    send(lock);
}

void StepProgress::flush() {
    std::unique_lock lock(mu_);
    send(lock, true);
}

// Callers must hold mu_; the lock parameter only makes that visible, as the counters are used here
// without further locking.
void StepProgress::send(std::unique_lock<std::mutex>& lock, bool forced) {
    const auto now = std::chrono::steady_clock::now();
    // Tested before `forced`, so a flush never repeats a count already sent.
    if (any_sent_ && done_ == sent_) return;
    // A step skipped here is not queued: a later step or flush shows the newer count.
    if (!forced && any_sent_ && done_ < total_ && now - last_ < std::chrono::milliseconds(100)) return;
    any_sent_ = true;
    sent_ = done_;
    last_ = now;
    (void)lock;
    // With before_ 300, total_ 40 and after_ 0, 12 steps done go out as 312 of 340, while the
    // message ends in 12/40.
    TaskProgress p{task_id_, phase_, before_ + done_, before_ + total_ + after_,
                   fmt::format("{} {}/{}{}", message_, done_, total_, unit_)};
    // Sent under the lock so that the events of one phase keep their order.
    emit_progress(p);
}

namespace {

// Answers true when the task was running and has been asked to stop; it
// answers its own call once it has stopped.
const bool registered = [] {
    register_command({"cancel_task", Mode::Sync, [](const Args& args, AppState&) {
                          KORDO_ARG(id, args.text("taskId"));
                          return Answer::success(cancel_task(*id) ? "true" : "false");
                      }});
    return true;
}();

}  // namespace

}  // namespace kordo::app
