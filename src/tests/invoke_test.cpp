// Black-box runs of `kordo invoke` in a temporary copy of the program:
// app_info, names that are not commands, argument errors, settings, templates.

#include <gtest/gtest.h>

#include "epub-core/src/base/product.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/typography.hpp"
#include "epub-store/src/books.hpp"
#include "epub-store/src/db.hpp"
#include "src/app/dispatcher.hpp"
#include "src/tests/invoke_util.hpp"

namespace kordo::testing {
namespace {

// Runs the program against throwaway folders and checks its exit codes, its answer on standard
// output, its standard error and the files it leaves. A test builds a Sandbox, adjusts the
// environment or folder if it needs to, then makes calls; own_copy puts the program inside the
// sandbox, so its data folder lies beside it. Calls on one Sandbox share that data folder, so
// later calls see what earlier ones stored and their order matters. Some tests also open
// library.db directly, to plant rows or to compare stored text with an answer; a call must have
// created the library first. In these tests exit code 1 means a failed command or start, and 2
// means arguments that could not be used.
std::vector<std::string> member_names(const core::json::Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, item] : v.object) out.push_back(k);
    return out;
}

// Opens the sandbox's library (after a first call has created it).
store::Connection library(const Sandbox& box) {
    auto conn = store::Connection::open(box.data_dir() / "library.db");
    EXPECT_TRUE(conn);
    return std::move(*conn);
}

// Writes the row through the store, not through a command, so a test can choose the id and the old
// extra CSS. It returns void because ASSERT_TRUE leaves the enclosing function with a bare return.
void insert_book(const Sandbox& box, const std::string& id, const std::string& extra_css = "") {
    auto conn = library(box);
    store::Book b;
    b.id = id;
    b.title = "书";
    b.author = "作者";
    b.language = "zh-CN";
    b.status = "draft";
    b.extra_css = extra_css;
    b.typography = core::typography_default();
    // A fixed time in the past lets ApplyTemplateSetsStyleCssAndTemplateId see that a command has
    // renewed updatedAt.
    b.created_at = b.updated_at = "2026-01-01T00:00:00Z";
    auto r = store::upsert_book_row(conn, b);
    ASSERT_TRUE(r) << r.error().message;
}

TEST(Invoke, AppInfoAnswersItsMembersInOrder) {
    Sandbox box{Sandbox::Run::own_copy};
    auto r = box.invoke("app_info");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto v = r.json();
    // Comparing vectors makes the order count as well as the set of names: a member moved, added
    // or dropped fails here.
    EXPECT_EQ(member_names(v), (std::vector<std::string>{"version", "dataDir", "dbFile", "exportsDir", "appDir",
                                                          "portable", "company", "website", "isNative"}));
    // The expected paths start from the resolved folder, so the comparison also holds where the
    // system's temporary folder is reached through a symbolic link.
    const auto dir = std::filesystem::canonical(box.dir());
    EXPECT_EQ(v.find("version")->string, "3.0.6");
    EXPECT_EQ(v.find("dataDir")->string, (dir / "data").string());
    EXPECT_EQ(v.find("dbFile")->string, (dir / "data" / "library.db").string());
    EXPECT_EQ(v.find("exportsDir")->string, (dir / "data" / "exports").string());
    EXPECT_EQ(v.find("appDir")->string, dir.string());
    EXPECT_TRUE(v.find("portable")->boolean);
    EXPECT_EQ(v.find("company")->string, "LorvanthSoft（洛梵软件）");
    EXPECT_EQ(v.find("website")->string, "");
    EXPECT_TRUE(v.find("isNative")->boolean);
    // The same answer on every call; a payload of null or an array runs a command without arguments.
    EXPECT_EQ(box.invoke("app_info", "null").out, r.out);
    EXPECT_EQ(box.invoke("app_info", "[1,2]").out, r.out);
}

