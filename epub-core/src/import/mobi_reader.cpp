#include "epub-core/src/import/mobi_reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <utility>

#include "epub-core/src/base/regex.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/decode.hpp"
#include "epub-core/src/html_entities.hpp"
#include "epub-core/src/import/author.hpp"
#include "epub-core/src/import/html_dom.hpp"
#include "epub-core/src/import/html_notes.hpp"
#include "epub-core/src/import/image_check.hpp"
#include "epub-core/src/import/mobi_index.hpp"
#include "epub-core/src/split.hpp"
#include "epub-core/src/text.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace {

constexpr std::string_view ERR_TOO_SMALL = "不是有效的 MOBI 文件（文件过小）";
constexpr std::string_view ERR_NOT_MOBI = "不是有效的 MOBI / PalmDOC 文件（缺少 BOOKMOBI 标识）";
constexpr std::string_view ERR_TABLE = "MOBI 记录表不完整或已损坏";
constexpr std::string_view ERR_RECORD0_SHORT = "MOBI 记录 0 长度不足";
constexpr std::string_view ERR_HUFFDIC =
    "暂不支持 HuffDIC 高压缩格式的 MOBI/AZW 文件，请先用 Calibre 转为 EPUB 或标准 MOBI";
constexpr std::string_view ERR_HEADER = "MOBI 头信息不完整";
constexpr std::string_view ERR_TEXT_TOO_LARGE = "MOBI 正文解压后超过 256 MiB，文件可能已损坏";

constexpr std::string_view WARN_COMPRESSION = "MOBI 头声明的压缩方式与正文不符，已按正文实际的压缩方式读取";
constexpr std::string_view WARN_GARBLED = "MOBI 正文无法按声明的方式解码，部分文字可能显示为乱码";
constexpr std::string_view WARN_CODE_PAGE = "MOBI 声明的文字编码（代码页 {}）无法识别，已自动判断编码，部分文字可能显示为乱码";
constexpr std::string_view WARN_CODE_PAGE_WRONG =
    "MOBI 声明的文字编码（代码页 {}）与正文不符，已自动判断编码，部分文字可能显示为乱码";
constexpr std::string_view ERR_COMPRESSION = "MOBI 头声明的压缩方式（{}）未知，不支持读取";

// The compression number of HuffDIC ("DH").
constexpr std::uint32_t HUFFDIC = 17480;

// Real books hold a few MiB of text; this only stops a crafted file from
// filling memory with back references.
constexpr std::size_t MAX_TEXT_BYTES = std::size_t{256} << 20;

constexpr std::size_t RECORD_TABLE = 78;

std::uint32_t be16(std::string_view b, std::size_t off) { return mobi_be16(b, off); }
std::uint32_t be32(std::string_view b, std::size_t off) { return mobi_be32(b, off); }

class PalmDb {
public:
    PalmDb(std::string_view file, std::size_t count) : file_(file), count_(count) {}

    std::size_t count() const { return count_; }

    // Record i, from its offset to the next record's (or the file's end).
    Result<std::string_view> record(std::size_t i) const {
        const std::uint64_t start = be32(file_, RECORD_TABLE + 8 * i);
        const std::uint64_t end = i + 1 < count_ ? be32(file_, RECORD_TABLE + 8 * (i + 1)) : file_.size();
        if (end < start || end > file_.size()) return fail(fmt::format("MOBI 记录 {} 偏移越界", i));
        return file_.substr(start, end - start);
    }

private:
    std::string_view file_;
    std::size_t count_;
};

struct MobiState {
    std::uint32_t compression = 0;
    std::uint32_t file_version = 0;
    std::optional<std::uint32_t> fdst;  // KF8: the record that divides text and stylesheets
    std::uint32_t code_page = 65001;
    std::optional<std::uint32_t> first_image;
    std::size_t first_text = 1;
    std::size_t last_text = 0;
    std::uint32_t extra_flags = 0;
    std::optional<std::uint32_t> cover_offset;
    std::string author;  // the first non-empty EXTH author
    ImportedMeta meta;
    // The name each picture a tag can call up is stored under, by the number
    // the tag gives it (recindex, or kindle:embed's base-32 digits): the
    // image record's place counted from the first, from 1.
    std::map<std::uint64_t, std::string> picture_names;
    // The first records of the contents (NCX) index and, in KF8, of the
    // fragment and skeleton indexes that place its entries.
    std::optional<std::uint32_t> ncx;
    std::optional<std::uint32_t> fragments;
    std::optional<std::uint32_t> skeletons;
};

// A field (or pair read together) that ends at byte `end` of record 0 is read
// only when the record and the header both reach it.
bool header_has(std::string_view rec0, std::uint32_t header_len, std::size_t end) {
    return rec0.size() >= end && std::uint64_t{header_len} + 16 >= end;
}

void apply_exth_record(MobiState& st, std::uint32_t type, std::string_view data) {
    auto text = [&] { return std::string(trim(decode_mobi_text(data, st.code_page))); };
    switch (type) {
        case 100:
            if (st.author.empty()) st.author = text();
            break;
        case 101: st.meta.publisher = text(); break;
        case 103: st.meta.description = text(); break;
        case 104: st.meta.isbn = text(); break;
        case 105: st.meta.subject = text(); break;
        case 106: st.meta.date = text(); break;
        case 109: st.meta.rights = text(); break;
        case 503: {
            std::string t = text();
            if (!is_blank(t)) st.meta.title = std::move(t);
            break;
        }
        case 201:
            if (data.size() >= 4) st.cover_offset = be32(data, 0);
            break;
        case 501:
        case 508:
            if (data.size() >= 4 && !st.cover_offset) st.cover_offset = 0;
            break;
        default: break;
    }
}

void read_exth(MobiState& st, std::string_view rec0, std::uint32_t h) {
    const std::uint64_t base = std::uint64_t{16} + h;
    if (rec0.size() < std::uint64_t{h} + 28 || rec0.substr(base, 4) != "EXTH") return;
    const std::uint64_t end = std::min<std::uint64_t>(base + be32(rec0, base + 4), rec0.size());
    std::uint64_t pos = base + 12;
    while (pos + 8 <= end) {
        const std::uint32_t type = be32(rec0, pos);
        const std::uint32_t size = be32(rec0, pos + 4);
        if (size < 8 || pos + size > end) break;
        apply_exth_record(st, type, rec0.substr(pos + 8, size - 8));
        pos += size;
    }
}

std::optional<std::string> read_mobi_header(MobiState& st, std::string_view rec0, std::size_t n) {
    const std::uint32_t h = be32(rec0, 20);
    if (rec0.size() < 16 + std::min<std::uint32_t>(h, 232)) return std::string(ERR_HEADER);
    st.code_page = be32(rec0, 28);
    if (header_has(rec0, h, 40)) st.file_version = be32(rec0, 36);
    if (header_has(rec0, h, 92)) {
        const std::uint64_t off = be32(rec0, 84);
        const std::uint64_t len = be32(rec0, 88);
        if (len != 0 && off + len <= rec0.size()) st.meta.title = decode_mobi_full_name(rec0.substr(off, len));
    }
    if (header_has(rec0, h, 112)) st.first_image = be32(rec0, 108);
    if (header_has(rec0, h, 196)) {
        const std::uint32_t first = be32(rec0, 188);
        const std::uint32_t last = be32(rec0, 192);
        if (st.file_version >= 8) st.fdst = last;
        if (1 <= first && first <= last && last < n) {
            st.first_text = first;
            st.last_text = last;
        }
    }
    if (header_has(rec0, h, 244)) st.extra_flags = be32(rec0, 240);
    const auto index_at = [&](std::size_t off) -> std::optional<std::uint32_t> {
        if (!header_has(rec0, h, off + 4) || be32(rec0, off) >= n) return std::nullopt;
        return be32(rec0, off);
    };
    st.ncx = index_at(244);
    if (st.file_version >= 8) {
        st.fragments = index_at(248);
        st.skeletons = index_at(252);
    }
    if (header_has(rec0, h, 132) && (be32(rec0, 128) & 0x40) != 0) read_exth(st, rec0, h);
    return std::nullopt;
}

