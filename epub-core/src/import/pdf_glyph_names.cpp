#include "epub-core/src/import/pdf_glyph_names.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core::pdf {

namespace {

struct GlyphNameEntry {
    std::string_view name;
    std::string_view text;
};

#include "epub-core/src/import/pdf_glyph_names.inc"

static_assert(std::is_sorted(GLYPH_LIST.begin(), GLYPH_LIST.end(),
                             [](const GlyphNameEntry& a, const GlyphNameEntry& b) { return a.name < b.name; }));

// Hexadecimal of a Unicode scalar that is no surrogate. The naming rules
// write it in upper case; fonts that write it in lower case (uni4e00)
// still mean the character, and the reference reader reads it so.
std::optional<char32_t> hex_scalar(std::string_view hex) {
    if (hex.empty() || hex.size() > 6) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : hex) {
        int d = 0;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(v);
}

// One component of a name (no "_", no suffix).
std::string component_text(std::string_view name) {
    auto it = std::lower_bound(GLYPH_LIST.begin(), GLYPH_LIST.end(), name,
                               [](const GlyphNameEntry& e, std::string_view n) { return e.name < n; });
    if (it != GLYPH_LIST.end() && it->name == name) return std::string(it->text);
    if (name.starts_with("uni") && name.size() >= 7 && (name.size() - 3) % 4 == 0) {
        std::string out;
        for (std::size_t k = 3; k < name.size(); k += 4) {
            auto c = hex_scalar(name.substr(k, 4));
            if (!c) return {};
            append_utf8(out, *c);
        }
        return out;
    }
    if (name.starts_with('u') && name.size() >= 5 && name.size() <= 7) {
        if (auto c = hex_scalar(name.substr(1))) return to_utf8(*c);
    }
    return {};
}

}  // namespace

std::string glyph_name_text(std::string_view name) {
    if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    std::string out;
    while (!name.empty()) {
        const std::size_t cut = std::min(name.find('_'), name.size());
        out += component_text(name.substr(0, cut));
        name.remove_prefix(std::min(cut + 1, name.size()));
    }
    return out;
}

std::string code_as_latin1(unsigned char code) {
    if (code <= 0x20 || (code >= 0x7F && code < 0xA0)) return {};
    std::string out;
    append_utf8(out, code);
    return out;
}

const std::array<std::string_view, 256>* standard_encoding(std::string_view name) {
    if (name == "StandardEncoding") return &STANDARD_ENCODING;
    if (name == "WinAnsiEncoding") return &WIN_ANSI_ENCODING;
    if (name == "MacRomanEncoding") return &MAC_ROMAN_ENCODING;
    if (name == "PDFDocEncoding") return &PDF_DOC_ENCODING;
    if (name == "SymbolEncoding") return &SYMBOL_ENCODING;
    if (name == "ZapfDingbatsEncoding") return &DINGBATS_ENCODING;
    return nullptr;
}

}  // namespace kordo::core::pdf
