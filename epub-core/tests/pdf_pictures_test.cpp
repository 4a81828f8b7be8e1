// The pictures of scanned PDFs in every coding PDFs hold them in, each
// compared pixel by pixel with what poppler (pdftoppm) draws of its page, or
// left out with a warning that says why.

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of AddressSanitizer through __has_feature and GCC through a macro of its own. The
// test is nested because a compiler without __has_feature could not parse the call if it stood in
// the same condition as defined().
#define KORDO_COUNTS_ALLOCATIONS 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define KORDO_COUNTS_ALLOCATIONS 1
#endif
#ifdef KORDO_COUNTS_ALLOCATIONS
#include <sanitizer/allocator_interface.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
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

// Both sides of a comparison are brought to this form: our picture by ours(), the reference by
// poppler_page(). A default one, 0 by 0 with no pixels, stands for a failed decode or drawing, and
// share_off() counts it as wholly different.
struct Rgb {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string pixels;  // 3 bytes a pixel
};

// What poppler draws of a page (through cairo, which places a
// picture's pixels on the page's pixels without blending their edges).
Rgb poppler_page(const std::string& pdf, std::uint32_t w, int page = 1) {
    // The process id keeps test processes that run at once out of each other's files. Calls within
    // one process use the same folder in turn, which works because each call removes it at the
    // end.
    const fs::path dir = fs::temp_directory_path() / fmt::format("kordo-pdfpic-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path file = dir / "page.pdf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the command below reads it.
    std::ofstream(file, std::ios::binary) << pdf;
    // At the resolution that gives the page as many pixels as the picture.
    const double page_width = pdf::largest_media_box(pdf).width;
    // With -singlefile the output is named exactly out.png, without a page number, and that is the
    // name opened below. The resolution is pixels times 72 over points: a picture 36 pixels wide
    // on a page 36 points wide is drawn at 72 dpi, and one 300 pixels wide on a page of 72 points
    // at 300 dpi.
    const std::string cmd = fmt::format("pdftocairo -q -png -singlefile -f {} -l {} -r {} '{}' '{}'", page, page,
                                        w * 72.0 / page_width, file.string(), (dir / "out").string());
    Rgb out;
    // If the command is missing or fails, the result stays empty and the comparison fails, so
    // these tests need pdftocairo on the path.
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(dir / "out.png", std::ios::binary);
        const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        // This first pass reads only the header, for the size. The image is then freed, and
        // png_pixels gets the whole PNG again to decode its pixels.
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

// Brings an extracted picture to 3 bytes a pixel, whatever it was stored as: a "jpg" goes through
// the importer's own JPEG reader, any other extension is read as PNG.
Rgb ours(const PdfImage& img) {
    Rgb out{img.width, img.height, {}};
    if (img.ext == "jpg") {
        auto s = pdf::jpeg_samples(img.bytes);
        // The empty result has no pixels, so a JPEG that cannot be read shows up as a share of 1
        // and not as a crash.
        if (!s) return {};
        for (std::size_t k = 0; k < s->data.size(); k += static_cast<std::size_t>(s->components)) {
            // Three components are copied as they are. Otherwise the first sample fills all three
            // channels, so a grey value of 90 becomes 90, 90, 90.
            for (int c = 0; c < 3; ++c) out.pixels.push_back(s->data[k + (s->components == 3 ? c : 0)]);
        }
        return out;
    }
    out.pixels = kordo::testing::png_pixels(img.bytes, PNG_FORMAT_RGB);
    return out;
}

// The share of pixels whose colour is off by more than `tolerance` in any channel.
double share_off(const Rgb& a, const Rgb& b, int tolerance) {
    // Two empty pictures count as different too. Without that, a failed decode beside a failed
    // drawing would pass, and the division at the end would be by zero.
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1;
    std::size_t off = 0;
    for (std::size_t k = 0; k < a.pixels.size(); k += 3) {
        for (int c = 0; c < 3; ++c) {
            // The casts matter where char is signed: 0xF0 against 0x10 is a distance of 224, but
            // would come out as 32 if the bytes were taken as negative numbers.
            const int d = static_cast<unsigned char>(a.pixels[k + c]) - static_cast<unsigned char>(b.pixels[k + c]);
            if (std::abs(d) > tolerance) {
                ++off;
                // Leaving the loop over the channels counts a pixel once, however many of its
                // channels are off.
                break;
            }
        }
    }
    return static_cast<double>(off) / static_cast<double>(a.pixels.size() / 3);
}

// Runs the importer on a PDF of exactly one picture and compares the result with poppler's first
// page. Fewer than 3% of the pixels may be off by more than the tolerance. In a picture of 36 by
// 34 that is at most 36 of 1224 pixels, so one shifted row of 36 still passes and two do not. The
// ASSERT lines return from this helper only, so a caller's loop goes on to its next case.
void expect_as_poppler_draws(const std::string& pdf, const std::string& label, int tolerance = 24) {
    std::vector<std::string> warnings;
    std::vector<PdfImage> images;
    auto kept = for_each_pdf_image(
        pdf,
        [&](PdfImage& img) -> Result<bool> {
            // The callback gets the picture by reference, so it is moved out here to be used after
            // the run.
            images.push_back(std::move(img));
            return true;
        },
        warnings);
    ASSERT_TRUE(kept) << label << ": " << kept.error();
    ASSERT_EQ(images.size(), 1u) << label;
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(warnings.empty()) << label << ": " << warnings.front();
    const Rgb mine = ours(images[0]);
    // The page is drawn at the width of the extracted picture. A wrong width or height from the
    // importer therefore still shows, as a mismatch in height or in the number of pixels.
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


// --- Pictures written stream by stream ---------------------------------------

struct Picture {
    // At 36 pixels a row of 1-bit samples takes four and a half bytes, so the default width also
    // tests the padding at the end of a row. At 2 bits a row is 9 bytes, at 4 bits 18.
    std::uint32_t width = 36;
    std::uint32_t height = 34;
    std::string entries;  // of the image dictionary, besides its type, size and length
    // The bytes of the stream as they stand in the file, so already coded with the filters that
    // the entries name.
    std::string data;
};

// A scanned book of one picture a page, each page as large as its picture at
// 72 dpi, with a cross-reference table; `extra` objects are numbered from 3.
std::string scan_pdf(const std::vector<Picture>& pictures, const std::vector<std::string>& extra = {}) {
    std::vector<std::pair<int, std::string>> objects;
    std::string kids;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const Picture& p = pictures[i];
        // Each picture takes three numbers: page, content, image. The first has 20, 21 and 22, the
        // second 23, 24 and 25. Numbers 3 to 19 are left for the extra objects, so there is room
        // for 17 of them before they would clash with the first page.
        const int page = 20 + 3 * static_cast<int>(i);
        kids += fmt::format("{} 0 R ", page);
        // An image is drawn into the unit square, and the cm matrix stretches that square to the
        // picture's size in points, which fills the page.
        const std::string content = fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q", p.width, p.height);
        objects.emplace_back(page, fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << "
                                               "/XObject << /Im0 {} 0 R >> >> /Contents {} 0 R >>",
                                               p.width, p.height, page + 2, page + 1));
        objects.emplace_back(page + 1, fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
        objects.emplace_back(page + 2, fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} {} /Length {} "
                                                   ">>\nstream\n{}\nendstream",
                                                   p.width, p.height, p.entries, p.data.size(), p.data));
    }
    objects.emplace_back(1, "<< /Type /Catalog /Pages 2 0 R >>");
    objects.emplace_back(2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pictures.size()));
    for (std::size_t k = 0; k < extra.size(); ++k) objects.emplace_back(3 + static_cast<int>(k), extra[k]);
    // Sorted by object number, so that the last entry holds the highest number, from which the
    // size of the table is taken below. The pages were added before the catalog, so the list is
    // not in order until here.
    std::sort(objects.begin(), objects.end());
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    const int size = objects.back().first + 1;
    // Zero marks a number without an object. No real object can start there, since the header
    // comes first.
    std::vector<std::size_t> offsets(static_cast<std::size_t>(size), 0);
    for (const auto& [n, body] : objects) {
        // The offset is taken before the object is appended, so it points at the first digit of
        // its number.
        offsets[static_cast<std::size_t>(n)] = out.size();
        out += fmt::format("{} 0 obj\n{}\nendobj\n", n, body);
    }
    const std::size_t xref = out.size();
    // Each entry of the table has to be exactly 20 bytes, the space before the line break
    // included, because readers find an entry by multiplying its number.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", size);
    for (int n = 1; n < size; ++n) {
        const std::size_t at = offsets[static_cast<std::size_t>(n)];
        // Numbers in the gap between the last extra object and 20 are written as free entries, so
        // the table stays one unbroken run from 0.
        out += at ? fmt::format("{:010} 00000 n \n", at) : std::string("0000000000 65535 f \n");
    }
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", size, xref);
    return out;
}

