/*
 * Builds the list of font families by two routes. scan_system_fonts takes the faces and names
 * fontconfig reports and lets regular_faces choose one face for each family. fonts_of_files parses
 * the files itself: names_of_file finds the faces, read_font_names locates the name table of each,
 * and names_in_table decodes and ranks the family names. The parsing route reads its bytes through
 * read_font_range, which checks every range against the file size, so a damaged file gives fewer
 * names instead of an error.
 */
#include "epub-core/src/fontlist.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <tuple>
#include <set>
#include <unordered_set>

#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

namespace fs = std::filesystem;

namespace {

// Font files store numbers big-endian, whatever the host uses. The caller must have made sure that
// two or four bytes are there: 01 02 reads as 258.
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

// UTF-16BE with unpaired surrogates as U+FFFD.
std::string utf16be(const std::uint8_t* p, std::size_t n) {
    std::string out;
    // An odd last byte cannot form a unit and is ignored.
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        char32_t u = be16(p + i);
        // A high and a low surrogate make one character: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = U+1F600. The extra step of 2 passes over the low half.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
            const char32_t lo = be16(p + i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        // Only the unpaired unit is replaced; the unit after it is read afresh in the next round.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        append_utf8(out, u);
    }
    return out;
}

// Takes a whole name table: a 6-byte header with the record count at 2 and the start of the string
// storage at 4, then records of 12 bytes. The result has the preferred name first and is empty
// when nothing usable is found.
std::vector<FontNameEntry> names_in_table(const std::vector<std::uint8_t>& t) {
    std::vector<FontNameEntry> found;
    if (t.size() < 6) return found;
    const std::size_t count = std::min<std::size_t>(be16(t.data() + 2), 4096);
    if (count == 0) return found;
    const std::size_t storage = be16(t.data() + 4);
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t at = 6 + 12 * j;
        // The records lie one after another, so once one passes the end, all later ones do too.
        if (at + 12 > t.size()) break;
        const std::uint8_t* r = t.data() + at;
        const std::uint32_t platform = be16(r), language = be16(r + 4), name_id = be16(r + 6);
        std::size_t length = be16(r + 8);
        const std::size_t offset = storage + be16(r + 10);
        if (name_id != 1 && name_id != 16) continue;
        // A record pointing outside the table costs only that name. The sum is of three 16-bit
        // values and cannot overflow.
        if (offset + length > t.size()) continue;
        std::string name;
        int priority = 0;
        if (platform == 3) {
            // Rounds an odd length down to whole 16-bit units.
            length &= ~std::size_t{1};
            name = utf16be(t.data() + offset, length);
            priority = language == 0x0409 ? 0 : 1;
        } else if (platform == 1) {
            for (std::size_t i = 0; i < length; ++i) {
                // What bytes from 0x80 up mean depends on the record's encoding, which is not read
                // here, so only ASCII is kept. A name made of high bytes alone becomes empty and
                // is dropped below.
                if (t[offset + i] < 0x80) name += static_cast<char>(t[offset + i]);
            }
            priority = 2;
        } else {
            continue;
        }
        std::string trimmed(trim(name));
        if (trimmed.empty() || char_count(trimmed) > 120 || equals_ignore_ascii_case(trimmed, "untitled")) continue;
        found.push_back({std::move(trimmed), name_id == 16, priority});
    }
    // Name ID 1 may carry a style such as "Light" in the family name, while ID 16 names the whole
    // family. One entry with ID 16 therefore drives out all those with ID 1.
    if (std::any_of(found.begin(), found.end(), [](const FontNameEntry& e) { return e.typographic; })) {
        std::erase_if(found, [](const FontNameEntry& e) { return !e.typographic; });
    }
    // Stable, so names of equal priority keep their order in the table.
    std::stable_sort(found.begin(), found.end(),
                     [](const FontNameEntry& a, const FontNameEntry& b) { return a.priority < b.priority; });
    return found;
}

