// The dispatcher in process: the command table, the argument reader's kinds
// and texts, sync and async answers, and the answers to failing bodies.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/thread_pool.hpp"
#include "epub-store/src/schema.hpp"
#include "src/app/crash_hook.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/events.hpp"
#include "src/app/state.hpp"
#include "src/tests/invoke_util.hpp"
#include "epub-core/tests/case_names.hpp"

namespace kordo::app {
namespace {

namespace json = core::json;

// Each call opens its own in-memory database, migrates it to the library schema and moves the
// connection into the returned state, so nothing a test does to its tables carries over to
// another. The paths under /tmp/root are handed over as plain strings; nothing here creates them.
// EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::shared_ptr<store::AppState> memory_state() {
    auto conn = store::Connection::open_memory();
    EXPECT_TRUE(conn);
    EXPECT_TRUE(store::migrate_library(*conn));
    return std::make_shared<store::AppState>("/tmp/root", "/tmp/root/library.db", "/tmp/root/books",
                                             "/tmp/root/exports", "/tmp/root/logs", std::nullopt, std::move(*conn));
}

// What the answer callback was given: `ok` tells success from failure, and `json` holds the answer
// on success and the error on failure, so a test has to look at both.
struct Answered {
    bool ok = false;
    std::string json;
};

// Sends one call and waits for its answer (sync or async).
std::optional<Answered> call(std::string name, std::string payload = "{}") {
    // The promise is shared with the callback because an async body sets it from another thread.
    // The shared owner keeps it alive while set_value is still finishing there, even if get() has
    // already returned here. A promise takes one value, so a second answer would throw
    // std::future_error.
    auto p = std::make_shared<std::promise<Answered>>();
    auto f = p->get_future();
    // The first field of the payload is false for JSON text; a bytes payload has true there and
    // its data in the last field.
    Call c{std::move(name), CallPayload{false, std::move(payload), {}},
           [p](bool ok, std::string j) { p->set_value({ok, std::move(j)}); }};
    // A refused name must return here without waiting. `p` still owns the promise, so the future
    // would neither become ready nor report a broken promise, and get() would block.
    if (!dispatch_command(std::move(c))) return std::nullopt;
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
}

// Like call(), but it hands a spec straight to run_command and so skips the lookup by name. A test
// can thus run a body of its own under the name of a real command and in either mode.
Answered run(const CommandSpec& spec, std::string payload = "{}") {
    auto p = std::make_shared<std::promise<Answered>>();
    auto f = p->get_future();
    // The callback works as in call(): it fulfils the shared promise from whichever thread the
    // body answers on.
    run_command(spec, Call{spec.name, CallPayload{false, std::move(payload), {}},
                           [p](bool ok, std::string j) { p->set_value({ok, std::move(j)}); }});
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
}

// Recurses until the stack runs out.
[[gnu::noinline]] int overflow(int depth) {
    // Volatile keeps the compiler from dropping the array, so each level of recursion really takes
    // at least 1 KiB. An 8 MiB stack, for example, is used up in at most about 8000 levels.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    // Starting from 0 the depth counts upwards, so the stack ends long before -1 could be met. The
    // branch gives the function a path that returns.
    if (depth == -1) return 0;
    // Reading frame[0] after the inner call returns means this is no tail call. Turned into a
    // loop, the function would reuse one frame and the stack would not run out.
    return overflow(depth + 1) + frame[0];
}

// Gives each test a fresh state and installs it for the whole process, because dispatch_command
// and run_command take no state argument and find it there. Tests that drop a table or poison the
// lock rely on that fresh start.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = memory_state();
        set_app_state(state_);
    }
    // Withdraws the state from the process, so that a later test without this fixture does not
    // find a damaged database. The fixture's own pointer lets go when the fixture is destroyed.
    void TearDown() override { set_app_state(nullptr); }
    std::shared_ptr<store::AppState> state_;
};