// KORDO_DATA_DIR=data2 means data2 in the folder the program is started in,
// not the folder beside the program.
TEST(Invoke, RelativeDataFolderIsTakenFromTheCurrentFolder) {
    Sandbox box{Sandbox::Run::own_copy};
    const auto work = std::filesystem::canonical(box.dir()) / "work";
    std::filesystem::create_directories(work);
    box.with_cwd(work);
    // An own_copy sandbox does not set KORDO_DATA_DIR itself, so this relative value is the one
    // the program reads. Taken from the program's folder it would give dir/data2; the test wants
    // dir/work/data2.
    box.with_env("KORDO_DATA_DIR", "data2");
    auto r = box.invoke("app_info");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.json().find("dataDir")->string, (work / "data2").string());
    EXPECT_TRUE(std::filesystem::exists(work / "data2" / "library.db"));
    EXPECT_FALSE(std::filesystem::exists(box.dir() / "data")) << "nothing beside the program";
}

TEST(Invoke, LoadsNoWindowLibrary) {
    Sandbox box{Sandbox::Run::own_copy};
    // LD_DEBUG=libs makes the glibc loader write its library searches and initialisations to
    // standard error, which the run captures.
    box.with_env("LD_DEBUG", "libs");
    auto r = box.invoke("app_info");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Guards the loop below: with no loader output at all, each search for a library name would
    // find nothing and the test would pass without having checked anything.
    ASSERT_NE(r.err.find("calling init:"), std::string::npos) << "the loader reported nothing";
    // Nor what only a few commands or files need: HTTP and mail, printers, page
    // rendering, D-Bus, AVIF pictures and the AV1 decoders under them.
    for (const char* lib : {"libgtk-", "libgdk-", "libgdk_pixbuf", "libwebkit", "libsoup", "libjavascriptcore",
                            "kordo-window", "libcurl", "libcups", "libpoppler", "kordo-pdf-pages", "libgio-", "libsecret",
                            "libavif", "libdav1d", "libaom"}) {
        // The names are matched as plain substrings without a version, so "libgtk-" catches
        // libgtk-3.so.0 as well as libgtk-4.so.1. A library that is merely searched for also fails
        // the test.
        EXPECT_EQ(r.err.find(lib), std::string::npos) << lib;
    }
}

// Without the window module beside it the windowed start reports why and ends.
TEST(Invoke, WindowedStartWithoutItsModuleFailsWithAReport) {
    // The Sandbox constructor links the program and, if built, kordo-pdf-pages.so, but not
    // kordo-window.so. That is what leaves the window module missing here.
    Sandbox box{Sandbox::Run::own_copy};
    box.with_env("DISPLAY", ":987654");
    box.with_env("WAYLAND_DISPLAY", std::nullopt);
    box.with_env("XDG_RUNTIME_DIR", box.dir().string());  // an instance lock of its own
    // An empty list leaves only argv[0], so the program gets no "invoke" and takes the windowed
    // start.
    auto r = box.run_args({});
    EXPECT_NE(r.exit_code, 0);
    const std::string log = read_file(box.data_dir() / "crash.log");
    EXPECT_NE(log.find("Kordo 启动失败: "), std::string::npos) << log << r.err;
    EXPECT_NE(log.find("kordo-window.so"), std::string::npos) << log;
}

// A windowed start without a display says so and ends with 1, no crash report.
TEST(Invoke, WindowedStartWithoutADisplaySaysSo) {
    Sandbox box{Sandbox::Run::own_copy};
    // The module has to be present to get as far as the display; without it the start ends with
    // the report checked in the test above.
    std::filesystem::create_hard_link(KORDO_WINDOW_MODULE, box.dir() / "kordo-window.so");
    box.with_env("XDG_RUNTIME_DIR", box.dir().string());
    box.with_env("WAYLAND_DISPLAY", std::nullopt);
    struct Case {
        std::optional<std::string> display;
        std::string says;
    };
    // An unset and an empty DISPLAY must give the same text, while a value that leads to no
    // display is named in the message. Each turn replaces the DISPLAY of the one before, and
    // WAYLAND_DISPLAY stays removed throughout so that it cannot serve instead.
    for (const auto& c : {Case{std::nullopt, "无法打开窗口：没有图形显示（DISPLAY/WAYLAND_DISPLAY 未设置）"},
                          Case{"", "无法打开窗口：没有图形显示（DISPLAY/WAYLAND_DISPLAY 未设置）"},
                          Case{":987654", "无法打开窗口：无法连接图形显示 :987654"}}) {
        box.with_env("DISPLAY", c.display);
        auto r = box.run_args({});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "crash.log"));
    }
}

