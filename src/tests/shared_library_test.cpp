// Several processes on one library (the window and `kordo invoke` calls): a
// start or a read never waits for another process's writer, a writer waits
// for the lock instead of failing, and renumbering chapters rewrites nothing
// but their order, so a save made meanwhile by another process stays.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {
namespace {

// Each call is a process of its own: the point is several of them at once.
struct SharedLibrary : ChapterLibrary {
    SharedLibrary() : ChapterLibrary(Sandbox::Run::process) {}
};

// Another process holding the write lock, as a long import does.
struct WriteLockHolder {
    store::Connection conn;

    explicit WriteLockHolder(store::Connection c) : conn(std::move(c)) {
        auto r = conn.exec_batch("BEGIN IMMEDIATE; INSERT INTO settings (key, value_json) VALUES ('held', '1');");
        EXPECT_TRUE(r) << r.error().message;
    }
    void release() {
        auto r = conn.exec_batch("COMMIT;");
        EXPECT_TRUE(r) << r.error().message;
    }
};

TEST_F(SharedLibrary, StartsAndReadsWhileAnotherProcessWritesAndWritersWait) {
    add_book("b", "书");
    WriteLockHolder holder(db());

    // Start-up and the reads answer at once: set-up writes nothing to a library
    // that needs no change.
    auto books = box.invoke("list_books");
    ASSERT_EQ(books.exit_code, 0) << books.out << books.err;
    EXPECT_EQ(books.json().array.size(), 1u);
    auto settings = box.invoke("get_settings");
    ASSERT_EQ(settings.exit_code, 0) << settings.out;
    EXPECT_EQ(settings.out, "{}");

    // A writer waits for the lock rather than failing.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        holder.release();
    });
    auto write = box.invoke("set_setting", R"({"key":"k","value":2})");
    later.join();
    EXPECT_EQ(write.exit_code, 0) << write.out;
    EXPECT_EQ(box.invoke("get_settings").out, R"({"held":1,"k":2})");
}

// Renumbering goes by the order column alone: a probe trigger records every
// update that names another column of a chapter, as a whole-row write back
// of a copy read earlier would.
TEST_F(SharedLibrary, RenumberingWritesOnlyTheOrder) {
    add_book("b");
    for (const char* id : {"a", "c", "d", "e"}) add_chapter("b", id, std::string("acde").find(id[0]) + 1, "", 0, id);
    {
        auto conn = db();
        auto r = conn.exec_batch(
            "CREATE TABLE probe (id TEXT);"
            "CREATE TRIGGER probe_rows AFTER UPDATE OF title, content_html, content_text, word_count, checksum, "
            "created_at ON chapters BEGIN INSERT INTO probe VALUES (NEW.id); END;");
        ASSERT_TRUE(r) << r.error().message;
    }
    struct Step {
        const char* command;
        const char* args;
    };
    const Step steps[] = {
        {"create_chapter", R"({"input":{"bookId":"b","title":"新","afterId":"a"}})"},
        {"move_chapter", R"({"chapterId":"e","direction":"up"})"},
        {"set_chapter_level", R"({"chapterId":"c","parentId":"a","level":2})"},
        {"batch_delete_chapters", R"({"bookId":"b","chapterIds":["d"]})"},
        {"reorder_chapters", R"({"bookId":"b"})"},
    };
    for (const auto& s : steps) {
        auto r = box.invoke(s.command, s.args);
        ASSERT_EQ(r.exit_code, 0) << s.command << ": " << r.out;
        auto conn = db();
        auto touched = conn.query<std::string>("SELECT id FROM probe", [](const store::Statement& st) { return st.text(0); });
        ASSERT_TRUE(touched);
        EXPECT_EQ(*touched, std::vector<std::string>{}) << s.command;
    }
    const auto rows = chapters("b");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, "a");
    EXPECT_EQ(rows[1].title, "新");
    EXPECT_EQ(rows[2].id, "c");
    EXPECT_EQ(rows[3].id, "e");
    EXPECT_EQ(rows[3].sort_no, 4);
}

