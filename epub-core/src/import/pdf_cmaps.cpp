#include "epub-core/src/import/pdf_cmaps.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/translit.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/pdf_objects.hpp"

namespace kordo::core::pdf {

namespace {

// Where Debian's poppler-data puts the predefined CMaps (one folder per
// character collection) and the collections' CID → Unicode tables.
constexpr std::string_view CMAP_FOLDER = "/usr/share/poppler/cMap";
constexpr std::string_view CID_TO_UNICODE_FOLDER = "/usr/share/poppler/cidToUnicode";
// The largest of those files is a few hundred kilobytes; a CMap may build
// on another only so deep; a collection has some tens of thousands of CIDs.
constexpr std::uintmax_t MAX_DATA_FILE = 4u << 20;
constexpr int MAX_USECMAP_DEPTH = 4;
constexpr std::size_t MAX_COLLECTION_CIDS = 1u << 17;
constexpr std::size_t MAX_CID_RANGES = 1u << 18;

std::optional<std::uint32_t> parse_hex_u32(std::string_view hex) {
    while (hex.size() > 1 && hex.front() == '0') hex.remove_prefix(1);
    if (hex.empty() || hex.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : hex) {
        const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

// How many bytes a code written with these hexadecimal digits has.
std::uint8_t code_bytes(std::string_view hex) {
    return static_cast<std::uint8_t>(std::clamp<std::size_t>((hex.size() + 1) / 2, 1, 4));
}

// The next token of a CMap: a "<...>" string (its hexadecimal digits, with
// `hex` set), "[" or "]", a "(...)" string (its bytes as `word`, with
// `literal` set), or a word up to white space or a delimiter. Line ends mean
// nothing: writers put a whole map on one line as well.
struct CMapToken {
    std::string_view word;
    std::string hex;
    bool is_hex = false;
    bool literal = false;
};

std::optional<CMapToken> next_cmap_token(std::string_view data, std::size_t& pos) {
    while (pos < data.size()) {
        const char c = data[pos];
        if (is_pdf_space(c) || c == '\0') {
            ++pos;
        } else if (c == '%') {
            while (pos < data.size() && data[pos] != '\n' && data[pos] != '\r') ++pos;
        } else {
            break;
        }
    }
    if (pos >= data.size()) return std::nullopt;
    CMapToken t;
    const std::size_t start = pos;
    if (data[pos] == '<' && data.substr(pos, 2) != "<<") {
        auto [hex, next] = read_hex_digits(data, pos);
        t.hex = std::move(hex);
        t.is_hex = true;
        pos = next;
    } else if (data.substr(pos, 2) == "<<" || data.substr(pos, 2) == ">>") {
        pos += 2;
    } else if (data[pos] == '[' || data[pos] == ']') {
        ++pos;
    } else if (data[pos] == '(') {
        const std::size_t close = data.find(')', pos);
        const std::size_t end = close == std::string_view::npos ? data.size() : close;
        t.word = data.substr(pos + 1, end - pos - 1);
        t.literal = true;
        pos = std::min(end + 1, data.size());
        return t;
    } else {
        ++pos;
        while (pos < data.size() && !is_pdf_delimiter(data[pos]) && data[pos] != ')' && data[pos] != '%') ++pos;
    }
    t.word = data.substr(start, pos - start);
    return t;
}

bool is_operator(const CMapToken& t) { return !t.is_hex && !t.literal && t.word != "[" && t.word != "]"; }

// What every CMap says besides its mappings: its name, the one it builds on,
// its character collection and its codespace ranges. Fed every token.
struct CMapHeader {
    std::string name;
    std::string uses;
    std::string registry;
    std::string ordering;
    std::vector<CodespaceRange> codespace;
    std::string_view last_name;  // the latest "/Name" token
    std::string_view key;        // the key whose value comes next
    std::vector<std::string> pair;  // the low bound of a codespace range read so far
    bool in_codespace = false;

    // Whether the token was part of the header.
    bool take(const CMapToken& t) {
        if (in_codespace) {
            if (t.word == "endcodespacerange") {
                in_codespace = false;
            } else if (t.is_hex) {
                pair.push_back(t.hex);
                if (pair.size() == 2) add_range(pair[0], pair[1]);
                if (pair.size() == 2) pair.clear();
            }
            return true;
        }
        if (t.word == "begincodespacerange") {
            in_codespace = true;
            pair.clear();
            return true;
        }
        if (t.literal || (t.word.starts_with('/') && !key.empty())) {
            const std::string value(t.literal ? t.word : t.word.substr(1));
            if (key == "/Registry") registry = value;
            if (key == "/Ordering") ordering = value;
            if (key == "/CMapName") name = value;
            key = {};
            return true;
        }
        if (t.word == "/Registry" || t.word == "/Ordering" || t.word == "/CMapName") {
            key = t.word;
            return true;
        }
        key = {};
        if (t.word.starts_with('/')) {
            last_name = t.word.substr(1);
            return true;
        }
        if (t.word == "usecmap") {
            uses = std::string(last_name);
            return true;
        }
        return false;
    }

    void add_range(std::string_view lo, std::string_view hi) {
        if (lo.size() != hi.size() || lo.size() < 2 || lo.size() > 8 || lo.size() % 2 != 0 || codespace.size() >= 256) return;
        const auto l = hex_to_bytes(lo), h = hex_to_bytes(hi);
        if (!l || !h) return;
        CodespaceRange r;
        r.bytes = static_cast<std::uint8_t>(l->size());
        for (std::size_t k = 0; k < l->size(); ++k) {
            r.low[k] = static_cast<std::uint8_t>((*l)[k]);
            r.high[k] = static_cast<std::uint8_t>((*h)[k]);
        }
        codespace.push_back(r);
    }

    std::string collection() const {
        if (registry.empty() || ordering.empty()) return {};
        return registry + "-" + ordering;
    }
};

// A name of the system's data: a single file name, nothing a path could be made of.
bool is_safe_data_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

std::optional<std::string> read_data_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > MAX_DATA_FILE) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string data(static_cast<std::size_t>(size), '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return data;
}

// The text of a predefined CMap: in the folder of any collection.
std::optional<std::string> predefined_cmap_text(std::string_view name) {
    if (!is_safe_data_name(name)) return std::nullopt;
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator(std::filesystem::path(CMAP_FOLDER), ec)) {
        if (auto text = read_data_file(dir.path() / std::string(name))) return text;
    }
    return std::nullopt;
}

// Whole parsed maps, shared by every file the process reads. Names a file
// gives that the data do not hold are remembered only up to a bound.
template <class T>
struct DataCache {
    static constexpr std::size_t MAX_UNKNOWN = 256;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const T>, std::less<>> by_name;
    std::size_t unknown = 0;

