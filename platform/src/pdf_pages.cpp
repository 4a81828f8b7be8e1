/*
 * Reads PDF pages through a module loaded at run time, whose C functions sit in one table shared
 * by the whole process. Opening a document loads the table and keeps the module's handle in the
 * object; the other methods pass that handle back to the module, and the destructor closes it.
 */
#include "platform/src/pdf_pages.hpp"

#include <dlfcn.h>

#include <mutex>

namespace kordo::platform {

namespace {

struct Api {
    KordoPdfOpen open = nullptr;
    KordoPdfPageSize page_size = nullptr;
    KordoPdfRender render = nullptr;
    KordoPdfFree free = nullptr;
    KordoPdfClose close = nullptr;
};

// Loaded once; null when the module is missing or incomplete.
const Api* api(const std::filesystem::path& dir) {
    static std::once_flag once;
    static Api loaded;
    static bool ok = false;
    // Only the first caller's folder counts: later calls get the same outcome, a failure included,
    // whatever `dir` they pass.
    std::call_once(once, [&] {
        void* lib = ::dlopen((dir / kPdfPagesModuleFile).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return;
        loaded.open = reinterpret_cast<KordoPdfOpen>(::dlsym(lib, "kordo_pdf_open"));
        loaded.page_size = reinterpret_cast<KordoPdfPageSize>(::dlsym(lib, "kordo_pdf_page_size"));
        loaded.render = reinterpret_cast<KordoPdfRender>(::dlsym(lib, "kordo_pdf_render"));
        loaded.free = reinterpret_cast<KordoPdfFree>(::dlsym(lib, "kordo_pdf_free"));
        loaded.close = reinterpret_cast<KordoPdfClose>(::dlsym(lib, "kordo_pdf_close"));
        ok = loaded.open && loaded.page_size && loaded.render && loaded.free && loaded.close;
    });
    return ok ? &loaded : nullptr;
}

// For use once a document is open: the load has then succeeded, so the empty folder is ignored and
// the result is not null.
const Api* loaded_api() { return api({}); }

}  // namespace

std::unique_ptr<PdfPages> PdfPages::open(const std::filesystem::path& module_dir, const std::filesystem::path& pdf) {
    const Api* a = api(module_dir);
    if (a == nullptr) return nullptr;
    int pages = 0;
    int locked = 0;
    void* doc = a->open(pdf.c_str(), &pages, &locked);
    if (doc == nullptr) return nullptr;
    std::unique_ptr<PdfPages> p(new PdfPages);
    p->doc_ = doc;
    p->pages_ = pages;
    p->locked_ = locked != 0;
    return p;
}

PdfPages::~PdfPages() {
    if (doc_ != nullptr) loaded_api()->close(doc_);
}

std::optional<std::pair<double, double>> PdfPages::page_size(int index) const {
    double w = 0;
    double h = 0;
    if (loaded_api()->page_size(doc_, index, &w, &h) != 0) return std::nullopt;
    return std::pair{w, h};
}

std::optional<RenderedPage> PdfPages::render(int index, double dpi) const {
    const Api* a = loaded_api();
    unsigned char* rgb = nullptr;
    int w = 0;
    int h = 0;
    if (a->render(doc_, index, dpi, &rgb, &w, &h) != 0 || rgb == nullptr || w <= 0 || h <= 0) {
        // The module may have handed out a buffer even though the result is unusable, so it is
        // given back first.
        if (rgb) a->free(rgb);
        return std::nullopt;
    }
    RenderedPage page{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
    // Three bytes a pixel with no padding between rows: 100 by 50 pixels copy 15,000 bytes.
    // Widening before multiplying keeps large pages from overflowing int.
    page.rgb.assign(rgb, rgb + std::size_t(w) * std::size_t(h) * 3);
    a->free(rgb);
    return page;
}

}  // namespace kordo::platform
