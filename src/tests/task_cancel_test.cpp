// Long tasks in process, watched through their events: progress counted in
// chapters, a cancel sent at a chosen event that leaves nothing behind, and a
// chapter saved by the user while a clean-up runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/text.hpp"
#include "epub-store/src/chapters.hpp"
#include "epub-store/src/schema.hpp"
#include "epub-core/tests/pdf_test_util.hpp"
#include "epub-store/tests/store_test_util.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/events.hpp"
#include "src/app/state.hpp"
#include "src/commands/snapshots.hpp"
#include "src/commands/tasks.hpp"
#include "src/tests/invoke_util.hpp"

namespace kordo::app {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

// Runs long commands through the dispatcher and checks what they leave in the store and on disk
// when they finish, fail or are cancelled. The fixture gives each test a fresh data folder, book
// and connection, and installs an event sink. Progress events are recorded there and then handed
// to a hook, from which a test cancels the task or edits the library at an exact step. The call
// helper waits for the answer, so the checks after it see the outcome. A hook is set, and the
// event list cleared, only between calls.
constexpr int CHAPTERS = 40;
// Shared by the calls here, so a hook can cancel without being told the id; the sink also checks
// it on each progress event.
const std::string TASK = "0f0e0d0c-0b0a-4908-8706-050403020100";

// A copy of one progress payload. It owns its strings because the sink is handed only a view of
// the payload.
struct Event {
    std::string phase;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string message;
};

// The event list sits behind mu_ because events need not arrive on the test's own thread.
class LongTasks : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path() / "data";
        for (const char* d : {"books", "exports", "logs"}) fs::create_directories(root_ / d);
        auto conn = store::Connection::open(root_ / "library.db");
        ASSERT_TRUE(conn);
        ASSERT_TRUE(store::migrate_library(*conn));
        ASSERT_TRUE(store::upsert_book_row(*conn, store::testing::sample_book("b1")));
        for (int i = 1; i <= CHAPTERS; ++i) {
            store::Chapter c;
            c.id = "c" + std::to_string(i);
            c.book_id = "b1";
            c.sort_no = i;
            c.title = "第" + std::to_string(i) + "章";
            // A title line, then two paragraphs that each start with two ideographic spaces. These
            // are what removeIndent takes away, so their presence tells an untouched chapter from
            // a cleaned one.
            c.content_text = c.title + "\n\u3000\u3000正文一\n\u3000\u3000正文二";
            c.content_html = "<p>正文一</p><p>正文二</p>";
            c.checksum = "old";
            c.created_at = c.updated_at = "2026-01-01T00:00:00Z";
            ASSERT_TRUE(store::upsert_chapter_row(*conn, c));
        }
        // The state takes over the connection, so conn must not be used after this; later access
        // goes through state_->conn.lock().
        state_ = std::make_shared<store::AppState>(root_, root_ / "library.db", root_ / "books", root_ / "exports",
                                                   root_ / "logs", std::nullopt, std::move(*conn));
        set_app_state(state_);
        set_event_sink([this](std::string_view name, std::string_view payload) {
            if (name != PROGRESS_EVENT) return;
            auto v = json::parse(payload);
            // A failed ASSERT here leaves only the lambda: the event is dropped and the test goes
            // on, marked as failed.
            ASSERT_TRUE(v);
            Event e{v->find("phase")->string, v->find("current")->uint_value, v->find("total")->uint_value,
                    v->find("message")->string};
            EXPECT_EQ(v->find("taskId")->string, TASK);
            {
                std::lock_guard lock(mu_);
                events_.push_back(e);
            }
            // Called after mu_ is released, so that a hook may call events() without locking the
            // same mutex twice, and inside the sink call, so that its cancel or edit is done
            // before the sink returns.
            if (on_event_) on_event_(e);
        });
    }

    void TearDown() override {
        // The sink holds a plain pointer to this fixture and must be gone before the fixture is.
        set_event_sink(nullptr);
        set_app_state(nullptr);
    }

    // Sends one call and waits for its answer: {ok, json}.
    std::pair<bool, std::string> call(std::string name, std::string payload) {
        // The reply lambda shares ownership of the promise: a promise cannot be copied, and it has
        // to live until the answer is set.
        auto p = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto f = p->get_future();
        Call c{std::move(name), CallPayload{false, std::move(payload), {}},
               [p](bool ok, std::string j) { p->set_value({ok, std::move(j)}); }};
        EXPECT_TRUE(dispatch_command(std::move(c)));
        return f.get();
    }

    std::string text_of(const std::string& id) {
        auto g = state_->conn.lock();
        // The outer * unwraps the result and -> the optional inside it, so the chapter must exist.
        return (*store::load_chapter(**g, id))->content_text;
    }

    std::int64_t count(const char* sql) {
        auto g = state_->conn.lock();
        // A failed query gives -1, which cannot pass for a count of 0.
        return (*g)->query_row<std::int64_t>(sql, [](const store::Statement& s) { return s.int64(0); })->value_or(-1);
    }
    // Chapters whose text still holds an ideographic space.
    std::int64_t indented() { return count("SELECT COUNT(*) FROM chapters WHERE instr(content_text, '\u3000') > 0"); }

    std::vector<Event> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

    // Has no snapshotReason, so this apply takes no snapshot and its events start with the clean
    // phase.
    std::string apply_req() const {
        return R"({"taskId":")" + TASK + R"(","req":{"scope":"book","bookId":"b1","options":{"kind":"removeIndent"}}})";
    }

    kordo::testing::TempDir tmp_;
    fs::path root_;
    std::shared_ptr<store::AppState> state_;
    std::mutex mu_;
    std::vector<Event> events_;
    std::function<void(const Event&)> on_event_;
};

