#pragma once
// The shape of one call from the front end, shared by the window shell, the
// display-less `kordo invoke` runner and the command dispatcher.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::app {

// A call's payload: normally one JSON value (the front end sends an object keyed
// by camelCase argument names); the shell also admits raw bytes.
struct CallPayload {
    bool is_bytes = false;
    std::string json = "{}";          // JSON text when !is_bytes
    std::vector<std::uint8_t> bytes;  // when is_bytes
};

// Answers a call exactly once. ok=true: `json` is the result's JSON text
// ("null" for an empty result). ok=false: `json` is the failure as a JSON value
// (an AppError object, or a JSON string for argument and shell errors).
using Responder = std::function<void(bool ok, std::string json)>;

struct Call {
    std::string command;
    CallPayload payload;
    Responder respond;
};

// Delivers one event ("task://progress", "task://done") with its JSON payload
// to whoever shows it (the window's page, or stderr for `kordo invoke`).
using EventSink = std::function<void(std::string_view event, std::string_view payload_json)>;

}  // namespace kordo::app
