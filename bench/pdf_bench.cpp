// Reading a generated 300-page Chinese text PDF: deflated content streams that
// show two-byte codes of a subset font through its ToUnicode CMap, a running
// header and a page number on every page, a chapter heading every ten pages.
// Times the analysis alone and the whole text import (analysis, clean-up,
// chapter split and HTML). A small file of four content streams that each
// inflate to 63 MiB of short Latin lines, just within the bounds, gives the
// time and the peak heap of the import and of the preview's text of it.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/peak_heap.hpp"
#include "epub-core/src/import/pdf_analysis.hpp"
#include "epub-core/src/import/pdf_reader.hpp"
#include "epub-core/src/text.hpp"

namespace {

std::string deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
}

std::string stream_obj(int n, const std::string& data, bool flate) {
    const std::string body = flate ? deflate(data) : data;
    return fmt::format("{} 0 obj\n<< /Length {}{} >>\nstream\n", n, body.size(), flate ? " /Filter /FlateDecode" : "") +
           body + "\nendstream\nendobj\n";
}

// Codes 0x0100 upwards map to U+4E00 upwards; a few fixed codes for the
// header, digits and the heading words.
std::string hex_line(unsigned seed, int chars) {
    std::string out = "<";
    for (int k = 0; k < chars; ++k) out += fmt::format("{:04X}", 0x0100 + (seed * 7919u + k * 104729u) % 3000);
    return out + ">";
}

// With `fonts`, every page also names that many simple fonts with an
// encoding of their own in a resource dictionary of its own, as browsers
// write a book whose glyphs they spread over many small fonts.
std::string make_book(int pages, int fonts = 0) {
    std::vector<std::string> objects;
    std::string page_fonts = "/F1 4 0 R";
    for (int f = 0; f < fonts; ++f) {
        std::string differences;
        for (int g = 1; g <= 60; ++g) differences += fmt::format(" /uni{:04X}", 0x4E00 + f * 60 + g);
        objects.push_back(fmt::format(
            "{} 0 obj\n<< /Type /Font /Subtype /Type3 /Encoding << /Type /Encoding /Differences [1{}] >> >>\nendobj\n",
            100000 + f, differences));
        page_fonts += fmt::format(" /T{} {} 0 R", f, 100000 + f);
    }
    std::string cmap = "/CIDInit /ProcSet findresource begin\nbegincmap\n1 beginbfrange\n<0100> <0FFF> <4E00>\nendbfrange\n";
    cmap += "14 beginbfchar\n";
    for (int d = 0; d < 10; ++d) cmap += fmt::format("<00{:02X}> <{:04X}>\n", 0x30 + d, 0x30 + d);
    cmap += "<0020> <7B2C>\n<0021> <7AE0>\n<0022> <98CE>\n<0023> <4E66>\nendbfchar\nendcmap\n";
    objects.push_back(stream_obj(5, cmap, true));
    objects.push_back("4 0 obj\n<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+Song /ToUnicode 5 0 R >>\nendobj\n");
    objects.push_back("3 0 obj\n<< /Font << /F1 4 0 R >> >>\nendobj\n");
    for (int p = 0; p < pages; ++p) {
        const int page_obj = 10 + 2 * p;
        std::string content = "BT /F1 9 Tf 56 800 Td <00220023> Tj ET\n";  // running header
        double y = 760;
        if (p % 10 == 0) {
            // 第N章 — "第", the chapter number in digits, "章", then a title.
            std::string number;
            for (char c : std::to_string(p / 10 + 1)) number += fmt::format("{:04X}", static_cast<int>(c));
            content += fmt::format("BT /F1 20 Tf 56 {} Td <0020{}0021> Tj ( ) Tj {} Tj ET\n", y, number,
                                   hex_line(p, 4));
            y -= 40;
        }
        for (int line = 0; line < 38 && y > 60; ++line, y -= 18) {
            content += fmt::format("BT /F1 12 Tf 56 {} Td {} Tj ET\n", y, hex_line(p * 100 + line, 32));
        }
        std::string number;
        for (char c : std::to_string(p + 1)) number += fmt::format("{:04X}", static_cast<int>(c));
        content += fmt::format("BT /F1 9 Tf 290 30 Td <{}> Tj ET\n", number);
        const std::string resources = fonts > 0 ? "<< /Font << " + page_fonts + " >> >>" : "3 0 R";
        objects.push_back(fmt::format("{} 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources {} "
                                      "/Contents {} 0 R >>\nendobj\n",
                                      page_obj, resources, page_obj + 1));
        objects.push_back(stream_obj(page_obj + 1, content, true));
    }
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    for (const auto& o : objects) out += o;
    out += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    return out;
}

const std::string& book() {
    static const std::string b = make_book(300);
    return b;
}

