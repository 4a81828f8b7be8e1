/*
 * Prepares fonts for an EPUB: a font is cut down to the characters in use, its start is masked
 * with a key hashed from the book identifier, and an @font-face rule is written for it.
 * embed_fonts drives this and appends to the embedding it is given, so its duplicate check and
 * WOFF file names depend on what earlier calls left there. WOFF data goes in unreduced and
 * unmasked. For other data, subset_font finds glyphs with FreeType, drops the rest with HarfBuzz,
 * then writes the character map and table directory itself.
 */
#include "epub-core/src/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fmt/format.h>
#include <hb-subset.h>
#include <hb.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/text.hpp"

namespace kordo::core {

namespace {

// Source size in bytes from which embed_fonts tries to reduce a font. Smaller fonts go in whole,
// unless they are a collection or a face other than 0 is asked for.
constexpr std::size_t SUBSET_THRESHOLD = 16384;
constexpr std::size_t OBFUSCATED_BYTES = 1040;
// A format-4 subtable's length field is 16 bits: 16 + 8 × 8189 = 65528.
constexpr std::size_t MAX_FORMAT4_SEGMENTS = 8189;

// Rounds down but never reports 0: 1536 bytes give 1, and so do 500.
std::uint32_t kib(std::size_t bytes) { return static_cast<std::uint32_t>(std::max<std::size_t>(bytes / 1024, 1)); }

std::string upper_uuid() { return to_upper(new_uuid_v4()); }

// A WOFF file keeps its family in the name; names that reduce to the same
// text are kept apart with a number.
std::string woff_file_name(std::string_view family, std::string_view format,
                           const std::vector<EmbeddedFont>& fonts) {
    // Bytes are tested, not characters, so each byte of a non-ASCII letter becomes a dash. "My
    // Font" gives "My-Font", while a family written wholly in Chinese is reduced to nothing and
    // falls back to "font".
    std::string stem;
    for (char c : family) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        stem += alnum ? c : '-';
    }
    stem = std::string(trim_char(stem, U'-'));
    if (stem.empty()) stem = "font";
    auto taken = [&](const std::string& name) {
        return std::any_of(fonts.begin(), fonts.end(), [&](const EmbeddedFont& f) { return f.file_name == name; });
    };
    std::string name = fmt::format("{}.{}", stem, format);
    // Numbering starts at 2, so a second "My-Font.woff" becomes "My-Font-2.woff". The extension is
    // part of the comparison, so "My-Font.woff2" does not clash with either.
    for (int n = 2; taken(name); ++n) name = fmt::format("{}-{}.{}", stem, n, format);
    return name;
}

std::string alnum_only(std::string_view s) {
    std::string out;
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

bool same_family(std::string_view a, std::string_view b) { return equals_ignore_ascii_case(a, b); }

// --- big-endian writing -------------------------------------------------------

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Only the low 16 bits are written; higher ones are dropped without notice, so callers must
    // keep lengths and counts in range.
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
std::uint32_t get16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t get32(const std::uint8_t* p) { return (get16(p) << 16) | get16(p + 2); }
void set32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    // An sfnt checksum is the sum of big-endian 32-bit words, wrapping on overflow. A short tail
    // counts as if padded with zeros: the bytes 00 00 00 01 02 give 0x00000001 + 0x02000000 =
    // 0x02000001.
    for (; i + 4 <= n; i += 4) sum += get32(p + i);
    if (i < n) {
        std::uint8_t last[4] = {0, 0, 0, 0};
        std::copy(p + i, p + n, last);
        sum += get32(last);
    }
    return sum;
}

unsigned floor_log2(std::size_t n) {
    // Gives 2 for 5, as 4 fits and 8 does not. Both 0 and 1 give 0.
    unsigned r = 0;
    while ((std::size_t{2} << r) <= n) ++r;
    return r;
}

// The new character map: a format-4 subtable for the characters below U+FFFF
// and a format-12 subtable for all of them.
Result<std::vector<std::uint8_t>> build_cmap(const std::map<char32_t, std::uint16_t>& map) {
    struct Segment {
        std::uint32_t first, last, delta;
    };
    std::vector<Segment> segments;
    struct Group {
        std::uint32_t start, end, glyph;
    };
    std::vector<Group> groups;
    // The map iterates in ascending character order, which both subtables require and which lets a
    // run be extended by looking at the last entry alone.
    for (const auto& [ch, glyph] : map) {
        const std::uint32_t c = ch;
        if (c < 0xFFFF) {
            // Format 4 finds a glyph as character plus delta, modulo 65536. For 0x41 mapped to
            // glyph 5 the delta is 0xFFC4; 0x42 mapped to glyph 6 has the same delta and joins the
            // segment, whereas glyph 9 would open a new one.
            const std::uint32_t delta = (glyph - c) & 0xFFFF;
            if (!segments.empty() && segments.back().last + 1 == c && segments.back().delta == delta) {
                segments.back().last = c;
            } else {
                segments.push_back({c, c, delta});
            }
        }
        // A group grows only while both the characters and their glyphs advance by one. The signed
        // 64-bit subtraction keeps the comparison exact when the glyph number is below the
        // character.
        if (!groups.empty() && groups.back().end + 1 == c &&
            std::int64_t{glyph} - std::int64_t{c} ==
                std::int64_t{groups.back().glyph} - std::int64_t{groups.back().start}) {
            groups.back().end = c;
        } else {
            groups.push_back({c, c, glyph});
        }
    }
    // Format 4 must end with a segment for 0xFFFF. Its delta of 1 wraps to glyph 0, the missing
    // glyph, which is why U+FFFF itself is kept out of the segments above.
    segments.push_back({0xFFFF, 0xFFFF, 1});
    if (segments.size() > MAX_FORMAT4_SEGMENTS) return fail("字符映射表过大");

    const std::size_t seg = segments.size();
    std::vector<std::uint8_t> f4;
    put16(f4, 4);
    // 14 bytes of header, 2 of padding and four 16-bit arrays with one value per segment: 3
    // segments take 40 bytes.
    put16(f4, static_cast<std::uint32_t>(16 + 8 * seg));
    put16(f4, 0);
    put16(f4, static_cast<std::uint32_t>(2 * seg));
    // Binary search hints for readers. With 5 segments the search range is 8, the selector 2 and
    // the shift 10 - 8 = 2.
    const std::uint32_t search = 2u << floor_log2(seg);
    put16(f4, search);
    put16(f4, floor_log2(seg));
    put16(f4, static_cast<std::uint32_t>(2 * seg) - search);
    for (const auto& s : segments) put16(f4, s.last);
    // The reserved padding word the format places between the end codes and the start codes.
    put16(f4, 0);
    for (const auto& s : segments) put16(f4, s.first);
    for (const auto& s : segments) put16(f4, s.delta);
    // Zero range offsets mean that the delta alone yields the glyph, so no glyph array follows.
    for (std::size_t i = 0; i < seg; ++i) put16(f4, 0);

    std::vector<std::uint8_t> out;
    put16(out, 0);
    put16(out, 2);
    put16(out, 3);
    put16(out, 1);
    // The first subtable starts after the 4-byte cmap header and two 8-byte encoding records. The
    // records must be sorted by platform and encoding, so 3/1 comes before 3/10.
    put32(out, 20);
    put16(out, 3);
    put16(out, 10);
    put32(out, static_cast<std::uint32_t>(20 + f4.size()));
    out.insert(out.end(), f4.begin(), f4.end());
    put16(out, 12);
    put16(out, 0);
    put32(out, static_cast<std::uint32_t>(16 + 12 * groups.size()));
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(groups.size()));
    for (const auto& g : groups) {
        put32(out, g.start);
        put32(out, g.end);
        put32(out, g.glyph);
    }
    return out;
}

