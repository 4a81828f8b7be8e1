/*
 * Turns the raw samples of a picture into 8-bit grey or RGB rows, and decodes fax and JPEG data
 * into samples. Sample conversion maps each value through its decode range, looks up a colour
 * table or gathers inks where the space asks for it, and blends CMYK down to RGB. Fax data are
 * wrapped in a TIFF held in memory and read by libtiff through callbacks that share one state
 * object, which also records complaints. JPEG errors jump back into the decoding function, which
 * cleans up and answers with a failure. All three decoders ask the stop callback every
 * ROWS_BETWEEN_STOPS rows.
 */
#include "epub-core/src/import/pdf_pixels.hpp"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <tiffio.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>

namespace kordo::core::pdf {

namespace {

using Kind = ColourSpace::Kind;

// Takes a value from 0 to 1, clamps what lies outside and rounds to the nearest byte: 0.5 gives
// 127.5 and so 128.
std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Device CMYK shown on a screen as printed inks look: every pixel a blend of
// the colours the sixteen combinations of full inks give on paper, weighted
// by how near the pixel is to each (the usual rendering of viewers, so that a
// page looks as it does there).
void cmyk_to_rgb(unsigned cb, unsigned mb, unsigned yb, unsigned kb, char* out) {
    struct Corner {
        bool c, m, y, k;
        float r, g, b;
    };
    static constexpr std::array<Corner, 16> corners = {{
        {false, false, false, false, 1, 1, 1},
        {false, false, false, true, 0.1373f, 0.1216f, 0.1255f},
        {false, false, true, false, 1, 0.9490f, 0},
        {false, false, true, true, 0.1098f, 0.1020f, 0},
        {false, true, false, false, 0.9255f, 0, 0.5490f},
        {false, true, false, true, 0.1412f, 0, 0},
        {false, true, true, false, 0.9294f, 0.1098f, 0.1412f},
        {false, true, true, true, 0.1333f, 0, 0},
        {true, false, false, false, 0, 0.6784f, 0.9373f},
        {true, false, false, true, 0, 0.0588f, 0.1412f},
        {true, false, true, false, 0, 0.6510f, 0.3137f},
        {true, false, true, true, 0, 0.0745f, 0},
        {true, true, false, false, 0.1804f, 0.1922f, 0.5725f},
        {true, true, false, true, 0, 0, 0.0078f},
        {true, true, true, false, 0.2118f, 0.2119f, 0.2235f},
        {true, true, true, true, 0, 0, 0},
    }};
    const float c = static_cast<float>(cb) / 255.0f, m = static_cast<float>(mb) / 255.0f;
    const float y = static_cast<float>(yb) / 255.0f, k = static_cast<float>(kb) / 255.0f;
    float r = 0, g = 0, b = 0;
    // The sixteen weights add up to 1. Full cyan alone gives its own corner weight 1 and the
    // others 0, so the pixel comes out as 0, 173, 239.
    for (const Corner& q : corners) {
        const float x = (q.c ? c : 1 - c) * (q.m ? m : 1 - m) * (q.y ? y : 1 - y) * (q.k ? k : 1 - k);
        r += q.r * x;
        g += q.g * x;
        b += q.b * x;
    }
    out[0] = static_cast<char>(to_byte(r));
    out[1] = static_cast<char>(to_byte(g));
    out[2] = static_cast<char>(to_byte(b));
}

int base_components(Kind k) { return k == Kind::Cmyk ? 4 : k == Kind::Rgb ? 3 : 1; }

// Samples marked as no ink do not count against it, so black beside such samples still makes a
// grey picture.
bool only_black_ink(const ColourSpace& s) {
    return std::all_of(s.inks.begin(), s.inks.end(), [](int ink) { return ink == 3 || ink < 0; });
}

}  // namespace

std::uint64_t sample_row_bytes(const SampleLayout& l) {
    // Rounded up to whole bytes and computed in 64 bits: 10 pixels of 3 one-bit components are 30
    // bits and take 4 bytes.
    return (std::uint64_t{l.width} * static_cast<std::uint64_t>(l.space.components) * static_cast<std::uint64_t>(l.bits) + 7) / 8;
}

std::optional<Pixels> samples_to_pixels(std::string_view data, const SampleLayout& l, const StopAsked& stop) {
    const ColourSpace& space = l.space;
    const int n = space.components;
    if (n < 1 || n > 32 || l.width == 0 || l.height == 0) return std::nullopt;
    if (l.bits != 1 && l.bits != 2 && l.bits != 4 && l.bits != 8 && l.bits != 16) return std::nullopt;
    const std::uint64_t row = sample_row_bytes(l);
    // Dividing avoids the overflow that row times height could meet. With rows of 30 bytes, 100
    // bytes hold 3 whole rows, so a height of 4 is refused. The checks above keep `row` from being
    // zero.
    if (data.size() / row < l.height) return std::nullopt;
    const bool indexed = space.kind == Kind::Indexed;
    // The table must hold hival + 1 whole entries, because the pixel loop reads it without a
    // further check: a hival of 1 over RGB needs 6 bytes.
    if (indexed && (n != 1 || space.lookup.size() < std::size_t(space.hival + 1) * base_components(space.base))) {
        return std::nullopt;
    }
    if (space.kind == Kind::Inks && space.inks.size() != std::size_t(n)) return std::nullopt;

    // 8-bit grey or RGB in their own range are already what a PNG holds.
    if (l.bits == 8 && (space.kind == Kind::Gray || space.kind == Kind::Rgb) &&
        (l.decode.size() < std::size_t(2 * n) ||
         std::all_of(l.decode.begin(), l.decode.begin() + 2 * n, [&, k = 0](double d) mutable { return d == (k++ % 2); }))) {
        // Only the rows of the picture are copied; bytes after them are dropped.
        return Pixels{std::string(data.substr(0, row * l.height)), space.kind == Kind::Gray};
    }
    const double top = std::ldexp(1.0, l.bits) - 1;
    std::vector<std::pair<double, double>> ranges;
    for (int c = 0; c < n; ++c) {
        if (l.decode.size() >= std::size_t(2 * n)) {
            ranges.emplace_back(l.decode[2 * c], l.decode[2 * c + 1]);
        } else {
            // By default a colour table's range runs to the largest sample, so that a sample is
            // its own entry number; other spaces run from 0 to 1.
            ranges.emplace_back(0.0, indexed ? top : 1.0);
        }
    }
    // A sample's value as a byte (0 to 255) or, for a colour table, an entry.
    auto map = [&](int c, unsigned v) -> unsigned {
        // Linear from the range's first value to its second. A range of 1 to 0 inverts: sample 0
        // becomes 255 and the top sample 0. Entry numbers are rounded and held to 0 to hival, so
        // the lookup stays inside the table.
        const double x = ranges[c].first + v * (ranges[c].second - ranges[c].first) / top;
        if (indexed) return static_cast<unsigned>(std::clamp(std::lround(x), 0L, static_cast<long>(space.hival)));
        return to_byte(x);
    };
    // Up to 8 bits a sample has at most 256 values, so each is mapped once here instead of at
    // every pixel. 16-bit samples are mapped as they are read.
    std::vector<std::array<std::uint16_t, 256>> table;
    if (l.bits <= 8) {
        table.resize(n);
        for (int c = 0; c < n; ++c) {
            for (unsigned v = 0; v <= static_cast<unsigned>(top); ++v) table[c][v] = static_cast<std::uint16_t>(map(c, v));
        }
    }

    // A colour table's pixels come out in its base space, so the base decides the number of output
    // channels.
    const Kind out_kind = indexed ? space.base : space.kind;
    const bool grey = out_kind == Kind::Gray || (out_kind == Kind::Inks && only_black_ink(space));
    const int channels = grey ? 1 : 3;
    Pixels out;
    out.grey = grey;
    out.data.resize(std::size_t{l.width} * l.height * static_cast<std::size_t>(channels));
    std::vector<unsigned> px(static_cast<std::size_t>(n));
    const unsigned mask = l.bits >= 8 ? 0xFF : (1u << l.bits) - 1;
    char* o = out.data.data();
    for (std::uint32_t y = 0; y < l.height; ++y) {
        if (stop && y % ROWS_BETWEEN_STOPS == 0 && stop()) return std::nullopt;
        const auto* in = reinterpret_cast<const std::uint8_t*>(data.data() + y * row);
        // The sample count restarts with each row because rows begin on a byte; carried over, it
        // would ignore the padding bits at a row's end.
        std::size_t s = 0;
        for (std::uint32_t x = 0; x < l.width; ++x) {
            for (int c = 0; c < n; ++c, ++s) {
                if (l.bits == 8) {
                    px[c] = table[c][in[s]];
                } else if (l.bits == 16) {
                    // 16-bit samples are stored high byte first.
                    px[c] = map(c, (unsigned{in[2 * s]} << 8) | in[2 * s + 1]);
                } else {
                    const std::size_t bit = s * static_cast<std::size_t>(l.bits);
                    // Samples are packed from the high bits down. At 2 bits, sample 5 starts at
                    // bit 10: byte 1, shifted right by 8 - 2 - 2 = 4, then masked to 2 bits.
                    px[c] = table[c][(in[bit / 8] >> (8 - l.bits - bit % 8)) & mask];
                }
            }
            std::array<unsigned, 4> colour{};
            const unsigned* value = px.data();
            if (indexed) {
                const int b = base_components(space.base);
                for (int c = 0; c < b; ++c) {
                    // The cast to an unsigned byte matters where char is signed: 0xFF would
                    // otherwise widen to a huge value.
                    colour[c] = static_cast<std::uint8_t>(space.lookup[px[0] * static_cast<unsigned>(b) + c]);
                }
                value = colour.data();
            } else if (space.kind == Kind::Inks) {
                for (int c = 0; c < n; ++c) {
                    // Where several samples name the same ink the strongest one counts. Samples
                    // without an ink leave the colour as it is.
                    if (space.inks[c] >= 0) colour[space.inks[c]] = std::max(colour[space.inks[c]], px[c]);
                }
                // Ink and light run opposite ways: full black ink, 255, is written as grey 0, and
                // no ink as 255.
                if (grey) {
                    *o++ = static_cast<char>(255 - colour[3]);
                    continue;
                }
                cmyk_to_rgb(colour[0], colour[1], colour[2], colour[3], o);
                o += 3;
                continue;
            }
            switch (out_kind) {
                case Kind::Gray: *o++ = static_cast<char>(value[0]); break;
                case Kind::Rgb:
                    o[0] = static_cast<char>(value[0]);
                    o[1] = static_cast<char>(value[1]);
                    o[2] = static_cast<char>(value[2]);
                    o += 3;
                    break;
                default:
                    cmyk_to_rgb(value[0], value[1], value[2], value[3], o);
                    o += 3;
                    break;
            }
        }
    }
    return out;
}

// --- CCITT fax data, read by libtiff from a TIFF made around them ----------

namespace {

// What the callbacks share: the whole TIFF, the read position, and a failure mark that is set by
// any complaint and not cleared again.
struct MemoryTiff {
    std::string bytes;
    std::uint64_t pos = 0;
    bool failed = false;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
    auto* t = static_cast<MemoryTiff*>(h);
    // A seek may have left the position beyond the end; without this test the subtraction below
    // would wrap to a huge count.
    if (t->pos >= t->bytes.size()) return 0;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), t->bytes.size() - t->pos);
    std::memcpy(buf, t->bytes.data() + t->pos, n);
    t->pos += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* t = static_cast<MemoryTiff*>(h);
    const std::uint64_t base = whence == SEEK_CUR ? t->pos : whence == SEEK_END ? t->bytes.size() : 0;
    // The offset type is unsigned, so a step backwards arrives as a wrapped value and the addition
    // wraps it back to the right place.
    t->pos = base + off;
    return t->pos;
}
// Nothing to release: the state belongs to fax_to_samples, which outlives the handle.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<MemoryTiff*>(h)->bytes.size(); }
// Zero says that mapping is not available, so libtiff goes through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
// Serves errors and warnings alike, so a mere warning also fails the decode. Returning 1 keeps
// libtiff from passing the message on to its global handlers.
int tiff_complaint(TIFF*, void* user, const char*, const char*, va_list) {
    static_cast<MemoryTiff*>(user)->failed = true;
    return 1;
}

