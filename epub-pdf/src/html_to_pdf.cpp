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

std::expected<std::string, std::string> render_pdf(const std::string& html, const json& print_params,
                                                   const fs::path& profile_parent) {
    const auto deadline = Clock::now() + JOB_BUDGET;
    auto folder = TempFolder::create(profile_parent);
    if (!folder) return std::unexpected(folder.error());
    std::expected<std::string, std::string> out = std::unexpected(std::string());
    {
        // The browser ends (its group killed) before its folder is removed.
        auto browser = Browser::open(folder->path(), deadline);
        if (!browser) return std::unexpected(browser.error());
        if (auto loaded = (*browser)->load_document(html, "等待页面加载"); !loaded) {
            return std::unexpected(loaded.error());
        }
        auto printed = (*browser)->page_call("Page.printToPDF", print_params, "等待 PDF 输出");
        if (!printed) return std::unexpected(printed.error());
        out = pdf_bytes_of(*printed);
    }
    return out;
}

std::expected<PdfJobOutput, std::string> html_to_pdf(const std::string& html, const fs::path& out,
                                                     const fs::path& profile_parent, std::stop_token stop) {
    if (out.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(out.parent_path(), ec);
        if (ec) {
            return std::unexpected(
                fmt::format("无法创建 PDF 输出目录 {}：{}", out.parent_path().string(), core::os_error_text(ec.value())));
        }
    }
    auto bytes = render_pdf(html, export_print_params(), profile_parent);
    if (!bytes) return std::unexpected(bytes.error());
    if (stop.stop_requested()) return std::unexpected(std::string("已取消"));
    if (auto w = core::replace_file(out, *bytes); !w) {
        return std::unexpected(fmt::format("写入 PDF 文件 {} 失败：{}", out.string(), core::os_error_text(w.error())));
    }
    std::error_code ec;
    const auto size = fs::file_size(out, ec);
    if (ec) return std::unexpected(fmt::format("PDF 没有生成（{}）：{}", out.string(), core::os_error_text(ec.value())));
    if (size == 0) return std::unexpected(fmt::format("生成的 PDF 是空文件：{}", out.string()));
    return PdfJobOutput{out.string(), {}, size};
}

}  // namespace kordo::pdf
