#pragma once
// The system's text for an error number, as every file error of the program
// shows it.

#include <string>

namespace kordo::core {

// The failure in words (strerror text for rare ones), then " (os error N)".
std::string os_error_text(int errno_value);

}  // namespace kordo::core
