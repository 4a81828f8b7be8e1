// decode_text_auto on 10 MB of generated text: GBK (through the detector) and
// UTF-8. Besides the speed, "heap_per_input" reports the peak heap the call
// takes, as a multiple of the input size.

#include <benchmark/benchmark.h>

#include <string>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "bench/peak_heap.hpp"
#include "epub-core/src/decode.hpp"

namespace {

// A floor, not an exact size: the builders append whole passages until they reach it, so the text
// overshoots by less than one passage and never ends inside a multi-byte character.
constexpr std::size_t TARGET = 10 * 1000 * 1000;

const std::string PASSAGE =
    "第一章 风雪夜归人\n"
    "　　这是一个寒冷的冬天，北风呼啸着穿过山谷。我们走在回家的路上，天色已经暗了下来。"
    "远处的村庄里亮起了点点灯火，让人感到温暖。母亲站在门口等着我们，她说饭已经做好了。"
    "我们围坐在火炉旁边，一边吃饭一边说着这一年发生的事情。父亲讲起了他年轻时的经历，"
    "那时候的生活虽然艰苦，但是大家都很快乐。“明天还要早起。”他说，“2024 年的第一场雪来得真早！”\n";

std::string utf8_text() {
    std::string s;
    // The last append starts below TARGET, so one extra passage of room is enough to avoid a
    // reallocation.
    s.reserve(TARGET + PASSAGE.size());
    while (s.size() < TARGET) s += PASSAGE;
    return s;
}

std::string gbk_text() {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(PASSAGE);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("gb18030", &err);
    // GB18030 takes at most four bytes for a character, so four per UTF-16 unit is enough; the
    // resize below then cuts the buffer to the length written.
    std::string one(static_cast<std::size_t>(u.length()) * 4, '\0');
    int32_t n = ucnv_fromUChars(cnv, one.data(), static_cast<int32_t>(one.size()), u.getBuffer(), u.length(), &err);
    ucnv_close(cnv);
    one.resize(static_cast<std::size_t>(n));
    std::string s;
    s.reserve(TARGET + one.size());
    while (s.size() < TARGET) s += one;
    return s;
}

void run(benchmark::State& state, const std::string& input, const char* expected) {
    // Warm the one-time tables, then measure the heap of one call.
    benchmark::DoNotOptimize(kordo::core::decode_text_auto(input.substr(0, 1000)));
    // The input is already on the heap here, so it belongs to the base and is not counted.
    const kordo::bench::PeakHeap peak;
    {
        auto d = kordo::core::decode_text_auto(input);
        // An error set before the timing loop keeps the loop from running, so a wrong guess gives
        // no speed figure.
        if (d.encoding != expected) state.SkipWithError(("decoded as " + d.encoding).c_str());
    }
    double heap = static_cast<double>(peak.bytes()) / static_cast<double>(input.size());

    for (auto _ : state) {
        auto d = kordo::core::decode_text_auto(input);
        benchmark::DoNotOptimize(d.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
    state.counters["heap_per_input"] = heap;
}

void BM_DecodeAutoUtf8(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count;
    // static keeps the text from being rebuilt.
    static const std::string input = utf8_text();
    run(state, input, "utf-8");
}

void BM_DecodeAutoGbk(benchmark::State& state) {
    static const std::string input = gbk_text();
    run(state, input, "gb18030");
}

}  // namespace

BENCHMARK(BM_DecodeAutoUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAutoGbk)->Unit(benchmark::kMillisecond);