TEST(CommandTable, HoldsTheCommandsWithTheirModes) {
    auto table = command_table();
    EXPECT_EQ(table.size(), 107u);
    // Collecting the names in a set makes duplicates collapse: if one name stood twice among the
    // 107 entries, the set would hold 106.
    std::set<std::string_view> names;
    std::size_t sync = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        if (c.mode == Mode::Sync) ++sync;
    }
    EXPECT_EQ(names.size(), 107u) << "a name appears twice";
    // With 107 entries in all, 38 sync ones leave 69 async. Adding a command or changing a mode
    // means changing these counts too.
    EXPECT_EQ(sync, 38u);
    EXPECT_EQ(find_command("app_info")->mode, Mode::Sync);
    EXPECT_EQ(find_command("list_books")->mode, Mode::Async);
    EXPECT_EQ(find_command("get_chapter_lines")->mode, Mode::Async);
    EXPECT_EQ(find_command("http_push_status")->mode, Mode::Sync);
    // Lookup is exact: a capital letter or a trailing space makes a different name, which is not
    // found.
    EXPECT_FALSE(find_command("List_books"));
    EXPECT_FALSE(find_command("list_books "));
}

// Every family's self-registration must agree with the table.
TEST(CommandTable, RegistrationsAgreeWithTheTable) {
    auto problems = registration_problems();
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    // An empty problem list does not show that a command was registered at all:
    // check_registrations, tested below, says nothing of table names missing from its input. These
    // five are therefore looked up one by one.
    for (std::string_view n : {"app_info", "get_settings", "set_setting", "list_templates", "apply_template"}) {
        auto names = registered_commands();
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    }
}

TEST(CommandTable, ProblemsNameAWrongModeAnUnknownNameAndAMissingBody) {
    auto body = [](const Args&, AppState&) { return Answer::null(); };
    // Three entries are wrong in one way each, and the last is right. The null body carries the
    // correct mode, so it yields one problem and not two, and app_info must yield none.
    std::vector<CommandSpec> specs = {{"list_books", Mode::Sync, body},
                                      {"zz_not_a_command", Mode::Sync, body},
                                      {"get_settings", Mode::Sync, nullptr},
                                      {"app_info", Mode::Sync, body}};
    auto problems = check_registrations(specs);
    // ASSERT stops the test here if the count is off, since the lines below index into the list.
    // Problems come in the order of the specs, and the table's many commands missing from `specs`
    // add none.
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0], "list_books is registered as sync but the table says async");
    EXPECT_EQ(problems[1], "zz_not_a_command is registered but not in the command table");
    EXPECT_EQ(problems[2], "get_settings is registered without a body");
}

// ---------------------------------------------------------------- arguments

enum class K { Text, OptText, Bool, OptBool, I64, OptI64, U64, OptU64, OptPort, TextList, Bytes, Json, OptJson, OptTextMap };

