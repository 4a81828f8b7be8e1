/*
 * Turns the text of PDF objects into values and, from a font's dictionary, works out how its codes
 * become text and how wide they are. The index's constructor notes where each object's body
 * stands; a body is parsed by Parser when the object is first asked for, and the value is then
 * kept. The font readers query the index through lookup and resolve, which follow references and
 * give a shared null value where nothing is found. Bodies are views into the caller's texts, which
 * must outlive the index, and a value handed out by reference holds until forget drops its object.
 */
#include "epub-core/src/import/pdf_resources.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_objects.hpp"
#include "epub-core/src/import/pdf_standard_fonts.hpp"

namespace kordo::core::pdf {

namespace {

// Decides where token() stops. The characters compared here end a token whatever is_pdf_delimiter
// says of them.
bool is_regular(char c) { return !is_pdf_delimiter(c) && c != ')' && c != '{' && c != '}' && c != '%'; }

// Gives -1 for anything but a hexadecimal digit; name() tests for that before it combines two
// digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A cursor over `s` that value() moves forward by recursion. `items` counts the values of the
// whole parse, not of one container, so the limit bounds the total work however the values are
// nested.
struct Parser {
    std::string_view s;
    std::size_t i = 0;
    std::size_t items = 0;

    // A zero byte counts as white space too. A comment is skipped up to its line end, which the
    // next round takes as space.
    void skip_space() {
        while (i < s.size()) {
            if (is_pdf_space(s[i]) || s[i] == '\0') {
                ++i;
            } else if (s[i] == '%') {
                while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
            } else {
                break;
            }
        }
    }

    // The result is empty when the cursor stands on a delimiter or at the end. The cursor does not
    // move then, so a caller that loops must step on by itself.
    std::string_view token() {
        const std::size_t start = i;
        while (i < s.size() && is_regular(s[i])) ++i;
        return s.substr(start, i - start);
    }

    // "A#42" becomes "AB", as 4 * 16 + 2 is 66, the code of "B". A "#" without two hexadecimal
    // digits after it stays as it is.
    std::string name() {
        const std::string_view raw = token();
        std::string out;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            // "#xx" stands for the byte of that hexadecimal value.
            if (raw[k] == '#' && k + 2 < raw.size() && hex_digit(raw[k + 1]) >= 0 && hex_digit(raw[k + 2]) >= 0) {
                out.push_back(static_cast<char>(hex_digit(raw[k + 1]) * 16 + hex_digit(raw[k + 2])));
                k += 2;
            } else {
                out.push_back(raw[k]);
            }
        }
        return out;
    }

    // Whether "G R" follows, making the number before it a reference; steps over it when it does.
    bool reference_follows() {
        // The look ahead must be undone when no "R" comes: in "[1 2 3]" the 2 read here as a
        // generation is the array's next item.
        const std::size_t save = i;
        skip_space();
        const std::string_view gen = token();
        skip_space();
        // The "R" must stand alone, so "12 0 R" is a reference but "12 0 RG" is not.
        if (!gen.empty() && parse_u32(gen) && i < s.size() && s[i] == 'R' &&
            (i + 1 == s.size() || !is_regular(s[i + 1]))) {
            ++i;
            return true;
        }
        i = save;
        return false;
    }

