// The PDF text-layer reader (objects, streams, fonts and page text) and the
// pictures of a scanned PDF.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "epub-core/fuzz/fuzz_check.hpp"
#include "epub-core/src/import/pdf_images.hpp"
#include "epub-core/src/import/pdf_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kordo::core::fuzz::check(kordo::core::read_pdf_text(bytes, "/nonexistent/kordo-fuzz/book.pdf"));
    // The pictures of a scan, through every filter and colour space.
    (void)kordo::core::extract_pdf_images(bytes);
    return 0;
}
