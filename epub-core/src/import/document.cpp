/*
 * Recognises picture formats from their leading bytes, derives stored asset names from content,
 * and extracts the plain text of leading chapters. asset_rel_path builds on asset_file_name, which
 * hashes the bytes and asks clean_asset_ext for an extension; that falls back on sniff_image when
 * the given one is unusable. The functions share no mutable state.
 */
#include "epub-core/src/import/document.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

namespace {

constexpr std::size_t MAX_EXT_LEN = 5;

// Upper case fails here, so the caller lower-cases first.
bool is_clean_ext(std::string_view ext) {
    return !ext.empty() && ext.size() <= MAX_EXT_LEN && std::all_of(ext.begin(), ext.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

std::string_view ext_for_mime(std::string_view mime) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> table = {{
        {"image/jpeg", "jpg"}, {"image/jpg", "jpg"}, {"image/png", "png"}, {"image/gif", "gif"},
        {"image/webp", "webp"}, {"image/bmp", "bmp"}, {"image/avif", "avif"}, {"image/svg+xml", "svg"},
    }};
    const std::string lower = ascii_lower(trim(mime));
    for (const auto& [m, e] : table) {
        // The whole trimmed type must match; one with parameters, such as "image/png; q=1", finds
        // nothing.
        if (lower == m) return e;
    }
    return {};
}

// "BM" alone starts many texts; the info header's size must be a known one.
bool is_bmp(std::string_view b) {
    // Eighteen bytes cover the 14-byte file header and the four size bytes read next.
    if (b.size() < 18 || !b.starts_with("BM")) return false;
    std::uint32_t dib = 0;
    // Reads the size low byte first by going backwards: 28 00 00 00 gives 40.
    for (int i = 3; i >= 0; --i) dib = (dib << 8) | static_cast<unsigned char>(b[14 + i]);
    return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
}

bool is_svg(std::string_view b) {
    if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
    const auto start = b.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || b[start] != '<') return false;
    // The root element follows an XML declaration, comments or a doctype;
    // it may name its namespace by a prefix (<svg:svg>).
    const std::string head = ascii_lower(b.substr(start, 4096));
    for (std::size_t at = head.find('<'); at != std::string::npos; at = head.find('<', at + 1)) {
        const std::size_t end = head.find_first_of(" \t\r\n/>", at + 1);
        // A name cut off by the end of the window counts as empty, and so does a closing tag's,
        // because "/" ends it at once.
        const std::string_view name = std::string_view(head).substr(at + 1, end == std::string::npos ? 0 : end - at - 1);
        // The first colon must be the one before "svg", with a prefix ahead of it: "a:svg" passes,
        // ":svg" and "a:b:svg" do not.
        if (name == "svg" || (name.ends_with(":svg") && name.size() > 4 && name.find(':') == name.size() - 4)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<ImageKind> sniff_image(std::string_view b) {
    if (b.starts_with("\xFF\xD8\xFF")) return ImageKind{"jpg", "image/jpeg"};
    if (b.starts_with("\x89PNG\r\n\x1A\n")) return ImageKind{"png", "image/png"};
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageKind{"gif", "image/gif"};
    // Twelve bytes are the RIFF frame alone, with no picture in it.
    if (b.size() >= 13 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageKind{"webp", "image/webp"};
    if (is_bmp(b)) return ImageKind{"bmp", "image/bmp"};
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp" && (b.substr(8, 4) == "avif" || b.substr(8, 4) == "avis")) {
        return ImageKind{"avif", "image/avif"};
    }
    // The lengths are spelled out because the signatures contain a NUL; without them "MM\0*" would
    // shrink to "MM" and match ordinary text.
    if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) {
        return ImageKind{"tif", "image/tiff"};
    }
    // Last, because it searches text rather than comparing a fixed signature.
    if (is_svg(b)) return ImageKind{"svg", "image/svg+xml"};
    return std::nullopt;
}

std::string_view sniff_image_ext(std::string_view b) {
    auto kind = sniff_image(b);
    // The view stays valid after `kind` is gone, since it points at a string literal.
    return kind ? kind->ext : std::string_view();
}

std::string clean_asset_ext(std::string_view ext, std::string_view content, std::string_view mime) {
    std::string lower = ascii_lower(ext);
    // A usable given extension wins even when the content disagrees: "JPEG" becomes "jpeg",
    // without a look at the bytes.
    if (is_clean_ext(lower)) return lower;
    if (auto k = sniff_image(content)) return std::string(k->ext);
    if (auto e = ext_for_mime(mime); !e.empty()) return std::string(e);
    return "bin";
}

std::string asset_file_name(std::string_view content, std::string_view ext, std::string_view mime) {
    // The name depends only on content and extension, so identical pictures with the same
    // extension share one name.
    return sha256_hex(content).substr(0, 12) + "." + clean_asset_ext(ext, content, mime);
}

std::string asset_rel_path(const ImportedImage& image) {
    return "assets/" + asset_file_name(image.bytes, image.ext, image.mime);
}

std::vector<std::string> leading_chapter_texts(const std::vector<ImportedChapter>& chapters, std::size_t n) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < chapters.size() && i < n; ++i) texts.push_back(html_to_text(chapters[i].html));
    return texts;
}

}  // namespace kordo::core