// The options that only ask about the program answer on standard output with
// 0, without a display and without making a data folder; `invoke --help`
// names every command of the table.
TEST(Invoke, HelpAndVersionNeedNoDisplayNorLibrary) {
    Sandbox box{Sandbox::Run::own_copy};
    box.with_env("DISPLAY", std::nullopt);
    box.with_env("WAYLAND_DISPLAY", std::nullopt);
    const std::string version = std::string(core::PRODUCT_NAME) + " " + std::string(core::PRODUCT_VERSION);
    struct Case {
        std::vector<std::string> args;
        std::string starts;
        std::string says;  // "" when the version line is the whole answer
    };
    // Each answer is checked by its beginning and then by a piece further in. The line feeds
    // around a command name make it match a whole line, so a longer name that merely contains it
    // does not count.
    for (const auto& c : {Case{{"--help"}, version, "kordo invoke 命令 [JSON]"},
                          Case{{"-h"}, version, "KORDO_DATA_DIR"},
                          Case{{"--version"}, version, ""},
                          Case{{"-V"}, version, ""},
                          Case{{"invoke", "--help"}, "用法：kordo invoke 命令 [JSON]", "\n  push_webdav\n"},
                          Case{{"invoke", "-h"}, "用法：kordo invoke 命令 [JSON]", "\n  app_info\n"}}) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto r = box.run_args(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.starts)) << r.out;
        // The captured output has already lost its final line feed, so the bare version line is
        // compared here.
        if (c.says.empty()) EXPECT_EQ(r.out, version);
        else EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        // Checked after each turn, so the case that made a data folder is the one the trace names.
        EXPECT_FALSE(std::filesystem::exists(box.data_dir()));
    }
    // The run strips the final line feed from the output. It is put back so that the last command
    // listed can also match the "line feed, two spaces, name, line feed" pattern below.
    const std::string listed = box.run_args({"invoke", "--help"}).out + "\n";
    for (const auto& command : app::command_table()) {
        EXPECT_NE(listed.find("\n  " + std::string(command.name) + "\n"), std::string::npos) << command.name;
    }
}

TEST(Invoke, UnwritableProgramFolderUsesTheAppDataFolder) {
    Sandbox box{Sandbox::Run::own_copy};
    // Outside the program's folder, or the fallback root would count as portable.
    TempDir xdg;
    box.with_env("XDG_DATA_HOME", xdg.path().string());
    // A regular file in the folder's place stops it being created even for root, whom permission
    // bits would not stop.
    write_file(box.data_dir(), "a regular file where the data folder would go");
    auto r = box.invoke("app_info");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto v = r.json();
    EXPECT_EQ(v.find("dataDir")->string, (xdg.path() / "com.kordo.epubcreator" / "Kordo").string());
    EXPECT_FALSE(v.find("portable")->boolean);
    EXPECT_TRUE(std::filesystem::exists(xdg.path() / "com.kordo.epubcreator" / "Kordo" / "library.db"));
}

TEST(Invoke, NamesOutsideTheTableAreNotFound) {
    Sandbox box{Sandbox::Run::own_copy};
    // Besides an unknown name, these vary a letter's case or add a trailing space: names must
    // match exactly, with no trimming or case folding. The answer repeats the name as it was
    // given, so the trailing space of "app_info " appears in it.
    for (std::string name : {"no_such_command", "App_info", "List_books", "app_info "}) {
        auto r = box.invoke(name);
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_EQ(r.out, core::json::quote("Command " + name + " not found"));
    }
}

TEST(Invoke, UsageErrorsExitWithTwo) {
    Sandbox box{Sandbox::Run::own_copy};
    EXPECT_EQ(box.run_args({"invoke"}).exit_code, 2);
    auto r = box.invoke("app_info", "{not json");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("not JSON"), std::string::npos);
    // Text that is not JSON is reported on standard error only, so a caller reading standard
    // output never takes the report for an answer.
    EXPECT_EQ(r.out, "");
    // "-" reads the arguments from standard input.
    EXPECT_EQ(box.invoke("set_setting", "-", R"({"key":"k","value":2})").out, "null");
    EXPECT_EQ(box.invoke("get_settings").out, R"({"k":2})");
}

