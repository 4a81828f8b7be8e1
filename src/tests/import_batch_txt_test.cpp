// The batch TXT import: decoding and clean-up in process, the preview and the
// commit (merge and separate) through `kordo invoke` on files the tests write.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/commands/import_batch_txt.hpp"
#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using app::batch_txt_clean;
using app::batch_txt_decode;

// GBK bytes of 第一章 出发 and a sentence.
const std::string GBK_CHAPTER = "\xB5\xDA\xD2\xBB\xD5\xC2 \xB3\xF6\xB7\xA2\n\xCE\xD2\xC3\xC7\xD7\xDF\xC1\xCB\xA1\xA3\n";

// The first check feeds bytes that are malformed as GBK and still expects no complaint, because a
// named encoding is taken at its word. The doubt raised by `unrecognized` belongs to the detection
// path exercised below.
TEST(BatchTxtDecode, NamedEncodingsAreTrustedDetectionIsJudged) {
    EXPECT_FALSE(batch_txt_decode("\xFF\xFE\xFD garbage", std::string("gbk")).unrecognized);
    EXPECT_EQ(batch_txt_decode(GBK_CHAPTER, std::string("gbk")).decoded.text, "第一章 出发\n我们走了。\n");
    // None of these picks an encoding: absent, blank, "auto" in either case, or an unknown name.
    // Each must fall back to detection instead of failing, and the plain UTF-8 text then comes out
    // as "utf-8".
    for (const std::optional<std::string>& name : {std::optional<std::string>{}, std::optional<std::string>("  "),
                                                  std::optional<std::string>("auto"), std::optional<std::string>("Auto"),
                                                  std::optional<std::string>("no-such")}) {
        auto d = batch_txt_decode("第一章 出发\n正文。", name);
        EXPECT_EQ(d.decoded.encoding, "utf-8") << name.value_or("none");
        EXPECT_FALSE(d.unrecognized);
    }
    // Three replacement characters in a hundred are too many; two are not.
    auto with = [](int bad) {
        // Both characters take three bytes in UTF-8, so the text stays at 100 characters and 300
        // bytes whatever `bad` is, and `bad` reads directly as a percentage.
        std::string s;
        for (int i = 0; i < 100 - bad; ++i) s += "中";
        // These bytes are U+FFFD properly encoded, so the input is valid UTF-8 throughout; what is
        // judged is the share of that character in the text.
        for (int i = 0; i < bad; ++i) s += "\xEF\xBF\xBD";
        return s;
    };
    EXPECT_FALSE(batch_txt_decode(with(2), std::nullopt).unrecognized);
    EXPECT_TRUE(batch_txt_decode(with(3), std::nullopt).unrecognized);
}

TEST(BatchTxtClean, LineBreaksWrapsAndBlankLines) {
    // CRLF must count as one break, not two, and a lone CR is a break as well. Unwrapping is off
    // here, so no lines are joined.
    EXPECT_EQ(batch_txt_clean("a\r\nb\rc", false, "keep"), "a\nb\nc");
    // Unwrapping joins a line to the next when it stops without closing punctuation, as after 今天.
    // The break after 好。 stays because the sentence has ended, and the one after 再见 stays because
    // the next line opens with an ideographic indent.
    EXPECT_EQ(batch_txt_clean("他说今天\n天气很好。\n好。\n再见\n\u3000\u3000新段", true, "keep"),
              "他说今天天气很好。\n好。\n再见\n\u3000\u3000新段");
    // Three blank lines lie between a and b, the middle one holding a space. It has to count as
    // blank, or "collapse" would leave more than one empty line and "remove" would leave the
    // space.
    const std::string blanks = "a\n\n \n\nb";
    EXPECT_EQ(batch_txt_clean(blanks, false, "collapse"), "a\n\nb");
    EXPECT_EQ(batch_txt_clean(blanks, false, "remove"), "a\nb");
    // Mode names are case-sensitive: an unknown one behaves like "keep", so even the line with the
    // space survives.
    EXPECT_EQ(batch_txt_clean(blanks, false, "Remove"), blanks);
}

