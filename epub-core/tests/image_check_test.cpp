// The picture check: real pictures of every format pass with their size;
// a signature in front of anything else, a cut-off header or an absurd size
// does not.

#include <gtest/gtest.h>

#include <string>

#include "epub-core/src/import/image_check.hpp"
#include "epub-core/tests/image_fixtures.hpp"

namespace kordo::core {
namespace {

using namespace std::string_literals;

struct GoodCase {
    const char* name;
    std::string content;
    const char* ext;
};

TEST(ImageCheck, RealPicturesPassWithTheirSize) {
    const GoodCase cases[] = {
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

// An extended WebP header gives the canvas; animation frames count as the picture.
TEST(ImageCheck, ExtendedWebP) {
    std::string vp8x = "VP8X\x0A\0\0\0"s + "\0\0\0\0"s + "\x04\0\0\x02\0\0"s;  // canvas 5 × 3
    std::string frames = vp8x + "ANIM\x06\0\0\0"s + std::string(6, '\0') + "ANMF\x02\0\0\0xx"s;
    const auto riff = [](const std::string& chunks) {
        const auto n = static_cast<char>(chunks.size() + 4);
        return "RIFF"s + n + "\0\0\0WEBP"s + chunks;
    };
    auto still = image_size(riff(vp8x + testing::WEBP_LOSSLESS_3X2.substr(12)));
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(still->width, 5u);
    EXPECT_EQ(still->height, 3u);
    EXPECT_TRUE(check_image(riff(frames)));
    EXPECT_FALSE(check_image(riff(vp8x)));  // a canvas with no picture on it
}

struct BadCase {
    const char* name;
    std::string content;
    const char* error;
};

std::string with_byte(std::string s, std::size_t at, char c) {
    s[at] = c;
    return s;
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
    const BadCase cases[] = {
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
    for (const auto& c : cases) {
        auto kind = check_image(c.content);
        ASSERT_FALSE(kind) << c.name;
        EXPECT_EQ(kind.error(), c.error) << c.name;
    }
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

TEST(ImageCheck, SvgAndTiffAreNamedByTheirSignature) {
    EXPECT_EQ(check_image("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")->ext, "svg");
    EXPECT_EQ(check_image("II*\0"s)->ext, "tif");
    EXPECT_FALSE(image_size("II*\0"s));
}

}  // namespace
}  // namespace kordo::core
