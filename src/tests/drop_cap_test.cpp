// Switching drop caps on and off for a whole book through `kordo invoke`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tests/chapter_ops_test_util.hpp"

namespace kordo::testing {
namespace {

// One chapter before and after the call. Where `html` and `after` are equal, the chapter must not
// be touched at all. `name` also becomes part of the chapter's id.
struct DropCapCase {
    const char* name;
    const char* title;
    const char* html;
    const char* after;  // the expected HTML
};

// Each case is one chapter of one book, so a single call covers the table.
const std::vector<DropCapCase> ENABLE = {
    {"HeadingThenParagraphs", "第一章", "<h1>第一章</h1><p>甲</p><p>乙</p>",
     "<h1>第一章</h1><p class=\"drop-cap\">甲</p><p>乙</p>"},
    {"TitleParagraphPassedOver", "第一章 开始", "<p>第一章开始</p><p>正文</p>",
     "<p>第一章开始</p><p class=\"drop-cap\">正文</p>"},
    {"BlankParagraphsPassedOver", "t", "<p> 　</p><p>&nbsp;</p><p><img src=\"a.png\"/></p><p/><p>文</p>",
     "<p> 　</p><p>&nbsp;</p><p><img src=\"a.png\"/></p><p/><p class=\"drop-cap\">文</p>"},
    {"IndentClassReplaced", "t", "<p class=\"indent-2 foo\">文</p>", "<p class=\"foo drop-cap\">文</p>"},
    {"DropCapMovedLast", "t", "<p class=\"drop-cap foo\">文</p>", "<p class=\"foo drop-cap\">文</p>"},
    {"SingleQuotesKept", "t", "<p id='x' CLASS='no-indent'>文</p>", "<p id='x' class='drop-cap'>文</p>"},
    {"UnquotedClassGetsASecond", "t", "<p class=foo>文</p>", "<p class=foo class=\"drop-cap\">文</p>"},
    {"PreformattedIsNotAParagraph", "t", "<pre>码</pre><p>文</p>", "<pre>码</pre><p class=\"drop-cap\">文</p>"},
    {"NoParagraphWithText", "t", "<p>t</p><div>文</div>", "<p>t</p><div>文</div>"},
    {"NoClosingTag", "t", "<p>文", "<p>文"},
};

// Switching off looks at the first paragraph alone, so the second one in OnlyDropCap keeps its
// class. A class list left empty loses its attribute but not the space before it. Doubled spaces
// are tidied even without a drop cap, which counts as a change, so three of the five chapters
// change.
const std::vector<DropCapCase> DISABLE = {
    {"OnlyDropCap", "t", "<p class=\"drop-cap\">文</p><p class=\"drop-cap\">二</p>",
     "<p >文</p><p class=\"drop-cap\">二</p>"},
    {"OtherClassesStay", "t", "<p class=\"indent-2  drop-cap\">文</p>", "<p class=\"indent-2\">文</p>"},
    {"IrregularSpacingNormalised", "t", "<p class=\"a  b\">文</p>", "<p class=\"a b\">文</p>"},
    {"NoClass", "t", "<p>文</p>", "<p>文</p>"},
    {"UnquotedLeftAlone", "t", "<p class=drop-cap>文</p>", "<p class=drop-cap>文</p>"},
};

class DropCap : public ChapterOpsLibrary {
protected:
    // Stores the cases as chapters numbered from 1 in table order and returns the rows as stored,
    // so that they can be compared by index later.
    std::vector<store::Chapter> lay_out(const std::string& book, const std::vector<DropCapCase>& cases) {
        add_book(book);
        std::vector<store::Chapter> out;
        std::int64_t k = 0;
        for (const auto& c : cases) out.push_back(put(book, book + c.name, ++k, c.title, c.html));
        refresh(book);
        return out;
    }

    // The command's output is the number of chapters it changed, as plain text.
    InvokeResult apply(const std::string& book, bool enable) const {
        return box.invoke("apply_book_drop_cap",
                          R"({"bookId":)" + q(book) + R"(,"enable":)" + (enable ? "true" : "false") + "}");
    }

    void check(const std::string& book, bool enable, const std::vector<DropCapCase>& cases) {
        const auto before = lay_out(book, cases);
        const auto book_before = book_row(book);
        std::size_t expect_changed = 0;
        // Adds one for each case whose HTML differs: 8 of the 10 in ENABLE. The std::string is
        // needed because comparing two char pointers would compare addresses and not text.
        for (const auto& c : cases) expect_changed += std::string(c.html) != c.after;

        auto r = apply(book, enable);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out, std::to_string(expect_changed));
        const auto after = chapters(book);
        ASSERT_EQ(after.size(), cases.size());
        // Pairs rows by position, which needs chapters() to return them in the order lay_out
        // stored them.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(after[i].content_html, cases[i].after);
            EXPECT_EQ(after[i].content_text, before[i].content_text);
            EXPECT_EQ(after[i].word_count, before[i].word_count);
            // A changed chapter must carry the checksum of its new HTML and a new time. An
            // unchanged one must equal its old row in every compared field, so rewriting it with
            // the same HTML but a new time would fail.
            if (after[i].content_html != before[i].content_html) {
                EXPECT_EQ(after[i].checksum, core::sha256_hex(after[i].content_html));
                EXPECT_NE(after[i].updated_at, before[i].updated_at);
            } else {
                EXPECT_EQ(after[i], before[i]);
            }
        }
        // The text did not change, so neither do the book's figures.
        EXPECT_EQ(book_row(book).updated_at, book_before.updated_at);
    }

    // In the methods above, the parameter `book` hides the inherited function of that name. This
    // wrapper gives them another way to reach it.
    store::Book book_row(const std::string& id) const { return book(id); }
};

TEST_F(DropCap, Enable) {
    check("on", true, ENABLE);
    // Once more changes only the tag whose class value is unquoted.
    auto r = apply("on", true);
    // The other seven chapters changed by the first run already end their class list in drop-cap
    // and come out identical, so they are not counted.
    EXPECT_EQ(r.out, "1");
}

TEST_F(DropCap, Disable) {
    check("off", false, DISABLE);
    // Nothing is left to change: the first paragraphs are clean and the spacing was tidied by the
    // first run.
    EXPECT_EQ(apply("off", false).out, "0");
}

TEST_F(DropCap, BooksWithoutChapters) {
    add_book("empty");
    EXPECT_EQ(apply("empty", true).out, "0");
    // An unknown book is no error: it has no chapters, so the answer is 0 as for an empty one.
    EXPECT_EQ(apply("nobook", true).out, "0");
}

TEST_F(DropCap, AFailedWriteKeepsNoChange) {
    // Both chapters would change if the call went through, so the first write has something to
    // lose when the second fails.
    const auto before = lay_out("b", {ENABLE[0], ENABLE[1]});
    // Builds the id lay_out gave the second chapter: the book's id followed by the name of the
    // case.
    fail_writes_of("b" + std::string(ENABLE[1].name));
    auto r = apply("b", true);
    EXPECT_EQ(r.code(), "db");
    // Comparing whole rows shows that the first chapter went back as well, so the book is changed
    // completely or not at all.
    EXPECT_EQ(chapters("b"), before);
}

}  // namespace
}  // namespace kordo::testing
