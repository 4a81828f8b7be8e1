#include "src/commands/ocr/ocr_render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_images.hpp"
#include "epub-store/src/files.hpp"
#include "platform/src/child_process.hpp"
#include "platform/src/pdf_pages.hpp"
#include "src/app/exe_path.hpp"
#include "src/commands/ocr/ocr_cache.hpp"
#include "src/commands/ocr/ocr_files.hpp"
#include "src/commands/ocr/ocr_png.hpp"
#include "src/commands/tasks.hpp"

namespace kordo::app {

namespace {

// An outside renderer that runs longer than this is killed.
constexpr std::chrono::minutes TOOL_DEADLINE{20};
// No rendered page holds more pixels than this.
constexpr double MAX_PAGE_PIXELS = 40e6;

void emit_render_progress(const std::optional<RenderProgress>& target, std::uint64_t k, std::uint64_t n) {
    if (!target) return;
    emit_progress({target->task_id, "render", k, n, fmt::format("正在渲染扫描页面（第 {}/{} 页）…", k, n)});
}

std::string page_png_name(std::uint64_t k) { return fmt::format("page_{:04}.png", k); }

core::Result<std::vector<fs::path>> render_with_poppler(const fs::path& pdf, const fs::path& folder,
                                                        std::uint64_t limit,
                                                        const std::optional<RenderProgress>& progress) {
    auto doc = platform::PdfPages::open(executable_dir().value_or(fs::path()), pdf);
    if (!doc) return core::fail("加载 PDF 文档失败：无法打开或解析该文件");
    if (doc->locked()) return core::fail("解析 PDF 文档失败：文件已加密");
    const int pages = doc->pages();
    if (pages < 0) return core::fail("获取 PDF 页数失败：页数无效");
    const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(pages), limit);
    if (!is_folder(folder)) return core::fail("打开临时输出目录失败：目录不存在");
    std::vector<fs::path> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t k = i + 1;
        if (progress && progress->stop.stop_requested()) return core::fail("已取消");
        const auto size = doc->page_size(static_cast<int>(i));
        if (!size) return core::fail(fmt::format("读取第 {} 页失败：页面无效", k));
        const double w_dip = std::max(1.0, size->first * 96.0 / 72.0);
        const double h_dip = std::max(1.0, size->second * 96.0 / 72.0);
        auto [dw, dh] = ocr_render_size(w_dip, h_dip);
        double dpi = 96.0 * static_cast<double>(dw) / w_dip;
        const double pixels = static_cast<double>(dw) * static_cast<double>(dh);
        if (pixels > MAX_PAGE_PIXELS) dpi *= std::sqrt(MAX_PAGE_PIXELS / pixels);
        auto img = doc->render(static_cast<int>(i), dpi);
        if (!img) return core::fail(fmt::format("渲染第 {} 页失败：无法生成页面图像", k));
        const std::uint32_t width = img->width;
        const std::uint32_t height = img->height;
        const std::vector<std::uint8_t>& rgb = img->rgb;
        auto png = encode_page_png(width, height, rgb);
        if (!png) return core::fail(fmt::format("渲染第 {} 页失败：PNG 编码失败", k));
        const fs::path target = folder / page_png_name(k);
        if (write_whole_file(target, *png) != 0) return core::fail("创建临时 PNG 失败：无法写入页面图像");
        out.push_back(target);
        emit_render_progress(progress, k, count);
    }
    return out;
}

std::optional<std::vector<fs::path>> run_tool(const std::vector<std::string>& argv, const fs::path& folder,
                                              const std::optional<RenderProgress>& progress) {
    auto code = platform::run_to_end(argv, TOOL_DEADLINE);
    if (!code || *code != 0) return std::nullopt;
    auto pages = list_rendered_pages(folder);
    if (pages.empty()) return std::nullopt;
    for (std::size_t k = 1; k <= pages.size(); ++k) emit_render_progress(progress, k, pages.size());
    return pages;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> ocr_render_size(double w, double h) {
    w = std::max(w, 1.0);
    h = std::max(h, 1.0);
    const double scale = std::clamp(3000.0 / std::max(w, h), 1.0, 2.5);
    auto side = [](double v) {
        return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0));
    };
    return {side(w * scale), side(h * scale)};
}

std::vector<fs::path> list_rendered_pages(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return out;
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
        for (std::string_view name : {first, second}) {
            fs::path p = dir / std::string(name);
            if (is_plain_file(p)) return p;
        }
        return std::nullopt;
    };
    if (auto dir = executable_dir()) {
        for (const fs::path& d : {*dir, *dir / "tools", *dir / "pdf", *dir / "data" / "ocr"}) {
            if (auto p = try_in(d)) return p;
        }
    }
    const char* path = std::getenv("PATH");
    if (!path || !core::is_valid_utf8(path)) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);
        if (!part.empty()) {
            if (auto p = try_in(fs::path(std::string(part)))) return p;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

core::Result<std::vector<fs::path>> render_pdf_pages(const fs::path& pdf, const fs::path& folder,
                                                     std::optional<std::uint64_t> page_limit,
                                                     const std::optional<RenderProgress>& progress) {
    const std::uint64_t limit = std::min(page_limit.value_or(MAX_OCR_PAGES), MAX_OCR_PAGES);
    std::optional<core::Result<std::vector<fs::path>>> first;
    auto render = [&] {
        try {
            first = render_with_poppler(pdf, folder, limit, progress);
        } catch (...) {
            first.reset();
        }
    };
    try {
        std::thread worker(render);
        worker.join();
    } catch (const std::system_error&) {
        render();  // no room for a thread: the pages are rendered here
    }
    if (first && *first) return std::move(**first);
    if (progress && progress->stop.stop_requested()) return core::fail("已取消");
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
            const std::size_t kept = std::min<std::size_t>(images->size(), limit);
            std::vector<fs::path> out;
            bool ok = true;
            for (std::size_t i = 0; i < kept && ok; ++i) {
                const auto& img = (*images)[i];
                const fs::path target =
                    folder / fmt::format("page_{:04}.{}", i + 1, img.ext.empty() ? std::string("jpg") : img.ext);
                ok = write_whole_file(target, img.bytes) == 0;
                if (ok) {
                    out.push_back(target);
                    emit_render_progress(progress, i + 1, kept);
                }
            }
            if (ok) return out;
        }
    }
    return core::fail(message +
                      "（内置 PDF 组件未能渲染该文件，且未检测到 mutool / pdftoppm，也未能从该 PDF 直接提取扫描图像；"
                      "可安装 mupdf-tools 或 poppler-utils 后重试）");
}

}  // namespace kordo::app