// Libraries of several data folders share the user's one configuration
// folder: each process reads its settings file, changes its own keys and
// replaces the file whole, and writes its password file beside it. Saves run
// at once in every library; each library keeps the last address it was told
// was saved, and its password.
TEST(SharedConfigFolder, EveryProcessKeepsWhatItSaved) {
    constexpr int libraries = 6;
    constexpr int rounds = 5;
    std::vector<std::unique_ptr<Sandbox>> boxes;
    for (int i = 0; i < libraries; ++i) {
        boxes.push_back(std::make_unique<Sandbox>());
        if (i > 0) boxes.back()->with_env("XDG_CONFIG_HOME", (boxes[0]->dir() / "config").string());
    }
    auto address = [](int lib, int round) { return "u" + std::to_string(lib) + "r" + std::to_string(round) + "@kindle.com"; };
    std::vector<std::string> saved(libraries);
    std::vector<std::thread> writers;
    for (int i = 0; i < libraries; ++i) {
        writers.emplace_back([&, i] {
            for (int r = 0; r < rounds; ++r) {
                const std::string args = R"({"settings":{"kindleEmail":")" + address(i, r) +
                                         R"(","smtpHost":"smtp.example.com","smtpPassword":"pw)" + std::to_string(i) + R"("}})";
                auto res = boxes[i]->invoke("save_push_settings", args);
                EXPECT_EQ(res.exit_code, 0) << "library " << i << ": " << res.out;
                if (res.exit_code == 0) saved[i] = address(i, r);
            }
        });
    }
    for (auto& t : writers) t.join();
    for (int i = 0; i < libraries; ++i) {
        auto res = boxes[i]->invoke("get_push_settings");
        ASSERT_EQ(res.exit_code, 0) << res.out;
        const auto v = res.json();
        EXPECT_EQ(v.find("kindleEmail")->string, saved[i]) << "library " << i;
        EXPECT_TRUE(v.find("hasSmtpPassword")->boolean) << "library " << i;
    }
    auto whole = core::json::parse(read_file(boxes[0]->config_dir() / "settings.json"));
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->is_object());
}

// Exports of one library run at once, each from a process of its own: the
// list of files the library wrote itself (kept in the configuration folder)
// names every one of them.
TEST_F(SharedLibrary, ExportsAtOnceAreAllInTheLibrarysOwnList) {
    add_book("b", "书");
    add_chapter("b", "c1", 1, "", 1, "正文");
    constexpr int exporters = 6;
    std::vector<std::unique_ptr<Sandbox>> boxes;
    for (int i = 0; i < exporters; ++i) {
        boxes.push_back(std::make_unique<Sandbox>());
        boxes.back()->with_env("KORDO_DATA_DIR", box.data_dir().string());
        boxes.back()->with_env("XDG_CONFIG_HOME", (box.dir() / "config").string());
    }
    std::vector<std::thread> runs;
    for (int i = 0; i < exporters; ++i) {
        runs.emplace_back([&, i] {
            const fs::path out = box.dir() / "out" / ("书" + std::to_string(i) + ".txt");
            auto r = boxes[i]->invoke("export_txt", R"({"bookId":"b","outPath":")" + out.string() + R"("})");
            EXPECT_EQ(r.exit_code, 0) << r.out;
        });
    }
    for (auto& t : runs) t.join();
    std::vector<fs::path> lists;
    for (const auto& e : fs::directory_iterator(box.config_dir())) {
        if (e.path().filename().string().starts_with("exports-")) lists.push_back(e.path());
    }
    ASSERT_EQ(lists.size(), 1u);
    const std::string text = read_file(lists[0]);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), exporters) << text;
}

}  // namespace
}  // namespace kordo::testing