// The last path component without its last extension, trimmed; "未命名书籍"
// when nothing usable is left.
std::string title_from_path(std::string_view path) {
    const auto sep = path.find_last_of("/\\");
    std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    name = trim(name);
    if (name.empty() || !is_valid_utf8(name)) return "未命名书籍";
    return std::string(name);
}

// A KF8 book keeps its stylesheets behind the text, in the same records; its
// FDST record gives where the text (the first flow) ends. Without a usable
// one the whole text is kept.
std::optional<std::uint64_t> kf8_text_end(const PalmDb& db, const MobiState& st) {
    if (!st.fdst || *st.fdst >= db.count()) return std::nullopt;
    auto rec = db.record(*st.fdst);
    if (!rec || rec->size() < 12 || rec->substr(0, 4) != "FDST") return std::nullopt;
    const std::uint64_t table = be32(*rec, 4);
    if (be32(*rec, 8) == 0 || table + 8 > rec->size()) return std::nullopt;
    return be32(*rec, table + 4);
}

// Bytes no book text holds: C0 controls other than tab, line and page breaks,
// and, in a book that says it is UTF-8, bytes of invalid sequences. Text read
// with the wrong decompression is full of them.
std::size_t garbage_bytes(std::string_view raw, std::uint32_t code_page) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') ++bad;
            ++i;
            continue;
        }
        const std::size_t at = i;
        next_char(raw, i);
        if (code_page == 65001 && i - at == 1) ++bad;
    }
    return bad;
}

bool looks_garbled(std::string_view raw, std::uint32_t code_page) {
    return garbage_bytes(raw, code_page) * 100 > raw.size();  // more than 1 %
}

struct RawText {
    std::string bytes;
    bool clean = true;  // no broken back reference, no garbage
};

// The text records decompressed as `compression` says, or none when they
// grow past the bound.
std::optional<RawText> text_records(const PalmDb& db, const MobiState& st, std::uint32_t compression,
                                    std::string& error) {
    std::string raw;
    std::size_t faults = 0;
    for (std::size_t i = st.first_text; i <= st.last_text; ++i) {
        auto rec = db.record(i);
        if (!rec) {
            error = std::move(rec.error());
            return std::nullopt;
        }
        const std::string_view body = strip_trailing_entries(*rec, st.extra_flags);
        if (compression == 2) {
            raw += palmdoc_decompress(body, &faults);
        } else {
            raw += body;
        }
        if (raw.size() > MAX_TEXT_BYTES) {
            error = std::string(ERR_TEXT_TOO_LARGE);
            return std::nullopt;
        }
    }
    if (auto end = kf8_text_end(db, st); end && *end < raw.size()) raw.resize(*end);
    const bool clean = faults == 0 && !looks_garbled(raw, st.code_page);
    return RawText{std::move(raw), clean};
}

bool all_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether text said to be in code page 1252 is: ASCII, or text that is not
// UTF-8 and that the detector does not take for an East Asian encoding. A
// book made by a tool that wrote UTF-8 or GBK under the default header would
// otherwise import as mojibake without a word.
bool reads_as_windows_1252(std::string_view raw) {
    if (all_ascii(raw)) return true;
    if (is_valid_utf8(raw)) return false;
    static constexpr std::array<std::string_view, 7> east_asian = {"gbk",    "gb18030", "big5",       "shift_jis",
                                                                   "euc-jp", "euc-kr",  "iso-2022-jp"};
    const std::string detected = decode_text_auto(raw).encoding;
    return std::find(east_asian.begin(), east_asian.end(), detected) == east_asian.end();
}

struct BookText {
    std::string text;
    bool same_offsets = false;  // every byte stands where the stored text has it
};

// The book's text. A header whose compression flag lies is found out by the
// text it gives: when the other way reads clean text, that one is taken. A
// text that stays garbled, or an unknown code page, is said in a warning.
Result<BookText> read_text(const PalmDb& db, const MobiState& st, std::vector<std::string>& warnings) {
    std::string error;
    auto raw = text_records(db, st, st.compression, error);
    if (!raw) return fail(std::move(error));
    if (!raw->clean) {
        auto other = text_records(db, st, st.compression == 2 ? 1 : 2, error);
        if (other && other->clean) {
            raw = std::move(other);
            warnings.emplace_back(WARN_COMPRESSION);
        } else {
            warnings.emplace_back(WARN_GARBLED);
        }
    }
    if (st.code_page != 1252 && st.code_page != 65001) warnings.push_back(fmt::format(WARN_CODE_PAGE, st.code_page));
    if (st.code_page == 1252 && !reads_as_windows_1252(raw->bytes)) {
        warnings.push_back(fmt::format(WARN_CODE_PAGE_WRONG, st.code_page));
        return BookText{decode_text_auto(raw->bytes).text, false};
    }
    const bool same = is_valid_utf8(raw->bytes) && (st.code_page == 65001 || all_ascii(raw->bytes));
    return BookText{decode_mobi_text(raw->bytes, st.code_page), same};
}

Result<bool> read_images(const PalmDb& db, MobiState& st, ImportedDocument& doc) {
    if (!st.first_image || *st.first_image >= db.count()) return false;
    const std::uint64_t cover_record =
        st.cover_offset ? std::uint64_t{*st.first_image} + *st.cover_offset : ~std::uint64_t{0};
    for (std::size_t r = *st.first_image; r < db.count(); ++r) {
        auto rec = db.record(r);
        if (!rec) return fail(std::move(rec.error()));
        // Records past the first picture also hold fonts and resources:
        // only one that starts like a picture and does not read as one is
        // worth a word.
        if (!sniff_image(*rec)) continue;
        auto kind = check_image(*rec);
        if (!kind) {
            doc.warnings.push_back(image_skipped(fmt::format("记录 {}", r), kind.error()));
            continue;
        }
        if (kind->ext == "avif" || kind->ext == "svg") {
            doc.warnings.push_back(image_skipped(fmt::format("记录 {}", r),
                                                 fmt::format("MOBI 文件不收 {} 图片", picture_format_name(kind->ext))));
            continue;
        }
        ImportedImage img;
        img.name = fmt::format("mobi-img-{:04}.{}", doc.images.size() + 1, kind->ext);
        img.mime = std::string(kind->mime);
        img.ext = std::string(kind->ext);
        img.bytes = std::string(*rec);
        img.checked = true;
        if (r == cover_record) doc.cover = doc.images.size();
        st.picture_names[r - *st.first_image + 1] = img.name;
        doc.images.push_back(std::move(img));
    }
    if (!doc.cover && st.cover_offset && !doc.images.empty()) doc.cover = 0;
    return true;
}

// A picture stands in a part's text as its stored name between these two
// private-use marks, so that it keeps its place among the lines until the
// chapter's paragraphs are written.
constexpr std::string_view PICTURE_OPEN = "\xEE\x80\x80";   // U+E000
constexpr std::string_view PICTURE_CLOSE = "\xEE\x80\x81";  // U+E001

// The number a KF8 picture link gives in base-32 digits (0-9, A-V).
std::uint64_t base32_number(std::string_view digits) {
    std::uint64_t v = 0;
    for (const char c : digits) {
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v * 32 + static_cast<std::uint64_t>(d);
    }
    return v;
}