// The tests' in-process calls answer exactly as the program does: the same
// exit codes, answers, errors and events for the same calls in turn.
TEST(Invoke, InProcessCallsAnswerAsTheProgram) {
    struct Step {
        std::string name;
        std::optional<std::string> args;
        std::string input;
    };
    // The steps build on each other: get_settings shows what set_setting stored, and list_books
    // needs the book made by create_book. Both sandboxes begin with a library of their own, so the
    // same sequence must lead to the same state.
    const Step steps[] = {
        {"app_info", "{not json", ""},
        {"no_such_command", std::nullopt, ""},
        {"set_setting", "-", R"({"key":"k","value":[1,"二"]})"},
        {"get_settings", std::nullopt, ""},
        {"set_setting", R"({"key":5})", ""},
        {"create_book", R"({"input":{"title":"书"}})", ""},
        {"list_books", "{}", ""},
    };
    Sandbox program{Sandbox::Run::process};
    // Do not call with_env or with_cwd on this sandbox: either makes its calls run as a process,
    // and the test would then compare the program with itself.
    Sandbox here{Sandbox::Run::in_process};
    for (const auto& s : steps) {
        auto a = program.invoke(s.name, s.args, s.input);
        auto b = here.invoke(s.name, s.args, s.input);
        EXPECT_EQ(a.exit_code, b.exit_code) << s.name;
        EXPECT_EQ(a.err, b.err) << s.name;
        EXPECT_EQ(a.events, b.events) << s.name;
        // The two libraries create their books separately, so values such as ids and times may
        // differ; only the member names are compared. For list_books the first element stands for
        // the list, which is why a book has to exist by then.
        if (s.name == "create_book" || s.name == "list_books") {
            EXPECT_EQ(keys(a.json().is_array() ? a.json().array.at(0) : a.json()),
                      keys(b.json().is_array() ? b.json().array.at(0) : b.json()));
        } else {
            EXPECT_EQ(a.out, b.out) << s.name;
        }
    }
    // What the answer says is left open here; the two ways of running must only agree on it.
    EXPECT_EQ(here.invoke_bytes("set_cover_bytes", "x").out, program.invoke_bytes("set_cover_bytes", "x").out);
    EXPECT_TRUE(std::filesystem::exists(here.data_dir() / "library.db"));
}

// A value nested 50,000 deep once killed the process without a report.
TEST(Invoke, DeepJsonIsRefused) {
    Sandbox box{Sandbox::Run::own_copy};
    // The text is 19 + 100,000 + 1 = 100,020 bytes, which stays below the 128 KiB that Linux
    // allows for a single argument, so it can be passed on the command line as well as through
    // standard input.
    const std::string deep = R"({"key":"k","value":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
    for (const bool from_stdin : {false, true}) {
        auto r = from_stdin ? box.invoke("set_setting", "-", deep) : box.invoke("set_setting", deep);
        // A process ended by a signal is reported as 128 plus the signal number, 139 for a
        // segmentation fault, so 2 shows that the program refused the text and ended by itself.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "kordo invoke: the arguments are not JSON: JSON 嵌套超过 127 层\n");
    }
    // The refused calls must not have stored the key.
    EXPECT_EQ(box.invoke("get_settings").out, "{}");
    EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "crash.log"));
}

