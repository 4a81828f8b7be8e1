// import_txt_preview and import_txt_commit through `kordo invoke`, on TXT
// files written by the tests (UTF-8, with and without a byte-order mark, and
// GBK made with iconv): the outline, the book and chapters written, the
// progress events, and what a refused or failed import leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/thread_pool.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/split.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/tests/legacy_texts.hpp"
#include "src/commands/import_txt.hpp"
#include "src/tests/chapters_test_util.hpp"
#include "src/tests/import_test_util.hpp"

namespace kordo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

// Writes text files into the sandbox, sends them to the TXT preview and commit commands, and reads
// the result back from the answer, the progress events, the database and the book folders. Most
// tests follow the same path: source() stores the bytes, preview() or commit() builds the
// arguments and invokes the command, and chapters(), book() or count() show what was kept.
// Expected counts and digests are often computed with the core functions from the original text,
// so a decoding fault shows as a difference. The last test calls nest_by_level directly on rows
// made in memory.
std::string gbk(std::string_view utf8) { return encoded(utf8, "GBK"); }


// Copies a JSON array of strings into a vector, so that one comparison covers content, order and
// length.
std::vector<std::string> strings(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& item : v.array) out.push_back(item.string);
    return out;
}

// A complete JSON value, pasted unquoted into the arguments. With it 第一章 opens a level-1 chapter
// and 第一节 a level-2 one, and the heading line is left out of the body.
const char* const HEADINGS_RULE = R"({"kind":"smart","prefix":"第","suffix":"章","numeral":"any","subSuffix":"节",
                                       "onlyHeadingLine":false,"ignoreQuotes":false,"keepHeading":false})";

class TxtImport : public ChapterLibrary {
protected:
    // Writes the bytes unchanged, which lets byte-order marks, GBK and NUL bytes reach the
    // importer. The name matters: a new book with no other title is named after the file.
    fs::path source(const std::string& name, std::string_view content) const {
        const fs::path p = box.dir() / "src" / name;
        write_file(p, content);
        return p;
    }

    // An empty rule leaves the key out altogether, which is the case of a caller who sends no
    // rule.
    InvokeResult preview(const fs::path& path, const std::string& rule = "") const {
        std::string args = R"({"sourcePath":)" + q(path.string());
        if (!rule.empty()) args += R"(,"rule":)" + rule;
        return box.invoke("import_txt_preview", args + "}");
    }

    // The options are raw JSON and are sent in each call; a test for absent options has to invoke
    // the command itself.
    InvokeResult commit(const fs::path& path, const std::string& options) const {
        return box.invoke("import_txt_commit", R"({"sourcePath":)" + q(path.string()) + R"(,"options":)" + options + "}");
    }

    // Runs a query for one number. A failed query fails the test and answers -1, which no expected
    // count equals.
    std::int64_t count(const std::string& sql) const {
        auto conn = db();
        auto n = conn.query_row<std::int64_t>(sql, [](const store::Statement& s) { return s.int64(0); });
        EXPECT_TRUE(n && *n);
        return n && *n ? **n : -1;
    }
};

// ---------------------------------------------------------------- preview

TEST_F(TxtImport, PreviewWithoutRuleCutsAtChapterHeadings) {
    const std::string text = "序言一句\n第一章 出发\n　　甲乙丙\n第二章 归来\nabc def\n";
    const fs::path path = source("小说.txt", text);
    // With no rule the preview still cuts at the headings, whereas a commit with no rule stores
    // the whole text as one chapter.
    auto r = preview(path);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(r.events.empty());
    const json::Value v = r.json();
    EXPECT_EQ(keys(v), (std::vector<std::string>{"sourcePath", "fileName", "encoding", "totalChars", "totalWords",
                                                  "chapterCount", "chapters", "detectedTitles", "warning"}));
    EXPECT_TRUE(at(v, "warning").is_null());
    EXPECT_EQ(at(v, "sourcePath").string, path.string());
    EXPECT_EQ(at(v, "fileName").string, "小说.txt");

    const json::Value& enc = at(v, "encoding");
    EXPECT_EQ(keys(enc), (std::vector<std::string>{"encoding", "label", "confidence", "chars", "hasBom", "isTraditional"}));
    EXPECT_EQ(at(enc, "encoding").string, "utf-8");
    EXPECT_EQ(at(enc, "label").string, "UTF-8");
    // Compared as floats, because 0.9 has no exact binary form and a value widened from float
    // differs from the double 0.9.
    EXPECT_FLOAT_EQ(static_cast<float>(at(enc, "confidence").float_value), 0.9f);
    EXPECT_FALSE(at(enc, "hasBom").boolean);
    EXPECT_EQ(at(enc, "chars").uint_value, core::char_count(text));
    EXPECT_EQ(at(v, "totalChars").uint_value, core::char_count(text));
    EXPECT_EQ(at(v, "totalWords").uint_value, core::count_words(text));

    // The line before the first heading makes a chapter of its own, so two headings give three
    // chapters.
    EXPECT_EQ(at(v, "chapterCount").uint_value, 3u);
    const auto& chapters = at(v, "chapters").array;
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(keys(chapters[1]), (std::vector<std::string>{"title", "chars", "preview", "level"}));
    EXPECT_EQ(at(chapters[0], "title").string, "前言");
    EXPECT_EQ(at(chapters[1], "title").string, "第一章 出发");
    EXPECT_EQ(at(chapters[1], "preview").string, "　　甲乙丙\n");
    // Three for 甲乙丙: the two wide spaces of the indent and the line break are in the preview text
    // but not in this count.
    EXPECT_EQ(at(chapters[1], "chars").uint_value, 3u);
    EXPECT_EQ(at(chapters[1], "level").uint_value, 1u);
    EXPECT_EQ(at(chapters[2], "preview").string, "abc def\n");
    // The field counts words for Latin text: "abc def" gives 2, not 6 or 7.
    EXPECT_EQ(at(chapters[2], "chars").uint_value, 2u);
    // The preface started at no heading, so it is not among the detected titles.
    EXPECT_EQ(strings(at(v, "detectedTitles")), (std::vector<std::string>{"第一章 出发", "第二章 归来"}));
}

