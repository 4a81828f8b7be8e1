// The HTML reader on a 5 MB ordinary page (headings, paragraphs, lists,
// tables, links, loosely closed tags), the parse alone, and the nesting guard
// alone on the same page: the guard must cost little next to the parse. And
// the XHTML cleaner on a page of time elements whose durations fail only at
// their last character: each must cost about what any attribute costs.

#include <benchmark/benchmark.h>

#include <string>

#include "epub-core/src/import/html_dom.hpp"
#include "epub-core/src/import/html_nesting.hpp"
#include "epub-core/src/import/html_reader.hpp"
#include "epub-core/src/xhtml.hpp"

namespace {

constexpr std::size_t TARGET = 5 * 1000 * 1000;

const std::string SECTION =
    "<h2>第一章 风雪夜归人</h2>\n"
    "<div class=\"text\"><p>这是一个寒冷的冬天，北风呼啸着穿过山谷。<b>我们</b>走在回家的路上，<i>天色</i>已经暗了下来。"
    "<p>远处的村庄里亮起了点点灯火，让人感到温暖。<a href=\"#n1\">注一</a><br>母亲站在门口等着我们。\n"
    "<ul><li>火炉<li>晚饭<li><span class=\"x\">父亲的故事</span></ul>\n"
    "<table><tr><td>年份<td>2024<tr><td>雪<td>早</table>\n"
    "<script>var a = 1 < 2 && '<div>';</script><!-- 注释 <div> -->\n"
    "<p>“明天还要早起。”他说。<img src=\"pic.png\" alt=\"图\"></p></div>\n";

std::string page() {
    std::string out = "<!DOCTYPE html><html><head><title>书</title></head><body>";
    while (out.size() < TARGET) out += SECTION;
    out += "</body></html>";
    return out;
}

void BM_ReadHtml(benchmark::State& state) {
    const std::string html = page();
    for (auto _ : state) {
        auto doc = kordo::core::read_html("/nowhere/book.html", html);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ReadHtml)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
    const std::string html = page();
    for (auto _ : state) {
        auto doc = kordo::core::HtmlDocument::parse(html);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_NestingGuard(benchmark::State& state) {
    const std::string html = page();
    for (auto _ : state) {
        auto flat = kordo::core::flatten_html_nesting(html);
        benchmark::DoNotOptimize(flat);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_NestingGuard)->Unit(benchmark::kMillisecond);

void BM_SanitizeDurations(benchmark::State& state) {
    std::string value;
    while (value.size() < 60) value += "1W ";
    value += "x";
    std::string html;
    for (int i = 0; i < 200; ++i) html += "<p><time datetime=\"" + value + "\">时</time></p>";
    for (auto _ : state) {
        auto clean = kordo::core::sanitize_xhtml(html);
        benchmark::DoNotOptimize(clean);
    }
    state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_SanitizeDurations)->Unit(benchmark::kMillisecond);

}  // namespace
