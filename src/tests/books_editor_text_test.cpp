// The export list, the reading-time estimate and the editor's text helpers.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/tests/books_test_util.hpp"

namespace kordo::app::testing {
namespace {

TEST(EditorText, Helpers) {
    Library lib;
    struct Case {
        const char* command;
        std::string args;
        std::string answer;
    };
    // The \r\n in these raw strings are JSON escapes, decoded by the command's parser and not by
    // C++. Answers are JSON text, so strings carry quotes and counts do not. "中文 word" counts as
    // 3: one for each Chinese character and one for the Latin word.
    const Case cases[] = {
        {"render_text_to_html", R"({"text":"a\r\n\r\n  b < c"})", R"("<p>a</p><p>b &lt; c</p>")"},
        {"render_text_to_html", R"({"text":"   "})", R"("")"},
        {"html_to_plain_text", R"({"html":"<p>甲 &amp; 乙</p><p>丙</p>"})", R"("甲 & 乙\n丙")"},
        {"count_text_words", R"({"text":"中文 word"})", "3"},
        {"count_text_words", R"({"text":""})", "0"},
        {"escape_html_text", R"({"text":"a&\"b'<>"})", R"("a&amp;&quot;b&apos;&lt;&gt;")"},
    };
    for (const auto& c : cases) {
        auto r = lib.call(c.command, c.args);
        EXPECT_EQ(r.exit_code, 0) << c.command << c.args;
        EXPECT_EQ(r.out, c.answer) << c.command << c.args;
    }
    // The wrong key is sent on purpose; the refusal names the required one, and it arrives in out
    // as a JSON string with exit code 1.
    auto missing = lib.call("escape_html_text", R"({"html":"x"})");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out,
              json::quote("invalid args `text` for command `escape_html_text`: command escape_html_text missing "
                          "required key text"));
}

std::string words(int n) {
    std::string s;
    // The space after each word also ends the text, so whatever is appended starts a new word.
    for (int i = 0; i < n; ++i) s += "w ";
    return s;
}

TEST(EditorText, EstimateReadingTimeRoundsUp) {
    Library lib;
    auto book_with = [&](std::vector<std::string> texts) {
        const std::string id = lib.create_book();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // word_count is stored as 0 in each row, so an estimate above one minute can only come
            // from counting content_text.
            lib.exec("INSERT INTO chapters (id, book_id, sort_no, title, content_text, word_count, created_at, "
                     "updated_at) VALUES (?1, ?2, ?3, 't', ?4, 0, 'c', 'u')",
                     core::new_uuid_v4(), id, static_cast<std::int64_t>(i), texts[i]);
        }
        return id;
    };
    struct Case {
        std::vector<std::string> texts;
        const char* minutes;
    };
    // The estimate is the word count divided by 400, rounded up, and at least 1: 400 words give 1,
    // 401 give 2 and 801 give 3. In the last case 399 words and "abcd" make 400, hence 1; a
    // separator between the chapters would make 401 and so 2.
    const Case cases[] = {
        {{}, "1"},
        {{"   "}, "1"},
        {{words(400)}, "1"},
        {{words(400), "x"}, "2"},
        {{words(800) + "x"}, "3"},
        // Chapters are joined without a separator: "ab" + "cd" is one word.
        {{words(399) + "ab", "cd"}, "1"},
    };
    for (const auto& c : cases) {
        const std::string id = book_with(c.texts);
        EXPECT_EQ(lib.call("estimate_reading_time", R"({"bookId":")" + id + R"("})").out, c.minutes)
            << c.texts.size();
    }
    // An unknown book gets the same minimum as an empty one.
    EXPECT_EQ(lib.call("estimate_reading_time", R"({"bookId":"nope"})").out, "1");
}

