#pragma once
// The application context: everything the window shell needs before the
// application is built, settled when the program is built.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/src/front_end.hpp"
#include "platform/src/image.hpp"
#include "platform/src/window_module.hpp"

namespace kordo::app {

inline constexpr std::string_view SHELL_PRODUCT_NAME = "Kordo";

struct ProductInfo {
    std::string name;
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    platform::ShellConfig config;  // name, version, identifier, policy, front end, window icon
    ProductInfo product;
};

// The built front end and the window icon, embedded by the build (generated sources).
const platform::FrontEndBundle& embedded_front_end();
std::span<const std::uint8_t> embedded_window_icon_png();

// The policy sent with every page: five directives in a fixed order.
std::string content_security_policy();

// The window icon from the embedded PNG; an error leaves the window without one.
std::expected<platform::RgbaImage, std::string> load_window_icon();

AppContext generate_context(const platform::FrontEndBundle& front_end);

}  // namespace kordo::app
