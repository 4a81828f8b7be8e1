#pragma once
// The objects of a PDF as a reader follows them: numbered objects found in the
// file text (and in the unpacked object streams), parsed into values on
// demand, with indirect references resolved wherever a dictionary may hold
// them. The text reader uses it to find, for every content stream, the fonts
// its resource names stand for and how each font's codes become text.

#include <bitset>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "epub-core/src/import/pdf_cmaps.hpp"
#include "epub-core/src/import/pdf_glyph_names.hpp"
#include "epub-core/src/import/pdf_objects.hpp"

namespace kordo::core::pdf {

struct PdfEntry;

// One parsed value. Strings keep their raw bytes; names are without their slash.
struct PdfValue {
    enum class Kind { Null, Number, Bool, Name, String, Array, Dict, Ref };
    Kind kind = Kind::Null;
    double number = 0;
    std::string text;
    std::uint32_t ref = 0;
    std::vector<PdfValue> items;
    // A dictionary's entries (a type of its own: a pair of an incomplete type
    // cannot be named inside the type itself).
    std::vector<PdfEntry> entries;

    const PdfValue* get(std::string_view key) const;
    bool is(Kind k) const { return kind == k; }
};

struct PdfEntry {
    std::string key;
    PdfValue value;
};

// Parses the value at the start of `text` (white space and comments skipped),
// and tells where it ends;
// nesting deeper than MAX_VALUE_DEPTH and more than MAX_VALUE_ITEMS parts end
// the parse with what was read.
PdfValue parse_pdf_value(std::string_view text, std::size_t* end = nullptr);

inline constexpr int MAX_VALUE_DEPTH = 32;
inline constexpr std::size_t MAX_VALUE_ITEMS = 1u << 16;

class ObjectIndex {
public:
    // The texts in order (the file, then the unpacked object streams, whose
    // objects stand where `sections` put them in the file); the object of a
    // number that stands last in the file replaces the others, as an update does.
    explicit ObjectIndex(std::span<const std::string_view> texts, std::span<const UnpackedSection> sections = {});

    // The object's value (its dictionary, for a stream); null when absent.
    const PdfValue& object(std::uint32_t number);
    // Drops the parsed value of an object no longer needed (a page, read
    // once): a long book's pages are not all held at once.
    void forget(std::uint32_t number) { parsed_.erase(number); }
    // Follows references (a bounded chain) to the value they name.
    const PdfValue& resolve(const PdfValue& v);
    // The value under the key of a dictionary, resolved; null when absent.
    const PdfValue& lookup(const PdfValue& dict, std::string_view key);

    // The text the object was read from (for a stream: its dictionary, which
    // ends where the "stream" keyword stands); none when absent.
    std::optional<std::string_view> body(std::uint32_t number) const {
        auto it = bodies_.find(number);
        if (it == bodies_.end()) return std::nullopt;
        return it->second.text;
    }

    // Every object number with the body text it was read from, in file order
    // (a number given again appears again).
    const std::vector<std::pair<std::uint32_t, std::string_view>>& in_order() const { return order_; }

private:
    struct Body {
        std::string_view text;
        std::size_t position = 0;  // where it stands in the file
    };
    std::unordered_map<std::uint32_t, Body> bodies_;
    std::vector<std::pair<std::uint32_t, std::string_view>> order_;
    std::unordered_map<std::uint32_t, PdfValue> parsed_;
};

// How a font's character codes become text.
struct PdfFont {
    bool two_byte = false;                     // a composite font (its codes split by `cmap`, else two bytes each)
    bool vertical = false;                     // a composite font written top to bottom
    std::optional<std::uint32_t> to_unicode;   // its ToUnicode CMap stream
    // A composite font's predefined CMap of Unicode (its codes are UTF-16),
    // or of a national code page when the system has no CMap data for it.
    enum class Predefined { None, Ucs2, Gb18030, Big5 } predefined = Predefined::None;
    std::shared_ptr<const CidCMap> cmap;       // a composite font's encoding CMap (null: Identity)
    std::optional<std::uint32_t> cmap_stream;  // an embedded encoding CMap, read with the file's streams
    std::shared_ptr<const CollectionUnicode> collection;  // the characters of its CIDs, when published
    // A simple font's /Encoding: the text of each of 256 codes (empty where
    // it names no glyph); empty when the font has none.
    std::vector<std::string> encoding;
    // Codes the /Encoding leaves to the font program's own encoding (a
    // dictionary without /BaseEncoding, or no /Encoding at all).
    bool encoding_from_program = true;
    // Codes the /Encoding names by a glyph name that says no character (a
    // re-distiller's "cid23612" for a CJK glyph) and not its own code either:
    // read as the code stands, which is a guess.
    std::bitset<256> unnamed_codes;
    bool symbolic = false;                     // its descriptor's flags say so
    std::optional<std::uint32_t> font_file;    // its embedded program (FontFile, FontFile2, FontFile3)
    std::string name;                          // its /BaseFont (a composite font's: its CID font's) without a subset's prefix
    enum class Program { None, Type1, TrueType, Cff } program = Program::None;
    // How far each code moves the pen, in thousandths of the font size (the
    // font's /Widths, or /W and /DW of a composite font): where a run of text
    // ends, so that a gap before the next run on its line can be seen.
    struct WidthRange {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        float width = 0;
    };
    std::vector<WidthRange> widths;  // sorted by `first`, not overlapping
    float default_width = NAN;       // for codes no range holds; NaN when the font does not say
    // The advance of one code; NaN when the font does not say.
    float width_of(std::uint32_t code) const;
};

// Resource name → font. A font is shared by every table that names it: a
// book's pages may each name dozens of fonts with encodings of 256 texts.
using FontCMapTable = std::unordered_map<std::string, std::shared_ptr<const PdfFont>>;

// The font of a font dictionary.
PdfFont read_font(ObjectIndex& index, const PdfValue& font);

}  // namespace kordo::core::pdf