TEST_F(TxtImport, PreviewKeepsTheFirstFiveHundredChaptersAndTenTitles) {
    std::string text;
    for (int i = 1; i <= 600; ++i) text += "第" + std::to_string(i) + "章 标题\n正文" + std::to_string(i) + "\n";
    auto r = preview(source("long.txt", text));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    // The count tells the true total, although the list below it stops at 500.
    EXPECT_EQ(at(v, "chapterCount").uint_value, 600u);
    const auto& chapters = at(v, "chapters").array;
    ASSERT_EQ(chapters.size(), 500u);
    // Index 499 holding chapter 500 shows that the list is the unbroken beginning of the book.
    EXPECT_EQ(at(chapters[499], "title").string, "第500章 标题");
    EXPECT_EQ(strings(at(v, "detectedTitles")),
              (std::vector<std::string>{"第1章 标题", "第2章 标题", "第3章 标题", "第4章 标题", "第5章 标题",
                                        "第6章 标题", "第7章 标题", "第8章 标题", "第9章 标题", "第10章 标题"}));
}

TEST_F(TxtImport, PreviewCutsBodiesToEightyCharactersAsTheyStand) {
    std::string long_body;
    for (int i = 0; i < 100; ++i) long_body += "字";
    const std::string short_body = "短短短短短短短短短短短短短短短短短短短短短短短短短短短短短短";  // 30
    // The three bodies are one over the bound, one under it, and one that begins with a blank
    // line.
    const std::string text = "第一章 甲\n" + long_body + "\n第二章 乙\n" + short_body + "\n第三章 丙\n\n  起\n";
    auto r = preview(source("cut.txt", "\xEF\xBB\xBF" + text));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    const auto& chapters = at(v, "chapters").array;
    ASSERT_EQ(chapters.size(), 3u);
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "字";
    // The cut is by characters: 80 of them take 240 bytes in UTF-8, and a cut by bytes could split
    // one.
    EXPECT_EQ(at(chapters[0], "preview").string, eighty);
    EXPECT_EQ(at(chapters[1], "preview").string, short_body + "\n");
    // Only the line break that ends the heading is taken away; the blank line and the indent after
    // it stay.
    EXPECT_EQ(at(chapters[2], "preview").string, "\n  起\n");
    // A byte-order mark is certain.
    const json::Value& enc = at(v, "encoding");
    EXPECT_TRUE(at(enc, "hasBom").boolean);
    EXPECT_EQ(at(enc, "confidence").float_value, 1.0);
    // The mark itself must not be counted as a character, or the two numbers could differ by one.
    EXPECT_EQ(at(enc, "chars").uint_value, at(v, "totalChars").uint_value);
}

TEST_F(TxtImport, PreviewDecodesGbk) {
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += "第" + std::string(i == 0 ? "一" : i == 1 ? "二" : "三") +
                "章 风起\n　　这是一个关于远方的故事，我们在城市的边缘等待着天亮，时间慢慢地过去了。\n";
    }
    auto r = preview(source("gbk.txt", gbk(text)), HEADINGS_RULE);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    const json::Value& enc = at(v, "encoding");
    // One label serves both encodings, since GB18030 extends GBK and GBK text is read the same way
    // in it.
    EXPECT_EQ(at(enc, "label").string, "GB18030 / GBK（简体中文）");
    EXPECT_FALSE(at(enc, "isTraditional").boolean);
    EXPECT_EQ(strings(at(v, "detectedTitles")), (std::vector<std::string>{"第一章 风起", "第二章 风起", "第三章 风起"}));
    // The count is of decoded characters, so it equals that of the UTF-8 original although the
    // file's bytes differ.
    EXPECT_EQ(at(v, "totalChars").uint_value, core::char_count(text));
}

TEST_F(TxtImport, PreviewOfAnEmptyFileIsNoError) {
    auto r = preview(source("空.txt", ""));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    EXPECT_EQ(at(v, "totalChars").uint_value, 0u);
    EXPECT_EQ(at(v, "totalWords").uint_value, 0u);
    // Whether an empty file gives no chapter or one is left open; the count only has to agree with
    // the list.
    EXPECT_EQ(at(v, "chapterCount").uint_value, at(v, "chapters").array.size());
    EXPECT_TRUE(at(v, "detectedTitles").array.empty());
}

TEST_F(TxtImport, PreviewRefusals) {
    // The preview answers not_found for a missing file, while the commit answers io for the same
    // case.
    auto missing = preview(box.dir() / "nowhere.txt");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.code(), "not_found");
    EXPECT_EQ(missing.message(), "文件不存在或已被移动");

    // A folder does exist, so it passes as found and fails only when it is read.
    fs::create_directories(box.dir() / "folder");
    auto folder = preview(box.dir() / "folder");
    EXPECT_EQ(folder.exit_code, 1);
    EXPECT_EQ(folder.code(), "io");
    EXPECT_TRUE(folder.message().starts_with("文件操作失败：")) << folder.message();

    // Faults in the arguments come back as a plain JSON string without a code, which is why the
    // text is read straight from the value.
    auto no_path = box.invoke("import_txt_preview", "{}");
    EXPECT_EQ(no_path.exit_code, 1);
    EXPECT_EQ(no_path.json().string,
              "invalid args `sourcePath` for command `import_txt_preview`: command import_txt_preview missing "
              "required key sourcePath");

    // The file is there and readable; the rule alone causes the refusal.
    auto bad_rule = preview(source("a.txt", "x"), R"({"kind":"smart"})");
    EXPECT_EQ(bad_rule.exit_code, 1);
    EXPECT_EQ(bad_rule.json().string,
              "invalid args `rule` for command `import_txt_preview`: missing field `prefix`");
}

