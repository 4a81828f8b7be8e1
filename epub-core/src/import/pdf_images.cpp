#include "epub-core/src/import/pdf_images.hpp"

#include <png.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "epub-core/src/base/inflate.hpp"
#include "epub-core/src/image_convert.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/pdf_filters.hpp"
#include "epub-core/src/import/pdf_left_out.hpp"
#include "epub-core/src/import/pdf_objects.hpp"
#include "epub-core/src/import/pdf_pixels.hpp"
#include "epub-core/src/import/pdf_resources.hpp"
#include "epub-core/src/import/picture_decode.hpp"

namespace kordo::core {

namespace {

using pdf::PdfValue;
using VKind = PdfValue::Kind;
using SKind = pdf::ColourSpace::Kind;

// The objects a picture's dictionary refers to (its colour space, a colour
// table, a profile), looked up only when a picture needs one.
class Objects {
public:
    explicit Objects(std::string_view bytes) : bytes_(bytes), offsets_(bytes) {}

    pdf::ObjectOffsets& offsets() { return offsets_; }

    pdf::ObjectIndex& index() {
        if (!index_) {
            texts_.push_back(bytes_);
            if (bytes_.find("/ObjStm") != std::string_view::npos) {
                const auto streams = pdf::scan_pdf_streams(bytes_);
                unpacked_ = pdf::unpack_object_streams(streams, &sections_);
                texts_.push_back(unpacked_);
            }
            index_.emplace(texts_, sections_);
        }
        return *index_;
    }

    const PdfValue& resolve(const PdfValue& v) { return v.is(VKind::Ref) ? index().resolve(v) : v; }

    const PdfValue& get(const PdfValue& dict, std::string_view key, std::string_view short_key = {}) {
        static const PdfValue none;
        const PdfValue* v = dict.get(key);
        if (!v && !short_key.empty()) v = dict.get(short_key);
        return v ? resolve(*v) : none;
    }

