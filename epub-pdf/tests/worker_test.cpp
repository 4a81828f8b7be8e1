#include "epub-pdf/src/worker.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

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

}  // namespace
}  // namespace kordo::pdf
