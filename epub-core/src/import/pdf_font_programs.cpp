#include "epub-core/src/import/pdf_font_programs.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_IDS_H

#include <algorithm>
#include <array>
#include <unordered_set>

#include "epub-core/src/base/inflate.hpp"
#include "epub-core/src/import/pdf_glyph_names.hpp"

namespace kordo::core::pdf {

namespace {

struct Library {
    FT_Library lib = nullptr;
    Library() {
        if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    }
    ~Library() {
        if (lib) FT_Done_FreeType(lib);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// Selects the charmap of the platform and encoding; false when the program has none.
bool select_charmap(FT_Face face, FT_UShort platform, FT_UShort encoding) {
    for (FT_Int k = 0; k < face->num_charmaps; ++k) {
        const FT_CharMap m = face->charmaps[k];
        if (m->platform_id == platform && m->encoding_id == encoding) return FT_Set_Charmap(face, m) == 0;
    }
    return false;
}

bool select_adobe_charmap(FT_Face face) {
    for (FT_Encoding e : {FT_ENCODING_ADOBE_CUSTOM, FT_ENCODING_ADOBE_STANDARD, FT_ENCODING_ADOBE_EXPERT, FT_ENCODING_ADOBE_LATIN_1}) {
        if (FT_Select_Charmap(face, e) == 0) return true;
    }
    return false;
}

// The text of each code's glyph; empty when the program has no encoding or names.
std::vector<std::string> program_encoding(FT_Library lib, std::string_view data) {
    std::vector<std::string> out;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(data.data()), static_cast<FT_Long>(data.size()), 0, &face) != 0) {
        return out;
    }
    const bool sfnt = FT_IS_SFNT(face);
    // A TrueType program's symbol cmap puts the codes at F000 and up, or as they are.
    FT_ULong offset = 0;
    bool selected = false;
    if (sfnt) {
        if (select_charmap(face, TT_PLATFORM_MICROSOFT, TT_MS_ID_SYMBOL_CS)) {
            selected = true;
            offset = 0xF000;
        } else {
            selected = select_charmap(face, TT_PLATFORM_MACINTOSH, TT_MAC_ID_ROMAN);
        }
    } else {
        selected = select_adobe_charmap(face);
    }
    if (selected && FT_HAS_GLYPH_NAMES(face)) {
        out.resize(256);
        std::array<char, 128> name{};
        for (FT_ULong code = 0; code < 256; ++code) {
            FT_UInt glyph = FT_Get_Char_Index(face, code + offset);
            if (glyph == 0 && offset != 0) glyph = FT_Get_Char_Index(face, code);
            if (glyph == 0 || FT_Get_Glyph_Name(face, glyph, name.data(), name.size()) != 0) continue;
            out[code] = glyph_name_text(name.data());
        }
    }
    FT_Done_Face(face);
    return out;
}

}  // namespace

void read_builtin_encodings(ToUnicodeMaps& maps, const PageFonts& fonts, std::string_view bytes) {
    std::unordered_set<std::uint32_t> wanted;
    // A ToUnicode map says what the codes are, where it names them all: some
    // writers map only a font's ligatures and leave its letters to the
    // program. Programs (a long CJK book has hundreds of subsets) are read
    // only for fonts whose map is missing or names fewer codes than the font
    // has widths for.
    auto mapped_fully = [&](const PdfFont& font) {
        if (!font.to_unicode) return false;
        const auto it = maps.by_object.find(*font.to_unicode);
        if (it == maps.by_object.end()) return false;
        std::size_t codes = 0;
        for (const auto& r : font.widths) {
            if (r.width > 0 && r.last >= r.first) codes += std::min<std::uint32_t>(r.last, 255) - std::min<std::uint32_t>(r.first, 255) + 1;
        }
        return it->second.size() >= codes;
    };
    auto want = [&](const FontCMapTable& table) {
        for (const auto& [name, font] : table) {
            if (!font->two_byte && font->encoding_from_program && font->font_file && !mapped_fully(*font) &&
                wanted.size() < MAX_FONT_PROGRAMS) {
                wanted.insert(*font->font_file);
            }
        }
    };
    for (const auto& [stream, table] : fonts.content_fonts) want(*table);
    want(fonts.fallback);
    if (wanted.empty()) return;
    Library library;
    if (!library.lib) return;
    ObjectOffsets offsets(bytes);
    for (std::uint32_t number : wanted) {
        // The scan of the file's streams leaves font programs out: each is
        // read here from its object, uncompressed or deflated, within bounds.
        const auto body = object_body(bytes, number);
        if (!body) continue;
        const auto at = static_cast<std::size_t>(body->data() - bytes.data());
        const auto span = next_stream(bytes, at, &offsets);
        if (!span || span->keyword >= at + body->size()) continue;
        const std::string_view dict = stream_dictionary(bytes, span->keyword);
        const std::string_view raw = bytes.substr(span->data_start, span->data_end - span->data_start);
        std::optional<std::string> data;
        if (dict.find("/FlateDecode") != std::string_view::npos) {
            data = inflate_zlib(raw, MAX_FONT_PROGRAM);
        } else if (dict.find("/Filter") == std::string_view::npos && raw.size() <= MAX_FONT_PROGRAM) {
            data = std::string(raw);
        }
        if (!data) continue;
        std::vector<std::string> encoding = program_encoding(library.lib, *data);
        if (!encoding.empty()) maps.builtin[number] = std::move(encoding);
    }
}

}  // namespace kordo::core::pdf
