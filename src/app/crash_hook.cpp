#include "src/app/crash_hook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "epub-core/src/base/signal_stack.hpp"
#include "src/app/exe_path.hpp"
#include "src/app/setup.hpp"

namespace kordo::app {

namespace {

struct DialogSlot {
    std::mutex mu;
    std::shared_ptr<const CrashDialog> dialog;
};

DialogSlot& dialog_slot() {
    static DialogSlot* s = new DialogSlot;  // used while the process ends
    return *s;
}

// Paths prepared at install time, so the signal handler needs no allocation.
std::string g_data_dir;
std::string g_log_file;

// The report's file, created new: whatever stands at its name (a link put
// into the data folder, leading to a file of the user's) is removed, never
// written through. Only async-signal-safe calls.
int open_report(const char* path) {
    ::unlink(path);
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

void write_bytes(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

void write_report(const std::string& report) {
    auto log = crash_log_path();
    if (!log) return;
    std::error_code ec;
    std::filesystem::create_directories(log->parent_path(), ec);
    const int fd = open_report(log->c_str());
    if (fd < 0) return;
    write_bytes(fd, report.data(), report.size());
    ::close(fd);
}

void show_dialog(const std::string& report) {
    std::shared_ptr<const CrashDialog> dialog;
    {
        auto& s = dialog_slot();
        std::lock_guard lock(s.mu);
        dialog = s.dialog;
    }
    if (dialog && *dialog) (*dialog)(std::string(CRASH_CAPTION), report);
}

void report(std::string_view description) {
    std::string text = crash_report_text(description);
    write_report(text);
    show_dialog(text);
}

[[noreturn]] void on_terminate() {
    std::string description = "terminate called without an active exception";
    if (auto ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            description = std::string("uncaught exception:\n") + e.what();
        } catch (...) {
            description = "uncaught exception of an unknown type";
        }
    }
    report(description);
    // The abort below must not overwrite the report with the signal's.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

void write_all(int fd, const char* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    write_bytes(fd, s, n);
}

// Only async-signal-safe calls here. No dialog: a toolkit call from a signal
// handler can dead-lock the dying process instead of ending it.
void on_fatal_signal(int sig) {
    if (!g_log_file.empty()) {
        ::mkdir(g_data_dir.c_str(), 0777);
        int fd = open_report(g_log_file.c_str());
        if (fd >= 0) {
            write_all(fd, "程序发生未捕获异常：\n");
            write_all(fd, "fatal signal ");
            write_all(fd, signal_name(sig));
            write_all(fd, "\n");
            ::close(fd);
        }
    }
    // The handler was installed with SA_RESETHAND: raising again ends the
    // process with the signal's default action.
    ::raise(sig);
}

}  // namespace

void set_crash_dialog(CrashDialog dialog) {
    auto& s = dialog_slot();
    std::lock_guard lock(s.mu);
    s.dialog = dialog ? std::make_shared<const CrashDialog>(std::move(dialog)) : nullptr;
}

std::string crash_report_text(std::string_view description) {
    std::string out = "程序发生未捕获异常：\n";
    out += description;
    out += '\n';
    return out;
}

std::optional<std::filesystem::path> crash_log_path() {
    if (auto named = data_dir_from_env()) return *named / "crash.log";
    auto dir = executable_dir();
    if (!dir) return std::nullopt;
    return *dir / "data" / "crash.log";
}

void report_caught_failure(std::string_view description) { report(description); }

void install_crash_hook() {
    if (auto log = crash_log_path()) {
        g_data_dir = log->parent_path().string();
        g_log_file = log->string();
    }
    std::set_terminate(on_terminate);
    // The handler runs on a stack of its own, so a stack overflow is reported
    // too (worker threads get theirs as they start).
    core::ensure_signal_stack();
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
#if defined(__SANITIZE_ADDRESS__)
    // Sanitizer builds keep the sanitizer's own report of memory faults.
    for (int sig : {SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
#else
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
#endif
}

}  // namespace kordo::app