    // Under the lock.
    std::shared_ptr<const T> keep(std::string_view name, std::shared_ptr<const T> value) {
        if (!value && unknown >= MAX_UNKNOWN) return value;
        auto [it, added] = by_name.try_emplace(std::string(name), std::move(value));
        if (added && !it->second) ++unknown;
        return it->second;
    }
};

std::shared_ptr<const CidCMap> parse_cid_cmap_at(std::string_view data, int depth);

std::shared_ptr<const CidCMap> predefined_cmap_at(std::string_view name, int depth) {
    static DataCache<CidCMap> cache;
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.by_name.find(name); it != cache.by_name.end()) return it->second;
    }
    std::shared_ptr<const CidCMap> map;
    if (depth <= MAX_USECMAP_DEPTH) {
        if (auto text = predefined_cmap_text(name)) map = parse_cid_cmap_at(*text, depth);
    }
    std::lock_guard lock(cache.mutex);
    return cache.keep(name, std::move(map));
}

std::shared_ptr<const CidCMap> parse_cid_cmap_at(std::string_view data, int depth) {
    auto map = std::make_shared<CidCMap>();
    CMapHeader header;
    enum class Mode { None, Chars, Ranges } mode = Mode::None;
    std::vector<std::string> hexes;
    std::size_t pos = 0;
    while (auto t = next_cmap_token(data, pos)) {
        if (header.take(*t)) continue;
        if (t->is_hex) {
            if (mode != Mode::None) hexes.push_back(std::move(t->hex));
            continue;
        }
        if (t->word == "begincidchar") {
            mode = Mode::Chars;
        } else if (t->word == "begincidrange") {
            mode = Mode::Ranges;
        } else if (t->word.starts_with("end")) {
            mode = Mode::None;
        } else if (mode != Mode::None && !t->literal) {
            // The CID that ends an entry.
            const auto cid = parse_u32(t->word);
            const std::size_t need = mode == Mode::Chars ? 1 : 2;
            if (cid && hexes.size() == need && map->ranges.size() < MAX_CID_RANGES) {
                const auto lo = parse_hex_u32(hexes[0]);
                const auto hi = parse_hex_u32(hexes[need - 1]);
                if (lo && hi && *lo <= *hi) map->ranges.push_back({code_bytes(hexes[0]), *lo, *hi, *cid});
            }
            hexes.clear();
        }
    }
    map->codespace = std::move(header.codespace);
    map->collection = header.collection();
    std::sort(map->ranges.begin(), map->ranges.end(),
              [](const auto& a, const auto& b) { return std::tie(a.bytes, a.low) < std::tie(b.bytes, b.low); });
    if (!header.uses.empty() && header.uses != header.name) {
        map->base = predefined_cmap_at(header.uses, depth + 1);
        if (map->base) {
            if (map->codespace.empty()) map->codespace = map->base->codespace;
            if (map->collection.empty()) map->collection = map->base->collection;
        }
    }
    return map;
}