// Packs four characters in the byte order get32 reads, so tags compare directly with font data.
// The casts through an unsigned byte stop a negative char from spreading its sign bits.
constexpr std::uint32_t tag_of(const char (&t)[5]) {
    return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
           (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}

struct FtLibrary {
    FT_Library lib = nullptr;
    FtLibrary() {
        // A failed start leaves the handle null, which the user of this struct has to test. The
        // destructor also closes faces still open on the library, which covers early returns.
        if (FT_Init_FreeType(&lib)) lib = nullptr;
    }
    ~FtLibrary() {
        if (lib) FT_Done_FreeType(lib);
    }
};

std::string ft_reason(FT_Error e) {
    if (const char* s = FT_Error_String(e)) return s;
    return fmt::format("FreeType 错误 {}", e);
}

template <class T, void (*Destroy)(T*)>
struct HbDeleter {
    // The release function is a template argument, so the aliases below need no stored function
    // pointer and unique_ptr skips the call for null.
    void operator()(T* p) const { Destroy(p); }
};
using HbBlob = std::unique_ptr<hb_blob_t, HbDeleter<hb_blob_t, hb_blob_destroy>>;
using HbFace = std::unique_ptr<hb_face_t, HbDeleter<hb_face_t, hb_face_destroy>>;
using HbInput = std::unique_ptr<hb_subset_input_t, HbDeleter<hb_subset_input_t, hb_subset_input_destroy>>;
using HbPlan = std::unique_ptr<hb_subset_plan_t, HbDeleter<hb_subset_plan_t, hb_subset_plan_destroy>>;

}  // namespace

