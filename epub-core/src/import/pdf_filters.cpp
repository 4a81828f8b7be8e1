/*
 * Turns encoded stream data back into plain bytes, and reverses the row prediction that may have
 * been applied before encoding. undo_filter picks a decoder by its full name, so a short name has
 * to pass through filter_name first. The decoders written out here build a fresh string and give
 * nullopt when the input breaks their format or the output would pass `cap`; output of exactly
 * `cap` bytes is accepted. undo_filter does not call undo_predictor: that is a separate step for
 * the decoded bytes. No state is kept between calls except the total a caller holds behind
 * `spent`.
 */
#include "epub-core/src/import/pdf_filters.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "epub-core/src/base/inflate.hpp"
#include "epub-core/src/import/pdf_objects.hpp"

namespace kordo::core::pdf {

namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_filter_space(char c) { return is_pdf_space(c) || c == '\0'; }

}  // namespace

std::optional<std::string> ascii_hex_decode(std::string_view data, std::size_t cap) {
    std::string out;
    // Negative while no first digit waits; 0 cannot mark that, since it is a valid digit. "486>"
    // gives 0x48, then the lone 6 gives 0x60.
    int high = -1;
    for (char c : data) {
        if (c == '>') break;
        if (is_filter_space(c)) continue;
        const int v = hex_digit_value(c);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
            continue;
        }
        if (out.size() >= cap) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + v));
        high = -1;
    }
    // An odd last digit stands as if a 0 followed it.
    if (high >= 0) {
        if (out.size() >= cap) return std::nullopt;
        out.push_back(static_cast<char>(high * 16));
    }
    return out;
}

std::optional<std::string> ascii85_decode(std::string_view data, std::size_t cap) {
    // Left in place, the "<" would be read as a digit and the "~" as the end of the data, so the
    // result would be nullopt.
    if (data.starts_with("<~")) data.remove_prefix(2);
    std::string out;
    std::array<std::uint32_t, 5> group{};
    int n = 0;
    auto flush = [&](int count) -> bool {
        // Five digits of 84 make 4437053124, more than 32 bits hold, so the sum needs the wider
        // type for the range check to see the excess.
        std::uint64_t v = 0;
        // A short group is filled up with the highest digit so that its leading bytes survive the
        // cut. "5l" (digits 20 and 75) comes to 1090685999, whose top byte is 0x41; filled with
        // zeros it would give 0x40.
        for (int k = 0; k < 5; ++k) v = v * 85 + (k < count ? group[k] : 84);
        if (v > 0xFFFFFFFFu) return false;
        if (out.size() + static_cast<std::size_t>(count - 1) > cap) return false;
        for (int k = 0; k < count - 1; ++k) out.push_back(static_cast<char>((v >> (24 - 8 * k)) & 0xFF));
        return true;
    };
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '~') break;
        if (is_filter_space(c)) continue;
        // Stands for four zero bytes, only between groups. Inside a group it falls through to the
        // range check and fails, as it lies above 'u'.
        if (c == 'z' && n == 0) {
            if (out.size() + 4 > cap) return std::nullopt;
            out.append(4, '\0');
            continue;
        }
        if (c < '!' || c > 'u') return std::nullopt;
        group[n++] = static_cast<std::uint32_t>(c - '!');
        if (n == 5) {
            if (!flush(5)) return std::nullopt;
            n = 0;
        }
    }
    // `count` digits yield `count` - 1 bytes, so a single digit left over carries none and is
    // refused.
    if (n == 1) return std::nullopt;
    if (n > 1 && !flush(n)) return std::nullopt;
    return out;
}

// A length byte below 128 copies the next length + 1 bytes, one above it repeats the next byte 257
// - length times: 2 copies three bytes, 254 writes one byte three times. 128 ends the data, but
// data that stop without it between runs are accepted too; a run cut short is not.
std::optional<std::string> run_length_decode(std::string_view data, std::size_t cap) {
    std::string out;
    std::size_t i = 0;
    while (i < data.size()) {
        const auto length = static_cast<unsigned char>(data[i++]);
        if (length == 128) return out;
        if (length < 128) {
            const std::size_t count = length + 1u;
            if (i + count > data.size() || out.size() + count > cap) return std::nullopt;
            out.append(data.substr(i, count));
            i += count;
        } else {
            const std::size_t count = 257u - length;
            if (i >= data.size() || out.size() + count > cap) return std::nullopt;
            out.append(count, data[i++]);
        }
    }
    return out;
}

