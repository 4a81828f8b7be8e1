#include "epub-core/src/import/pdf_images.hpp"

#include <fmt/format.h>

#include <charconv>

#include "epub-core/src/base/inflate.hpp"
#include "epub-core/src/import/pdf_objects.hpp"

namespace kordo::core {

namespace {

void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

bool has(std::string_view dict, std::string_view name) { return dict.find(name) != std::string_view::npos; }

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

std::optional<std::string> pdf_pixels_to_bmp(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                                             bool grey) {
    const std::uint64_t channels = grey ? 1 : 3;
    const std::uint64_t need = std::uint64_t{width} * height * channels;  // < 2^66 cannot happen: both are 32-bit
    if (width != 0 && need / width / channels != height) return std::nullopt;
    if (pixels.size() < need) return std::nullopt;
    const std::uint64_t row = (std::uint64_t{width} * 3 + 3) & ~std::uint64_t{3};
    const std::uint64_t data = row * height;
    if (height != 0 && data / height != row) return std::nullopt;
    if (data + 54 > 0xFFFFFFFFull) return std::nullopt;

    std::string out(54 + data, '\0');
    out[0] = 'B';
    out[1] = 'M';
    put_u32(out, 2, static_cast<std::uint32_t>(data + 54));
    put_u32(out, 10, 54);
    put_u32(out, 14, 40);
    put_u32(out, 18, width);
    put_u32(out, 22, static_cast<std::uint32_t>(-static_cast<std::int64_t>(height)));
    put_u16(out, 26, 1);
    put_u16(out, 28, 24);
    put_u32(out, 34, static_cast<std::uint32_t>(data));
    put_u32(out, 38, 2835);
    put_u32(out, 42, 2835);
    std::size_t src = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        char* dst = out.data() + 54 + y * row;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (grey) {
                dst[0] = dst[1] = dst[2] = pixels[src++];
            } else {
                dst[0] = pixels[src + 2];
                dst[1] = pixels[src + 1];
                dst[2] = pixels[src];
                src += 3;
            }
            dst += 3;
        }
    }
    return out;
}

Result<std::vector<PdfImage>> extract_pdf_images(std::string_view bytes) {
    using namespace pdf;
    if (!has_pdf_header(bytes)) return fail(std::string(NOT_A_PDF));
    if (has_encrypt_marker(bytes)) return fail("该 PDF 已加密或受密码保护，无法提取图片。");

    std::vector<PdfImage> out;
    std::size_t total = 0;
    std::size_t from = 0;
    ObjectOffsets offsets(bytes);
    while (auto span = next_stream(bytes, from, &offsets)) {
        from = span->next;
        const std::string_view body = bytes.substr(span->data_start, span->data_end - span->data_start);
        const std::string_view dict = stream_dictionary(bytes, span->keyword);

        if (!find_name_value(dict, "/Subtype", "/Image") || find_name_value(dict, "/ImageMask", "true")) continue;
        const std::uint32_t w = pdf_dict_int(dict, "/Width").value_or(0);
        const std::uint32_t h = pdf_dict_int(dict, "/Height").value_or(0);
        if (w < 32 || h < 32) continue;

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
            const std::uint64_t need = std::uint64_t{w} * h * (grey ? 1 : 3);
            if (need > MAX_PDF_IMAGE_BYTES) continue;
            std::string pixels;
            if (flate) {
                // Room for one predictor byte per row and a little more; data
                // that keep growing past it are no picture of this size.
                auto inflated = inflate_zlib(body, static_cast<std::size_t>(need) + h + 4096);
                if (!inflated) continue;
                pixels = std::move(*inflated);
            } else {
                pixels = std::string(body);
            }
            auto bmp = pdf_pixels_to_bmp(pixels, w, h, grey);
            if (!bmp) continue;
            img.bytes = std::move(*bmp);
            img.mime = "image/bmp";
            img.ext = "bmp";
        }
        total += img.bytes.size();
        if (total > MAX_PDF_IMAGES_TOTAL) return fail("PDF 内嵌图片总量超过 1 GB，无法一次全部提取。");
        img.name = fmt::format("pdf-img-{:04}.{}", out.size() + 1, img.ext);
        out.push_back(std::move(img));
    }
    if (out.empty()) return fail("未能从该 PDF 中提取到可用的内嵌图片。");
    return out;
}

}  // namespace kordo::core