    // Reads one value and leaves the cursor behind it. At the end of the text or past the item
    // limit it gives null without consuming a value, so the containers compare the cursor before
    // and after a nested call. A container at the depth limit returns as soon as it would have to
    // go deeper, and the ones around it read on from where it stopped.
    PdfValue value(int depth) {
        PdfValue v;
        skip_space();
        // Past the limit each nested call returns at once, and the loops of the open containers
        // test the same count, so the whole recursion unwinds with what was read.
        if (i >= s.size() || ++items > MAX_VALUE_ITEMS) return v;
        const char c = s[i];
        if (c == '/') {
            ++i;
            v.kind = PdfValue::Kind::Name;
            v.text = name();
        } else if (c == '(') {
            auto [raw, next] = parse_literal_string(s, i);
            v.kind = PdfValue::Kind::String;
            v.text = std::move(raw);
            i = next;
        } else if (c == '<' && i + 1 < s.size() && s[i + 1] == '<') {
            i += 2;
            v.kind = PdfValue::Kind::Dict;
            while (true) {
                skip_space();
                if (i >= s.size() || items > MAX_VALUE_ITEMS) break;
                if (s.substr(i, 2) == ">>") {
                    i += 2;
                    break;
                }
                if (s[i] != '/') {
                    // Not a key: step over it so a damaged entry cannot stall the parse.
                    if (depth >= MAX_VALUE_DEPTH) return v;
                    const std::size_t before = i;
                    value(depth + 1);
                    if (i == before) ++i;
                    continue;
                }
                ++i;
                std::string key = name();
                if (depth >= MAX_VALUE_DEPTH) return v;
                PdfValue item = value(depth + 1);
                // A key given twice is stored twice; PdfValue::get then finds the first.
                v.entries.push_back(PdfEntry{std::move(key), std::move(item)});
            }
        } else if (c == '<') {
            auto [hex, next] = read_hex_digits(s, i);
            v.kind = PdfValue::Kind::String;
            // Digits that cannot be turned into bytes give an empty string, still of kind String.
            v.text = hex_to_bytes(hex).value_or("");
            i = next;
        } else if (c == '[') {
            ++i;
            v.kind = PdfValue::Kind::Array;
            while (true) {
                skip_space();
                if (i >= s.size() || items > MAX_VALUE_ITEMS) break;
                if (s[i] == ']') {
                    ++i;
                    break;
                }
                if (depth >= MAX_VALUE_DEPTH) return v;
                const std::size_t before = i;
                PdfValue item = value(depth + 1);
                // Nothing was consumed, so there is no item to store. An unknown word does move
                // the cursor and is stored as null, which keeps the items after it at their
                // places.
                if (i == before) {
                    ++i;
                    continue;
                }
                v.items.push_back(std::move(item));
            }
        } else {
            // A word that is neither a boolean nor a number, such as "null", is consumed and
            // leaves the value null.
            const std::string_view t = token();
            if (t.empty()) {
                ++i;  // a stray delimiter
                return v;
            }
            if (t == "true" || t == "false") {
                v.kind = PdfValue::Kind::Bool;
                v.number = t == "true" ? 1 : 0;
            } else if (auto n = parse_number(t)) {
                v.kind = PdfValue::Kind::Number;
                v.number = *n;
                // "12 0 R" gives a reference to object 12. The generation is read but not kept, as
                // the index knows objects by number alone.
                if (auto u = parse_u32(t); u && reference_follows()) {
                    v.kind = PdfValue::Kind::Ref;
                    v.ref = *u;
                }
            }
        }
        return v;
    }
};

// Stands for whatever is absent. It has no entries and no items, so a lookup in it gives null
// again and chains of lookups need no test at each step.
const PdfValue NULL_VALUE{};

}  // namespace

