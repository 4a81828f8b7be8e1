#include "epub-core/src/image_convert.hpp"

#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

namespace kordo::core {

namespace {

// 64 million pixels, 256 MiB of RGBA: far beyond any page of a book.
constexpr std::uint64_t MAX_PIXELS = 64ull << 20;

std::expected<std::vector<std::uint8_t>, std::string> rgba_to_png(const std::uint8_t* rgba, int width, int height) {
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

}  // namespace

bool is_webp(std::span<const std::uint8_t> b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

std::expected<std::vector<std::uint8_t>, std::string> webp_to_png(std::span<const std::uint8_t> bytes) {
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

}  // namespace kordo::core
