#pragma once
// Counts the heap a benchmark's code holds, by replacing the global operator
// new and delete: include it in one source file of a benchmark executable.
// PeakHeap measures the most held at once since it was made, beyond what was
// held then.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kordo::bench {

inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};

inline void note_alloc(void* p) {
    if (!p) return;
    std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

class PeakHeap {
public:
    PeakHeap() : base_(g_live.load()) { g_peak.store(base_); }
    std::size_t bytes() const { return g_peak.load() - base_; }

private:
    std::size_t base_;
};

}  // namespace kordo::bench

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    kordo::bench::note_alloc(p);
    return p;
}
// The replaced operator new allocates with malloc, so free is the match here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (p) kordo::bench::g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
