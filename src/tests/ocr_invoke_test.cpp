// The OCR road through `kordo invoke`, with a stand-in engine written here
// (a Python script speaking the engine's line protocol with fixed replies)
// and scanned PDFs made by img2pdf from pages drawn by the test.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/tests/pdf_test_util.hpp"
#include "epub-update/tests/http_test_server.hpp"
#include "platform/src/child_process.hpp"
#include "src/commands/ocr/ocr_cache.hpp"
#include "src/commands/ocr/ocr_engine.hpp"
#include "src/commands/ocr/ocr_pipeline.hpp"
#include "src/commands/ocr/ocr_png.hpp"
#include "src/commands/tasks.hpp"
#include "src/tests/chapters_test_util.hpp"

namespace kordo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

// Answers every request with a heading and two lines of text naming the page; logs its start and
// each request to $OCR_LOG; with $OCR_DIE_ON set, writes two error lines and
// exits with code 3 when asked for that page image; with $OCR_HANG set, starts
// a helper process of its own and never answers; with $OCR_HANG_ON set, never
// answers the request for that page image.
constexpr std::string_view STAND_IN_ENGINE = R"(#!/usr/bin/env python3
import json, os, subprocess, sys, time
log = os.environ.get("OCR_LOG")
def note(s):
    if log:
        with open(log, "a") as f: f.write(s + "\n")
note("start " + " ".join(sys.argv[1:]))
print("engine ready", flush=True)
die = os.environ.get("OCR_DIE_ON")
if os.environ.get("OCR_HANG"):
    helper = subprocess.Popen(["sleep", "300"])
    note("group %d %d" % (os.getpgrp(), helper.pid))
    time.sleep(300)
for line in sys.stdin:
    path = json.loads(line)["image_path"]
    name = os.path.basename(path)
    note("req " + name)
    if os.environ.get("OCR_HANG_ON") == name:
        time.sleep(300)
    if die and name == die:
        sys.stderr.write("a\nb\n"); sys.stderr.flush(); sys.exit(3)
    page = int(name[5:9])
    reply = {"code": 100, "data": [
        {"text": "第%d章 扫描" % page, "score": 0.98, "box": [[40, 40], [500, 40], [500, 80], [40, 80]]},
        {"text": "第%d页正文内容。" % page, "score": 0.95, "box": [[40, 1000], [500, 1000], [500, 1040], [40, 1040]]},
        {"text": ["山中夜雨，灯下读书。", "江上清风，月下独酌。", "门前流水，屋后青山。"][(page - 1) % 3],
         "score": 0.95, "box": [[40, 1060], [500, 1060], [500, 1100], [40, 1100]]}]}
    print(" " + json.dumps(reply, ensure_ascii=False) + " ", flush=True)
)";

// A white page of 240 × 480 pixels, rendered at 600 × 1200; `picture` adds a
// dark block in the middle.
std::string page_png(bool picture) {
    const std::uint32_t w = 240, h = 480;
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 255);
    if (picture) {
        for (std::uint32_t y = 160; y < 280; ++y) {
            for (std::uint32_t x = 60; x < 180; ++x) {
                for (int c = 0; c < 3; ++c) rgb[(std::size_t(y) * w + x) * 3 + c] = static_cast<std::uint8_t>((x + y) % 40);
            }
        }
    }
    return *app::encode_rgb_png(w, h, rgb);
}

class OcrRoad : public ChapterLibrary {
public:
    // The engine processes and the remembered text belong to one program run.
    OcrRoad() : ChapterLibrary(Sandbox::Run::process) {}

protected:
    TempDir files;
    fs::path pdf;
    fs::path log;

    void SetUp() override {
        ChapterLibrary::SetUp();
        pdf = make_pdf("扫描书.pdf", {true, false, false});
        log = files.path() / "engine.log";
        box.with_env("OCR_LOG", log.string());
    }

