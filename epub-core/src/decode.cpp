#include "epub-core/src/decode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "epub-core/src/base/thread_pool.hpp"
#include "epub-core/src/base/unicode.hpp"

namespace kordo::core {

namespace {

using Kind = Encoding::Kind;

// The 40 encodings of the standard, in its order.
constexpr std::array<Encoding, 40> ENCODINGS = {{
    {"utf-8", Kind::Utf8, nullptr},
    {"ibm866", Kind::SingleByte, "ibm-866_P100-1995"},
    {"iso-8859-2", Kind::SingleByte, "iso-8859-2"},
    {"iso-8859-3", Kind::SingleByte, "iso-8859-3"},
    {"iso-8859-4", Kind::SingleByte, "iso-8859-4"},
    {"iso-8859-5", Kind::SingleByte, "iso-8859-5"},
    {"iso-8859-6", Kind::SingleByte, "iso-8859-6"},
    {"iso-8859-7", Kind::SingleByte, "iso-8859-7"},
    {"iso-8859-8", Kind::SingleByte, "iso-8859-8"},
    {"iso-8859-8-i", Kind::SingleByte, "iso-8859-8"},
    {"iso-8859-10", Kind::SingleByte, "iso-8859-10"},
    {"iso-8859-13", Kind::SingleByte, "iso-8859-13"},
    {"iso-8859-14", Kind::SingleByte, "iso-8859-14"},
    {"iso-8859-15", Kind::SingleByte, "iso-8859-15"},
    {"iso-8859-16", Kind::SingleByte, nullptr},  // not in the system's ICU data: built in
    {"koi8-r", Kind::SingleByte, "KOI8-R"},
    {"koi8-u", Kind::SingleByte, "KOI8-U"},
    {"macintosh", Kind::SingleByte, "macintosh"},
    {"windows-874", Kind::SingleByte, "windows-874"},
    {"windows-1250", Kind::SingleByte, "windows-1250"},
    {"windows-1251", Kind::SingleByte, "windows-1251"},
    {"windows-1252", Kind::SingleByte, "windows-1252"},
    {"windows-1253", Kind::SingleByte, "windows-1253"},
    {"windows-1254", Kind::SingleByte, "windows-1254"},
    {"windows-1255", Kind::SingleByte, "windows-1255"},
    {"windows-1256", Kind::SingleByte, "windows-1256"},
    {"windows-1257", Kind::SingleByte, "windows-1257"},
    {"windows-1258", Kind::SingleByte, "windows-1258"},
    {"x-mac-cyrillic", Kind::SingleByte, "x-mac-cyrillic"},
    {"gbk", Kind::Gb18030, "gb18030"},
    {"gb18030", Kind::Gb18030, "gb18030"},
    {"big5", Kind::Big5, "big5-hkscs"},
    {"euc-jp", Kind::EucJp, "EUC-JP"},
    {"iso-2022-jp", Kind::Iso2022Jp, "ISO-2022-JP"},
    {"shift_jis", Kind::ShiftJis, "windows-31j"},
    {"euc-kr", Kind::EucKr, "windows-949"},
    {"replacement", Kind::Replacement, nullptr},
    {"utf-16be", Kind::Utf16Be, nullptr},
    {"utf-16le", Kind::Utf16Le, nullptr},
    {"x-user-defined", Kind::XUserDefined, nullptr},
}};

struct LabelEntry {
    std::string_view label;
    std::string_view encoding;
};

// The standard's 228 labels.
constexpr LabelEntry LABELS[] = {
    {"unicode-1-1-utf-8", "utf-8"}, {"unicode11utf8", "utf-8"}, {"unicode20utf8", "utf-8"}, {"utf-8", "utf-8"},
    {"utf8", "utf-8"}, {"x-unicode20utf8", "utf-8"},
    {"866", "ibm866"}, {"cp866", "ibm866"}, {"csibm866", "ibm866"}, {"ibm866", "ibm866"},
    {"csisolatin2", "iso-8859-2"}, {"iso-8859-2", "iso-8859-2"}, {"iso-ir-101", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"}, {"iso88592", "iso-8859-2"}, {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"}, {"l2", "iso-8859-2"}, {"latin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"}, {"iso-8859-3", "iso-8859-3"}, {"iso-ir-109", "iso-8859-3"},
    {"iso8859-3", "iso-8859-3"}, {"iso88593", "iso-8859-3"}, {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"}, {"l3", "iso-8859-3"}, {"latin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"}, {"iso-8859-4", "iso-8859-4"}, {"iso-ir-110", "iso-8859-4"},
    {"iso8859-4", "iso-8859-4"}, {"iso88594", "iso-8859-4"}, {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"}, {"l4", "iso-8859-4"}, {"latin4", "iso-8859-4"},
    {"csisolatincyrillic", "iso-8859-5"}, {"cyrillic", "iso-8859-5"}, {"iso-8859-5", "iso-8859-5"},
    {"iso-ir-144", "iso-8859-5"}, {"iso8859-5", "iso-8859-5"}, {"iso88595", "iso-8859-5"},
    {"iso_8859-5", "iso-8859-5"}, {"iso_8859-5:1988", "iso-8859-5"},
    {"arabic", "iso-8859-6"}, {"asmo-708", "iso-8859-6"}, {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"}, {"csisolatinarabic", "iso-8859-6"}, {"ecma-114", "iso-8859-6"},
    {"iso-8859-6", "iso-8859-6"}, {"iso-8859-6-e", "iso-8859-6"}, {"iso-8859-6-i", "iso-8859-6"},
    {"iso-ir-127", "iso-8859-6"}, {"iso8859-6", "iso-8859-6"}, {"iso88596", "iso-8859-6"},
    {"iso_8859-6", "iso-8859-6"}, {"iso_8859-6:1987", "iso-8859-6"},
    {"csisolatingreek", "iso-8859-7"}, {"ecma-118", "iso-8859-7"}, {"elot_928", "iso-8859-7"},
    {"greek", "iso-8859-7"}, {"greek8", "iso-8859-7"}, {"iso-8859-7", "iso-8859-7"}, {"iso-ir-126", "iso-8859-7"},
    {"iso8859-7", "iso-8859-7"}, {"iso88597", "iso-8859-7"}, {"iso_8859-7", "iso-8859-7"},
    {"iso_8859-7:1987", "iso-8859-7"}, {"sun_eu_greek", "iso-8859-7"},
    {"csiso88598e", "iso-8859-8"}, {"csisolatinhebrew", "iso-8859-8"}, {"hebrew", "iso-8859-8"},
    {"iso-8859-8", "iso-8859-8"}, {"iso-8859-8-e", "iso-8859-8"}, {"iso-ir-138", "iso-8859-8"},
    {"iso8859-8", "iso-8859-8"}, {"iso88598", "iso-8859-8"}, {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"}, {"visual", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"}, {"iso-8859-8-i", "iso-8859-8-i"}, {"logical", "iso-8859-8-i"},
    {"csisolatin6", "iso-8859-10"}, {"iso-8859-10", "iso-8859-10"}, {"iso-ir-157", "iso-8859-10"},
    {"iso8859-10", "iso-8859-10"}, {"iso885910", "iso-8859-10"}, {"l6", "iso-8859-10"}, {"latin6", "iso-8859-10"},
    {"iso-8859-13", "iso-8859-13"}, {"iso8859-13", "iso-8859-13"}, {"iso885913", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"}, {"iso8859-14", "iso-8859-14"}, {"iso885914", "iso-8859-14"},
    {"csisolatin9", "iso-8859-15"}, {"iso-8859-15", "iso-8859-15"}, {"iso8859-15", "iso-8859-15"},
    {"iso885915", "iso-8859-15"}, {"iso_8859-15", "iso-8859-15"}, {"l9", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"cskoi8r", "koi8-r"}, {"koi", "koi8-r"}, {"koi8", "koi8-r"}, {"koi8-r", "koi8-r"}, {"koi8_r", "koi8-r"},
    {"koi8-ru", "koi8-u"}, {"koi8-u", "koi8-u"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "gbk"}, {"csgb2312", "gbk"}, {"csiso58gb231280", "gbk"}, {"gb2312", "gbk"}, {"gb_2312", "gbk"},
    {"gb_2312-80", "gbk"}, {"gbk", "gbk"}, {"iso-ir-58", "gbk"}, {"x-gbk", "gbk"},
    {"gb18030", "gb18030"},
    {"big5", "big5"}, {"big5-hkscs", "big5"}, {"cn-big5", "big5"}, {"csbig5", "big5"}, {"x-x-big5", "big5"},
    {"cseucpkdfmtjapanese", "euc-jp"}, {"euc-jp", "euc-jp"}, {"x-euc-jp", "euc-jp"},
    {"csiso2022jp", "iso-2022-jp"}, {"iso-2022-jp", "iso-2022-jp"},
    {"csshiftjis", "shift_jis"}, {"ms932", "shift_jis"}, {"ms_kanji", "shift_jis"}, {"shift-jis", "shift_jis"},
    {"shift_jis", "shift_jis"}, {"sjis", "shift_jis"}, {"windows-31j", "shift_jis"}, {"x-sjis", "shift_jis"},
    {"cseuckr", "euc-kr"}, {"csksc56011987", "euc-kr"}, {"euc-kr", "euc-kr"}, {"iso-ir-149", "euc-kr"},
    {"korean", "euc-kr"}, {"ks_c_5601-1987", "euc-kr"}, {"ks_c_5601-1989", "euc-kr"}, {"ksc5601", "euc-kr"},
    {"ksc_5601", "euc-kr"}, {"windows-949", "euc-kr"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "utf-16be"}, {"utf-16be", "utf-16be"},
    {"csunicode", "utf-16le"}, {"iso-10646-ucs-2", "utf-16le"}, {"ucs-2", "utf-16le"}, {"unicode", "utf-16le"},
    {"unicodefeff", "utf-16le"}, {"utf-16", "utf-16le"}, {"utf-16le", "utf-16le"},
    {"x-user-defined", "x-user-defined"},
};

const Encoding* encoding_by_name(std::string_view name) {
    for (const auto& e : ENCODINGS) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

std::size_t encoding_index(const Encoding& e) { return static_cast<std::size_t>(&e - ENCODINGS.data()); }

const std::unordered_map<std::string_view, const Encoding*>& label_map() {
    static const auto map = [] {
        std::unordered_map<std::string_view, const Encoding*> m;
        for (const auto& l : LABELS) m.emplace(l.label, encoding_by_name(l.encoding));
        return m;
    }();
    return map;
}

bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// ---------------------------------------------------------------------------
// Output

// Encodes scalar values to UTF-8 through a small local buffer.
class Utf8Sink {
public:
    explicit Utf8Sink(std::string& out) : out_(out) {}
    Utf8Sink(const Utf8Sink&) = delete;
    Utf8Sink& operator=(const Utf8Sink&) = delete;
    ~Utf8Sink() { flush(); }

    void ascii(unsigned char c) {
        if (n_ == sizeof buf_) flush();
        buf_[n_++] = static_cast<char>(c);
    }
    void put(char32_t c) {
        if (n_ + 4 > sizeof buf_) flush();
        char* p = buf_ + n_;
        if (c < 0x80) {
            p[0] = static_cast<char>(c);
            n_ += 1;
        } else if (c < 0x800) {
            p[0] = static_cast<char>(0xC0 | (c >> 6));
            p[1] = static_cast<char>(0x80 | (c & 0x3F));
            n_ += 2;
        } else if (c < 0x10000) {
            p[0] = static_cast<char>(0xE0 | (c >> 12));
            p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            p[2] = static_cast<char>(0x80 | (c & 0x3F));
            n_ += 3;
        } else {
            p[0] = static_cast<char>(0xF0 | (c >> 18));
            p[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            p[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            p[3] = static_cast<char>(0x80 | (c & 0x3F));
            n_ += 4;
        }
    }
    void error() {
        had_errors = true;
        put(REPLACEMENT_CHAR);
    }
    void bytes(std::string_view s) {
        flush();
        out_.append(s);
    }
    void flush() {
        out_.append(buf_, n_);
        n_ = 0;
    }

    bool had_errors = false;

private:
    std::string& out_;
    char buf_[4096];
    std::size_t n_ = 0;
};

inline unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The standard's UTF-8 decoder: one U+FFFD per maximal ill-formed subpart.
void decode_utf8(std::string_view s, std::string& out, bool& had_errors) {
    std::size_t valid = utf8_valid_up_to(s);
    if (valid == s.size()) {
        out.append(s);
        return;
    }
    out.reserve(out.size() + s.size() + s.size() / 8 + 4);
    out.append(s.substr(0, valid));
    Utf8Sink sink(out);
    std::size_t i = valid;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t len = utf8_sequence(s, i);
        if (len != 0) {
            // Copy the run of well-formed text in one go.
            std::size_t j = i + len;
            while (j < n) {
                std::size_t l = utf8_sequence(s, j);
                if (l == 0) break;
                j += l;
            }
            sink.bytes(s.substr(i, j - i));
            i = j;
            continue;
        }
        // Malformed: skip the lead and the continuation bytes that were in range.
        unsigned char b0 = byte_at(s, i);
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
        else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        ++i;
        for (std::size_t k = 0; k < need && i < n; ++k) {
            unsigned char b = byte_at(s, i);
            if (b < lo || b > hi) break;
            lo = 0x80;
            hi = 0xBF;
            ++i;
        }
        sink.error();
    }
    had_errors = true;
}

// ---------------------------------------------------------------------------
// UTF-16

void decode_utf16(std::string_view s, bool big_endian, std::string& out, bool& had_errors) {
    out.reserve(out.size() + s.size() + s.size() / 2);
    Utf8Sink sink(out);
    char16_t lead = 0;
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        char16_t u = big_endian ? static_cast<char16_t>((byte_at(s, i) << 8) | byte_at(s, i + 1))
                                : static_cast<char16_t>((byte_at(s, i + 1) << 8) | byte_at(s, i));
        if (lead != 0) {
            char16_t l = lead;
            lead = 0;
            if (u >= 0xDC00 && u <= 0xDFFF) {
                sink.put(0x10000 + ((static_cast<char32_t>(l) - 0xD800) << 10) + (u - 0xDC00));
                continue;
            }
            sink.error();  // the unit is read again below
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            lead = u;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            sink.error();
        } else {
            sink.put(u);
        }
    }
    if (lead != 0 || i < n) sink.error();
    sink.flush();
    had_errors = had_errors || sink.had_errors;
}

// ---------------------------------------------------------------------------
// ICU access

// Maps one complete byte sequence with ICU; empty when ICU has no mapping.
std::u32string icu_map(UConverter* cnv, const char* bytes, int len) {
    ucnv_reset(cnv);
    UChar buf[8];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(cnv, buf, 8, bytes, len, &err);
    std::u32string out;
    if (U_FAILURE(err)) return out;
    for (int32_t k = 0; k < n; ++k) {
        char32_t c = buf[k];
        if (c >= 0xD800 && c <= 0xDBFF && k + 1 < n && buf[k + 1] >= 0xDC00 && buf[k + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (buf[k + 1] - 0xDC00);
            ++k;
        }
        out.push_back(c);
    }
    return out;
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// A converter that stops at every unmapped or malformed sequence.
ConverterPtr open_strict(const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr cnv(ucnv_open(name, &err));
    if (U_FAILURE(err)) return nullptr;
    ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    return cnv;
}

bool is_private_use(char32_t c) { return c >= 0xE000 && c <= 0xF8FF; }

// ---------------------------------------------------------------------------
// Single-byte encodings: a table for 0x80..0xFF, 0 where a byte is an error.

using HighTable = std::array<char32_t, 128>;

constexpr std::array<char16_t, 96> ISO_8859_16_HIGH = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

HighTable build_single_byte(const Encoding& enc) {
    HighTable t{};
    if (enc.name == "iso-8859-16") {
        for (unsigned b = 0x80; b < 0xA0; ++b) t[b - 0x80] = b;
        for (unsigned b = 0xA0; b < 0x100; ++b) t[b - 0x80] = ISO_8859_16_HIGH[b - 0xA0];
        return t;
    }
    ConverterPtr cnv = open_strict(enc.icu_name);
    if (cnv) {
        for (unsigned b = 0x80; b < 0x100; ++b) {
            char in = static_cast<char>(b);
            std::u32string m = icu_map(cnv.get(), &in, 1);
            if (m.size() == 1) t[b - 0x80] = m[0];
        }
    }
    // Where the standard's tables differ from ICU's.
    bool windows = enc.name.starts_with("windows-");
    for (unsigned b = 0x80; b < 0x100; ++b) {
        char32_t& c = t[b - 0x80];
        if (windows && b < 0xA0 && c == 0) c = b;  // unassigned C1 bytes stay C1 controls
        if (windows && is_private_use(c)) c = 0;   // vendor additions the standard does not have
    }
    if (enc.name == "windows-1253") t[0xAA - 0x80] = 0;
    if (enc.name == "windows-1255") t[0xCA - 0x80] = 0x05BA;
    if (enc.name == "koi8-u") {
        t[0xAE - 0x80] = 0x045E;
        t[0xBE - 0x80] = 0x040E;
    }
    return t;
}

const HighTable& single_byte_table(const Encoding& enc) {
    static std::array<std::once_flag, ENCODINGS.size()> once;
    static std::array<HighTable, ENCODINGS.size()> tables;
    std::size_t i = encoding_index(enc);
    std::call_once(once[i], [&] { tables[i] = build_single_byte(enc); });
    return tables[i];
}

void decode_single_byte(const Encoding& enc, std::string_view s, std::string& out, bool& had_errors) {
    const HighTable& t = single_byte_table(enc);
    out.reserve(out.size() + s.size() + s.size() / 4);
    Utf8Sink sink(out);
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char b = byte_at(s, i);
        if (b < 0x80) {
            sink.ascii(b);
        } else if (char32_t c = t[b - 0x80]) {
            sink.put(c);
        } else {
            sink.error();
        }
    }
    sink.flush();
    had_errors = had_errors || sink.had_errors;
}

// ---------------------------------------------------------------------------
// Double-byte encodings: the standard's decoders over pointer tables that are
// filled from ICU once, then mended where the standard differs.

struct PointerTable {
    std::vector<char32_t> map;  // 0: no mapping
};

template <class BytesOf>
PointerTable build_pointer_table(const char* icu_name, std::size_t size, BytesOf bytes_of, bool drop_private_use) {
    PointerTable t;
    t.map.assign(size, 0);
    ConverterPtr cnv = open_strict(icu_name);
    if (!cnv) return t;
    for (std::size_t p = 0; p < size; ++p) {
        std::array<char, 2> b = bytes_of(p);
        std::u32string m = icu_map(cnv.get(), b.data(), 2);
        if (m.size() != 1) continue;
        if (drop_private_use && is_private_use(m[0])) continue;
        t.map[p] = m[0];
    }
    return t;
}

// gb18030 and gbk: lead 0x81..0xFE, trail 0x40..0x7E or 0x80..0xFE.
const PointerTable& gb18030_table() {
    static const PointerTable t = [] {
        auto bytes_of = [](std::size_t p) {
            std::size_t trail = p % 190;
            return std::array<char, 2>{static_cast<char>(0x81 + p / 190),
                                       static_cast<char>(trail < 0x3F ? trail + 0x40 : trail + 0x41)};
        };
        PointerTable pt = build_pointer_table("gb18030", 126 * 190, bytes_of, false);
        // GB18030-2022 moved these from private use to their standard characters.
        constexpr std::pair<std::uint16_t, char32_t> moved[] = {
            {0xA6D9, 0xFE10}, {0xA6DA, 0xFE12}, {0xA6DB, 0xFE11}, {0xA6DC, 0xFE13}, {0xA6DD, 0xFE14},
            {0xA6DE, 0xFE15}, {0xA6DF, 0xFE16}, {0xA6EC, 0xFE17}, {0xA6ED, 0xFE18}, {0xA6F3, 0xFE19},
            {0xFE59, 0x9FB4}, {0xFE61, 0x9FB5}, {0xFE66, 0x9FB6}, {0xFE67, 0x9FB7}, {0xFE6D, 0x9FB8},
            {0xFE7E, 0x9FB9}, {0xFE90, 0x9FBA}, {0xFEA0, 0x9FBB}};
        for (auto [code, c] : moved) {
            unsigned lead = code >> 8, trail = code & 0xFF;
            pt.map[(lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41)] = c;
        }
        return pt;
    }();
    return t;
}

// Big5: lead 0x81..0xFE, trail 0x40..0x7E or 0xA1..0xFE; the standard's index
// starts at lead 0x87.
const PointerTable& big5_table() {
    static const PointerTable t = [] {
        auto bytes_of = [](std::size_t p) {
            std::size_t trail = p % 157;
            return std::array<char, 2>{static_cast<char>(0x81 + p / 157),
                                       static_cast<char>(trail < 0x3F ? trail + 0x40 : trail + 0x62)};
        };
        PointerTable pt = build_pointer_table("big5-hkscs", 126 * 157, bytes_of, true);
        std::fill(pt.map.begin(), pt.map.begin() + (0x87 - 0x81) * 157, 0);
        return pt;
    }();
    return t;
}

// Shift_JIS: lead 0x81..0x9F or 0xE0..0xFC, trail 0x40..0x7E or 0x80..0xFC.
const PointerTable& shift_jis_table() {
    static const PointerTable t = [] {
        auto bytes_of = [](std::size_t p) {
            std::size_t row = p / 188, trail = p % 188;
            return std::array<char, 2>{static_cast<char>(row < 31 ? row + 0x81 : row + 0xC1),
                                       static_cast<char>(trail < 0x3F ? trail + 0x40 : trail + 0x41)};
        };
        PointerTable pt = build_pointer_table("windows-31j", 60 * 188, bytes_of, true);
        // The standard's user-defined area maps straight to private use.
        for (std::size_t p = 8836; p <= 10715; ++p) pt.map[p] = 0xE000 + (p - 8836);
        return pt;
    }();
    return t;
}

// EUC-KR (the UHC superset): lead 0x81..0xFE, trail 0x41..0xFE.
const PointerTable& euc_kr_table() {
    static const PointerTable t = [] {
        auto bytes_of = [](std::size_t p) {
            return std::array<char, 2>{static_cast<char>(0x81 + p / 190), static_cast<char>(0x41 + p % 190)};
        };
        return build_pointer_table("windows-949", 126 * 190, bytes_of, true);
    }();
    return t;
}

constexpr char32_t LEAD = 0xFFFFFFFF;
constexpr char32_t BAD = 0xFFFFFFFE;

// The frame the standard's double-byte decoders share. `single(b)` answers what
// a byte above 0x7F stands for alone: a code point, BAD, or LEAD when a trail
// byte must follow. `pair(s, i, sink)` decodes the sequence led at `i` (a trail
// byte exists) and answers the bytes it used, or 0 when the pair has no mapping:
// that is one error, and an ASCII trail byte is then read again.
template <class Single, class Pair>
void decode_double_byte(std::string_view s, std::string& out, bool& had_errors, Single single, Pair pair) {
    out.reserve(out.size() + s.size() + s.size() / 2);
    Utf8Sink sink(out);
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = byte_at(s, i);
        if (b < 0x80) {
            sink.ascii(b);
            ++i;
            continue;
        }
        char32_t c = single(b);
        if (c == BAD) {
            sink.error();
            ++i;
            continue;
        }
        if (c != LEAD) {
            sink.put(c);
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            sink.error();
            break;
        }
        if (std::size_t used = pair(s, i, sink)) {
            i += used;
            continue;
        }
        sink.error();
        i += byte_at(s, i + 1) < 0x80 ? 1 : 2;
    }
    sink.flush();
    had_errors = had_errors || sink.had_errors;
}

// Writes the mapped code point of `pointer` and answers 2, or answers 0.
inline std::size_t put_mapped(const std::vector<char32_t>& map, std::size_t pointer, Utf8Sink& sink) {
    if (pointer >= map.size() || map[pointer] == 0) return 0;
    sink.put(map[pointer]);
    return 2;
}

void decode_gb18030(std::string_view s, std::string& out, bool& had_errors) {
    const auto& map = gb18030_table().map;
    ConverterPtr four;  // four-byte sequences are rare: ICU maps them one by one
    auto single = [](unsigned char b) { return b == 0x80 ? char32_t{0x20AC} : b == 0xFF ? BAD : LEAD; };
    auto pair = [&](std::string_view in, std::size_t i, Utf8Sink& sink) -> std::size_t {
        const std::size_t n = in.size();
        unsigned char lead = byte_at(in, i), b1 = byte_at(in, i + 1);
        if (b1 >= 0x30 && b1 <= 0x39) {
            // Four-byte form: lead, digit, 0x81..0xFE, digit. Input that ends
            // inside it is one error.
            if (i + 2 >= n) {
                sink.error();
                return n - i;
            }
            unsigned char b2 = byte_at(in, i + 2);
            if (b2 < 0x81 || b2 > 0xFE) return 0;
            if (i + 3 >= n) {
                sink.error();
                return n - i;
            }
            unsigned char b3 = byte_at(in, i + 3);
            if (b3 < 0x30 || b3 > 0x39) return 0;
            if (!four) four = open_strict("gb18030");
            std::u32string m = four ? icu_map(four.get(), in.data() + i, 4) : std::u32string{};
            if (m.size() == 1) sink.put(m[0]);
            else sink.error();
            return 4;
        }
        if ((b1 >= 0x40 && b1 <= 0x7E) || (b1 >= 0x80 && b1 <= 0xFE)) {
            return put_mapped(map, (lead - 0x81) * 190 + b1 - (b1 < 0x7F ? 0x40 : 0x41), sink);
        }
        return 0;
    };
    decode_double_byte(s, out, had_errors, single, pair);
}

void decode_big5(std::string_view s, std::string& out, bool& had_errors) {
    const auto& map = big5_table().map;
    auto single = [](unsigned char b) { return b == 0x80 || b == 0xFF ? BAD : LEAD; };
    auto pair = [&](std::string_view in, std::size_t i, Utf8Sink& sink) -> std::size_t {
        unsigned char lead = byte_at(in, i), b1 = byte_at(in, i + 1);
        if (!((b1 >= 0x40 && b1 <= 0x7E) || (b1 >= 0xA1 && b1 <= 0xFE))) return 0;
        std::size_t pointer = (lead - 0x81) * 157 + b1 - (b1 < 0x7F ? 0x40 : 0x62);
        // Four pointers decode to a letter with a combining mark.
        char32_t base = pointer == 1133 || pointer == 1135 ? 0x00CA : pointer == 1164 || pointer == 1166 ? 0x00EA : 0;
        if (base != 0) {
            sink.put(base);
            sink.put(pointer == 1133 || pointer == 1164 ? 0x0304 : 0x030C);
            return 2;
        }
        return put_mapped(map, pointer, sink);
    };
    decode_double_byte(s, out, had_errors, single, pair);
}

void decode_shift_jis(std::string_view s, std::string& out, bool& had_errors) {
    const auto& map = shift_jis_table().map;
    auto single = [](unsigned char b) {
        if (b == 0x80) return char32_t{0x80};
        if (b >= 0xA1 && b <= 0xDF) return static_cast<char32_t>(0xFF61 - 0xA1 + b);  // half-width katakana
        return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? LEAD : BAD;
    };
    auto pair = [&](std::string_view in, std::size_t i, Utf8Sink& sink) -> std::size_t {
        unsigned char lead = byte_at(in, i), b1 = byte_at(in, i + 1);
        if (!((b1 >= 0x40 && b1 <= 0x7E) || (b1 >= 0x80 && b1 <= 0xFC))) return 0;
        return put_mapped(map, (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + b1 - (b1 < 0x7F ? 0x40 : 0x41), sink);
    };
    decode_double_byte(s, out, had_errors, single, pair);
}

void decode_euc_kr(std::string_view s, std::string& out, bool& had_errors) {
    const auto& map = euc_kr_table().map;
    auto single = [](unsigned char b) { return b == 0x80 || b == 0xFF ? BAD : LEAD; };
    auto pair = [&](std::string_view in, std::size_t i, Utf8Sink& sink) -> std::size_t {
        unsigned char lead = byte_at(in, i), b1 = byte_at(in, i + 1);
        if (b1 < 0x41 || b1 > 0xFE) return 0;
        return put_mapped(map, (lead - 0x81) * 190 + b1 - 0x41, sink);
    };
    decode_double_byte(s, out, had_errors, single, pair);
}

// ---------------------------------------------------------------------------
// Stateful Japanese encodings straight through ICU.

void to_u_replace(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                  UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;
    *static_cast<bool*>(const_cast<void*>(context)) = true;
    *err = U_ZERO_ERROR;
    UChar r = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &r, 1, 0, err);
}

void decode_with_icu(const char* name, std::string_view s, std::string& out, bool& had_errors) {
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr cnv(ucnv_open(name, &err));
    if (U_FAILURE(err)) {
        // Should not happen; keep the text readable rather than lose it.
        bool dummy = false;
        decode_utf8(s, out, dummy);
        had_errors = true;
        return;
    }
    bool errors = false;
    ucnv_setToUCallBack(cnv.get(), to_u_replace, &errors, nullptr, nullptr, &err);
    out.reserve(out.size() + s.size() + s.size() / 2);
    Utf8Sink sink(out);
    const char* src = s.data();
    const char* end = s.data() + s.size();
    std::array<UChar, 4096> buf;
    char16_t lead = 0;
    for (;;) {
        UChar* target = buf.data();
        err = U_ZERO_ERROR;
        ucnv_toUnicode(cnv.get(), &target, buf.data() + buf.size(), &src, end, nullptr, true, &err);
        for (UChar* p = buf.data(); p < target; ++p) {
            char16_t u = *p;
            if (lead) {
                if (u >= 0xDC00 && u <= 0xDFFF) {
                    sink.put(0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (u - 0xDC00));
                    lead = 0;
                    continue;
                }
                sink.error();
                lead = 0;
            }
            if (u >= 0xD800 && u <= 0xDBFF) lead = u;
            else sink.put(u);
        }
        if (err != U_BUFFER_OVERFLOW_ERROR) break;
    }
    if (lead) sink.error();
    sink.flush();
    had_errors = had_errors || errors || sink.had_errors;
}

void decode_x_user_defined(std::string_view s, std::string& out) {
    out.reserve(out.size() + s.size() + s.size() / 2);
    Utf8Sink sink(out);
    for (char ch : s) {
        unsigned char b = static_cast<unsigned char>(ch);
        if (b < 0x80) sink.ascii(b);
        else sink.put(0xF780 + b - 0x80);
    }
}

// Decodes without looking for a byte-order mark.
void decode_without_bom(const Encoding& enc, std::string_view s, std::string& out, bool& had_errors) {
    switch (enc.kind) {
        case Kind::Utf8: decode_utf8(s, out, had_errors); break;
        case Kind::Utf16Le: decode_utf16(s, false, out, had_errors); break;
        case Kind::Utf16Be: decode_utf16(s, true, out, had_errors); break;
        case Kind::SingleByte: decode_single_byte(enc, s, out, had_errors); break;
        case Kind::Gb18030: decode_gb18030(s, out, had_errors); break;
        case Kind::Big5: decode_big5(s, out, had_errors); break;
        case Kind::ShiftJis: decode_shift_jis(s, out, had_errors); break;
        case Kind::EucKr: decode_euc_kr(s, out, had_errors); break;
        case Kind::EucJp:
        case Kind::Iso2022Jp: decode_with_icu(enc.icu_name, s, out, had_errors); break;
        case Kind::Replacement:
            if (!s.empty()) {
                append_utf8(out, REPLACEMENT_CHAR);
                had_errors = true;
            }
            break;
        case Kind::XUserDefined: decode_x_user_defined(s, out); break;
    }
}

// ---------------------------------------------------------------------------
// Detection

constexpr std::size_t DETECT_PREFIX = 65'536;

// Names the detector answers that are not labels of the standard.
constexpr LabelEntry DETECTOR_ALIASES[] = {
    {"uhc", "euc-kr"},
    {"mac-cyrillic", "x-mac-cyrillic"},
};

const Encoding* encoding_for_detector_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    for (const auto& a : DETECTOR_ALIASES) {
        if (a.label == lower) return encoding_by_name(a.encoding);
    }
    const Encoding* e = encoding_for_label(lower);
    // Seven-bit encodings the standard only knows as "replacement" are never a
    // useful answer for bytes that reached the detector.
    if (e && e->kind == Kind::Replacement) return nullptr;
    return e;
}

const Encoding& detect(std::string_view bytes) {
    std::string_view prefix = bytes.substr(0, DETECT_PREFIX);
    if (bytes.size() > DETECT_PREFIX) {
        // More input follows: a multi-byte character cut by the limit is not an error.
        std::size_t back = 0;
        while (back < 3 && back < prefix.size() && (byte_at(prefix, prefix.size() - 1 - back) & 0xC0) == 0x80) ++back;
        if (back < prefix.size()) {
            std::size_t lead_at = prefix.size() - 1 - back;
            unsigned char lead = byte_at(prefix, lead_at);
            std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (lead >= 0xC2 && lead <= 0xF4 && want > back + 1) prefix = prefix.substr(0, lead_at);
        }
    }
    std::string name;
    if (uchardet_t ud = uchardet_new()) {
        if (uchardet_handle_data(ud, prefix.data(), prefix.size()) == 0) {
            // The detector names its guess only once told that the data ends.
            uchardet_data_end(ud);
            if (const char* c = uchardet_get_charset(ud)) name = c;
        }
        uchardet_delete(ud);
    }
    const Encoding* e = encoding_for_detector_name(name);
    // UTF-8 is a fair answer only when the examined bytes are UTF-8; the
    // detector sometimes says so for bytes that are not (UTF-16 without a mark).
    if (e == &utf8_encoding() && utf8_valid_up_to(prefix) != prefix.size()) e = nullptr;
    return e ? *e : *encoding_by_name("windows-1252");
}

std::uint64_t utf8_char_count(std::string_view s) {
    std::uint64_t count = 0;
    for (char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

DecodedText finish(std::string text, const Encoding& enc, std::string label, float confidence, bool has_bom) {
    DecodedText d;
    d.text = std::move(text);
    d.encoding = std::string(enc.name);
    d.label = std::move(label);
    d.confidence = confidence;
    d.chars = utf8_char_count(d.text);
    d.has_bom = has_bom;
    d.is_traditional = is_traditional_chinese(d.text, d.encoding);
    return d;
}

// ---------------------------------------------------------------------------
// Traditional Chinese

constexpr std::string_view TRADITIONAL_CHARS =
    "這說會國來時個們學為過對經發開關實點體話頭長間門問動進種樣應產當現與給結義無書畫語認讓設記詞請誰變賣買貝質車輪軟輕載"
    "較輝輩輸轉辦農連道達遠適選還邊部都鄉重野金針銀銅錯錢錦鎮鏡閃閉閣閱防陰陳陸陽際隊階隨隱難雙雜離雲電需震霜露青靜非面音頁"
    "頂項順須預領題額風飛飯飲飾飽養餘館首馬駐駕驗驚髮鬆魚鮮鳥鳳麗麥麻黃黑點齊龍龜";
constexpr std::string_view SIMPLIFIED_CHARS =
    "这说会国来时个们学为过对经发开关实点体话头长间门问动进种样应产当现与给结义无书画语认让设记词请谁变买卖贝质车轮软轻载"
    "较辉辈输转办农连道达远适选还边部都乡重野金针银铜错钱锦镇镜闪闭阁阅防阴陈陆阳际队阶随隐难双杂离云电需震霜露青静非面音页"
    "顶项顺须预领题额风飞饭饮饰饱养余馆首马驻驾验惊发松鱼鲜鸟凤丽麦麻黄黑点齐龙龟";

constexpr char32_t CJK_FIRST = 0x4E00;
constexpr char32_t CJK_LAST = 0x9FFF;

struct CjkSet {
    std::vector<bool> bits = std::vector<bool>(CJK_LAST - CJK_FIRST + 1);
    explicit CjkSet(std::string_view chars) {
        for (std::size_t pos = 0; pos < chars.size();) bits[next_char(chars, pos) - CJK_FIRST] = true;
    }
    bool contains(char32_t c) const { return bits[c - CJK_FIRST]; }
};

}  // namespace

// ---------------------------------------------------------------------------

const Encoding* encoding_for_label(std::string_view label) {
    std::size_t b = 0, e = label.size();
    while (b < e && is_ascii_white_space(label[b])) ++b;
    while (e > b && is_ascii_white_space(label[e - 1])) --e;
    if (b == e) return nullptr;
    std::string lower = ascii_lower(label.substr(b, e - b));
    const auto& map = label_map();
    auto it = map.find(lower);
    return it == map.end() ? nullptr : it->second;
}

const Encoding& utf8_encoding() { return ENCODINGS[0]; }
const Encoding& utf16be_encoding() { return *encoding_by_name("utf-16be"); }
const Encoding& utf16le_encoding() { return *encoding_by_name("utf-16le"); }

DecodeOutput decode_bytes(const Encoding& encoding, std::string_view bytes) {
    DecodeOutput out;
    out.encoding = &encoding;
    std::string_view rest = bytes;
    if (rest.starts_with("\xEF\xBB\xBF")) {
        out.encoding = &utf8_encoding();
        rest.remove_prefix(3);
    } else if (rest.starts_with("\xFF\xFE")) {
        out.encoding = &utf16le_encoding();
        rest.remove_prefix(2);
    } else if (rest.starts_with("\xFE\xFF")) {
        out.encoding = &utf16be_encoding();
        rest.remove_prefix(2);
    }
    decode_without_bom(*out.encoding, rest, out.text, out.had_errors);
    return out;
}

namespace {

DecodedText decode_auto_unchecked(std::string_view bytes, bool& had_errors);

// UTF-16 without a byte-order mark (some Windows tools write it), told by its
// shape in the first 64 KiB: its code units read as text, without NULs,
// controls, private-use characters or unpaired surrogates, and some of them
// (line breaks, spaces, digits) have a zero high byte. Random bytes fail the
// first test, GBK, Big5 and UTF-8 text the second (they hold no zero byte).
// The zero high bytes must run through the whole window, not sit in one spot:
// a stray NUL in a UTF-8 text reads as one such unit among ASCII pairs that
// pass for ideographs.
// Answers how many units have a zero high byte, or 0 when it is no UTF-16.
std::size_t utf16_shape(std::string_view bytes, bool little_endian) {
    if (bytes.size() < 2 || bytes.size() % 2 != 0) return 0;
    const std::size_t units = std::min<std::size_t>(bytes.size(), DETECT_PREFIX) / 2;
    const auto unit = [&](std::size_t k) {
        const auto a = static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * k]));
        const auto b = static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * k + 1]));
        return little_endian ? (a | b << 8) : (a << 8 | b);
    };
    // Up to 16 stretches of at least 256 units; at least half of them must
    // hold a unit with a zero high byte (long Chinese paragraphs have a line
    // break every few hundred characters at most).
    const std::size_t blocks = std::clamp<std::size_t>(units / 256, 1, 16);
    const std::size_t block_units = (units + blocks - 1) / blocks;
    std::size_t zero_high = 0, bad = 0, covered = 0, last_block = units;  // no block yet
    for (std::size_t k = 0; k < units; ++k) {
        const char32_t u = unit(k);
        if (u < 0x100) {
            ++zero_high;
            if (k / block_units != last_block) {
                last_block = k / block_units;
                ++covered;
            }
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a low one next (a pair cut by the window is fine).
            if (k + 1 < units) {
                const char32_t next = unit(k + 1);
                if (next < 0xDC00 || next > 0xDFFF) ++bad;
                else ++k;
            }
            continue;
        }
        const bool control = (u < 0x20 && u != '\t' && u != '\n' && u != '\f' && u != '\r') || (u >= 0x7F && u <= 0x9F);
        const bool private_use = u >= 0xE000 && u <= 0xF8FF;
        const bool nonchar = (u >= 0xFDD0 && u <= 0xFDEF) || u >= 0xFFFE;
        if ((u >= 0xDC00 && u <= 0xDFFF) || control || private_use || nonchar) ++bad;
    }
    // A stray unit in a thousand is tolerated (a damaged file); random bytes give far more.
    return bad * 1000 <= units && covered * 2 >= blocks ? zero_high : 0;
}

// The first 64 KiB read as UTF-8: control characters other than line
// breaks and tabs, malformed bytes (and those of them that are only a
// character cut by the window's end), and valid multi-byte characters.
struct Utf8Tally {
    std::size_t size = 0;
    std::size_t controls = 0;
    std::size_t malformed = 0;
    std::size_t cut_at_end = 0;
    std::size_t multibyte = 0;
};

Utf8Tally tally_utf8(std::string_view bytes) {
    const std::string_view window = bytes.substr(0, DETECT_PREFIX);
    Utf8Tally t;
    t.size = window.size();
    for (std::size_t i = 0; i < window.size();) {
        const unsigned char b = byte_at(window, i);
        if (b < 0x80) {
            t.controls += b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r';
            ++i;
        } else if (const std::size_t len = utf8_sequence(window, i); len == 0) {
            ++t.malformed;
            t.cut_at_end += i + 4 > window.size() && window.size() != bytes.size();
            ++i;
        } else {
            ++t.multibyte;
            i += len;
        }
    }
    return t;
}

// Whether the bytes read as UTF-8 but for a few: malformed sequences, NULs
// and other control characters make up at most one byte in sixteen. UTF-16
// read so is NULs or controls in every other byte (ASCII, Cyrillic, Greek)
// or malformed throughout (ideographs).
bool nearly_utf8(const Utf8Tally& t) { return (t.controls + t.malformed) * 16 <= t.size; }

// Whether they are UTF-8 text with a few damaged bytes: many valid
// multi-byte characters and at most one malformed byte for every 10 of them
// (a damaged character leaves up to three). Legacy encodings give the
// opposite: GBK or Big5 ideographs and accented Latin letters are mostly
// malformed sequences when read as UTF-8, the few well-formed ones chance.
bool mostly_utf8(const Utf8Tally& t) {
    return t.multibyte >= 20 && t.multibyte >= 10 * (t.malformed - t.cut_at_end);
}

}  // namespace

namespace {

struct GarbageCount {
    std::uint64_t chars = 0;
    std::uint64_t bad = 0;
};

// The characters that start in [from, to) and those of them that no text holds.
GarbageCount count_garbage(std::string_view text, std::size_t from, std::size_t to) {
    GarbageCount n;
    std::size_t pos = from;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    while (pos < to) {
        if (plain_three_byte(bytes + pos, text.size() - pos)) {  // no such character is garbage
            ++n.chars;
            pos += 3;
            continue;
        }
        const char32_t c = next_char(text, pos);
        ++n.chars;
        const bool control = (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || (c >= 0x7F && c <= 0x9F);
        const bool nonchar = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
        if (control || nonchar || c == REPLACEMENT_CHAR) ++n.bad;
    }
    return n;
}

}  // namespace

float garbage_share(std::string_view text) {
    const auto stretches = text_stretches(text);
    std::vector<GarbageCount> counts(stretches.size());
    ThreadPool::global().for_each_index(
        stretches.size(),
        [&](std::size_t k) { counts[k] = count_garbage(text, stretches[k].first, stretches[k].second); },
        stretches.size());
    GarbageCount all;
    for (const GarbageCount& c : counts) {
        all.chars += c.chars;
        all.bad += c.bad;
    }
    return all.chars == 0 ? 0.0f : static_cast<float>(all.bad) / static_cast<float>(all.chars);
}

std::optional<std::string> decode_warning(const DecodedText& d) {
    const float share = d.garbage ? *d.garbage : garbage_share(d.text);
    // Where a part in another encoding begins says more than the share of
    // garbage it makes, unless it begins at the start.
    if (share >= GARBAGE_SHARE && (d.foreign.empty() || d.foreign.front().line == 1)) {
        return fmt::format("文件中约 {}% 的字符是控制字符或无法解码的字符，它很可能不是文本文件（或编码识别有误），"
                           "导入后会是一本乱码书。",
                           std::max(1, static_cast<int>(std::lround(share * 100))));
    }
    if (!d.foreign.empty()) {
        // Each part by the line it starts on and what it is in.
        const auto what = [&](const ForeignPart& p) {
            return p.encoding.empty() ? fmt::format("第 {} 行起有一段不是 {} 编码（可能混入了其他编码的文字）", p.line, d.label)
                                      : fmt::format("第 {} 行起有一段是 {} 编码", p.line, encoding_label(p.encoding));
        };
        if (d.foreign.size() == 1) {
            return fmt::format("文件从{}，与全文的 {} 不同，这一段导入后会是乱码或替换字符；请先把文件统一转换为一种编码再导入。",
                               what(d.foreign.front()), d.label);
        }
        std::vector<std::string> each;
        for (const ForeignPart& p : d.foreign) each.push_back(what(p));
        return fmt::format("文件中有 {} 段与全文的 {} 编码不同：{}；这些段落导入后会是乱码或替换字符，"
                           "请先把文件统一转换为一种编码再导入。",
                           d.foreign.size(), d.label, fmt::join(each, "，"));
    }
    if (d.confidence < LOW_CONFIDENCE) {
        return fmt::format("编码识别的把握很低（{}，置信度 {}%），导入后可能是乱码；请确认这是文本文件。", d.label,
                           static_cast<int>(std::lround(d.confidence * 100)));
    }
    return std::nullopt;
}

namespace {

// ---------------------------------------------------------------------------
// Parts in another encoding

// A file may change encoding part-way (two files joined, a chapter pasted
// from elsewhere) where detection, which sees only the start, cannot tell.
// Files change encoding at a line break, so each line is judged on its own:
// a line the chosen encoding reads badly and another reads cleanly is in that
// other one. A part is a run of such lines holding at least this many
// characters (a damaged line here and there is no part).
constexpr std::uint64_t PART_CHARS = 16;

bool is_legacy(const Encoding& e) {
    return e.kind != Kind::Utf8 && e.kind != Kind::Utf16Le && e.kind != Kind::Utf16Be;
}

bool multi_byte_legacy(const Encoding& e) {
    return e.kind == Kind::Gb18030 || e.kind == Kind::Big5 || e.kind == Kind::ShiftJis || e.kind == Kind::EucKr ||
           e.kind == Kind::EucJp;
}

// Whether a character is one that a wrong reading gives: U+FFFD where the
// bytes made no character, and in a legacy encoding the private-use
// characters of its user-defined areas (Big5 read as GBK is full of them).
bool unreadable_char(char32_t c, bool legacy) { return c == REPLACEMENT_CHAR || (legacy && is_private_use(c)); }

struct Doubtful {
    std::uint64_t chars = 0;      // that tell a wrong reading
    std::uint64_t non_ascii = 0;  // characters above U+007F
};

// Characters that tell a wrong reading: U+FFFD, control characters and
// noncharacters, in a legacy encoding private-use characters, and when
// `kana` half-width katakana (what EUC-JP read as Shift_JIS gives).
Doubtful doubtful_chars(std::string_view text, bool legacy, bool kana = false) {
    Doubtful n;
    for (std::size_t pos = 0; pos < text.size();) {
        if (byte_at(text, pos) < 0x80) {
            const unsigned char b = byte_at(text, pos++);
            n.chars += b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r';
            continue;
        }
        const char32_t c = next_char(text, pos);
        const bool control = c >= 0x7F && c <= 0x9F;
        const bool nonchar = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
        n.chars += control || nonchar || unreadable_char(c, legacy) || (kana && c >= 0xFF61 && c <= 0xFF9F);
        ++n.non_ascii;
    }
    return n;
}

// The encodings a part of a file may be in besides the file's own, in the
// order they are tried.
const std::array<const Encoding*, 6>& part_candidates() {
    static const std::array<const Encoding*, 6> all = {
        &ENCODINGS[0],           encoding_by_name("gb18030"), encoding_by_name("big5"),
        encoding_by_name("shift_jis"), encoding_by_name("euc-jp"), encoding_by_name("euc-kr"),
    };
    return all;
}

std::uint64_t line_at(std::string_view s, std::size_t offset) {
    return 1 + static_cast<std::uint64_t>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

bool same_family(const Encoding& a, const Encoding& b) {
    return &a == &b || (a.kind == Kind::Gb18030 && b.kind == Kind::Gb18030);
}

// Well-formed UTF-8 with at least `n` multi-byte characters: legacy
// double-byte text is that by chance about never.
bool utf8_with_characters(std::string_view line, std::size_t n) {
    if (utf8_valid_up_to(line) != line.size()) return false;
    std::size_t multi = 0;
    for (char c : line) multi += (static_cast<unsigned char>(c) & 0xC0) == 0xC0;
    return multi >= n;
}

// A stretch of a line in UTF-8 among bytes of a legacy encoding (a page
// joined on one line): well-formed UTF-8 holding at least this many
// characters of three or four bytes. Legacy double-byte text makes one such
// character by chance now and then, never a run of them.
constexpr std::size_t UTF8_RUN = 6;

// The characters of the line's UTF-8 stretches of at least UTF8_RUN wide characters.
std::uint64_t utf8_stretch_chars(std::string_view line) {
    std::uint64_t total = 0, wide = 0, chars = 0;
    const auto close = [&] {
        if (wide >= UTF8_RUN) total += chars;
        wide = chars = 0;
    };
    for (std::size_t i = 0; i < line.size();) {
        if (byte_at(line, i) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence(line, i);
        if (len == 0) {
            close();
            ++i;
            continue;
        }
        wide += len >= 3;
        ++chars;
        i += len;
    }
    close();
    return total;
}

// What a line with non-ASCII bytes is in: the file's encoding (null), another
// one, or none that reads it (`unreadable`).
struct LineVerdict {
    const Encoding* other = nullptr;
    bool unreadable = false;
    std::uint64_t chars = 0;  // its non-ASCII characters
};

LineVerdict judge_line(std::string_view bytes, std::string_view text, const Encoding& enc, std::string& scratch) {
    const bool legacy = is_legacy(enc);
    LineVerdict v;
    if (legacy && utf8_with_characters(bytes, 3)) {
        v.other = &utf8_encoding();
        v.chars = utf8_char_count(bytes);
        return v;
    }
    // A part in UTF-8 may begin and end inside a line, too.
    if (const std::uint64_t stretch = legacy ? utf8_stretch_chars(bytes) : 0) {
        v.other = &utf8_encoding();
        v.chars = stretch;
        return v;
    }
    const Doubtful home = doubtful_chars(text, legacy, true);
    v.chars = home.non_ascii;
    if (home.chars == 0) return v;
    // The other encoding of the file's own script first: a Japanese file
    // goes on in Japanese, and EUC-JP reads as cleanly in GBK as in itself.
    const Encoding* sibling = enc.kind == Kind::ShiftJis ? encoding_by_name("euc-jp")
                              : enc.kind == Kind::EucJp  ? encoding_by_name("shift_jis")
                              : enc.kind == Kind::Big5   ? encoding_by_name("gb18030")
                              : enc.kind == Kind::Gb18030 ? encoding_by_name("big5")
                                                          : nullptr;
    std::array<const Encoding*, 7> order{};
    order[0] = sibling;
    std::copy(part_candidates().begin(), part_candidates().end(), order.begin() + 1);
    for (const Encoding* other : order) {
        if (!other || same_family(*other, enc) || (other->kind == Kind::Utf8 && !legacy)) continue;
        scratch.clear();
        bool errors = false;
        decode_without_bom(*other, bytes, scratch, errors);
        const Doubtful there = doubtful_chars(scratch, is_legacy(*other), true);
        // Read cleanly there, and badly here: not one odd character.
        if (!errors && there.chars == 0 && there.non_ascii > 0 && home.chars * 8 >= home.non_ascii) {
            v.other = other;
            v.chars = there.non_ascii;
            return v;
        }
    }
    v.unreadable = home.chars * 4 >= home.non_ascii;
    return v;
}

// The whole file read in `enc` (`text`, with `had_errors` when any byte made
// no character): the parts of it that are in another encoding, each from the
// line it starts on. Texts that decoded as UTF-8 without an error need no
// look, so the common case costs nothing; in the others a line the file's
// encoding reads cleanly costs one pass over it.
std::vector<ForeignPart> foreign_parts(std::string_view bytes, std::string_view text, const Encoding& enc,
                                       bool had_errors) {
    std::vector<ForeignPart> parts;
    if (enc.kind == Kind::Utf16Le || enc.kind == Kind::Utf16Be || enc.kind == Kind::Iso2022Jp ||
        enc.kind == Kind::Replacement) {
        return parts;
    }
    if (!is_legacy(enc) && !had_errors) return parts;
    std::optional<ForeignPart> open;
    const Encoding* open_in = nullptr;
    std::uint64_t open_chars = 0;
    const auto close = [&] {
        if (open && open_chars >= PART_CHARS) parts.push_back(*open);
        open.reset();
    };
    std::string scratch;
    std::uint64_t line = 1;
    for (std::size_t b = 0, t = 0; b < bytes.size() && t <= text.size(); ++line) {
        // Every encoding here keeps line feeds as they are: line for line,
        // the bytes and the text agree.
        const std::size_t b_end = std::min(bytes.find('\n', b), bytes.size());
        const std::size_t t_end = std::min(text.find('\n', t), text.size());
        const std::string_view line_bytes = bytes.substr(b, b_end - b);
        const std::string_view line_text = text.substr(t, t_end - t);
        b = b_end + 1;
        t = t_end + 1;
        if (ascii_prefix(line_bytes, 0) == line_bytes.size()) continue;  // fits any part
        const LineVerdict v = judge_line(line_bytes, line_text, enc, scratch);
        if (!v.other && !v.unreadable) {
            close();
            continue;
        }
        if (!open || open_in != v.other) {
            close();
            open = ForeignPart{line, v.other == &utf8_encoding(), v.other ? std::string(v.other->name) : std::string()};
            open_in = v.other;
            open_chars = 0;
        }
        open_chars += v.chars;
    }
    close();
    return parts;
}

// What every reading of a whole file is checked for: its share of garbage
// (a text that is mostly control characters is no text, whatever encoding it
// passes as; a byte-order mark still settles the encoding, and the warning
// then speaks of the characters) and a part in another encoding.
void check_whole(std::string_view bytes, DecodedText& d, bool had_errors) {
    d.garbage = garbage_share(d.text);
    if (!d.has_bom && *d.garbage >= GARBAGE_SHARE) {
        d.confidence = std::min(d.confidence, std::max(0.0f, 1.0f - 2.0f * *d.garbage));
    }
    if (const Encoding* enc = encoding_by_name(d.encoding)) d.foreign = foreign_parts(bytes, d.text, *enc, had_errors);
}

bool same_decoder(const Encoding& a, std::string_view b_name) {
    const Encoding* b = encoding_by_name(b_name);
    return b && (b == &a || (a.kind == Kind::Gb18030 && b->kind == Kind::Gb18030));
}

// Whether the bytes are UTF-8 by their own evidence: all of them well formed
// with at least one multi-byte character, or UTF-8 but for a damaged byte or
// two. A page in a legacy encoding is neither.
bool utf8_by_evidence(std::string_view bytes) {
    if (ascii_prefix(bytes, 0) == bytes.size()) return false;
    return utf8_valid_up_to(bytes) == bytes.size() || mostly_utf8(tally_utf8(bytes));
}

}  // namespace

DecodedText decode_text_auto(std::string_view bytes) {
    bool had_errors = false;
    DecodedText d = decode_auto_unchecked(bytes, had_errors);
    check_whole(bytes, d, had_errors);
    // A file that begins in UTF-8 and goes on in a legacy encoding was taken
    // for the legacy one: it is read as UTF-8, so that its start comes in
    // right and the warning names where the rest begins.
    const std::size_t first = ascii_prefix(bytes, 0);
    const std::size_t first_line_end = std::min(bytes.find('\n', first), bytes.size());
    if (!d.foreign.empty() && d.foreign.front().utf8 && d.foreign.front().line == line_at(bytes, first) &&
        utf8_valid_up_to(bytes) >= first_line_end) {
        DecodeOutput out = decode_bytes(utf8_encoding(), bytes);
        d = finish(std::move(out.text), utf8_encoding(), "UTF-8", 0.8f, false);
        check_whole(bytes, d, out.had_errors);
    }
    return d;
}

namespace {

// Characters of `text` in [from, to] and of those in the lists of common
// Chinese characters.
struct Share {
    std::uint64_t in_range = 0;
    std::uint64_t common = 0;
    std::uint64_t non_ascii = 0;
};

Share share_of(std::string_view text, char32_t from, char32_t to) {
    static const CjkSet traditional(TRADITIONAL_CHARS);
    static const CjkSet simplified(SIMPLIFIED_CHARS);
    Share n;
    for (std::size_t pos = 0; pos < text.size();) {
        if (byte_at(text, pos) < 0x80) {
            ++pos;
            continue;
        }
        const char32_t c = next_char(text, pos);
        ++n.non_ascii;
        n.in_range += c >= from && c <= to;
        n.common += c >= CJK_FIRST && c <= CJK_LAST && (traditional.contains(c) || simplified.contains(c));
    }
    return n;
}

// At least this many double-byte characters make a reading worth trusting
// over what a page declares.
constexpr std::uint64_t EVIDENCE_CHARS = 8;

// Whether `detected`, a clean reading in a double-byte encoding of another
// family than the declared one, is what the bytes are. Over a single-byte
// declaration it is: those read any bytes, and double-byte text that reads
// cleanly is no accident. Over another double-byte family both readings may
// be clean (Shift_JIS, EUC-JP and EUC-KR text all read as GBK), so the
// reading must also show its language: kana for Japanese, Hangul for Korean,
// more of the common characters than the declared reading for Chinese.
bool detection_wins(const Encoding& declared, std::string_view declared_text, const Encoding& found,
                    std::string_view found_text) {
    if (!multi_byte_legacy(found) || same_family(found, declared) || declared.kind == Kind::Utf8 ||
        declared.kind == Kind::Utf16Le || declared.kind == Kind::Utf16Be) {
        return false;
    }
    const Doubtful d = doubtful_chars(found_text, true);
    if (d.chars * 100 > d.non_ascii || d.non_ascii < EVIDENCE_CHARS) return false;
    if (!multi_byte_legacy(declared)) return true;
    switch (found.kind) {
        case Kind::ShiftJis:
        case Kind::EucJp: {
            const Share kana = share_of(found_text, 0x3041, 0x30FF);
            return kana.in_range * 10 >= kana.non_ascii;
        }
        case Kind::EucKr: {
            const Share hangul = share_of(found_text, 0xAC00, 0xD7A3);
            return hangul.in_range * 10 >= hangul.non_ascii * 8;
        }
        default:
            return share_of(found_text, 0, 0).common > share_of(declared_text, 0, 0).common;
    }
}

}  // namespace

DecodedText decode_text_declared(std::string_view bytes, const Encoding* declared) {
    const bool bom = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
    if (!declared || bom || utf8_by_evidence(bytes)) return decode_text_auto(bytes);
    DecodeOutput out = decode_bytes(*declared, bytes);
    const bool legacy = is_legacy(*declared);
    const Doubtful doubtful = doubtful_chars(out.text, legacy);
    // Read cleanly: no byte left unread, and hardly a character that only a
    // wrong reading gives (a user-defined character here and there is fine).
    const bool clean = !out.had_errors && doubtful.chars * 100 <= doubtful.non_ascii;
    if (!clean || (legacy && doubtful.non_ascii > 0)) {
        DecodedText detected = decode_text_auto(bytes);
        const Encoding* found = encoding_by_name(detected.encoding);
        if (!clean) {
            if (same_decoder(*declared, detected.encoding)) return detected;
            if (doubtful_chars(detected.text, found && is_legacy(*found)).chars < doubtful.chars) return detected;
        } else if (found && detection_wins(*declared, out.text, *found, detected.text)) {
            // A declaration the bytes contradict: what they are wins.
            return detected;
        }
    }
    DecodedText d = finish(std::move(out.text), *declared, encoding_label(declared->name),
                           out.had_errors ? 0.45f : 1.0f, false);
    check_whole(bytes, d, out.had_errors);
    return d;
}

namespace {

// Whether KOI8 bytes hold letters that only KOI8-U has (є і ї ґ and their
// capitals) inside words, next to Cyrillic letters: KOI8-R has box-drawing
// characters there, which no word holds.
bool has_koi8u_letters(std::string_view bytes) {
    const auto ukrainian = [](unsigned char b) {
        switch (b) {
            case 0xA4: case 0xA6: case 0xA7: case 0xAD: case 0xB4: case 0xB6: case 0xB7: case 0xBD:
                return true;
            default:
                return false;
        }
    };
    const auto cyrillic = [](unsigned char b) { return b >= 0xC0; };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!ukrainian(byte_at(bytes, i))) continue;
        if ((i > 0 && cyrillic(byte_at(bytes, i - 1))) || (i + 1 < bytes.size() && cyrillic(byte_at(bytes, i + 1)))) {
            return true;
        }
    }
    return false;
}

// Whether a text read in windows-1252 reads as a Western language: its
// characters beyond ASCII are accented Latin letters, typographic quotes,
// dashes and the like, bar one in twenty, and its accented letters are a
// small share of its letters (a word's accent, not a word of them). Text of
// another encoding read so is runs of odd letters and signs.
bool reads_as_western(std::string_view text) {
    std::uint64_t ascii_letters = 0, accented = 0, typographic = 0, odd = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const unsigned char b = byte_at(text, pos);
        if (b < 0x80) {
            ascii_letters += (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
            ++pos;
            continue;
        }
        const char32_t c = next_char(text, pos);
        if ((c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7) || c == 0x152 || c == 0x153 || c == 0x160 ||
            c == 0x161 || c == 0x178 || c == 0x17D || c == 0x17E) {
            ++accented;
            continue;
        }
        switch (c) {
            case 0xA0: case 0xA1: case 0xA7: case 0xA9: case 0xAA: case 0xAB: case 0xAE: case 0xB0: case 0xB7:
            case 0xBA: case 0xBB: case 0xBF: case 0x2013: case 0x2014: case 0x2018: case 0x2019: case 0x201A:
            case 0x201C: case 0x201D: case 0x201E: case 0x2022: case 0x2026: case 0x20AC:
                ++typographic;
                break;
            default:
                ++odd;
        }
    }
    const std::uint64_t beyond = accented + typographic + odd;
    return beyond > 0 && odd * 20 <= beyond && accented * 5 <= ascii_letters;
}

DecodedText decode_auto_unchecked(std::string_view bytes, bool& had_errors) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        std::string text;
        decode_utf8(bytes.substr(3), text, had_errors);
        return finish(std::move(text), utf8_encoding(), "UTF-8（带 BOM）", 1.0f, true);
    }
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        const Encoding& enc = bytes[0] == '\xFF' ? utf16le_encoding() : utf16be_encoding();
        DecodeOutput d = decode_bytes(enc, bytes.substr(2));
        had_errors = d.had_errors;
        return finish(std::move(d.text), enc, encoding_label(enc.name), 1.0f, true);
    }
    // Text read in the wrong byte order turns its ASCII into ideographs: the
    // order that gives more units with a zero high byte is the file's.
    // Without a zero byte where the test looks there is no such unit.
    if (bytes.substr(0, DETECT_PREFIX).find('\0') != std::string_view::npos) {
        const std::size_t le = utf16_shape(bytes, true), be = utf16_shape(bytes, false);
        if ((le > 0 || be > 0) && !nearly_utf8(tally_utf8(bytes))) {
            const Encoding& enc = le >= be ? utf16le_encoding() : utf16be_encoding();
            DecodeOutput d = decode_bytes(enc, bytes);
            had_errors = d.had_errors;
            return finish(std::move(d.text), enc, encoding_label(enc.name), 0.8f, false);
        }
    }
    if (ascii_prefix(bytes, 0) == bytes.size()) {
        DecodedText d;
        d.text = std::string(bytes);
        d.encoding = "utf-8";
        d.label = "UTF-8";
        d.confidence = 1.0f;
        d.chars = bytes.size();
        return d;
    }
    if (utf8_valid_up_to(bytes) == bytes.size()) {
        return finish(std::string(bytes), utf8_encoding(), "UTF-8", 0.9f, false);
    }
    // A text that is UTF-8 but for a damaged byte or two is read as UTF-8,
    // with U+FFFD where the damage is, never as a legacy encoding's garbage.
    if (mostly_utf8(tally_utf8(bytes))) {
        DecodeOutput d = decode_bytes(utf8_encoding(), bytes);
        had_errors = d.had_errors;
        return finish(std::move(d.text), utf8_encoding(), "UTF-8", 0.8f, false);
    }
    const Encoding* guess = &detect(bytes);
    if (guess->name == "koi8-r" && has_koi8u_letters(bytes)) guess = encoding_by_name("koi8-u");
    DecodeOutput d = decode_bytes(*guess, bytes);
    had_errors = d.had_errors;
    // The detector's fallback is no finding, unless the text reads as a
    // Western language in it.
    const float confidence = guess->name != "windows-1252" || reads_as_western(d.text) ? 0.8f : 0.3f;
    return finish(std::move(d.text), *guess, encoding_label(guess->name), confidence, false);
}

}  // namespace