const std::string CANCELLED = R"({"code":"cancelled","message":"已取消"})";

TEST_F(LongTasks, CleanUpCountsChaptersAndACancelChangesNothing) {
    on_event_ = [](const Event& e) {
        if (e.phase == "clean" && e.current == 0) {
            EXPECT_TRUE(cancel_task(TASK));
        }
    };
    EXPECT_EQ(call("tools_apply", apply_req()), std::make_pair(false, CANCELLED));
    EXPECT_EQ(indented(), CHAPTERS);
    EXPECT_FALSE(cancel_task(TASK)) << "the task is no longer listed";

    // Uncancelled: one bar from 0 to its end that never goes back, cleaning
    // every chapter over its first half and writing them over the second.
    on_event_ = nullptr;
    events_.clear();
    auto [ok, report] = call("tools_apply", apply_req());
    ASSERT_TRUE(ok) << report;
    EXPECT_EQ(text_of("c7"), "第7章\n正文一\n正文二");
    const auto n = static_cast<std::uint64_t>(CHAPTERS);
    double shown = -1;
    std::vector<std::string> phases;
    for (const auto& e : events()) {
        // With 40 chapters the total is 80 in both phases: cleaning covers 0 to 40 and writing 40
        // to 80, so the share stands at one half when the phase changes.
        ASSERT_EQ(e.total, 2 * n) << e.phase;
        const double share = static_cast<double>(e.current) / static_cast<double>(e.total);
        EXPECT_GE(share, shown) << e.phase << " " << e.current << " goes forward";
        shown = share;
        // Only a change of phase is noted, so a task that went back to cleaning would show up as a
        // third entry.
        if (phases.empty() || phases.back() != e.phase) phases.push_back(e.phase);
        if (e.phase == "write") {
            EXPECT_GE(e.current, n);
        }
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"clean", "write"}));
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().front().current, 0u);
    EXPECT_EQ(events().back().current, 2 * n);
}

