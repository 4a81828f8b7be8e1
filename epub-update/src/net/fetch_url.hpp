#pragma once
// A web address fetched into memory, for the cover from an address and the
// update manifest: the address is trimmed and must be http or https. The
// whole fetch ends within a minute unless the caller's rules say otherwise.

#include <cstdint>
#include <string_view>

#include "epub-update/src/net/http_client.hpp"

namespace kordo::update {

inline constexpr std::uint32_t FETCH_URL_TIMEOUT_MS = 20000;
inline constexpr std::uint32_t FETCH_URL_DEADLINE_MS = 60000;

// The body, or a message. Reading stops past `max_bytes`: a body longer than
// that is answered with max_bytes + 1 bytes, so the caller words "too large"
// its own way.
// `failure`, when given, says why a fetch failed.
core::Result<Bytes> fetch_url_bytes(std::string_view url, std::uint64_t max_bytes,
                                    TransferRules rules = {FETCH_URL_DEADLINE_MS, false}, GetFailure* failure = nullptr);

}  // namespace kordo::update