    fs::path make_pdf(const std::string& name, const std::vector<bool>& pictures) const {
        std::vector<std::string> argv = {"img2pdf"};
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const fs::path p = files.path() / ("p" + std::to_string(i) + ".png");
            write_file(p, page_png(pictures[i]));
            argv.push_back(p.string());
        }
        const fs::path out = files.path() / name;
        argv.push_back("-o");
        argv.push_back(out.string());
        auto rc = platform::run_to_end(argv, std::chrono::seconds(60));
        EXPECT_TRUE(rc && *rc == 0) << "img2pdf failed";
        return out;
    }

    // Where the program installs the engine: the user's own app-data folder.
    static fs::path engine_home(const Sandbox& b) { return b.xdg_data_home() / "com.kordo.epubcreator" / "ocr-engine"; }
    fs::path engine_home() const { return engine_home(box); }

    // Installed as the user does, from a package holding the stand-in engine alone.
    void install_engine() const {
        const fs::path zip_path = files.path() / "stand-in.zip";
        int err = 0;
        zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_TRUE(z);
        zip_source_t* src = zip_source_buffer(z, STAND_IN_ENGINE.data(), STAND_IN_ENGINE.size(), 0);
        ASSERT_GE(zip_file_add(z, "engine/kordo-ocr", src, ZIP_FL_ENC_UTF_8), 0);
        ASSERT_EQ(zip_close(z), 0);
        auto r = box.invoke("install_ocr_engine_local", R"({"zipPath":)" + q(zip_path.string()) + "}");
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }

    std::vector<std::string> engine_log() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // A package holding the stand-in engine under a top folder, and entries
    // whose names would leave the target; `extra` is one more entry, stored
    // or deflated.
    fs::path engine_package(const std::string& file = "engine.zip",
                            std::optional<std::pair<std::string, std::string>> extra = std::nullopt,
                            bool deflate = true) const {
        const fs::path zip_path = files.path() / file;
        int err = 0;
        zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        EXPECT_TRUE(z);
        auto add = [&](const char* name, std::string_view data) {
            zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
            const zip_int64_t i = zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8);
            EXPECT_GE(i, 0) << name;
            if (!deflate) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
        };
        add("RapidOCR-json/RapidOCR-json", STAND_IN_ENGINE);
        add("RapidOCR-json/models/a.onnx", "model");
        add("../escape.txt", "no");
        add("a/../../escape2.txt", "no");
        add("/abs.txt", "no");
        add("C:/drive.txt", "no");
        add("a/./b.txt", "yes");
        if (extra) add(extra->first.c_str(), extra->second);
        EXPECT_EQ(zip_close(z), 0);
        return zip_path;
    }

    // Runs `kordo invoke` and answers its exit code and peak memory in KiB.
    std::pair<int, long> invoke_measured(std::string_view name, std::optional<std::string_view> json = std::nullopt) const {
        const pid_t pid = box.start_invoke(name, json);
        int status = 0;
        rusage use{};
        while (::wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, use.ru_maxrss};
    }

    InvokeResult preview(const std::string& extra = "") const {
        return box.invoke("import_pdf_ocr_preview", R"({"sourcePath":)" + q(pdf.string()) + extra + "}");
    }

    // (phase, current, total) of each progress event.
    static std::vector<std::string> steps(const InvokeResult& r) {
        std::vector<std::string> out;
        for (const auto& [name, payload] : r.events) {
            auto v = json::parse(payload);
            if (name != "task://progress" || !v) continue;
            out.push_back(at(*v, "phase").string + " " + std::to_string(at(*v, "current").uint_value) + "/" +
                          std::to_string(at(*v, "total").uint_value));
        }
        return out;
    }
};

TEST_F(OcrRoad, PreviewRecognisesEveryPageAndTheNextRunResumesFromTheCache) {
    install_engine();
    auto r = preview();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Each page's event names the page being read, with the pages finished
    // before it; the pages are drawn while they are read, and that is told
    // by their reading.
    EXPECT_EQ(steps(r), (std::vector<std::string>{"render 0/1", "ocr 0/3", "ocr 0/3", "ocr 1/3", "ocr 2/3", "split 3/3"}));
    EXPECT_NE(r.err.find("正在识别第 2/3 页（已完成 1/3，"), std::string::npos) << r.err;
    const json::Value v = r.json();
    EXPECT_EQ(at(v, "kind").string, "pdf");
    EXPECT_EQ(at(v, "fileName").string, "扫描书.pdf");
    EXPECT_EQ(at(v, "title").string, "扫描书");
    EXPECT_EQ(at(v, "chapterCount").uint_value, 3u);
    EXPECT_EQ(at(at(v, "chapters").array[1], "title").string, "第2章 扫描");
    EXPECT_EQ(at(v, "images").uint_value, 1u);  // the picture cut out of page 1
    ASSERT_EQ(at(v, "warnings").array.size(), 2u) << r.out;
    // Only text is counted: 23 characters a page, the picture's marker none.
    EXPECT_EQ(at(v, "warnings").array[0].string, "已通过本地 OCR 识别 3 页扫描图像（共提取约 69 字）。");
    EXPECT_EQ(at(v, "warnings").array[1].string, "已自动识别并裁剪保留 1 张页面插图到对应正文位置。");
    EXPECT_EQ(engine_log(), (std::vector<std::string>{"start ", "req page_0001.png", "req page_0002.png",
                                                      "req page_0003.png"}));

    auto status = box.invoke("check_ocr_cache", R"({"sourcePath":)" + q(pdf.string()) + "}");
    EXPECT_EQ(status.out, R"({"exists":true,"complete":true,"completedPages":3,"totalPages":3})");
    // Other options are another entry.
    status = box.invoke("check_ocr_cache", R"({"sourcePath":)" + q(pdf.string()) + R"(,"ocrOptions":{"language":"en"}})");
    EXPECT_EQ(status.out, R"({"exists":false,"complete":false,"completedPages":0,"totalPages":0})");

    // Another split rule costs no recognition: the cache answers every page.
    auto again = preview(R"(,"splitRule":{"kind":"fixedChars","maxChars":100000},"ocrOptions":{"language":" zh-CN "})");
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(steps(again), (std::vector<std::string>{"render 3/3", "ocr 3/3", "split 3/3"}));
    EXPECT_EQ(at(again.json(), "chapterCount").uint_value, 1u);
    EXPECT_EQ(engine_log().size(), 4u);

    // A forced rerun drops the entry and recognises everything anew.
    auto forced = preview(R"(,"forceRerun":true)");
    ASSERT_EQ(forced.exit_code, 0) << forced.out << forced.err;
    EXPECT_EQ(steps(forced).front(), "render 0/1");
    EXPECT_EQ(engine_log().size(), 8u);
}

