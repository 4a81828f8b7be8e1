#pragma once
// Digests, random identifiers and Base64.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::array<std::uint8_t, 20> sha1(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

std::string to_hex(std::span<const std::uint8_t> bytes);

// Thrown when neither the kernel nor the crypto library gives random bytes:
// without them no identifier can be trusted, so the work stops in words.
struct NoRandomSource : std::runtime_error {
    NoRandomSource();
};

// Cryptographically secure random bytes; throws NoRandomSource.
void random_bytes(std::span<std::uint8_t> out);

// A random version-4 UUID in lowercase hyphenated text.
std::string new_uuid_v4();

// Standard Base64 alphabet with padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Decodes standard Base64 (padding optional, no white space); absent on bad input.
std::optional<std::string> base64_decode(std::string_view text);
// Decodes Base64 as pasted or sent by pages: tab, line feed, form feed,
// carriage return, space and "=" are skipped wherever they stand, bits left
// over at the end are dropped; absent at any other character.
std::optional<std::string> base64_decode_lenient(std::string_view text);

}  // namespace kordo::core
