#include "epub-core/src/import/pdf_font_programs.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_IDS_H
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "epub-core/src/base/inflate.hpp"
#include "epub-core/src/base/unicode.hpp"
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
// A TrueType program of a font that is no font of symbols (`winansi`), with
// a Mac cmap and no symbol cmap, reads its codes as WinAnsiEncoding names
// them, as the reference reader reads them: not by the Mac codes, which read
// é as È.
std::vector<std::string> program_encoding(FT_Library lib, std::string_view data, bool winansi) {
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
            if (selected && winansi) {
                FT_Done_Face(face);
                const auto& names = *standard_encoding("WinAnsiEncoding");
                out.resize(256);
                for (std::size_t code = 0; code < 256; ++code) out[code] = glyph_name_text(names[code]);
                return out;
            }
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

// A font program's bytes from its stream object, uncompressed or deflated,
// within bounds; none when it cannot be read so. (The scan of the file's
// streams leaves font programs out.)
std::optional<std::string> program_data(std::string_view bytes, std::uint32_t number, ObjectOffsets& offsets) {
    const auto body = object_body(bytes, number);
    if (!body) return std::nullopt;
    const auto at = static_cast<std::size_t>(body->data() - bytes.data());
    const auto span = next_stream(bytes, at, &offsets);
    if (!span || span->keyword >= at + body->size()) return std::nullopt;
    const std::string_view dict = stream_dictionary(bytes, span->keyword);
    const std::string_view raw = bytes.substr(span->data_start, span->data_end - span->data_start);
    if (dict.find("/FlateDecode") != std::string_view::npos) return inflate_zlib(raw, MAX_FONT_PROGRAM);
    if (dict.find("/Filter") == std::string_view::npos && raw.size() <= MAX_FONT_PROGRAM) return std::string(raw);
    return std::nullopt;
}

// The ideograph forms a face's Unicode cmap gives the glyph of another
// unified ideograph than the form's decomposition, each with that ideograph
// (the lowest, where several share the glyph). None when the face has no
// Unicode cmap.
std::optional<FormIdeographs> face_form_ideographs(FT_Face face) {
    if (!face || FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) return std::nullopt;
    // Codes come in rising order, so a walk ends within Unicode's range.
    auto each = [&](auto&& visit) {
        FT_UInt glyph = 0;
        FT_ULong c = FT_Get_First_Char(face, &glyph);
        for (std::size_t n = 0; glyph != 0 && c <= 0x10FFFF && n <= 0x110000; ++n) {
            visit(static_cast<char32_t>(c), glyph);
            const FT_ULong next = FT_Get_Next_Char(face, c, &glyph);
            if (next <= c) break;
            c = next;
        }
    };
    std::unordered_map<FT_UInt, std::vector<char32_t>> forms_of;  // glyph → the forms drawn with it
    each([&](char32_t c, FT_UInt glyph) {
        if (is_ideograph_form(c)) forms_of[glyph].push_back(c);
    });
    FormIdeographs out;
    if (forms_of.empty()) return out;
    std::unordered_map<FT_UInt, std::vector<char32_t>> ideographs_of;  // of those glyphs: the unified ideographs
    each([&](char32_t c, FT_UInt glyph) {
        if (forms_of.contains(glyph) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UNIFIED_IDEOGRAPH)) {
            ideographs_of[glyph].push_back(c);
        }
    });
    for (const auto& [glyph, ideographs] : ideographs_of) {
        for (char32_t form : forms_of[glyph]) {
            if (std::find(ideographs.begin(), ideographs.end(), form_ideograph(form)) == ideographs.end()) {
                out[form] = ideographs.front();
            }
        }
    }
    return out;
}

std::optional<FormIdeographs> program_form_ideographs(FT_Library lib, std::string_view data) {
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(data.data()), static_cast<FT_Long>(data.size()), 0, &face) != 0) {
        return std::nullopt;
    }
    auto out = face_form_ideographs(face);
    FT_Done_Face(face);
    return out;
}

// The system's font of a PostScript name (as fontconfig knows it), read the
// same way; none when there is no such font. Kept for the process (the
// system's fonts do not change under an import), for so many names at most.
constexpr std::size_t MAX_SYSTEM_FONT_NAMES = 256;

FormIdeographs system_form_ideographs(FT_Library lib, const std::string& name) {
    // One configuration for the process, freed at its end.
    struct Config {
        FcConfig* config = FcInitLoadConfigAndFonts();
        ~Config() {
            if (config) FcConfigDestroy(config);
        }
        Config() = default;
        Config(const Config&) = delete;
        Config& operator=(const Config&) = delete;
    };
    static std::mutex mutex;
    static std::map<std::string, FormIdeographs, std::less<>> known;
    std::lock_guard lock(mutex);
    if (auto it = known.find(name); it != known.end()) return it->second;
    static Config fc;
    FormIdeographs out;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr);
    if (fc.config && pattern && objects &&
        FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(name.c_str()))) {
        if (FcFontSet* set = FcFontList(fc.config, pattern, objects)) {
            FcChar8* file = nullptr;
            int index = 0;
            if (set->nfont > 0 && FcPatternGetString(set->fonts[0], FC_FILE, 0, &file) == FcResultMatch && file) {
                if (FcPatternGetInteger(set->fonts[0], FC_INDEX, 0, &index) != FcResultMatch) index = 0;
                FT_Face face = nullptr;
                if (FT_New_Face(lib, reinterpret_cast<const char*>(file), index, &face) == 0) {
                    out = face_form_ideographs(face).value_or(FormIdeographs{});
                    FT_Done_Face(face);
                }
            }
            FcFontSetDestroy(set);
        }
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    if (known.size() >= MAX_SYSTEM_FONT_NAMES) known.clear();
    known.emplace(name, out);
    return out;
}