// "phase current/total message" of each progress event, and the done event.
struct Events {
    std::vector<std::string> progress;
    std::vector<std::string> done;
};

Events events_of(const InvokeResult& r) {
    Events e;
    for (const auto& [name, payload] : r.events) {
        if (name == "task://done") {
            // Kept as raw text, so that a test can compare it byte for byte with the command's
            // output.
            e.done.push_back(payload);
            continue;
        }
        auto p = json::parse(payload);
        // A payload that is not JSON is dropped here; it then shows up as a missing entry in the
        // caller's list comparison.
        if (!p) continue;
        e.progress.push_back(std::to_string(at(*p, "current").uint_value) + "/" +
                             std::to_string(at(*p, "total").uint_value) + " " + at(*p, "message").string);
    }
    return e;
}

// Adds to the library fixture what batch requests need: source files inside the sandbox and the
// JSON pieces that name them.
class BatchTxt : public ChapterLibrary {
protected:
    fs::path file(const std::string& rel, const std::string& content) const {
        const fs::path p = box.dir() / rel;
        write_file(p, content);
        return p;
    }
    // Each path goes through `q` for quoting, and a comma precedes every entry but the first, so
    // an empty list still gives a valid `[]`.
    static std::string paths_json(const std::vector<fs::path>& paths) {
        std::string out = "[";
        for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + q(paths[i].string());
        return out + "]";
    }
    static std::vector<std::string> strings(const json::Value& v) {
        std::vector<std::string> out;
        for (const auto& s : v.array) out.push_back(s.string);
        return out;
    }
};

// Three files share one name in different folders to force title clashes, and the encodings are
// set so that override, empty override and global choice each decide for some file.
TEST_F(BatchTxt, PreviewReportsEveryFile) {
    const fs::path a = file("a/序章.txt", "第一章 出发\n我们走了。\n");
    const fs::path b = box.dir() / "b" / "序章.txt";  // missing
    const fs::path c = file("c/序章.txt", "没有标题的正文。\n");
    const fs::path g = file("旧文.txt", GBK_CHAPTER);
    auto r = box.invoke("batch_txt_preview", R"({"paths":)" + paths_json({a, b, c, g}) +
                                                 R"(,"encodingOverrides":{)" + q(g.string()) + R"(:"gbk",)" +
                                                 q(a.string()) + R"(:""},"globalEncoding":"big5","mode":"Separate"})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    EXPECT_EQ(keys(v), (std::vector<std::string>{"items", "mode", "bookTitle", "totalWords",
                                                          "estimatedBooks", "warnings"}));
    const auto& items = at(v, "items").array;
    ASSERT_EQ(items.size(), 4u);
    // A ready item carries the `errorCode` and `error` keys too, so a reader can rely on their
    // presence.
    EXPECT_EQ(keys(items[0]),
              (std::vector<std::string>{"sourcePath", "fileName", "bytes", "encoding", "encodingLabel",
                                        "encodingConfidence", "words", "status", "errorCode", "error",
                                        "chapterTitle"}));
    std::vector<std::string> titles, statuses;
    for (const auto& i : items) {
        titles.push_back(at(i, "chapterTitle").string);
        statuses.push_back(at(i, "status").string);
    }
    // Clashing titles are numbered from 2 in request order. The missing file takes part, which is
    // why the third file gets (3) and not (2).
    EXPECT_EQ(titles, (std::vector<std::string>{"序章", "序章 (2)", "序章 (3)", "旧文"}));
    // The third file holds UTF-8 but is read as the global big5. A named encoding is not
    // questioned, so its status speaks of chapters, not of encoding.
    EXPECT_EQ(statuses, (std::vector<std::string>{"ready", "encoding-error", "no-chapters", "ready"}));
    EXPECT_EQ(at(items[1], "errorCode").string, "READ_FAILED");
    EXPECT_TRUE(at(items[1], "error").string.starts_with("读取失败：")) << at(items[1], "error").string;
    EXPECT_TRUE(at(items[1], "encoding").is_null());
    EXPECT_EQ(at(items[1], "bytes").uint_value, 0u);
    EXPECT_EQ(at(items[0], "encoding").string, "utf-8");  // an empty override means detection
    EXPECT_EQ(at(items[2], "encoding").string, "big5");
    EXPECT_EQ(at(items[3], "encoding").string, "gbk");  // the override wins over the global big5
    EXPECT_EQ(at(v, "mode").string, "Separate");
    // The suggested book title is that of the first item.
    EXPECT_EQ(at(v, "bookTitle").string, "序章");
    EXPECT_EQ(at(v, "estimatedBooks").uint_value, 1u);  // only "separate" itself counts books per file
    // The unreadable file adds nothing to the sum, while the one without chapters still counts in
    // full.
    EXPECT_EQ(at(v, "totalWords").uint_value, at(items[0], "words").uint_value + at(items[2], "words").uint_value +
                                                  at(items[3], "words").uint_value);
    // The warning quotes the file name, not the numbered title 序章 (3), and the unreadable file
    // produces no warning, since its item already holds the error.
    EXPECT_EQ(strings(at(v, "warnings")), std::vector<std::string>{"「序章.txt」未识别章节，将整本书作为单章节"});

    // An empty list is a valid request. Comparing the whole output also fixes the default mode,
    // the null title and the order of the keys.
    auto empty = box.invoke("batch_txt_preview", R"({"paths":[]})");
    EXPECT_EQ(empty.out,
              R"({"items":[],"mode":"merge","bookTitle":null,"totalWords":0,"estimatedBooks":0,"warnings":[]})");
    // One path more than the limit. Repeating the same file shows that the limit counts entries,
    // not distinct files.
    const std::vector<fs::path> many(201, a);
    auto limit = box.invoke("batch_txt_preview", "-", R"({"paths":)" + paths_json(many) + "}");
    EXPECT_EQ(limit.out, R"({"code":"limit","message":"单次最多导入 200 个 TXT 文件"})");
}

