#pragma once
// Text decoding with encoding detection: the encodings and labels of the WHATWG
// Encoding Standard, byte-order marks, a character-set guess for legacy bytes,
// and the Traditional Chinese test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

// A stretch of a file that is in another encoding than the one the file was
// read in: the line it starts on (counting from 1), the encoding it reads
// cleanly in (empty when none does) and whether that is UTF-8.
struct ForeignPart {
    std::uint64_t line = 1;
    bool utf8 = false;
    std::string encoding;
};

struct DecodedText {
    std::string text;      // UTF-8, without its byte-order mark
    std::string encoding;  // the standard's name, lower case
    std::string label;     // display label (encoding_label)
    float confidence = 0.0f;
    std::uint64_t chars = 0;  // scalar values in `text`
    bool has_bom = false;
    bool is_traditional = false;
    // garbage_share of `text` as decoded, when decode_text_auto measured it
    // (decode_warning then need not walk the text again).
    std::optional<float> garbage;
    // The parts of the file that the chosen encoding does not read, in file
    // order: the whole file is looked at, not only what detection saw.
    std::vector<ForeignPart> foreign;
};

// One encoding of the standard. Instances are static; compare by address.
struct Encoding {
    enum class Kind {
        Utf8, Utf16Le, Utf16Be, SingleByte, Gb18030, Big5, ShiftJis, EucKr, EucJp, Iso2022Jp, Replacement,
        XUserDefined
    };
    std::string_view name;  // lower case: "utf-8", "gbk", "windows-1252", ...
    Kind kind;
    const char* icu_name;  // the converter behind it, when one is used
};

// The standard's "get an encoding" for a label: ASCII white space trimmed,
// ASCII case ignored. Null for an unknown label.
const Encoding* encoding_for_label(std::string_view label);

const Encoding& utf8_encoding();
const Encoding& utf16le_encoding();
const Encoding& utf16be_encoding();

struct DecodeOutput {
    std::string text;
    const Encoding* encoding = nullptr;  // the one used: a byte-order mark outranks the given one
    bool had_errors = false;             // a malformed sequence became U+FFFD
};

// The standard's decode: a leading byte-order mark selects its own encoding and
// is skipped; malformed sequences become U+FFFD.
DecodeOutput decode_bytes(const Encoding& encoding, std::string_view bytes);

DecodedText decode_text_auto(std::string_view bytes);

// Bytes whose own declaration (a <meta> charset, an XML declaration) names
// `declared` (none: nothing declared). The declaration is a hint, not the law:
// a byte-order mark decides first; bytes that are UTF-8 with multi-byte
// characters are UTF-8; otherwise the declared encoding when the bytes read
// cleanly in it; otherwise detection, unless it reads them worse still.
DecodedText decode_text_declared(std::string_view bytes, const Encoding* declared);

// Nothing when the label names no encoding.
std::optional<DecodedText> decode_text_with_label(std::string_view bytes, std::string_view label);

std::string encoding_label(std::string_view name);

bool is_traditional_chinese(std::string_view text, std::string_view encoding);

// The share (0 to 1) of characters that no text holds: control characters
// other than tab, line feed, form feed and carriage return, U+FFFD and
// noncharacters. Binary data decodes to a lot of them.
float garbage_share(std::string_view text);

// Below this confidence, or with this share of garbage or more, a decoded
// file is no text to import without asking.
inline constexpr float LOW_CONFIDENCE = 0.5f;
inline constexpr float GARBAGE_SHARE = 0.05f;

// The warning, in words, for a decode that is likely wrong; none for a sound one.
std::optional<std::string> decode_warning(const DecodedText& decoded);

}  // namespace kordo::core
