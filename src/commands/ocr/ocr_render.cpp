/*
 * Turns a PDF into one image file per page and lets a reader take pages while later ones are still
 * being drawn. A forked child draws with poppler: the parent sends it one byte per page it may
 * draw and gets one byte back per page written, so cancelling or a missed deadline is enforced by
 * killing the child. PageFeed holds the state both sides share under one mutex; the reader's
 * position decides how far drawing may go. When poppler fails, other tools and then embedded
 * images are tried, and the feed notices if the final list differs from the announced one.
 */
#include "src/commands/ocr/ocr_render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_images.hpp"
#include "epub-core/src/import/pdf_page_pictures.hpp"
#include "epub-store/src/files.hpp"
#include "platform/src/child_process.hpp"
#include "platform/src/pdf_pages.hpp"
#include "platform/src/search_path.hpp"
#include "src/app/exe_path.hpp"
#include "src/commands/ocr/ocr_cache.hpp"
#include "src/commands/ocr/ocr_files.hpp"
#include "src/commands/ocr/ocr_png.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

// The child, the parent and PageFeed each build this name on their own, so they find the same file
// only through this one function. The zero padding keeps name order equal to page order up to page
// 9999.
std::string page_png_name(std::uint64_t k) { return fmt::format("page_{:04}.png", k); }

// ---------------------------------------------------------------- the feed

void PageFeed::begin(const fs::path& folder, std::uint64_t count) {
    {
        std::lock_guard lock(mutex_);
        folder_ = folder;
        count_ = count;
    }
    changed_.notify_all();
}

void PageFeed::drawn(std::uint64_t k) {
    {
        std::lock_guard lock(mutex_);
        // The maximum keeps the mark from moving back, so a page once reported as written stays so
        // for the waiters.
        drawn_ = std::max(drawn_, k);
    }
    changed_.notify_all();
}

// Returns at once rather than waiting; the rendering loop asks again on each pass. Nothing may be
// drawn before the reader has named its first page, unless read_all was called. With reading_ 4
// and ahead_ 2 the result is 7: pages 0 to 6, that is the page being read and two more.
std::uint64_t PageFeed::allowed() const {
    std::lock_guard lock(mutex_);
    if (!count_) return 0;
    if (all_) return *count_;
    if (!first_read_) return 0;
    return std::min(*count_, reading_ + ahead_ + 1);
}

// Compares with the first page ever read, not the current one, so once reading has begun the
// answer for a given page no longer changes.
bool PageFeed::before_reading(std::uint64_t index) const {
    std::lock_guard lock(mutex_);
    return !first_read_ || index < *first_read_;
}

void PageFeed::end(core::Result<std::vector<fs::path>> pages) {
    {
        std::lock_guard lock(mutex_);
        end_ = std::move(pages);
    }
    changed_.notify_all();
}

// Blocks until begin or end has been called. An end without a begin also counts, since the
// rendering can fail before its page count is known and a fallback may still deliver pages.
std::optional<PageFeed::Start> PageFeed::wait_start(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return count_.has_value() || end_.has_value(); });
    // The wait also returns on a stop request, and the stop wins even if a count is there by then.
    if (stop.stop_requested()) return std::nullopt;
    // Dropping the count makes replaced() false from now on, so wait_page and has_page answer from
    // the final list instead of reporting the replacement again.
    if (end_ && replaced()) count_.reset();
    if (count_) return Start{*count_, end_.has_value()};
    // Without a count the final list gives the number of pages; a failed rendering gives 0.
    return Start{*end_ ? (*end_)->size() : 0, true};
}

void PageFeed::reading(std::uint64_t index) {
    {
        std::lock_guard lock(mutex_);
        // Set by the first call only: before_reading depends on this value staying put while
        // reading_ moves on.
        if (!first_read_) first_read_ = index;
        reading_ = std::max(reading_, index);
    }
    changed_.notify_all();
}

void PageFeed::read_all() {
    {
        std::lock_guard lock(mutex_);
        all_ = true;
    }
    changed_.notify_all();
}

// Under the lock: the rendering ended with pages other than those it announced.
bool PageFeed::replaced() const {
    // Without an announced count there is nothing to differ from, and a failed end has no list to
    // compare.
    if (!count_ || !end_ || !*end_) return false;
    const auto& list = **end_;
    if (list.size() != *count_) return true;
    for (std::uint64_t i = 0; i < list.size(); ++i) {
        // Equal counts are not enough: a fallback may deliver page_0001.jpg where page_0001.png
        // was announced, and the reader must then take its paths from the final list.
        if (list[i] != folder_ / page_png_name(i + 1)) return true;
    }
    return false;
}

