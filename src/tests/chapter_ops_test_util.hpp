#pragma once
// A chapter library whose chapters carry real bodies (text, word count and
// checksum derived as the editor stores them), for the merge, deletion,
// snapshot and drop-cap tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/text.hpp"
#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {

class ChapterOpsLibrary : public ChapterLibrary {
protected:
    // A chapter row with its text, word count and checksum derived from the
    // HTML; parent "" is top level, level 0 is 1 at the top level and 2 below.
    store::Chapter put(const std::string& book, const std::string& id, std::int64_t sort_no, const std::string& title,
                       const std::string& html, const std::string& parent = "", std::int64_t level = 0) const {
        store::Chapter c;
        c.id = id;
        c.book_id = book;
        if (!parent.empty()) c.parent_id = parent;
        c.level = level ? level : (parent.empty() ? 1 : 2);
        c.sort_no = sort_no;
        c.title = title;
        c.content_html = html;
        c.content_text = core::html_to_text(html);
        c.word_count = static_cast<std::int64_t>(core::count_words(c.content_text));
        c.checksum = core::sha256_hex(html);
        c.created_at = "2026-01-01T00:00:00Z";
        c.updated_at = "2026-01-01T00:00:00Z";
        auto conn = db();
        auto r = store::upsert_chapter_row(conn, c);
        EXPECT_TRUE(r) << r.error().message;
        return c;
    }

    // Brings the book's stored figures in line with its chapters.
    void refresh(const std::string& book) const {
        auto conn = db();
        auto r = store::refresh_book_stats(conn, book);
        ASSERT_TRUE(r) << r.error().message;
    }

    std::int64_t count_rows(const std::string& sql) const {
        auto conn = db();
        auto r = conn.query_row<std::int64_t>(sql, [](const store::Statement& s) { return s.int64(0); });
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : -1;
    }
};

// "id:sortNo:parent:level" of chapters in order.
inline std::vector<std::string> tree(const std::vector<store::Chapter>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) {
        out.push_back(c.id + ":" + std::to_string(c.sort_no) + ":" + c.parent_id.value_or("-") + ":" +
                      std::to_string(c.level));
    }
    return out;
}

// A JSON array of texts.
inline std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& s : items) out += (out.size() > 1 ? "," : "") + q(s);
    return out + "]";
}

// The string member `key` of a JSON object, "" when absent or not a string.
inline std::string str(const core::json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->is_string() ? m->string : std::string();
}

inline std::int64_t num(const core::json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    if (!m) return -1;
    return m->kind == core::json::Kind::Int ? m->int_value : static_cast<std::int64_t>(m->uint_value);
}

}  // namespace kordo::testing