// A picture's marker holds its stored name and, after this sign, the bytes
// of what it says in words (its alt text) in hexadecimal digits, which no
// reading of the text between markers changes.
constexpr char PICTURE_WORDS = ':';

std::string hex_bytes(std::string_view s) {
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string out;
    for (const char c : s) {
        out.push_back(DIGITS[static_cast<unsigned char>(c) >> 4]);
        out.push_back(DIGITS[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

std::string bytes_of_hex(std::string_view hex) {
    const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return out;
}

// What a picture says in words: the alt text its tag keeps, else the
// caption of the figure it stands in, else nothing.
std::string picture_words(std::string_view html, std::string_view lower, std::size_t tag_start, std::string_view tag) {
    static const Regex alt = Regex::fixed("(?is)\\salt\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))");
    static const Regex caption = Regex::fixed("(?is)<figcaption\\b[^>]*>(.*?)</figcaption\\s*>");
    if (auto m = alt.find(tag).value_or(std::nullopt)) {
        const auto value = m->group(tag, 1).value_or(m->group(tag, 2).value_or(m->group(tag, 3).value_or("")));
        std::string words = collapse_white_space(decode_html(value, true));
        if (!is_blank(words)) return std::string(trim(words));
    }
    // A figure is looked for near the picture only: a book of many pictures
    // costs no more than its length.
    constexpr std::size_t NEAR = 4096;
    const std::size_t window = tag_start > NEAR ? tag_start - NEAR : 0;
    const std::string_view before = lower.substr(window, tag_start - window);
    const std::size_t open_in = before.rfind("<figure");
    const std::size_t closed_in = before.rfind("</figure");
    if (open_in == std::string_view::npos || (closed_in != std::string_view::npos && closed_in > open_in)) return {};
    const std::size_t open = window + open_in;
    const std::string_view after = lower.substr(tag_start, NEAR);
    const std::size_t end = tag_start + std::min(after.find("</figure"), after.size());
    const std::string_view figure = html.substr(open, end - open);
    if (auto m = caption.find(figure).value_or(std::nullopt)) {
        const std::string words = collapse_white_space(html_to_text(m->group(figure, 1).value_or("")));
        return std::string(trim(words));
    }
    return {};
}

// The book's HTML with each picture tag that calls up a stored picture made
// into its marker; a tag that calls up none is left out. Marks the book's
// own text holds are taken out first, so that every marker is one of ours.
std::string mark_pictures(std::string_view html, const std::map<std::uint64_t, std::string>& names) {
    static const Regex tags = Regex::fixed("(?i)<img\\b[^>]*>");
    static const Regex recindex = Regex::fixed("(?i)\\brecindex\\s*=\\s*[\"']?0*([0-9]{1,9})");
    static const Regex embed = Regex::fixed("(?i)kindle:embed:([0-9a-v]{1,7})");
    std::string clean(html);
    for (const std::string_view mark : {PICTURE_OPEN, PICTURE_CLOSE}) {
        for (std::size_t at = 0; (at = clean.find(mark, at)) != std::string::npos;) clean.erase(at, mark.size());
    }
    const std::string lower = ascii_lower(clean);
    std::string out;
    std::size_t from = 0;
    for (const RegexMatch& m : tags.find_all(clean).value_or(std::vector<RegexMatch>{})) {
        out.append(clean, from, m.start - from);
        from = m.end;
        const std::string_view tag = std::string_view(clean).substr(m.start, m.end - m.start);
        std::optional<std::uint64_t> number;
        if (auto r = recindex.find(tag).value_or(std::nullopt)) {
            number = std::stoull(std::string(r->group(tag, 1).value_or("0")));
        } else if (auto e = embed.find(tag).value_or(std::nullopt)) {
            number = base32_number(e->group(tag, 1).value_or(""));
        }
        const auto name = number ? names.find(*number) : names.end();
        if (name == names.end()) continue;
        const std::string words = picture_words(clean, lower, m.start, tag);
        out += fmt::format("{}{}{}{}{}", PICTURE_OPEN, name->second, words.empty() ? "" : std::string(1, PICTURE_WORDS),
                           hex_bytes(words), PICTURE_CLOSE);
    }
    out.append(clean, from);
    return out;
}

// A text without its picture markers: what a title or a page's words are
// read from.
std::string without_pictures(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = 0; (at = text.find(PICTURE_OPEN, from)) != std::string_view::npos;) {
        const std::size_t close = text.find(PICTURE_CLOSE, at);
        if (close == std::string_view::npos) break;
        out.append(text.substr(from, at - from));
        from = close + PICTURE_CLOSE.size();
    }
    out.append(text.substr(from));
    return out;
}

// The markers of a text, without the text around them.
std::string pictures_only(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; (at = text.find(PICTURE_OPEN, at)) != std::string_view::npos;) {
        const std::size_t close = text.find(PICTURE_CLOSE, at);
        if (close == std::string_view::npos) break;
        out.append(text.substr(at, close + PICTURE_CLOSE.size() - at));
        at = close + PICTURE_CLOSE.size();
    }
    return out;
}

// An escaped line with its markers made into pictures. Only a stored
// picture's name (letters, digits, '-' and '.') makes one.
std::string with_pictures(std::string line) {
    std::size_t at = 0;
    while ((at = line.find(PICTURE_OPEN, at)) != std::string::npos) {
        const std::size_t name = at + PICTURE_OPEN.size();
        const std::size_t close = line.find(PICTURE_CLOSE, name);
        if (close == std::string::npos) break;
        const std::string_view inside = std::string_view(line).substr(name, close - name);
        const std::size_t sign = std::min(inside.find(PICTURE_WORDS), inside.size());
        const std::string_view n = inside.substr(0, sign);
        const std::string_view hex = inside.substr(std::min(sign + 1, inside.size()));
        const bool safe = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        }) && std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        const std::string words = to_valid_utf8(bytes_of_hex(hex));
        const std::string tag = safe ? fmt::format("<img src=\"{}\" alt=\"{}\"/>", n, escape_xml(words)) : std::string();
        line.replace(at, close + PICTURE_CLOSE.size() - at, tag);
        at += tag.size();
    }
    return line;
}

// A contents entry stands in the text as its number between these two
// private-use marks, where the text is cut into parts.
constexpr std::string_view ENTRY_OPEN = "\xEE\x80\x82";   // U+E002
constexpr std::string_view ENTRY_CLOSE = "\xEE\x80\x83";  // U+E003

// The text with each contents entry's mark at its place, moved to the start
// of a tag the place falls in and to a character's first byte. Marks the
// text holds are first made replacement characters of the same length, so
// that the places keep their bytes and every mark is one of ours.
std::string with_entry_marks(std::string text, const std::vector<MobiContentsEntry>& entries) {
    constexpr auto npos = std::string::npos;
    for (const std::string_view mark : {ENTRY_OPEN, ENTRY_CLOSE}) {
        for (std::size_t at = 0; (at = text.find(mark, at)) != npos; at += mark.size()) {
            text.replace(at, mark.size(), "\xEF\xBF\xBD");
        }
    }
    // Each entry's place, from the last: never after the place of the one
    // behind it.
    std::vector<std::size_t> places(entries.size(), npos);
    std::size_t limit = text.size();
    for (std::size_t k = entries.size(); k-- > 0;) {
        if (entries[k].at >= text.size()) continue;
        std::size_t at = std::min<std::size_t>(entries[k].at, limit);
        // (Tags are short: the one a place falls in begins close before it.)
        const std::size_t window = at > 4096 ? at - 4096 : 0;
        const std::string_view near = std::string_view(text).substr(window, at + 1 - window);
        const std::size_t open = near.rfind('<');
        const std::size_t close = near.substr(0, near.size() - 1).rfind('>');
        if (open != npos && (close == npos || close < open)) at = window + open;
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        places[k] = limit = at;
    }
    std::string out;
    out.reserve(text.size() + entries.size() * 12);
    std::size_t from = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (places[k] == npos) continue;
        out.append(text, from, places[k] - from);
        out += fmt::format("{}{}{}", ENTRY_OPEN, k, ENTRY_CLOSE);
        from = places[k];
    }
    out.append(text, from);
    return out;
}

