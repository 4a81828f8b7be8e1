#pragma once
// JPEG pictures written by libjpeg for the picture check's tests and
// benchmark: every block busy, progressive in its usual progression or in
// many scans, Huffman or arithmetic coded.

#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kordo::testing {

// The scans of a legal progressive JPEG of one or more components with as
// many scans as the decoder takes (299): every coefficient is its own band,
// sent in successive approximation, bits first coarse, then refined one by one.
inline std::vector<jpeg_scan_info> many_scans(int components) {
    std::vector<jpeg_scan_info> scans;
    const auto add = [&](int c, int ss, int se, int ah, int al) {
        jpeg_scan_info s{};
        s.comps_in_scan = 1;
        s.component_index[0] = c;
        s.Ss = ss;
        s.Se = se;
        s.Ah = ah;
        s.Al = al;
        scans.push_back(s);
    };
    const int per_component = 299 / components;
    for (int c = 0; c < components; ++c) {
        // The DC in 11 scans; each AC coefficient in as many as the count leaves for it.
        const int dc_bits = 10;
        add(c, 0, 0, 0, dc_bits);
        for (int al = dc_bits - 1; al >= 0; --al) add(c, 0, 0, al + 1, al);
        int left = (c + 1 == components ? 299 - static_cast<int>(scans.size()) : per_component - (dc_bits + 1));
        for (int k = 1; k <= 63; ++k) {
            const int share = std::min(11, std::max(1, left / (64 - k)));
            left -= share;
            add(c, k, k, 0, share - 1);
            for (int al = share - 2; al >= 0; --al) add(c, k, k, al + 1, al);
        }
    }
    return scans;
}

// A picture of w × h pixels in `space` (grey, RGB or CMYK) whose every block
// holds detail, written by libjpeg: progressive in 299 scans, or in its
// usual progression; Huffman or arithmetic coded.
inline std::string libjpeg_picture(JDIMENSION w, JDIMENSION h, J_COLOR_SPACE space, bool all_scans, bool arithmetic) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.arith_code = arithmetic ? TRUE : FALSE;
    std::vector<jpeg_scan_info> scans;
    if (all_scans) {
        scans = many_scans(c.num_components);
        c.scan_info = scans.data();
        c.num_scans = static_cast<int>(scans.size());
    } else {
        jpeg_simple_progression(&c);
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(std::size_t{w} * static_cast<std::size_t>(c.input_components));
    std::uint32_t seed = 12345;
    while (c.next_scanline < h) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            // Gradients with noise: every coefficient of every block is busy.
            row[i] = static_cast<JSAMPLE>((i / 7 + c.next_scanline / 3 + (seed >> 26)) & 0xFF);
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

}  // namespace kordo::testing