// The UTF-16 units of a destination's hexadecimal digits; none when odd or empty.
std::optional<std::u16string> utf16_units(std::string_view hex) {
    const auto bytes = hex_to_bytes(hex);
    if (!bytes || bytes->empty() || bytes->size() % 2 != 0) return std::nullopt;
    std::u16string units;
    for (std::size_t k = 0; k + 1 < bytes->size(); k += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[k]) << 8 |
                                              static_cast<unsigned char>((*bytes)[k + 1])));
    }
    return units;
}

// Letters of one glyph (a ligature's) written low byte first, as a
// re-distiller writes them (<66006900> for "fi", which read high byte first
// are two ideographs no glyph draws together): the letters; none otherwise.
// The same writer gives a ligature of three letters two units, the first
// letter's and one that adds up the other two (<6600D200>: "f", then "f" +
// "l"): that sum is one of the three-letter ligatures' ends, ffi's or ffl's.
std::optional<std::string> letters_low_byte_first(std::u16string_view units) {
    if (units.size() < 2) return std::nullopt;
    auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    std::string out;
    for (char16_t u : units) {
        const auto c = static_cast<char>(u >> 8);
        if ((u & 0xFF) == 0 && units.size() == 2 && out == "f") {
            const unsigned sum = u >> 8;
            if (sum == 'f' + 'i' || sum == 'f' + 'l') {
                out += "f";
                out.push_back(static_cast<char>(sum - 'f'));
                return out;
            }
        }
        if ((u & 0xFF) != 0 || !is_letter(c)) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

// UTF-16 units as UTF-8, where the writer may have broken a surrogate pair:
// a re-distiller writes a character past the first plane with a second unit
// that lost two of its bits (<D8353565>), which is no low surrogate and
// leaves four characters it might have been: the glyph's pair reads as one
// replacement character. None when a surrogate stands alone.
std::optional<std::string> units_text(std::u16string_view units) {
    auto high = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
    auto low = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    std::string out;
    for (std::size_t k = 0; k < units.size(); ++k) {
        const char16_t u = units[k];
        if (high(u) && k + 1 < units.size()) {
            const char16_t v = units[++k];
            out += to_utf8(low(v) ? 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00) : U'\uFFFD');
        } else if (high(u) || low(u)) {
            return std::nullopt;
        } else {
            out += to_utf8(static_cast<char32_t>(u));
        }
    }
    return out;
}

// A bfchar's or an array's destination as text; "<>" is no text.
std::optional<std::string> destination_text(std::string_view hex) {
    if (hex.empty()) return std::string();
    if (auto units = utf16_units(hex)) {
        if (auto letters = letters_low_byte_first(*units)) return letters;
        return units_text(*units);
    }
    return hex_to_text(hex);
}

// A text with the noncharacters a writer gives the glyph of no character
// (U+FFFF for a font's .notdef) as the replacement character: they are no
// text, and no document may hold them.
void replace_noncharacters(std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = next_char(text, pos);
        if (U_IS_UNICODE_NONCHAR(c)) {
            text.replace(at, pos - at, to_utf8(U'\uFFFD'));
            pos = at + 3;
        }
    }
}

