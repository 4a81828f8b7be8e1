/*
 * Builds the binary parts of a Kindle file and joins them: the small writers append big-endian
 * numbers to a string, the header and index builders lay out whole records with them, and
 * assemble_palmdb puts the finished records behind a table of their offsets. Layouts are fixed, so
 * each builder computes offsets from the exact number of bytes the others append. KindleResources
 * collects image records while replace_pictures walks the body, so its records, missing count and
 * conversion warning are complete only after the text is built. Problems with single pictures go
 * into a shared list of warnings, while a book too large for the format fails as a whole.
 */
#include "epub-core/src/mobi_records.hpp"

#include "epub-core/src/base/replacing_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <unordered_map>

#include "epub-core/src/base/crypto.hpp"
#include "epub-core/src/base/file_bytes.hpp"
#include "epub-core/src/base/os_error.hpp"
#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/image_convert.hpp"
#include "epub-core/src/import/document.hpp"
#include "epub-core/src/xhtml.hpp"

namespace kordo::core {

namespace fs = std::filesystem;

void write_u16_be(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void write_u32_be(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Drops the top byte of v. Its caller writes record indexes, which stay below 65536 and so fit.
void write_u24_be(std::string& out, std::uint32_t v) {
    for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void pad_to_even(std::string& out) {
    if (out.size() % 2 != 0) out.push_back('\0');
}

// Moves the time to the Palm epoch, so Unix second 0 becomes 2082844800. A sum below 1 gives 0,
// and a sum past 32 bits wraps around because only the low 32 bits are kept.
std::uint32_t palm_time(std::int64_t unix_seconds) {
    constexpr std::int64_t PALM_EPOCH_OFFSET = 2082844800;
    const std::int64_t t = unix_seconds + PALM_EPOCH_OFFSET;
    if (t < 1) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t) & 0xFFFFFFFFu);
}

// The fields add up to 78 bytes (32 + 2 + 2 + 6 × 4 + 4 + 4 + 4 + 4 + 2), and the record table
// follows at once. Offsets are computed from PALMDB_HEADER_SIZE, so a field added or removed here
// shifts every record.
void write_palmdb_header(std::string& out, std::uint16_t records, std::uint32_t next_record_list,
                         std::optional<std::uint32_t> time) {
    // The clock is read even when `time` is given, but its value is then dropped, so a fixed time
    // makes the header repeatable.
    const std::uint32_t now = time.value_or(palm_time(std::chrono::duration_cast<std::chrono::seconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count()));
    std::string name = "BOOKMOBI";
    name.resize(32, '\0');
    out += name;
    write_u16_be(out, 0);  // attributes
    write_u16_be(out, 0);  // version
    write_u32_be(out, now);
    write_u32_be(out, now);
    write_u32_be(out, 0);  // last backup
    write_u32_be(out, 0);  // modification number
    write_u32_be(out, 0);  // application info
    write_u32_be(out, 0);  // sort info
    out += "BOOK";
    out += "MOBI";
    write_u32_be(out, 0);  // unique id seed
    write_u32_be(out, next_record_list);
    write_u16_be(out, records);
}

// Exactly 16 bytes, the start of record 0. build_record0 counts them in the offset of the full
// name. `text_length` is the length of the whole text, not of one record.
void write_palmdoc_header(std::string& out, std::uint32_t text_length, std::uint16_t text_records) {
    write_u16_be(out, 1);  // no compression
    write_u16_be(out, 0);
    write_u32_be(out, text_length);
    write_u16_be(out, text_records);
    write_u16_be(out, static_cast<std::uint16_t>(TEXT_RECORD_SIZE));
    write_u16_be(out, 0);  // no encryption
    write_u16_be(out, 0);
}

// The first four digest bytes make the id, so the same identifier gives the same id on each
// export, whatever blanks surround it. A blank identifier gets random bytes, and its id changes
// from export to export.
std::uint32_t mobi_unique_id(std::string_view identifier) {
    const std::string_view id = trim(identifier);
    if (id.empty()) {
        std::array<std::uint8_t, 4> r{};
        random_bytes(r);
        return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
    }
    const auto digest = sha256(id);
    return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
           digest[3];
}

// Only the beginning of the tag counts, after trimming and lower-casing: " zh-TW" gives 4, while
// an empty or other language falls to 9.
std::uint32_t mobi_locale_code(std::string_view language) {
    const std::string lang = ascii_lower(trim(language));
    if (lang.starts_with("zh")) return 4;
    if (lang.starts_with("ja")) return 17;
    return 9;
}

namespace {

// The stored length includes the 8 bytes of type and length, so 5 bytes of data are written with
// length 13. `count` goes into the block's header later and must grow with each record.
void exth_record(std::string& records, std::uint32_t& count, std::uint32_t type, std::string_view data) {
    write_u32_be(records, type);
    write_u32_be(records, static_cast<std::uint32_t>(8 + data.size()));
    records += data;
    ++count;
}

// The value takes four bytes whatever its size, which keeps the length of the EXTH block
// independent of the numbers in it.
void exth_number(std::string& records, std::uint32_t& count, std::uint32_t type, std::uint32_t value) {
    std::string data;
    write_u32_be(data, value);
    exth_record(records, count, type, data);
}

bool present(const std::optional<std::string>& v) { return v && !is_blank(*v); }

}  // namespace

// Author and title are written even when empty; the other fields are left out when blank. The
// length depends on whether a cover is present but not on its record or offset, so build_mobi can
// build the block once with zeros to measure it and again with the real values.
std::string build_exth(const EpubBook& book, std::string_view title, std::string_view author, ExthCover cover) {
    std::string records;
    std::uint32_t count = 0;
    exth_record(records, count, 100, author);
    if (present(book.publisher)) exth_record(records, count, 101, *book.publisher);
    if (!is_blank(book.description)) exth_record(records, count, 103, book.description);
    // Subject and category share type 105, so a book with both has two records of that type.
    if (present(book.subject)) exth_record(records, count, 105, trim(*book.subject));
    if (present(book.category)) exth_record(records, count, 105, trim(*book.category));
    if (present(book.pubdate)) exth_record(records, count, 106, *book.pubdate);
    if (present(book.contributor)) exth_record(records, count, 108, *book.contributor);
    if (present(book.rights)) exth_record(records, count, 109, *book.rights);
    exth_record(records, count, 503, title);
    if (cover.present) {
        // Readers find the cover through 201, its place among the images:
        // the first image record is the cover itself.
        exth_number(records, count, 201, 0);
        exth_number(records, count, 202, 3);
        exth_number(records, count, 501, cover.record);
        exth_number(records, count, 508, cover.offset);
    }
    std::string out = "EXTH";
    // The length covers the 12-byte header and the records but not the zeros added at the end: 13
    // bytes of records give a length of 25 in a block of 28 bytes.
    write_u32_be(out, static_cast<std::uint32_t>(12 + records.size()));
    write_u32_be(out, count);
    out += records;
    while (out.size() % 4 != 0) out.push_back('\0');
    return out;
}

// The pieces joined together are the text again, byte for byte, which lets build_mobi use the
// length of the whole text to find where the images begin. Empty text gives no record at all.
std::vector<std::string> split_text_records(std::string_view text) {
    // A cut may fall at the end of the text or before a byte that is not a UTF-8 continuation
    // byte, so no character is divided between records.
    const auto boundary = [&](std::size_t c) {
        return c == text.size() || (static_cast<unsigned char>(text[c]) & 0xC0) != 0x80;
    };
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t limit = std::min(pos + TEXT_RECORD_SIZE, text.size());
        // Zero can stand for "no cut found", since each candidate lies beyond pos and is at least
        // 1.
        std::size_t cut = 0;
        // The first search wants the longest piece that ends on a character and has an even
        // length. If the window were 8 bytes over three-byte characters, 8 and 7 would fall inside
        // a character and the cut would be at 6.
        for (std::size_t c = limit; c > pos; --c) {
            if (boundary(c) && (c - pos) % 2 == 0) {
                cut = c;
                break;
            }
        }
        // With no even cut, any character boundary will do. A last piece of one three-byte
        // character, for example, can only be cut at its odd end.
        if (cut == 0) {
            for (std::size_t c = limit; c > pos; --c) {
                if (boundary(c)) {
                    cut = c;
                    break;
                }
            }
        }
        // Invalid text with no boundary at all in the window still moves on.
        if (cut == 0) cut = limit;
        out.emplace_back(text.substr(pos, cut - pos));
        pos = cut;
    }
    return out;
}

// The header is 192 bytes: 4 + 13 × 4 + 124 + 4 + 8. build_index starts all its offsets at 192, so
// the runs of zeros are as binding as the named fields.
void write_indx_header(std::string& out, const IndxHeader& h) {
    out += "INDX";
    write_u32_be(out, 192);
    write_u32_be(out, 0);
    write_u32_be(out, 0);
    write_u32_be(out, h.kind);
    write_u32_be(out, h.idxt_offset);
    write_u32_be(out, h.count);
    write_u32_be(out, h.encoding);
    write_u32_be(out, MOBI_NONE);
    write_u32_be(out, h.entries);
    write_u32_be(out, 0);
    write_u32_be(out, 0);
    write_u32_be(out, 0);
    write_u32_be(out, h.cncx_records);
    out.append(124, '\0');
    write_u32_be(out, h.tagx_offset);
    out.append(8, '\0');
}

// Writes seven bits per byte, highest group first, with the top bit set on the last byte only. 300
// is 2 × 128 + 44 and becomes 02 AC; 0 still takes one byte, 80. Five groups are enough for 32
// bits.
void write_forward_vwi(std::string& out, std::uint32_t v) {
    std::array<char, 5> groups{};
    std::size_t n = 0;
    do {
        groups[n++] = static_cast<char>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    groups[0] = static_cast<char>(groups[0] | 0x80);
    while (n > 0) out.push_back(groups[--n]);
}

namespace {

void pad_to_four(std::string& r) {
    while (r.size() % 4 != 0) r.push_back('\0');
}

// A data record holds what fits below the 16-bit offsets of its IDXT, with
// the margin readers expect.
constexpr std::size_t INDEX_RECORD_LIMIT = 0x10000 - 192 - 1048;
// Keeps the start of each string below 0x10000, because CncxStrings::add packs that offset into
// the low 16 bits of the position.
constexpr std::size_t CNCX_RECORD_LIMIT = 0x10000 - 1024;

// The key's length goes in front as a single byte, so a key may have at most 255 bytes.
std::string index_key(std::string_view key) {
    std::string out(1, static_cast<char>(key.size()));
    out += key;
    return out;
}

}  // namespace

// Returns the header record first and then one data record for each block. Entries keep the order
// they come in; nothing is sorted here. Without entries the header record stands alone.
std::vector<std::string> build_index(const std::vector<IndexTag>& tagx, const std::vector<IndexEntry>& entries,
                                     std::uint32_t cncx_records) {
    struct Block {
        std::string body;
        std::vector<std::uint16_t> offsets;
        std::string last_key;
    };
    std::vector<Block> blocks(1);
    for (const auto& e : entries) {
        std::string raw = index_key(e.key);
        std::uint8_t control = 0;
        std::string values;
        // The outer loop runs over the tag table, so values are written in the table's order even
        // when the entry lists its tags differently. A tag without values sets no bits in the
        // control byte.
        for (const auto& t : tagx) {
            for (const auto& [tag, vs] : e.tags) {
                if (tag != t.tag || vs.empty()) continue;
                // The control byte holds how many groups of values follow,
                // in the bits of the tag's mask.
                const auto groups = static_cast<std::uint32_t>(vs.size() / std::max<std::uint8_t>(t.values, 1));
                // The shift moves the count to the lowest bit of the mask: two groups under mask
                // 0x0C are shifted by 2 and stored as 8.
                const int shift = std::countr_zero(static_cast<unsigned>(t.mask));
                control |= static_cast<std::uint8_t>((groups << shift) & t.mask);
                for (std::uint32_t v : vs) write_forward_vwi(values, v);
            }
        }
        raw.push_back(static_cast<char>(control));
        raw += values;
        Block* b = &blocks.back();
        // The 6 is the "IDXT" mark and the two-byte offset of the new entry. A block without
        // entries takes the entry whatever its size, so no empty block is left behind.
        if (!b->offsets.empty() && b->body.size() + 2 * b->offsets.size() + raw.size() + 6 > INDEX_RECORD_LIMIT) {
            b = &blocks.emplace_back();
        }
        // Taken before the body grows, so it points at the start of this entry, counted from the
        // start of the record.
        b->offsets.push_back(static_cast<std::uint16_t>(192 + b->body.size()));
        b->body += raw;
        b->last_key = e.key;
    }
    // The list starts with one block so that back() is valid in the loop; with no entries that
    // block must not become a record.
    if (entries.empty()) blocks.clear();

    std::vector<std::string> out;
    std::string tags = "TAGX";
    // Counts the closing entry as well: two tags give 12 + 4 × 3 = 24.
    write_u32_be(tags, static_cast<std::uint32_t>(12 + 4 * (tagx.size() + 1)));
    write_u32_be(tags, 1);  // control bytes
    for (const auto& t : tagx) {
        tags.push_back(static_cast<char>(t.tag));
        tags.push_back(static_cast<char>(t.values));
        tags.push_back(static_cast<char>(t.mask));
        tags.push_back('\0');
    }
    // The explicit length is needed because the literal begins with zero bytes and would otherwise
    // be taken as empty.
    tags.append("\0\0\0\x01", 4);

    // For each data record the header holds the block's last key and its number of entries. These
    // follow the tag table, so their offsets include its size.
    std::string geometry;
    std::vector<std::uint16_t> geometry_at;
    for (const auto& b : blocks) {
        geometry_at.push_back(static_cast<std::uint16_t>(192 + tags.size() + geometry.size()));
        geometry += index_key(b.last_key);
        write_u16_be(geometry, static_cast<std::uint16_t>(b.offsets.size()));
    }
    std::string header;
    // The IDXT offset assumes that the tag table and then the geometry are appended right after
    // this header, in that order and without padding.
    write_indx_header(header, {0, static_cast<std::uint32_t>(192 + tags.size() + geometry.size()), 65001,
                               static_cast<std::uint32_t>(entries.size()), cncx_records, 192,
                               static_cast<std::uint32_t>(blocks.size())});
    header += tags;
    header += geometry;
    header += "IDXT";
    for (auto at : geometry_at) write_u16_be(header, at);
    pad_to_four(header);
    out.push_back(std::move(header));

    for (auto& b : blocks) {
        std::string r;
        write_indx_header(r, {1, static_cast<std::uint32_t>(192 + b.body.size()), MOBI_NONE, 0, 0, 0,
                              static_cast<std::uint32_t>(b.offsets.size())});
        r += b.body;
        r += "IDXT";
        for (auto at : b.offsets) write_u16_be(r, at);
        pad_to_four(r);
        out.push_back(std::move(r));
    }
    return out;
}

// The result has the record number above bit 16 and the offset below it. A first string of 5 bytes
// gets 0 and takes 6 bytes with its length, so the next gets 6; the first string of the second
// record gets 0x10000.
std::uint32_t CncxStrings::add(std::string_view text) {
    std::string raw;
    write_forward_vwi(raw, static_cast<std::uint32_t>(text.size()));
    raw += text;
    // The full record is closed before the position is taken, so a string lies whole in one record
    // and its position names the new one.
    if (!current_.empty() && current_.size() + raw.size() > CNCX_RECORD_LIMIT) {
        pad_to_four(current_);
        records_.push_back(std::move(current_));
        current_.clear();
    }
    const auto at = static_cast<std::uint32_t>((records_.size() << 16) + current_.size());
    current_ += raw;
    return at;
}

// Closes the last record on the first call; later calls return the same list. All strings must be
// added before that, since a later one would not reach the list.
const std::vector<std::string>& CncxStrings::records() {
    if (!finished_ && !current_.empty()) {
        pad_to_four(current_);
        records_.push_back(std::move(current_));
        current_.clear();
    }
    finished_ = true;
    return records_;
}

// Lengths must be taken from this result and not from the title, because repairing invalid UTF-8
// can change the number of bytes.
std::string full_name_bytes(std::string_view title) { return to_valid_utf8(title); }

// Readers find the fields by position, so the fillers between them have to keep their sizes. The
// stored length equals what is appended here: 232 bytes, or 248 with the four further fields of
// KF8.
void write_mobi_header(std::string& out, const MobiHeader& h) {
    const std::uint8_t version = h.kf8 ? 8 : 6;
    out += "MOBI";
    write_u32_be(out, h.kf8 ? 248 : 232);
    write_u32_be(out, 2);
    write_u32_be(out, 65001);
    write_u32_be(out, h.unique_id);
    write_u32_be(out, version);
    for (int i = 0; i < 11; ++i) write_u32_be(out, MOBI_NONE);
    write_u32_be(out, h.full_name_offset);
    write_u32_be(out, h.full_name_length);
    write_u32_be(out, h.locale);
    write_u32_be(out, 0);
    write_u32_be(out, 0);
    write_u32_be(out, version);  // minimum version
    write_u32_be(out, h.first_image);
    write_u32_be(out, MOBI_NONE);
    write_u32_be(out, 0);
    write_u32_be(out, 0);
    write_u32_be(out, 0);
    write_u32_be(out, 0x40);  // EXTH present
    out.append(32, '\0');
    for (int i = 0; i < 4; ++i) write_u32_be(out, MOBI_NONE);
    out.append(8, '\0');
    write_u32_be(out, 1);
    // Both branches write eight bytes, which keeps the fields after them in the same place for
    // either version.
    if (h.kf8) {
        write_u32_be(out, h.fdst);
        write_u32_be(out, 2);  // FDST flows
    } else {
        write_u32_be(out, h.text_records);  // last text record
        write_u32_be(out, MOBI_NONE);
    }
    write_u32_be(out, MOBI_NONE);
    out.append(8, '\0');
    write_u32_be(out, MOBI_NONE);
    write_u32_be(out, 0);
    write_u32_be(out, 0);
    write_u32_be(out, MOBI_NONE);
    write_u32_be(out, 0);
    write_u32_be(out, MOBI_NONE);
    write_u32_be(out, MOBI_NONE);
    write_u32_be(out, 0);  // text records carry no trailing entries
    write_u32_be(out, h.ncx_index);
    if (h.kf8) {
        write_u32_be(out, h.fragment_index);
        write_u32_be(out, h.skeleton_index);
        write_u32_be(out, MOBI_NONE);
        write_u32_be(out, MOBI_NONE);
    }
}

// Joins the 16-byte PalmDOC header, the MOBI header, the EXTH block and the full name. `h` is a
// copy: the id, the name's place and length and the locale are filled in here, whatever the caller
// put there.
std::string build_record0(const EpubBook& book, MobiHeader h, std::uint32_t text_length, std::string_view exth,
                          std::string_view full_name) {
    std::string r0;
    write_palmdoc_header(r0, text_length, static_cast<std::uint16_t>(h.text_records));
    h.unique_id = mobi_unique_id(book.identifier);
    // Counted from the start of the record: 16 + 232 = 248, or 16 + 248 = 264 for KF8. An EXTH
    // block of 100 bytes puts the KF7 name at 348.
    h.full_name_offset = static_cast<std::uint32_t>((h.kf8 ? 264 : 248) + exth.size());
    h.full_name_length = static_cast<std::uint32_t>(full_name.size());
    h.locale = mobi_locale_code(book.language);
    write_mobi_header(r0, h);
    r0 += exth;
    r0 += full_name;
    return r0;
}

// `lengths` must list all records of the file, even for an early index, because the table takes 8
// bytes for each. With lengths 100 and 50, record 1 starts at the header size + 16 + 100. An index
// past the end gives the end of the last record.
std::uint64_t record_file_offset(const std::vector<std::size_t>& lengths, std::size_t index) {
    std::uint64_t at = PALMDB_HEADER_SIZE + 8 * static_cast<std::uint64_t>(lengths.size());
    for (std::size_t i = 0; i < index && i < lengths.size(); ++i) at += lengths[i];
    return at;
}

Result<std::string> assemble_palmdb(const std::vector<std::string>& records, std::optional<std::uint32_t> time) {
    if (records.size() > 0xFFFF) return fail("书籍过大：Kindle 文件最多容纳 65535 条记录，请拆分成几本书导出");
    std::vector<std::size_t> lengths;
    lengths.reserve(records.size());
    std::uint64_t total = 0;
    for (const auto& r : records) {
        lengths.push_back(r.size());
        total += r.size();
    }
    const std::uint64_t first = record_file_offset(lengths, 0);
    // The sum is made in 64 bits and checked before anything is written, because the table holds
    // 32-bit offsets.
    if (first + total > 0xFFFFFFFFu) return fail("书籍过大：Kindle 文件不能超过 4 GiB");

    std::string out;
    out.reserve(static_cast<std::size_t>(first + total + 1));
    const auto n = static_cast<std::uint16_t>(records.size());
    write_palmdb_header(out, n, n, time);
    std::uint64_t at = first;
    // Each table entry is a four-byte offset, a zero byte and a three-byte index, the 8 bytes
    // record_file_offset counts. The records are then written in the same order with nothing
    // between them, or the offsets would be wrong.
    for (std::size_t i = 0; i < records.size(); ++i) {
        write_u32_be(out, static_cast<std::uint32_t>(at));
        out.push_back('\0');
        write_u24_be(out, static_cast<std::uint32_t>(i));
        at += records[i].size();
    }
    for (const auto& r : records) out += r;
    pad_to_even(out);
    return out;
}

namespace {

// A src taken from markup is escaped while a picture's name may not be, so "a&amp;b.png" has to
// match "a&b.png". An empty name matches nothing, not even an empty src.
bool names_picture(std::string_view src, std::string_view name) {
    return !name.empty() && (src == name || src == escape_xml(name));
}

}  // namespace

bool kindle_carries(std::string_view ext) { return ext == "jpg" || ext == "png" || ext == "gif"; }

// The cover goes in before any picture and so becomes image record 1. When it is absent or cannot
// be converted, has_cover_ is not set and the first picture used gets number 1 instead.
KindleResources::KindleResources(const std::optional<KindleCover>& cover, const std::vector<EpubImage>& pictures,
                                 std::vector<std::string>& warnings)
    : pictures_(pictures), numbers_(pictures.size()), warned_(pictures.size(), false) {
    if (!cover || cover->data.empty()) return;
    const std::string_view bytes = as_text(cover->data);
    const auto kind = sniff_image(bytes);
    if (!convertible_picture_format(cover->data).empty()) {
        auto converted = convert(cover->data, "封面", warnings);
        if (!converted) return;
        records_.push_back(std::move(converted->first));
        mimes_.emplace_back(converted->second);
    } else {
        // Bytes that need no conversion are kept as they are; the declared type is used only when
        // the bytes are not recognised.
        records_.emplace_back(bytes);
        mimes_.emplace_back(kind ? kind->mime : std::string_view(cover->mime));
    }
    has_cover_ = true;
    if (!cover->name.empty()) cover_name_ = cover->name;
    pad_to_even(records_.back());
}

std::optional<std::pair<std::string, std::string_view>> KindleResources::convert(const std::vector<std::uint8_t>& data,
                                                                                 std::string_view name,
                                                                                 std::vector<std::string>& warnings) {
    const std::string_view format = convertible_picture_format(data);
    auto converted = picture_to_jpeg_or_png(data);
    if (!converted) {
        warnings.push_back(fmt::format("图片「{}」无法转换为 JPEG 或 PNG（{}），已略过", name, converted.error()));
        return std::nullopt;
    }
    // Counted only after success, so pictures that were skipped do not appear in the conversion
    // warning.
    ++converted_;
    converted_formats_.insert(format);
    return std::pair{std::string(as_text(converted->bytes)), converted->mime};
}

// Pictures are converted when find() first meets them, so this has to be asked after the text is
// built.
std::optional<std::string> KindleResources::conversion_warning() const {
    if (converted_ == 0) return std::nullopt;
    const std::string formats = fmt::format("{}", fmt::join(converted_formats_, "、"));
    return fmt::format("{} 张 {} 图片已转换为 JPEG 或 PNG（Kindle 不能显示 {}）", converted_, formats, formats);
}

// A picture becomes a record the first time it is named, and later uses share its number; a
// picture the text never names takes no room. Numbers count from 1. A src that matches nothing is
// counted on each call, so two tags for one lost picture count twice.
std::optional<KindleResources::Resource> KindleResources::find(std::string_view src,
                                                                std::vector<std::string>& warnings) {
    if (cover_name_ && names_picture(src, *cover_name_)) return Resource{1, mimes_[0]};
    for (std::size_t i = 0; i < pictures_.size(); ++i) {
        const EpubImage& p = pictures_[i];
        // A picture without data is passed over, and a later one of the same name can still match.
        if (!names_picture(src, p.name) || p.data.empty()) continue;
        if (numbers_[i]) return Resource{*numbers_[i], mimes_[*numbers_[i] - 1]};
        // A picture that failed before is left out without a second warning or another try at
        // converting it.
        if (warned_[i]) return std::nullopt;
        const std::string_view bytes = as_text(p.data);
        const auto kind = sniff_image(bytes);
        if (kind && kindle_carries(kind->ext)) {
            records_.emplace_back(bytes);
            mimes_.emplace_back(kind->mime);
        } else if (kind && !convertible_picture_format(p.data).empty()) {
            auto converted = convert(p.data, p.name, warnings);
            if (!converted) {
                warned_[i] = true;
                return std::nullopt;
            }
            records_.push_back(std::move(converted->first));
            mimes_.emplace_back(converted->second);
        } else {
            warned_[i] = true;
            warnings.push_back(fmt::format("图片「{}」的格式 Kindle 无法显示，已略过；请换成 JPEG 或 PNG", p.name));
            return std::nullopt;
        }
        pad_to_even(records_.back());
        // The record is already in the list, so the list's size is its number: 2 for the first
        // picture after a cover, 1 without one. mimes_ grows in step, which is why its index is
        // the number less one.
        numbers_[i] = static_cast<std::uint32_t>(records_.size());
        return Resource{*numbers_[i], mimes_.back()};
    }
    // Embedded picture data is no picture of the book that went missing.
    if (!starts_with_ignore_ascii_case(src, "data:")) ++missing_;
    return std::nullopt;
}

// Copies the body and puts the result of `with` in place of each picture found; other <img> tags
// disappear. In a<img src="x.png"/>b, `with` gets the whole tag, 10 as the start of the value and
// 5 as its length. Attribute values must be in double quotes, with any ">" escaped, since the
// first ">" ends the tag.
std::string replace_pictures(std::string_view body, KindleResources& resources, std::vector<std::string>& warnings,
                             const std::function<std::string(std::string_view, std::size_t, std::size_t,
                                                             KindleResources::Resource)>& with) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = body.find("<img"); at != std::string_view::npos; at = body.find("<img", at + 1)) {
        const auto gt = body.find('>', at);
        // A tag that never closes stays in the output with the rest of the body.
        if (gt == std::string_view::npos) break;
        const std::string_view tag = body.substr(at, gt + 1 - at);
        out.append(body.substr(copied, at - copied));
        // Moved past the tag before src is looked at, so each `continue` below drops the tag.
        copied = gt + 1;
        const auto src = tag.find(" src=\"");
        if (src == std::string_view::npos) continue;
        const std::size_t value_at = src + 6;
        const auto close = tag.find('"', value_at);
        if (close == std::string_view::npos) continue;
        if (auto r = resources.find(tag.substr(value_at, close - value_at), warnings)) {
            out += with(tag, value_at, close - value_at, *r);
        }
    }
    out.append(body.substr(copied));
    return out;
}