// ---------------------------------------------------------------- commit

struct Event {
    std::string name;
    json::Value payload;
};

// Parses the payload of each event. One that does not parse fails the test but still takes its
// place in the list, so later positions do not shift.
std::vector<Event> events_of(const InvokeResult& r) {
    std::vector<Event> out;
    for (const auto& [name, payload] : r.events) {
        auto v = json::parse(payload);
        EXPECT_TRUE(v) << payload;
        out.push_back({name, v ? *v : json::Value{}});
    }
    return out;
}

// "phase current/total message" of each progress event, its task id checked.
std::vector<std::string> progress_of(const InvokeResult& r, const std::string& task_id) {
    std::vector<std::string> out;
    for (const auto& e : events_of(r)) {
        EXPECT_EQ(e.name, "task://progress");
        EXPECT_EQ(keys(e.payload), (std::vector<std::string>{"taskId", "phase", "current", "total", "message"}));
        // A refused commit returns no task id, so its callers pass an empty string and this
        // comparison is skipped.
        if (!task_id.empty()) {
            EXPECT_EQ(at(e.payload, "taskId").string, task_id);
        }
        out.push_back(at(e.payload, "phase").string + " " + std::to_string(at(e.payload, "current").uint_value) + "/" +
                      std::to_string(at(e.payload, "total").uint_value) + " " + at(e.payload, "message").string);
    }
    return out;
}

TEST_F(TxtImport, CommitMakesANewBookNamedAfterTheFile) {
    // The author line stands before the first heading. It gives the book its author and also stays
    // in the text, as the chapter 前言, which makes five chapters from four headings.
    const std::string text =
        "作者：林一木\n第一章 开端\n　　甲乙丙\n第一节 小节\n丁戊\n第二节 再节\n己庚\n第二章 延续\n辛壬\n";
    const fs::path path = source("三体.txt", text);
    auto r = commit(path, std::string(R"({"rule":)") + HEADINGS_RULE + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const json::Value v = r.json();
    EXPECT_EQ(keys(v), (std::vector<std::string>{"taskId", "message", "payload"}));
    const std::string task_id = at(v, "taskId").string;
    EXPECT_EQ(task_id.size(), 36u);
    const json::Value& payload = at(v, "payload");
    EXPECT_EQ(keys(payload), (std::vector<std::string>{"bookId", "bookTitle", "chapters", "words"}));
    const std::string book_id = at(payload, "bookId").string;
    EXPECT_EQ(at(payload, "bookTitle").string, "三体");

    // The total grows with the steps, from 1 to 2 to 3, so current divided by total is not an even
    // measure of progress.
    EXPECT_EQ(progress_of(r, task_id), (std::vector<std::string>{"read 0/1 读取文件", "decode 1/2 解码为 UTF-8（置信度 90%）",
                                                                 "split 2/3 切分出 5 章", "write 3/3 写入数据库"}));

    const store::Book b = book(book_id);
    EXPECT_EQ(b.title, "三体");
    EXPECT_EQ(b.author, "林一木");
    EXPECT_EQ(b.template_id, "sans");
    EXPECT_EQ(b.status, "draft");
    EXPECT_EQ(b.language, "zh-CN");
    EXPECT_TRUE(b.identifier.starts_with("urn:uuid:")) << b.identifier;
    // The identifier has a UUID of its own and is not built from the book's id.
    EXPECT_NE(b.identifier, "urn:uuid:" + b.id);
    EXPECT_TRUE(fs::is_directory(box.data_dir() / "books" / book_id / "assets"));

    const auto rows = chapters(book_id);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(at(v, "message").string, "已导入 5 章");
    EXPECT_EQ(at(payload, "chapters").uint_value, 5u);
    std::int64_t words = 0;
    std::vector<std::string> titles;
    // Sort numbers begin at 1 and have no gaps. The sum of the row counts is kept for the
    // comparisons after the loop.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].sort_no, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(rows[i].word_count, static_cast<std::int64_t>(core::count_words(rows[i].content_text)));
        words += rows[i].word_count;
        titles.push_back(rows[i].title);
    }
    // The word total appears in the answer, in the book row and as the sum of its chapters, and
    // the three must agree.
    EXPECT_EQ(static_cast<std::int64_t>(at(payload, "words").uint_value), words);
    EXPECT_EQ(b.word_count, words);
    EXPECT_EQ(titles, (std::vector<std::string>{"前言", "第一章 开端", "第一节 小节", "第二节 再节", "第二章 延续"}));

    // Sections hang under their chapter; the heading line stays out of the body.
    EXPECT_EQ(rows[1].parent_id, std::nullopt);
    // Both sections name 第一章 as parent, the second one too, since a chapter is no child of another
    // at its own level. 第二章 then returns to the top.
    EXPECT_EQ(rows[2].parent_id, rows[1].id);
    EXPECT_EQ(rows[2].level, 2);
    EXPECT_EQ(rows[3].parent_id, rows[1].id);
    EXPECT_EQ(rows[4].parent_id, std::nullopt);
    EXPECT_EQ(rows[1].content_html, "<p>甲乙丙</p>");
    EXPECT_EQ(rows[1].content_text, "甲乙丙\n");
    // The digest is of the body as it was cut, with its wide-space indent, while the stored text
    // and HTML have lost that indent.
    EXPECT_EQ(rows[1].checksum, core::sha256_hex(std::string_view("　　甲乙丙\n")));
    // The first and last chapters share one time, so the import takes its timestamp once and not
    // per row.
    EXPECT_EQ(rows[1].created_at, rows[4].created_at);
}