bool in_fold_range(char32_t c) { return (c >= 0xFB00 && c <= 0xFB06) || is_ideograph_form(c); }

// A shaper that gives a whole run's text to one glyph may give the same
// run's text, or its text with more after it, to another glyph drawn in that
// run as well: a run's text that another code's text begins with says again
// what that one says, and reads as no text. Run texts sorted, a text that
// another begins with stands right before one that does.
void drop_repeated_runs(ToUnicodeMap& map) {
    std::vector<std::pair<std::string_view, std::uint32_t>> runs;
    for (const auto& [code, text] : map) {
        std::size_t chars = 0;
        for (std::size_t k = 0; k < text.size() && chars < RUN_TEXT_CHARS; ++k) {
            chars += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
        }
        if (chars >= RUN_TEXT_CHARS) runs.emplace_back(text, code);
    }
    std::sort(runs.begin(), runs.end());
    std::vector<std::uint32_t> repeated;
    for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
        if (runs[k + 1].first.starts_with(runs[k].first)) repeated.push_back(runs[k].second);
    }
    for (std::uint32_t code : repeated) map[code].clear();
}

}  // namespace

std::vector<CharCode> split_codes(std::string_view bytes, std::span<const CodespaceRange> ranges, std::uint8_t fallback) {
    std::vector<CharCode> out;
    fallback = std::clamp<std::uint8_t>(fallback, 1, 4);
    auto holds = [&](const CodespaceRange& r, std::size_t at, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            const auto b = static_cast<unsigned char>(bytes[at + k]);
            if (b < r.low[k] || b > r.high[k]) return false;
        }
        return true;
    };
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t length = 0;
        for (std::size_t n = 1; n <= 4 && at + n <= bytes.size() && length == 0; ++n) {
            for (const CodespaceRange& r : ranges) {
                if (r.bytes == n && holds(r, at, n)) {
                    length = n;
                    break;
                }
            }
        }
        if (length == 0 && !ranges.empty()) {
            std::size_t first_match = 5, shortest = 5;
            for (const CodespaceRange& r : ranges) {
                shortest = std::min<std::size_t>(shortest, r.bytes);
                if (holds(r, at, 1)) first_match = std::min<std::size_t>(first_match, r.bytes);
            }
            length = first_match <= 4 ? first_match : shortest;
        }
        if (length == 0) length = fallback;
        if (at + length > bytes.size()) break;
        CharCode c;
        c.bytes = static_cast<std::uint8_t>(length);
        for (std::size_t k = 0; k < length; ++k) c.code = c.code << 8 | static_cast<unsigned char>(bytes[at + k]);
        out.push_back(c);
        at += length;
    }
    return out;
}

