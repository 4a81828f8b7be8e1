#pragma once
// Shared pieces of the black-box document import tests: the progress events a
// call sent, and a library fixture that counts rows.

#include <iconv.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {

// The text in an encoding of iconv's.
inline std::string encoded(std::string_view utf8, const char* encoding) {
    iconv_t cd = ::iconv_open(encoding, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string in(utf8);
    std::string out(in.size() * 2 + 16, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t src_left = in.size();
    std::size_t dst_left = out.size();
    EXPECT_NE(::iconv(cd, &src, &src_left, &dst, &dst_left), static_cast<std::size_t>(-1));
    ::iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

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

// Exports the book as an EPUB to out/<name>.epub in the sandbox and adds
// the file to `written`; a failed export fails the test.
inline void export_epub_into(const Sandbox& box, const std::string& book, const std::string& name,
                             std::vector<std::filesystem::path>& written) {
    const std::filesystem::path out = box.dir() / "out" / (name + ".epub");
    std::filesystem::create_directories(out.parent_path());
    auto e = box.invoke("export_epub", R"({"bookId":")" + book + R"(","outPath":)" + q(out.string()) + "}");
    ASSERT_EQ(e.exit_code, 0) << e.out << e.err;
    written.push_back(out);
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