PageFeed::Page PageFeed::wait_page(std::uint64_t index, const std::stop_token& stop) const {
    std::unique_lock lock(mutex_);
    // drawn_ is a count and index starts at 0, so page 2 is written once drawn_ is 3.
    changed_.wait(lock, stop, [&] { return end_.has_value() || (count_ && drawn_ > index); });
    if (stop.stop_requested()) return Page::stopped;
    if (end_) {
        // Once the end is known it overrides drawn_: after a failed rendering even a page already
        // written is reported as failed.
        if (!*end_) return Page::failed;
        if (replaced()) return Page::replaced;
        return index < (*end_)->size() ? Page::ready : Page::failed;
    }
    return Page::ready;
}

// Follows the same rules as wait_page, so true here means that wait_page would give ready without
// blocking, barring a stop request.
bool PageFeed::has_page(std::uint64_t index) const {
    std::lock_guard lock(mutex_);
    if (end_) return *end_ && !replaced() && index < (*end_)->size();
    return count_ && drawn_ > index;
}

// Prefers the final list, because a fallback's files can have other names; until the end, or past
// the list, the path is derived from the announced folder.
fs::path PageFeed::page_path(std::uint64_t index) const {
    std::lock_guard lock(mutex_);
    if (end_ && *end_ && index < (*end_)->size()) return (**end_)[index];
    return folder_ / page_png_name(index + 1);
}

std::optional<core::Result<std::vector<fs::path>>> PageFeed::wait_end(const std::stop_token& stop) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return end_.has_value(); });
    if (stop.stop_requested()) return std::nullopt;
    // Returns a copy and leaves end_ in place, since the other methods go on answering from it.
    return *end_;
}

bool PageFeed::ended() const {
    std::lock_guard lock(mutex_);
    return end_.has_value();
}

// ---------------------------------------------------------------- rendering

namespace {

// An outside renderer that runs longer than this is killed.
constexpr std::chrono::minutes TOOL_DEADLINE{20};
// A page that takes longer than this to draw is left blank.
constexpr std::chrono::seconds PAGE_DEADLINE{60};
// No rendered page holds more pixels than this.
constexpr double MAX_PAGE_PIXELS = 40e6;

// Page k of n is drawn. A page the OCR loop already waits for is told by its
// recognition instead, whose message would otherwise give way to this one.
void emit_render_progress(const std::optional<RenderProgress>& target, std::uint64_t k, std::uint64_t n) {
    // k counts from 1 and the feed's indexes from 0, hence k - 1.
    if (!target || (target->feed && !target->feed->before_reading(k - 1))) return;
    emit_progress({target->task_id, "render", k, n, fmt::format("正在渲染扫描页面（第 {}/{} 页）…", k, n)});
}

// A page left blank: the renderer was not to see it, or could not finish it in time.
struct RefusedPage {
    std::uint64_t page = 0;  // 1-based
    std::string reason;
};

constexpr std::string_view REFUSED_FILE = "refused.txt";

// One line per page, number and reason parted by a tab, which refused_page_notes reads back. With
// nothing refused the file is removed, so that its absence means no blank pages.
void write_refused(const fs::path& folder, const std::vector<RefusedPage>& refused) {
    std::string text;
    for (const auto& r : refused) text += fmt::format("{}\t{}\n", r.page, r.reason);
    const fs::path target = folder / std::string(REFUSED_FILE);
    if (text.empty()) {
        remove_quietly(target);
    } else {
        (void)write_whole_file(target, text);
    }
}

// A page the size the renderer would have made, all white.
bool write_blank_page(const fs::path& target, std::uint32_t width, std::uint32_t height) {
    width = std::clamp<std::uint32_t>(width, 1, 20000);
    height = std::clamp<std::uint32_t>(height, 1, 20000);
    // The clamps alone still allow 20000 × 20000, or 400 million pixels; anything over the limit
    // becomes a 1000 × 1000 page instead.
    if (double(width) * height > MAX_PAGE_PIXELS) width = height = 1000;
    // Three bytes per pixel, all 255, is white in RGB.
    auto png = encode_page_png(width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3, 255));
    return png && write_whole_file(target, *png) == 0;
}

