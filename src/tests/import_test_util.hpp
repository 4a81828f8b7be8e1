#pragma once
// Shared pieces of the black-box document import tests: the progress events a
// call sent, and a library fixture that counts rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {

// "phase current/total message" of each progress event.
inline std::vector<std::string> progress(const InvokeResult& r) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : r.events) {
        EXPECT_EQ(name, "task://progress");
        auto p = core::json::parse(payload);
        if (!p) continue;
        out.push_back(at(*p, "phase").string + " " + std::to_string(at(*p, "current").uint_value) + "/" +
                      std::to_string(at(*p, "total").uint_value) + " " + at(*p, "message").string);
    }
    return out;
}

class ImportLibrary : public ChapterLibrary {
protected:
    std::int64_t count(const std::string& sql) const {
        auto conn = db();
        auto n = conn.query_row<std::int64_t>(sql, [](const store::Statement& s) { return s.int64(0); });
        EXPECT_TRUE(n && *n);
        return n && *n ? **n : -1;
    }
};

}  // namespace kordo::testing
