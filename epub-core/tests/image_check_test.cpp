// The picture check: real pictures of every format pass with their size;
// a signature in front of anything else, a cut-off header or an absurd size
// does not.

#include <gtest/gtest.h>

#include <zlib.h>

// libjpeg's header needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <webp/demux.h>

#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/reader.hpp"
#include "epub-core/tests/hostile_pictures.hpp"
#include "epub-core/tests/image_fixtures.hpp"
#include "epub-core/tests/jpeg_pictures.hpp"

namespace kordo::core {
namespace {

using namespace std::string_literals;
using testing::picture_fixture;
using testing::repeat_last_scan;
using testing::with_extent;

struct GoodCase {
    const char* name;
    std::string content;
    const char* ext;
};

TEST(ImageCheck, RealPicturesPassWithTheirSize) {
    const GoodCase cases[] = {
        {"bmp_v5_32_bit_fields", testing::BMP32_V5_3X2, "bmp"},
        {"png", testing::PNG_3X2, "png"},
        {"jpeg", testing::JPEG_3X2, "jpg"},
        {"gif", testing::GIF_3X2, "gif"},
        {"webp_lossy", testing::WEBP_LOSSY_3X2, "webp"},
        {"webp_lossless", testing::WEBP_LOSSLESS_3X2, "webp"},
        {"bmp", testing::BMP_3X2, "bmp"},
        {"avif", testing::AVIF_3X2, "avif"},
        // Bytes after a picture's end are no one's business.
        {"png_with_tail", testing::PNG_3X2 + "tail", "png"},
    };
    for (const auto& c : cases) {
        auto kind = check_image(c.content);
        ASSERT_TRUE(kind) << c.name << ": " << kind.error();
        EXPECT_EQ(kind->ext, c.ext) << c.name;
        auto size = image_size(c.content);
        ASSERT_TRUE(size) << c.name << ": " << size.error();
        EXPECT_EQ(size->width, 3u) << c.name;
        EXPECT_EQ(size->height, 2u) << c.name;
    }
}

struct BadCase {
    const char* name;
    std::string content;
    const char* error;
};

using BadCaseList = std::vector<BadCase>;

std::string with_byte(std::string s, std::size_t at, char c) {
    s[at] = c;
    return s;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

void expect_refused(const BadCaseList& cases) {
    for (const auto& c : cases) {
        auto kind = check_image(c.content);
        ASSERT_FALSE(kind) << c.name;
        EXPECT_EQ(kind.error(), c.error) << c.name;
    }
}

// An extended WebP header gives the canvas; an animation shows its first frame.
TEST(ImageCheck, ExtendedWebP) {
    // As ImageMagick writes them: a lossless 5 × 3 picture, and an animation of two.
    const std::string still_5x3(
        "\x52\x49\x46\x46\x1c\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x4c\x0f\x00\x00\x00\x2f\x04\x80\x00\x10\x07\x10\xfd"
        "\x8f\x02\x06\x22\xa2\xff\x01\x00",
        36);
    const std::string animation(
        "\x52\x49\x46\x46\x84\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x58\x0a\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x02"
        "\x00\x00\x41\x4e\x49\x4d\x06\x00\x00\x00\xff\xff\xff\xff\x00\x00\x41\x4e\x4d\x46\x28\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x04\x00\x00\x02\x00\x00\x64\x00\x00\x02\x56\x50\x38\x4c\x0f\x00\x00\x00\x2f\x04\x80\x00\x00\x07\x10\xfd"
        "\x8f\xfe\x07\x22\xa2\xff\x01\x00\x41\x4e\x4d\x46\x28\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x02\x00\x00"
        "\x64\x00\x00\x00\x56\x50\x38\x4c\x0f\x00\x00\x00\x2f\x04\x80\x00\x00\x07\x10\xd1\xff\xfe\x07\x22\xa2\xff\x01\x00",
        140);
    std::string vp8x = "VP8X\x0A\0\0\0"s + "\0\0\0\0"s + "\x04\0\0\x02\0\0"s;  // canvas 5 × 3
    const auto riff = [](const std::string& chunks) {
        const auto n = static_cast<char>(chunks.size() + 4);
        return "RIFF"s + n + "\0\0\0WEBP"s + chunks;
    };
    for (const std::string& picture : {riff(vp8x + still_5x3.substr(12)), animation}) {
        auto size = image_size(picture);
        ASSERT_TRUE(size) << size.error();
        EXPECT_EQ(size->width, 5u);
        EXPECT_EQ(size->height, 3u);
    }
    // A first frame smaller than its canvas: on transparency, where it is
    // placed, as libwebp's animation decoder shows it.
    std::string placed = animation;
    placed[24] = 8;  // a canvas of 9 × 5
    placed[27] = 4;
    placed[52] = 1;  // the first frame at (2, 2)
    placed[55] = 1;
    auto ours = decode_picture_rgba("webp", placed);
    ASSERT_TRUE(ours) << ours.error();
    const WebPData whole{reinterpret_cast<const std::uint8_t*>(placed.data()), placed.size()};
    WebPAnimDecoderOptions options;
    ASSERT_TRUE(WebPAnimDecoderOptionsInit(&options));
    options.color_mode = MODE_RGBA;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&whole, &options);
    ASSERT_NE(decoder, nullptr);
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    ASSERT_TRUE(WebPAnimDecoderGetNext(decoder, &frame, &timestamp));
    EXPECT_EQ(ours->width, 9u);
    EXPECT_EQ(ours->height, 5u);
    EXPECT_EQ(ours->pixels, std::vector<std::uint8_t>(frame, frame + 9 * 5 * 4));
    EXPECT_EQ(ours->pixels[0 + 3], 0);  // outside the frame
    EXPECT_NE(ours->pixels[(2 * 9 + 2) * 4 + 3], 0);
    WebPAnimDecoderDelete(decoder);
    EXPECT_FALSE(check_image(riff(vp8x)));  // a canvas with no picture on it
    // A canvas the frame does not fill as it says.
    EXPECT_EQ(check_image(riff(vp8x + testing::WEBP_LOSSLESS_3X2.substr(12))).error(), "WebP 图片已损坏或不完整，无法解码");
}

// A header that reads is not enough: the picture must decode to its last
// pixel, else readers (and EPUBCheck) take the book for damaged.
TEST(ImageCheck, PicturesThatDoNotDecodeAreRefused) {
    const std::string& J = testing::JPEG_3X2;
    const std::string& P = testing::PNG_3X2;
    const std::size_t scan = J.find("\xFF\xDA");
    const std::size_t frame_end = J.find("\xFF\xC4");  // the frame header ends where the tables start
    std::string webp_cut = testing::WEBP_LOSSY_3X2.substr(0, 40);  // the VP8 chunk's first 20 bytes
    webp_cut[4] = 32;
    webp_cut[16] = 20;
    std::string avif_blank = testing::AVIF_3X2;  // the coded picture zeroed
    std::fill(avif_blank.end() - 28, avif_blank.end(), '\0');
    const std::string bmp_cut = testing::BMP32_V5_3X2.substr(0, testing::BMP32_V5_3X2.size() - 4);
    const BadCaseList cases = {
        {"jpeg_cut_after_the_scan_header", J.substr(0, scan + 14), "JPEG 图片已损坏或不完整，无法解码"},
        {"jpeg_frame_header_alone", J.substr(0, frame_end), "JPEG 图片已损坏或不完整，无法解码"},
        {"jpeg_frame_header_then_end", J.substr(0, frame_end) + "\xFF\xD9", "JPEG 图片已损坏或不完整，无法解码"},
        {"png_cut_in_the_data", P.substr(0, 60), "PNG 图片已损坏或不完整，无法解码"},
        {"png_data_checksum_broken", with_byte(P, 70, '\x01'), "PNG 图片已损坏或不完整，无法解码"},
        {"webp_cut_in_the_frame", webp_cut, "WebP 图片已损坏或不完整，无法解码"},
        {"avif_blank_picture", avif_blank, "AVIF 图片已损坏或不完整，无法解码"},
        {"bmp_rows_missing", bmp_cut, "BMP 图片已损坏或不完整，无法解码"},
    };
    expect_refused(cases);
}

// A small file may claim a huge picture; what counts is the pixels it would
// decode to, judged before any of them is.
TEST(ImageCheck, PictureOfTooManyPixelsIsRefused) {
    const auto png = [](std::uint32_t w, std::uint32_t h) {
        const auto chunk = [](std::string_view name, std::string_view data) {
            std::string c = be32(static_cast<std::uint32_t>(data.size())) + std::string(name) + std::string(data);
            const auto crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(c.size() - 4));
            return c + be32(static_cast<std::uint32_t>(crc));
        };
        // Grey, 1 bit a pixel; rows of zeros deflate to almost nothing.
        const std::string rows(std::size_t{h} * (w / 8 + 2) / 4096, '\0');
        std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
        uLongf packed_size = static_cast<uLongf>(packed.size());
        compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                 static_cast<uLong>(rows.size()));
        packed.resize(packed_size);
        return "\x89PNG\r\n\x1A\n"s + chunk("IHDR", be32(w) + be32(h) + "\x01\0\0\0\0"s) + chunk("IDAT", packed) +
               chunk("IEND", "");
    };
    std::string jpeg = testing::JPEG_3X2;
    const std::size_t sof = jpeg.find("\xFF\xC0");
    jpeg.replace(sof + 5, 4, "\xFF\xFF\xFF\xFF");
    std::string gif = testing::GIF_3X2;
    gif.replace(6, 4, "\xFF\xFF\xFF\xFF");
    gif.replace(0x1B + 5, 4, "\xFF\xFF\xFF\xFF");
    std::string bmp = testing::BMP32_V5_3X2;
    bmp.replace(18, 8, "\x20\x4E\0\0\x20\x4E\0\0"s);  // 20,000 × 20,000
    std::string avif = testing::AVIF_3X2;
    const std::size_t ispe = avif.find("ispe");
    avif.replace(ispe + 8, 8, "\0\0\x4E\x20\0\0\x4E\x20"s);
    const std::string webp_frame = testing::WEBP_LOSSLESS_3X2.substr(12);  // on a canvas of 16384 × 16384
    const std::string webp = "RIFF"s + static_cast<char>(4 + 18 + webp_frame.size()) + "\0\0\0WEBPVP8X\x0A\0\0\0"s +
                             "\0\0\0\0\xFF\x3F\0\xFF\x3F\0"s + webp_frame;
    const std::string bomb = png(60'000, 60'000);
    EXPECT_LT(bomb.size(), 4096u);
    const BadCaseList cases = {
        {"png", bomb, "PNG 图片有 60000 × 60000 像素，超过 1 亿像素的上限"},
        {"png_just_over", png(10'001, 10'000), "PNG 图片有 10001 × 10000 像素，超过 1 亿像素的上限"},
        {"jpeg", jpeg, "JPEG 图片有 65535 × 65535 像素，超过 1 亿像素的上限"},
        {"gif", gif, "GIF 图片有 65535 × 65535 像素，超过 1 亿像素的上限"},
        {"bmp", bmp, "BMP 图片有 20000 × 20000 像素，超过 1 亿像素的上限"},
        {"avif", avif, "AVIF 图片有 20000 × 20000 像素，超过 1 亿像素的上限"},
        {"webp", webp, "WebP 图片有 16384 × 16384 像素，超过 1 亿像素的上限"},
    };
    expect_refused(cases);
}