// A link of the book to a place in its stored text: `filepos=` in MOBI,
// kindle:pos (a fragment's number and bytes from its start, both in base-32
// digits) in KF8.
struct BookLink {
    std::size_t start = 0;     // its tag's '<'
    std::size_t end = 0;       // just past its tag
    std::uint64_t target = 0;  // the byte it points at
};

// Real books hold a few thousand links; past this many the rest are read as
// they stand, unresolved.
constexpr std::size_t MAX_BOOK_LINKS = 100000;

// The links in the text, in order. A KF8 link whose fragment the indexes do
// not list, or one of a tag longer than a tag can be, is passed over.
std::vector<BookLink> book_links(std::string_view text, bool kf8, const std::vector<std::uint64_t>& fragment_starts) {
    constexpr std::size_t MAX_TAG = 4096;
    constexpr auto npos = std::string_view::npos;
    std::vector<BookLink> out;
    std::size_t gt = 0;  // the next '>' from where the search stands
    for (std::size_t i = 0; (i = text.find('<', i)) != npos && out.size() < MAX_BOOK_LINKS; ++i) {
        if (i + 2 >= text.size() || (text[i + 1] | 0x20) != 'a' ||
            !is_white_space(static_cast<unsigned char>(text[i + 2]))) {
            continue;
        }
        if (gt != npos && gt <= i) gt = text.find('>', i);
        if (gt == npos) break;
        // (A '<' before the '>' ends no tag: each byte is looked at a few
        // times at most, however the tags are broken.)
        if (gt - i > MAX_TAG || text.substr(i + 1, gt - i - 1).find('<') != npos) continue;
        const std::string tag = ascii_lower(text.substr(i, gt - i));
        std::optional<std::uint64_t> target;
        if (kf8) {
            const std::size_t at = tag.find("kindle:pos:fid:");
            const std::size_t off = at == npos ? npos : tag.find(":off:", at + 15);
            const auto base32 = [&](std::size_t from, std::size_t max) -> std::optional<std::uint64_t> {
                std::size_t e = from;
                while (e < tag.size() && e - from < max &&
                       ((tag[e] >= '0' && tag[e] <= '9') || (tag[e] >= 'a' && tag[e] <= 'v'))) {
                    ++e;
                }
                if (e == from) return std::nullopt;
                return base32_number(std::string_view(tag).substr(from, e - from));
            };
            const auto fid = at == npos ? std::nullopt : base32(at + 15, 8);
            const auto bytes = off == npos ? std::nullopt : base32(off + 5, 10);
            if (fid && bytes && *fid < fragment_starts.size()) target = fragment_starts[*fid] + *bytes;
        } else {
            static const Regex filepos = Regex::fixed("filepos\\s*=\\s*[\"']?0*([0-9]{1,12})");
            if (auto m = filepos.find(tag).value_or(std::nullopt)) {
                target = std::stoull(std::string(m->group(tag, 1).value_or("0")));
            }
        }
        if (target) out.push_back({i, gt + 1, *target});
    }
    return out;
}

bool opens_note(std::string_view name) {
    static constexpr std::array<std::string_view, 6> BLOCKS = {"li", "p", "div", "aside", "dd", "blockquote"};
    return std::find(BLOCKS.begin(), BLOCKS.end(), name) != BLOCKS.end();
}

// Bytes put into a text: where (in order), and how many before each place.
struct TextShift {
    std::vector<std::size_t> at;
    std::vector<std::size_t> added = {0};

    // Where a place of the text before stands after.
    std::uint64_t operator()(std::uint64_t place) const {
        const auto after = std::lower_bound(at.begin(), at.end(), place);
        return place + added[static_cast<std::size_t>(after - at.begin())];
    }
};

