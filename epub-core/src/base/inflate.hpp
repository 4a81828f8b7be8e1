#pragma once
// zlib (RFC 1950) inflation with a ceiling on the output, for data that comes
// from an imported file: a small stream may expand without limit otherwise.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kordo::core {

// The inflated bytes, or none when the data are damaged, truncated or would
// grow beyond `max_out` bytes. `spent`, when given, receives the bytes that
// were inflated either way, so that a caller bounding the work of a whole
// file counts what a refused stream cost as well. `partial`, when given,
// receives what damaged or truncated data gave before they broke off.
std::optional<std::string> inflate_zlib(std::string_view data, std::size_t max_out, std::size_t* spent = nullptr,
                                        std::string* partial = nullptr);

}  // namespace kordo::core