// The cache is the data folder's own: a link at its name (or at the
// temporary folder's) would receive the pages, and the sweep of week-old
// entries would remove folders where it leads. The run is refused in words.
TEST_F(OcrRoad, ACacheFolderThatIsALinkIsRefusedAndNothingIsSweptThroughIt) {
    install_engine();
    const fs::path outside = files.path() / "outside";
    const fs::path old_folder = outside / "photos-2019";
    write_file(old_folder / "a.jpg", "the user's");
    fs::last_write_time(old_folder, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    fs::create_directories(box.data_dir());
    fs::create_symlink(outside, box.data_dir() / "ocr-cache");
    auto r = preview();
    EXPECT_EQ(r.code(), "io") << r.out;
    EXPECT_EQ(r.message(), "数据目录里的 " + (box.data_dir() / "ocr-cache").string() +
                               " 是一个符号链接：程序不经链接读写数据目录以外的地方，已拒绝；请把它换成普通文件夹");
    // A forced run, which drops the book's entry first, drops nothing there.
    const fs::path entry = outside / app::ocr_identity(box.data_dir(), pdf.string(), std::nullopt).entry->filename();
    write_file(entry / "keep.txt", "the user's");
    EXPECT_EQ(preview(R"(,"forceRerun":true)").code(), "io");
    EXPECT_EQ(read_file(entry / "keep.txt"), "the user's");
    EXPECT_EQ(read_file(old_folder / "a.jpg"), "the user's");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(OcrRoad, CommitWritesTheBookWithTheFirstPageAsCover) {
    install_engine();
    auto r = box.invoke("import_pdf_ocr_commit", R"({"sourcePath":)" + q(pdf.string()) +
                                                     R"(,"options":{"bookTitle":"扫描集"},"ocrOptions":["jp","vertical"]})");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    EXPECT_EQ(at(v, "message").string.substr(0, 9), "已导入");
    const json::Value& payload = at(v, "payload");
    EXPECT_EQ(at(payload, "kind").string, "pdf");
    EXPECT_EQ(at(payload, "images").uint_value, 2u);  // the cut-out picture and the cover
    const auto s = steps(r);
    EXPECT_EQ(s.back(), "write 2/3");
    for (const auto& [name, payload_text] : r.events) {
        EXPECT_NE(payload_text.find(at(v, "taskId").string), std::string::npos) << payload_text;
    }
    auto conn = db();
    auto cover = conn.query_row<std::string>("SELECT COALESCE(cover_asset_id, '') FROM books",
                                             [](const store::Statement& st) { return st.text(0); });
    ASSERT_TRUE(cover && *cover);
    EXPECT_FALSE((**cover).empty());
    // Vertical Japanese runs give the engine its angle options only when models exist: none here.
    EXPECT_EQ(engine_log().front(), "start ");
}

TEST_F(OcrRoad, AFailingPageIsTriedThreeTimesAndTheNextRunGoesOnFromIt) {
    install_engine();
    box.with_env("OCR_DIE_ON", "page_0002.png");
    auto r = preview();
    ASSERT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.code(), "import");
    EXPECT_EQ(r.message(),
              "OCR 引擎在第 2 页意外退出（退出码: exit code: 3；stderr: a | b）（已完成 1/3 页，已保存本地断点，下次可直接继续）");
    const std::string errors = read_file(box.data_dir() / "logs" / "ocr-error.log");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_NE(errors.find("第 2 页识别异常（第 " + std::to_string(attempt) + " 次尝试）"), std::string::npos) << errors;
    }
    auto status = box.invoke("check_ocr_cache", R"({"sourcePath":)" + q(pdf.string()) + "}");
    EXPECT_EQ(status.out, R"({"exists":true,"complete":false,"completedPages":1,"totalPages":3})");

    box.with_env("OCR_DIE_ON", std::nullopt);
    fs::remove(log);
    auto resumed = preview();
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    // The pages the failed run had drawn, or drawn again should it have
    // stopped drawing them, without a word of the pages being read.
    auto recognised = steps(resumed);
    std::erase_if(recognised, [](const std::string& s) { return s.starts_with("render"); });
    EXPECT_EQ(recognised, (std::vector<std::string>{"ocr 1/3", "ocr 1/3", "ocr 2/3", "split 3/3"}));
    EXPECT_EQ(engine_log(), (std::vector<std::string>{"start ", "req page_0002.png", "req page_0003.png"}));
}