// The text with each link's target named as a page's links name theirs: the
// start tag the target falls in gets an id, the link an href to it. A block
// cited by a mark of a few characters ("1", "[2]") that holds words of its
// own and links back to the place that cites it is a note, and is said to
// be one, unless a contents entry begins at it and its citation stands
// alone in its line. Contents entries at a note or at its citation are
// left out: they begin no chapter. The places of the other `entries` move
// with the bytes put in; `shift` says where every place of the text moved.
std::string with_link_targets(std::string text, const std::vector<BookLink>& links,
                              std::vector<MobiContentsEntry>& entries, TextShift& shift) {
    constexpr auto npos = std::string::npos;
    std::vector<std::uint64_t> entry_places;
    for (const MobiContentsEntry& e : entries) entry_places.push_back(e.at);
    std::sort(entry_places.begin(), entry_places.end());
    std::vector<std::pair<std::size_t, std::string>> inserts;
    std::map<std::size_t, bool> targets;  // by the tag's '<': whether it is a note
    std::vector<std::pair<std::size_t, std::size_t>> not_chapters;  // notes and their citations
    for (const BookLink& link : links) {
        if (link.target >= text.size()) continue;
        // The start tag the target falls in, or the one right after it.
        auto at = static_cast<std::size_t>(link.target);
        const std::size_t window = at > 4096 ? at - 4096 : 0;
        const std::string_view before = std::string_view(text).substr(window, at + 1 - window);
        const std::size_t open = before.rfind('<');
        const std::size_t close = before.substr(0, before.size() - 1).rfind('>');
        if (open != npos && (close == npos || close < open)) {
            at = window + open;
        } else {
            const std::size_t next = std::string_view(text).substr(at, 17).find('<');
            if (next == npos) continue;
            at += next;
        }
        std::size_t name_end = at + 1;
        while (name_end < text.size() && (std::isalnum(static_cast<unsigned char>(text[name_end])) ||
                                           text[name_end] == ':' || text[name_end] == '-')) {
            ++name_end;
        }
        if (name_end == at + 1 || !std::isalpha(static_cast<unsigned char>(text[at + 1]))) continue;
        const std::size_t tag_end = std::string_view(text).substr(name_end, 4096).find('>');
        if (tag_end == npos) continue;
        const std::size_t gt = name_end + tag_end;
        inserts.emplace_back(link.start + 2, fmt::format(" href=\"#kordo-pos-{}\"", at));
        auto [place, fresh] = targets.emplace(at, false);
        if (place->second) continue;
        const std::string name = ascii_lower(std::string_view(text).substr(at + 1, name_end - at - 1));
        const auto entry = std::lower_bound(entry_places.begin(), entry_places.end(), at);
        const bool begins_entry = entry != entry_places.end() && *entry <= gt;
        const std::size_t label_end = std::string_view(text).substr(link.end, 256).find("</");
        const bool mark =
            label_end != npos && non_space_count(html_to_text(std::string_view(text).substr(link.end, label_end))) <= 8;
        // The note's own words stand in the block (not only its link back,
        // "[←1]", before words in blocks of their own); where the block ends.
        const auto note_end = [&]() -> std::size_t {
            const std::string lower = ascii_lower(std::string_view(text).substr(gt, 4096));
            const std::size_t block_end = lower.find("</" + name);
            if (block_end == npos || !has_word(html_to_text(std::string_view(text).substr(gt + 1, block_end)))) {
                return npos;
            }
            return gt + block_end;
        };
        // A contents entry may list a note (a converter lists the links of
        // a page without a contents of its own): the note is told by its
        // citation standing among words, not alone in a contents line.
        std::size_t end_of_note = npos;
        std::size_t cite_from = npos;
        if (opens_note(name) && mark && (!begins_entry || link_among_words(text, link.start)) &&
            (end_of_note = note_end()) != npos) {
            auto k = std::lower_bound(links.begin(), links.end(), at,
                                      [](const BookLink& l, std::size_t a) { return l.start < a; });
            for (int n = 0; k != links.end() && k->start < end_of_note && n < 64 && cite_from == npos; ++k, ++n) {
                // A link in the block, at the citation or at tags that open
                // right before it.
                if (k->target + 256 >= link.start && k->target <= link.end &&
                    (k->target >= link.start ||
                     is_blank(html_to_text(std::string_view(text).substr(k->target, link.start - k->target))))) {
                    cite_from = std::min<std::size_t>(k->target, link.start);
                }
            }
        }
        if (fresh) inserts.emplace_back(name_end, fmt::format(" id=\"kordo-pos-{}\"", at));
        if (cite_from != npos) {
            place->second = true;
            inserts.emplace_back(name_end, " role=\"doc-footnote\"");
            // Neither the note nor the place that cites it begins a chapter.
            not_chapters.emplace_back(at, end_of_note);
            not_chapters.emplace_back(cite_from, link.end);
        }
    }
    // (Sorted, each range's end the furthest any range before it reaches.)
    std::sort(not_chapters.begin(), not_chapters.end());
    for (std::size_t k = 1; k < not_chapters.size(); ++k) {
        not_chapters[k].second = std::max(not_chapters[k].second, not_chapters[k - 1].second);
    }
    std::erase_if(entries, [&](const MobiContentsEntry& e) {
        const auto after = std::upper_bound(not_chapters.begin(), not_chapters.end(), std::pair{e.at, npos});
        return after != not_chapters.begin() && std::prev(after)->second >= e.at;
    });
    if (inserts.empty()) return text;
    std::stable_sort(inserts.begin(), inserts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    shift.added = {0};
    for (const auto& ins : inserts) {
        shift.at.push_back(ins.first);
        shift.added.push_back(shift.added.back() + ins.second.size());
    }
    for (MobiContentsEntry& e : entries) e.at = shift(e.at);
    std::string out;
    std::size_t from = 0;
    for (const auto& [pos, s] : inserts) {
        out.append(text, from, pos - from);
        out += s;
        from = pos;
    }
    out.append(text, from);
    return out;
}

// The entry a mark at `at` names, and where the mark ends; none for no mark.
std::optional<std::pair<std::size_t, std::size_t>> entry_mark(std::string_view html, std::size_t at) {
    if (html.substr(at, ENTRY_OPEN.size()) != ENTRY_OPEN) return std::nullopt;
    std::size_t p = at + ENTRY_OPEN.size();
    std::size_t k = 0;
    const std::size_t digits = p;
    while (p < html.size() && p - digits < 9 && html[p] >= '0' && html[p] <= '9') k = k * 10 + static_cast<std::size_t>(html[p++] - '0');
    if (p == digits || html.substr(p, ENTRY_CLOSE.size()) != ENTRY_CLOSE) return std::nullopt;
    return std::pair{k, p + ENTRY_CLOSE.size()};
}

// One part of the book, and the contents entry whose mark begins it.
struct MarkedPart {
    std::string_view html;
    std::optional<std::size_t> entry;
};

// The markup cut at the entry marks in it.
void cut_at_entries(std::string_view html, std::vector<MarkedPart>& parts) {
    std::optional<std::size_t> entry;
    std::size_t from = 0;
    for (std::size_t at = 0; (at = html.find(ENTRY_OPEN, at)) != std::string_view::npos;) {
        const auto mark = entry_mark(html, at);
        if (!mark) {
            at += ENTRY_OPEN.size();
            continue;
        }
        parts.push_back({html.substr(from, at - from), entry});
        entry = mark->first;
        from = at = mark->second;
    }
    parts.push_back({html.substr(from), entry});
}

std::string without_entry_marks(std::string_view html) {
    std::vector<MarkedPart> parts;
    cut_at_entries(html, parts);
    std::string out;
    for (const MarkedPart& p : parts) out += p.html;
    return out;
}

// The markup of the parts cut from one page (`parts` from `first` on, views
// of `page`), each note moved to the part that cites it first, added to
// `out`. Notes move within their page only, as in any other book.
void add_parts_with_their_notes(std::string_view page, const std::vector<MarkedPart>& parts, std::size_t first,
                                std::vector<std::string>& out) {
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    for (std::size_t k = first; k < parts.size(); ++k) {
        const auto start = static_cast<std::size_t>(parts[k].html.data() - page.data());
        pieces.emplace_back(start, start + parts[k].html.size());
    }
    for (std::string& piece : pieces_with_their_notes(page, pieces)) out.push_back(std::move(piece));
}

// KF8 text is one skeleton document per file with its fragments behind it,
// so only the first file lies between the first <body> and the last </body>.
// Without the heads and the document tags the files read in order as one body.
std::string kf8_flat_html(std::string_view html) {
    static const Regex frame =
        Regex::fixed("(?is)<head\\b.*?</head\\s*>|</?body\\b[^>]*>|</?html\\b[^>]*>|<\\?xml[^>]*\\?>");
    return "<body>" + frame.replace_all(html, "").value_or(std::string(html)) + "</body>";
}

struct Kf8File {
    std::string body;
    std::string title;  // its head's <title>, trimmed
};

Kf8File kf8_file(std::string_view html) {
    static const Regex head_title = Regex::fixed("(?is)<head\\b.*?<title\\b[^>]*>(.*?)</title\\s*>");
    std::string title;
    if (auto m = head_title.find(html).value_or(std::nullopt)) {
        title = std::string(trim(html_to_text(m->group(html, 1).value_or(""))));
    }
    return {kf8_flat_html(html), std::move(title)};
}

// Each file of KF8 text as a body of its own: a file begins where its
// skeleton's <html> does.
std::vector<Kf8File> kf8_files(std::string_view html) {
    static const Regex start = Regex::fixed("(?i)<html\\b");
    std::vector<std::size_t> cuts;
    for (const RegexMatch& m : start.find_all(html).value_or(std::vector<RegexMatch>{})) {
        if (m.start > 0 && (cuts.empty() || m.start > cuts.back())) cuts.push_back(m.start);
    }
    std::vector<Kf8File> files;
    std::size_t from = 0;
    if (!cuts.empty()) cuts.erase(cuts.begin());  // the first file takes what stands before its <html>
    for (const std::size_t cut : cuts) {
        files.push_back(kf8_file(html.substr(from, cut - from)));
        from = cut;
    }
    files.push_back(kf8_file(html.substr(from)));
    return files;
}

// The body of the book's HTML document, or all of it when it has none.
std::string_view html_body(std::string_view html) {
    const std::string lower = ascii_lower(html);
    const auto open = lower.find("<body");
    if (open == std::string::npos) return html;
    const auto gt = lower.find('>', open);
    if (gt == std::string::npos) return html;
    const std::size_t start = gt + 1;
    const auto close = lower.rfind("</body>");
    const std::size_t end = close != std::string::npos && close >= start ? close : html.size();
    return html.substr(start, end - start);
}

std::string without_white_space(std::string_view s) {
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        if (!is_white_space(next_char(s, pos))) out.append(s.substr(at, pos - at));
    }
    return out;
}

