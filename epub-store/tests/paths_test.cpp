/*
 * Pins down which strings may become part of a path under the data folder: a single segment, a
 * relative path of such segments joined by "/", and the book folder built from an id, which is
 * nullopt for an id that fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "epub-store/src/paths.hpp"

namespace kordo::store {
namespace {

TEST(Paths, PlainSegments) {
    struct Case {
        // Held as std::string so a case can carry a NUL: given the length 3, "a\0b" is not cut to
        // "a".
        std::string s;
        bool plain;
    };
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"书", true},
        {"a.b", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"/abs", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plain_segment(c.s), c.plain) << c.s;
}

TEST(Paths, RelativePathsStayInside) {
    EXPECT_TRUE(is_plain_relative_path("assets/img-0123456789ab.png"));
    EXPECT_TRUE(is_plain_relative_path("x"));
    for (const char* bad : {"", "/etc/passwd", "assets/../../x", "assets//x", "assets/", "./x", "a\\..\\b"}) {
        EXPECT_FALSE(is_plain_relative_path(bad)) << bad;
    }
}

TEST(Paths, BookDirRefusesHostileIds) {
    const std::filesystem::path books = "/data/books";
    EXPECT_EQ(book_dir(books, "b1"), books / "b1");
    EXPECT_EQ(book_dir(books, "../x"), std::nullopt);
    EXPECT_EQ(book_dir(books, ".."), std::nullopt);
    EXPECT_EQ(book_dir(books, ""), std::nullopt);
}

}  // namespace
}  // namespace kordo::store
