#pragma once
// EPUBCheck on the EPUBs the tests export.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "epub-core/tests/epub_test_util.hpp"

namespace kordo::app::testing {

// EPUBCheck from Debian on the files named, in one Java start (its own
// command line takes one file per start, and each start takes seconds).
// Answers its report; `passed` when it found no error in any of them.
struct EpubCheckReport {
    bool passed = false;
    std::string output;
};

inline EpubCheckReport epubcheck(const std::vector<std::filesystem::path>& epubs) {
    const std::filesystem::path many = std::filesystem::path(KORDO_TEST_FIXTURES).parent_path() / "tools/EpubCheckMany.java";
    // The quick compiler alone and one collector thread: a check of a few
    // files ends before the optimising compiler pays off, and its threads
    // took three times the CPU of the check on a machine busy with other tests.
    std::string command = "java -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -cp /usr/share/java/epubcheck.jar '" +
                          many.string() + "'";
    for (const auto& p : epubs) command += " '" + p.string() + "'";
    command += " 2>&1";
    EpubCheckReport report;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return report;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) report.output.append(buf, n);
    const int status = ::pclose(pipe);
    report.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !kordo::testing::contains(report.output, "ERROR(") &&
                    !kordo::testing::contains(report.output, "FATAL(");
    for (const auto& p : epubs) report.passed = report.passed && kordo::testing::contains(report.output, "=== " + p.string());
    return report;
}

}  // namespace kordo::app::testing