// Escapes backslashes and double quotes in the family because it goes into a quoted CSS string;
// the reference is inserted unchanged.
std::string font_face_rule(std::string_view family, std::string_view reference, std::string_view media_type) {
    std::string escaped;
    for (char c : family) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped += c;
    }
    const std::string type = ascii_lower(trim(media_type));
    // Also the answer for media types not listed below, font/ttf among them.
    std::string_view word = "truetype";
    if (type == "font/otf" || type == "application/font-sfnt" || type == "application/vnd.ms-opentype") {
        word = "opentype";
    } else if (type == "font/collection") {
        word = "collection";
    } else if (type == "font/woff" || type == "application/font-woff") {
        word = "woff";
    } else if (type == "font/woff2") {
        word = "woff2";
    }
    return fmt::format("@font-face {{ font-family: \"{}\"; src: url(\"{}\") format(\"{}\"); }}\n", escaped, reference,
                       word);
}

std::array<std::uint8_t, 20> obfuscation_key(std::string_view identifier) {
    std::string kept;
    for (char c : identifier) {
        // Whitespace is left out before hashing, as the EPUB scheme demands. Reading systems
        // derive the key from the package's unique identifier, so the same identifier has to be
        // passed here.
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') kept += c;
    }
    return sha1(kept);
}

void obfuscate_font(std::vector<std::uint8_t>& data, const std::array<std::uint8_t, 20>& key) {
    const std::size_t n = std::min(data.size(), OBFUSCATED_BYTES);
    // XOR is its own inverse: a second call with the same key restores the data. Data shorter than
    // the prefix is masked to its end.
    for (std::size_t i = 0; i < n; ++i) data[i] ^= key[i % key.size()];
}

void embed_fonts(FontEmbedding& embedding, std::vector<std::string>& warnings, FontSource source,
                 std::string_view identifier, const CharSet& chars) {
    const std::string family(trim(source.family));
    if (family.empty()) {
        warnings.emplace_back("有字体的 font-family 为空，已跳过");
        return;
    }
    if (source.data.empty()) {
        warnings.push_back(fmt::format("字体「{}」没有内容，已跳过", family));
        return;
    }
    // The families come from earlier calls too, so the first font of a family wins.
    for (const auto& used : embedding.families) {
        if (same_family(used, family)) {
            warnings.push_back(fmt::format("字体「{}」重复，已跳过", family));
            return;
        }
    }
    const std::string format = ascii_lower(trim_start_char(trim(source.format), U'.'));

    EmbeddedFont font;
    font.family = family;
    font.media_type = source.media_type;
    if (format == "woff" || format == "woff2") {
        font.file_name = woff_file_name(family, format, embedding.fonts);
        font.bytes = std::move(source.data);
    } else {
        std::vector<std::uint8_t> chosen = std::move(source.data);
        // A collection cannot go in as it is: its face is taken out, and the
        // face asked for, not the first one.
        const auto kind = sfnt_kind(chosen);
        const bool collection = kind && kind->format == "collection";
        if (collection || source.face_index != 0 || chosen.size() >= SUBSET_THRESHOLD) {
            auto subset = subset_font(chosen, chars, source.face_index);
            // A reduced font replaces the source only if it is smaller, but a face taken from a
            // collection is used at whatever size, because the collection itself cannot be
            // embedded.
            if (subset && !subset->empty() && (collection || subset->size() < chosen.size())) {
                embedding.notes.push_back(fmt::format("{} {}→{} KB", family, kib(chosen.size()), kib(subset->size())));
                chosen = std::move(*subset);
            } else if (collection) {
                warnings.push_back(fmt::format("字体「{}」来自字体集合，无法取出其中的字形，已跳过", family));
                return;
            }
            // Otherwise a font that cannot be shrunk goes in whole, without a message.
        }
        // The declared format supplies the extension only when the bytes are not recognised below.
        // It may end up empty, and then the file name gets no dot.
        std::string extension = alnum_only(format);
        // The declared format is the one the bytes have: CFF outlines are OpenType.
        if (const auto out_kind = sfnt_kind(chosen); out_kind && out_kind->format != "collection") {
            font.media_type = std::string(out_kind->media_type);
            extension = std::string(out_kind->extension);
        }
        font.file_name = upper_uuid();
        if (!extension.empty()) font.file_name += "." + extension;
        // Has to follow subset_font and sfnt_kind, since masking overwrites the header they read.
        obfuscate_font(chosen, obfuscation_key(identifier));
        font.bytes = std::move(chosen);
        font.obfuscated = true;
    }
    font.font_face = font_face_rule(family, "../fonts/" + font.file_name, font.media_type);
    // Recorded only on success, so a font that was skipped does not block a later one of the same
    // family.
    embedding.families.push_back(family);
    embedding.fonts.push_back(std::move(font));
}

