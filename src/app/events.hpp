#pragma once
// Events to the front end ("task://progress", "task://done"). The window shell
// sets a sink that hands them to the page; `kordo invoke` writes them to stderr.

#include <string_view>

#include "src/app/ipc.hpp"

namespace kordo::app {

// Replaces the sink; an empty sink drops events.
void set_event_sink(EventSink sink);

// Delivers one event with its JSON payload; safe from any thread.
void emit_event(std::string_view name, std::string_view payload_json);

}  // namespace kordo::app