// Every font of the pages' and forms' tables (a font once per table that names it).
template <class Visit>
void each_font(const PageFonts& fonts, Visit&& visit) {
    for (const auto& [stream, table] : fonts.content_fonts) {
        for (const auto& [name, font] : *table) visit(*font);
    }
    for (const auto& [name, font] : fonts.fallback) visit(*font);
}

// Whether a map gives any ideograph form.
bool gives_forms(const ToUnicodeMap& map) {
    for (const auto& [code, text] : map) {
        for (std::size_t pos = 0; pos < text.size();) {
            if (is_ideograph_form(next_char(text, pos))) return true;
        }
    }
    return false;
}

}  // namespace

void read_form_ideographs(ToUnicodeMaps& maps, const PageFonts& fonts, std::string_view bytes) {
    std::unordered_map<std::uint32_t, bool> with_forms;  // by ToUnicode map
    std::unordered_set<const PdfFont*> wanted;
    each_font(fonts, [&](const PdfFont& font) {
        if (!font.to_unicode || wanted.size() >= MAX_FONT_PROGRAMS) return;
        auto [it, added] = with_forms.try_emplace(*font.to_unicode, false);
        if (added) {
            const auto m = maps.by_object.find(*font.to_unicode);
            it->second = m != maps.by_object.end() && gives_forms(m->second);
        }
        if (it->second) wanted.insert(&font);
    });
    if (wanted.empty()) return;
    Library library;
    if (!library.lib) return;
    ObjectOffsets offsets(bytes);
    std::unordered_map<std::uint32_t, std::optional<FormIdeographs>> by_program;
    for (const PdfFont* font : wanted) {
        // The embedded program says how it draws the forms; one without a
        // Unicode cmap (or none embedded) draws them as the system's font
        // of its name does, where the system has it.
        std::optional<FormIdeographs> own;
        if (font->font_file) {
            auto [it, added] = by_program.try_emplace(*font->font_file);
            if (added) {
                if (auto data = program_data(bytes, *font->font_file, offsets)) it->second = program_form_ideographs(library.lib, *data);
            }
            own = it->second;
        }
        if (!own && !font->name.empty()) own = system_form_ideographs(library.lib, font->name);
        if (own && !own->empty()) maps.drawn_forms[font] = std::move(*own);
    }
}

void read_builtin_encodings(ToUnicodeMaps& maps, const PageFonts& fonts, std::string_view bytes) {
    // Each program, and whether every font it serves is a TrueType font that
    // is no font of symbols.
    std::unordered_map<std::uint32_t, bool> wanted;
    // A ToUnicode map says what the codes are, where it names them all: some
    // writers map only a font's ligatures and leave its letters to the
    // program. Programs (a long CJK book has hundreds of subsets) are read
    // only for fonts whose map is missing or leaves out a code the font has
    // a width for (a math font's map of other codes than the large sign the
    // page draws).
    auto mapped_fully = [&](const PdfFont& font) {
        if (!font.to_unicode) return false;
        const auto it = maps.by_object.find(*font.to_unicode);
        if (it == maps.by_object.end()) return false;
        for (const auto& r : font.widths) {
            if (!(r.width > 0) || r.first > 255) continue;
            for (std::uint32_t code = r.first; code <= std::min<std::uint32_t>(r.last, 255); ++code) {
                if (!it->second.contains(code)) return false;
            }
        }
        return true;
    };
    each_font(fonts, [&](const PdfFont& font) {
        if (!font.two_byte && font.encoding_from_program && font.font_file && !mapped_fully(font) &&
            wanted.size() < MAX_FONT_PROGRAMS) {
            const bool winansi = font.program == PdfFont::Program::TrueType && !font.symbolic;
            const auto [it, added] = wanted.emplace(*font.font_file, winansi);
            if (!added) it->second = it->second && winansi;
        }
    });
    if (wanted.empty()) return;
    Library library;
    if (!library.lib) return;
    ObjectOffsets offsets(bytes);
    for (const auto& [number, winansi] : wanted) {
        const std::optional<std::string> data = program_data(bytes, number, offsets);
        if (!data) continue;
        std::vector<std::string> encoding = program_encoding(library.lib, *data, winansi);
        if (!encoding.empty()) maps.builtin[number] = std::move(encoding);
    }
}

}  // namespace kordo::core::pdf
