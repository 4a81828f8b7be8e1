#pragma once
// Byte-level PalmDB / MOBI files for the reader tests: a record list, a record 0
// with an optional MOBI header and EXTH block, and PalmDOC literals.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epub-core/tests/image_fixtures.hpp"

namespace kordo::core::mobi_test {

inline void put16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
    put16(s, at, v >> 16);
    put16(s, at + 2, v & 0xFFFF);
}

inline std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    put32(s, 0, v);
    return s;
}

// A PalmDB file of the given records; offsets follow the table in order.
inline std::string palm_db(const std::vector<std::string>& records, std::string_view type = "BOOKMOBI") {
    std::string out(78, '\0');
    out.replace(0, 8, "testbook");
    out.replace(60, 8, type);
    put16(out, 76, static_cast<std::uint32_t>(records.size()));
    std::size_t offset = 78 + 8 * records.size() + 2;
    for (const auto& r : records) {
        out += be32(static_cast<std::uint32_t>(offset));
        out += std::string(4, '\0');
        offset += r.size();
    }
    out += std::string(2, '\0');
    for (const auto& r : records) out += r;
    return out;
}

struct ExthRecord {
    std::uint32_t type;
    std::string data;
};

inline std::string exth(const std::vector<ExthRecord>& records) {
    std::string fixed;
    for (const auto& r : records) fixed += be32(r.type) + be32(static_cast<std::uint32_t>(r.data.size() + 8)) + r.data;
    return "EXTH" + be32(static_cast<std::uint32_t>(12 + fixed.size())) + be32(static_cast<std::uint32_t>(records.size())) +
           fixed;
}

// Record 0 with a MOBI header of the standard 232 bytes.
struct Record0 {
    std::uint32_t compression = 1;
    std::uint32_t text_records = 1;
    std::uint32_t code_page = 65001;
    std::uint32_t file_version = 6;
    std::string full_name;
    std::uint32_t first_image = 0xFFFFFFFF;
    std::uint32_t first_text = 1;
    std::uint32_t last_text = 1;
    std::uint32_t extra_flags = 0;
    std::vector<ExthRecord> exth_records;
    std::string raw_exth;  // used as the whole EXTH block when not empty
    bool mobi_header = true;
    std::uint32_t header_len = 232;

    std::string build() const {
        std::string r(16, '\0');
        put16(r, 0, compression);
        put16(r, 8, text_records);
        if (!mobi_header) return r;
        r.resize(16 + header_len, '\0');
        r.replace(16, 4, "MOBI");
        put32(r, 20, header_len);
        put32(r, 28, code_page);
        put32(r, 36, file_version);
        const bool has_exth = !exth_records.empty() || !raw_exth.empty();
        auto set = [&](std::size_t at, std::uint32_t v) {
            if (at + 4 <= r.size()) put32(r, at, v);
        };
        set(108, first_image);
        set(128, has_exth ? 0x40 : 0);
        set(188, first_text);
        set(192, last_text);
        set(240, extra_flags);
        if (has_exth) r += raw_exth.empty() ? exth(exth_records) : raw_exth;
        const std::size_t name_at = r.size();
        r += full_name;
        r += std::string(4, '\0');
        set(84, static_cast<std::uint32_t>(name_at));
        set(88, static_cast<std::uint32_t>(full_name.size()));
        return r;
    }
};

// PalmDOC "compression" that only uses the literal form: each byte stands for
// itself when it is 0x09 to 0x7F, otherwise it goes in a 1-byte literal run.
inline std::string palmdoc_literals(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x09 && c <= 0x7F) {
            out.push_back(ch);
        } else {
            out.push_back('\x01');
            out.push_back(ch);
        }
    }
    return out;
}

inline const std::string JPEG = testing::JPEG_3X2 + "jpeg body";
inline const std::string PNG = testing::PNG_3X2 + "png body";
inline const std::string GIF = testing::GIF_3X2 + " gif body";

}  // namespace kordo::core::mobi_test