void put16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A little-endian TIFF of one strip: the fax data, then the directory.
std::string fax_tiff(std::string_view data, const FaxParams& p, std::uint32_t rows) {
    // The length is given because the header contains zero bytes. The last four are a placeholder
    // for the directory's offset.
    std::string t("II*\0\0\0\0\0", 8);
    t.append(data);
    // A TIFF directory begins at an even offset: 5 bytes of data end at 13, so one byte of padding
    // puts it at 14.
    if (t.size() % 2) t.push_back('\0');
    const auto ifd = static_cast<std::uint32_t>(t.size());
    for (int k = 0; k < 4; ++k) t[4 + k] = static_cast<char>((ifd >> (8 * k)) & 0xFF);
    struct Tag {
        unsigned tag;
        unsigned type;  // 3 short, 4 long
        std::uint32_t value;
    };
    // TIFF wants its tags in ascending order, so a new one must go in its numeric place. The strip
    // offset, tag 273, is 8 because the data follow the header directly.
    std::vector<Tag> tags = {
        {256, 4, p.columns},
        {257, 4, rows},
        {258, 3, 1},
        {259, 3, p.k < 0 ? 4u : 3u},
        {262, 3, 0},  // white is zero: decoded black comes out as 1 bits
        {273, 4, 8},
        {277, 3, 1},
        {278, 4, rows},
        {279, 4, static_cast<std::uint32_t>(data.size())},
    };
    // Group 3 options only: bit 0 marks two-dimensional coding, bit 2 byte-aligned line ends.
    // Mixed coding with alignment gives 5.
    if (p.k >= 0) tags.push_back({292, 4, (p.k > 0 ? 1u : 0u) | (p.byte_align ? 4u : 0u)});
    put16(t, static_cast<unsigned>(tags.size()));
    for (const Tag& g : tags) {
        put16(t, g.tag);
        put16(t, g.type);
        put32(t, 1);
        if (g.type == 3) {
            // A short fills the first half of the four-byte value field; the zero after it keeps
            // the entry at 12 bytes.
            put16(t, g.value);
            put16(t, 0);
        } else {
            put32(t, g.value);
        }
    }
    put32(t, 0);
    return t;
}

}  // namespace

