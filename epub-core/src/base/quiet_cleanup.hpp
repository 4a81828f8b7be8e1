#pragma once
// Clean-up that runs in a destructor, often while an out-of-memory error
// unwinds: what it allocates may fail, and an exception leaving a destructor
// ends the program. A clean-up that runs out of memory stops where it is;
// what it left (a staged row, a temporary folder) is what a kill would leave,
// and the sweep at a later start takes it away.

#include <new>
#include <utility>

namespace kordo::core {

template <class Clean>
void clean_up_quietly(Clean&& clean) noexcept {
    try {
        std::forward<Clean>(clean)();
    } catch (const std::bad_alloc&) {
        // Left for the sweep, as above.
    }
}

}  // namespace kordo::core
