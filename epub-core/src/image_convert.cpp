/*
 * Encodes pixels as PNG or JPEG and converts WebP, AVIF and BMP pictures. encode_png writes gray
 * or RGB rows one at a time and can be stopped on the way. The two picture_to functions get RGBA
 * pixels from convertible_pixels and pass them to rgba_to_png or rgba_to_jpeg. Where libpng's row
 * interface or libjpeg meets an error, it jumps back to a setjmp point, which frees the library's
 * objects before returning a failure.
 */
#include "epub-core/src/image_convert.hpp"

#include <png.h>

// libjpeg's headers need size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/import/picture_decode.hpp"

namespace kordo::core {

namespace {

// The io pointer must be the std::string given to png_set_write_fn.
void png_write_piece(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void png_no_flush(png_structp) {}
void png_no_warning(png_structp, png_const_charp) {}
// libpng does not allow an error handler to return, so this one jumps to the setjmp in encode_png.
void png_jump(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }

}  // namespace

std::optional<std::string> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                      int channels, int level, bool fast_filter,
                                      const std::function<bool()>& stop) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_jump, png_no_warning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    std::string out;
    // setjmp answers 0 at first and 1 when png_jump comes back here. `out` is declared before it,
    // so it already exists on that second return and is destroyed normally.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return std::nullopt;
    }
    png_set_write_fn(png, &out, png_write_piece, png_no_flush);
    png_set_compression_level(png, level);
    // A fixed filter spares libpng from comparing filters for each row.
    if (fast_filter) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_IHDR(png, info, width, height, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows must be packed, with 8 bits a channel and no padding. As any count but 1 is declared as
    // RGB, `channels` has to be 1 or 3.
    const std::size_t row = std::size_t(width) * static_cast<std::size_t>(channels);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Asked at rows 0, 256, 512 and so on. A stop gives the same empty result as an error.
        if (stop && y % 256 == 0 && stop()) {
            png_destroy_write_struct(&png, &info);
            return std::nullopt;
        }
        png_write_row(png, const_cast<png_bytep>(pixels + y * row));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

using Converted = std::expected<std::vector<std::uint8_t>, std::string>;

Converted rgba_to_png(const RgbaPicture& picture) {
    png_image image;
    // libpng's simplified interface wants the structure zeroed and the version set before any
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    const std::uint8_t* rgba = picture.pixels.data();
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // Without a buffer, the call only works out the size; the second call writes. A row stride of
    // 0 means tightly packed rows.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba, 0, nullptr)) {
        return std::unexpected(std::string("无法写成 PNG：") + image.message);
    }
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba, 0, nullptr)) {
        return std::unexpected(std::string("无法写成 PNG：") + image.message);
    }
    out.resize(size);
    return out;
}

// An opaque picture as a baseline JPEG of good quality.
Converted rgba_to_jpeg(const RgbaPicture& picture) {
    // Everything the error path reads lives in memory libjpeg was handed.
    struct Errors {
        // Must stay the first member: error_exit receives a pointer to it and casts that to
        // Errors.
        jpeg_error_mgr mgr;
        std::jmp_buf jump;
        unsigned char* out = nullptr;
        unsigned long size = 0;
    } errors;
    jpeg_compress_struct info;
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); };
    // Declared before setjmp, so an error return still frees it.
    std::vector<std::uint8_t> row(std::size_t{picture.width} * 3);
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(errors.out);
        return std::unexpected(std::string("无法写成 JPEG"));
    }
    jpeg_create_compress(&info);
    // With a null pointer, libjpeg allocates the buffer itself and leaves it to the caller to
    // free, as both ways out of this function do.
    jpeg_mem_dest(&info, &errors.out, &errors.size);
    info.image_width = picture.width;
    info.image_height = picture.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that comes first. They also set the quality, so
    // jpeg_set_quality has to follow.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        const std::uint8_t* in = picture.pixels.data() + std::size_t{info.next_scanline} * picture.width * 4;
        // Copies three of every four bytes, dropping alpha: pixel 2 goes from bytes 8–10 to 6–8.
        for (std::size_t x = 0; x < picture.width; ++x) std::memcpy(&row[x * 3], in + x * 4, 3);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Flushes the last data and sets the final size, so it must come before the copy.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> bytes(errors.out, errors.out + errors.size);
    std::free(errors.out);
    return bytes;
}

// Goes by the content of the bytes, not by a file name. Formats outside these three, such as PNG
// or JPEG, are refused with an error.
Result<RgbaPicture> convertible_pixels(std::span<const std::uint8_t> bytes) {
    const auto kind = sniff_image(as_text(bytes));
    if (!kind || (kind->ext != "webp" && kind->ext != "avif" && kind->ext != "bmp")) {
        return std::unexpected(std::string("不是需要转换的图片格式"));
    }
    return decode_picture_rgba(kind->ext, as_text(bytes));
}

}  // namespace

// Answers an empty view for unknown data and for formats that need no conversion. Its list must
// match the one in convertible_pixels, or callers would be offered conversions that fail.
std::string_view convertible_picture_format(std::span<const std::uint8_t> bytes) {
    const auto kind = sniff_image(as_text(bytes));
    if (!kind) return {};
    if (kind->ext != "webp" && kind->ext != "avif" && kind->ext != "bmp") return {};
    return picture_format_name(kind->ext);
}

Converted picture_to_png(std::span<const std::uint8_t> bytes) {
    auto picture = convertible_pixels(bytes);
    if (!picture) return std::unexpected(std::move(picture.error()));
    return rgba_to_png(*picture);
}

Result<ConvertedPicture> picture_to_jpeg_or_png(std::span<const std::uint8_t> bytes) {
    auto picture = convertible_pixels(bytes);
    if (!picture) return std::unexpected(std::move(picture.error()));
    // JPEG has no alpha channel, so a picture that is not opaque goes to PNG. The same flag sets
    // media type and extension, which keeps them in step with the bytes.
    const bool opaque = picture->opaque();
    auto converted = opaque ? rgba_to_jpeg(*picture) : rgba_to_png(*picture);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return ConvertedPicture{std::move(*converted), opaque ? "image/jpeg" : "image/png", opaque ? "jpg" : "png"};
}

}  // namespace kordo::core