// Gives null for any value without entries, so the kind need not be tested first. The pointer goes
// into this value and is good only as long as the value is.
const PdfValue* PdfValue::get(std::string_view key) const {
    for (const auto& [k, v] : entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

PdfValue parse_pdf_value(std::string_view text, std::size_t* end) {
    Parser p{text};
    PdfValue v = p.value(0);
    if (end) *end = p.i;
    return v;
}

// `sections` must be sorted by `at`, since the binary search below relies on it.
ObjectIndex::ObjectIndex(std::span<const std::string_view> texts, std::span<const UnpackedSection> sections) {
    std::size_t file_size = texts.empty() ? 0 : texts[0].size();
    for (std::size_t t = 0; t < texts.size(); ++t) {
        const std::string_view text = texts[t];
        std::size_t from = 0;
        while (true) {
            // The space before the word keeps "endobj" from matching.
            auto at = text.find(" obj", from);
            if (at == std::string_view::npos) break;
            // A word that begins so ("%% Original object ID", as a rewriter
            // notes before each object) is no header: the object after it is.
            if (at + 4 < text.size() && !is_pdf_space(text[at + 4]) && !is_pdf_delimiter(text[at + 4])) {
                from = at + 4;
                continue;
            }
            // Without a closing "endobj" the scan of this text ends. Otherwise it goes on behind
            // the body, so that " obj" inside a body is not taken for a header.
            auto end = text.find("endobj", at + 4);
            if (end == std::string_view::npos) break;
            from = end + 6;
            auto number = object_header_number(text, at);
            if (!number) continue;
            std::string_view body = text.substr(at + 4, end - at - 4);
            // What follows the keyword is the stream's data, which must not be parsed as part of
            // the dictionary.
            if (auto s = body.find("stream"); s != std::string_view::npos) body = body.substr(0, s);
            std::size_t position = at;
            if (t > 0) {
                // An unpacked object stands where its object stream does; one
                // of no known stream after the whole file.
                auto it = std::upper_bound(sections.begin(), sections.end(), at,
                                           [](std::size_t v, const UnpackedSection& s) { return v < s.at; });
                // With sections at 0 and 500, an object at 620 takes the file position of the
                // second. Objects of one section therefore share a position.
                position = it == sections.begin() ? file_size + at : std::prev(it)->file_position;
            }
            auto [slot, added] = bodies_.try_emplace(*number, Body{body, position});
            // The greater position wins, whichever text was scanned first: a body at 900 in the
            // file stays when an object stream at 400 holds the same number. On equal positions
            // the later one wins, which settles a number repeated within one object stream.
            if (!added && position >= slot->second.position) slot->second = Body{body, position};
            // Recorded even when another body of the same number holds in bodies_.
            order_.emplace_back(*number, body);
        }
    }
}

// References handed out earlier stay good while more objects are parsed, because an unordered_map
// does not move its elements when it grows. An absent number is not stored.
const PdfValue& ObjectIndex::object(std::uint32_t number) {
    if (auto it = parsed_.find(number); it != parsed_.end()) return it->second;
    auto body = bodies_.find(number);
    if (body == bodies_.end()) return NULL_VALUE;
    return parsed_.emplace(number, parse_pdf_value(body->second.text)).first->second;
}

// Objects that refer to each other in a circle would never end; after 16 steps a value that is
// still a reference counts as null. A value that is no reference is returned itself, so it must
// outlive the use of the result.
const PdfValue& ObjectIndex::resolve(const PdfValue& v) {
    const PdfValue* at = &v;
    for (int hops = 0; at->is(PdfValue::Kind::Ref) && hops < 16; ++hops) at = &object(at->ref);
    return at->is(PdfValue::Kind::Ref) ? NULL_VALUE : *at;
}

const PdfValue& ObjectIndex::lookup(const PdfValue& dict, std::string_view key) {
    const PdfValue* v = dict.get(key);
    return v ? resolve(*v) : NULL_VALUE;
}

// The range before the first one that starts after `code` is the only one that can hold it, as
// ranges are sorted and do not overlap. With 10 to 20 and 30 to 40, code 25 lands on the first,
// lies past its end and gets the default width.
float PdfFont::width_of(std::uint32_t code) const {
    auto it = std::upper_bound(widths.begin(), widths.end(), code,
                               [](std::uint32_t c, const WidthRange& r) { return c < r.first; });
    if (it != widths.begin() && code <= std::prev(it)->last) return std::prev(it)->width;
    return default_width;
}

namespace {

// A composite font's /W array: "c [w1 w2 …]" and "first last w" entries.
// Bounded: a hostile array gives at most MAX_WIDTH_RANGES ranges.
void read_cid_widths(ObjectIndex& index, const PdfValue& w, PdfFont& out) {
    constexpr std::size_t MAX_WIDTH_RANGES = 1u << 16;
    const auto& items = w.items;
    auto number = [&](std::size_t k, double& v) {
        const PdfValue& item = index.resolve(items[k]);
        if (!item.is(PdfValue::Kind::Number) || !std::isfinite(item.number)) return false;
        v = item.number;
        return true;
    };
    // "[3 [500 600] 10 12 700]" gives 500 for code 3, 600 for code 4 and 700 for codes 10 to 12.
    // The first entry of neither form ends the loop, since the start of the next one is no longer
    // known; the ranges read so far are kept.
    for (std::size_t k = 0; k + 1 < items.size() && out.widths.size() < MAX_WIDTH_RANGES;) {
        double first = 0;
        // The bounds come before the casts below, as converting a double that does not fit the
        // integer type is undefined.
        if (!number(k, first) || first < 0 || first > 0xFFFFFFFF) break;
        const PdfValue& next = index.resolve(items[k + 1]);
        if (next.is(PdfValue::Kind::Array)) {
            auto code = static_cast<std::uint32_t>(first);
            for (const PdfValue& v : next.items) {
                if (out.widths.size() >= MAX_WIDTH_RANGES) break;
                if (v.is(PdfValue::Kind::Number) && std::isfinite(v.number)) {
                    out.widths.push_back({code, code, static_cast<float>(v.number)});
                }
                // An element that is no number still uses up its code, so that the widths after it
                // stay with theirs.
                ++code;
            }
            k += 2;
            continue;
        }
        double last = 0, width = 0;
        if (k + 2 >= items.size() || !number(k + 1, last) || !number(k + 2, width) || last < first || last > 0xFFFFFFFF) break;
        out.widths.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last), static_cast<float>(width)});
        k += 3;
    }
    std::sort(out.widths.begin(), out.widths.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Overlapping ranges (a damaged array): the first of them holds.
    std::vector<PdfFont::WidthRange> kept;
    // An overlapping range is dropped whole, not trimmed: of 10 to 20, 15 to 30 and 21 to 25 the
    // second goes and the third stays, and codes 26 to 30 get the default width.
    for (const auto& r : out.widths) {
        if (kept.empty() || r.first > kept.back().last) kept.push_back(r);
    }
    out.widths = std::move(kept);
}

// A simple font's /FirstChar and /Widths, in glyph space scaled by its
// /FontMatrix for a Type 3 font; /MissingWidth of its descriptor for the rest.
void read_simple_widths(ObjectIndex& index, const PdfValue& font, bool type3, PdfFont& out) {
    double scale = 1;
    if (type3) {
        const PdfValue& matrix = index.lookup(font, "FontMatrix");
        if (matrix.items.empty() || !matrix.items[0].is(PdfValue::Kind::Number)) return;
        // Brings widths to thousandths of the font size: a matrix starting with 0.001 gives a
        // scale of 1, one with 0.01 gives 10, so a width of 50 becomes 500. The sign is dropped
        // because a mirrored font still has positive widths.
        scale = std::fabs(matrix.items[0].number) * 1000;
        if (!std::isfinite(scale)) return;
    }
    const PdfValue& first = index.lookup(font, "FirstChar");
    const PdfValue& widths = index.lookup(font, "Widths");
    if (first.is(PdfValue::Kind::Number) && first.number >= 0 && first.number < 256) {
        auto code = static_cast<std::uint32_t>(first.number);
        for (const PdfValue& item : widths.items) {
            if (code > 255) break;
            const PdfValue& v = index.resolve(item);
            if (v.is(PdfValue::Kind::Number) && std::isfinite(v.number)) {
                out.widths.push_back({code, code, static_cast<float>(v.number * scale)});
            }
            // Counted for unusable items too. As codes only rise here, the ranges come out sorted,
            // as width_of needs them.
            ++code;
        }
    }
    const PdfValue& missing = index.lookup(index.lookup(font, "FontDescriptor"), "MissingWidth");
    // A missing width of zero is taken as not given, so default_width stays NaN.
    if (missing.is(PdfValue::Kind::Number) && std::isfinite(missing.number) && missing.number > 0) {
        out.default_width = static_cast<float>(missing.number * scale);
    }
}

}  // namespace

