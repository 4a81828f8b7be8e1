/*
 * Writes book and chapter records to an in-memory SQLite library, reads them back and compares,
 * which shows the values the row layer fills in, those it keeps from the first write and those it
 * works out on reading. The chapter tests store a book before its chapters. The lighter chapter
 * readers are checked against the full one, and the book's totals against the chapters stored for
 * it. The last part needs no database: it takes chapters through JSON in both directions and into
 * summaries.
 */
#include <gtest/gtest.h>

#include "epub-core/src/text.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/settings.hpp"
#include "store_test_util.hpp"

namespace kordo::store {
namespace {

using testing::migrated_memory_db;
using testing::sample_book;

TEST(BookRows, RoundTripWithSubstitutions) {
    Connection c = migrated_memory_db();
    Book b = sample_book();
    // The ideographic space is the three bytes E3 80 80 in UTF-8, so a check for ASCII blanks
    // alone would take this for a real notice. The default expected below shows that it counts as
    // empty.
    b.rights = "\xE3\x80\x80\xE3\x80\x80";  // only full-width spaces
    b.isbn = "978-7";
    b.series_name = "系列";
    b.cover_asset_id = "cov";
    b.extra_css = "p{}";
    ASSERT_TRUE(upsert_book_row(c, b));
    EXPECT_EQ(b.rights, "\xE3\x80\x80\xE3\x80\x80");  // the caller's record is untouched
    EXPECT_FALSE(b.category);

    auto loaded = load_book(c, "b1");
    // load_book nests two answers: the outer result fails on a database error, the inner optional
    // is empty when no such book exists. Both need testing before the double dereference.
    ASSERT_TRUE(loaded && *loaded);
    Book expect = b;
    expect.rights = default_rights_notice();
    expect.category = "其他";
    expect.series_position = 1;
    EXPECT_EQ(**loaded, expect);

    std::string json = book_to_json(**loaded);
    const char* keys[] = {"id",        "title",       "author",      "description",   "language",
                          "identifier", "isbn",       "publisher",   "pubdate",       "subject",
                          "category",  "rights",      "source",      "coverage",      "relation",
                          "format",    "contributor", "seriesName",  "seriesPosition", "status",
                          "readingMinutes", "wordCount", "coverAssetId", "thumbnailAssetId", "templateId",
                          "extraCss",  "typography",  "createdAt",   "updatedAt"};
    // Each search starts where the previous key was found, so the loop checks the order of the
    // keys as well as their presence.
    std::size_t pos = 0;
    for (const char* k : keys) {
        auto at = json.find(std::string("\"") + k + "\":", pos);
        ASSERT_NE(at, std::string::npos) << k;
        pos = at;
    }
    EXPECT_NE(json.find(R"("publisher":null)"), std::string::npos);

    // Text between surrounding spaces stays as given.
    b.rights = "  版权所有  ";
    // An emptied optional has to clear the stored column, while created_at keeps the value from
    // the first write even when the record brings another.
    b.cover_asset_id.reset();
    b.created_at = "changed";
    ASSERT_TRUE(upsert_book_row(c, b));
    auto again = **load_book(c, "b1");
    EXPECT_EQ(again.rights, "  版权所有  ");
    EXPECT_FALSE(again.cover_asset_id);
    EXPECT_EQ(again.created_at, "2026-01-01T00:00:00Z");

    EXPECT_EQ(*load_book(c, "missing"), std::nullopt);
}

TEST(BookRows, ComputedStatusTypographyFallbackAndNullCss) {
    Connection c = migrated_memory_db();
    ASSERT_TRUE(upsert_book_row(c, sample_book("b1")));
    ASSERT_TRUE(c.execute("UPDATE books SET typography_json = 'not json' WHERE id = 'b1'"));
    auto export_row = [&](const char* format, const char* status) {
        ASSERT_TRUE(c.execute("INSERT INTO exports (id, book_id, format, path, status, created_at) VALUES "
                              "(?1, 'b1', ?2, '/x', ?3, 'n')",
                              core::new_uuid_v4(), format, status));
    };
    export_row("epub_apple", "queued");
    EXPECT_EQ((*load_book(c, "b1"))->status, "draft");
    // Nothing writes the book's own status between the two reads; the finished export alone turns
    // "draft" into "converted", and the odd letter case of its format does not prevent that.
    export_row("EPUB_apple", "done");
    auto b = **load_book(c, "b1");
    EXPECT_EQ(b.status, "converted");
    EXPECT_EQ(b.typography, core::typography_default());
}

// A stored style that the row written back would lose something of is kept,
// exactly, as a setting before the write; one that reads whole is not.
TEST(BookRows, WritingBackKeepsACopyOfAStyleThatDidNotReadWhole) {
    struct Case {
        const char* stored;
        bool copied;
    };
    const std::string own = core::typography_to_json(core::typography_default());
    // What counts as not whole: text that is no JSON, a size that is not a number, a document cut
    // off midway, and the texture value "linen". A lone fontSize is whole, because fields left out
    // are not a loss.
    const Case cases[] = {
        {"not json", true},
        {R"({"fontSize":"大","lineHeight":2})", true},
        {R"({"fontSize":18,"lineHei)", true},
        {R"({"fontSize":18,"paperTexture":"linen"})", true},
        {R"({"fontSize":18})", false},
        {own.c_str(), false},
    };
    for (const auto& k : cases) {
        Connection c = migrated_memory_db();
        ASSERT_TRUE(upsert_book_row(c, sample_book("b1")));
        ASSERT_TRUE(c.execute("UPDATE books SET typography_json = ?1 WHERE id = 'b1'", k.stored));
        Book b = **load_book(c, "b1");
        b.title = "改过的书名";
        // The record in b no longer holds the original style text, so this write has to look at
        // the row it is about to replace and set the old text aside first.
        ASSERT_TRUE(upsert_book_row(c, b));
        auto copy = read_setting(c, std::string(UNREADABLE_TYPOGRAPHY_KEY_PREFIX) + "b1");
        ASSERT_TRUE(copy);
        if (k.copied) {
            ASSERT_TRUE(*copy) << k.stored;
            // Settings hold JSON, so the copy is the old text wrapped as a JSON string and must be
            // parsed before it can equal the stored bytes.
            EXPECT_EQ(core::json::parse(**copy)->string, k.stored);
        } else {
            EXPECT_FALSE(*copy) << k.stored;
        }
        EXPECT_EQ((*load_book(c, "b1"))->title, "改过的书名");
    }
}

TEST(BookRows, NullExtraCssReadsEmpty) {
    // Older libraries could hold NULL here before the column had its default.
    auto conn = Connection::open_memory();
    ASSERT_TRUE(conn->exec_batch("CREATE TABLE books (id TEXT PRIMARY KEY, title TEXT NOT NULL, author TEXT NOT "
                                 "NULL, description TEXT NOT NULL DEFAULT '', language TEXT NOT NULL DEFAULT 'zh-CN', "
                                 "identifier TEXT NOT NULL DEFAULT '', isbn TEXT, publisher TEXT, pubdate TEXT, "
                                 "subject TEXT, rights TEXT, source TEXT, coverage TEXT, relation TEXT, format TEXT, "
                                 "contributor TEXT, series_name TEXT, series_position INTEGER, "
                                 "status TEXT NOT NULL DEFAULT 'draft', reading_minutes INTEGER NOT NULL DEFAULT 0, "
                                 "word_count INTEGER NOT NULL DEFAULT 0, cover_asset_id TEXT, "
                                 "thumbnail_asset_id TEXT, template_id TEXT, extra_css TEXT, "
                                 "typography_json TEXT NOT NULL DEFAULT '{}', "
                                 "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
                                 "INSERT INTO books (id, title, author, created_at, updated_at) VALUES "
                                 "('b1','t','a','c','u');"));
    // The insert names no extra_css and the column has no default, so the row holds NULL.
    // Migration must run before load_book, which also reads columns such as category that this
    // table lacks.
    ASSERT_TRUE(migrate_library(*conn));
    auto b = load_book(*conn, "b1");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ((*b)->extra_css, "");
}

Chapter make_chapter(std::string id, std::int64_t sort, std::string text, std::string book = "b1") {
    Chapter ch;
    ch.id = std::move(id);
    ch.book_id = std::move(book);
    ch.sort_no = sort;
    ch.title = "t";
    ch.content_text = std::move(text);
    ch.content_html = "<p>" + ch.content_text + "</p>";
    ch.word_count = static_cast<std::int64_t>(core::count_words(ch.content_text));
    ch.created_at = "2026-01-01T00:00:00Z";
    ch.updated_at = "2026-01-01T00:00:00Z";
    return ch;
}

TEST(ChapterRows, UpsertKeepsBookAndCreationAndOrdersBySort) {
    Connection c = migrated_memory_db();
    ASSERT_TRUE(upsert_book_row(c, sample_book("b1")));
    ASSERT_TRUE(upsert_book_row(c, sample_book("b2")));
    ASSERT_TRUE(upsert_chapter_row(c, make_chapter("c1", 5, "x")));
    ASSERT_TRUE(upsert_chapter_row(c, make_chapter("c2", -1, "y")));
    ASSERT_TRUE(upsert_chapter_row(c, make_chapter("other", 0, "z", "b2")));

    // The id exists already, so this is an update: the parent and text change, but the row stays
    // in b1 with its first creation time although the record names b2.
    Chapter moved = make_chapter("c1", 7, "new", "b2");
    moved.created_at = "later";
    moved.parent_id = "c2";
    ASSERT_TRUE(upsert_chapter_row(c, moved));
    auto got = **load_chapter(c, "c1");
    EXPECT_EQ(got.book_id, "b1");
    EXPECT_EQ(got.created_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(got.parent_id, "c2");
    EXPECT_EQ(got.content_text, "new");

    auto all = *load_chapters(c, "b1");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "c2");
    EXPECT_EQ(all[1].id, "c1");
    EXPECT_EQ(*load_chapter(c, "none"), std::nullopt);
    // Forty characters reach exactly to the end of "parentId":null, so a missing parent must be
    // written as null and not left out.
    EXPECT_EQ(chapter_to_json(all[0]).substr(0, 40), R"({"id":"c2","bookId":"b1","parentId":null)");
}

// The chapter list and the places are read without the texts, and say what
// the whole rows say: the same chapters, order and fields, a picture known
// byte for byte ("<IMG" and an escaped "&lt;img" are none; one after a NUL or
// far into a long text is one).
TEST(ChapterRows, ListAndPlacesReadWithoutTextsAsTheWholeRows) {
    Connection c = migrated_memory_db();
    ASSERT_TRUE(upsert_book_row(c, sample_book("b1")));
    ASSERT_TRUE(upsert_book_row(c, sample_book("b2")));
    const std::string long_text(200000, 'x');
    // The fourth string has an explicit length to keep its NUL: three bytes for the character, one
    // NUL, six for the tag and the literal's own closing NUL make 11.
    const std::string htmls[] = {"<p>a<img src=\"p.png\"/></p>", "<IMG src=x>", "&lt;img",
                                 std::string("\xE5\xAD\x97\0<img/>", 11), long_text + "<img/>", ""};
    // Counts down, so c0 gets 9 and c5 gets 4: sort order is the reverse of the order of
    // insertion, and a query that forgot to sort would fail.
    std::int64_t sort = 9;
    for (std::size_t i = 0; i < std::size(htmls); ++i) {
        Chapter ch = make_chapter("c" + std::to_string(i), sort--, "text " + std::to_string(i));
        ch.content_html = htmls[i];
        if (i == 2) ch.parent_id = "c1";
        ASSERT_TRUE(upsert_chapter_row(c, ch));
    }
    ASSERT_TRUE(upsert_chapter_row(c, make_chapter("elsewhere", 1, "<img>", "b2")));
    ASSERT_TRUE(upsert_chapter_row(c, make_chapter("hidden", 1, "<img>")));
    // The row in hidden_chapters is what takes this chapter out of the lists; without it b1 would
    // have seven chapters and not six.
    ASSERT_TRUE(c.execute("INSERT INTO hidden_chapters (chapter_id, set_id, kind) VALUES ('hidden', 's', 'k')"));

    const std::vector<Chapter> whole = *load_chapters(c, "b1");
    ASSERT_EQ(whole.size(), std::size(htmls));
    const std::vector<ChapterSummary> list = *load_chapter_summaries(c, "b1");
    EXPECT_EQ(list, chapter_summaries(whole));
    const std::vector<bool> pictures = {false, true, true, false, false, true};  // in sort order: c5 first
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].has_image, pictures[i]) << list[i].id;

