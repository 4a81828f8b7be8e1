#pragma once
// Character maps of PDF fonts: how a string's bytes split into codes (the
// codespace ranges), which text a code stands for (a ToUnicode CMap), which
// CID it selects (a composite font's encoding CMap, embedded or one of the
// predefined CJK CMaps), and which character a CID of a published character
// collection is. The predefined CMaps and collections are read from the
// system's CMap data (Debian's poppler-data) when first asked for.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kordo::core::pdf {

// Codes of `bytes` bytes whose every byte lies within its bounds.
struct CodespaceRange {
    std::uint8_t bytes = 0;
    std::array<std::uint8_t, 4> low{};
    std::array<std::uint8_t, 4> high{};
};

struct CharCode {
    std::uint32_t code = 0;  // the bytes, big-endian
    std::uint8_t bytes = 0;
};

// The codes `bytes` hold: each is the shortest run of one to four bytes that
// a range of its length holds. Bytes no range holds make a code as long as
// the shortest range whose first byte they match (else the shortest range),
// as readers do; without ranges, codes of `fallback` bytes.
std::vector<CharCode> split_codes(std::string_view bytes, std::span<const CodespaceRange> ranges, std::uint8_t fallback);

// A ToUnicode CMap: code → text.
struct ToUnicodeMap : std::unordered_map<std::uint32_t, std::string> {
    std::vector<CodespaceRange> codespace;  // as the CMap declares them
    std::string name;                       // its /CMapName
    std::string uses;                       // the CMap it builds on (usecmap)
    // The lowest code it reads as a space (a tab too: some writers map their
    // space glyph there): where a composite font's space width is found.
    std::optional<std::uint32_t> space_code;
    // The code above reads as a no-break space: a space drawn, though its
    // width may be none of the word gaps the font's text leaves.
    bool space_no_break = false;
    // Entries whose destination is no text ("<>"): a map of nothing else
    // says its font's codes read as no text.
    std::size_t to_nothing = 0;
};

// Ranges give at most this many codes each, and one file's CMaps at most
// MAX_CMAP_CODES codes in all: a hostile range cannot fill the memory.
inline constexpr std::uint32_t MAX_RANGE_CODES = 4097;
inline constexpr std::size_t MAX_CMAP_CODES = 1u << 19;
// A range's destination longer than this many hexadecimal digits is no character mapping.
inline constexpr std::size_t MAX_DESTINATION_HEX = 128;
// A code's own destination (bfchar, an array's item) may be longer: a shaper
// may give the text of a whole run of joined letters to one glyph, and each
// such text costs its own bytes in the file, where a range's is copied for
// every code.
inline constexpr std::size_t MAX_CODE_DESTINATION_HEX = 2048;
// A code's text of at least this many characters is a run's text, more than
// any ligature stands for.
inline constexpr std::size_t RUN_TEXT_CHARS = 8;

// One ToUnicode CMap's codes (bfchar and bfrange; range destinations of one
// or more UTF-16 characters, the last unit counting up; arrays of one text
// per code); `budget` counts the entries every stream of the file may still store.
ToUnicodeMap parse_tounicode_cmap(std::string_view data, std::size_t& budget);

// An encoding CMap: code → CID.
struct CidCMap {
    struct Range {
        std::uint8_t bytes = 0;
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::uint32_t cid = 0;
    };
    std::vector<CodespaceRange> codespace;
    std::vector<Range> ranges;             // sorted by (bytes, low)
    std::string collection;                // whose CIDs: "Adobe-GB1"; empty when not said
    std::shared_ptr<const CidCMap> base;   // the CMap it builds on, asked after its own ranges
    std::optional<std::uint32_t> cid(CharCode code) const;
};

// An embedded encoding CMap stream's data (its usecmap naming a predefined one).
std::shared_ptr<const CidCMap> parse_cid_cmap(std::string_view data);
// A predefined CMap by name ("GBK-EUC-H", "90ms-RKSJ-H"); null when the
// system's data do not hold it.
std::shared_ptr<const CidCMap> predefined_cmap(std::string_view name);
// A predefined ToUnicode-style CMap ("Adobe-Japan1-UCS2") by name; null when unknown.
std::shared_ptr<const ToUnicodeMap> predefined_tounicode(std::string_view name);

// The character of each CID of a collection ("Adobe-GB1"); 0 where none.
using CollectionUnicode = std::vector<char32_t>;
// Null when the system's data do not hold the collection.
std::shared_ptr<const CollectionUnicode> collection_unicode(std::string_view collection);

// Whether `c` is a Kangxi or CJK supplement radical or a CJK compatibility
// ideograph: a form that stands for a unified ideograph.
bool is_ideograph_form(char32_t c);
// The unified ideograph such a form stands for by Unicode's decomposition
// (or its equivalent ideograph, for the radicals that have none); 0 for
// anything else.
char32_t form_ideograph(char32_t c);

// A font's own reading of some ideograph forms: the unified ideograph whose
// glyph it draws each with, where that is not the one Unicode decomposes it to.
using FormIdeographs = std::unordered_map<char32_t, char32_t>;

// Folds, in `text` from byte `from` on, the presentation forms a font maps
// its glyphs to into the characters they stand for: the Latin ligatures
// U+FB00–FB06, the Kangxi and CJK supplement radicals and the CJK
// compatibility ideographs, each form as `drawn_as` reads it where it holds
// it. Nothing else changes.
void fold_presentation_forms(std::string& text, std::size_t from = 0, const FormIdeographs* drawn_as = nullptr);

// The combining mark of a text that is one spacing accent alone (´ ¨ ˆ ` ˜
// ¯ ˘ ˙ ˚ ¸ ˛ ˇ ˝), as typesetters draw an accent over a letter, or that is
// one combining mark alone (a shaper draws the mark of a letter the font
// lacks as a glyph of its own, over the letter); 0 otherwise.
char32_t spacing_accent_mark(std::string_view text);
// Puts `mark` after the character that starts at byte `at` of `text` and
// composes the two where Unicode has one character for them (u and ¨: ü).
void attach_mark(std::string& text, std::size_t at, char32_t mark);

}  // namespace kordo::core::pdf