// One pass is enough because a parent counts only when it stands earlier in the list, where its
// depth is already known. With B under A and C under B, C ends up two levels below A. An unknown
// or later parent leaves the chapter without one.
std::vector<TocNode> kindle_toc_tree(const std::vector<EpubChapter>& chapters) {
    std::vector<TocNode> out(chapters.size());
    std::unordered_map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        if (const auto& p = chapters[i].parent_id) {
            if (auto it = seen.find(*p); it != seen.end()) {
                out[i].parent = it->second;
                out[i].depth = out[it->second].depth + 1;
            }
        }
        // Entered after the lookup, so a chapter cannot become its own parent. When an id occurs
        // twice, the first chapter keeps it.
        seen.emplace(chapters[i].id, i);
    }
    return out;
}

// The title and author settled here are the ones to write everywhere in the file, so that the
// title page and the metadata agree. Blank ones get a placeholder and a warning.
KindleSettled settle_kindle_book(const EpubBook& book, std::size_t chapters, const std::optional<KindleCover>& cover,
                                 std::string_view format_name) {
    KindleSettled s;
    s.title = std::string(trim(book.title));
    if (s.title.empty()) {
        s.title = "未命名书籍";
        s.warnings.push_back(fmt::format("书名为空，已写入占位标题「{}」，请到书籍信息里补全书名", s.title));
    }
    s.author = std::string(trim(book.author));
    if (s.author.empty()) {
        s.author = "未知作者";
        s.warnings.push_back(fmt::format("作者为空，已写入占位作者「{}」，请到书籍信息里补全作者", s.author));
    }
    if (chapters == 0) s.warnings.push_back(fmt::format("没有章节，导出的 {} 只有封面页", format_name));
    // A cover that Kindle readers cannot show and that is not converted
    // (KindleResources) is kept, with a word.
    if (cover && !cover->data.empty()) {
        // Judged by the bytes and not by the declared type, which appears only in the message when
        // the bytes are not recognised.
        const auto kind = sniff_image(as_text(cover->data));
        if (!(kind && kindle_carries(kind->ext)) && convertible_picture_format(cover->data).empty()) {
            s.warnings.push_back(fmt::format("封面类型「{}」可能不被 Kindle 识别，建议改成 JPEG 或 PNG",
                                             kind ? kind->mime : std::string_view(cover->mime)));
        }
    }
    return s;
}

// A failure to build and a failure to write both come back with the same prefix, and a failed
// build never touches the target.
Result<KindleWriteResult> write_kindle_file(Result<KindleImage> built, std::size_t chapters, const fs::path& target,
                                            std::string_view failure_prefix) {
    if (!built) return fail(std::string(failure_prefix) + built.error());
    const std::string_view image = built->image;
    if (auto w = replace_file(target, image); !w) return fail(std::string(failure_prefix) + os_error_text(w.error()));

    KindleWriteResult r;
    r.path = to_valid_utf8(target.string());
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    // The size found on disk is reported; if it cannot be read, the size of the image in memory
    // stands in, and the export still counts as done.
    r.bytes = ec ? image.size() : size;
    r.warnings = std::move(built->warnings);
    r.chapters = chapters;
    return r;
}

}  // namespace kordo::core
