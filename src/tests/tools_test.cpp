// tools_preview and tools_apply, black-box through `kordo invoke` on a library
// laid out before the first call.

#include <gtest/gtest.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/schema.hpp"
#include "epub-store/tests/store_test_util.hpp"
#include "src/tests/invoke_util.hpp"

namespace kordo::app {
namespace {

using store::Chapter;
using store::Connection;
using testing::Sandbox;

// U+3000, the ideographic space used for paragraph indents. It takes three bytes in UTF-8.
const std::string IDEO = "\u3000";

// Builds a row whose checksum and dates are recognisable placeholders, so that a test can tell
// whether a tool has written the chapter since.
Chapter make_chapter(std::string id, std::string book, std::int64_t sort_no, std::string title, std::string text,
                     std::string html) {
    Chapter c;
    c.id = std::move(id);
    c.book_id = std::move(book);
    c.sort_no = sort_no;
    c.title = std::move(title);
    c.content_text = std::move(text);
    c.content_html = std::move(html);
    // Counted with the core function rather than by hand, so the stored count agrees with the
    // text.
    c.word_count = static_cast<std::int64_t>(core::count_words(c.content_text));
    // Not a possible SHA-256 digest: a chapter that still shows "old" has not been rewritten.
    c.checksum = "old";
    c.created_at = "2026-01-01T00:00:00Z";
    c.updated_at = "2026-01-01T00:00:00Z";
    return c;
}

// Lays out two books before the program's first call. The tests then run commands on that library
// and read the rows back through connections of their own.
class ToolsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must exist first, as SQLite creates a database file but not the folders above
        // it.
        std::filesystem::create_directories(box_.data_dir());
        Connection c = open();
        // Creates the tables that the rows below go into.
        ASSERT_TRUE(store::migrate_library(c));
        ASSERT_TRUE(store::upsert_book_row(c, store::testing::sample_book("b1")));
        ASSERT_TRUE(store::upsert_book_row(c, store::testing::sample_book("b2")));
        // Three shapes of text: c1 opens with its title and has two indented lines, c2 has nothing
        // to remove, and c3 has line breaks before its title. The image in c1 exists only in the
        // markup.
        const Chapter chapters[] = {
            make_chapter("c1", "b1", 1, "第一章", "第一章\n" + IDEO + IDEO + "甲乙\n" + IDEO + IDEO + "丙丁",
                         "<h1>第一章</h1><p>甲乙</p><img src=\"assets/x.png\"/><p>丙丁</p>"),
            make_chapter("c2", "b1", 2, "第二章", "no indent here", "<p>no indent here</p>"),
            make_chapter("c3", "b2", 1, "序", "\n\n序\n" + IDEO + "正文", "<p>正文</p>"),
        };
        for (const auto& ch : chapters) ASSERT_TRUE(store::upsert_chapter_row(c, ch));
    }

