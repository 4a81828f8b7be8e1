#pragma once
// A job on a named thread of its own whose single reply the caller awaits for
// a bounded time. When the wait runs out the caller goes on and the thread is
// left to finish alone; its late reply is dropped.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kordo::pdf {

template <class T>
struct ReplyChannel {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<T> value;
    bool closed = false;  // the job ended, with or without a reply
};

enum class WaitEnd { Replied, TimedOut, StartFailed, Stopped };

// The names of the job threads. Linux keeps 15 bytes of a thread's name and
// refuses a longer one.
inline constexpr char PDF_EXPORT_THREAD[] = "kordo-pdf-print";
inline constexpr char BOOK_PRINT_THREAD[] = "kordo-printbook";
inline constexpr char FILE_PRINT_THREAD[] = "kordo-printfile";

// Runs `job()` (returning T) on a thread named `name` and waits for its value
// for at most `wait`, or until `stop` is requested. `start_error` receives the
// system's text when the thread cannot be started; `tick` is called on the
// waiting thread about once a second while it waits.
template <class T, std::size_t N, class Job>
std::pair<WaitEnd, std::optional<T>> run_on_worker(const char (&name)[N], std::chrono::seconds wait, Job job,
                                                   std::string* start_error = nullptr, std::stop_token stop = {},
                                                   const std::function<void()>& tick = {}) {
    static_assert(N <= 16, "a thread name holds 15 bytes at most");
    auto channel = std::make_shared<ReplyChannel<T>>();
    try {
        std::thread worker([channel, name = static_cast<const char*>(name), job = std::move(job)]() mutable {
            ::pthread_setname_np(::pthread_self(), name);
            T out = job();
            std::lock_guard lock(channel->m);
            channel->value = std::move(out);
            channel->closed = true;
            channel->cv.notify_all();
        });
        worker.detach();
    } catch (const std::system_error& e) {
        if (start_error) *start_error = e.what();
        return {WaitEnd::StartFailed, std::nullopt};
    }
    std::unique_lock lock(channel->m);
    const auto until = std::chrono::steady_clock::now() + wait;
    bool closed = false;
    while (!closed && !stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        const auto slice = std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                          std::chrono::seconds(1));
        closed = channel->cv.wait_for(lock, stop, slice, [&] { return channel->closed; });
        if (!closed && tick) {
            lock.unlock();
            tick();
            lock.lock();
        }
    }
    if (!closed && stop.stop_requested()) return {WaitEnd::Stopped, std::nullopt};
    if (!closed || !channel->value) return {WaitEnd::TimedOut, std::nullopt};
    return {WaitEnd::Replied, std::move(channel->value)};
}

}  // namespace kordo::pdf