// "ok <value as JSON or none>" or "err <text>".
std::string read_kind(K kind, const CallPayload& payload) {
    // The command and the key are fixed as "cmd" and "k", so each error text starts with the same
    // prefix, and the tables below can build it once.
    Args a("cmd", payload);
    const std::string_view k = "k";
    // Turns a result of whatever type into one comparable string: the error text after "err ", or
    // the value after "ok " as written by the printer passed in.
    auto show = [](const auto& r, auto&& to_json) -> std::string {
        if (!r) return "err " + r.error();
        return "ok " + to_json(*r);
    };
    // Wraps a printer for the optional kinds. An absent value prints as the bare word none, which
    // stays distinct from the JSON null that K::Json prints as "ok null".
    auto opt = [](auto&& to_json) {
        return [to_json](const auto& o) -> std::string { return o ? to_json(*o) : std::string("none"); };
    };
    auto str = [](const std::string& s) { return json::quote(s); };
    auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
    auto num = [](auto n) { return std::to_string(n); };
    auto value = [](const json::Value& v) { return json::to_string(v); };
    auto list = [](const auto& items) {
        json::Writer w;
        w.begin_array();
        for (const auto& i : items) w.value(i);
        w.end_array();
        return w.take();
    };
    // std::map iterates in key order, so the output does not depend on the order in the payload:
    // {"b":"x","a":"y"} prints as {"a":"y","b":"x"}.
    auto map = [](const std::map<std::string, std::string>& m) {
        json::Writer w;
        w.begin_object();
        for (const auto& [key, v] : m) w.member(key, v);
        w.end_object();
        return w.take();
    };
    // Bytes print as decimal numbers, each followed by a comma. [0,255] gives "0,255," and an
    // empty list gives nothing, hence the expected "ok " with its trailing space.
    auto bytes = [](const std::vector<std::uint8_t>& b) {
        std::string out;
        for (auto x : b) out += std::to_string(x) + ",";
        return out;
    };
    switch (kind) {
        case K::Text: return show(a.text(k), str);
        case K::OptText: return show(a.opt_text(k), opt(str));
        case K::Bool: return show(a.boolean(k), boolean);
        case K::OptBool: return show(a.opt_boolean(k), opt(boolean));
        case K::I64: return show(a.i64(k), num);
        case K::OptI64: return show(a.opt_i64(k), opt(num));
        case K::U64: return show(a.u64(k), num);
        case K::OptU64: return show(a.opt_u64(k), opt(num));
        case K::OptPort: return show(a.opt_port(k), opt(num));
        case K::TextList: return show(a.text_list(k), list);
        case K::Bytes: return show(a.bytes(k), bytes);
        case K::Json: return show(a.json(k), value);
        case K::OptJson: return show(a.opt_json(k), opt(value));
        case K::OptTextMap: return show(a.opt_text_map(k), opt(map));
    }
    // Each enumerator returns from the switch above. This line gives the function a value on the
    // path the compiler still considers possible.
    return "";
}