// A TXT this program exported comes back as the book it was written from:
// its head gives the title, author and description, not a chapter, and the
// chapters come back with their titles and texts.
// Chapters are made ahead of the store by a bounded stretch: a book far
// longer than that stores every chapter in its place with its own text, and
// so it does when no thread can start to make them beside the store.
TEST_F(TxtImport, ALongBookStoresEveryChapterInPlaceWithItsText) {
    constexpr int CHAPTERS = 1500;
    std::string text;
    for (int i = 1; i <= CHAPTERS; ++i) {
        // The filler is (i % 7) * 300 letters long: none for chapter 7, 1800 for chapter 6.
        // Neighbours thus differ in size as well as number, and a chapter stored in another's
        // place would be noticed.
        text += "第" + std::to_string(i) + "章 标题\n正文" + std::to_string(i) + "。" + std::string(i % 7 * 300, 'x') + "\n";
    }
    const fs::path path = source("长.txt", text);
    for (const bool threads : {true, false}) {
        std::optional<core::FailingThreadStarts> failing;
        // Thread starts fail for as long as this object lives, so it is made only in the second
        // pass.
        if (!threads) failing.emplace();
        auto r = commit(path, std::string(R"({"rule":)") + HEADINGS_RULE + "}");
        // Ended as soon as the commit returns, so that reading the rows back does not run under
        // it.
        failing.reset();
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto rows = chapters(at(at(r.json(), "payload"), "bookId").string);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(CHAPTERS));
        for (int i = 1; i <= CHAPTERS; ++i) {
            const store::Chapter& c = rows[static_cast<std::size_t>(i - 1)];
            // Assertions that stop at the first mismatch keep one shifted chapter from printing
            // hundreds of failures.
            ASSERT_EQ(c.title, "第" + std::to_string(i) + "章 标题");
            ASSERT_EQ(c.sort_no, i);
            ASSERT_EQ(c.content_text, "正文" + std::to_string(i) + "。" + std::string(i % 7 * 300, 'x') + "\n") << i;
        }
    }
}

