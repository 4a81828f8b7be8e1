/*
 * Decodes PNG bytes held in memory through libpng and encodes RGB buffers back to PNG through the
 * core encoder. Both decoding functions share one setup: a guard owns the libpng structs, a cursor
 * feeds them from the caller's bytes, and open_png checks the signature and sets the limits. A
 * libpng error jumps back to the setjmp of the decoding function, which then answers with no
 * value. That setjmp can't move into open_png, because a jump point dies with the function that
 * set it.
 */
#include "src/commands/ocr/ocr_png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "epub-core/src/image_convert.hpp"

namespace kordo::app {

namespace {

struct Reader {
    std::string_view data;
    std::size_t pos = 0;
};

// png_error does not return, so the copy runs only when enough bytes are left. As pos never passes
// the end, the subtraction can't wrap, which pos + n might for a huge n.
void read_fn(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->data.size() - r->pos < n) png_error(png, "truncated");
    std::memcpy(out, r->data.data() + r->pos, n);
    r->pos += n;
}

void silent_warning(png_structp, png_const_charp) {}
void error_fn(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }

struct ReadGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Runs on the plain return and on the return after a jump alike. It also copes with a setup
    // that stopped before either struct existed.
    ~ReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Reads up to the image data; false when the header is refused.
bool open_png(ReadGuard& g, Reader& reader) {
    if (reader.data.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(reader.data.data()), 0, 8) != 0) {
        return false;
    }
    g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, error_fn, silent_warning);
    if (!g.png) return false;
    g.info = png_create_info_struct(g.png);
    if (!g.info) return false;
    png_set_read_fn(g.png, &reader, read_fn);
    // Chunks are capped at 8 MiB and each side at 65536 pixels, so row * height below stays far
    // within 64 bits.
    png_set_chunk_malloc_max(g.png, 8u << 20);
    png_set_user_limits(g.png, 1u << 16, 1u << 16);
    return true;
}

}  // namespace

std::optional<RawPng> decode_png_raw(std::string_view bytes) {
    ReadGuard g;
    Reader reader{bytes};
    if (!open_png(g, reader)) return std::nullopt;
    // Everything a failure may jump over lives before the jump point.
    RawPng out;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(g.png))) return std::nullopt;
    png_read_info(g.png, g.info);
    out.width = png_get_image_width(g.png, g.info);
    out.height = png_get_image_height(g.png, g.info);
    out.bit_depth = png_get_bit_depth(g.png, g.info);
    out.channels = png_get_channels(g.png, g.info);
    out.palette = png_get_color_type(g.png, g.info) == PNG_COLOR_TYPE_PALETTE;
    // Success without pixels: a 16-bit or palette image comes back with its header fields set and
    // an empty buffer, so callers must check before reading pixels.
    if (out.bit_depth != 8 || out.palette) return out;
    const std::uint64_t row = png_get_rowbytes(g.png, g.info);
    // Rows must be packed without padding. RGB at 4000 × 5000 needs 60,000,000 bytes and passes
    // the 64 MiB limit; 5000 × 5000 needs 75,000,000 and is refused.
    if (row != std::uint64_t(out.width) * out.channels || row * out.height > PNG_MEMORY_LIMIT) return std::nullopt;
    // Only the first frame of an interlaced image is wanted; an interlaced page is read whole.
    const int passes = png_set_interlace_handling(g.png);
    out.pixels.resize(row * out.height);
    rows.resize(out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) rows[y] = out.pixels.data() + y * row;
    for (int p = 0; p < passes; ++p) png_read_rows(g.png, rows.data(), nullptr, out.height);
    return out;
}

// No pixel buffer is allocated, so PNG_MEMORY_LIMIT plays no part here; the limits on chunks and
// sides still do.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::string_view bytes) {
    ReadGuard g;
    Reader reader{bytes};
    if (!open_png(g, reader)) return std::nullopt;
    if (setjmp(png_jmpbuf(g.png))) return std::nullopt;
    png_read_info(g.png, g.info);
    return std::pair{png_get_image_width(g.png, g.info), png_get_image_height(g.png, g.info)};
}

std::optional<std::string> encode_rgb_png(std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& rgb) {
    if (width == 0 || height == 0 || rgb.size() < std::uint64_t(width) * height * 3) return std::nullopt;
    return core::encode_png(width, height, rgb.data(), 3, 6, false);
}

std::optional<std::string> encode_page_png(std::uint32_t width, std::uint32_t height,
                                           const std::vector<std::uint8_t>& rgb) {
    const std::size_t pixels = std::size_t(width) * height;
    if (width == 0 || height == 0 || rgb.size() < pixels * 3) return std::nullopt;
    std::vector<std::uint8_t> grey(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = rgb.data() + i * 3;
        // One coloured pixel settles it: (10,10,10) is stored as the single byte 10, but
        // (10,10,11) drops the grey buffer and encodes the whole RGB input.
        if (p[0] != p[1] || p[1] != p[2]) return core::encode_png(width, height, rgb.data(), 3, 1, true);
        grey[i] = p[0];
    }
    return core::encode_png(width, height, grey.data(), 1, 1, true);
}

}  // namespace kordo::app
