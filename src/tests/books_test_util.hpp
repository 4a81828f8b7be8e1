#pragma once
// A library in a temporary data folder for the book and image tests, and tiny
// picture fixtures made of each type's magic bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-store/src/app_state.hpp"
#include "epub-store/src/db.hpp"
#include "epub-store/src/schema.hpp"

namespace kordo::app::testing {

// A data folder with a migrated library.db; removed when the test ends.
class TempLibrary {
public:
    TempLibrary() {
        root_ = std::filesystem::temp_directory_path() / ("kordo-books-" + core::new_uuid_v4());
        std::filesystem::create_directories(root_ / "books");
        auto conn = store::Connection::open(root_ / "library.db");
        EXPECT_TRUE(conn);
        auto m = store::migrate_library(*conn);
        EXPECT_TRUE(m) << m.error().message;
        state_ = std::make_unique<store::AppState>(root_, root_ / "library.db", root_ / "books", root_ / "exports",
                                                   root_ / "logs", std::nullopt, std::move(*conn));
    }
    ~TempLibrary() {
        state_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    store::AppState& state() { return *state_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path books() const { return root_ / "books"; }

    // Runs one statement directly on the library.
    template <class... A>
    void exec(std::string_view sql, const A&... args) {
        auto g = state_->conn.lock();
        ASSERT_TRUE(g);
        auto r = (*g)->execute(sql, args...);
        ASSERT_TRUE(r) << r.error().message;
    }
    // The first column of the first row as text ("" for none or NULL).
    template <class... A>
    std::string scalar(std::string_view sql, const A&... args) {
        auto g = state_->conn.lock();
        auto r = (*g)->query_row<std::string>(
            sql,
            [](const store::Statement& s) -> store::DbResult<std::string> {
                auto v = s.opt_text(0);
                if (!v) {
                    auto n = s.int64(0);
                    if (!n) return std::unexpected(n.error());
                    return std::to_string(*n);
                }
                return v->value_or("");
            },
            args...);
        return r && *r ? **r : std::string();
    }

private:
    std::filesystem::path root_;
    std::unique_ptr<store::AppState> state_;
};

using ByteVec = std::vector<std::uint8_t>;

// The magic bytes of a type followed by `salt` and padding to `size` bytes.
inline ByteVec picture(std::string_view magic, std::string_view salt = "", std::size_t size = 24) {
    ByteVec out(magic.begin(), magic.end());
    out.insert(out.end(), salt.begin(), salt.end());
    while (out.size() < size) out.push_back(0);
    return out;
}
inline ByteVec png(std::string_view salt = "") { return picture("\x89PNG\r\n\x1a\n", salt); }
inline ByteVec jpeg(std::string_view salt = "") { return picture("\xFF\xD8\xFF\xE0", salt); }
inline ByteVec gif(std::string_view salt = "") { return picture("GIF89a", salt); }
inline ByteVec webp(std::string_view salt = "") {
    ByteVec b = picture("RIFF\x10\0\0\0WEBPVP8 ", salt);
    return b;
}
inline ByteVec bmp(std::string_view salt = "") { return picture("BM", salt); }

inline void write_file(const std::filesystem::path& p, const ByteVec& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline ByteVec read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return ByteVec(std::istreambuf_iterator<char>(f), {});
}

}  // namespace kordo::app::testing