TEST_F(TxtImport, AnExportedTxtReadsBackItsBook) {
    const fs::path first = source("原稿.txt", "第一章 开端\n　　甲乙丙。\nLatin words, too.\n第二章 延续\n　　丁戊己。\n");
    auto r = commit(first, std::string(R"({"rule":)") + HEADINGS_RULE + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value made = r.json();
    const std::string id = at(at(made, "payload"), "bookId").string;
    // The title and description contain 『 and 』, the same brackets that enclose the fields of an
    // exported head, and the description has a line break. The reader must therefore not end a
    // field at the first closing bracket.
    ASSERT_EQ(box.invoke("update_book", R"({"bookId":")" + id +
                                            R"(","patch":{"title":"雾港『纪事』","author":"沈青禾",)"
                                            R"("description":"第一行\n『第二行』"}})")
                  .exit_code,
              0);
    // The exported file has a name unlike the title, so a title taken from the file name would be
    // caught.
    const fs::path exported = box.dir() / "out" / "导出.txt";
    auto e = box.invoke("export_txt", R"({"bookId":")" + id + R"(","outPath":)" + q(exported.string()) + "}");
    ASSERT_EQ(e.exit_code, 0) << e.out << e.err;

    auto back = commit(exported, std::string(R"({"rule":)") + HEADINGS_RULE + "}");
    ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
    const json::Value again = back.json();
    const store::Book b = book(at(at(again, "payload"), "bookId").string);
    EXPECT_EQ(b.title, "雾港『纪事』");
    EXPECT_EQ(b.author, "沈青禾");
    EXPECT_EQ(b.description, "第一行\n『第二行』");
    const auto was = chapters(id), is = chapters(b.id);
    // Equal counts show that the head did not turn into a 前言 chapter.
    ASSERT_EQ(is.size(), was.size());
    for (std::size_t i = 0; i < was.size(); ++i) {
        EXPECT_EQ(is[i].title, was[i].title);
        EXPECT_EQ(is[i].content_text, was[i].content_text);
    }
    // Saved again with CR LF line ends, it reads the same.
    std::string crlf;
    // Each line feed becomes CR LF; the other bytes are copied as they are.
    for (const char c : read_file(exported)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto windows = commit(source("crlf.txt", crlf), std::string(R"({"rule":)") + HEADINGS_RULE + "}");
    ASSERT_EQ(windows.exit_code, 0) << windows.out;
    const json::Value windows_json = windows.json();
    const store::Book w = book(at(at(windows_json, "payload"), "bookId").string);
    EXPECT_EQ(w.title, "雾港『纪事』");
    EXPECT_EQ(w.author, "沈青禾");
    EXPECT_EQ(w.description, "第一行\n『第二行』");
    EXPECT_EQ(chapters(w.id).size(), was.size());

    auto shown = preview(exported, HEADINGS_RULE);
    ASSERT_EQ(shown.exit_code, 0) << shown.out;
    // Preview and commit have to agree on the head, or the user would be shown a chapter that the
    // import does not make.
    EXPECT_EQ(at(shown.json(), "chapterCount").uint_value, was.size());

    // What the user types wins over the head.
    auto typed = commit(exported, std::string(R"({"bookTitle":"新名","author":"林一木","rule":)") + HEADINGS_RULE + "}");
    ASSERT_EQ(typed.exit_code, 0) << typed.out;
    const json::Value typed_json = typed.json();
    const store::Book t = book(at(at(typed_json, "payload"), "bookId").string);
    EXPECT_EQ(t.title, "新名");
    EXPECT_EQ(t.author, "林一木");
}

// A head of any other form is text of the book, kept whole.
TEST_F(TxtImport, AHeadOfAnotherFormIsText) {
    const std::string sep = "------章节内容开始-------";
    // Each text breaks one condition of a head: no separator line, an unknown field 出版社, a
    // separator that shares its line with other words, a bracket left open, and a head that does
    // not start the file.
    for (const std::string& text : {std::string("『书名:甲』\n第一章 开端\n正文\n"),
                                   "『书名:甲』\n『出版社:乙』\n" + sep + "\n第一章 开端\n正文\n",
                                   "『书名:甲』\n说明" + sep + "\n第一章 开端\n正文\n",
                                   "『书名:甲\n" + sep + "\n第一章 开端\n正文\n",
                                   "前言\n『书名:甲』\n" + sep + "\n第一章 开端\n正文\n"}) {
        SCOPED_TRACE(text);
        auto r = commit(source("无头.txt", text), std::string(R"({"rule":)") + HEADINGS_RULE + "}");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const json::Value v = r.json();
        const store::Book b = book(at(at(v, "payload"), "bookId").string);
        // The title falls back to the file name, which shows that 甲 was not read as one.
        EXPECT_EQ(b.title, "无头");
        EXPECT_EQ(b.description, "");
        // Titles and bodies are searched together, since the line may end up in either.
        std::string all;
        for (const auto& c : chapters(b.id)) all += c.title + "\n" + c.content_text;
        EXPECT_NE(all.find("书名:甲"), std::string::npos) << all;
    }
}

TEST_F(TxtImport, CommitTitleOfANewBook) {
    struct Case {
        const char* options;
        const char* title;
    };
    // A typed title is kept with its spaces, but one made only of spaces, the wide one included,
    // counts as none. In the last case an empty bookId still makes a new book, although createBook
    // and append are false.
    const Case cases[] = {
        {R"({"bookTitle":"  星空  "})", "  星空  "},
        {R"({"bookTitle":" 　 "})", "三体"},
        {R"({"bookId":"","bookTitle":null,"createBook":false,"append":false})", "三体"},
    };
    const fs::path path = source("三体.txt", "正文一行\n");
    for (const auto& c : cases) {
        auto r = commit(path, c.options);
        ASSERT_EQ(r.exit_code, 0) << c.options << r.out << r.err;
        const std::string id = at(at(r.json(), "payload"), "bookId").string;
        EXPECT_EQ(book(id).title, c.title) << c.options;
        EXPECT_TRUE(fs::is_directory(box.data_dir() / "books" / id / "assets")) << c.options;
    }
    // Three commits of the same file make three books; an earlier import of it is not looked for
    // or reused.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 3);
}

TEST_F(TxtImport, CommitWithoutRuleStoresTheWholeTextAsOneChapter) {
    const std::string text = "這是一個關於國家與書籍的故事。\r\n說話的人們聽見了風聲與雲開。\r\n";
    const fs::path path = source("風.txt", text);
    auto r = commit(path, R"({"bookTitle":"风","author":"王小木"})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    const std::string id = at(at(v, "payload"), "bookId").string;
    auto progress = progress_of(r, at(v, "taskId").string);
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[2], "split 2/3 切分出 1 章");
    EXPECT_EQ(at(v, "message").string, "已导入 1 章");

    const store::Book b = book(id);
    // The language comes from the text: traditional characters give zh-TW, where the simplified
    // sample above gave zh-CN.
    EXPECT_EQ(b.language, "zh-TW");
    EXPECT_EQ(b.author, "王小木");
    const auto rows = chapters(id);
    ASSERT_EQ(rows.size(), 1u);
    // The only chapter has no heading to be named after and carries 风, here the name of both the
    // file and the book.
    EXPECT_EQ(rows[0].title, "风");
    EXPECT_EQ(rows[0].level, 1);
    EXPECT_EQ(rows[0].parent_id, std::nullopt);
    // The digest is of the text as decoded, line breaks and all.
    EXPECT_EQ(rows[0].checksum, core::sha256_hex(std::string_view(text)));
    // The stored text has plain line feeds, so it does not hash to the checksum above, which
    // covers the CR LF form.
    EXPECT_EQ(rows[0].content_text, "這是一個關於國家與書籍的故事。\n說話的人們聽見了風聲與雲開。\n");
}

TEST_F(TxtImport, CommitAppendsAfterTheChaptersABookHas) {
    // "b" has sort numbers left sparse, "d" repeated ones: the new chapters
    // follow the highest number or the count, whichever is larger.
    add_book("b", "旧书");
    add_book("d", "另一本");
    // Book b gets 7, 14 up to 70: the highest number is 70 and the count 10, so new chapters start
    // at 71. Book d gets 1, 1, 2, 2 up to 5, 5: the highest is 5 but the count 10, so they start
    // at 11.
    for (int i = 1; i <= 10; ++i) {
        add_chapter("b", "b" + std::to_string(i), i * 7, "", 1, "旧文");
        add_chapter("d", "d" + std::to_string(i), (i + 1) / 2, "", 1, "旧文");
    }
    const std::string filler = "　　这是一个关于远方的故事，我们在城市的边缘等待着天亮。\n";
    const fs::path path =
        source("新.txt", gbk("第一章 甲\n" + filler + "第二章 乙\n" + filler + "第三章 丙\n三三\n"));
    // These settings all ask for something other than adding to the book. With a bookId that names
    // a book they are passed over: title and author stay, and no second book is made. The text
    // lacks its opening brace because the bookId is put in front of it.
    const std::string options = R"("bookTitle":"别的","author":"别人","createBook":true,"append":false,"rule":)";
    auto r = commit(path, R"({"bookId":"b",)" + options + HEADINGS_RULE + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value payload = at(r.json(), "payload");
    EXPECT_EQ(at(payload, "bookId").string, "b");
    EXPECT_EQ(at(payload, "bookTitle").string, "旧书");
    const auto progress = progress_of(r, at(r.json(), "taskId").string);
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[1], "decode 1/2 解码为 GB18030 / GBK（简体中文）（置信度 80%）");

    auto rows = chapters("b");
    ASSERT_EQ(rows.size(), 13u);
    // The old chapters keep their places ahead of the new ones.
    EXPECT_EQ(rows[9].id, "b10");
    EXPECT_EQ(rows[10].sort_no, 71);
    EXPECT_EQ(rows[11].sort_no, 72);
    EXPECT_EQ(rows[12].sort_no, 73);
    EXPECT_EQ(rows[12].title, "第三章 丙");
    EXPECT_EQ(rows[12].content_text, "三三\n");

    const store::Book b = book("b");
    EXPECT_EQ(b.title, "旧书");
    EXPECT_EQ(b.author, "作者");
    EXPECT_NE(b.updated_at, "2026-01-01T00:00:00Z");
    // Two of the new chapters hold the filler and the third holds 三三, which counts 2. The ten old
    // chapters add nothing to the expected sum.
    EXPECT_EQ(b.word_count, 2 * static_cast<std::int64_t>(core::count_words(filler)) + 2);
    // Appending makes no folder for the book, unlike an import that creates one.
    EXPECT_FALSE(fs::exists(box.data_dir() / "books" / "b"));

    auto again = commit(path, R"({"bookId":"d",)" + options + HEADINGS_RULE + "}");
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    rows = chapters("d");
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[10].sort_no, 11);
    EXPECT_EQ(rows[12].sort_no, 13);
    EXPECT_EQ(rows[12].title, "第三章 丙");
}

