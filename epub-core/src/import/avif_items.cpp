/*
 * Compares the picture size an AVIF file declares in its boxes with the size in the AV1 data
 * itself. avif_size_mismatch splits the file with iso_boxes, and three readers fill one map keyed
 * by item id: read_iinf the type, read_iloc the place of the data, read_iprp the declared size.
 * Since each only adds its own part, their boxes may come in any order. Then av1_size finds the
 * sequence header of each "av01" item that has a declared size, and the two are compared. Types
 * and data are views into the file's bytes, so nothing here may outlive them.
 */
#include "epub-core/src/import/avif_items.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>

namespace kordo::core {

namespace {

// Big-endian fields read in order; reading past the end marks the reader
// failed and gives zeros.
class Fields {
public:
    explicit Fields(std::string_view b) : b_(b) {}
    // Asking for 0 bytes reads nothing and gives 0, which read_iloc relies on for fields of no
    // width. A failure moves to the end and stays recorded, so callers can read several fields and
    // test once.
    std::uint64_t take(std::size_t bytes) {
        if (bytes > b_.size() - std::min(pos_, b_.size())) {
            failed_ = true;
            pos_ = b_.size();
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b_[pos_++]);
        return v;
    }
    std::string_view type() {
        if (b_.size() - pos_ < 4) {
            failed_ = true;
            return {};
        }
        pos_ += 4;
        return b_.substr(pos_ - 4, 4);
    }
    bool failed() const { return failed_; }

private:
    std::string_view b_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Bits most significant first, as AV1 writes its headers.
class Bits {
public:
    explicit Bits(std::string_view b) : b_(b) {}
    // From the byte 10110000, take(3) gives 101, which is 5. Once the data runs out the failure
    // stays recorded, so a run of reads needs a single test at its end.
    std::uint32_t take(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ / 8 >= b_.size()) {
                failed_ = true;
                return 0;
            }
            v = (v << 1) | ((static_cast<unsigned char>(b_[pos_ / 8]) >> (7 - pos_ % 8)) & 1);
            ++pos_;
        }
        return v;
    }
    // Skips a variable-length number without keeping it: the zeros before the first 1 say how many
    // bits follow, so 00101 is two zeros, the 1 and two more bits. The test of `failed_` is needed
    // because take gives 0 at the end of the data, which would look like another zero.
    void uvlc() {
        int zeros = 0;
        while (!failed_ && take(1) == 0) {
            if (++zeros >= 32) return;
        }
        take(zeros);
    }
    bool failed() const { return failed_; }

private:
    std::string_view b_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The maximum frame size of an AV1 sequence header (AV1 5.5.1).
std::optional<Size> sequence_header_size(std::string_view payload) {
    // Nearly all fields are read only to reach the size behind them. Each condition must match the
    // standard bit for bit: one bit too many or too few and the width comes out of the wrong
    // place.
    Bits r(payload);
    r.take(3);  // seq_profile
    r.take(1);  // still_picture
    if (r.take(1)) {  // reduced_still_picture_header
        r.take(5);     // seq_level_idx
    } else {
        // Both are set by the optional timing part and used again for every operating point below,
        // where they decide whether delay fields follow and how wide these are.
        bool decoder_model = false;
        std::uint32_t delay_bits = 0;
        if (r.take(1)) {  // timing_info_present_flag
            r.take(32);
            r.take(32);
            if (r.take(1)) r.uvlc();  // equal_picture_interval: num_ticks_per_picture_minus_1
            decoder_model = r.take(1) != 0;
            if (decoder_model) {
                delay_bits = r.take(5) + 1;  // buffer_delay_length_minus_1
                r.take(32);
                r.take(5);
                r.take(5);
            }
        }
        const bool display_delay = r.take(1) != 0;
        const std::uint32_t points = r.take(5) + 1;
        // At most 32 rounds; the test of `failed` ends them early on short data.
        for (std::uint32_t i = 0; i < points && !r.failed(); ++i) {
            r.take(12);  // operating_point_idc
            if (r.take(5) > 7) r.take(1);  // seq_level_idx, seq_tier
            if (decoder_model && r.take(1)) {
                r.take(static_cast<int>(delay_bits));
                r.take(static_cast<int>(delay_bits));
                r.take(1);
            }
            if (display_delay && r.take(1)) r.take(4);
        }
    }
    // The header first says how many bits width and height take, 1 to 16, then gives each less
    // one. For 1920 a width of 11 bits is announced and 1919 stored. Sizes therefore run from 1 to
    // 65536.
    const int width_bits = static_cast<int>(r.take(4)) + 1;
    const int height_bits = static_cast<int>(r.take(4)) + 1;
    const std::uint64_t width = std::uint64_t{r.take(width_bits)} + 1;
    const std::uint64_t height = std::uint64_t{r.take(height_bits)} + 1;
    // This one test covers all reads above, as a failure is never cleared.
    if (r.failed()) return std::nullopt;
    return Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// The first sequence header among the OBUs that start `data`.
std::optional<Size> av1_size(std::string_view data) {
    std::size_t pos = 0;
    // Looks at no more than 16 units, so data without a sequence header is given up early.
    for (int obus = 0; obus < 16 && pos < data.size(); ++obus) {
        const auto header = static_cast<unsigned char>(data[pos++]);
        // The byte 0x0A, for instance, is type 1 with a size field and no extension.
        const unsigned type = (header >> 3) & 0xF;
        if (header & 0x04) ++pos;  // extension
        // Without a size field the unit runs to the end of the data. The extension byte may have
        // moved `pos` past the end, hence the min here and the test of `pos` below.
        std::uint64_t size = data.size() - std::min(pos, data.size());
        if (header & 0x02) {  // obu_has_size_field: LEB128
            size = 0;
            for (int i = 0;; ++i) {
                if (pos >= data.size() || i == 8) return std::nullopt;
                const auto byte = static_cast<unsigned char>(data[pos++]);
                // Seven bits per byte, lowest first, until a byte has its top bit clear: 0xAC 0x02
                // gives 44 + 2 * 128 = 300. More than eight bytes are refused.
                size |= std::uint64_t{byte & 0x7Fu} << (7 * i);
                if (!(byte & 0x80)) break;
            }
        }
        if (pos > data.size() || size > data.size() - pos) return std::nullopt;
        if (type == 1) return sequence_header_size(data.substr(pos, static_cast<std::size_t>(size)));
        pos += static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

// Filled bit by bit by the three readers; a part that no box supplied keeps its default. `located`
// tells data that was never found from data that is empty.
struct Item {
    std::string_view type;
    std::optional<Size> extent;
    std::string_view data;  // the first extent of its data
    bool located = false;
};

using Items = std::map<std::uint32_t, Item>;

void read_iinf(std::string_view body, Items& items) {
    Fields f(body);
    const auto version = f.take(1);
    f.take(3);
    const auto count = f.take(version == 0 ? 2 : 4);
    // The entries start after four bytes of version and flags and the count, which takes two bytes
    // in version 0 and four otherwise. The min keeps substr from throwing on a body shorter than
    // that.
    auto entries = iso_boxes(body.substr(std::min<std::size_t>(body.size(), version == 0 ? 6 : 8)));
    if (!entries) return;
    for (std::uint64_t i = 0; i < count && i < entries->size(); ++i) {
        const IsoBox& infe = (*entries)[i];
        if (infe.type != "infe") continue;
        Fields e(infe.body);
        const auto v = e.take(1);
        e.take(3);
        if (v < 2) continue;  // no item type
        const auto id = static_cast<std::uint32_t>(e.take(v == 2 ? 2 : 4));
        e.take(2);  // item_protection_index
        const std::string_view type = e.type();
        if (!e.failed()) items[id].type = type;
    }
}

void read_iloc(std::string_view body, std::string_view file, std::string_view idat, Items& items) {
    Fields f(body);
    const auto version = f.take(1);
    f.take(3);
    const auto sizes = f.take(1);
    const auto more = f.take(1);
    // Each half byte gives the width in bytes of a field below: 0x44 means four-byte offsets and
    // four-byte lengths.
    const std::size_t offset_size = sizes >> 4;
    const std::size_t length_size = sizes & 0xF;
    const std::size_t base_size = more >> 4;
    const std::size_t index_size = version == 1 || version == 2 ? (more & 0xF) : 0;
    const auto count = f.take(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < count && !f.failed(); ++i) {
        const auto id = static_cast<std::uint32_t>(f.take(version < 2 ? 2 : 4));
        const auto method = version == 1 || version == 2 ? f.take(2) & 0xF : 0;
        f.take(2);  // data_reference_index
        const auto base = f.take(base_size);
        const auto extents = f.take(2);
        for (std::uint64_t e = 0; e < extents && !f.failed(); ++e) {
            f.take(index_size);
            const auto offset = base + f.take(offset_size);
            const auto length = f.take(length_size);
            // Only the first extent is used, but the others must still be read, or the next item
            // would start at the wrong byte.
            if (e > 0 || f.failed()) continue;
            // Method 0 counts the offset from the start of the file, method 1 from the start of
            // the "idat" body. Other methods are passed over, and the item stays without a
            // location.
            const std::string_view from = method == 0 ? file : method == 1 ? idat : std::string_view();
            if (method > 1 || offset > from.size()) continue;
            Item& item = items[id];
            // The offset was checked above, since substr throws beyond the end; a length that
            // reaches too far is merely cut off. A length of 0 means all the rest.
            item.data = from.substr(static_cast<std::size_t>(offset),
                                    length == 0 ? std::string_view::npos : static_cast<std::size_t>(length));
            item.located = true;
        }
    }
}

void read_iprp(std::string_view body, Items& items) {
    auto boxes = iso_boxes(body);
    if (!boxes) return;
    // The properties are gathered in a pass of their own, because the associations refer to them
    // by position and may stand before them.
    std::vector<IsoBox> properties;
    for (const IsoBox& b : *boxes) {
        if (b.type == "ipco") {
            if (auto list = iso_boxes(b.body)) properties = std::move(*list);
        }
    }
    for (const IsoBox& b : *boxes) {
        if (b.type != "ipma") continue;
        Fields f(b.body);
        const auto version = f.take(1);
        const auto flags = f.take(3);
        const auto count = f.take(4);
        for (std::uint64_t i = 0; i < count && !f.failed(); ++i) {
            const auto id = static_cast<std::uint32_t>(f.take(version < 1 ? 2 : 4));
            const auto associations = f.take(1);
            for (std::uint64_t a = 0; a < associations && !f.failed(); ++a) {
                // The top bit is a flag and not part of the index. Positions count from 1 and 0
                // means none, so the byte 0x83 names the third property, properties[2].
                const auto index = (flags & 1) ? f.take(2) & 0x7FFF : f.take(1) & 0x7F;
                if (index == 0 || index > properties.size()) continue;
                const IsoBox& p = properties[static_cast<std::size_t>(index - 1)];
                // Twelve bytes are four of version and flags, then width and height of four each.
                if (p.type != "ispe" || p.body.size() < 12) continue;
                Fields e(p.body.substr(4));
                const auto w = static_cast<std::uint32_t>(e.take(4));
                const auto h = static_cast<std::uint32_t>(e.take(4));
                items[id].extent = Size{w, h};
            }
        }
    }
}

}  // namespace

std::optional<std::vector<IsoBox>> iso_boxes(std::string_view b) {
    std::vector<IsoBox> out;
    for (std::size_t pos = 0; pos < b.size();) {
        Fields f(b.substr(pos));
        std::uint64_t size = f.take(4);
        const std::string_view type = f.type();
        std::size_t head = 8;
        // A size of 1 says that the real one follows the type in eight bytes, which makes the head
        // 16 bytes long.
        if (size == 1) {
            size = f.take(8);
            head = 16;
        } else if (size == 0) {
            size = b.size() - pos;  // to the end
        }
        // The size includes the head, so anything smaller is refused; this also makes every round
        // move forward and the loop end. One bad box refuses the whole list, while empty input
        // gives an empty list.
        if (f.failed() || size < head || size > b.size() - pos) return std::nullopt;
        out.push_back({type, b.substr(pos + head, static_cast<std::size_t>(size) - head)});
        pos += static_cast<std::size_t>(size);
    }
    return out;
}

std::optional<std::string> avif_size_mismatch(std::string_view file) {
    auto top = iso_boxes(file);
    if (!top) return std::nullopt;  // the header check has refused it already
    Items items;
    for (const IsoBox& meta : *top) {
        // The body of "meta" starts with four bytes of version and flags; its boxes follow after
        // them.
        if (meta.type != "meta" || meta.body.size() < 4) continue;
        auto inner = iso_boxes(meta.body.substr(4));
        if (!inner) continue;
        // Looked up before the other boxes, because "iloc" may come first and read_iloc needs
        // these bytes.
        std::string_view idat;
        for (const IsoBox& b : *inner) {
            if (b.type == "idat") idat = b.body;
        }
        for (const IsoBox& b : *inner) {
            if (b.type == "iinf") read_iinf(b.body, items);
            if (b.type == "iloc") read_iloc(b.body, file, idat, items);
            if (b.type == "iprp") read_iprp(b.body, items);
        }
    }
    for (const auto& [id, item] : items) {
        // Only coded pictures with a declared size can be compared; items of other types, or
        // without a size, raise no objection.
        if (item.type != "av01" || !item.extent) continue;
        const auto coded = item.located ? av1_size(item.data) : std::nullopt;
        // Reached both when no place for the data was found and when no sequence header could be
        // read from it.
        if (!coded) return "AVIF 图片已损坏或不完整，无法解码";
        if (*coded != *item.extent) {
            return fmt::format("AVIF 图片的实际尺寸 {} × {} 与文件所写的 {} × {} 不符", coded->width, coded->height,
                               item.extent->width, item.extent->height);
        }
    }
    return std::nullopt;
}

}  // namespace kordo::core
