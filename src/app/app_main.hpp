#pragma once
// The windowed start of the program.

#include "platform/src/front_end.hpp"

namespace kordo::app {

inline constexpr const char* SINGLE_INSTANCE_NAME = "Kordo.EPUB.Creator.SingleInstance.v1";
inline constexpr const char* ALREADY_RUNNING_CAPTION = "Kordo书籍制作 已在运行";
inline constexpr const char* ALREADY_RUNNING_TEXT = "Kordo书籍制作 已经在运行，请直接切换到已打开的窗口。";
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8u * 1024u * 1024u;

// Crash hook, de-elevated relaunch, single instance, the context built on its
// own thread, then the window shell with the set-up hook and the main window.
// Returns the process's exit status: 0 after a relaunch, when another instance
// runs, and when the last window has closed.
int run_app(int argc, char** argv, const platform::FrontEndBundle& front_end);

// run_app with the front end embedded in this executable.
int app_main(int argc, char** argv);

}  // namespace kordo::app