TEST_F(TxtImport, CommitRefusals) {
    const fs::path path = source("a.txt", "第一章\n正文\n");

    auto unknown = commit(path, R"({"bookId":"nobody"})");
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.code(), "not_found");
    EXPECT_EQ(unknown.message(), "目标书籍不存在");
    auto progress = progress_of(unknown, "");
    // The target book is looked up only after decoding, so two steps have been reported, but
    // before the text is split.
    EXPECT_EQ(progress, (std::vector<std::string>{"read 0/1 读取文件", "decode 1/2 解码为 UTF-8（置信度 90%）"}));

    auto missing = commit(box.dir() / "nowhere.txt", "{}");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.code(), "io");
    EXPECT_TRUE(missing.message().starts_with("文件操作失败：")) << missing.message();
    // The file fails to open before the first step is reported, so the caller sees no progress at
    // all.
    EXPECT_TRUE(missing.events.empty());

    auto no_options = box.invoke("import_txt_commit", R"({"sourcePath":)" + q(path.string()) + "}");
    EXPECT_EQ(no_options.exit_code, 1);
    EXPECT_EQ(no_options.json().string,
              "invalid args `options` for command `import_txt_commit`: command import_txt_commit missing required "
              "key options");
    auto bad_append = commit(path, R"({"append":"yes"})");
    EXPECT_EQ(bad_append.exit_code, 1);
    EXPECT_TRUE(bad_append.json().is_string());
    // Options of the wrong type are refused before the command starts its work, hence a plain
    // string and no events.
    EXPECT_TRUE(bad_append.events.empty());

    // A split pattern that does not compile stores nothing: no empty book, no
    // "已导入 0 章", no folder.
    auto broken = commit(path, R"({"rule":{"kind":"feature","pattern":"第(","ignoreCase":false}})");
    EXPECT_EQ(broken.exit_code, 1) << broken.out;
    EXPECT_EQ(broken.code(), "validation");
    EXPECT_TRUE(broken.message().starts_with("切分规则的正则表达式无效：")) << broken.message();
    const fs::path books = box.data_dir() / "books";
    // The folder may be there or not, depending on what ran before; what counts is that it holds
    // no book.
    EXPECT_TRUE(!fs::exists(books) || fs::is_empty(books));

    // This covers the refusals above together: none of them left a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
}

// A text of nothing but headings past the chapter bound keeps no chapter
// once the blank ones go: both steps name the bound instead of finding none.
TEST_F(TxtImport, HeadingsOnlyPastTheBoundAreRefusedByTheBound) {
    std::string text;
    // One heading more than the bound, each with an empty body. Removing blank chapters first
    // would leave none, and the refusal would then give the wrong reason.
    for (std::size_t i = 1; i <= core::MAX_SPLIT_CHAPTERS + 1; ++i) text += "第" + std::to_string(i) + "章\n";
    const fs::path path = source("flood.txt", text);
    const std::string limit = "章节数超过 100000，无法导入：请调整切分规则或拆分文件";
    auto p = preview(path, HEADINGS_RULE);
    EXPECT_EQ(p.code(), "limit") << p.out;
    EXPECT_EQ(p.message(), limit);
    auto c = commit(path, std::string(R"({"rule":)") + HEADINGS_RULE + "}");
    EXPECT_EQ(c.code(), "limit") << c.out;
    EXPECT_EQ(c.message(), limit);
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
}

