#pragma once
// Black-box helpers for the book and picture commands: a sandboxed `kordo
// invoke`, direct access to its library for arranging rows, and tiny picture
// fixtures: real pictures, made distinct by bytes after their end.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/json.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-store/src/db.hpp"
#include "src/tests/invoke_util.hpp"

namespace kordo::app::testing {

namespace fs = std::filesystem;
namespace json = core::json;
using kordo::testing::InvokeResult;
using kordo::testing::Sandbox;

using ByteVec = std::vector<std::uint8_t>;

// The magic bytes of a type, then `salt`, padded with zeros to `size` bytes.
inline ByteVec picture(std::string_view magic, std::string_view salt = "", std::size_t size = 24) {
    ByteVec out(magic.begin(), magic.end());
    out.insert(out.end(), salt.begin(), salt.end());
    while (out.size() < size) out.push_back(0);
    return out;
}
// Padded with zeros to a multiple of four bytes, as Kindle records hold them,
// so that a record reads back as the very picture.
inline ByteVec padded_picture(std::string_view picture_bytes, std::string_view salt) {
    ByteVec out = picture(picture_bytes, salt, 0);
    out.resize((out.size() + 3) / 4 * 4);
    return out;
}
inline ByteVec png(std::string_view salt = "") { return padded_picture(kordo::testing::PNG_3X2, salt); }
inline ByteVec jpeg(std::string_view salt = "") { return padded_picture(kordo::testing::JPEG_3X2, salt); }

inline std::string bytes_json(const ByteVec& b) {
    std::string out = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(b[i]);
    }
    return out + "]";
}

inline std::string as_string(const ByteVec& b) { return std::string(b.begin(), b.end()); }

inline std::string sha12(const ByteVec& b) { return core::sha256_hex(std::span<const std::uint8_t>(b)).substr(0, 12); }

// Text of a string member ("" when absent or not a string).
inline std::string str(const json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->is_string() ? m->string : std::string();
}

// A sandbox with a library, and the calls the tests make most.
class Library {
public:
    Sandbox box{Sandbox::Run::in_process};

    InvokeResult call(std::string_view name, const std::string& args = "{}") const { return box.invoke(name, args); }

    // Runs a call that must succeed and answers its JSON.
    json::Value ok(std::string_view name, const std::string& args = "{}") const {
        auto r = call(name, args);
        EXPECT_EQ(r.exit_code, 0) << name << " " << args << " -> " << r.out << r.err;
        return r.json();
    }

    std::string create_book(std::string_view title = "书") const {
        return str(ok("create_book", R"({"input":{"title":)" + json::quote(title) + "}}"), "id");
    }

    fs::path books() const { return box.data_dir() / "books"; }

    // The sandbox's library, for arranging and inspecting rows between calls.
    store::Connection db() const {
        auto c = store::Connection::open(box.data_dir() / "library.db");
        EXPECT_TRUE(c);
        (void)c->exec_batch("PRAGMA foreign_keys = ON;");
        return std::move(*c);
    }
    template <class... A>
    void exec(std::string_view sql, const A&... args) const {
        auto c = db();
        auto r = c.execute(sql, args...);
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }
    template <class... A>
    std::int64_t count(std::string_view sql, const A&... args) const {
        auto c = db();
        auto r = c.query_row<std::int64_t>(sql, [](const store::Statement& s) { return s.int64(0); }, args...);
        EXPECT_TRUE(r) << sql;
        return r && *r ? **r : -1;
    }
};

// A failing call and its exact answer.
struct Refusal {
    std::string command, args, answer;
};

inline void expect_refusals(const Library& lib, std::span<const Refusal> cases) {
    for (const auto& c : cases) {
        auto r = lib.call(c.command, c.args);
        EXPECT_EQ(r.exit_code, 1) << c.command << " " << c.args;
        EXPECT_EQ(r.out, c.answer) << c.command << " " << c.args;
    }
}

}  // namespace kordo::app::testing
