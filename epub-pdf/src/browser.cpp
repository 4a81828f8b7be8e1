/*
 * Finds Chromium, starts it headless and exchanges JSON messages with it over two pipes, each
 * message ended by a NUL byte. Browser::open makes the pipes and the process, hands both to an
 * Impl, then attaches to one page and keeps its session and frame ids for page_call and
 * load_document. Requests go out one at a time through Impl::call, which reads until the answer
 * with its own id comes and stores the names of page events met on the way, for wait_event to
 * find. Waits for either pipe go through wait_fd, where the stop request and the moving deadline
 * are checked. TempFolder supplies the folder in which a browser keeps its profile.
 */
#include "epub-pdf/src/browser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/quiet_cleanup.hpp"
#include "platform/src/child_process.hpp"
#include "platform/src/search_path.hpp"

namespace kordo::pdf {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The largest answer read from the browser: a PDF of several hundred MiB is
// far beyond any book.
constexpr std::size_t MAX_MESSAGE = 768u * 1024 * 1024;

// access() with X_OK also succeeds on a folder that may be entered, so folders are ruled out
// separately.
bool is_executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0 && !fs::is_directory(p); }

}  // namespace

std::optional<fs::path> find_browser() {
    // An empty value counts as unset. A set one is returned untested and ends the search, so a
    // wrong path does not fall through to an installed browser; Browser::open tests it and names
    // it in the failure.
    if (const char* env = std::getenv("KORDO_CHROMIUM"); env && *env) {
        return fs::path(env);
    }
    // The Debian binary itself: /usr/bin/chromium is a shell script.
    for (const char* p : {"/usr/lib/chromium/chromium", "/usr/lib/chromium-browser/chromium-browser"}) {
        if (is_executable(p)) return fs::path(p);
    }
    for (const fs::path& dir : platform::absolute_path_folders()) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            if (is_executable(dir / name)) return dir / name;
        }
    }
    return std::nullopt;
}

JobLimits job_limits(std::size_t bytes, std::stop_token stop) {
    constexpr std::size_t MIB = 1024 * 1024;
    // Only whole MiB count: 2.5 MiB gives 2 * 60 s on top of the 120 s, so 240 s. From 28 MiB on
    // the sum reaches JOB_LONGEST and stays there. The cap of 1000 keeps the product small
    // whatever size is passed in.
    const auto extra = LAYOUT_PER_MIB * static_cast<long>(std::min<std::size_t>(bytes / MIB, 1000));
    return JobLimits{Clock::now(), std::min<Clock::duration>(JOB_BUDGET + extra, JOB_LONGEST), LIFE_WINDOW,
                     JOB_LONGEST, std::move(stop)};
}

std::string timeout_text(std::string_view label, Clock::duration elapsed) {
    return fmt::format("{}超时（超过 {} 秒）。", label,
                       std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

std::chrono::milliseconds group_cpu_time(int pgid) {
    // sysconf() answers -1 on failure; the floor of 1 keeps the division at the end away from zero
    // and from a huge unsigned divisor.
    static const long ticks_per_second = std::max(1L, ::sysconf(_SC_CLK_TCK));
    std::uint64_t ticks = 0;
    std::error_code ec;
    // Walks the numbered folders of /proc and adds up the processes whose group is pgid. Processes
    // may come and go during the walk, so whatever cannot be read is passed over and the sum is a
    // snapshot.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The command name, in parentheses, may hold anything: the fields
        // follow its last ")".
        const std::size_t close = stat.rfind(')');
        // A process that ended after it was listed leaves an empty line here, with no ")" in it.
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long long ppid = 0, pgrp = 0;
        fields >> state >> ppid >> pgrp;
        if (!fields || pgrp != pgid) continue;
        std::string skip;
        for (int i = 0; i < 8; ++i) fields >> skip;  // session .. cmajflt
        std::uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
        fields >> utime >> stime >> cutime >> cstime;
        if (fields) ticks += utime + stime + cutime + cstime;
    }
    // Multiplying before dividing keeps the part below a second: 7 ticks at 100 a second give 70
    // ms, where dividing first would give 0.
    return std::chrono::milliseconds(ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second));
}

