/*
 * Keeps the shared application state in one slot whose mutex guards both replacing and copying the
 * pointer, so a caller's copy outlives a later replacement.
 */
#include "src/app/state.hpp"

#include <mutex>

namespace kordo::app {

namespace {

struct StateSlot {
    std::mutex mu;
    std::shared_ptr<store::AppState> state;
};

StateSlot& slot() {
    static StateSlot s;
    return s;
}

}  // namespace

void set_app_state(std::shared_ptr<store::AppState> state) {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    s.state = std::move(state);
}

std::shared_ptr<store::AppState> app_state() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    return s.state;
}

}  // namespace kordo::app