ToUnicodeMap parse_tounicode_cmap(std::string_view data, std::size_t& budget) {
    ToUnicodeMap map;
    CMapHeader header;
    enum class Mode { None, Chars, Ranges } mode = Mode::None;
    std::vector<CMapToken> entry;  // the tokens of the entry being read
    bool in_array = false;
    auto store = [&](std::uint64_t code, std::optional<std::string> text) {
        if (budget == 0 || code > 0xFFFFFFFFull || !text) return;
        if (text->empty()) {
            ++map.to_nothing;
            return;
        }
        replace_noncharacters(*text);
        map[static_cast<std::uint32_t>(code)] = std::move(*text);
        --budget;
    };
    std::size_t pos = 0;
    while (budget > 0) {
        auto t = next_cmap_token(data, pos);
        if (!t) break;
        if (mode == Mode::None && header.take(*t)) continue;
        if (is_operator(*t)) {
            if (t->word == "beginbfchar") mode = Mode::Chars;
            else if (t->word == "beginbfrange") mode = Mode::Ranges;
            else if (t->word == "endbfchar" || t->word == "endbfrange") mode = Mode::None;
            else if (!in_array && mode == Mode::Chars && entry.size() == 1) entry.clear();  // a name as destination
            if (mode == Mode::None || t->word.starts_with("begin")) {
                entry.clear();
                in_array = false;
            }
            continue;
        }
        if (mode == Mode::None || t->literal) continue;
        if (mode == Mode::Chars) {
            if (!t->is_hex) continue;
            entry.push_back(std::move(*t));
            if (entry.size() < 2) continue;
            if (entry[1].hex.size() <= MAX_CODE_DESTINATION_HEX) {
                if (auto code = parse_hex_u32(entry[0].hex)) store(*code, destination_text(entry[1].hex));
            }
            entry.clear();
            continue;
        }
        // A range: low, high, then a first destination or an array of one text per code.
        if (t->word == "[") {
            in_array = entry.size() == 2;
            if (!in_array) entry.clear();
            continue;
        }
        if (t->word == "]") {
            if (in_array) {
                auto lo = parse_hex_u32(entry[0].hex);
                auto hi = parse_hex_u32(entry[1].hex);
                for (std::size_t k = 2; lo && hi && k < entry.size() && *lo + (k - 2) <= *hi; ++k) {
                    if (k - 2 >= MAX_RANGE_CODES || entry[k].hex.size() > MAX_CODE_DESTINATION_HEX) break;
                    store(*lo + (k - 2), destination_text(entry[k].hex));
                }
            }
            entry.clear();
            in_array = false;
            continue;
        }
        entry.push_back(std::move(*t));
        if (in_array || entry.size() < 3) continue;
        auto lo = parse_hex_u32(entry[0].hex);
        auto hi = parse_hex_u32(entry[1].hex);
        const std::string first = std::move(entry[2].hex);
        entry.clear();
        if (!lo || !hi || first.size() > MAX_DESTINATION_HEX) continue;
        const std::uint32_t span = *hi < *lo ? 0 : *hi - *lo;
        const std::uint64_t count = std::min<std::uint32_t>(span, MAX_RANGE_CODES - 1) + 1ull;
        if (first.size() <= 2) {
            // One byte: counts up as a character of its own (some writers give a byte).
            const auto b = parse_hex_u32(first);
            for (std::uint64_t k = 0; b && k < count && *b + k < 0x80; ++k) store(*lo + k, to_utf8(static_cast<char32_t>(*b + k)));
            continue;
        }
        // One or more UTF-16 characters; only the last unit counts up, so a
        // surrogate pair goes on within its plane and a ligature's range is
        // its one code.
        auto units = utf16_units(first);
        if (!units) continue;
        if (auto letters = letters_low_byte_first(*units); letters && span == 0) {
            store(*lo, std::move(letters));
            continue;
        }
        const char16_t last = units->back();
        for (std::uint64_t k = 0; k < count && budget > 0; ++k) {
            if (last + k > 0xFFFF) break;
            units->back() = static_cast<char16_t>(last + k);
            store(*lo + k, units_text(*units));
        }
    }
    drop_repeated_runs(map);
    map.codespace = std::move(header.codespace);
    map.name = std::move(header.name);
    map.uses = std::move(header.uses);
    return map;
}

std::optional<std::uint32_t> CidCMap::cid(CharCode code) const {
    for (const CidCMap* m = this; m; m = m->base.get()) {
        auto it = std::upper_bound(m->ranges.begin(), m->ranges.end(), code, [](CharCode c, const Range& r) {
            return std::tie(c.bytes, c.code) < std::tie(r.bytes, r.low);
        });
        // Ranges of one map may overlap (a single code over a range): the
        // latest start at or before the code that holds it.
        for (int tries = 0; tries < 8 && it != m->ranges.begin(); ++tries) {
            --it;
            if (it->bytes != code.bytes) break;
            if (code.code <= it->high) return it->cid + (code.code - it->low);
        }
    }
    return std::nullopt;
}

