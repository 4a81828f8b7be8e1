// The HTML road: the reader (decoding, flattening, the parser, the selector
// queries, the serialiser) and the sanitiser on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "epub-core/fuzz/fuzz_check.hpp"
#include "epub-core/src/import/html_reader.hpp"
#include "epub-core/src/xhtml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kordo::core;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    fuzz::check(read_html("/nonexistent/kordo-fuzz/page.html", bytes));
    fuzz::check_links(sanitize_xhtml(bytes));
    return 0;
}
