#include "epub-core/src/import/picture_decode.hpp"

#include <avif/avif.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

// libjpeg's headers need size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "epub-core/src/import/image_check.hpp"

namespace kordo::core {

namespace {

// What libjpeg may allocate at most, should its needs ever exceed what the
// bounds below foresee.
constexpr long MAX_JPEG_MEMORY = 768L << 20;

std::string broken(std::string_view ext) {
    return fmt::format("{} 图片已损坏或不完整，无法解码", picture_format_name(ext));
}

// The size, once it is known to be within the bound.
Result<ImageSize> bounded(std::string_view ext, std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return fail(broken(ext));
    if (width * height > MAX_PICTURE_PIXELS) return fail(too_many_pixels(ext, width, height));
    return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// --- PNG: every row read through libpng, one row held at a time ------------

struct PngInput {
    std::string_view bytes;
    std::size_t pos = 0;
};

// libpng says so in words when an allocation fails ("Out of memory",
// "Insufficient memory …").
[[noreturn]] void png_stop(png_structp png, png_const_charp message) {
    const std::string_view text = message ? message : "";
    png_longjmp(png, text.find("emory") != std::string_view::npos ? 2 : 1);
}
void png_quiet(png_structp, png_const_charp) {}

void png_read_input(png_structp png, png_bytep out, std::size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (n > in->bytes.size() - in->pos) png_error(png, "cut off");
    std::memcpy(out, in->bytes.data() + in->pos, n);
    in->pos += n;
}

Result<ImageSize> check_png(std::string_view bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_stop, png_quiet);
    if (!png) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    PngInput input{bytes};
    std::vector<png_byte> row;
    ImageSize size;
    bool over = false;
    if (const int why = setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        if (why == 2) throw std::bad_alloc();  // no fault of the picture
        return fail(broken("png"));
    }
    if (!info) png_error(png, "Out of memory");
    png_set_read_fn(png, &input, png_read_input);
    png_read_info(png, info);
    size.width = png_get_image_width(png, info);
    size.height = png_get_image_height(png, info);
    over = std::uint64_t{size.width} * size.height > MAX_PICTURE_PIXELS;
    if (!over) {
        const int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        row.resize(png_get_rowbytes(png, info));
        for (int pass = 0; pass < passes; ++pass) {
            for (std::uint32_t y = 0; y < size.height; ++y) png_read_row(png, row.data(), nullptr);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (over) return fail(too_many_pixels("png", size.width, size.height));
    return bounded("png", size.width, size.height);
}

// --- JPEG: every scan decoded by libjpeg, at an eighth of the size ----------

// A progressive JPEG refines the whole picture with each scan: a real one has
// a dozen, while a file that repeats one scan thousands of times costs
// minutes of decoding for a few kilobytes.
constexpr std::size_t MAX_JPEG_SCANS = 300;

// What decoding a JPEG costs grows with each scan's blocks: every scan visits
// every block of its components. The bound keeps the largest picture to some
// forty scans of all its blocks (a few seconds), and a small one to the scan
// bound; the picture is refused before anything is decoded.
constexpr std::uint64_t MAX_JPEG_SCAN_BLOCKS = 120'000'000;

// A JPEG of several scans keeps every coefficient of the picture (128 bytes a
// block) until its last scan; beyond this it is refused before they are allocated.
constexpr std::uint64_t MAX_JPEG_COEFFICIENT_BYTES = std::uint64_t{640} << 20;

// What a check costs beyond the blocks' visits, in nanoseconds of a plain
// x86-64 core (measured on 48-megapixel photographs, progressive and not):
// each byte of coefficients a multi-scan picture keeps (memory the system
// must hand over and clear), and each byte of entropy-coded data, which a
// progressive or arithmetic decoder reads ten times slower than a
// sequential Huffman one.
constexpr double NS_PER_COEFFICIENT_BYTE = 10;
constexpr double NS_PER_SLOW_DATA_BYTE = 60;
constexpr double NS_PER_DATA_BYTE = 15;
// The most that estimate may come to: a 48-megapixel progressive CMYK photo
// (some 6 s) passes, a file of 256 MB of progressive data does not.
constexpr double MAX_JPEG_ESTIMATED_SECONDS = 12.0;

// Whatever its blocks and bytes, no check decodes for longer than this (CPU
// time of the decoding thread). It is a net under the bounds above, well
// beyond what any picture they let through takes, so that only what they
// did not foresee meets it.
constexpr double MAX_JPEG_CPU_SECONDS = 30.0;

// The scans of a JPEG as a walk over its markers finds them: how many, and in
// how many of them each component (by its identifier) takes part.
struct JpegScans {
    std::size_t count = 0;
    std::array<std::uint32_t, 256> of_component{};
    std::uint64_t data_bytes = 0;  // entropy-coded data, every scan's
};

// The scans of a JPEG, counted by walking its markers before any decoding:
// segments by their lengths, entropy-coded data up to the next marker (0xFF
// followed by neither a stuffed 0 nor a restart marker). Stops counting past
// the bound; the decoder judges everything else.
JpegScans jpeg_scans(std::string_view b) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    JpegScans scans;
    std::size_t pos = 2;  // after SOI
    while (pos + 1 < b.size() && scans.count <= MAX_JPEG_SCANS) {
        if (byte(pos) != 0xFF) {
            ++pos;  // junk between markers: the decoder's warning judges it
            continue;
        }
        const unsigned marker = byte(pos + 1);
        if (marker == 0xFF || marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += marker == 0xFF ? 1 : 2;
            continue;
        }
        if (marker == 0xD9) break;  // EOI
        if (pos + 4 > b.size()) break;
        const std::size_t length = (std::size_t{byte(pos + 2)} << 8) | byte(pos + 3);
        const std::size_t header = pos + 4;
        pos += 2 + length;
        if (marker != 0xDA) continue;
        ++scans.count;
        if (header < b.size()) {
            const std::size_t components = byte(header);
            for (std::size_t k = 0; k < components && header + 1 + 2 * k < std::min(pos, b.size()); ++k) {
                ++scans.of_component[byte(header + 1 + 2 * k)];
            }
        }
        const std::size_t data_from = std::min(pos, b.size());
        while (pos + 1 < b.size()) {
            if (byte(pos) == 0xFF) {
                const unsigned next = byte(pos + 1);
                if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7) && next != 0xFF) break;
                pos += next == 0xFF ? 1 : 2;
            } else {
                ++pos;
            }
        }
        scans.data_bytes += std::min(pos, b.size()) - data_from;
    }
    return scans;
}

std::string too_many_scans() { return fmt::format("JPEG 图片的扫描超过 {} 遍的上限，不予读取", MAX_JPEG_SCANS); }

struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool damaged = false;      // the decoder found the data corrupt or cut short
    bool many_scans = false;  // stopped past MAX_JPEG_SCANS
    bool slow = false;        // stopped past MAX_JPEG_CPU_SECONDS
    double cpu_start = 0;
};