std::optional<std::string> lzw_decode(std::string_view data, std::size_t cap, bool early_change) {
    // A string is stored as the code of its front part (`prefix`, -1 when there is none) plus its
    // last byte. `first` and `length` spare a walk down that chain.
    struct Entry {
        std::int32_t prefix;
        std::uint8_t last;
        std::uint8_t first;
        std::uint32_t length;
    };
    std::vector<Entry> table;
    table.reserve(4096);
    auto reset = [&] {
        table.clear();
        for (int k = 0; k < 256; ++k) {
            table.push_back({-1, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k), 1});
        }
        // These two hold places only, so that an entry's index equals its code and the first
        // string learned gets 258.
        table.push_back({-1, 0, 0, 0});  // 256: clear
        table.push_back({-1, 0, 0, 0});  // 257: end of data
    };
    reset();
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t i = 0;
    int width = 9;
    std::int32_t previous = -1;
    auto append = [&](std::int32_t code) -> bool {
        const std::uint32_t length = table[static_cast<std::size_t>(code)].length;
        if (out.size() + length > cap) return false;
        out.resize(out.size() + length);
        // The chain runs from the last byte to the first, so the space is made first and filled
        // from its end.
        std::size_t at = out.size();
        for (std::int32_t c = code; c >= 0; c = table[static_cast<std::size_t>(c)].prefix) {
            out[--at] = static_cast<char>(table[static_cast<std::size_t>(c)].last);
        }
        return true;
    };
    while (true) {
        // At most 11 bits are held before a byte is added, so no more than 19 are wanted at once;
        // older ones are shifted up and masked off below.
        while (held < width && i < data.size()) {
            bits = (bits << 8) | static_cast<unsigned char>(data[i++]);
            held += 8;
        }
        if (held < width) return out;  // the data end without an end code
        const auto code = static_cast<std::int32_t>((bits >> (held - width)) & ((1u << width) - 1));
        held -= width;
        if (code == 256) {
            reset();
            width = 9;
            // After a clear the next code has no string before it to extend, so it must be a plain
            // byte.
            previous = -1;
            continue;
        }
        if (code == 257) return out;
        const auto size = static_cast<std::int32_t>(table.size());
        if (previous < 0) {
            if (code >= 256) return std::nullopt;
            if (!append(code)) return std::nullopt;
        } else {
            // A code equal to the table's size names the string about to be added: the previous
            // one plus its own first byte. Codes 97, 258 show it: 258 becomes "aa", giving "aaa"
            // in all. The entry therefore has to be pushed before append reads it. A full table
            // takes no more entries.
            if (code > size || (code == size && size >= 4096)) return std::nullopt;
            const std::uint8_t first =
                code < size ? table[static_cast<std::size_t>(code)].first : table[static_cast<std::size_t>(previous)].first;
            if (size < 4096) {
                table.push_back({previous, first, table[static_cast<std::size_t>(previous)].first,
                                 table[static_cast<std::size_t>(previous)].length + 1});
            }
            if (!append(code)) return std::nullopt;
        }
        previous = code;
        // With `early_change` codes widen one entry sooner: to 10 bits at 511 entries instead of
        // 512. A wrong setting misreads the codes from that point on.
        const std::size_t next = table.size() + (early_change ? 1 : 0);
        width = next >= 2048 ? 12 : next >= 1024 ? 11 : next >= 512 ? 10 : 9;
    }
}

// Rounds a row up to whole bytes: 10 columns of 3 one-bit colours are 30 bits, so 4 bytes. The
// limits keep the result between 1 byte and 2^30, so undo_predictor never divides by zero.
std::optional<std::uint64_t> predictor_row_bytes(const Predictor& p) {
    if (p.colors < 1 || p.colors > 32 || p.columns == 0 || p.columns > (1u << 24)) return std::nullopt;
    if (p.bits != 1 && p.bits != 2 && p.bits != 4 && p.bits != 8 && p.bits != 16) return std::nullopt;
    return (std::uint64_t{p.columns} * static_cast<std::uint64_t>(p.colors * p.bits) + 7) / 8;
}