// A stream object of the extra objects.
std::string stream_object(std::string_view entries, std::string_view data) {
    // The length is taken from the data, so the entries passed in must not name one themselves.
    return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", entries, data.size(), data);
}

// Samples that vary across the picture and between components; packed rows.
std::string samples(std::uint32_t w, std::uint32_t h, int components, int bits) {
    // The highest value of a sample: 1, 3, 15, 255 or 65535 for 1, 2, 4, 8 or 16 bits. The
    // remainder below is taken by one more than this, so every value fits its bits.
    const unsigned top = bits == 16 ? 0xFFFF : (1u << bits) - 1;
    std::string out;
    for (std::uint32_t y = 0; y < h; ++y) {
        // The bit buffer starts empty in each row, because rows in a PDF image begin on a byte.
        unsigned acc = 0;
        int held = 0;
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < components; ++c) {
                // The result depends on nothing but position and component, so each run gives the
                // same picture. At 8 bits, for x = 1, y = 0 and the first component, it is 7 × 771
                // = 5397, and 5397 % 256 = 21.
                const unsigned v = ((x * 7 + y * 13 + static_cast<unsigned>(c) * 50 + (x * y) % 17) * 257u * 3u) % (top + 1);
                if (bits == 16) {
                    out.push_back(static_cast<char>(v >> 8));
                    out.push_back(static_cast<char>(v & 0xFF));
                    continue;
                }
                acc = (acc << bits) | v;
                held += bits;
                // The buffer meets 8 exactly because 1, 2, 4 and 8 all divide it. A depth such as
                // 3 would step over it and write nothing until the row ends.
                if (held == 8) {
                    out.push_back(static_cast<char>(acc));
                    acc = 0;
                    held = 0;
                }
            }
        }
        // The last byte of a row is filled from the left: 36 samples of 1 bit give four full bytes
        // and 4 bits, which move up by 4 and leave zeros below them.
        if (held) out.push_back(static_cast<char>(acc << (8 - held)));
    }
    return out;
}