// CPU seconds the calling thread has used.
double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void jpeg_stop(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }

// The decoder warns and goes on where the data are corrupt (it pads with
// grey what it cannot read): such a picture is damaged. Warnings about what
// it knows how to ignore (an unknown JFIF revision or colour transform, an
// ICC marker, odd parameters of a sequential scan, bytes after the last
// scan) leave the picture whole.
void jpeg_note(j_common_ptr info, int level) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    if (level >= 0) return;  // trace messages
    switch (errors->mgr.msg_code) {
        case JWRN_ADOBE_XFORM:
        case JWRN_JFIF_MAJOR:
        case JWRN_BOGUS_ICC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_TOO_MUCH_DATA: return;
        case JWRN_EXTRANEOUS_DATA:
            if (errors->mgr.msg_parm.i[1] == 0xD9) return;  // before the end marker
            break;
        default: break;
    }
    errors->damaged = true;
}

void jpeg_quiet(j_common_ptr) {}

// The walk before decoding counts what the decoder will see; this is the
// decoder's own count, should the two ever differ.
void jpeg_progress(j_common_ptr info) {
    auto* d = reinterpret_cast<j_decompress_ptr>(info);
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    if (static_cast<std::size_t>(d->input_scan_number) > MAX_JPEG_SCANS) {
        errors->many_scans = true;
        jpeg_stop(info);
    }
    if (thread_cpu_seconds() - errors->cpu_start > MAX_JPEG_CPU_SECONDS) {
        errors->slow = true;
        jpeg_stop(info);
    }
}

