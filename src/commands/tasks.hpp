#pragma once
// Long tasks (import commits, the batch TXT import, exports, OCR runs): the
// task id made at their start, the "task://progress" events they send while
// they run, and the TaskResult they answer with.
//
// A long task makes its id first, sends any number of progress events with it
// and answers exactly once through respond_task_result; a failure sends no
// further event and takes back none.

#include <cstdint>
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

}  // namespace kordo::app
