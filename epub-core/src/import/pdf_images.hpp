#pragma once
// The pictures embedded in a PDF as stand-alone image files: JPEG and JPEG
// 2000 data as stored where their colours need nothing more, every other
// picture (deflate, LZW, run-length, ASCII hex and base-85 data, PNG and TIFF
// predictors, 1- to 16-bit samples, grey, RGB, CMYK, process inks and colour
// tables over them, /Decode ranges, CCITT fax data, and JPEGs whose colours
// the file gives otherwise) as grey or RGB PNG. The comic import offers them
// as pages of a scanned PDF; nothing is decrypted, and only references to the
// colour spaces and tables of a picture are followed, inside the file.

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

// Asked now and then while one picture is read (between rows of its
// decoding): true stops the extraction as a false from the progress does.
using PdfImageStop = std::function<bool()>;

// Hands the pictures over one at a time in file order, so that no more than
// one is held at once; answers how many were kept. A picture that cannot be
// read whole (a coding or colour space not read, damaged data, pixels over
// MAX_PICTURE_PIXELS, a JPEG that fails the picture check) is passed over
// with a warning in `warnings` ("图片已跳过：第 N 张内嵌图片（…）"; masks and
// pictures under 32 pixels are no pages and pass unsaid).
// Kept pictures may come to MAX_PDF_IMAGES_TOTAL bytes in all. A file
// without a kept picture, an encrypted file and a file that is no PDF answer
// a Chinese message instead.
Result<std::size_t> for_each_pdf_image(std::string_view bytes, const PdfImageSink& take,
                                       std::vector<std::string>& warnings, const PdfImageProgress& progress = {},
                                       const PdfImageStop& stop = {});

// Every picture at once (for_each_pdf_image keeping each); never an empty list.
Result<std::vector<PdfImage>> extract_pdf_images(std::string_view bytes);

inline constexpr std::size_t MAX_PDF_IMAGE_BYTES = 256u << 20;
inline constexpr std::size_t MAX_PDF_IMAGES_TOTAL = 1024u << 20;

// The digits after the first occurrence of the key, as an unsigned 32-bit number.
std::optional<std::uint32_t> pdf_dict_int(std::string_view dict, std::string_view key);

// Packed rows (top first) of grey or RGB bytes as a PNG of the same kind;
// none when the data are too short or the size does not fit.
std::optional<std::string> pdf_pixels_to_png(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                                             bool grey, const std::function<bool()>& stop = {});

}  // namespace kordo::core
