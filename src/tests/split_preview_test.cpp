// split_preview through `kordo invoke`, against chapters written into the
// sandbox's library beforehand.

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "epub-store/src/books.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/schema.hpp"
#include "src/tests/invoke_util.hpp"

namespace kordo::app {
namespace {

namespace json = core::json;

// Checks the JSON answer of the split_preview command: the candidate chapters with their offsets,
// the warnings for rules that find nothing or hold a bad pattern, and the errors for bad calls.
// One sandbox is built for the whole suite and filled with one book of four chapters, each a
// different kind of text. The tests send a chapter id and a rule to it, then compare the raw
// output or read single fields. They share the sandbox but add nothing to its library themselves,
// so none builds on another.
class SplitPreviewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        box_ = std::make_unique<testing::Sandbox>();
        // The first call lays out the data folder and the library.
        ASSERT_EQ(box_->invoke("get_settings").exit_code, 0);
        auto conn = store::Connection::open(box_->data_dir() / "library.db");
        ASSERT_TRUE(conn);
        store::Book book;
        book.id = "b1";
        book.title = "书";
        book.status = "draft";
        book.created_at = book.updated_at = "2026-01-01T00:00:00Z";
        ASSERT_TRUE(store::upsert_book_row(*conn, book));
        std::string long_text;
        // Each line is 20 characters and a newline, so 30 of them give 630 characters without a
        // heading.
        for (int i = 0; i < 30; ++i) long_text += "这是一段没有标题的文字，用来按长度切分。\n";
        const std::pair<const char*, std::string> chapters[] = {
            {"c-crlf", "序\r\n第一章 出发\r\n甲\r\n第二章 归来\r\n乙"},
            {"c-empty", ""},
            {"c-long", long_text},
            {"c-aaa", "第一章\n" + std::string(5000, 'a') + "!\n"},
        };
        std::int64_t sort = 1;
        for (const auto& [id, text] : chapters) {
            store::Chapter c;
            c.id = id;
            c.book_id = "b1";
            c.sort_no = sort++;
            c.title = "原章节";
            c.content_text = text;
            c.created_at = c.updated_at = "2026-01-01T00:00:00Z";
            ASSERT_TRUE(store::upsert_chapter_row(*conn, c));
        }
    }
    static void TearDownTestSuite() { box_.reset(); }

    static testing::InvokeResult preview(std::string_view chapter, std::string_view rule) {
        // The rule goes in as raw JSON, so a test can pass an object, an array or an incomplete
        // rule. Only the chapter id is put in quotes, and it is not escaped.
        return box_->invoke("split_preview", fmt::format(R"({{"chapterId":"{}","rule":{}}})", chapter, rule));
    }
    static std::string warning_of(const testing::InvokeResult& r) {
        auto v = r.json();
        const auto* w = v.find("warning");
        // A missing warning and a null one both give "<null>". The text is returned as a copy
        // because w points into the local v.
        return w && w->is_string() ? w->string : "<null>";
    }

    static std::unique_ptr<testing::Sandbox> box_;
};

std::unique_ptr<testing::Sandbox> SplitPreviewTest::box_;