// How each page is drawn: its resolution and the pixel size that gives.
struct PagePlan {
    double dpi = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What the rendering child tells through its exit code.
enum ChildExit : int { CHILD_DONE = 0, CHILD_RENDER_FAILED = 1, CHILD_PNG_FAILED = 2, CHILD_WRITE_FAILED = 3 };

// In the child: draws the pages in order, each once a byte on `go` allows
// it, one byte on `report` for each page written; the exit code tells why it
// stopped early.
[[noreturn]] void render_child(const platform::PdfPages& doc, const std::vector<std::uint64_t>& todo,
                               const std::vector<PagePlan>& plans, const fs::path& folder, int go, int report,
                               pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died between
    // fork and prctl, the child already has another parent, which this comparison catches.
    if (::getppid() != parent) ::_exit(CHILD_RENDER_FAILED);
    for (std::uint64_t i : todo) {
        char turn = 0;
        ssize_t got = 0;
        while ((got = ::read(go, &turn, 1)) < 0 && errno == EINTR) {
        }
        // End of file means the parent has closed its end and wants no further pages. The child
        // leaves through _exit so that it runs no exit handlers and flushes no buffers copied from
        // the parent.
        if (got != 1) ::_exit(CHILD_DONE);
        auto img = doc.render(static_cast<int>(i), plans[i].dpi);
        if (!img) ::_exit(CHILD_RENDER_FAILED);
        auto png = encode_page_png(img->width, img->height, img->rgb);
        if (!png) ::_exit(CHILD_PNG_FAILED);
        if (write_whole_file(folder / page_png_name(i + 1), *png) != 0) ::_exit(CHILD_WRITE_FAILED);
        const char done = 1;
        // Sent only after the file is written, because the parent takes each byte as proof that
        // the next page is on disk.
        while (::write(report, &done, 1) < 0 && errno == EINTR) {
        }
    }
    ::_exit(CHILD_DONE);
}

// Renders the pages in a child process, so that 取消 and a page's deadline
// end it at once whatever the renderer is doing: a page that outlasts its
// deadline stays blank, said in `refused`, and the next child goes on after it.
core::Result<std::vector<fs::path>> render_with_poppler(const fs::path& pdf, const fs::path& folder,
                                                        std::uint64_t limit,
                                                        const std::optional<RenderProgress>& progress,
                                                        std::vector<RefusedPage>& refused) {
    auto doc = platform::PdfPages::open(executable_dir().value_or(fs::path()), pdf);
    if (!doc) return core::fail("加载 PDF 文档失败：无法打开或解析该文件");
    if (doc->locked()) return core::fail("解析 PDF 文档失败：文件已加密");
    const int pages = doc->pages();
    if (pages < 0) return core::fail("获取 PDF 页数失败：页数无效");
    const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(pages), limit);
    if (!is_folder(folder)) return core::fail("打开临时输出目录失败：目录不存在");

    std::vector<PagePlan> plans(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto size = doc->page_size(static_cast<int>(i));
        if (!size) return core::fail(fmt::format("读取第 {} 页失败：页面无效", i + 1));
        // PDF sizes are in points, 1/72 inch, and ocr_render_size expects 1/96 inch. A page of 595
        // × 842 points becomes about 793 × 1123.
        const double w_dip = std::max(1.0, size->first * 96.0 / 72.0);
        const double h_dip = std::max(1.0, size->second * 96.0 / 72.0);
        auto [dw, dh] = ocr_render_size(w_dip, h_dip);
        // Turns the wanted width back into a resolution. For that page the scale is 2.5, giving a
        // width of 1983 and about 240 dpi.
        double dpi = 96.0 * static_cast<double>(dw) / w_dip;
        const double pixels = static_cast<double>(dw) * static_cast<double>(dh);
        // The pixel count grows with the square of the resolution, hence the root: a page at four
        // times the limit gets half the dpi.
        if (pixels > MAX_PAGE_PIXELS) dpi *= std::sqrt(MAX_PAGE_PIXELS / pixels);
        auto side = [&](double pt) { return static_cast<std::uint32_t>(std::clamp(std::ceil(pt * dpi / 72.0), 1.0, 1e5)); };
        plans[i] = {dpi, side(size->first), side(size->second)};
    }