TEST(ImageCheck, WhatDoesNotReadAsAPictureIsRefusedWithItsFormat) {
    const std::string script = "\n#!/bin/sh\nrm -rf ~\n";
    const std::string elf = "\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3E\0"s;
    const std::string png = "PNG 图片已损坏或不完整，读不出尺寸";
    const std::string jpeg = "JPEG 图片已损坏或不完整，读不出尺寸";
    const std::string gif = "GIF 图片已损坏或不完整，读不出尺寸";
    const std::string webp = "WebP 图片已损坏或不完整，读不出尺寸";
    const std::string bmp = "BMP 图片已损坏或不完整，读不出尺寸";
    const std::string avif = "AVIF 图片已损坏或不完整，读不出尺寸";
    const std::string& P = testing::PNG_3X2;
    const std::string& J = testing::JPEG_3X2;
    const std::string& G = testing::GIF_3X2;
    const std::string& W = testing::WEBP_LOSSY_3X2;
    const BadCaseList cases = {
        {"nothing", "", NOT_AN_IMAGE.data()},
        {"elf", elf, NOT_AN_IMAGE.data()},
        {"png_then_script", "\x89PNG\r\n\x1A\n"s + script, png.c_str()},
        {"png_then_elf", "\x89PNG\r\n\x1A\n"s + elf, png.c_str()},
        {"png_header_crc_broken", with_byte(P, 29, '\x00'), png.c_str()},
        {"png_cut_before_the_data", P.substr(0, 33), png.c_str()},
        {"jpeg_then_script", "\xFF\xD8\xFF"s + script, jpeg.c_str()},
        {"jpeg_then_elf", "\xFF\xD8\xFF"s + elf, jpeg.c_str()},
        {"jpeg_cut_before_the_frame", J.substr(0, 100), jpeg.c_str()},
        {"jpeg_scan_before_the_frame", "\xFF\xD8\xFF\xDA\0\x08"s + std::string(6, '\0'), jpeg.c_str()},
        {"jpeg_width_zero", "\xFF\xD8\xFF\xC0\0\x0B\x08\0\x02\0\0\x01\x01\x11\0"s, jpeg.c_str()},
        {"gif_then_script", "GIF89a"s + script, gif.c_str()},
        {"gif_no_image", G.substr(0, 13 + 6) + ";", gif.c_str()},
        {"gif_cut_in_the_data", G.substr(0, G.size() - 3), gif.c_str()},
        {"gif_screen_of_zero", with_byte(with_byte(G, 6, 0), 7, 0), gif.c_str()},
        {"webp_then_script", "RIFF\x20\0\0\0WEBP"s + script + "xxxxxxxx", webp.c_str()},
        {"webp_riff_longer_than_the_file", with_byte(W, 5, '\x10'), webp.c_str()},
        {"webp_no_start_code", with_byte(W, 23, 'x'), webp.c_str()},
        {"webp_lossless_bad_signature", with_byte(testing::WEBP_LOSSLESS_3X2, 20, 'x'), webp.c_str()},
        {"bmp_then_script", testing::BMP_3X2.substr(0, 30) + script, bmp.c_str()},
        {"bmp_depth_of_7", with_byte(testing::BMP_3X2, 28, 7), bmp.c_str()},
        {"avif_only_ftyp", "\0\0\0\x14" "ftypavif\0\0\0\0avif"s, avif.c_str()},
        {"avif_box_past_the_end", testing::AVIF_3X2.substr(0, 100), avif.c_str()},
    };
    expect_refused(cases);
}