namespace {

// A glyph name of letters and then the code it stands at ("a65" at 65, as
// bitmap fonts name their glyphs): the code is the name's own reading.
bool names_own_code(std::string_view name, std::int64_t code) {
    // At most three digits may follow the letters: "a65" passes at code 65, while "cid23612" is
    // turned down for its five. A leading zero fails the comparison below, so "a065" does not
    // match 65.
    const std::size_t digits = name.find_first_of("0123456789");
    if (digits == std::string_view::npos || digits + 3 < name.size()) return false;
    const std::string_view number = name.substr(digits);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::to_string(code) == number;
}

// The result has 256 entries whatever the names, so a code can index it directly; a code without a
// name has an empty text.
std::vector<std::string> encoding_texts(const std::array<std::string_view, 256>& names) {
    std::vector<std::string> out(256);
    for (std::size_t c = 0; c < 256; ++c) {
        if (!names[c].empty()) out[c] = glyph_name_text(names[c]);
    }
    return out;
}

// The font's name without a subset's "ABCDEF+" prefix.
std::string_view base_font_name(ObjectIndex& index, const PdfValue& font) {
    // The result is a view into the parsed name, so read_font copies it where it has to last.
    const PdfValue& name = index.lookup(font, "BaseFont");
    if (!name.is(PdfValue::Kind::Name)) return {};
    std::string_view n = name.text;
    if (n.size() > 7 && n[6] == '+') n.remove_prefix(7);
    return n;
}

// A composite font's CMap and the collection its CIDs belong to.
void read_composite_encoding(ObjectIndex& index, const PdfValue& font, const PdfValue& cid_font, PdfFont& out) {
    const PdfValue& encoding = index.lookup(font, "Encoding");
    // Takes the raw entry, because resolving it would lose the object number the stream is later
    // read by. A reference that leads to a name is no embedded CMap.
    if (const PdfValue* e = font.get("Encoding"); e && e->is(PdfValue::Kind::Ref) && !encoding.is(PdfValue::Kind::Name)) {
        out.cmap_stream = e->ref;
    }
    std::string collection;
    // Written top to bottom: a predefined CMap named "…-V", or one that says so.
    const PdfValue& wmode = index.lookup(encoding, "WMode");
    out.vertical = (encoding.is(PdfValue::Kind::Name) && encoding.text.ends_with("-V")) ||
                   (wmode.is(PdfValue::Kind::Number) && wmode.number == 1);
    if (encoding.is(PdfValue::Kind::Name)) {
        const std::string_view e = encoding.text;
        if (e.starts_with("Uni") && (e.find("UCS2") != std::string_view::npos || e.find("UTF16") != std::string_view::npos)) {
            // Codes in UTF-16: they are their characters.
            out.predefined = PdfFont::Predefined::Ucs2;
        } else if (e != "Identity-H" && e != "Identity-V") {
            // The guesses by name prefix below apply only when no CMap is found: "GBK-EUC-H" then
            // falls back to Gb18030 and "ETen-B5-H" to Big5.
            out.cmap = predefined_cmap(e);
            if (out.cmap) {
                collection = out.cmap->collection;
            } else if (e.find("UCS2") != std::string_view::npos || e.find("UTF16") != std::string_view::npos) {
                out.predefined = PdfFont::Predefined::Ucs2;
            } else if (e.starts_with("GB")) {
                out.predefined = PdfFont::Predefined::Gb18030;
            } else if (e.starts_with("B5") || e.starts_with("ETen") || e.starts_with("HKscs")) {
                out.predefined = PdfFont::Predefined::Big5;
            }
        }
    }
    // A CMap found above has already told its collection. Otherwise the CID font does: registry
    // "Adobe" and ordering "Japan1" give "Adobe-Japan1".
    if (collection.empty()) {
        const PdfValue& info = index.lookup(cid_font, "CIDSystemInfo");
        const PdfValue& registry = index.lookup(info, "Registry");
        const PdfValue& ordering = index.lookup(info, "Ordering");
        if (registry.is(PdfValue::Kind::String) && ordering.is(PdfValue::Kind::String)) {
            collection = registry.text + "-" + ordering.text;
        }
    }
    // "Adobe-Identity" names no character set, so its CIDs have no characters to look up and the
    // collection stays null.
    if (!collection.empty() && collection != "Adobe-Identity") out.collection = collection_unicode(collection);
}

void read_descriptor(ObjectIndex& index, const PdfValue& font, PdfFont& out) {
    const PdfValue& descriptor = index.lookup(font, "FontDescriptor");
    const PdfValue& flags = index.lookup(descriptor, "Flags");
    // The upper bound is 2 to the power of 32, which keeps the cast in range. Flags of 36 hold the
    // bit of value 4 and mark the font symbolic; 32 alone does not.
    if (flags.is(PdfValue::Kind::Number) && std::isfinite(flags.number) && flags.number >= 0 && flags.number < 4294967296.0) {
        out.symbolic = (static_cast<std::uint32_t>(flags.number) & 4u) != 0;
    }
    constexpr std::array<std::pair<std::string_view, PdfFont::Program>, 3> FILES = {
        {{"FontFile", PdfFont::Program::Type1}, {"FontFile2", PdfFont::Program::TrueType}, {"FontFile3", PdfFont::Program::Cff}}};
    // The loop does not stop at a match, so where a descriptor has several of the keys, the last
    // in this list holds.
    for (const auto& [key, program] : FILES) {
        if (const PdfValue* f = descriptor.get(key); f && f->is(PdfValue::Kind::Ref)) {
            out.font_file = f->ref;
            out.program = program;
        }
    }
}

}  // namespace

