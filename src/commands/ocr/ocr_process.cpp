// The engine process: start with arguments from its models folder, one
// request line and one reply line per page, the error tail kept for messages,
// and the registry through which every engine is killed when the program ends.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "epub-core/src/base/json.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "platform/src/fd_io.hpp"
#include "src/commands/ocr/ocr_engine.hpp"
#include "src/commands/ocr/ocr_files.hpp"

namespace kordo::app {

namespace {

// A reply line longer than this is no reply the engine would write.
constexpr std::size_t MAX_REPLY_LINE = 32u << 20;
// Together these bound the tail to roughly 40,000 bytes per engine, however much it writes; the
// oldest line goes first.
constexpr std::size_t MAX_TAIL_LINES = 20;
constexpr std::size_t MAX_TAIL_LINE_BYTES = 2000;

// Guards the list in registry(); each access to the list holds it.
std::mutex registry_mutex;
std::vector<pid_t>& registry() {
    static std::vector<pid_t> ids;
    return ids;
}

void unregister(pid_t pid) {
    std::lock_guard lock(registry_mutex);
    auto& ids = registry();
    ids.erase(std::remove(ids.begin(), ids.end(), pid), ids.end());
}

// Runs on a detached thread that owns fd and closes it. The shared pointer keeps the tail alive
// even when the engine object is destroyed before this loop ends.
void read_engine_stderr(int fd, std::shared_ptr<OcrErrorTail> tail) {
    std::string buf;
    char chunk[8192];
    auto take_line = [&](std::string_view raw) {
        std::string line = core::to_valid_utf8(core::trim(raw));
        if (line.empty()) return;
        // Cutting at a byte count can split a multi-byte character, so the shortened line is made
        // valid UTF-8 a second time.
        if (line.size() > MAX_TAIL_LINE_BYTES) line = core::to_valid_utf8(line.substr(0, MAX_TAIL_LINE_BYTES));
        std::lock_guard lock(tail->mutex);
        if (tail->lines.size() >= MAX_TAIL_LINES) tail->lines.pop_front();
        tail->lines.push_back(std::move(line));
    };
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            take_line(std::string_view(buf).substr(0, nl));
            buf.erase(0, nl + 1);
        }
        // A line without end is kept short, so the engine never blocks on us.
        if (buf.size() > 64 * 1024) {
            take_line(buf);
            buf.clear();
        }
    }
    if (!buf.empty()) take_line(buf);
    ::close(fd);
    {
        // The flag is set under the mutex the waiter in read_ocr_reply holds while testing it, so
        // the notification can't slip in between its test and its sleep.
        std::lock_guard lock(tail->mutex);
        tail->ended = true;
    }
    tail->ended_cv.notify_all();
}

}  // namespace

// An empty result means the models folder, the recognition model or its key file is missing; the
// engine is then started with no arguments at all. A language not named here gets the Chinese
// model and keys. The detection and angle models are optional: their arguments are left out when
// the files are absent.
std::vector<std::string> ocr_engine_args(const fs::path& exe, std::string_view language, std::string_view layout) {
    const fs::path models = exe.parent_path() / "models";
    if (!is_folder(models)) return {};
    std::string rec = "rec_ch_PP-OCRv4_infer.onnx", keys = "dict_chinese.txt";
    if (language == "ja") {
        rec = "rec_japan_PP-OCRv3_infer.onnx";
        keys = "dict_japan.txt";
    } else if (language == "en") {
        rec = "rec_en_PP-OCRv3_infer.onnx";
    } else if (language == "zh-hant") {
        rec = "rec_chinese_cht_PP-OCRv3_infer.onnx";
        keys = "dict_chinese_cht.txt";
    }
    if (!is_plain_file(models / rec) || !is_plain_file(models / keys)) return {};
    // The folder is given relative to the working directory, which start_ocr_engine sets to the
    // folder of the executable.
    std::vector<std::string> args = {"--models=models"};
    if (is_plain_file(models / "ch_PP-OCRv4_det_infer.onnx")) {
        args.push_back("--det=ch_PP-OCRv4_det_infer.onnx");
    } else if (is_plain_file(models / "ch_PP-OCRv3_det_infer.onnx")) {
        args.push_back("--det=ch_PP-OCRv3_det_infer.onnx");
    }
    if (is_plain_file(models / "ch_ppocr_mobile_v2.0_cls_infer.onnx")) {
        args.push_back("--cls=ch_ppocr_mobile_v2.0_cls_infer.onnx");
    }
    args.push_back("--rec=" + rec);
    args.push_back("--keys=" + keys);
    args.push_back("--maxSideLen=2048");
    args.push_back("--boxScoreThresh=0.45");
    args.push_back("--unClipRatio=1.55");
    if (layout == "vertical") {
        args.push_back("--doAngle=0");
        args.push_back("--mostAngle=0");
    }
    return args;
}