// Binary data renamed .txt, and a file of NUL bytes: the preview warns in
// words, the commit refuses until the call says to import anyway.
TEST_F(TxtImport, DoubtfulTextNeedsImportAnyway) {
    std::string random(4096, '\0');
    // A generator with a fixed start gives the same bytes in each run. Unsigned arithmetic wraps
    // at 32 bits by definition, and the top byte is taken because the low bits of such a generator
    // repeat quickly.
    std::uint32_t x = 12345;
    for (char& c : random) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"random.txt", random}, {"zeros.txt", std::string(100000, '\0')}}) {
        const fs::path path = source(name, content);
        auto r = preview(path);
        // Doubtful content does not stop the preview; the doubt is told in the confidence and the
        // warning.
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const json::Value v = r.json();
        EXPECT_LT(at(at(v, "encoding"), "confidence").float_value, 0.5) << name;
        const std::string warning = at(v, "warning").string;
        EXPECT_TRUE(warning.find("乱码") != std::string::npos) << name << ": " << warning;

        r = commit(path, "{}");
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_EQ(r.code(), "low_confidence") << name;
        // The commit repeats the preview's warning and may add to it, so only the beginning is
        // compared.
        EXPECT_TRUE(r.json().find("message")->string.starts_with(warning)) << r.out;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);

    // The permission stands beside the options, not inside them, so the call is written out here.
    // It is the same file that was just refused.
    auto r = box.invoke("import_txt_commit", R"({"sourcePath":)" + q((box.dir() / "src" / "random.txt").string()) +
                                                 R"(,"options":{},"importAnyway":true})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 1);
}