    // Pages whose pictures are over the bound never reach the renderer.
    std::vector<bool> blank(count, false);
    if (auto bytes = store::read_picked_file(pdf.string(), store::MAX_PICKED_FILE_BYTES)) {
        for (auto& r : core::pdf_refused_pages(*bytes)) {
            // Pages here count from 0, while RefusedPage counts from 1. Leaving the loop at the
            // first page past the limit relies on the refusals coming in page order.
            if (r.page >= count) break;
            blank[r.page] = true;
            refused.push_back({r.page + 1, std::move(r.reason)});
        }
    }
    auto stopped = [&] { return progress && progress->stop.stop_requested(); };
    PageFeed* feed = progress ? progress->feed : nullptr;
    // Announced only after every page has been measured, and before the first drawn(), so the
    // reader learns the count as soon as pages can follow.
    if (feed) feed->begin(folder, count);
    std::uint64_t finished = 0;
    // Pages are finished strictly in order, blank ones included, so the running count is also the
    // "pages [0, k) are written" that the feed expects.
    auto page_done = [&] {
        emit_render_progress(progress, ++finished, count);
        if (feed) feed->drawn(finished);
    };

    std::uint64_t next = 0;
    while (next < count) {
        if (stopped()) return core::fail("已取消");
        // Taken both by pages refused beforehand and by one that timed out in the last child. A
        // blank page is written here by the parent and does not wait for the feed's permission.
        if (blank[next]) {
            if (!write_blank_page(folder / page_png_name(next + 1), plans[next].width, plans[next].height)) {
                return core::fail("创建临时 PNG 失败：无法写入页面图像");
            }
            ++next;
            page_done();
            continue;
        }
        std::vector<std::uint64_t> todo;
        // One child gets an unbroken run of pages up to the next blank one. With 10 pages and page
        // index 4 blank, the first run is 0 to 3 and a later one 5 to 9.
        for (std::uint64_t i = next; i < count && !blank[i]; ++i) todo.push_back(i);
        int fds[2], turns[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail("渲染 PDF 页面失败：无法创建管道");
        // A socket, so that a turn sent to a child that has ended is an error, not SIGPIPE.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, turns) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return core::fail("渲染 PDF 页面失败：无法创建管道");
        }
        // Read before the fork, so that the child can tell whether its parent is still the same
        // process.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            for (int fd : {fds[0], fds[1], turns[0], turns[1]}) ::close(fd);
            return core::fail("渲染 PDF 页面失败：无法启动渲染进程");
        }
        // Each side closes the ends it does not use. Otherwise the child would never see end of
        // file on its turns, nor the parent on the reports, since a copy of the writing end would
        // stay open.
        if (pid == 0) {
            ::close(fds[0]);
            ::close(turns[1]);
            render_child(*doc, todo, plans, folder, turns[0], fds[1], parent);
        }
        ::close(fds[1]);
        ::close(turns[0]);
        const int report = fds[0];
        const int go = turns[1];
        std::size_t got = 0;
        std::size_t granted = 0;
        bool timed_out = false;
        bool cancelled = false;
        // The deadline runs only while the child draws: a page it waits to be let draw takes no time of it.
        auto deadline = std::chrono::steady_clock::now() + PAGE_DEADLINE;
        while (got < todo.size()) {
            if (stopped()) {
                cancelled = true;
                break;
            }
            const std::uint64_t may = feed ? feed->allowed() : count;
            // Converts the feed's document-wide bound into a count within this run. If 7 pages are
            // allowed and the run starts at index 4, want is 3; with 1 already granted, 2 more
            // bytes are sent.
            const std::size_t want = may > todo.front() ? std::min<std::size_t>(todo.size(), may - todo.front()) : 0;
            if (want > granted) {
                // An idle child starts a page with this grant, so its time starts now. If it is
                // still drawing, the clock must go on, or new grants would keep extending a page
                // that hangs.
                if (got == granted) deadline = std::chrono::steady_clock::now() + PAGE_DEADLINE;
                const std::string bytes(want - granted, '\1');
                if (::send(go, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
                    ::kill(pid, SIGKILL);  // ended already, or never to be let go on
                    break;
                }
                granted = want;
            }
            // Only a page that was granted and not yet reported can be late.
            if (got < granted && std::chrono::steady_clock::now() > deadline) {
                timed_out = true;
                break;
            }
            pollfd pfd{report, POLLIN, 0};
            // The 50 ms limit makes the loop return regularly to check for cancelling, new
            // permission and the deadline, even when the child reports nothing.
            const int ready = ::poll(&pfd, 1, 50);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(report, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the child ended
            for (ssize_t k = 0; k < n && got < todo.size(); ++k) {
                ++got;
                page_done();
            }
            // A report means the child moves on to its next page, which gets the full time again.
            deadline = std::chrono::steady_clock::now() + PAGE_DEADLINE;
        }
        ::close(report);
        ::close(go);
        // A child that ended by itself is not killed, so its exit code survives for the messages
        // below. waitpid follows in every case, so no zombie is left.
        if (cancelled || timed_out) ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (cancelled) return core::fail("已取消");
        // The run is unbroken, so the first page not reported is the run's start plus the reports:
        // start 4 and 3 reports give index 7.
        next = todo.front() + got;
        if (got == todo.size()) continue;
        if (timed_out) {
            refused.push_back({next + 1, fmt::format("渲染超过 {} 秒仍未完成", PAGE_DEADLINE.count())});
            // Marking the page lets the outer loop write it as a white page and then start a new
            // child for the pages after it.
            blank[next] = true;
            continue;
        }
        // A child ended by a signal, such as a crash in the renderer, has no exit code; -1 leads
        // to the general message at the end.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == CHILD_PNG_FAILED) return core::fail(fmt::format("渲染第 {} 页失败：PNG 编码失败", next + 1));
        if (code == CHILD_WRITE_FAILED) return core::fail("创建临时 PNG 失败：无法写入页面图像");
        return core::fail(fmt::format("渲染第 {} 页失败：无法生成页面图像", next + 1));
    }
    std::vector<fs::path> out;
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(folder / page_png_name(i + 1));
    return out;
}

// No value means that this tool gave no pages, whether it did not start, failed, ran too long or
// was cancelled; the caller then goes on to its next way.
std::optional<std::vector<fs::path>> run_tool(const std::vector<std::string>& argv, const fs::path& folder,
                                              const std::optional<RenderProgress>& progress) {
    auto child = platform::Child::start({.argv = argv});
    if (!child) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + TOOL_DEADLINE;
    std::optional<int> status;
    while (!(status = child->try_wait())) {
        if ((progress && progress->stop.stop_requested()) || std::chrono::steady_clock::now() > deadline) {
            // The whole group is killed so that processes started by the tool end too, and the
            // wait then collects the child.
            child->kill_group();
            child->wait();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    auto pages = list_rendered_pages(folder);
    if (pages.empty()) return std::nullopt;
    // The tool reports no page by page progress, so the steps are told in one go once it has
    // finished.
    for (std::size_t k = 1; k <= pages.size(); ++k) emit_render_progress(progress, k, pages.size());
    return pages;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> ocr_render_size(double w, double h) {
    w = std::max(w, 1.0);
    h = std::max(h, 1.0);
    // Aims at 3000 pixels for the longer side but never shrinks a page nor enlarges it more than
    // 2.5 times: 2000 × 1500 gives 3000 × 2250, while 800 × 1000 stops at 2000 × 2500.
    const double scale = std::clamp(3000.0 / std::max(w, h), 1.0, 2.5);
    auto side = [](double v) {
        return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0));
    };
    return {side(w * scale), side(h * scale)};
}

std::vector<std::string> refused_page_notes(const fs::path& folder) {
    std::vector<std::string> out;
    auto text = read_whole_file(folder / std::string(REFUSED_FILE));
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // A last line without a newline ends at the end of the text, and the second bound keeps
        // the step over the newline from passing it.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || !core::is_valid_utf8(line)) continue;
        out.push_back(fmt::format("第 {} 页未渲染，按空白页处理：{}。", line.substr(0, tab), line.substr(tab + 1)));
    }
    return out;
}

std::vector<fs::path> list_rendered_pages(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return out;
    // A read error while walking ends the loop and keeps what was found so far; a folder that
    // cannot be opened gives an empty list.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && core::equals_ignore_ascii_case(std::string_view(name).substr(dot + 1), "png")) {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return out;
}

std::optional<std::uint64_t> pdf_page_count(const fs::path& pdf) {
    auto doc = platform::PdfPages::open(executable_dir().value_or(fs::path()), pdf);
    if (!doc || doc->locked() || doc->pages() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(doc->pages());
}

std::optional<fs::path> find_pdf_tool(std::string_view first, std::string_view second) {
    auto try_in = [&](const fs::path& dir) -> std::optional<fs::path> {
        // Both names are tried in one folder before the next folder, so the second name in an
        // earlier folder wins over the first name in a later one.
        for (std::string_view name : {first, second}) {
            fs::path p = dir / std::string(name);
            if (is_plain_file(p)) return p;
        }
        return std::nullopt;
    };
    // The program's own folders, then the system's: never "data" beside the
    // program, which is the data folder of a portable installation, nor a
    // folder named relative to wherever the program was started.
    if (auto dir = executable_dir()) {
        for (const fs::path& d : {*dir, *dir / "tools", *dir / "pdf"}) {
            if (auto p = try_in(d)) return p;
        }
    }
    const char* path = std::getenv("PATH");
    if (!path || !core::is_valid_utf8(path)) return std::nullopt;
    for (const fs::path& dir : platform::absolute_path_folders(path)) {
        if (auto p = try_in(dir)) return p;
    }
    return std::nullopt;
}

core::Result<std::vector<fs::path>> render_pdf_pages(const fs::path& pdf, const fs::path& folder,
                                                     std::optional<std::uint64_t> page_limit,
                                                     const std::optional<RenderProgress>& progress) {
    const std::uint64_t limit = std::min(page_limit.value_or(MAX_OCR_PAGES), MAX_OCR_PAGES);
    // Removed before anything is drawn, so that notes from an earlier rendering into this folder
    // are not told for this one.
    remove_quietly(folder / std::string(REFUSED_FILE));
    std::optional<core::Result<std::vector<fs::path>>> first;
    std::vector<RefusedPage> refused;
    // An exception from the first renderer is treated like a failure, so the fallbacks below still
    // get their turn.
    try {
        first = render_with_poppler(pdf, folder, limit, progress, refused);
    } catch (...) {
        first.reset();
    }
    if (first && *first) {
        // Written only when poppler's pages are used, since the refusals say nothing about pages
        // drawn by a fallback.
        write_refused(folder, refused);
        return std::move(**first);
    }
    // A cancelled rendering also arrives here as a failure and must not set off the outside tools.
    if (progress && progress->stop.stop_requested()) return core::fail("已取消");
    // Poppler's own reason is kept, because it opens the final message if every fallback fails
    // too.
    const std::string message = first ? first->error() : std::string("PDF 页面渲染线程异常退出");
    std::error_code ec;
    fs::create_directories(folder, ec);

    if (auto mutool = find_pdf_tool("mutool.exe", "mutool")) {
        std::vector<std::string> argv = {mutool->string(), "draw", "-q", "-r", "200", "-o",
                                         (folder / "page_%04d.png").string(), pdf.string(),
                                         fmt::format("1-{}", limit)};
        if (auto pages = run_tool(argv, folder, progress)) return std::move(*pages);
    }
    if (auto pdftoppm = find_pdf_tool("pdftoppm.exe", "pdftoppm")) {
        std::vector<std::string> argv = {pdftoppm->string(), "-png", "-r", "200", "-f", "1", "-l",
                                         std::to_string(limit), pdf.string(), (folder / "page").string()};
        if (auto pages = run_tool(argv, folder, progress)) return std::move(*pages);
    }
    if (auto bytes = store::read_picked_file(pdf.string(), store::MAX_PICKED_FILE_BYTES)) {
        auto images = core::extract_pdf_images(*bytes);
        if (images && !images->empty()) {
            fs::create_directories(folder, ec);
            // Each embedded image counts as one page, and the page limit applies to images here.
            const std::size_t kept = std::min<std::size_t>(images->size(), limit);
            std::vector<fs::path> out;
            bool ok = true;
            for (std::size_t i = 0; i < kept && ok; ++i) {
                const auto& img = (*images)[i];
                // The images keep their own format, so these names may not end in .png; an unknown
                // format is stored as jpg.
                const fs::path target =
                    folder / fmt::format("page_{:04}.{}", i + 1, img.ext.empty() ? std::string("jpg") : img.ext);
                ok = write_whole_file(target, img.bytes) == 0;
                if (ok) {
                    out.push_back(target);
                    emit_render_progress(progress, i + 1, kept);
                }
            }
            // One failed write discards the whole list, so that a document with missing pages is
            // never returned as complete.
            if (ok) return out;
        }
    }
    return core::fail(message +
                      "（内置 PDF 组件未能渲染该文件，且未检测到 mutool / pdftoppm，也未能从该 PDF 直接提取扫描图像；"
                      "可安装 mupdf-tools 或 poppler-utils 后重试）");
}

}  // namespace kordo::app
