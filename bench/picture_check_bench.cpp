// The picture check (check_image, which every road runs before a picture is
// stored or written) on the worst file of each kind: the largest picture it
// accepts, decoded to the last pixel, and the hostile forms it refuses (a
// JPEG repeating its scans, an AVIF whose size box lies, an SVG entity bomb).
// Each check runs in a child process of its own, so that "cpu_s" is the
// child's CPU time (user and system) and "peak_mb" its peak resident memory
// beyond a child that does nothing. Measured, never asserted. Pictures
// ImageMagick writes (convert) are made once per run in a temporary folder;
// the legal JPEGs that cost the decoder most (299 scans, arithmetic coding,
// CMYK) are written with libjpeg itself.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "epub-core/src/import/image_check.hpp"
#include "epub-core/tests/hostile_pictures.hpp"
#include "epub-core/tests/jpeg_pictures.hpp"

namespace {

namespace fs = std::filesystem;
using kordo::core::check_image;
using kordo::testing::libjpeg_picture;

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string le(std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// A grey PNG of w × h at 8 bits a pixel, every row zeros: a few hundred
// kilobytes that decode to w × h pixels.
std::string flat_png(std::uint32_t w, std::uint32_t h) {
    const auto chunk = [](std::string_view name, std::string_view data) {
        std::string c = be32(static_cast<std::uint32_t>(data.size())) + std::string(name) + std::string(data);
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(c.size() - 4));
        return c + be32(static_cast<std::uint32_t>(crc));
    };
    const std::string rows(std::size_t{h} * (w + 1), '\0');
    std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
    uLongf size = static_cast<uLongf>(packed.size());
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
              static_cast<uLong>(rows.size()), 9);
    packed.resize(size);
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", be32(w) + be32(h) + std::string("\x08\0\0\0\0", 5)) +
           chunk("IDAT", packed) + chunk("IEND", "");
}

// An 8-bit BMP of w × h with a grey palette, as large as the pixel bound lets it be.
std::string grey_bmp(std::uint32_t w, std::uint32_t h) {
    const std::uint32_t stride = (w + 3) / 4 * 4;
    const std::uint32_t offset = 14 + 40 + 256 * 4;
    std::string b = "BM" + le(offset + stride * h, 4) + le(0, 4) + le(offset, 4);
    b += le(40, 4) + le(w, 4) + le(h, 4) + le(1, 2) + le(8, 2) + le(0, 4) + le(stride * h, 4) + le(0, 16);
    for (std::uint32_t i = 0; i < 256; ++i) b += std::string{static_cast<char>(i), static_cast<char>(i), static_cast<char>(i), 0};
    b.resize(b.size() + std::size_t{stride} * h, '\x40');
    return b;
}

// ImageMagick's picture of `spec` (its own syntax) in the format of `name`'s extension.
std::string convert(const std::string& spec, const std::string& name, const std::string& options = "") {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/kordo-picture-bench-XXXXXX";
        return fs::path(::mkdtemp(tmpl));
    }();
    const fs::path out = dir / name;
    const std::string command = "convert " + options + " " + spec + " '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fs::remove(out);
    return bytes;
}

struct Usage {
    double cpu_s = 0;
    double peak_mb = 0;
    bool passed = false;
};

// One check in a child process.
Usage in_child(const std::string* content) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool ok = content ? static_cast<bool>(check_image(*content)) : true;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
            static_cast<double>(usage.ru_maxrss) / 1024.0, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

void run(benchmark::State& state, const std::string& content) {
    if (content.empty()) {
        state.SkipWithError("the picture could not be made");
        return;
    }
    const double baseline = in_child(nullptr).peak_mb;
    Usage last;
    double cpu = 0;
    for (auto _ : state) {
        last = in_child(&content);
        cpu += last.cpu_s;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["peak_mb"] = last.peak_mb - baseline;
    state.counters["file_kb"] = static_cast<double>(content.size()) / 1024.0;
    state.counters["accepted"] = last.passed ? 1 : 0;
}

using Maker = std::string (*)();

// Each picture made when its benchmark first runs.
const std::pair<const char*, Maker> PICTURES[] = {
    {"png_100mp", [] { return flat_png(10'000, 10'000); }},
    {"bmp_8bit_100mp", [] { return grey_bmp(10'000, 10'000); }},
    {"jpeg_progressive_36mp",
     [] { return convert("-size 6000x6000 gradient:red-blue", "p.jpg", "-interlace Plane"); }},
    {"jpeg_scan_bomb",
     [] { return kordo::testing::repeat_last_scan(kordo::testing::picture_fixture("progressive.jpg"), 5000); }},
    {"jpeg_299_scans_grey_100mp", [] { return libjpeg_picture(10'000, 10'000, JCS_GRAYSCALE, true, false); }},
    {"jpeg_299_scans_arithmetic_grey_100mp",
     [] { return libjpeg_picture(10'000, 10'000, JCS_GRAYSCALE, true, true); }},
    // The largest of 299 scans that the bound on decoding work lets through.
    {"jpeg_299_scans_arithmetic_grey_20mp",
     [] { return libjpeg_picture(4'470, 4'470, JCS_GRAYSCALE, true, true); }},
    {"jpeg_progressive_cmyk_100mp", [] { return libjpeg_picture(10'000, 10'000, JCS_CMYK, false, false); }},
    // A 48-megapixel photo, progressive CMYK as ImageMagick writes it, and a
    // camera's sequential one: both well inside the bounds and the CPU net.
    {"jpeg_progressive_cmyk_48mp", [] { return libjpeg_picture(8'000, 6'000, JCS_CMYK, false, false); }},
    {"jpeg_camera_48mp", [] { return convert("-size 8000x6000 plasma:fractal", "c.jpg", "-seed 7 -quality 92"); }},
    {"jpeg_299_scans_cmyk_100mp", [] { return libjpeg_picture(10'000, 10'000, JCS_CMYK, true, false); }},
    {"gif_25mp", [] { return convert("-size 5000x5000 xc:red", "g.gif"); }},
    {"webp_lossless_100mp", [] { return convert("-size 10000x10000 xc:blue", "w.webp", "-define webp:lossless=true"); }},
    {"avif_4mp", [] { return kordo::testing::picture_fixture("flat-2000.avif"); }},
    {"avif_lying_box",
     [] { return kordo::testing::with_extent(kordo::testing::picture_fixture("small.avif"), 10'000, 10'000); }},
    {"svg_entity_bomb", [] { return kordo::testing::svg_entity_bomb(); }},
    {"svg_32mb",
     [] {
         std::string shapes = kordo::testing::SVG_OPEN + ">";
         while (shapes.size() < (32u << 20)) shapes += R"~(<rect x="1" y="2" width="3" height="4" fill="url(#g)"/>)~";
         return shapes + "</svg>";
     }},
    {"tiff", [] { return kordo::testing::picture_fixture("picture.tiff"); }},
};

const bool registered = [] {
    for (const auto& [name, make] : PICTURES) {
        benchmark::RegisterBenchmark((std::string("BM_PictureCheck/") + name).c_str(),
                                     [make = make](benchmark::State& s) {
                                         const std::string content = make();
                                         run(s, content);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    return true;
}();

}  // namespace
