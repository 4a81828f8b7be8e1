#include "epub-core/src/import/image_check.hpp"

#include <png.h>

#include <fmt/format.h>

#include <climits>
#include <filesystem>
#include <unordered_map>
#include <optional>
#include <vector>

#include "epub-core/src/import/avif_items.hpp"
#include "epub-core/src/import/local_file.hpp"
#include "epub-core/src/import/svg_safe.hpp"

namespace kordo::core {

std::string_view picture_format_name(std::string_view ext) {
    if (ext == "jpg") return "JPEG";
    if (ext == "png") return "PNG";
    if (ext == "gif") return "GIF";
    if (ext == "webp") return "WebP";
    if (ext == "bmp") return "BMP";
    if (ext == "tif") return "TIFF";
    if (ext == "svg") return "SVG";
    return "AVIF";
}

namespace {

// Pictures wider or taller than this are taken for damage, not art.
constexpr std::uint32_t MAX_SIDE = 1'000'000;

// How deep the boxes of an AVIF file are followed to find its extent.
constexpr int MAX_BOX_DEPTH = 4;

std::uint32_t byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

std::uint32_t le16(std::string_view b, std::size_t i) { return byte_at(b, i) | (byte_at(b, i + 1) << 8); }
std::uint32_t le24(std::string_view b, std::size_t i) { return le16(b, i) | (byte_at(b, i + 2) << 16); }
std::uint32_t le32(std::string_view b, std::size_t i) { return le24(b, i) | (byte_at(b, i + 3) << 24); }
std::uint32_t be16(std::string_view b, std::size_t i) { return (byte_at(b, i) << 8) | byte_at(b, i + 1); }
std::uint32_t be32(std::string_view b, std::size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }

using Checked = std::optional<ImageSize>;  // none: the header does not read

Checked sized(std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE) return std::nullopt;
    return ImageSize{w, h};
}

// libpng reads the signature and every chunk up to the first image data,
// checking their lengths, names and CRCs.
Checked png_size(std::string_view b) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    const int ok = png_image_begin_read_from_memory(&image, b.data(), b.size());
    const ImageSize size{image.width, image.height};
    png_image_free(&image);
    if (ok == 0) return std::nullopt;
    return sized(size.width, size.height);
}

// Markers in order up to the frame header, as a JPEG decoder reads them.
Checked jpeg_size(std::string_view b) {
    std::size_t pos = 2;  // after SOI
    while (true) {
        if (pos >= b.size() || b[pos] != '\xFF') return std::nullopt;
        while (pos < b.size() && b[pos] == '\xFF') ++pos;  // fill bytes
        if (pos >= b.size()) return std::nullopt;
        const std::uint32_t marker = byte_at(b, pos++);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        const bool segment = frame || marker == 0xC4 || marker == 0xCC || marker == 0xDB || marker == 0xDD ||
                             marker == 0xDC || marker == 0xFE || (marker >= 0xE0 && marker <= 0xEF);
        // A second SOI, EOI or scan before any frame, or an unknown marker.
        if (!segment) return std::nullopt;
        if (pos + 2 > b.size()) return std::nullopt;
        const std::uint32_t length = be16(b, pos);
        if (length < 2 || pos + length > b.size()) return std::nullopt;
        if (frame) {
            if (length < 8) return std::nullopt;
            const std::uint32_t components = byte_at(b, pos + 7);
            if (components == 0 || components > 4 || length != 8 + 3 * components) return std::nullopt;
            return sized(be16(b, pos + 5), be16(b, pos + 3));
        }
        pos += length;
    }
}

// Data sub-blocks from `pos` up to their terminator; false when cut off.
bool skip_sub_blocks(std::string_view b, std::size_t& pos) {
    while (pos < b.size()) {
        const std::size_t n = byte_at(b, pos++);
        if (n == 0) return true;
        pos += n;
    }
    return false;
}