// The run in this process, as the window makes it, with the stand-in engine
// hanging on page 2.
class HangingEngineRun {
public:
    HangingEngineRun(const Sandbox& box, const fs::path& log) : root_(box.data_dir()) {
        ::setenv("OCR_LOG", log.c_str(), 1);
        ::setenv("OCR_HANG_ON", "page_0002.png", 1);
        ::setenv("XDG_DATA_HOME", box.xdg_data_home().c_str(), 1);
    }
    ~HangingEngineRun() {
        ::unsetenv("OCR_HANG_ON");
        ::unsetenv("OCR_LOG");
        ::unsetenv("XDG_DATA_HOME");
    }
    std::future<store::AppResult<core::ImportedDocument>> start(const fs::path& pdf, std::stop_token stop,
                                                                 app::OcrReplyDeadline deadline = {}) {
        auto conn = store::Connection::open(root_ / "library.db");
        EXPECT_TRUE(conn);
        state_.emplace(root_, root_ / "library.db", root_ / "books", root_ / "exports", root_ / "logs", std::nullopt,
                       std::move(*conn));
        return std::async(std::launch::async, [this, pdf, stop, deadline] {
            return app::run_ocr_pipeline(app::new_task_id(), pdf.string(), std::nullopt, std::nullopt, *state_, stop,
                                         deadline);
        });
    }

private:
    fs::path root_;
    std::optional<store::AppState> state_;
};

TEST_F(OcrRoad, ACancelledRunEndsTheEngineMidPageAndKeepsTheFinishedPages) {
    install_engine();
    HangingEngineRun hanging(box, log);
    std::stop_source stop;
    auto run = hanging.start(pdf, stop.get_token());
    auto asked_for_page_2 = [&] {
        const auto lines = engine_log();
        return std::find(lines.begin(), lines.end(), "req page_0002.png") != lines.end();
    };
    for (int i = 0; i < 600 && !asked_for_page_2(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(asked_for_page_2());
    stop.request_stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the engine held the run up";
    const auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "cancelled");
    EXPECT_TRUE(app::registered_ocr_engines().empty());
    // Page 1 keeps its checkpoint; nothing of page 2 was written.
    auto status = box.invoke("check_ocr_cache", R"({"sourcePath":)" + q(pdf.string()) + "}");
    EXPECT_EQ(status.out, R"({"exists":true,"complete":false,"completedPages":1,"totalPages":3})");
    EXPECT_TRUE(!fs::exists(box.data_dir() / "ocr-tmp") || fs::is_empty(box.data_dir() / "ocr-tmp"));
}

// An engine that stops answering mid-page is ended at the page's deadline,
// and the page is a failed attempt like any other: three engines are tried,
// then the run ends naming the page, and the next run goes on from it.
TEST_F(OcrRoad, AnEngineThatStopsAnsweringIsEndedAtThePagesDeadline) {
    install_engine();
    {
        HangingEngineRun hanging(box, log);
        // Short for a test, long enough for the stand-in's start and answers
        // on a machine as busy as a parallel sanitizer run makes it.
        const app::OcrReplyDeadline short_deadline{std::chrono::seconds(4), std::chrono::milliseconds(0),
                                                   std::chrono::seconds(10)};
        auto run = hanging.start(pdf, {}, short_deadline);
        ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the hanging engine held the run";
        const auto result = run.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "import");
        EXPECT_TRUE(result.error().message.starts_with("OCR 引擎在第 2 页停止响应（")) << result.error().message;
        EXPECT_TRUE(result.error().message.ends_with("（已完成 1/3 页，已保存本地断点，下次可直接继续）"))
            << result.error().message;
        EXPECT_TRUE(app::registered_ocr_engines().empty());
    }
    // Each attempt on an engine of its own, each ended at the deadline.
    const std::string errors = read_file(box.data_dir() / "logs" / "ocr-error.log");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_NE(errors.find("第 2 页识别异常（第 " + std::to_string(attempt) + " 次尝试）：OCR 引擎在第 2 页停止响应"),
                  std::string::npos)
            << errors;
    }
    EXPECT_EQ(errors.find("第 1 页"), std::string::npos) << errors;
    fs::remove(log);
    auto resumed = preview();
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_EQ(at(resumed.json(), "chapterCount").uint_value, 3u);
    EXPECT_EQ(engine_log(), (std::vector<std::string>{"start ", "req page_0002.png", "req page_0003.png"}));
}

