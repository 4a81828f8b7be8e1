#pragma once
// A mutex around one value that stays poisoned once a holder fails: a guard
// released while an exception unwinds through it poisons the mutex, and every
// later lock answers the "internal" error. Ordinary errors are returned values
// and never poison it.

#include <atomic>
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
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // Releases the lock before the guard goes out of scope.
        void unlock() {
            if (owner_) {
                lock_.unlock();
                owner_ = nullptr;
            }
        }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner)
            : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()) {}
        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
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
    std::mutex mu_;
    T value_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace kordo::store