std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_char(s, pos);
    return std::string(s.substr(0, pos));
}

// A part that only shows the title and author, as converters put in front.
bool is_title_page(std::string_view text, std::string_view title, std::string_view author) {
    const std::string t = without_white_space(title);
    if (t.empty()) return false;
    const std::string part = without_white_space(text);
    return part.find(t) != std::string::npos &&
           char_count(part) <= char_count(t) + char_count(without_white_space(author)) + 6;
}

// A part's title, from its first heading of the highest level (h1 to h3),
// whose level it gives, else from the first line of its words (level 0);
// a part of pictures only takes `named` (a KF8 file's title), else "章节".
std::pair<std::string, std::int64_t> part_title(std::string_view part, std::string_view words,
                                                std::string_view named) {
    const HtmlDocument doc = HtmlDocument::parse(part);
    std::int64_t level = 1;
    for (std::string_view tag : {"h1", "h2", "h3"}) {
        if (const HtmlNode* h = doc.select_first(tag)) {
            std::string t = without_pictures(html_text_nodes_joined(h));
            if (!is_blank(t)) return {std::move(t), level};
        }
        ++level;
    }
    TrimmedLines lines(words);
    const auto line = lines.next();
    return {first_chars(line ? std::string_view(*line) : named.empty() ? std::string_view("章节") : named, 40), 0};
}

std::string mobi_key(std::size_t n) { return fmt::format("mobi-ch-{}", n); }

// A contents page: links to places in the book (filepos, or kindle:pos in
// KF8), one at least with words (not a note's link back, "[←1]"), and
// little else: its headings or title line, and ten characters besides. One
// pass over the part, whatever its tags.
bool is_contents_page(std::string_view part) {
    static const Regex headings = Regex::fixed("(?is)<h[1-6]\\b.*?</h[1-6]\\s*>");
    const std::string lower = ascii_lower(part);
    const auto book_link = [](std::string_view tag) {
        return tag.find("filepos") != std::string_view::npos || tag.find("kindle:pos:") != std::string_view::npos;
    };
    if (!book_link(lower)) return false;
    std::string rest;
    bool words = false;
    std::size_t pos = 0;
    while (pos < lower.size()) {
        const auto a = lower.find("<a", pos);
        const auto gt = a == std::string::npos ? a : lower.find('>', a);
        if (gt == std::string::npos) break;
        const bool link = a + 2 < lower.size() && is_white_space(static_cast<unsigned char>(lower[a + 2])) &&
                          book_link(std::string_view(lower).substr(a, gt - a));
        const auto close = link ? lower.find("</a", gt) : std::string::npos;
        if (close == std::string::npos) {
            rest.append(part.substr(pos, gt + 1 - pos));
            pos = gt + 1;
            continue;
        }
        rest.append(part.substr(pos, a - pos));
        words = words || has_word(html_to_text(part.substr(gt + 1, close - gt - 1)));
        const auto end = lower.find('>', close);
        pos = end == std::string::npos ? lower.size() : end + 1;
    }
    if (pos < part.size()) rest.append(part.substr(pos));
    // A page without headings has its title on its first line.
    const std::string without_headings = headings.replace_all(rest, "").value_or(rest);
    const bool headed = without_headings.size() != rest.size();
    const std::string besides = html_to_text(without_headings);
    const std::string_view text = trim(besides);
    const std::size_t line_end = headed ? 0 : std::min(text.find('\n'), text.size());
    const std::string_view first = text.substr(0, line_end);
    const std::size_t others = non_space_count(text.substr(line_end));
    return words && (non_space_count(first) <= 40 ? others : others + char_count(first)) <= 10;
}

// The chapters the automatic rule finds in the text of a body; `headed`
// counts those that begin at a heading it found.
std::vector<ImportedChapter> chapters_by_rule(std::string text, std::string_view title,
                                              std::size_t* headed = nullptr) {
    std::vector<ImportedChapter> out;
    if (is_blank(text)) return out;
    SplitResult split = split_text(std::move(text), SplitRuleAuto{});
    const std::string_view working = split.text;
    for (std::size_t i = 0; i < split.segments.size(); ++i) {
        const SplitSegment& seg = split.segments[i];
        if (headed && seg.chapter.has_heading) ++*headed;
        std::string t = i == 0 && !seg.chapter.has_heading && !title.empty() ? std::string(title)
                                                                              : without_pictures(seg.chapter.title);
        const std::string_view range = working.substr(seg.body_start, seg.body_end - seg.body_start);
        std::string html = text_lines_to_html(range, t);
        out.push_back({std::move(t), std::move(html), mobi_key(i + 1), std::nullopt,
                       std::max<std::int64_t>(seg.chapter.level, 1)});
    }
    nest_by_level(out);
    return out;
}

// Which parts are contents pages, each part looked at once.
std::vector<bool> contents_pages(const std::vector<std::string_view>& parts) {
    std::vector<bool> out;
    out.reserve(parts.size());
    for (const std::string_view part : parts) out.push_back(is_contents_page(part));
    return out;
}

// The level a contents page gives each part it links to, nested in block
// quotes or in lists within lists as MOBI contents pages nest their entries
// (0: none given), by the rank of its depth among the depths used. A link's filepos is a place in the text; `begins` holds
// where each part begins. Levels are given only where the page nests some
// entry. `contents` tells which parts are contents pages.
std::vector<std::int64_t> contents_levels(const std::vector<std::string_view>& parts, const std::vector<bool>& contents,
                                          const std::vector<std::size_t>& begins,
                                          const std::function<std::uint64_t(std::uint64_t)>& text_place) {
    static const Regex marks = Regex::fixed(
        "(?i)<(/?)(blockquote|ol|ul)\\b[^>]*>|<a\\s[^>]*?filepos\\s*=\\s*[\"']?0*([0-9]{1,12})");
    std::vector<std::int64_t> levels(parts.size(), 0);
    bool nested = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!contents[i]) continue;
        const std::string_view part = parts[i];
        std::int64_t quotes = 0;
        std::int64_t lists = 0;
        for (const RegexMatch& m : marks.find_all(part).value_or(std::vector<RegexMatch>{})) {
            // The outermost list is the contents' top level.
            const std::int64_t depth = quotes + std::max<std::int64_t>(lists - 1, 0);
            if (const auto pos = m.group(part, 3)) {
                std::uint64_t at = std::stoull(std::string(*pos));
                if (text_place) at = text_place(at);
                const auto after = std::upper_bound(begins.begin(), begins.end(), at);
                if (after == begins.begin()) continue;
                std::int64_t& level = levels[static_cast<std::size_t>(after - begins.begin() - 1)];
                if (level == 0) level = std::min<std::int64_t>(depth, 5) + 1;
                nested = nested || depth > 0;
            } else {
                std::int64_t& count = ascii_lower(m.group(part, 2).value_or("")) == "blockquote" ? quotes : lists;
                if (m.group(part, 1).value_or("").empty()) {
                    ++count;
                } else if (count > 0) {
                    --count;
                }
            }
        }
    }
    if (!nested) std::fill(levels.begin(), levels.end(), 0);
    // Levels are the ranks of the depths used: a converter may nest each
    // level of its contents page in two block quotes.
    std::vector<std::int64_t> used;
    for (const std::int64_t l : levels) {
        if (l > 0) used.push_back(l);
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    for (std::int64_t& l : levels) {
        if (l > 0) l = std::lower_bound(used.begin(), used.end(), l) - used.begin() + 1;
    }
    return levels;
}