// `font` must already be resolved: a reference, like anything that is no dictionary, gives a font
// with the default settings.
PdfFont read_font(ObjectIndex& index, const PdfValue& font) {
    PdfFont out;
    if (!font.is(PdfValue::Kind::Dict)) return out;
    if (const PdfValue* tu = font.get("ToUnicode"); tu && tu->is(PdfValue::Kind::Ref)) out.to_unicode = tu->ref;
    const PdfValue& subtype = index.lookup(font, "Subtype");
    const PdfValue& encoding = index.lookup(font, "Encoding");
    if (subtype.is(PdfValue::Kind::Name) && subtype.text == "Type0") {
        out.two_byte = true;
        const PdfValue& descendants = index.lookup(font, "DescendantFonts");
        const PdfValue& cid = descendants.items.empty() ? NULL_VALUE : index.resolve(descendants.items[0]);
        read_composite_encoding(index, font, cid, out);
        read_descriptor(index, cid, out);
        out.name = base_font_name(index, cid);
        // Without a descendant font, default_width stays NaN for "not known"; with one that has no
        // usable /DW it is 1000.
        if (!descendants.items.empty()) {
            const PdfValue& dw = index.lookup(cid, "DW");
            out.default_width = dw.is(PdfValue::Kind::Number) && std::isfinite(dw.number) ? static_cast<float>(dw.number) : 1000;
            read_cid_widths(index, index.lookup(cid, "W"), out);
        }
        return out;
    }
    // Widths and descriptor come first, because the choices below depend on them: a missing
    // program allows the standard encoding, and missing widths call for those of the standard
    // fonts.
    read_simple_widths(index, font, subtype.is(PdfValue::Kind::Name) && subtype.text == "Type3", out);
    read_descriptor(index, font, out);
    // The fonts of symbols have encodings of their own where a font names none.
    const std::string_view base_font = base_font_name(index, font);
    out.name = base_font;
    const std::string_view own = base_font == "Symbol"         ? "SymbolEncoding"
                                 : base_font == "ZapfDingbats" ? "ZapfDingbatsEncoding"
                                                               : "";
    const std::array<std::string_view, 256>* base = nullptr;
    const PdfValue& base_name = index.lookup(encoding, "BaseEncoding");
    if (encoding.is(PdfValue::Kind::Name)) {
        base = standard_encoding(encoding.text);
    } else if (base_name.is(PdfValue::Kind::Name)) {
        base = standard_encoding(base_name.text);
    }
    // Reached without a base when the font names no encoding or one that standard_encoding does
    // not know; an encoding the font names and that is known goes before the symbol font's own.
    if (!base && !own.empty()) base = standard_encoding(own);
    // A standard Latin font drawn from the reader's own copy, naming no
    // encoding, has that font's: the standard encoding (its quotes are
    // curly, its codes of no glyph draw nothing).
    if (!base && own.empty() && encoding.is(PdfValue::Kind::Null) && !out.font_file && is_standard_font(base_font)) {
        base = standard_encoding("StandardEncoding");
    }
    // A dictionary with /Differences alone has no base, so encoding_from_program stays true and
    // the codes it does not list are left to the font program.
    if (base) {
        out.encoding = encoding_texts(*base);
        out.encoding_from_program = false;
    }
    // A standard font named without its widths has the ones every reader
    // knows, by the glyph each code names (StandardEncoding where the font
    // names no encoding).
    const bool standard_widths = out.widths.empty() && std::isnan(out.default_width) && is_standard_font(base_font);
    // The glyph name of each code, needed for the widths at the end. These are views into tables
    // and parsed values, used only within this call.
    std::array<std::string_view, 256> names{};
    if (standard_widths) {
        // Copied, because /Differences overwrites single names below.
        if (const auto* known = base ? base : standard_encoding("StandardEncoding")) names = *known;
    }
    if (encoding.is(PdfValue::Kind::Dict)) {
        if (out.encoding.empty()) out.encoding.resize(256);
        const PdfValue& diffs = index.lookup(encoding, "Differences");
        // A number sets the code and each name after it takes the next one: "[65 /A /B 97 /a]"
        // names 65, 66 and 97. At -1, before the first number or after one out of range, names are
        // passed over, as they are once the code goes past 255.
        std::int64_t code = -1;
        for (const PdfValue& d : diffs.items) {
            if (d.is(PdfValue::Kind::Number)) {
                code = d.number >= 0 && d.number < 256 ? static_cast<std::int64_t>(d.number) : -1;
            } else if (d.is(PdfValue::Kind::Name) && code >= 0 && code < 256) {
                names[static_cast<std::size_t>(code)] = d.text;
                std::string text = glyph_name_text(d.text);
                // ".notdef" keeps its empty text and so clears what the base encoding had at this
                // code. Any other name without a known character falls back to the code read as
                // Latin-1.
                if (text.empty() && d.text != ".notdef") {
                    text = code_as_latin1(static_cast<unsigned char>(code));
                    // The fallback is marked as a guess, except for a name that spells its own
                    // code.
                    if (!names_own_code(d.text, code)) out.unnamed_codes.set(static_cast<std::size_t>(code));
                }
                out.encoding[static_cast<std::size_t>(code++)] = std::move(text);
            }
        }
    }
    if (standard_widths) {
        for (std::uint32_t code = 0; code < names.size(); ++code) {
            // An unnamed code, or a glyph without a known width, gets no range, and width_of then
            // answers NaN for it.
            const float w = names[code].empty() ? NAN : standard_font_width(base_font, names[code]);
            if (!std::isnan(w)) out.widths.push_back({code, code, w});
        }
    }
    return out;
}

}  // namespace kordo::core::pdf
