// Writing a 1,500-chapter, 5.8 MB Chinese novel as AZW3 and as MOBI, the
// whole file written to a temporary folder. The peak resident size of the
// process is reported as a counter.

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include <cstdlib>

#include "epub-core/src/azw3.hpp"
#include "epub-core/src/epub.hpp"
#include "epub-core/src/mobi.hpp"

namespace {

namespace fs = std::filesystem;

// The text is pseudo-random but the same on every run, since each chapter's generator starts from
// its index. Varied characters also keep the book from compressing as well as one repeated passage
// would.
std::vector<kordo::core::EpubChapter> novel() {
    std::vector<kordo::core::EpubChapter> out;
    for (int i = 0; i < 1500; ++i) {
        std::string html = fmt::format("<p>第{}章 风起</p>", i + 1);
        unsigned seed = static_cast<unsigned>(i);
        // A paragraph adds 190 bytes: 60 characters of three bytes, the full stop and the tags.
        // Chapter 1 starts at 21 bytes, is still short at 3,821 after 20 paragraphs, and stops at
        // 4,011 after 21.
        while (html.size() < 3860) {
            html += "<p>";
            for (int k = 0; k < 60; ++k) {
                seed = seed * 1103515245u + 12345u;
                // The low bits of such a generator repeat after short periods, so they are shifted
                // out. The result lies in U+4E00 to U+59B7.
                char32_t c = 0x4E00 + (seed >> 8) % 3000;
                // UTF-8 by hand in its three-byte form, which fits this whole range: U+4E00
                // becomes E4 B8 80.
                html += static_cast<char>(0xE0 | (c >> 12));
                html += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                html += static_cast<char>(0x80 | (c & 0x3F));
            }
            html += "。</p>";
        }
        // Ids count from 0 and titles from 1, so c0 is titled 第1章.
        out.push_back({fmt::format("c{}", i), std::nullopt, 1 + i % 2, fmt::format("第{}章 风起", i + 1), html, ""});
    }
    return out;
}

double peak_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process and never
    // falls, so a benchmark that runs second reports at least the first one's peak; run one alone
    // to compare formats.
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

template <class Write>
void run(benchmark::State& state, Write write) {
    kordo::core::EpubBook book;
    book.title = "长篇小说";
    book.author = "作者";
    book.language = "zh-CN";
    const auto chapters = novel();
    std::size_t total = 0;
    for (const auto& c : chapters) total += c.content_html.size();
    // The process id keeps two runs at the same time from writing to one file.
    const fs::path out = fs::temp_directory_path() / fmt::format("kordo-kindle-bench-{}", ::getpid());
    for (auto _ : state) {
        auto r = write(book, chapters, out);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.counters["input_MB"] = static_cast<double>(total) / 1e6;
    // Iterations write to the same path, so this is the size of the last file, read before it is
    // removed.
    state.counters["file_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
    state.counters["peak_MiB"] = peak_mib();
    fs::remove(out);
}

void BM_Azw3(benchmark::State& state) {
    // The lambda fits the writer's longer parameter list to the three arguments run passes.
    run(state, [](const auto& book, const auto& chapters, const fs::path& out) {
        return kordo::core::write_azw3(book, chapters, kordo::core::Typography{}, "", std::nullopt, {}, out);
    });
}
BENCHMARK(BM_Azw3)->Unit(benchmark::kMillisecond);

void BM_Mobi(benchmark::State& state) {
    run(state, [](const auto& book, const auto& chapters, const fs::path& out) {
        return kordo::core::write_mobi(book, chapters, kordo::core::Typography{}, std::nullopt, {}, out);
    });
}
BENCHMARK(BM_Mobi)->Unit(benchmark::kMillisecond);

// Leaves the novel as novel.azw3 and novel.epub in $KORDO_KINDLE_NOVEL_DIR for
// bench/kindle_calibre_bench.sh, which times a reader opening them.
void BM_NovelFiles(benchmark::State& state) {
    const char* dir = std::getenv("KORDO_KINDLE_NOVEL_DIR");
    if (dir == nullptr) {
        state.SkipWithError("KORDO_KINDLE_NOVEL_DIR is not set");
        return;
    }
    kordo::core::EpubInput in;
    in.book.title = "长篇小说";
    in.book.author = "作者";
    in.book.language = "zh-CN";
    // Both writers take their chapters from this one input, so the two files hold the same novel.
    in.chapters = novel();
    for (auto _ : state) {
        auto a = kordo::core::write_azw3(in.book, in.chapters, kordo::core::Typography{}, "", std::nullopt, {},
                                         fs::path(dir) / "novel.azw3");
        auto e = kordo::core::write_epub(in, kordo::core::EpubWriteOptions{}, fs::path(dir) / "novel.epub");
        if (!a || !e) state.SkipWithError("writing the novel failed");
    }
}
BENCHMARK(BM_NovelFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