fs::path job_folder_parent() {
    // The job folder adds "/kordo-pdf-XXXXXX/tmp" and Chromium its
    // "/.org.chromium.Chromium.XXXXXX/SingletonSocket": 67 bytes.
    constexpr std::size_t LONGEST = 32;
    // With 32 bytes here the socket's path comes to 32 + 67 = 99, below the limit of 108;
    // "/run/user/1000" gives 14 + 67 = 81. A variable that is unset, relative, too long or names a
    // folder we cannot write to is passed over for the next one.
    for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* v = std::getenv(var);
        if (v == nullptr) continue;
        const fs::path p(v);
        std::error_code ec;
        if (p.is_absolute() && p.native().size() <= LONGEST && fs::is_directory(p, ec) &&
            ::access(p.c_str(), W_OK | X_OK) == 0) {
            return p;
        }
    }
    return "/tmp";
}

std::expected<TempFolder, std::string> TempFolder::create() {
    const fs::path parent = job_folder_parent();
    // Folders left by a job whose process was killed are swept once they are
    // surely not in use: no job lives longer than JOB_LONGEST. Only our own:
    // the folder may be shared with other users.
    const auto stale = fs::file_time_type::clock::now() - 2 * JOB_LONGEST;
    std::error_code ec;
    // A parent that cannot be opened yields an empty range, so the sweep is skipped and mkdtemp()
    // below reports the trouble.
    for (const auto& e : fs::directory_iterator(parent, ec)) {
        std::error_code ignored;
        struct stat st {};
        // lstat() does not follow links, so a symbolic link with a matching name is no directory
        // here and is left alone. The age asked for is twice JOB_LONGEST, one hour.
        if (e.path().filename().string().starts_with("kordo-pdf-") && ::lstat(e.path().c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && e.last_write_time(ignored) < stale) {
            fs::remove_all(e.path(), ignored);
        }
    }
    std::string tmpl = (parent / "kordo-pdf-XXXXXX").string();
    // mkdtemp() replaces the six X in the string's own buffer, so afterwards tmpl holds the name
    // of the folder made.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        return std::unexpected(fmt::format("无法创建浏览器用户数据目录 {}：{}", parent.string(), std::strerror(errno)));
    }
    return TempFolder(fs::path(tmpl));
}

TempFolder::~TempFolder() {
    // An empty path marks a value that was moved from: the folder now belongs to the other value,
    // and removing it here would take it away from a running job.
    if (path_.empty()) return;
    core::clean_up_quietly([&] {
        std::error_code ec;
        fs::remove_all(path_, ec);
    });
}

// Owns the browser process and our two pipe ends. The destructor's body closes the pipes first;
// the child member is destroyed after it, which ends the process group.
struct Browser::Impl {
    platform::Child child;
    int to_browser = -1;
    int from_browser = -1;
    JobLimits limits;
    // Starts at the job's start plus its budget and only moves forward, in past_deadline. All
    // calls share it, so a slow start leaves less time for loading and printing.
    Clock::time_point deadline;
    // The group's processor time at the last check. It starts at zero, so the first check after
    // the budget counts everything used since the launch.
    std::chrono::milliseconds cpu_seen{0};
    std::string session;
    std::string frame;
    std::string buffer;  // bytes read and not yet taken as messages
    std::vector<std::string> events;  // names of the page's events seen so far
    std::uint64_t next_id = 1;

