// The main of every GoogleTest program. ctest runs a suite per process; a
// run in which a test was skipped (a missing tool, no root) and none failed
// exits with 77, which ctest reports as skipped rather than passed.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    const auto* unit = ::testing::UnitTest::GetInstance();
    // A filter that selects nothing is a mistake in the test list, not a pass.
    if (!GTEST_FLAG_GET(list_tests) && unit->test_to_run_count() == 0) {
        std::fputs("no test matches the filter\n", stderr);
        return 1;
    }
    if (rc == 0 && unit->skipped_test_count() > 0) return 77;
    return rc;
}