// One row of the table: the accessor to use, the whole arguments object as JSON text, and the
// complete string read_kind must return for it.
struct ArgCase {
    K kind;
    std::string payload;
    std::string expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ArgCase.
// Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.payload; }

class ArgKinds : public ::testing::TestWithParam<ArgCase> {};

// The comparison covers the whole text, so a change to the wording of an argument error fails here
// and not just a change from accepted to refused.
TEST_P(ArgKinds, ReadOrRefuse) {
    const auto& c = GetParam();
    EXPECT_EQ(read_kind(c.kind, CallPayload{false, c.payload, {}}), c.expected) << c.payload;
}

// Must stand before MISSING, which is built from it: globals of one source file are initialised
// from top to bottom.
const std::string P = "err invalid args `k` for command `cmd`: ";
const std::string MISSING = P + "command cmd missing required key k";

// Rules the rows pin down: a repeated key takes its last value; a payload that is an array or null
// counts as having no keys; null is refused by a required text but reads as none for an optional
// one. 9223372036854775808 is one past the i64 maximum and so an invalid value, while 1e3 is an
// invalid type, being a float although it is whole. K::Json takes null as a value, where
// K::OptJson reads it as none. Object keys come back sorted. Port 0 is accepted and 65536 refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgKinds,
    ::testing::Values(
        // text
        ArgCase{K::Text, R"({"k":"a"})", R"(ok "a")"}, ArgCase{K::Text, R"({})", MISSING},
        ArgCase{K::Text, R"({"k":null})", P + "invalid type: null, expected a string"},
        ArgCase{K::Text, R"({"k":5})", P + "invalid type: integer `5`, expected a string"},
        ArgCase{K::Text, R"([1,2])", MISSING}, ArgCase{K::Text, "null", MISSING},
        ArgCase{K::Text, R"({"k":"a","k":"b","x":1})", R"(ok "b")"},
        ArgCase{K::OptText, R"({})", "ok none"}, ArgCase{K::OptText, R"({"k":null})", "ok none"},
        ArgCase{K::OptText, "null", "ok none"},
        ArgCase{K::OptText, R"({"k":true})", P + "invalid type: boolean `true`, expected a string"},
        // booleans
        ArgCase{K::Bool, R"({"k":false})", "ok false"},
        ArgCase{K::Bool, R"({"k":"true"})", P + "invalid type: string \"true\", expected a boolean"},
        ArgCase{K::OptBool, R"({"k":null})", "ok none"},
        // integers
        ArgCase{K::I64, R"({"k":-5})", "ok -5"}, ArgCase{K::I64, R"({"k":-9223372036854775808})", "ok -9223372036854775808"},
        ArgCase{K::I64, R"({"k":9223372036854775808})", P + "invalid value: integer `9223372036854775808`, expected i64"},
        ArgCase{K::I64, R"({"k":20.5})", P + "invalid type: floating point `20.5`, expected i64"},
        ArgCase{K::I64, R"({"k":1e3})", P + "invalid type: floating point `1000.0`, expected i64"},
        ArgCase{K::OptI64, R"({"k":-5})", "ok -5"},
        ArgCase{K::U64, R"({"k":18446744073709551615})", "ok 18446744073709551615"},
        ArgCase{K::U64, R"({"k":-5})", P + "invalid value: integer `-5`, expected u64"},
        ArgCase{K::OptU64, R"({"k":-5})", P + "invalid value: integer `-5`, expected u64"},
        ArgCase{K::OptU64, R"({"k":20.5})", P + "invalid type: floating point `20.5`, expected u64"},
        ArgCase{K::OptU64, R"({})", "ok none"},
        ArgCase{K::OptPort, R"({"k":65535})", "ok 65535"}, ArgCase{K::OptPort, R"({"k":0})", "ok 0"},
        ArgCase{K::OptPort, R"({"k":65536})", P + "invalid value: integer `65536`, expected u16"},
        ArgCase{K::OptPort, R"({"k":null})", "ok none"}, ArgCase{K::OptPort, R"({})", "ok none"},
        // lists and bytes
        ArgCase{K::TextList, R"({"k":["a","b"]})", R"(ok ["a","b"])"},
        ArgCase{K::TextList, R"({"k":["a",1]})", P + "invalid type: integer `1`, expected a string"},
        ArgCase{K::TextList, R"({"k":"a"})", P + "invalid type: string \"a\", expected a sequence"},
        ArgCase{K::Bytes, R"({"k":[0,255]})", "ok 0,255,"}, ArgCase{K::Bytes, R"({"k":[]})", "ok "},
        ArgCase{K::Bytes, R"({"k":[256]})", P + "invalid value: integer `256`, expected u8"},
        ArgCase{K::Bytes, R"({"k":[-1]})", P + "invalid value: integer `-1`, expected u8"},
        // JSON values
        ArgCase{K::Json, R"({"k":null})", "ok null"}, ArgCase{K::Json, R"({})", MISSING},
        ArgCase{K::Json, R"({"k":{"z":1,"a":2}})", R"(ok {"a":2,"z":1})"},
        ArgCase{K::OptJson, R"({"k":null})", "ok none"}, ArgCase{K::OptJson, R"({"k":[1]})", "ok [1]"},
        ArgCase{K::OptTextMap, R"({"k":{"b":"x","a":"y"}})", R"(ok {"a":"y","b":"x"})"},
        ArgCase{K::OptTextMap, R"({"k":{"a":1}})", P + "invalid type: integer `1`, expected a string"},
        ArgCase{K::OptTextMap, R"({"k":[]})", P + "invalid type: sequence, expected a map"},
        ArgCase{K::OptTextMap, R"({})", "ok none"}),
    kordo::testing::name_by([](const ArgCase& c) { return c.payload; }));

TEST(ArgKindsBytes, EveryKindRefusesABytesPayload) {
    // True marks a bytes payload. The text beside it is empty, yet the expected error speaks of
    // the bytes and not of a missing key.
    CallPayload bytes{true, "", {1, 2}};
    // The optional kinds are included because they must refuse as well: a bytes payload is an
    // error to them and does not read as none.
    for (K k : {K::Text, K::OptText, K::Json, K::OptPort}) {
        EXPECT_EQ(read_kind(k, bytes),
                  P + "command cmd expected a value for key k but the IPC call used a bytes payload");
    }
}

