// Long-task records: task ids, the progress and result JSON, the events and
// the answer of a long command.

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/app/events.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {
namespace {

namespace json = core::json;

// Draws 64 ids in a row: the loop checks the shape of each one, and the set checks that no two are
// the same.
TEST(TaskId, IsAFreshLowercaseVersionFourUuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = new_task_id();
        // Stops the test on a wrong length, because the checks below index up to position 23.
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            // Four dashes split the 32 hex digits into groups of 8, 4, 4, 4 and 12, which gives
            // the 36 characters.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(id[k], '-') << id;
            } else {
                // isxdigit also accepts A to F, so upper case is ruled out separately. The casts
                // matter because a negative char is undefined input for both functions.
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(static_cast<unsigned char>(id[k])))
                    << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        // Position 19 opens the fourth group. Its top two bits are the UUID variant, binary 10,
        // which leaves 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(TaskRecords, ProgressKeepsItsKeyOrderAndIntegers) {
    json::Writer w;
    write_task_progress(w, {"t-1", "decode", 1, 2, "解码为 UTF-8（置信度 100%）"});
    EXPECT_EQ(w.str(), R"({"taskId":"t-1","phase":"decode","current":1,"total":2,"message":"解码为 UTF-8（置信度 100%）"})");
}

TEST(TaskRecords, ResultPayloadMembersComeOutInKeyOrder) {
    TaskResult r;
    r.task_id = "t-2";
    r.message = "已导入 12 章（34567 字）";
    // The members are given in reverse alphabetical order, so the sorted output below cannot come
    // from keeping the order of insertion.
    r.payload = json::Value::make_object({
        {"words", json::Value::make_int(34567)},
        {"kind", json::Value::make_string("epub")},
        {"images", json::Value::make_uint(3)},
        {"chapters", json::Value::make_uint(12)},
        {"bookTitle", json::Value::make_string("书")},
        {"bookId", json::Value::make_string("b")},
    });
    EXPECT_EQ(task_result_to_json(r),
              R"({"taskId":"t-2","message":"已导入 12 章（34567 字）","payload":{"bookId":"b","bookTitle":"书","chapters":12,"images":3,"kind":"epub","words":34567}})");
}

TEST(TaskRecords, AnswerIsTheResultOrTheErrorObject) {
    TaskResult r;
    r.task_id = "t-3";
    r.message = "完成";
    const Answer ok = respond_task_result(r);
    EXPECT_TRUE(ok.ok);
    // A payload that was never set is written as an empty object, not as null, so a reader finds
    // the member either way.
    EXPECT_EQ(ok.json, R"({"taskId":"t-3","message":"完成","payload":{}})");

    // The failure goes in through the same parameter as a result. The answer then carries the
    // error's code and message but no task id.
    const Answer failed = respond_task_result(std::unexpected(store::new_app_error("io", "文件操作失败：x")));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json, R"({"code":"io","message":"文件操作失败：x"})");
}

// Collects the events sent while it lives.
class EventLog {
public:
    EventLog() {
        // The sink captures this, so the log must stay where it was built. The views are copied
        // into strings because the events are read after the calls have returned.
        set_event_sink([this](std::string_view name, std::string_view payload) {
            events.emplace_back(std::string(name), std::string(payload));
        });
    }
    // Clears the sink, since a later event would otherwise reach a destroyed log.
    ~EventLog() { set_event_sink({}); }
    std::vector<std::pair<std::string, std::string>> events;
};

TEST(TaskEvents, ProgressStepsAndDoneReachTheSink) {
    EventLog log;
    // This event alone states the total. The two steps after it pass none, yet their events show 3
    // again, so the total is remembered from here.
    emit_progress({"t-4", "read", 0, 3, "读取文件"});
    emit_progress_step("t-4", "parse", 1, "解析文档");
    emit_progress_step("t-4", "write", 2, "写入数据库");
    TaskResult done;
    done.task_id = "t-4";
    done.message = "完成";
    emit_task_done(done);

    using E = std::pair<std::string, std::string>;
    EXPECT_EQ(log.events,
              (std::vector<E>{
                  {"task://progress", R"({"taskId":"t-4","phase":"read","current":0,"total":3,"message":"读取文件"})"},
                  {"task://progress", R"({"taskId":"t-4","phase":"parse","current":1,"total":3,"message":"解析文档"})"},
                  {"task://progress", R"({"taskId":"t-4","phase":"write","current":2,"total":3,"message":"写入数据库"})"},
                  {"task://done", R"({"taskId":"t-4","message":"完成","payload":{}})"},
              }));
}

// Running tasks are listed by id while their scope lives; the front end may
// name the id, and only a well-formed one not in use is taken.
TEST(TaskRegistry, ListsRunningTasksAndStopsThemByTheirId) {
    // Well-formed: lower case, with 4 opening the third group and 8 the fourth.
    const std::string named = "0f0e0d0c-0b0a-4908-8706-050403020100";
    std::string first_id;
    {
        TaskScope first(named);
        first_id = first.id();
        EXPECT_EQ(first.id(), named);
        TaskScope same(named);  // already running: a fresh id
        EXPECT_NE(same.id(), named);
        EXPECT_TRUE(is_task_id(same.id()));
        // In turn: empty, a path, upper case, and a last group of 11 digits instead of 12.
        for (const char* bad : {"", "../x", "0F0E0D0C-0B0A-4908-8706-050403020100", "0f0e0d0c-0b0a-4908-8706-05040302010"}) {
            // The braces are needed: with parentheses this line would declare a function with a
            // parameter named bad.
            TaskScope other{std::string(bad)};
            EXPECT_NE(other.id(), bad);
            EXPECT_TRUE(is_task_id(other.id())) << other.id();
        }
        EXPECT_FALSE(first.cancelled());
        // Cancelling by id shows both in the scope's flag and in its stop token, while the other
        // running task is left alone.
        EXPECT_TRUE(cancel_task(named));
        EXPECT_TRUE(first.cancelled());
        EXPECT_TRUE(first.token().stop_requested());
        EXPECT_FALSE(same.cancelled());
        // A well-formed id that no running task holds: there is nothing to stop, so the answer is
        // false.
        EXPECT_FALSE(cancel_task("0f0e0d0c-0b0a-4908-8706-0504030201ff"));
    }
    EXPECT_FALSE(cancel_task(first_id)) << "an ended task is no longer listed";
    EXPECT_TRUE(is_cancelled(cancelled_error()));
    EXPECT_EQ(cancelled_error().message, "已取消");
}

// Steps reported faster than the window can show them are thinned out; the
// first and the last always go, and the count never goes back.
TEST(TaskEvents, StepProgressSendsFirstAndLastAndThinsTheRest) {
    EventLog log;
    StepProgress p("t-5", "pack", 1000, "生成章节");
    p.report(0);
    for (int i = 0; i < 1000; ++i) p.advance();
    p.report(3);  // late and smaller: dropped
    ASSERT_GE(log.events.size(), 2u);
    // There are 1002 calls above: report(0), 1000 advances and the late report(3). Fewer than 100
    // of them may become events.
    EXPECT_LT(log.events.size(), 100u);
    // The reporter appends the count to the message itself, here " 0/1000".
    EXPECT_EQ(log.events.front().second,
              R"({"taskId":"t-5","phase":"pack","current":0,"total":1000,"message":"生成章节 0/1000"})");
    EXPECT_EQ(log.events.back().second,
              R"({"taskId":"t-5","phase":"pack","current":1000,"total":1000,"message":"生成章节 1000/1000"})");
}

}  // namespace
}  // namespace kordo::app
