#pragma once
// Reads back what the Kindle writers produce: the Palm database's records,
// record 0's headers and EXTH block, and the text the text records hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kordo::testing {

inline std::uint32_t be32(std::string_view s, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | static_cast<unsigned char>(s[at + 3]);
}
inline std::uint16_t be16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

struct PalmFile {
    std::string image;
    std::vector<std::uint32_t> offsets;
    std::vector<std::string> records;

    // A record's bytes as the record list delimits them.
    explicit PalmFile(std::string img) : image(std::move(img)) {
        const std::uint16_t n = be16(image, 76);
        for (std::uint16_t i = 0; i < n; ++i) {
            offsets.push_back(be32(image, 78 + 8u * i));
            EXPECT_EQ(image[78 + 8u * i + 4], '\0');
            EXPECT_EQ(be32(image, 78 + 8u * i + 4) & 0xFFFFFFu, i) << "record id";
        }
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : image.size();
            records.push_back(image.substr(offsets[i], end - offsets[i]));
        }
        // The pad byte of an odd image belongs to no record.
        if (!records.empty() && (records.back().size() % 2) == 1 && records.back().back() == '\0' &&
            records.back().size() > 4) {
            records.back().pop_back();
        }
    }

    std::uint32_t mobi(std::size_t offset) const { return be32(records[0], 16 + offset); }
    std::uint16_t text_records() const { return be16(records[0], 8); }

    // The text the text records hold, joined.
    std::string text() const {
        std::string out;
        for (std::size_t i = 1; i <= text_records(); ++i) out += records[i];
        return out;
    }

    // (type, data) of each EXTH record, in order.
    std::vector<std::pair<std::uint32_t, std::string>> exth() const {
        const std::string& r0 = records[0];
        const std::size_t at = 16 + mobi(4);
        EXPECT_EQ(r0.substr(at, 4), "EXTH");
        const std::uint32_t count = be32(r0, at + 8);
        std::vector<std::pair<std::uint32_t, std::string>> out;
        std::size_t p = at + 12;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t len = be32(r0, p + 4);
            out.emplace_back(be32(r0, p), r0.substr(p + 8, len - 8));
            p += len;
        }
        return out;
    }
    std::string exth_value(std::uint32_t type) const {
        for (const auto& [t, d] : exth()) {
            if (t == type) return d;
        }
        return "<absent>";
    }
    std::string full_name() const { return records[0].substr(mobi(68), mobi(72)); }
};

// A forward-encoded number at `p`, which moves past it.
inline std::uint32_t forward_vwi(std::string_view s, std::size_t& p) {
    std::uint32_t v = 0;
    while (p < s.size()) {
        const auto b = static_cast<unsigned char>(s[p++]);
        v = (v << 7) | (b & 0x7F);
        if (b & 0x80) break;
    }
    return v;
}

struct IndexRow {
    std::string key;
    std::map<std::uint8_t, std::vector<std::uint32_t>> tags;
};

// An index as readers take it apart: the header record's TAGX table and data
// record count, each data record's IDXT, and the strings of the CNCX records
// that follow the data records (by offset, the record in the high half).
struct ReadIndex {
    std::vector<IndexRow> rows;
    std::map<std::uint32_t, std::string> strings;

    ReadIndex(const PalmFile& f, std::size_t header) {
        const std::string& h = f.records.at(header);
        EXPECT_EQ(h.substr(0, 4), "INDX");
        const std::uint32_t tagx = be32(h, 180);
        EXPECT_EQ(h.substr(tagx, 4), "TAGX");
        struct Tag {
            std::uint8_t tag, values, mask;
        };
        std::vector<Tag> tags;
        for (std::size_t p = tagx + 12; p + 4 <= tagx + be32(h, tagx + 4); p += 4) {
            if (h[p + 3] == 1) break;
            tags.push_back({static_cast<std::uint8_t>(h[p]), static_cast<std::uint8_t>(h[p + 1]),
                            static_cast<std::uint8_t>(h[p + 2])});
        }
        const std::uint32_t data_records = be32(h, 24);
        std::uint32_t total = 0;
        for (std::uint32_t r = 0; r < data_records; ++r) {
            const std::string& d = f.records.at(header + 1 + r);
            const std::uint32_t idxt = be32(d, 20);
            const std::uint32_t count = be32(d, 24);
            EXPECT_EQ(d.substr(idxt, 4), "IDXT");
            for (std::uint32_t e = 0; e < count; ++e) {
                std::size_t p = be16(d, idxt + 4 + 2 * e);
                IndexRow row;
                const auto len = static_cast<unsigned char>(d[p]);
                row.key = d.substr(p + 1, len);
                p += 1 + len;
                const auto control = static_cast<unsigned char>(d[p++]);
                for (const auto& t : tags) {
                    unsigned groups = control & t.mask;
                    for (unsigned m = t.mask; (m & 1) == 0; m >>= 1) groups >>= 1;
                    for (unsigned v = 0; v < groups * t.values; ++v) row.tags[t.tag].push_back(forward_vwi(d, p));
                }
                rows.push_back(std::move(row));
            }
            total += count;
        }
        EXPECT_EQ(be32(h, 36), total);
        for (std::uint32_t c = 0; c < be32(h, 52); ++c) {
            const std::string& r = f.records.at(header + 1 + data_records + c);
            for (std::size_t p = 0; p < r.size() && r[p] != '\0';) {
                const std::size_t at = p;
                const std::uint32_t len = forward_vwi(r, p);
                strings[(c << 16) + static_cast<std::uint32_t>(at)] = r.substr(p, len);
                p += len;
            }
        }
    }
};

// The documents of a KF8 book, each its skeleton with its fragments put in,
// from the skeleton and fragment indexes; and the fragments' text positions.
struct Kf8Parts {
    std::vector<std::string> files;
    std::vector<std::uint32_t> fragment_at;  // by sequence number: where the fragment's text starts

    explicit Kf8Parts(const PalmFile& f) {
        const std::string text = f.text();
        const ReadIndex skel(f, f.mobi(236));
        const ReadIndex frag(f, f.mobi(232));
        std::size_t next = 0;
        for (const auto& s : skel.rows) {
            const std::uint32_t start = s.tags.at(6)[0];
            const std::uint32_t length = s.tags.at(6)[1];
            std::string file = text.substr(start, length);
            std::size_t base = start + length;
            for (std::uint32_t k = 0; k < s.tags.at(1)[0]; ++k, ++next) {
                const IndexRow& e = frag.rows.at(next);
                const std::uint32_t insert = static_cast<std::uint32_t>(std::stoul(e.key)) - start;
                const std::uint32_t len = e.tags.at(6)[1];
                EXPECT_EQ(e.tags.at(4)[0], next);
                fragment_at.push_back(static_cast<std::uint32_t>(base));
                file.insert(insert, text.substr(base, len));
                base += len;
            }
            files.push_back(std::move(file));
        }
    }
};

}  // namespace kordo::testing
