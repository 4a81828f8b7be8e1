// The EPUB reader: the archive, container, package, navigation and chapters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "epub-core/fuzz/fuzz_check.hpp"
#include "epub-core/src/import/epub_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kordo::core::fuzz::check(kordo::core::read_epub(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
}