// The refusal of a picture whose decoding would cost more than the bounds
// allow, before anything is decoded; none when it is within them.
std::optional<std::string> jpeg_beyond_bounds(const jpeg_decompress_struct& info, const JpegScans& scans) {
    std::uint64_t scan_blocks = 0;
    std::uint64_t coefficient_bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        const std::uint64_t blocks = std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks;
        scan_blocks += blocks * std::max<std::uint32_t>(scans.of_component[comp.component_id & 0xFF], 1);
        // As libjpeg allocates them: rows and columns rounded up to the sampling factors.
        const auto round_up = [](std::uint64_t n, int f) { return (n + static_cast<std::uint64_t>(f) - 1) / f * f; };
        coefficient_bytes += round_up(comp.width_in_blocks, comp.h_samp_factor) *
                             round_up(comp.height_in_blocks, comp.v_samp_factor) * sizeof(JBLOCK);
    }
    if (scan_blocks > MAX_JPEG_SCAN_BLOCKS) {
        return fmt::format("JPEG 图片有 {} 遍扫描、{} × {} 像素，解码的工作量超过上限，不予读取", scans.count,
                           info.image_width, info.image_height);
    }
    const bool buffered = info.progressive_mode || scans.count > 1;
    if (buffered && coefficient_bytes > MAX_JPEG_COEFFICIENT_BYTES) {
        return fmt::format("JPEG 图片解码需要 {} MiB 内存，超过 {} MiB 的上限，不予读取", (coefficient_bytes + (1 << 20) - 1) >> 20,
                           MAX_JPEG_COEFFICIENT_BYTES >> 20);
    }
    const bool slow = info.progressive_mode || info.arith_code;
    const double seconds = ((buffered ? static_cast<double>(coefficient_bytes) * NS_PER_COEFFICIENT_BYTE : 0) +
                            static_cast<double>(scans.data_bytes) * (slow ? NS_PER_SLOW_DATA_BYTE : NS_PER_DATA_BYTE)) /
                           1e9;
    if (seconds > MAX_JPEG_ESTIMATED_SECONDS) {
        return fmt::format("JPEG 图片有 {} × {} 像素、{:.1f} MB 的{}编码数据，解码的工作量超过上限，不予读取", info.image_width,
                           info.image_height, static_cast<double>(scans.data_bytes) / (1 << 20),
                           info.progressive_mode ? "渐进式" : info.arith_code ? "算术" : "");
    }
    return std::nullopt;
}

std::string too_slow() {
    return fmt::format("JPEG 图片解码超过 {} 秒的上限，不予读取", static_cast<int>(MAX_JPEG_CPU_SECONDS));
}

Result<ImageSize> check_jpeg(std::string_view bytes) {
    const JpegScans scans = jpeg_scans(bytes);
    if (scans.count > MAX_JPEG_SCANS) return fail(too_many_scans());
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpeg_stop;
    errors.mgr.emit_message = jpeg_note;
    errors.mgr.output_message = jpeg_quiet;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = jpeg_progress;
    ImageSize size;
    bool over = false;
    errors.cpu_start = thread_cpu_seconds();
    if (setjmp(errors.jump)) {
        const bool no_memory = errors.mgr.msg_code == JERR_OUT_OF_MEMORY;
        jpeg_destroy_decompress(&info);
        // Want of memory is no fault of the picture: the work fails in those words.
        if (no_memory) throw std::bad_alloc();
        return fail(errors.many_scans ? too_many_scans() : errors.slow ? too_slow() : broken("jpg"));
    }
    jpeg_create_decompress(&info);
    info.progress = &progress;
    info.mem->max_memory_to_use = MAX_JPEG_MEMORY;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) ERREXIT(&info, JERR_NO_IMAGE);
    size = {info.image_width, info.image_height};
    over = std::uint64_t{size.width} * size.height > MAX_PICTURE_PIXELS;
    if (auto why = over ? std::nullopt : jpeg_beyond_bounds(info, scans)) {
        jpeg_destroy_decompress(&info);
        return fail(std::move(*why));
    }
    if (!over && !errors.damaged) {
        // Every coefficient is still decoded; only the inverse transform is cut short.
        info.scale_num = 1;
        info.scale_denom = 8;
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&info);
        JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                  info.output_width * static_cast<JDIMENSION>(info.output_components), 1);
        while (info.output_scanline < info.output_height && !errors.damaged) jpeg_read_scanlines(&info, row, 1);
    }
    jpeg_destroy_decompress(&info);
    if (over) return fail(too_many_pixels("jpg", size.width, size.height));
    if (errors.damaged) return fail(broken("jpg"));
    return bounded("jpg", size.width, size.height);
}

// --- WebP: libwebp, a still picture or an animation's first frame ----------