TEST(ArgKindsRecord, RecordErrorsNameTheArgument) {
    Args a("apply_template", CallPayload{false, R"({"input":{"templateId":"sans"}})", {}});
    // The reader gets the parsed value found under the key and knows nothing of the command. Its
    // plain "missing field" text gains the argument and command names from record().
    auto reader = [](const json::Value& v) -> core::Result<int> {
        if (!v.find("bookId")) return core::fail(json::missing_field("bookId"));
        return 1;
    };
    auto r = a.record<int>("input", reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `input` for command `apply_template`: missing field `bookId`");
    // There is no "other" in the payload, and the error is about that key, not about bookId: an
    // absent record is reported before the reader has a say.
    auto missing = a.record<int>("other", reader);
    EXPECT_EQ(missing.error(),
              "invalid args `other` for command `apply_template`: command apply_template missing required key other");
}

// ---------------------------------------------------------------- routing and answers

TEST_F(DispatcherTest, UnknownOrUnregisteredNamesAreNotHandled) {
    // A false here is the nullopt of call(), meaning that dispatch_command did not take the call
    // and the callback got no answer.
    EXPECT_FALSE(call("no_such_command"));
    EXPECT_FALSE(call("App_info"));
    EXPECT_FALSE(call("app_info "));
    // The text is formatted from the name alone: list_books does stand in the table and still gets
    // the sentence.
    EXPECT_EQ(not_found_text("list_books"), "Command list_books not found");
}

TEST_F(DispatcherTest, AsyncBodiesRunOnAWorkerAndAnswerFromThere) {
    const auto caller = std::this_thread::get_id();
    // Written on the worker and read by the test thread without a lock. The future orders the two:
    // the body runs before the promise is set, and run() returns after it has been.
    std::thread::id ran_on;
    // The body captures by reference, which holds because run() waits for the answer before the
    // locals here go away.
    CommandSpec spec{"list_books", Mode::Async, [&](const Args& a, AppState&) {
                         ran_on = std::this_thread::get_id();
                         auto v = a.text("x");  // an argument error is answered from the task
                         if (!v) return Answer::arg_error(v.error());
                         return Answer::null();
                     }};
    auto r = run(spec, "{}");
    EXPECT_FALSE(r.ok);
    // An argument error is answered as a bare JSON string, unlike other failures, which are
    // objects with a code and a message.
    EXPECT_EQ(r.json, R"("invalid args `x` for command `list_books`: command list_books missing required key x")");
    EXPECT_NE(ran_on, caller);
}

TEST_F(DispatcherTest, SyncBodiesRunInTheCall) {
    // No future is used on purpose: the flag is checked straight after run_command returns, so the
    // test passes only if the body and its callback both ran inside that call.
    bool answered = false;
    CommandSpec spec{"app_info", Mode::Sync, [](const Args&, AppState&) { return Answer::success("[1]"); }};
    run_command(spec, Call{"app_info", {}, [&](bool ok, std::string j) {
                               answered = true;
                               EXPECT_TRUE(ok);
                               EXPECT_EQ(j, "[1]");
                           }});
    EXPECT_TRUE(answered);
}

TEST_F(DispatcherTest, AFailedDatabaseStepAnswersDbWithSqlitesMessage) {
    {
        // The inner block releases the connection before the command is called. get_settings takes
        // the same lock, and a guard still held by this thread would keep it waiting.
        auto conn = state_->conn.lock();
        ASSERT_TRUE(conn);
        // The state itself stays healthy and the lock unpoisoned, so the failure comes from SQLite
        // when the command runs its statement.
        ASSERT_TRUE((*conn)->exec_batch("DROP TABLE settings;"));
    }
    auto r = call("get_settings");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    // The part after the colon is SQLite's own message, passed on unchanged behind a fixed text.
    // Reading and writing the setting fail with the same words.
    EXPECT_EQ(r->json, R"({"code":"db","message":"数据库操作失败：no such table: settings"})");
    r = call("set_setting", R"({"key":"a","value":1})");
    EXPECT_EQ(r->json, R"({"code":"db","message":"数据库操作失败：no such table: settings"})");
}

// Running out of memory, or finding no random source (which needs memory
// the process may not have), is answered in words: no crash report, no dialog.
TEST_F(DispatcherTest, OutOfMemoryIsAnsweredInWords) {
    bool reported = false;
    // Replaces the dialog with a flag, so that the test can tell whether a failure was treated as
    // a crash.
    set_crash_dialog([&](const std::string&, const std::string&) { reported = true; });
    // Both modes are run because the exception is thrown on different threads: inside the call for
    // sync, on a worker for async. Each path must turn it into an answer.
    for (Mode mode : {Mode::Sync, Mode::Async}) {
        // The return type is spelled out because the body has no return statement; it would
        // otherwise be deduced as void.
        CommandSpec spec{"import_txt_commit", mode, [](const Args&, AppState&) -> Answer { throw std::bad_alloc(); }};
        auto r = run(spec);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json, R"({"code":"memory","message":")" + std::string(OUT_OF_MEMORY) + R"("})");
        spec.body = [](const Args&, AppState&) -> Answer { throw core::NoRandomSource(); };
        r = run(spec);
        EXPECT_EQ(r.json, R"({"code":"internal","message":")" + std::string(NO_RANDOM) + R"("})");
    }
    // The hook refers to the local flag, so it is taken off before the flag goes out of scope.
    set_crash_dialog(nullptr);
    EXPECT_FALSE(reported);
}