// The book's snapshots: the rows, oldest first, and the files in its folder.
std::string snapshot_list(store::AppState& state) {
    std::string out;
    {
        auto g = state.conn.lock();
        auto ids = (*g)->query<std::string>("SELECT id FROM snapshots WHERE book_id = 'b1' ORDER BY rowid",
                                            [](const store::Statement& s) { return s.text(0); });
        for (const auto& id : *ids) out += id + " ";
    }
    std::vector<std::string> files;
    const fs::path dir = state.books_dir / "b1" / "snapshots";
    if (fs::exists(dir)) {
        for (const auto& f : fs::directory_iterator(dir)) files.push_back(f.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to make two lists comparable; the
    // rows keep their order by age. Two snapshots a and b give "a b | a.json b.json".
    std::sort(files.begin(), files.end());
    out += "|";
    for (const auto& f : files) out += " " + f;
    return out;
}

// An apply that takes its snapshot first: stopped at any step, or failing,
// it leaves the chapters and the book's five snapshots as they were; applied,
// its snapshot is the newest and the oldest goes.
TEST_F(LongTasks, AStoppedApplyLeavesTheSnapshotsAsTheyWere) {
    std::vector<std::string> old;
    // Fills the book to the five snapshots it keeps, so that one more must push out old[0].
    for (int k = 0; k < 5; ++k) {
        auto info = create_book_snapshot(*state_, "b1", "之前" + std::to_string(k));
        ASSERT_TRUE(info) << info.error().message;
        old.push_back(info->id);
    }
    const std::string before = snapshot_list(*state_);
    const auto req = [](const char* options) {
        return R"({"taskId":")" + TASK + R"(","snapshotReason":"清理之前","req":{"scope":"book","bookId":"b1","options":)" +
               options + "}}";
    };
    const std::string remove_indent = R"({"kind":"removeIndent"})";
    const auto n = static_cast<std::uint64_t>(CHAPTERS);
    struct Stop {
        const char* phase;
        std::uint64_t at;
    };
    // In numbers: snapshot 0, clean 0 and 40, write 40 and 80. The two stops at 40 cover both
    // sides of the switch from cleaning to writing, and 80 is the last step before the texts are
    // put in place.
    for (const Stop& stop : {Stop{"snapshot", 0}, Stop{"clean", 0}, Stop{"clean", n}, Stop{"write", n},
                             Stop{"write", 2 * n}}) {
        SCOPED_TRACE(std::string(stop.phase) + " " + std::to_string(stop.at));
        on_event_ = [stop](const Event& e) {
            if (e.phase == stop.phase && e.current == stop.at) {
                EXPECT_TRUE(cancel_task(TASK));
            }
        };
        auto [ok, answer] = call("tools_apply", req(remove_indent.c_str()));
        EXPECT_FALSE(ok);
        if (!ok) {
            EXPECT_EQ(answer, CANCELLED);
        }
        EXPECT_EQ(indented(), CHAPTERS);
        EXPECT_EQ(snapshot_list(*state_), before);
        // If a stop did not hold and the chapters were changed, this puts the text back, so that
        // the remaining stops still start from 40 indented chapters. old.back() was taken from
        // that same text.
        if (indented() != CHAPTERS) {
            ASSERT_TRUE(restore_book_snapshot(*state_, old.back()));
        }
    }
    // A failure after the snapshot was taken: a tool that cannot run.
    on_event_ = nullptr;
    events_.clear();
    auto failed = call("tools_apply", req(R"({"kind":"removeFeatureLines","pattern":"("})"));
    EXPECT_FALSE(failed.first);
    EXPECT_NE(failed.second.find(R"("code":"tool")"), std::string::npos) << failed.second;
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().front().phase, "snapshot") << "the snapshot was taken before the tool failed";
    EXPECT_EQ(snapshot_list(*state_), before);

    events_.clear();
    auto [ok, answer] = call("tools_apply", req(remove_indent.c_str()));
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(indented(), 0);
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().front().phase, "snapshot");
    auto v = json::parse(answer);
    ASSERT_TRUE(v);
    const auto* snapshot = v->find("snapshot");
    ASSERT_NE(snapshot, nullptr) << answer;
    const std::string id = snapshot->find("id")->string;
    EXPECT_EQ(snapshot->find("reason")->string, "清理之前");
    // The expected files: the old ids without the first, plus the new one, sorted as snapshot_list
    // sorts names. The row part below goes by age instead, so it is spelled out.
    std::vector<std::string> want(old.begin() + 1, old.end());
    want.push_back(id);
    std::sort(want.begin(), want.end());
    std::string files;
    for (const auto& w : want) files += " " + w + ".json";
    EXPECT_EQ(snapshot_list(*state_), old[1] + " " + old[2] + " " + old[3] + " " + old[4] + " " + id + " |" + files);

    // The snapshot holds the book before the apply.
    auto restored = restore_book_snapshot(*state_, id);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(indented(), CHAPTERS);
}

// A cancel once every new text is written but before they are put in place:
// nothing changes, for the clean-up as for a split, and nothing stays staged.
TEST_F(LongTasks, ACancelAtTheEndOfWritingChangesNothing) {
    on_event_ = [](const Event& e) {
        // The last step on the task's own scale, 80 of 80 for the clean-up. Comparing with total
        // lets the same hook serve the split below, whatever its total is.
        if (e.phase == "write" && e.current == e.total) {
            EXPECT_TRUE(cancel_task(TASK));
        }
    };
    EXPECT_EQ(call("tools_apply", apply_req()), std::make_pair(false, CANCELLED));
    EXPECT_EQ(indented(), CHAPTERS);

    const std::string split = R"({"taskId":")" + TASK +
                              R"(","chapterId":"c1","points":[{"lineIndex":1,"title":"甲"},{"lineIndex":2,"title":"乙"}]})";
    EXPECT_EQ(call("split_commit_points", split), std::make_pair(false, CANCELLED));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), CHAPTERS);
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM staged_texts"), 0);
}

