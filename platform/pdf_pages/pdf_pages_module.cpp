// kordo-pdf-pages.so: poppler behind a small C interface, opened only by runs
// that render PDF pages.

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/src/pdf_pages.hpp"

namespace {

// Replaces poppler's default handler, which prints its complaints about a document to stderr.
void quiet(const std::string&, void*) {}

}  // namespace

extern "C" {

// Answers a document that the caller owns and must give to kordo_pdf_close, or null on failure,
// when pages and locked are left unset.
__attribute__((visibility("default"))) void* kordo_pdf_open(const char* path, int* pages, int* locked) {
    // No C++ exception may cross the C interface, so each one becomes a plain failure value.
    try {
        poppler::set_debug_error_function(quiet, nullptr);
        std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
        if (!doc) return nullptr;
        *locked = doc->is_locked() ? 1 : 0;
        *pages = doc->pages();
        return doc.release();
    } catch (...) {
        return nullptr;
    }
}

// Answers 0 on success and 1 on failure. Pages count from 0, and sizes are in points, 72 to the
// inch.
__attribute__((visibility("default"))) int kordo_pdf_page_size(void* doc, int index, double* width_pt,
                                                               double* height_pt) {
    try {
        std::unique_ptr<poppler::page> page(static_cast<poppler::document*>(doc)->create_page(index));
        if (!page) return 1;
        const poppler::rectf rect = page->page_rect();
        *width_pt = rect.width();
        *height_pt = rect.height();
        return 0;
    } catch (...) {
        return 1;
    }
}

__attribute__((visibility("default"))) int kordo_pdf_render(void* doc, int index, double dpi, unsigned char** rgb,
                                                            int* width, int* height) {
    try {
        std::unique_ptr<poppler::page> page(static_cast<poppler::document*>(doc)->create_page(index));
        if (!page) return 1;
        poppler::page_renderer renderer;
        renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
        renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
        // The copy below relies on 3 bytes per pixel.
        renderer.set_image_format(poppler::image::format_rgb24);
        poppler::image img = renderer.render_page(page.get(), dpi, dpi);
        if (!img.is_valid() || img.width() <= 0 || img.height() <= 0) return 1;
        const auto w = static_cast<std::size_t>(img.width());
        const auto h = static_cast<std::size_t>(img.height());
        // Plain malloc memory, because the buffer passes to the caller, who returns it through
        // kordo_pdf_free.
        auto* out = static_cast<unsigned char*>(std::malloc(w * h * 3));
        if (out == nullptr) return 1;
        const char* data = img.const_data();
        const auto stride = static_cast<std::size_t>(img.bytes_per_row());
        // Rows in the image may be padded, so they are copied one by one into a buffer without
        // gaps. At a width of 5, row 2 starts at byte 30 of the output but at 2 * stride in the
        // image.
        for (std::size_t y = 0; y < h; ++y) std::memcpy(out + y * w * 3, data + y * stride, w * 3);
        *rgb = out;
        *width = img.width();
        *height = img.height();
        return 0;
    } catch (...) {
        return 1;
    }
}

__attribute__((visibility("default"))) void kordo_pdf_free(void* p) { std::free(p); }

// The cast restores the real type, which delete needs to run the destructor; null is accepted.
__attribute__((visibility("default"))) void kordo_pdf_close(void* doc) { delete static_cast<poppler::document*>(doc); }

}  // extern "C"
