#pragma once
// Reads back what the Kindle writers produce: the Palm database's records,
// record 0's headers and EXTH block, and the text the text records hold.

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace kordo::testing
