#pragma once
// Fonts for the EPUB: which font files go into the package, shrunk to the
// characters the book uses and obfuscated as the EPUB container format says,
// with their @font-face rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "epub-core/src/base/result.hpp"
#include "epub-core/src/epub_package.hpp"

namespace kordo::core {

// One font handed to `embed_fonts`.
struct FontSource {
    std::string family;
    std::vector<std::uint8_t> data;
    std::string media_type;  // "font/ttf", "font/otf", "font/woff", "font/woff2"
    std::string format;      // the file's extension in lower case
    std::uint32_t face_index = 0;  // the face to take from a collection
};

using CharSet = std::unordered_set<char32_t>;

// Everything one export collects over its `embed_fonts` calls.
struct FontEmbedding {
    std::vector<EmbeddedFont> fonts;
    std::vector<std::string> families;  // already embedded
    std::vector<std::string> notes;     // subsetting notes: "family 5120→300 KB"
};

// Adds one font to the embedding, or a warning saying why it was skipped.
void embed_fonts(FontEmbedding& embedding, std::vector<std::string>& warnings, FontSource source,
                 std::string_view identifier, const CharSet& chars);

// `@font-face { font-family: "…"; src: url("…") format("…"); }` and a line feed.
std::string font_face_rule(std::string_view family, std::string_view reference, std::string_view media_type);

// The IDPF obfuscation key of a package identifier: SHA-1 of the identifier
// without spaces, tabs, carriage returns and line feeds.
std::array<std::uint8_t, 20> obfuscation_key(std::string_view identifier);

// XORs the first 1040 bytes with the key; applying it twice restores the data.
void obfuscate_font(std::vector<std::uint8_t>& data, const std::array<std::uint8_t, 20>& key);

// A single-face TrueType/OpenType font holding the glyphs of printable ASCII,
// the no-break space and every character of `chars` the font covers, with a
// new character map. A collection gives the face of `face_index`.
Result<std::vector<std::uint8_t>> subset_font(const std::vector<std::uint8_t>& font, const CharSet& chars,
                                              std::uint32_t face_index = 0);

// The @font-face format word and media type the bytes of an sfnt font call
// for: "opentype" and "font/otf" for CFF outlines, "truetype" and "font/ttf"
// for glyf outlines, "collection" for a collection; none for other data.
struct SfntKind {
    std::string_view format;
    std::string_view media_type;
    std::string_view extension;
};
std::optional<SfntKind> sfnt_kind(const std::vector<std::uint8_t>& data);

}  // namespace kordo::core
