#pragma once
// Long tasks (import commits, the batch TXT import, exports, OCR runs): the
// task id made at their start, the "task://progress" events they send while
// they run, and the TaskResult they answer with.
//
// A long task makes its id first, sends any number of progress events with it
// and answers exactly once through respond_task_result; a failure sends no
// further event and takes back none.
//
// While it runs, a task that can be cancelled is listed under its id with a
// stop source (TaskScope); `cancel_task` asks it to stop. The task checks its
// token between steps and answers "cancelled" having left nothing behind.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "epub-core/src/base/json.hpp"
#include "epub-store/src/app_error.hpp"
#include "src/app/command.hpp"

namespace kordo::app {

inline constexpr std::string_view PROGRESS_EVENT = "task://progress";
inline constexpr std::string_view DONE_EVENT = "task://done";

// The payload of "task://progress".
struct TaskProgress {
    std::string task_id;
    std::string phase;  // "read", "parse", "write", "decode", "split", ...
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string message;

    bool operator==(const TaskProgress&) const = default;
};

// What a long command answers with, and the payload of "task://done".
struct TaskResult {
    std::string task_id;
    std::string message;
    // An object; written with its members in ascending byte order of their keys.
    core::json::Value payload = core::json::Value::make_object();
};

// A random version-4 UUID, lowercase and hyphenated.
std::string new_task_id();

// {"taskId","phase","current","total","message"}
void write_task_progress(core::json::Writer& w, const TaskProgress& p);
// {"taskId","message","payload"}
void serialize_task_result(core::json::Writer& w, const TaskResult& r);
std::string task_result_to_json(const TaskResult& r);

// Sends "task://progress" to the front end. Delivery failures are the shell's
// concern: the task goes on whatever happens to the event.
void emit_progress(const TaskProgress& p);

// A step of a three-step task (the document imports): total fixed at 3.
void emit_progress_step(std::string_view task_id, std::string_view phase, std::uint64_t current,
                        std::string_view message);

// Sends "task://done" with the result, as the batch TXT import does just
// before it answers.
void emit_task_done(const TaskResult& r);

// The command's answer: the TaskResult's JSON, or the AppError object.
Answer respond_task_result(const store::AppResult<TaskResult>& outcome);

// A running task listed under its id for as long as the scope lives. The
// front end may name the id itself (the optional `taskId` argument of a long
// command), so that it can cancel the task before its first event arrives; an
// id that is malformed or already running is replaced by a fresh one.
class TaskScope {
public:
    explicit TaskScope(std::optional<std::string> requested = std::nullopt);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    const std::string& id() const { return id_; }
    std::stop_token token() const { return source_.get_token(); }
    bool cancelled() const { return source_.stop_requested(); }

private:
    std::string id_;
    std::stop_source source_;
};

// True when `id` looks like a task id: 36 characters of lowercase hex digits
// and hyphens in the 8-4-4-4-12 pattern.
bool is_task_id(std::string_view id);

// Asks the running task `id` to stop. True when such a task is running.
bool cancel_task(std::string_view id);

// The answer of a task that stopped because it was cancelled.
AppError cancelled_error();
bool is_cancelled(const AppError& e);

// A staged long write's failure: "cancelled" once asked to stop, "not_found"
// "书籍不存在" for a book deleted meanwhile, else "db".
AppError staged_write_error(std::string message);

// A point where a running task can be held by the window journeys, so that
// they act (press 取消, look at the bar) at a known moment rather than hoping
// the machine is slow. Only a process started with KORDO_AUTOMATION=1 (the
// journeys' window) and KORDO_HOLD_FILE naming a file is ever held: while
// that file exists and names the point (or is empty) the task waits here,
// having written the point's name to "<file>.held". A normal run passes
// straight through.
void automation_hold(std::string_view point);

// Progress of one phase counted in steps (chapters done of all), sent at most
// about ten times a second so that a fast phase does not flood the window;
// the first and the last step are always sent. Safe to call from several
// threads at once.
class StepProgress {
public:
    // `before` and `after` are the task's steps outside this phase: its events
    // count on the task's one scale (before + done of before + total + after),
    // while the message counts this phase alone.
    // The message names the count between `message` and `unit`: "已处理" and
    // " 章" give "已处理 12/300 章".
    StepProgress(std::string task_id, std::string phase, std::uint64_t total, std::string message,
                 std::uint64_t before = 0, std::uint64_t after = 0, std::string unit = "");
    // Reports `done` steps.
    void report(std::uint64_t done);
    // One more step done (from any thread).
    void advance();
    // Sends the steps done now if the last event did not show them.
    void flush();

private:
    void send(std::unique_lock<std::mutex>& lock, bool forced = false);

    std::mutex mu_;
    std::string task_id_;
    std::string phase_;
    std::uint64_t total_;
    std::string message_;
    std::string unit_;
    std::uint64_t before_ = 0;
    std::uint64_t after_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t sent_ = 0;
    bool any_sent_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace kordo::app
