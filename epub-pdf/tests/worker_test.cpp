#include "epub-pdf/src/worker.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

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
// (the export's bar moves with it), and a stop ends the wait at once.
TEST(JobWorker, TicksWhileWaitingAndStopsAtOnce) {
    int ticks = 0;
    auto [end, value] = run_on_worker<int>(
        PDF_EXPORT_THREAD, std::chrono::seconds(10),
        [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            return 7;
        },
        nullptr, {}, [&] { ++ticks; });
    EXPECT_EQ(end, WaitEnd::Replied);
    EXPECT_EQ(value, 7);
    EXPECT_GE(ticks, 2);
    EXPECT_LE(ticks, 3);

    std::stop_source stop;
    const auto started = std::chrono::steady_clock::now();
    std::tie(end, value) = run_on_worker<int>(
        PDF_EXPORT_THREAD, std::chrono::seconds(10),
        [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            return 1;
        },
        nullptr, stop.get_token(), [&] { stop.request_stop(); });
    EXPECT_EQ(end, WaitEnd::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace kordo::pdf
