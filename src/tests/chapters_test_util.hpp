#pragma once
// A sandboxed library with books laid out directly in its database, for the
// black-box chapter command tests: calls go through `kordo invoke`, and the
// library is read back straight from library.db.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-store/src/books.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/db.hpp"
#include "src/tests/invoke_util.hpp"

namespace kordo::testing {

inline std::string q(std::string_view s) { return core::json::quote(s); }

// The "id" of each element of an answer that is a chapter list.
inline std::vector<std::string> answer_ids(const InvokeResult& r) {
    std::vector<std::string> out;
    for (const auto& item : r.json().array) {
        const auto* id = item.find("id");
        out.push_back(id ? id->string : "");
    }
    return out;
}

class ChapterLibrary : public ::testing::Test {
protected:
    // Calls run in the test's process unless a test needs a real one.
    explicit ChapterLibrary(Sandbox::Run run = Sandbox::Run::in_process) : box(run) {}

    Sandbox box;

    void SetUp() override {
        // The first call runs the set-up hook, which makes the library.
        auto r = box.invoke("search_chapters", R"({"query":" "})");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    store::Connection db() const {
        auto c = store::Connection::open(box.data_dir() / "library.db");
        EXPECT_TRUE(c) << c.error().message;
        auto fk = c->exec_batch("PRAGMA foreign_keys = ON;");
        EXPECT_TRUE(fk);
        return std::move(*c);
    }

    void add_book(const std::string& id, const std::string& title = "书") const {
        store::Book b;
        b.id = id;
        b.title = title;
        b.author = "作者";
        b.language = "zh-CN";
        b.identifier = "urn:uuid:" + id;
        b.status = "draft";
        b.typography = core::typography_default();
        b.created_at = "2026-01-01T00:00:00Z";
        b.updated_at = "2026-01-01T00:00:00Z";
        auto conn = db();
        auto r = store::upsert_book_row(conn, b);
        ASSERT_TRUE(r) << r.error().message;
    }

    // A chapter row as given; parent "" means top-level.
    void add_chapter(const std::string& book, const std::string& id, std::int64_t sort_no,
                     const std::string& parent = "", std::int64_t level = 0, const std::string& text = "") const {
        store::Chapter c;
        c.id = id;
        c.book_id = book;
        if (!parent.empty()) c.parent_id = parent;
        c.level = level ? level : (parent.empty() ? 1 : 2);
        c.sort_no = sort_no;
        c.title = id;
        c.content_html = text.empty() ? "" : "<p>" + text + "</p>";
        c.content_text = text;
        c.created_at = "2026-01-01T00:00:00Z";
        c.updated_at = "2026-01-01T00:00:00Z";
        auto conn = db();
        auto r = store::upsert_chapter_row(conn, c);
        ASSERT_TRUE(r) << r.error().message;
    }

    std::vector<store::Chapter> chapters(const std::string& book) const {
        auto conn = db();
        auto r = store::load_chapters(conn, book);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<store::Chapter>{};
    }

    store::Chapter chapter(const std::string& id) const {
        auto conn = db();
        auto r = store::load_chapter(conn, id);
        EXPECT_TRUE(r && *r) << "no chapter " << id;
        return r && *r ? **r : store::Chapter{};
    }

    store::Book book(const std::string& id) const {
        auto conn = db();
        auto r = store::load_book(conn, id);
        EXPECT_TRUE(r && *r) << "no book " << id;
        return r && *r ? **r : store::Book{};
    }

    // "id:sortNo" of the book's chapters in order.
    std::vector<std::string> layout(const std::string& book) const {
        std::vector<std::string> out;
        for (const auto& c : chapters(book)) out.push_back(c.id + ":" + std::to_string(c.sort_no));
        return out;
    }

    // Makes every write of chapter `id` fail, to show what a failed step leaves.
    void fail_writes_of(const std::string& id) const {
        auto conn = db();
        auto r = conn.exec_batch(
            "CREATE TRIGGER fail_update BEFORE UPDATE ON chapters WHEN NEW.id = " + sql_text(id) +
            " BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
        ASSERT_TRUE(r) << r.error().message;
    }

private:
    static std::string sql_text(const std::string& s) { return "'" + s + "'"; }  // test ids only
};

}  // namespace kordo::testing