std::optional<std::string> undo_predictor(std::string data, const Predictor& p) {
    if (p.predictor == 1) return data;
    const auto row_bytes = predictor_row_bytes(p);
    if (!row_bytes) return std::nullopt;
    const auto row = static_cast<std::size_t>(*row_bytes);
    // Distance back to the matching byte of the pixel on the left, at least 1 when pixels are
    // smaller than a byte.
    const std::size_t pixel = std::max<std::size_t>(1, static_cast<std::size_t>(p.colors * p.bits) / 8);
    if (p.predictor == 2) {
        // An incomplete last row is dropped.
        const std::size_t rows = data.size() / row;
        data.resize(rows * row);
        for (std::size_t r = 0; r < rows; ++r) {
            auto* line = reinterpret_cast<std::uint8_t*>(data.data() + r * row);
            if (p.bits == 8) {
                // Goes left to right because each sample adds the already restored one before it;
                // sums wrap at 256.
                for (std::size_t k = static_cast<std::size_t>(p.colors); k < row; ++k) line[k] += line[k - p.colors];
            } else if (p.bits == 16) {
                const std::size_t step = 2 * static_cast<std::size_t>(p.colors);
                for (std::size_t k = step; k + 1 < row; k += 2) {
                    // Added as whole big-endian values so that the carry crosses bytes: 0x00FF +
                    // 0x0001 gives 0x0100.
                    const unsigned v = ((line[k] << 8) | line[k + 1]) + ((line[k - step] << 8) | line[k + 1 - step]);
                    line[k] = static_cast<std::uint8_t>(v >> 8);
                    line[k + 1] = static_cast<std::uint8_t>(v);
                }
            } else {
                // Samples of 1, 2 or 4 bits, most significant first.
                const unsigned mask = (1u << p.bits) - 1;
                // Counts samples, not bytes, so padding bits at the row's end stay as they are.
                const std::size_t samples = std::size_t{p.columns} * static_cast<std::size_t>(p.colors);
                auto get = [&](std::size_t s) {
                    const std::size_t bit = s * static_cast<std::size_t>(p.bits);
                    return (line[bit / 8] >> (8 - p.bits - bit % 8)) & mask;
                };
                for (std::size_t s = static_cast<std::size_t>(p.colors); s < samples; ++s) {
                    const unsigned v = (get(s) + get(s - p.colors)) & mask;
                    const std::size_t bit = s * static_cast<std::size_t>(p.bits);
                    const int shift = 8 - p.bits - static_cast<int>(bit % 8);
                    // Clears the sample's own bits before setting them, leaving its neighbours in
                    // the byte alone.
                    line[bit / 8] = static_cast<std::uint8_t>((line[bit / 8] & ~(mask << shift)) | (v << shift));
                }
            }
        }
        return data;
    }
    // 10 to 15 are treated alike, because the type byte leading each row says how that row was
    // predicted.
    if (p.predictor < 10 || p.predictor > 15) return std::nullopt;
    // Row r comes out at r × row from r × (row + 1) + 1: each byte is written
    // where only bytes already read stood, and the row before stays whole.
    const std::size_t rows = data.size() / (row + 1);
    auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* in = bytes + r * (row + 1);
        const std::uint8_t type = *in++;
        std::uint8_t* line = bytes + r * row;
        const std::uint8_t* prior = r > 0 ? line - row : nullptr;
        for (std::size_t k = 0; k < row; ++k) {
            // Left, above and above-left neighbours, taken as 0 outside the picture.
            const unsigned a = k >= pixel ? line[k - pixel] : 0;
            const unsigned b = prior ? prior[k] : 0;
            const unsigned c = prior && k >= pixel ? prior[k - pixel] : 0;
            unsigned v = in[k];
            switch (type) {
                case 0: break;
                case 1: v += a; break;
                case 2: v += b; break;
                // The sum is wider than a byte, so 200 and 100 average to 150 without wrapping.
                case 3: v += (a + b) / 2; break;
                case 4: {
                    // Picks the neighbour nearest to a + b - c, ties going to a, then b. For a =
                    // 10, b = 20, c = 12 the distances are 8, 2 and 6, so b is added.
                    const int pa = std::abs(static_cast<int>(b) - static_cast<int>(c));
                    const int pb = std::abs(static_cast<int>(a) - static_cast<int>(c));
                    const int pc = std::abs(static_cast<int>(a + b) - 2 * static_cast<int>(c));
                    v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default: return std::nullopt;
            }
            line[k] = static_cast<std::uint8_t>(v);
        }
    }
    data.resize(rows * row);
    return data;
}

// Names it does not know come back unchanged, as a view of the caller's own characters, which must
// outlive the result.
std::string_view filter_name(std::string_view n) {
    if (n == "AHx") return "ASCIIHexDecode";
    if (n == "A85") return "ASCII85Decode";
    if (n == "LZW") return "LZWDecode";
    if (n == "Fl") return "FlateDecode";
    if (n == "RL") return "RunLengthDecode";
    if (n == "CCF") return "CCITTFaxDecode";
    if (n == "DCT") return "DCTDecode";
    return n;
}

// The filters undo_filter undoes.
constexpr std::array<std::string_view, 5> UNDONE_FILTERS = {"FlateDecode", "ASCIIHexDecode", "ASCII85Decode",
                                                             "LZWDecode", "RunLengthDecode"};

// Expects full names. The list has to match the branches of undo_filter, or a filter reported as
// undone would yield nullopt.
bool undoes_filter(std::string_view name) {
    return std::find(UNDONE_FILTERS.begin(), UNDONE_FILTERS.end(), name) != UNDONE_FILTERS.end();
}

std::optional<std::string> undo_filter(std::string_view name, std::string_view data, std::size_t cap,
                                       bool early_change, std::size_t* spent) {
    std::optional<std::string> out;
    std::size_t used = 0;
    if (name == "FlateDecode") {
        out = inflate_zlib(data, cap, &used);
    } else if (name == "LZWDecode") {
        out = lzw_decode(data, cap, early_change);
    } else if (name == "ASCIIHexDecode") {
        out = ascii_hex_decode(data, cap);
    } else if (name == "ASCII85Decode") {
        out = ascii85_decode(data, cap);
    } else if (name == "RunLengthDecode") {
        out = run_length_decode(data, cap);
    } else {
        return std::nullopt;
    }
    // These decoders do not tell how far they got before failing, so a failure is charged the full
    // `cap`. The charge is added to what `spent` already holds; an unknown name returns earlier
    // and charges nothing.
    if (name != "FlateDecode") used = out ? out->size() : cap;
    if (spent) *spent += used;
    return out;
}

}  // namespace kordo::core::pdf
