#include "epub-core/src/base/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "epub-core/src/base/signal_stack.hpp"

namespace kordo::core {

namespace {

// The pool whose worker this thread is, if any.
thread_local const ThreadPool* current_pool = nullptr;

std::atomic<int> failing_starts{0};

}  // namespace

void start_detached(std::function<void()> body) {
    if (failing_starts.load() > 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    std::thread(std::move(body)).detach();
}

FailingThreadStarts::FailingThreadStarts() { ++failing_starts; }
FailingThreadStarts::~FailingThreadStarts() { --failing_starts; }

ThreadPool::ThreadPool(std::size_t core_threads, std::size_t max_threads, ThreadStarter starter)
    : core_threads_(core_threads == 0 ? 1 : core_threads), max_threads_(max_threads), starter_(std::move(starter)) {
    if (!starter_) starter_ = start_detached;
}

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

bool ThreadPool::offer(std::function<void()>& task, std::exception_ptr& failure) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        cv_.notify_one();
        return true;
    }
    try {
        start_worker();
        return true;
    } catch (...) {
        // Out of memory or threads: a worker that is there takes the task
        // when it is free, unless the caller is one of them.
        if (threads_ > 0 && current_pool != this) {
            cv_.notify_one();
            return true;
        }
        failure = std::current_exception();
        task = std::move(queue_.back());
        queue_.pop_back();
        return false;
    }
}

void ThreadPool::spawn(std::function<void()> task) {
    std::exception_ptr failure;
    if (offer(task, failure)) return;
    if (current_pool == this) return task();
    std::rethrow_exception(failure);
}

void ThreadPool::spawn_or_run(std::function<void()> task) {
    std::exception_ptr failure;
    if (!offer(task, failure)) task();
}

void ThreadPool::for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t workers) {
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::mutex mu;
        std::condition_variable cv;
        std::size_t running = 0;
        bool closed = false;  // the caller has returned: `fn` is gone
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    // Indexes are taken one at a time, so slow items do not hold up the rest.
    auto drain = [&shared = *shared, n, &fn] {
        for (std::size_t i; (i = shared.next.fetch_add(1)) < n;) {
            try {
                fn(i);
            } catch (...) {
                std::lock_guard lock(shared.mu);
                if (!shared.error) shared.error = std::current_exception();
                shared.next = n;
            }
        }
    };
    const std::size_t helpers = std::min(n, std::max<std::size_t>(workers, 1)) - (n > 0 ? 1 : 0);
    for (std::size_t h = 0; h < helpers; ++h) {
        // A helper counts itself in only while the caller still waits, so one
        // that a busy pool starts late never reaches `fn`.
        auto helper = [shared, drain] {
            {
                std::lock_guard lock(shared->mu);
                if (shared->closed) return;
                ++shared->running;
            }
            drain();
            std::lock_guard lock(shared->mu);
            if (--shared->running == 0) shared->cv.notify_all();
        };
        try {
            spawn(std::move(helper));
        } catch (...) {
            break;  // no room for another thread: the calling thread does the rest
        }
    }
    drain();
    std::unique_lock lock(shared->mu);
    shared->closed = true;
    shared->cv.wait(lock, [&] { return shared->running == 0; });
    if (shared->error) std::rethrow_exception(shared->error);
}

void ThreadPool::start_worker() {
    // Counted only once it runs: the new thread waits for `mu_`, which the caller holds.
    starter_([this] { worker_loop(); });
    ++threads_;
}

void ThreadPool::worker_loop() {
    // A task that overflows its stack still leaves a crash report.
    ensure_signal_stack();
    current_pool = this;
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