Result<std::string> fax_to_samples(std::string_view data, const FaxParams& p, std::uint32_t width,
                                   std::uint32_t height, const StopAsked& stop) {
    // The columns are a claim: a row of them is allocated and decoded for
    // every row of the picture, so they are held to the picture's width.
    if (p.columns < width) return fail("传真编码图片的列数少于图片宽度");
    // The check above keeps this subtraction from wrapping. With 1728 columns a width of 1721
    // passes, and 1720 is refused.
    if (p.columns - width >= 8) {
        return fail(fmt::format("传真编码图片声明每行 {} 列，比图片宽度 {} 多出一个字节以上，不予读取", p.columns, width));
    }
    // Rows beyond the picture's height are never shown; missing ones are damage.
    const std::uint32_t rows = p.rows ? std::min(p.rows, height) : height;
    if (rows < height) return fail("传真编码图片的行数少于图片高度");
    // fax_tiff writes the alignment flag only for Group 3, so an aligned G4 stream could not be
    // described to the decoder.
    if (p.byte_align && p.k < 0) return fail("按字节对齐的 G4 传真编码暂不支持");
    MemoryTiff mem{fax_tiff(data, p, rows)};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return fail("内存不足");
    // The handlers belong to this one open, so complaints reach this call's `mem` and no
    // process-wide handler is replaced.
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_complaint, &mem);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_complaint, &mem);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, 64 << 20);
    TIFF* tif = TIFFClientOpenExt("fax", "rm", &mem, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                                  tiff_unmap, options);
    TIFFOpenOptionsFree(options);
    if (!tif) return fail("传真编码数据无法读取");
    // libtiff writes a full row of the fax's columns, which can be one byte longer than a row of
    // the picture: 9 columns for a width of 8 need 2 bytes, of which 1 is kept.
    std::string line((std::size_t{p.columns} + 7) / 8, '\0');
    const std::size_t row = (std::size_t{width} + 7) / 8;
    std::string out(row * height, '\0');
    // Opening may already have drawn a complaint without failing.
    bool ok = !mem.failed;
    bool stopped = false;
    for (std::uint32_t y = 0; y < height && ok; ++y) {
        if (stop && y % ROWS_BETWEEN_STOPS == 0 && stop()) {
            stopped = true;
            break;
        }
        ok = TIFFReadScanline(tif, line.data(), y, 0) == 1 && !mem.failed;
        std::memcpy(out.data() + y * row, line.data(), row);
    }
    // Closed here once for every outcome of the loop, while `mem` is still alive for the
    // callbacks.
    TIFFClose(tif);
    if (stopped) return fail("已取消");
    if (!ok) return fail("传真编码数据已损坏或不完整");
    // The decoder writes black as 1; unless the file says so, black is 0.
    if (!p.black_is_1) {
        // Flips whole bytes, so the unused bits at the end of a row are flipped too.
        for (char& c : out) c = static_cast<char>(~c);
    }
    return out;
}

