#pragma once
// A stack of its own for the fatal-signal handler on each thread: a thread
// whose stack overflowed has no room left to run the handler on it.

namespace kordo::core {

// Gives the calling thread an alternate signal stack unless it has one (a
// sanitizer's, say); the stack goes away with the thread. Handlers that are
// to use it are installed with SA_ONSTACK.
void ensure_signal_stack();

}  // namespace kordo::core