// Rows with PNG prediction, each row of another type in turn (Sub, Up, Average, Paeth).
std::string png_predicted(std::string_view raw, std::size_t row, std::size_t pixel) {
    // Row and pixel are counted in bytes, and a pixel smaller than a byte counts as 1. The input
    // must be whole rows, since a short last one would be read past its end. Each row comes out
    // one byte longer, for its type.
    std::string out;
    for (std::size_t r = 0; r * row < raw.size(); ++r) {
        // The types go 1, 2, 3, 4, 1 and so on, so a picture of 34 rows puts each of the four to
        // use, and the first row is of type Sub.
        const int type = 1 + static_cast<int>(r % 4);
        out.push_back(static_cast<char>(type));
        for (std::size_t k = 0; k < row; ++k) {
            // Neighbours are read from the original bytes and not from the differences written so
            // far, because the decoder predicts from rows it has already restored.
            auto at = [&](std::size_t rr, std::size_t kk) { return static_cast<unsigned char>(raw[rr * row + kk]); };
            // Neighbours to the left of the row or above the first one count as zero, as the
            // decoder assumes as well.
            const int a = k >= pixel ? at(r, k - pixel) : 0;
            const int b = r > 0 ? at(r - 1, k) : 0;
            const int c = r > 0 && k >= pixel ? at(r - 1, k - pixel) : 0;
            int pred = 0;
            if (type == 1) pred = a;
            if (type == 2) pred = b;
            if (type == 3) pred = (a + b) / 2;
            if (type == 4) {
                // The distances of a + b - c from a, b and c, written without the sum itself. With
                // a = 10, b = 20 and c = 12 they are 8, 2 and 6, so b is the prediction. Ties go
                // to a first, then to b; another order would make the decoder restore other bytes.
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            }
            // The cast keeps the difference modulo 256, so a negative one wraps and the decoder's
            // addition wraps it back.
            out.push_back(static_cast<char>(at(r, k) - pred));
        }
    }
    return out;
}

// Writes each byte as its difference from the same component one pixel to the left; the first
// pixel of a row stays as it is. It subtracts whole bytes, so it suits 8-bit components only. For
// RGB of 36 pixels a row is 108 bytes and a pixel 3.
std::string tiff_predicted(std::string_view raw, std::size_t row, std::size_t pixel) {
    std::string out(raw);
    for (std::size_t k = 0; k < raw.size(); ++k) {
        // Both operands come from the untouched input. Reading from the output would subtract a
        // difference instead of a sample.
        if (k % row >= pixel) out[k] = static_cast<char>(raw[k] - raw[k - pixel]);
    }
    return out;
}

std::string hex_text(std::string_view data) {
    std::string out;
    for (std::size_t k = 0; k < data.size(); ++k) {
        // Upper and lower case and line breaks alike.
        out += k % 32 == 31 ? fmt::format("{:02X}\n", static_cast<unsigned char>(data[k]))
                            : fmt::format("{:02x}", static_cast<unsigned char>(data[k]));
    }
    // The closing sign ends the filter's data, and it also closes a hex string when this text is
    // put after a "<" inside a dictionary.
    return out + ">";
}