// A file that cannot be read is told in the single import's words, not by
// its bare error number: a missing one, a folder, a pipe, and (where the
// tests do not run as root) one without read permission.
TEST_F(BatchTxt, UnreadableFilesAreToldAsTheSingleImportTellsThem) {
    struct Case {
        fs::path path;
        std::string words;  // after 读取失败：
    };
    // The order matters, since entries 2 and 3 are turned into a folder and a pipe by index below.
    // The second entry descends through a regular file, for which the system reports a different
    // error than for a missing name, yet the words must be the same.
    std::vector<Case> cases = {
        {box.dir() / "gone.txt", "文件不存在或已被移动"},
        {file("plain.txt", "x") / "below.txt", "文件不存在或已被移动"},
        {box.dir() / "folder.txt", "是一个文件夹，不是文件"},
        {box.dir() / "pipe.txt", "是一个管道（FIFO），不是普通文件"},
    };
    fs::create_directories(cases[2].path);
    // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test;
    // the command has to notice the file type first.
    ASSERT_EQ(::mkfifo(cases[3].path.c_str(), 0600), 0);
    // Root can read a file whatever its permission bits say, so under root this case would not
    // fail as expected.
    if (::geteuid() != 0) {
        const fs::path locked = file("locked.txt", "第一章\n正文。\n");
        // Permissions go last because the content has to be written first.
        fs::permissions(locked, fs::perms::none);
        cases.push_back({locked, "没有访问权限 (os error 13)"});
    }
    // Built after the optional case is added, so that items and cases share the same index.
    std::vector<fs::path> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    auto r = box.invoke("batch_txt_preview", R"({"paths":)" + paths_json(paths) + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    const auto& items = at(v, "items").array;
    ASSERT_EQ(items.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path.string());
        EXPECT_EQ(at(items[i], "errorCode").string, "READ_FAILED");
        EXPECT_EQ(at(items[i], "error").string, "读取失败：" + cases[i].words);
        // The single import names the same reason.
        auto single = box.invoke("import_txt_preview", R"({"sourcePath":)" + q(cases[i].path.string()) + "}");
        // The single import fails as a whole, whereas the batch preview exits with 0 and puts the
        // reason in the item.
        EXPECT_EQ(single.exit_code, 1);
        EXPECT_TRUE(single.message().ends_with(cases[i].words)) << single.message();
    }
}

