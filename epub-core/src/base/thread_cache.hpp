#pragma once
// A value kept for each thread and freed when the thread ends, in place of a
// thread_local object with a destructor: glibc ends the whole process when it
// cannot record such a destructor for lack of memory, which made a program
// short of memory die instead of answering. A thread-specific key records
// nothing on the heap, and a value that cannot be made is simply none.

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace kordo::core {

template <class T>
class ThreadCache {
public:
    ThreadCache() : ok_(::pthread_key_create(&key_, &ThreadCache::release) == 0) {}
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;

    // This thread's value, made by `make` (a new T, or null) at its first call;
    // null when it cannot be made or kept.
    template <class Make>
    T* get(Make make) {
        if (!ok_) return nullptr;
        if (auto* p = static_cast<T*>(::pthread_getspecific(key_))) return p;
        T* fresh = make();
        if (fresh == nullptr) return nullptr;
        try {
            std::lock_guard lock(live_mutex());
            live().push_back(fresh);
        } catch (...) {
            delete fresh;
            return nullptr;
        }
        if (::pthread_setspecific(key_, fresh) != 0) {
            release(fresh);
            return nullptr;
        }
        return fresh;
    }

private:
    // The values of every thread, so that one of a thread still running is
    // known to the leak checker at the process's end.
    static std::vector<T*>& live() {
        static auto* values = new std::vector<T*>;
        return *values;
    }
    static std::mutex& live_mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    static void release(void* p) {
        auto* value = static_cast<T*>(p);
        {
            std::lock_guard lock(live_mutex());
            auto& all = live();
            all.erase(std::remove(all.begin(), all.end(), value), all.end());
        }
        delete value;
    }

    pthread_key_t key_{};
    bool ok_ = false;
};

}  // namespace kordo::core