// The editor saves a chapter after the clean-up read it: the user's text is
// kept, cleaned like the rest, and a chapter deleted meanwhile stays deleted.
TEST_F(LongTasks, CleanUpKeepsWhatTheUserSavedMeanwhile) {
    on_event_ = [this](const Event& e) {
        // The first step of writing, which goes on from every chapter cleaned.
        if (e.phase != "write" || e.current != static_cast<std::uint64_t>(CHAPTERS)) return;
        auto g = state_->conn.lock();
        // Starts from the stored row, so that only the text changes. The task has already cleaned
        // the old text of c3 by now.
        auto c = **store::load_chapter(**g, "c3");
        c.content_text = "第3章\n\u3000\u3000用户刚保存的话";
        ASSERT_TRUE(store::upsert_chapter_row(**g, c));
        ASSERT_TRUE((*g)->execute("DELETE FROM chapters WHERE id = 'c4'"));
    };
    auto [ok, report] = call("tools_apply", apply_req());
    ASSERT_TRUE(ok) << report;
    EXPECT_EQ(text_of("c3"), "第3章\n用户刚保存的话");
    auto g = state_->conn.lock();
    EXPECT_FALSE(store::load_chapter(**g, "c4")->has_value());
    auto v = json::parse(report);
    ASSERT_TRUE(v);
    // c3 is third in book order, so index 2; the deleted c4 comes after it and cannot shift it.
    const auto& third = v->find("chapters")->array[2];
    EXPECT_EQ(third.find("chapterId")->string, "c3");
    // The diff is made against the text saved meanwhile: this entry shows the user's line with the
    // indent it had before cleaning.
    EXPECT_EQ(third.find("diff")->array[1].find("text")->string, "\u3000\u3000用户刚保存的话");
}