// Everything that writes data/crash.log beside the test program is in this one
// test, so that parallel test processes never share the file.
// A body that throws is answered "panic", leaves its crash report and poisons
// the database lock it held; uncaught exceptions and fatal signals leave theirs.
TEST_F(DispatcherTest, FailuresAreAnsweredAndLeaveACrashReport) {
    // The dying child starts afresh instead of being forked from this process,
    // whose pool threads may hold the allocator's lock at the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto log = crash_log_path();
    ASSERT_TRUE(log);
    std::error_code ec;
    // The error code overload does not throw, and a file that is not there is no error. Removing
    // it keeps a report from an earlier run from being read as one of this run.
    std::filesystem::remove(*log, ec);
    std::string dialog_caption, dialog_text;
    // Both strings are overwritten by each dialog, so after several failures they hold the latest
    // one.
    set_crash_dialog([&](const std::string& caption, const std::string& text) {
        dialog_caption = caption;
        dialog_text = text;
    });

    // An int is not a std::exception and has no what(), so the answer falls back to "unknown
    // exception". The body takes no lock, which the next check relies on.
    CommandSpec no_lock{"list_books", Mode::Async, [](const Args&, AppState&) -> Answer { throw 42; }};
    EXPECT_EQ(run(no_lock).json, R"({"code":"panic","message":"程序内部错误：unknown exception"})");
    EXPECT_TRUE(call("get_settings")->ok) << "no lock was held, so none is poisoned";

    // The order matters. The sync run takes the lock and throws while holding it; the async run
    // then finds the lock poisoned, returns through the error branch and does not reach its throw.
    for (Mode mode : {Mode::Sync, Mode::Async}) {
        CommandSpec spec{"get_settings", mode, [](const Args&, AppState& state) -> Answer {
                             // The guard is still alive when the throw below unwinds the body, and
                             // that is what poisons the lock.
                             auto conn = state.conn.lock();
                             if (!conn) return Answer::error(conn.error());
                             throw std::runtime_error("索引越界");
                         }};
        auto r = run(spec);
        EXPECT_FALSE(r.ok);
        if (mode == Mode::Sync) {
            EXPECT_EQ(r.json, R"({"code":"panic","message":"程序内部错误：索引越界"})");
        } else {
            // The lock was poisoned by the first run.
            EXPECT_EQ(r.json, R"({"code":"internal","message":"数据库锁已中毒，请重启应用"})");
        }
    }
    set_crash_dialog(nullptr);

    // Read after both runs. Only the first of them threw, so the report is the sync one.
    const std::string report = testing::read_file(*log);
    // The file holds a single report. list_books failed earlier, yet its text is not there: the
    // log keeps the latest failure and is no history.
    EXPECT_EQ(report, "程序发生未捕获异常：\npanicked in command get_settings:\n索引越界\n");
    EXPECT_EQ(dialog_caption, "Kordo 发生错误");
    EXPECT_EQ(dialog_text, report);
    // The poison outlasts the failed call: with this state, get_settings keeps being refused.
    auto after = call("get_settings");
    EXPECT_EQ(after->json, R"({"code":"internal","message":"数据库锁已中毒，请重启应用"})");

    // The block runs in a child process, so the hook is not installed in this one. A
    // threadsafe-style child runs the test again from its start up to this point. The empty
    // pattern accepts whatever the child prints; what counts is the file it leaves.
    EXPECT_DEATH(
        {
            install_crash_hook();
            std::thread([] { throw std::runtime_error("线程失败"); }).join();
        },
        "");
    // Read by the parent once the child has died. An exception leaving a thread ends the process
    // through std::terminate, and the report names no command because none was running.
    EXPECT_EQ(testing::read_file(*log), "程序发生未捕获异常：\nuncaught exception:\n线程失败\n");

    EXPECT_DEATH(
        {
            install_crash_hook();
            std::raise(SIGILL);
        },
        "");
    // A signal carries no message, so its name is all the report has after the heading.
    EXPECT_EQ(testing::read_file(*log), "程序发生未捕获异常：\nfatal signal SIGILL\n");
    std::filesystem::remove(*log, ec);

#if !defined(__SANITIZE_ADDRESS__)
    // A stack overflow is reported too, on the main thread and on a worker of
    // the runtime: the handler runs on a stack of its own. (Sanitizer builds
    // leave memory faults to the sanitizer's own report.)
    EXPECT_DEATH(
        {
            install_crash_hook();
            overflow(0);
        },
        "");
    EXPECT_EQ(testing::read_file(*log), "程序发生未捕获异常：\nfatal signal SIGSEGV\n");
    // The next check expects exactly the same text, so the main thread's report is removed to keep
    // it from standing in for the worker's.
    std::filesystem::remove(*log, ec);
    // The overflow happens on the pool's one worker. The long sleep keeps the child's main thread
    // inside the block until that happens, as gtest counts leaving the block alive as a failure.
    // The crash normally cuts the sleep short.
    EXPECT_DEATH(
        {
            install_crash_hook();
            core::ThreadPool pool(1);
            pool.spawn([] { overflow(0); });
            std::this_thread::sleep_for(std::chrono::seconds(20));
        },
        "");
    EXPECT_EQ(testing::read_file(*log), "程序发生未捕获异常：\nfatal signal SIGSEGV\n");
    std::filesystem::remove(*log, ec);
#endif
}