    for (const auto& places : {*load_chapter_places(c, "b1"), *load_chapter_places_in_order(c, "b1")}) {
        ASSERT_EQ(places.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            Chapter bare = whole[i];
            bare.content_html.clear();
            bare.content_text.clear();
            EXPECT_EQ(places[i], bare);
        }
    }
}

TEST(ChapterRows, RefreshBookStatsRounding) {
    struct Case {
        int words;
        std::int64_t minutes;
    };
    // The cases fit 400 words a minute, rounded half up: 599 / 400 is 1.4975 and gives 1, 600 /
    // 400 is 1.5 and gives 2, 1000 / 400 is 2.5 and gives 3. Zero words store no chapter, so the
    // sum over no rows must come out as 0.
    for (Case k : {Case{0, 0}, Case{200, 1}, Case{599, 1}, Case{600, 2}, Case{1000, 3}, Case{1199, 3}}) {
        Connection c = migrated_memory_db();
        ASSERT_TRUE(upsert_book_row(c, sample_book("b1")));
        if (k.words > 0) {
            std::string text;
            for (int i = 0; i < k.words; ++i) text += "字";
            ASSERT_TRUE(upsert_chapter_row(c, make_chapter("c1", 1, text)));
        }
        auto total = refresh_book_stats(c, "b1");
        ASSERT_TRUE(total);
        EXPECT_EQ(*total, k.words);
        auto b = **load_book(c, "b1");
        EXPECT_EQ(b.reading_minutes, k.minutes) << k.words;
        EXPECT_EQ(b.word_count, k.words);
        EXPECT_NE(b.updated_at, "2026-01-01T00:00:00Z");
    }
}