Result<RgbaPicture> webp_rgba(std::string_view bytes, bool keep) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return fail(broken("webp"));
    auto size = bounded("webp", static_cast<std::uint32_t>(std::max(features.width, 0)),
                        static_cast<std::uint32_t>(std::max(features.height, 0)));
    if (!size) return fail(std::move(size.error()));
    RgbaPicture out{size->width, size->height, {}};
    std::string_view still = bytes;  // what WebPDecode reads: the file, or an animation's first frame
    std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(nullptr, WebPDemuxDelete);
    WebPIterator frame{};
    std::unique_ptr<WebPIterator, void (*)(WebPIterator*)> frame_held(nullptr, WebPDemuxReleaseIterator);
    if (features.has_animation) {
        // Only the first frame is decoded, alone: an animation decoder would
        // first clear two canvases of the animation's size (800 MB at the
        // pixel bound), whatever the frames, before any of them is read.
        const WebPData whole{data, bytes.size()};
        demux.reset(WebPDemux(&whole));
        if (!demux || WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH) != out.width ||
            WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT) != out.height || !WebPDemuxGetFrame(demux.get(), 1, &frame)) {
            return fail(broken("webp"));
        }
        frame_held.reset(&frame);
        if (frame.width <= 0 || frame.height <= 0 || frame.x_offset < 0 || frame.y_offset < 0 ||
            static_cast<std::uint64_t>(frame.x_offset) + static_cast<std::uint64_t>(frame.width) > out.width ||
            static_cast<std::uint64_t>(frame.y_offset) + static_cast<std::uint64_t>(frame.height) > out.height) {
            return fail(broken("webp"));
        }
        still = std::string_view(reinterpret_cast<const char*>(frame.fragment.bytes), frame.fragment.size);
        WebPBitstreamFeatures own;
        if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &own) != VP8_STATUS_OK ||
            own.width != frame.width || own.height != frame.height) {
            return fail(broken("webp"));
        }
        features = own;
    }
    std::vector<std::uint8_t> frame_pixels;  // a first frame smaller than its animation
    const bool whole_canvas = static_cast<std::uint32_t>(features.width) == out.width &&
                              static_cast<std::uint32_t>(features.height) == out.height;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return fail("WebP 解码器不可用");
    config.output.colorspace = MODE_RGBA;
    if (!keep) {
        // Every pixel is decoded either way; a small output spares the memory.
        config.options.use_scaling = 1;
        config.options.scaled_width = std::max(1, features.width / 16);
        config.options.scaled_height = std::max(1, features.height / 16);
    } else {
        std::vector<std::uint8_t>& target = whole_canvas ? out.pixels : frame_pixels;
        target.resize(static_cast<std::size_t>(features.width) * static_cast<std::size_t>(features.height) * 4);
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = target.data();
        config.output.u.RGBA.stride = features.width * 4;
        config.output.u.RGBA.size = target.size();
    }
    const VP8StatusCode status =
        WebPDecode(reinterpret_cast<const std::uint8_t*>(still.data()), still.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != VP8_STATUS_OK) return fail(broken("webp"));
    if (keep && frame_held && !whole_canvas) {
        // The first frame on a transparent canvas, where the animation puts it.
        out.pixels.assign(std::size_t{out.width} * out.height * 4, 0);
        const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
        for (int y = 0; y < frame.height; ++y) {
            std::memcpy(out.pixels.data() + ((static_cast<std::size_t>(frame.y_offset + y) * out.width) +
                                             static_cast<std::size_t>(frame.x_offset)) * 4,
                        frame_pixels.data() + static_cast<std::size_t>(y) * row, row);
        }
    }
    if (keep && frame_held && frame.blend_method == WEBP_MUX_BLEND) {
        // Blended onto transparency, a pixel that shows nothing is nothing.
        for (std::size_t k = 0; k < out.pixels.size(); k += 4) {
            if (out.pixels[k + 3] == 0) out.pixels[k] = out.pixels[k + 1] = out.pixels[k + 2] = 0;
        }
    }
    return out;
}

// --- AVIF: libavif, the first picture of the file ---------------------------

Result<RgbaPicture> avif_failed(avifResult r) {
    if (r == AVIF_RESULT_OUT_OF_MEMORY) throw std::bad_alloc();
    return fail(broken("avif"));
}

