// The comic reader: a ZIP archive of pages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "epub-core/fuzz/fuzz_check.hpp"
#include "epub-core/src/import/comic_reader.hpp"

// A failed read is fine if it carries a message; check() aborts on an empty one, a script link or
// stray cover index.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kordo::core::fuzz::check(kordo::core::read_comic(bytes, "/nonexistent/kordo-fuzz/comic.zip"));
    return 0;
}
