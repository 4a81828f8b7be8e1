/*
 * Decodes the binary indexes of a MOBI or KF8 book into a table of contents and into the byte
 * positions of KF8 fragments. An index is a header record with a tag table, then its data records,
 * then the records holding its strings; read_index walks them in that order and read_row unpacks
 * each entry by the tag table. For KF8, the fragment and skeleton indexes are read first, because
 * contents entries there give a fragment number and not a byte. Input that cannot be read gives an
 * empty or shorter result, never an error message. The big-endian readers check no bounds, so each
 * caller proves the length first.
 */
#include "epub-core/src/import/mobi_index.hpp"

#include <algorithm>
#include <bit>
#include <map>

#include "epub-core/src/base/unicode.hpp"
#include "epub-core/src/import/mobi_reader.hpp"

namespace kordo::core {

namespace {

// As a first record number this means no index; it is also the largest value forward_number may
// return.
constexpr std::uint32_t NONE = 0xFFFFFFFFu;
// Bounds on what a crafted index can make the reader hold: real books list a
// few thousand entries in a few records.
constexpr std::size_t MAX_INDEX_RECORDS = 1024;
constexpr std::size_t MAX_ENTRIES = 100000;
// Further values are dropped, while the read position still moves past them.
constexpr std::size_t MAX_VALUES = 64;  // of one tag in one entry
constexpr int MAX_DEPTH = 6;

std::uint32_t be16(std::string_view b, std::size_t off) { return mobi_be16(b, off); }
std::uint32_t be32(std::string_view b, std::size_t off) { return mobi_be32(b, off); }

// A forward-encoded number: seven bits a byte, the last byte's top bit set.
std::optional<std::uint32_t> forward_number(std::string_view b, std::size_t& pos, std::size_t end) {
    // Five bytes carry up to 35 bits, so the sum is kept in 64 and checked before narrowing. For
    // example, 0x01 0x82 gives (1 << 7) | 2 = 130.
    std::uint64_t v = 0;
    for (int k = 0; k < 5 && pos < end; ++k) {
        const auto c = static_cast<unsigned char>(b[pos++]);
        v = (v << 7) | (c & 0x7F);
        if ((c & 0x80) != 0) {
            if (v > NONE) return std::nullopt;
            return static_cast<std::uint32_t>(v);
        }
    }
    // No byte with its top bit set came within five bytes or before `end`. `pos` has moved by now,
    // so callers give up the entry or label.
    return std::nullopt;
}

// One four-byte line of the TAGX table. `mask` picks this tag's bits out of the current control
// byte, and `values` is how many numbers one occurrence holds.
struct TagDef {
    std::uint8_t tag = 0;
    std::uint8_t values = 1;
    std::uint8_t mask = 0;
    bool end = false;  // ends the tags of one control byte
};

struct Row {
    std::string key;
    std::map<std::uint8_t, std::vector<std::uint32_t>> tags;

    // Value `i` of a tag, or none when the tag is absent or holds fewer values.
    std::optional<std::uint32_t> value(std::uint8_t tag, std::size_t i = 0) const {
        const auto it = tags.find(tag);
        if (it == tags.end() || i >= it->second.size()) return std::nullopt;
        return it->second[i];
    }
};

struct Index {
    std::vector<Row> rows;
    std::vector<std::string_view> strings;  // the CNCX records
    std::uint32_t encoding = 65001;