// One chapter a part (a page-break part, or a KF8 file), the title page and
// contents pages left out, nested by the level a contents page gives the
// part, else by the level of its heading. A part that holds several
// chapters the automatic rule finds headings of gives those. A part of
// pictures only is a chapter too, under the title `names` gives it; so is a
// part the book's contents list begins (its level given), that has no
// heading, under its label there. `contents` tells which parts are
// contents pages.
std::vector<ImportedChapter> chapters_of_parts(const std::vector<std::string_view>& parts,
                                               const std::vector<bool>& contents, std::string_view title,
                                               std::string_view author,
                                               const std::vector<std::int64_t>& given_levels = {},
                                               const std::vector<std::string>& names = {}) {
    std::vector<ImportedChapter> out;
    bool first = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string text = html_to_text(parts[i]);
        const std::string words = without_pictures(text);
        if (is_blank(text)) continue;
        // Only the first page with any text can be the title page.
        const bool title_page = first && !is_blank(words) && is_title_page(words, title, author);
        first = first && is_blank(words);
        if (title_page || contents[i]) continue;
        const std::string_view name = i < names.size() ? std::string_view(names[i]) : "";
        auto [t, level] = part_title(parts[i], words, name);
        const std::int64_t given = i < given_levels.size() ? given_levels[i] : 0;
        if (level == 0 && given > 0 && !is_blank(name)) t = first_chars(trim(name), 40);
        // A part without a heading whose first line holds no word, only
        // numbers and marks (the link back from a note, "[←2]"), opens no
        // chapter: it is the rest of the one before it (the notes a book
        // maker split over two files).
        if (level == 0 && given == 0 && !is_blank(words) && !has_word(t) && !out.empty()) {
            out.back().html += text_lines_to_html(text, "");
            continue;
        }
        if (given > 0) level = given;
        std::size_t headed = 0;
        // The text before the first heading the rule finds in a part is no
        // part of the chapter that heading opens: it takes the part's first
        // line as its title, or the rule's name for it when the part's title
        // is that heading's.
        auto inner = chapters_by_rule(text, level == 0 ? std::string_view(t) : std::string_view(), &headed);
        if (headed >= 2) {
            for (ImportedChapter& c : inner) {
                c.level += std::max<std::int64_t>(level, 1) - 1;
                out.push_back(std::move(c));
            }
            continue;
        }
        std::string html = text_lines_to_html(text, t);
        out.push_back({std::move(t), std::move(html), "", std::nullopt, level});
    }
    // The highest level the parts' headings reach is the top, where the parts
    // without a heading stand too.
    std::int64_t highest = 3;
    for (const ImportedChapter& c : out) {
        if (c.level > 0) highest = std::min(highest, c.level);
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].key = mobi_key(i + 1);
        out[i].level = std::max<std::int64_t>(out[i].level - highest + 1, 1);
        out[i].parent_key.reset();
    }
    nest_by_level(out);
    return out;
}

}  // namespace

std::string_view strip_trailing_entries(std::string_view record, std::uint32_t flags) {
    std::size_t size = record.size();
    for (std::uint32_t f = flags >> 1; f != 0; f >>= 1) {
        if ((f & 1) == 0 || size == 0) continue;
        // Backward-encoded: the last byte holds the lowest seven bits; the
        // byte with its top bit set is the number's first.
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < 4 && k < size; ++k) {
            const auto b = static_cast<unsigned char>(record[size - 1 - k]);
            value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * k);
            if ((b & 0x80) != 0) break;
        }
        if (value >= 1 && value <= size) size -= value;
    }
    if ((flags & 1) != 0 && size > 0) {
        const std::size_t cut = (static_cast<unsigned char>(record[size - 1]) & 3) + 1;
        if (cut <= size) size -= cut;
    }
    return record.substr(0, size);
}

std::string palmdoc_decompress(std::string_view record, std::size_t* faults) {
    std::string out;
    out.reserve(record.size() * 2);
    for (std::size_t i = 0; i < record.size();) {
        const auto c = static_cast<unsigned char>(record[i++]);
        if (c >= 1 && c <= 8) {
            const std::size_t take = std::min<std::size_t>(c, record.size() - i);
            out.append(record.substr(i, take));
            i += take;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 0xC0) {
            out.push_back(' ');
            out.push_back(static_cast<char>(c ^ 0x80));
        } else {
            if (i >= record.size()) break;
            const std::uint32_t v = (std::uint32_t{c} << 8) | static_cast<unsigned char>(record[i++]);
            const std::size_t distance = (v >> 3) & 0x7FF;
            const std::size_t length = (v & 7) + 3;
            if (distance < 1 || distance > out.size()) {
                if (faults) ++*faults;
                continue;
            }
            // One byte at a time: the copy may read what it has just written.
            for (std::size_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
        }
    }
    return out;
}

std::string decode_mobi_text(std::string_view bytes, std::uint32_t code_page) {
    if (code_page == 1252) return decode_bytes(*encoding_for_label("windows-1252"), bytes).text;
    if (code_page == 65001) return to_valid_utf8(bytes);
    return decode_text_auto(bytes).text;
}

std::string decode_mobi_full_name(std::string_view bytes) {
    bool odd_zero = false;
    for (std::size_t i = 1; i < bytes.size(); i += 2) odd_zero = odd_zero || bytes[i] == '\0';
    if (bytes.size() >= 2 && bytes.size() % 2 == 0 && odd_zero) {
        DecodeOutput d = decode_bytes(utf16le_encoding(), bytes);
        if (!d.had_errors && !is_blank(d.text)) return std::string(trim(d.text));
    }
    return std::string(trim(to_valid_utf8(bytes)));
}

std::string text_lines_to_html(std::string_view text, std::string_view title) {
    const std::string_view wanted = trim(title);
    bool title_skipped = false;
    std::string out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (line.empty()) continue;
        // The title's line, however the title was spaced (a heading's text
        // nodes joined by spaces, "第一章 启程 1", reads "第一章 启程1"),
        // keeps only the pictures it holds.
        std::string escaped;
        const std::string words = without_pictures(line);
        if (!title_skipped && without_white_space(words) == without_white_space(wanted)) {
            title_skipped = true;
            escaped = pictures_only(line);
            if (escaped.empty()) continue;
        } else {
            push_escaped_xml(line, escaped);
        }
        out += "<p>";
        out += with_pictures(std::move(escaped));
        out += "</p>\n";
    }
    return out;
}

// Notes a converter gathered on pages of their own (at the book's end, or
// one a file) go to the parts that cite them; a notes page left with its
// title line alone is left out.
void notes_across_parts(std::vector<std::string>& parts) {
    std::vector<NotedPart> noted;
    noted.reserve(parts.size());
    for (std::string& p : parts) noted.push_back({std::move(p), {{0, ""}}});
    const std::vector<bool> lost = move_notes_to_citing_parts(noted);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        parts[k] = std::move(noted[k].html);
        if (!lost[k]) continue;
        const std::string text = html_to_text(parts[k]);
        const std::string words = without_pictures(text);
        const std::string_view rest = trim(words);
        if (text == words && rest.find('\n') == std::string_view::npos) parts[k].clear();
    }
}

