#include "epub-pdf/src/worker.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace kordo::pdf {
namespace {

// Each job thread carries its name (a name the system refuses leaves the
// thread unnamed).
TEST(JobWorker, ThreadsCarryTheirNames) {
    const auto own_name = [] {
        char buf[16] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        return std::string(buf);
    };
    auto [end, name] = run_on_worker<std::string>(PDF_EXPORT_THREAD, std::chrono::seconds(10), own_name);
    EXPECT_EQ(end, WaitEnd::Replied);
    EXPECT_EQ(name, "kordo-pdf-print");
    std::tie(end, name) = run_on_worker<std::string>(BOOK_PRINT_THREAD, std::chrono::seconds(10), own_name);
    EXPECT_EQ(name, "kordo-printbook");
    std::tie(end, name) = run_on_worker<std::string>(FILE_PRINT_THREAD, std::chrono::seconds(10), own_name);
    EXPECT_EQ(name, "kordo-printfile");
}

// The waiting side hears about once a second that the job is still running
// (the export's bar moves with it), and a stop ends the wait at once. The
// jobs end only when the test lets them, so that a slow machine changes
// only how long the test takes.
TEST(JobWorker, TicksWhileWaitingAndStopsAtOnce) {
    // A job that waits for two ticks: ticks come while it runs, and each
    // after a whole second of waiting.
    auto ticked = std::make_shared<std::atomic<int>>(0);
    const auto started = std::chrono::steady_clock::now();
    auto [end, value] = run_on_worker<int>(
        PDF_EXPORT_THREAD, std::chrono::seconds(60),
        [ticked] {
            while (ticked->load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return 7;
        },
        nullptr, {}, [&] { ++*ticked; });
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(end, WaitEnd::Replied);
    EXPECT_EQ(value, 7);
    EXPECT_GE(ticked->load(), 2);
    EXPECT_LE(ticked->load(), waited / std::chrono::seconds(1));

    // A job that never ends by itself: only the stop (asked at the first
    // tick) can end the wait, which then leaves the job running.
    auto finish = std::make_shared<std::atomic<bool>>(false);
    std::stop_source stop;
    std::tie(end, value) = run_on_worker<int>(
        PDF_EXPORT_THREAD, std::chrono::seconds(60),
        [finish] {
            while (!finish->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return 1;
        },
        nullptr, stop.get_token(), [&] { stop.request_stop(); });
    EXPECT_EQ(end, WaitEnd::Stopped);
    EXPECT_FALSE(value);
    finish->store(true);
}

}  // namespace
}  // namespace kordo::pdf