    // A label the CNCX records hold at `offset` (record in the high bits).
    std::string label(std::uint32_t offset) const {
        // For example, offset 0x00010005 means byte 5 of the second string record.
        const std::size_t r = offset >> 16;
        if (r >= strings.size()) return {};
        const std::string_view rec = strings[r];
        std::size_t pos = offset & 0xFFFF;
        const auto len = forward_number(rec, pos, rec.size());
        if (!len || pos > rec.size()) return {};
        // A length that runs past the record is cut at the record's end.
        const std::string_view bytes = rec.substr(pos, std::min<std::size_t>(*len, rec.size() - pos));
        return std::string(trim(decode_mobi_text(bytes, encoding)));
    }
};

// One entry of a data record, from `pos` to `end`.
std::optional<Row> read_row(std::string_view r, std::size_t pos, std::size_t end, const std::vector<TagDef>& tagx,
                            std::size_t control_bytes) {
    if (pos >= end) return std::nullopt;
    const std::size_t key_len = static_cast<unsigned char>(r[pos++]);
    if (pos + key_len + control_bytes > end) return std::nullopt;
    Row row;
    row.key = std::string(r.substr(pos, key_len));
    pos += key_len;
    const std::string_view control = r.substr(pos, control_bytes);
    pos += control_bytes;
    // First how many values (or bytes of values) each tag has, then the values
    // in the table's order.
    struct Want {
        std::uint8_t tag;
        std::size_t count;  // values, or
        std::size_t bytes;  // bytes of values when the count is given so
    };
    // Two passes are needed: the byte counts of all tags stand together before the first value.
    std::vector<Want> wants;
    std::size_t c = 0;
    for (const TagDef& t : tagx) {
        // An end line carries no tag; the lines after it refer to the next control byte.
        if (t.end) {
            ++c;
            continue;
        }
        if (c >= control.size() || t.mask == 0) continue;
        const unsigned v = static_cast<unsigned char>(control[c]) & t.mask;
        if (v == 0) continue;
        // A mask of several bits that are all set means that a byte length follows in place of a
        // count. With mask 0x03, control bits 0x03 read a length, while 0x02 means two
        // occurrences, so 2 * `values` numbers.
        if (v == t.mask && std::popcount(static_cast<unsigned>(t.mask)) > 1) {
            const auto n = forward_number(r, pos, end);
            if (!n) return std::nullopt;
            wants.push_back({t.tag, 0, *n});
        } else {
            wants.push_back({t.tag, (v >> std::countr_zero(static_cast<unsigned>(t.mask))) * std::size_t{t.values}, 0});
        }
    }
    for (const Want& w : wants) {
        std::vector<std::uint32_t>& values = row.tags[w.tag];
        // A stated length of 0 takes the other branch with a count of 0, leaving the tag present
        // but empty.
        if (w.bytes > 0) {
            const std::size_t stop = std::min(end, pos + w.bytes);
            while (pos < stop && values.size() < MAX_VALUES) {
                const auto v = forward_number(r, pos, stop);
                if (!v) return std::nullopt;
                values.push_back(*v);
            }
            pos = stop;
        } else {
            // Every number is decoded even past the bound, since the next tag's values begin where
            // these end.
            for (std::size_t k = 0; k < w.count; ++k) {
                const auto v = forward_number(r, pos, end);
                if (!v) return std::nullopt;
                if (values.size() < MAX_VALUES) values.push_back(*v);
            }
        }
    }
    return row;
}

// The minimum of 192 bytes covers the fixed header fields read_index takes, the furthest ending at
// byte 56.
bool is_indx(std::optional<std::string_view> r) { return r && r->size() >= 192 && r->substr(0, 4) == "INDX"; }

// The index whose header record is `first`: its rows in order and its CNCX
// records. A broken record ends what is read; none when the header is no
// index header.
std::optional<Index> read_index(const MobiRecordAt& record, std::size_t count, std::uint32_t first) {
    if (first == NONE || first >= count) return std::nullopt;
    const auto head = record(first);
    if (!is_indx(head)) return std::nullopt;
    const std::string_view h = *head;
    const std::size_t tagx_at = be32(h, 4);
    if (tagx_at + 12 > h.size() || h.substr(tagx_at, 4) != "TAGX") return std::nullopt;
    const std::size_t tagx_len = be32(h, tagx_at + 4);
    const std::size_t control_bytes = be32(h, tagx_at + 8);
    if (tagx_len < 12 || tagx_at + tagx_len > h.size() || control_bytes == 0 || control_bytes > 4) return std::nullopt;
    std::vector<TagDef> tagx;
    for (std::size_t p = tagx_at + 12; p + 4 <= tagx_at + tagx_len; p += 4) {
        tagx.push_back({static_cast<std::uint8_t>(h[p]), static_cast<std::uint8_t>(h[p + 1]),
                        static_cast<std::uint8_t>(h[p + 2]), h[p + 3] != 0});
    }
    Index index;
    index.encoding = be32(h, 28);
    const std::size_t data = std::min<std::size_t>(be32(h, 24), MAX_INDEX_RECORDS);
    const std::size_t strings = std::min<std::size_t>(be32(h, 52), MAX_INDEX_RECORDS);
    for (std::size_t d = 1; d <= data && first + d < count; ++d) {
        const auto rec = record(first + d);
        if (!is_indx(rec)) break;
        const std::string_view r = *rec;
        const std::size_t idxt = be32(r, 20);
        const std::size_t n = be32(r, 24);
        // The table is its four-byte name followed by one 16-bit offset per entry.
        if (idxt + 4 + 2 * n > r.size() || r.substr(idxt, 4) != "IDXT") break;
        for (std::size_t k = 0; k < n && index.rows.size() < MAX_ENTRIES; ++k) {
            const std::size_t at = be16(r, idxt + 4 + 2 * k);
            // An entry ends where the next begins, and the last one ends at the offset table
            // itself.
            const std::size_t end = k + 1 < n ? be16(r, idxt + 6 + 2 * k) : idxt;
            if (end > idxt) break;
            if (auto row = read_row(r, at, end, tagx, control_bytes)) index.rows.push_back(std::move(*row));
        }
    }
    for (std::size_t s = 0; s < strings; ++s) {
        // With `first` 10 and two data records, those are 11 and 12 and the strings start at 13.
        // Reading stops at a gap, because labels name string records by position.
        const std::size_t at = first + data + 1 + s;
        const auto rec = at < count ? record(at) : std::nullopt;
        if (!rec) break;
        index.strings.push_back(*rec);
    }
    return index;
}

// Where each KF8 fragment begins in the stored text: a file's skeleton comes
// first, its fragments follow it in order.
std::vector<std::uint64_t> fragment_starts(const Index& fragments, const Index& skeletons) {
    std::vector<std::uint64_t> out;
    std::optional<std::uint32_t> file;
    std::uint64_t cursor = 0;
    for (const Row& f : fragments.rows) {
        const auto n = f.value(3);
        const auto length = f.value(6, 1);
        // Tag 3 is the row of the file's skeleton, and the second value of tag 6 is the fragment's
        // length. One bad row voids the whole list, since later positions depend on the earlier
        // lengths.
        if (!n || !length || *n >= skeletons.rows.size()) return {};
        if (n != file) {
            const auto start = skeletons.rows[*n].value(6, 0);
            const auto skeleton_length = skeletons.rows[*n].value(6, 1);
            if (!start || !skeleton_length) return {};
            // A skeleton at 0 of length 100 with fragments of 40 and 30 bytes gives starts 100 and
            // 140.
            cursor = std::uint64_t{*start} + *skeleton_length;
            file = n;
        }
        out.push_back(cursor);
        cursor += *length;
    }
    return out;
}

}  // namespace

std::uint32_t mobi_be16(std::string_view b, std::size_t off) {
    // The casts to unsigned keep bytes from 0x80 up from being sign-extended.
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[off])) << 8) |
           static_cast<unsigned char>(b[off + 1]);
}

