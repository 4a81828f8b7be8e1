#pragma once
// Text builders shared by the splitting tests.

#include <string>
#include <string_view>

namespace kordo::core::testing {

inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(s);
    return out;
}

}  // namespace kordo::core::testing
