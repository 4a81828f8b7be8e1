// Long writes killed with SIGKILL while they write: a clean-up of a whole book
// and the split of a big chapter, each run as `kordo invoke` and killed at
// points chosen by its progress events on stderr (and once, deterministically,
// at a hold after its first written step). Every time the book is as it was or
// as it would be after the call, and the next start drops what was staged.
// Another process saves while the split stages its chapters, and deletes or
// merges the book while a split or a clean-up is held between its steps.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "epub-store/src/books.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/schema.hpp"
#include "epub-store/tests/store_test_util.hpp"
#include "src/tests/chapters_test_util.hpp"
#include "src/tests/invoke_util.hpp"

namespace kordo::testing {
namespace {

using namespace std::chrono_literals;

const std::string IDEO2 = "\u3000\u3000";
const std::string PARA = "山路蜿蜒，云雾在松林间缓缓流动，远处的钟声一下一下敲在心上。";

class KilledWrites : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(box.data_dir());
        auto c = db();
        ASSERT_TRUE(store::migrate_library(c));
        ASSERT_TRUE(store::upsert_book_row(c, store::testing::sample_book("b")));
    }

    store::Connection db() const {
        auto c = store::Connection::open(box.data_dir() / "library.db");
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    std::int64_t count(const std::string& sql) const {
        return db().query_row<std::int64_t>(sql, [](const store::Statement& s) { return s.int64(0); })->value_or(-1);
    }

    // Starts the call with its events going to the sandbox's stderr file.
    pid_t start(const std::string& name, const std::string& args) { return box.start_invoke(name, args); }

    // Waits until stderr holds a progress line of the phase (or the process ended).
    bool wait_for_phase(pid_t pid, const std::string& phase) {
        const std::string want = R"("phase":")" + phase + "\"";
        for (int i = 0; i < 30000; ++i) {
            if (read_file(box.dir() / ".stderr").find(want) != std::string::npos) return true;
            if (exited(pid)) return false;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    bool exited(pid_t pid) {
        if (reaped_) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) reaped_ = true;
        return reaped_;
    }

    void kill_now(pid_t pid) {
        if (!exited(pid)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        reaped_ = false;
    }

    // Any start sweeps what a dead writer staged.
    void restart() { ASSERT_EQ(box.invoke("list_books").exit_code, 0); }

    // Holds the call after its first written step: the journeys' pause point.
    void hold_after_first_step() {
        box.with_env("KORDO_AUTOMATION", "1");
        box.with_env("KORDO_HOLD_FILE", hold_file().string());
        write_file(hold_file(), "");
        fs::remove(held_file());
    }
    void no_hold() {
        box.with_env("KORDO_AUTOMATION", std::nullopt);
        box.with_env("KORDO_HOLD_FILE", std::nullopt);
    }
    bool wait_held(pid_t pid) {
        for (int i = 0; i < 30000 && !fs::exists(held_file()); ++i) {
            if (exited(pid)) return false;
            std::this_thread::sleep_for(1ms);
        }
        return fs::exists(held_file());
    }
    fs::path hold_file() const { return box.dir() / "hold"; }
    fs::path held_file() const { return box.dir() / "hold.held"; }

    Sandbox box;
    bool reaped_ = false;
};

// ---------------------------------------------------------------- whole-book clean-up

constexpr int BOOK_CHAPTERS = 1000;

class KilledCleanUp : public KilledWrites {
protected:
    void SetUp() override {
        KilledWrites::SetUp();
        reset_book();
    }

    // Every chapter with its paragraphs indented: removeIndent changes them all.
    void reset_book() {
        auto c = db();
        ASSERT_TRUE(c.exec_batch("BEGIN; DELETE FROM chapters;"));
        for (int i = 1; i <= BOOK_CHAPTERS; ++i) {
            store::Chapter ch;
            ch.id = "c" + std::to_string(i);
            ch.book_id = "b";
            ch.sort_no = i;
            ch.title = "第" + std::to_string(i) + "章";
            ch.content_text = ch.title;
            for (int k = 0; k < 30; ++k) ch.content_text += "\n" + IDEO2 + PARA;
            ch.content_html = "<p>" + PARA + "</p>";
            ch.checksum = "old";
            ch.created_at = ch.updated_at = "2026-01-01T00:00:00Z";
            ASSERT_TRUE(store::upsert_chapter_row(c, ch));
        }
        ASSERT_TRUE(c.exec_batch("COMMIT;"));
    }

    std::int64_t indented() const {
        return count("SELECT COUNT(*) FROM chapters WHERE instr(content_text, '\u3000') > 0");
    }

    static std::string apply_args() {
        return R"({"req":{"scope":"book","bookId":"b","options":{"kind":"removeIndent"}}})";
    }

    // After a kill: as before or as after, and nothing staged once restarted.
    // Answers whether the apply had been put in place.
    bool check_all_or_nothing() {
        const std::int64_t left = indented();
        EXPECT_TRUE(left == 0 || left == BOOK_CHAPTERS) << left << " of " << BOOK_CHAPTERS << " chapters still indented";
        restart();
        EXPECT_EQ(count("SELECT COUNT(*) FROM staged_texts"), 0);
        EXPECT_EQ(indented(), left) << "the start changed no chapter";
        if (left == 0) reset_book();
        return left == 0;
    }
};

TEST_F(KilledCleanUp, AKillWhileWritingLeavesTheBookWholeAndTheNextStartDropsTheStagedTexts) {
    // Held after its first written step: the kill lands with texts staged.
    hold_after_first_step();
    pid_t pid = start("tools_apply", apply_args());
    ASSERT_TRUE(wait_held(pid)) << read_file(box.dir() / ".stderr");
    EXPECT_GT(count("SELECT COUNT(*) FROM staged_texts"), 0);
    EXPECT_EQ(indented(), BOOK_CHAPTERS) << "nothing shows before the last step";
    kill_now(pid);
    EXPECT_FALSE(check_all_or_nothing());
    no_hold();

    // Killed at points spread over the writing, as its events come.
    for (const int delay_ms : {0, 20, 50, 100, 180, 300, 450}) {
        SCOPED_TRACE(delay_ms);
        pid = start("tools_apply", apply_args());
        if (wait_for_phase(pid, "write")) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill_now(pid);
        check_all_or_nothing();
    }

    // Uninterrupted it changes every chapter, once.
    auto r = box.invoke("tools_apply", apply_args());
    ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 300);
    EXPECT_EQ(indented(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM staged_texts"), 0);
    EXPECT_EQ(count("SELECT word_count FROM books WHERE id = 'b'"), count("SELECT SUM(word_count) FROM chapters"));
}

// ---------------------------------------------------------------- split of a big chapter

constexpr int PIECES = 2000;

class KilledSplit : public KilledWrites {
protected:
    void SetUp() override {
        KilledWrites::SetUp();
        auto c = db();
        std::string text;
        for (int i = 1; i <= PIECES; ++i) {
            text += "第" + std::to_string(i) + "章 短章\n";
            for (int k = 0; k < 6; ++k) text += PARA + "\n";
        }
        const char* ids[] = {"before", "big", "after"};
        for (int i = 0; i < 3; ++i) {
            store::Chapter ch;
            ch.id = ids[i];
            ch.book_id = "b";
            ch.sort_no = i + 1;
            ch.title = ids[i];
            ch.content_text = i == 1 ? text : std::string(PARA);
            ch.content_html = "<p>" + PARA + "</p>";
            ch.checksum = "old";
            ch.created_at = ch.updated_at = "2026-01-01T00:00:00Z";
            ASSERT_TRUE(store::upsert_chapter_row(c, ch));
        }
    }

    static std::string split_args() { return R"({"chapterId":"big","rule":{"kind":"auto"}})"; }

    // As before (three chapters, the big one among them) or split (the big
    // one replaced by its pieces, numbered in order), once a start swept.
    bool check_all_or_nothing() {
        restart();
        EXPECT_EQ(count("SELECT COUNT(*) FROM hidden_chapters"), 0) << "nothing stays out of sight";
        const std::int64_t n = count("SELECT COUNT(*) FROM chapters");
        const bool split = count("SELECT COUNT(*) FROM chapters WHERE id = 'big'") == 0;
        EXPECT_EQ(n, split ? PIECES + 2 : 3);
        EXPECT_EQ(count("SELECT COUNT(DISTINCT sort_no) FROM chapters"), n);
        EXPECT_EQ(count("SELECT sort_no FROM chapters WHERE id = 'after'"), n);
        return split;
    }
};

TEST_F(KilledSplit, AKillWhileWritingLeavesTheBookWholeAndASaveGoesThroughMeanwhile) {
    hold_after_first_step();
    pid_t pid = start("split_commit", split_args());
    ASSERT_TRUE(wait_held(pid)) << read_file(box.dir() / ".stderr");
    EXPECT_GT(count("SELECT COUNT(*) FROM hidden_chapters"), 0) << "the pieces are written out of sight";
    // Another process saves while the split is staging: it does not wait for
    // the split, which stays held until it is killed (a save that waited
    // would not come back, or come back with the library busy).
    auto saved = box.invoke("save_chapter", R"({"chapterId":"before","title":"before","contentHtml":"<p>新的话</p>"})");
    ASSERT_EQ(saved.exit_code, 0) << saved.out;
    EXPECT_FALSE(exited(pid)) << "the split was still staging";
    EXPECT_EQ(box.invoke("list_chapters", R"({"bookId":"b"})").json().array.size(), 3u) << "no piece shows yet";
    kill_now(pid);
    EXPECT_FALSE(check_all_or_nothing());
    EXPECT_EQ(count("SELECT COUNT(*) FROM chapters WHERE id = 'before' AND content_text LIKE '%新的话%'"), 1);
    no_hold();

    for (const int delay_ms : {0, 30, 80, 150, 250, 400}) {
        SCOPED_TRACE(delay_ms);
        pid = start("split_commit", split_args());
        if (wait_for_phase(pid, "write")) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill_now(pid);
        if (check_all_or_nothing()) return;  // split at last: nothing left to kill  // split at last: nothing left to kill
    }
    auto r = box.invoke("split_commit", split_args());
    ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 300);
    EXPECT_TRUE(check_all_or_nothing());
}

// ---------------------------------------------------------------- the book changed under a write

// A small book, and a second process on the same library that changes it
// while the split or clean-up is held after its first written step.
class ChangedUnderAWrite : public KilledWrites {
protected:
    void SetUp() override {
        KilledWrites::SetUp();
        other.with_env("KORDO_DATA_DIR", box.data_dir().string());
        auto c = db();
        const std::pair<const char*, std::string> rows[] = {
            {"c1", "第1章\n" + IDEO2 + PARA},
            {"c2", "第2章\n" + IDEO2 + PARA},
            {"c3", "第3章\n" + IDEO2 + PARA},
            {"big", "开头的话\n第一章 一\n甲\n第二章 二\n乙"},
        };
        std::int64_t n = 0;
        for (const auto& [id, text] : rows) {
            store::Chapter ch;
            ch.id = id;
            ch.book_id = "b";
            ch.sort_no = ++n;
            ch.title = std::string(id) == "big" ? "big" : text.substr(0, text.find('\n'));
            ch.content_text = text;
            ch.content_html = "<p>" + PARA + "</p>";
            ch.created_at = ch.updated_at = "2026-01-01T00:00:00Z";
            ASSERT_TRUE(store::upsert_chapter_row(c, ch));
        }
    }

    // Runs the call held after its first written step, lets `meanwhile` run
    // in the other process, then lets the call finish and answers its result.
    InvokeResult run_held(const std::string& name, const std::string& args,
                          const std::function<void()>& meanwhile) {
        hold_after_first_step();
        const pid_t pid = start(name, args);
        InvokeResult r;
        if (!wait_held(pid)) {
            ADD_FAILURE() << "never held: " << read_file(box.dir() / ".stderr");
            return r;
        }
        meanwhile();
        fs::remove(hold_file());
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(box.dir() / ".stdout");
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        no_hold();
        return r;
    }

    void invoke_other(const std::string& name, const std::string& args) {
        auto r = other.invoke(name, args);
        ASSERT_EQ(r.exit_code, 0) << name << ": " << r.out;
    }

    // Nothing staged or hidden stays behind, even before a start sweeps.
    void nothing_left() {
        EXPECT_EQ(count("SELECT COUNT(*) FROM staged_texts"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM hidden_chapters"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM chapters WHERE book_id NOT IN (SELECT id FROM books)"), 0);
    }

    static std::string clean_up_args() {
        return R"({"req":{"scope":"book","bookId":"b","options":{"kind":"removeIndent"}}})";
    }

    Sandbox other{Sandbox::Run::process};
};

struct HeldCall {
    const char* name;
    const char* command;
    const char* args;
};

class BookDeletedUnderAWrite : public ChangedUnderAWrite, public ::testing::WithParamInterface<HeldCall> {};

TEST_P(BookDeletedUnderAWrite, SaysSoAndWritesNothing) {
    auto r = run_held(GetParam().command, GetParam().args,
                      [&] { invoke_other("delete_book", R"({"bookId":"b"})"); });
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.code(), "not_found") << r.out;
    EXPECT_EQ(r.message(), "书籍不存在") << r.out;
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 0);
    nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BookDeletedUnderAWrite,
    ::testing::Values(HeldCall{"SplitByRule", "split_commit", R"({"chapterId":"big","rule":{"kind":"auto"}})"},
                      HeldCall{"SplitByHand", "split_commit_points",
                               R"({"chapterId":"big","points":[[1,""],[3,""]]})"},
                      HeldCall{"CleanUp", "tools_apply",
                               R"({"req":{"scope":"book","bookId":"b","options":{"kind":"removeIndent"}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChangedUnderAWrite, ACleanUpWhoseChaptersWereMergedAwayWritesNothing) {
    std::vector<store::Chapter> merged;
    store::Book book;
    auto r = run_held("tools_apply", clean_up_args(), [&] {
        invoke_other("merge_book_to_single_chapter", R"({"bookId":"b"})");
        auto c = db();
        merged = store::load_chapters(c, "b").value();
        book = store::load_book(c, "b").value().value();
    });
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.code(), "conflict") << r.out;
    EXPECT_EQ(r.message(), "章节在清理期间已被删除或合并，请重新预览后再应用");
    // The book is as the merge left it.
    auto c = db();
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(store::load_chapters(c, "b").value(), merged);
    EXPECT_EQ(store::load_book(c, "b").value().value(), book);
    nothing_left();
}

TEST_F(ChangedUnderAWrite, ACleanUpReportsOnlyTheChaptersItWrote) {
    auto r = run_held("tools_apply", clean_up_args(),
                      [&] { invoke_other("delete_chapter", R"({"chapterId":"c2"})"); });
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto report = r.json();
    std::vector<std::string> ids;
    for (const auto& e : report.find("chapters")->array) ids.push_back(e.find("chapterId")->string);
    EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c3", "big"}));
    EXPECT_EQ(report.find("affectedChapters")->uint_value, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chapters WHERE instr(content_text, '\u3000') > 0"), 0);
    nothing_left();
}

}  // namespace
}  // namespace kordo::testing