TEST_F(SplitPreviewTest, AnswersTheRecordInOrder) {
    // Without its CRs the text has 19 characters: 序 at 0, the first heading at 2 to 7, 甲 at 9, the
    // second heading at 11 to 16, 乙 at 18. So the first heading's body runs from 9 to 11, with its
    // newline in the range but not in chars. The four CRs bring totalChars to 23.
    auto r = preview("c-crlf", R"({"kind":"auto"})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Offsets count characters of the text without its CRs; totalChars counts
    // them. The text before the first heading is the chapter's own opening:
    // it keeps the chapter's title.
    EXPECT_EQ(r.out,
              R"({"chapterId":"c-crlf","chapterTitle":"原章节","headings":["第一章 出发","第二章 归来"],"candidates":[)"
              R"({"title":"原章节","start":0,"end":2,"chars":1,"hasHeading":false,"headingLine":"","level":1,"lineIndex":0,)"
              R"("contextBefore":[],"contextAfter":["第一章 出发","甲"]},)"
              R"({"title":"第一章 出发","start":9,"end":11,"chars":1,"hasHeading":true,"headingLine":"第一章 出发","level":1,)"
              R"("lineIndex":1,"contextBefore":["序"],"contextAfter":["甲","第二章 归来"]},)"
              R"({"title":"第二章 归来","start":18,"end":19,"chars":1,"hasHeading":true,"headingLine":"第二章 归来","level":1,)"
              R"("lineIndex":3,"contextBefore":["第一章 出发","甲"],"contextAfter":["乙"]}],)"
              R"("totalChars":23,"totalWords":13,"totalLines":5,"noMatch":false,"warning":null})");
}

TEST_F(SplitPreviewTest, EmptyTextAndFixedLengths) {
    auto r = preview("c-empty", R"({"kind":"auto"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out,
              R"({"chapterId":"c-empty","chapterTitle":"原章节","headings":[],"candidates":[],"totalChars":0,)"
              R"("totalWords":0,"totalLines":1,"noMatch":true,"warning":"未识别章节，将整本书作为单章节"})");

    // The rule may also be an array, kind first and length second. A cut by length needs no
    // headings, so here an empty result is no mismatch and brings no warning.
    r = preview("c-empty", R"(["fixedChars",100])");
    EXPECT_EQ(r.out,
              R"({"chapterId":"c-empty","chapterTitle":"原章节","headings":[],"candidates":[],"totalChars":0,)"
              R"("totalWords":0,"totalLines":1,"noMatch":false,"warning":null})");

    r = preview("c-long", R"({"kind":"fixedChars","maxChars":100})");
    auto v = r.json();
    ASSERT_TRUE(v.find("candidates")) << r.out;
    // Pieces of at most 100 characters would need at least seven for 630; asking for more than
    // three leaves the exact cuts open.
    EXPECT_GT(v.find("candidates")->array.size(), 3u);
    for (const auto& c : v.find("candidates")->array) {
        EXPECT_TRUE(c.find("lineIndex")->is_null());
        EXPECT_FALSE(c.find("hasHeading")->boolean);
    }
    EXPECT_TRUE(v.find("headings")->array.empty());
    EXPECT_FALSE(v.find("noMatch")->boolean);
    EXPECT_TRUE(v.find("warning")->is_null());
}

TEST_F(SplitPreviewTest, PatternWarnings) {
    // An unclosed group cannot compile, yet the call succeeds: the fault is told in the warning,
    // not by the exit code.
    auto r = preview("c-crlf", R"({"kind":"feature","pattern":"("})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(warning_of(r).starts_with("正则表达式无效：")) << r.out;
    EXPECT_GT(warning_of(r).size(), std::string("正则表达式无效：").size());
    EXPECT_TRUE(r.json().find("noMatch")->boolean);

    r = preview("c-crlf", R"({"kind":"delimiter","mode":"regex","value":"   "})");
    EXPECT_EQ(warning_of(r), "正则表达式不能为空");
    EXPECT_EQ(r.json().find("candidates")->array.size(), 1u);  // the whole book as one chapter

    // Only the exact mode "regex" is checked.
    r = preview("c-crlf", R"({"kind":"delimiter","mode":"Regex","value":"("})");
    // The same unclosed group goes unreported here; the answer is the one for a rule that found
    // nothing.
    EXPECT_EQ(warning_of(r), "未识别章节，将整本书作为单章节");

    // A pattern that runs away stops at the match limit and says so.
    r = preview("c-aaa", R"({"kind":"feature","pattern":"(a+)+$"})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The "!" after the run of a's makes $ fail, and the nested repeats can divide n letters in
    // 2^(n-1) ways: three letters already give four.
    EXPECT_TRUE(warning_of(r).starts_with("正则表达式无效：")) << r.out;
    EXPECT_TRUE(r.json().find("candidates")->array.empty());
}

TEST_F(SplitPreviewTest, Failures) {
    auto r = preview("nope", R"({"kind":"auto"})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "not_found");
    EXPECT_EQ(r.message(), "章节不存在");

    r = preview("c-crlf", R"({"kind":"smart","prefix":"第"})");
    EXPECT_EQ(r.exit_code, 1);
    // An incomplete rule is refused with a bare JSON string that names the argument and the field,
    // so the whole output is compared.
    EXPECT_EQ(r.out, R"("invalid args `rule` for command `split_preview`: missing field `suffix`")");

    r = box_->invoke("split_preview", R"({"rule":{"kind":"auto"}})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("chapterId"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kordo::app