std::optional<SfntKind> sfnt_kind(const std::vector<std::uint8_t>& data) {
    // 12 bytes is the length of the sfnt header; the kind is then told from the first four.
    if (data.size() < 12) return std::nullopt;
    const std::uint32_t version = get32(data.data());
    if (version == tag_of("OTTO")) return SfntKind{"opentype", "font/otf", "otf"};
    if (version == 0x00010000 || version == tag_of("true")) return SfntKind{"truetype", "font/ttf", "ttf"};
    if (version == tag_of("ttcf")) return SfntKind{"collection", "font/collection", "ttc"};
    return std::nullopt;
}

Result<std::vector<std::uint8_t>> subset_font(const std::vector<std::uint8_t>& font, const CharSet& chars,
                                              std::uint32_t face_index) {
    // Only sfnt data goes on: WOFF, WOFF2 and anything else are refused here,
    // before a parser that would unpack them sees the bytes.
    if (font.size() < 12) return fail("解析字体失败：文件太短");
    const std::uint32_t version = get32(font.data());
    if (version != 0x00010000 && version != tag_of("OTTO") && version != tag_of("true") &&
        version != tag_of("ttcf")) {
        return fail("解析字体失败：不是 TrueType 或 OpenType 字体");
    }

    // 1. The source's character map, through FreeType.
    FtLibrary ft;
    if (!ft.lib) return fail("解析字体失败：无法初始化 FreeType");
    FT_Face face = nullptr;
    // FreeType reads from the caller's buffer without copying it, so the font bytes must outlive
    // the face.
    if (FT_Error e = FT_New_Memory_Face(ft.lib, font.data(), static_cast<FT_Long>(font.size()),
                                        static_cast<FT_Long>(face_index), &face)) {
        return fail("解析字体失败：" + ft_reason(e));
    }
    const bool has_unicode = FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0;

    // 2. The glyphs to keep, in the order they are met.
    std::vector<hb_codepoint_t> glyphs{0};
    // Ordered by character and filled once per character. Several characters may share a glyph;
    // the glyph set passed to HarfBuzz absorbs such repeats.
    std::map<char32_t, hb_codepoint_t> old_of;
    auto take = [&](char32_t c) {
        if (!has_unicode || old_of.contains(c)) return;
        const FT_UInt g = FT_Get_Char_Index(face, c);
        // Glyph 0 means the font lacks the character. It stays out of the map, so a reader can
        // turn to another font for it.
        if (g == 0) return;
        old_of.emplace(c, g);
        glyphs.push_back(g);
    };
    // Printable ASCII and the no-break space are requested even when the book's character set
    // lacks them.
    for (char32_t c = 0x20; c <= 0x7E; ++c) take(c);
    take(0xA0);
    for (char32_t c : chars) take(c);
    FT_Done_Face(face);

    // 3. The reduced font, through HarfBuzz's subsetter. It numbers the kept
    // glyphs in their source order; the character map follows its numbering.
    HbBlob blob(hb_blob_create(reinterpret_cast<const char*>(font.data()), static_cast<unsigned>(font.size()),
                               HB_MEMORY_MODE_READONLY, nullptr, nullptr));
    HbFace hb_face(hb_face_create(blob.get(), face_index));
    HbInput input(hb_subset_input_create_or_fail());
    if (!input) return fail("字体子集化失败：内存不足");
    // The set belongs to the input object and must not be released here.
    hb_set_t* glyph_set = hb_subset_input_glyph_set(input.get());
    for (auto g : glyphs) hb_set_add(glyph_set, g);
    HbPlan plan(hb_subset_plan_create_or_fail(hb_face.get(), input.get()));
    if (!plan) return fail("字体子集化失败：无法规划子集");
    HbFace reduced(hb_subset_plan_execute_or_fail(plan.get()));
    if (!reduced) return fail("字体子集化失败：无法写出子集");
    // The mapping is owned by the plan, so the plan must stay alive through the loop. It is needed
    // because the glyphs are renumbered: if 0, 36 and 40 are all that is kept, they become 0, 1
    // and 2.
    const hb_map_t* new_of = hb_subset_plan_old_to_new_glyph_mapping(plan.get());
    std::map<char32_t, std::uint16_t> char_map;
    for (const auto& [c, old] : old_of) {
        const hb_codepoint_t n = hb_map_get(new_of, old);
        if (n != HB_MAP_VALUE_INVALID && n <= 0xFFFF) char_map.emplace(c, static_cast<std::uint16_t>(n));
    }

    // 4. The new cmap.
    auto cmap = build_cmap(char_map);
    if (!cmap) return fail("字体子集化失败：" + cmap.error());

    // 5. The source's OS/2 table.
    HbBlob os2(hb_face_reference_table(hb_face.get(), HB_TAG('O', 'S', '/', '2')));
    // A font without this table yields an empty blob and a length of 0, which the copy further
    // down tests.
    unsigned os2_len = 0;
    const char* os2_data = hb_blob_get_data(os2.get(), &os2_len);

    // 6. The subsetter's tables.
    HbBlob out_blob(hb_face_reference_blob(reduced.get()));
    unsigned out_len = 0;
    const auto* out = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(out_blob.get(), &out_len));
    if (out_len < 12) return fail("无效的 SFNT 字体头");
    const std::uint32_t num = get16(out + 4);
    if (out_len < 12 + 16 * std::size_t{num}) return fail("SFNT 表目录截断");
    std::map<std::uint32_t, std::vector<std::uint8_t>> tables;
    for (std::uint32_t i = 0; i < num; ++i) {
        const std::uint8_t* rec = out + 12 + 16 * i;
        // 64-bit values keep offset plus length from wrapping before the bounds check.
        const std::uint64_t off = get32(rec + 8), len = get32(rec + 12);
        if (off + len > out_len) return fail("SFNT 表数据越界");
        // Keyed by tag, so the directory later comes out in ascending tag order, as the format
        // requires.
        tables[get32(rec)] = std::vector<std::uint8_t>(out + off, out + off + len);
    }

    // 7–8.
    tables[tag_of("cmap")] = std::move(*cmap);
    if (os2_len > 0 && !tables.contains(tag_of("OS/2"))) {
        tables[tag_of("OS/2")] = std::vector<std::uint8_t>(os2_data, os2_data + os2_len);
    }
    auto head = tables.find(tag_of("head"));
    const bool has_head = head != tables.end() && head->second.size() >= 12;
    // The adjustment field must be zero while the table and file checksums are taken.
    if (has_head) set32(head->second.data() + 8, 0);

    // 9. The file.
    std::vector<std::uint8_t> file;
    file.insert(file.end(), out, out + 4);
    const std::size_t count = tables.size();
    const unsigned log = floor_log2(count);
    put16(file, static_cast<std::uint32_t>(count));
    // Directory search hints: 10 tables give a range of 128, a selector of 3 and a shift of 160 -
    // 128 = 32.
    put16(file, 16u << log);
    put16(file, log);
    put16(file, static_cast<std::uint32_t>(16 * count - (16u << log)));
    std::size_t offset = 12 + 16 * count;
    std::size_t head_offset = 0;
    for (const auto& [tag, data] : tables) {
        put32(file, tag);
        put32(file, checksum(data.data(), data.size()));
        put32(file, static_cast<std::uint32_t>(offset));
        put32(file, static_cast<std::uint32_t>(data.size()));
        if (tag == tag_of("head")) head_offset = offset;
        // Tables start on 4-byte boundaries, so 10 bytes advance the offset by 12, though the
        // directory records the true length. The padding in the next loop must round the same way
        // or the offsets would be wrong.
        offset += (data.size() + 3) & ~std::size_t{3};
    }
    for (const auto& [tag, data] : tables) {
        file.insert(file.end(), data.begin(), data.end());
        file.resize((file.size() + 3) & ~std::size_t{3}, 0);
    }
    // 10.
    if (has_head) set32(file.data() + head_offset + 8, 0xB1B0AFBAu - checksum(file.data(), file.size()));
    return file;
}

}  // namespace kordo::core
