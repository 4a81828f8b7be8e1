#pragma once
// A job on a named thread of its own whose single reply the caller awaits for
// a bounded time. When the wait runs out the caller goes on and the thread is
// left to finish alone; its late reply is dropped.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <expected>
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

// Runs `job()` (returning T) on a thread named `name` and waits for its value
// for at most `wait`, or until `stop` is requested. `start_error` receives the
// system's text when the thread cannot be started.
template <class T, class Job>
std::pair<WaitEnd, std::optional<T>> run_on_worker(const char* name, std::chrono::seconds wait, Job job,
                                                   std::string* start_error = nullptr, std::stop_token stop = {}) {
    auto channel = std::make_shared<ReplyChannel<T>>();
    try {
        std::thread worker([channel, name, job = std::move(job)]() mutable {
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
    const bool closed = channel->cv.wait_for(lock, stop, wait, [&] { return channel->closed; });
    if (!closed && stop.stop_requested()) return {WaitEnd::Stopped, std::nullopt};
    if (!closed || !channel->value) return {WaitEnd::TimedOut, std::nullopt};
    return {WaitEnd::Replied, std::move(channel->value)};
}

}  // namespace kordo::pdf
