/*
 * Computes digests through OpenSSL, draws random bytes, and turns bytes into hexadecimal or Base64
 * text and Base64 back into bytes. Each hex digest passes a raw digest through to_hex, and the
 * UUID maker sends random bytes the same way. Both Base64 decoders run one bit-collecting template
 * and differ in which characters it may skip. No state lasts between calls; bad Base64 gives an
 * empty optional, while a lack of randomness throws.
 */
#include "epub-core/src/base/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kordo::core {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> out{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
    std::array<std::uint8_t, 20> out{};
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string sha1_hex(std::string_view bytes) { return to_hex(sha1(bytes)); }

void random_bytes(std::span<std::uint8_t> out) {
    // The kernel's source needs no memory of ours: the library's generator
    // cannot set itself up when the process is short of it.
    std::size_t done = 0;
    // The kernel may hand over fewer bytes than asked, so the loop asks for the rest until `done`
    // reaches the size; an interrupted call is simply repeated.
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (done == out.size()) return;
    // Another kernel error ended the loop early. The library then fills the whole span from its
    // start, overwriting what was already drawn.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw NoRandomSource();
}

NoRandomSource::NoRandomSource() : std::runtime_error("no random source") {}

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    random_bytes(b);
    // The high half of byte 6 becomes the version digit 4, so 0xAB turns into 0x4B; the top two
    // bits of byte 8 become 10, so 0xFF turns into 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string hex = to_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

namespace {
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
    // neighbours in the group.
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(B64[(v >> 18) & 63]);
        out.push_back(B64[(v >> 12) & 63]);
        out.push_back(B64[(v >> 6) & 63]);
        out.push_back(B64[v & 63]);
    }
    if (i < bytes.size()) {
        // One or two bytes are left, and the missing ones count as zero: "M" (0x4D) gives indexes
        // 19 and 16, hence "TQ==".
        std::uint32_t v = at(i) << 16;
        if (i + 1 < bytes.size()) v |= at(i + 1) << 8;
        out.push_back(B64[(v >> 18) & 63]);
        out.push_back(B64[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? B64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// Six bits per alphabet character, eight per output byte; characters that
// `skip` accepts are passed over, any other outside the alphabet fails; bits
// left at the end are dropped.
template <class Skip>
std::optional<std::string> base64_bits(std::string_view text, Skip skip) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (skip(c)) continue;
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        if (v < 0) return std::nullopt;
        // Old bits are not cleared: at most 12 are pending, and the shift and mask below pick the
        // oldest eight. For "TQ", 19 and 16 make 1232, and shifting by 4 gives 77, "M".
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // One character beyond a multiple of four carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    return base64_bits(text, [](char) { return false; });
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
    return base64_bits(text, [](char c) {
        return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=';
    });
}

}  // namespace kordo::core
