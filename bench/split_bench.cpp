// The automatic split rule on a generated 10 MB Chinese novel: a table of
// contents, 3,000 "第N章" headings with Chinese and Arabic numerals mixed, a
// few volume headings, paragraphs and dialogue. Reports the time per split and
// the peak heap held during one split, as a multiple of the text's size.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include <fmt/format.h>

#include "epub-core/src/split.hpp"

namespace {

// Heap accounting: every allocation carries its size in a header.
std::atomic<std::size_t> g_live{0};
// Highest value g_live has reached; a benchmark resets it to the live count just before a split,
// so the difference afterwards is that split's growth.
std::atomic<std::size_t> g_peak{0};

// The caller's pointer lies 16 bytes into the malloc block. The header needs fewer bytes, but 16
// keeps malloc's alignment up to that size; counted_free must step back by the same amount.
void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    std::size_t live = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this thread has stored its total or
    // another has stored one at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(p) + 16;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - 16;
    g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
    std::free(base);
}

}  // namespace

// These replacements belong together: a block from counted_alloc freed by the plain delete would
// hand free() a pointer 16 bytes into the block. The sized forms ignore their size and use the
// header's.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// Writes 0 to 9999 in Chinese numerals, from the thousands down; higher digits would be dropped.
// 1010 gives 一千零一十: the empty hundreds place sets zero, the tens place writes 零 first, and the
// last zero writes nothing.
std::string chinese_number(int n) {
    static const char* digits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    static const char* units[] = {"", "十", "百", "千"};
    if (n == 0) return digits[0];
    std::string out;
    int parts[4] = {n % 10, n / 10 % 10, n / 100 % 10, n / 1000 % 10};
    bool zero = false;
    for (int i = 3; i >= 0; --i) {
        if (parts[i] == 0) {
            zero = !out.empty();
            continue;
        }
        if (zero) out += digits[0];
        zero = false;
        // A leading ten drops its 一, so 12 is 十二 while 112 is 一百一十二.
        if (!(i == 1 && parts[i] == 1 && out.empty())) out += digits[parts[i]];
        out += units[i];
    }
    return out;
}

// The fixed seed gives the same text on each run of a build. target_bytes is shared among the
// chapter bodies alone; the contents, the headings and the overshoot of each body's last line come
// on top. chapters must not be 0, as it divides the target.
std::string make_novel(std::size_t target_bytes, int chapters) {
    std::mt19937 rng(42);
    const std::string hanzi =
        "的一是了我不人在他有这个上们来到时大地为子中你说生国年着就那和要她出也得里后自以会家可下而过天去能对小多然于心学么之都好看起发当没成只如事把还用第样道想作种开美总从无情己面最女但现前些所同日手又行意动方期它头经长儿回位分爱老因很给名法间斯知世什两次使身者被高已亲其进此话常与活正感";
    std::vector<std::string> chars;
    // Each character in hanzi takes three bytes in UTF-8, so steps of three never cut one.
    for (std::size_t pos = 0; pos < hanzi.size(); pos += 3) chars.push_back(hanzi.substr(pos, 3));
    auto phrase = [&](int len) {
        std::string s;
        for (int i = 0; i < len; ++i) s += chars[rng() % chars.size()];
        return s;
    };
    auto heading = [&](int n) {
        std::string num = n % 2 ? chinese_number(n) : std::to_string(n);
        return fmt::format("第{}章 {}", num, phrase(2 + static_cast<int>(rng() % 6)));
    };

    std::vector<std::string> titles;
    for (int i = 1; i <= chapters; ++i) titles.push_back(heading(i));

    std::string text;
    text.reserve(target_bytes + 4096);
    text += "书名：生成的小说\n作者：某人\n\n目录\n";
    for (const auto& t : titles) text += t + "\n";
    text += "\n";
    const std::size_t per_chapter = target_bytes / static_cast<std::size_t>(chapters);
    for (int i = 0; i < chapters; ++i) {
        // Chapters 0, 500, 1000 and so on open a volume: 3,000 chapters give six.
        if (i % 500 == 0) text += fmt::format("第{}卷 {}\n\n", chinese_number(i / 500 + 1), phrase(4));
        text += titles[static_cast<std::size_t>(i)] + "\n\n";
        std::size_t start = text.size();
        while (text.size() - start < per_chapter) {
            if (rng() % 4 == 0) {
                text += "　　“" + phrase(8 + static_cast<int>(rng() % 20)) + "！”" + phrase(2) + "说。\n";
            } else {
                std::string para = "　　";
                int sentences = 1 + static_cast<int>(rng() % 4);
                for (int s = 0; s < sentences; ++s) para += phrase(10 + static_cast<int>(rng() % 30)) + "，" + phrase(8) + "。";
                text += para + "\n";
            }
        }
        text += "\n";
    }
    return text;
}

const std::string& novel() {
    static const std::string text = make_novel(10 * 1024 * 1024, 3000);
    return text;
}

void BM_SplitAutoNovel(benchmark::State& state) {
    const std::string& text = novel();
    std::size_t chapters = 0;
    std::size_t peak_extra = 0;
    for (auto _ : state) {
        // The baseline already holds the novel but not the copy made below, so peak_extra counts
        // the copy too and peak_x_text cannot fall below 1. The previous result is destroyed by
        // now.
        std::size_t base = g_live.load();
        g_peak.store(base);
        // The text is handed over as the engine's own copy, as the import does.
        auto r = kordo::core::split_text(std::string(text), kordo::core::SplitRuleAuto{});
        chapters = r.segments.size();
        peak_extra = std::max(peak_extra, g_peak.load() - base);
        benchmark::DoNotOptimize(r);
    }
    state.counters["text_MB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    state.counters["chapters"] = static_cast<double>(chapters);
    state.counters["peak_x_text"] = static_cast<double>(peak_extra) / static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitAutoNovel)->Unit(benchmark::kMillisecond)->Iterations(5);

// A flood of heading lines, nothing between them: two million "第N章" lines
// (28 MB), far past the chapter bound. The split is refused; what it holds on
// the way there is the peak.
void BM_SplitAutoHeadingFlood(benchmark::State& state) {
    std::string flood;
    for (int i = 1; i <= 2'000'000; ++i) flood += fmt::format("第{}章\n", i);
    std::size_t peak_extra = 0;
    for (auto _ : state) {
        std::size_t base = g_live.load();
        g_peak.store(base);
        auto r = kordo::core::split_text(std::string(flood), kordo::core::SplitRuleAuto{});
        // A split that passes the limit makes the run an error, as its time and peak would
        // describe another case.
        if (!kordo::core::chapter_limit_error(r)) state.SkipWithError("the flood was not refused");
        peak_extra = std::max(peak_extra, g_peak.load() - base);
        benchmark::DoNotOptimize(r);
    }
    state.counters["text_MB"] = static_cast<double>(flood.size()) / (1024.0 * 1024.0);
    state.counters["peak_x_text"] = static_cast<double>(peak_extra) / static_cast<double>(flood.size());
}
BENCHMARK(BM_SplitAutoHeadingFlood)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