    Impl(platform::Child c, int to, int from, JobLimits l)
        : child(std::move(c)), to_browser(to), from_browser(from), limits(std::move(l)),
          deadline(limits.start + limits.budget) {}
    // A copy would close the same descriptors a second time.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (to_browser >= 0) ::close(to_browser);
        if (from_browser >= 0) ::close(from_browser);
        // Child kills the browser's whole group.
    }

    std::expected<void, std::string> send(std::string_view text, std::string_view label) {
        std::string msg(text);
        // The NUL ends the message for the browser. It cannot occur earlier, since dump() writes
        // such a character inside a string as an escape.
        msg.push_back('\0');
        std::size_t done = 0;
        while (done < msg.size()) {
            ssize_t n = ::write(to_browser, msg.data() + done, msg.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // The pipe is full: a document larger than its buffer goes out in pieces, as fast as
            // the browser reads. Waiting through wait_fd keeps the stop and the deadline in force
            // while sending too; done remembers how far the message got.
            if (n < 0 && errno == EAGAIN) {
                pollfd p{to_browser, POLLOUT, 0};
                if (auto w = wait_fd(p, label); !w) return w;
                continue;
            }
            if (n <= 0) return std::unexpected(gone_text());
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    // Past the deadline: a browser still at work gets another window, up to
    // the job's longest; otherwise the failure text.
    std::optional<std::string> past_deadline(Clock::time_point now, std::string_view label) {
        const auto elapsed = now - limits.start;
        if (elapsed >= limits.longest) return timeout_text(label, elapsed);
        const auto cpu = group_cpu_time(child.pid());
        // With a window of 30 s and a share of 30, one second of processor time since the last
        // check is enough: 1.2 s * 30 = 36 s passes, 0.5 s * 30 = 15 s fails the job.
        const bool working = (cpu - cpu_seen) * WORKING_SHARE >= limits.life_window;
        cpu_seen = cpu;
        if (!working) {
            return fmt::format("{}超时：用于排版的 Chromium 浏览器已有 {} 秒没有进展（共等了 {} 秒）。", label,
                               std::chrono::duration_cast<std::chrono::seconds>(limits.life_window).count(),
                               std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        }
        // The last window is cut at the job's longest time, so the next call then fails on the
        // first test above.
        deadline = std::min(now + limits.life_window, limits.start + limits.longest);
        return std::nullopt;
    }

    // Waits until the pipe is ready, a stop is requested or the job's time is
    // up; it looks at the stop four times a second.
    std::expected<void, std::string> wait_fd(pollfd& p, std::string_view label) {
        while (true) {
            // Tested before the deadline, so a job that is both stopped and late reports the stop.
            if (limits.stop.stop_requested()) return std::unexpected(std::string(JOB_STOPPED));
            const auto now = Clock::now();
            if (now >= deadline) {
                if (auto failure = past_deadline(now, label)) return std::unexpected(std::move(*failure));
            }
            // The clock is read again because past_deadline may have moved the deadline and spent
            // time in /proc. Rounding up makes 0.3 ms left a wait of 1 ms; a wait of 0 would spin.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 250)));
            if (r > 0 || (r < 0 && errno != EINTR)) return {};  // a read or write tells what happened
        }
    }

    std::string gone_text() {
        // The pipe closed: the browser is on its way out (or is made to go).
        const int st = child.wait(std::chrono::milliseconds(500));
        // An exit with status 1 reads "退出码 1", a kill by signal 9 "信号 9"; a status that is neither
        // is shown as the raw number.
        const std::string how = WIFEXITED(st) ? fmt::format("退出码 {}", WEXITSTATUS(st))
                                               : fmt::format("信号 {}", WIFSIGNALED(st) ? WTERMSIG(st) : st);
        return "Chromium 意外退出（" + how + "）";
    }

    // The next complete message; a failure text on timeout, end or garbage.
    std::expected<json, std::string> read_message(std::string_view label) {
        while (true) {
            // One read may bring several messages or part of one. The buffer is searched before
            // reading, so a message already here is returned without waiting; the erase below
            // takes it with its NUL and leaves the beginning of the next.
            const std::size_t nul = buffer.find('\0');
            if (nul != std::string::npos) {
                // The last argument turns exceptions off: bad JSON comes back as a discarded
                // value, tested below.
                json j = json::parse(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(nul), nullptr, false);
                buffer.erase(0, nul + 1);
                if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("DevTools 返回了无法解析的消息"));
                return j;
            }
            // Reached only while no NUL is in the buffer, so it bounds an unfinished message; one
            // read can carry it at most 64 KiB past the limit.
            if (buffer.size() > MAX_MESSAGE) return std::unexpected(std::string("DevTools 返回的消息过大"));
            pollfd p{from_browser, POLLIN, 0};
            if (auto w = wait_fd(p, label); !w) return std::unexpected(w.error());
            char chunk[65536];
            ssize_t n = ::read(from_browser, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return std::unexpected(gone_text());
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Keeps only the names of events sent for the attached page. The size test keeps a chatty page
    // from growing the list without end.
    void note_event(const json& msg) {
        if (events.size() > 10000) return;
        auto m = msg.find("method");
        if (m != msg.end() && m->is_string() && msg.value("sessionId", std::string()) == session) {
            events.push_back(m->get<std::string>());
        }
    }

    // Sends one request and returns its result. An empty on_session addresses the browser itself,
    // as needed before a page is attached.
    std::expected<json, std::string> call(std::string_view method, const json& params, const std::string& on_session,
                                          std::string_view label) {
        const std::uint64_t id = next_id++;
        json msg = {{"id", id}, {"method", method}, {"params", params}};
        if (!on_session.empty()) msg["sessionId"] = on_session;
        if (auto s = send(msg.dump(), label); !s) return std::unexpected(s.error());
        while (true) {
            auto m = read_message(label);
            if (!m) return std::unexpected(m.error());
            auto idv = m->find("id");
            if (idv == m->end()) {
                note_event(*m);
                continue;
            }
            // Not the answer to this request; no other call is waiting for it, so it is dropped.
            if (!idv->is_number_unsigned() || idv->get<std::uint64_t>() != id) continue;
            if (auto err = m->find("error"); err != m->end()) {
                std::string text = err->is_object() ? err->value("message", std::string("未知错误")) : err->dump();
                return std::unexpected(fmt::format("{} 调用失败：{}", method, text));
            }
            auto res = m->find("result");
            // An answer without a result becomes an empty object, so callers can look up fields in
            // it without a null case.
            return res == m->end() ? json::object() : *res;
        }
    }

    // Looks at the stored names before reading, since the event may have arrived while call was
    // still waiting for its answer. A match empties the whole list, so one event cannot satisfy
    // two waits.
    std::expected<void, std::string> wait_event(std::string_view name, std::string_view label) {
        while (true) {
            for (const auto& e : events) {
                if (e == name) {
                    events.clear();
                    return {};
                }
            }
            auto m = read_message(label);
            if (!m) return std::unexpected(m.error());
            if (m->find("id") == m->end()) note_event(*m);
        }
    }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its full definition, which the header does not
// have.
Browser::~Browser() = default;

std::expected<std::unique_ptr<Browser>, std::string> Browser::open(const fs::path& profile,
                                                                   const JobLimits& limits) {
    const auto program = find_browser();
    if (!program) return std::unexpected(std::string("找不到用于生成 PDF 的 Chromium 浏览器（请安装 chromium）"));
    if (!is_executable(*program)) {
        return std::unexpected(fmt::format("找不到用于生成 PDF 的 Chromium 浏览器：{}", program->string()));
    }
    int down[2];  // we write, the browser reads (its fd 3)
    int up[2];    // the browser writes, we read (its fd 4)
    // O_CLOEXEC keeps the ends out of other programs this process may start; the two the browser
    // needs are named in pass_fds.
    if (::pipe2(down, O_CLOEXEC) != 0) return std::unexpected(fmt::format("启动 Chromium 失败：{}", std::strerror(errno)));
    if (::pipe2(up, O_CLOEXEC) != 0) {
        // Saved first, because close() may change errno before the text is made.
        int e = errno;
        ::close(down[0]);
        ::close(down[1]);
        return std::unexpected(fmt::format("启动 Chromium 失败：{}", std::strerror(e)));
    }
    // The browser's own temporary folders go into the job's folder, which is
    // removed after the job: killed, it would leave them in the system's.
    const fs::path tmp = profile / "tmp";
    std::error_code tmp_ec;
    fs::create_directories(tmp, tmp_ec);
    platform::ChildSpec spec;
    // Failing to make the folder does not end the job; TMPDIR is then just not set.
    if (!tmp_ec) spec.env = {"TMPDIR=" + tmp.string()};
    spec.argv = {
        program->string(),
        "--headless",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-gpu",
        "--disable-extensions",
        "--disable-sync",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-default-apps",
        "--disable-breakpad",
        "--mute-audio",
        "--password-store=basic",
        "--use-mock-keychain",
        // Nothing the document names is fetched: every host is unknown and
        // every connection goes to an address that cannot answer.
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--proxy-server=http://255.255.255.255:9",
        "--proxy-bypass-list=<-loopback>",
    };
    // Chromium refuses to run its sandbox as root; only then is it switched off.
    if (::geteuid() == 0) spec.argv.push_back("--no-sandbox");
    spec.argv.push_back("about:blank");
    // The order matters: the first becomes fd 3, which Chromium reads, the second fd 4, which it
    // writes.
    spec.pass_fds = {down[0], up[1]};
    // Our copies of the browser's ends are closed right after, whether the start worked or not.
    // With up[1] still open here, read() would never report that the browser has gone.
    auto child = platform::Child::start(spec);
    ::close(down[0]);
    ::close(up[1]);
    if (!child) {
        ::close(down[1]);
        ::close(up[0]);
        return std::unexpected(fmt::format("启动 Chromium 失败：{}", child.error()));
    }
    // From here the Impl owns child and pipes, so the returns below need no closing by hand. Both
    // ends become non-blocking next, so that a read or write never sleeps outside wait_fd.
    auto impl = std::make_unique<Impl>(std::move(*child), down[1], up[0], limits);
    ::fcntl(impl->to_browser, F_SETFL, ::fcntl(impl->to_browser, F_GETFL) | O_NONBLOCK);
    ::fcntl(impl->from_browser, F_SETFL, ::fcntl(impl->from_browser, F_GETFL) | O_NONBLOCK);

    const std::string label = "等待浏览器启动";
    auto target = impl->call("Target.createTarget", {{"url", "about:blank"}}, {}, label);
    if (!target) return std::unexpected(target.error());
    // With "flatten" the page's messages carry their sessionId at the top level of the same pipe,
    // where call writes it and note_event looks for it.
    auto attached = impl->call("Target.attachToTarget",
                               {{"targetId", target->value("targetId", std::string())}, {"flatten", true}}, {}, label);
    if (!attached) return std::unexpected(attached.error());
    impl->session = attached->value("sessionId", std::string());
    if (impl->session.empty()) return std::unexpected(std::string("DevTools 没有返回页面会话"));
    // Page events are sent only once this is on; without it load_document would wait for its load
    // event until the deadline.
    for (const char* m : {"Page.enable"}) {
        if (auto r = impl->call(m, json::object(), impl->session, label); !r) return std::unexpected(r.error());
    }
    // Done while the page is still blank, so no script of the document gets to run.
    if (auto r = impl->call("Emulation.setScriptExecutionDisabled", {{"value", true}}, impl->session, label); !r) {
        return std::unexpected(r.error());
    }
    auto tree = impl->call("Page.getFrameTree", json::object(), impl->session, label);
    if (!tree) return std::unexpected(tree.error());
    try {
        impl->frame = tree->at("frameTree").at("frame").at("id").get<std::string>();
    } catch (const json::exception&) {
        return std::unexpected(std::string("DevTools 没有返回页面框架"));
    }
    return std::unique_ptr<Browser>(new Browser(std::move(impl)));
}

std::expected<json, std::string> Browser::page_call(std::string_view method, const json& params,
                                                    std::string_view label) {
    return impl_->call(method, params, impl_->session, label);
}

std::expected<void, std::string> Browser::load_document(const std::string& html, std::string_view label) {
    // A load event left from the blank page would otherwise end the wait before the document is
    // loaded.
    impl_->events.clear();
    auto r = impl_->call("Page.setDocumentContent", {{"frameId", impl_->frame}, {"html", html}}, impl_->session, label);
    if (!r) return std::unexpected("打印页面加载失败（" + r.error() + "）");
    return impl_->wait_event("Page.loadEventFired", label);
}

std::expected<std::string, std::string> pdf_bytes_of(const json& result) {
    auto data = result.find("data");
    if (data == result.end() || !data->is_string()) {
        return std::unexpected("Page.printToPDF 返回结果里没有 data 字段：" + result.dump().substr(0, 200));
    }
    // get_ref reads the text in place; a copy of a large PDF's base64 would cost its size again.
    auto bytes = core::base64_decode_lenient(data->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(std::string("Page.printToPDF 返回的 base64 无法解码"));
    return std::move(*bytes);
}

}  // namespace kordo::pdf
