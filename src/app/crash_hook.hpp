#pragma once
// The crash hook: an uncaught failure writes "程序发生未捕获异常：\n" + its
// description + "\n" to data/crash.log beside the executable (folder created,
// file replaced, errors ignored) and shows the same text in an error dialog
// captioned "Kordo 发生错误".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kordo::app {

inline constexpr std::string_view CRASH_CAPTION = "Kordo 发生错误";

// Shows the report; blocks the failing thread until dismissed. The window
// shell sets one when a display is there; without one no dialog is shown.
using CrashDialog = std::function<void(const std::string& caption, const std::string& text)>;
void set_crash_dialog(CrashDialog dialog);

// Installs the hook for std::terminate (uncaught exceptions) and the fatal
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). Call first thing in main.
void install_crash_hook();

// "程序发生未捕获异常：\n" + description + "\n"
std::string crash_report_text(std::string_view description);

// crash.log in the folder $KORDO_DATA_DIR names, else data/crash.log beside the
// executable; none when the executable's folder is unknown.
std::optional<std::filesystem::path> crash_log_path();

// Reports a failure that was caught before it could end the program (a
// command body that threw): writes the log and shows the dialog.
void report_caught_failure(std::string_view description);

}  // namespace kordo::app
