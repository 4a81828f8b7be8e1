// libavif, opened when the first AVIF picture is decoded. Without the library
// no decoder is made, and an AVIF picture is refused as one that cannot be
// read.

#include <avif/avif.h>

#include <cstring>

#include "epub-core/src/base/lazy_lib.hpp"

#define LAZY_LIB KORDO_AVIF_SONAME

extern "C" {

avifDecoder* avifDecoderCreate(void) {
    auto f = KORDO_LAZY_REAL(avifDecoderCreate);
    return f ? f() : nullptr;
}

void avifDecoderDestroy(avifDecoder* decoder) {
    if (auto f = KORDO_LAZY_REAL(avifDecoderDestroy)) f(decoder);
}

avifResult avifDecoderSetIOMemory(avifDecoder* decoder, const uint8_t* data, size_t size) {
    auto f = KORDO_LAZY_REAL(avifDecoderSetIOMemory);
    return f ? f(decoder, data, size) : AVIF_RESULT_NO_CODEC_AVAILABLE;
}

avifResult avifDecoderParse(avifDecoder* decoder) {
    auto f = KORDO_LAZY_REAL(avifDecoderParse);
    return f ? f(decoder) : AVIF_RESULT_NO_CODEC_AVAILABLE;
}

avifResult avifDecoderNextImage(avifDecoder* decoder) {
    auto f = KORDO_LAZY_REAL(avifDecoderNextImage);
    return f ? f(decoder) : AVIF_RESULT_NO_CODEC_AVAILABLE;
}

void avifRGBImageSetDefaults(avifRGBImage* rgb, const avifImage* image) {
    if (auto f = KORDO_LAZY_REAL(avifRGBImageSetDefaults)) {
        f(rgb, image);
    } else {
        std::memset(rgb, 0, sizeof *rgb);
    }
}

avifResult avifImageYUVToRGB(const avifImage* image, avifRGBImage* rgb) {
    auto f = KORDO_LAZY_REAL(avifImageYUVToRGB);
    return f ? f(image, rgb) : AVIF_RESULT_NO_CODEC_AVAILABLE;
}

}  // extern "C"
