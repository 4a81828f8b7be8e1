/*
 * Seeds a database and a book folder with fixed content for export tests, builds the JSON
 * arguments for a command and checks its reply. The constructor creates the book first, because
 * the chapter and asset helpers and the text query all bind its id from the `book` member. An
 * asset needs both a file under the book's folder and a row, and the cover link is set last, once
 * the row it names exists.
 */
#pragma once
// A library with one book arranged for the export tests: two top-level
// chapters with a nested one between them, a chapter image and a cover.

#include <gtest/gtest.h>

#include "src/tests/books_test_util.hpp"

namespace kordo::app::testing {

inline constexpr std::string_view T0 = "2024-01-01T00:00:00Z";

struct ExportLibrary : Library {
    std::string book;

    ExportLibrary() {
        book = create_book("导出<测试>");
        exec("UPDATE books SET author = ' 作者 ', description = '简介一\n简介二', extra_css = 'p{}' WHERE id = ?1", book);
        add_chapter("c1", 1, 1, std::nullopt, "第一章", "<p>第一章</p><p>正文<img src=\"assets/img-1.png\"/></p>",
                    "第一章\n正文\n");
        // Blank lines and spaces surround the title in the text, while the HTML paragraph holds 一节
        // and not the full title 第一节, so the two forms of this chapter open differently.
        add_chapter("c2", 2, 2, "c1", "第一节", "<p>一节</p>", "\n\n  第一节  \n\n一节");
        add_chapter("c3", 1, 3, std::nullopt, "第二章", "<p>二章</p>", "  \n第二章\n二章");
        add_asset("a1", "image", "assets/img-1.png", "image/png", as_string(png("img")), "2024-01-01T00:00:01Z");
        add_asset("a2", "cover", "assets/cover-1.jpg", "image/jpeg", as_string(jpeg("cover")), T0);
        exec("UPDATE books SET cover_asset_id = 'a2' WHERE id = ?1", book);
    }

    void add_chapter(std::string_view id, int level, int sort, std::optional<std::string> parent, std::string_view title,
                     std::string_view html, std::string_view text) const {
        exec("INSERT INTO chapters (id, book_id, parent_id, level, sort_no, title, content_html, content_text, "
             "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
             id, book, parent, level, sort, title, html, text, T0);
    }

    void add_asset(std::string_view id, std::string_view kind, std::string_view rel, std::string_view mime,
                   const std::string& content, std::string_view created) const {
        kordo::testing::write_file(books() / book / rel, content);
        // ?1 fills both id and sha256, so the hash column holds the asset's id and not a digest;
        // bytes is the real content size.
        exec("INSERT INTO assets (id, book_id, kind, rel_path, mime, bytes, sha256, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?1, ?7)",
             id, book, kind, rel, mime, static_cast<std::int64_t>(content.size()), created);
    }

    std::string text_of(std::string_view sql) const {
        auto c = db();
        auto r = c.query_row<std::string>(sql, [](const store::Statement& s) { return s.text(0); }, book);
        // EXPECT, because ASSERT needs a function returning void; an empty result at either level
        // reports the SQL and yields an empty string.
        EXPECT_TRUE(r && *r) << sql;
        return r && *r ? **r : std::string();
    }

    // `extra` is pasted in raw after outPath, so it has to begin with a comma, as in
    // ,"options":{}.
    std::string args(const fs::path& out, std::string_view extra = "") const {
        return R"({"bookId":")" + book + R"(","outPath":)" + json::quote(out.string()) + std::string(extra) + "}";
    }
};

// An export's payload: the four members in order, the file's size and path,
// the chapter count and no warnings.
inline void expect_clean_payload(const json::Value& answer, const fs::path& out, std::uint64_t chapters) {
    const auto* payload = answer.find("payload");
    // ASSERT leaves only this function, so the calling test carries on after a missing payload.
    ASSERT_NE(payload, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload->object) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "chapters", "path", "warnings"}));
    EXPECT_EQ(payload->find("bytes")->uint_value, fs::file_size(out));
    EXPECT_EQ(payload->find("chapters")->uint_value, chapters);
    EXPECT_EQ(str(*payload, "path"), out.string());
    EXPECT_TRUE(payload->find("warnings")->array.empty());
}

}  // namespace kordo::app::testing
