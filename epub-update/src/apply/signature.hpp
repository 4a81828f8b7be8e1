#pragma once
// The update manifest is signed: "update.json.sig" beside it holds an Ed25519
// signature of the manifest's exact bytes. The digests inside the manifest are
// only worth as much as this check, since they travel in the same transfer as
// the files they vouch for.

#include <cstdint>
#include <span>
#include <string_view>

#include "epub-core/src/base/result.hpp"

namespace kordo::update {

// The signature file is read at most this far.
inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = 4096;

// `public_key`: Base64 of the 32 raw key bytes, or a PEM public key.
// `signature`: Base64 of the 64 signature bytes (white space allowed), or the
// 64 bytes themselves. Answers nothing when the signature holds; otherwise a
// message saying which part is wrong.
core::Result<void> verify_manifest_signature(std::span<const std::uint8_t> manifest, std::string_view signature,
                                             std::string_view public_key);

}  // namespace kordo::update