TEST(ExportList, NewestExistingFilesFirst) {
    Library lib;
    const std::string book = lib.create_book("导出书");
    const fs::path file = lib.box.dir() / "out.epub";
    // The file has to exist, because the list leaves out rows whose path leads nowhere.
    kordo::testing::write_file(file, "x");
    {
        auto c = lib.db();
        // The row for "no-such-book" would break the foreign key. SQLite keeps this setting per
        // connection, so it ends with this block and does not reach the commands called below.
        ASSERT_TRUE(c.exec_batch("PRAGMA foreign_keys = OFF;"));
        auto add = [&](const std::string& id, const std::string& book_id, const std::string& path,
                       std::optional<std::int64_t> bytes, const std::string& at) {
            auto r = c.execute("INSERT INTO exports (id, book_id, format, path, bytes, status, created_at) "
                               "VALUES (?1, ?2, 'epub', ?3, ?4, 'done', ?5)",
                               id, book_id, path, bytes, at);
            // A failed ASSERT inside the lambda returns from the lambda alone; the test itself
            // goes on to its later checks.
            ASSERT_TRUE(r) << r.error().message;
        };
        // 25 existing files, oldest first in time.
        for (int i = 0; i < 25; ++i) add(fmt::format("old{:02}", i), book, file.string(), 1, fmt::format("2026-01-{:02}", i + 1));
        // The newest: a gone book, a null size, and a missing file.
        add("orphan", "no-such-book", file.string(), std::nullopt, "2026-03-01");
        add("missing", book, (lib.box.dir() / "gone.epub").string(), 5, "2026-03-02");
    }

    auto all = lib.ok("list_exports");
    // Without a limit the list stops at 20: "orphan" and the 19 newest of the old rows. The row
    // with the missing file takes up no place.
    ASSERT_EQ(all.array.size(), 20u);
    // The expected text is parsed and printed again because its members are not written in the
    // printer's order. The null size and the title of the absent book must stay null, not turn
    // into 0 or "".
    EXPECT_EQ(json::to_string(all.array[0]),
              json::to_string(*json::parse(R"({"id":"orphan","bookId":"no-such-book","format":"epub","path":)" +
                                           json::quote(file.string()) +
                                           R"(,"bytes":null,"status":"done","createdAt":"2026-03-01","bookTitle":null,"madeHere":false})")));
    EXPECT_EQ(str(all.array[1], "id"), "old24");
    EXPECT_EQ(str(all.array[1], "bookTitle"), "导出书");
    // Index 1 is old24 and each step goes back one row, so index 19 is old06.
    EXPECT_EQ(str(all.array[19], "id"), "old06");

    EXPECT_EQ(lib.call("list_exports", R"({"limit":0})").out, "[]");
    EXPECT_EQ(lib.ok("list_exports", R"({"limit":null})").array.size(), 20u);
    // Of the 27 rows, 26 have a file: the 25 old ones and "orphan".
    EXPECT_EQ(lib.ok("list_exports", R"({"limit":100})").array.size(), 26u);
    for (const char* bad : {R"({"limit":-5})", R"({"limit":20.5})"}) {
        auto r = lib.call("list_exports", bad);
        EXPECT_EQ(r.exit_code, 1) << bad;
        // Just the start of the message is compared, which leaves the wording of the reason open.
        EXPECT_EQ(r.out.rfind("\"invalid args `limit` for command `list_exports`: ", 0), 0u) << r.out;
    }
}

// A record planted in the data folder, naming a file of the user's, is not
// one the push page may offer: only the program's own exports are marked so.
TEST(ExportList, OnlyExportsWrittenHereAreMarkedSo) {
    Library lib;
    const std::string book = lib.create_book("导出书");
    const fs::path made = lib.box.dir() / "made.txt";
    const fs::path secret = lib.box.dir() / "secret.txt";
    kordo::testing::write_file(secret, "the user's own");
    // A real export is run here, since a row written by SQL would not get the mark. The doubled
    // braces are fmt's escape for the literal ones of the JSON.
    auto r = lib.call("export_txt", fmt::format(R"({{"bookId":{},"outPath":{}}})", json::quote(book), json::quote(made.string())));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    {
        auto c = lib.db();
        // The row names an existing file, is "done" and has the latest date, so it is listed
        // first; madeHere alone sets it apart from the real export.
        ASSERT_TRUE(c.execute("INSERT INTO exports (id, book_id, format, path, status, created_at) "
                              "VALUES ('planted', ?1, 'txt', ?2, 'done', '2999-01-01T00:00:00Z')",
                              book, secret.string()));
    }
    auto all = lib.ok("list_exports");
    ASSERT_EQ(all.array.size(), 2u);
    EXPECT_EQ(str(all.array[0], "id"), "planted");
    EXPECT_FALSE(all.array[0].find("madeHere")->boolean);
    EXPECT_EQ(str(all.array[1], "path"), made.string());
    EXPECT_TRUE(all.array[1].find("madeHere")->boolean);
}

TEST(ExportList, ReadsOnlyTheNewestRows) {
    Library lib;
    const std::string book = lib.create_book();
    const fs::path file = lib.box.dir() / "out.txt";
    kordo::testing::write_file(file, "x");
    {
        auto c = lib.db();
        // The ids and times rise together, so e59 is the newest row and e00 to e09 are the last
        // ones a newest-first read reaches.
        for (int i = 0; i < 60; ++i) {
            // The 10 oldest rows name a file that exists; the 50 newest do not.
            const std::string path = i < 10 ? file.string() : (lib.box.dir() / "gone").string();
            auto r = c.execute("INSERT INTO exports (id, book_id, format, path, status, created_at) "
                               "VALUES (?1, ?2, 'txt', ?3, 'done', ?4)",
                               fmt::format("e{:02}", i), book, path, fmt::format("2026-01-01T00:00:{:02}Z", i));
            ASSERT_TRUE(r);
        }
    }
    // At three rows read per place, a limit of 5 covers e59 down to e45. Their file is gone, so
    // the list is empty although older rows would qualify.
    EXPECT_EQ(lib.call("list_exports", R"({"limit":5})").out, "[]");
    // 3 × 20 = 60 rows reach the existing ones.
    EXPECT_EQ(lib.ok("list_exports", R"({"limit":20})").array.size(), 10u);
}

}  // namespace
}  // namespace kordo::app::testing
