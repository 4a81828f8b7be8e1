#pragma once
// Message boxes for start-up and crash reports, shown when a display is there.

#include <string>

namespace kordo::platform {

// Opens the display once (GTK); false when there is none. Call on the main thread.
bool init_display();
bool display_available();

enum class MessageKind { info, warning, error };

// Shows a modal box with one OK button and waits until it is dismissed. Does
// nothing without a display. Safe on any thread: off the main thread while the
// main loop runs, the box is shown by the main thread and this thread waits.
void show_message_box(const std::string& caption, const std::string& text, MessageKind kind,
                      bool top_most = false);

}  // namespace kordo::platform
