#include "src/app/events.hpp"

#include <memory>
#include <mutex>

namespace kordo::app {

namespace {

struct SinkSlot {
    std::mutex mu;
    std::shared_ptr<const EventSink> sink;
};

SinkSlot& slot() {
    static SinkSlot s;
    return s;
}

}  // namespace

void set_event_sink(EventSink sink) {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    s.sink = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
}

void emit_event(std::string_view name, std::string_view payload_json) {
    std::shared_ptr<const EventSink> sink;
    {
        auto& s = slot();
        std::lock_guard lock(s.mu);
        sink = s.sink;
    }
    // Called outside the slot's lock so that a sink may take its time.
    if (sink) (*sink)(name, payload_json);
}

}  // namespace kordo::app