TEST_F(BatchTxt, MergeMakesOneBookWithAChapterPerFile) {
    const fs::path a = file("一.txt", "第一章\n甲乙丙。\n");
    const fs::path c = file("三.txt", "丁戊己庚。\n");
    // Four entries: a good one, a missing file, one switched off and one with a blank title. The
    // switched-off entry is dropped before counting, which makes the total 3.
    const std::string items = "[" + q(a.string()) + "," + q("一") + "]," +  // the array form
                              R"({"sourcePath":)" + q((box.dir() / "gone.txt").string()) +
                              R"(,"chapterTitle":" 缺 "},{"sourcePath":"x","chapterTitle":"不要","included":false},)" +
                              R"({"sourcePath":)" + q(c.string()) + R"(,"chapterTitle":" "})";
    auto r = box.invoke("batch_txt_commit", R"({"options":{"items":[)" + items + R"(],"author":"李四"}})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Events e = events_of(r);
    // The missing file sends no progress but uses up its position, so the count jumps from 1 to 3.
    EXPECT_EQ(e.progress, (std::vector<std::string>{"1/3 已解析第 1 / 3 章", "3/3 已解析第 3 / 3 章"}));
    ASSERT_EQ(e.done.size(), 1u);
    EXPECT_EQ(e.done[0], r.out);

    const json::Value v = r.json();
    const json::Value& p = at(v, "payload");
    EXPECT_EQ(keys(p), (std::vector<std::string>{"bookId", "bookIds", "bookTitle", "booksCount", "chapters",
                                                          "skipped", "words"}));
    // The skipped title is reported as it was sent, with its spaces.
    EXPECT_EQ(strings(at(p, "skipped")), std::vector<std::string>{" 缺 "});
    EXPECT_EQ(at(p, "chapters").uint_value, 2u);
    EXPECT_EQ(at(v, "message").string, "已合并写入 2 章（" + std::to_string(at(p, "words").uint_value) + " 字）");
    const store::Book b = book(at(p, "bookId").string);
    EXPECT_EQ(b.title, "一");
    EXPECT_EQ(b.author, "李四");
    // Merging leaves language and template unset, unlike the separate mode, where both are filled
    // in.
    EXPECT_EQ(b.language, "");
    EXPECT_FALSE(b.template_id);
    const auto rows = chapters(b.id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "一");
    EXPECT_EQ(rows[1].title, "第 3 章");  // a blank title counts the skipped file
    // The sort number counts stored chapters, so it is 2 although the title says 3.
    EXPECT_EQ(rows[1].sort_no, 2);

    // Into an existing book, after its highest sort number.
    add_book("old", "旧书");
    // A lone chapter at 17 tells highest-plus-one (18) apart from count-plus-one (2).
    add_chapter("old", "c1", 17, "", 1, "旧文");
    auto more = box.invoke("batch_txt_commit", R"({"options":{"items":[[)" + q(c.string()) +
                                                   R"(,"新章"]],"bookId":"old","createBook":false}})");
    ASSERT_EQ(more.exit_code, 0) << more.out;
    EXPECT_EQ(at(at(more.json(), "payload"), "bookTitle").string, "旧书");
    EXPECT_EQ(chapters("old").back().sort_no, 18);
}

TEST_F(BatchTxt, SeparateMakesABookPerFile) {
    const fs::path a = file("a.txt", "三体正文。");
    const fs::path b = file("b.txt", "無名的書。這是繁體中文的內容，說話與時間。");
    auto r = box.invoke("batch_txt_commit", R"({"options":{"mode":"separate","items":[[)" + q(a.string()) +
                                                R"(,"三体"],[)" + q(b.string()) + R"(," "]]}})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(events_of(r).progress, (std::vector<std::string>{"1/2 已导入 1 / 2", "2/2 已导入 2 / 2"}));
    const json::Value p = at(r.json(), "payload");
    ASSERT_EQ(at(p, "bookIds").array.size(), 2u);
    EXPECT_EQ(at(p, "booksCount").uint_value, 2u);
    // With two books this single field does not hold the first title, 三体; it equals the second
    // book's.
    EXPECT_EQ(at(p, "bookTitle").string, "未命名书籍");
    const store::Book first = book(at(p, "bookIds").array[0].string);
    EXPECT_EQ(first.title, "三体");
    EXPECT_EQ(first.template_id, "sans");
    EXPECT_EQ(first.language, "zh-CN");
    const auto rows = chapters(first.id);
    // The whole file becomes one chapter, which shares its title with the book.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "三体");
    EXPECT_EQ(rows[0].sort_no, 1);
    // A blank title gives the fixed placeholder, not the file name b.
    EXPECT_EQ(book(at(p, "bookIds").array[1].string).title, "未命名书籍");
}

// A TXT this program exported comes back in a batch as in the single
// import: its head names the file's title in the preview, gives the book its
// title, author (where none is typed) and description, and is no chapter's
// text, in either mode.
TEST_F(BatchTxt, AnExportedTxtReadsBackItsBook) {
    // The bracket 『 appears in the title and the description but in neither chapter, so finding it
    // in the imported text below would mean that part of the head leaked in.
    add_book("src", "雾港『纪事』");
    add_chapter("src", "第一章 开端", 1, "", 1, "甲乙丙。");
    add_chapter("src", "第二章 延续", 2, "", 1, "丁戊己。");
    // The description spans two lines and has brackets of its own, so the head must be read back
    // across a line break without cutting either.
    ASSERT_EQ(box.invoke("update_book", R"({"bookId":"src","patch":{"author":"沈青禾","description":"第一行\n『第二行』"}})")
                  .exit_code,
              0);
    const fs::path exported = box.dir() / "out" / "导出.txt";
    auto e = box.invoke("export_txt", R"({"bookId":"src","outPath":)" + q(exported.string()) + "}");
    ASSERT_EQ(e.exit_code, 0) << e.out << e.err;
    const fs::path plain = file("正文.txt", "第一章 开端\n甲乙丙。\n");

    auto shown = box.invoke("batch_txt_preview", R"({"paths":)" + paths_json({exported, plain}) + "}");
    ASSERT_EQ(shown.exit_code, 0) << shown.out;
    const json::Value preview = shown.json();
    const auto& items = at(preview, "items").array;
    ASSERT_EQ(items.size(), 2u);
    // The title comes from the head and not from the file name 导出; the plain file has no head and
    // falls back to its name.
    EXPECT_EQ(at(items[0], "chapterTitle").string, "雾港『纪事』");
    EXPECT_EQ(at(items[1], "chapterTitle").string, "正文");
    EXPECT_EQ(at(preview, "bookTitle").string, "雾港『纪事』");

    struct Case {
        const char* mode;
        const char* typed_author;  // "" for none
        const char* author;
    };
    // Each mode runs with and without a typed author: a typed one wins, otherwise the author from
    // the head is used.
    for (const Case& c : {Case{"separate", "", "沈青禾"}, Case{"separate", "林一木", "林一木"},
                          Case{"merge", "", "沈青禾"}, Case{"merge", "林一木", "林一木"}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.typed_author);
        // With no author the field is left out of the request altogether, not sent as an empty
        // string.
        const std::string typed = *c.typed_author ? std::string(R"(,"author":)") + q(c.typed_author) : "";
        auto r = box.invoke("batch_txt_commit", std::string(R"({"options":{"mode":")") + c.mode + R"(","items":[[)" +
                                                    q(exported.string()) + "," + q(at(items[0], "chapterTitle").string) +
                                                    "],[" + q(plain.string()) + R"(,"正文"]])" + typed + "}}");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const json::Value v = r.json();
        // The exported file is listed first, so index 0 is its book in separate mode and the one
        // merged book in merge mode.
        const store::Book b = book(at(at(v, "payload"), "bookIds").array[0].string);
        EXPECT_EQ(b.title, "雾港『纪事』");
        EXPECT_EQ(b.author, c.author);
        EXPECT_EQ(b.description, "第一行\n『第二行』");
        const auto rows = chapters(b.id);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0].title, "雾港『纪事』");
        // The text begins right at the first exported heading: the head is cut off, but the file's
        // chapters stay together in one chapter.
        EXPECT_TRUE(rows[0].content_text.starts_with("第一章 开端")) << rows[0].content_text;
        EXPECT_EQ(rows[0].content_text.find("『"), std::string::npos) << rows[0].content_text;
        EXPECT_EQ(rows[0].content_text.find("章节内容开始"), std::string::npos) << rows[0].content_text;
    }
}

// Nothing importable leaves nothing behind: no empty book, no folder.
TEST_F(BatchTxt, NothingImportableStoresNothing) {
    const std::string missing = q((box.dir() / "none.txt").string());
    // The only file is missing, and both modes must answer with the same error, which covers read
    // failures as well as unknown encodings.
    for (const char* mode : {"merge", "separate"}) {
        auto r = box.invoke("batch_txt_commit", std::string(R"({"options":{"mode":")") + mode +
                                                    R"(","items":[[)" + missing + R"(,"无"]]}})");
        EXPECT_EQ(r.out, R"({"code":"ENCODING_UNRECOGNIZED","message":"所选文件编码无法识别或读取失败，请指定编码后重试"})");
        EXPECT_TRUE(events_of(r).done.empty());
    }
    // The fourth element switches the item off. The path x is never tried, so the answer is
    // "empty" and not the read error above.
    auto none = box.invoke("batch_txt_commit", R"({"options":{"items":[["x","y","",false]]}})");
    EXPECT_EQ(none.out, R"({"code":"empty","message":"没有可导入的 TXT 文件"})");
    // Checked after all the failed commits, so a row left by any of them would be counted.
    auto conn = db();
    EXPECT_EQ(*conn.query_row<std::int64_t>("SELECT COUNT(*) FROM books",
                                             [](const store::Statement& s) { return s.int64(0); }),
              0);
    // The folder may be absent or present but empty; what must not be there is content.
    EXPECT_FALSE(fs::exists(box.data_dir() / "books") && !fs::is_empty(box.data_dir() / "books"));

    // Options that do not fit the expected shape are refused while the arguments are parsed.
    // Two-element items pass in the tests above, so one element is too short even though the
    // message speaks of 4, and a null mode is an error although leaving it out means merge.
    for (const auto& [options, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({})", "missing field `items`"},
             {R"([])", "invalid length 0, expected struct BatchTxtCommitOptions with 9 elements"},
             {R"({"items":[["a"]]})", "invalid length 1, expected struct BatchTxtCommitItem with 4 elements"},
             {R"({"items":[{"sourcePath":"a"}]})", "missing field `chapterTitle`"},
             {R"({"items":[],"mode":null})", "invalid type: null, expected a string"}}) {
        auto bad = box.invoke("batch_txt_commit", R"({"options":)" + options + "}");
        // These errors come out as a bare JSON string, not as an object with `code` and `message`.
        EXPECT_EQ(bad.out, q("invalid args `options` for command `batch_txt_commit`: " + error)) << options;
    }
}

}  // namespace
}  // namespace kordo::testing