// A payload nested past the bound is an argument error, not a crash.
TEST_F(DispatcherTest, DeepPayloadIsAnArgumentError) {
    // One object and 50000 arrays inside it, far past the bound of 127. The brackets are balanced,
    // so depth is the one thing wrong with the text.
    const std::string deep = R"({"key":"k","value":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
    auto r = call("set_setting", deep);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    // The nesting is in `value`, but the error names `key`, whose own text is fine: the payload is
    // refused as a whole.
    EXPECT_EQ(r->json, json::quote("invalid args `key` for command `set_setting`: JSON 嵌套超过 127 层"));
}

TEST(Events, GoToTheSinkFromAnyThread) {
    // The sink may be called on whatever thread emits, so the list it fills needs a lock.
    std::mutex mu;
    std::vector<std::string> seen;
    set_event_sink([&](std::string_view name, std::string_view payload) {
        std::lock_guard lock(mu);
        // The views are copied into a string of the test's own, so the list does not depend on how
        // long the emitter keeps its text.
        seen.push_back(std::string(name) + " " + std::string(payload));
    });
    // Joining makes sure the event has been delivered before the sink is removed, and lets the
    // checks below read the list without the lock.
    std::thread([] { emit_event("task://progress", R"({"taskId":"t"})"); }).join();
    // The sink refers to the locals above, so it must go before they do.
    set_event_sink(nullptr);
    emit_event("task://done", "{}");  // dropped: no sink
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], R"(task://progress {"taskId":"t"})");
}

}  // namespace
}  // namespace kordo::app
