#pragma once
// Fixed facts about the product that several places need.

#include <string_view>

namespace kordo::core {

inline constexpr std::string_view PRODUCT_NAME = "Kordo书籍制作";
inline constexpr std::string_view PRODUCT_VERSION = "3.0.6";
// The maker's web address: rights notice, app information, author fallback,
// content-security policy.
inline constexpr std::string_view MAKER_URL = "https://kordo.example/";

}  // namespace kordo::core