TEST(Invoke, ArgumentErrorsAnswerTheReadersText) {
    Sandbox box{Sandbox::Run::own_copy};
    struct Case {
        std::string name, payload, expected;
    };
    const std::string pre = "invalid args `key` for command `set_setting`: ";
    // A key that is null is reported as a wrong type, not as missing, whereas a payload of [] or
    // null counts as having no keys at all. The last case gives the input by position with five
    // elements, more than it has fields.
    const Case cases[] = {
        {"set_setting", R"({"value":1})", pre + "command set_setting missing required key key"},
        {"set_setting", R"({"key":"a"})",
         "invalid args `value` for command `set_setting`: command set_setting missing required key value"},
        {"set_setting", R"({"key":5,"value":1})", pre + "invalid type: integer `5`, expected a string"},
        {"set_setting", R"({"key":null,"value":1})", pre + "invalid type: null, expected a string"},
        {"set_setting", "[]", pre + "command set_setting missing required key key"},
        {"set_setting", "null", pre + "command set_setting missing required key key"},
        {"apply_template", R"({"input":{"templateId":"sans"}})",
         "invalid args `input` for command `apply_template`: missing field `bookId`"},
        {"apply_template", R"({"input":{"bookId":"b","templateId":"sans","extraCss":null}})",
         "invalid args `input` for command `apply_template`: invalid type: null, expected a string"},
        {"apply_template", R"({"input":{"bookId":"b","bookId":"c","templateId":"sans"}})",
         "invalid args `input` for command `apply_template`: duplicate field `bookId`"},
        {"apply_template", R"({"input":["b","sans",null,"",1]})",
         "invalid args `input` for command `apply_template`: invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto r = box.invoke(c.name, c.payload);
        EXPECT_EQ(r.exit_code, 1) << c.payload;
        EXPECT_EQ(r.out, core::json::quote(c.expected)) << c.payload;
    }
    // A raw payload has no members, so a command that needs a key fails with a text of its own,
    // different from the one for a missing key.
    auto bytes = box.invoke_bytes("set_setting", "raw");
    EXPECT_EQ(bytes.exit_code, 1);
    EXPECT_EQ(bytes.out, core::json::quote(pre + "command set_setting expected a value for key key but the IPC call "
                                                 "used a bytes payload"));
    // A command without arguments runs with a bytes payload; extra keys are ignored.
    EXPECT_EQ(box.invoke_bytes("get_settings", "raw").exit_code, 0);
    EXPECT_EQ(box.invoke("get_settings", R"({"unused":1})").out, "{}");
}

TEST(Invoke, SettingsRoundTripInByteOrder) {
    Sandbox box{Sandbox::Run::own_copy};
    EXPECT_EQ(box.invoke("get_settings").out, "{}");
    EXPECT_EQ(box.invoke("set_setting", R"({"key":"b","value":1})").out, "null");
    EXPECT_EQ(box.invoke("set_setting", R"({"key":"a","value":true})").out, "null");
    EXPECT_EQ(box.invoke("set_setting", R"({"key":"obj","value":{"z":1,"a":[1.5,"x"]}})").exit_code, 0);
    EXPECT_EQ(box.invoke("set_setting", R"({"key":" sp ","value":null})").exit_code, 0);
    EXPECT_EQ(box.invoke("set_setting", R"({"key":"b","value":"二"})").exit_code, 0);
    // Byte order puts the space (0x20) before "a" (0x61), and the same sorting applies inside the
    // nested object, where "z" was sent first. The second write to "b" replaced its 1, and " sp "
    // kept its spaces.
    EXPECT_EQ(box.invoke("get_settings").out, R"({" sp ":null,"a":true,"b":"二","obj":{"a":[1.5,"x"],"z":1}})");

    {
        auto conn = library(box);
        auto stored = conn.query_row<std::string>(
            "SELECT value_json FROM settings WHERE key = ?1", [](const store::Statement& s) { return s.text(0); },
            "obj");
        ASSERT_TRUE(stored && *stored);
        // The stored text is already sorted, so the order comes from writing the value and not
        // only from reading it back.
        EXPECT_EQ(**stored, R"({"a":[1.5,"x"],"z":1})");
        // A second write to the same key must update the row, not add another.
        EXPECT_EQ(*conn.query_row<std::int64_t>("SELECT count(*) FROM settings WHERE key = 'b'",
                                                 [](const store::Statement& s) { return s.int64(0); }),
                  1);
        // Stored texts that do not read as JSON come back as strings.
        ASSERT_TRUE(conn.execute("INSERT INTO settings (key, value_json) VALUES ('raw', 'abc'), ('tail', '1 x'), "
                                 "('deep', ?1)",
                                 std::string(128, '[') + std::string(128, ']')));
    }
    // "1 x" begins as a valid number but has text after it, and 128 nested arrays are one more
    // than the 127 levels the JSON reader accepts. One unreadable row must not make the whole call
    // fail.
    auto v = box.invoke("get_settings").json();
    EXPECT_EQ(v.find("raw")->string, "abc");
    EXPECT_EQ(v.find("tail")->string, "1 x");
    EXPECT_EQ(v.find("deep")->string, std::string(128, '[') + std::string(128, ']'));

    // The ideographic space U+3000 counts as blank like an ordinary one. Only names that are
    // entirely blank are refused; " sp " was accepted above.
    for (std::string key : {"", "   ", "\u3000"}) {
        auto r = box.invoke("set_setting", R"({"key":")" + key + R"(","value":1})");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, R"({"code":"validation","message":"设置项名称不能为空"})");
    }
}