// Lets unique_ptr close the file on each early return of names_of_file.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The names of every face of the file, each with its face index.
std::vector<std::pair<FontNameEntry, std::uint32_t>> names_of_file(const std::string& path) {
    std::vector<std::pair<FontNameEntry, std::uint32_t>> names;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return names;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return names;
    // ftell answers a negative number on failure, so this is checked before the cast to unsigned.
    // The size becomes the bound for every later read.
    const long end = std::ftell(file.get());
    if (end < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return names;
    const auto size = static_cast<std::uint64_t>(end);
    // Twelve bytes serve both kinds of file: a collection has its tag at 0 and its face count at
    // 8, and the list of 32-bit face offsets follows at 12.
    auto header = read_font_range(file.get(), size, 0, 12);
    if (!header) return names;
    if (std::equal(header->begin(), header->begin() + 4, "ttcf")) {
        const std::uint32_t faces = std::min<std::uint32_t>(be32(header->data() + 8), 256);
        auto offsets = read_font_range(file.get(), size, 12, std::uint64_t{faces} * 4);
        if (!offsets) return names;
        for (std::uint32_t i = 0; i < faces; ++i) {
            // A face without readable names adds nothing, but i still counts it, so the stored
            // index stays the face's real position in the collection.
            for (auto& e : read_font_names(file.get(), size, be32(offsets->data() + 4 * i))) {
                names.emplace_back(std::move(e), i);
            }
        }
    } else {
        for (auto& e : read_font_names(file.get(), size, 0)) names.emplace_back(std::move(e), 0);
    }
    return names;
}

// Every face fontconfig knows, in a stable order.
std::vector<FontFace> installed_faces() {
    std::vector<FontFace> faces;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return faces;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT, nullptr);
    // If either object could not be made, the set stays null and control still reaches the
    // clean-up below.
    FcFontSet* set = pattern && objects ? FcFontList(config, pattern, objects) : nullptr;
    if (set) {
        for (int i = 0; i < set->nfont; ++i) {
            FcPattern* p = set->fonts[i];
            FcChar8* file = nullptr;
            if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
            FontFace face;
            // The string belongs to the font set, so it is copied before FcFontSetDestroy.
            face.path = reinterpret_cast<const char*>(file);
            int value = 0;
            if (FcPatternGetInteger(p, FC_INDEX, 0, &value) == FcResultMatch && value >= 0) {
                face.index = static_cast<std::uint32_t>(value) & 0xFFFFu;  // the upper bits name a variation
            }
            // A weight or slant that is absent or not a plain integer leaves the default of
            // FontFace, regular and upright.
            if (FcPatternGetInteger(p, FC_WEIGHT, 0, &value) == FcResultMatch) face.weight = value;
            if (FcPatternGetInteger(p, FC_SLANT, 0, &value) == FcResultMatch) face.slant = value;
            FcChar8* family = nullptr;
            // One face can state several family names, for example in different languages; k walks
            // through them until fontconfig reports no more.
            for (int k = 0; FcPatternGetString(p, FC_FAMILY, k, &family) == FcResultMatch && family; ++k) {
                std::string name(trim(reinterpret_cast<const char*>(family)));
                if (!name.empty() && is_valid_utf8(name)) face.families.push_back(std::move(name));
            }
            if (!face.families.empty()) faces.push_back(std::move(face));
        }
        FcFontSetDestroy(set);
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    // regular_faces keeps the earlier of two equally good faces, so this order decides ties
    // between files.
    std::sort(faces.begin(), faces.end(), [](const FontFace& a, const FontFace& b) {
        return std::tie(a.path, a.index) < std::tie(b.path, b.index);
    });
    return faces;
}

// "A.TTF" gives "ttf"; a path without an extension gives an empty string.
std::string format_of(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return ascii_lower(ext);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_font_range(std::FILE* file, std::uint64_t size, std::uint64_t offset,
                                                         std::uint64_t length) {
    // Comparing with size - offset avoids the overflow that offset + length could have, and the
    // first test keeps the subtraction from wrapping. Both come before the allocation, so a
    // corrupt length cannot claim more memory than the file has bytes.
    if (offset > size || length > size - offset) return std::nullopt;
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return std::nullopt;
    std::vector<std::uint8_t> out(length);
    if (length > 0 && std::fread(out.data(), 1, length, file) != length) return std::nullopt;
    return out;
}

// Walks the table directory of one face: 12 bytes with the table count at 4, then 16-byte records
// holding the tag at 0, the offset at 8 and the length at 12.
std::vector<FontNameEntry> read_font_names(std::FILE* file, std::uint64_t size, std::uint64_t face_offset) {
    auto table_dir = read_font_range(file, size, face_offset, 12);
    if (!table_dir) return {};
    const std::uint32_t count = std::min<std::uint32_t>(be16(table_dir->data() + 4), 512);
    auto records = read_font_range(file, size, face_offset + 12, std::uint64_t{count} * 16);
    if (!records) return {};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* r = records->data() + 16 * i;
        if (!std::equal(r, r + 4, "name")) continue;
        const std::uint64_t o = be32(r + 8);
        // At least the 6-byte header is read, and at most 1 MiB.
        const std::uint64_t length = std::clamp<std::uint64_t>(be32(r + 12), 6, 1048576);
        // Table offsets count from the start of the file; the second try takes them as relative to
        // the face. With a face at 1000 and an offset of 500, it tries 500, then 1500.
        for (std::uint64_t at : {o, face_offset + o}) {
            if (size < 6 || at > size - 6) continue;
            auto table = read_font_range(file, size, at, length);
            if (!table) continue;
            auto names = names_in_table(*table);
            if (!names.empty()) return names;
        }
        // The first name table settles the answer, even when it gives no names.
        return {};
    }
    return {};
}

std::vector<SystemFont> fonts_of_files(const std::vector<std::string>& paths) {
    std::vector<SystemFont> out;
    std::unordered_set<std::string> seen;
    for (const auto& path : paths) {
        const fs::path p(path);
        std::string ext = p.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        ext = ascii_lower(ext);
        if (ext != "ttf" && ext != "ttc" && ext != "otf") continue;
        std::string file = p.filename().string();
        if (!is_valid_utf8(file)) file.clear();
        for (auto& [entry, face] : names_of_file(path)) {
            // The first file to state a family keeps it, ignoring case. The key is made before the
            // name is moved from in the next statement.
            if (!seen.insert(to_lower(entry.name)).second) continue;
            out.push_back({std::move(entry.name), file, to_valid_utf8(path), ext, face});
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SystemFont& a, const SystemFont& b) { return to_lower(a.family) < to_lower(b.family); });
    return out;
}

std::vector<SystemFont> regular_faces(const std::vector<FontFace>& faces) {
    // How far a face is from the regular one of its family: italics last,
    // then by distance from the regular weight.
    auto distance = [](const FontFace& f) { return (f.slant != 0 ? 100000 : 0) + std::abs(f.weight - 80); };
    // Holds pointers into `faces`, which must stay unchanged until the result is built.
    std::map<std::string, std::pair<std::string, const FontFace*>> best;  // lower-case family → (name, face)
    for (const FontFace& face : faces) {
        const std::string format = format_of(face.path);
        if (format != "ttf" && format != "ttc" && format != "otf") continue;
        for (const std::string& family : face.families) {
            auto [it, fresh] = best.try_emplace(to_lower(family), family, &face);
            // An upright bold face (200) has distance 120 and a regular italic 100000, so the bold
            // one wins. The strict comparison keeps the earlier face on a tie, and a replacement
            // also brings its own spelling of the family.
            if (!fresh && distance(face) < distance(*it->second.second)) it->second = {family, &face};
        }
    }
    std::vector<SystemFont> out;
    for (auto& [key, chosen] : best) {
        const FontFace& f = *chosen.second;
        std::string file = fs::path(f.path).filename().string();
        // A file name that is not UTF-8 is left empty, while the path is passed through
        // to_valid_utf8.
        if (!is_valid_utf8(file)) file.clear();
        out.push_back({chosen.first, file, to_valid_utf8(f.path), format_of(f.path), f.index});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SystemFont& a, const SystemFont& b) { return to_lower(a.family) < to_lower(b.family); });
    return out;
}

// The temporary list lives until regular_faces returns, so the pointers kept in there stay valid.
std::vector<SystemFont> scan_system_fonts() { return regular_faces(installed_faces()); }

}  // namespace kordo::core