// A RIFF frame of twelve bytes holds nothing and is not even taken for WebP;
// from thirteen bytes on it is a WebP, which the check then reads.
TEST(ImageCheck, WebPSignatureNeedsThirteenBytes) {
    const std::string twelve = "RIFF\x04\0\0\0WEBP"s;
    EXPECT_EQ(sniff_image_ext(twelve), "");
    EXPECT_EQ(sniff_image_ext(twelve + "V"), "webp");
    EXPECT_EQ(check_image(twelve).error(), NOT_AN_IMAGE);
    EXPECT_EQ(check_image(twelve + "V").error(), "WebP 图片已损坏或不完整，读不出尺寸");
}

// A TIFF is no picture of a book: readers do not show it and EPUBCheck
// refuses it; junk behind its signature is no better.
TEST(ImageCheck, TiffIsRefused) {
    const std::string tiff = picture_fixture("picture.tiff");
    ASSERT_EQ(sniff_image_ext(tiff), "tif");
    for (const std::string& content : {tiff, "II*\0"s + std::string(64, 'x'), "MM\0*"s + "<script>"}) {
        auto kind = check_image(content);
        ASSERT_FALSE(kind);
        EXPECT_EQ(kind.error(), "不支持 TIFF 图片（电子书阅读器不显示这种格式）");
    }
}