Result<RgbaPicture> avif_rgba(std::string_view bytes, bool keep) {
    std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> decoder(avifDecoderCreate(), avifDecoderDestroy);
    if (!decoder) throw std::bad_alloc();
    decoder->imageSizeLimit = static_cast<std::uint32_t>(MAX_PICTURE_PIXELS);
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    if (avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) !=
        AVIF_RESULT_OK) {
        return fail(broken("avif"));
    }
    // A picture larger than the bound fails here, before anything of its size exists.
    if (const avifResult r = avifDecoderParse(decoder.get()); r != AVIF_RESULT_OK) return avif_failed(r);
    auto size = bounded("avif", decoder->image->width, decoder->image->height);
    if (!size) return fail(std::move(size.error()));
    if (const avifResult r = avifDecoderNextImage(decoder.get()); r != AVIF_RESULT_OK) return avif_failed(r);
    RgbaPicture out{size->width, size->height, {}};
    if (!keep) return out;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, decoder->image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
    rgb.pixels = out.pixels.data();
    rgb.rowBytes = out.width * 4;
    if (rgb.width != out.width || rgb.height != out.height || avifImageYUVToRGB(decoder->image, &rgb) != AVIF_RESULT_OK) {
        return fail(broken("avif"));
    }
    return out;
}

// --- BMP and GIF: stb_image -------------------------------------------------

// Bytes an uncompressed BMP's rows need, after the file and info headers
// that the picture check has read; stb_image pads a cut picture with black.
bool bmp_rows_present(std::string_view b, std::uint32_t width, std::uint32_t height) {
    if (b.size() < 34) return false;
    const auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
        return v;
    };
    const std::uint32_t header = le(14, 4);
    const std::uint32_t depth = header == 12 ? le(24, 2) : le(28, 2);
    const std::uint32_t compression = header == 12 ? 0 : le(30, 4);
    if (compression != 0 && compression != 3 && compression != 6) return true;  // stb_image refuses the rest itself
    const std::uint64_t stride = (std::uint64_t{width} * depth + 31) / 32 * 4;
    const std::uint64_t offset = le(10, 4);
    return offset <= b.size() && stride * height <= b.size() - offset;
}

Result<RgbaPicture> stb_rgba(std::string_view ext, std::string_view bytes, bool keep) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail(broken(ext));
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height == 0 ||
        height == INT32_MIN) {
        return fail(broken(ext));
    }
    // A BMP stored top-down gives its height negative here.
    auto size = bounded(ext, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height < 0 ? -height : height));
    if (!size) return fail(std::move(size.error()));
    if (ext == "bmp" && !bmp_rows_present(bytes, size->width, size->height)) return fail(broken(ext));
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 4),
                                                    stbi_image_free);
    if (const char* why = stbi_failure_reason(); !pixels && why && std::string_view(why) == "outofmem") {
        throw std::bad_alloc();
    }
    if (!pixels || static_cast<std::uint32_t>(width) != size->width || static_cast<std::uint32_t>(height) != size->height) {
        return fail(broken(ext));
    }
    RgbaPicture out{size->width, size->height, {}};
    if (keep) out.pixels.assign(pixels.get(), pixels.get() + std::size_t{out.width} * out.height * 4);
    return out;
}

Result<RgbaPicture> rgba(std::string_view ext, std::string_view bytes, bool keep) {
    if (ext == "webp") return webp_rgba(bytes, keep);
    if (ext == "avif") return avif_rgba(bytes, keep);
    if (ext == "bmp" || ext == "gif") return stb_rgba(ext, bytes, keep);
    return fail(fmt::format("无法解码 {} 图片", ext));
}

}  // namespace

std::string too_many_pixels(std::string_view ext, std::uint64_t width, std::uint64_t height) {
    static_assert(MAX_PICTURE_PIXELS == 100'000'000, "the text names the bound");
    return fmt::format("{} 图片有 {} × {} 像素，超过 1 亿像素的上限", picture_format_name(ext), width, height);
}

bool RgbaPicture::opaque() const {
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        if (pixels[i] != 0xFF) return false;
    }
    return true;
}

Result<ImageSize> decode_picture(std::string_view ext, std::string_view bytes) {
    if (ext == "png") return check_png(bytes);
    if (ext == "jpg") return check_jpeg(bytes);
    auto picture = rgba(ext, bytes, false);
    if (!picture) return fail(std::move(picture.error()));
    return ImageSize{picture->width, picture->height};
}

Result<RgbaPicture> decode_picture_rgba(std::string_view ext, std::string_view bytes) { return rgba(ext, bytes, true); }

}  // namespace kordo::core