    // The data of a stream object of the file, with its dictionary.
    std::optional<std::pair<std::string_view, PdfValue>> stream(std::uint32_t number) {
        auto body = index().body(number);
        if (!body || body->data() < bytes_.data() || body->data() >= bytes_.data() + bytes_.size()) return std::nullopt;
        const auto end = static_cast<std::size_t>(body->data() + body->size() - bytes_.data());
        auto span = pdf::next_stream(bytes_, end, &offsets_);
        if (!span || span->keyword != end) return std::nullopt;
        return std::pair{bytes_.substr(span->data_start, span->data_end - span->data_start), pdf::parse_pdf_value(*body)};
    }

private:
    std::string_view bytes_;
    pdf::ObjectOffsets offsets_;
    std::vector<std::string_view> texts_;
    std::string unpacked_;
    std::vector<pdf::UnpackedSection> sections_;
    std::optional<pdf::ObjectIndex> index_;
};

std::optional<double> number_of(const PdfValue& v) {
    if (!v.is(VKind::Number)) return std::nullopt;
    return v.number;
}

std::optional<std::uint32_t> whole_number(const PdfValue& v) {
    auto n = number_of(v);
    if (!n || *n < 0 || *n > 4294967295.0 || *n != std::floor(*n)) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// The dictionary of the stream whose keyword stands at `keyword`, from its
// object's header: a colour table written into it may make it long. The
// header is looked for after `floor` (where the stream before ended), so that
// the whole file is searched once at most.
std::string_view image_dictionary_text(std::string_view bytes, std::size_t keyword, std::size_t floor) {
    constexpr std::size_t WINDOW = 64u << 10;
    const std::size_t from = std::max(floor, keyword > WINDOW ? keyword - WINDOW : 0);
    const std::string_view window = bytes.substr(from, keyword - from);
    std::size_t end = window.size();
    for (int tries = 0; tries < 8 && end > 0; ++tries) {
        auto at = window.rfind(" obj", end - 1);
        if (at == std::string_view::npos) break;
        end = at;
        if (!pdf::object_header_number(bytes, from + at)) continue;
        const std::string_view text = window.substr(at + 4);
        if (text.find("endobj") != std::string_view::npos) break;
        return text;
    }
    return pdf::stream_dictionary(bytes, keyword);
}

bool is_codec(std::string_view f) {
    return f == "DCTDecode" || f == "JPXDecode" || f == "CCITTFaxDecode" || f == "JBIG2Decode";
}

// Process colours by their names; -1 for "None", none for a spot colour.
std::optional<int> ink_of(std::string_view name) {
    if (name == "Cyan") return 0;
    if (name == "Magenta") return 1;
    if (name == "Yellow") return 2;
    if (name == "Black" || name == "All") return 3;
    if (name == "None") return -1;
    return std::nullopt;
}

pdf::ColourSpace device_space(SKind kind) {
    pdf::ColourSpace s;
    s.kind = kind;
    s.components = kind == SKind::Cmyk ? 4 : kind == SKind::Rgb ? 3 : 1;
    return s;
}

struct Decoded {
    std::string data;
    std::string codec;  // the picture coding the data are still in, if any
    const PdfValue* codec_parms = nullptr;
};

class ImageReader {
public:
    explicit ImageReader(std::string_view bytes) : objects_(bytes) {}
    Objects& objects() { return objects_; }

    Result<pdf::ColourSpace> colour_space(const PdfValue& value, int depth = 0) {
        const PdfValue& v = objects_.resolve(value);
        pdf::ColourSpace s;
        if (depth > 4) return fail("颜色空间嵌套过深");
        if (v.is(VKind::Name)) {
            const std::string& n = v.text;
            if (n == "DeviceGray" || n == "G" || n == "CalGray") return s;
            if (n == "DeviceRGB" || n == "RGB" || n == "CalRGB") return device_space(SKind::Rgb);
            if (n == "DeviceCMYK" || n == "CMYK") return device_space(SKind::Cmyk);
            return fail(fmt::format("不支持的颜色空间 /{}", n));
        }
        if (!v.is(VKind::Array) || v.items.empty() || !v.items[0].is(VKind::Name)) return fail("颜色空间无法读取");
        const std::string& family = v.items[0].text;
        if (family == "CalGray") return s;
        if (family == "CalRGB") return device_space(SKind::Rgb);
        if (family == "ICCBased" && v.items.size() >= 2) {
            // A profile stands for device colour of as many components.
            const PdfValue& profile = objects_.resolve(v.items[1]);
            const auto n = whole_number(objects_.get(profile, "N"));
            if (n == 1u) return s;
            if (n == 3u) return device_space(SKind::Rgb);
            if (n == 4u) return device_space(SKind::Cmyk);
            return fail("ICC 颜色空间的通道数无法读取");
        }
        if ((family == "Indexed" || family == "I") && v.items.size() >= 4) {
            auto base = colour_space(v.items[1], depth + 1);
            if (!base) return base;
            if (base->kind != SKind::Gray && base->kind != SKind::Rgb && base->kind != SKind::Cmyk) {
                return fail("调色板的基础颜色空间不受支持");
            }
            const auto hival = whole_number(objects_.resolve(v.items[2]));
            if (!hival || *hival > 255) return fail("调色板的颜色数无效");
            s.kind = SKind::Indexed;
            s.base = base->kind;
            s.hival = static_cast<int>(*hival);
            const std::size_t size = std::size_t(*hival + 1) * static_cast<std::size_t>(base->components);
            const PdfValue& table = v.items[3];
            if (table.is(VKind::String)) {
                s.lookup = table.text;
            } else if (table.is(VKind::Ref)) {
                auto stream = objects_.stream(table.ref);
                if (!stream) return fail("调色板无法读取");
                auto data = run_filters(stream->first, stream->second, size + 4096, size);
                if (!data || !data->codec.empty()) return fail("调色板无法读取");
                s.lookup = std::move(data->data);
            }
            if (s.lookup.size() < size) return fail("调色板短于其颜色数");
            return s;
        }
        if ((family == "Separation" || family == "DeviceN") && v.items.size() >= 2) {
            std::vector<std::string> names;
            const PdfValue& inks = objects_.resolve(v.items[1]);
            if (inks.is(VKind::Name)) names.push_back(inks.text);
            for (const PdfValue& i : inks.items) {
                if (i.is(VKind::Name)) names.push_back(i.text);
            }
            if (names.empty() || names.size() > 32) return fail("油墨颜色空间无法读取");
            s.kind = SKind::Inks;
            s.components = static_cast<int>(names.size());
            for (const auto& n : names) {
                auto ink = ink_of(n);
                if (!ink) return fail(fmt::format("专色 {} 暂不支持", n));
                s.inks.push_back(*ink);
            }
            return s;
        }
        return fail(fmt::format("不支持的颜色空间 /{}", family));
    }

    // The data with every filter up to the picture coding undone; the
    // last step stops at `cap` bytes, the others at MAX_PDF_IMAGE_BYTES. A
    // predictor's rows may be no longer than `row`, the row of what the data
    // stand for: its parameters are a claim, and a row is allocated from them.
    Result<Decoded> run_filters(std::string_view body, const PdfValue& dict, std::size_t cap, std::uint64_t row) {
        std::vector<std::string> filters;
        std::vector<const PdfValue*> parms;
        const PdfValue& f = objects_.get(dict, "Filter", "F");
        if (f.is(VKind::Name)) filters.push_back(std::string(pdf::filter_name(f.text)));
        for (const PdfValue& item : f.items) {
            if (!item.is(VKind::Name)) return fail("压缩方式无法读取");
            filters.push_back(std::string(pdf::filter_name(item.text)));
        }
        const PdfValue& p = objects_.get(dict, "DecodeParms", "DP");
        for (std::size_t k = 0; k < filters.size(); ++k) {
            const PdfValue* one = nullptr;
            if (p.is(VKind::Dict) && k == 0) one = &p;
            if (p.is(VKind::Array) && k < p.items.size()) one = &objects_.resolve(p.items[k]);
            parms.push_back(one && one->is(VKind::Dict) ? one : nullptr);
        }
        Decoded out;
        std::string data(body);
        for (std::size_t k = 0; k < filters.size(); ++k) {
            const std::string& name = filters[k];
            const bool last = k + 1 == filters.size() || is_codec(filters[k + 1]);
            if (is_codec(name)) {
                if (k + 1 != filters.size()) return fail(fmt::format("/{} 之后还有压缩步骤", name));
                out.codec = name;
                out.codec_parms = parms[k];
                break;
            }
            const std::size_t limit = last ? cap : MAX_PDF_IMAGE_BYTES;
            const PdfValue* early = name == "LZWDecode" && parms[k] ? parms[k]->get("EarlyChange") : nullptr;
            if (!pdf::undoes_filter(name)) return fail(fmt::format("不支持的压缩方式 /{}", name));
            std::optional<std::string> next =
                pdf::undo_filter(name, data, limit, !(early && early->is(VKind::Number) && early->number == 0));
            if (!next) return fail(fmt::format("/{} 数据已损坏或超出图片应有的大小", name));
            if ((name == "FlateDecode" || name == "LZWDecode") && parms[k]) {
                pdf::Predictor pred;
                auto get = [&](std::string_view key, int fallback) {
                    const auto n = whole_number(objects_.get(*parms[k], key));
                    return n && *n <= (1u << 24) ? static_cast<int>(*n) : fallback;
                };
                pred.predictor = get("Predictor", 1);
                pred.colors = get("Colors", 1);
                pred.bits = get("BitsPerComponent", 8);
                pred.columns = static_cast<std::uint32_t>(get("Columns", 1));
                if (pred.predictor != 1) {
                    const auto claimed = pdf::predictor_row_bytes(pred);
                    if (claimed && *claimed > row) {
                        return fail(fmt::format("/{} 的预测参数每行 {} 字节，长于图片每行的 {} 字节", name, *claimed, row));
                    }
                    next = pdf::undo_predictor(std::move(*next), pred);
                    if (!next) return fail(fmt::format("/{} 的预测参数无效或数据已损坏", name));
                }
            }
            data = std::move(*next);
        }
        out.data = std::move(data);
        return out;
    }

private:
    Objects objects_;
};

std::vector<double> decode_array(Objects& objects, const PdfValue& dict) {
    std::vector<double> out;
    const PdfValue& d = objects.get(dict, "Decode", "D");
    for (const PdfValue& v : d.items) {
        auto n = number_of(objects.resolve(v));
        if (!n) return {};
        out.push_back(*n);
    }
    return out;
}

bool inverts(const std::vector<double>& decode) {
    for (std::size_t k = 0; k + 1 < decode.size(); k += 2) {
        if (decode[k] != 0 || decode[k + 1] != 1) return true;
    }
    return false;
}

Result<std::string> encode_pixels(const pdf::Pixels& px, std::uint32_t w, std::uint32_t h, const pdf::StopAsked& stop) {
    auto png = pdf_pixels_to_png(px.data, w, h, px.grey, stop);
    if (!png) return fail("图片无法编码为 PNG");
    return std::move(*png);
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
                                             bool grey, const std::function<bool()>& stop) {
    const int channels = grey ? 1 : 3;
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) return std::nullopt;
    if (pixels.size() / channels / width < height) return std::nullopt;
    // Quickly compressed: a scan is large, and a book stores it as it comes.
    return encode_png(width, height, reinterpret_cast<const std::uint8_t*>(pixels.data()), channels, 3, true, stop);
}

namespace {

// One picture of the file as a picture file: JPEG or JPEG 2000 data as they
// are when their colours need nothing, every other kind as PNG pixels.
Result<void> read_picture(ImageReader& reader, const PdfValue& dict, std::string_view body, PdfImage& img,
                          const pdf::StopAsked& stop) {
    Objects& objects = reader.objects();
    const std::uint32_t w = img.width;
    const std::uint32_t h = img.height;
    const auto bits_value = whole_number(objects.get(dict, "BitsPerComponent", "BPC"));
    const PdfValue& space_value = objects.get(dict, "ColorSpace", "CS");
    const std::vector<double> decode = decode_array(objects, dict);

    // The size the samples take bounds what their filters may give.
    std::optional<pdf::ColourSpace> space;
    if (!space_value.is(VKind::Null)) {
        auto s = reader.colour_space(space_value);
        if (!s) return fail(std::move(s.error()));
        space = std::move(*s);
    }
    pdf::SampleLayout layout{w, h, static_cast<int>(bits_value.value_or(8)), space.value_or(pdf::ColourSpace{}), decode};
    const std::uint64_t need = pdf::sample_row_bytes(layout) * h;

    // Cheap codings first: a picture's pixels are judged before they are made.
    const PdfValue& filter = objects.get(dict, "Filter", "F");
    auto names_codec = [&](std::string_view codec) {
        if (filter.is(VKind::Name)) return pdf::filter_name(filter.text) == codec;
        return !filter.items.empty() && filter.items.back().is(VKind::Name) && pdf::filter_name(filter.items.back().text) == codec;
    };
    const bool coded = names_codec("DCTDecode") || names_codec("JPXDecode") || names_codec("CCITTFaxDecode") ||
                       names_codec("JBIG2Decode");
    // Fax data, like samples, are read at the size the picture declares.
    const bool fax_coded = names_codec("CCITTFaxDecode");
    if ((!coded || fax_coded) && std::uint64_t{w} * h > MAX_PICTURE_PIXELS) return fail(too_many_pixels("png", w, h));
    if (!coded && need > MAX_PDF_IMAGE_BYTES) return fail("图片数据超出大小上限");
    // Fax coding takes a few bits a pixel at worst (runs of one pixel each
    // way): a byte a pixel is far more than any fax picture needs.
    const std::size_t cap = fax_coded ? static_cast<std::size_t>(std::uint64_t{w} * h + 8ull * h + 4096)
                            : coded   ? MAX_PDF_IMAGE_BYTES
                                      : static_cast<std::size_t>(need) + h + 4096;
    // Data still in a picture coding have no rows of samples: a predictor
    // there is held to the longest row a picture of this width has.
    const std::uint64_t row = coded ? std::uint64_t{w} * 8 : pdf::sample_row_bytes(layout);
    auto decoded = reader.run_filters(body, dict, cap, row);
    if (!decoded) return fail(std::move(decoded.error()));
    std::string& data = decoded->data;
    const std::string& codec = decoded->codec;

    if (codec == "JBIG2Decode") return fail("JBIG2 编码的图片暂不支持");
    if (codec == "JPXDecode") {
        img.bytes = std::move(data);
        img.mime = "image/jp2";
        img.ext = "jp2";
        return {};
    }
    if (codec == "DCTDecode") {
        if (!data.starts_with("\xFF\xD8")) return fail("JPEG 数据无效");
        auto checked = check_image(data);
        if (!checked) return fail(std::move(checked.error()));
        const bool plain = !space || ((space->kind == SKind::Gray || space->kind == SKind::Rgb) && !inverts(decode));
        if (plain) {
            img.bytes = std::move(data);
            img.mime = "image/jpeg";
            img.ext = "jpg";
            return {};
        }
        // Colours the JPEG alone does not give: read its samples and apply them.
        auto samples = pdf::jpeg_samples(data, stop);
        if (!samples) return fail(std::move(samples.error()));
        if (samples->components != space->components) return fail("JPEG 的颜色通道数与图片声明的颜色空间不符");
        pdf::SampleLayout jl{samples->width, samples->height, 8, *space, decode};
        auto px = pdf::samples_to_pixels(samples->data, jl, stop);
        if (!px) return fail("JPEG 像素无法转换");
        auto png = encode_pixels(*px, samples->width, samples->height, stop);
        if (!png) return fail(std::move(png.error()));
        img.bytes = std::move(*png);
    } else {
        if (std::uint64_t{w} * h > MAX_PICTURE_PIXELS) return fail(too_many_pixels("png", w, h));
        if (codec == "CCITTFaxDecode") {
            const PdfValue none;
            const PdfValue& parms = decoded->codec_parms ? *decoded->codec_parms : none;
            pdf::FaxParams fax;
            if (auto k = number_of(objects.get(parms, "K"))) fax.k = *k < 0 ? -1 : *k > 0 ? 1 : 0;
            fax.columns = whole_number(objects.get(parms, "Columns")).value_or(1728);
            fax.rows = whole_number(objects.get(parms, "Rows")).value_or(0);
            const PdfValue& black = objects.get(parms, "BlackIs1");
            fax.black_is_1 = black.is(VKind::Bool) && black.number != 0;
            const PdfValue& align = objects.get(parms, "EncodedByteAlign");
            fax.byte_align = align.is(VKind::Bool) && align.number != 0;
            layout.bits = 1;
            layout.space = space.value_or(pdf::ColourSpace{});
            if (layout.space.components != 1) return fail("传真编码图片的颜色空间须为单色");
            auto samples = pdf::fax_to_samples(data, fax, w, h, stop);
            if (!samples) return fail(std::move(samples.error()));
            data = std::move(*samples);
        } else if (!codec.empty()) {
            return fail(fmt::format("不支持的压缩方式 /{}", codec));
        } else if (!space) {
            return fail("图片没有声明颜色空间");
        }
        auto px = pdf::samples_to_pixels(data, layout, stop);
        if (!px) return fail("像素数据短于图片的尺寸");
        std::string().swap(data);
        auto png = encode_pixels(*px, w, h, stop);
        if (!png) return fail(std::move(png.error()));
        img.bytes = std::move(*png);
    }
    img.mime = "image/png";
    img.ext = "png";
    return {};
}

// A stream worth reading as a picture: an image, no mask, both sides at
// least 32; its dictionary and size.
struct PictureStream {
    PdfValue dict;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

std::optional<PictureStream> picture_stream(ImageReader& reader, std::string_view bytes, const pdf::StreamSpan& span,
                                            std::size_t floor) {
    using namespace pdf;
    const std::string_view text = image_dictionary_text(bytes, span.keyword, floor);
    if (!find_name_value(text, "/Subtype", "/Image")) return std::nullopt;
    PictureStream p{parse_pdf_value(text.substr(std::min(text.size(), text.find("<<"))))};
    if (!p.dict.is(VKind::Dict)) return std::nullopt;
    Objects& objects = reader.objects();
    const PdfValue& mask = objects.get(p.dict, "ImageMask", "IM");
    if (mask.is(VKind::Bool) && mask.number != 0) return std::nullopt;
    p.width = whole_number(objects.get(p.dict, "Width", "W")).value_or(0);
    p.height = whole_number(objects.get(p.dict, "Height", "H")).value_or(0);
    if (p.width < 32 || p.height < 32) return std::nullopt;
    return p;
}

// The pictures left out of a file, by reason in the order each reason first
// came: the numbers of the pictures each one holds.
struct Refusals {
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> by_reason;

