#pragma once
// The installed fonts: one entry per family name the font files state, with
// the file behind it. The files are those fontconfig knows (the system's and
// the user's font folders).

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kordo::core {

struct SystemFont {
    std::string family;
    std::string file;
    std::string path;
    std::string format;  // "ttf", "ttc" or "otf"
    std::uint32_t face_index = 0;  // the face inside a collection
};

struct FontNameEntry {
    std::string name;
    bool typographic = false;  // name ID 16 rather than 1
    int priority = 0;          // 0 Windows US English, 1 other Windows, 2 Macintosh
};

// Every installed family, sorted by its lower-case name, with its regular
// face (upright, the weight nearest to regular) as fontconfig names families
// and styles; a family inside a collection carries its face index. Never
// fails: what cannot be read is left out.
std::vector<SystemFont> scan_system_fonts();

// One face fontconfig lists: its family names, file, face index, weight and slant.
struct FontFace {
    std::vector<std::string> families;
    std::string path;
    std::uint32_t index = 0;
    int weight = 80;  // fontconfig's scale: 80 regular, 200 bold
    int slant = 0;    // 0 upright
};

// The families of the given faces, each with its most regular face.
std::vector<SystemFont> regular_faces(const std::vector<FontFace>& faces);

// The families of the given font files, in that order; the core of the scan.
std::vector<SystemFont> fonts_of_files(const std::vector<std::string>& paths);

// The family names of one face whose offset table starts at `face_offset`.
std::vector<FontNameEntry> read_font_names(std::FILE* file, std::uint64_t size, std::uint64_t face_offset);

// Exactly `length` bytes at `offset`, or nothing.
std::optional<std::vector<std::uint8_t>> read_font_range(std::FILE* file, std::uint64_t size, std::uint64_t offset,
                                                         std::uint64_t length);

}  // namespace kordo::core
