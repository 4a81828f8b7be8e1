#pragma once
// The command dispatcher: the table of the front end's 107 commands with each
// one's mode, and the routing of one call to its registered body.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/command.hpp"
#include "src/app/ipc.hpp"

namespace kordo::app {

struct CommandInfo {
    std::string_view name;
    Mode mode;
};

// The 107 commands, in the order of their families.
std::span<const CommandInfo> command_table();
// The table's entry for an exact, case-sensitive name.
std::optional<CommandInfo> find_command(std::string_view name);

// Handles one call. True when the name is in the table and a body is
// registered for it: the call has been answered, or a task that answers it has
// been started. False otherwise: the call is released unanswered and the
// caller answers "Command NAME not found" (see `not_found_text`).
bool dispatch_command(Call call);

// "Command NAME not found": the caller's answer for an unhandled call.
std::string not_found_text(std::string_view name);

// Runs one registered body by its mode: in the call (Sync) or as a detached
// task on the process-wide pool (Async). Once run_sync_commands_off_thread has
// been called, Sync bodies run in call order on a thread of their own instead. Reads the application state, runs the
// body, answers. A body that throws answers "panic" after the crash report.
void run_command(const CommandSpec& spec, Call call);

// For the window: no command body runs on the thread that hands the call in
// (its event loop); synchronous ones keep their order on a thread of their own.
void run_sync_commands_off_thread();

// The answer to a body that failed unexpectedly (an exception): writes the
// crash report and answers "panic", "程序内部错误：" + the failure's text.
Answer panic_answer(std::string_view command, std::string_view what);

// The message of a call that ran out of memory (code "memory").
inline constexpr std::string_view OUT_OF_MEMORY = "内存不足，操作未能完成：请关闭其他程序或分批处理后再试";

// The message of a call for which no thread could be started (code "system").
inline constexpr std::string_view NO_THREAD = "无法启动新线程：系统的进程或线程数已达上限，请关闭其他程序后再试";

// The message of a call that found no random source (code "internal").
inline constexpr std::string_view NO_RANDOM = "系统的随机数来源不可用，操作未能完成：请稍后再试";

// Registrations that disagree with the table: a name not in it, or a mode that
// differs from the table's. Empty when every family registered correctly.
std::vector<std::string> registration_problems();
std::vector<std::string> check_registrations(std::span<const CommandSpec> specs);

// Names with a registered body.
std::vector<std::string> registered_commands();

// Blocks until every asynchronous task started so far has finished
// (`kordo invoke` waits for its one call before the process ends).
void wait_for_tasks();

}  // namespace kordo::app
