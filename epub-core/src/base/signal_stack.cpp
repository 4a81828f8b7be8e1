/*
 * Registers a heap block as the calling thread's alternate signal stack and withdraws it when the
 * thread ends. sigaltstack acts on its caller, so an AltStack must be made and destroyed on the
 * thread it serves, which ThreadCache sees to.
 */
#include "epub-core/src/base/signal_stack.hpp"

#include <csignal>
#include <cstdlib>
#include <new>

#include "epub-core/src/base/thread_cache.hpp"

namespace kordo::core {

namespace {

constexpr std::size_t ALT_STACK_BYTES = 64 * 1024;

class AltStack {
public:
    AltStack() {
        stack_t current{};
        // A stack already set stays in use; memory_ remains null, so the destructor leaves it
        // alone too.
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
        memory_ = std::malloc(ALT_STACK_BYTES);
        if (memory_ == nullptr) return;
        stack_t ss{};
        ss.ss_sp = memory_;
        ss.ss_size = ALT_STACK_BYTES;
        if (::sigaltstack(&ss, nullptr) != 0) {
            std::free(memory_);
            memory_ = nullptr;
        }
    }
    ~AltStack() {
        if (memory_ == nullptr) return;
        // The block is withdrawn before it is freed, or a later signal could run on freed memory.
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        ::sigaltstack(&ss, nullptr);
        std::free(memory_);
    }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;

private:
    void* memory_ = nullptr;
};

}  // namespace

void ensure_signal_stack() {
    // Without a stack of its own (no memory for it) a thread keeps the default.
    static ThreadCache<AltStack> stacks;
    (void)stacks.get([] { return new (std::nothrow) AltStack; });
}

}  // namespace kordo::core
