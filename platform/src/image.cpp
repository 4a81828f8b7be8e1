/*
 * Decodes a PNG held in memory in two steps: the header is read first to learn the size, then the
 * pixels go into a buffer sized from it.
 */
#include "platform/src/image.hpp"

#include <png.h>

namespace kordo::platform {

// libpng's simplified reader, so that the display-less program needs no
// image library of the desktop.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        std::string message = image.message[0] != '\0' ? image.message : "cannot decode the icon";
        png_image_free(&image);
        return std::unexpected(message);
    }
    // Must be set before the size is computed: with RGBA, libpng converts other colour types to
    // four bytes a pixel, so a 32 by 32 icon needs 4096 bytes.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage img;
    img.width = static_cast<int>(image.width);
    img.height = static_cast<int>(image.height);
    img.pixels.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, img.pixels.data(), 0, nullptr) == 0) {
        std::string message = image.message[0] != '\0' ? image.message : "cannot decode the icon";
        png_image_free(&image);
        return std::unexpected(message);
    }
    return img;
}

}  // namespace kordo::platform