// A progressive JPEG that repeats one scan costs the decoder the whole
// picture again each time: past a few hundred scans it is refused unread.
// Data the decoder finds corrupt (and pads with grey) is damage.
TEST(ImageCheck, JpegScanBombsAndCorruptDataAreRefused) {
    const std::string progressive = picture_fixture("progressive.jpg");
    ASSERT_TRUE(check_image(progressive)) << check_image(progressive).error();
    const std::string many = "JPEG 图片的扫描超过 300 遍的上限，不予读取";
    EXPECT_EQ(check_image(repeat_last_scan(progressive, 300)).error(), many);
    EXPECT_EQ(check_image(repeat_last_scan(progressive, 5000)).error(), many);

    // Under the scan bound, scans over a large picture are weighed by their
    // blocks: a picture claiming 10,000 × 10,000 pixels in 200 scans is
    // refused before anything is decoded; 2,000 × 2,000 in its own 10 scans
    // is decoded (and found cut short).
    const auto sized = [](std::string jpeg, std::uint16_t side) {
        const std::size_t sof = jpeg.find("\xFF\xC2");
        for (std::size_t at : {sof + 5, sof + 7}) {
            jpeg[at] = static_cast<char>(side >> 8);
            jpeg[at + 1] = static_cast<char>(side & 0xFF);
        }
        return jpeg;
    };
    EXPECT_EQ(check_image(sized(repeat_last_scan(progressive, 191), 10'000)).error(),
              "JPEG 图片有 200 遍扫描、10000 × 10000 像素，解码的工作量超过上限，不予读取");
    EXPECT_EQ(check_image(sized(progressive, 2'000)).error(), "JPEG 图片已损坏或不完整，无法解码");

    // Bytes after the last scan are no damage; junk in the middle of the
    // data, a scan cut short or a Huffman code that means nothing is.
    const std::string& J = testing::JPEG_3X2;
    const std::size_t end = J.rfind("\xFF\xD9");
    EXPECT_TRUE(check_image(J.substr(0, end) + "junk" + "\xFF\xD9"));
    const std::size_t last = progressive.rfind("\xFF\xDA");
    std::string junk_between = progressive;
    junk_between.insert(last, "junk");
    std::string bad_code = progressive;
    const std::size_t data = progressive.find("\xFF\xDA") + 2 + 12;  // the first scan's data
    std::fill(bad_code.begin() + static_cast<std::ptrdiff_t>(data), bad_code.begin() + static_cast<std::ptrdiff_t>(data) + 8, '\xFE');
    const BadCaseList cases = {
        {"junk_between_scans", junk_between, "JPEG 图片已损坏或不完整，无法解码"},
        {"scan_cut_short", progressive.substr(0, progressive.size() / 2), "JPEG 图片已损坏或不完整，无法解码"},
        {"bad_huffman_codes", bad_code, "JPEG 图片已损坏或不完整，无法解码"},
    };
    expect_refused(cases);
}

// The bounds on decoding weigh a picture's blocks, scans, coefficients and
// data before anything is decoded; an honest progressive CMYK photo is well
// within them and is taken, as a page of its own or in a book.
TEST(ImageCheck, ProgressiveCmykPhotoIsTaken) {
    const std::string jpeg = kordo::testing::libjpeg_picture(160, 120, JCS_CMYK, false, false);
    auto size = image_size(jpeg);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, 160u);
    EXPECT_EQ(size->height, 120u);
    auto page = import_file("/p/photo.jpg", jpeg);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->images.size(), 1u);
    EXPECT_EQ(page->images[0].mime, "image/jpeg");
    EXPECT_TRUE(page->warnings.empty());
}

// The decoder stretches an AV1 picture to whatever its size box claims: a
// tiny flat picture behind a box of 9000 × 9000 would come out as 81 million
// pixels from 300 bytes. The box must give the picture's own size.
TEST(ImageCheck, AvifWhoseSizeBoxLiesIsRefused) {
    const std::string small = picture_fixture("small.avif");   // 64 × 48
    const std::string flat = picture_fixture("flat-2000.avif");  // 2000 × 2000
    for (const std::string& real : {small, flat, testing::AVIF_3X2}) {
        ASSERT_TRUE(check_image(real)) << check_image(real).error();
    }
    EXPECT_EQ(image_size(flat)->width, 2000u);
    const BadCaseList cases = {
        {"small_picture_big_box", with_extent(small, 9000, 9000), "AVIF 图片的实际尺寸 64 × 48 与文件所写的 9000 × 9000 不符"},
        {"big_picture_small_box", with_extent(flat, 3, 2), "AVIF 图片的实际尺寸 2000 × 2000 与文件所写的 3 × 2 不符"},
        {"one_side_off", with_extent(testing::AVIF_3X2, 3, 3), "AVIF 图片的实际尺寸 3 × 2 与文件所写的 3 × 3 不符"},
    };
    expect_refused(cases);
}

// One size bound for a picture file on every road, judged before anything is read.
TEST(ImageCheck, PictureFileOverTheBoundIsRefused) {
    std::string huge = testing::PNG_3X2;
    huge.resize(MAX_PICTURE_BYTES + 1, '\0');
    EXPECT_EQ(check_image(huge).error(), "PNG 图片有 256.0 MB，超过 256 MB 的上限");
}

}  // namespace
}  // namespace kordo::core
