#include "src/commands/tasks.hpp"

#include "epub-core/src/base/crypto.hpp"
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

}  // namespace kordo::app