// A file that changes encoding part-way, either way round: the preview says
// on which line the other part begins, and the commit asks first.
TEST_F(TxtImport, AFileThatChangesEncodingSaysWhere) {
    std::string part;
    for (int ch = 1; ch <= 10; ++ch) {
        part += "第" + std::to_string(ch) + "章 风雪\n北风呼啸着穿过山谷，我们走在回家的路上，天色已经暗了下来。"
                "远处的村庄里亮起了点点灯火，母亲站在门口等着我们，她说饭已经做好了。\n";
    }
    std::string long_utf8;
    while (long_utf8.size() < 80'000) long_utf8 += part;  // past what detection looks at
    struct Case {
        const char* name;
        std::string bytes;
        std::string where;
    };
    // The GBK part starts right after the last line feed of the UTF-8 text, so its line number is
    // the count of line feeds plus one.
    const auto gbk_line = std::to_string(std::count(long_utf8.begin(), long_utf8.end(), '\n') + 1);
    for (const Case& c : std::vector<Case>{
             {"gbk-then-utf8.txt", gbk(part) + part, "文件从第 21 行起有一段是 UTF-8 编码"},
             {"utf8-then-gbk.txt", long_utf8 + gbk(part), "文件从第 " + gbk_line + " 行起有一段是 GB18030 / GBK（简体中文） 编码"},
         }) {
        const fs::path path = source(c.name, c.bytes);
        auto r = preview(path);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string warning = at(r.json(), "warning").string;
        EXPECT_NE(warning.find(c.where), std::string::npos) << c.name << ": " << warning;
        r = commit(path, "{}");
        // Only the code is checked here; the place was already checked in the preview's warning.
        EXPECT_EQ(r.code(), "low_confidence") << c.name << " " << r.out;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
}

// Honest texts in the legacy encodings of Western languages and in
// Ukrainian KOI8-U: imported without asking, character for character.
TEST_F(TxtImport, HonestLegacyTextsNeedNoWord) {
    struct Case {
        const char* name;
        std::string text;
        const char* encoding;
    };
    for (const Case& c : std::vector<Case>{{"fr-1252.txt", FRENCH_TYPESET, "WINDOWS-1252"},
                                           {"de-1252.txt", GERMAN_TYPESET, "WINDOWS-1252"},
                                           {"en-1252.txt", ENGLISH_TYPESET, "WINDOWS-1252"},
                                           {"fr-latin1.txt", FRENCH_LATIN1, "ISO-8859-1"},
                                           {"de-latin1.txt", GERMAN_LATIN1, "ISO-8859-1"},
                                           {"uk-koi8u.txt", UKRAINIAN, "KOI8-U"}}) {
        // No rule and no permission are sent, so the exit code of 0 shows that the encoding was
        // not doubted.
        auto r = commit(source(c.name, encoded(c.text, c.encoding)), "{}");
        ASSERT_EQ(r.exit_code, 0) << c.name << " " << r.out;
        const auto rows = chapters(at(at(r.json(), "payload"), "bookId").string);
        ASSERT_EQ(rows.size(), 1u);
        // The digest is of the decoded text, so it matches that of the UTF-8 original only if each
        // character came through unchanged.
        EXPECT_EQ(rows[0].checksum, core::sha256_hex(std::string_view(c.text))) << c.name << ": " << rows[0].content_text;
    }
}

// The automatic rule on books of parts over Roman or numbered chapters, and
// on one with a numbered list inside a chapter.
TEST_F(TxtImport, PartsOverChaptersByTheAutomaticRule) {
    const std::string body = "　　他走了很远的路，天色已经暗了下来。\n";
    std::string roman = "PART ONE\n";
    std::string bu = "第一部 风起\n";
    const char* numerals[] = {"I", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX", "X"};
    for (int n = 1; n <= 10; ++n) {
        // Ten numerals under two parts make 12 rows, with the second part opening before VI.
        if (n == 6) roman += "PART TWO\n";
        roman += std::string(numerals[n - 1]) + "\n" + body;
    }
    for (int n = 1; n <= 24; ++n) {
        // The 24 numbered chapters and two parts make 26 rows, with the second part opening before
        // number 13.
        if (n == 13) bu += "第二部 云涌\n";
        bu += std::to_string(n) + ". 第" + std::to_string(n) + "段路\n" + body;
    }
    // The four numbered lines look like short chapter headings but belong to the body of 第一章.
    // Taking them as chapters would give six rows, not two.
    const std::string list = "第一章 规矩\n" + body + "1. 不得迟到\n2. 不得早退\n3. 不得喧哗\n4. 爱护公物\n" + body +
                             "第二章 开学\n" + body;
    struct Case {
        const char* name;
        std::string text;
        std::size_t chapters;
        // The number of rows expected at level 1. For the list text these are the chapters
        // themselves, since it has no parts.
        std::size_t parts;
    };
    for (const Case& c : std::vector<Case>{{"roman.txt", roman, 12, 2}, {"bu.txt", bu, 26, 2}, {"list.txt", list, 2, 2}}) {
        auto r = commit(source(c.name, c.text), R"({"rule":{"kind":"auto"}})");
        ASSERT_EQ(r.exit_code, 0) << c.name << " " << r.out;
        const auto rows = chapters(at(at(r.json(), "payload"), "bookId").string);
        EXPECT_EQ(rows.size(), c.chapters) << c.name;
        const auto top = std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.level == 1; });
        EXPECT_EQ(static_cast<std::size_t>(top), c.parts) << c.name;
        for (const auto& row : rows) {
            // Holds in both directions: a level-2 row must have a parent, and a level-1 row must
            // have none.
            EXPECT_EQ(row.parent_id.has_value(), row.level == 2) << c.name << " " << row.title;
        }
    }
}

// One NUL byte in an English UTF-8 novel is a stray byte, not a sign of
// UTF-16: the text keeps its encoding and chapters and imports without asking.
TEST_F(TxtImport, StrayNulKeepsTheTextAndItsChapters) {
    std::string text;
    for (int ch = 1; ch <= 13; ++ch) {
        text += "Chapter " + std::to_string(ch) + "\n\n";
        for (int p = 0; p < 30; ++p) text += "The road ran on through the hills, and they followed it until dark.\n\n";
    }
    // Puts a single NUL just past the middle of the text, inside the book and not at an edge.
    text.insert(text.size() / 2 + 1, 1, '\0');
    const fs::path path = source("novel.txt", text);
    auto r = preview(path, R"({"kind":"auto"})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    // The encoding alone would not prove much; the missing warning and the 13 chapters below show
    // that the rest of the reading is undisturbed too.
    EXPECT_EQ(at(at(v, "encoding"), "encoding").string, "utf-8");
    EXPECT_TRUE(at(v, "warning").is_null()) << r.out;
    EXPECT_EQ(at(v, "chapterCount").uint_value, 13u);

    r = commit(path, R"({"rule":{"kind":"auto"}})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Counts the whole table, which works because this is the only commit in the sandbox.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 13);
}

TEST_F(TxtImport, FailedWriteLeavesTheLibraryAsItWas) {
    {
        // The inner block closes the connection before the commit runs.
        auto conn = db();
        // The trigger lets the first two chapters in and stops the third, so the failure comes
        // when part of the book has been written. Its text "blocked" is what the error message
        // ends with.
        auto r = conn.exec_batch(
            "CREATE TRIGGER block_third BEFORE INSERT ON chapters WHEN NEW.title = '第三章 丙' "
            "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
        ASSERT_TRUE(r) << r.error().message;
    }
    const fs::path path = source("败.txt", "第一章 甲\n一\n第二章 乙\n二\n第三章 丙\n三\n");
    auto r = commit(path, std::string(R"({"rule":)") + HEADINGS_RULE + "}");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.code(), "db");
    EXPECT_EQ(r.message(), "数据库操作失败：blocked");
    auto progress = progress_of(r, "");
    // The write step is missing from the events, so it is not reported when the write fails.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[2], "split 2/3 切分出 3 章");

    // The book and the two chapters that went in before the failure must be gone as well, which
    // takes one transaction around the whole write.
    EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chapters"), 0);
    const fs::path books = box.data_dir() / "books";
    EXPECT_TRUE(!fs::exists(books) || fs::is_empty(books));

    // Appending to a book leaves its rows as they were.
    add_book("b", "旧书");
    add_chapter("b", "c1", 1, "", 1, "旧文");
    auto append = commit(path, std::string(R"({"bookId":"b","rule":)") + HEADINGS_RULE + "}");
    EXPECT_EQ(append.code(), "db");
    // Each entry reads id:sort number, so the old chapter is still alone and in its place.
    EXPECT_EQ(layout("b"), (std::vector<std::string>{"c1:1"}));
    // The book's time of change is undone with the rows, so a failed import does not make it look
    // edited.
    EXPECT_EQ(book("b").updated_at, "2026-01-01T00:00:00Z");
}

// ---------------------------------------------------------------- nesting

TEST(TxtImportNesting, ParentsFollowTheLevelsInTextOrder) {
    // The parent is the nearest earlier chapter of a lower level. Number 4, at level 2, skips the
    // level-3 one before it and goes to #1; number 8 likewise passes over #7 and goes to #6;
    // number 9 then hangs under #8.
    const std::vector<std::int64_t> levels = {1, 2, 3, 2, 3, 1, 3, 2, 3};
    std::vector<store::Chapter> rows;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        store::Chapter c;
        c.id = "#" + std::to_string(i + 1);
        c.level = levels[i];
        rows.push_back(c);
    }
    // A level-3 chapter before any level-2 one hangs under the level-1 chapter.
    app::nest_by_level(rows);
    std::vector<std::string> parents;
    // A dash stands for a chapter without a parent, which keeps it apart from any id in the list.
    for (const auto& c : rows) parents.push_back(c.parent_id.value_or("-"));
    EXPECT_EQ(parents, (std::vector<std::string>{"-", "#1", "#2", "#1", "#4", "-", "#6", "#6", "#8"}));

    // No level-1 chapter comes first here. The first row has nothing before it and the second only
    // a deeper one, which cannot be its parent, so both stay at the top.
    std::vector<store::Chapter> none(2);
    none[0].id = "a";
    none[0].level = 3;
    none[1].id = "b";
    none[1].level = 2;
    app::nest_by_level(none);
    EXPECT_EQ(none[0].parent_id, std::nullopt);
    EXPECT_EQ(none[1].parent_id, std::nullopt);
}

}  // namespace
}  // namespace kordo::testing