core::Result<std::unique_ptr<OcrEngine>> start_ocr_engine(const fs::path& exe, std::string_view language,
                                                          std::string_view layout) {
    // A broken pipe to a dead engine is an error value, never the end of the program.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    platform::ChildSpec spec;
    spec.argv.push_back(exe.string());
    for (auto& a : ocr_engine_args(exe, language, layout)) spec.argv.push_back(std::move(a));
    if (exe.has_parent_path()) spec.cwd = exe.parent_path();
    // The engine's inference library reports to its maker's collector on the
    // Internet unless told not to: reading a scan tells no server anything.
    spec.env = {"ORT_DISABLE_TELEMETRY=1"};
    spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
    auto child = platform::Child::start(spec);
    if (!child) return core::fail(fmt::format("启动 OCR 引擎失败（{}）：{}", path_text(exe), child.error()));

    // From here on the engine object owns the process, so every early return below ends it through
    // the destructor.
    auto engine = std::make_unique<OcrEngine>(std::move(*child));
    engine->pid = engine->child.pid();
    {
        // Registered before the pipes are checked, so kill_engines_on_exit can already reach an
        // engine that is still being set up.
        std::lock_guard lock(registry_mutex);
        auto& ids = registry();
        if (std::find(ids.begin(), ids.end(), engine->pid) == ids.end()) ids.push_back(engine->pid);
    }
    // Leaving -1 behind moves each descriptor to its new owner: the engine's destructor closes
    // these two, the reader thread closes the error pipe.
    engine->stdin_fd = std::exchange(engine->child.stdin_fd, -1);
    engine->stdout_fd = std::exchange(engine->child.stdout_fd, -1);
    if (engine->stdin_fd < 0) return core::fail("无法连接 OCR 引擎标准输入");
    if (engine->stdout_fd < 0) return core::fail("无法连接 OCR 引擎标准输出");
    engine->tail = std::make_shared<OcrErrorTail>();
    if (int err_fd = std::exchange(engine->child.stderr_fd, -1); err_fd >= 0) {
        try {
            std::thread(read_engine_stderr, err_fd, engine->tail).detach();
        } catch (const std::system_error&) {
            // An engine whose errors nobody reads would stop once its pipe is full.
            ::close(err_fd);
            return core::fail("启动 OCR 引擎失败：无法启动新线程，系统的进程或线程数已达上限");
        }
    }
    return engine;
}

// The newline ends the request, and JSON escapes any newline inside the path, so one request
// always stays one line. The page number serves only the error message.
core::Result<void> send_ocr_request(OcrEngine& engine, std::uint64_t page_number, const fs::path& image) {
    core::json::Writer w;
    w.begin_object();
    w.member("image_path", path_text(image));
    w.end_object();
    std::string line = w.take();
    line.push_back('\n');
    if (int err = platform::write_all_fd(engine.stdin_fd, line.data(), line.size()); err != 0) {
        return core::fail(fmt::format("向 OCR 引擎发送第 {} 页失败：{}", page_number, std::strerror(err)));
    }
    return {};
}

// The allowance grows with the image: 2000 × 3000 pixels add six times per_megapixel to base, and
// the first page of an engine also gets engine_start. The pixel count is capped at 2^32, about
// 4295 megapixels, to keep the sum bounded.
std::chrono::milliseconds OcrReplyDeadline::for_page(std::uint64_t pixels, bool first_of_engine) const {
    const auto sized = std::chrono::duration_cast<std::chrono::milliseconds>(
        per_megapixel * (static_cast<double>(std::min<std::uint64_t>(pixels, 1ull << 32)) / 1e6));
    return base + sized + (first_of_engine ? engine_start : std::chrono::milliseconds(0));
}

namespace {

// Waits until the engine's output can be read; false once the deadline has passed.
bool output_ready(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Without a deadline the caller goes straight to its read, which blocks until the engine
    // writes or closes the pipe.
    if (!deadline) return true;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        // Waiting in slices of at most a second keeps the value within int; with 2500 ms left it
        // polls for 1000, 1000 and then about 500. A closed pipe also counts as ready, and the
        // read then reports the end.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the read tells what went wrong
    }
}

}  // namespace