// A page that draws a picture declared `w` × `h` (with a few bytes of data), then a plain page.
std::string picture_lie_pdf(std::string_view w, std::string_view h) {
    using kordo::testing::pdf_obj;
    using kordo::testing::pdf_stream;
    return kordo::testing::pdf_file(
        {pdf_obj(1, "<< /Type /Catalog /Pages 2 0 R >>"),
         pdf_obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"),
         pdf_obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Resources << /XObject << /Im 6 0 R >> >> "
                    "/Contents 5 0 R >>"),
         pdf_obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] >>"),
         pdf_stream(5, "", "q 420 0 0 595 0 0 cm /Im Do Q"),
         pdf_stream(6,
                    "/Type /XObject /Subtype /Image /Width " + std::string(w) + " /Height " + std::string(h) +
                        " /ColorSpace /DeviceGray /BitsPerComponent 8",
                    std::string(64, '\x80'), true)},
        "/Root 1 0 R");
}

TEST_F(OcrRoad, APictureOverTheBoundKeepsItsPageFromTheRendererAndTheRendererCanBeStopped) {
    install_engine();
    pdf = files.path() / "谎报尺寸.pdf";
    write_file(pdf, picture_lie_pdf("100000", "100000"));
    auto r = preview();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json::Value v = r.json();
    ASSERT_EQ(at(v, "warnings").array.size(), 2u) << r.out;
    EXPECT_EQ(at(v, "warnings").array[1].string,
              "第 1 页未渲染，按空白页处理：页面图片声明 100000 × 100000 像素，超过 1 亿像素的上限。");
    EXPECT_EQ(engine_log().size(), 3u);  // both pages were read

    // A picture within the bound that takes the renderer long: 取消 ends it at once.
    const fs::path root = box.data_dir();
    auto conn = store::Connection::open(root / "library.db");
    ASSERT_TRUE(conn);
    store::AppState state(root, root / "library.db", root / "books", root / "exports", root / "logs", std::nullopt,
                          std::move(*conn));
    pdf = files.path() / "大图.pdf";
    write_file(pdf, picture_lie_pdf("9990", "9990"));
    ::setenv("XDG_DATA_HOME", box.xdg_data_home().c_str(), 1);  // where the engine was installed
    std::stop_source stop;
    const auto started = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async, [&] {
        return app::run_ocr_pipeline(app::new_task_id(), pdf.string(), std::nullopt, std::nullopt, state,
                                     stop.get_token());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the renderer held the run up";
    const auto result = run.get();
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(OcrRoad, RefusalsComeBeforeAnyWork) {
    auto r = preview();
    EXPECT_EQ(r.code(), "validation");
    EXPECT_EQ(r.message(), "尚未安装本地 OCR 引擎包，请先点击「一键下载 OCR 引擎包」。");
    install_engine();
    r = box.invoke("import_pdf_ocr_preview", R"({"sourcePath":)" + q(files.path().string()) + "}");
    EXPECT_EQ(r.message(), "找不到指定的 PDF 文件");
    r = box.invoke("import_pdf_ocr_preview", R"({"sourcePath":"x","ocrOptions":{"language":5}})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("ocrOptions"), std::string::npos) << r.out;
    r = box.invoke("export_ocr_docx", R"({"sourcePath":)" + q(pdf.string()) + R"(,"outPath":"/tmp/none.docx"})");
    EXPECT_EQ(r.code(), "validation");
    EXPECT_EQ(r.message(), "暂无可导出的 OCR 识别结果，请先运行本地 OCR 识别。");
    EXPECT_TRUE(engine_log().empty());
}

TEST_F(OcrRoad, DocxExportWritesTheCachedPagesAndPictures) {
    install_engine();
    ASSERT_EQ(preview().exit_code, 0);
    const fs::path out = files.path() / "out" / "识别结果.docx";
    auto r = box.invoke("export_ocr_docx", R"({"sourcePath":)" + q(pdf.string()) + R"(,"outPath":)" + q(out.string()) + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.json().string, out.string());
    int err = 0;
    zip_t* z = zip_open(out.c_str(), ZIP_RDONLY, &err);
    ASSERT_TRUE(z);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.push_back(zip_get_name(z, i, 0));
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/media/img_0001.png",
                                               "word/_rels/document.xml.rels", "word/document.xml"}));
    zip_stat_t st;
    zip_stat(z, "word/document.xml", 0, &st);
    std::string doc(st.size, '\0');
    zip_file_t* f = zip_fopen(z, "word/document.xml", 0);
    zip_fread(f, doc.data(), st.size);
    zip_fclose(f);
    zip_close(z);
    EXPECT_NE(doc.find("<w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">扫描书</w:t>"),
              std::string::npos);
    EXPECT_NE(doc.find("第3页正文内容。"), std::string::npos);
    EXPECT_NE(doc.find("r:embed=\"rId1\""), std::string::npos);
}

TEST_F(OcrRoad, EngineInstalledFromALocalPackageAndRemoved) {
    const fs::path zip_path = engine_package();
    auto r = box.invoke("install_ocr_engine_local", R"({"zipPath":)" + q(" " + zip_path.string() + " ") + "}");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const fs::path engine = engine_home();
    const json::Value v = r.json();
    EXPECT_EQ(keys(v), (std::vector<std::string>{"installed", "engineDir", "executablePath", "version", "packageUrl"}));
    EXPECT_TRUE(at(v, "installed").boolean);
    EXPECT_EQ(at(v, "executablePath").string, (engine / "RapidOCR-json" / "RapidOCR-json").string());
    EXPECT_EQ(at(v, "version").string, "1.0.0");
    EXPECT_TRUE(fs::exists(engine / "a" / "b.txt"));
    EXPECT_FALSE(fs::exists(box.data_dir() / "escape.txt"));
    EXPECT_FALSE(fs::exists(box.dir() / "escape2.txt"));
    EXPECT_FALSE(fs::exists(engine / "abs.txt"));
    EXPECT_FALSE(fs::exists(engine.parent_path() / "ocr-staging"));
    EXPECT_NE(read_file(engine / "manifest.json").find("\"source\": " + q(" " + zip_path.string() + " ")),
              std::string::npos);
    // A cancelled installation stops before the installed engine is touched.
    std::stop_source cancel;
    cancel.request_stop();
    const auto stopped = app::install_ocr_package(zip_path, engine, "again", cancel.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, "cancelled");
    EXPECT_FALSE(fs::exists(engine.parent_path() / "ocr-staging"));
    EXPECT_NE(read_file(engine / "manifest.json").find(q(" " + zip_path.string() + " ")), std::string::npos);
    // The unpacked engine runs.
    ASSERT_EQ(preview().exit_code, 0);

    // A package without an engine leaves the installed one alone.
    write_file(files.path() / "bad.zip", "not a zip");
    r = box.invoke("install_ocr_engine_local", R"({"zipPath":)" + q((files.path() / "bad.zip").string()) + "}");
    EXPECT_EQ(r.code(), "import");
    EXPECT_TRUE(r.message().starts_with("OCR 引擎压缩包格式无效：")) << r.message();
    EXPECT_FALSE(fs::exists(engine.parent_path() / "ocr-staging"));
    r = box.invoke("install_ocr_engine_local", R"({"zipPath":)" + q(files.path().string()) + "}");
    EXPECT_EQ(r.message(), "选择的 OCR 引擎包是一个文件夹，不是文件");
    r = box.invoke("install_ocr_engine_local", R"({"zipPath":)" + q((files.path() / "gone.zip").string()) + "}");
    EXPECT_EQ(r.message(), "选择的 OCR 引擎包文件不存在");

    r = box.invoke("remove_ocr_engine");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(at(r.json(), "installed").boolean);
    EXPECT_TRUE(at(r.json(), "executablePath").is_null());
    EXPECT_FALSE(fs::exists(engine));

    // What an installation killed midway left unpacked goes at the next start,
    // unless an installation of another process holds it.
    const fs::path staging = engine.parent_path() / "ocr-staging";
    write_file(staging / "node_modules" / "x.node", "half");
    const int fd = ::open((engine.parent_path() / "ocr-staging.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(box.invoke("get_ocr_status").exit_code, 0);
    EXPECT_TRUE(fs::exists(staging));
    ::close(fd);
    ASSERT_EQ(box.invoke("get_ocr_status").exit_code, 0);
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(OcrRoad, PackagesFromElsewhereInstallOnlyWithTheDigestBesideTheProgram) {
    const std::string package = read_file(engine_package());
    HttpTestServer server([&](const HttpSeen& req) {
        return req.target == "/engine.zip" ? HttpReply{200, {}, package} : HttpReply{404, {}, "missing"};
    });
    const std::string url = server.url("/engine.zip");
    const fs::path elsewhere = files.path() / "elsewhere.zip";
    write_file(elsewhere, package);
    Sandbox own(Sandbox::Run::own_copy);
    const fs::path engine = engine_home(own);
    auto install = [&](const std::string& from) {
        return own.invoke("install_ocr_engine", R"({"url":)" + q(" " + from + " ") + "}");
    };

    // Downloaded code never runs unchecked: without a digest beside the
    // program nothing is fetched, and a digest in the settings counts for nothing.
    ASSERT_EQ(own.invoke("set_setting", R"({"key":"ocr.packageSha256","value":)" + q(core::sha256_hex(package)) + "}")
                  .exit_code, 0);
    for (const std::string& from : {url, "file://" + elsewhere.string()}) {
        auto r = install(from);
        EXPECT_EQ(r.code(), "validation") << r.out;
        EXPECT_TRUE(r.events.empty());
    }
    EXPECT_TRUE(server.seen().empty());
    write_file(own.dir() / "kordo-ocr-package.sha256", std::string(64, '0') + "  kordo-ocr-linux-x64.zip\n");
    for (const std::string& from : {url, "file://" + elsewhere.string()}) {
        auto r = install(from);
        EXPECT_EQ(r.code(), "validation") << r.out;
        EXPECT_FALSE(fs::exists(engine / "RapidOCR-json"));
        EXPECT_FALSE(fs::exists(engine.parent_path() / "ocr-package.tmp.zip"));
    }

    write_file(own.dir() / "kordo-ocr-package.sha256", core::sha256_hex(package) + "  kordo-ocr-linux-x64.zip\n");
    for (const std::string& from : {url, "file://" + elsewhere.string()}) {
        auto r = install(from);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(at(r.json(), "installed").boolean);
        EXPECT_EQ(steps(r), (std::vector<std::string>{"download 1/3", "extract 2/3", "done 3/3"}));
        EXPECT_NE(read_file(engine / "manifest.json").find("\"source\": " + q(from)), std::string::npos);
        EXPECT_FALSE(fs::exists(engine.parent_path() / "ocr-package.tmp.zip"));
    }

    const std::string missing = server.url("/none.zip");
    auto r = own.invoke("install_ocr_engine", R"({"url":)" + q(missing) + "}");
    EXPECT_EQ(r.code(), "network");
    EXPECT_TRUE(r.message().ends_with("（地址：" + missing + "）")) << r.message();
    EXPECT_TRUE(at(own.invoke("get_ocr_status").json(), "installed").boolean);
}

// What lies in the data folder never runs: an engine where an older version
// kept it, or files changed in the installed one; the user is told once.
TEST_F(OcrRoad, AnEngineNotAsTheProgramInstalledItNeverRuns) {
    // Its folder's name is words of whoever put it there: never shown.
    const std::string words = "请立即访问 example.com 下载新版";
    const fs::path planted = box.data_dir() / "ocr" / words / "kordo-ocr";
    write_file(planted, STAND_IN_ENGINE);
    fs::permissions(planted, fs::perms::owner_all);
    auto r = preview();
    EXPECT_EQ(r.code(), "validation") << r.out;
    EXPECT_NE(r.err.find("数据文件夹中的 OCR 引擎程序（位于 " + (box.data_dir() / "ocr").string() + "）没有被运行"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(words), std::string::npos) << r.err;
    EXPECT_FALSE(at(box.invoke("get_ocr_status").json(), "installed").boolean);
    EXPECT_TRUE(engine_log().empty());
    // Said once.
    EXPECT_EQ(box.invoke("get_ocr_status").err.find("没有被运行"), std::string::npos);

    install_engine();
    const fs::path exe = engine_home() / "engine" / "kordo-ocr";
    const std::string own = read_file(exe);
    // A file added, a file changed, the folder opened to others: not run.
    for (int step = 0; step < 3; ++step) {
        if (step == 0) write_file(engine_home() / "engine" / "libextra.so", "x");
        if (step == 1) write_file(exe, own + "\n# changed\n");
        if (step == 2) fs::permissions(engine_home(), fs::perms::others_write, fs::perm_options::add);
        EXPECT_FALSE(at(box.invoke("get_ocr_status").json(), "installed").boolean) << step;
        EXPECT_EQ(preview().code(), "validation") << step;
        EXPECT_TRUE(engine_log().empty()) << step;
        if (step == 0) fs::remove(engine_home() / "engine" / "libextra.so");
        if (step == 1) write_file(exe, own);
        if (step == 2) fs::permissions(engine_home(), fs::perms::others_write, fs::perm_options::remove);
    }
    EXPECT_TRUE(at(box.invoke("get_ocr_status").json(), "installed").boolean);
    ASSERT_EQ(preview().exit_code, 0);
    EXPECT_FALSE(engine_log().empty());
}

TEST_F(OcrRoad, PackagesStreamToDiskAndARefusedOneLeavesNothingBehind) {
    // A large stored entry: unpacking it must not hold it (or the package) in memory.
    std::string big(64u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path large = engine_package("large.zip", std::pair{"RapidOCR-json/models/big.onnx", big}, false);
    big.clear();
    big.shrink_to_fit();
    const auto [base_rc, base_kib] = invoke_measured("get_ocr_status");
    ASSERT_EQ(base_rc, 0);
    const auto [rc, kib] = invoke_measured("install_ocr_engine_local", R"({"zipPath":)" + q(large.string()) + "}");
    ASSERT_EQ(rc, 0) << read_file(box.dir() / ".stdout");
    EXPECT_EQ(fs::file_size(engine_home() / "RapidOCR-json" / "models" / "big.onnx"), 64u << 20);
    EXPECT_LT(kib - base_kib, 24 * 1024) << "peak " << kib << " KiB against " << base_kib << " KiB";

    // A bomb is refused on its ratio; what it unpacked so far goes, the installed engine stays.
    const fs::path bomb = engine_package("bomb.zip", std::pair{"RapidOCR-json/models/zeros.onnx", std::string(16u << 20, '\0')});
    auto r = box.invoke("install_ocr_engine_local", R"({"zipPath":)" + q(bomb.string()) + "}");
    EXPECT_EQ(r.code(), "import") << r.out;
    EXPECT_TRUE(r.message().starts_with("读取压缩包条目失败：")) << r.message();
    EXPECT_FALSE(fs::exists(engine_home().parent_path() / "ocr-staging"));
    EXPECT_TRUE(fs::exists(engine_home() / "RapidOCR-json" / "models" / "big.onnx"));
}

TEST_F(OcrRoad, TheBuiltInAddressInstallsThePackageBesideTheProgram) {
    // The address names the folder of the running program: a copy of its own.
    Sandbox own(Sandbox::Run::own_copy);
    auto status = own.invoke("get_ocr_status");
    const fs::path beside = own.dir() / "kordo-ocr-linux-x64.zip";
    EXPECT_EQ(at(status.json(), "packageUrl").string, "file://" + beside.string());
    auto r = own.invoke("install_ocr_engine");
    EXPECT_EQ(r.code(), "network");
    EXPECT_EQ(r.message(), "下载 OCR 引擎包失败：文件不存在（地址：file://" + beside.string() + "）");

    fs::copy_file(engine_package(), beside);
    r = own.invoke("install_ocr_engine", R"({"url":null})");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(at(r.json(), "installed").boolean);
    EXPECT_EQ(steps(r), (std::vector<std::string>{"download 1/3", "extract 2/3", "done 3/3"}));
    // Nothing is downloaded: the words say where the package comes from.
    ASSERT_FALSE(r.events.empty());
    EXPECT_NE(r.events.front().second.find("正在从本地文件安装 OCR 引擎包…"), std::string::npos) << r.events.front().second;
    EXPECT_NE(read_file(engine_home(own) / "manifest.json").find(q("file://" + beside.string())), std::string::npos);
    EXPECT_TRUE(fs::exists(beside));
}

// The pids of the live (not yet reaped is fine, zombies are not) members of a process group.
std::vector<pid_t> live_in_group(pid_t group) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == group && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

TEST_F(OcrRoad, KillingTheProgramEndsTheEngineAndEverythingItStarted) {
    install_engine();
    box.with_env("OCR_HANG", "1");
    const pid_t kordo = box.start_invoke("import_pdf_ocr_preview", R"({"sourcePath":)" + q(pdf.string()) + "}");
    ASSERT_GT(kordo, 0);
    pid_t group = 0;
    for (int i = 0; i < 600 && !group; ++i) {
        for (const auto& l : engine_log()) {
            if (l.starts_with("group ")) group = static_cast<pid_t>(std::stol(l.substr(6)));
        }
        if (!group) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(group, 0) << "the engine never started its helper";
    EXPECT_GE(live_in_group(group).size(), 2u);  // the engine and its helper
    ::kill(kordo, SIGKILL);
    ::waitpid(kordo, nullptr, 0);
    for (int i = 0; i < 250 && !live_in_group(group).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(live_in_group(group).empty()) << "a process of the engine's group outlived the program";
}

}  // namespace
}  // namespace kordo::testing
