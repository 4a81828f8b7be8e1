// The pictures of scanned PDFs in every coding PDFs hold them in, each
// compared pixel by pixel with what poppler (pdftoppm) draws of its page, or
// left out with a warning that says why.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "epub-core/src/import/pdf_filters.hpp"
#include "epub-core/src/import/pdf_images.hpp"
#include "epub-core/src/import/pdf_objects.hpp"
#include "epub-core/src/import/pdf_pixels.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/pdf_test_util.hpp"

namespace kordo::core {
namespace {

namespace fs = std::filesystem;
using kordo::testing::pdf_obj;
using kordo::testing::zlib_compress;

struct Rgb {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string pixels;  // 3 bytes a pixel
};

// What poppler draws of the first page (through cairo, which places a
// picture's pixels on the page's pixels without blending their edges).
Rgb poppler_page(const std::string& pdf, std::uint32_t w) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("kordo-pdfpic-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path file = dir / "page.pdf";
    std::ofstream(file, std::ios::binary) << pdf;
    // At the resolution that gives the page as many pixels as the picture.
    const double page_width = pdf::largest_media_box(pdf).width;
    const std::string cmd = fmt::format("pdftocairo -png -singlefile -f 1 -l 1 -r {} '{}' '{}'", w * 72.0 / page_width,
                                        file.string(), (dir / "out").string());
    Rgb out;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(dir / "out.png", std::ios::binary);
        const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (png_image_begin_read_from_memory(&image, png.data(), png.size())) {
            out.width = image.width;
            out.height = image.height;
            png_image_free(&image);
            out.pixels = kordo::testing::png_pixels(png, PNG_FORMAT_RGB);
        }
    }
    fs::remove_all(dir);
    return out;
}

Rgb ours(const PdfImage& img) {
    Rgb out{img.width, img.height, {}};
    if (img.ext == "jpg") {
        auto s = pdf::jpeg_samples(img.bytes);
        if (!s) return {};
        for (std::size_t k = 0; k < s->data.size(); k += static_cast<std::size_t>(s->components)) {
            for (int c = 0; c < 3; ++c) out.pixels.push_back(s->data[k + (s->components == 3 ? c : 0)]);
        }
        return out;
    }
    out.pixels = kordo::testing::png_pixels(img.bytes, PNG_FORMAT_RGB);
    return out;
}

// The share of pixels whose colour is off by more than `tolerance` in any channel.
double share_off(const Rgb& a, const Rgb& b, int tolerance) {
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1;
    std::size_t off = 0;
    for (std::size_t k = 0; k < a.pixels.size(); k += 3) {
        for (int c = 0; c < 3; ++c) {
            const int d = static_cast<unsigned char>(a.pixels[k + c]) - static_cast<unsigned char>(b.pixels[k + c]);
            if (std::abs(d) > tolerance) {
                ++off;
                break;
            }
        }
    }
    return static_cast<double>(off) / static_cast<double>(a.pixels.size() / 3);
}

void expect_as_poppler_draws(const std::string& pdf, const std::string& label, int tolerance = 24) {
    std::vector<std::string> warnings;
    std::vector<PdfImage> images;
    auto kept = for_each_pdf_image(
        pdf,
        [&](PdfImage& img) -> Result<bool> {
            images.push_back(std::move(img));
            return true;
        },
        warnings);
    ASSERT_TRUE(kept) << label << ": " << kept.error();
    ASSERT_EQ(images.size(), 1u) << label;
    EXPECT_TRUE(warnings.empty()) << label << ": " << warnings.front();
    const Rgb mine = ours(images[0]);
    const Rgb theirs = poppler_page(pdf, images[0].width);
    // Scaling a page to its picture's pixels may shift an edge by one pixel.
    EXPECT_LT(share_off(mine, theirs, tolerance), 0.03)
        << label << " (" << images[0].ext << "): " << mine.width << "×" << mine.height << " " << mine.pixels.size()
        << " against " << theirs.width << "×" << theirs.height;
}

TEST(PdfPictures, FilesOfOtherToolsComeOutAsPopplerDrawsThem) {
    // img2pdf: PNG predictors, 1-bit, 16-bit, 2-bit and 8-bit colour tables,
    // CMYK JPEG with /Decode, G4 fax either way of black; ImageMagick:
    // referenced colour spaces and tables, CMYK, run lengths, LZW, ASCII85, G3.
    for (const char* name :
         {"img2pdf-rgb", "img2pdf-g8", "img2pdf-bw", "img2pdf-pal", "img2pdf-g16", "img2pdf-pal2", "img2pdf-cmykjpg",
          "img2pdf-gjpg", "img2pdf-rgbjpg", "img2pdf-g4", "img2pdf-g3", "magick-cmyk", "magick-g4", "magick-g3",
          "magick-rle", "magick-cmykjpg", "magick-pal", "magick-lzw", "magick-a85", "magick-grey"}) {
        expect_as_poppler_draws(kordo::testing::pdf_fixture(fmt::format("pictures/{}.pdf", name)), name);
    }
}

}  // namespace
}  // namespace kordo::core