// The screen, the colour tables and the blocks up to the end of the first
// image's data.
Checked gif_size(std::string_view b) {
    if (b.size() < 13) return std::nullopt;
    const auto screen = sized(le16(b, 6), le16(b, 8));
    if (!screen) return std::nullopt;
    std::size_t pos = 13;
    if (byte_at(b, 10) & 0x80) pos += 3u << ((byte_at(b, 10) & 7) + 1);
    while (pos < b.size()) {
        const std::uint32_t block = byte_at(b, pos++);
        if (block == 0x21) {  // extension: a label, then sub-blocks
            if (pos >= b.size()) return std::nullopt;
            ++pos;
            if (!skip_sub_blocks(b, pos)) return std::nullopt;
        } else if (block == 0x2C) {  // image descriptor
            if (pos + 9 > b.size()) return std::nullopt;
            if (!sized(le16(b, pos + 4), le16(b, pos + 6))) return std::nullopt;
            const std::uint32_t flags = byte_at(b, pos + 8);
            pos += 9;
            if (flags & 0x80) pos += 3u << ((flags & 7) + 1);
            if (pos >= b.size()) return std::nullopt;
            const std::uint32_t code_size = byte_at(b, pos++);
            if (code_size < 1 || code_size > 8) return std::nullopt;
            if (!skip_sub_blocks(b, pos)) return std::nullopt;
            return screen;
        } else {
            return std::nullopt;  // a trailer before any image, or no block at all
        }
    }
    return std::nullopt;
}

// A lossy frame: its tag, start code and size.
Checked vp8_size(std::string_view d) {
    if (d.size() < 10) return std::nullopt;
    const std::uint32_t tag = le24(d, 0);
    const bool key_frame = (tag & 1) == 0;
    const std::uint32_t profile = (tag >> 1) & 7;
    const bool shown = ((tag >> 4) & 1) != 0;
    if (!key_frame || profile > 3 || !shown || (tag >> 5) > d.size()) return std::nullopt;
    if (d.substr(3, 3) != "\x9D\x01\x2A") return std::nullopt;
    return sized(le16(d, 6) & 0x3FFF, le16(d, 8) & 0x3FFF);
}

// A lossless frame: its signature, size and version.
Checked vp8l_size(std::string_view d) {
    if (d.size() < 5 || d[0] != '\x2F') return std::nullopt;
    const std::uint32_t bits = le32(d, 1);
    if ((bits >> 29) != 0) return std::nullopt;
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
}

// The RIFF frame holds the whole picture; the first chunk is a frame, or an
// extended header followed by one (or by animation frames).
Checked webp_size(std::string_view b) {
    if (b.size() < 20) return std::nullopt;
    const std::uint64_t riff_end = std::uint64_t{le32(b, 4)} + 8;
    if (riff_end > b.size() || riff_end < 20) return std::nullopt;
    const std::string_view riff = b.substr(0, static_cast<std::size_t>(riff_end));
    std::optional<ImageSize> canvas;
    for (std::size_t pos = 12; pos + 8 <= riff.size();) {
        const std::string_view fourcc = riff.substr(pos, 4);
        const std::uint64_t length = le32(riff, pos + 4);
        if (pos + 8 + length > riff.size()) return std::nullopt;
        const std::string_view data = riff.substr(pos + 8, static_cast<std::size_t>(length));
        if (fourcc == "VP8 " || fourcc == "VP8L") {
            const auto frame = fourcc == "VP8 " ? vp8_size(data) : vp8l_size(data);
            if (!frame) return std::nullopt;
            return canvas ? canvas : frame;
        }
        if (pos == 12) {
            if (fourcc != "VP8X" || data.size() < 10) return std::nullopt;
            canvas = sized(le24(data, 4) + 1, le24(data, 7) + 1);
            if (!canvas) return std::nullopt;
        } else if (fourcc == "ANMF") {
            return canvas;
        }
        pos += 8 + static_cast<std::size_t>(length) + (length & 1);
    }
    return std::nullopt;
}

