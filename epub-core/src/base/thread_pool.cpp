#include "epub-core/src/base/thread_pool.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "epub-core/src/base/signal_stack.hpp"

namespace kordo::core {

ThreadPool::ThreadPool(std::size_t core_threads, std::size_t max_threads)
    : core_threads_(core_threads == 0 ? 1 : core_threads), max_threads_(max_threads) {}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [this] { return threads_ == 0; });
}

ThreadPool& ThreadPool::global() {
    // Never destroyed: detached tasks may still run while the process exits.
    static ThreadPool* pool = new ThreadPool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
    return *pool;
}

std::size_t ThreadPool::thread_count() const {
    std::lock_guard lock(mu_);
    return threads_;
}

void ThreadPool::spawn(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_ < max_threads_) {
        start_worker();
    } else {
        cv_.notify_one();
    }
}

void ThreadPool::start_worker() {
    ++threads_;
    std::thread([this] { worker_loop(); }).detach();
}

void ThreadPool::worker_loop() {
    // A task that overflows its stack still leaves a crash report.
    ensure_signal_stack();
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_ && queue_.empty()) break;
        if (!woke) {
            if (threads_ > core_threads_) break;
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
    --threads_;
    done_cv_.notify_all();
}

}  // namespace kordo::core
