// The export commands, run through `kordo invoke` against a library the test
// arranges, and the written files read back.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <list>

#include "epub-core/tests/epub_test_util.hpp"
#include "epub-core/src/styles.hpp"
#include "epub-core/src/typography.hpp"
#include "epub-store/src/app_state.hpp"
#include "src/commands/export.hpp"
#include "src/tests/epubcheck_util.hpp"
#include "src/tests/export_test_util.hpp"

namespace kordo::app::testing {
namespace {

using kordo::testing::contains;
using kordo::testing::find_entry;
using kordo::testing::read_zip;
using kordo::testing::well_formed_xml;

// Runs one export with the apple flavour and an option name the command does not know, then checks
// the same export from four sides: the JSON answer, the progress events, the zip entries and the
// database rows. The unknown option must be ignored rather than refused.
TEST(ExportEpub, WritesTheBookRecordsItAndReportsSteps) {
    ExportLibrary lib;
    const fs::path out = lib.box.dir() / "out" / "新建" / "书.epub";  // folders made by the command
    auto r = lib.call("export_epub", lib.args(out, R"(,"options":{"format":"epub_apple","unknown":1})"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto answer = r.json();
    // The size check guards the index on the next line, and the member order is part of what is
    // tested: the task's id comes first.
    ASSERT_EQ(answer.object.size(), 3u);
    EXPECT_EQ(answer.object[0].first, "taskId");
    const std::string task = str(answer, "taskId");
    EXPECT_EQ(task.size(), 36u);
    EXPECT_EQ(str(answer, "message"), "已生成 导出<测试>");
    expect_clean_payload(answer, out, 3);

    // One scale for the task (preparing, three chapters, writing) that only
    // ever moves forward.
    std::vector<std::string> progress;
    // Starts at zero and takes each event's value in turn, so two events may carry the same number
    // but none may go back.
    std::uint64_t last = 0;
    for (const auto& [name, body] : r.events) {
        ASSERT_EQ(name, "task://progress");
        auto ev = json::parse(body);
        ASSERT_TRUE(ev);
        EXPECT_EQ(str(*ev, "taskId"), task);
        // The total of 5 fits the fixture's three chapters: preparing is 0, the chapter phase runs
        // from 1 (0/3 made) to 4 (3/3 made), and writing is 5. A fixture with another number of
        // chapters changes this total and the numbers in the strings below.
        EXPECT_EQ(ev->find("total")->uint_value, 5u);
        const std::uint64_t current = ev->find("current")->uint_value;
        EXPECT_GE(current, last) << body;
        last = current;
        progress.push_back(str(*ev, "phase") + std::to_string(current) + str(*ev, "message"));
    }
    // Chapters are counted as they are made; steps between the first and the
    // last may be left out when they come fast.
    ASSERT_GE(progress.size(), 4u);
    // With the least allowed count of four events, the four checks here fall on indexes 0, 1, 2
    // and 3, so they name four different events. With more events, the ones in between are checked
    // only for total, task and order.
    EXPECT_EQ(progress.front(), "render0准备章节");
    EXPECT_EQ(progress[1], "pack1生成章节 0/3");
    EXPECT_EQ(progress[progress.size() - 2], "pack4生成章节 3/3");
    EXPECT_EQ(progress.back(), "write5写入文件");

    // The EPUB container format wants the entry "mimetype" first and uncompressed, so that a
    // reader can tell the file type from its first bytes. That is why position and method are
    // checked as well as content.
    auto entries = read_zip(out);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "mimetype");
    EXPECT_EQ(entries[0].method, ZIP_CM_STORE);
    EXPECT_EQ(entries[0].data, "application/epub+zip");
    EXPECT_EQ(entries[1].name, "META-INF/container.xml");
    EXPECT_TRUE(contains(entries[1].data, "full-path=\"OEBPS/content.opf\""));
    EXPECT_EQ(find_entry(entries, "OEBPS/images/img-1.png")->data, as_string(png("img")));
    // The cover goes into the package under the fixed name cover.jpg. Finding it under its library
    // name too would mean the picture was packed twice.
    EXPECT_EQ(find_entry(entries, "OEBPS/images/cover-1.jpg"), nullptr);
    EXPECT_EQ(find_entry(entries, "OEBPS/images/cover.jpg")->data, as_string(jpeg("cover")));
    for (const auto& e : entries) {
        // Left out are the entries that are not XML: the plain text mimetype, the pictures and the
        // style sheets. Whatever else the package holds must parse.
        if (e.name != "mimetype" && !e.name.starts_with("OEBPS/images/") && !e.name.ends_with(".css")) {
            EXPECT_TRUE(well_formed_xml(e.data)) << e.name << "\n" << e.data;
        }
    }
    const std::string& opf = find_entry(entries, "OEBPS/content.opf")->data;
    // The fixture's title holds angle brackets so that this line shows whether book fields are
    // escaped on their way into the package file.
    EXPECT_TRUE(contains(opf, "<dc:title>导出&lt;测试&gt;</dc:title>"));
    EXPECT_TRUE(contains(opf, "<dc:creator>作者</dc:creator>"));
    EXPECT_TRUE(contains(opf, "<item id=\"img-0001\" href=\"images/img-1.png\" media-type=\"image/png\"/>"));
    EXPECT_TRUE(contains(opf, "<itemref idref=\"ch-0003\" linear=\"yes\"/>"));
    const std::string& ch1 = find_entry(entries, "OEBPS/text/chapter-0001.xhtml")->data;
    // Chapter files lie in OEBPS/text and pictures in OEBPS/images, so a library address such as
    // assets/img-1.png has to be rewritten with one step up.
    EXPECT_TRUE(contains(ch1, "src=\"../images/img-1.png\"")) << ch1;
    EXPECT_TRUE(contains(ch1, "<span id=\"page-1\"></span>"));
    // The second chapter must open a list of its own inside the contents list. The match includes
    // line breaks and indentation, so a change to how the navigation file is laid out fails here
    // too.
    EXPECT_TRUE(contains(find_entry(entries, "OEBPS/nav.xhtml")->data,
                         "        <ol>\n          <li><a href=\"text/chapter-0002.xhtml\">第一节</a></li>\n"));
    EXPECT_TRUE(contains(find_entry(entries, "OEBPS/css/main.css")->data, "p{}"));

    // Five columns are joined into one string to compare them at once; in SQL a NULL in one of
    // them would make the whole string NULL. The flavour is recorded in the format column, while
    // options_json stays an empty object although two options were passed.
    EXPECT_EQ(lib.text_of("SELECT format || '|' || status || '|' || options_json || '|' || bytes || '|' || path "
                          "FROM exports WHERE book_id = ?1"),
              "epub_apple|done|{}|" + std::to_string(fs::file_size(out)) + "|" + out.string());
    // A finished EPUB export moves the book on to "converted". The TXT export leaves it at
    // "draft", as its own test checks.
    EXPECT_EQ(lib.text_of("SELECT status FROM books WHERE id = ?1"), "converted");
    EXPECT_EQ(fs::directory_iterator(out.parent_path()) == fs::directory_iterator(), false);
    // Exactly one entry in the folder the command made means the book is there and no temporary
    // file was left next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

// Only the cover's file is removed, its database row stays. The exports must still succeed,
// without a cover picture, without a cover page, and without a warning about it.
TEST(ExportEpub, FlavourNamesAndAMissingCoverFile) {
    ExportLibrary lib;
    fs::remove(lib.books() / lib.book / "assets/cover-1.jpg");
    // Each options text is pasted behind the outPath member, hence the leading comma. No options,
    // null options and a flavour name in capitals all end up as plain "epub": the names are
    // matched with their case, and an unmatched one is not refused.
    const struct {
        std::string options;
        std::string format;
    } cases[] = {{"", "epub"}, {R"(,"options":null)", "epub"}, {R"(,"options":{"format":"EPUB_APPLE"})", "epub"},
                 {R"(,"options":{"format":"epub_font","includeNcx":false})", "epub_font"}};
    // Gives each case a file of its own. The exports all belong to one book and their rows add up,
    // so the path in the query below is what makes a count of exactly 1 possible.
    int n = 0;
    for (const auto& c : cases) {
        const fs::path out = lib.box.dir() / ("f" + std::to_string(n++) + ".epub");
        auto r = lib.call("export_epub", lib.args(out, c.options));
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports WHERE book_id = ?1 AND format = ?2 AND path = ?3", lib.book,
                            c.format, out.string()),
                  1)
            << c.options;
        auto entries = read_zip(out);
        EXPECT_EQ(find_entry(entries, "OEBPS/images/cover.jpg"), nullptr);
        EXPECT_EQ(find_entry(entries, "OEBPS/text/cover.xhtml"), nullptr);
        const auto answer = r.json();
        const auto& warnings = answer.find("payload")->find("warnings")->array;
        if (c.format == "epub_font") {
            // The default font is one a Debian desktop has: it is found and embedded.
            ASSERT_EQ(warnings.size(), 1u);
            // Only the start of the warning is compared, up to the font's name. Embedding a font
            // is reported in the warnings list although it is a success, so this flavour has one
            // entry where the others have none.
            EXPECT_TRUE(warnings[0].string.starts_with("已内嵌 1 个字体（子集化：Noto Sans CJK SC")) << warnings[0].string;
            // This is the one case that passes includeNcx as false, so the older contents file
            // must be absent here.
            EXPECT_EQ(find_entry(entries, "OEBPS/toc.ncx"), nullptr);
        } else {
            EXPECT_TRUE(warnings.empty()) << c.options;
        }
    }
}

// Covers two kinds of failure: those found before any writing, compared with their whole error
// text, and one at the last step, when the finished file is put in place.
TEST(ExportEpub, Refusals) {
    ExportLibrary lib;
    // Two obstacles are set up: a folder that is not empty under the name of a target, which a
    // file cannot replace, and a plain file used below as if it were a folder, which gives system
    // error 20.
    fs::create_directories(lib.box.dir() / "taken.epub" / "x");
    kordo::testing::write_file(lib.box.dir() / "file", "x");
    // An option of the wrong type is answered with a plain JSON string, the other refusals with an
    // object of code and message. Texts that contain a closing parenthesis followed by a quote
    // need the longer raw string delimiter, since that pair would end an ordinary raw string.
    const Refusal cases[] = {
        {"export_epub", R"({"bookId":"nope","outPath":"/tmp/x.epub"})", R"({"code":"not_found","message":"书籍不存在"})"},
        {"export_epub", lib.args(lib.box.dir() / "a.epub", R"(,"options":{"vertical":"yes"})"),
         R"("invalid args `options` for command `export_epub`: invalid type: string \"yes\", expected a boolean")"},
        {"export_epub", lib.args(lib.box.dir() / "file" / "a.epub"),
         R"x({"code":"io","message":"文件操作失败：路径中有一段不是文件夹 (os error 20)"})x"},
        {"export_txt", lib.args(lib.box.dir() / "file" / "a.txt"),
         R"x({"code":"io","message":"文件操作失败：路径中有一段不是文件夹 (os error 20)"})x"},
        {"export_txt", R"({"bookId":"nope","outPath":"/tmp/x.txt"})", R"({"code":"not_found","message":"书籍不存在"})"},
    };
    expect_refusals(lib, cases);

    // The writer fails at the last step: nothing is left beside the target.
    auto r = lib.call("export_epub", lib.args(lib.box.dir() / "taken.epub"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "export");
    EXPECT_TRUE(r.message().starts_with("写入目标 EPUB 文件失败：")) << r.out;
    // Looks through the target's own folder, because the temporary file is made beside the target.
    // The folder called taken.epub is still there and is no leftover.
    for (const auto& e : fs::directory_iterator(lib.box.dir())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
    // Counts over the whole table, so it speaks for the refusals above as well as for the failed
    // write: none of them may leave a row, and the book's status must not move either.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports"), 0);
    EXPECT_EQ(lib.text_of("SELECT status FROM books WHERE id = ?1"), "draft");
}

// No export may land among the program's own files, under any name that leads
// there; the library stays whole. Its exports folder is open to exports.
TEST(ExportTargets, TheDataFolderIsRefused) {
    ExportLibrary lib;
    const fs::path data = lib.box.data_dir();
    // Two ways in from outside: a link to the data folder as a whole, and a link to one file
    // within it. A check that compares only the text of the path would let both through.
    fs::create_symlink(data, lib.box.dir() / "link");
    fs::create_symlink(data / "library.db", lib.box.dir() / "db-link.txt");
    // The targets below reach the data folder plainly, through links, and through ".." parts.
    // Those that begin with the exports folder matter most: exports/../library.db leaves it again,
    // exports/db.txt is a link leading out of it, and the exports folder itself is no file name
    // within it.
    const std::string refused = R"({"code":"validation","message":"不能导出到程序的数据文件夹内，请选择其他位置"})";
    // Both exports share the check: the EPUB one is shown with the library itself.
    const std::pair<const char*, fs::path> cases[] = {
        {"export_epub", data / "library.db"},
        {"export_txt", data / "library.db"},
        {"export_txt", data / "books" / lib.book / "x.txt"},
        {"export_txt", data},
        {"export_txt", lib.box.dir() / "link" / "library.db"},
        {"export_txt", lib.box.dir() / "db-link.txt"},
        {"export_txt", data / ".." / "data" / "library.db-wal"},
        {"export_txt", data / "exports" / ".." / "library.db"},
        {"export_txt", data / "exports" / "db.txt"},
        {"export_txt", data / "exports"},
        {"export_epub", data / "logs" / "x.epub"},
    };
    fs::create_directories(data / "exports");
    // Made after the list above was filled, which is fine because a path there is just text until
    // the command is called with it. It has to exist before the loop, or exports/db.txt would be
    // an ordinary allowed name.
    fs::create_symlink(data / "library.db", data / "exports" / "db.txt");
    for (const auto& [command, target] : cases) {
        auto r = lib.call(command, lib.args(target));
        EXPECT_EQ(r.exit_code, 1) << command << " " << target;
        EXPECT_EQ(r.out, refused) << command << " " << target;
    }
    // Reading the book list proves that the database file still opens and holds its book after
    // being named as a target several times.
    EXPECT_EQ(lib.ok("list_books").array.size(), 1u);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports"), 0);

    // The exports folder is where the export page offers to save, and what the
    // LAN share lists: every format may go there, into folders below it too.
    const std::pair<const char*, fs::path> allowed[] = {
        {"export_epub", data / "exports" / "书.epub"},
        {"export_txt", data / "exports" / "书.txt"},
        {"export_txt", lib.box.dir() / "link" / "exports" / "sub" / "书.txt"},
    };
    for (const auto& [command, target] : allowed) {
        auto r = lib.call(command, lib.args(target));
        EXPECT_EQ(r.exit_code, 0) << command << " " << target << " " << r.out;
        // Besides the exit code, the file must really be at the name given, here also when that
        // name runs through the link and a folder that did not exist before.
        EXPECT_TRUE(fs::is_regular_file(target)) << target;
    }
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM exports"), 3);
}

// The exports folder swapped for a link while the program runs (after the
// start's check): an export named there is refused, nothing is written or
// made where the link leads.
TEST(ExportTargets, ALinkPutAtTheExportsFolderSinceTheStartIsNotWrittenThrough) {
    // Calls prepare_target directly instead of running a command, because the folder has to be
    // swapped while one AppState stays alive. The library itself plays no part, so an empty
    // database in memory is enough.
    kordo::testing::TempDir tmp;
    const fs::path root = tmp.path() / "data";
    fs::create_directories(root / "exports");
    auto conn = store::Connection::open_memory();
    ASSERT_TRUE(conn);
    const store::AppState state(root, root / "library.db", root / "books", root / "exports", root / "logs",
                                std::nullopt, std::move(*conn));
    // The same state first accepts a target below the real exports folder. This shows that the
    // refusals further down come from the swap and not from the way the state was set up.
    ASSERT_TRUE(prepare_target(state, root / "exports" / "sub" / "书.epub"));
    const fs::path mine = tmp.path() / "mine";
    fs::create_directories(mine);
    // The real folder is moved aside rather than deleted, which frees its name for the link
    // whatever the first call has put into it.
    fs::rename(root / "exports", root / "exports.moved");
    fs::create_directory_symlink(mine, root / "exports");
    // One target lies directly in the swapped folder, the other in a subfolder that does not exist
    // yet. The second would show a folder being created through the link before the refusal, which
    // the emptiness check at the end would catch.
    for (const fs::path& target : {root / "exports" / "书.epub", root / "exports" / "new" / "书.txt"}) {
        auto r = prepare_target(state, target);
        ASSERT_FALSE(r) << target;
        EXPECT_NE(r.error().message.find("是指向别处的符号链接"), std::string::npos) << r.error().message;
    }
    EXPECT_TRUE(fs::is_empty(mine));
}

// A file name of up to 255 bytes is legal: every format writes it (the
// temporary file beside it has a short name of its own).
TEST(ExportTargets, NamesAtTheLengthLimit) {
    ExportLibrary lib;
    // The character takes 3 bytes in UTF-8, and the loop stops at 83 of them, 249 bytes, since one
    // more would make 252. With a dot and a four letter extension the name has 254 bytes, with txt
    // 253. A temporary name formed by adding two or more bytes to the longer ones would pass the
    // limit of 255.
    std::string stem;
    while (stem.size() + 3 <= 250) stem += "书";
    for (const char* format : {"epub", "azw3", "mobi", "txt"}) {
        const fs::path out = lib.box.dir() / (stem + "." + format);
        ASSERT_LE(out.filename().native().size(), 255u);
        auto r = lib.call(std::string("export_") + format, lib.args(out));
        EXPECT_EQ(r.exit_code, 0) << format << " " << r.out;
        EXPECT_TRUE(fs::is_regular_file(out)) << format;
    }
}

// The TXT export, like the EPUB one, puts a new file in place of the old one in
// one step: a second name of the old file keeps the old content, and no
// temporary file is left beside the target, whether the export worked or not.
TEST(ExportTargets, TxtIsWrittenBesideTheTargetAndRenamed) {
    ExportLibrary lib;
    const fs::path dir = lib.box.dir() / "out";
    kordo::testing::write_file(dir / "书.txt", "旧的");
    // Both names now stand for the same file on disk. Writing into it in place would change what
    // is read under either name; renaming a new file onto one name leaves the other with the old
    // text.
    fs::create_hard_link(dir / "书.txt", dir / "旧.txt");
    ASSERT_EQ(lib.call("export_txt", lib.args(dir / "书.txt")).exit_code, 0);
    EXPECT_EQ(kordo::testing::read_file(dir / "旧.txt"), "旧的");
    EXPECT_TRUE(kordo::testing::read_file(dir / "书.txt").starts_with("『书名:导出<测试>』\n"));

    // A folder with something in it cannot be replaced by a file, so the write fails at its last
    // step. The TXT export reports this as "io", where the EPUB writer reports "export".
    fs::create_directories(dir / "taken.txt" / "x");
    auto r = lib.call("export_txt", lib.args(dir / "taken.txt"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.code(), "io");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The order in which a folder is listed is not defined, so the names are sorted first. Sorting
    // goes by bytes, which puts the ASCII name ahead of the two Chinese ones.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"taken.txt", "书.txt", "旧.txt"}));
}

TEST(ExportTxt, WritesHeaderAndChapters) {
    ExportLibrary lib;
    const fs::path out = lib.box.dir() / "txt" / "书.txt";
    auto r = lib.call("export_txt", lib.args(out));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Unlike the EPUB export, this one sends no progress events at all.
    EXPECT_TRUE(r.events.empty());
    // The whole file is compared, blank lines included. Each chapter is its title, a line break,
    // its text and two more line breaks. In the last chapter the title appears a second time
    // because a line of spaces stands before it in the text; the header test below shows a
    // repeated title being dropped.
    EXPECT_EQ(kordo::testing::read_file(out),
              "『书名:导出<测试>』\n"
              "『作者: 作者 』\n"
              "『内容简介:\n简介一\n简介二』\n"
              "------章节内容开始-------\n"
              "第一章\n正文\n\n\n"
              "第一节\n\n一节\n\n"
              "第二章\n  \n第二章\n二章\n\n");
    const auto answer = r.json();
    EXPECT_EQ(str(answer, "message"), "已导出 3 章");
    // The picture of the first chapter stays behind, and the answer says so.
    EXPECT_EQ(json::to_string(*answer.find("payload")),
              R"({"bytes":)" + std::to_string(fs::file_size(out)) + R"(,"path":)" + json::quote(out.string()) +
                  R"(,"warnings":["TXT 只保存文字：正文中的 1 张图片未导出"]})");
    EXPECT_EQ(lib.text_of("SELECT format || '|' || status || '|' || options_json || '|' || bytes FROM exports "
                          "WHERE book_id = ?1"),
              "txt|done|{}|" + std::to_string(fs::file_size(out)));
    // Saving the text does not count as converting the book, so its status stays as the fixture
    // set it.
    EXPECT_EQ(lib.text_of("SELECT status FROM books WHERE id = ?1"), "draft");
}

// Every picture the shown chapters hold is counted; a book without any gets
// no warning.
TEST(ExportTxt, SaysHowManyPicturesStayBehind) {
    ExportLibrary lib;
    const fs::path out = lib.box.dir() / "书.txt";
    // Returns "none" when the payload has no warnings member, which keeps that case apart from an
    // empty list. The last check below relies on this: without pictures the member is left out
    // altogether.
    const auto warnings = [&] {
        auto r = lib.call("export_txt", lib.args(out));
        EXPECT_EQ(r.exit_code, 0) << r.out;
        const auto answer = r.json();
        const auto* w = answer.find("payload")->find("warnings");
        return w ? json::to_string(*w) : std::string("none");
    };
    // Two pictures in the third chapter and the one the fixture's first chapter already holds make
    // the 3 in the message. They sit in different paragraphs, so counting chapters or paragraphs
    // with pictures would not do in general.
    lib.exec("UPDATE chapters SET content_html = '<p>二章<img src=\"a.png\"/></p><p><img src=\"b.png\"/></p>' "
             "WHERE id = 'c3'");
    EXPECT_EQ(warnings(), R"(["TXT 只保存文字：正文中的 3 张图片未导出"])");
    // Both chapters with pictures have to be cleared to reach zero, so this also shows that the
    // second chapter adds nothing to the count.
    lib.exec("UPDATE chapters SET content_html = '<p>正文</p>' WHERE id IN ('c1', 'c3')");
    EXPECT_EQ(warnings(), "none");
}

// Calls the text builder without a library. An author made of a full-width and an ordinary space
// counts as blank, as does a description of one space, and their header lines are left out; the
// title line stays even when the title is empty.
TEST(ExportTxt, HeaderPieces) {
    store::Book book;
    book.title = "";
    book.author = "\u3000 ";
    book.description = " ";
    store::Chapter empty_title;
    empty_title.content_text = "\n正文";
    store::Chapter whole;
    whole.title = "题";
    whole.content_text = "题";
    EXPECT_EQ(build_txt_export(book, {}), "『书名:』\n------章节内容开始-------\n");
    // The untitled chapter gives an empty title line, then its text with its own leading line
    // break, then two breaks. The other chapter's text equals its title, so it is dropped: the
    // title and a line break are followed directly by the two closing breaks.
    EXPECT_EQ(build_txt_export(book, {empty_title, whole}),
              "『书名:』\n------章节内容开始-------\n\n\n正文\n\n题\n\n\n");
}

TEST(ExportOptionsAndFonts, ReadingAndResolution) {
    // A null stands for an option not given, so format and forceIndent keep their defaults. The
    // comparison with a default object in which two fields are changed would also catch a reader
    // that touches a field it was not given.
    auto v = json::parse(R"({"format":null,"includeCoverPage":false,"extraCss":"a","forceIndent":null})");
    ASSERT_TRUE(v);
    auto o = read_export_options(*v);
    ASSERT_TRUE(o) << o.error();
    ExportOptions want;
    want.include_cover_page = false;
    want.extra_css = "a";
    EXPECT_EQ(*o, want);
    EXPECT_FALSE(read_export_options(*json::parse("[1]")));

    // Two family names share one file, and one installed font bears the generic name serif.
    const std::vector<InstalledFont> installed = {
        {"Noto Serif SC", "/f/noto.otf"}, {"serif", "/f/serif.ttf"}, {"思源宋体", "/f/noto.otf"}};
    // The list mixes stray spaces, single quotes, a generic name and a quoted blank. Of the four
    // parts two remain: serif is a CSS keyword and is passed over although a font of that name is
    // installed, and the blank is dropped.
    auto files = resolve_font_files(R"(思源宋体 , 'Noto Serif SC', serif, " ")", installed);
    ASSERT_EQ(files.size(), 2u);
    // The result does not follow the order of the CSS list, where this family came second. Nor are
    // families merged when they share a file: both entries are kept.
    EXPECT_EQ(files[0].family, "Noto Serif SC");
    EXPECT_EQ(files[1].family, "思源宋体");
    EXPECT_EQ(files[1].path, "/f/noto.otf");
}

// One book holding what broke EPUBs before: HTML entities and stray
// ampersands, attribute values already escaped, control characters in text,
// titles and book fields, a blank book title, blank chapter titles, images
// whose names end in a dot, have no extension or collide once renamed,
// pictures without (or with an unusable) address, links that lead nowhere,
// unbalanced tags, and a font family holding a double quote. A second book
// has no chapters at all.
struct HostileBookLibrary : ExportLibrary {
    std::string empty_book;

    HostileBookLibrary() {
        core::Typography style = core::typography_default();
        // The quote in the middle of the first name has no partner. It must reach the style sheet
        // escaped, or it would end the CSS string too early and spoil the rule.
        style.font_family = R"(My"Font, "Noto Serif SC", serif)";
        // Once its control characters are removed, the title is just a space, so the export has to
        // treat it as empty. The language uses an underscore where language tags take a hyphen,
        // and the publisher is a lone control character.
        exec("UPDATE books SET title = ?2, author = ?3, description = ?4, typography_json = ?5, language = ?6, "
             "publisher = ?7 WHERE id = ?1",
             book, std::string("\x1A \x0C", 3), "作者\x01", "简介\x0C一\n第二行\x1A", core::typography_to_json(style),
             "zh_CN", "\x01");
        // Follows the fixture's three chapters, so it becomes chapter-0004.xhtml, which the checks
        // read. Take care when editing the hex escapes: in C++ such an escape runs on over every
        // hex digit behind it, so the text after it must not begin with a digit or a letter from a
        // to f.
        add_chapter("c4", 1, 4, std::nullopt, "实体 & <符号>\x0C",
                    "<p>AT&T 公司&nbsp;&copy;&mdash;——&hellip; &unknown; &#0;</p>"
                    "<p title=\"x&amp;y\" class=a class=b>控制\x01字符\x0C与结尾\x1A</p>"
                    "<p><img alt=\"A &amp; B\" src=\"assets/img-1.png\"/><img alt=\"无地址\">"
                    "<img src=\"https://example.com/x.png\"><img src=\"assets/missing.png\"><img src=\"x/scan\">"
                    "<img src=\"y/scan\"><img src=\"scan-4.\"><img src=\"a/x.png\"><img src=\"x-2.png\">"
                    "<img src=\"b/x.png\"><img alt=\"内嵌\" src=\"data:image/png;base64,"
                    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACAQMAAABIeJ9nAAAAA1BMVEUzZpk7I4HSAAAADElEQVQI12NgYGAAAAAEAAEnNCcKAAAAAElFTkSuQmCC\">"
                    "</p>"
                    "<a href=\"&#1;javascript:alert(1)\">脚本</a><a href=\"java&#1;script:alert(1)\">控一</a>"
                    "<a href=\"java\x01script:alert(1)\">控二</a><a href=\"java&#xFFFE;script:x\">非字</a>"
                    "<a href=\"java\vscript:x\">竖</a><a href=\"livescript:alert(1)\">活</a>"
                    "<a href=\"data:text/xml;base64,PHg6c2NyaXB0Lz4=\">数</a><a href=\"file:///etc/passwd\">档</a>"
                    "<a href=\"other.html\">外链</a>"
                    "<p>正文里写着 id=\"nowhere\" 的字样</p><a href=\"#nowhere\">无处</a><p id=\"here\">这里</p><p id=\"here\">又一个</p>"
                    "<a href=\"#here\">回到这里</a><a href=\"mailto:a@example.com\">信</a>"
                    "<div><p>未闭合<b>粗体</div></p><table><tr><td colspan=2 width=3>格</td></tr></table>"
                    "<ol start=2 type=i><li type=a>项</li></ol></br><span>末尾",
                    "正文");
        add_chapter("c5", 1, 5, std::nullopt, "  ", "<p>无标题章节的正文</p>", "无标题章节的正文");
        // A child of the untitled chapter whose title is a lone control character and whose body
        // is empty, so nothing usable is left for its heading or its text.
        add_chapter("c6", 2, 6, "c5", "\x01", "", "");
        // Markup whose elements stand where XHTML has no place for them, as
        // imported pages and documents write it.
        add_chapter("c7", 1, 7, std::nullopt, "嵌套",
                    "<span class=s><p>段落在行内</p></span><a href=\"#here\"><div>块在链接里</div></a>"
                    "<p>外<p>内</p></p><h1>标题<p>段</p></h1><p>段里<ul><li>列表</li></ul><hr>后文</p>"
                    "<b>粗<div>块</div>尾</b><span><h2>行内标题</h2></span><em><table><tr><td>格</td></tr></table></em>"
                    "<li>孤项</li><dd>孤释</dd><dt>孤词</dt><td>孤格</td><tr><th>孤行</th></tr><caption>孤题</caption>"
                    "<ul>字<p>段</p><ol><li>套</li></ol></ul><ol><li>一<li>二</ol><dl>字<dd>释</dd><dt>词</dt></dl>"
                    "<table>字<tbody><tr><td>一</td></tr></tbody><tr><td>二<td>三</tr><caption>晚题</caption>"
                    "<col><tfoot><tr><td>脚</td></tr></tfoot><tr><td>脚后</td></tr></table>"
                    "<table><caption>题<table><tr><td>套表</td></tr></table></caption><thead><tr><th>头</th></tr></thead>"
                    "<p>表里段</p></table><pre><p>预排</p></pre><a href=\"#here\">链<a href=\"#here\">套链</a></a>"
                    "<figure><img src=\"assets/img-1.png\" alt=\"图\"><figcaption>图注</figcaption><p>图后</p>"
                    "<figcaption>二注</figcaption></figure><figcaption>孤注</figcaption><rt>孤注音</rt>"
                    "<ruby>漢</ruby><ruby><rt>先注</rt>字<rp>(</rp>音</ruby><ruby></ruby><strike>删</strike>"
                    "<bdo>向</bdo><time>今天<b>粗</b></time><time datetime=\"2020\">年<time>套</time></time>"
                    "<time datetime=\"昨天\">昨</time><ins datetime=\"x\">插</ins><p lang=\"zh CN\" xml:lang=\"1\">语</p>"
                    "<p lang=\"zh\" xml:lang=\"en\">语</p>"
                    "<p id=\"1a\">号</p><span><blockquote>引</blockquote></span><i><section>节</section></i><p>",
                    "嵌套");
        // EPUBCheck decodes every picture: these are real ones.
        const std::string png_file = kordo::testing::read_file(fs::path(KORDO_TEST_FIXTURES) / "images/tiny.png");
        const std::string jpeg_file = kordo::testing::read_file(fs::path(KORDO_TEST_FIXTURES) / "images/tiny.jpg");
        // Written over the fixture's files at the same paths, so the asset rows that point to them
        // can stay as they are.
        kordo::testing::write_file(books() / book / "assets/img-1.png", png_file);
        kordo::testing::write_file(books() / book / "assets/cover-1.jpg", jpeg_file);
        // The order matters, because the times given below rise with it and the expected package
        // names follow it. Two names clash once their folders are gone, and x-2.png already holds
        // a name that a renamed second x.png might be given.
        const char* names[] = {"x/scan", "y/scan", "scan-4.", "a/x.png", "x-2.png", "b/x.png"};
        int n = 2;
        for (const char* name : names) {
            add_asset("i" + std::to_string(n), "image", name, "image/png", png_file,
                      fmt::format("2024-01-01T00:00:{:02}Z", n));
            ++n;
        }
        empty_book = create_book("没有章节");
    }

    // Does what the fixture's args does, but for a book given by its id. The extra text goes in
    // before the closing brace and so has to bring its own comma.
    std::string args_for(const std::string& id, const fs::path& out, std::string_view extra = "") const {
        return R"({"bookId":")" + id + R"(","outPath":)" + json::quote(out.string()) + std::string(extra) + "}";
    }
};

struct EpubCheckVariant {
    // Also serves as the file name of the export and as the label in failure messages, so within
    // one list it has to be unique.
    std::string name;
    std::string options;      // the export's options member, with its leading comma
    std::string template_id;  // applied before the export when not empty
};

// Exports the hostile book in each variant, checks what every variant must
// hold, and adds the files written to `written`.
void export_hostile_variants(HostileBookLibrary& lib, const std::vector<EpubCheckVariant>& variants,
                             std::vector<fs::path>& written) {
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        // A template stays applied to the book for the variants that come after it. The lists in
        // use have templates throughout or not at all, which keeps the font check at the end of
        // the loop valid.
        if (!v.template_id.empty()) {
            lib.ok("apply_template",
                   R"({"input":{"bookId":")" + lib.book + R"(","templateId":")" + v.template_id + "\"}}");
        }
        const fs::path out = lib.box.dir() / (v.name + ".epub");
        auto r = lib.call("export_epub", lib.args(out, v.options));
        // A failed ASSERT leaves just this function, not the test that called it. The callers
        // therefore ask HasFatalFailure before they go on to EPUBCheck with an incomplete list of
        // files.
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        written.push_back(out);
        // Copied rather than bound by reference, because the parsed answer is not kept in a
        // variable here.
        const auto warnings = r.json().find("payload")->find("warnings")->array;
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings[0].string, "书名为空，EPUB 元数据不完整");

        auto entries = read_zip(out);
        for (const auto& e : entries) {
            // The single letter l covers both .xhtml and .xml names.
            if (e.name.ends_with("l") || e.name.ends_with(".opf") || e.name.ends_with(".ncx")) {
                EXPECT_TRUE(well_formed_xml(e.data)) << e.name << "\n" << e.data;
            }
        }
        const std::string& ch4 = find_entry(entries, "OEBPS/text/chapter-0004.xhtml")->data;
        // Named entities must come out as the characters themselves, since XML knows only five of
        // them by name, while the bare ampersand in AT&T has to be escaped.
        EXPECT_TRUE(contains(ch4, "AT&amp;T 公司\u00A0\u00A9\u2014")) << ch4;
        // Of two class attributes the first is kept, as XML allows an attribute once, and its
        // missing quotes are added. The ampersand that was already escaped must not be escaped a
        // second time.
        EXPECT_TRUE(contains(ch4, "<p title=\"x&amp;y\" class=\"a\">")) << ch4;
        EXPECT_TRUE(contains(ch4, "控制字符与结尾</p>")) << ch4;
        // These links lose their address but keep their text. Among them are script addresses
        // split by control characters, raw or as character references, as well as data, file and
        // plain relative addresses.
        EXPECT_TRUE(contains(ch4, "<a>脚本</a><a>控一</a><a>控二</a><a>非字</a><a>竖</a><a>活</a><a>数</a><a>档</a><a>外链</a>")) << ch4;
        // The words id="nowhere" occur in the book only as text, not as an attribute. A search
        // through the raw markup would take them for a target and leave a dead link.
        EXPECT_TRUE(contains(ch4, "的字样</p><a>无处</a>")) << ch4;
        // Two paragraphs carry this id and the link to it still has to work, so the clash must be
        // settled without losing the target.
        EXPECT_TRUE(contains(ch4, "<a href=\"#here\">回到这里</a><a href=\"mailto:a@example.com\">信</a>")) << ch4;
        EXPECT_TRUE(contains(ch4, "<img alt=\"A &amp; B\" src=\"../images/img-1.png\" />")) << ch4;
        EXPECT_FALSE(contains(ch4, "无地址"));
        EXPECT_FALSE(contains(ch4, "missing"));
        EXPECT_TRUE(contains(find_entry(entries, "OEBPS/content.opf")->data, "<dc:title>未命名书籍</dc:title>"));
        EXPECT_TRUE(contains(find_entry(entries, "OEBPS/nav.xhtml")->data,
                             "<a href=\"text/chapter-0005.xhtml\">未命名章节</a>"));
        std::vector<std::string> images;
        for (const auto& e : entries) {
            if (e.name.starts_with("OEBPS/images/")) images.push_back(e.name.substr(13));
        }
        // The substring drops the 13 characters of the folder name. Names without an extension or
        // ending in a dot get .png, the second scan becomes scan-2.png, and b/x.png ends up as
        // x-6.png because x.png and x-2.png are both taken. The order of entries in the zip is
        // compared too.
        EXPECT_EQ(images, (std::vector<std::string>{"cover.jpg", "img-1.png", "scan.png", "scan-2.png", "scan-4.png",
                                                    "x.png", "x-2.png", "x-6.png"}));
        // Checked only without a template, since a template may bring its own font. Family names
        // are quoted and the inner quote is escaped, while the generic serif stays bare: in quotes
        // it would name a font.
        if (v.template_id.empty()) {
            EXPECT_TRUE(contains(find_entry(entries, "OEBPS/css/main.css")->data,
                                 R"(font-family: "My\"Font", "Noto Serif SC", serif;)"));
        }
    }
}

// The hostile book exported with the default options, each option that
// changes the package, and the book without chapters: every file passes
// EPUBCheck. (The built-in templates are the next test: two processes of
// half the work each.)
TEST(ExportPassesEpubCheck, HostileBookInEveryOptionVariant) {
    HostileBookLibrary lib;
    std::vector<fs::path> written;
    export_hostile_variants(
        lib, {
                 {"default", "", ""},
                 {"vertical", R"(,"options":{"vertical":true})", ""},
                 {"fonts_not_overridable", R"(,"options":{"allowFontOverride":false})", ""},
                 {"apple", R"(,"options":{"format":"epub_apple","vertical":true,"allowFontOverride":false})", ""},
                 {"no_cover_page_no_ncx", R"(,"options":{"includeCoverPage":false,"includeNcx":false,"forceIndent":true})",
                  ""},
             },
        written);
    if (HasFatalFailure()) return;

    const fs::path empty = lib.box.dir() / "without_chapters.epub";
    auto r = lib.call("export_epub", lib.args_for(lib.empty_book, empty));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // An EPUB needs at least one document in its reading order, so a book without chapters is
    // given a title page. The entries live only until the end of this statement, which is enough
    // for comparing the pointer.
    EXPECT_NE(find_entry(read_zip(empty), "OEBPS/text/title.xhtml"), nullptr);
    written.push_back(empty);

    const auto report = epubcheck(written);
    EXPECT_TRUE(report.passed) << report.output;
}

TEST(ExportPassesEpubCheck, HostileBookInEveryTemplate) {
    std::vector<EpubCheckVariant> variants;
    // The variants come from the program's own list, so a template added there is tested here
    // without further work.
    for (const auto& t : core::builtin_templates()) variants.push_back({"template_" + t.id, "", t.id});
    HostileBookLibrary lib;
    std::vector<fs::path> written;
    export_hostile_variants(lib, variants, written);
    if (HasFatalFailure()) return;
    const auto report = epubcheck(written);
    EXPECT_TRUE(report.passed) << report.output;
}

// WebP and AVIF pictures (a chapter's and the cover) are written as PNG, a
// picture the book does not hold is warned about, and a picture paragraph
// with a Chinese alt text gets no forced indent: the files pass EPUBCheck.
TEST(ExportPassesEpubCheck, WebpPicturesMissingPictureAndForcedIndent) {
    // Held until the end of the test because the exported files lie in each library's own folder.
    // A list also keeps its elements in place as it grows, so the reference taken in the loop
    // stays valid.
    std::list<ExportLibrary> libraries;  // EPUBCheck reads every book in one run
    std::vector<fs::path> written;
    for (const std::string format : {"webp", "avif"}) {
        SCOPED_TRACE(format);
        ExportLibrary& lib = libraries.emplace_back();
        const std::string picture =
            kordo::testing::read_file(fs::path(KORDO_TEST_FIXTURES) / ("images/tiny." + format));
        // Clears the fixture's pictures so that the counts in the warnings come from the two added
        // here, which share the same content: one for the chapter, one for the cover.
        lib.exec("DELETE FROM assets");
        lib.add_asset("w1", "image", "assets/pic." + format, "image/" + format, picture, "2024-01-01T00:00:01Z");
        lib.add_asset("w2", "cover", "assets/cover." + format, "image/" + format, picture, T0);
        lib.exec("UPDATE books SET cover_asset_id = 'w2' WHERE id = ?1", lib.book);
        lib.exec("UPDATE chapters SET content_html = '<p>正文</p><p><img src=\"assets/pic." + format +
                 "\" alt=\"插图\"/></p><p><img src=\"assets/gone.png\"/></p>' WHERE id = 'c1'");
        const fs::path out = lib.box.dir() / (format + ".epub");
        auto r = lib.call("export_epub", lib.args(out, R"(,"options":{"forceIndent":true})"));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto answer = r.json();
        std::vector<std::string> warnings;
        for (const auto& w : answer.find("payload")->find("warnings")->array) warnings.push_back(w.string);
        const std::string name = format == "webp" ? "WebP" : "AVIF";
        // The 2 stands for the chapter's picture and the cover, so the cover is counted as
        // converted too. The picture that is not in the book gets a warning of its own, after the
        // other.
        EXPECT_EQ(warnings,
                  (std::vector<std::string>{"2 张 " + name + " 图片已转换为 PNG（EPUB 阅读器不一定能显示 " + name + "）",
                                            "正文中有 1 处图片在书中找不到，已略过。"}));
        const auto entries = read_zip(out);
        EXPECT_NE(find_entry(entries, "OEBPS/images/cover.png"), nullptr);
        const std::string& ch1 = find_entry(entries, "OEBPS/text/chapter-0001.xhtml")->data;
        // The forced indent is two full-width spaces put in front of the text. The picture's
        // paragraph below must stay without them, although its alt text is Chinese: the alt text
        // is an attribute and not text of the paragraph.
        EXPECT_TRUE(contains(ch1, "<p>　　正文</p>")) << ch1;
        EXPECT_TRUE(contains(ch1, "<p><img src=\"../images/pic.png\" alt=\"插图\" /></p>")) << ch1;
        written.push_back(out);
    }

    const auto report = epubcheck(written);
    EXPECT_TRUE(report.passed) << report.output;
}

// The pictures of an imported page are taken for what their content is,
// however they are named and in the form image editors write them; one that
// does not decode is left out in words. The exported book passes EPUBCheck.
TEST(ExportPassesEpubCheck, ImportedPicturesUnderWrongNamesAndFromImageEditors) {
    ExportLibrary lib;
    const fs::path src = lib.box.dir() / "page";
    const std::string& jpeg = kordo::testing::JPEG_3X2;
    kordo::testing::write_file(src / "photo.png", jpeg);
    // FF DA is the JPEG marker that starts the picture data. Cutting 14 bytes after its beginning
    // keeps the headers, so the file is still recognised as a JPEG, but the data needed to decode
    // it is gone.
    kordo::testing::write_file(src / "cut.jpg", jpeg.substr(0, jpeg.find("\xFF\xDA") + 14));
    kordo::testing::write_file(src / "editor.bmp", kordo::testing::BMP32_V5_3X2);
    kordo::testing::write_file(src / "p.html", "<html><head><title>图</title></head><body><h1>一</h1><p>文</p>"
                                               "<p><img src=\"photo.png\"></p><p><img src=\"cut.jpg\"></p>"
                                               "<p><img src=\"editor.bmp\"></p></body></html>");
    auto imported = lib.call("import_html_commit",
                             R"({"sourcePath":)" + json::quote((src / "p.html").string()) + R"(,"options":{}})");
    ASSERT_EQ(imported.exit_code, 0) << imported.out << imported.err;
    const auto answer = imported.json();
    // Refers into the answer above, which has to stay alive for as long as the payload is used;
    // the new book's id is read from it for the export.
    const auto& payload = *answer.find("payload");
    std::vector<std::string> warnings;
    for (const auto& w : payload.find("warnings")->array) warnings.push_back(w.string);
    // Just the picture that cannot be decoded is reported. The JPEG named .png and the BMP are
    // taken in without a warning.
    EXPECT_EQ(warnings, std::vector<std::string>{"图片已跳过：cut.jpg（JPEG 图片已损坏或不完整，无法解码）"});

    const fs::path out = lib.box.dir() / "page.epub";
    auto r = lib.call("export_epub", R"({"bookId":")" + payload.find("bookId")->string + R"(","outPath":)" +
                                         json::quote(out.string()) + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string opf = find_entry(read_zip(out), "OEBPS/content.opf")->data;
    // The match begins at the extension, which leaves the rest of the file name open. The page's
    // only whole JPEG was named photo.png, so a .jpg entry shows that the extension was set by
    // content.
    EXPECT_TRUE(contains(opf, ".jpg\" media-type=\"image/jpeg\"")) << opf;
    EXPECT_TRUE(contains(opf, ".png\" media-type=\"image/png\"")) << opf;  // the BMP
    EXPECT_FALSE(contains(opf, "bmp")) << opf;
    const auto report = epubcheck({out});
    EXPECT_TRUE(report.passed) << report.output;
}

}  // namespace
}  // namespace kordo::app::testing