void BM_AnalysePdf300Pages(benchmark::State& state) {
    const std::string& bytes = book();
    for (auto _ : state) {
        auto a = kordo::core::analyse_pdf(bytes);
        if (!a || a->text_pages != 300) state.SkipWithError("unexpected analysis");
        benchmark::DoNotOptimize(a);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AnalysePdf300Pages)->Unit(benchmark::kMillisecond);

void BM_ReadPdfText300Pages(benchmark::State& state) {
    const std::string& bytes = book();
    std::size_t chapters = 0;
    for (auto _ : state) {
        auto doc = kordo::core::read_pdf_text(bytes, "book.pdf");
        if (!doc) {
            state.SkipWithError(doc.error().c_str());
            break;
        }
        chapters = doc->chapters.size();
        benchmark::DoNotOptimize(doc);
    }
    state.counters["chapters"] = static_cast<double>(chapters);
    state.counters["file_kb"] = static_cast<double>(bytes.size()) / 1024;
}
BENCHMARK(BM_ReadPdfText300Pages)->Unit(benchmark::kMillisecond);

// Imports the bytes once an iteration and hands the book to `use`: the most
// heap both take at once is the counter peak_heap_mb.
template <class Use>
void measure_import(benchmark::State& state, const std::string& bytes, const char* name, Use use) {
    std::size_t peak = 0;
    for (auto _ : state) {
        const kordo::bench::PeakHeap heap;
        auto doc = kordo::core::read_pdf_text(bytes, name);
        if (!doc) {
            state.SkipWithError(doc.error().c_str());
            break;
        }
        use(*doc);
        peak = std::max(peak, heap.bytes());
    }
    state.counters["peak_heap_mb"] = static_cast<double>(peak) / (1 << 20);
}

// The peak heap of importing a novel-sized book: 3,086 pages of some 1,200
// characters each, each page naming 80 small fonts, as a long novel printed
// to PDF by a browser. KORDO_BENCH_PDF names a real PDF to measure instead.
void BM_ReadPdfTextNovelPeakHeap(benchmark::State& state) {
    std::string bytes;
    if (const char* path = std::getenv("KORDO_BENCH_PDF")) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        bytes = make_book(3086, 80);
    }
    std::size_t text = 0;
    measure_import(state, bytes, "novel.pdf", [&](const kordo::core::ImportedDocument& doc) {
        text = 0;
        for (const auto& c : doc.chapters) text += c.html.size();
    });
    state.counters["file_mb"] = static_cast<double>(bytes.size()) / (1 << 20);
    state.counters["html_mb"] = static_cast<double>(text) / (1 << 20);
}
BENCHMARK(BM_ReadPdfTextNovelPeakHeap)->Unit(benchmark::kMillisecond)->Iterations(1);

// Four pages whose content streams each inflate to 63 MiB of lines of
// `chars` Latin letters: some 650 KB of file.
std::string long_streams(std::size_t chars) {
    {
        std::string text;
        for (std::size_t k = 0; k < chars; ++k) text += static_cast<char>(k % 3 == 2 ? ' ' : 'a' + k % 26);
        const std::string unit = "0 -14 Td (" + text + ") Tj\n";
        std::string data = "BT /F1 12 Tf 72 720 Td\n";
        while (data.size() + unit.size() + 3 < (63u << 20)) data += unit;
        data += "ET\n";
        std::string out = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                          "2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 >>\nendobj\n";
        for (int p = 0; p < 4; ++p) {
            out += fmt::format("{} 0 obj\n<< /Type /Page /Parent 2 0 R /Contents {} 0 R >>\nendobj\n", 3 + p, 10 + p);
        }
        for (int p = 0; p < 4; ++p) out += stream_obj(10 + p, data, true);
        return out + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    }
}

void BM_ReadPdfTextLongStreams(benchmark::State& state) {
    const std::string bytes = long_streams(static_cast<std::size_t>(state.range(0)));
    measure_import(state, bytes, "long.pdf", [](const kordo::core::ImportedDocument& doc) {
        // What the preview does with each chapter.
        for (const auto& c : doc.chapters) benchmark::DoNotOptimize(kordo::core::html_to_text(c.html));
    });
    state.counters["file_kb"] = static_cast<double>(bytes.size()) / 1024;
}
// Short lines ("ab cd ef") and long ones.
BENCHMARK(BM_ReadPdfTextLongStreams)->Arg(8)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One content stream that inflates to 63 MiB of chapter-heading lines (some
// 160 KB of file): far more chapters than a book may have, refused, and the
// heap it takes on the way.
void BM_RefuseHeadingLinesPeakHeap(benchmark::State& state) {
    std::string data = "BT /F1 12 Tf 72 720 Td\n";
    for (std::size_t k = 0; data.size() < (63u << 20) - 64; ++k) {
        data += fmt::format("0 -14 Td (\xE7\xAC\xAC{}\xE7\xAB\xA0 Heading) Tj\n", k);
    }
    data += "ET\n";
    const std::string bytes = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                              "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                              "3 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 10 0 R >>\nendobj\n" +
                              stream_obj(10, data, true) + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    std::string().swap(data);
    std::size_t peak = 0;
    for (auto _ : state) {
        const kordo::bench::PeakHeap heap;
        auto doc = kordo::core::read_pdf_text(bytes, "headings.pdf");
        if (doc) state.SkipWithError("a book of millions of chapters was not refused");
        peak = std::max(peak, heap.bytes());
    }
    state.counters["file_kb"] = static_cast<double>(bytes.size()) / 1024;
    state.counters["peak_heap_mb"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_RefuseHeadingLinesPeakHeap)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
