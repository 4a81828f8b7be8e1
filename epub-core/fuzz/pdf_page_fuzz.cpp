// The OCR road's check of a PDF's pages before they go to the renderer: the
// pictures each page draws, through inherited resources and nested forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "epub-core/fuzz/fuzz_check.hpp"
#include "epub-core/src/import/pdf_page_pictures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t last = 0;
    bool first = true;
    for (const auto& refusal : kordo::core::pdf_refused_pages(bytes)) {
        if (refusal.reason.empty()) kordo::core::fuzz::broken("a refused page without its reason", "");
        if (!first && refusal.page <= last) kordo::core::fuzz::broken("refused pages out of order", "");
        last = refusal.page;
        first = false;
    }
    return 0;
}
