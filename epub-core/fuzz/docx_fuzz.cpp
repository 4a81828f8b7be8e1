// The DOCX reader: the archive, relationships, styles, document and pictures.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "epub-core/fuzz/fuzz_check.hpp"
#include "epub-core/src/import/docx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kordo::core::fuzz::check(kordo::core::read_docx(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
}