TEST(Invoke, ListTemplatesGivesTheBuiltinsThenTheLibrarysOwn) {
    Sandbox box{Sandbox::Run::own_copy};
    auto first = box.invoke("list_templates");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto v = first.json();
    ASSERT_EQ(v.array.size(), 6u);
    std::vector<std::string> ids;
    for (const auto& item : v.array) {
        ids.push_back(item.find("id")->string);
        EXPECT_TRUE(item.find("isBuiltin")->boolean);
        EXPECT_EQ(member_names(item), (std::vector<std::string>{"id", "name", "description", "isBuiltin",
                                                                 "typography", "extraCss"}));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"sans", "songti", "poem", "classic", "children", "magazine"}));
    // Both sides go through the same parser and writer, so differences in spacing do not matter.
    // Index 3 is "classic" in both lists.
    EXPECT_EQ(core::json::to_string(*v.array[3].find("typography")),
              core::json::to_string(*core::json::parse(core::typography_to_json(core::builtin_templates()[3].typography))));

    {
        // The rows go in with t2 before t1, so an answer in insertion order would fail. The row
        // marked is_builtin must stay out of the list: 6 + 2 = 8, not 9.
        auto conn = library(box);
        ASSERT_TRUE(conn.exec_batch(
            "INSERT INTO templates (id, name, description, css, is_builtin, created_at, updated_at) VALUES "
            "('t2', 'b-name', 'd2', 'p{}', 0, 'x', 'x'), ('t1', 'a-name', 'd1', 'h1{}', 0, 'x', 'x'), "
            "('t3', 'c-name', 'd3', '', 1, 'x', 'x');"));
    }
    v = box.invoke("list_templates").json();
    ASSERT_EQ(v.array.size(), 8u);
    EXPECT_EQ(v.array[6].find("id")->string, "t1");
    EXPECT_EQ(v.array[7].find("id")->string, "t2");
    EXPECT_FALSE(v.array[6].find("isBuiltin")->boolean);
    EXPECT_EQ(v.array[6].find("extraCss")->string, "h1{}");
    EXPECT_EQ(core::json::to_string(*v.array[6].find("typography")),
              core::json::to_string(*core::json::parse(core::typography_to_json(core::typography_default()))));
}

