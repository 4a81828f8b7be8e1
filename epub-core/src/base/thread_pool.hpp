#pragma once
// The asynchronous runtime: detached tasks on worker threads. Commands may
// block a worker for a long time (OCR runs, downloads, mail), so the pool grows
// a new worker whenever a task arrives and none is idle, and idle workers above
// the core count leave after a while.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kordo::core {

class ThreadPool {
public:
    explicit ThreadPool(std::size_t core_threads = 4, std::size_t max_threads = 256);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs the task on a worker; nothing waits for it.
    void spawn(std::function<void()> task);

    // The process-wide runtime, created on first use.
    static ThreadPool& global();

    std::size_t thread_count() const;

    // Runs fn(0) … fn(n - 1) on the calling thread and at most `workers` - 1
    // tasks of this pool, and returns when every call has returned. The first
    // exception a call throws is thrown here once all have ended.
    void for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t workers);

private:
    void worker_loop();
    void start_worker();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t core_threads_;
    std::size_t max_threads_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace kordo::core