std::shared_ptr<const CidCMap> parse_cid_cmap(std::string_view data) { return parse_cid_cmap_at(data, 0); }

std::shared_ptr<const CidCMap> predefined_cmap(std::string_view name) { return predefined_cmap_at(name, 0); }

std::shared_ptr<const ToUnicodeMap> predefined_tounicode(std::string_view name) {
    static DataCache<ToUnicodeMap> cache;
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.by_name.find(name); it != cache.by_name.end()) return it->second;
    std::shared_ptr<const ToUnicodeMap> map;
    if (auto text = predefined_cmap_text(name)) {
        std::size_t budget = MAX_CMAP_CODES;
        map = std::make_shared<const ToUnicodeMap>(parse_tounicode_cmap(*text, budget));
    }
    return cache.keep(name, std::move(map));
}

std::shared_ptr<const CollectionUnicode> collection_unicode(std::string_view collection) {
    static DataCache<CollectionUnicode> cache;
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.by_name.find(collection); it != cache.by_name.end()) return it->second;
    std::shared_ptr<const CollectionUnicode> table;
    if (is_safe_data_name(collection)) {
        if (auto text = read_data_file(std::filesystem::path(CID_TO_UNICODE_FOLDER) / std::string(collection))) {
            // One line per CID: the hexadecimal value of its character.
            auto cids = std::make_shared<CollectionUnicode>();
            for (std::size_t at = 0; at < text->size() && cids->size() < MAX_COLLECTION_CIDS;) {
                std::size_t end = text->find('\n', at);
                if (end == std::string::npos) end = text->size();
                const auto v = parse_hex_u32(trim(std::string_view(*text).substr(at, end - at)));
                cids->push_back(v && *v <= 0x10FFFF && !(*v >= 0xD800 && *v <= 0xDFFF) ? static_cast<char32_t>(*v) : 0);
                at = end + 1;
            }
            table = std::move(cids);
        }
    }
    return cache.keep(collection, std::move(table));
}

namespace {

// The radicals' unified ideographs: NFKC leaves most of the supplement's as they are.
struct RadicalIdeograph {
    char32_t radical, ideograph;
};
constexpr RadicalIdeograph RADICAL_IDEOGRAPHS[] = {
#include "epub-core/src/import/pdf_cjk_radicals.inc"
};

char32_t radical_ideograph(char32_t c) {
    const auto* end = std::end(RADICAL_IDEOGRAPHS);
    const auto* it = std::lower_bound(std::begin(RADICAL_IDEOGRAPHS), end, c,
                                      [](const RadicalIdeograph& r, char32_t v) { return r.radical < v; });
    return it != end && it->radical == c ? it->ideograph : 0;
}

// The Kangxi radical DOOR is the one radical whose glyph stands for a
// different ideograph in each writing: fonts made for simplified Chinese draw
// it as 户, for Japanese as 戸, for traditional Chinese as 戶 (its Unicode
// decomposition). A font that maps its 户 glyph back to the first code point
// reaching it gives the radical, so the door meant is the one of the text it
// stands in: kana make it Japanese; more characters that traditional writing
// would change than the other way round make it simplified. The text read
// is what comes before the form and the string it stands in, so much at most:
// enough to tell the writing, and a page that shows many such forms in
// strings of their own is not read whole again for each.
constexpr char32_t KANGXI_DOOR = 0x2F3E;
constexpr std::size_t WRITING_WINDOW = 6000;  // bytes, about 2,000 ideographs

char32_t door_of_writing(const std::string& text, std::size_t from) {
    thread_local const std::unique_ptr<icu::Transliterator> to_traditional = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance("Hans-Hant", UTRANS_FORWARD, status));
        return U_FAILURE(status) ? nullptr : std::move(t);
    }();
    thread_local const std::unique_ptr<icu::Transliterator> to_simplified = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, status));
        return U_FAILURE(status) ? nullptr : std::move(t);
    }();
    icu::UnicodeString han;
    std::size_t start = from > WRITING_WINDOW ? from - WRITING_WINDOW : 0;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    for (std::size_t pos = start; pos < text.size();) {
        const char32_t c = next_char(text, pos);
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
        if (script == USCRIPT_HIRAGANA || (script == USCRIPT_KATAKANA && c != U'\u30FB' && c != U'\u30FC')) {
            return 0x6238;  // 戸
        }
        if (script == USCRIPT_HAN && !in_fold_range(c)) han.append(static_cast<UChar32>(c));
    }
    if (!to_traditional || !to_simplified || han.isEmpty()) return 0x6236;
    auto changed = [&](const icu::Transliterator& t) {
        icu::UnicodeString s = han;
        t.transliterate(s);
        std::size_t n = 0;
        for (int32_t i = 0; i < std::min(s.length(), han.length()); ++i) n += s.charAt(i) != han.charAt(i);
        return n;
    };
    return changed(*to_traditional) > changed(*to_simplified) ? 0x6237 : 0x6236;  // 户 : 戶
}

}  // namespace

