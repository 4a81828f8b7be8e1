#include "epub-core/src/import/pdf_images.hpp"

#include <png.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "epub-core/src/base/inflate.hpp"
#include "epub-core/src/image_convert.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/picture_decode.hpp"
#include "epub-core/src/import/pdf_objects.hpp"

namespace kordo::core {

namespace {

bool has(std::string_view dict, std::string_view name) { return dict.find(name) != std::string_view::npos; }

// A stream worth reading as a picture: an image, no mask, both sides at least 32.
bool picture_stream(std::string_view dict, std::uint32_t& w, std::uint32_t& h) {
    if (!pdf::find_name_value(dict, "/Subtype", "/Image") || pdf::find_name_value(dict, "/ImageMask", "true")) {
        return false;
    }
    w = pdf_dict_int(dict, "/Width").value_or(0);
    h = pdf_dict_int(dict, "/Height").value_or(0);
    return w >= 32 && h >= 32;
}

// How many streams picture_stream takes: a quick pass of searches, nothing decoded.
std::size_t count_picture_streams(std::string_view bytes) {
    std::size_t n = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    pdf::ObjectOffsets offsets(bytes);
    for (std::size_t from = 0; auto span = pdf::next_stream(bytes, from, &offsets);) {
        from = span->next;
        if (picture_stream(pdf::stream_dictionary(bytes, span->keyword), w, h)) ++n;
    }
    return n;
}

}  // namespace

std::optional<std::uint32_t> pdf_dict_int(std::string_view dict, std::string_view key) {
    auto at = dict.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + key.size();
    while (p < dict.size() && pdf::is_pdf_space(dict[p])) ++p;
    std::size_t e = p;
    while (e < dict.size() && dict[e] >= '0' && dict[e] <= '9') ++e;
    if (e == p) return std::nullopt;
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(dict.data() + p, dict.data() + e, v);
    if (ec != std::errc()) return std::nullopt;
    return v;
}

std::optional<std::string> pdf_pixels_to_png(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                                             bool grey) {
    const int channels = grey ? 1 : 3;
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) return std::nullopt;
    if (pixels.size() / channels / width < height) return std::nullopt;
    // Quickly compressed: a scan is large, and a book stores it as it comes.
    return encode_png(width, height, reinterpret_cast<const std::uint8_t*>(pixels.data()), channels, 3, true);
}

Result<std::size_t> for_each_pdf_image(std::string_view bytes, const PdfImageSink& take,
                                       std::vector<std::string>& warnings, const PdfImageProgress& progress) {
    using namespace pdf;
    if (!has_pdf_header(bytes)) return fail(std::string(NOT_A_PDF));
    if (has_encrypt_marker(bytes)) return fail("该 PDF 已加密或受密码保护，无法提取图片。");

    std::size_t kept = 0;
    std::size_t seen = 0;
    std::size_t total = 0;
    std::size_t from = 0;
    const std::size_t pictures = progress ? count_picture_streams(bytes) : 0;
    ObjectOffsets offsets(bytes);
    while (auto span = next_stream(bytes, from, &offsets)) {
        from = span->next;
        const std::string_view body = bytes.substr(span->data_start, span->data_end - span->data_start);
        const std::string_view dict = stream_dictionary(bytes, span->keyword);

        std::uint32_t w = 0;
        std::uint32_t h = 0;
        if (!picture_stream(dict, w, h)) continue;
        if (progress && !progress(seen, std::max(pictures, seen + 1))) return fail(std::string(PDF_IMAGES_STOPPED));
        ++seen;

        PdfImage img;
        img.width = w;
        img.height = h;
        const bool flate = has(dict, "/FlateDecode");
        if (has(dict, "/DCTDecode")) {
            std::string data(body);
            if (flate) {
                if (auto inflated = inflate_zlib(body, MAX_PDF_IMAGE_BYTES)) data = std::move(*inflated);
            }
            if (!data.starts_with("\xFF\xD8")) continue;
            img.bytes = std::move(data);
            img.mime = "image/jpeg";
            img.ext = "jpg";
        } else if (has(dict, "/JPXDecode")) {
            img.bytes = std::string(body);
            img.mime = "image/jp2";
            img.ext = "jp2";
        } else {
            const bool grey = has(dict, "/DeviceGray");
            if (auto bpc = pdf_dict_int(dict, "/BitsPerComponent"); bpc && *bpc != 8) continue;
            // Judged before anything as large as the picture is made.
            if (std::uint64_t{w} * h > MAX_PICTURE_PIXELS) {
                warnings.push_back(image_skipped(fmt::format("第 {} 张内嵌图片", seen), too_many_pixels("png", w, h)));
                continue;
            }
            const std::uint64_t need = std::uint64_t{w} * h * (grey ? 1 : 3);
            if (need > MAX_PDF_IMAGE_BYTES) continue;
            std::optional<std::string> png;
            if (flate) {
                // Room for one predictor byte per row and a little more; data
                // that keep growing past it are no picture of this size.
                auto inflated = inflate_zlib(body, static_cast<std::size_t>(need) + h + 4096);
                if (!inflated) continue;
                png = pdf_pixels_to_png(*inflated, w, h, grey);
            } else {
                png = pdf_pixels_to_png(body, w, h, grey);
            }
            if (!png) continue;
            img.bytes = std::move(*png);
            img.mime = "image/png";
            img.ext = "png";
        }
        img.name = fmt::format("pdf-img-{:04}.{}", kept + 1, img.ext);
        const std::size_t size = img.bytes.size();
        if (total + size > MAX_PDF_IMAGES_TOTAL) return fail("PDF 内嵌图片总量超过 1 GB，无法一次全部提取。");
        auto taken = take(img);
        if (!taken) return fail(std::move(taken.error()));
        if (!*taken) continue;
        total += size;
        ++kept;
    }
    if (progress) progress(seen, std::max(pictures, seen));
    if (kept == 0) return fail("未能从该 PDF 中提取到可用的内嵌图片。");
    return kept;
}

Result<std::vector<PdfImage>> extract_pdf_images(std::string_view bytes) {
    std::vector<PdfImage> out;
    std::vector<std::string> warnings;
    auto kept = for_each_pdf_image(
        bytes,
        [&](PdfImage& img) -> Result<bool> {
            out.push_back(std::move(img));
            return true;
        },
        warnings);
    if (!kept) return fail(std::move(kept.error()));
    return out;
}

}  // namespace kordo::core