std::string ascii85_text(std::string_view data) {
    std::string out;
    for (std::size_t k = 0; k < data.size(); k += 4) {
        // The last group may hold 1 to 3 bytes. It is padded with zeros to four and then written
        // with one character more than it has bytes: the single byte "o" becomes "DZ".
        const std::size_t n = std::min<std::size_t>(4, data.size() - k);
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) v = (v << 8) | (j < n ? static_cast<unsigned char>(data[k + j]) : 0u);
        // The short form stands for four zero bytes, so a shorter group of zeros has to be written
        // out, or it would decode to too many.
        if (v == 0 && n == 4) {
            out += 'z';
            continue;
        }
        char group[5];
        // The digits are found from the lowest up, so the group is filled from its end.
        for (int j = 4; j >= 0; --j) {
            group[j] = static_cast<char>('!' + v % 85);
            v /= 85;
        }
        out.append(group, n + 1);
        if (k % 64 == 60) out += '\n';
    }
    return out + "~>";
}

// Runs of a repeated byte as repeats, everything else as literal runs.
std::string run_lengths(std::string_view data) {
    std::string out;
    std::size_t k = 0;
    while (k < data.size()) {
        std::size_t same = 1;
        while (k + same < data.size() && same < 128 && data[k + same] == data[k]) ++same;
        // A run of two gains nothing as a repeat, which takes two bytes itself, so it stays in a
        // literal run.
        if (same >= 3) {
            // The decoder repeats the next byte 257 minus this many times. A run of 3 is written
            // as 254 and one of 128 as 129, so 128, the end mark, cannot come up here.
            out.push_back(static_cast<char>(257 - same));
            out.push_back(data[k]);
            k += same;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(128, data.size() - k);
        // The byte at k did not start a run of three, so at least one literal is certain and the
        // loop always moves on. The literal run then grows until three equal bytes follow or it
        // holds 128.
        std::size_t lit = 1;
        while (lit < n && !(k + lit + 2 < data.size() && data[k + lit] == data[k + lit + 1] && data[k + lit] == data[k + lit + 2])) ++lit;
        // A literal run is announced by its length less one, 0 to 127.
        out.push_back(static_cast<char>(lit - 1));
        out.append(data.substr(k, lit));
        k += lit;
    }
    return out + "\x80";
}

TEST(PdfPictures, EveryCodingWrittenByHandComesOutAsPopplerDrawsIt) {
    using kordo::testing::pdf_fixture;
    const std::string grey8 = samples(36, 34, 1, 8);
    const std::string rgb8 = samples(36, 34, 3, 8);
    // The 16 colours of 4 bytes each already end in ">", which closes the "<" written before them
    // in the colour space below.
    const std::string cmyk_palette = hex_text(samples(16, 1, 4, 8));
    const std::string rgb_palette = zlib_compress(samples(8, 1, 3, 8));
    std::string palette_indices = grey8;
    // The table these indices point into has 8 colours, so only the low three bits are kept and no
    // index goes past 7.
    for (char& c : palette_indices) c = static_cast<char>(c & 7);
    const std::string g3 = pdf_fixture("pictures/checker-48x40.g3");
    const std::string g4 = pdf_fixture("pictures/checker-48x40.g4");
    // The importer itself supplies the JPEG bytes: what it extracts from a fixture is wrapped anew
    // in the cases below.
    auto first_picture = [](const std::string& pdf) { return extract_pdf_images(pdf).value().front().bytes; };
    const std::string rgb_jpeg = first_picture(pdf_fixture("pictures/img2pdf-rgbjpg.pdf"));
    const std::string cmyk_jpeg = first_picture(pdf_fixture("pictures/img2pdf-gjpg.pdf"));
    struct Case {
        const char* label;
        Picture picture;
        // Objects the picture's entries refer to; the first is "3 0 R", the next "4 0 R".
        std::vector<std::string> extra;
    };
    // Several cases turn on small numbers. The function of the two inks gets C K, pushes two zeros
    // and rolls K to the top, which gives C 0 0 K in CMYK order. A fax of 48 columns fits a
    // picture 41 wide because both take 6 bytes a row. /BlackIs1 and the inverted /Decode cancel
    // out. /Predictor 11 stands over rows of all four types, since each row names its own. /AHx
    // and /Fl are the short names of the hex and deflate filters.
    const std::vector<Case> cases = {
        {"hex, deflate and PNG rows",
         {36, 34,
          "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter [/AHx /FlateDecode] /DecodeParms [null << /Predictor 15 "
          "/Columns 36 >>]",
          hex_text(zlib_compress(png_predicted(grey8, 36, 1)))},
         {}},
        {"base-85 and run lengths", {36, 34, "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter [/ASCII85Decode /RunLengthDecode]", ascii85_text(run_lengths(rgb8))}, {}},
        {"4-bit grey inverted", {36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 4 /Decode [1 0]", samples(36, 34, 1, 4)}, {}},
        {"2-bit grey, PNG rows",
         {36, 34,
          "/ColorSpace /DeviceGray /BitsPerComponent 2 /Filter /FlateDecode /DecodeParms << /Predictor 11 /Colors 1 "
          "/BitsPerComponent 2 /Columns 36 >>",
          zlib_compress(png_predicted(samples(36, 34, 1, 2), 9, 1))},
         {}},
        {"TIFF prediction",
         {36, 34,
          "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 2 /Colors 3 "
          "/Columns 36 >>",
          zlib_compress(tiff_predicted(rgb8, 108, 3))},
         {}},
        {"16-bit RGB with decode ranges",
         {36, 34, "/ColorSpace /DeviceRGB /BitsPerComponent 16 /Decode [0 1 1 0 0 1] /Filter /FlateDecode",
          zlib_compress(samples(36, 34, 3, 16))},
         {}},
        {"16-bit grey", {36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 16", samples(36, 34, 1, 16)}, {}},
        {"CMYK", {36, 34, "/ColorSpace /DeviceCMYK /BitsPerComponent 8", samples(36, 34, 4, 8)}, {}},
        {"colour table over CMYK",
         {36, 34, "/ColorSpace [/Indexed /DeviceCMYK 15 <" + cmyk_palette + "] /BitsPerComponent 4",
          samples(36, 34, 1, 4)},
         {}},
        {"colour table of referenced objects over a profile",
         {36, 34, "/ColorSpace 3 0 R /BitsPerComponent 8", palette_indices},
         {"[/Indexed [/ICCBased 4 0 R] 7 5 0 R]", stream_object("/N 3 /Alternate /DeviceRGB", "no profile"),
          stream_object("/Filter /FlateDecode", rgb_palette)}},
        {"inks by process colour",
         {36, 34, "/ColorSpace [/DeviceN [/Cyan /Black] /DeviceCMYK 3 0 R] /BitsPerComponent 8", samples(36, 34, 2, 8)},
         {stream_object("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1 0 1]", "{ 0 0 3 -1 roll }")}},
        {"black ink",
         {36, 34, "/ColorSpace [/Separation /Black /DeviceGray 3 0 R] /BitsPerComponent 8", grey8},
         {"<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>"}},
        {"1-bit inverted", {36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0] /Filter /Fl", zlib_compress(samples(36, 34, 1, 1))}, {}},
        {"G3 fax, one-dimensional, lines on bytes",
         {48, 40,
          "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K 0 /Columns 48 /Rows 40 "
          "/EncodedByteAlign true /EndOfLine true >>",
          g3},
         {}},
        // Columns a byte's worth beyond the picture: its rows take as many bytes.
        {"G4 fax, the picture narrower than its columns",
         {41, 40, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 48 >>",
          g4},
         {}},
        {"G4 fax, black as 1, inverted",
         {48, 40,
          "/ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0] /Filter [/CCITTFaxDecode] /DecodeParms [<< /K -1 "
          "/Columns 48 /BlackIs1 true >>]",
          g4},
         {}},
        {"inverted JPEG inside deflate",
         {48, 40, "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Decode [1 0 1 0 1 0] /Filter [/FlateDecode /DCTDecode]",
          zlib_compress(rgb_jpeg)},
         {}},
    };
    for (const Case& c : cases) expect_as_poppler_draws(scan_pdf({c.picture}, c.extra), c.label);
}

// The warnings of one file, none of its pictures kept.
std::vector<std::string> refusals(const std::string& pdf) {
    std::vector<std::string> warnings;
    // The callback would accept any picture, so a failed result means that none got as far as
    // being handed over. A picture decoded against expectation makes the check below fail.
    auto kept = for_each_pdf_image(pdf, [](PdfImage&) -> Result<bool> { return true; }, warnings);
    EXPECT_FALSE(kept);
    return warnings;
}

TEST(PdfPictures, WhatCannotBeReadIsLeftOutInWords) {
    const std::string grey8 = samples(36, 34, 1, 8);
    const std::string g4 = kordo::testing::pdf_fixture("pictures/checker-48x40.g4");
    std::string noise;
    // A fixed formula instead of random bytes, so that the decoder meets the same broken data in
    // each run: 41, 114, 187, 9 and so on.
    for (int k = 0; k < 300; ++k) noise.push_back(static_cast<char>((k * 73 + 41) % 251));
    struct Case {
        Picture picture;
        const char* reason;
    };
    // The damaged cases are measured against 36 × 34 = 1224 bytes. One byte is cut from the plain
    // samples. Forty bytes of 0x81 are 20 pairs of 128 repeats, so 2560 bytes. The rows of 37
    // bytes start with type 7, which PNG does not have. A table of 256 RGB colours needs 768 bytes
    // and gets 3.
    const std::vector<Case> cases = {
        {{36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode", "jbig2"}, "JBIG2 编码的图片暂不支持"},
        {{36, 34, "/ColorSpace [/Separation /Gold /DeviceCMYK 3 0 R] /BitsPerComponent 8", grey8}, "专色 Gold 暂不支持"},
        {{36, 34, "/ColorSpace [/Lab << /WhitePoint [1 1 1] >>] /BitsPerComponent 8", grey8}, "不支持的颜色空间 /Lab"},
        {{36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 8", grey8.substr(1)}, "像素数据短于图片的尺寸"},
        {{36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode", zlib_compress(grey8).substr(0, 40)},
         "/FlateDecode 数据已损坏或超出图片应有的大小"},
        // Data that inflate far beyond the picture are cut off at its size.
        {{36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode", zlib_compress(std::string(1 << 20, 'x'))},
         "/FlateDecode 数据已损坏或超出图片应有的大小"},
        {{36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /RunLengthDecode", std::string(40, '\x81') + "x"},
         "/RunLengthDecode 数据已损坏或超出图片应有的大小"},
        {{36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /ASCIIHexDecode", "00 11 zz"},
         "/ASCIIHexDecode 数据已损坏或超出图片应有的大小"},
        {{36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /Crypt", grey8}, "不支持的压缩方式 /Crypt"},
        {{36, 34,
          "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 36 >>",
          zlib_compress(std::string(37 * 34, '\x07'))},
         "/FlateDecode 的预测参数无效或数据已损坏"},
        {{36, 34, "/ColorSpace [/Indexed /DeviceRGB 255 <00ff00>] /BitsPerComponent 8", grey8}, "调色板短于其颜色数"},
        {{36, 34, "/ColorSpace /DeviceGray /Filter [/DCTDecode /FlateDecode]", grey8}, "/DCTDecode 之后还有压缩步骤"},
        {{48, 40, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 48 >>",
          noise},
         "传真编码数据已损坏或不完整"},
        {{48, 40,
          "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 48 "
          "/EncodedByteAlign true >>",
          g4},
         "按字节对齐的 G4 传真编码暂不支持"},
        {{48, 40, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 48 /Rows 20 >>",
          g4},
         "传真编码图片的行数少于图片高度"},
        {{36, 34, "/BitsPerComponent 8", grey8}, "图片没有声明颜色空间"},
    };
    for (const Case& c : cases) {
        // The extra object is added to every file, though only the /Separation case refers to it.
        // Comparing the whole list also proves that there is one warning and no second. The
        // wording is compared exactly, so changing a message in the importer means changing it
        // here.
        EXPECT_EQ(refusals(scan_pdf({c.picture}, {"<< /FunctionType 2 /Domain [0 1] /N 1 >>"})),
                  std::vector<std::string>{fmt::format("图片已跳过：第 1 张内嵌图片（{}）", c.reason)})
            << c.reason;
    }
    // A JPEG whose components are not those of its declared colours.
    const std::string grey_jpeg =
        extract_pdf_images(kordo::testing::pdf_fixture("pictures/img2pdf-gjpg.pdf")).value().front().bytes;
    EXPECT_EQ(refusals(scan_pdf({{48, 40, "/ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /DCTDecode", grey_jpeg}})),
              std::vector<std::string>{"图片已跳过：第 1 张内嵌图片（JPEG 的颜色通道数与图片声明的颜色空间不符）"});
}

// A scan of six pages in six codings: every page comes back, or is named.
TEST(PdfPictures, AMixedScanGivesEveryPageOrSaysWhichNot) {
    using kordo::testing::pdf_fixture;
    const std::string jpeg = extract_pdf_images(pdf_fixture("pictures/img2pdf-gjpg.pdf")).value().front().bytes;
    const std::string g4 = pdf_fixture("pictures/checker-48x40.g4");
    std::vector<Picture> pages = {
        {48, 40, "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode", jpeg},
        {48, 40, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /FlateDecode", zlib_compress(samples(48, 40, 1, 1))},
        {48, 40, "/ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /FlateDecode", zlib_compress(samples(48, 40, 4, 8))},
        {48, 40, "/ColorSpace [/Indexed /DeviceRGB 1 <ff000000ff00>] /BitsPerComponent 1", samples(48, 40, 1, 1)},
        {48, 40, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 48 >>", g4},
        {48, 40, "/ColorSpace /DeviceGray /BitsPerComponent 16", samples(48, 40, 1, 16)},
    };
    std::vector<std::string> warnings;
    std::vector<PdfImage> kept;
    auto take = [&](PdfImage& img) -> Result<bool> {
        kept.push_back(std::move(img));
        return true;
    };
    const std::string whole = scan_pdf(pages);
    // A failed run counts as 0 pictures here, so it fails the comparison instead of reaching for a
    // value that is not there.
    ASSERT_EQ(for_each_pdf_image(whole, take, warnings).value_or(0), 6u);
    EXPECT_TRUE(warnings.empty());
    std::vector<std::string> names;
    for (const auto& img : kept) names.push_back(img.name);
    // Only the JPEG page keeps its form and extension; the other five codings come out as PNG.
    EXPECT_EQ(names, (std::vector<std::string>{"pdf-img-0001.jpg", "pdf-img-0002.png", "pdf-img-0003.png",
                                               "pdf-img-0004.png", "pdf-img-0005.png", "pdf-img-0006.png"}));
    for (std::size_t k = 0; k < kept.size(); ++k) {
        // Picture k is page k + 1 only because no page was left out, which the count above has
        // made certain.
        EXPECT_LT(share_off(ours(kept[k]), poppler_page(whole, 48, static_cast<int>(k) + 1), 24), 0.03) << k + 1;
    }

    // The fifth page in a coding not read: five pages, and the fifth named.
    pages[4].entries = "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode";
    // The list of warnings is used again without clearing, since it was found empty above. The
    // pictures have to go, or the last name would be looked for among eleven.
    kept.clear();
    ASSERT_EQ(for_each_pdf_image(scan_pdf(pages), take, warnings).value_or(0), 5u);
    EXPECT_EQ(warnings, std::vector<std::string>{"图片已跳过：第 5 张内嵌图片（JBIG2 编码的图片暂不支持）"});
    // Names count the pictures kept, while the warning counts places in the file. The sixth page
    // is therefore picture 5 by name, and the warning still says 5 for the page left out.
    EXPECT_EQ(kept.back().name, "pdf-img-0005.png");
}

// The bytes asked of the heap (malloc and new, in libraries too) while a
// call runs; none where the build has no sanitizer to count them.
#ifdef KORDO_COUNTS_ALLOCATIONS
std::atomic<std::uint64_t> g_allocated{0};
// Runs inside each allocation, on whichever thread makes it, so the counter is atomic and nothing
// here may allocate.
void count_allocation(const volatile void*, std::size_t size) { g_allocated += size; }
// Hooks are installed in pairs. Freed bytes are not taken off, so the count is a running total and
// not the memory held at one moment.
void count_free(const volatile void*) {}
#endif

// Runs the call exactly once on either path, counted or not, so the caller can rely on its effects
// even when no number comes back.
template <typename F>
std::optional<std::uint64_t> bytes_allocated(F&& call) {
#ifdef KORDO_COUNTS_ALLOCATIONS
    // Being static, this installs the hooks once for a type of callable, however many cases go
    // through it. A result of 0 means that the runtime took no hooks, and the call then runs
    // uncounted below.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(count_allocation, count_free) != 0;
    if (installed) {
        const std::uint64_t before = g_allocated.load();
        call();
        return g_allocated.load() - before;
    }
#endif
    call();
    return std::nullopt;
}

// A fax picture's columns and a predictor's row are claims made before the
// data: a lie is refused in words before anything of its size is allocated.
TEST(PdfPictures, ParametersThatDisagreeWithThePictureAreRefusedBeforeAllocating) {
    const std::string g4 = kordo::testing::pdf_fixture("pictures/checker-48x40.g4");
    const std::string grey8 = samples(36, 34, 1, 8);
    struct Case {
        Picture picture;
        const char* reason;
    };
    // A picture 40 wide takes 5 bytes a row and 48 columns take 6, so that case is refused by a
    // single byte. The gibibyte is 16,777,216 columns × 32 colours × 2 bytes = 1,073,741,824. In
    // the LZW case 37 columns of one byte are just one more than the picture's 36.
    const std::vector<Case> cases = {
        // Rows of a million columns for a picture 32 wide, 4,000 of them: 500 MB.
        {{32, 4000,
          "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 1000000 >>",
          g4},
         "传真编码图片声明每行 1000000 列，比图片宽度 32 多出一个字节以上，不予读取"},
        {{40, 40, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 48 >>",
          g4},
         "传真编码图片声明每行 48 列，比图片宽度 40 多出一个字节以上，不予读取"},
        {{48, 40, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 47 >>",
          g4},
         "传真编码图片的列数少于图片宽度"},
        // A row of a gibibyte for a picture of 36 bytes a row, in either kind of prediction.
        {{36, 34,
          "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 15 "
          "/Columns 16777216 /Colors 32 /BitsPerComponent 16 >>",
          zlib_compress(png_predicted(grey8, 36, 1))},
         "/FlateDecode 的预测参数每行 1073741824 字节，长于图片每行的 36 字节"},
        {{36, 34,
          "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /LZWDecode /DecodeParms << /Predictor 2 /Columns 37 >>",
          "\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01"},
         "/LZWDecode 的预测参数每行 37 字节，长于图片每行的 36 字节"},
    };
    for (const Case& c : cases) {
        // The file is built outside the counted call, so only the import and its warnings are
        // measured.
        const std::string pdf = scan_pdf({c.picture});
        std::vector<std::string> warnings;
        const auto allocated = bytes_allocated([&] { warnings = refusals(pdf); });
        EXPECT_EQ(warnings, std::vector<std::string>{fmt::format("图片已跳过：第 1 张内嵌图片（{}）", c.reason)});
        // The limit is 4 MiB for everything the import asks for in total. That leaves room for
        // parsing but not for a buffer of the claimed size. Without the sanitizer only the wording
        // is checked.
        if (allocated) EXPECT_LT(*allocated, 4u << 20) << c.reason;
    }
}

// Every picture left out: the failure says each one's reason, alike ones together.
TEST(PdfPictures, AFileOfRefusedPicturesSaysEachReason) {
    const Picture jbig2{36, 34, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode", "jbig2"};
    const Picture lab{36, 34, "/ColorSpace [/Lab << /WhitePoint [1 1 1] >>] /BitsPerComponent 8", samples(36, 34, 1, 8)};
    // The order makes both kinds of grouping show: places 1 and 2 and places 4 to 6 share a reason
    // but are parted by the third, so they become two ranges under one reason.
    auto r = extract_pdf_images(scan_pdf({jbig2, jbig2, lab, jbig2, jbig2, jbig2}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "未能从该 PDF 中提取到可用的内嵌图片：第 1–2、4–6 张（JBIG2 编码的图片暂不支持）；第 3 张（不支持的颜色空间 /Lab）。");
}

// 取消 is asked between the rows of a picture, not only between pictures.
TEST(PdfPictures, AStopIsHeardInsideALongPicture) {
    // 3000 rows of 18 bytes, tall enough that the question is put again before the picture is
    // done.
    const Picture tall{36, 3000, "/ColorSpace /DeviceGray /BitsPerComponent 4 /Filter /FlateDecode",
                       zlib_compress(samples(36, 3000, 1, 4))};
    std::vector<std::string> warnings;
    std::size_t progress_calls = 0;
    std::size_t asked = 0;
    // The progress callback counts and always returns true, so it cannot end the run itself. The
    // last callback says no when first asked and yes from the second time on, so the stop has to
    // come from a later question.
    auto r = for_each_pdf_image(
        scan_pdf({tall}), [](PdfImage&) -> Result<bool> { return true; }, warnings,
        [&](std::size_t, std::size_t) { return ++progress_calls > 0; }, [&] { return ++asked > 1; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PDF_IMAGES_STOPPED);
    EXPECT_EQ(progress_calls, 1u);  // only before the picture
    EXPECT_GE(asked, 2u);
    // A stopped picture is not a refused one, so no warning may name it.
    EXPECT_TRUE(warnings.empty());
}

TEST(PdfFilters, DecodersReadTheirFormsAndStopAtTheirCeiling) {
    using pdf::ascii85_decode;
    using pdf::ascii_hex_decode;
    // Hex: white space anywhere, an odd last digit as if followed by 0, ">" ends.
    EXPECT_EQ(ascii_hex_decode("4a 4B\n7>ff", 100), "JKp");
    // A character that is neither a digit, white space nor the end mark fails the whole text; the
    // "J" before it is not returned.
    EXPECT_EQ(ascii_hex_decode("4g", 100), std::nullopt);
    // Base 85: "z" for four zeros, a short last group, "~>" ends.
    EXPECT_EQ(ascii85_decode("<~87cURD]i,\"Ebo80~>", 100), "Hello World!");
    // The length is given because the expected text starts with zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(ascii85_decode("z87cURDZ~>", 100), std::string("\0\0\0\0" "Hello", 9));
    // "s8W-!" is the highest group, 2^32 - 1, and this one is higher by one.
    EXPECT_EQ(ascii85_decode("s8W-\"~>", 100), std::nullopt);  // over 2^32
    // Digits run from "!" to "u", and "{" lies beyond them.
    EXPECT_EQ(ascii85_decode("87cU{", 100), std::nullopt);
    // The text holds 12 bytes and the ceiling is 5: the answer is nothing at all, not the first 5
    // bytes.
    EXPECT_EQ(ascii85_decode("87cURD]i,\"Ebo80", 5), std::nullopt);
    // Run lengths: literal and repeated runs, 128 ends; a repeat past the ceiling stops.
    EXPECT_EQ(pdf::run_length_decode(std::string("\x02" "abc\xFEz\x80junk", 10), 100), "abczzz");
    // A hundred pairs of 128 repeats would make 12,800 bytes, so the ceiling of 1000 is passed
    // long before the stray last byte is reached.
    EXPECT_EQ(pdf::run_length_decode(std::string(200, '\x81') + "x", 1000), std::nullopt);
    // The first byte announces 6 literals and only 2 follow.
    EXPECT_EQ(pdf::run_length_decode("\x05" "ab", 100), std::nullopt);
    // LZW: the sequence of the format's own example.
    EXPECT_EQ(pdf::lzw_decode("\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01", 100), "\x2D\x2D\x2D\x2D\x2D\x41\x2D\x2D\x2D\x42");
    // The same data as above, which give 10 bytes, with a ceiling of 5.
    EXPECT_EQ(pdf::lzw_decode("\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01", 5), std::nullopt);
}


}  // namespace
}  // namespace kordo::core
