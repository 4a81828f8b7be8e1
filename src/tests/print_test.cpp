// Printing and the printer list through `kordo invoke`: the refusals without
// any printer, and (run as root, where a private CUPS scheduler can be
// started) real jobs taken by a scheduler of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "epub-core/tests/epub_test_util.hpp"
#include "platform/src/child_process.hpp"
#include "src/tests/export_test_util.hpp"

namespace kordo::app::testing {
namespace {

using kordo::testing::contains;

std::string print_args(const fs::path& path, std::string_view book_id_json, std::string_view options) {
    return R"({"path":)" + json::quote(path.string()) + R"(,"bookId":)" + std::string(book_id_json) +
           R"(,"options":)" + std::string(options) + "}";
}

TEST(PrintBook, RefusalsWithoutPrinters) {
    ExportLibrary lib;
    // A scheduler address where nothing listens: the machine has no printers.
    lib.box.with_env("CUPS_SERVER", (lib.box.dir() / "no-cups.sock").string());
    auto r = lib.call("list_printers");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "[]");

    const fs::path pdf = lib.box.dir() / "书 一.PDF";
    kordo::testing::write_file(pdf, "%PDF-1.4\n");
    struct Case {
        std::string args;
        std::string code;
        std::string message;
    } cases[] = {
        {print_args(lib.box.dir() / "a.epub", "null", "{}"), "validation",
         "找不到该导出记录对应的原书内容，且该文件不是 PDF；请重新生成后再打印。"},
        {print_args(lib.box.dir() / "gone.pdf", R"("deleted-book")", "{}"), "export",
         "找不到要打印的文件：" + (lib.box.dir() / "gone.pdf").string()},
        {print_args(pdf, "\"  \"", R"({"printerName":" 不存在 "})"), "export", "设置打印机「不存在」失败：系统中没有这台打印机"},
        {print_args(pdf, "null", "{}"), "export", "所选打印机不可用或未就绪，请检查连接或队列状态"},
        {print_args(pdf, "null", R"({"pageRanges":" abc "})"), "export", "页码范围格式无效：「abc」（示例：1-5, 8）"},
        // The book itself is printed: still no printer to take it.
        {print_args(pdf, json::quote(lib.book), "{}"), "export", "所选打印机不可用或未就绪，请检查连接或队列状态"},
    };
    for (const auto& c : cases) {
        auto res = lib.call("print_book", c.args);
        EXPECT_EQ(res.exit_code, 1) << c.args;
        EXPECT_EQ(res.code(), c.code) << c.args << res.out;
        EXPECT_EQ(res.message(), c.message) << c.args;
    }
    r = lib.call("print_book", R"({"path":"x.pdf","options":{"copies":"2"}})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "invalid args `options` for command `print_book`")) << r.out;
}

// A CUPS scheduler of the test's own, listening on a socket in the sandbox,
// with one printer that writes to a file.
class PrivateCups {
public:
    explicit PrivateCups(const fs::path& dir) : dir_(dir) {
        for (const char* d : {"spool", "cache", "state", "log", "conf", "out"}) fs::create_directories(dir / d);
        fs::permissions(dir, fs::perms::all);
        fs::permissions(dir / "out", fs::perms::all);
        socket_ = dir / "cups.sock";
        kordo::testing::write_file(dir / "conf/cupsd.conf", "Listen " + socket_.string() +
                                                                "\nLogLevel warn\nWebInterface No\nBrowsing Off\n"
                                                                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n");
        kordo::testing::write_file(dir / "conf/cups-files.conf",
                                   "FileDevice Yes\nServerRoot " + (dir / "conf").string() + "\nRequestRoot " +
                                       (dir / "spool").string() + "\nCacheDir " + (dir / "cache").string() +
                                       "\nStateDir " + (dir / "state").string() + "\nTempDir " +
                                       (dir / "spool").string() + "\nErrorLog " + (dir / "log/error_log").string() +
                                       "\nAccessLog " + (dir / "log/access_log").string() +
                                       "\nUser nobody\nGroup nogroup\nSystemGroup root\n");
        auto child = platform::Child::start({.argv = {"/usr/sbin/cupsd", "-f", "-c", (dir / "conf/cupsd.conf").string(),
                                                      "-s", (dir / "conf/cups-files.conf").string()}});
        if (!child) return;
        cupsd_ = std::make_unique<platform::Child>(std::move(*child));
        for (int i = 0; i < 100 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto admin = platform::Child::start(
            {.argv = {"/usr/sbin/lpadmin", "-p", "kordo-test", "-E", "-v", "file://" + (dir / "out/job").string()},
             .env = {"CUPS_SERVER=" + socket_.string()}});
        if (!admin) return;
        const int st = admin->wait(std::chrono::seconds(20));
        ready_ = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    bool ready() const { return ready_; }
    const fs::path& socket() const { return socket_; }
    std::string spooled() const {
        std::string names;
        for (const auto& e : fs::directory_iterator(dir_ / "spool")) names += e.path().filename().string() + " ";
        return names;
    }

private:
    fs::path dir_;
    fs::path socket_;
    std::unique_ptr<platform::Child> cupsd_;
    bool ready_ = false;
};

TEST(PrintBook, JobsReachAPrivateScheduler) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private CUPS scheduler needs root";
    for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/lpadmin"}) {
        ASSERT_TRUE(fs::exists(tool)) << tool << " is not installed (cups-daemon, cups-client)";
    }
    ExportLibrary lib;
    PrivateCups cups(lib.box.dir() / "cups");
    ASSERT_TRUE(cups.ready());
    lib.box.with_env("CUPS_SERVER", cups.socket().string());

    auto r = lib.call("list_printers");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, R"([{"name":"kordo-test","isDefault":false,"status":"就绪"}])");

    // A PDF export's path finds its book: the book itself is laid out and printed.
    const fs::path out = lib.box.dir() / "书.pdf";
    ASSERT_EQ(lib.call("export_pdf", lib.args(out)).exit_code, 0);
    r = lib.call("print_book", print_args(out, "null", R"({"printerName":"kordo-test","copies":2,"pageRanges":"1-2"})"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.json().string, "已发送《导出<测试>》（3 章）到打印机：kordo-test");
    // Pages past the book's end: the answer says how many there are (the
    // cover page, the contents and three chapters).
    r = lib.call("print_book", print_args(out, "null", R"({"printerName":"kordo-test","pageRanges":"50-60"})"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.message(), "页码范围「50-60」超出了文档的页数：排版后共 5 页");

    // A book that is gone: the PDF file itself is printed.
    r = lib.call("print_book", print_args(out, R"("deleted-book")", R"({"printerName":"kordo-test"})"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.json().string, "已发送 书.pdf 到打印机：kordo-test");
    // Two jobs (their control and data files) are in the scheduler's spool.
    EXPECT_TRUE(contains(cups.spooled(), "d00001-001")) << cups.spooled();
    EXPECT_TRUE(contains(cups.spooled(), "d00002-001")) << cups.spooled();
}

}  // namespace
}  // namespace kordo::app::testing
