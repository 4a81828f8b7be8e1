/*
 * Inflates a zlib stream into a string that doubles as needed up to the caller's ceiling. Input
 * and output are handed over in pieces that fit zlib's 32-bit counters. Success requires the
 * stream's proper end, not merely running out of input.
 */
#include "epub-core/src/base/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace kordo::core {

std::optional<std::string> inflate_zlib(std::string_view data, std::size_t max_out, std::size_t* spent,
                                        std::string* partial) {
    z_stream zs{};
    if (spent) *spent = 0;
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    // Its destructor runs on each return below, refusals included, and reads total_out, which
    // inflateEnd leaves in place.
    struct Spent {
        const z_stream& zs;
        std::size_t* out;
        ~Spent() {
            if (out) *out = zs.total_out;
        }
    } count{zs, spent};
    std::string out;
    out.resize(std::min<std::size_t>(max_out, std::max<std::size_t>(data.size() * 4, 4096)));
    std::size_t in_pos = 0;
    int rc = Z_OK;
    while (true) {
        if (zs.avail_in == 0 && in_pos < data.size()) {
            const std::size_t n = std::min<std::size_t>(data.size() - in_pos, UINT_MAX);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
            zs.avail_in = static_cast<uInt>(n);
            in_pos += n;
        }
        if (zs.total_out == out.size()) {
            if (out.size() >= max_out) {
                rc = Z_BUF_ERROR;
                // Full: the data must end exactly here to be accepted.
                unsigned char probe = 0;
                // The output may be complete with only the checksum unread. One spare byte tells:
                // reaching the end with it unused means an exact fit, otherwise the data are
                // refused and `partial` stays untouched.
                zs.next_out = &probe;
                zs.avail_out = 1;
                rc = inflate(&zs, Z_NO_FLUSH);
                if (rc == Z_STREAM_END && zs.avail_out == 1) break;
                inflateEnd(&zs);
                return std::nullopt;
            }
            out.resize(std::min(max_out, std::max<std::size_t>(out.size() * 2, 4096)));
        }
        const std::size_t room = std::min<std::size_t>(out.size() - zs.total_out, UINT_MAX);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
        zs.avail_out = static_cast<uInt>(room);
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR is not fatal: it only means no progress with the present buffers, and the
        // next round may supply input or room.
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        // No progress possible: the input ran out before the end of the data.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_pos >= data.size()) break;
    }
    const bool ok = rc == Z_STREAM_END;
    out.resize(zs.total_out);
    inflateEnd(&zs);
    if (!ok) {
        if (partial) *partial = std::move(out);
        return std::nullopt;
    }
    return out;
}

}  // namespace kordo::core