// The file and information headers, the size and depth they give, and the
// pixels' offset inside the file.
Checked bmp_size(std::string_view b) {
    if (b.size() < 26) return std::nullopt;
    const std::uint32_t header = le32(b, 14);
    if (b.size() < 14 + header || le32(b, 10) < 14 + header || le32(b, 10) > b.size()) return std::nullopt;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;
    if (header == 12) {
        width = le16(b, 18);
        height = le16(b, 20);
        depth = le16(b, 24);
    } else {
        const auto w = static_cast<std::int32_t>(le32(b, 18));
        const auto h = static_cast<std::int32_t>(le32(b, 22));
        if (w <= 0 || h == 0 || h == INT32_MIN) return std::nullopt;
        width = static_cast<std::uint32_t>(w);
        height = static_cast<std::uint32_t>(h < 0 ? -h : h);
        depth = le16(b, 28);
    }
    if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) return std::nullopt;
    return sized(width, height);
}

// The first image extent ("ispe") below `b`'s boxes, through meta, iprp and ipco.
Checked avif_extent(std::string_view b, int depth) {
    if (depth > MAX_BOX_DEPTH) return std::nullopt;
    auto list = iso_boxes(b);
    if (!list) return std::nullopt;
    for (const IsoBox& box : *list) {
        if (box.type == "ispe") {
            if (box.body.size() < 12) return std::nullopt;
            return sized(be32(box.body, 4), be32(box.body, 8));
        }
        if (box.type == "meta") {
            if (box.body.size() < 4) return std::nullopt;
            return avif_extent(box.body.substr(4), depth + 1);  // after version and flags
        }
        if (box.type == "iprp" || box.type == "ipco") return avif_extent(box.body, depth + 1);
    }
    return std::nullopt;
}

Checked avif_size(std::string_view b) {
    auto list = iso_boxes(b);
    if (!list || list->empty() || list->front().type != "ftyp" || list->front().body.size() < 8) return std::nullopt;
    return avif_extent(b, 0);
}

// The header check of a format sniff_image named; none for the formats named
// by their signature alone.
std::optional<Checked> header_of(std::string_view ext, std::string_view b) {
    if (ext == "png") return png_size(b);
    if (ext == "jpg") return jpeg_size(b);
    if (ext == "gif") return gif_size(b);
    if (ext == "webp") return webp_size(b);
    if (ext == "bmp") return bmp_size(b);
    if (ext == "avif") return avif_size(b);
    return std::nullopt;
}


std::string damaged(std::string_view ext) {
    return fmt::format("{} 图片已损坏或不完整，读不出尺寸", picture_format_name(ext));
}

struct CheckedImage {
    ImageKind kind;
    std::optional<ImageSize> size;  // none for the formats named by their signature
};

// The header read first: it refuses most that is no picture without a
// decoder's work, and the pixel bound is judged on the size it gives before
// the decoder allocates anything.
Result<CheckedImage> checked_image(std::string_view content) {
    const auto kind = sniff_image(content);
    if (!kind) return fail(std::string(NOT_AN_IMAGE));
    if (content.size() > MAX_PICTURE_BYTES) {
        return fail(fmt::format("{} 图片有 {:.1f} MB，超过 {} MB 的上限", picture_format_name(kind->ext),
                                static_cast<double>(content.size()) / (1 << 20), MAX_PICTURE_BYTES >> 20));
    }
    // Readers of books show no TIFF, and EPUBCheck refuses it.
    if (kind->ext == "tif") return fail("不支持 TIFF 图片（电子书阅读器不显示这种格式）");
    if (kind->ext == "svg") {
        if (auto safe = safe_svg(content); !safe) return fail(std::move(safe.error()));
        return CheckedImage{*kind, std::nullopt};
    }
    auto header = header_of(kind->ext, content);
    if (!header) return CheckedImage{*kind, std::nullopt};
    if (!*header) return fail(damaged(kind->ext));
    if (const ImageSize claimed = **header; std::uint64_t{claimed.width} * claimed.height > MAX_PICTURE_PIXELS) {
        return fail(too_many_pixels(kind->ext, claimed.width, claimed.height));
    }
    // The decoder scales an AV1 picture to the size its box claims.
    if (kind->ext == "avif") {
        if (auto lie = avif_size_mismatch(content)) return fail(std::move(*lie));
    }
    auto decoded = decode_picture(kind->ext, content);
    if (!decoded) return fail(std::move(decoded.error()));
    return CheckedImage{*kind, *decoded};
}

}  // namespace

