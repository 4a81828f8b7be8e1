#pragma once
// The pictures embedded in a PDF as stand-alone image files: JPEG and JPEG 2000
// data as stored, 8-bit grey or RGB pixel data as PNG. The comic import
// offers them as pages of a scanned PDF; nothing is decrypted and no object
// reference is followed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub-core/src/base/result.hpp"

namespace kordo::core {

struct PdfImage {
    std::string name;  // "pdf-img-0001.jpg", numbered over accepted pictures in file order
    std::string mime;
    std::string ext;
    std::string bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Takes one picture as it comes out of the file: true when it is kept (it is
// then counted and numbered), false when it is passed over; an error stops
// the extraction with that message.
using PdfImageSink = std::function<Result<bool>(PdfImage&)>;

// Told, before each picture is read, how many of the file's pictures are done
// and how many there are (counted beforehand), and once more at the end; false
// stops the extraction (it then fails with PDF_IMAGES_STOPPED).
using PdfImageProgress = std::function<bool(std::size_t done, std::size_t total)>;

inline constexpr std::string_view PDF_IMAGES_STOPPED = "已取消";

// Hands the pictures over one at a time in file order, so that no more than
// one is held at once; answers how many were kept. Pixel data over
// MAX_PICTURE_PIXELS are passed over unread, with a warning in `warnings`.
// Kept pictures may come to MAX_PDF_IMAGES_TOTAL bytes in all. A file
// without a kept picture, an encrypted file and a file that is no PDF answer
// a Chinese message instead.
Result<std::size_t> for_each_pdf_image(std::string_view bytes, const PdfImageSink& take,
                                       std::vector<std::string>& warnings, const PdfImageProgress& progress = {});

// Every picture at once (for_each_pdf_image keeping each); never an empty list.
Result<std::vector<PdfImage>> extract_pdf_images(std::string_view bytes);

inline constexpr std::size_t MAX_PDF_IMAGE_BYTES = 256u << 20;
inline constexpr std::size_t MAX_PDF_IMAGES_TOTAL = 1024u << 20;

// The digits after the first occurrence of the key, as an unsigned 32-bit number.
std::optional<std::uint32_t> pdf_dict_int(std::string_view dict, std::string_view key);

// Packed rows (top first) of grey or RGB bytes as a PNG of the same kind;
// none when the data are too short or the size does not fit.
std::optional<std::string> pdf_pixels_to_png(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                                             bool grey);

}  // namespace kordo::core
