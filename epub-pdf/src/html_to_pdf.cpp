/*
 * Renders a print page to PDF bytes in a browser of its own and puts them in the target file.
 * html_to_pdf prepares the folder, calls render_pdf, and replaces the target only once the whole
 * PDF is in memory, so a failed or stopped rendering leaves an existing file as it was. render_pdf
 * makes the private folder, then the browser in it, loads the page and prints it, in that order,
 * under one set of limits.
 */
#include "epub-pdf/src/html_to_pdf.hpp"

#include <fmt/format.h>

#include <system_error>

#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/replacing_file.hpp"
#include "epub-pdf/src/browser.hpp"

namespace kordo::pdf {

namespace fs = std::filesystem;
using nlohmann::json;

json export_print_params() {
    return json::parse(
        R"({"paperWidth":8.268,"paperHeight":11.693,"marginTop":0.709,"marginBottom":0.709,"marginLeft":0.63,"marginRight":0.63,"printBackground":true,"preferCSSPageSize":true})");
}

// Recognised by its wording, as call passes a DevTools failure on as text only.
bool is_page_range_failure(std::string_view failure) { return failure.find("Page range") != std::string_view::npos; }

std::optional<std::size_t> pdf_page_count(std::string_view pdf) {
    // The root of the page tree counts every page; other nodes count fewer.
    std::optional<std::size_t> most;
    // Scans the raw bytes without parsing the PDF: "/Count 5" and "/Count 12" give 12. With no
    // readable number the result stays empty, which is different from zero pages.
    for (std::size_t at = pdf.find("/Count"); at != std::string_view::npos; at = pdf.find("/Count", at + 6)) {
        std::size_t p = at + 6;
        while (p < pdf.size() && (pdf[p] == ' ' || pdf[p] == '\n' || pdf[p] == '\r')) ++p;
        // At most nine digits are taken, so the number cannot overflow.
        std::size_t n = 0;
        const std::size_t digits = p;
        while (p < pdf.size() && p - digits < 9 && pdf[p] >= '0' && pdf[p] <= '9') n = n * 10 + static_cast<std::size_t>(pdf[p++] - '0');
        if (p > digits && (!most || n > *most)) most = n;
    }
    return most;
}

std::expected<std::string, std::string> render_pdf(const std::string& html, const json& print_params,
                                                   const JobLimits& limits, std::optional<std::size_t>* pages) {
    // Declared before the browser, so it outlives it on every return.
    auto folder = TempFolder::create();
    if (!folder) return std::unexpected(folder.error());
    std::expected<std::string, std::string> out = std::unexpected(std::string());
    {
        // The browser ends (its group killed) before its folder is removed.
        auto browser = Browser::open(folder->path(), limits);
        if (!browser) return std::unexpected(browser.error());
        if (auto loaded = (*browser)->load_document(html, "等待页面加载"); !loaded) {
            return std::unexpected(loaded.error());
        }
        auto printed = (*browser)->page_call("Page.printToPDF", print_params, "等待 PDF 输出");
        // Only a caller that passed pages and asked for a range gets here. The second printing
        // serves the count alone: if it fails, *pages stays as it was, and the first failure is
        // returned either way.
        if (!printed && pages && is_page_range_failure(printed.error()) && print_params.contains("pageRanges")) {
            // The whole document, to say how many pages there are.
            json whole = print_params;
            whole.erase("pageRanges");
            if (auto all = (*browser)->page_call("Page.printToPDF", whole, "等待 PDF 输出")) {
                if (auto bytes = pdf_bytes_of(*all)) *pages = pdf_page_count(*bytes);
            }
        }
        if (!printed) return std::unexpected(printed.error());
        out = pdf_bytes_of(*printed);
    }
    return out;
}

std::expected<PdfJobOutput, std::string> html_to_pdf(const std::string& html, const fs::path& out,
                                                     std::stop_token stop) {
    if (out.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(out.parent_path(), ec);
        if (ec) {
            return std::unexpected(
                fmt::format("无法创建 PDF 输出目录 {}：{}", out.parent_path().string(), core::os_error_text(ec.value())));
        }
    }
    // The job's clock starts here, with a budget that grows with the size of the page.
    auto bytes = render_pdf(html, export_print_params(), job_limits(html.size(), stop));
    if (!bytes) return std::unexpected(bytes.error());
    // A stop that comes after the printing is still honoured, before the target is touched.
    if (stop.stop_requested()) return std::unexpected(std::string(JOB_STOPPED));
    if (auto w = core::replace_file(out, *bytes); !w) {
        return std::unexpected(fmt::format("写入 PDF 文件 {} 失败：{}", out.string(), core::os_error_text(w.error())));
    }
    std::error_code ec;
    // The size is read back from the disk, so the result reports the file as it stands there.
    const auto size = fs::file_size(out, ec);
    if (ec) return std::unexpected(fmt::format("PDF 没有生成（{}）：{}", out.string(), core::os_error_text(ec.value())));
    if (size == 0) return std::unexpected(fmt::format("生成的 PDF 是空文件：{}", out.string()));
    return PdfJobOutput{out.string(), {}, size};
}

}  // namespace kordo::pdf