Result<ImageKind> check_image(std::string_view content) {
    auto checked = checked_image(content);
    if (!checked) return fail(std::move(checked.error()));
    return checked->kind;
}

Result<SafePicture> safe_picture(std::string_view content) {
    auto kind = check_image(content);
    if (!kind) return fail(std::move(kind.error()));
    if (kind->ext != "svg") return SafePicture{*kind, std::nullopt};
    auto safe = safe_svg(content);
    if (!safe) return fail(std::move(safe.error()));
    return SafePicture{*kind, std::move(*safe)};
}

std::optional<ImportedImage> checked_image(std::string name, std::string bytes, std::vector<std::string>& warnings) {
    auto checked = safe_picture(bytes);
    if (!checked) {
        warnings.push_back(image_skipped(name, checked.error()));
        return std::nullopt;
    }
    ImportedImage img;
    img.name = std::move(name);
    img.ext = std::string(checked->kind.ext);
    img.mime = std::string(checked->kind.mime);
    img.bytes = checked->rewritten ? std::move(*checked->rewritten) : std::move(bytes);
    img.checked = true;
    return img;
}

std::string image_skipped(std::string_view name, std::string_view reason) {
    return fmt::format("图片已跳过：{}（{}）", name, reason);
}

Result<std::string> read_local_image(const ImportedImage& image) {
    if (!image.origin) return fail("没有文件");
    const std::string root =
        image.origin_root ? *image.origin_root : std::filesystem::path(*image.origin).parent_path().string();
    return read_file_inside(root, *image.origin, MAX_PICTURE_BYTES);
}

void drop_unusable_local_images(ImportedDocument& doc) {
    // By origin: each file is read and judged once; none when it is left out.
    std::unordered_map<std::string, std::optional<ImageKind>> usable;
    std::vector<ImportedImage> kept;
    kept.reserve(doc.images.size());
    std::optional<std::size_t> cover;
    for (std::size_t i = 0; i < doc.images.size(); ++i) {
        ImportedImage& img = doc.images[i];
        if (img.bytes.empty() && img.origin) {
            auto [it, fresh] = usable.try_emplace(*img.origin);
            if (fresh) {
                auto bytes = read_local_image(img);
                std::optional<std::string> problem;
                if (!bytes) {
                    problem = std::move(bytes.error());
                } else if (bytes->empty()) {
                    problem = "文件是空的";
                } else if (auto checked = check_image(*bytes); !checked) {
                    problem = std::move(checked.error());
                } else {
                    it->second = *checked;
                }
                if (problem) doc.warnings.push_back(image_skipped(img.name, *problem));
            }
            if (!it->second) continue;
            // What the file is, whatever its name says.
            img.ext = std::string(it->second->ext);
            img.mime = std::string(it->second->mime);
        }
        if (doc.cover == i) cover = kept.size();
        kept.push_back(std::move(img));
    }
    doc.images = std::move(kept);
    doc.cover = cover;
}

Result<ImageSize> image_size(std::string_view content) {
    auto checked = checked_image(content);
    if (!checked) return fail(std::move(checked.error()));
    if (!checked->size) return fail(fmt::format("无法读取 {} 图片的尺寸", checked->kind.mime));
    return *checked->size;
}

}  // namespace kordo::core
