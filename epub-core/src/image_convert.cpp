#include "epub-core/src/image_convert.hpp"

#include <avif/avif.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "epub-core/src/import/document.hpp"
#include "epub-core/src/import/image_check.hpp"

namespace kordo::core {

namespace {

// 64 million pixels, 256 MiB of RGBA: far beyond any page of a book.
constexpr std::uint64_t MAX_PIXELS = 64ull << 20;

using Converted = std::expected<std::vector<std::uint8_t>, std::string>;

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Converted rgba_to_png(const std::uint8_t* rgba, int width, int height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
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

Converted webp_to_png(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK || features.width <= 0 ||
        features.height <= 0) {
        return std::unexpected(std::string("不是可读的 WebP 图片"));
    }
    if (static_cast<std::uint64_t>(features.width) * static_cast<std::uint64_t>(features.height) > MAX_PIXELS) {
        return std::unexpected(std::string("WebP 图片过大，无法转换"));
    }
    if (!features.has_animation) {
        std::unique_ptr<std::uint8_t, void (*)(void*)> rgba(
            WebPDecodeRGBA(bytes.data(), bytes.size(), nullptr, nullptr), WebPFree);
        if (!rgba) return std::unexpected(std::string("WebP 图片已损坏，无法解码"));
        return rgba_to_png(rgba.get(), features.width, features.height);
    }
    // An animation shows its first frame.
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return std::unexpected(std::string("WebP 解码器不可用"));
    options.color_mode = MODE_RGBA;
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                         WebPAnimDecoderDelete);
    WebPAnimInfo info;
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) ||
        static_cast<std::uint64_t>(info.canvas_width) * info.canvas_height > MAX_PIXELS ||
        !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
        return std::unexpected(std::string("WebP 动画已损坏，无法解码"));
    }
    return rgba_to_png(frame, static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height));
}

// The first picture of an AVIF file (an image sequence shows its first frame).
Converted avif_to_png(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> decoder(avifDecoderCreate(), avifDecoderDestroy);
    if (!decoder) return std::unexpected(std::string("AVIF 解码器不可用"));
    decoder->imageSizeLimit = static_cast<std::uint32_t>(MAX_PIXELS);
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    if (avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size()) != AVIF_RESULT_OK ||
        avifDecoderParse(decoder.get()) != AVIF_RESULT_OK) {
        return std::unexpected(std::string("不是可读的 AVIF 图片"));
    }
    const avifImage* image = decoder->image;
    if (image->width == 0 || image->height == 0 ||
        static_cast<std::uint64_t>(image->width) * image->height > MAX_PIXELS) {
        return std::unexpected(std::string("AVIF 图片过大，无法转换"));
    }
    if (avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK) {
        return std::unexpected(std::string("AVIF 图片已损坏，无法解码"));
    }
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, decoder->image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    avifRGBImageAllocatePixels(&rgb);
    std::unique_ptr<avifRGBImage, void (*)(avifRGBImage*)> pixels(&rgb, avifRGBImageFreePixels);
    if (!rgb.pixels || rgb.rowBytes != rgb.width * 4 || avifImageYUVToRGB(decoder->image, &rgb) != AVIF_RESULT_OK) {
        return std::unexpected(std::string("AVIF 图片已损坏，无法解码"));
    }
    return rgba_to_png(rgb.pixels, static_cast<int>(rgb.width), static_cast<int>(rgb.height));
}

std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

// An uncompressed BMP of 24 or 32 bits a pixel, or of 8 bits into a palette,
// rows bottom-up or (a negative height) top-down. The fourth byte of a 32-bit
// pixel is no alpha in such files: the picture is opaque.
Converted bmp_to_png(std::span<const std::uint8_t> b) {
    const std::string unreadable = "只能转换未压缩的 24 位、32 位或 8 位调色板 BMP 图片";
    if (b.size() < 54) return std::unexpected(unreadable);
    const std::uint32_t header = le(b, 14, 4);
    const std::uint32_t offset = le(b, 10, 4);
    if (header < 40 || header > b.size() - 14) return std::unexpected(unreadable);
    const auto width = static_cast<std::int32_t>(le(b, 18, 4));
    const auto signed_height = static_cast<std::int32_t>(le(b, 22, 4));
    const std::uint32_t depth = le(b, 28, 2);
    const std::uint32_t compression = le(b, 30, 4);
    if (compression != 0 || (depth != 8 && depth != 24 && depth != 32)) return std::unexpected(unreadable);
    if (width <= 0 || signed_height == 0 || signed_height == INT32_MIN) {
        return std::unexpected(std::string("BMP 图片已损坏，无法解码"));
    }
    const std::uint64_t w = static_cast<std::uint32_t>(width);
    const std::uint64_t h = static_cast<std::uint32_t>(signed_height < 0 ? -signed_height : signed_height);
    if (w * h > MAX_PIXELS) return std::unexpected(std::string("BMP 图片过大，无法转换"));
    const std::uint64_t stride = (w * depth + 31) / 32 * 4;
    if (offset > b.size() || stride * h > b.size() - offset) {
        return std::unexpected(std::string("BMP 图片已损坏，无法解码"));
    }
    std::uint64_t colours = 0;
    const std::size_t palette = 14 + header;
    if (depth == 8) {
        colours = le(b, 46, 4);
        if (colours == 0) colours = 256;
        if (colours > 256 || palette + colours * 4 > offset) return std::unexpected(std::string("BMP 图片已损坏，无法解码"));
    }
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w * h * 4));
    for (std::uint64_t y = 0; y < h; ++y) {
        const std::uint64_t row = signed_height > 0 ? h - 1 - y : y;
        const std::size_t in = static_cast<std::size_t>(offset + row * stride);
        std::uint8_t* out = rgba.data() + y * w * 4;
        for (std::uint64_t x = 0; x < w; ++x, out += 4) {
            std::size_t bgr = 0;
            if (depth == 8) {
                const std::uint8_t index = b[in + x];
                if (index >= colours) return std::unexpected(std::string("BMP 图片已损坏，无法解码"));
                bgr = palette + std::size_t{index} * 4;
            } else {
                bgr = in + static_cast<std::size_t>(x * depth / 8);
            }
            out[0] = b[bgr + 2];
            out[1] = b[bgr + 1];
            out[2] = b[bgr];
            out[3] = 0xFF;
        }
    }
    return rgba_to_png(rgba.data(), static_cast<int>(w), static_cast<int>(h));
}

}  // namespace

std::string_view convertible_picture_format(std::span<const std::uint8_t> bytes) {
    const auto kind = sniff_image(as_text(bytes));
    if (!kind) return {};
    if (kind->ext != "webp" && kind->ext != "avif" && kind->ext != "bmp") return {};
    return picture_format_name(kind->ext);
}

Converted picture_to_png(std::span<const std::uint8_t> bytes) {
    const std::string_view format = convertible_picture_format(bytes);
    if (format == "WebP") return webp_to_png(bytes);
    if (format == "AVIF") return avif_to_png(bytes);
    if (format == "BMP") return bmp_to_png(bytes);
    return std::unexpected(std::string("不是需要转换的图片格式"));
}

}  // namespace kordo::core