std::uint32_t mobi_be32(std::string_view b, std::size_t off) { return (mobi_be16(b, off) << 16) | mobi_be16(b, off + 2); }

std::vector<std::uint64_t> read_mobi_fragment_starts(const MobiRecordAt& record, std::size_t record_count,
                                                     std::optional<std::uint32_t> fragments,
                                                     std::optional<std::uint32_t> skeletons) {
    if (!fragments || !skeletons) return {};
    const auto f = read_index(record, record_count, *fragments);
    const auto s = read_index(record, record_count, *skeletons);
    if (!f || !s) return {};
    return fragment_starts(*f, *s);
}

std::vector<MobiContentsEntry> read_mobi_contents(const MobiRecordAt& record, std::size_t record_count,
                                                  std::optional<std::uint32_t> ncx,
                                                  std::optional<std::uint32_t> fragments,
                                                  std::optional<std::uint32_t> skeletons) {
    std::vector<MobiContentsEntry> out;
    if (!ncx) return out;
    const auto index = read_index(record, record_count, *ncx);
    if (!index) return out;
    // KF8 entries name a fragment and a place in it.
    const bool kf8 = fragments && skeletons;
    const std::vector<std::uint64_t> starts =
        kf8 ? read_mobi_fragment_starts(record, record_count, fragments, skeletons) : std::vector<std::uint64_t>{};
    // Without fragment positions no KF8 entry can be placed.
    if (kf8 && starts.empty()) return out;
    for (const Row& row : index->rows) {
        MobiContentsEntry e;
        if (kf8) {
            const auto fid = row.value(6, 0);
            const auto off = row.value(6, 1);
            if (!fid || !off || *fid >= starts.size()) continue;
            e.at = starts[*fid] + *off;
        } else if (const auto at = row.value(1)) {
            e.at = *at;
        } else {
            continue;
        }
        // Tag 4 counts levels from 0 and depth from 1: a missing level gives 1, and level 9 is
        // held to 6.
        e.depth = static_cast<int>(std::min<std::uint32_t>(row.value(4).value_or(0), MAX_DEPTH - 1)) + 1;
        if (const auto label = row.value(3)) e.label = index->label(*label);
        out.push_back(std::move(e));
    }
    // Indexes list entries level by level; the text is read in order.
    std::stable_sort(out.begin(), out.end(),
                     [](const MobiContentsEntry& a, const MobiContentsEntry& b) { return a.at < b.at; });
    return out;
}

}  // namespace kordo::core