TEST(Invoke, ApplyTemplateSetsStyleCssAndTemplateId) {
    Sandbox box{Sandbox::Run::own_copy};
    // Run for its side effect: it creates the library that insert_book then opens.
    ASSERT_EQ(box.invoke("app_info").exit_code, 0);
    insert_book(box, "b1", "old css");
    {
        auto conn = library(box);
        ASSERT_TRUE(conn.exec_batch(
            "INSERT INTO templates (id, name, description, css, is_builtin, created_at, updated_at) VALUES "
            "('custom', 'n', 'd', '  h2 { color: red; }  ', 1, 'x', 'x'), "
            "(' sans', 'n', 'd', 'h3{}', 0, 'x', 'x');"));
    }
    auto typography_of = [](const core::json::Value& book) {
        return core::parse_typography_json(core::json::to_string(*book.find("typography")));
    };

    // A built-in without typography: its record, its CSS and id.
    auto r = box.invoke("apply_template", R"({"input":{"bookId":"b1","templateId":"songti","extraCss":"  a{}\n"}})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto book = r.json();
    EXPECT_EQ(typography_of(book), core::builtin_templates()[1].typography);
    EXPECT_EQ(book.find("templateId")->string, "songti");
    // The template's CSS comes first, then the caller's with its surrounding blanks trimmed,
    // ending in one line feed. The book's "old css" is gone.
    EXPECT_EQ(book.find("extraCss")->string,
              "p { text-align: justify; }\nblockquote { margin: 1em 2em; color: #4a4a4a; }\na{}\n");
    EXPECT_NE(book.find("updatedAt")->string, "2026-01-01T00:00:00Z");
    // Applying again gives the same CSS: the old extra CSS is never carried over.
    auto again = box.invoke("apply_template", R"({"input":{"bookId":"b1","templateId":"songti","extraCss":"  a{}\n"}})");
    EXPECT_EQ(again.json().find("extraCss")->string, book.find("extraCss")->string);

    // An empty typography object gives the per-member defaults, not the default record.
    book = box.invoke("apply_template", R"({"input":{"bookId":"b1","templateId":"sans","typography":{}}})").json();
    EXPECT_EQ(typography_of(book).indent_em, 0.0f);
    EXPECT_EQ(typography_of(book).text_align, "");
    EXPECT_EQ(book.find("extraCss")->string, "p { text-align: left; }\n");

    // A library template (is_builtin ignored) resets the typography to the default record.
    book = box.invoke("apply_template", R"({"input":["b1","custom",null]})").json();
    EXPECT_EQ(typography_of(book), core::typography_default());
    EXPECT_EQ(book.find("extraCss")->string, "h2 { color: red; }\n");
    // A built-in id with a leading space is looked up in the library.
    book = box.invoke("apply_template", R"({"input":{"bookId":"b1","templateId":" sans","extraCss":"  "}})").json();
    // An extraCss of blanks alone adds nothing, not even an empty line.
    EXPECT_EQ(book.find("extraCss")->string, "h3{}\n");

    // What was answered is what was stored.
    auto conn = library(box);
    auto stored = store::load_book(conn, "b1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->extra_css, "h3{}\n");
    EXPECT_EQ((*stored)->template_id, " sans");

    // Neither the book nor the template exists, and the template is the one reported, so it is
    // looked up first. The next call names a built-in template and so gets as far as the missing
    // book.
    auto missing = box.invoke("apply_template", R"({"input":{"bookId":"nobody","templateId":"nothing"}})");
    EXPECT_EQ(missing.out, R"({"code":"not_found","message":"模板不存在"})");
    missing = box.invoke("apply_template", R"({"input":{"bookId":"nobody","templateId":"sans"}})");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, R"({"code":"not_found","message":"书籍不存在"})");
}

TEST(Invoke, SetupFailureExitsWithTheHooksTextAndACrashReport) {
    Sandbox box{Sandbox::Run::own_copy};
    // A folder in the database file's place makes opening it fail, while the data folder itself
    // stays usable and can take the crash report.
    std::filesystem::create_directories(box.data_dir() / "library.db");
    // A link planted at the report's name, to a file of the user's: the
    // report takes the name's place and never writes through it.
    const auto victim = box.dir() / "profile";
    write_file(victim, "mine");
    std::filesystem::create_symlink(victim, box.data_dir() / "crash.log");
    auto r = box.invoke("app_info");
    EXPECT_EQ(r.exit_code, 1);
    const std::string expected = "Failed to setup app: error encountered during setup hook: 无法打开数据库：";
    // Only the beginning is compared, since the rest is the database's own error text; rfind with
    // position 0 matches at the start or not at all.
    EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
    // Reading follows links, so this line alone would also pass if the report had been written
    // through the link. The two checks after it rule that out.
    EXPECT_EQ(read_file(box.data_dir() / "crash.log").rfind("程序发生未捕获异常：\n" + expected, 0), 0u);
    EXPECT_FALSE(std::filesystem::is_symlink(box.data_dir() / "crash.log"));
    EXPECT_EQ(read_file(victim), "mine");
}

}  // namespace
}  // namespace kordo::testing
