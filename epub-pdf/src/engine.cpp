/*
 * Builds the print page of a book, has a worker thread turn it into a PDF through the browser, and
 * writes a text-only PDF itself when that fails. A worker that cannot start, a timeout and a
 * failed job all lead to the text writer, with the reason put in a warning. A stop is the
 * exception: it ends the export without the fallback. Warnings gathered on the way go out with
 * whichever result is returned.
 */
#include "epub-pdf/src/engine.hpp"

#include <fmt/format.h>

#include "epub-pdf/src/browser.hpp"
#include "epub-pdf/src/text_pdf.hpp"
#include "epub-pdf/src/worker.hpp"

namespace kordo::pdf {

namespace fs = std::filesystem;

std::expected<PdfJobOutput, std::string> export_pdf_file(const core::EpubBook& book,
                                                         const std::vector<core::EpubChapter>& chapters,
                                                         const core::Typography& typography,
                                                         const std::optional<PrintCover>& cover,
                                                         const PrintImages& pictures, const fs::path& out,
                                                         const PdfExportControl& control) {
    std::string html = build_print_html(book, chapters, typography, cover, PrintLayout{}, pictures);
    std::vector<std::string> warnings;
    ImageCounts images;
    for (const auto& c : chapters) {
        const ImageCounts n = count_images(c.content_html, pictures);
        images.shown += n.shown;
        images.missing += n.missing;
    }
    if (images.missing != 0) {
        warnings.push_back(
            fmt::format("正文中有 {} 处图片在书中找不到，已用「[图片：文件名]」占位代替。", images.missing));
    }

    using Reply = std::expected<PdfJobOutput, std::string>;
    std::string start_error;
    if (control.stop.stop_requested()) return std::unexpected(std::string(PDF_STOPPED));
    if (control.printing) control.printing();
    const auto started = Clock::now();
    // Must be taken before html is moved into the job below. Only the budget is used, as the
    // expected time shown to the caller; html_to_pdf works out the job's real limits.
    const auto expected = job_limits(html.size()).budget;
    const std::function<void()> tick = [&] {
        if (control.laying_out) control.laying_out(Clock::now() - started, expected);
    };
    // The job sees the same stop, and ends at once: its browser is killed and
    // the file is not written.
    auto [end, reply] = run_on_worker<Reply>(
        PDF_EXPORT_THREAD, CALLER_WAIT,
        [html = std::move(html), out, stop = control.stop] {
            // The job holds the page, the path and the stop token as its own values, so it refers
            // to nothing in this function's frame.
            return html_to_pdf(html, out, stop);
        },
        &start_error, control.stop, tick);
    std::string reason;
    if (end == WaitEnd::Stopped) {
        return std::unexpected(std::string(PDF_STOPPED));
    } else if (end == WaitEnd::StartFailed) {
        reason = "无法启动 PDF 打印线程：" + start_error;
    } else if (end == WaitEnd::TimedOut) {
        // CALLER_WAIT is 30 minutes plus 60 s, so this says 31.
        reason = fmt::format("PDF 导出超时（超过 {} 分钟仍未完成），用于排版的 Chromium 浏览器没有响应。",
                             std::chrono::duration_cast<std::chrono::minutes>(CALLER_WAIT).count());
    } else if (*reply) {
        PdfJobOutput done = std::move(**reply);
        // The warnings about the book's text come first, the job's own after them.
        warnings.insert(warnings.end(), done.warnings.begin(), done.warnings.end());
        done.warnings = std::move(warnings);
        return done;
    } else {
        reason = reply->error();
    }
    // A stop may arrive just as the job fails for another reason; the text writer must not then
    // produce a file.
    if (control.stop.stop_requested()) return std::unexpected(std::string(PDF_STOPPED));
    auto written = write_text_pdf(book, chapters, out);
    if (!written) return std::unexpected(written.error());
    warnings.push_back(
        fmt::format("本机 Chromium 浏览器无法排版 PDF（{}），已自动切换为内置 PDF 引擎导出（只含文字）。", reason));
    // The text-only writer draws no picture: the user must hear what the file lacks.
    const bool has_cover = cover && !cover->bytes.empty();
    // Pictures not found in the book were reported above and are not counted again: 3 shown and a
    // cover give 4.
    if (const std::size_t left_out = images.shown + (has_cover ? 1 : 0); left_out != 0) {
        warnings.push_back(fmt::format("内置 PDF 引擎只输出文字：书中的 {} 张图片{}未写入此 PDF。", left_out,
                                       has_cover ? "（含封面）" : ""));
    }
    return PdfJobOutput{out.string(), std::move(warnings), *written, true};
}

}  // namespace kordo::pdf