    void add(std::size_t number, const std::string& reason) {
        auto it = std::find_if(by_reason.begin(), by_reason.end(), [&](const auto& r) { return r.first == reason; });
        if (it == by_reason.end()) it = by_reason.insert(by_reason.end(), {reason, {}});
        it->second.push_back(static_cast<std::uint32_t>(number));
    }

    // "第 1–3、7 张（reason）；第 4 张（other）"; past a few reasons only
    // how many more there are.
    std::string said() const {
        constexpr std::size_t SHOWN = 5;
        std::string out;
        for (std::size_t k = 0; k < by_reason.size() && k < SHOWN; ++k) {
            const auto& [reason, numbers] = by_reason[k];
            out += fmt::format("{}第 {} 张（{}）", out.empty() ? "" : "；", page_ranges(numbers), reason);
        }
        if (by_reason.size() > SHOWN) out += fmt::format("；另有 {} 种原因", by_reason.size() - SHOWN);
        return out;
    }
};

// How many streams picture_stream takes: a pass of dictionaries, nothing decoded.
std::size_t count_picture_streams(ImageReader& reader, std::string_view bytes) {
    std::size_t n = 0;
    std::size_t from = 0;
    while (auto span = pdf::next_stream(bytes, from, &reader.objects().offsets())) {
        const std::size_t floor = from;
        from = span->next;
        if (picture_stream(reader, bytes, *span, floor)) ++n;
    }
    return n;
}

}  // namespace

Result<std::size_t> for_each_pdf_image(std::string_view bytes, const PdfImageSink& take,
                                       std::vector<std::string>& warnings, const PdfImageProgress& progress,
                                       const PdfImageStop& stop) {
    using namespace pdf;
    if (!has_pdf_header(bytes)) return fail(std::string(NOT_A_PDF));
    if (has_encrypt_marker(bytes)) return fail("该 PDF 已加密或受密码保护，无法提取图片。");

    std::size_t kept = 0;
    std::size_t seen = 0;
    Refusals refusals;
    std::size_t total = 0;
    std::size_t from = 0;
    ImageReader reader(bytes);
    const std::size_t pictures = progress ? count_picture_streams(reader, bytes) : 0;
    while (auto span = next_stream(bytes, from, &reader.objects().offsets())) {
        const std::size_t floor = from;
        from = span->next;
        auto picture = picture_stream(reader, bytes, *span, floor);
        if (!picture) continue;
        if (progress && !progress(seen, std::max(pictures, seen + 1))) return fail(std::string(PDF_IMAGES_STOPPED));
        ++seen;

        PdfImage img;
        img.width = picture->width;
        img.height = picture->height;
        const std::string_view body = bytes.substr(span->data_start, span->data_end - span->data_start);
        if (auto read = read_picture(reader, picture->dict, body, img, stop); !read) {
            if (stop && stop()) return fail(std::string(PDF_IMAGES_STOPPED));
            warnings.push_back(image_skipped(fmt::format("第 {} 张内嵌图片", seen), read.error()));
            refusals.add(seen, read.error());
            continue;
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
    if (kept == 0) {
        // The warnings go with a failed import: the reasons are said here.
        if (refusals.by_reason.empty()) return fail("未能从该 PDF 中提取到可用的内嵌图片。");
        return fail(fmt::format("未能从该 PDF 中提取到可用的内嵌图片：{}。", refusals.said()));
    }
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