// A cancelled EPUB export stops while its chapters are made: no file under the
// target's name, nothing beside it, no export recorded.
TEST_F(LongTasks, ACancelledEpubExportLeavesNothing) {
    const fs::path out = root_ / "exports" / "书.epub";
    on_event_ = [](const Event& e) {
        if (e.phase == "pack" && e.current == 1) {  // the first step, preparing, is done
            EXPECT_TRUE(cancel_task(TASK));
        }
    };
    const std::string args =
        R"({"bookId":"b1","outPath":)" + json::quote(out.string()) + R"(,"taskId":")" + TASK + R"("})";
    EXPECT_EQ(call("export_epub", args), std::make_pair(false, CANCELLED));
    // The folder was made in SetUp, so empty means that neither the target nor a temporary file is
    // left in it.
    EXPECT_TRUE(fs::is_empty(root_ / "exports"));
    {
        auto g = state_->conn.lock();
        EXPECT_EQ(*(*g)->query_row<std::int64_t>("SELECT COUNT(*) FROM exports",
                                                 [](const store::Statement& s) { return s.int64(0); }),
                  0);
    }

    on_event_ = nullptr;
    events_.clear();
    auto [ok, answer] = call("export_epub", args);
    ASSERT_TRUE(ok) << answer;
    EXPECT_TRUE(fs::is_regular_file(out));
    std::uint64_t packed = 0;
    for (const auto& e : events()) {
        if (e.phase == "pack") packed = e.current;
    }
    // One step for preparing and one for each of the 40 chapters, so the last pack event reads 41.
    EXPECT_EQ(packed, static_cast<std::uint64_t>(CHAPTERS) + 1);  // on the task's scale
}

// The comic pages of a scan are taken out under a task that shows 「第 N/M
// 页」 and stops when cancelled, leaving no page file.
TEST_F(LongTasks, ComicPagesOfAScanShowTheirCountAndCancel) {
    // One byte for each pixel: 40 by 40 at 8 bits of grey is 1600 bytes, which has to agree with
    // the size given in the image dictionary.
    const std::string page(40 * 40, '\x60');
    std::vector<std::string> objects;
    for (int i = 1; i <= 3; ++i) {
        objects.push_back(kordo::testing::pdf_stream(i, "/Subtype /Image /Width 40 /Height 40 /ColorSpace /DeviceGray /BitsPerComponent 8", page));
    }
    const fs::path pdf = root_ / "扫描.pdf";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // command reads it.
    std::ofstream(pdf, std::ios::binary) << kordo::testing::pdf_file(objects);
    const std::string args = R"({"sourcePaths":[)" + json::quote(pdf.string()) + R"(],"pageFiles":true,"taskId":")" + TASK + R"("})";
    const fs::path folders = root_ / "comic-sources";

    on_event_ = [](const Event& e) {
        if (e.phase == "extract") {
            EXPECT_TRUE(cancel_task(TASK));
        }
    };
    EXPECT_EQ(call("extract_comic_sources", args), std::make_pair(false, CANCELLED));
    // is_empty throws for a missing path, so the folder itself must remain and only its contents
    // be gone.
    EXPECT_TRUE(fs::is_empty(folders));

    on_event_ = nullptr;
    events_.clear();
    auto [ok, answer] = call("extract_comic_sources", args);
    ASSERT_TRUE(ok) << answer;
    EXPECT_NE(answer.find("pdf-img-0003.png"), std::string::npos) << answer;
    const auto seen = events();
    ASSERT_FALSE(seen.empty());
    std::uint64_t shown = 0;
    for (const auto& e : seen) {
        EXPECT_EQ(e.phase, "extract");
        EXPECT_EQ(e.total, 3u);
        EXPECT_GE(e.current, shown) << "goes forward";
        shown = e.current;
    }
    EXPECT_EQ(seen.front().message, "第 0/3 页");
    EXPECT_EQ(seen.back().message, "第 3/3 页");
}

}  // namespace
}  // namespace kordo::app