std::optional<DecodedText> decode_text_with_label(std::string_view bytes, std::string_view label) {
    const Encoding* enc = encoding_for_label(trim(label));
    if (!enc) return std::nullopt;
    std::string_view rest = bytes;
    bool has_bom = false;
    std::string_view own_bom = enc->kind == Kind::Utf8      ? "\xEF\xBB\xBF"
                               : enc->kind == Kind::Utf16Le ? "\xFF\xFE"
                               : enc->kind == Kind::Utf16Be ? "\xFE\xFF"
                                                            : "";
    if (!own_bom.empty() && rest.starts_with(own_bom)) {
        rest.remove_prefix(own_bom.size());
        has_bom = true;
    }
    DecodeOutput d = decode_bytes(*enc, rest);
    return finish(std::move(d.text), *enc, encoding_label(enc->name), d.had_errors ? 0.45f : 1.0f, has_bom);
}

std::string encoding_label(std::string_view name) {
    std::string lower = ascii_lower(name);
    if (lower == "gbk" || lower == "gb2312" || lower == "gb18030") return "GB18030 / GBK（简体中文）";
    if (lower == "big5") return "Big5（繁体中文）";
    if (lower == "utf-8") return "UTF-8";
    if (lower == "utf-16le") return "UTF-16 LE";
    if (lower == "utf-16be") return "UTF-16 BE";
    if (lower == "iso-8859-1") return "ISO-8859-1";
    if (lower == "windows-1252") return "Windows-1252（西欧）";
    return lower;
}

bool is_traditional_chinese(std::string_view text, std::string_view encoding) {
    if (equals_ignore_ascii_case(encoding, "big5")) return true;
    static const CjkSet traditional(TRADITIONAL_CHARS);
    static const CjkSet simplified(SIMPLIFIED_CHARS);
    std::uint32_t t = 0, s = 0, seen = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && seen < 4000) {
        unsigned char b = byte_at(text, i);
        // U+4E00..U+9FFF are the three-byte sequences led by E4..E9.
        if (b < 0xE4 || b > 0xE9) {
            ++i;
            continue;
        }
        std::size_t pos = i;
        char32_t c = next_char(text, pos);
        if (pos == i + 1) {
            ++i;
            continue;
        }
        i = pos;
        if (c < CJK_FIRST || c > CJK_LAST) continue;
        ++seen;
        if (traditional.contains(c)) ++t;
        else if (simplified.contains(c)) ++s;
    }
    return t > 4 && t > 2 * s;
}

}  // namespace kordo::core