// Returns the first line that starts with '{' and skips other output, such as log lines. Bytes
// after that line stay in out_buffer for the next call, so requests and replies must keep the same
// order. The deadline covers the whole call: skipped lines do not extend it.
core::Result<std::string> read_ocr_reply(OcrEngine& engine, std::uint64_t page_number,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        std::size_t nl;
        bool eof = false;
        while ((nl = engine.out_buffer.find('\n')) == std::string::npos) {
            // Checked only while no newline has been found, so it limits one unfinished line and
            // not the total output.
            if (engine.out_buffer.size() > MAX_REPLY_LINE) {
                return core::fail("读取 OCR 引擎输出失败：reply line too long");
            }
            if (!output_ready(engine.stdout_fd, deadline)) {
                const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
                return core::fail(fmt::format("OCR 引擎在第 {} 页停止响应（{} 秒未答复），已结束该引擎", page_number,
                                              std::max<std::int64_t>(1, waited.count())));
            }
            char chunk[8192];
            ssize_t n = ::read(engine.stdout_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return core::fail(fmt::format("读取 OCR 引擎输出失败：{}", std::strerror(errno)));
            if (n == 0) {
                eof = true;
                break;
            }
            engine.out_buffer.append(chunk, static_cast<std::size_t>(n));
        }
        std::string line;
        if (nl != std::string::npos) {
            line = engine.out_buffer.substr(0, nl + 1);
            engine.out_buffer.erase(0, nl + 1);
        } else {
            // The pipe closed in the middle of a line. What is left is still tried as a reply, and
            // if it is one, the engine's exit is reported by the next call.
            line = std::move(engine.out_buffer);
            engine.out_buffer.clear();
        }
        // A line cut at a newline holds at least that newline, so an empty one means the pipe
        // closed with nothing left over.
        if (line.empty() && eof) {
            // The engine has gone; give it a moment to be reaped so its exit status can be told.
            std::optional<int> status;
            // Up to five checks 20 ms apart, about 100 ms in all; after that the message does
            // without an exit status.
            for (int i = 0; i < 5 && !(status = engine.child.try_wait()); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::string text = status ? "退出码: " + platform::describe_wait_status(*status) : "进程已终止";
            {
                // The last error lines may still be on their way through the reader.
                std::unique_lock lock(engine.tail->mutex);
                // Waits at most 500 ms for the error reader to finish, then uses whatever lines
                // have arrived. The lock is held again while they are joined.
                engine.tail->ended_cv.wait_for(lock, std::chrono::milliseconds(500),
                                               [&] { return engine.tail->ended; });
                if (!engine.tail->lines.empty()) {
                    std::string joined;
                    for (const auto& l : engine.tail->lines) {
                        if (!joined.empty()) joined += " | ";
                        joined += l;
                    }
                    text = fmt::format("{}；stderr: {}", text, joined);
                }
            }
            return core::fail(fmt::format("OCR 引擎在第 {} 页意外退出（{}）", page_number, text));
        }
        // Applies to skipped lines too: a log line that is not UTF-8 fails the page.
        if (!core::is_valid_utf8(line)) return core::fail("读取 OCR 引擎输出失败：stream did not contain valid UTF-8");
        const std::string_view t = core::trim(line);
        if (!t.empty() && t.front() == '{') return std::string(t);
        if (eof) engine.out_buffer.clear();
    }
}

// The pid leaves the registry first, so kill_engines_on_exit no longer picks it up. The kill is
// skipped once stop_ocr_engine has reaped the process, since the system may have given the number
// to another one.
OcrEngine::~OcrEngine() {
    unregister(pid);
    if (!stopped) kill_process_by_id(pid);
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (stdout_fd >= 0) ::close(stdout_fd);
    // The child's destructor reaps it; the error reader ends once the pipe closes.
}

// Gives the engine up to 120 ms to end by itself, then kills its group and waits, so the process
// is reaped either way before `stopped` is set. A null engine is ignored.
void stop_ocr_engine(std::unique_ptr<OcrEngine> engine) {
    if (!engine) return;
    bool ended = false;
    for (int i = 0; i < 3 && !ended; ++i) {
        ended = engine->child.try_wait().has_value();
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    if (!ended) {
        engine->child.kill_group();
        engine->child.wait();
    }
    engine->stopped = true;
    release_ocr_engine(std::move(engine));
}

// Without `stopped` set, dropping the engine kills it at once; this is the way out with no grace
// period.
void release_ocr_engine(std::unique_ptr<OcrEngine> engine) { engine.reset(); }

void kill_process_by_id(pid_t pid) {
    // To kill(), 0 means the caller's own process group and negative numbers address groups, so
    // such a value must not get through.
    if (pid <= 0) return;
    // Engines lead their own process group: helpers they started go with them.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// The list is taken out under the lock and the signals are sent after it is released. A second
// call finds only engines registered since the first.
void kill_engines_on_exit() {
    std::vector<pid_t> ids;
    {
        std::lock_guard lock(registry_mutex);
        ids.swap(registry());
    }
    for (pid_t pid : ids) kill_process_by_id(pid);
}

// Returns a copy made under the lock; engines may start or end right after it is taken.
std::vector<pid_t> registered_ocr_engines() {
    std::lock_guard lock(registry_mutex);
    return registry();
}

}  // namespace kordo::app
