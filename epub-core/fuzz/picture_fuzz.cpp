// The picture decoders, each fed what it would be fed: the picture check of
// every format, a PDF picture whose declared parameters (size, depth, colour
// space, filter, predictor, fax columns) come from the input and may lie,
// and the stream filters alone. The first byte chooses; for a PDF picture
// the next fifteen give its parameters, the rest is its data.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "epub-core/fuzz/fuzz_check.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/pdf_filters.hpp"
#include "epub-core/src/import/pdf_images.hpp"

namespace {

using namespace kordo::core;

std::string deflated(std::string_view data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), 1) != Z_OK) {
        return {};
    }
    out.resize(size);
    return out;
}

std::uint32_t u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// One picture in a PDF of one object, as a scanner writes it.
void pdf_picture(const std::uint8_t* p, std::string_view data) {
    const std::uint32_t width = 32 + p[0] % 97;
    const std::uint32_t height = 32 + p[1] % 97;
    static constexpr int bits[] = {1, 2, 4, 8, 16, 8, 8, 3};
    static constexpr const char* spaces[] = {"/DeviceGray", "/DeviceRGB", "/DeviceCMYK",
                                             "[/Indexed /DeviceRGB 3 <ff000000ff000000ff808080>]",
                                             "[/DeviceN [/Cyan /Black] /DeviceCMYK 0]", "[/ICCBased 9 0 R]"};
    static constexpr const char* filters[] = {"", "/FlateDecode", "/LZWDecode", "/RunLengthDecode", "/ASCIIHexDecode",
                                              "/ASCII85Decode", "/CCITTFaxDecode", "/DCTDecode", "[/FlateDecode /DCTDecode]"};
    const int filter = p[4] % 9;
    std::string parms;
    const std::uint32_t columns = u32(p + 6);  // a claim: anything at all
    if (filter == 6) {
        parms = fmt::format("/DecodeParms << /K {} /Columns {} /Rows {} /BlackIs1 {} /EncodedByteAlign {} >>",
                            static_cast<int>(static_cast<std::int8_t>(p[11])), columns, p[12] % 2 ? height : p[12],
                            p[13] & 1 ? "true" : "false", p[13] & 2 ? "true" : "false");
    } else if (p[5] % 4 != 0) {
        const int predictor = p[5] % 4 == 1 ? 2 : 10 + p[5] % 6;
        parms = fmt::format("/DecodeParms << /Predictor {} /Columns {} /Colors {} /BitsPerComponent {} >>", predictor,
                            columns, p[11] % 40, bits[p[12] % 8]);
    }
    const std::string body = filter == 1 || filter == 8 ? deflated(data) : std::string(data);
    std::string pdf = fmt::format(
        "%PDF-1.7\n1 0 obj\n<< /Type /XObject /Subtype /Image /Width {} /Height {} /BitsPerComponent {} "
        "/ColorSpace {} {}{} {} {} /Length {} >>\nstream\n",
        width, height, bits[p[2] % 8], spaces[p[3] % 6], filter ? "/Filter " : "", filters[filter], parms,
        p[13] & 4 ? "/Decode [1 0 1 0 1 0 1 0]" : "", body.size());
    pdf += body;
    pdf += "\nendstream\nendobj\n9 0 obj\n<< /N 3 /Length 0 >>\nstream\n\nendstream\nendobj\ntrailer\n<< /Size 10 >>\n%%EOF\n";
    std::vector<std::string> warnings;
    auto kept = for_each_pdf_image(pdf, [](PdfImage& img) -> Result<bool> { return !img.bytes.empty(); }, warnings);
    if (!kept && kept.error().empty()) fuzz::broken("failure without a message", "");
    for (const std::string& w : warnings) {
        if (w.empty()) fuzz::broken("warning without words", "");
    }
}

// The filters alone, and a predictor held to a row as the reader holds it.
void filters(const std::uint8_t* p, std::string_view data) {
    constexpr std::size_t CAP = 1 << 20;
    (void)pdf::ascii_hex_decode(data, CAP);
    (void)pdf::ascii85_decode(data, CAP);
    (void)pdf::run_length_decode(data, CAP);
    (void)pdf::lzw_decode(data, CAP, p[0] & 1);
    pdf::Predictor pred;
    pred.predictor = p[1] % 2 ? 2 : 10 + p[1] % 6;
    pred.colors = 1 + p[2] % 4;
    static constexpr int bits[] = {1, 2, 4, 8, 16};
    pred.bits = bits[p[3] % 5];
    pred.columns = 1 + p[4] % 200;
    if (auto row = pdf::predictor_row_bytes(pred); row && *row <= 4096) {
        (void)pdf::undo_predictor(std::string(data), pred);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            // Every format's decoder, and SVG made harmless.
            auto checked = safe_picture(rest);
            if (!checked && checked.error().empty()) fuzz::broken("refusal without a reason", "");
            break;
        }
        case 1:
            if (rest.size() >= 15) pdf_picture(data + 1, rest.substr(15));
            break;
        default:
            if (rest.size() >= 5) filters(data + 1, rest.substr(5));
            break;
    }
    return 0;
}
