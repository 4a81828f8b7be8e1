#pragma once
// A mutex around one value that stays poisoned once a holder fails: a guard
// released while an exception unwinds through it poisons the mutex, and every
// later lock answers the "internal" error. Ordinary errors are returned values
// and never poison it.
//
// Holders are served in the order they asked: a long task that takes the
// value in short turns lets every call that came meanwhile in between its
// turns, where a plain mutex would let the task take it straight back.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

#include "epub-store/src/app_error.hpp"

namespace kordo::store {

template <class T>
class PoisonMutex {
public:
    template <class... A>
    explicit PoisonMutex(A&&... args) : value_(std::forward<A>(args)...) {}

    class Guard {
    public:
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
            unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // Releases the lock before the guard goes out of scope.
        void unlock() {
            if (owner_) {
                std::exchange(owner_, nullptr)->release();
            }
        }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) { owner->acquire(); }
        PoisonMutex* owner_;
        int exceptions_;
    };

    // Waits for the lock; answers "internal" when the mutex is poisoned.
    std::expected<Guard, AppError> lock() {
        if (poisoned_.load()) return std::unexpected(poisoned_lock_error());
        Guard g(this);
        if (poisoned_.load()) return std::unexpected(poisoned_lock_error());
        return g;
    }

    void poison() { poisoned_.store(true); }
    bool is_poisoned() const { return poisoned_.load(); }

private:
    void acquire() {
        std::unique_lock lock(mu_);
        const std::uint64_t ticket = next_++;
        turn_.wait(lock, [&] { return serving_ == ticket; });
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            ++serving_;
        }
        turn_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the ticket the next holder draws
    std::uint64_t serving_ = 0;  // the ticket that holds the value now
    T value_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace kordo::store