// --- JPEG samples -----------------------------------------------------------

namespace {

// `mgr` must stay the first member: libjpeg hands back a pointer to it, and jpeg_bail casts that
// to the whole struct.
struct JpegFailure {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg requires that its error exit does not return, so control goes back to the setjmp in
// jpeg_samples.
[[noreturn]] void jpeg_bail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }
void jpeg_silent(j_common_ptr) {}

}  // namespace

Result<JpegSamples> jpeg_samples(std::string_view bytes, const StopAsked& stop) {
    jpeg_decompress_struct info;
    JpegFailure failure;
    info.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = jpeg_bail;
    failure.mgr.output_message = jpeg_silent;
    JpegSamples out;
    // Reached a second time, with a non-zero result, when jpeg_bail jumps; the decoder is released
    // here before the failure is returned.
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        return fail("JPEG 图片已损坏或不完整");
    }
    jpeg_create_decompress(&info);
    // The source reads from `bytes` in place, so they must stay valid until decoding ends.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) ERREXIT(&info, JERR_NO_IMAGE);
    out.adobe = info.saw_Adobe_marker;
    // Four-component data stored as YCCK are converted to CMYK by the library, so callers meet one
    // four-colour form only.
    if (info.num_components == 4) info.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    out.components = info.output_components;
    const std::size_t row = std::size_t{out.width} * static_cast<std::size_t>(out.components);
    out.data.resize(row * out.height);
    // The library advances output_scanline itself as rows are read, and it also gives the place in
    // `out` for the next row.
    while (info.output_scanline < info.output_height) {
        if (stop && info.output_scanline % ROWS_BETWEEN_STOPS == 0 && stop()) {
            jpeg_destroy_decompress(&info);
            return fail("已取消");
        }
        auto* line = reinterpret_cast<JSAMPROW>(out.data.data() + info.output_scanline * row);
        jpeg_read_scanlines(&info, &line, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

}  // namespace kordo::core::pdf