TEST(ChapterRows, StoredCountsAboveZeroButNoWordsGiveOneMinute) {
    Connection c = migrated_memory_db();
    ASSERT_TRUE(upsert_book_row(c, sample_book("b1")));
    Chapter ch = make_chapter("c1", 1, "...");
    // 3 / 400 would round to 0, so the one minute comes from a lower bound for totals above zero.
    // The stored count is used as it stands, though the text has no words.
    ch.word_count = 3;
    ASSERT_TRUE(upsert_chapter_row(c, ch));
    EXPECT_EQ(*refresh_book_stats(c, "b1"), 3);
    EXPECT_EQ((*load_book(c, "b1"))->reading_minutes, 1);
    // A missing book is not an error.
    EXPECT_EQ(*refresh_book_stats(c, "nobody"), 0);
}

}  // namespace
}  // namespace kordo::store

namespace kordo::store {
namespace {

TEST(ChapterJson, SnapshotFormsAndSummaries) {
    auto minimal = chapter_from_json(*core::json::parse(R"({"id":"c","bookId":"b","sortNo":3,"title":"t","x":[1]})"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->level, 1);
    EXPECT_EQ(minimal->parent_id, std::nullopt);
    EXPECT_EQ(minimal->created_at, "");

    auto fail_of = [](const char* text) { return chapter_from_json(*core::json::parse(text)).error(); };
    EXPECT_EQ(fail_of(R"({"id":"c","bookId":"b","title":"t"})"), "missing field `sortNo`");
    EXPECT_EQ(fail_of(R"({"id":"c","bookId":"b","sortNo":1,"title":"t","level":1.5})"),
              "invalid type: floating point `1.5`, expected i64");
    // The array form goes by position: id, book, parent, level, sort number, title. Five values
    // stop short of the required title; the six given below suffice and the rest take defaults.
    EXPECT_EQ(fail_of(R"(["c","b",null,1,2])"), "invalid length 5, expected struct Chapter with 12 elements");
    EXPECT_EQ(fail_of(R"(7)"), "invalid type: integer `7`, expected struct Chapter");
    auto arr = chapter_from_json(*core::json::parse(R"(["c","b","p",2,9,"t"])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->parent_id, "p");
    // The written form reads back the same.
    Chapter full = *arr;
    full.content_html = "<p>x<img src=\"a\"/></p>";
    full.checksum = "abc";
    EXPECT_EQ(*chapter_from_json(*core::json::parse(chapter_to_json(full))), full);

    Chapter upper = full;
    upper.content_html = "<IMG src=x>&lt;img";
    auto sums = chapter_summaries({full, upper});
    EXPECT_TRUE(sums[0].has_image);
    EXPECT_FALSE(sums[1].has_image);
    core::json::Writer w;
    write_chapter_summaries(w, {sums[0]});
    EXPECT_EQ(w.str(),
              R"([{"id":"c","bookId":"b","parentId":"p","level":2,"sortNo":9,"title":"t","wordCount":0,"hasImage":true,"updatedAt":""}])");
}

}  // namespace
}  // namespace kordo::store
