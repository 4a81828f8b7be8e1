#pragma once
// Rendering PDF pages in process through poppler, which lives in a module of
// its own (kordo-pdf-pages.so beside the executable) so that only a run that
// renders pages loads poppler and the libraries under it. Without the module
// the renderer is simply not available.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kordo::platform {

inline constexpr const char* kPdfPagesModuleFile = "kordo-pdf-pages.so";

struct RenderedPage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows without padding
};

class PdfPages {
public:
    // Opens `pdf` through the module in `module_dir`; none when the module or
    // the document cannot be opened.
    static std::unique_ptr<PdfPages> open(const std::filesystem::path& module_dir, const std::filesystem::path& pdf);
    ~PdfPages();
    PdfPages(const PdfPages&) = delete;
    PdfPages& operator=(const PdfPages&) = delete;

    int pages() const { return pages_; }
    bool locked() const { return locked_; }
    // Width and height in points; none for a page that cannot be read.
    std::optional<std::pair<double, double>> page_size(int index) const;
    std::optional<RenderedPage> render(int index, double dpi) const;

private:
    PdfPages() = default;
    void* doc_ = nullptr;
    int pages_ = 0;
    bool locked_ = false;
};

}  // namespace kordo::platform

// The module's functions (C linkage, looked up by name).
extern "C" {
using KordoPdfOpen = void* (*)(const char* path, int* pages, int* locked);
using KordoPdfPageSize = int (*)(void* doc, int index, double* width_pt, double* height_pt);
// Tightly packed RGB, allocated with malloc; freed with KordoPdfFree.
using KordoPdfRender = int (*)(void* doc, int index, double dpi, unsigned char** rgb, int* width, int* height);
using KordoPdfFree = void (*)(void* p);
using KordoPdfClose = void (*)(void* doc);
}
