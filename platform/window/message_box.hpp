#pragma once
// Message boxes for start-up and crash reports, shown when a display is there.

#include "platform/src/window_module.hpp"

#include <string>

namespace kordo::platform {

// Opens the display once (GTK); false when there is none. Call on the main thread.
bool init_display();

// See WindowModule::show_message_box.
void show_message_box(const std::string& caption, const std::string& text, MessageKind kind,
                      bool top_most = false);

}  // namespace kordo::platform
