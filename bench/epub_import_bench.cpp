// An EPUB of 1,500 chapters (about 2 KB of Chinese text each, a picture shown
// by every tenth chapter, an NCX naming every chapter): reading it into a
// document, and the whole import (read, then write the book, its chapters and
// pictures into a library on disk). The goal is well under a second.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "epub-core/src/import/epub_reader.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/zip_test_util.hpp"
#include "epub-store/src/db.hpp"
#include "epub-store/src/import.hpp"
#include "epub-store/src/schema.hpp"

namespace {

constexpr int CHAPTERS = 1500;

// The archive is built on the first call and kept, so both benchmarks read the same bytes and
// neither times the building.
const std::string& big_epub() {
    static const std::string bytes = [] {
        std::vector<kordo::testing::ZipPart> files;
        // The EPUB container format wants mimetype to be the first entry of the archive, so it
        // goes in before the rest.
        files.push_back({"mimetype", "application/epub+zip", false});
        files.push_back({"META-INF/container.xml",
                           R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)"});
        std::string manifest = R"(<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>)";
        std::string spine, nav;
        const std::string para = "<p>" + std::string(std::string_view("夜色渐深，港口的灯一盏接一盏亮起来。")) + "</p>";
        // A chapter is named in four places that must agree: its manifest item, its spine
        // reference, its navPoint and its zip entry. Chapter 7 is item c7, file Text/ch0007.xhtml.
        for (int i = 1; i <= CHAPTERS; ++i) {
            const std::string name = fmt::format("ch{:04}.xhtml", i);
            manifest += fmt::format(R"(<item id="c{}" href="Text/{}" media-type="application/xhtml+xml"/>)", i, name);
            spine += fmt::format(R"(<itemref idref="c{}"/>)", i);
            nav += fmt::format(R"(<navPoint><navLabel><text>第{}章 远行</text></navLabel><content src="Text/{}"/></navPoint>)",
                               i, name);
            std::string body = fmt::format("<h2>第{}章 远行</h2>", i);
            // A paragraph is 18 characters of three bytes plus 7 bytes of tags, 61 in all, so 35
            // of them make 2,135 bytes.
            for (int k = 0; k < 35; ++k) body += para;
            // Chapters 10, 20, 30, 40 and 50 show p10, p20, p30, p40 and p0, then the cycle
            // repeats. The remainder stays below 50, so the picture is among those added below.
            if (i % 10 == 0) body += fmt::format(R"(<p><img src="../Images/p{}.png"/></p>)", i % 50);
            files.push_back({"OEBPS/Text/" + name,
                               "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head><body>" +
                                   body + "</body></html>"});
        }
        for (int p = 0; p < 50; ++p) {
            manifest += fmt::format(R"(<item id="p{0}" href="Images/p{0}.png" media-type="image/png"/>)", p);
            // The tail grows by one byte per picture, from 20,000 to 20,049, so no two files have
            // equal content.
            files.push_back({fmt::format("OEBPS/Images/p{}.png", p),
                               // a real picture (each is decoded), made distinct by its tail
                               kordo::testing::PNG_3X2 + std::string(20000 + p, 'x')});
        }
        // Added after both loops, because the manifest collects items from the chapters and from
        // the pictures.
        files.push_back({"OEBPS/content.opf",
                           R"(<package xmlns="http://www.idpf.org/2007/opf"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)"
                           R"(<dc:title>长篇</dc:title><dc:creator>某人</dc:creator></metadata><manifest>)" +
                               manifest + "</manifest><spine>" + spine + "</spine></package>"});
        files.push_back({"OEBPS/toc.ncx", "<ncx><navMap>" + nav + "</navMap></ncx>"});
        return kordo::testing::make_zip(files);
    }();
    return bytes;
}

void BM_ReadEpub1500(benchmark::State& state) {
    const std::string& bytes = big_epub();
    for (auto _ : state) {
        auto doc = kordo::core::read_epub(bytes);
        // Comparing the count catches a reader that succeeds but drops chapters, which would
        // otherwise look like a faster read.
        if (!doc || doc->chapters.size() != CHAPTERS) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(doc);
    }
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_ReadEpub1500)->Unit(benchmark::kMillisecond);

void BM_ImportEpub1500(benchmark::State& state) {
    namespace fs = std::filesystem;
    const std::string& bytes = big_epub();
    const fs::path dir = fs::temp_directory_path() / "kordo-epub-import-bench";
    // The folder name is fixed, so whatever an earlier call or an interrupted run left there is
    // cleared before the library is opened.
    fs::remove_all(dir);
    fs::create_directories(dir / "books");
    auto conn = kordo::store::Connection::open(dir / "library.db");
    // The schema has to be in place before the first import, and setting it up here keeps it out
    // of the timing.
    if (!conn || !kordo::store::migrate_library(*conn)) {
        state.SkipWithError("no library");
        return;
    }
    // The library is not emptied between iterations: later imports go into the same database and
    // books folder as the earlier ones.
    for (auto _ : state) {
        auto doc = kordo::core::read_epub(bytes);
        if (!doc) state.SkipWithError("read failed");
        auto written = kordo::store::import_document(*conn, dir / "books", *doc, {});
        if (!written || written->chapters != CHAPTERS) state.SkipWithError("write failed");
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_ImportEpub1500)->Unit(benchmark::kMillisecond);

}  // namespace