std::vector<ImportedChapter> mobi_html_to_chapters(std::string_view html, std::string_view title,
                                                   std::string_view author,
                                                   const std::vector<MobiContentsEntry>& contents,
                                                   const std::function<std::uint64_t(std::uint64_t)>& text_place) {
    static const Regex page_break = Regex::fixed("(?i)<mbp:pagebreak\\b[^>]*/?>");
    const std::string_view body = html_body(html);
    const auto body_at = static_cast<std::size_t>(body.data() - html.data());
    // Parts begin at page breaks and at the places the contents lists.
    std::vector<MarkedPart> parts;
    std::vector<std::size_t> breaks = {0};  // where each page begins in the text, with the break before it
    std::vector<std::string> with_notes;
    const auto cut_page = [&](std::string_view page) {
        const std::size_t first = parts.size();
        cut_at_entries(page, parts);
        add_parts_with_their_notes(page, parts, first, with_notes);
    };
    std::size_t from = 0;
    for (const RegexMatch& m : page_break.find_all(body).value_or(std::vector<RegexMatch>{})) {
        cut_page(body.substr(from, m.start - from));
        breaks.push_back(body_at + m.start);
        from = m.end;
    }
    cut_page(body.substr(from));
    // Where each part begins in the stored text, as contents links name it:
    // a listed part where its entry says, a page at its break less the marks
    // before it.
    std::vector<std::pair<std::size_t, std::size_t>> marks;  // where each mark ends, and the bytes of marks so far
    for (std::size_t m = 0; (m = html.find(ENTRY_OPEN, m)) != std::string_view::npos;) {
        const auto mark = entry_mark(html, m);
        if (!mark) {
            m += ENTRY_OPEN.size();
            continue;
        }
        marks.emplace_back(mark->second, (marks.empty() ? 0 : marks.back().second) + mark->second - m);
        m = mark->second;
    }
    std::vector<std::size_t> begins;
    std::size_t page = 0;
    for (const MarkedPart& p : parts) {
        if (p.entry && *p.entry < contents.size()) {
            begins.push_back(contents[*p.entry].at);
            continue;
        }
        const std::size_t at = breaks[std::min(page++, breaks.size() - 1)];
        const auto after = std::upper_bound(marks.begin(), marks.end(), std::pair{at, ~std::size_t{0}});
        const std::size_t before = after == marks.begin() ? 0 : std::prev(after)->second;
        begins.push_back(at >= before ? at - before : 0);
    }
    if (parts.size() >= 2) {
        std::vector<std::string_view> htmls;
        for (const MarkedPart& p : parts) htmls.push_back(p.html);
        const bool nested = std::any_of(contents.begin(), contents.end(),
                                        [](const MobiContentsEntry& e) { return e.depth > 1; });
        std::vector<std::int64_t> levels;
        std::vector<std::string> names;
        for (const MarkedPart& p : parts) {
            const MobiContentsEntry* e = p.entry && *p.entry < contents.size() ? &contents[*p.entry] : nullptr;
            levels.push_back(e && nested ? e->depth : 0);
            names.push_back(e ? e->label : std::string());
        }
        // Without levels in the contents index, the contents page's nesting.
        if (!nested) levels = contents_levels(htmls, contents_pages(htmls), begins, text_place);
        notes_across_parts(with_notes);
        htmls.assign(with_notes.begin(), with_notes.end());
        auto chapters = chapters_of_parts(htmls, contents_pages(htmls), title, author, levels, names);
        if (!chapters.empty()) return chapters;
    }
    return chapters_by_rule(html_to_text(without_entry_marks(body)), title);
}

Result<ImportedDocument> read_mobi(std::string_view path, std::string_view bytes) {
    if (bytes.size() < RECORD_TABLE) return fail(std::string(ERR_TOO_SMALL));
    const std::string_view type = bytes.substr(60, 8);
    if (type != "BOOKMOBI" && type != "TEXtREAd") return fail(std::string(ERR_NOT_MOBI));
    const std::size_t n = be16(bytes, 76);
    if (n < 2 || bytes.size() < RECORD_TABLE + 8 * n) return fail(std::string(ERR_TABLE));
    const PalmDb db(bytes, n);

    auto rec0 = db.record(0);
    if (!rec0) return fail(std::move(rec0.error()));
    if (rec0->size() < 16) return fail(std::string(ERR_RECORD0_SHORT));

    MobiState st;
    st.compression = be16(*rec0, 0);
    if (st.compression == HUFFDIC) return fail(std::string(ERR_HUFFDIC));
    if (st.compression != 1 && st.compression != 2) return fail(fmt::format(ERR_COMPRESSION, st.compression));
    st.last_text = std::min<std::size_t>(be16(*rec0, 8), n - 1);
    if (rec0->size() >= 32 && rec0->substr(16, 4) == "MOBI") {
        if (auto err = read_mobi_header(st, *rec0, n)) return fail(std::move(*err));
    }

    ImportedDocument doc;
    if (is_blank(st.meta.title)) st.meta.title = title_from_path(path);
    st.meta.language = "zh-CN";

    auto text = read_text(db, st, doc.warnings);
    if (!text) return fail(std::move(text.error()));
    if (auto r = read_images(db, st, doc); !r) return fail(std::move(r.error()));

    // The contents index places its entries by the stored text's bytes,
    // which the text keeps only when decoding changed none.
    std::vector<MobiContentsEntry> contents;
    TextShift shift;
    if (text->same_offsets) {
        const auto record = [&db](std::size_t i) -> std::optional<std::string_view> {
            auto r = db.record(i);
            return r ? std::optional<std::string_view>(*r) : std::nullopt;
        };
        contents = read_mobi_contents(record, db.count(), st.ncx, st.fragments, st.skeletons);
        const bool kf8 = st.file_version >= 8;
        const std::vector<std::uint64_t> starts = kf8 ? read_mobi_fragment_starts(record, db.count(), st.fragments,
                                                                                    st.skeletons)
                                                      : std::vector<std::uint64_t>{};
        const std::vector<BookLink> links = book_links(text->text, kf8, starts);
        text->text = with_link_targets(std::move(text->text), links, contents, shift);
    }
    const std::string marked = mark_pictures(with_entry_marks(std::move(text->text), contents), st.picture_names);
    if (st.file_version >= 8) {
        const std::vector<Kf8File> files = kf8_files(marked);
        // The files' bodies one after another, so that a note can move from
        // the file that holds it to the one that cites it.
        std::vector<MarkedPart> parts;
        std::vector<std::string> names;
        std::vector<std::string> with_notes;
        for (const Kf8File& f : files) {
            const std::size_t first = parts.size();
            cut_at_entries(f.body, parts);
            add_parts_with_their_notes(f.body, parts, first, with_notes);
            for (std::size_t k = first; k < parts.size(); ++k) {
                const std::optional<std::size_t> e = parts[k].entry;
                names.push_back(e && *e < contents.size() ? contents[*e].label : f.title);
            }
        }
        if (parts.size() >= 2) {
            const bool nested = std::any_of(contents.begin(), contents.end(),
                                            [](const MobiContentsEntry& e) { return e.depth > 1; });
            notes_across_parts(with_notes);
            const std::vector<std::string_view> bodies(with_notes.begin(), with_notes.end());
            std::vector<std::int64_t> levels;
            for (const MarkedPart& p : parts) {
                levels.push_back(p.entry && *p.entry < contents.size() && nested ? contents[*p.entry].depth : 0);
            }
            doc.chapters = chapters_of_parts(bodies, contents_pages(bodies), st.meta.title, st.author, levels, names);
        }
        if (doc.chapters.empty()) {
            doc.chapters = mobi_html_to_chapters(kf8_flat_html(without_entry_marks(marked)), st.meta.title, st.author);
        }
    } else {
        doc.chapters = mobi_html_to_chapters(marked, st.meta.title, st.author, contents, shift);
    }
    const std::string sample = fmt::format("{}", fmt::join(leading_chapter_texts(doc.chapters, 2), "\n"));
    st.meta.author = detect_author(std::nullopt, sample, st.author);
    doc.meta = std::move(st.meta);
    return doc;
}

}  // namespace kordo::core