    Connection open() const {
        auto c = Connection::open(box_.data_dir() / "library.db");
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    // Reads the row through a new connection, so it shows what is stored now. The double
    // dereference unwraps the load and then the row, so the id must exist.
    Chapter chapter(const std::string& id) const {
        Connection c = open();
        return **store::load_chapter(c, id);
    }

    // Wraps a complete JSON value as the command's req argument. Arguments that stand beside req,
    // such as diffLimit, need a body built by hand.
    std::string req(std::string_view body) const { return std::string(R"({"req":)") + std::string(body) + "}"; }

    Sandbox box_;
};

TEST_F(ToolsCommands, PreviewAnswersTheReportAndWritesNothing) {
    auto r = box_.invoke("tools_preview", req(R"({"scope":"book","bookId":"b1","options":{"kind":"removeIndent"}})"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Compared as text, so member order counts too. c1 has 3 + 2 + 2 = 7 characters before and
    // after, because indents are not counted, and c2 counts as three words. The diff puts both
    // removed lines before both added ones.
    EXPECT_EQ(r.out,
              R"({"chapters":[)"
              R"({"chapterId":"c1","title":"第一章","changes":2,"removedLines":0,"inlineHits":0,"charsBefore":7,"charsAfter":7,)"
              R"("diff":[{"op":"=","text":"第一章"},{"op":"-","text":"　　甲乙"},{"op":"-","text":"　　丙丁"},)"
              R"({"op":"+","text":"甲乙"},{"op":"+","text":"丙丁"}]},)"
              R"({"chapterId":"c2","title":"第二章","changes":0,"removedLines":0,"inlineHits":0,"charsBefore":3,"charsAfter":3,)"
              R"("diff":[{"op":"=","text":"no indent here"}]}],)"
              R"("affectedChapters":1,"totalChanges":2})");
    // The old checksum and the indented text show that the preview left the row alone.
    EXPECT_EQ(chapter("c1").checksum, "old");
    EXPECT_EQ(chapter("c1").content_text, "第一章\n" + IDEO + IDEO + "甲乙\n" + IDEO + IDEO + "丙丁");
}

// With `diffLimit`, only that many changed chapters carry their diff lines,
// unchanged ones none; the counts and entries stay whole.
TEST_F(ToolsCommands, ADiffLimitKeepsTheLinesOfTheFirstChangedChapters) {
    {
        Connection c = open();
        // Its one line is not the title, so the tool strips it: one change, and two diff lines,
        // the old and the new.
        ASSERT_TRUE(store::upsert_chapter_row(c, make_chapter("c4", "b1", 4, "第四章", IDEO + "戊", "<p>戊</p>")));
    }
    const std::string book = R"({"scope":"book","bookId":"b1","options":{"kind":"removeIndent"}})";
    struct Case {
        const char* limit;
        std::vector<std::size_t> diff_sizes;  // c1, c2 (unchanged), c4
    };
    // With 1, c1 uses up the limit and c4 gets no lines. With 5, both changed chapters keep
    // theirs, 5 and 2. With null there is no limit, and even the unchanged c2 shows its single
    // line.
    for (const Case& k : {Case{"1", {5, 0, 0}}, Case{"0", {0, 0, 0}}, Case{"5", {5, 0, 2}}, Case{"null", {5, 1, 2}}}) {
        // The limit is an argument beside req, not a member of it.
        auto r = box_.invoke("tools_preview", R"({"req":)" + book + R"(,"diffLimit":)" + k.limit + "}");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        auto v = r.json();
        const auto& entries = v.find("chapters")->array;
        ASSERT_EQ(entries.size(), 3u) << k.limit;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(entries[i].find("diff")->array.size(), k.diff_sizes[i]) << k.limit << " " << i;
        EXPECT_EQ(entries[2].find("changes")->uint_value, 1u) << k.limit;
        EXPECT_EQ(v.find("affectedChapters")->uint_value, 2u) << k.limit;
        // Two changes in c1 and one in c4, whatever the limit.
        EXPECT_EQ(v.find("totalChanges")->uint_value, 3u) << k.limit;
    }

    // A limit of 0 empties the diffs in the answer but does not hold back the write: c4 loses its
    // indent below.
    auto applied = box_.invoke("tools_apply", R"({"req":)" + book + R"(,"diffLimit":0})");
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    const auto report = applied.json();
    for (const auto& e : report.find("chapters")->array) EXPECT_TRUE(e.find("diff")->array.empty());
    EXPECT_EQ(chapter("c4").content_text, "戊");

    auto bad = box_.invoke("tools_preview", R"({"req":)" + book + R"(,"diffLimit":-1})");
    EXPECT_EQ(bad.exit_code, 1) << bad.out;
}

TEST_F(ToolsCommands, ApplyRewritesChangedChaptersFromPlainText) {
    auto r = box_.invoke("tools_apply", req(R"({"scope":"book","bookId":"b1","options":{"kind":"removeIndent"}})"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.json().find("totalChanges")->uint_value, 2u);

    // The title line stays first and untouched; the markup (the image too) is gone.
    Chapter c1 = chapter("c1");
    EXPECT_EQ(c1.content_text, "第一章\n甲乙\n丙丁");
    // The markup is rebuilt with one paragraph per line of text. The title line gets none,
    // although it stays in the text.
    EXPECT_EQ(c1.content_html, "<p>甲乙</p><p>丙丁</p>");
    // The checksum is the digest of the new plain text, not of the markup.
    EXPECT_EQ(c1.checksum, core::sha256_hex(c1.content_text));
    // 3 + 2 + 2: the title line counts as well.
    EXPECT_EQ(c1.word_count, 7);
    EXPECT_NE(c1.updated_at, "2026-01-01T00:00:00Z");

    // An unchanged chapter is not written.
    Chapter c2 = chapter("c2");
    EXPECT_EQ(c2.checksum, "old");
    EXPECT_EQ(c2.updated_at, "2026-01-01T00:00:00Z");

    Connection c = open();
    auto book = **store::load_book(c, "b1");
    // The book's total is brought up to date with its chapters: 7 for c1 plus 3 for c2, which was
    // not written itself.
    EXPECT_EQ(book.word_count, 10);
    // Ten words still make one minute, not zero.
    EXPECT_EQ(book.reading_minutes, 1);
}

// A chapter of some 10 MB rewritten in one step: the database's record of
// what the write replaced outgrows memory and goes to disk, and must not fail.
TEST_F(ToolsCommands, ApplyRewritesAVeryLongChapter) {
    std::string text, html;
    // 40 characters of three bytes each. With its line break a line takes 121 bytes, so 75000 of
    // them make about 9 MB of text, and the markup adds about 9.5 MB more.
    const std::string line = "山路蜿蜒，云雾在松林间缓缓流动，远处的钟声一下一下敲在心上，他停下脚步回头望去。";
    for (int i = 0; i < 75000; ++i) {
        text += line + "\n";
        html += "<p>" + line + "</p>";
    }
    {
        Connection c = open();
        ASSERT_TRUE(store::upsert_book_row(c, store::testing::sample_book("long")));
        ASSERT_TRUE(store::upsert_chapter_row(c, make_chapter("c-long", "long", 1, "长章", text, html)));
    }
    auto r = box_.invoke("tools_apply", req(R"({"scope":"book","bookId":"long","options":{"kind":"addIndent","indent":"　　"}})"));
    // The answer covers a chapter of 75000 changed lines, so a failure prints just the start of
    // it.
    ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 300) << r.err.substr(0, 300);
    // The 6 is the size in bytes of two ideographic spaces. The first line is indented too, as it
    // is not the chapter's title.
    EXPECT_EQ(chapter("c-long").content_text.substr(0, 6 + line.size()), IDEO + IDEO + line);
}

TEST_F(ToolsCommands, TitleFoundAfterLeadingLineBreaksAndSelectedChaptersRepeat) {
    // An id without a chapter is passed over, and a repeated id gets an entry for each time it is
    // named. Both entries count one change, so the second is worked out from the stored text and
    // not from the first one's result.
    auto r = box_.invoke("tools_apply",
                         req(R"({"scope":"selected","chapterIds":["c3","nope","c3"],"options":{"kind":"removeIndent"}})"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto v = r.json();
    const auto& entries = v.find("chapters")->array;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].find("chapterId")->string, "c3");
    EXPECT_EQ(entries[1].find("chapterId")->string, "c3");
    EXPECT_EQ(v.find("totalChanges")->uint_value, 2u);
    // The line breaks before the title are gone, and the title is now the first line.
    EXPECT_EQ(chapter("c3").content_text, "序\n正文");
    EXPECT_EQ(chapter("c3").content_html, "<p>正文</p>");
}

// A chapter saved with words in bold and a link (as books from other tools
// have them) keeps each paragraph whole when a tool rebuilds it from its text.
TEST_F(ToolsCommands, InlineMarkupStaysInsideItsParagraph) {
    // The chapter is given as markup only; its plain text is derived when it is created.
    auto made = box_.invoke("create_chapter",
                            R"({"input":{"bookId":"b2","title":"跋","contentHtml":)"
                            R"("<p>这里有<strong>粗体</strong>和<a href=\"#n\">链接<sup>1</sup></a>。</p><p>下一段</p>"}})");
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    const std::string id = made.json().find("id")->string;
    // Closing a paragraph starts a new line, while strong, a and sup do not. If they did, the tool
    // below would split the sentence into several paragraphs.
    EXPECT_EQ(chapter(id).content_text, "这里有粗体和链接1。\n下一段");

    auto r = box_.invoke("tools_apply",
                         req(R"({"scope":"selected","chapterIds":[")" + id + R"("],"options":{"kind":"addIndent","indent":"　　"}})"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Neither line is the title, so both are indented.
    EXPECT_EQ(chapter(id).content_text, "　　这里有粗体和链接1。\n　　下一段");
    // The indent goes into the text but not the markup, and the bold, the link and the superscript
    // are lost because the markup is rebuilt from plain text.
    EXPECT_EQ(chapter(id).content_html, "<p>这里有粗体和链接1。</p><p>下一段</p>");
}

TEST_F(ToolsCommands, EmptySelectionsAnswerEmptyReports) {
    const std::string empty = R"({"chapters":[],"affectedChapters":0,"totalChanges":0})";
    // No book id, and a chapter id without a chapter; a bad pattern never runs.
    for (const char* body : {R"({"scope":"book","options":{"kind":"removeFeatureLines","pattern":"("}})",
                             R"({"scope":"chapter","chapterIds":["nope","c1"],"options":{"kind":"removeIndent"}})"}) {
        auto r = box_.invoke("tools_preview", req(body));
        EXPECT_EQ(r.exit_code, 0) << body;
        // The chapter scope looks at the first id alone: "nope" has no chapter, and the c1 after
        // it is not tried instead.
        EXPECT_EQ(r.out, empty) << body;
    }

    // Unlike a missing book id, a missing chapter id is an error, and the book id given here does
    // not stand in for it.
    auto no_id = box_.invoke("tools_preview", req(R"({"scope":"chapter","bookId":"b1","options":{"kind":"fixWrap"}})"));
    EXPECT_EQ(no_id.exit_code, 1);
    EXPECT_EQ(no_id.code(), "db");
    EXPECT_EQ(no_id.message(), "数据库操作失败：Invalid parameter name: 缺少章节 id");
}

TEST_F(ToolsCommands, FailuresWriteNothing) {
    // The first field is valid and matches text in c1, yet the broken second pattern stops the
    // whole request before anything is written.
    auto bad_regex = box_.invoke(
        "tools_apply", req(R"({"scope":"book","bookId":"b1","options":{"kind":"removeWatermark","fields":[)"
                           R"({"id":"1","text":"甲","mode":"contains"},{"id":"2","text":"(","mode":"regex"}]}})"));
    EXPECT_EQ(bad_regex.exit_code, 1);
    EXPECT_EQ(bad_regex.code(), "tool");
    // Only the start is compared, since what follows the colon is the detail of the pattern error.
    EXPECT_TRUE(bad_regex.message().starts_with("正则表达式无效「(」：")) << bad_regex.message();
    EXPECT_EQ(chapter("c1").checksum, "old");

    // A pattern that runs past its match limit only on a later chapter: the
    // chapters before it stay as they were too.
    {
        Connection c = open();
        // The text has a b, but never right after an a, so the pattern (a+)+b used below cannot
        // match. Trying to match it can mean going through every split of the 40 letters, some
        // 2^39 of them, which runs into the limit.
        ASSERT_TRUE(store::upsert_chapter_row(
            c, make_chapter("c9", "b1", 9, "尾章", std::string(40, 'a') + "!b", "<p>" + std::string(40, 'a') + "!b</p>")));
    }
    auto past_limit = box_.invoke(
        "tools_apply", req(R"({"scope":"selected","chapterIds":["c1","c9"],"options":{"kind":"removeWatermark",)"
                           R"("fields":[{"id":"1","text":"甲","mode":"contains"},{"id":"2","text":"(a+)+b","mode":"regex"}]}})"));
    EXPECT_EQ(past_limit.exit_code, 1) << past_limit.out;
    EXPECT_EQ(past_limit.code(), "tool");
    // c1 comes first and contains the watermark text, so its old checksum shows that no chapter is
    // stored until the whole selection has succeeded.
    EXPECT_EQ(chapter("c1").checksum, "old");
    EXPECT_EQ(chapter("c9").checksum, "old");

    auto bad_req = box_.invoke("tools_apply", req(R"({"options":{"kind":"removeIndent"}})"));
    EXPECT_EQ(bad_req.exit_code, 1);
    // A request that cannot be decoded is answered with a bare JSON string, not an object with
    // code and message, so the text is read directly.
    EXPECT_EQ(bad_req.json().string, "invalid args `req` for command `tools_apply`: missing field `scope`");

    // The negative count fails while the request is decoded, so the missing book id does not turn
    // this into an empty report.
    auto bad_kind = box_.invoke("tools_preview", req(R"({"scope":"book","options":{"kind":"insertBlankLines","count":-2}})"));
    EXPECT_EQ(bad_kind.json().string,
              "invalid args `req` for command `tools_preview`: invalid value: integer `-2`, expected usize");
}

}  // namespace
}  // namespace kordo::app
