// Shrinking a large CJK font (the first face of Noto Sans CJK, about 16 MB as
// a collection) to the 3,000 most common characters of a novel, as the EPUB
// export does when it embeds a font. "source_kb" and "subset_kb" give the
// sizes before and after.

#include <benchmark/benchmark.h>

#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/font.hpp"

namespace {

void BM_SubsetCjkFont(benchmark::State& state) {
    auto font = kordo::core::read_file_bytes("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
    if (!font) {
        state.SkipWithError("NotoSansCJK-Regular.ttc is not installed");
        return;
    }
    // 3,000 ideographs from the start of the common block.
    kordo::core::CharSet chars;
    for (char32_t c = 0x4E00; chars.size() < 3000; c += 3) chars.insert(c);
    std::size_t out = 0;
    for (auto _ : state) {
        auto subset = kordo::core::subset_font(*font, chars);
        if (!subset) {
            state.SkipWithError(subset.error().c_str());
            return;
        }
        out = subset->size();
        benchmark::DoNotOptimize(subset->data());
    }
    state.counters["source_kb"] = static_cast<double>(font->size() / 1024);
    state.counters["subset_kb"] = static_cast<double>(out / 1024);
}
BENCHMARK(BM_SubsetCjkFont)->Unit(benchmark::kMillisecond);

}  // namespace
