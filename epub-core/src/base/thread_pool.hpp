#pragma once
// The asynchronous runtime: detached tasks on worker threads. Commands may
// block a worker for a long time (OCR runs, downloads, mail), so the pool grows
// a new worker whenever a task arrives and none is idle, and idle workers above
// the core count leave after a while.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace kordo::core {

class ThreadPool {
public:
    // Starts a detached thread running the body; throws (std::system_error,
    // std::bad_alloc) when the system has no room for another thread.
    using ThreadStarter = std::function<void(std::function<void()>)>;

    explicit ThreadPool(std::size_t core_threads = 4, std::size_t max_threads = 256, ThreadStarter starter = {});
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs the task on a worker; nothing waits for it. When no new worker can
    // start and none is idle, a worker of this pool runs the task itself
    // before spawn returns (it may be about to wait for it, and the busy
    // workers may be waiting for it in turn); any other thread leaves it to a
    // worker that is there, and with no worker at all the task is dropped and
    // the failure thrown.
    void spawn(std::function<void()> task);

    // Like spawn, but the calling thread runs the task itself rather than see
    // it dropped.
    void spawn_or_run(std::function<void()> task);

    // The process-wide runtime, created on first use.
    static ThreadPool& global();

    std::size_t thread_count() const;

    // Runs fn(0) … fn(n - 1) on the calling thread and at most `workers` - 1
    // tasks of this pool, and returns when every call has returned. The first
    // exception a call throws is thrown here once all have ended. Helpers that
    // cannot be started leave their share to the calling thread; one that
    // starts only after the return touches nothing of the caller's.
    void for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t workers);

private:
    bool offer(std::function<void()>& task, std::exception_ptr& failure);
    void worker_loop();
    void start_worker();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t core_threads_;
    std::size_t max_threads_;
    ThreadStarter starter_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Starts a detached thread running the body; throws std::system_error when
// the system has no room for another thread (a full process table, a
// container's task limit, no memory for its stack).
void start_detached(std::function<void()> body);

// While one lives, every start_detached of the process fails as it does when
// the system has no room for a thread: for tests of what work does then.
class FailingThreadStarts {
public:
    FailingThreadStarts();
    ~FailingThreadStarts();
    FailingThreadStarts(const FailingThreadStarts&) = delete;
    FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;
};

}  // namespace kordo::core
