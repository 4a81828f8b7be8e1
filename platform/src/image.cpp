#include "platform/src/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace kordo::platform {

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return std::unexpected(std::string("no PNG loader"));
    GError* err = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) != FALSE;
    ok = (gdk_pixbuf_loader_close(loader, ok ? &err : nullptr) != FALSE) && ok;
    if (!ok) {
        std::string message = err != nullptr ? err->message : "cannot decode the icon";
        if (err != nullptr) g_error_free(err);
        g_object_unref(loader);
        return std::unexpected(message);
    }
    GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
    RgbaImage img;
    img.width = gdk_pixbuf_get_width(pix);
    img.height = gdk_pixbuf_get_height(pix);
    const int channels = gdk_pixbuf_get_n_channels(pix);
    const int stride = gdk_pixbuf_get_rowstride(pix);
    const guint8* data = gdk_pixbuf_read_pixels(pix);
    img.pixels.reserve(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4);
    for (int y = 0; y < img.height; ++y) {
        const guint8* row = data + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < img.width; ++x) {
            const guint8* p = row + static_cast<ptrdiff_t>(x) * channels;
            img.pixels.insert(img.pixels.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guint8{255}});
        }
    }
    g_object_unref(loader);
    return img;
}

}  // namespace kordo::platform