bool is_ideograph_form(char32_t c) {
    return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

char32_t form_ideograph(char32_t c) {
    if (!is_ideograph_form(c)) return 0;
    if (const char32_t ideograph = radical_ideograph(c)) return ideograph;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    icu::UnicodeString folded;
    if (U_FAILURE(status) || !nfkc->getDecomposition(static_cast<UChar32>(c), folded) || folded.countChar32() != 1) return 0;
    return static_cast<char32_t>(folded.char32At(0));
}

void fold_presentation_forms(std::string& text, std::size_t from, const FormIdeographs* drawn_as) {
    std::size_t pos = from;
    bool any = false;
    while (pos < text.size() && !any) any = in_fold_range(next_char(text, pos));
    if (!any) return;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return;
    std::string out(text, 0, from);
    char32_t door = 0;
    for (pos = from; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = next_char(text, pos);
        if (!in_fold_range(c)) {
            out.append(text, start, pos - start);
            continue;
        }
        char32_t ideograph = 0;
        if (drawn_as) {
            if (auto it = drawn_as->find(c); it != drawn_as->end()) ideograph = it->second;
        }
        if (!ideograph && c == KANGXI_DOOR) {
            if (!door) door = door_of_writing(text, from);
            ideograph = door;
        }
        if (!ideograph) ideograph = form_ideograph(c);
        if (ideograph) {
            append_utf8(out, ideograph);
            continue;
        }
        icu::UnicodeString folded;
        if (nfkc->getDecomposition(static_cast<UChar32>(c), folded)) {
            std::string utf8;
            folded.toUTF8String(utf8);
            out += utf8;
        } else {
            out.append(text, start, pos - start);
        }
    }
    text = std::move(out);
}

char32_t spacing_accent_mark(std::string_view text) {
    static constexpr std::pair<char32_t, char32_t> MARKS[] = {
        {0x0060, 0x0300}, {0x00A8, 0x0308}, {0x00AF, 0x0304}, {0x00B4, 0x0301}, {0x00B8, 0x0327},
        {0x02C6, 0x0302}, {0x02C7, 0x030C}, {0x02D8, 0x0306}, {0x02D9, 0x0307}, {0x02DA, 0x030A},
        {0x02DB, 0x0328}, {0x02DC, 0x0303}, {0x02DD, 0x030B}};
    std::size_t pos = 0;
    const char32_t c = text.empty() ? 0 : next_char(text, pos);
    if (pos != text.size()) return 0;
    for (const auto& [accent, mark] : MARKS) {
        if (accent == c) return mark;
    }
    return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK ? c : 0;
}

void attach_mark(std::string& text, std::size_t at, char32_t mark) {
    std::size_t end = at;
    if (at >= text.size()) return;
    next_char(text, end);
    std::string cluster = text.substr(at, end - at);
    append_utf8(cluster, mark);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        const icu::UnicodeString composed = nfc->normalize(icu::UnicodeString::fromUTF8(cluster), status);
        if (U_SUCCESS(status)) {
            cluster.clear();
            composed.toUTF8String(cluster);
        }
    }
    text.replace(at, end - at, cluster);
}

}  // namespace kordo::core::pdf
